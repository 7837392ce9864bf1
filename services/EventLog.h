// The event log: the user-visible history of the unit, short lines stamped with the wall-clock time
// of their posting. A posted line is echoed on the console and queued in memory; while a disk pack
// is loaded the "eELMPost" event task writes the queue out to the pack's zone-0 log (a ring of 1600
// records behind a header with a CRC), to a 200-record cache in memory and to the controller's
// flash ring "/VLT/eventLog" (200 records). Lines posted with no pack loaded wait for the next load.
//
// One instance, created by the system manager and reached through it. PostEvent may be called from
// any task and never waits for I/O: the lock "lEventLogLock" guards the pending queue and is never
// held across a zone-0 read or write, since one that fails on a copy posts the region it marks.
// The writer lock serialises the writer (ProcessEvents) with load, unload, ClearLog and DumpLog, so
// the zone-0 header is never changed or freed under another of them; it is taken before
// "lEventLogLock". The cache is read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <string>

#include "services/EventType.h"
#include "util/ByteOrder.h"
#include "util/LockObject.h"
#include "util/StatusCode.h"
#include "util/ThreadSafety.h"

class IOTracker;
class Mutex;
class ZoneMetaDataTracker;
struct Zone0UserInfo;

// One record: the same 124 bytes in memory, in the flash ring and in the zone-0 log.
struct EVENT_LOG_RECORD {
    LE32 time;       // seconds since 1970 on the OS wall clock when posted
    char text[120];  // at most 119 characters, NUL-terminated, the rest zero; "" marks an empty slot
};
// Layout, bytes:
//   offset  size  field  meaning
//        0     4  time   seconds since 1970 when posted
//        4   120  text   NUL-terminated, zero-filled; "" marks an empty slot
static_assert(sizeof(EVENT_LOG_RECORD) == 124);

// The header of the zone-0 log, the first 512 bytes of its directory entry.
struct ELMZoneHeader {
    char signature[8];  // "EventLog", no terminator
    LE16 reserved0;
    LE16 version;      // 2; 1 is an older header whose CRC is not checked
    LE32 next;         // the slot the next record takes
    LE32 oldest;       // the oldest record's slot; next == oldest: empty
    LE32 recordStart;  // offset of slot 0 from the start of the entry
    LE32 capacity;     // slots
    LE32 recordSize;   // bytes per slot
    LE32 reserved1;
    LE32 crc;  // GetCRC over the 512 bytes with this field 0
    uint8_t reserved2[472];
};
// Layout, bytes:
//   offset  size  field        meaning
//        0     8  signature    "EventLog", no terminator
//        8     2  reserved0
//       10     2  version      2 (1: CRC not checked)
//       12     4  next         slot the next record takes
//       16     4  oldest       oldest record's slot; next == oldest: empty
//       20     4  recordStart  offset of slot 0 from the start of the entry
//       24     4  capacity     slots
//       28     4  recordSize   bytes per slot
//       32     4  reserved1
//       36     4  crc          GetCRC over the 512 bytes with this field 0
//       40   472  reserved2
static_assert(sizeof(ELMZoneHeader) == 512);

extern char const ELSignature[];  // "EventLog"
extern char const ELFlashFile[];  // "/VLT/eventLog"

// One record as the displays show it: its local time ("%a %b %d %H:%M:%S %Y: "), its text and an
// end of line.
void printEventRecord(std::ostream& out, EVENT_LOG_RECORD const& record);

class EventLogManager {
  public:
    static constexpr uint32_t kCacheRecords = 200;
    static constexpr uint32_t kFlashRecords = 200;
    static constexpr uint32_t kZone0Records = 1600;
    static constexpr uint32_t kRecordSize = sizeof(EVENT_LOG_RECORD);
    static constexpr uint32_t kHeaderSize = sizeof(ELMZoneHeader);
    static constexpr uint32_t kZone0EntrySize = kHeaderSize + 0x30800;  // header, slots and a tail
    static constexpr uint32_t kFlashFileSize = 4 + kFlashRecords * kRecordSize;

    EventLogManager();
    // Must not run after Initialize while events may still reach the manager (its "eELMPost"
    // handler stays registered); the system's one instance lives until the process ends.
    ~EventLogManager();
    EventLogManager(EventLogManager const&) = delete;
    EventLogManager& operator=(EventLogManager const&) = delete;

    // Keeps the zone-0 directory entry, the first 8 characters of the signature and the flash file
    // name, joins the "eELMPost" handlers (the event manager must be initialised) and queues the
    // boot line. Success.
    StatusCode Initialize(unsigned long zone0Id, char const* signature, char const* flashFileName);

    // Posts one line (its first 119 characters); never fails and never waits for I/O.
    StatusCode PostEvent(char const* text);

