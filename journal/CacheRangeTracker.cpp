/*
 * Keeps the cached ranges of each set in two structures over the same objects, a list in order of
 * start and a splay tree for finding a range by element number. MakeCRO names a range and puts it
 * into both; it may start without data, which AttachData adds later and DropData takes away again.
 * The data lives in reference-counted stores from one memory pool, whose LRU list ranges join once
 * they have a store. Views lock runs of ranges, count them dirty or clean and pin them, and a
 * range discarded while pinned is deleted by its last unpin. On destruction the ranges go before
 * the pool, since their destructors still use it.
 */
#include "journal/CacheRangeTracker.h"

#include <memory>
#include <ostream>
#include <string>

#include "journal/MemoryPoolLRU.h"
#include "platform/LockOrder.h"
#include "platform/Tasks.h"
#include "util/Assert.h"
#include "util/DataStore.h"
#include "util/Diagnostics.h"
#include "util/HexPrint.h"
#include "util/MemoryPool.h"
#include "util/SharedMemoryPool.h"
#include "util/Trace.h"
#include "util/Traces.h"

using CacheRangeObject = CacheRangeTracker::CacheRangeObject;

namespace {

void CacheManagerDiags(std::ostream& os) {
    os << "These are the diags for the CacheManager" << std::endl;
}

}  // namespace

DiagnosticHandler CacheManagerDiagnosticsHandler(CacheManagerDiags, 50);

namespace {

// A null lock name counts as empty. A lock named "Data" gives the pool "DataMemPool", and its
// evictor "DataMemPoolLRU".
std::string poolNameOf(char const* lockName) {
    return std::string(lockName != nullptr ? lockName : "") + "MemPool";
}

// 64-bit values in the splay traces are printed by their low words.
unsigned long low(uint64_t value) {
    return static_cast<unsigned long>(static_cast<uint32_t>(value));
}

// The end is exclusive: a range of 8 elements at 100 holds 100 to 107 but not 108. A range of
// length zero holds no key, so findAndSplay tests for that case separately.
bool holds(CacheRangeObject const& cro, uint64_t key) {
    return cro.mRangeBase <= key && key < cro.GetRangeEnd();
}

// The lowest range of a subtree, or null for an empty one. Only child links are followed, so the
// tree is not splayed and its root stays put.
CacheRangeObject* leftmost(CacheRangeObject* node) {
    while (node != nullptr && node->mLeft != nullptr) {
        node = node->mLeft;
    }
    return node;
}

CacheRangeObject* rightmost(CacheRangeObject* node) {
    while (node != nullptr && node->mRight != nullptr) {
        node = node->mRight;
    }
    return node;
}

void insertingOverlap(CacheRangeObject const& cro, CacheRangeObject const& node) {
    tracef(cacheTraceErrorFlow,
           "%s:%u inserting range that already exists [0x%8.8lx-0x%8.8lx IOT 0x%8.8lx) over node %8.8lx "
           "[0x%8.8lx-0x%8.8lx IOT 0x%8.8lx)\n",
           "CacheManager", static_cast<unsigned>(__LINE__), low(cro.mRangeBase), low(cro.GetRangeEnd()),
           static_cast<unsigned long>(cro.mCreatingTransID),
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&node)), low(node.mRangeBase),
           low(node.GetRangeEnd()), static_cast<unsigned long>(node.mCreatingTransID));
    cacheTraceErrorFlow.flush();
    reportUnaryAssertion("CacheManager", __LINE__, "insertAfterSplay", "false");
}

}  // namespace

// ---- CacheRangeObject ----

CacheRangeObject::CacheRangeObject(dList<CacheRangeObject>& setList, CacheRangeTracker* tracker,
                                   CacheRangeObject*& root, MemoryPool* pool, uint64_t base, uint32_t count,
                                   char const* lockName)
    : mStoredBase(base),
      mStoredLen(count),
      mRangeBase(base),
      mRangeLen(count),
      mMemPool(pool),
      mSetList(&setList),
      mSplayRoot(&root),
      mTracker(tracker),
      mLock(lockName, 0) {}

