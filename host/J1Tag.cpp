/*
 * Tracks each staged host write with a tag from a fixed table in the nvram buffer and merges
 * neighbouring writes into streams. LoadDiskPack must map the table after Initialize before tags
 * can be handed out. SetupTag fills a tag, then replaces an identical stream, extends an adjacent
 * one or starts a new one. Stream heads are linked by older and newer, the tags inside a stream by
 * next, and nextToProcess marks the first waiting head. mTagMutex guards the bitmap, mTagListMutex
 * the links and counters; where both are held, mTagListMutex is taken first.
 */
#include "host/J1Tag.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <ostream>

#include "disk/DiskManager.h"
#include "host/HostRequest.h"
#include "host/HostWriteSnoop.h"
#include "host/TopEnd.h"
#include "host/WriteJournal.h"
#include "journal/NVRam.h"
#include "platform/Semaphores.h"
#include "platform/Syscalls.h"
#include "platform/Tasks.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/DataBlock.h"
#include "util/DataStore.h"
#include "util/Diagnostics.h"
#include "util/DrivePackInfo.h"
#include "util/HexPrint.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

// Tags store addresses as 32-bit words. A zero word comes back as nullptr, which callers test for.
ClientRequest* requestOf(WJTAG const& tag) {
    return reinterpret_cast<ClientRequest*>(uintptr_t(uint32_t(tag.request)));
}

// The end is exclusive: a head at LBA 100 with streamLength 24 gives 124, the LBA at which an
// adjoining write would start.
uint64_t streamEnd(WJTAG const& head) {
    return uint64_t(head.lba) + uint32_t(head.streamLength);
}

// The mask word: the low (length + 1) bits, all 16 once that reaches 16.
uint16_t maskFor(uint32_t length) {
    // Length 8 gives 9 bits and the mask 0x1FF, length 0 still sets bit 0, and length 15 already
    // gives 0xFFFF. Testing for 16 first also keeps the shift small.
    uint32_t const bits = (length & 0xFFFF) + 1;
    return bits >= 16 ? 0xFFFF : uint16_t((1u << bits) - 1);
}

}  // namespace

// Never destroyed: the receivers drain it until the process ends.
J1Tag* J1Tag::GetInstance() {
    static J1Tag* const instance = new J1Tag;
    return instance;
}

J1Tag::J1Tag() = default;

namespace {
void J1ManagerDiags(std::ostream& out) {
    out << "These are the diags for the J1Manager\n";
    J1Tag::GetInstance()->Dump(out, true);
}
}  // namespace

// The handler is built on the first call and kept; Initialize calls this for that effect and
// ignores the result.
DiagnosticHandler& J1Tag::diagnostics() {
    static DiagnosticHandler* const handler = new DiagnosticHandler(J1ManagerDiags, 50);
    return *handler;
}

// Tags and header link by 32-bit address, so whatever is stored in them must lie below 4 GiB. A
// higher address is reported as an assertion before it could be cut short.
uint32_t J1Tag::word(void const* p) {
    uintptr_t const address = reinterpret_cast<uintptr_t>(p);
    if (address > UINT32_MAX) {
        reportPtrAssertion(__FILE__, __LINE__, "word", "p", p, "asserted to be ", "<", "4 GiB",
                           reinterpret_cast<void const*>(uintptr_t(UINT32_MAX)));
    }
    return uint32_t(address);
}

// Falls back to 8 sectors while the pack information holds zero; otherwise SetupTag's extent limit
// would be zero and no write could join a stream.
uint32_t J1Tag::sectorsPerCluster() const {
    uint32_t const sectors = SystemDrivePackInfo.mSectorsPerCluster;
    return sectors != 0 ? sectors : 8;
}

bool J1Tag::inOneAtATimeMode() const {
    return TopEnd::GetInstance()->inOneAtATimeMode();
}

