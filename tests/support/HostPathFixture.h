// The host path from the kernel side's port to the host request manager's queues, all real: one
// box for the whole binary, with the event tasks, the disk layer (its drives flushed by a SYNC
// CACHE), the journal, an in-memory zone 0 for "HRM-Z0IT", the write journal's partition, and the
// host request manager with the transport and its two receivers, started once per process as the
// start-up starts them. Until the request handler exists the tests take requests from 'down' and
// 'mgmtDown' themselves and serve them as it will (the management protocol's tests leave 'mgmtDown'
// to its task "tMgmt"). Each test starts with the pack not ready, both
// one-at-a-time flags set as at start and no throttle, and must leave nothing queued.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "disk/DiskManager.h"
#include "host/HRManager.h"
#include "host/ReadBufferPool.h"
#include "host/TopEnd.h"
#include "host/USBHostRequest.h"
#include "host/USBTransport.h"
#include "host/WriteJournal.h"
#include "journal/J2Manager.h"
#include "platform/Clock.h"
#include "platform/MessageQueues.h"
#include "platform/TransportDriver.h"
#include "platform/WritePartition.h"
#include "services/EventManager.h"
#include "services/IOTracker.h"
#include "support/Helpers.h"
#include "support/JournalBox.h"
#include "support/MemoryZoneCache.h"
#include "support/RunCommand.h"
#include "system/SystemManager.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/DrivePackInfo.h"
#include "util/MemoryPool.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneMetaDataTracker.h"

