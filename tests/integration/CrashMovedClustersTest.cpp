// Host data whose clusters the CAT moves, across a crash: a child process starts the array on a
// box as kovd starts it, writes two clusters of LUN 0 and then a write-behind unit over them and
// one cluster more, which takes three fresh clusters. The drives hold that unit's data writes, and
// the child is killed (SIGKILL) while they wait. The next start must read back what the first
// write left, or the unit's data, never the fresh clusters' old contents.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/HostLbaTracker.h"
#include "cat/PostWriteElem.h"
#include "host/HostRequest.h"
#include "platform/SataDriver.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "support/CrashBox.h"
#include "support/Helpers.h"
#include "system/SystemManager.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"

namespace {

constexpr uint32_t kFirstSectors = 16;  // two clusters, then mapped in one run
constexpr uint32_t kUnitSectors = 24;   // over both and one unmapped: the unit moves

std::vector<uint8_t> pattern(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        data[i] = uint8_t(seed + i * 7 + i / 512);
    }
    return data;
}

DataStore* storeOf(std::vector<uint8_t> const& bytes) {
    DataStore* const store = new DataStore(static_cast<unsigned long>(bytes.size()));
    DataWindow window(*store, 0, bytes.size());
    DataBuffer source{uint32_t(bytes.size()), const_cast<uint8_t*>(bytes.data())};
    if (window.Write(source) != StatusCode::Success) {
        store->DecRef();
        return nullptr;
    }
    return store;
}

bool writeSingle(uint64_t lba, std::vector<uint8_t> const& bytes) {
    ClientRequest request;
    request.mLun = 0;
    request.mLba = lba;
    request.mLength = uint32_t(bytes.size() / 512);
    request.mDataStore = storeOf(bytes);
    if (request.mDataStore == nullptr) {
        return false;
    }
    StatusCode const status = CATManager::GetInstance()->LockAndWriteData(request);
    request.mDataStore->DecRef();
    return status == StatusCode::Success;
}

bool readBack(uint64_t lba, uint32_t count, std::vector<uint8_t>& bytes) {
    ClientRequest request;
    request.mLun = 0;
    request.mLba = lba;
    request.mLength = count;
    StatusCode const status = CATManager::GetInstance()->LockAndReadData(request);
    bool copied = false;
    if (status == StatusCode::Success) {
        bytes.resize(size_t(count) * 512);
        DataBuffer into{uint32_t(bytes.size()), bytes.data()};
        copied = request.mDataWindow.Read(into, 0, into.length) == StatusCode::Success;
    }
    StatusCode const committed = request.mIOTracker.commit();
    return copied && committed == StatusCode::Success;
}

}  // namespace

// argv: box. Writes the first clusters, starts the moving unit with the drives holding every
// write, says "moving" once its clusters are allocated, and runs until killed.
KOV_TEST_HELPER(movedUnitDies) {
    if (argc < 1 || !kovtest::startArray(argv[0])) {
        return 2;
    }
    if (!writeSingle(0, pattern(kFirstSectors * 512, 1))) {
        return 3;
    }
    HostLbaTracker* const cache = SystemManager::GetInstance()->hostLbaCacheTracker();
    std::vector<uint8_t> const unitData = pattern(kUnitSectors * 512, 2);
    static IOTracker staged(IOTracker::ReadOnly);
    if (cache->AddRange(0, 0, kUnitSectors, *storeOf(unitData), staged) != StatusCode::Success) {
        return 4;
    }
    static IOTracker unitIot(IOTracker::ReadWrite);
    static ClientRequest head;
    static PostWriteElem unit;
    head.mStatus = StatusCode::Success;
    unit.numEntries = 1;
    unit.totalLength = kUnitSectors;
    unit.setIot = &unitIot;
    unit.entries[0] = {0, 0, kUnitSectors, nullptr, &head, &unitIot};
    if (cache->LockRangeMultiple(unit, 3) != StatusCode::Success) {
        return 5;
    }
    SataFault hold;
    hold.delayMs = 3600u * 1000u;  // virtual: far longer than the child lives
    hold.commands = {kSataCmdWriteSg};
    for (int slot = 0; slot < 4; ++slot) {
        sataFaultInject(slot, hold);
    }
    ClusterManager* const clusters = ClusterManager::GetInstance();
    uint32_t const allocations = clusters->AllocationCalls();
    // The child is killed while this write waits in the drives: its status is never seen.
    kovtest::spawnTask("tMovedUnit", [] { (void)CATManager::GetInstance()->WriteData(unit); });
    if (!kovtest::eventually([&] { return clusters->AllocationCalls() != allocations; }, 60)) {
        return 6;
    }
    ::usleep(300 * 1000);  // what follows the allocation in the same call has run by now
    kovtest::say("moving");
    for (;;) {
        ::pause();
    }
}

// argv: box. Prints "first", "unit" or "other" for what LBAs 0-23 of LUN 0 hold.
KOV_TEST_HELPER(movedUnitRead) {
    if (argc < 1 || !kovtest::startArray(argv[0])) {
        return 2;
    }
    std::vector<uint8_t> held;
    if (!readBack(0, kUnitSectors, held)) {
        return 3;
    }
    std::vector<uint8_t> first = pattern(kFirstSectors * 512, 1);
    first.resize(kUnitSectors * 512, 0);
    kovtest::say(held == first                            ? "held first"
                 : held == pattern(kUnitSectors * 512, 2) ? "held unit"
                                                          : "held other");
    kovtest::exitChild(0);
}

namespace {

TEST(CrashMovedClusters, AKillWhileAMovedUnitsDataIsOnTheWayLeavesTheOldDataOrTheNew) {
    std::string const box = kovtest::makeDemoBox();
    std::string const dying = box + "/../dying.out";
    ASSERT_TRUE(kovtest::killHelperOnceItSays("movedUnitDies", box, "moving", dying))
        << kovtest::readText(dying);
    std::string const read = box + "/../read.out";
    int const status = kovtest::runHelper("movedUnitRead", box, read);
    std::string const printed = kovtest::readText(read);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << printed;
    EXPECT_TRUE(printed.find("\nheld first\n") != std::string::npos ||
                printed.find("\nheld unit\n") != std::string::npos)
        << printed.substr(printed.size() > 4000 ? printed.size() - 4000 : 0);
    kovtest::removeBox(box);
}

}  // namespace
