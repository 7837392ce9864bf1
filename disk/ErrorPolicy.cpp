#include <ostream>
#include <sstream>

#include "ErrorMan.h"
#include "services/Diagnostics.h"
#include "services/EventManager.h"
#include "util/Assert.h"
#include "util/OsWrappers.h"
#include "util/TimeDumper.h"

namespace {

constexpr uint16_t kRecordSignature = 0xED03;
constexpr size_t kRecentReports = 256;

// The reporters' record: the most recent reports as they were made.
struct Recent {
    Recent() { vxworks_mutex_init(&lock, nullptr); }
    SEM_ID lock = nullptr;
    ErrorPolicy::Report ring[kRecentReports];
    size_t next = 0;   // where the next report goes
    size_t count = 0;  // reports held
};

Recent& recent() {
    static Recent* r = new Recent;  // never destroyed: reporters may run until the process ends
    return *r;
}

void remember(ErrorPolicy::Report const& report) {
    Recent& r = recent();
    vxworks_lock(&r.lock);
    r.ring[r.next] = report;
    r.next = (r.next + 1) % kRecentReports;
    r.count = r.count < kRecentReports ? r.count + 1 : kRecentReports;
    vxworks_unlock(&r.lock);
}

bool knownType(ErrorPolicy::errorType type) {
    return type <= ErrorPolicy::DISK_START_FAILURE || type == ErrorPolicy::SLOT_POWER_CYCLED;
}

// Holds "lEPMLock" shared for a walk of the tracker list, unless diagnostics are being generated
// (a stuck holder must not stop them).
class ListWalk {
  public:
    explicit ListWalk(LockObject& lock)
        : mLock(DiagnosticsManager::GetInstance()->m_inProgress ? nullptr : &lock) {
        if (mLock != nullptr) {
            mLock->LockShared();
        }
    }
    ~ListWalk() {
        if (mLock != nullptr) {
            mLock->LockRelease();
        }
    }
    ListWalk(ListWalk const&) = delete;
    ListWalk& operator=(ListWalk const&) = delete;

  private:
    LockObject* mLock;
};

void ErrorPolicyDiagsEntry(std::ostream& os) {
    ErrorPolicyDiags(os);
}

DiagnosticHandler errorPolicyDiagnosticsHandler(ErrorPolicyDiagsEntry, 100);

}  // namespace

ErrorPolicy::ErrorPolicy() = default;

// Never destroyed: reporters may run until the process ends.
ErrorPolicy* ErrorPolicy::GetInstance() {
    static ErrorPolicy* const policy = new ErrorPolicy;
    return policy;
}

StatusCode ErrorPolicy::Initialize() {
    mInitialised = true;
    return StatusCode::Success;
}

StatusCode ErrorPolicy::LoadDiskPack() {
    if (!mInitialised) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "initialised");
    }
    if (!limit.limitsSet()) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "limit.limitsSet ()");
    }
    LockObject::ExclusiveLockInstance hold(&mLock);
    mLoaded = true;
    return StatusCode::Success;
}

StatusCode ErrorPolicy::UnloadDiskPack() {
    if (!mInitialised) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "initialised");
    }
    LockObject::ExclusiveLockInstance hold(&mLock);
    mLoaded = false;
    mTrackers.clear();
    mEventPending = false;
    return StatusCode::Success;
}

ErrorTracker* ErrorPolicy::getErrorTracker(DiskIdentifier const& diskId) {
    for (auto& tracker : mTrackers) {
        if (tracker->getDiskId() == diskId) {
            return tracker.get();
        }
    }
    mTrackers.push_front(std::make_unique<ErrorTracker>(diskId, &limit));
    return mTrackers.front().get();
}

StatusCode ErrorPolicy::GetErrorCount(unsigned short slot, unsigned short& count) {
    ListWalk walk(mLock);
    for (auto const& tracker : mTrackers) {
        if (tracker->getSlot() == slot) {
            uint64_t const sum = uint64_t(tracker->getDiskStartErrors()) + tracker->getBlockErrors() +
                                 tracker->getFullTimeouts() + tracker->getRecoveredTimeouts();
            count = sum > 65535 ? 65535 : uint16_t(sum);
            return StatusCode::Success;
        }
    }
    count = 0;
    return StatusCode::DiskNotPresent;
}

std::ostream& ErrorPolicy::Dump(std::ostream& os, bool, bool hideUntracked) {
    std::ostringstream out;
    bool const set = limit.limitsSet();
    out << "\n"
        << "Limits are " << (set ? "SET. " : "NOT SET. ") << "Metadata sig is 0x" << std::hex
        << kRecordSignature << std::dec << "\n";
    if (set) {
        unsigned long count = 0;
        unsigned long period = 0;
        out << "--------------\n";
        out << "Block Limit\t\t\t: " << limit.getBlockLimit() << "\n";
        limit.getBlockRateLimit(count, period);
        out << "Block Rate Limit\t\t: " << count << " / ";
        TimeDumper(uint64_t(period) * 1000000).dump(out, 3);
        out << "\n";
        limit.getShortTimeoutRateLimit(count, period);
        out << "Short timeout Limit\t\t: " << count << " / ";
        TimeDumper(uint64_t(period) * 1000000).dump(out, 3);
        out << "\n";
    }
    {
        ListWalk walk(mLock);
        out << "\n"
            << "Error counts (historical" << (mLoaded ? " " : " NOT ") << "included)"
            << "\n\n";
        out << "disk:\n"
            << "-----\n";
        for (auto const& tracker : mTrackers) {
            tracker->Dump(out);
        }
    }
    (void)hideUntracked;
    out << "\n";
    return os << out.str();
}

void ErrorPolicyDiags(std::ostream& os) {
    os << "These are the diags for the Error Policy Manager"
       << "\n\n";
    ErrorPolicy::GetInstance()->Dump(os, true, true);
}

void ErrorPolicy::blockError(errorType type, StatusCode status, unsigned short slot, unsigned long long lba,
                             unsigned long length, unsigned long timeoutTime, bool deferred) {
    if (!(slot < 4)) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "slot", slot, "asserted to be ", "<", "(4)", 4);
    }
    remember({type, status, slot, lba, length, timeoutTime, deferred});
    if (!knownType(type)) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "type != type");
    }
}

std::vector<ErrorPolicy::Report> ErrorPolicy::RecentReports() const {
    Recent& r = recent();
    vxworks_lock(&r.lock);
    std::vector<Report> out;
    for (size_t i = 0; i < r.count; ++i) {
        out.push_back(r.ring[(r.next + kRecentReports - r.count + i) % kRecentReports]);
    }
    vxworks_unlock(&r.lock);
    return out;
}

void ErrorPolicy::ClearRecentReports() {
    Recent& r = recent();
    vxworks_lock(&r.lock);
    r.count = 0;
    vxworks_unlock(&r.lock);
}
