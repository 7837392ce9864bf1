// The disk-information record (DIS) of a disk pack: a global part that every member carries alike
// (pack identity, generation, member and critical bitmaps, name) and one container per member with
// that member's own part (its logical disk number, flags, write iteration, region-manager metadata
// LBAs, expunge reason) and where its three copies lie on its disk. The sector image is one 512-byte
// little-endian sector with two CRCs; every member keeps it in three 128-sector ranges (start,
// middle and end of the disk).
//
// The disk pack manager embeds the master DIS, which describes the loaded pack: globalDISLock
// ("eGlobalDIS") guards it, its containers and the pack's flags; writers hold it exclusively. A DIS
// read from a disk by discovery belongs to the task that read it until the cold start or hot plug
// adopts or deletes it. A DIS owns its containers.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <sstream>
#include <string>

#include "diskpack/DiskPackId.h"
#include "util/ByteOrder.h"
#include "util/ErrorInjection/ErrorInjection.h"
#include "util/ExtendingLockObject.h"
#include "util/StatusCode.h"
#include "util/ThreadSafety.h"

class DiskPackServices;
struct DiskPackLoadState;
class IOTracker;

class DIS {
  public:
    static constexpr unsigned short kMaxLogicalDisks = 16;
    static constexpr unsigned kRanges = 3;
    static constexpr uint32_t kRangeSectors = 128;
    static constexpr uint32_t kSectorBytes = 512;
    // Range 1 starts at the middle of the disk rounded down to a multiple of this.
    static constexpr uint32_t kMiddleRangeAlignment = 26880;

    static constexpr uint32_t kSig0 = 0xFEEDBEEF;
    static constexpr uint32_t kSig1 = 0xDEADC01D;
    static constexpr uint32_t kSig3 = 0xFACEBEAD;
    static constexpr uint32_t kVersion = 16;
    static constexpr uint32_t kCurrentLayout = 14;
    // Sectors of a layout below this carry no extension.
    static constexpr uint32_t kFirstExtendedLayout = 10;
    static constexpr uint32_t kExtVersion = 1;
    static constexpr size_t kNameChars = 32;
    static constexpr size_t kReasonChars = 32;

    // Global flags (memory only).
    static constexpr uint32_t DIS_UPDATE_GLOBAL = 0x00000100;
    static constexpr uint32_t DIS_ROLLED_BACK = 0x10000000;
    static constexpr uint32_t DIS_UNDER_REPAIR = 0x20000000;
    // Also a member's flag: that member needs a DIS repair.
    static constexpr uint32_t DIS_NEEDS_REPAIR = 0x40000000;

    // A member's flags (stored in its sector). DISn_BAD: the copy in range n is missing, stale or
    // failed to write. DIS_RANGEn_BAD: range n is unusable and not written again.
    static constexpr uint32_t DIS0_BAD = 0x00000001;
    static constexpr uint32_t DIS1_BAD = 0x00000002;
    static constexpr uint32_t DIS2_BAD = 0x00000004;
    static constexpr uint32_t DIS_RANGE0_BAD = 0x00000008;
    static constexpr uint32_t DIS_RANGE1_BAD = 0x00000010;
    static constexpr uint32_t DIS_RANGE2_BAD = 0x00000020;
    static constexpr uint32_t DIS_RANGE_BAD_MASK = 0x00000038;
    static constexpr uint32_t DIS_EXPUNGED = 0x80000000;
    static constexpr uint32_t disBad(unsigned range) { return DIS0_BAD << range; }
    static constexpr uint32_t rangeBad(unsigned range) { return DIS_RANGE0_BAD << range; }

    // Sector bytes 0x00-0x43, the part every member carries alike.
    struct GlobalPart {
        LE32 sig0;
        LE32 version;
        LE32 layout;    // the pack's metadata layout number
        LE32 reserved;  // never interpreted
        DiskPackId packId;
        LE32 generation;        // raised at each update of the global part
        LE32 logicalDisks;      // bit n: LD n is a member
        LE32 criticalDisks;     // bit n: the pack cannot run without LD n
        char name[kNameChars];  // terminated within the field when written here; bounded when read
    };
    // Layout, bytes:
    //   offset  size  field          meaning
    //     0x00     4  sig0           kSig0
    //     0x04     4  version        kVersion
    //     0x08     4  layout         the pack's metadata layout number
    //     0x0C     4  reserved       never interpreted
    //     0x10     8  packId         DiskPackId, high word first
    //     0x18     4  generation     raised at each update of the global part
    //     0x1C     4  logicalDisks   bit n: LD n is a member
    //     0x20     4  criticalDisks  bit n: the pack cannot run without LD n
    //     0x24    32  name           the pack's name, NUL-terminated when written here
    static_assert(sizeof(GlobalPart) == 0x44);

    class LogicalDiskContainer;
    struct Sector;

    // An empty record, as clear() leaves it.
    DIS();
    virtual ~DIS();
    DIS(DIS const&) = delete;
    DIS& operator=(DIS const&) = delete;

