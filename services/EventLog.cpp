/*
 * Moves posted lines from an in-memory queue to the zone-0 ring, the cache and the flash ring, and
 * handles load, unload, dumps and console commands around that. PostEvent appends to mPending and,
 * with a pack loaded, raises eELMPost; doEvent then runs ProcessEvents, which pops one record at a
 * time and hands it to PostEventToLog. Initialize must come before a load, since it sets the
 * zone-0 id, the signature and the flash file name that loading uses. LoadDiskPack allocates
 * mHeader, and an unload or a failed load frees it, so code that follows mHeader holds the writer
 * lock.
 */
#include "services/EventLog.h"

#include <cstring>
#include <ctime>
#include <iostream>
#include <new>
#include <ostream>
#include <string>

#include "platform/Clock.h"
#include "platform/Memory.h"
#include "services/BootIdentity.h"
#include "services/EventManager.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "services/Zone0Store.h"
#include "util/Assert.h"
#include "util/CRC.h"
#include "util/ConsoleCommand.h"
#include "util/Diagnostics.h"
#include "util/LocalTime.h"
#include "util/Mutex.h"
#include "util/Trace.h"
#include "util/Traces.h"

char const ELSignature[] = "EventLog";
char const ELFlashFile[] = "/VLT/eventLog";

namespace {

constexpr char kRule[] = "=====================================";
constexpr char kStampFormat[] = "%a %b %d %H:%M:%S %Y";

// Holds a Mutex for a scope.
class SCOPED_CAPABILITY MutexHold {
  public:
    // The annotations tell clang's thread-safety analysis that the mutex is held for this object's
    // lifetime, which is what satisfies REQUIRES(mWriterLock) on PostEventToLog.
    explicit MutexHold(Mutex* mutex) ACQUIRE(mutex) : mMutex(mutex) { mMutex->Lock(); }
    ~MutexHold() RELEASE() { mMutex->Unlock(); }
    MutexHold(MutexHold const&) = delete;
    MutexHold& operator=(MutexHold const&) = delete;

  private:
    Mutex* mMutex;
};

std::string stamp(uint32_t when, char const* suffix) {
    return formatLocalTime(std::time_t(when), kStampFormat) + suffix;
}

// The record's text, whatever its bytes: at most 119 characters.
std::string_view textOf(EVENT_LOG_RECORD const& record) {
    return std::string_view(record.text, strnlen(record.text, sizeof record.text - 1));
}

bool isEmpty(EVENT_LOG_RECORD const& record) {
    return record.text[0] == '\0';
}

// DumpLog prints this before and after the records. The time is taken at each call, so the two
// headings bracket how long the dump took.
void printHeading(std::ostream& out) {
    out << "tykel Event Log Generated on " << formatLocalTimeNow(kStampFormat) << "\n";
}

}  // namespace

void printEventRecord(std::ostream& out, EVENT_LOG_RECORD const& record) {
    out << stamp(record.time, ": ") << textOf(record) << "\n";
}

// The class header only forward-declares Mutex, so the writer lock is held by pointer and owned
// here.
EventLogManager::EventLogManager() : mLock("lEventLogLock"), mWriterLock(new Mutex("mEventLogWriter")) {}

EventLogManager::~EventLogManager() {
    freeHeader();
    delete mWriterLock;
}

StatusCode EventLogManager::Initialize(unsigned long zone0Id, char const* signature,
                                       char const* flashFileName) {
    mZone0Id = uint32_t(zone0Id);
    std::memset(mSignature, 0, sizeof mSignature);
    // Copies at most 8 bytes and adds no terminator: "EventLog" fills the array exactly, a shorter
    // signature is padded by the zeros set above. Compare it with memcmp, not as a C string.
    std::memcpy(mSignature, signature, strnlen(signature, sizeof mSignature));
    mFlashFileName = flashFileName;
    EventManager::GetInstance()->AddHandlerStart(eELMPost, this, doEvent);
    mCacheIndex = 0;
    mFlashCursor = 0;
    freeHeader();

    char const* platform = "UNKNOWN";
    // "UNKNOWN" stands when the platform cannot say
    (void)BootPlatformName(&platform);
    char serial[256];
    if (BootSerialNumber(serial, sizeof serial) != StatusCode::Success) {
        std::strcpy(serial, "[ NO SERIAL ]");
    }
    bool batteryOn = false;
    char const* battery = "STATE UNKNOWN";
    if (BootBatteryState(batteryOn) == StatusCode::Success) {
        battery = batteryOn ? "ON" : "OFF";
    }
    // With no pack loaded this line is only echoed and queued; the first load for writing puts it
    // in the log. The clearCache below does not touch the queue.
    std::string const line = std::string("ELM: Boot ") + platform + " " + serial + ", bat " + battery +
                             ", ver: " + SystemContext::GetInstance()->version();
    (void)PostEvent(line.c_str());  // never fails
    clearCache();
    return StatusCode::Success;
}

