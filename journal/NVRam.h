// The NVRAM regions: region 0 "/nvramDRAMSim" and region 1 "/nvramPSRAM" (battery-backed), shared-
// data regions that outlive the process. Each begins with a 64-byte header (_nvraminfostruct) that
// divides it into partitions by 32-bit id; their owners (the journal, the host write journal) ask
// for a partition's address by id. nvram::Initialize maps the regions at start-up, keeps a valid
// header, rebuilds a wiped or unknown one (the partitions' contents stay: their owners check their
// own signatures) and, for clear-disk, zeroes a region first. Every store into a region goes
// through the platform's NVRAM writer (platform/NvramWriter.h), the header's signature last.
//
// Concurrency: Initialize and WipeNvram run while no other task uses NVRAM (the start-up task, the
// journal's upgrade before its reboot); GetBuffer and GetPIS only read the headers afterwards. No
// locks.
#pragma once

#include <cstdint>

#include "platform/Types.h"
#include "util/ByteOrder.h"
#include "util/StatusCode.h"

// The 64-byte header at offset 0 of each region, little-endian.
struct _nvraminfostruct {
    static constexpr uint32_t kSignature = 0x90BEBE90;  // a valid header
    static constexpr uint32_t kWiped = 0x55555555;      // a region wiped on purpose
    static constexpr uint32_t kVersion = 0x00010001;
    static constexpr unsigned kEntries = 4;

    // One partition: its id, offset from the region's start, and size rounded up to 4 bytes.
    struct Entry {
        LE32 id;
        LE32 offset;
        LE32 size;
    };

    LE32 signature;
    LE32 version;
    LE32 size;  // the region's recorded size
    LE32 reserved;
    Entry entries[kEntries];  // unused ones are 0
};
// Layout, bytes (an Entry: id at 0, offset at 4, size at 8):
//   offset  size  field       meaning
//        0     4  signature   kSignature when valid, kWiped when wiped on purpose
//        4     4  version     kVersion
//        8     4  size        the region's recorded size
//       12     4  reserved    0
//       16    48  entries[4]  12-byte Entry per partition, unused ones 0
static_assert(sizeof(_nvraminfostruct) == 64);
static_assert(sizeof(_nvraminfostruct::Entry) == 12);

// The partition ids.
constexpr uint32_t kNvramWritePartition = 0x10012001;  // region 0: the host write journal's buffers
constexpr uint32_t kNvramJ1TagTable = 0x10013001;      // region 0: the J1 tag table
constexpr uint32_t kNvramJ2Partition = 0x10011001;     // region 1: the journal image
constexpr uint32_t kNvramSpare = 0x10012002;           // region 1: unused, keeps the offsets after it
constexpr uint32_t kNvramJ1Signature = 0x10013002;     // region 1: the J1 tag signature

// The regions as mapped at start-up: 0 and 1 are used, 2 and 3 stay empty.
struct NVRamRegion {
    SD_ID id;
    void* start;  // null when not mapped
    unsigned long size;
};
constexpr unsigned kNvramRegions = 4;
extern NVRamRegion NVRamRegions[kNvramRegions];

// Empties the region table and maps both regions (sdOpen, created when missing), recording their
// ids, addresses and sizes. Region 0 is requested and recorded with 10 MiB, which holds both of its
// partitions (they end at 0x980440).
void NVRAMInitialize();
// Unmaps every mapped region (sdDelete); the box keeps their files.
void NVRAMShutdown();
// The recorded size and start of a region (0 to 3); 0 and null when not mapped.
unsigned long GetNVRAMRegionSize(unsigned long region);
void* GetNVRAMRegionStart(unsigned long region);

class nvram {
  public:
    // The one instance, built on the first call; at process exit it unmaps the regions.
    static nvram* GetInstance();

    nvram(nvram const&) = delete;
    nvram& operator=(nvram const&) = delete;
    ~nvram();

    // Maps the regions and makes each header valid: with clearDisk a region is zeroed over its
    // recorded size first. Success; a region that cannot be cleared or whose header cannot be made
    // valid reboots the system ("Clearing NVRAM FAILED", "NVRAM corrupt"). May run again (a later
    // start in the same process).
    StatusCode Initialize(bool clearDisk);
    // Writes a fresh header for the region: its recorded size and the partitions it holds, packed
    // from offset 64, each rounded up to 4 bytes; the signature last.
    void RebuildNIS(_nvraminfostruct* header, unsigned long region);
    // The stored header entry of partition `id`, with its region's header through `header`; null
    // (header untouched) when no mapped region's header names it.
    _nvraminfostruct::Entry* GetPIS(unsigned long id, _nvraminfostruct** header);
    // The partition's address: its region's start plus the stored offset; null when unknown.
    void* GetBuffer(unsigned long id);
    // Zeroes every mapped region over its recorded size, headers included (the next Initialize
    // rebuilds them); a region that does not read back zero reboots ("Wiping NVRAM FAILED").
    void WipeNvram();

    // Regions found mapped by the last Initialize.
    uint32_t MappedRegions() const { return mRegions; }

  private:
    uint32_t mRegions = 0;

    nvram() = default;

    // Zeroes the region; reboots with `reason` when its first word does not read back 0.
    void clearRegion(unsigned long region, char const* reason);
    // Makes the region's header valid, rebuilding it when its signature is not the valid one.
    void checkHeader(unsigned long region);
};