// The range takes a reference of its own, which its destructor drops; the caller still owns the
// one it came with.
CacheRangeObject::CacheRangeObject(dList<CacheRangeObject>& setList, CacheRangeTracker* tracker,
                                   CacheRangeObject*& root, MemoryPool* pool, uint64_t base, uint32_t count,
                                   DataStore& store, char const* lockName)
    : CacheRangeObject(setList, tracker, root, pool, base, count, lockName) {
    store.IncRef();
    mStore = &store;
}

// The copy shares the data through a reference of its own but is in neither the tree nor the list
// until InsertIntoSet. Its lock is new, and the original's eviction pins and LRU membership are
// not carried over.
CacheRangeObject::CacheRangeObject(CacheRangeObject const& other, char const* lockName)
    : SplayNode(),
      dNode(),
      ObjectPool<CacheRangeObject>(),
      mStoredBase(other.mStoredBase),
      mStoredLen(other.mStoredLen),
      mRangeBase(other.mRangeBase),
      mRangeLen(other.mRangeLen),
      mDirtyCount(other.mDirtyCount.load()),
      mStore(other.mStore),
      mMemPool(other.mMemPool),
      mSetList(other.mSetList),
      mSplayRoot(other.mSplayRoot),
      mTracker(other.mTracker),
      mLock(lockName, 0),
      mCreatingTransID(other.mCreatingTransID),
      mDataNotValid(other.mDataNotValid) {
    if (mStore != nullptr) {
        mStore->IncRef();
    }
}

CacheRangeObject::CacheRangeObject(CacheRangeObject const& other)
    : CacheRangeObject(other, other.mLock.GetName()) {}

// The splay tree is not touched here, so a range must have left it first, or the whole tree must
// be given up as deleteEveryRange does. Otherwise parent or root would point at freed memory.
CacheRangeObject::~CacheRangeObject() {
    if (mOnLRU != 0) {
        MemoryPool::LRU::Of(*mMemPool).RemoveFromLRU(*this);
    }
    if (mStore != nullptr) {
        mStore->DecRef();
    }
}

void CacheRangeObject::InsertIntoSet() {
    insertAfterSplay(*mSplayRoot, this);
    // The range is the root now: the one after it in order heads its right subtree's left spine.
    CacheRangeObject* const next = leftmost(mRight);
    // Inserting before the next range keeps the list in order of start without a scan. With 0 and
    // 16 in the set, a range at 8 finds 16 at the bottom of that left spine and goes in before it;
    // with nothing after it, it goes to the end.
    mSelf = mSetList->insert(next != nullptr ? next->mSelf : mSetList->end(), *this);
}

// The tree finds the range by its bounds, so mRangeBase and the length must still be those it has
// in the tree. Change them after this call, not before it.
void CacheRangeObject::RemoveFromSet() {
    eraseAndSplay(*mSplayRoot, mRangeBase, GetRangeEnd());
    mSetList->erase(mSelf);
    mSelf = dList<CacheRangeObject>::iterator();
}

// A pin also takes a store reference, and AllowEviction gives one back if it finds a store. The
// same store, or none, must therefore be attached at both calls, or the reference count goes
// wrong.
void CacheRangeObject::PreventEviction() {
    ++mEvictionPins;
    if (mStore != nullptr) {
        mStore->IncRef();
    }
}

void CacheRangeObject::AllowEviction() {
    if (mStore != nullptr) {
        mStore->DecRef();
    }
    // fetch_sub returns the value before the subtraction, so this matches one remaining pin on a
    // discarded range. With two pins left the first call sees the flag plus 2 and keeps the range,
    // the second sees the flag plus 1 and deletes it. The caller must not use the range
    // afterwards.
    if (mEvictionPins.fetch_sub(1) == (kLeftToPins | 1)) {
        delete this;  // out of its set, and the journal held it last
    }
}

bool CacheRangeObject::Discard() {
    if (mOnLRU != 0) {
        MemoryPool::LRU::Of(*mMemPool).RemoveFromLRU(*this);
    }
    // Setting the flag and reading the pins is one atomic step. Either no pin is left and the
    // range is deleted here, or a later AllowEviction sees the flag and deletes it, so it is
    // neither leaked nor deleted twice. After a false return the range may vanish at any moment.
    if ((mEvictionPins.fetch_or(kLeftToPins) & ~kLeftToPins) != 0) {
        return false;  // the journal still holds it: its last unpin deletes it
    }
    delete this;
    return true;
}