    // Deletes every container and returns the global part to an empty pack: signature, version 16,
    // layout 14, id 0/0, generation, bitmaps and flags 0, the name "Tykel disk pack". The caller
    // holds globalDISLock exclusively (or owns the record alone).
    void clear();

    // Writes the member's sector to each of its ranges not marked unusable: through the disk-sector
    // cache inside `tracker` (journalled with the transaction's other metadata), or, with `expunge`,
    // straight to the disk (`tracker` then serves error injection only). The member's iteration
    // rises once. A failed range gets its DISn_BAD and the repair flags and the next range is
    // written; a vanished disk stops the write at once with DiskNotPresent. Otherwise the status of
    // the last range written, Success when none was. The caller holds globalDISLock exclusively
    // (asserted) and passes a container of this record (asserted not null).
    StatusCode updateSingleDis(LogicalDiskContainer* ld, IOTracker& tracker, bool expunge)
        REQUIRES(globalDISLock);
    // Writes every member that has a container (when `ld` is null or DIS_UPDATE_GLOBAL is set), the
    // generation raised first when `incrementGeneration`; otherwise only `ld`. One read-write
    // transaction, committed before globalDISLock, which this takes exclusively itself, is released.
    // DiskNotPresent for a pack without members or a container no longer in the record; else the
    // status of the (last) member written. When a disk vanishes during an all-member write with a new
    // generation, the members already written get the old generation again, the later ones are not
    // written, DIS_ROLLED_BACK is set and the answer is DiskNotPresent; a second vanished disk during
    // that rollback reboots the system.
    StatusCode updateDis(LogicalDiskContainer* ld, bool incrementGeneration) EXCLUDES(globalDISLock);

    // Gives the caller's container (a disk's, its slot set) the lowest free LD number and fresh region
    // metadata (loaded too when packLoaded); writes no DIS. Entered and left with globalDISLock
    // held exclusively (asserted), which is released around the region manager's calls: others may
    // see the new LD before its metadata exists. Success with the container in the record;
    // NoMoreLogicalDisks, or DiskError when the region manager failed, with the container still the
    // caller's and the record unchanged.
    StatusCode addLogicalDisk(LogicalDiskContainer* ld, bool packLoaded) REQUIRES(globalDISLock);
    // The DIS repair, on the "eDISRepair" task: each member copy marked bad moves one sector on (a
    // range whose last sector failed is given up; a member with no range left is expunged), the
    // repaired members are rewritten, and after a rolled-back update every member is rewritten with a
    // new generation; then the next repair is queued when one is due: both through the pack's
    // services. Takes globalDISLock itself.
    void repairDis(DiskPackServices& pack) EXCLUDES(globalDISLock);
    // Deletes the container of the disk in `slot`; its LD stays a (missing) member. Success, or
    // DiskNotPresent when no member is in the slot. The caller holds globalDISLock exclusively.
    StatusCode removeDiskInSlot(unsigned short slot) REQUIRES(globalDISLock);
    // Whether the chosen pack can run: some member present and none of the missing ones critical to
    // the zone manager (asked after a read-only trial load when no pack is loaded). Sets
    // `updateNeeded` when members are missing and, when not viable, the load state's reason. The
    // caller must not hold globalDISLock (asserted).
    bool packViable(bool& updateNeeded, DiskPackLoadState const& load) EXCLUDES(globalDISLock);

    // The container whose disk sits in `slot`; null when none. The caller holds globalDISLock.
    LogicalDiskContainer* containerInSlot(unsigned short slot) const REQUIRES_SHARED(globalDISLock);
    // The sector image of `ld` with both checksums, as updateSingleDis writes it, in scratch. The
    // container's checksums are set too.
    void buildSector(LogicalDiskContainer& ld);

    GlobalPart globalDis;
    uint32_t flags = 0;  // the global flags
    ExtendingLockObject globalDISLock{"eGlobalDIS", 0};
    LogicalDiskContainer* ldTable[kMaxLogicalDisks] = {};  // by LD number; null: no disk for the LD
    unsigned char* scratch = nullptr;                      // one sector, 32-byte aligned
    // I/O points "updateDis.0" to "updateDis.15", one per LD: the next write of that LD's DIS fails.
    ErrorInjection mErrorInjection;

  private:
    struct MemberCount {
        unsigned numDisks = 0;
        unsigned missing = 0;
        unsigned critMissing = 0;
    };

    // updateDis's steps, with globalDISLock held exclusively.
    StatusCode writeAllMembers(bool incrementGeneration, IOTracker& transaction) REQUIRES(globalDISLock);
    void rollBack(unsigned short failed, std::ostringstream& text, IOTracker& transaction)
        REQUIRES(globalDISLock);
    MemberCount countMembers() const;
    void relocateBadCopies(LogicalDiskContainer& container);
    void showLogIfAsked(bool viable) const;
    // One range of updateSingleDis; false when the write must stop (the disk vanished).
    bool writeRange(LogicalDiskContainer& ld, unsigned range, IOTracker& tracker, bool expunge,
                    StatusCode& result);
    void noteFailedWrite(LogicalDiskContainer& ld, unsigned range, StatusCode status, bool expunge);
};

