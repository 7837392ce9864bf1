// The host data path on a loaded pack of four sparse 1 GiB images in demo mode: the cold start's
// managers (the CAT with its lookup table, the cluster manager) and a host-data cache held by the
// system manager as start-up holds it. Helpers write and read LUN blocks through the CAT manager's
// single-request paths, read CAT entries and count the disks' reads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/HostLbaTracker.h"
#include "cat/PostWriteElem.h"
#include "host/HostRequest.h"
#include "platform/SataDriver.h"
#include "services/IOTracker.h"
#include "support/CATByHand.h"
#include "support/ClusterScans.h"
#include "support/ColdStartFixture.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"

namespace hostdata {

class HostDataTest : public coldstart::ColdStartTest {
  protected:
    HostDataTest() { mBoxDiskBytes = 1ull << 30; }

    void SetUp() override {
        ColdStartTest::SetUp();
        beforeLoad();
        load();
        if (HasFatalFailure()) {
            return;
        }
        if (!table()->IsLoaded()) {
            ASSERT_EQ(table()->LoadDiskPack(), StatusCode::Success);
        }
        ASSERT_NE(catm->MaxInternalLba(), 0u);
        makeCache();
    }
    // The lookup table goes before the pack: the unload's internal check of the CAT still finds
    // the disk behind the cached CAT sectors after any CAT write (the cached sectors are right).
    void TearDown() override {
        dropCache();
        kovtest::unloadCATByHand();
        quiesce();
        ColdStartTest::TearDown();
    }
    // What a fixture sets up between the box and the first load.
    virtual void beforeLoad() {}
    // The cold start and the cluster manager's first scan.
    void load() {
        std::string const text = start();
        ASSERT_TRUE(sm->diskPackLoaded()) << text;
        ASSERT_TRUE(kovtest::eventually([&] { return cm->FirstScanDone() && !cm->Parsing(); }, 60));
    }
    // No scan runs or changes anything from here on (nothing allocates or frees meanwhile).
    void quiesce() { EXPECT_TRUE(kovtest::settleClusterScans()); }
    void makeCache() {
        cache = new HostLbaTracker;
        sm->setHostLbaCacheTracker(cache);
    }
    void dropCache() {
        sm->setHostLbaCacheTracker(nullptr);
        delete cache;
        cache = nullptr;
    }
    // The pack unloaded and loaded again, with a new cache: what is read afterwards is on the disks.
    void reloadPack() {
        dropCache();
        kovtest::unloadCATByHand();  // as at TearDown
        quiesce();
        stop();
        makeCache();  // the load's second stage flushes the cache it finds, as the start-up's
        load();
        if (!table()->IsLoaded()) {
            ASSERT_EQ(table()->LoadDiskPack(), StatusCode::Success);
        }
    }

    CATLookupTable* table() { return catm->GetCATLookupTable(); }

    // The highest LBA of a demo-mode pack of the default LUN size.
    static constexpr uint64_t kDemoMaxLba = 0xFFFFFF77;

    static CATEntry entryOf(uint32_t zone, uint32_t cluster) {
        CATEntry e{};
        e.SetZoneNumber(zone);
        e.SetClusterNumber(cluster);
        e.SetState(CATEntry::Allocated);
        return e;
    }

    static std::vector<uint8_t> pattern(size_t bytes, uint8_t seed) {
        std::vector<uint8_t> data(bytes);
        for (size_t i = 0; i < bytes; ++i) {
            data[i] = uint8_t(seed + i * 7 + i / 512);
        }
        return data;
    }

    // One internal write of the bytes at lba (LockAndWriteData); its request's LBA and length
    // afterwards in *shown when asked.
    StatusCode write(unsigned long lun, uint64_t lba, std::vector<uint8_t> const& bytes,
                     std::pair<uint64_t, uint32_t>* shown = nullptr) {
        ClientRequest request;
        request.mLun = uint32_t(lun);
        request.mLba = lba;
        request.mLength = uint32_t(bytes.size() / 512);
        request.mDataStore = new DataStore(static_cast<unsigned long>(bytes.size()));
        {
            DataWindow window(*request.mDataStore, 0, bytes.size());
            DataBuffer source{uint32_t(bytes.size()), const_cast<uint8_t*>(bytes.data())};
            EXPECT_EQ(window.Write(source), StatusCode::Success);
        }
        StatusCode const status = catm->LockAndWriteData(request);
        if (shown != nullptr) {
            *shown = {request.mLba, request.mLength};
        }
        request.mDataStore->DecRef();
        return status;
    }
    // One internal read (LockAndReadData) of count sectors; empty on failure (the status in *status).
    std::vector<uint8_t> read(unsigned long lun, uint64_t lba, uint32_t count, StatusCode* status = nullptr) {
        ClientRequest request;
        request.mLun = uint32_t(lun);
        request.mLba = lba;
        request.mLength = count;
        StatusCode const result = catm->LockAndReadData(request);
        if (status != nullptr) {
            *status = result;
        }
        std::vector<uint8_t> bytes;
        if (result == StatusCode::Success) {
            bytes.resize(size_t(count) * 512);
            DataBuffer into{uint32_t(bytes.size()), bytes.data()};
            EXPECT_EQ(request.mDataWindow.Read(into, 0, into.length), StatusCode::Success);
        }
        EXPECT_EQ(request.mCacheTracker, nullptr) << "an internal read keeps no range locked";
        EXPECT_EQ(request.mIOTracker.commit(), StatusCode::Success);
        return bytes;
    }

    // The LUN's CAT entries from lba's on.
    std::vector<CATEntry> entries(unsigned long lun, uint64_t lba, unsigned long n) {
        LockObject::ExclusiveLockInstance hold(&catm->mCATMLock);
        IOTracker iot(IOTracker::ReadOnly);
        CATEntries found;
        EXPECT_EQ(table()->GetCATEntry(found, lun, lba, n, iot), StatusCode::Success);
        std::vector<CATEntry> out(found.entries, found.entries + n);
        EXPECT_EQ(table()->Complete(found, iot, false), StatusCode::Success);
        EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
        return out;
    }
    // Replaces the LUN's CAT entries from lba's on (the chunk zeroed first when new).
    void setEntries(unsigned long lun, uint64_t lba, std::vector<CATEntry> const& values) {
        LockObject::ExclusiveLockInstance hold(&catm->mCATMLock);
        IOTracker iot(IOTracker::ReadWrite);
        CATEntries found;
        ASSERT_EQ(table()->GetCATEntry(found, lun, lba, values.size(), iot), StatusCode::Success);
        std::memcpy(found.entries, values.data(), values.size() * sizeof(CATEntry));
        ASSERT_EQ(table()->Complete(found, iot, true), StatusCode::Success);
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
    }

    // Reads the disks answered since clearReads.
    static void clearReads() {
        for (int slot = 0; slot < 4; ++slot) {
            sataCountersClear(slot);
        }
    }
    static uint64_t reads() {
        uint64_t n = 0;
        for (int slot = 0; slot < 4; ++slot) {
            n += sataCounters(slot).byCommand[kSataCmdReadSg];
        }
        return n;
    }

    CATManager* const catm = CATManager::GetInstance();
    ClusterManager* const cm = ClusterManager::GetInstance();
    HostLbaTracker* cache = nullptr;
};

}  // namespace hostdata