namespace hostpath {

constexpr int kWait = 600;                    // ticks: a generous bound for any answer
constexpr uint64_t kPackMaxLba = 0xFFFFFF77;  // "maxlunsize" 2
constexpr uint32_t kDiskNotReady = 4;
constexpr uint32_t kInternalError = 0x10;

// Each block's bytes as the tests' handler serves them: the LUN, the LBA and the offset mixed.
inline uint8_t patternByte(uint32_t lun, uint64_t lba, uint32_t offset) {
    return uint8_t(lba * 7 + offset * 13 + lun * 101 + (lba >> 8));
}

inline bool same(const tdCmdResp& a, const tdCmdResp& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A read's data: the pattern of its blocks, in "/readbuffer" blocks as the host-data cache keeps
// its data.
inline void fillWithPattern(ClientRequest& r) {
    uint32_t const bytes = r.mLength * 512;
    MemoryPool* const pool = ReadBufferPool();
    DataStore* const store = pool->GetBlocks((bytes + pool->mEntrySize - 1) / pool->mEntrySize);
    uint32_t at = 0;
    for (DataBlock& block : store->mStore) {
        for (uint32_t i = 0; i < block.GetLength() && at < bytes; ++i, ++at) {
            block.GetData()[i] = patternByte(r.mLun, r.mLba + at / 512, at % 512);
        }
    }
    r.mDataWindow.InitializeAndTransferStore(store, 0, bytes);
}

inline std::vector<uint8_t> pattern(uint32_t lun, uint64_t lba, uint32_t blocks) {
    std::vector<uint8_t> bytes(size_t(blocks) * 512);
    for (size_t at = 0; at < bytes.size(); ++at) {
        bytes[at] = patternByte(lun, lba + at / 512, uint32_t(at % 512));
    }
    return bytes;
}

class HostPathTest : public kovtest::ProcessBoxTest {
  protected:
    void SetUp() override {
        ProcessBoxTest::SetUp();
        startOnce();
        hrm = HRManager::GetInstance();
        transport = USBTransport::GetInstance();
        baseline = ObjectPool<USBHostRequest>::mAllocated;
    }

    void TearDown() override {
        EXPECT_EQ(msgQNumMsgs(hrm->downQueue()), 0) << "a request was left in 'down'";
        EXPECT_EQ(msgQNumMsgs(hrm->mgmtDownQueue()), 0) << "a request was left in 'mgmtDown'";
        EXPECT_EQ(transport->transportEnable(false), StatusCode::Success);  // no media bounce
        EXPECT_EQ(hrm->UnloadDiskPack(), StatusCode::Success);
        transport->TakeIoHoldoff();
        transport->DropLastRead();
        transport->GiveIoHoldoff();
        TopEnd::GetInstance()->setOneAtATime();
        TopEnd::GetInstance()->forceOneAtATime(false);
        hrm->setThrottleTicks(0);
        EXPECT_EQ(kovtest::runCommand("hrm.corruptWrite 0").first, 0);
        eraseRecord();  // the next load starts with one LUN
        timeScaleSet(1);
        EXPECT_TRUE(kovtest::eventually([&] { return ObjectPool<USBHostRequest>::mAllocated <= baseline; }))
            << "a record outlived the test: " << ObjectPool<USBHostRequest>::mAllocated << " for "
            << baseline;
        ProcessBoxTest::TearDown();
    }

    // Everything a pack load needs below the host request manager, and the manager itself, once.
    static void startOnce() {
        static bool started = [] {
            SystemManager* const sm = SystemManager::GetInstance();
            sm->AllocateObjectPools();
            sm->takeEventManager();
            sm->eventManager()->Initialize();
            sm->eventManager()->EnableEventHandling();
            sm->eventManager()->AddHandlerStart(eSysMgr, sm, SystemManager::doSmEvent);
            // Halted, the system manager only follows the link: a test's transport going down
            // starts no standby that would run on into the next test (standby and resume are
            // tested on whole boxes).
            sm->setPowerState(SystemManager::kPowerOverTemperature);  // as the halt marks it
            EXPECT_EQ(DiskManager::GetInstance()->Initialize(), StatusCode::Success);
            EXPECT_EQ(DiskManager::GetInstance()->LoadDiskPack(true), StatusCode::Success);
            kovtest::journalInitialize();
            EXPECT_EQ(J2Manager::GetInstance()->LoadDiskPack(), StatusCode::Success);
            sm->setMetaDataTracker(new kovtest::MemoryZoneCache);
            EXPECT_EQ(Zone0InfoTable::GetInstance()->LoadDiskPack(false), StatusCode::Success);
            testing::internal::CaptureStdout();
            SystemDrivePackInfo.SetMaxLBA(kPackMaxLba);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(WriteJournal::GetInstance()->LoadDiskPack(), StatusCode::Success);
            EXPECT_EQ(WriteJournal::GetInstance()->LoadDiskPack2(), StatusCode::Success);
            EXPECT_EQ(HRManager::GetInstance()->Initialize(), StatusCode::Success);
            // Each receiver holds the fresh record its next command will fill.
            EXPECT_TRUE(kovtest::eventually([] { return ObjectPool<USBHostRequest>::mAllocated == 2; }));
            return true;
        }();
        ASSERT_TRUE(started);
    }

    void loadPack() { ASSERT_EQ(hrm->LoadDiskPack(), StatusCode::Success); }

    // "HRM-Z0IT" gone, as on a pack that never had one.
    static void eraseRecord() {
        IOTracker iot(IOTracker::ReadWrite);
        EXPECT_EQ(Zone0InfoTable::GetInstance()->EraseEntry(HRManager::kZone0Entry, iot),
                  StatusCode::Success);
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
    }
    static kovtest::MemoryZoneCache* zone() {
        return static_cast<kovtest::MemoryZoneCache*>(SystemManager::GetInstance()->metaDataTracker());
    }
    // The first sector of "HRM-Z0IT" as zone 0 holds it.
    static std::vector<uint8_t> recordSector() {
        Zone0UserInfo const* entry = Zone0InfoTable::GetInstance()->GetEntry(HRManager::kZone0Entry);
        std::vector<uint8_t> sector(512);
        IOTracker iot(IOTracker::ReadOnly);
        EXPECT_EQ(zone()->ReadThroughCache(sector.data(), 1, entry->zone, entry->startOffset, iot),
                  StatusCode::Success);
        return sector;
    }

    // Both one-at-a-time flags clear: fast-path writes are acknowledged at receipt.
    static void clearOneAtATime() { TopEnd::GetInstance()->clearOneAtATime(); }

    // The next admitted read or write (or management request), once one is queued.
    ClientRequest* takeRequest(double seconds = 20) {
        EXPECT_TRUE(kovtest::eventually([&] { return msgQNumMsgs(hrm->downQueue()) > 0; }, seconds))
            << "nothing reached 'down'";
        return msgQNumMsgs(hrm->downQueue()) > 0 ? hrm->getRequest() : nullptr;
    }
    ClientRequest* takeMgmtRequest(double seconds = 20) {
        EXPECT_TRUE(kovtest::eventually([&] { return msgQNumMsgs(hrm->mgmtDownQueue()) > 0; }, seconds))
            << "nothing reached 'mgmtDown'";
        return msgQNumMsgs(hrm->mgmtDownQueue()) > 0 ? hrm->getMgmtRequest() : nullptr;
    }

    // Serves a request as the request handler will: a read's data from the pattern in "/readbuffer"
    // blocks, a write's store released (its buffer goes back to the driver); then the answer.
    void serve(ClientRequest* r, StatusCode status = StatusCode::Success) {
        ASSERT_NE(r, nullptr);
        if (r->isRead() && status == StatusCode::Success) {
            fillWithPattern(*r);
        }
        if (r->isWrite() && r->mDataStore != nullptr) {
            r->mDataStore->DecRef();
            r->mDataStore = nullptr;
        }
        r->mStatus = status;
        hrm->putResponse(*r);
    }

    static TransportCommand read(TransportPath path, uint64_t lba, uint32_t blocks, uint8_t lun = 0) {
        TransportCommand c;
        c.path = path;
        c.flags = kTdRead;
        c.lun = lun;
        c.lba = lba;
        c.length = blocks;
        return c;
    }
    static TransportCommand write(TransportPath path, uint64_t lba, uint32_t blocks, uint8_t lun = 0) {
        TransportCommand c = read(path, lba, blocks, lun);
        c.flags = kTdWrite;
        c.data.resize(size_t(blocks) * 512);
        std::iota(c.data.begin(), c.data.end(), uint8_t(lba));
        return c;
    }
    static TransportCommand management(std::vector<uint8_t> cdb, std::vector<uint8_t> payload) {
        TransportCommand c;
        c.flags = kTdManagement | (payload.empty() ? kTdNoPayload : 0);
        c.cdb = std::move(cdb);
        c.data = std::move(payload);
        return c;
    }

    static TransportAnswer await(uint32_t transId, int ticks = kWait) {
        TransportAnswer answer;
        EXPECT_NE(transId, 0u) << "not sent";
        EXPECT_TRUE(transportAwait(transId, &answer, ticks)) << "no answer for " << transId;
        return answer;
    }
    static tdCmdResp expected(uint32_t status, uint32_t transId) {
        return tdCmdResp{0, status == 0 ? 0 : -1, 0, status, transId};
    }

    HRManager* hrm = nullptr;
    USBTransport* transport = nullptr;
    uint32_t baseline = 0;
};

}  // namespace hostpath
