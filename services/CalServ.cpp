#include "services/CalServ.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <ostream>
#include <sstream>
#include <string>

#include "platform/Clock.h"
#include "platform/Memory.h"
#include "services/DiskPowerState.h"
#include "services/EventLog.h"
#include "services/EventManager.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "services/Zone0Store.h"
#include "util/Assert.h"
#include "util/ByteOrder.h"
#include "util/Diagnostics.h"
#include "util/StreamFormatGuard.h"
#include "util/TimeBase.h"
#include "util/TimeDumper.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

constexpr uint32_t kRecordId = 9;
constexpr uint32_t kRecordVersion = 1;
constexpr uint32_t kRecordBytes = 4096;
constexpr uint32_t kRecordSectors = kRecordBytes / 512;
constexpr char kSignature[8] = {'C', 'A', 'L', 'E', 'N', 'D', 'A', 'R'};
constexpr unsigned long kShortAlarmSeconds = 600;

// The record "CALENDAR" of zone-0 entry 9.
struct SavedAlarm {
    LE32 startTime;
    LE32 duration;
    LE32 type;
    LE32 source;
};
struct CalendarRecord {
    LE32 recordId;
    LE32 version;
    LE32 calendarTime;
    LE32 alarmCount;
    SavedAlarm alarms[CalServ::kMaxSavedAlarms];
};
// Layout, bytes (SavedAlarm at 16 + 16 * n: startTime, duration, type, source, 4 bytes each):
//   offset  size  field          meaning
//        0     4  recordId       kRecordId
//        4     4  version        kRecordVersion
//        8     4  calendarTime   the calendar's time when saved, seconds since 1970
//       12     4  alarmCount     alarms in use, at most kMaxSavedAlarms
//       16  4080  alarms[255]    SavedAlarm: start (seconds since 1970), duration (seconds),
//                                alarmType, the owner's source identifier
static_assert(sizeof(SavedAlarm) == 16);
static_assert(sizeof(CalendarRecord) == kRecordBytes);

bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

void postEvent(std::string const& text) {
    if (EventLogManager* const log = SystemContext::GetInstance()->eventLogManager(); log != nullptr) {
        (void)log->PostEvent(text.c_str());  // never fails
    }
}

std::string hex(unsigned long value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

// The ctime form, which ends the line.
std::string ctimeText(long seconds) {
    std::time_t const when = std::time_t(seconds);
    char text[32];
    return os::ctime_r(&when, text) != nullptr ? text : "\n";
}

void printDuration(std::ostream& out, long seconds) {
    TimeDumper(uint64_t(seconds) * 1000000).dump(out, 3);
}

char const* typeName(CalServ::alarmType type) {
    switch (type) {
        case CalServ::ONE_SHOT:
            return "ONE SHOT";
        case CalServ::REPEATING:
            return "REPEATING";
        case CalServ::TRACKED:
            return "TRACKED";
    }
    return "UNKNOWN";
}

bool signatureIs(Zone0UserInfo const& entry) {
    return std::memcmp(entry.userSignature, kSignature, sizeof kSignature) == 0;
}

// Whether the entry has room for the record where a sector read can reach it.
bool holdsRecord(Zone0UserInfo const& entry) {
    return entry.length >= kRecordBytes && entry.startOffset % 512 == 0;
}

ZoneMetaDataTracker* zoneCache() {
    return SystemContext::GetInstance()->metaDataTracker();
}

void calServDiags(std::ostream& out) {
    out << "These are the diags for the Calendar Server" << std::endl << std::endl;
    CalServ::GetInstance()->Dump(out, true);
}

DiagnosticHandler calServDiagnostics(calServDiags, 100);

}  // namespace

// Never destroyed: tasks may use it until the process ends.
CalServ* CalServ::GetInstance() {
    static CalServ* const instance = new CalServ;
    return instance;
}

CalServ::CalServ() : mCalLock("eCalLock") {}

CalServ::~CalServ() {
    os::free(mZone0Buffer);
}

void CalServ::requireExclusive(int line, char const* function) const {
    if (!mCalLock.OwnsLock()) {
        reportUnaryAssertion("CalServ", line, function, "calLock.OwnsLock ()");
    }
    if (!LockObjectBase::bypass && !mCalLock.isExclusive()) {
        reportUnaryAssertion("CalServ", line + 1, function, "calLock.isExclusive ()");
    }
}

