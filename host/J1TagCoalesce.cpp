// The consuming half of the J1 tag table: waking the waiting write dispatcher, coalescing waiting
// streams into post-write units, retiring them once written, and the drain of a host cache flush.
#include <cerrno>
#include <ostream>
#include <sstream>

#include "cat/PostWriteElem.h"
#include "disk/DiskManager.h"
#include "host/HostRequest.h"
#include "host/HostWriteSnoop.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "host/WriteJournal.h"
#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "util/Assert.h"
#include "util/DataStore.h"
#include "util/DrivePackInfo.h"
#include "util/HexPrint.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

// The tag holds the request as a 32-bit address, so a zero word becomes a null pointer; callers
// that can meet such a tag test for it before use.
ClientRequest* requestOf(WJTAG const& tag) {
    return reinterpret_cast<ClientRequest*>(uintptr_t(uint32_t(tag.request)));
}

// A range widened to whole clusters: [first, end).
struct ClusterRange {
    uint64_t first;
    uint64_t end;
};

// Rounds the start down and the end up. With 64 sectors per cluster, LBA 100 and length 50 give
// first = 64 and end = 213 / 64 * 64 = 192. A range that already ends on a cluster boundary gains
// nothing.
ClusterRange widen(uint64_t lba, uint64_t length, uint32_t sectorsPerCluster) {
    uint64_t const first = lba / sectorsPerCluster * sectorsPerCluster;
    uint64_t const end = (lba + length + sectorsPerCluster - 1) / sectorsPerCluster * sectorsPerCluster;
    return {first, end};
}

}  // namespace

// The limits mirror those in waitForWork, so a dispatcher woken by them finds enough staged to go
// on. A forced give alone does not get it past that test; the drain also sets the wait limit to 0.
void J1Tag::WakeWorker(bool force) {
    if (force || mUsedCapacity > mWakeThreshold || inOneAtATimeMode() || mNumStreams > 15) {
        semGive(mWorkerSem);
    }
}

// Closes the gap between the neighbours, then moves each header pointer that named this head. With
// heads A, B, C from oldest to newest and B next to process, unhooking B links A to C and makes C
// the next. A lone head leaves all three pointers 0.
void J1Tag::UnhookTag(_wjtagheader* header, WJTAG* head) {
    if (head == nullptr) {
        return;
    }
    uint32_t const headWord = word(head);
    WJTAG* const older = tagAt(head->older);
    WJTAG* const newer = tagAt(head->newer);
    if (newer != nullptr) {
        newer->older = head->older;
    }
    if (older != nullptr) {
        older->newer = head->newer;
    }
    if (header->newest == headWord) {
        header->newest = head->older;
    }
    if (header->oldest == headWord) {
        header->oldest = head->newer;
    }
    // Applies only to a stream that is still waiting: Coalesce has already moved the pointer past
    // the streams it took, so retiring those leaves it alone.
    if (header->nextToProcess == headWord) {
        header->nextToProcess = head->newer;
    }
    head->older = 0;
    head->newer = 0;
    if (tracing(j1TraceVRBHTags)) {
        j1TraceVRBHTags << "<<UnhookTag tagNextProcess = " << HexPrint(uint32_t(header->nextToProcess))
                        << std::endl;
    }
}

// Waits until there is work, returning with "lTagListMutex" held. `waits` counts the 30-tick
// waits spent below the thresholds; `idle` is set when a wake-up found nothing staged.
bool J1Tag::waitForWork(bool& idle, uint32_t& waits) {
    for (;;) {
        STATUS const taken = semTake(mWorkerSem, kWaitTicks);
        // Saved at once, since later calls may overwrite errno. A timeout is a normal result here
        // and leads to the same checks as a give.
        int const error = errno;
        if (taken != OK && error != S_objLib_OBJ_TIMEOUT) {
            std::ostringstream text;
            text << "Sem woken with errno == " << error;
            reportUnaryAssertion(__FILE__, __LINE__, "Coalesce", text.str().c_str());
        }
        mTagListMutex.LockExclusive();
        // All four conditions must hold to keep waiting. With the limit at 5, five passes below
        // the thresholds are spent and the sixth goes on; a pass that a give ended early counts as
        // well. A limit of 0 makes the test fail at once.
        if (mUsedCapacity < mWakeThreshold && waits < mWaitLimit && mNumStreams < 16 && !inOneAtATimeMode()) {
            mTagListMutex.LockRelease();
            ++waits;
            continue;
        }
        // The lock is dropped before waiting again so that writes can be staged meanwhile. The
        // count of waits is kept, so once the limit is used up the first write found staged is
        // taken without further delay.
        if (mNumTags == 0 || mUsedCapacity == 0) {
            idle = true;
            mTagListMutex.LockRelease();
            continue;
        }
        return true;
    }
}