// Builds the whole record before taking any lock, then queues it and leaves the writing to the
// event task.
StatusCode EventLogManager::PostEvent(char const* text) {
    auto record = std::make_unique<EVENT_LOG_RECORD>();
    timespec now{};
    os::clock_gettime(CLOCK_REALTIME, &now);
    record->time = uint32_t(now.tv_sec);
    // make_unique has zeroed the record, so copying at most 119 of the 120 bytes leaves a
    // terminator and a zero tail. A 200-character line keeps its first 119.
    std::memcpy(record->text, text, strnlen(text, sizeof record->text - 1));
    // One write, its newline included: a console line that another task's characters cut is one
    // the run's terminal no longer knows for an event.
    std::string echo = "ELM: " + stamp(record->time, ": ");
    echo.append(textOf(*record)).push_back('\n');
    coutTrace << echo << std::flush;
    {
        LockObject::ExclusiveLockInstance hold(&mLock);
        mPending.push_back(std::move(record));
    }
    // Without a pack no event is raised: the next load for writing drains the queue itself,
    // through ReadELMZoneInfoData.
    if (diskPackLoaded) {
        EventManager::GetInstance()->NewEvent(eELMPost, false, 0ul);
    }
    return StatusCode::Success;
}

// Static because the handler list calls a plain function with a context pointer; Initialize
// registered this manager as that context.
void EventLogManager::doEvent(EVENT_TYPE, void* context, unsigned long, void*) {
    static_cast<EventLogManager*>(context)->ProcessEvents();
}

// Removes the oldest record and gives its ownership to the caller, or null when the queue is
// empty. The lock is released on return, so the caller writes the record without holding it.
std::unique_ptr<EVENT_LOG_RECORD> EventLogManager::takePending() {
    LockObject::ExclusiveLockInstance hold(&mLock);
    if (mPending.empty()) {
        return nullptr;
    }
    std::unique_ptr<EVENT_LOG_RECORD> record = std::move(mPending.front());
    mPending.pop_front();
    return record;
}

void EventLogManager::ProcessEvents() {
    // A load for writing reaches this point with the writer lock already held by the same task, so
    // Mutex must allow its owner to lock it again.
    MutexHold writer(mWriterLock);
    // Tests mZone0Writable and not diskPackLoaded: a load calls this before it sets
    // diskPackLoaded, and a read-only load sets diskPackLoaded although nothing may be written.
    if (!mZone0Writable) {
        return;
    }
    // Drains the queue completely, so one event can serve several posts and a later event may find
    // nothing to do. Each record gets its own transaction, which keeps a failure from spreading to
    // the next record.
    while (std::unique_ptr<EVENT_LOG_RECORD> record = takePending()) {
        IOTracker transaction(IOTracker::ReadWrite);
        (void)PostEventToLog(*record, transaction);  // a record whose write fails is not retried
        (void)transaction.commitIfDirty();           // as above: the record is not retried
    }
}

StatusCode EventLogManager::PostEventToLog(EVENT_LOG_RECORD& record, IOTracker& transaction) {
    uint32_t const capacity = mHeader->capacity;
    uint32_t next = mHeader->next;
    // Slots are packed without padding: with recordStart 512, slot 1 starts at 512 + 124 = 636
    // bytes into the entry. The record goes out before the header that makes it visible.
    StatusCode status = WriteThroughCache(
        &record, kRecordSize, mZone, mZoneOffset + mHeader->recordStart + next * kRecordSize, transaction);
    if (status == StatusCode::Success) {
        next = (next + 1) % capacity;
        mHeader->next = next;
        // Equal positions mean an empty ring, so when next catches up the oldest record is given
        // up. With 1600 slots, filling slot 1599 turns next to 0; if oldest was 0 it becomes 1.
        // The ring therefore holds at most 1599 records.
        if (next == mHeader->oldest) {
            mHeader->oldest = (next + 1) % capacity;
        }
        status = WriteELMZoneHeaderData(transaction);
    }
    // Runs whatever the zone-0 status, so a record the pack did not take still reaches the cache
    // and the flash ring.
    cacheRecord(record);
    appendToFlashRing(record);
    return status;
}

void EventLogManager::cacheRecord(EVENT_LOG_RECORD const& record) {
    mCache[mCacheIndex] = record;
    // Once the cache is full, the index names the oldest record, the next to be overwritten.
    mCacheIndex = (mCacheIndex + 1) % kCacheRecords;
}

