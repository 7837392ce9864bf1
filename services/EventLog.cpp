#include "services/EventLog.h"

#include <cstring>
#include <ctime>
#include <ostream>

#include "platform/Clock.h"
#include "util/LocalTime.h"
#include "util/Mutex.h"
#include "util/Trace.h"

namespace {

// "%a %b %d %H:%M:%S %Y" of a wall-clock time; `suffix` follows it.
std::string localText(std::time_t when, char const* suffix) {
    return formatLocalTime(when, "%a %b %d %H:%M:%S %Y") + suffix;
}

void printRecord(std::ostream& out, EVENT_LOG_RECORD const& record) {
    out << localText(std::time_t(record.time), ": ") << record.text << "\n";
}

void printHeading(std::ostream& out) {
    out << "tykel Event Log Generated on " << localText(os::time(nullptr), "") << "\n";
}

constexpr char kRule[] = "=====================================";

}  // namespace

EventLogManager::EventLogManager() : mLock(new Mutex("lEventLogLock")) {}

EventLogManager::~EventLogManager() {
    for (EVENT_LOG_RECORD* record : mPending) {
        delete record;
    }
    delete mLock;
}

StatusCode EventLogManager::PostEvent(char const* text) {
    auto* record = new EVENT_LOG_RECORD{};
    timespec now{};
    os::clock_gettime(CLOCK_REALTIME, &now);
    record->time = uint32_t(now.tv_sec);
    std::strncpy(record->text, text, sizeof record->text - 1);
    coutTrace << "ELM: " << localText(std::time_t(record->time), ": ") << record->text << std::endl;
    mLock->Lock();
    mPending.push_back(record);
    mLock->Unlock();
    return StatusCode::Success;
}

std::ostream& EventLogManager::DumpLog(std::ostream& out, bool /*showZone0Always*/) {
    printHeading(out);
    out << kRule << "\n";
    mLock->Lock();
    if (!diskPackLoaded && !mPending.empty()) {
        out << "DISK PACK NOT LOADED\n";
        for (EVENT_LOG_RECORD const* record : mPending) {
            printRecord(out, *record);
        }
    }
    mLock->Unlock();
    out << kRule << "\n";
    printHeading(out);
    return out;
}

std::ostream& EventLogManager::DumpCachedLog(std::ostream& out) {
    out << "Cached EventLog:\n";
    for (uint32_t i = 0; i < kCacheRecords; ++i) {
        EVENT_LOG_RECORD const& record = mCache[(mCacheIndex + i) % kCacheRecords];
        if (record.text[0] != '\0') {
            printRecord(out, record);
        }
    }
    return out;
}