bool CacheRangeObject::IsEvictable() {
    if (mStore == nullptr) {
        return true;
    }
    return mStore->OnlyLRUHolds();
}

// Undoes one increment made by a view's MarkRangeDirty; the range counts as clean once all of them
// are undone.
void CacheRangeObject::MarkRangeClean() {
    --mDirtyCount;
}

// ---- CacheRangeTracker ----

CacheRangeTracker::CacheRangeTracker(char const* lockName, unsigned long numBlocks, unsigned long blockSize)
    : CacheRangeTracker(lockName, new MemoryPool(poolNameOf(lockName).c_str(), numBlocks, blockSize)) {}

CacheRangeTracker::CacheRangeTracker(char const* lockName, char const* sharedRegion, unsigned long numBlocks,
                                     unsigned long blockSize)
    : CacheRangeTracker(
          lockName, new SharedMemoryPool(sharedRegion, poolNameOf(lockName).c_str(), numBlocks, blockSize)) {}

// The tracker owns the pool from here on and deletes it in its destructor.
CacheRangeTracker::CacheRangeTracker(char const* lockName, MemoryPool* pool)
    : mMemPool(pool), mLock(lockName, 0), mOwnsMemPool(1) {
    pool->SetEvictor(std::make_unique<MemoryPool::LRU>((poolNameOf(lockName) + "LRU").c_str()));
}

CacheRangeTracker::~CacheRangeTracker() {
    mLock.LockExclusive();
    // This must come before the pool is deleted: each range's destructor takes it off the pool's
    // LRU list and drops its reference to a store.
    deleteEveryRange();
    if (mOwnsMemPool != 0) {
        delete mMemPool;
        mMemPool = nullptr;
    }
    mLock.LockRelease();
}

// Called with the tracker lock held and returns with it held, though it may be released and taken
// again in between.
void CacheRangeTracker::deleteEveryRange() {
    for (size_t set = 0; set < mSets.size();) {
        dList<CacheRangeObject>::iterator busy;
        if (!lockWholeSet(mSets[set], busy)) {
            // A range is in use: let its holder finish, then start over.
            SyncOnCROAvailable(busy);
            mLock.LockExclusive();
            // While the tracker lock was free, other tasks may have added ranges to sets already
            // emptied, so the walk begins again at the first set.
            set = 0;
            continue;
        }
        // Deleting a whole set: the list is emptied as it goes and the tree goes with it.
        mSets[set].clearAndDelete();
        // The ranges' destructors leave the tree alone, so without this the root would still point
        // at a deleted range.
        mSplayRoots[set] = nullptr;
        ++set;
    }
}

// Locks all ranges of the set or none. If the third of three is in use, the first two are locked
// and released again, busy names the third and the result is false. The tracker lock must be held
// throughout, or a range found free could be taken before it is locked.
bool CacheRangeTracker::lockWholeSet(dList<CacheRangeObject>& set, dList<CacheRangeObject>::iterator& busy) {
    for (auto it = set.begin(); it != set.end(); ++it) {
        if (LockObjectBase::bypass || !it->mLock.isLocked()) {
            lockorder::Unordered free;        // under the tracker lock: a free range waits for nothing
            (void)it->mLock.LockExclusive();  // free (or bypassed): taken at once
            continue;
        }
        // The caller is about to wait for the busy range, whose holder may need one of these to
        // finish; keeping them could deadlock.
        for (auto taken = set.begin(); taken != it; ++taken) {
            taken->mLock.LockRelease();
        }
        busy = it;
        return false;
    }
    return true;
}

void CacheRangeTracker::ClearStats() {}

void CacheRangeTracker::StatsShow(std::ostream&, bool) {}

// This version reads nothing: it attaches blocks without filling them and reports success.
StatusCode CacheRangeTracker::ReadRangeNotPresent(uint32_t, CacheRangeObject& cro, IOTracker&, bool) {
    GiveFreshBlocks(cro);
    return StatusCode::Success;
}

