// Zones for the data path's tests: a pack of four sparse 256 MiB images in demo mode (regions of
// 2,688 sectors at LBA 2,689 x region), its region manager and RMDT, the zone manager's table
// loaded, and zones built as the self tests build theirs: each slot's region allocated on the
// logical disk the slot arrangement gives it (a column or copy per disk), the record inserted and
// written. The SATA driver's command log shows what reached each slot.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "layout/LayoutManager.h"
#include "platform/SataDriver.h"
#include "region/RegionMetaDataTracker.h"
#include "services/IOTracker.h"
#include "support/RegionFixture.h"
#include "system/SystemManager.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/DrivePackInfo.h"
#include "util/ExtendingLockObject.h"
#include "util/Traces.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

namespace zonedata {

using Entry = ZoneTable::ZoneTableEntry;

constexpr uint64_t kImageSectors = 256ull * 1024 * 1024 / 512;
constexpr uint64_t kRegionSectors = 2688;
constexpr uint64_t kStride = kRegionSectors + 1;
constexpr unsigned long R = kRegionSectors * 512;
constexpr unsigned long Z = 24 * R;

// One transfer a slot received, placed in the region it reached.
struct Transfer {
    int slot;
    bool write;
    uint64_t region;
    uint64_t offset;  // in the region, bytes
    uint64_t bytes;
    uint64_t tick;
};

class ZoneDataPathTest : public RegionBoxTest {
  protected:
    ZoneDataPathTest() : RegionBoxTest(4, kImageSectors) {}

    void SetUp() override {
        RegionBoxTest::SetUp();
        demo = std::make_unique<FlashKey>(FlashConfigData::DemoMode, 1);
        ASSERT_EQ(rm->Initialize(), StatusCode::Success);
        for (unsigned short ld = 0; ld < 4; ++ld) {
            create(ld);
        }
        ASSERT_EQ(loadInStages(), StatusCode::Success);
        SystemManager::GetInstance()->setRegionMetaDataTracker(&rmdt);
        testing::internal::CaptureStdout();
        StatusCode const loaded = zm->LoadDiskPack();
        std::string const printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(loaded, StatusCode::Success) << printed;
        lmTraceVRBMFlow.SetTracing(true);
    }

    void TearDown() override {
        for (int slot = 0; slot < 4; ++slot) {
            sataFaultClear(slot);
        }
        EXPECT_EQ(zm->UnloadDiskPack(), StatusCode::Success);
        spill();
        for (unsigned short ld = 0; ld < 4; ++ld) {
            rmdt.ClearSet(ld);
        }
        SystemManager::GetInstance()->setRegionMetaDataTracker(nullptr);
        lmTraceVRBMFlow.SetTracing(false);
        demo.reset();
        RegionBoxTest::TearDown();
    }

    // The logical disk of slot s of a zone of the kind: one disk per data column (or copy), the
    // parity columns after them, wrapping over the four disks.
    static unsigned short diskOf(Entry const& entry, unsigned s) {
        switch (entry.GetRedundancy()) {
            case Entry::None:
            case Entry::SelfMirrored:
                return 0;
            case Entry::Mirrored:
            case Entry::Mirrored3:
                return uint16_t(s / 24);
            default: {
                unsigned const dw = entry.GetStripeDataWidth();
                unsigned const groups = 24 / dw;
                unsigned const column = s < 24 ? s / groups : dw + (s - 24) / groups;
                return uint16_t(column % 4);
            }
        }
    }

