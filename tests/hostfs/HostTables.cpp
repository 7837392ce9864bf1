#include "HostTables.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include <sstream>

#include "hostfs/ApmRecord.h"
#include "hostfs/GuidPartitionTable.h"
#include "hostfs/MasterBootRecord.h"
#include "support/Helpers.h"
#include "util/ConsoleCommand.h"
#include "util/DrivePackInfo.h"

namespace hosttables {

namespace {

void loadMbr(PartitionManager& manager, unsigned long lun, MasterBootRecord const& mbr,
             SectorSource const& read, unsigned maxChain) {
    manager.AddMpt(lun, mbr.GetMpt());
    int extended = -1;
    for (unsigned n = 0; n < 4; ++n) {
        if (mbr.IsPartitionPresent(n)) {
            manager.AddPriMptRecord(lun, n, mbr.GetMptRecord(n));
            if (extended < 0 && mbr.IsExtendedPartition(n)) {
                extended = int(n);
            }
        }
    }
    if (extended < 0) {
        return;
    }
    uint64_t const base = mbr.GetFirstBlockOfPartition(unsigned(extended));
    std::set<uint64_t> seen;
    uint64_t ebr = base;
    for (unsigned table = 0; table < maxChain && seen.insert(ebr).second; ++table) {
        Mpt const mpt = ViewOf<MasterBootRecord>(read(ebr)).GetMpt();
        manager.AddLogMpt(lun, mpt, table);
        if (!mpt.IsPartitionPresent(1)) {
            break;
        }
        ebr = base + mpt.GetFirstBlockOfPartition(1);
    }
}

void loadApm(PartitionManager& manager, unsigned long lun, ApmRecord const& first, SectorSource const& read) {
    manager.AddApm(lun, 0, first);
    uint64_t const last = std::min<uint64_t>(first.GetNumBlocksInMap(), ApmRecord::NumBlocksNormallyInMap);
    for (uint64_t lba = 2; lba <= last; ++lba) {
        ApmRecord const entry = ViewOf<ApmRecord>(read(lba));
        if (entry.IsFormatted()) {
            manager.AddApmRecord(lun, ApmRecord::GetPartitionNum(lba), entry);
        }
    }
}

void loadGpt(PartitionManager& manager, unsigned long lun, GptHeader const& header,
             SectorSource const& read) {
    manager.AddGpt(lun, header);
    for (uint64_t lba = 2; lba < 2 + GptHeader::NumBlocksInTable; ++lba) {
        Sector const block = read(lba);
        for (unsigned index = 0; index < 4; ++index) {
            GptRecord entry;
            std::memcpy(static_cast<void*>(&entry), block.data() + index * sizeof entry, sizeof entry);
            if (!entry.IsNullPartition()) {
                manager.AddGptRecord(lun, GptHeader::GetPartitionNum(lba, index), entry);
            }
        }
    }
}

}  // namespace

void PutLe(uint8_t* at, size_t width, uint64_t value) {
    for (size_t i = 0; i < width; ++i) {
        at[i] = uint8_t(value >> (8 * i));
    }
}

void PutBe(uint8_t* at, size_t width, uint64_t value) {
    for (size_t i = 0; i < width; ++i) {
        at[width - 1 - i] = uint8_t(value >> (8 * i));
    }
}

MptRecord MakeMptRecord(uint8_t sysId, uint32_t first, uint32_t count, uint8_t bootFlag) {
    uint8_t bytes[16] = {};
    bytes[0] = bootFlag;
    bytes[4] = sysId;
    PutLe(bytes + 8, 4, first);
    PutLe(bytes + 12, 4, count);
    MptRecord record;
    std::memcpy(static_cast<void*>(&record), bytes, sizeof bytes);
    return record;
}

void PutMptRecord(Sector& sector, unsigned slot, MptRecord const& record) {
    std::memcpy(sector.data() + 446 + 16 * slot, &record, sizeof record);
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

Mpt MakeMpt(std::initializer_list<MptRecord> records) {
    Sector sector{};
    unsigned slot = 0;
    for (MptRecord const& record : records) {
        PutMptRecord(sector, slot++, record);
    }
    return ViewOf<MasterBootRecord>(sector).GetMpt();
}

ApmRecord MakeApmEntry(char const* type, uint32_t status, uint32_t mapBlocks, uint32_t first,
                       uint32_t count) {
    Sector sector{};
    sector[0] = 'P';
    sector[1] = 'M';
    PutBe(sector.data() + 4, 4, mapBlocks);
    PutBe(sector.data() + 8, 4, first);
    PutBe(sector.data() + 12, 4, count);
    std::memcpy(sector.data() + 48, type, std::min<size_t>(std::strlen(type), 32));
    PutBe(sector.data() + 88, 4, status);
    return ViewOf<ApmRecord>(sector);
}

Sector MemoryImage::Read(uint64_t lba) const {
    auto const it = mSectors.find(lba);
    return it != mSectors.end() ? it->second : Sector{};
}

void MemoryImage::Write(uint64_t lba, void const* bytes, size_t length) {
    auto const* from = static_cast<uint8_t const*>(bytes);
    for (size_t done = 0; done < length; done += 512, ++lba) {
        Sector& sector = mSectors[lba];
        std::memcpy(sector.data(), from + done, std::min<size_t>(512, length - done));
    }
}

void SetHighestLba(uint64_t lba) {
    testing::internal::CaptureStdout();
    SystemDrivePackInfo.SetMaxLBA(lba);
    testing::internal::GetCapturedStdout();
}

void ClearHighestLba() {
    if (SystemDrivePackInfo.mMaxLBASet) {
        testing::internal::CaptureStdout();
        SystemDrivePackInfo.UnsetMaxLBA();
        testing::internal::GetCapturedStdout();
    }
}

std::string RunCommand(std::string line) {
    int argc = 0;
    char* argv[kMaxCommandWords] = {};
    parseCommandLine(line.data(), argc, argv);
    std::ostringstream out;
    EXPECT_EQ(ConsoleCommand::ExecuteCommand(argc, argv, out), 0) << line;
    for (int i = 0; i < argc; ++i) {
        delete[] argv[i];
    }
    return out.str();
}

void LoadLunTables(PartitionManager& manager, unsigned long lun, SectorSource const& read,
                   unsigned maxChain) {
    MasterBootRecord const mbr = ViewOf<MasterBootRecord>(read(0));
    if (mbr.IsFormatted() && mbr.GetNumPartitions() != 0 && !mbr.HasGptPartition()) {
        loadMbr(manager, lun, mbr, read, maxChain);
        return;
    }
    Sector const block1 = read(1);
    ApmRecord const entry = ViewOf<ApmRecord>(block1);
    if (entry.IsFormatted()) {
        loadApm(manager, lun, entry, read);
        return;
    }
    GptHeader const header = ViewOf<GptHeader>(block1);
    if (header.IsFormatted()) {
        loadGpt(manager, lun, header, read);
    }
}

}  // namespace hosttables