void CacheRangeTracker::GiveFreshBlocks(CacheRangeObject& cro) {
    AttachData(cro, FreshBlocks(cro));
}

DataStore* CacheRangeTracker::FreshBlocks(CacheRangeObject const& cro) {
    // Widened before multiplying: at 512 bytes an element, a 32-bit product would wrap from
    // 8388608 elements on. The stored length is used, not the range's, because the store covers
    // the whole stored span.
    uint64_t const bytes = uint64_t{cro.mStoredLen} * GetElementSize();
    // Rounds up to whole pool entries. With entries of 4096 bytes, 9 elements of 512 make 4608
    // bytes, and (4608 + 4095) / 4096 gives 2.
    unsigned long const blocks =
        static_cast<unsigned long>((bytes + mMemPool->mEntrySize - 1) / mMemPool->mEntrySize);
    return mMemPool->GetBlocks(blocks);
}

// The caller's reference passes to the range, so none is added here. The range must have no store
// yet, since the old pointer would be overwritten without its reference being dropped. The store
// is set before the range joins the LRU list, so that eviction finds it there with its data.
void CacheRangeTracker::AttachData(CacheRangeObject& cro, DataStore* store) {
    taskRtpLock();
    cro.mStore = store;
    taskRtpUnlock();
    MemoryPool::LRU::Of(*mMemPool).AddToLRU(cro);
}

void CacheRangeTracker::AttachFailedData(CacheRangeObject& cro, DataStore* store) {
    // Marked before the store becomes visible, so nobody finds the store without the mark. The
    // next LookupRangeInternal drops such data and reads it again.
    cro.mDataNotValid = 1;
    AttachData(cro, store);
}

// The range leaves the LRU list while it still has its store. The pointer is cleared under the
// task lock and the reference dropped after it, so any freeing of blocks happens outside that
// lock.
void CacheRangeTracker::DropData(CacheRangeObject& cro) {
    if (cro.mOnLRU != 0) {
        MemoryPool::LRU::Of(*cro.mMemPool).RemoveFromLRU(cro);
    }
    taskRtpLock();
    DataStore* const store = cro.mStore;
    cro.mStore = nullptr;
    cro.mDataNotValid = 0;
    taskRtpUnlock();
    if (store != nullptr) {
        store->DecRef();
    }
}

StatusCode CacheRangeTracker::WriteBackRange(uint32_t, uint64_t, uint32_t, CacheTrackerObject&, IOTracker&) {
    return StatusCode::Success;
}

// Bytes per element, the factor between element numbers and store offsets: 8 elements take 4096
// bytes.
uint32_t CacheRangeTracker::GetElementSize() {
    return 512;
}

uint32_t CacheRangeTracker::GetBlockSize() {
    return 512;
}

StatusCode CacheRangeTracker::IsSetAndRangeValid(uint32_t, uint64_t lba, uint32_t count) {
    // The unsigned sum wraps when the range passes the last 64-bit number: 8 elements starting 3
    // below the maximum end at 4, which is less than lba. A count of zero passes here and is
    // refused by CheckRange.
    return lba + count < lba ? StatusCode::CACHE_InvalidRange : StatusCode::Success;
}

StatusCode CacheRangeTracker::CheckRange(uint32_t set, uint64_t lba, uint32_t count) {
    return count == 0 ? StatusCode(StatusCode::CACHE_InvalidLength) : IsSetAndRangeValid(set, lba, count);
}

char const* CacheRangeTracker::CacheName() {
    return "Base";
}

char const* CacheRangeTracker::RangeName(uint32_t) {
    return CacheName();
}

uint32_t CacheRangeTracker::CacheLockLevel() {
    return 0;
}

uint32_t CacheRangeTracker::CacheSetLockLevel() {
    return 44;
}

// Null means there is no lock to take ahead of the ranges; LockAndLookupRangeBefore then does a
// plain lookup.
ExtendingLockObject* CacheRangeTracker::LockBeforeRanges() {
    return nullptr;
}

