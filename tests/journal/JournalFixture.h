// A loaded journal on a fresh box of four disks for each test (unloaded after it, with no set left
// open), a range cache of the test's own whose views stand for the ranges that write-backs name,
// and the metadata writes of a write-back copy of a transaction.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "disk/DiskManager.h"
#include "disk/ErrorMan.h"
#include "diskpack/DiskPackManager.h"
#include "journal/CacheRangeTracker.h"
#include "journal/J2Manager.h"
#include "journal/J2set.h"
#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/Kernel.h"
#include "platform/SataDriver.h"
#include "services/EventLog.h"
#include "services/IOTracker.h"
#include "support/JournalBox.h"
#include "support/PackLoadLockOut.h"
#include "system/SystemManager.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/MemoryPool.h"

class JournalTest : public kovtest::JournalBoxTest {
  protected:
    using Range = CacheRangeTracker::CacheRangeObject;

    // No pack loads here: a hot plug's cold start stops at its locked-out banner.
    void SetUp() override {
        JournalBoxTest::SetUp();
        kovtest::lockOutPackLoads();
    }
    void TearDown() override {
        kovtest::restartedPackLoads();
        EXPECT_EQ(j2->oldestOpenSet(), nullptr) << "a test left an atomic set open";
        SystemManager::GetInstance()->setEventLogManager(nullptr);
        JournalBoxTest::TearDown();
    }

    // The slot's disk answers a media error to every write of the sectors first to last.
    static bool refuseWrites(int slot, uint64_t first, uint64_t last) {
        SataFault refused;
        refused.status = kSataMediaError;
        refused.commands = {kSataCmdWriteSg};
        refused.hasRange = true;
        refused.firstLba = first;
        refused.lastLba = last;
        return sataFaultInject(slot, refused);
    }

    // The journal's events print as they are posted (the log itself is never loaded here), until
    // the test ends.
    static void printEvents() {
        static EventLogManager* const log = new EventLogManager;
        SystemManager::GetInstance()->setEventLogManager(log);
    }

    // A view of [lba, lba + count) of set 0 for iot over one cached range with data of its own.
    CacheTrackerObject* view(IOTracker& iot, uint64_t lba, uint32_t count) {
        DataStore* const store = cache.mMemPool->GetBlocks(count);
        cache.mLock.LockExclusive();
        Range* const range = cache.MakeCRO(0, lba, count, store, iot.getID());
        cache.mLock.LockRelease();
        store->DecRef();  // the range holds its own reference
        auto* const cto = new CacheTrackerObject(0, lba, count, iot);
        cto->mCROs.push_back(range);
        return cto;
    }

    // A metadata write of `sectors` sectors to the slot under a write-back copy of iot that names
    // `range`; the journal's answer.
    StatusCode write(IOTracker& iot, unsigned short slot, unsigned long long lba, unsigned long sectors,
                     CacheTrackerObject* range = nullptr) {
        IOTracker copy(iot);
        copy.setMetaData();
        copy.setCTO(range);
        DataWindow data;
        if (sectors != 0) {
            data = DataWindow(sectors, 512, 0, sectors * 512);
        }
        return j2->writeData(slot, data, lba, copy);
    }

    // Sectors whose bytes tell the seed and the sector apart.
    static std::vector<uint8_t> pattern(uint32_t seed, unsigned long sectors) {
        std::vector<uint8_t> bytes(sectors * 512);
        for (size_t i = 0; i < bytes.size(); i += 4) {
            uint32_t const word = seed * 0x9E3779B1u + uint32_t(i / 4);
            std::memcpy(&bytes[i], &word, 4);
        }
        return bytes;
    }

    // A metadata write of these bytes (whole sectors) to the slot, as write above.
    StatusCode write(IOTracker& iot, unsigned short slot, unsigned long long lba, std::vector<uint8_t> bytes,
                     CacheTrackerObject* range = nullptr) {
        IOTracker copy(iot);
        copy.setMetaData();
        copy.setCTO(range);
        DataWindow data(uint32_t(bytes.size() / 512), 512, 0, bytes.size());
        DataBuffer buffer{uint32_t(bytes.size()), bytes.data()};
        EXPECT_EQ(data.Write(buffer), StatusCode::Success);
        return j2->writeData(slot, data, lba, copy);
    }

