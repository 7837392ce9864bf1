// The range-cache base of the four caches. A cache holds ranges of 512-byte elements of numbered
// sets in blocks of its own memory pool: one CacheRangeObject (CRO) per cached range, kept per set
// in a splay tree and in a list, both ordered by the range's first element, and on the pool's
// least-recently-used list while it has data. Each CRO has its own ExtendingLockObject, so that a
// transaction can hold the range until it commits; a client's locked view of a range is a
// CacheTrackerObject (CTO). A subclass says how absent data is read and changed data written back,
// its sizes, name and the sets it takes.
//
// A client locks a range for its transaction (LockRange), makes its data present (LookupRange),
// reads or changes it through the view's window, writes it back (WriteRange) and ends the view
// (UnlockRange); LockAndLookupRange does the first two steps at once. A view whose write-back the
// journal took keeps its ranges for the transaction until it commits, and lives on while the journal
// pins its data; the memory pool evicts idle ranges, least recently used first, when it runs short.
//
// Ownership: a CRO belongs to its set while it is in the set's tree and list, and the tracker
// deletes it only with the tracker lock held, the range taken by nobody else. From the commit that
// pins a view until the spill that unpins it, the journal holds that view and, through it, each of
// its CROs: such a CRO must outlive the pin. So nothing deletes a pinned CRO: eviction passes it
// by (a pin holds a reference on its data), a change waits for the spill, and a whole set dropped
// under the journal (ClearSet, a disk leaving) only takes it out of the set and leaves it to the
// journal; the unpin that ends its last pin deletes it then.
//
// Concurrency: the tracker lock (mLock) guards the set containers, every tree and set list and the
// creation and deletion of CROs; the splay functions reshape a tree even on lookups, so they run only
// with it held exclusively. A CRO's lock guards its data; a store's counters change under the
// store's own short lock; the LRU list has its own lock, taken after the tracker lock. Lock order:
// the tracker lock, then range locks, then the LRU lock. A task never waits for a range another
// transaction holds while it holds the tracker lock: it undoes its attempt, queues on the range as
// it gives the tracker lock up (SyncOnCROAvailable) and starts over. No lock order between ranges
// is enforced: a transaction that locks several ranges must lock them in ascending order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <list>
#include <vector>

#include "util/DataWindow.h"
#include "util/ExtendingLockObject.h"
#include "util/LockObject.h"
#include "util/ObjectPool.h"
#include "util/PerfAccumulator.h"
#include "util/StatusCode.h"
#include "util/ThreadSafety.h"
#include "util/dList.h"

class DataStore;
class DiagnosticHandler;
class IOTracker;
class MemoryPool;
class CacheTrackerObject;

class CacheRangeTracker {
  public:
    class CacheRangeObject;

    // A range's children in its set's splay tree.
    class SplayNode {
      public:
        virtual ~SplayNode() = default;

        CacheRangeObject* mLeft = nullptr;
        CacheRangeObject* mRight = nullptr;
    };

    // One cached range [mRangeBase, mRangeBase + mRangeLen) of one set. Its data store holds the
    // stored range [mStoredBase, mStoredBase + mStoredLen), which contains the range: the pieces of a
    // split range share one store and differ only in their range.
    class CacheRangeObject : public SplayNode, public dNode, public ObjectPool<CacheRangeObject> {
      public:
        // The range's link on its pool's LRU list.
        class DL_CRO_NODE : public dNode {
          public:
            explicit DL_CRO_NODE(CacheRangeObject* cro) : mCRO(cro) {}

            CacheRangeObject* mCRO;  // the range the link belongs to
        };

        // A range [base, base + count) of the set whose list and tree root are given, without data,
        // or holding `store` (one more reference on it); off the LRU list, clean, creating
        // transaction 0, its lock free and named lockName. Neither in the tree nor in the list yet:
        // InsertIntoSet puts it there.
        CacheRangeObject(dList<CacheRangeObject>& setList, CacheRangeTracker* tracker,
                         CacheRangeObject*& root, MemoryPool* pool, uint64_t base, uint32_t count,
                         char const* lockName);
        CacheRangeObject(dList<CacheRangeObject>& setList, CacheRangeTracker* tracker,
                         CacheRangeObject*& root, MemoryPool* pool, uint64_t base, uint32_t count,
                         DataStore& store, char const* lockName);
        // The same range and data (one more store reference), set and creating transaction as
        // other, off the LRU list and unlinked, with a new free lock named lockName (other's lock's
        // name by default).
        CacheRangeObject(CacheRangeObject const& other, char const* lockName);
        CacheRangeObject(CacheRangeObject const& other);
        CacheRangeObject& operator=(CacheRangeObject const&) = delete;
        // Leaves the LRU list when on it and gives its store reference back. It must be out of its
        // tree and list already; waiters on its lock wake with LockHasBeenDeleted.
        ~CacheRangeObject() override;