dList<CacheRangeObject>* CacheRangeTracker::FindSet(uint32_t set) {
    // Both containers grow together so that one index serves both; asking for set 5 when two exist
    // adds sets 2 to 5, empty. Ranges keep the addresses of their set's list and root, so both
    // containers must leave existing elements in place as they grow.
    while (mSets.size() <= set) {
        mSets.emplace_back();
        mSplayRoots.push_back(nullptr);
    }
    return &mSets[set];
}

CacheRangeObject*& CacheRangeTracker::SplayRoot(uint32_t set) {
    // Called for its side effect: the set's root exists afterwards, null if the set is new.
    FindSet(set);
    return mSplayRoots[set];
}

CacheRangeObject* CacheRangeTracker::MakeCRO(uint32_t set, uint64_t lba, uint32_t count, DataStore* store,
                                             uint32_t transID, char const* kind) {
    char name[kSemNameSize];
    buildSemName(name, set, lba, count, transID, kind);
    dList<CacheRangeObject>& list = *FindSet(set);
    CacheRangeObject*& root = mSplayRoots[set];
    auto* const cro = store != nullptr
                          ? new CacheRangeObject(list, this, root, mMemPool, lba, count, *store, name)
                          : new CacheRangeObject(list, this, root, mMemPool, lba, count, name);
    cro->mCreatingTransID = transID;
    cro->InsertIntoSet();
    // A range made without data joins the LRU list later, when AttachData gives it a store.
    if (store != nullptr) {
        MemoryPool::LRU::Of(*mMemPool).AddToLRU(*cro);
    }
    return cro;
}

// Written by hand: every range a lookup makes is named, and a formatted print costs more than the
// rest of making it. The text is "<kind> <set> 0x<first> - 0x<last> (0x<transID>)", the numbers in
// lower-case hexadecimal padded to 16 and 8 digits, the set in decimal, cut to the buffer's size.
void CacheRangeTracker::buildSemName(char* buf, uint32_t set, uint64_t lba, uint32_t count, uint32_t transID,
                                     char const* kind) {
    // The last byte is kept for the terminator. Once the text reaches it, put drops further
    // characters, so a long kind shortens the name instead of overrunning the buffer.
    char* const end = buf + kSemNameSize - 1;
    char* at = buf;
    auto const put = [&](char c) {
        if (at != end) {
            *at++ = c;
        }
    };
    auto const putHex = [&](uint64_t value, int digits) {
        put('0');
        put('x');
        // Starts at the highest digit: a shift of 60 for 16 digits, 28 for 8, down to 0. The value
        // 0x2a in 8 digits comes out as 0x0000002a.
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
            put("0123456789abcdef"[(value >> shift) & 0xF]);
        }
    };
    for (char const* c = kind != nullptr ? kind : RangeName(set); *c != '\0'; ++c) {
        put(*c);
    }
    put(' ');
    // Ten digits hold the largest 32-bit number, 4294967295. They are produced lowest first and
    // copied out backwards below; the do loop makes set 0 print as "0".
    char decimal[10];
    int length = 0;
    do {
        decimal[length++] = char('0' + set % 10);
        set /= 10;
    } while (set != 0);
    while (length > 0) {
        put(decimal[--length]);
    }
    put(' ');
    putHex(lba, 16);
    for (char const c : {' ', '-', ' '}) {
        put(c);
    }
    // The last element is named, not the end: 8 elements from 0x100 print as 0x100 to 0x107,
    // padded.
    putHex(lba + count - 1, 16);
    put(' ');
    put('(');
    putHex(transID, 8);
    put(')');
    *at = '\0';
}

// Compares a to b, end exclusive, with c to d, where d is the last element itself. Returns 0 on
// overlap, 1 when the first lies before the second and -1 when it lies after. Against elements 8
// to 15, the request 0 to 8 gives 1, 15 to 16 gives 0 and 16 to 24 gives -1. Passing an exclusive
// d would make touching ranges overlap.
int CacheRangeTracker::CheckRangesOverlap(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    if ((c <= a && a < d) || (b > c && a <= d)) {
        return 0;
    }
    return a > c ? -1 : 1;
}

