// The zone-0 directory ("InfoTabl"): the 4096-byte block at the start of zone 0 that hands out fixed
// areas of zone 0 to the managers keeping their records there (the event log entry 4, the error
// policy entry 8, the calendar entry 9, the system manager entry 11, ...). Each area is one 24-byte
// entry; the block carries a signature, a version and a CRC over its first 504 bytes. It is read
// and written through the zone metadata cache, each write joining the caller's transaction, which
// the caller commits. Loading it (second load stage, after the zone manager) also marks zone 0
// mirror-only metadata owned by the directory. One instance (GetInstance); any task may call it:
// "lZone0Lock" covers a change of the image, its CRC and its copy into the cache, and the
// directory's cache range, held by a writing transaction until its commit, orders the writers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "services/Zone0Store.h"
#include "util/ByteOrder.h"
#include "util/LockObject.h"
#include "util/ManagerBase.h"
#include "util/ThreadSafety.h"

class IOTracker;

class Zone0InfoTable : public ManagerBase {
  public:
    // The directory's entry count, by which callers walk the entries, and the version a free
    // entry shows.
    static constexpr unsigned long kEntries = 20;
    static constexpr uint32_t kErasedVersion = 0xFFFFFFFF;

    // The directory as stored: the first 504 bytes of its block (the rest is zero), little-endian.
    struct Image {
        char signature[8];  // "InfoTabl"
        LE32 size;          // bytes the CRC covers: 504
        LE32 CRC;           // GetCRC with this field 0; 0: none computed yet
        LE32 version;       // 3
        LE32 numEntries;    // 20
        Zone0UserInfo entries[kEntries];
    };
    // The stored directory's bytes, checked against Image where the layout is written down.
    static constexpr uint32_t kImageBytes = 504;

    static Zone0InfoTable* GetInstance();

    Zone0InfoTable(Zone0InfoTable const&) = delete;
    Zone0InfoTable& operator=(Zone0InfoTable const&) = delete;

    StatusCode Initialize() override;
    // LoadDiskPack(false).
    StatusCode LoadDiskPack() override;
    // Reads and checks the pack's directory: Success; ReadOnlyMode for a read-only load (a look at
    // a pack not loaded: nothing written, zone 0 not marked) or when such a load found no directory;
    // BadMetadataCRC (the image kept as read); or the read's status. A read-write load writes a
    // fresh directory over a bad signature, upgrades version 2 and marks and owns zone 0.
    StatusCode LoadDiskPack(bool readOnly);
    // Forgets the loaded directory: every entry reads as free (all zero) until the next load.
    StatusCode UnloadDiskPack() override;

    // The working copy of entry id (0 to 19; another id is a fatal assertion). The caller copies
    // its fields out; only the directory's own operations change them.
    Zone0UserInfo* GetEntry(unsigned long id);
    // Entry id; a free one (length 0) is first placed after the highest end of the areas in use
    // (4096 when none is), given its length (size rounded up to 512), version and 8-byte
    // signature, and the directory is rewritten in iot's transaction. An entry in use is returned
    // as it is. An area reaching the zone's end is a fatal assertion.
    Zone0UserInfo* CreateEntry(unsigned long id, unsigned long version, unsigned long size,
                               unsigned char const* signature, IOTracker& iot);
    // Sets the entry's version and rewrites the directory; Success.
    StatusCode UpdateVersionNumber(unsigned long id, unsigned long version, IOTracker& iot);
    // Makes the entry free and rewrites the directory: the write's status.
    StatusCode EraseEntry(unsigned long id, IOTracker& iot);
    // When the journal refuses the commit of a transaction that changed entries through the three
    // calls above, the directory goes back to what it was before that transaction's first change
    // (as the disks have it); a pointer handed out then reads the entry as the disks hold it.

    // Nothing to check beyond what a load checks: Success.
    StatusCode internalConsistencyCheck(std::ostream& out) override;
    StatusCode externalConsistencyCheck(std::ostream& out) override;

    // The directory keeps no statistics: these print and change nothing.
    void StatsShow(std::ostream& out, bool verbose) const;
    void ClearStats();

    // The directory's header line, a heading and one line per entry (at most 20).
    void Dump(std::ostream& out, bool verbose) const;

  private:
    static constexpr uint32_t kFirstEntryOffset = 4096;  // the directory's own block comes first
    static constexpr uint32_t kVersion = 3;
    static constexpr uint32_t kBlockBytes = 4096;
    static constexpr unsigned long kBlockSectors = kBlockBytes / 512;

    Zone0InfoTable();

    Zone0UserInfo& entry(unsigned long id, char const* function);
    StatusCode loadZ0IT(bool readOnly);
    void upgradeFromVersion2();
    void markZoneZero();
    StatusCode validate();
    StatusCode initializeDiskPack();
    // Holds the directory's cache range for iot's transaction, then under "lZone0Lock" applies
    // change to the image (when given), computes the CRC and writes the block through the view.
    // The write's status. An undoable change is taken back when iot's commit is refused; the
    // load's own writes are not (a directory not written is written again at the next load).
    template <class Change>
    StatusCode writeZ0IT(IOTracker& iot, bool undoable, Change change) EXCLUDES(mLock);
    // The image as it is, not undoable.
    StatusCode writeZ0IT(IOTracker& iot);
    // A fresh read-write transaction writing the directory, committed.
    StatusCode writeZ0ITCommitted();
    uint32_t computeCRC() const;
    // Keeps the image as it is before iot's first change, once per transaction; under mLock.
    void keepBefore(IOTracker& iot) REQUIRES(mLock);
    static void commitEnded(IOTracker& iot, bool refused);

    mutable LockObject mLock{"lZone0Lock"};
    Image mImage = {};
    bool mTableValid = false;
    // The transaction whose changes a refused commit takes back (0: none) and the image before
    // them. The directory's cache range, held by that transaction until its commit, keeps other
    // writers off meanwhile.
    std::atomic<uint32_t> mPendingTransaction{0};
    Image mBefore = {};
};
// Image layout, bytes (the block's bytes 504 to 4095 are zero):
//   offset  size  field        meaning
//        0     8  signature    "InfoTabl", no terminator
//        8     4  size         bytes the CRC covers: 504
//       12     4  CRC          GetCRC with this field 0; 0: none computed yet
//       16     4  version      kVersion
//       20     4  numEntries   kEntries
//       24   480  entries[20]  Zone0UserInfo of directory entry n at 24 + 24 * n
static_assert(sizeof(Zone0InfoTable::Image) == Zone0InfoTable::kImageBytes);
static_assert(offsetof(Zone0InfoTable::Image, size) == 8);
static_assert(offsetof(Zone0InfoTable::Image, CRC) == 12);
static_assert(offsetof(Zone0InfoTable::Image, version) == 16);
static_assert(offsetof(Zone0InfoTable::Image, numEntries) == 20);
static_assert(offsetof(Zone0InfoTable::Image, entries) == 24);

// Dump(out, true).
std::ostream& operator<<(std::ostream& out, Zone0InfoTable const& manager);

// "These are the diags for the Zone0InfoTable" and the directory: the diagnostics handler's.
void Z0ITDiags(std::ostream& out);
