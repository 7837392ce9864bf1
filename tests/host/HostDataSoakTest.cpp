// A bounded soak of the host data path: four tasks write and read random runs of LUNs 0 and 1
// through the single-request paths and through post-write units, against a shadow of what each
// wrote. In a shared stretch the tasks own interleaved pairs of sectors, so their writes share
// clusters; elsewhere each owns a stretch of its own. Every read equals the shadow, also after the
// pack is loaded again, and the CAT's checks pass.
#include <gmock/gmock.h>

#include <atomic>
#include <map>
#include <random>
#include <sstream>

#include "support/Helpers.h"
#include "support/HostDataFixture.h"

namespace {

constexpr unsigned kTasks = 4;
constexpr uint64_t kShared = 512;    // LUN 0's sectors [0, kShared): pairs owned in turn
constexpr uint64_t kOwnBase = 4096;  // then each task's stretch of its own
constexpr uint64_t kOwnSectors = 2048;

class HostDataSoak : public hostdata::HostDataTest {
  protected:
    struct Task {
        unsigned id;
        std::mt19937 random;
        std::map<std::pair<uint32_t, uint64_t>, std::vector<uint8_t>> shadow;  // (LUN, LBA) -> sector
    };

    // A unit of one stream, written as a write dispatcher writes it: staged in the cache, locked
    // whole clusters, written, committed, then dropped from the cache as the journal drops it.
    StatusCode writeUnit(uint32_t lun, uint64_t lba, std::vector<uint8_t> const& bytes) {
        uint32_t const count = uint32_t(bytes.size() / 512);
        {
            IOTracker stage(IOTracker::ReadOnly);
            DataStore* const store = new DataStore(static_cast<unsigned long>(bytes.size()));
            DataWindow window(*store, 0, bytes.size());
            DataBuffer source{uint32_t(bytes.size()), const_cast<uint8_t*>(bytes.data())};
            EXPECT_EQ(window.Write(source), StatusCode::Success);
            window.clear();
            if (StatusCode const s = cache->AddRange(lun, lba, count, *store, stage);
                s != StatusCode::Success) {
                return s;
            }
        }
        IOTracker iot(IOTracker::ReadWrite);
        ClientRequest head;
        head.mStatus = StatusCode::Success;
        PostWriteElem unit;
        unit.numEntries = 1;
        unit.setIot = &iot;
        unit.entries[0] = {lun, lba, count, nullptr, &head, &iot};
        StatusCode status = cache->LockRangeMultiple(unit, 3);
        if (status == StatusCode::Success) {
            status = catm->WriteData(unit);
        }
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
        IOTracker drop(IOTracker::ReadOnly);
        (void)cache->InvalidateRange(lun, lba, count, drop);
        return status == StatusCode::Success ? head.mStatus : status;
    }

    // One random step of the task: a write (single or as a unit) or a read checked against the
    // shadow, in the shared stretch or its own.
    void step(Task& t) {
        bool const shared = t.random() % 3 == 0;
        uint32_t lun;
        uint64_t lba;
        uint32_t count;
        if (shared) {
            lun = 0;
            lba = (t.random() % (kShared / (2 * kTasks))) * 2 * kTasks + 2 * t.id;
            count = 1 + t.random() % 2;
            lba += count == 1 ? t.random() % 2 : 0;
        } else {
            lun = t.id % 2;
            count = 1 + t.random() % 64;
            lba = kOwnBase + t.id * kOwnSectors + t.random() % (kOwnSectors - count);
            if (t.random() % 2 == 0) {
                lba &= ~uint64_t{7};  // cluster-aligned
            }
        }
        switch (t.random() % 3) {
            case 0:
            case 1: {
                std::vector<uint8_t> const bytes = pattern(size_t(count) * 512, uint8_t(t.random()));
                StatusCode const status =
                    t.random() % 2 == 0 ? write(lun, lba, bytes) : writeUnit(lun, lba, bytes);
                ASSERT_EQ(status, StatusCode::Success) << "task " << t.id << " LUN " << lun << " LBA " << lba;
                for (uint32_t i = 0; i < count; ++i) {
                    t.shadow[{lun, lba + i}].assign(bytes.begin() + i * 512, bytes.begin() + (i + 1) * 512);
                }
                break;
            }
            default:
                checkOwn(t, lun, lba, count);
                break;
        }
    }

    // The task's own sectors of the range read back as its shadow holds them (zeros never written).
    void checkOwn(Task& t, uint32_t lun, uint64_t lba, uint32_t count) {
        StatusCode status;
        std::vector<uint8_t> const got = read(lun, lba, count, &status);
        ASSERT_EQ(status, StatusCode::Success);
        for (uint32_t i = 0; i < count; ++i) {
            auto const found = t.shadow.find({lun, lba + i});
            std::vector<uint8_t> const expected =
                found != t.shadow.end() ? found->second : std::vector<uint8_t>(512, 0);
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + i * 512))
                << "task " << t.id << " LUN " << lun << " LBA " << lba + i;
        }
    }

    unsigned const mSteps = 150;
};

TEST_F(HostDataSoak, ConcurrentWritersAndReadersMatchTheirShadowAlsoAfterAReload) {
    std::vector<Task> tasks;
    for (unsigned id = 0; id < kTasks; ++id) {
        tasks.push_back(Task{id, std::mt19937(1234 + id), {}});
    }
    std::atomic<unsigned> done{0};
    for (Task& t : tasks) {
        kovtest::spawnTask("tSoak", [&] {
            for (unsigned i = 0; i < mSteps && !HasFatalFailure(); ++i) {
                step(t);
            }
            ++done;
        });
    }
    ASSERT_TRUE(kovtest::eventually([&] { return done == kTasks; }, 300));
    ASSERT_FALSE(HasFailure());

    auto checkAll = [&] {
        for (Task& t : tasks) {
            for (auto const& [key, sector] : t.shadow) {
                std::vector<uint8_t> const got = read(key.first, key.second, 1);
                ASSERT_EQ(got, sector) << "task " << t.id << " LUN " << key.first << " LBA " << key.second;
            }
        }
    };
    checkAll();
    reloadPack();
    checkAll();
    std::ostringstream out;
    EXPECT_EQ(catm->externalConsistencyCheck(out), StatusCode::Success) << out.str();
    EXPECT_EQ(catm->internalConsistencyCheck(out), StatusCode::Success) << out.str();
}

}  // namespace