// Can run again: state and counters start over, while semaphores made by an earlier call are kept,
// as tasks may hold their handles.
StatusCode J1Tag::Initialize(bool) {
    if (tracing(j1TraceVRBHTags)) {
        j1TraceVRBHTags << ">>Initialize" << std::endl;
    }
    mLoaded = 0;
    // Not loaded: no table is mapped until the next load maps one again.
    pTagHeader = nullptr;
    pSafeTag = nullptr;
    mNumTags = 0;
    mUsedCapacity = 0;
    mDup = 0;
    mNumStreams = 0;
    mWakeThreshold = kWakeThreshold;
    mWaitLimit = kWaitLimit;
    if (mTagFreeSem == nullptr) {
        mTagFreeSem = semCCreate(SEM_Q_PRIORITY, 0);
    }
    if (mWorkerSem == nullptr) {
        mWorkerSem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    } else {
        // NO_WAIT returns at once whether or not a give was pending, so a leftover wake-up does
        // not carry over.
        semTake(mWorkerSem, NO_WAIT);  // empty again
    }
    pSnooper = HostWriteSnoop::GetInstance();
    diagnostics();
    if (tracing(j1TraceVRBHTags)) {
        j1TraceVRBHTags << "<<Initialize" << std::endl;
    }
    return StatusCode::Success;
}

StatusCode J1Tag::LoadDiskPack() {
    nvram* const nv = nvram::GetInstance();
    pSafeTag = static_cast<uint32_t*>(nv->GetBuffer(kSafeTag));
    if (pSafeTag == nullptr) {
        if (tracing(j1TraceErrorFlow)) {
            j1TraceErrorFlow << "J1 failed to get safe tag PSRAM buffer address" << std::endl;
        }
        return StatusCode::InitFailed;
    }
    coutTrace << "Erasing J1 Tag signature" << std::endl;
    *pSafeTag = 0;
    auto* const header = static_cast<_wjtagheader*>(nv->GetBuffer(kTagTable));
    if (header == nullptr) {
        if (tracing(j1TraceErrorFlow)) {
            j1TraceErrorFlow << "J1 failed to get NVRAM buffer address" << std::endl;
        }
        return StatusCode::InitFailed;
    }
    // A table that already bears the signature is kept as found, with its bitmap and links;
    // otherwise it is set up empty.
    if (header->signature != _wjtagheader::kSignature) {
        if (tracing(j1TraceVRBLTags)) {
            j1TraceVRBLTags << "Reseting pTagHeader" << std::endl;
        }
        resetTagCache(header, kMaxTags);
    }
    pTagHeader = header;
    // Set last, once the table pointer is in place, because numTagsAllocated tests mLoaded before
    // it reads the header.
    mLoaded = 1;
    return StatusCode::Success;
}

void J1Tag::resetTagCache(_wjtagheader* header, unsigned long maxTags) {
    header->signature = 0;
    // The bitmap is part of the header, so this frees all tags at once. The tags themselves need
    // no clearing here, as fillTag zeroes each one before use.
    std::memset(static_cast<void*>(header), 0, sizeof *header);
    header->signature = _wjtagheader::kSignature;
    header->version = _wjtagheader::kVersion;
    header->self = word(header);
    header->maxTags = uint32_t(maxTags);
    header->allocated = 0;
    header->highWatermark = 0;
    header->newest = 0;
    header->oldest = 0;
    header->nextToProcess = 0;
}

// Gives 0 while no table is loaded, which lets Dump call it at any time.
unsigned J1Tag::numTagsAllocated() const {
    if (mLoaded == 0 || pTagHeader == nullptr) {
        return 0;
    }
    taskRtpLock();
    unsigned const allocated = pTagHeader->allocated;
    taskRtpUnlock();
    return allocated;
}

// ---- allocation

