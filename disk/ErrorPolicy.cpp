#include "ErrorMan.h"

#include "platform/Semaphores.h"
#include "util/Assert.h"

namespace {

constexpr size_t kRecentReports = 256;

struct Recent {
    SEM_ID lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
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
    semTake(r.lock, WAIT_FOREVER);
    r.ring[r.next] = {type, status, slot, lba, length, timeoutTime, deferred};
    r.next = (r.next + 1) % kRecentReports;
    r.count = r.count < kRecentReports ? r.count + 1 : kRecentReports;
    semGive(r.lock);
}

std::vector<ErrorPolicy::Report> ErrorPolicy::RecentReports() const {
    Recent& r = recent();
    semTake(r.lock, WAIT_FOREVER);
    std::vector<Report> out;
    for (size_t i = 0; i < r.count; ++i) {
        out.push_back(r.ring[(r.next + kRecentReports - r.count + i) % kRecentReports]);
    }
    semGive(r.lock);
    return out;
}

void ErrorPolicy::ClearRecentReports() {
    Recent& r = recent();
    semTake(r.lock, WAIT_FOREVER);
    r.count = 0;
    semGive(r.lock);
}