    // A new zone of the kind, numbered `number` (records without regions fill the numbers below
    // it), its regions allocated and the record written: its number.
    unsigned long build(Entry::RedundancyType kind, unsigned long number = ~0ul) {
        IOTracker iot(IOTracker::ReadWrite);
        unsigned long zone = 0;
        {
            ExtendingLockObject::ExtendingExclusiveLockInstance hold(&zm->TableLock(), iot);
            while (number != ~0ul && zm->Table().EntriesCreated() < number) {
                Entry filler;
                filler.Redundancy = Entry::None;
                filler.StateFlags = Entry::InUse | Entry::InitializationComplete;
                EXPECT_EQ(zm->InsertZoneHeld(filler, iot), StatusCode::Success);
            }
            Entry entry;
            entry.Redundancy = kind;
            entry.StateFlags = Entry::InUse | Entry::InitializationComplete;
            unsigned const slots = unsigned(entry.GetRegionCount());
            std::vector<unsigned> perDisk[4];
            for (unsigned s = 0; s < slots; ++s) {
                perDisk[diskOf(entry, s)].push_back(s);
            }
            for (unsigned short ld = 0; ld < 4; ++ld) {
                if (perDisk[ld].empty()) {
                    continue;
                }
                std::vector<unsigned long> regions(perDisk[ld].size());
                EXPECT_EQ(rm->AllocateRegions(ld, uint16_t(regions.size()), regions.data(), false, iot),
                          StatusCode::Success);
                for (size_t i = 0; i < regions.size(); ++i) {
                    entry.LogicalDisk[perDisk[ld][i]] = ld;
                    entry.Region[perDisk[ld][i]] = uint32_t(regions[i]);
                }
            }
            EXPECT_EQ(zm->InsertZoneHeld(entry, iot), StatusCode::Success);
            zone = entry.ZoneNumber;
            EXPECT_EQ(zm->UpdateZoneHeld(zone, entry, iot), StatusCode::Success);
        }
        EXPECT_EQ(iot.commit(), StatusCode::Success);
        return zone;
    }

    // The zone table unloaded and loaded again from the disks, read-only or read-write, as a
    // pack load leaves it.
    void reloadTable(bool readOnly) {
        ASSERT_EQ(zm->UnloadDiskPack(), StatusCode::Success);
        testing::internal::CaptureStdout();
        StatusCode const loaded = readOnly ? zm->LoadDiskPackReadOnly() : zm->LoadDiskPack();
        std::string const printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(loaded, StatusCode::Success) << printed;
        ASSERT_EQ(zm->Table().IsReadOnly(), readOnly);
    }

    Entry record(unsigned long zone) {
        Entry entry;
        EXPECT_EQ(zm->Table().LookupZone(zone, entry), StatusCode::Success);
        return entry;
    }

    // Sets a slot's region to 0 (unusable) in memory.
    void makeUnusable(unsigned long zone, unsigned s) {
        Entry entry = record(zone);
        entry.Region[s] = 0;
        EXPECT_EQ(zm->UpdateZoneInMemoryHeld(zone, entry), StatusCode::Success);
    }

    StatusCode write(unsigned long zone, unsigned long offset, std::vector<uint8_t>& bytes,
                     bool meta = false) {
        DataStore store(bytes.data(), bytes.size());
        DataWindow window(store, 0, bytes.size());
        IOTracker iot(IOTracker::ReadOnly);
        if (meta) {
            iot.setMetaData();
        }
        return zm->WriteData(zone, offset, window, iot);
    }

    StatusCode read(unsigned long zone, unsigned long offset, std::vector<uint8_t>& bytes) {
        DataStore store(bytes.data(), bytes.size());
        DataWindow window(store, 0, bytes.size());
        IOTracker iot(IOTracker::ReadOnly);
        return zm->ReadData(zone, offset, window, iot);
    }

    // Bytes of a region as slot's image holds them.
    std::vector<uint8_t> onDisk(int slot, uint64_t region, uint64_t offset, uint64_t bytes) {
        return disk(slot, kStride * region + offset / 512, bytes / 512);
    }

    void clearTransfers() {
        for (int slot = 0; slot < 4; ++slot) {
            sataCountersClear(slot);
        }
    }

