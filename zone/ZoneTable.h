// The zone table's record of one zone and its layout geometry: which region slot of the record holds
// the data, the first redundancy (mirror copy or P) and the second redundancy (third copy or Q) of
// every zone byte offset, how far a walk over the zone may step, and whether the zone is degraded
// or uses a disk. The geometry is arithmetic on the record and the pack's region and zone sizes
// (SystemDrivePackInfo, which must be set); it takes no lock. A record belongs to whoever holds
// it: the in-memory table guards its records with "eZoneTableLock", which callers hold around
// these operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "util/ByteOrder.h"
#include "util/StatusCode.h"

class IOTracker;

// The zone table. So far it holds the record type and the kinds' ranks; the table in memory and its
// on-disk copies grow around them.
class ZoneTable {
  public:
    struct ZoneTableEntry;

    // The rank of each RedundancyType: the higher rank is the better layout.
    static uint8_t const RedundancyOrder[18];
};

// The record of one zone, the same 448 bytes in memory and in every on-disk copy of the zone table,
// all fields little-endian. Slot i is (LogicalDisk[i], Region[i]); only the first GetRegionCount()
// slots belong to the zone, and a slot whose Region is 0 is unusable (it keeps its LogicalDisk).
struct ZoneTable::ZoneTableEntry {
    enum RedundancyType : uint32_t {
        None = 0,
        SelfMirrored = 1,
        Mirrored = 2,
        VStripe3 = 3,
        VStripe4 = 4,
        VStripe5 = 5,
        VStripe7 = 6,
        HStripe3 = 7,
        HStripe4 = 8,
        HStripe5 = 9,
        HStripe7 = 10,
        HStripe9 = 11,
        Mirrored3 = 12,
        DRStripe4 = 13,
        DRStripe5 = 14,
        DRStripe6 = 15,
        DRStripe8 = 16,
        DRStripe10 = 17,
        NotChosen = 18,  // a record whose kind has not been chosen yet
    };

    // StateFlags bits; bits 6 to 31 are zero.
    enum StateBits : uint32_t {
        MirrorOnly = 1u << 0,              // the zone must stay mirrored
        Metadata = 1u << 1,                // the zone holds metadata
        InUse = 1u << 2,                   // the zone is allocated
        Preinitialized = 1u << 3,          // the zone belongs to the pre-initialised pool
        InitializationComplete = 1u << 4,  // its creation has finished
        Initializing = 1u << 5,            // its creation is under way
    };

    static constexpr unsigned kSlots = 72;
    static constexpr unsigned kRegionsPerZone = 24;  // Z / R
    static constexpr unsigned kLogicalDisks = 16;

    // Kind NotChosen, every other byte 0; whoever fills the record sets the zone number, the slots
    // and the MirrorOnly and Metadata bits. Copies are all 448 bytes.
    ZoneTableEntry();

    RedundancyType GetRedundancy() const { return static_cast<RedundancyType>(uint32_t(Redundancy)); }
    bool HasState(uint32_t bits) const { return (uint32_t(StateFlags) & bits) == bits; }

    // True when the two records are equal in all 448 bytes but LastWrittenTimestamp.
    bool Matches(ZoneTableEntry const& other) const;

    // The table's columns for this record's kind. A kind outside 0 to 17 answers 0 after the error
    // trace "Unsupported redundancy type".
    unsigned long GetRegionCount() const;
    unsigned int GetStripeWidth() const;
    unsigned int GetStripeDataWidth() const;
    // The zone bytes that map onto one set of regions (no access may cross it): R, or dw × R for the
    // HStripe and DRStripe kinds.
    unsigned long GetRegionBoundary() const;
    // Two redundant copies, or P and Q (Mirrored3 and the DRStripe kinds).
    bool DualRedundancy() const;

    // Set regionIndex to the slot that holds the data, the first or the second redundancy at the
    // zone offset and answer Success, or ZM_UnusableRegion when that slot's Region is 0 (the index
    // is set all the same), or BadMetadata after an error trace when the kind has no such slot (the
    // index is left as it was).
    StatusCode CalculateDataRegion(unsigned long zoneOffset, unsigned int& regionIndex) const;
    StatusCode CalculatePrimaryRedundancyRegion(unsigned long zoneOffset, unsigned int& regionIndex) const;
    StatusCode CalculateSecondaryRedundancyRegion(unsigned long zoneOffset, unsigned int& regionIndex) const;

    // The step of a slot walk: a walk starts at offset 0 and adds this until it reaches the zone
    // size, visiting every data slot (and with it every redundancy slot) once. R for the kinds that
    // are not striped in chunks and, after an error trace, for a kind outside 0 to 17.
    unsigned long NextRegionDelta(unsigned long zoneOffset) const;

    // Whether a used slot is unusable or lies on a missing member of the pack.
    bool IsDegraded() const;
    // Whether a used slot is unusable.
    bool HasUnusableRegions() const;
    // Whether a slot met on the walk (data, first and, for dual kinds, second redundancy) lies on
    // a missing member; false as soon as a slot calculation does not answer Success.
    bool UsesMissingDisk() const;
    // Whether a slot met on the walk lies on the logical disk, usable or not.
    bool UsesDisk(unsigned short disk) const;
    // Whether the zone uses the disk and losing it may lose data: more than one other disk already
    // lost (unusable slots and missing members) for dual kinds, at least one otherwise. A zone
    // without redundancy, or with both copies on one disk, is for its caller to judge.
    bool DiskIsCritical(unsigned short disk) const;
    // How many members of the stripe line (or set of copies) that holds dataCopy (0 data, 1 first,
    // 2 second redundancy) at the offset are lost, that copy not counted: each unusable member and
    // each member on a missing disk counts 1. 1 for a zone without redundancy; 100 after an error
    // trace for any other dataCopy. Both copies of a SelfMirrored zone are members, as for Mirrored.
    unsigned int IsDegradedRegion(unsigned long zoneOffset, unsigned int dataCopy) const;
    // Whether slot 0 or slot 1 holds anything (a non-zero disk or region).
    bool HasRegions() const;

    // Counts the used slots per logical disk, unusable ones included.
    void GetRegionsPerLogicalDisk(unsigned long (&counts)[16]);
    // Frees the region of every used slot that holds one, one call each in slot order inside the
    // caller's transaction, whatever the earlier results: Success, or the status of the last call
    // that failed. The record is not changed.
    StatusCode FreeAllRegions(IOTracker& tracker);

    // The kind's name, or "*** ERROR - UNKNOWN REDUNDANCYTYPE (" the value ") ***".
    static std::ostream& DecodeRedundancyType(std::ostream& out, RedundancyType const& type);

    LE32 ZoneNumber;  // equal to the record's index in the zone table
    LE32 Redundancy;  // a RedundancyType
    LE16 LogicalDisk[kSlots];
    LE32 Region[kSlots];
    LE32 StateFlags;            // StateBits
    LE32 LastWrittenTimestamp;  // seconds since boot of the last write (in memory only)
};

static_assert(sizeof(ZoneTable::ZoneTableEntry) == 448);
static_assert(offsetof(ZoneTable::ZoneTableEntry, LogicalDisk) == 8);
static_assert(offsetof(ZoneTable::ZoneTableEntry, Region) == 152);
static_assert(offsetof(ZoneTable::ZoneTableEntry, StateFlags) == 440);
static_assert(offsetof(ZoneTable::ZoneTableEntry, LastWrittenTimestamp) == 444);

// "TableEntry: Zone=", the kind, the state words, the last write time and the used slots, 12 a line.
std::ostream& operator<<(std::ostream& out, ZoneTable::ZoneTableEntry const& entry);