        uint64_t GetRangeBase() const { return mRangeBase; }
        uint64_t GetRangeEnd() const { return mRangeBase + mRangeLen; }

        // Puts the range into its set's tree and, in order, its set list, recording its place; its
        // range must overlap none there (a fatal assertion otherwise). Takes it out of both again.
        // Both require the tracker lock held exclusively.
        void InsertIntoSet();
        void RemoveFromSet();

        // Pins and unpins the data (one store reference more or less; nothing without a store). The
        // unpin that ends the last pin of a range left out of its set (Discard) deletes it.
        void PreventEviction();
        void AllowEviction();
        // Ends a range that is out of its set already and that no task holds: deleted now, or,
        // while a pin is in force, taken off the LRU list and left to the unpin that ends the last
        // pin. True when it was deleted.
        bool Discard();
        // True without a store, or when nobody but the LRU list holds it.
        bool IsEvictable();
        // Whether a pin is in force: the journal holds the range's committed data, which is not on
        // the disk yet, so the cached copy is the newest; it must not be changed or freed.
        bool IsPinned() const { return (mEvictionPins.load() & ~kLeftToPins) != 0; }
        // One open journal reference to its changed data less.
        void MarkRangeClean();

        uint64_t mStoredBase;
        uint32_t mStoredLen;
        uint64_t mRangeBase;
        uint32_t mRangeLen;
        // Open journal references to changed data (0: clean); the journal changes it while the
        // pool's eviction reads it.
        std::atomic<uint32_t> mDirtyCount{0};
        DataStore* mStore = nullptr;  // null while nothing is cached
        DL_CRO_NODE mLRUNode{this};
        dList<CacheRangeObject>::iterator mSelf;  // its place in its set list, once inserted
        uint8_t mOnLRU = 0;
        MemoryPool* mMemPool;
        dList<CacheRangeObject>* mSetList;
        CacheRangeObject** mSplayRoot;  // its set's root slot
        CacheRangeTracker* mTracker;
        ExtendingLockObject mLock;
        uint32_t mCreatingTransID = 0;  // the transaction whose data it holds
        uint8_t mDeleted = 0;
        // Its data came from a failed read, or holds a change whose commit failed: the view that
        // read it keeps the blocks (a client may rebuild them and write them back), but no later
        // lookup takes them as cached data. Cleared by a successful write-back of the whole range
        // and when the data is dropped.
        uint8_t mDataNotValid = 0;
        // Pins in force (PreventEviction not yet matched by AllowEviction), with kLeftToPins once
        // Discard left the range to them; the journal's tasks change it concurrently. One word, so
        // that exactly one of Discard and the last unpin deletes the range.
        static constexpr uint32_t kLeftToPins = 0x80000000u;
        std::atomic<uint32_t> mEvictionPins{0};
    };

    // Room for a CRO lock name: the cache name and at most 64 more characters.
    static constexpr size_t kMaxCacheNameLength = 31;
    static constexpr size_t kSemNameSize = kMaxCacheNameLength + 64 + 1;

    // A cache whose tracker lock is named lockName, with a private pool named lockName + "MemPool"
    // of numBlocks blocks of blockSize bytes, or that pool inside the shared-data region
    // sharedRegion. No sets yet.
    CacheRangeTracker(char const* lockName, unsigned long numBlocks, unsigned long blockSize);
    CacheRangeTracker(char const* lockName, char const* sharedRegion, unsigned long numBlocks,
                      unsigned long blockSize);
    CacheRangeTracker(CacheRangeTracker const&) = delete;
    CacheRangeTracker& operator=(CacheRangeTracker const&) = delete;
    // Waits until no task holds any of its ranges, deletes them all, then its own pool.
    virtual ~CacheRangeTracker();