    // The "eELMPost" handler: ProcessEvents on the manager given as context.
    static void doEvent(EVENT_TYPE type, void* context, unsigned long argument, void* argumentPointer);
    // Writes every pending record, oldest first, while a pack is loaded for writing (otherwise the
    // records stay pending). Records whose writes fail are not retried.
    void ProcessEvents();
    // Writes one record to the zone-0 ring, the cache and the flash ring. Answers the first failure
    // of the zone-0 record and header writes; a record whose write failed does not take its slot.
    // Requires the writer lock and the zone-0 header in memory (ProcessEvents sees to both).
    StatusCode PostEventToLog(EVENT_LOG_RECORD& record, IOTracker& transaction) REQUIRES(mWriterLock);

    // Opens the flash ring and the zone-0 log of the pack just loaded (creating, upgrading or
    // recreating its header), writes the pending records unless readOnly and fills the cache.
    // Answers the failure of the zone-0 log's load (the pack stays unloaded, the queue is kept).
    // A second load without an unload is a fatal assertion.
    StatusCode LoadDiskPack(bool readOnly);
    // Forgets the pack: header and cache dropped; the queue and the flash cursor are kept. Success.
    StatusCode UnloadDiskPack();
    // Empties the zone-0 ring (not the cache or the flash ring); Success with no pack loaded, else
    // the header write's status.
    StatusCode ClearLog();

    // The zone-0 log between its heading and closing lines; with no pack loaded (and not
    // showZone0Always) the pending lines.
    std::ostream& DumpLog(std::ostream& out, bool showZone0Always);
    // The record cache, oldest first; takes no lock and reads no disk.
    std::ostream& DumpCachedLog(std::ostream& out);
    // The flash ring from its cursor on, oldest first.
    std::ostream& DumpFlashLog(std::ostream& out);
    // Shows the zone-0 log of a pack that is not loaded, on standard output.
    void DisplayEventLogReadOnly();

    // Zone 0. Finds or (unless readOnly) creates the directory entry and, for a new entry, clears
    // it and writes a fresh header; sets the manager's zone and zone offset. `created` tells
    // whether a fresh header was written.
    Zone0UserInfo* GetELMZone0InfoTable(bool& created, bool readOnly);
    // Reads the header into the header buffer and checks it (signature, CRC, every position and
    // size against the entry); upgrades a version-1 header and recreates a bad one; then fills the
    // cache and, unless readOnly, writes the pending records. A read-only look writes nothing: it
    // answers ReadOnlyMode for a pack without the log and the reason for a bad header. Otherwise
    // CorruptedZone0Entry for an entry too small for the log, else the header read's status.
    StatusCode ReadELMZoneInfoData(IOTracker& transaction, bool readOnly);
    // Writes the header with a fresh CRC; the write's status.
    StatusCode WriteELMZoneHeaderData(IOTracker& transaction);
    // Writes `length` bytes at a byte offset of a zone through the zone metadata cache; the status
    // of the lookup or the write.
    StatusCode WriteThroughCache(void* data, unsigned long length, unsigned long zone,
                                 unsigned long byteOffset, IOTracker& transaction);

  private:
    // Flash ring.
    void openFlashRing();
    void appendToFlashRing(EVENT_LOG_RECORD const& record);

    // Zone 0.
    StatusCode clearEntry(Zone0UserInfo const& entry);
    void buildFreshHeader();
    StatusCode writeFreshHeader();
    bool headerInRange(Zone0UserInfo const& entry) const;
    bool headerCrcMatches();
    StatusCode checkHeader(Zone0UserInfo const& entry, bool readOnly);
    StatusCode readRecord(uint32_t slot, EVENT_LOG_RECORD& record);
    // Copies every record of the zone-0 ring into the cache, oldest first, until one cannot be read.
    void fillCacheFromZone0();
    void postCreationLine(Zone0UserInfo const& entry);

    // The cache.
    void cacheRecord(EVENT_LOG_RECORD const& record);
    void clearCache();

    std::unique_ptr<EVENT_LOG_RECORD> takePending();
    void freeHeader();

    uint32_t mZone0Id = 0;
    char mSignature[8] = {};
    std::string mFlashFileName;
    std::atomic<bool> diskPackLoaded{false};
    uint32_t mHeaderSize = kHeaderSize;
    ELMZoneHeader* mHeader = nullptr;
    uint32_t mZone = 0;
    uint32_t mZoneOffset = 0;
    ZoneMetaDataTracker* mZoneMetaDataTracker = nullptr;
    std::deque<std::unique_ptr<EVENT_LOG_RECORD>> mPending GUARDED_BY(mLock);
    LockObject mLock;
    EVENT_LOG_RECORD mCache[kCacheRecords] = {};
    uint32_t mCacheIndex = 0;
    uint32_t mFlashCursor = 0;
    // True from the moment the header has been read and checked for a load that may write, until
    // the unload: the window in which ProcessEvents writes.
    bool mZone0Writable = false;
    Mutex* mWriterLock;
};
