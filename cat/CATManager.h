// The cluster access table manager: the map from host LBAs to clusters. This is its least form, for
// the debug console, the deadlock watchdog, the host write snooping and the array's own writers of
// host blocks: its dump, checks and statistics answer as for an unloaded pack, a single write
// reaches no LUN, and "lCATMLock" guards the CAT's console clearing; its lookup table is loaded by
// the callers that set the pack's cluster size (until the manager's own table does). The CAT subsystem
// completes it. One instance (GetInstance).
#pragma once

#include <atomic>
#include <cstddef>
#include <iosfwd>
#include <memory>

#include "cat/catlookuptable/CATLookupTable.h"
#include "util/ByteOrder.h"
#include "util/LockObject.h"
#include "util/ManagerBase.h"

class ClientRequest;
class IOTracker;

// The LUN size record: zone-0 entry 0 ("CatMTabl"), little-endian, at the start of a 16 KiB entry
// that is always written whole (the rest zero).
struct CATMTable {
    char signature[8];  // "CatMTabl"; all zero after ReleaseAllLUNS
    LE32 size;          // bytes the CRC covers: 40
    LE32 crc;           // GetCRC over size bytes with this field 0
    LE32 version;       // 2 (1 is upgraded on load)
    LE32 maxLbaAdjust;  // subtracted from maxLba for the pack's highest LBA; 0 when written
    LE32 maxLbaLow;
    LE32 reserved1;
    LE32 maxLbaHigh;
    LE32 reserved2;
};
static_assert(sizeof(CATMTable) == 40);
static_assert(offsetof(CATMTable, maxLbaHigh) == 32);

class CATManager : public ManagerBase {
  public:
    static CATManager* GetInstance();

    CATManager(CATManager const&) = delete;
    CATManager& operator=(CATManager const&) = delete;

    StatusCode Initialize() override;
    // Under "lCATMLock": what SetLoadStatus last set when not Success; else the LUN size record
    // (created at the "maxlunsize" size on a new pack or after ReleaseAllLUNS), which sets the
    // pack's highest LBA, then the lookup table's load.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;
    // Releases every CAT zone of a loaded CAT and its record (CATLookupTable::ReleaseAllLUNS), then
    // zeroes the LUN size record so that the next load makes a new one from "maxlunsize".
    StatusCode ReleaseAllLUNS();
    // A test seam: a status other than Success is what LoadDiskPack answers from now on.
    void SetLoadStatus(StatusCode status) { mLoadStatus = status; }

    // The lookup table's checks (the internal one under "lCATMLock"); Success while unloaded.
    StatusCode internalConsistencyCheck(std::ostream& out) override;
    StatusCode externalConsistencyCheck(std::ostream& out) override;

    // The manager's statistics: none are kept, so these print and change nothing.
    void StatsShow(std::ostream& out, bool verbose) const;
    void ClearStats();

    // The manager's state: its lookup table's (CATLookupTable::Dump); nothing while it is unloaded.
    void Dump(std::ostream& out, bool verbose) const;

    // The number of LUNs the CAT keeps a table for; every per-LUN loop of the pack stays below it.
    static constexpr unsigned long MaxLunSupported = 16;
    // The LUN count of the loaded pack's CAT: MaxLunSupported in this form.
    unsigned long GetNumLuns() const { return MaxLunSupported; }
    static_assert(MaxLunSupported == CATLookupTable::maxLuns);

    // The CAT itself; lives as long as the manager.
    CATLookupTable* GetCATLookupTable() { return &mCATLookupTable; }

    // One write of a LUN's blocks by the array itself (auto-format, the LUN accessor): the request's
    // data at its LBA and length, through the host-data cache and the CAT; done when it answers.
    // No LUN can be reached without a pack: DiskPackNotLoaded, nothing written.
    StatusCode LockAndWriteData(ClientRequest& request);

    // The highest LBA a request may touch: the LUN size record's maxLba + 128 (after a load).
    uint64_t MaxInternalLba() const { return mMaxInternalLba; }

    static constexpr unsigned long kZone0Entry = 0;
    static constexpr uint32_t kCATMVersion = 2;
    static constexpr unsigned long kCATMBytes = 16384;

    // The CAT manager's lock; the deadlock watchdog takes it once a minute.
    LockObject mCATMLock{"lCATMLock", 17};

  private:
    CATManager();

    CATMTable& table() { return *reinterpret_cast<CATMTable*>(mCatmTable.get()); }
    // Reads (creating it on a new pack) and checks the LUN size record, sets the pack's highest LBA
    // and mMaxInternalLba.
    StatusCode Load();
    // BadSignature, BadMetadataCRC (size other than 40 included) or Success; upgrades version 1.
    StatusCode Validate();
    // A new record at the configured size, written (and the entry made when createEntry).
    void InitializeCATM(bool createEntry);
    StatusCode WriteCATM(IOTracker& transaction);
    StatusCode writeInNewTransaction();

    struct AlignedFree {
        void operator()(uint8_t* p) const;
    };

    CATLookupTable mCATLookupTable;
    std::unique_ptr<uint8_t, AlignedFree> mCatmTable;
    uint64_t mMaxInternalLba = 0;
    std::atomic<StatusCode> mLoadStatus{StatusCode::Success};
};

// Dump(out, true).
std::ostream& operator<<(std::ostream& out, CATManager const& manager);