StatusCode CalServ::Initialize() {
    timespec now{};
    if (os::clock_gettime(CLOCK_REALTIME, &now) != 0) {
        calTraceAllError << "CAL::Initialize: CAN'T READ WALL CLOCK" << std::endl;
        return StatusCode::InitFailed;
    }
    mCalendarTime = long(now.tv_sec);
    if (mZone0Buffer == nullptr) {
        mZone0Buffer = static_cast<uint8_t*>(os::malloc(kRecordBytes));
    }
    if (mZone0Buffer == nullptr) {
        calTraceAllInfo << "CAL::Initialize: CAN'T MALLOC ZONE0 BUFFER" << std::endl;
        return StatusCode::InitFailed;
    }
    mInitialised = true;
    calTraceAllInfo << "CAL::Initialize: read wall clock of " << mCalendarTime << std::endl;
    return StatusCode::Success;
}

StatusCode CalServ::LoadDiskPack() {
    if (!mInitialised) {
        reportUnaryAssertion("CalServ", 237, "LoadDiskPack", "initialised");
    }
    ExtendingLockObject::ExclusiveLockInstance hold(&mCalLock);
    IOTracker transaction(IOTracker::ReadWrite);
    loadSavedState(transaction);
    long now = 0;
    if (getTime(now) != StatusCode::Success) {
        calTraceAllError << "CAL:LoadDiskPack: failed to read wall clock" << std::endl;
        return StatusCode::InternalError;
    }
    if (mCalendarTime < now) {
        (void)updateTimeNoLock(now, true);  // a clock that cannot be set is traced there; the load goes on
    } else if (setTime(mCalendarTime) != StatusCode::Success) {
        calTraceAllError << "CalServ:LoadDiskPack: failed to set wall clock" << std::endl;
        return StatusCode::InternalError;
    }
    std::string when = ctimeText(mCalendarTime);
    when.back() = ' ';
    postEvent("CAL::LoadDiskPack: sys and cal time now in sync at " + when);
    mPackLoaded = true;
    if (saveState(transaction)) {
        // the calendar does not examine its commit: the next save writes the state again
        (void)transaction.commit();
    }
    return StatusCode::Success;
}

StatusCode CalServ::UnloadDiskPack() {
    if (!mInitialised) {
        reportUnaryAssertion("CalServ", 311, "UnloadDiskPack", "initialised");
    }
    if (!mPackLoaded) {
        reportUnaryAssertion("CalServ", 312, "UnloadDiskPack", "packLoaded");
    }
    ExtendingLockObject::ExclusiveLockInstance hold(&mCalLock);
    if (long now = 0; getTime(now) == StatusCode::Success) {
        mCalendarTime = now;
    }
    saveAndCommit();
    mPackLoaded = false;
    return StatusCode::Success;
}

void CalServ::loadSavedState(IOTracker& transaction) {
    requireExclusive(472, "loadSavedState");
    Zone0UserInfo const* const entry = Zone0Store::GetInstance()->GetEntry(kZone0Entry);
    if (!signatureIs(*entry) || entry->version != kRecordVersion || !holdsRecord(*entry)) {
        calTraceAllInfo << "CAL::loadSavedState: "
                        << "no zone0 user data" << std::endl;
        return;
    }
    std::memset(mZone0Buffer, 0, kRecordBytes);
    ZoneMetaDataTracker* const cache = zoneCache();
    StatusCode const status = cache != nullptr ? Zone0Store::GetInstance()->ReadThroughCache(
                                                     *cache, mZone0Buffer, kRecordSectors, entry->zone,
                                                     entry->startOffset, transaction)
                                               : StatusCode::InternalError;
    if (status != StatusCode::Success) {
        calTraceAllError << "CAL::loadSavedState: "
                         << "failed to read from Zone0 " << status << std::endl;
        return;
    }
    CalendarRecord const& record = *reinterpret_cast<CalendarRecord const*>(mZone0Buffer);
    if (record.recordId != kRecordId || record.version != kRecordVersion) {
        postEvent("CAL::loadSavedState: Zone0 content weird, sig = 0x" + hex(record.recordId) + ", ver = 0x" +
                  hex(record.version));
        return;
    }
    // A count beyond what the record can hold would read past it.
    if (record.alarmCount > kMaxSavedAlarms) {
        postEvent("CAL::loadSavedState: Zone0 content weird, alarm count = " +
                  std::to_string(record.alarmCount));
        return;
    }
    // a clock that cannot be set is traced there; the saved state still loads
    (void)updateTimeNoLock(long(record.calendarTime), true);
    mCalendarTime = long(record.calendarTime);
    for (uint32_t i = 0; i < record.alarmCount; ++i) {
        SavedAlarm const& saved = record.alarms[i];
        // A source keeps one alarm: the one in memory (registered since, or kept from before an
        // unload) is the newer.
        if (findAlarm(saved.source) != mAlarms.end()) {
            continue;
        }
        long const start = long(saved.startTime);
        mAlarms.push_back(kovAlarm{start, start + long(saved.duration), saved.duration, 0,
                                   alarmType(uint32_t(saved.type)), saved.source});
    }
    std::stable_sort(mAlarms.begin(), mAlarms.end());
    calTraceAllInfo << "CalServ::loadSavedState: loaded " << mAlarms.size() << " alarms" << std::endl;
}

