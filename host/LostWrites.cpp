#include "host/LostWrites.h"

#include <algorithm>

#include "host/HostRequest.h"

LostWrites* LostWrites::GetInstance() {
    static LostWrites* const instance = new LostWrites;
    return instance;
}

void LostWrites::answered(ClientRequest& write) {
    if (write.mAnsweredAt == 0) {
        write.mAnsweredAt = ++mLastAnswered;
    }
}

void LostWrites::retired(ClientRequest const& write) {
    if (write.mAnsweredAt == 0 || write.mStatus == StatusCode::Success) {
        return;
    }
    PlainMutexHold g(mLock);
    auto const [at, added] =
        mLosses.try_emplace(write.mInitiator, Span{write.mAnsweredAt, write.mAnsweredAt});
    if (!added) {
        at->second.first = std::min(at->second.first, write.mAnsweredAt);
        at->second.last = std::max(at->second.last, write.mAnsweredAt);
    }
}

StatusCode LostWrites::report(uint32_t initiator, uint64_t covered) {
    PlainMutexHold g(mLock);
    auto const at = mLosses.find(initiator);
    if (at == mLosses.end() || at->second.first > covered) {
        return StatusCode::Success;
    }
    // Losses answered after the SYNC CACHE came wait for the next one (the span keeps only its
    // ends: one it does not cover may fail for the rest of it).
    if (at->second.last <= covered) {
        mLosses.erase(at);
    } else {
        at->second.first = covered + 1;
    }
    return StatusCode::WriteError;
}