    // The subclass's statistics; the base keeps none.
    virtual void ClearStats();
    virtual void StatsShow(std::ostream& os, bool brief);
    // The cache's state for the console: its name, the id the next transaction gets, its pool and
    // LRU list, its sets; with full also every cached range, set by set. Takes no lock: meant for a
    // quiet system (or one stopped by a fatal assertion, whose task may hold the tracker lock).
    // Not checked for that reason.
    virtual void Dump(std::ostream& os, bool full) NO_THREAD_SAFETY_ANALYSIS;
    // Gives the CRO its stored range's data and puts it on the LRU list. The base takes fresh
    // blocks from the pool and reads nothing: Success.
    virtual StatusCode ReadRangeNotPresent(uint32_t set, CacheRangeObject& cro, IOTracker& iot, bool queued);
    // Writes [lba, lba + count) of the set from the view's window through the layer owning the
    // data, under iot. The base writes nothing: Success.
    virtual StatusCode WriteBackRange(uint32_t set, uint64_t lba, uint32_t count, CacheTrackerObject& cto,
                                      IOTracker& iot);
    virtual uint32_t GetElementSize();
    // Bytes of one pool block.
    virtual uint32_t GetBlockSize();
    // Success, or CACHE_InvalidRange when lba + count passes 2^64 - 1; the base takes every set.
    virtual StatusCode IsSetAndRangeValid(uint32_t set, uint64_t lba, uint32_t count);
    // CACHE_InvalidLength for count 0, else IsSetAndRangeValid's answer.
    StatusCode CheckRange(uint32_t set, uint64_t lba, uint32_t count);
    virtual char const* CacheName();
    // What a range of the set is named after (CacheName, unless the cache keeps sets whose ranges
    // are locked at other places in the lock order, which then need a lock class of their own).
    virtual char const* RangeName(uint32_t set);
    // Reported only: nothing consults the levels.
    virtual uint32_t CacheLockLevel();
    virtual uint32_t CacheSetLockLevel();
    // A lock the cache's reads take that writers hold, extended to their transactions, while they
    // lock its ranges; null (the base) when there is none. The check takes it shared before it
    // locks any range, so it never holds a range while it waits for that lock.
    virtual ExtendingLockObject* LockBeforeRanges();

    // The set's list, both set containers grown to hold it. Requires the tracker lock.
    dList<CacheRangeObject>* FindSet(uint32_t set) REQUIRES(mLock);
    // The set's tree root slot, the containers grown as FindSet grows them. Requires the tracker lock.
    CacheRangeObject*& SplayRoot(uint32_t set) REQUIRES(mLock);
    // A CRO of [lba, lba + count) of the set holding `store` (a reference of its own) or no data,
    // its lock named after the range and transID (and `kind`, RangeName's when null), inserted into
    // the set with transID as its creating transaction. Requires the tracker lock held exclusively.
    CacheRangeObject* MakeCRO(uint32_t set, uint64_t lba, uint32_t count, DataStore* store, uint32_t transID,
                              char const* kind = nullptr) REQUIRES(mLock);