bool CalServ::saveState(IOTracker& transaction) const {
    requireExclusive(361, "saveState");
    if (!mPackLoaded) {
        return false;
    }
    bool up = false;
    uint32_t const power = DiskPowerState(up);
    if (!up) {
        if (tracing(calTraceVrbmFlow)) {
            calTraceVrbmFlow << "CAL::saveState: skipping because disk power state is " << power << std::endl;
        }
        return false;
    }
    Zone0Store* const directory = Zone0Store::GetInstance();
    Zone0UserInfo* entry = directory->GetEntry(kZone0Entry);
    if (!signatureIs(*entry)) {
        calTraceAllInfo << "CAL::saveState: "
                        << "allocting ZONE 0 user structure" << std::endl;
        entry = directory->CreateEntry(kZone0Entry, kRecordVersion, kRecordBytes,
                                       reinterpret_cast<unsigned char const*>(kSignature), transaction);
    }
    // An entry with no room for the record is placed afresh rather than written past.
    if (!holdsRecord(*entry)) {
        // The entry is created afresh below either way.
        (void)directory->EraseEntry(kZone0Entry, transaction);
        entry = directory->CreateEntry(kZone0Entry, kRecordVersion, kRecordBytes,
                                       reinterpret_cast<unsigned char const*>(kSignature), transaction);
    }
    std::memset(mZone0Buffer, 0, kRecordBytes);
    uint32_t const count = uint32_t(std::min<size_t>(mAlarms.size(), kMaxSavedAlarms));
    if (mAlarms.size() > kMaxSavedAlarms) {
        postEvent("CAL::saveState: TOO MANY ALARMS, NOT SAVING " +
                  std::to_string(mAlarms.size() - kMaxSavedAlarms) + " ALARMS");
    }
    CalendarRecord& record = *reinterpret_cast<CalendarRecord*>(mZone0Buffer);
    record.recordId = kRecordId;
    record.version = kRecordVersion;
    record.calendarTime = uint32_t(mCalendarTime);
    record.alarmCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        kovAlarm const& alarm = mAlarms[i];
        record.alarms[i] =
            SavedAlarm{uint32_t(alarm.startTime), alarm.duration, uint32_t(alarm.type), alarm.source};
    }
    if (tracing(calTraceVrbhFlow)) {
        calTraceVrbhFlow << "CAL::saveState: "
                         << "saving " << count << " alarms" << std::endl;
    }
    ZoneMetaDataTracker* const cache = zoneCache();
    StatusCode const status = cache != nullptr
                                  ? directory->WriteThroughCache(*cache, mZone0Buffer, kRecordSectors,
                                                                 entry->zone, entry->startOffset, transaction)
                                  : StatusCode::InternalError;
    if (status != StatusCode::Success) {
        std::ostringstream line;
        line << "CAL::saveState: FAILED TO WRITE TO ZONE 0, " << status;
        postEvent(line.str());
        // the failed write is already reported; a later save creates the entry again
        (void)directory->EraseEntry(kZone0Entry, transaction);
    }
    return true;
}

void CalServ::saveAndCommit() {
    IOTracker transaction(IOTracker::ReadWrite);
    if (saveState(transaction)) {
        // the calendar does not examine its commit: the next save writes the state again
        (void)transaction.commit();
    }
}