// Like CheckRangesOverlap, but d is exclusive too: against 8 to 16, the range 0 to 8 gives 1 and
// 16 to 24 gives -1.
int CacheRangeTracker::CheckRangesOverlap2(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    if (a < d && (c <= a || c < b)) {
        return 0;
    }
    return a > c ? -1 : 1;
}

// Reports the first range that starts below the one before it and stops there; equal starts pass.
// A set not yet known is created by FindSet and passes as empty.
void CacheRangeTracker::ValidateSet(uint32_t set) {
    uint64_t lastRangeStart = 0;
    for (CacheRangeObject& cro : *FindSet(set)) {
        if (cro.GetRangeBase() < lastRangeStart) {
            reportBinaryAssertion("CacheManager", __LINE__, "ValidateSet", "itStart->GetRangeBase()",
                                  cro.GetRangeBase(), "asserted to be ", ">=", "lastRangeStart",
                                  lastRangeStart);
            return;
        }
        lastRangeStart = cro.GetRangeBase();
    }
}

// ---- CacheTrackerObject ----

CacheTrackerObject::CacheTrackerObject(uint32_t set, uint64_t lba, uint32_t count, IOTracker& iot)
    : mRangeBase(lba), mLen(count), mSet(set), mIOTracker(&iot) {}

CacheTrackerObject::~CacheTrackerObject() {
    ClearCleanCROs();
    mDeleted = 1;
    mCROs.clear();
}

void CacheTrackerObject::MarkRangeDirty() {
    for (CacheRangeObject* cro : mCROs) {
        // A count, not a flag, because several views may have dirtied the same range: after two of
        // them it is 2, and when one is cleaned it is 1, so the range is still dirty.
        ++cro->mDirtyCount;
    }
    mDirty = 1;
}

void CacheTrackerObject::MarkRangeClean() {
    for (CacheRangeObject* cro : mCROs) {
        cro->MarkRangeClean();
    }
    mDirty = 0;
}

// The stores stay attached; the mark makes the next lookup drop them and read again.
void CacheTrackerObject::MarkDataNotValid() {
    for (CacheRangeObject* cro : mCROs) {
        cro->mDataNotValid = 1;
    }
}

void CacheTrackerObject::PreventEviction() {
    for (CacheRangeObject* cro : mCROs) {
        cro->PreventEviction();
    }
    ++mEvictionLocks;
}

void CacheTrackerObject::AllowEviction() {
    // The ranges are unpinned before the view's own count falls. After that step another worker
    // may delete the view, so mCROs could no longer be read.
    for (CacheRangeObject* cro : mCROs) {
        cro->AllowEviction();
    }
    // Spill workers of different journalettes may unpin one view at once: only the last goes on.
    if (mEvictionLocks.fetch_sub(1) == 1) {
        // The unpins may have deleted some of these ranges, so the list is emptied before the
        // destructor runs.
        mCROs.clear();
        delete this;
    }
}

// ---- The splay tree ----