    // ---- Locking and lookup ----
    //
    // Locks [lba, lba + count) of the set exclusively for iot and answers a new view of it in cto,
    // waiting as long as other transactions hold parts of it: Success, or (no view then)
    // CACHE_InvalidLength for count 0 or IsSetAndRangeValid's refusal. Uncached gaps get ranges
    // without data; with extend, a gap at the request's end reaches up to about extend elements
    // further, its end kept on a CAT chunk boundary (nothing is extended while no CAT is loaded).
    // The caller must not hold the tracker lock. A `kind` names the gaps' ranges in place of
    // RangeName, for ranges of a set that are locked at another place in the lock order than the
    // set's cached ones (a zone's stripe locks in the region metadata cache).
    StatusCode LockRange(uint32_t set, uint64_t lba, uint32_t count, CacheTrackerObject*& cto, IOTracker& iot,
                         uint32_t extend, char const* kind = nullptr) EXCLUDES(mLock);
    // One locking attempt, with the tracker lock held: LockRange's answers, or CACHE_LockInUse with
    // busy on the first range it could not take (its own takes undone, no view left, gap ranges made
    // left in the cache without data): the caller then calls SyncOnCROAvailable(busy) and tries
    // again. Shared takes plain shared holds of free ranges instead.
    StatusCode LockRangeHelper(uint32_t set, uint64_t lba, uint32_t count, CacheTrackerObject*& cto,
                               IOTracker& iot, dList<CacheRangeObject>::iterator& busy, bool shared,
                               uint32_t extend, char const* kind = nullptr) REQUIRES(mLock);
    // Gives up the tracker lock, which the caller holds, and waits until busy's range has been free
    // once or has been deleted. The caller starts its operation over.
    // Not checked inside: the range's lock is let go only when the range outlived the wait.
    void SyncOnCROAvailable(dList<CacheRangeObject>::iterator& busy) RELEASE(mLock) NO_THREAD_SAFETY_ANALYSIS;
    // Makes the locked view's data present, reading absent pieces (ReadRangeNotPresent; queued asks
    // the subclass to queue the reads), and builds its window; or, NoRead, gives absent pieces fresh
    // unread blocks, for a client that overwrites the whole view. The first read's failure; the
    // window then lacks the failed pieces. The caller must not hold the tracker lock.
    StatusCode LookupRange(CacheTrackerObject& cto, IOTracker& iot) EXCLUDES(mLock);
    StatusCode LookupRangeQueued(CacheTrackerObject& cto, IOTracker& iot);
    StatusCode LookupRangeNoRead(CacheTrackerObject& cto, IOTracker& iot);
    StatusCode LookupRangeInternal(CacheTrackerObject& cto, bool noRead, bool queued, IOTracker& iot);
    // LockRange and then LookupRange (LookupRangeNoRead): LockRange's answers, or the lookup's
    // failure, the view then unlocked again and cto null.
    StatusCode LockAndLookupRange(uint32_t set, uint64_t lba, uint32_t count, CacheTrackerObject*& cto,
                                  IOTracker& iot, uint32_t extend);
    StatusCode LockAndLookupRangeNoRead(uint32_t set, uint64_t lba, uint32_t count, CacheTrackerObject*& cto,
                                        IOTracker& iot, uint32_t extend);
    // LockAndLookupRange with LockBeforeRanges held shared for iot while the range is taken and
    // made present (a lookup that misses reads under it), but never while the call waits for a
    // range another transaction holds: that holder may itself wait for the lock behind a queued
    // writer. The caller holds no plain hold of that lock.
    StatusCode LockAndLookupRangeBefore(uint32_t set, uint64_t lba, uint32_t count, CacheTrackerObject*& cto,
                                        IOTracker& iot) EXCLUDES(mLock);

    // ---- Update, write-back and eviction ----
    //
    // Enters store as the cached data of [lba, lba + count), replacing what was cached there, and
    // takes over one of the caller's references on it. The transaction gets a new id first, so its
    // data is younger than everything cached: it must hold no range and no open journal set (a
    // fatal assertion otherwise). Waits for ranges other transactions hold. Success, or as
    // LockRange refuses a range.
    StatusCode AddRange(uint32_t set, uint64_t lba, uint32_t count, DataStore& store, IOTracker& iot);
    // Drops the cached data of [lba, lba + count) that iot is not older than (younger data stays),
    // so that the next lookup reads it. Waits for ranges other transactions hold; a range whose
    // committed data the journal still holds is dropped only once the journal has spilled it to the
    // disk, so the caller must not hold the journal's flush lock ("rJ2Flush"). A range changed in
    // iot's own open journal set, or held by another open view of iot, is a fatal assertion.
    // Success, or as LockRange refuses a range.
    StatusCode InvalidateRange(uint32_t set, uint64_t lba, uint32_t count, IOTracker& iot);
    // The surgery of both, with the tracker lock held; it names the first range that overlaps
    // [lba, lba + count). Ranges iot is not older than are cut back, split, trimmed or deleted so
    // that none overlaps the range, then (add) a new range over it holding store goes in. Success,
    // or CACHE_LockInUse with it on a range it may not change yet, keeping the changes made so far:
    // one another transaction holds, or one the journal still pins.
    StatusCode ModifyRange(uint32_t set, CacheRangeObject*& root, uint64_t lba, uint32_t count,
                           dList<CacheRangeObject>::iterator& it, DataStore& store, bool add, IOTracker& iot)
        REQUIRES(mLock);
    // Writes the view back through the subclass (WriteBackRange); on failure drops the view's
    // cached data (ClearCTO), so that later lookups read it again; on success the view's ranges hold
    // valid data again. The write-back's status.
    StatusCode WriteRange(CacheTrackerObject& cto, IOTracker& iot);
    // Empties the view's window and drops the data of its idle ranges; a range still pinned keeps its
    // data (with a console line). The ranges stay in the cache.
    void ClearCTO(CacheTrackerObject& cto);
    // Ends a view. A view with journalled changes lives on for the journal and its changed ranges stay
    // held for the transaction until it commits; any other view is deleted.
    void UnlockRange(CacheTrackerObject& cto);
    // Deletes every range of the set, 20 at a time with a tick's pause between passes, waiting for
    // ranges in use; a range the journal still pins leaves the set at once and goes with its last
    // unpin (Discard). Requires that no view of the set is open and none of its changes waits in an
    // open journal set. The caller must not hold the tracker lock.
    void ClearSet(uint32_t set) EXCLUDES(mLock);
    // Deletes every range of every set, and the sets; as ClearSet requires. The flag is not used.
    void Flush(bool);