    // One transaction writing the pattern of `seed` to each {slot, lba, sectors}, committed.
    struct Write {
        unsigned short slot;
        unsigned long long lba;
        unsigned long sectors;
    };
    uint32_t commitWrites(std::vector<Write> const& writes, uint32_t seed, bool flush = false) {
        IOTracker t(IOTracker::ReadWrite);
        for (Write const& w : writes) {
            EXPECT_EQ(write(t, w.slot, w.lba, pattern(seed, w.sectors)), StatusCode::Success);
        }
        if (flush) {
            EXPECT_EQ(t.setFlushFlag(), StatusCode::Success);
        }
        EXPECT_EQ(t.commit(), StatusCode::Success);
        return t.getID();
    }

    // The two copies of the image, and what journalette j's chain holds (its sets' ids, oldest
    // first) in the DRAM copy.
    bool copiesEqual() const { return std::memcmp(j2->dramCopy(), j2->psramCopy(), J2PARTITIONSZ) == 0; }
    std::vector<uint32_t> setIds(unsigned j) const {
        std::vector<uint32_t> ids;
        unsigned char* at = j2->journaletteStart(j).journalette;
        while (reinterpret_cast<AtomicSet*>(at)->marker == kJ2CommitMarker) {
            ids.push_back(reinterpret_cast<AtomicSet*>(at)->setID);
            at += kAtomicSetHeadSize + kJ2TransactionSize * reinterpret_cast<AtomicSet*>(at)->numTran;
        }
        return ids;
    }

    // A new start of the journal and the disks on this box, after an orderly stop (the final spill)
    // or, with `crash`, after the process died: the journal's memory is gone, NVRAM and the disks
    // keep what they hold.
    void restart(bool crash) {
        if (crash) {
            j2->Shutdown();
        } else {
            kovtest::journalEnd();
        }
        EXPECT_EQ(DiskManager::GetInstance()->UnloadDiskPack(), StatusCode::Success);
        kovtest::journalInitialize();
        loadDisksAndJournal();
    }

    // The process dies, the box is changed while it is off, and everything starts again; what the
    // start printed.
    std::string restartWith(std::function<void(std::string const& box)> const& change) {
        j2->Shutdown();
        EXPECT_EQ(DiskManager::GetInstance()->UnloadDiskPack(), StatusCode::Success);
        kernelUnbind();
        change(mBox);
        EXPECT_EQ(kernelBind(mBox.c_str()), OK);
        kovtest::startDiskLayer(false);
        testing::internal::CaptureStdout();
        kovtest::journalInitialize();
        loadDisksAndJournal();
        return testing::internal::GetCapturedStdout();
    }

    // Changes of the box: whether the slot holds a disk when the box powers up; two slots' disks
    // (images and identities) swapped, which only a slot without a drive in it may take part in;
    // the slot's disk replaced by a new one, as far as its identity goes.
    static void setSlotDisk(std::string const& box, int slot, bool disk) {
        BoxState state;
        ASSERT_TRUE(state.load(box::statePath(box)));
        state.set("slot" + std::to_string(slot) + ".disk", disk ? "1" : "0");
        ASSERT_TRUE(state.save(box::statePath(box)));
    }
    static void swapSlots(std::string const& box, int a, int b) {
        for (auto path : {box::slotImage, box::slotIdent}) {
            std::string const x = path(box, a), y = path(box, b), aside = x + ".aside";
            ASSERT_EQ(std::rename(x.c_str(), aside.c_str()), 0);
            ASSERT_EQ(std::rename(y.c_str(), x.c_str()), 0);
            ASSERT_EQ(std::rename(aside.c_str(), y.c_str()), 0);
        }
    }
    static void newIdentity(std::string const& box, int slot, char const* serial) {
        std::FILE* ident = std::fopen(box::slotIdent(box, slot).c_str(), "w");
        ASSERT_NE(ident, nullptr);
        std::fprintf(ident, "model=KOV SIMULATED DISK\nrevision=SIM1.0\nserial=%s\n", serial);
        std::fclose(ident);
    }

    static size_t count(std::string const& text, std::string const& piece) {
        size_t n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
            ++n;
        }
        return n;
    }

    static uint32_t liveViews() { return ObjectPool<CacheTrackerObject>::mAllocated; }

    // The error policy's drain of what was reported, as its event task runs it once a pack is
    // loaded (no pack loads here, so nothing else drains it).
    static void policyDrains() { ErrorPolicy::GetInstance()->trackAndDispatchError(); }

    J2Manager* const j2 = J2Manager::GetInstance();
    CacheRangeTracker cache{"lJournalTestLock", 64, 512};
};