StatusCode CalServ::updateTimeNoLock(long newTime, bool allowWarp) {
    requireExclusive(714, "updateTimeNoLock");
    long const delta = newTime - mCalendarTime;
    long const distance = delta < 0 ? -delta : delta;
    if (tracing(calTraceVrbmFlow)) {
        calTraceVrbmFlow << "CAL::updateTimeNoLock: clock delta " << (delta < 0 ? "-" : "");
        printDuration(calTraceVrbmFlow, distance);
        calTraceVrbmFlow << std::endl;
    }
    if (allowWarp && distance > kWarpSeconds) {
        calTraceAllInfo << "CAL::updateTimeNoLock: clock warp, re-computing alarms" << std::endl;
        for (kovAlarm& alarm : mAlarms) {
            long const elapsed = mCalendarTime - alarm.startTime;
            alarm.startTime = newTime - elapsed;
            alarm.expiryTime = alarm.startTime + long(alarm.duration);
            alarm.deliveryTime = 0;
        }
    }
    mCalendarTime = newTime;
    return StatusCode::Success;
}

void CalServ::checkAndDispatchAlarms() {
    requireExclusive(663, "checkAndDispatchAlarms");
    if (mAlarms.empty()) {
        return;
    }
    kovAlarm& first = mAlarms.front();
    if (first.expiryTime <= mCalendarTime && first.deliveryTime == 0) {
        first.deliveryTime = mCalendarTime;
        calTraceAllInfo << "CAL::checkAndDispatchAlarms: posting ALARM because of " << first << std::endl;
        EventManager::GetInstance()->NewEvent(eCalendar, false, 0ul);
    }
}

void CalServ::updateTime(long newTime, bool allowWarp) {
    bool stale = false;
    unsigned long staleSource = 0;
    {
        ExtendingLockObject::ExclusiveLockInstance hold(&mCalLock);
        if (updateTimeNoLock(newTime, allowWarp) != StatusCode::Success) {
            calTraceAllError << "CAL::updateTime: failed to update" << std::endl;
            return;
        }
        checkAndDispatchAlarms();
        if (!mAlarms.empty() && mAlarms.front().deliveryTime != 0 &&
            newTime - mAlarms.front().deliveryTime > kStaleSeconds) {
            calTraceAllInfo << "Cal: discarding stale alarm: " << mAlarms.front() << std::endl;
            stale = true;
            staleSource = mAlarms.front().source;
        }
        saveAndCommit();
    }
    // Its owner did not collect it in time; consume it as the owner would have.
    if (stale) {
        isAlarmExpired(staleSource);
    }
}

std::vector<CalServ::kovAlarm>::iterator CalServ::findAlarm(unsigned long source) {
    return std::find_if(mAlarms.begin(), mAlarms.end(),
                        [source](kovAlarm const& alarm) { return alarm.source == uint32_t(source); });
}

bool CalServ::isAlarmExpired(unsigned long source) {
    ExtendingLockObject::ExclusiveLockInstance hold(&mCalLock);
    auto const alarm = findAlarm(source);
    if (alarm == mAlarms.end()) {
        calTraceAllError << "CAL::isAlarmExpired: Can't find source = 0x" << hex(source) << std::endl;
        return false;
    }
    if (alarm->type == TRACKED || alarm->expiryTime > mCalendarTime) {
        return false;
    }
    if (alarm->type == ONE_SHOT) {
        calTraceAllInfo << "CAL::isAlarmExpired: deleting alarm with source = 0x" << hex(source) << std::endl;
        mAlarms.erase(alarm);
    } else if (alarm->type == REPEATING) {
        alarm->startTime = mCalendarTime;
        alarm->expiryTime = mCalendarTime + long(alarm->duration);
        alarm->deliveryTime = 0;
        calTraceAllInfo << "CAL::isAlarmExpired: priming repeating alarm with source 0x" << hex(source)
                        << " for expiration at " << alarm->expiryTime << std::endl;
    } else {
        return false;
    }
    saveAndCommit();
    return true;
}

StatusCode CalServ::registerAlarm(unsigned long source, alarmType type, unsigned long durationSeconds) {
    if (durationSeconds < kShortAlarmSeconds) {
        calTraceAllInfo << "CAL::registerAlarm: duration of ";
        printDuration(calTraceAllInfo, long(durationSeconds));
        calTraceAllInfo << " is short. Calendar has accuracy of +/- 10 mins" << std::endl;
    }
    ExtendingLockObject::ExclusiveLockInstance hold(&mCalLock);
    if (findAlarm(source) != mAlarms.end()) {
        postEvent("CAL::registerAlarm: alarm exists source = 0x" + hex(source));
        return StatusCode::BadAlarm;
    }
    long now = 0;
    if (getTime(now) != StatusCode::Success) {
        postEvent("CAL::registerAlarm: FAILED TO READ CLOCK");
        return StatusCode::InternalError;
    }
    uint32_t const duration = uint32_t(durationSeconds);
    mAlarms.push_back(kovAlarm{now, now + long(duration), duration, 0, type, uint32_t(source)});
    calTraceAllInfo << "CAL::registerAlarm: added" << mAlarms.back() << std::endl;
    saveAndCommit();
    return StatusCode::Success;
}