// One member of the pack: its own part of the sector, the extension, and where its copies lie.
class DIS::LogicalDiskContainer {
  public:
    // Sector bytes 0x44-0x63.
    struct LocalPart {
        LE16 ldNumber;       // 0 to 15
        LE16 padding;        // never interpreted
        LE32 logicalDiskBm;  // 1 << ldNumber
        LE32 flags;          // the member's flags
        LE32 iteration;      // raised by one at each write of this member's DIS
        LE32 rmLBA[2];       // the LBAs of the two region-manager metadata copies
        LE32 sig1;
        LE32 checksum;  // GetCRC over sector bytes 0x00-0x5F
    };
    // Layout, bytes (offsets in the sector):
    //   offset  size  field          meaning
    //     0x44     2  ldNumber       0 to 15
    //     0x46     2  padding        never interpreted
    //     0x48     4  logicalDiskBm  1 << ldNumber
    //     0x4C     4  flags          the member's flags (DISn_BAD, DIS_RANGEn_BAD, ...)
    //     0x50     4  iteration      raised by one at each write of this member's DIS
    //     0x54     8  rmLBA[2]       LBAs of the two region-manager metadata copies
    //     0x5C     4  sig1           kSig1
    //     0x60     4  checksum       GetCRC over sector bytes 0x00-0x5F
    static_assert(sizeof(LocalPart) == 0x20);

    // Sector bytes 0x64-0x8F; the checksum covers sig3 and extVersion only.
    struct Extension {
        LE32 sig3;
        LE32 extVersion;
        LE32 extChecksum;                  // GetCRC over sector bytes 0x64-0x6B
        char expungeReason[kReasonChars];  // terminated when written here; bounded when read
    };
    // Layout, bytes (offsets in the sector; none below layout kFirstExtendedLayout):
    //   offset  size  field          meaning
    //     0x64     4  sig3           kSig3
    //     0x68     4  extVersion     kExtVersion
    //     0x6C     4  extChecksum    GetCRC over sector bytes 0x64-0x6B
    //     0x70    32  expungeReason  why the member was expunged, NUL-terminated when written here
    static_assert(sizeof(Extension) == 0x2C);

    // A new member: LD 0, iteration 1, the signatures, "NOT EXPUNGED", slot 99, no ranges placed.
    LogicalDiskContainer();
    virtual ~LogicalDiskContainer() = default;
    LogicalDiskContainer(LogicalDiskContainer const&) = delete;
    LogicalDiskContainer& operator=(LogicalDiskContainer const&) = delete;

    unsigned short ldNumber() const { return localDis.ldNumber; }
    uint32_t getFlags() const { return localDis.flags; }
    bool hasFlags(uint32_t bits) const { return (getFlags() & bits) != 0; }
    void setFlags(uint32_t bits) { localDis.flags = getFlags() | bits; }
    void clearFlags(uint32_t bits) { localDis.flags = getFlags() & ~bits; }
    // Gives the member LD `ld` (below 16): its number and bitmap.
    void setLdNumber(unsigned short ld);
    // Places the three ranges on a disk of `capacity` sectors, each copy at its range's first sector.
    void placeRanges(uint32_t capacity);
    uint32_t rangeStart(unsigned range) const { return disRangeEnd[range] - kRangeSectors; }
    // The reason, or any bounded text field, as a string of at most its field's width.
    static std::string bounded(char const* field, size_t width);

    LocalPart localDis;
    Extension extension;
    uint32_t disLBA[kRanges] = {};       // the sector of each range that holds (or will hold) the copy
    uint32_t disRangeEnd[kRanges] = {};  // the first sector after each range
    uint16_t slot = 99;                  // 99: no slot
    bool delayedExpunge = false;
    bool fastResync = false;
};

// The sector image as it lies on the disk.
struct DIS::Sector {
    GlobalPart global;
    LogicalDiskContainer::LocalPart local;
    LogicalDiskContainer::Extension extension;
    uint8_t zero[368];
};
// Layout, bytes:
//   offset  size  field      meaning
//     0x00  0x44  global     GlobalPart, alike on every member
//     0x44  0x20  local      LocalPart, the member's own
//     0x64  0x2C  extension  Extension
//     0x90   368  zero       zero
static_assert(sizeof(DIS::Sector) == DIS::kSectorBytes);

// The LD number of a one-bit LD bitmap: its lowest set bit. A zero bitmap, or one with no bit below
// 16, is a fatal assertion.
unsigned short ldNumFromBm(uint32_t bitmap);

// The dumps of the "state" output: the record with its containers in LD order, and one container.
std::ostream& operator<<(std::ostream& out, DIS const& dis);
std::ostream& operator<<(std::ostream& out, DIS::LogicalDiskContainer const& ld);