void EventLogManager::clearCache() {
    for (EVENT_LOG_RECORD& slot : mCache) {
        slot = EVENT_LOG_RECORD{};
    }
    mCacheIndex = 0;
}

void EventLogManager::freeHeader() {
    if (mHeader != nullptr) {
        os::free(mHeader);
        mHeader = nullptr;
    }
}

// Prepares everything the header check and the first drain need, then lets ReadELMZoneInfoData do
// both. The order matters, because that call may already write pending records.
StatusCode EventLogManager::LoadDiskPack(bool readOnly) {
    MutexHold writer(mWriterLock);
    mCacheIndex = 0;
    InitCRC();
    // Must precede the zone-0 read: the drain inside it appends at mFlashCursor, which is set
    // here.
    openFlashRing();
    mZoneMetaDataTracker = SystemContext::GetInstance()->metaDataTracker();
    if (diskPackLoaded) {
        reportBinaryAssertion("EventLog", 283, "LoadDiskPack", "diskPackLoaded", 1, "asserted to be ",
                              "==", "false", 0);
    }
    if (mZoneMetaDataTracker == nullptr) {
        ELTraceErrorFlow << "ELM: no zone metadata cache, can't load the event log" << std::endl;
        return StatusCode::InternalError;
    }
    mHeaderSize = kHeaderSize;
    freeHeader();
    // Placement new on memory from os::memalign, so it is released with os::free in freeHeader,
    // never with delete.
    mHeader = new (os::memalign(32, mHeaderSize)) ELMZoneHeader{};
    StatusCode status;
    {
        IOTracker transaction(IOTracker::ReadOnly);
        status = ReadELMZoneInfoData(transaction, readOnly);
    }
    if (status != StatusCode::Success) {
        // ProcessEvents must not run without a header, so the flag is cleared before the header
        // goes.
        mZone0Writable = false;
        freeHeader();
        return status;
    }
    diskPackLoaded = true;
    return StatusCode::Success;
}

// Holding the writer lock means no record is half written when the header is freed. The locks are
// taken in the class's fixed order, writer lock first.
StatusCode EventLogManager::UnloadDiskPack() {
    MutexHold writer(mWriterLock);
    LockObject::ExclusiveLockInstance hold(&mLock);
    mZone0Writable = false;
    freeHeader();
    clearCache();
    diskPackLoaded = false;
    return StatusCode::Success;
}

StatusCode EventLogManager::ClearLog() {
    MutexHold writer(mWriterLock);
    if (!diskPackLoaded) {
        return StatusCode::Success;
    }
    IOTracker transaction(IOTracker::ReadWrite);
    // Equal positions make the ring empty; the old records' bytes stay in their slots until
    // overwritten.
    mHeader->next = 0;
    mHeader->oldest = 0;
    StatusCode const status = WriteELMZoneHeaderData(transaction);
    // The commit is an argument, so it runs even when the header write failed.
    return firstFailure(status, transaction.commitIfDirty());
}

std::ostream& EventLogManager::DumpLog(std::ostream& out, bool showZone0Always) {
    printHeading(out);
    out << kRule << "\n";
    {
        // The writer lock keeps the header still; the queue's lock is taken for the queue alone,
        // never across a read, which may post the region it marks.
        MutexHold writer(mWriterLock);
        if (!diskPackLoaded && !showZone0Always) {
            LockObject::ExclusiveLockInstance hold(&mLock);
            if (!mPending.empty()) {
                out << "DISK PACK NOT LOADED\n";
                for (std::unique_ptr<EVENT_LOG_RECORD> const& record : mPending) {
                    printEventRecord(out, *record);
                }
            }
        } else if (mHeader != nullptr) {
            uint32_t const capacity = mHeader->capacity;
            uint32_t previous = 0;
            // Stops before next, the slot not yet written. With capacity 1600, oldest 1598 and
            // next 1 it prints slots 1598, 1599 and 0.
            for (uint32_t slot = mHeader->oldest; slot != mHeader->next; slot = (slot + 1) % capacity) {
                EVENT_LOG_RECORD record;
                if (readRecord(slot, record) != StatusCode::Success) {
                    ELTraceErrorFlow << "Error during cache lookup" << std::endl;
                    return out;
                }
                // The wall clock can be set back between posts, so times need not rise along the
                // ring. Starting from 0 keeps the first record from being flagged.
                if (record.time < previous) {
                    // 26 spaces match the 24-character time and its ": ", which lines the notice
                    // up with the record texts.
                    out << std::string(26, ' ') << "**** TIMESTAMP RESET BEFORE PREVIOUS TIMESTAMP ****\n";
                }
                previous = record.time;
                printEventRecord(out, record);
            }
        }
    }
    out << kRule << "\n";
    printHeading(out);
    return out;
}

