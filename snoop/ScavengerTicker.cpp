/*
 * Advances two counters from one task loop: each wake-up calls IncreaseTick32, which compares
 * tick32 with the tick of the last host write and decides whether tick8 moves too. LoadDiskPack
 * restores tick8 from the store before it starts the task, because the task goes on to change and
 * store it. Once idleness is recorded the clock stands still; a host write then brings the
 * distance back to 0, and the next wake-up resumes counting.
 */
#include "snoop/ScavengerTicker.h"

#include "cat/ChangeTick.h"
#include "cat/ClusterScavengerTraces.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "snoop/OnDiskMetaStore.h"
#include "util/OsWrappers.h"

namespace {
constexpr int kTaskPriority = 100;

uint8_t readTick8() {
    return ScavengerTicker::GetInstance()->tick8.load();
}

// The CAT and the compactor stamp the entries they change with tick8.
ChangeTickRegistration const changeTickRegistration(&readTick8);
}  // namespace

// Never destroyed: the system manager's event task tells it of link changes until the process ends.
ScavengerTicker* ScavengerTicker::GetInstance() {
    static ScavengerTicker* const instance = new ScavengerTicker;
    return instance;
}

ScavengerTicker::ScavengerTicker() : mStore(OnDiskStore::GetInstance()) {
    MakeWritePathLookUnused(0);
}

StatusCode ScavengerTicker::LoadDiskPack() {
    tick8 = uint8_t(mStore->GetTick());
    int tid = 0;
    // A non-zero result means failure. mTaskId is then left as it was, so UnloadDiskPack does not
    // try to delete a task that never started.
    if (vxworks_thread_create(&tid, "tScvTicker", &TickerThreadEntryPoint, 0, kTaskPriority)) {
        return StatusCode::InitFailed;
    }
    mTaskId = tid;
    return StatusCode::Success;
}

StatusCode ScavengerTicker::UnloadDiskPack() {
    if (mTaskId != 0) {
        taskDelete(mTaskId);
        mTaskId = 0;
    }
    return StatusCode::Success;
}

int ScavengerTicker::TickerThreadEntryPoint() {
    ScavengerTicker* const ticker = GetInstance();
    for (;;) {
        taskDelay(kTickSeconds * sysClkRateGet());
        ticker->IncreaseTick32();
    }
}

void ScavengerTicker::HostLinkHasComeUp() {
    mHostLinkUp = true;
    MakeWritePathLookUnused(mLastWriteTick);
}

void ScavengerTicker::MakeWritePathLookUnused(uint32_t t) {
    // With t = 100, tick32 becomes 141, and 141 - 100 = 41 is already past the limit of 40.
    tick32 = t + kIdleTicks + 1;
    mStatus = UnusedSinceCxn;
}

bool ScavengerTicker::IsWritePathNowIdle() const {
    // Unsigned subtraction survives the wrap: a last write at 0xFFFFFFF0 and a tick32 of 5 are 21
    // ticks apart, so not idle.
    uint32_t const lastWrite = mLastWriteTick;
    return uint32_t(tick32 - lastWrite) > kIdleTicks;
}

void ScavengerTicker::IncreaseTick8(uint8_t n) {
    tick8 = uint8_t(tick8 + n);
    // Not stored, the index turns stale and the next tick writes it whole; a restart meanwhile only
    // starts from an older tick.
    (void)mStore->SetTick(tick8);
}

void ScavengerTicker::IncreaseTick32() {
    if (!mHostLinkUp) {
        return;
    }
    if (IsWritePathRecordedAsIdle()) {
        if (IsWritePathNowIdle()) {
            return;
        }
        RecordWritePathAsActive();
    }
    uint32_t const now = ++tick32;
    // The idle step replaces the regular one: with the last write at 79, tick 120 is 41 ticks
    // later and also a multiple of 60, yet tick8 rises by 5, not 6.
    if (IsWritePathNowIdle()) {
        unsigned const old = tick8;
        IncreaseTick8(kIdleTick8Step);
        RecordWritePathAsIdle(Idle);
        if (csTracing(csTraceAllError)) {
            csTraceAllError << "Idle write path detected: increasing tick8 from " << old << " to "
                            << unsigned(tick8) << "\n";
        }
    } else if (now % kTicksPerTick8 == 0) {
        IncreaseTick8(1);
    }
}

char const* ScavengerTicker::GetWritePathRecordedStatusStr() const {
    switch (mStatus) {
        case Active:
            return "active";
        case Idle:
            return "not used in 10 mins";
        default:
            return "not used since cxn";
    }
}