WJTAG* J1Tag::AllocateTag() {
    // Returns nullptr only when no table is mapped; with a full table the caller sleeps until a
    // tag is freed.
    _wjtagheader* const header = pTagHeader;
    if (header == nullptr) {
        if (tracing(j1TraceVRBHTags)) {
            j1TraceVRBHTags << "<<AllocateTag (Not allocated)" << std::endl;
        }
        return nullptr;
    }
    for (;;) {
        mTagMutex.LockExclusive();
        for (uint32_t w = 0; w < kMaxTags / 32; ++w) {
            uint32_t const bits = header->bitmap[w];
            // A full word has no zero bit: countr_one would give 32, too far for the shift below.
            if (bits == UINT32_MAX) {
                continue;
            }
            // Counting the trailing ones finds the lowest free bit. With w = 2 and bits = 0x0F the
            // bit is 4, the word becomes 0x1F and the tag is number 2 × 32 + 4 = 68.
            uint32_t const bit = uint32_t(std::countr_one(bits));
            header->bitmap[w] = bits | (1u << bit);
            uint32_t const allocated = header->allocated + 1;
            header->allocated = allocated;
            if (allocated > header->highWatermark) {
                header->highWatermark = allocated;
            }
            mTagMutex.LockRelease();
            return header->tags() + w * 32 + bit;
        }
        mTagMutex.LockRelease();
        // Waits with the mutex released, since FreeTag needs it to clear a bit. The semaphore
        // counts, so a give may be left from an earlier full spell; a wake-up is therefore no
        // promise of a free tag and the bitmap is scanned again.
        semTake(mTagFreeSem, WAIT_FOREVER);
    }
}

// Pointers outside the table are traced and ignored. The caller must free a tag just once, because
// allocated is lowered without testing whether the bit was set.
void J1Tag::FreeTag(WJTAG* tag) {
    _wjtagheader* const header = pTagHeader;
    if (header == nullptr || tag < header->tags() || size_t(tag - header->tags()) / 32 >= kMaxTags / 32) {
        if (tracing(j1TraceErrorFlow)) {
            j1TraceErrorFlow << "Range check failed" << std::endl;
        }
        return;
    }
    size_t const index = size_t(tag - header->tags());
    mTagMutex.LockExclusive();
    uint32_t const before = header->allocated;
    header->bitmap[index / 32] = header->bitmap[index / 32] & ~(1u << (index % 32));
    header->allocated = before - 1;
    mTagMutex.LockRelease();
    if (before == kMaxTags) {
        semGive(mTagFreeSem);
    }
}

void J1Tag::ReleaseTag(WJTAG* tag) {
    if (tag == nullptr) {
        return;
    }
    // The request is released while the tag is still allocated; once FreeTag clears the bit,
    // another write may take the tag and overwrite its request word.
    if (ClientRequest* const request = requestOf(*tag); request != nullptr) {
        TopEnd::GetInstance()->ReleaseRequest(*request);
    }
    FreeTag(tag);
}

// ---- staging

void J1Tag::fillTag(WJTAG& tag, ClientRequest& request, unsigned int sequence) {
    // Clears the flags, list links and stream fields, so the tag starts unlinked and outside any
    // stream.
    std::memset(static_cast<void*>(&tag), 0, sizeof tag);
    tag.magic = WJTAG::kMagic;
    tag.sequence = sequence;
    tag.lba = request.mLba;
    tag.lun = request.mLun;
    uint32_t length = 0;
    if (request.mDataStore != nullptr) {
        // Only the first block of the store is recorded. A block of 4096 bytes gives length 8 and
        // mask 0x1FF; a request without data keeps data and length at 0.
        for (DataBlock& block : request.mDataStore->mStore) {
            tag.data = word(block.GetData());
            length = block.GetLength() / 512;
            break;
        }
    }
    tag.length = length;
    tag.mask = maskFor(length);
    tag.request = word(&request);
}