    // Gives the range fresh, unread pool blocks for its stored range and lists it on the LRU list.
    // The caller must not hold the tracker lock (the pool may evict).
    void GiveFreshBlocks(CacheRangeObject& cro) EXCLUDES(mLock);
    // GiveFreshBlocks in two steps, for a subclass that fills the blocks before the range holds
    // them: a new store of unread blocks for the range's stored range (the caller holds its
    // reference; the caller must not hold the tracker lock), and the store made the range's data
    // (taking over that reference) with the range listed on the LRU list.
    DataStore* FreshBlocks(CacheRangeObject const& cro);
    void AttachData(CacheRangeObject& cro, DataStore* store);
    // AttachData for blocks a failed read left: the range keeps them for the reading view but is
    // marked not valid (mDataNotValid).
    void AttachFailedData(CacheRangeObject& cro, DataStore* store);
    // Takes the range off the LRU list and drops its data; the range stays, without data.
    static void DropData(CacheRangeObject& cro);

    // Writes the name of a CRO lock into buf (kSemNameSize bytes): the cache name, the set, the first
    // and last element and the transaction id.
    void buildSemName(char* buf, uint32_t set, uint64_t lba, uint32_t count, uint32_t transID,
                      char const* kind = nullptr);

    // Compare X = [a, b) with Y = [c, d): 0 when they overlap, -1 when X starts after Y, else 1.
    // CheckRangesOverlap is inclusive at d (pass Y's last element to test for a shared element);
    // CheckRangesOverlap2 is the exact half-open test.
    static int CheckRangesOverlap(uint64_t a, uint64_t b, uint64_t c, uint64_t d);
    static int CheckRangesOverlap2(uint64_t a, uint64_t b, uint64_t c, uint64_t d);

    // Fatal unless the set's list is in ascending order. Requires the tracker lock.
    void ValidateSet(uint32_t set) REQUIRES(mLock);

    // ---- Diagnostics ----
    //
    // Compares every clean cached range with a fresh read through ReadRangeNotPresent, set by set,
    // and prints what it finds ("Checking Set N", a line per range; in detail when verbose): Success,
    // the first failed read (the rest of that set is not checked), or CLT_CachedDataNotConsistent.
    // A range held by any task (every range while locking is bypassed) is skipped, not waited for;
    // so is a changed one the disk does not have yet (dirty, or pinned by the journal). The caller
    // must not hold the tracker lock (the reads may evict).
    StatusCode internalConsistencyCheck(std::ostream& out, bool verbose);
    // For a client's own check of what a set caches. Whether the set holds any range (no lock held
    // between this and a walk: the answer may be stale).
    bool SetHoldsRanges(uint32_t set);
    // What a walk shows of one clean range: its first element and count, and its cached bytes.
    using CleanRangeVisitor =
        std::function<bool(uint64_t first, uint32_t count, std::vector<unsigned char> const& cached)>;
    // Walks the set's ranges in order, waiting for none: a range some task holds (every range while
    // locking is bypassed) or without valid data ends the walk; a changed one the disk does not have
    // yet (dirty, or pinned by the journal) is skipped. Each clean range is held for iot while visit
    // runs without the tracker lock; visit answers whether the walk goes on. The caller must not hold
    // the tracker lock.
    void WalkCleanRanges(uint32_t set, IOTracker& iot, CleanRangeVisitor const& visit);
    // Prints [lba, lba + count) of the set as cached, byte by byte, reading what is absent; with
    // fromDisk the cached data is dropped first (InvalidateRange, which waits for the journal to
    // spill what it still holds), so all of it is read afresh. The range is locked for iot, which
    // the caller commits. The lookup's status; a failure prints "read failed : status code " and it.
    // The caller bounds count: the data must fit in the cache's pool.
    StatusCode dumpSectors(unsigned long set, unsigned long long lba, unsigned long count, IOTracker& iot,
                           bool fromDisk, std::ostream& out);
    // The timings of all range caches, each under its heading (without graphs when brief); with
    // reset they are cleared instead and nothing is printed. No lock: figures read in flight.
    static void PerfInfo(std::ostream& out, bool brief, bool reset);