StatusCode CalServ::cancelAlarm(unsigned long source) {
    ExtendingLockObject::ExclusiveLockInstance hold(&mCalLock);
    auto const alarm = findAlarm(source);
    if (alarm == mAlarms.end()) {
        calTraceAllInfo << "CAL::cancelAlarm: Can't find source = 0x" << hex(source) << std::endl;
        return StatusCode::BadAlarm;
    }
    mAlarms.erase(alarm);
    saveAndCommit();
    return StatusCode::Success;
}

StatusCode CalServ::queryAlarm(unsigned long source, long& remaining) {
    mCalLock.LockShared();
    auto const alarm = findAlarm(source);
    StatusCode status = StatusCode::BadAlarm;
    if (alarm != mAlarms.end()) {
        remaining = alarm->expiryTime - mCalendarTime;
        status = StatusCode::Success;
    }
    mCalLock.LockRelease();
    return status;
}

StatusCode CalServ::getTime(long& seconds) const {
    timespec now{};
    if (os::clock_gettime(CLOCK_REALTIME, &now) != 0) {
        seconds = 0;
        calTraceAllError << "CAL::getTime: CAN'T READ WALL CLOCK" << std::endl;
        return StatusCode::InternalError;
    }
    seconds = long(now.tv_sec);
    return StatusCode::Success;
}

StatusCode CalServ::setTime(long seconds) const {
    timespec const when{std::time_t(seconds), 0};
    if (os::clock_settime(CLOCK_REALTIME, &when) != 0) {
        calTraceAllError << "CAL::setTime: CAN'T SET WALL CLOCK" << std::endl;
        return StatusCode::InternalError;
    }
    return StatusCode::Success;
}

void CalServ::Dump(std::ostream& out, bool) const {
    StreamFormatGuard format(out);
    out << std::dec;
    mCalLock.LockShared();
    if (!mInitialised) {
        out << "WTF! YOU'VE PANICKED BEFORE THE DAWN OF TIME!" << std::endl;
    } else if (!mPackLoaded) {
        out << "NO ALARMS UNTIL PACK LOADED" << std::endl;
    } else {
        out << "There are " << mAlarms.size() << " alarms at " << ctimeText(mCalendarTime);
        if (!mAlarms.empty()) {
            out << "ALARMS" << std::endl << "------" << std::endl;
        }
        for (kovAlarm const& alarm : mAlarms) {
            out << alarm << std::endl;
        }
    }
    mCalLock.LockRelease();
}

std::ostream& operator<<(std::ostream& out, CalServ const& server) {
    server.Dump(out, true);
    return out;
}

std::ostream& operator<<(std::ostream& out, CalServ::kovAlarm const& alarm) {
    out << "\tstartTime\t:" << ctimeText(alarm.startTime);
    out << "\texpiryTime\t:" << ctimeText(alarm.expiryTime);
    out << "\tdeliveryTime\t:" << ctimeText(alarm.deliveryTime);
    out << "\tduration\t:";
    printDuration(out, long(alarm.duration));
    out << std::endl;
    if (long now = 0; CalServ::GetInstance()->getTime(now) == StatusCode::Success) {
        if (alarm.expiryTime < now) {
            out << "\tremaining\t:EXPIRED & PENDING DELIVERY";
        } else {
            out << "\tremaining\t:";
            printDuration(out, alarm.expiryTime - now);
        }
        out << std::endl;
    }
    out << "\tsource\t\t:0x" << hex(alarm.source) << " [";
    for (int shift = 0; shift < 32; shift += 8) {
        char const c = char((alarm.source >> shift) & 0xFF);
        out << (std::isprint(static_cast<unsigned char>(c)) ? c : ' ');
    }
    out << "]" << std::endl;
    out << "\ttype\t\t:" << typeName(alarm.type) << std::endl;
    return out;
}

long CalServ::getSecondsPerIncrement() {
    constexpr long kEarlyPeriod = 300;
    constexpr long kEarlySpan = 1200;
    constexpr long kLaterPeriod = 1800;
    long const now = getTimeSecond();
    long start = -1;
    mIncrementStart.compare_exchange_strong(start, now);
    long const since = now - mIncrementStart.load();
    return since <= kEarlySpan ? kEarlyPeriod : kLaterPeriod;
}
