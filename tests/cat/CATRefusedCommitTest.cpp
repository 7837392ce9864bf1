// CAT metadata writes whose commit the journal refuses: the failure reaches the caller instead of
// a Success, and a later attempt with NVRAM whole does the work.

#include <gmock/gmock.h>

#include <functional>

#include "CATBox.h"
#include "support/HostDataFixture.h"
#include "support/NvramFault.h"
#include "support/RunCommand.h"

namespace {

using cattest::CATBox;
using kovtest::runCommand;
using testing::HasSubstr;

// Outside demo mode, so that the CAT zones of a LUN are made up front.
class CATRefusedCommitTest : public CATBox {
  protected:
    CATRefusedCommitTest() : CATBox(false) {}
    // The stored header made version 1 (whose CRC is not checked), as an old pack has it.
    void makeVersionOne() {
        Zone0UserInfo const e = entry3();
        std::vector<uint8_t> header = sectors(e.zone, e.startOffset, 1);
        header[10] = 1;
        put(e.zone, e.startOffset, header);
    }
};

TEST_F(CATRefusedCommitTest, ARefusedMetadataCommitIsAnsweredAndALaterAttemptSucceeds) {
    struct Case {
        char const* name;
        std::function<void()> prepare;
        // The operation, its answer under refused commits expected to be WriteError.
        std::function<StatusCode()> operation;
        std::function<void()> afterRefusal;
    } const cases[] = {
        {"the CAT zones made up front", [] {}, [&] { return table->EnsureLUNsInit(0); },
         [&] {
             EXPECT_EQ(table->GetCATZone(0, 0), 0u) << "a zone whose list entry was refused is forgotten";
             ASSERT_EQ(table->EnsureLUNsInit(0), StatusCode::Success);
             EXPECT_NE(table->GetCATZone(0, 0), 0u);
         }},
        {"the header's version upgrade at a load", [&] { makeVersionOne(); }, [&] { return reload(); },
         [&] {
             EXPECT_FALSE(table->IsLoaded());
             ASSERT_EQ(load(), StatusCode::Success);
             std::vector<uint8_t> const header = sectors(entry3().zone, entry3().startOffset, 1);
             EXPECT_EQ(header[10], 2) << "upgraded once NVRAM takes the commit";
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        StatusCode status = StatusCode::Success;
        {
            kovtest::RefusedNvram refused;
            status = c.operation();
        }
        EXPECT_EQ(status, StatusCode::WriteError);
        c.afterRefusal();
    }
}

// The console's clear on a loaded pack: refused, it says so; once NVRAM takes commits again it clears.
using CATClearRefusedCommitTest = hostdata::HostDataTest;

TEST_F(CATClearRefusedCommitTest, ARefusedClearIsAnsweredAndALaterOneClears) {
    {
        kovtest::RefusedNvram refused;
        auto const [result, text] = runCommand("clearclt 1 0 8");
        EXPECT_EQ(result, 0);
        EXPECT_THAT(text, HasSubstr("CLT cleared. Status code StatusCode::WriteError\n"));
    }
    auto const [result, text] = runCommand("clearclt 1 0 8");
    EXPECT_THAT(text, HasSubstr("CLT cleared. Status code StatusCode::Success\n"));
    EXPECT_TRUE(table()->IsChunkZeroed(1, 0));
}

}  // namespace
