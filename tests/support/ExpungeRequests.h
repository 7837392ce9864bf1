// The disk pack's expunge requests as its event handler would receive them, for binaries in which
// the disk pack's own handler is not joined: a handler of the two expunge events, joined once per
// process, keeps each request as a line ("expungeLogicalDisk LD REASON" or
// "expungePhysicalDisk SLOT REASON", the reason as the event carries it: at most 31 characters)
// and frees its record as the pack's handler does. The events are handled on the event tasks, so a
// test waits for the requests it expects.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "diskpack/DiskPackManager.h"
#include "services/EventManager.h"
#include "support/Helpers.h"

namespace kovtest {

class ExpungeRequests {
  public:
    static ExpungeRequests& joined() {
        static ExpungeRequests* const requests = [] {
            auto* const made = new ExpungeRequests;  // lives as long as the event tasks
            EventManager::GetInstance()->AddHandlerStart(eLogExpung, made, take);
            EventManager::GetInstance()->AddHandlerStart(ePhyExpung, made, take);
            return made;
        }();
        return *requests;
    }

    std::vector<std::string> taken() const {
        std::lock_guard<std::mutex> hold(mLock);
        return mTaken;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(mLock);
        mTaken.clear();
    }
    // The requests once there are at least `count` of them (fewer after the wait).
    std::vector<std::string> awaited(size_t count, double seconds = 10) const {
        eventually([&] { return taken().size() >= count; }, seconds);
        return taken();
    }

  private:
    static void take(EVENT_TYPE type, void* context, unsigned long, void* argument) {
        auto* const params = static_cast<DiskPackManager::ExpungeParams*>(argument);
        std::string const line =
            type == eLogExpung ? "expungeLogicalDisk " + std::to_string(params->ld) + " " + params->reason
                               : "expungePhysicalDisk " + std::to_string(params->slot) + " " + params->reason;
        delete params;
        auto* const self = static_cast<ExpungeRequests*>(context);
        std::lock_guard<std::mutex> hold(self->mLock);
        self->mTaken.push_back(line);
    }

    mutable std::mutex mLock;  // guards mTaken
    std::vector<std::string> mTaken;
};

}  // namespace kovtest