    // The transfers since clearTransfers that reached one of the zone's regions, in the order the
    // slots answered them (ticks; delay() spaces them out), slot order within a tick.
    std::vector<Transfer> transfers(unsigned long zone) {
        Entry const entry = record(zone);
        std::vector<Transfer> seen;
        for (int slot = 0; slot < 4; ++slot) {
            for (SataLogEntry const& logged : sataCommandLog(slot)) {
                if (logged.command != kSataCmdReadSg && logged.command != kSataCmdWriteSg) {
                    continue;
                }
                uint64_t const region = logged.lba / kStride;
                for (unsigned s = 0; s < entry.GetRegionCount(); ++s) {
                    if (uint16_t(entry.LogicalDisk[s]) == slot && uint32_t(entry.Region[s]) == region &&
                        region != 0) {
                        seen.push_back({slot, logged.command == kSataCmdWriteSg, region,
                                        (logged.lba - region * kStride) * 512, uint64_t(logged.count) * 512,
                                        logged.tick});
                        break;
                    }
                }
            }
        }
        std::stable_sort(seen.begin(), seen.end(),
                         [](Transfer const& a, Transfer const& b) { return a.tick < b.tick; });
        return seen;
    }

    // Every write or read waits `ms` (virtual) at the drive, so that transfers land in distinct ticks.
    void delay(uint32_t ms) {
        for (int slot = 0; slot < 4; ++slot) {
            SataFault fault;
            fault.delayMs = ms;
            fault.commands = {kSataCmdReadSg, kSataCmdWriteSg};
            sataFaultInject(slot, fault);
        }
    }

    // Reads (or writes) of the slot's sectors [first, last] answer a media error.
    void mediaError(int slot, uint64_t first, uint64_t last, uint32_t command) {
        failWith(kSataMediaError, slot, first, last, command);
    }
    // The driver answers `status` for the command on the sectors.
    void failWith(int status, int slot, uint64_t first, uint64_t last, uint32_t command) {
        SataFault fault;
        fault.status = status;
        fault.hasRange = true;
        fault.firstLba = first;
        fault.lastLba = last;
        fault.commands = {command};
        sataFaultInject(slot, fault);
    }
    void unreadable(int slot, uint64_t first, uint64_t last) {
        mediaError(slot, first, last, kSataCmdReadSg);
    }
    void unwritable(int slot, uint64_t first, uint64_t last) {
        mediaError(slot, first, last, kSataCmdWriteSg);
    }
    // The sectors of the zone's slot s.
    std::pair<uint64_t, uint64_t> sectorsOf(unsigned long zone, unsigned s) {
        uint64_t const region = uint32_t(record(zone).Region[s]);
        return {region * kStride, region * kStride + kRegionSectors - 1};
    }

    // The layout manager's patch requests a capture of stdout shows (its "vrbm" trace, switched on
    // by the fixture), as "InitiateBackgroundPatch ZONE OFFSET COPY", oldest first.
    static std::vector<std::string> patchesIn(std::string const& printed) {
        std::vector<std::string> out;
        std::string const head = "Triggering background LayoutManager patch, Zone=";
        for (size_t at = printed.find(head); at != std::string::npos; at = printed.find(head, at + 1)) {
            unsigned long zone = 0, offset = 0;
            unsigned copy = 0;
            std::string const line = printed.substr(at, printed.find('\n', at) - at);
            if (std::sscanf(line.c_str() + head.size(), "%lu ZoneOffset=%lu dataCopy=%u", &zone, &offset,
                            &copy) == 3) {
                out.push_back("InitiateBackgroundPatch " + std::to_string(zone) + " " +
                              std::to_string(offset) + " " + std::to_string(copy));
            }
        }
        return out;
    }

    static std::vector<uint8_t> pattern(size_t bytes, uint32_t seed) {
        std::vector<uint8_t> out(bytes);
        uint32_t x = seed * 2654435761u + 1;
        for (size_t i = 0; i < bytes; ++i) {
            x = x * 1103515245u + 12345u;
            out[i] = uint8_t(x >> 24);
        }
        return out;
    }

    std::unique_ptr<FlashKey> demo;
    RegionMetaDataTracker rmdt;
    ZoneManager* zm = ZoneManager::GetInstance();
    LayoutManager* lm = LayoutManager::GetInstance();
};

}  // namespace zonedata