CacheRangeObject* findAndSplay(CacheRangeObject*& root, uint64_t key, uint64_t keyEnd) {
    // Splays from the top down and makes the range holding key the root. If none holds it, the
    // root becomes the range just before or just after the key, so callers must check which they
    // got. An empty tree gives null.
    CacheRangeObject* t = root;
    if (t == nullptr) {
        return nullptr;
    }
    // The header's right side collects the ranges below key (L), its left side those above (R).
    CacheRangeTracker::SplayNode header;
    CacheRangeTracker::SplayNode* lowest = &header;   // L's last node
    CacheRangeTracker::SplayNode* highest = &header;  // R's last node
    for (;;) {
        // The second test lets an empty search range find an empty range at the same start, which
        // holds can never match.
        if (holds(*t, key) || (key == keyEnd && t->mRangeLen == 0 && t->mRangeBase == key)) {
            break;
        }
        if (key >= t->mRangeBase) {
            CacheRangeObject* const right = t->mRight;
            if (right == nullptr) {
                break;
            }
            // Two steps the same way rotate first, which is what shortens long paths. With 0-8,
            // 8-16 and 16-24 chained to the right and key 20, 8-16 is turned above 0-8 and hung on
            // L, then 16-24 holds the key; it ends as root with 8-16 on its left and 0-8 below
            // that.
            if (key > right->GetRangeEnd()) {
                t->mRight = right->mLeft;
                right->mLeft = t;
                t = right;
                if (t->mRight == nullptr) {
                    break;
                }
            }
            // This range and its left subtree lie below the key, so they go at L's greatest end,
            // and the search continues on the right.
            lowest->mRight = t;
            lowest = t;
            t = t->mRight;
        } else {
            CacheRangeObject* const left = t->mLeft;
            if (left == nullptr) {
                break;
            }
            if (key < left->mRangeBase) {
                t->mLeft = left->mRight;
                left->mRight = t;
                t = left;
                if (t->mLeft == nullptr) {
                    break;
                }
            }
            highest->mLeft = t;
            highest = t;
            t = t->mLeft;
        }
    }
    // The root's own subtrees lie between it and L or R, so they go on the inner ends first. If L
    // is empty, lowest is still the header, and this line stores the left subtree where it is read
    // back two lines down; R works the same way. The order of these four lines therefore matters.
    lowest->mRight = t->mLeft;
    highest->mLeft = t->mRight;
    t->mLeft = header.mRight;
    t->mRight = header.mLeft;
    root = t;
    return t;
}

// Does its own splay, so the caller need not do one first. The new range ends up as the root,
// which InsertIntoSet relies on to find its successor.
void insertAfterSplay(CacheRangeObject*& root, CacheRangeObject* cro) {
    if (root == nullptr) {
        cro->mLeft = nullptr;
        cro->mRight = nullptr;
        root = cro;
        return;
    }
    CacheRangeObject* const t = findAndSplay(root, cro->mRangeBase, cro->GetRangeEnd());
    // The root is now the range before the new one or the one after it; the new range must also
    // stay clear of the root's neighbour on its other side.
    if (t->mRangeBase <= cro->mRangeBase) {
        // Touching is allowed: a new range at 8 fits after one that ends at 8, since ends are
        // exclusive.
        if (t->GetRangeEnd() > cro->mRangeBase) {
            insertingOverlap(*cro, *t);
            return;
        }
        if (CacheRangeObject* const next = leftmost(t->mRight);
            next != nullptr && next->mRangeBase < cro->GetRangeEnd()) {
            insertingOverlap(*cro, *next);
            return;
        }
        // The old root and its left subtree lie below the new range and its right subtree above,
        // so the tree is split there. The old root's right link must be cleared, or that subtree
        // would hang in two places.
        cro->mRight = t->mRight;
        cro->mLeft = t;
        t->mRight = nullptr;
    } else {
        if (cro->GetRangeEnd() > t->mRangeBase) {
            insertingOverlap(*cro, *t);
            return;
        }
        if (CacheRangeObject* const previous = rightmost(t->mLeft);
            previous != nullptr && previous->GetRangeEnd() > cro->mRangeBase) {
            insertingOverlap(*cro, *previous);
            return;
        }
        cro->mLeft = t->mLeft;
        cro->mRight = t;
        t->mLeft = nullptr;
    }
    root = cro;
}

void eraseAndSplay(CacheRangeObject*& root, uint64_t base, uint64_t end) {
    if (root == nullptr) {
        return;
    }
    // A range that is already the root, as just after its insertion, needs no search.
    if (root->mRangeBase != base || root->GetRangeEnd() != end) {
        findAndSplay(root, base, end);
        if (root->mRangeBase != base && root->GetRangeEnd() != end) {
            tracef(cacheTraceErrorFlow,
                   "%s:%u couldn't find range to delete [0x%8.8lx-0x%8.8lx) instead found %8.8lx "
                   "[0x%8.8lx-0x%8.8lx IOT 0x%8.8lx)\n",
                   "CacheManager", static_cast<unsigned>(__LINE__), low(base), low(end),
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(root)), low(root->mRangeBase),
                   low(root->GetRangeEnd()), static_cast<unsigned long>(root->mCreatingTransID));
            cacheTraceErrorFlow.flush();
            reportUnaryAssertion("CacheManager", __LINE__, "eraseAndSplay", "false");
            return;
        }
    }
    CacheRangeObject* const top = root;
    if (top->mLeft == nullptr) {
        root = top->mRight;
    } else {
        // Splayed at a key above all of it, the left part brings its greatest range up, which has
        // no right child and so takes the right part.
        CacheRangeObject* left = top->mLeft;
        // The local pointer serves as the root, so only the left part is rearranged. The end of 0
        // differs from the key, which keeps the empty-range match out of play.
        findAndSplay(left, UINT64_MAX, 0);
        left->mRight = top->mRight;
        root = left;
    }
    top->mLeft = nullptr;
    top->mRight = nullptr;
}