// `tag` takes `old`'s place in the list: its neighbours and the header's pointers name it.
void J1Tag::replaceInList(WJTAG& old, WJTAG& tag) {
    // The caller holds mTagListMutex. Only the older and newer links move; the next chain of `old`
    // is left alone, and replaceDuplicate walks it afterwards.
    _wjtagheader& h = *pTagHeader;
    uint32_t const oldWord = word(&old);
    uint32_t const tagWord = word(&tag);
    tag.older = old.older;
    tag.newer = old.newer;
    if (WJTAG* const older = tagAt(old.older)) {
        older->newer = tagWord;
    }
    if (WJTAG* const newer = tagAt(old.newer)) {
        newer->older = tagWord;
    }
    if (h.newest == oldWord) {
        h.newest = tagWord;
    }
    if (h.oldest == oldWord) {
        h.oldest = tagWord;
    }
    if (h.nextToProcess == oldWord) {
        h.nextToProcess = tagWord;
    }
    // Cleared last, since the neighbours were looked up through these words.
    old.older = 0;
    old.newer = 0;
}

void J1Tag::appendToList(WJTAG& tag) {
    // Expects mTagListMutex held and a tag that is not in the list. A zero newest means an empty
    // list, so the tag becomes oldest as well. nextToProcess is left to SetupTag.
    _wjtagheader& h = *pTagHeader;
    tag.older = h.newest;
    tag.newer = 0;
    if (WJTAG* const newest = tagAt(h.newest)) {
        newest->newer = word(&tag);
    } else {
        h.oldest = word(&tag);
    }
    h.newest = word(&tag);
}

// Links an unlinked head just before `before` (a waiting head).
void J1Tag::linkBefore(WJTAG& tag, WJTAG& before) {
    _wjtagheader& h = *pTagHeader;
    uint32_t const tagWord = word(&tag);
    tag.newer = word(&before);
    tag.older = before.older;
    if (WJTAG* const older = tagAt(before.older)) {
        older->newer = tagWord;
    } else {
        h.oldest = tagWord;
    }
    before.older = tagWord;
    // With A, B, C in the list and B next to process, linking X before B gives A, X, B, C and
    // makes X next. Otherwise X would lie on the in-processing side of the mark and be passed
    // over.
    if (h.nextToProcess == word(&before)) {
        h.nextToProcess = tagWord;
    }
}

// A write that replaces an answered one carries its data too: should it be lost, so is the
// replaced write, which a flush may have covered before this one was answered.
void J1Tag::inheritAnswer(ClientRequest& request, ClientRequest const* replaced) {
    if (replaced == nullptr || replaced->mAnsweredAt == 0 || replaced->mInitiator != request.mInitiator) {
        return;
    }
    // The earliest answer wins and 0 means unanswered: with the replaced write answered at 500, a
    // new write at 0 or 700 takes 500, and one at 400 keeps 400.
    if (request.mAnsweredAt == 0 || replaced->mAnsweredAt < request.mAnsweredAt) {
        request.mAnsweredAt = replaced->mAnsweredAt;
    }
}

// The new write covers exactly the blocks of a whole stream, which may consist of several tags.
// Its single tag takes the head's place in the list, so the number of streams stays the same, and
// every tag of the old chain is released with its data and request.
void J1Tag::replaceDuplicate(WJTAG& old, WJTAG& tag, ClientRequest& request) {
    replaceInList(old, tag);
    tag.flags = WJTAG::kDuplicate;
    tag.streamLength = old.streamLength;
    tag.numTags = 1;
    tag.next = 0;
    tag.last = word(&tag);
    tag.iot = word(&request.mIOTracker);
    // Takes off the whole old stream; SetupTag adds the new tag later. Replacing three tags of 8
    // sectors with one of 24 takes off 12288 bytes and adds 12288, while mNumTags goes down by 3
    // and up by 1.
    mUsedCapacity -= uint32_t(old.streamLength) * 512;
    ++mDup;
    WJTAG* replaced = &old;
    while (replaced != nullptr) {
        // Read before ReleaseTag, as a freed tag can be refilled by another task at once.
        WJTAG* const next = tagAt(replaced->next);
        ClientRequest* const oldRequest = requestOf(*replaced);
        if (oldRequest != nullptr && oldRequest->mDataStore != nullptr) {
            // The data reference is dropped first, because ReleaseTag may let the request go.
            oldRequest->mDataStore->DecRef();  // the request's own: the tag had it
            oldRequest->mDataStore = nullptr;
        }
        // Must also precede ReleaseTag, since it reads the old request.
        inheritAnswer(request, oldRequest);
        ReleaseTag(replaced);
        --mNumTags;
        replaced = next;
    }
}

