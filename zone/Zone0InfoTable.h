// The zone-0 directory: where the subsystems keep their records in zone 0 (the event log entry 4,
// the error policy entry 8, the calendar entry 9). This is its least form: the directory of the
// one pack is kept in memory, as its stored copy and as the working copy of a loaded pack;
// creating, updating and erasing an entry rewrites the stored copy at once. Its dump, checks and
// statistics answer as for an unloaded pack. The zone-table subsystem completes it. One instance
// (GetInstance); any task may call it, an internal lock guards the entries.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <mutex>

#include "util/ByteOrder.h"
#include "util/ManagerBase.h"

class IOTracker;

// One directory entry: where a record lies in zone 0.
struct Zone0UserInfo {
    LE32 startOffset;  // bytes from the start of the zone
    LE32 length;       // bytes; 0: unused
    LE32 version;      // 0xFFFFFFFF after erasure
    char signature[8];
    LE32 zone;
};
static_assert(sizeof(Zone0UserInfo) == 24);

class Zone0InfoTable : public ManagerBase {
  public:
    static constexpr unsigned long kEntries = 20;
    static constexpr uint32_t kFirstEntryOffset = 4096;  // the directory's own space comes first
    static constexpr uint32_t kErasedVersion = 0xFFFFFFFF;

    static Zone0InfoTable* GetInstance();

    Zone0InfoTable(Zone0InfoTable const&) = delete;
    Zone0InfoTable& operator=(Zone0InfoTable const&) = delete;

    StatusCode Initialize() override;
    // LoadDiskPack(false).
    StatusCode LoadDiskPack() override;
    // Loads the directory of the pack (readOnly: for a look at a pack that is not loaded). Success.
    StatusCode LoadDiskPack(bool readOnly);
    // Forgets the loaded directory: every entry reads as unused until the next load. Success.
    StatusCode UnloadDiskPack() override;

    // The working copy of entry id (0 to 19; another id is a fatal assertion). The caller may read
    // its fields at any time; only the directory's own operations change them.
    Zone0UserInfo* GetEntry(unsigned long id);
    // Entry id; an unused one (length 0) is first placed after every entry in use, with its length
    // (size rounded up to 512), version and 8-byte signature, and the directory is rewritten. An
    // entry in use is returned as it is.
    Zone0UserInfo* CreateEntry(unsigned long id, unsigned long version, unsigned long size,
                               unsigned char const* signature, IOTracker& iot);
    // Sets the entry's version and rewrites the directory; Success.
    StatusCode UpdateVersionNumber(unsigned long id, unsigned long version, IOTracker& iot);
    // Marks the entry unused (version 0xFFFFFFFF, the other fields 0) and rewrites the directory;
    // the rewrite's status.
    StatusCode EraseEntry(unsigned long id, IOTracker& iot);

    // Nothing to find in this form: Success.
    StatusCode internalConsistencyCheck(std::ostream& out) override;
    StatusCode externalConsistencyCheck(std::ostream& out) override;

    // The directory's statistics: none are kept, so these print and change nothing.
    void StatsShow(std::ostream& out, bool verbose) const;
    void ClearStats();

    // The manager's state; nothing in this form.
    void Dump(std::ostream& out, bool verbose) const;

  private:
    Zone0InfoTable() = default;

    Zone0UserInfo& entry(unsigned long id, char const* function);
    // Copies the working entries to the stored directory of a pack loaded for writing; the caller
    // holds mLock.
    StatusCode rewriteDirectory();

    std::mutex mLock;
    Zone0UserInfo mEntries[kEntries] = {};        // the loaded pack's working copy
    Zone0UserInfo mStoredEntries[kEntries] = {};  // the pack's stored directory
    bool mLoaded = false;
    bool mReadOnly = false;
};

// Dump(out, true).
std::ostream& operator<<(std::ostream& out, Zone0InfoTable const& manager);