    MemoryPool* mMemPool;
    LockObject mLock;
    uint8_t mOwnsMemPool;
    std::deque<dList<CacheRangeObject>> mSets GUARDED_BY(mLock);
    std::deque<CacheRangeObject*> mSplayRoots GUARDED_BY(mLock);

    // Timings of the range operations, printed by the caches' performance report.
    static inline PerfAccumulator mLookupPerf;
    static inline PerfAccumulator mLockMultiplePerf;
    static inline PerfAccumulator mLockPerf;
    static inline PerfAccumulator mUnlockPerf;
    static inline PerfAccumulator mAddPerf;
    static inline PerfAccumulator mInvalidatePerf;

    static constexpr unsigned kClearSetPass = 20;  // ranges ClearSet deletes between pauses

  protected:
    // After a successful write-back: the view's whole ranges hold valid data.
    static void markWritten(CacheTrackerObject& cto);

  private:
    CacheRangeTracker(char const* lockName, MemoryPool* pool);
    // Takes every CRO lock of the set, or none; false, with busy on it, when one is held. Not
    // checked inside: how many range locks it holds is known at run time only.
    bool lockWholeSet(dList<CacheRangeObject>& set, dList<CacheRangeObject>::iterator& busy)
        REQUIRES(mLock) NO_THREAD_SAFETY_ANALYSIS;
    // Deletes every range, set by set; the tracker lock is held on entry and on return.
    void deleteEveryRange() REQUIRES(mLock);
    // A range without data for [start, end) of the set, made for iot. Tracker lock held.
    CacheRangeObject* makeGap(uint32_t set, uint64_t start, uint64_t end, IOTracker& iot, char const* kind)
        REQUIRES(mLock);
    // The end of the gap ending a request [.., reqEnd) that extends to `end`.
    static uint64_t extendedGapEnd(uint64_t reqEnd, uint64_t end, uint32_t chunk);
    StatusCode lockAndLookup(uint32_t set, uint64_t lba, uint32_t count, CacheTrackerObject*& cto,
                             IOTracker& iot, uint32_t extend, bool noRead);
    StatusCode changeRange(uint32_t set, uint64_t lba, uint32_t count, DataStore* store, IOTracker& iot);
    // Fatal unless iot holds nothing a new id would orphan: no range, no open journal set.
    static void mayRenumber(IOTracker& iot);
    // The first range the change of [lba, end) meets (exact or, inclusive, touching at its end).
    CacheRangeObject* firstMet(uint32_t set, uint64_t lba, uint64_t end, bool inclusive) REQUIRES(mLock);
    // Takes the range for a change by iot: false when another transaction holds it, or when it is to
    // be changed (changes) while pinned.
    bool takeForChange(CacheRangeObject& cro, IOTracker& iot, bool changes);
    void splitAround(uint32_t set, CacheRangeObject& cro, uint64_t lba, uint32_t count, IOTracker& iot);
    // Deletes a range the change took; iot must hold it for this change alone.
    void deleteTaken(CacheRangeObject& cro, IOTracker& iot);
    // Compares one clean range that no task holds with a fresh read of its stored range into a
    // scratch range, held for iot meanwhile; the tracker lock is held on entry and on return and
    // given up in between. Success, the read's failure or CLT_CachedDataNotConsistent. Not checked
    // inside: the ranges' holds belong to iot, past the step.
    StatusCode checkRange(uint32_t set, CacheRangeObject& cro, IOTracker& iot, std::ostream& out,
                          bool verbose) REQUIRES(mLock) NO_THREAD_SAFETY_ANALYSIS;
    // After ModifyRange met a range it may not change yet: gives up the tracker lock and waits (the
    // journal asked to spill a pinned range; a tick passes from the second such wait on).
    void waitForChange(dList<CacheRangeObject>::iterator& it, unsigned& spills) RELEASE(mLock);
};