// The head keeps its list place and LBA and only grows: a head at 100 with 8 blocks and a write at
// 108 with 8 blocks give streamLength 16. The new tag hangs on the next chain and is not linked by
// older and newer.
void J1Tag::extendAfter(WJTAG& head, WJTAG& tag, ClientRequest& request) {
    head.numTags = head.numTags + 1;
    head.streamLength = head.streamLength + request.mLength;
    head.iot = word(&request.mIOTracker);
    // In a stream of one tag, last names the head itself, so this sets the head's own next. It has
    // to run before last moves on.
    tagAt(head.last)->next = word(&tag);
    head.last = word(&tag);
    if (tracing(j1TraceVRBMWrite)) {
        j1TraceVRBMWrite << "SetupTag post-extend " << HexPrint(word(&tag)) << std::endl;
    }
}

// A stream's head carries its lowest LBA, so a write in front becomes the new head: a write at 92
// with 8 blocks before a head at 100 gives a stream that starts at 92. The old head becomes the
// second tag.
void J1Tag::extendBefore(WJTAG& head, WJTAG& tag, ClientRequest& request) {
    tag.streamLength = request.mLength + head.streamLength;
    tag.numTags = head.numTags + 1;
    tag.iot = word(&request.mIOTracker);
    tag.last = head.last;
    tag.next = word(&head);
    replaceInList(head, tag);
    // Stream totals belong to the head alone, so the old head's are cleared once they have been
    // copied; dumpTagList relies on a zero streamLength to tell members from heads.
    head.streamLength = 0;
    head.numTags = 0;
    head.last = 0;
    if (tracing(j1TraceVRBMWrite)) {
        j1TraceVRBMWrite << "SetupTag pre-extend " << HexPrint(word(&tag)) << std::endl;
    }
}

// The stream is linked at the newest end; the caller then lets reorder move it forward.
void J1Tag::startStream(WJTAG& tag, ClientRequest& request) {
    if (tracing(j1TraceVRBMWrite)) {
        j1TraceVRBMWrite << "SetupTag add new tag " << HexPrint(word(&tag)) << std::endl;
    }
    tag.last = word(&tag);
    tag.iot = word(&request.mIOTracker);
    tag.streamLength = request.mLength;
    tag.numTags = 1;
    tag.next = 0;
    appendToList(tag);
    ++mNumStreams;
}

// Longer waiting streams go first: `head` moves towards the older end past shorter waiting
// streams, never past the next-to-process one nor past a stream of its LUN that it continues.
void J1Tag::reorder(WJTAG& head) {
    _wjtagheader& h = *pTagHeader;
    // Nothing is waiting, or the stream is already first among those waiting, so there is nothing
    // to pass.
    if (h.nextToProcess == 0 || h.nextToProcess == word(&head)) {
        return;
    }
    WJTAG* passed = nullptr;
    for (WJTAG* older = tagAt(head.older); older != nullptr; older = tagAt(older->older)) {
        // Equal lengths stop the walk too, which keeps streams of the same length in order of
        // arrival.
        if (older->streamLength >= head.streamLength) {
            break;
        }
        // Keeps a continuation behind its predecessor: a stream at 108 does not pass one of 8
        // blocks at 100 on the same LUN, however long it is.
        if (older->lun == head.lun && streamEnd(*older) == head.lba) {
            break;
        }
        passed = older;
        // The walk ends here because heads older than this one are no longer waiting. The
        // next-to-process stream can itself be the one passed if it is shorter; linkBefore then
        // hands nextToProcess to `head`.
        if (word(older) == h.nextToProcess) {
            break;
        }
    }
    if (passed != nullptr) {
        UnhookTag(&h, &head);
        linkBefore(head, *passed);
    }
}