// Prints a node before each child it descends into, so one with two children appears twice. The
// recursion is as deep as the tree, which is a chain after inserts in ascending order.
void displaySplay(std::ostream& os, CacheRangeObject* node, int depth) {
    if (node == nullptr) {
        os << "empty splay list" << std::endl;
        return;
    }
    auto line = [&](char const* way) {
        os << "node: depth " << depth << "[" << node->mRangeBase << ", " << node->GetRangeEnd() << ") " << way
           << std::endl;
    };
    if (node->mLeft != nullptr) {
        line("going left");
        displaySplay(os, node->mLeft, depth + 1);
    }
    if (node->mRight != nullptr) {
        line("going right");
        displaySplay(os, node->mRight, depth + 1);
    }
    if (node->mLeft == nullptr && node->mRight == nullptr) {
        line("no children");
    }
}

// ---- Diagnostic prints ----

std::ostream& operator<<(std::ostream& os, CacheTrackerObject& cto) {
    // The end printed here is one past the last element, while a range's own print names the last
    // one: for 8 elements from 0x100 that is 0x108 here and 0x107 there.
    os << "CTO 0x" << HexPrint(reinterpret_cast<uintptr_t>(&cto)) << " STATE"
       << " set: " << cto.mSet << " range: " << HexPrint(cto.mRangeBase) << " - "
       << HexPrint(cto.mRangeBase + cto.mLen) << " (" << cto.mLen << " entries)"
       << " mLen = " << cto.mLen << " # evictionLocks " << cto.mEvictionLocks.load() << std::endl;
    if (cto.mDeleted != 0) {
        os << " BAD CTO - DELETED FLAG SET" << std::endl;
        return os;
    }
    for (CacheRangeObject* cro : cto.mCROs) {
        os << *cro;
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, CacheRangeObject& cro) {
    os << "CRO " << HexPrint(reinterpret_cast<uintptr_t>(&cro)) << " STATE";
    if (cro.mDeleted != 0) {
        os << " BAD CRO - DELETED FLAG SET" << std::endl;
        return os;
    }
    // The stored span is what the store covers; the range is the part of it this object serves,
    // and the two can differ.
    os << " stored: " << HexPrint(cro.mStoredBase) << " - " << HexPrint(cro.mStoredBase + cro.mStoredLen - 1)
       << " (" << cro.mStoredLen << " entries)"
       << " range: = " << HexPrint(cro.mRangeBase) << " - " << HexPrint(cro.mRangeBase + cro.mRangeLen - 1)
       << " (" << cro.mRangeLen << " entries)" << std::endl;
    os << "Status: ";
    if (cro.mDirtyCount == 0) {
        os << "CLEAN";
    } else {
        os << "DIRTY (count = " << cro.mDirtyCount.load() << ")";
    }
    if (cro.mStore != nullptr) {
        os << " On memory Pool: " << HexPrint(reinterpret_cast<uintptr_t>(cro.mStore->GetMemoryPool()));
    }
    os << (cro.mOnLRU != 0 ? " On an LRU list." : " Not on an LRU list.");
    if (cro.mLock.isLocked()) {
        os << " LOCKED by transactionID " << HexPrint(cro.mLock.GetTransID());
    } else {
        os << " Unlocked. Creating transID " << HexPrint(cro.mCreatingTransID);
    }
    os << std::endl;
    if (cro.mStore != nullptr) {
        os << *cro.mStore;
    } else {
        os << "no store allocated" << std::endl;
    }
    return os;
}
