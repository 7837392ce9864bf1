/*
 * Each call is traced first, then stored under the lock; readers get a copy.
 */
#include "util/CallRecord.h"

#include "util/Trace.h"

void CallRecord::record(std::string call) {
    // Outside the lock, so concurrent calls may print in another order than they are kept.
    coutTrace << mOwner << "::" << call << std::endl;
    std::lock_guard<std::mutex> hold(mLock);
    if (mCalls.size() == kMaxCalls) {
        mCalls.pop_front();
    }
    mCalls.push_back(std::move(call));
}

std::vector<std::string> CallRecord::calls() const {
    std::lock_guard<std::mutex> hold(mLock);
    return {mCalls.begin(), mCalls.end()};
}

void CallRecord::clear() {
    std::lock_guard<std::mutex> hold(mLock);
    mCalls.clear();
}
