#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "diskpack/DiskPackManager.h"
#include "region/RegionManager.h"
#include "util/CallRecord.h"

namespace {

// A least form of a later subsystem the disk layer reaches: one call it records, and its record.
struct LeastForm {
    const char* name;
    std::function<void(unsigned)> call;
    std::function<std::vector<std::string>()> calls;
    std::function<void()> clear;
};

const std::vector<LeastForm>& leastForms() {
    static const std::vector<LeastForm> forms = {
        {"DiskPackManager", [](unsigned) { DiskPackManager::GetInstance()->isDiskUsable(7); },
         [] { return DiskPackManager::GetInstance()->Calls(); },
         [] { DiskPackManager::GetInstance()->ClearCalls(); }},
        {"RegionManager",
         [](unsigned i) {
             // A declared disk's errors are recorded; a loaded disk's are handled.
             RegionManager::GetInstance()->SetLogicalDisk(0, true);
             RegionManager::GetInstance()->outOfBandError(0, i, 0, ErrorPolicy::HARD_READ,
                                                          StatusCode::MediaError);
         },
         [] { return RegionManager::GetInstance()->Calls(); },
         [] {
             RegionManager::GetInstance()->ClearCalls();
             RegionManager::GetInstance()->SetLogicalDisk(0, false);
         }},
    };
    return forms;
}

}  // namespace

// A kovd that runs for months hears of many errors and hot plugs: the least forms keep the newest
// calls only.
TEST(LeastFormCalls, EachRecordKeepsOnlyTheNewestCalls) {
    const unsigned calls = unsigned(CallRecord::kMaxCalls) + 50;
    for (const LeastForm& form : leastForms()) {
        form.clear();
        for (unsigned i = 0; i < calls; ++i) {
            form.call(i);
        }
        std::vector<std::string> kept = form.calls();
        EXPECT_EQ(kept.size(), CallRecord::kMaxCalls) << form.name;
        std::vector<std::string> last;
        form.clear();
        form.call(calls - 1);
        last = form.calls();
        ASSERT_EQ(last.size(), 1u) << form.name;
        ASSERT_FALSE(kept.empty()) << form.name;
        EXPECT_EQ(kept.back(), last.front()) << form.name;  // the newest is the last kept
        form.clear();
    }
}