// A client's locked view of [mRangeBase, mRangeBase + mLen) of one set: the view's CROs in element
// order, each locked for mIOTracker, and the view's data in mWindow. It belongs to the task that
// locked it; the journal keeps it alive while it pins the view's data.
class CacheTrackerObject : public ObjectPool<CacheTrackerObject> {
  public:
    CacheTrackerObject(uint32_t set, uint64_t lba, uint32_t count, IOTracker& iot);
    CacheTrackerObject(CacheTrackerObject const&) = delete;
    CacheTrackerObject& operator=(CacheTrackerObject const&) = delete;
    // Releases the holds it still lists (ClearCleanCROs), marks the view deleted and forgets them.
    virtual ~CacheTrackerObject();

    // Appends a range locked for the view.
    void AddRange(CacheRangeTracker::CacheRangeObject& cro);
    // Ends the view's holds that carry no journalled change: a range without data that no other view
    // of the transaction holds is deleted (under its cache's tracker lock, taken unless the calling
    // task holds it), any other has its hold for the transaction undone. A range with a change in
    // the transaction's open set stays held for the transaction, and listed while the view is dirty.
    // True when the view is not dirty (the caller may delete it). Neither is checked inside: they
    // end holds the view took in earlier steps, and take the tracker lock only when not held.
    bool ClearCleanCROs() NO_THREAD_SAFETY_ANALYSIS;
    // Abandons a locking attempt: undoes every hold taken for the view and deletes it.
    void DeleteCTO() NO_THREAD_SAFETY_ANALYSIS;
    // True when every range of the view is evictable (an empty view too).
    bool AllEvictable();

    // The journal's operations on the view. MarkRangeDirty: the journal took a change of it into a
    // transaction's set (one more journal reference on each CRO). MarkRangeClean: it committed the
    // change. PreventEviction pins each CRO's data; AllowEviction unpins it, and the unpin that
    // matches the last pin deletes the view.
    void MarkRangeDirty();
    void MarkRangeClean();
    void PreventEviction();
    void AllowEviction();
    // The view's change reached no journal (its commit failed): no later lookup takes its ranges'
    // data as cached, they are read again.
    void MarkDataNotValid();

    DataWindow mWindow;
    std::list<CacheRangeTracker::CacheRangeObject*> mCROs;
    uint64_t mRangeBase;
    uint32_t mLen;
    uint32_t mSet;
    IOTracker* mIOTracker;
    // Outstanding pins taken through the view; the journal's tasks change it concurrently.
    std::atomic<uint32_t> mEvictionLocks{0};
    uint8_t mDirty = 0;
    uint8_t mDeleted = 0;
    uint8_t mShared = 0;
};

// The range caches' diagnostics, with which their operations in flight register.
extern DiagnosticHandler CacheManagerDiagnosticsHandler;

// The set's splay tree, reached through its root slot; every function requires the tracker lock
// held exclusively.
//
// Brings the range holding key (a zero-length range at key when keyEnd is key) or, when none holds
// it, a neighbour of key to the root, and answers the new root (null for an empty tree).
CacheRangeTracker::CacheRangeObject* findAndSplay(CacheRangeTracker::CacheRangeObject*& root, uint64_t key,
                                                  uint64_t keyEnd);
// Makes cro the root of the tree; a range overlapping one already there is traced and fatal.
void insertAfterSplay(CacheRangeTracker::CacheRangeObject*& root, CacheRangeTracker::CacheRangeObject* cro);
// Unlinks the range [base, end) from the tree, leaving its list and itself alone; a tree without a
// range of that base or end is traced and fatal.
void eraseAndSplay(CacheRangeTracker::CacheRangeObject*& root, uint64_t base, uint64_t end);
// Prints the tree below node, one line per visit.
void displaySplay(std::ostream& os, CacheRangeTracker::CacheRangeObject* node, int depth);

std::ostream& operator<<(std::ostream& os, CacheTrackerObject& cto);
std::ostream& operator<<(std::ostream& os, CacheRangeTracker::CacheRangeObject& cro);