// The tag stores the request's address, so the request must stay alive until the tag is released.
// A nullptr return means that no table is mapped and that nothing was changed.
WJTAG* J1Tag::SetupTag(ClientRequest& request, unsigned int sequence, WJTAG* reserved) {
    // AllocateTag may sleep until a tag is freed, so it runs before mTagListMutex is taken;
    // sleeping with that lock held would keep other tasks from retiring writes.
    WJTAG* const tag = reserved != nullptr ? reserved : AllocateTag();
    if (tag == nullptr) {
        return nullptr;
    }
    fillTag(*tag, request, sequence);

    mTagListMutex.LockExclusive();
    _wjtagheader& h = *pTagHeader;
    uint64_t const rs = request.mLba;
    uint64_t const re = rs + request.mLength;
    uint64_t const limit = uint64_t(kMaxExtentClusters) * sectorsPerCluster();
    WJTAG* duplicate = nullptr;
    bool overlap = false;
    WJTAG* before = nullptr;  // a stream the write ends where it starts
    WJTAG* after = nullptr;   // a stream the write starts where it ends
    // The scan begins at the first waiting head, so older streams already being processed are not
    // considered for a merge.
    for (WJTAG* head = tagAt(h.nextToProcess); head != nullptr; head = tagAt(head->newer)) {
        if (head->lun != request.mLun) {
            continue;
        }
        uint64_t const s = head->lba;
        uint64_t const e = streamEnd(*head);
        // Both ranges exclude their end, so touching streams do not overlap: 100 to 108 and 108 to
        // 116 are neighbours. An overlap ends the scan and rules out extension; only an exact
        // match of the whole stream counts as a duplicate.
        if (s < re && rs < e) {
            overlap = true;
            if (s == rs && e == re) {
                duplicate = head;
            }
            break;
        }
        // Tested after the overlap, so a stream in processing cannot grow but still stops the
        // write from joining another one.
        if ((head->flags & WJTAG::kInProcessing) != 0) {
            continue;
        }
        // For a write of 8 blocks at 108, a stream starting at 116 is `before` and one ending at
        // 108 is `after`. The limit applies to the merged extent. Setting one clears the other, so
        // the newest fitting neighbour wins and two streams are not joined through the write.
        if (s == re && e - rs <= limit) {
            before = head;
            after = nullptr;
        } else if (e == rs && re - s <= limit) {
            after = head;
            before = nullptr;
        }
    }

    if (duplicate != nullptr) {
        replaceDuplicate(*duplicate, *tag, request);
    } else if (!overlap && after != nullptr) {
        extendAfter(*after, *tag, request);
        // The stream has grown, so it may now be longer than waiting streams ahead of it.
        reorder(*after);
    } else if (!overlap && before != nullptr) {
        extendBefore(*before, *tag, request);
        reorder(*tag);
    } else {
        startStream(*tag, request);
        reorder(*tag);
    }

    // Zero here means that no stream was waiting: the scan found nothing to merge with, so the tag
    // is a new head and becomes the first to process.
    if (h.nextToProcess == 0) {
        h.nextToProcess = word(tag);
    }
    ++mNumTags;
    // Counts the bytes the tag records, 8 sectors as 4096; replaceDuplicate has already taken off
    // what it released.
    mUsedCapacity += uint32_t(tag->length) * 512;
    if (mNumTags > kMaxTags) {
        reportBinaryAssertion(__FILE__, __LINE__, "SetupTag", "mNumTags", mNumTags, "asserted to be ",
                              "<=", "((4096/32) * 32)", kMaxTags);
    }
    mTagListMutex.LockRelease();
    return tag;
}

// ---- dump

