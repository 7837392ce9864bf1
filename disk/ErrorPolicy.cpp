#include "ErrorMan.h"

#include "util/Assert.h"
#include "util/OsWrappers.h"

namespace {

constexpr size_t kRecentReports = 256;

struct Recent {
    Recent() { vxworks_mutex_init(&lock, nullptr); }
    SEM_ID lock = nullptr;
    ErrorPolicy::Report ring[kRecentReports];
    size_t next = 0;   // where the next report goes
    size_t count = 0;  // reports held
};

Recent& recent() {
    static Recent r;
    return r;
}

bool knownType(ErrorPolicy::errorType type) {
    return type <= ErrorPolicy::DISK_START_FAILURE || type == ErrorPolicy::SLOT_POWER_CYCLED;
}

}  // namespace

ErrorPolicy::ErrorPolicy() = default;

ErrorPolicy* ErrorPolicy::GetInstance() {
    static ErrorPolicy policy;
    return &policy;
}

void ErrorPolicy::blockError(errorType type, StatusCode status, unsigned short slot, unsigned long long lba,
                             unsigned long length, unsigned long timeoutTime, bool deferred) {
    if (!(slot < 4)) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "slot", slot, "asserted to be ", "<", "(4)", 4);
    }
    if (!knownType(type)) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "type != type");
    }
    Recent& r = recent();
    vxworks_lock(&r.lock);
    r.ring[r.next] = {type, status, slot, lba, length, timeoutTime, deferred};
    r.next = (r.next + 1) % kRecentReports;
    r.count = r.count < kRecentReports ? r.count + 1 : kRecentReports;
    vxworks_unlock(&r.lock);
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