// Whether the next waiting stream shares a cluster with an entry already taken, counting an entry
// that begins exactly where the stream's clusters end (left for the next unit).
bool J1Tag::overlapsTaken(PostWriteElem const& unit, WJTAG const& next) const {
    uint32_t const spc = sectorsPerCluster();
    ClusterRange const n = widen(next.lba, next.streamLength, spc);
    for (uint32_t i = 0; i < unit.numEntries; ++i) {
        PostWriteElem::Entry const& entry = unit.entries[i];
        if (entry.lun != next.lun) {
            continue;
        }
        ClusterRange const e = widen(entry.lba, entry.length, spc);
        // The test is lopsided on purpose of the boundary case: a taken entry 256-384 counts
        // against a next stream 0-256, while a taken entry 0-256 does not count against a next
        // stream 256-384.
        if ((e.first >= n.first && e.first < n.end) || (e.first <= n.end && e.end > n.first)) {
            if (tracing(j1TraceVRBLCoal)) {
                j1TraceVRBLCoal << "J1C: Overlap: " << e.first << "-" << e.end << " " << n.first << "-"
                                << n.end << std::endl;
            }
            return true;
        }
    }
    return false;
}

// Moves one waiting stream into the next free entry, which the caller guarantees exists. The head
// stays linked and its tags stay allocated until Destroy; only the counters drop here, so they
// cover waiting streams alone.
void J1Tag::takeStream(PostWriteElem& unit, WJTAG& head) {
    PostWriteElem::Entry& entry = unit.entries[unit.numEntries];
    entry.lun = head.lun;
    entry.lba = head.lba;
    entry.length = head.streamLength;
    entry.head = requestOf(head);
    entry.iot = reinterpret_cast<IOTracker*>(uintptr_t(uint32_t(head.iot)));
    entry.cto = nullptr;
    if (tracing(j1TraceVRBLCoal)) {
        j1TraceVRBLCoal << "J1C:New tag " << unit.numEntries << " " << entry.lba << "-"
                        << entry.lba + entry.length << " " << entry.length << std::endl;
    }
    ++unit.numEntries;
    unit.totalLength += head.streamLength;
    unit.totalTags += head.numTags;
    mNumTags -= head.numTags;
    --mNumStreams;
    // The stream length is in sectors of 512 bytes, the counter in bytes.
    mUsedCapacity -= uint32_t(head.streamLength) * 512;
    for (WJTAG* tag = &head; tag != nullptr; tag = tagAt(tag->next)) {
        tag->flags = tag->flags | WJTAG::kInProcessing;
        if (ClientRequest* const request = requestOf(*tag); request != nullptr) {
            request->mIOTracker.recordCallingTask();  // the write dispatcher serves it now
        }
    }
}

// Takes streams from the next-to-process pointer towards newer ones, all under the list lock that
// waitForWork returns holding. If the pointer is 0 the unit stays empty with a null first tag,
// which Destroy accepts.
void J1Tag::Coalesce(PostWriteElem& unit, unsigned long budget) {
    bool idle = false;
    uint32_t waits = 0;
    waitForWork(idle, waits);

    _wjtagheader& h = *pTagHeader;
    unit.numEntries = 0;
    unit.totalTags = 0;
    unit.totalLength = 0;
    WJTAG* const first = tagAt(h.nextToProcess);
    WJTAG* head = first;
    WJTAG* last = nullptr;
    while (head != nullptr) {
        takeStream(unit, *head);
        last = head;
        // Checked after the stream is added, so a budget of 0 still yields one stream and a unit
        // may exceed its budget: two streams of 600 sectors against 1000 give 1200.
        if (unit.totalLength >= budget) {
            if (tracing(j1TraceVRBLCoal)) {
                j1TraceVRBLCoal << "J1C: Minimum sectors required" << std::endl;
            }
            break;
        }
        if (unit.numEntries == PostWriteElem::kMaxEntries) {
            if (tracing(j1TraceVRBLCoal)) {
                j1TraceVRBLCoal << "J1C: Exceeded number of sets" << std::endl;
            }
            break;
        }
        // Looks at the stream just taken, not at the total: one of 1024 sectors (512 KiB) or more
        // closes the unit.
        if (head->streamLength >= 1024) {
            if (tracing(j1TraceVRBLCoal)) {
                j1TraceVRBLCoal << "J1C: Sufficient sectors in stream" << std::endl;
            }
            break;
        }
        WJTAG* const next = tagAt(head->newer);
        if (mNumTags == 0 || next == nullptr) {
            if (tracing(j1TraceVRBLCoal)) {
                j1TraceVRBLCoal << "<<Coalesce - no more entries" << std::endl;
            }
            break;
        }
        if (overlapsTaken(unit, *next)) {
            // The stream left behind is work already waiting, so the semaphore is given whatever
            // the thresholds say.
            WakeWorker(true);
            if (tracing(j1TraceVRBLCoal)) {
                j1TraceVRBLCoal << "J1C: Range overlap" << std::endl;
            }
            break;
        }
        head = next;
    }
    // Everything up to the last stream taken now counts as being written; the next call starts at
    // the stream after it, or at 0 when none is left.
    h.nextToProcess = last != nullptr ? uint32_t(last->newer) : 0u;
    unit.firstTag = first;
    unit.setIot = unit.numEntries != 0 ? unit.entries[unit.numEntries - 1].iot : nullptr;
    if (tracing(j1TraceVRBLCoal)) {
        j1TraceVRBLCoal << "J1C:tags in set = " << unit.totalTags << " len (sectors) = " << unit.totalLength
                        << std::endl;
    }
    // Runs after the counters have dropped, so without force it gives only if what remains still
    // exceeds a threshold.
    WakeWorker(idle || inOneAtATimeMode());
    mTagListMutex.LockRelease();
}