void WJTAG::Dump(std::ostream& out, bool verbose) {
    // Prints nothing unless verbose. It takes no lock and reads the requests through the tags, so
    // the caller must keep the list from changing. Following newer lists stream heads, not the
    // tags inside a stream.
    if (!verbose) {
        return;
    }
    for (WJTAG* tag = this; tag != nullptr; tag = J1Tag::tagAt(tag->newer)) {
        ClientRequest* const client = requestOf(*tag);
        out << "TAG: " << HexPrint(J1Tag::word(tag)) << " LUN = " << tag->lun << " LBA = " << tag->lba
            << " length = " << tag->length
            << " iot = " << HexPrint(client != nullptr ? client->mIOTracker.getID() : 0u) << "\n";
        if (J1Tag::tagAt(tag->newer) == tag) {
            out << "Detected loop in the tag list. Stopping output\n";
            break;
        }
    }
}

std::ostream& operator<<(std::ostream& out, WJTAG& tag) {
    tag.Dump(out, true);
    return out;
}

void J1Tag::Dump(std::ostream& out, bool verbose) {
    out << "J1 MANAGER'S STATE\n"
        << "Current I/O Mode: "
        << (inOneAtATimeMode() ? "Synchronous (one-at-a-time)" : "Asynchronous (coalesced)") << "\n";
    _wjtagheader* const h = pTagHeader;
    out << "Allocated tags = " << numTagsAllocated()
        << " Max tags = " << (h != nullptr ? uint32_t(h->maxTags) : 0u)
        << " High watermark = " << (h != nullptr ? uint32_t(h->highWatermark) : 0u) << "\n";
    // The counters and the list change under the list lock while writes are staged and retired.
    mTagListMutex.LockExclusive();
    out << "mNumTags = " << mNumTags << " mNumStreams = " << mNumStreams
        << " mUsedCapacity = " << mUsedCapacity << " mDup = " << mDup << "\n";
    mTagListMutex.LockRelease();
    if (SystemContext::GetInstance()->diskPackLoaded()) {
        (void)os::syscall(sysno::kTransportDump);  // the transport's side of the state
    }
    // The list is printed under a second hold of the lock, so it can differ from the counters
    // above if writes were staged or retired in between.
    if (verbose && h != nullptr) {
        out << "\nTag List (oldest first)\n";
        mTagListMutex.LockExclusive();
        dumpTagList(out);
        mTagListMutex.LockRelease();
    }
}

// The caller holds mTagListMutex and has checked that a table is mapped.
void J1Tag::dumpTagList(std::ostream& out) {
    _wjtagheader& h = *pTagHeader;
    bool waiting = false;
    unsigned number = 0;
    for (WJTAG* head = tagAt(h.oldest); head != nullptr; head = tagAt(head->newer)) {
        // Once nextToProcess is met, this head and all newer ones count as waiting. If it is 0,
        // the whole list prints as in processing.
        waiting = waiting || word(head) == h.nextToProcess;
        unsigned index = 0;
        for (WJTAG* tag = head; tag != nullptr; tag = tagAt(tag->next), ++index) {
            ClientRequest* const request = requestOf(*tag);
            if (index == 0) {
                out << (waiting ? "Unprocessed   Tag# " : "In Processing Tag# ") << number++;
            } else {
                // 19 is the width of both headings above, so the tags inside a stream are indented
                // beneath their head.
                out << std::string(19, ' ');
            }
            out << "(#" << index << ") LUN = " << tag->lun << " LBA = " << tag->lba
                << " length = " << tag->length
                << " iot = " << HexPrint(request != nullptr ? request->mIOTracker.getID() : 0u)
                << " buffer = " << HexPrint(uint32_t(tag->data));
            if (tag->streamLength != 0) {
                out << " Stream length = " << tag->streamLength << " (tags = " << tag->numTags << ")";
            }
            if ((tag->flags & WJTAG::kDuplicate) != 0) {
                out << " DUP";
            }
            out << "\n";
        }
        if (tagAt(head->newer) == head) {
            out << "Detected loop in the tag list. Stopping output\n";
            break;
        }
    }
}

std::ostream& operator<<(std::ostream& out, J1Tag& j1) {
    j1.Dump(out, true);
    return out;
}
