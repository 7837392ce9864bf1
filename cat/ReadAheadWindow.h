// The records of the host-data cache's read-ahead: a stream slot (CacheAccessInfo) follows one
// sequential reader and keeps the data read ahead of it in a window; a work unit (ReadAheadWorkUnit)
// is one disk read of a pending read-ahead, queued on its slot and run by whichever reader of the
// slot comes first. The cache's tracker lock guards a slot's fields and window; "lookupLock" its
// queue (HostLbaTracker).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "platform/Semaphores.h"
#include "util/DataWindow.h"
#include "util/ReentrantLockObject.h"

class DataStore;

struct ReadAheadWorkUnit {
    // Takes a reference on store; gives it back when done.
    ReadAheadWorkUnit(uint32_t readZone, uint32_t readOffset, DataStore& into, uint32_t intoOffset,
                      uint32_t count, SEM_ID doneSem);
    ReadAheadWorkUnit(ReadAheadWorkUnit const&) = delete;
    ReadAheadWorkUnit& operator=(ReadAheadWorkUnit const&) = delete;
    ~ReadAheadWorkUnit();

    uint32_t zone;
    uint32_t zoneOffset;  // bytes
    DataStore* store;     // the cache blocks read into
    uint32_t storeOffset;
    uint32_t clusters;
    uint32_t copy = 0;                    // the mirror copy read from (ZoneManager::ReadDataFromCopy)
    uint32_t sequence;                    // from worklistCounter
    SEM_ID done;                          // given when the read is done
    std::atomic<bool>* failed = nullptr;  // set when the read fails: the issuer drops the data

    // The sequence of the next unit; reset when a cache is made.
    static inline std::atomic<uint32_t> worklistCounter{0};
};

struct CacheAccessInfo {
    CacheAccessInfo();
    CacheAccessInfo(CacheAccessInfo const&) = delete;
    CacheAccessInfo& operator=(CacheAccessInfo const&) = delete;
    ~CacheAccessInfo();

    bool HasWindow() const { return window != nullptr; }

    uint32_t lun = 0;
    uint64_t rangeStart = 0;  // the stream's last read, [start, end)
    uint64_t rangeEnd = 0;
    uint32_t accesses = 0;
    uint64_t lookupTo = 0;  // how far read-ahead has been issued
    uint32_t multiplier = 1;
    ReentrantLockObject* readaheadLock;  // "eReadaheadLock": one lookup of the stream at a time
    uint64_t windowStart = 0;            // the host blocks the window holds
    uint64_t windowEnd = 0;
    uint32_t generation = 0;
    uint32_t operationsStarted = 0;  // within the generation
    uint32_t operationsFinished = 0;
    DataWindow* window = nullptr;  // the data read ahead, null when none
    SEM_ID turn;                   // at most one give: read-aheads waiting for their turn to append
    uint32_t waiters = 0;
    std::deque<ReadAheadWorkUnit*> queue;  // under "lookupLock"

    // The generation of the next new window.
    static inline std::atomic<uint32_t> windowGenNumId{0};
};