// A stream's writes share its fate: a failure the write dispatcher put on the stream head's
// request reaches the stream's other requests, which would otherwise keep their staging's Success.
void J1Tag::propagateStreamStatus(WJTAG& head) {
    ClientRequest* const headRequest = requestOf(head);
    if (headRequest == nullptr || headRequest->mStatus == StatusCode::Success) {
        return;
    }
    // Starts after the head, whose request already has the status, and overwrites whatever the
    // others held.
    for (WJTAG* tag = tagAt(head.next); tag != nullptr; tag = tagAt(tag->next)) {
        if (ClientRequest* const request = requestOf(*tag)) {
            request->mStatus = headRequest->mStatus;
        }
    }
}

// Follows each stream's next links, then crosses to the next head. For streams of 3 and 2 tags the
// third tag has no next, so the walk jumps to the saved head; the total of 5 stops it before
// streams outside the unit.
StatusCode J1Tag::Destroy(PostWriteElem& unit) {
    if (unit.firstTag == nullptr || unit.totalTags == 0) {
        return StatusCode::Success;
    }
    WJTAG* tag = unit.firstTag;
    WJTAG* newerHead = nullptr;
    for (uint32_t n = 0; n < unit.totalTags && tag != nullptr; ++n) {
        if (tracing(j1TraceVRBHTags)) {
            j1TraceVRBHTags << "Destroy tag " << HexPrint(word(tag)) << std::endl;
        }
        bool const isHead = tag->isHead();
        if (isHead) {
            // Must come before any tag of the stream is released, because releasing answers
            // requests that are still unanswered and they need the final status.
            propagateStreamStatus(*tag);
        }
        if (ClientRequest* const request = requestOf(*tag)) {
            pSnooper->AllocBlockCheck(*request);
            if (request->mDataStore != nullptr) {
                request->mDataStore->DecRef();  // the request's own: the tag had it
                request->mDataStore = nullptr;
            }
        }
        mTagListMutex.LockExclusive();
        if (isHead) {
            // Read before unhooking, which zeroes the head's links, and kept until the stream's
            // last tag needs it.
            newerHead = tagAt(tag->newer);
            UnhookTag(pTagHeader, tag);
        }
        // Fetched before ReleaseTag, since a freed tag may be reused and its links changed.
        WJTAG* const next = tag->next != 0 ? tagAt(tag->next) : newerHead;
        mTagListMutex.LockRelease();
        ReleaseTag(tag);
        tag = next;
    }
    return StatusCode::Success;
}

void J1Tag::WaitForJ1Empty() {
    RequestTimer drain{&j1FlushPerfAccumulator, 0, "", UINT32_MAX};  // never "long"
    drain.start();
    // Set before the first wake: otherwise a dispatcher woken below the thresholds would merely
    // count a pass and wait again.
    mWaitLimit = 0;
    if (numTagsAllocated() != 0) {
        WakeWorker(true);
    }
    // Both conditions are needed: the allocated count includes tags being written, and the
    // in-flight count covers writes that have no tag yet.
    while (numTagsAllocated() != 0 || mWritesInFlight > 0) {
        taskDelay(1);
        if (mNumTags != 0) {
            WakeWorker(true);  // a write staged since: no dispatcher waits out its 30 ticks
        }
    }
    (void)DiskManager::GetInstance()->FlushAllDrives();  // a failed flush reports to the error policy
    // Restored only after the disks' caches are flushed, so coalescing stays undelayed for the
    // whole drain.
    mWaitLimit = kWaitLimit;
    drain.sample();
}