std::ostream& EventLogManager::DumpCachedLog(std::ostream& out) {
    out << "Cached EventLog:\n";
    for (uint32_t i = 0; i < kCacheRecords; ++i) {
        // Starts at the next slot to be overwritten. After three records in a cleared cache the
        // index is 3: slots 3 to 199 are empty and skipped, then 0 to 2 print in order.
        EVENT_LOG_RECORD const& record = mCache[(mCacheIndex + i) % kCacheRecords];
        if (!isEmpty(record)) {
            printEventRecord(out, record);
        }
    }
    return out;
}

// Call only with no pack loaded, since LoadDiskPack asserts on a second load. Pending lines stay
// queued, because a read-only load never sets mZone0Writable.
void EventLogManager::DisplayEventLogReadOnly() {
    Zone0Store* const directory = Zone0Store::GetInstance();
    // The directory comes first because loading the log looks up its entry there; the teardown
    // runs in reverse.
    if (directory->LoadDirectory(true) != StatusCode::Success) {
        coutTrace << "Can't load Z0IT, so can't display event log" << std::endl;
        return;
    }
    if (LoadDiskPack(true) != StatusCode::Success) {
        coutTrace << "Can't load ELM metadata, so can't display event log" << std::endl;
    } else {
        DumpLog(std::cout, true);
        (void)UnloadDiskPack();  // a display-only load: nothing to undo on failure
    }
    (void)directory->UnloadDirectory();  // a display-only load: nothing to undo on failure
}

namespace {

// Looked up on each call, as commands and diagnostics are built during static initialisation; the
// callers handle null.
EventLogManager* eventLog() {
    return SystemContext::GetInstance()->eventLogManager();
}

int eventlogCommandHandler(int argc, char** argv, std::ostream& out) {
    EventLogManager* const log = eventLog();
    if (log == nullptr) {
        return -1;
    }
    if (argc == 1) {
        log->DumpLog(out, false);
    } else if (argc == 2 && std::strcmp(argv[1], "cache") == 0) {
        log->DumpCachedLog(out);
    } else if (argc == 2 && std::strcmp(argv[1], "flash") == 0) {
        log->DumpFlashLog(out);
    } else {
        out << "eventlog [cache|flash]" << std::endl;
        return -1;
    }
    return 0;
}

int eventpostCommandHandler(int argc, char** argv, std::ostream&) {
    EventLogManager* const log = eventLog();
    if (log == nullptr) {
        return -1;
    }
    // Joins the arguments with single spaces, so "eventpost pack swapped" posts "pack swapped";
    // PostEvent cuts the result at 119 characters.
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            text += ' ';
        }
        text += argv[i];
    }
    (void)log->PostEvent(text.c_str());  // never fails
    return 0;
}

int eventclearCommandHandler(int, char**, std::ostream&) {
    EventLogManager* const log = eventLog();
    if (log == nullptr) {
        return -1;
    }
    return log->ClearLog() == StatusCode::Success ? 0 : -1;
}

int cachedlogCommandHandler(int, char**, std::ostream& out) {
    EventLogManager* const log = eventLog();
    if (log == nullptr) {
        return -1;
    }
    log->DumpCachedLog(out);
    return 0;
}

// Every console command run is posted to the event log once start-up has made one.
void postCommandRun(char const* line) {
    if (EventLogManager* const log = eventLog(); log != nullptr) {
        (void)log->PostEvent(line);  // never fails
    }
}
// Exists only for its initialiser: the comma expression installs the hook during static
// initialisation and yields true.
[[maybe_unused]] bool const commandRunsPosted = (ConsoleCommand::SetRunLog(postCommandRun), true);

// Uses the two dumps that take none of the manager's locks and need no pack, so it does not wait
// for a load or a write in progress.
void EventLogManagerDiags(std::ostream& out) {
    if (EventLogManager* const log = eventLog(); log != nullptr) {
        log->DumpCachedLog(out);
        log->DumpFlashLog(out);
    }
}

ConsoleCommand eventlogCommand("eventlog", "Display event log", eventlogCommandHandler);
ConsoleCommand eventpostCommand("eventpost", "Post a message to the event log", eventpostCommandHandler);
ConsoleCommand eventclearCommand("eventclear", "Clear the event log", eventclearCommandHandler);
ConsoleCommand cachedlogCommand("cachedlog", "Display cached event log", cachedlogCommandHandler);
DiagnosticHandler eventLogDiagnostics(EventLogManagerDiags, 110);

}  // namespace
