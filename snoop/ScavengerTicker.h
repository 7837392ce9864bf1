// The scavenger's coarse clock of host write activity. tick32 counts 15-second ticks while the host
// link is up and the host keeps writing; tick8, the 8-bit scavenger tick stamped into every CAT
// entry that changes, rises by one every 60 counted ticks and by five when the write path falls
// idle, and is kept in the scavenger store. The task "tScvTicker" (from a pack load to its unload)
// drives the clock. One instance (GetInstance). The task is the only writer of the ticks and the
// status (MakeWritePathLookUnused apart, on the system manager's event task, which also sets the link
// flag), the host write monitor the only writer of the last write's tick; every word is one aligned load or
// store, so readers take no lock and a lost tick is harmless.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/StatusCode.h"

class OnDiskStore;

class ScavengerTicker {
  public:
    enum WritePathStatus : uint32_t {
        Active = 1,         // "active"
        Idle = 2,           // no host write for more than 40 ticks
        UnusedSinceCxn = 3  // no host write since the link came up or since start-up
    };
    // The step of tick8 at the idle transition and the tick's period: the scavenger waits and
    // tests reckon by them.
    static constexpr uint8_t kIdleTick8Step = 5;
    static constexpr int kTickSeconds = 15;

    static ScavengerTicker* GetInstance();

    ScavengerTicker(ScavengerTicker const&) = delete;
    ScavengerTicker& operator=(ScavengerTicker const&) = delete;

    // tick8 from the scavenger store, then the task "tScvTicker": Success, or InitFailed when it
    // cannot be created.
    StatusCode LoadDiskPack();
    // Deletes the task: Success.
    StatusCode UnloadDiskPack();

    // The link flag; coming up makes the write path look unused from the last host write on.
    void HostLinkHasComeUp();
    void HostLinkHasGoneDown() { mHostLinkUp = false; }
    bool IsHostLinkUp() const { return mHostLinkUp; }

    // One tick of the task: counts unless the link is down or the write path stays idle, steps
    // tick8 by 5 at the idle transition and by 1 at each counted multiple of 60.
    void IncreaseTick32();
    // tick8 + n (mod 256), stored in the scavenger store (whose answer is not looked at).
    void IncreaseTick8(uint8_t n);

    // Whether the last host write is more than 40 ticks behind tick32 (modulo 2^32).
    bool IsWritePathNowIdle() const;
    bool IsWritePathRecordedAsIdle() const { return mStatus != Active; }
    void RecordWritePathAsIdle(WritePathStatus status) { mStatus = status; }
    void RecordWritePathAsActive() { mStatus = Active; }
    WritePathStatus GetWritePathStatus() const { return mStatus; }
    // "active", "not used in 10 mins", or "not used since cxn" for any other status.
    char const* GetWritePathRecordedStatusStr() const;
    // tick32 := t + 41 and status 3: the path looks idle at once.
    void MakeWritePathLookUnused(uint32_t t);
    // A host write entering the host write monitor: tick32 becomes the last write's tick, which is
    // 0 until the first. Stamped on the request handler's task, read by this task without a lock.
    void NoteHostWrite() { mLastWriteTick = tick32.load(); }
    uint32_t LastHostWriteTick() const { return mLastWriteTick; }

    // The task's body: forever, sleep 15 seconds (on the box's time scale) and tick.
    static int TickerThreadEntryPoint();

    // Read directly by the CAT, the scavenger, the compactor and the host write monitor.
    std::atomic<uint32_t> tick32{0};
    std::atomic<uint8_t> tick8{0};

  private:
    // Ticks without a host write after which the write path is idle (ten minutes).
    static constexpr uint32_t kIdleTicks = 40;
    // Counted ticks between two steps of tick8 while the host writes (fifteen minutes).
    static constexpr uint32_t kTicksPerTick8 = 60;

    ScavengerTicker();

    int mTaskId = 0;
    OnDiskStore* mStore;
    std::atomic<WritePathStatus> mStatus{UnusedSinceCxn};
    std::atomic<bool> mHostLinkUp{false};
    std::atomic<uint32_t> mLastWriteTick{0};
};
