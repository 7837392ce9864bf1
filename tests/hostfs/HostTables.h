// What the host partition model's tests share: sector images (in memory or tool-made files), the
// partitioning tools, and a stand-in for the host-write monitor that feeds a LUN's tables to the
// partition manager in the order the monitor uses.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "hostfs/PartitionManager.h"
#include "support/ImageFile.h"

namespace hosttables {

using Sector = std::array<uint8_t, 512>;

// A LUN's blocks as the tests see them: `read` fills one block, zeros for a block never written.
using SectorSource = std::function<Sector(uint64_t lba)>;

// A sparse image held in memory.
class MemoryImage {
  public:
    Sector Read(uint64_t lba) const;
    void Write(uint64_t lba, void const* bytes, size_t length = 512);
    std::map<uint64_t, Sector>& Sectors() { return mSectors; }
    SectorSource Source() const {
        return [this](uint64_t lba) { return Read(lba); };
    }

  private:
    std::map<uint64_t, Sector> mSectors;
};

// Image files and the tools that check them, shared with other folders' tests.
using kovtest::HaveTool;
using kovtest::ImageFile;
using kovtest::RunTool;

// The host-write monitor's pack load of one LUN, as far as the partition model goes: block 0 an MBR
// with partitions (not a protective one): AddMpt, its entries in use by entry number, then the
// first extended entry's chain with AddLogMpt (at most `maxChain` tables, stopping at a loop);
// otherwise block 1 an Apple map entry: AddApm and the following map entries; otherwise block 1 a
// GPT header: AddGpt and every entry of a non-zero type. The LUN must have no table.
void LoadLunTables(PartitionManager& manager, unsigned long lun, SectorSource const& read,
                   unsigned maxChain = 64);

// The pack's highest LBA, set without its console line, and unset when it is set.
void SetHighestLba(uint64_t lba);
void ClearHighestLba();

// Runs one console command line, which must answer 0; its output.
std::string RunCommand(std::string line);

// Stores `value` in `width` bytes, least or most significant first.
void PutLe(uint8_t* at, size_t width, uint64_t value);
void PutBe(uint8_t* at, size_t width, uint64_t value);

// An MBR or extended boot record entry.
MptRecord MakeMptRecord(uint8_t sysId, uint32_t first, uint32_t count, uint8_t bootFlag = 0);
// Puts an entry into slot 0 to 3 of a sector's table and signs the sector (0x55 0xAA).
void PutMptRecord(Sector& sector, unsigned slot, MptRecord const& record);
// A table of up to four entries, in slot order.
Mpt MakeMpt(std::initializer_list<MptRecord> records);
// An Apple map entry ("PM") of a type text, with the fields given.
ApmRecord MakeApmEntry(char const* type, uint32_t status, uint32_t mapBlocks, uint32_t first, uint32_t count);

// A 512-byte view over a sector's bytes.
template <class View>
View ViewOf(Sector const& sector) {
    static_assert(sizeof(View) == 512);
    View view;
    std::memcpy(static_cast<void*>(&view), sector.data(), sizeof view);
    return view;
}

// A view of any size over the bytes at `bytes`.
template <class View>
View ViewOfBytes(void const* bytes) {
    View view;
    std::memcpy(static_cast<void*>(&view), bytes, sizeof view);
    return view;
}

// A view over the blocks of an image file from `lba`.
template <class View>
View ViewAt(ImageFile const& image, uint64_t lba) {
    return ViewOfBytes<View>(image.ReadBytes(lba, (sizeof(View) + 511) / 512).data());
}

}  // namespace hosttables
