// The calendar server: the system's own view of the current time (the calendar time), kept with
// the pending alarms in zone 0 of the loaded pack, so that the OS wall clock is never left behind
// the time saved on the pack and alarms (named, persistent timers of whole seconds) survive
// reboots with it. An expired alarm is announced with an "eCalendar" event; its owner then asks
// isAlarmExpired, which consumes it.
//
// One instance (GetInstance). Any task may call it: everything that reads or changes the alarms
// or the calendar time runs under "eCalLock" exclusively, Dump and queryAlarm shared. The
// "eCalendar" event is posted with the lock held; the owner's handler runs later on the event task.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "util/ExtendingLockObject.h"
#include "util/ManagerBase.h"
#include "util/ThreadSafety.h"

class IOTracker;

class CalServ : public ManagerBase {
  public:
    enum alarmType : uint32_t {
        ONE_SHOT = 0,   // removed when consumed
        REPEATING = 1,  // re-primed from the calendar time when consumed
        TRACKED = 2,    // dispatched once, never reported expired, kept until cancelled
    };

    // One alarm; ordered by expiry time.
    struct kovAlarm {
        long startTime;     // seconds since 1970
        long expiryTime;    // startTime + duration
        uint32_t duration;  // seconds
        long deliveryTime;  // calendar time of its "eCalendar" event; 0: not delivered
        alarmType type;
        uint32_t source;  // the owner's identifier, by convention four ASCII characters

        bool operator<(kovAlarm const& other) const { return expiryTime < other.expiryTime; }
    };

    // The saved alarms' zone-0 entry and their most, which the stored record is laid out by.
    static constexpr unsigned long kZone0Entry = 9;
    static constexpr uint32_t kMaxSavedAlarms = 255;

    static CalServ* GetInstance();

    ~CalServ() override;
    CalServ(CalServ const&) = delete;
    CalServ& operator=(CalServ const&) = delete;

    // Takes the OS clock as the calendar time and allocates the zone-0 buffer; InitFailed when
    // either fails.
    StatusCode Initialize() override;
    // Merges the time and alarms saved on the pack just loaded (a saved alarm of a source already
    // in the list is left out), brings the OS clock and the calendar time together (the later wins)
    // and saves. InternalError when the OS clock cannot be read or set. Requires Initialize (a
    // fatal assertion otherwise).
    StatusCode LoadDiskPack() override;
    // Takes the OS clock as the calendar time, saves, and forgets the pack (the alarms stay in
    // memory). Requires a loaded pack (a fatal assertion otherwise). Success.
    StatusCode UnloadDiskPack() override;

    // The clock tick: moves the calendar time (re-basing the alarms on a jump of more than 365
    // days when allowWarp), dispatches an expired alarm, drops an alarm delivered more than 300
    // seconds ago that nobody collected, and saves.
    void updateTime(long newTime, bool allowWarp);
    // How often the wall clock should be handed to updateTime: 300 seconds while at most 1200
    // seconds have passed since the first call, 1800 afterwards. Any task.
    long getSecondsPerIncrement();
    // Appends an alarm expiring durationSeconds from the OS clock. BadAlarm when the source already
    // has one, InternalError when the OS clock cannot be read.
    StatusCode registerAlarm(unsigned long source, alarmType type, unsigned long durationSeconds);
    // Removes the source's first alarm; BadAlarm when it has none.
    StatusCode cancelAlarm(unsigned long source);
    // Whether the source's alarm has expired; an expired one is consumed (removed or re-primed)
    // and the change saved. False for a TRACKED alarm, an unknown type or an unknown source.
    bool isAlarmExpired(unsigned long source);
    // Seconds from the calendar time to the source's alarm (negative when overdue); BadAlarm when
    // it has none.
    StatusCode queryAlarm(unsigned long source, long& remaining);

    // The OS wall clock: read (0 and InternalError on failure) and set (InternalError on failure).
    StatusCode getTime(long& seconds) const;
    StatusCode setTime(long seconds) const;

    // The calendar time and every alarm; `verbose` is not used.
    void Dump(std::ostream& out, bool verbose) const;

  private:
    static constexpr long kWarpSeconds = 31536000;  // 365 days
    static constexpr long kStaleSeconds = 300;

    CalServ();

    // The caller holds the lock exclusively (fatal assertions otherwise, naming `line` and
    // `function`).
    void requireExclusive(int line, char const* function) const ASSERT_CAPABILITY(mCalLock);
    StatusCode updateTimeNoLock(long newTime, bool allowWarp);
    void checkAndDispatchAlarms();
    // Whether it wrote the state to zone 0 (the caller then commits the transaction).
    bool saveState(IOTracker& transaction) const;
    void loadSavedState(IOTracker& transaction);
    std::vector<kovAlarm>::iterator findAlarm(unsigned long source);
    // Saves in a transaction of its own, committed when something was written.
    void saveAndCommit();

    std::vector<kovAlarm> mAlarms;  // registration order; sorted by expiry when loaded
    long mCalendarTime = 0;
    bool mInitialised = false;
    bool mPackLoaded = false;
    uint8_t* mZone0Buffer = nullptr;  // 4096 bytes
    mutable ExtendingLockObject mCalLock;
    std::atomic<long> mIncrementStart{-1};  // seconds since boot of the first getSecondsPerIncrement
};

// Dump(out, true).
std::ostream& operator<<(std::ostream& out, CalServ const& server);
// One alarm, over several lines.
std::ostream& operator<<(std::ostream& out, CalServ::kovAlarm const& alarm);
