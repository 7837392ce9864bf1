// The allocation-block update bitmap (Abub) of one host volume, identified by LUN and partition: a
// flag per piece of the volume's allocation map, set when the host has rewritten that piece since
// the cluster scavenger last examined it. The host write monitor sets flags as writes to the map
// finish; the scavenger picks the segment with the most set flags, takes the next set flag, reads the
// map blocks behind it and clears it (BlocksAreDone). Every change is written at once to the
// bitmap's area in the scavenger store, so pending work survives a restart. The kinds (Cabub.h,
// Fcub.h, Ebub.h) say how many map blocks a flag covers and where they lie; the container
// (AbubContainer.h) creates, finds, renumbers and removes bitmaps.
//
// Store image: `capacity` store blocks from `location`; store block k holds flags 4096k to
// 4096k + 4095 as 128 little-endian u32 words, least significant bit first. A bitmap writes only
// inside the area the store gave it (`location`, `area blocks`): one whose placement failed keeps
// its flags in memory only, and flags past a smaller area (a failed extension) likewise.
//
// Concurrency: each bitmap has its own extending lock "eAbubLock<lun>:<partition>", taken after the
// container's lock. Every user holds the container's lock: the host write monitor and the scavenger
// exclusively, extended to their transaction; the console, the diagnostics and the scavenger's count
// copy shared. The flags, the counts and the store area are the bitmap lock's (GUARDED_BY): under the
// container's exclusive hold before the bitmap has its first map (FreshLock takes the lock then, which
// waits for nothing), under the bitmap's lock afterwards. The one exception is RemoveAbub, which
// frees the area under the container's exclusive hold alone (see there). The partition number and
// the kinds' map change only under the container's exclusive hold (and the bitmap's lock once it
// has a map), and are read under the container's lock in any mode: the analysis cannot name that
// lock here, so those fields are not annotated. FlagUpdatesAtLbaRange, ClearAllFlags, Remap, a newly
// placed Initialise and the kinds' map updates hold the bitmap's lock extended to the caller's
// transaction, until it commits; LockAndGetNumUpdatesInSegments and the diagnostics' Dump hold it
// shared. The scavenger holds LockExtending around its step, out of the analysis' sight:
// GetNextSetFlag, GetNextFlag and BlocksAreDone check at their top that the caller holds it (a
// fatal assertion otherwise). Every store write marks the caller's transaction read-write first.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "hostfs/VolumeUpdateBitmap.h"
#include "snoop/OnDiskMetaStore.h"
#include "util/ExposedBoolVector.h"
#include "util/ExtendingLockObject.h"
#include "util/LbaRange.h"
#include "util/StatusCode.h"
#include "util/ThreadSafety.h"

class ClusterScavenger;
class IOTracker;

// The number of set flags in each segment of 8192 flags of one bitmap, so that the scavenger can
// choose where to work without walking the bitmap. Owned by its Abub, under the Abub's lock.
class BitmapActivityTracker {
  public:
    static constexpr unsigned int kBitsInSegment = 8192;

    // No flags, no counts.
    BitmapActivityTracker() = default;

    // Resizes the counts to the segments of n flags (new ones 0, those past the end dropped).
    void SetNumBitsInBitmap(unsigned int n);
    unsigned int GetNumBitsInBitmap() const { return mNumBits; }
    // Adds or subtracts n at the flag's segment.
    void Increment(unsigned int bit, unsigned int n) { mCounts[GetSegment(bit)] += n; }
    void Decrement(unsigned int bit, unsigned int n) { mCounts[GetSegment(bit)] -= n; }
    // Every segment full (the last one holds the remainder), or every count 0.
    void SetToMax();
    void Clear();
    unsigned int GetSegment(unsigned int bit) const { return bit / kBitsInSegment; }
    unsigned int GetNumSegments(unsigned int bits) const {
        return unsigned(((unsigned long long)bits + kBitsInSegment - 1) / kBitsInSegment);
    }
    void SetSegmentCount(unsigned int segment, unsigned int count) { mCounts[segment] = count; }
    std::vector<unsigned int> const& GetCounts() const { return mCounts; }

    // "blocks in bitmap " N, then " segment pop counters " and each count followed by a blank.
    friend std::ostream& operator<<(std::ostream& out, BitmapActivityTracker const& tracker);

  private:
    uint32_t mNumBits = 0;
    std::vector<unsigned int> mCounts;
};

// Each count in decimal followed by a blank.
std::ostream& operator<<(std::ostream& out, std::vector<unsigned int> const& counts);

class Abub : public VolumeUpdateBitmap {
  public:
    static constexpr unsigned int kBitsInSegment = BitmapActivityTracker::kBitsInSegment;
    static constexpr unsigned int kBitsInStoreBlock = 4096;
    static constexpr unsigned int kWordsInStoreBlock = kBitsInStoreBlock / 32;
    // The most flags one bitmap keeps: as many as the bitmap area of a whole store holds. A larger
    // map (host metadata can claim one) is followed over its first pieces only.
    static constexpr unsigned int kMaxFlags =
        unsigned(OnDiskStore::kEntryBytes / OnDiskIndex::kBlockSize - OnDiskIndex::kFirstAbub) *
        kBitsInStoreBlock;
    // The location of a bitmap the store holds no area for.
    static constexpr uint32_t kNoLocation = 0xFFFFFFFF;

    // Initialise's answers.
    static constexpr int kLoaded = 0;
    static constexpr int kPlaced = 1;
    static constexpr int kPlacedAllSet = 2;

    // Releases the memory and the lock; never touches the store.
    virtual ~Abub() = default;
    Abub(Abub const&) = delete;
    Abub& operator=(Abub const&) = delete;

    // Sets the flags of the map blocks in the LUN LBA range (the part of a finished host write that
    // falls on the map), under the bitmap's lock extended to the transaction; when any was newly set,
    // writes their store blocks and wakes the scavenger. Blocks outside the map set nothing.
    virtual void FlagUpdatesAtLbaRange(LbaRange const& range, IOTracker& iot);
    // The next set flag of the segment at or after bitOffset (below 8192), up to the segment's or
    // the bitmap's end: true with its offset in the segment, the LUN LBA of its map block and 1
    // block; false at the end (lba and numBlocks untouched, foundBitOffset at the end's offset).
    // This and the next two: the caller holds the bitmap's lock (checked).
    virtual bool GetNextSetFlag(unsigned int segment, unsigned int bitOffset, unsigned int& foundBitOffset,
                                unsigned long long& lba, unsigned long& numBlocks);
    // The map block of the flag after (segment, bitOffset), set or not, across segments: false when
    // that flag is the bitmap's last.
    virtual bool GetNextFlag(unsigned int segment, unsigned int bitOffset, unsigned long long& lba,
                             unsigned long& numBlocks) const;
    // The scavenger has examined the range: unless it skipped clusters, the flag of the range's
    // first block is cleared and written, and the transaction committed.
    virtual void BlocksAreDone(LbaRange const& range, bool skipped, IOTracker& iot);
    // "object type", the tracker and the bitmap.
    virtual void Dump(std::ostream& out) const REQUIRES_SHARED(Lock());

    // The kind's geometry. Offsets in range count the map's blocks in map order.
    virtual unsigned long Bit2Block(unsigned int bit) const = 0;
    virtual unsigned int Block2Bit(unsigned long const& offset) const = 0;
    virtual unsigned long NumBits2NumBlocks(unsigned int bits) const = 0;
    virtual unsigned long NumBlocks2NumBits(unsigned long const& blocks) const = 0;
    virtual unsigned long long GetLbaFromOffsetInRange(unsigned long const& offset) const = 0;
    virtual unsigned int GetOffsetInRangeFromLba(unsigned long long const& lba) const = 0;
    virtual unsigned long GetNumBlocksInRange() const = 0;
    virtual std::string GetSubTypeStr() const = 0;

    // "eAbubLock%lu:%u".
    std::string GetLockName(unsigned long lun, unsigned int partition) const;

    // Binds the bitmap, already sized, to its store area: kLoaded when the store held it (read
    // back, counts recomputed); kPlaced when an area was newly placed (all flags set when setAll,
    // else written clear), or when placement failed (traced; the bitmap then lives in memory
    // only); kPlacedAllSet when newly placed while the host write monitor loads the pack, every flag
    // set because the store may have lost the bitmap. Called once, by the container.
    int Initialise(bool setAll, IOTracker& iot);

    // The lock of a bitmap the container is still setting up (its first map, its load), held plain
    // for a scope. No other task can hold it yet, so the take waits for nothing and orders nothing:
    // the transaction may hold the store's index lock, which otherwise comes after it.
    class SCOPED_CAPABILITY FreshLock {
      public:
        explicit FreshLock(Abub& abub) ACQUIRE(abub.Lock());
        ~FreshLock() RELEASE();
        FreshLock(FreshLock const&) = delete;
        FreshLock& operator=(FreshLock const&) = delete;

      private:
        ExtendingLockObject& mLock;
    };

    // 2 when this call set the flag, 1 when it was set already; the flag must exist. No store
    // write.
    unsigned int SetFlag(unsigned int bit) REQUIRES(mLock);
    void ClearFlag(unsigned int bit) REQUIRES(mLock);
    // Every flag set, the whole bitmap written and the scavenger woken; the caller holds the
    // bitmap's lock.
    void SetAllFlags(IOTracker& iot) REQUIRES(mLock);
    // Every flag clear and the whole bitmap written, under the bitmap's lock extended.
    void ClearAllFlags(IOTracker& iot);
    // Writes the store blocks holding flags [firstBit, firstBit + numBits) that lie in the area:
    // the store's status; CS_OnDiskMetadataOutOfSpace, after writing what the area holds, when some
    // of them have no store block (nothing written without an area).
    StatusCode WriteToDisk(unsigned int firstBit, unsigned int numBits, IOTracker& iot) REQUIRES(mLock);

    // Store blocks the bitmap's storage fills: reserved words x 32 / 4096.
    unsigned int GetCapacityOfMapInBlocks() const REQUIRES_SHARED(mLock);
    // Bring the number of flags to the map's (flags cut are lost, new ones clear); ExtendBitmap
    // also reserves storage for whole store blocks, ShrinkBitmap keeps the capacity.
    void ExtendBitmap() REQUIRES(mLock);
    void ShrinkBitmap() REQUIRES(mLock);

    // Gives the bitmap another partition number in memory and in the store, under its lock extended;
    // a store failure keeps the old number (traced). The lock's name stays.
    void Remap(unsigned int newPartition, IOTracker& iot);

    void LockExtending(IOTracker& iot);
    void LockReleaseExtending();
    // A copy of the per-segment counts, taken under a shared hold.
    void LockAndGetNumUpdatesInSegments(std::vector<unsigned int>& counts) const;

    unsigned long GetLun() const { return mLun; }
    unsigned int GetPartition() const { return mPartition; }
    unsigned int GetNumBits() const REQUIRES_SHARED(mLock) { return mBitmap.size(); }
    bool IsFlagSet(unsigned int bit) const REQUIRES_SHARED(mLock) {
        return bit < mBitmap.size() && mBitmap.test(bit);
    }
    // The area's first block relative to the store's start, kNoLocation without an area, and its
    // length in blocks.
    uint32_t GetLocation() const REQUIRES_SHARED(mLock) { return mLocation; }
    uint32_t GetNumAreaBlocks() const REQUIRES_SHARED(mLock) { return mAreaBlocks; }
    // The bitmap no longer has a store area (the container freed it).
    void ForgetArea() REQUIRES(mLock);

    // The bitmap's own lock.
    ExtendingLockObject& Lock() const RETURN_CAPABILITY(mLock) { return mLock; }

  protected:
    // No flags, no location; only the kinds construct bitmaps.
    Abub(unsigned long lun, unsigned int partition);

    // The flags [first, last] that the LUN LBA range covers within the map and the bitmap; false
    // when it covers none.
    bool FlagsOfRange(LbaRange const& range, unsigned int& first, unsigned int& last) const
        REQUIRES_SHARED(mLock);
    // Clears the flag of the block at lba (when it is in the map), writes it and commits.
    void ClearAndCommit(unsigned long long lba, IOTracker& iot) REQUIRES(mLock);
    // Gives the store area room for the capacity when it has an area and less room; new blocks of
    // an area extended in place are written. A failure is traced with the kind's name ("bbub" or
    // "ebub") and keeps the area the store left.
    void GrowArea(char const* kind, IOTracker& iot) REQUIRES(mLock);

  private:
    // The flag count of `blocks` map blocks, at most kMaxFlags (traced when cut).
    unsigned int flagsOf(unsigned long blocks) const;
    // ExtendBitmap's and ShrinkBitmap's common steps; a cut recounts the last segment.
    void resizeFlags(unsigned int bits) REQUIRES(mLock);
    void recountSegment(unsigned int segment) REQUIRES(mLock);
    // Initialise's two paths.
    int load(IOTracker& iot);
    int place(bool setAll, IOTracker& iot);

    ExposedBoolVector mBitmap GUARDED_BY(mLock);
    BitmapActivityTracker mTracker GUARDED_BY(mLock);
    mutable ExtendingLockObject mLock;
    ClusterScavenger* const mScavenger;
    uint32_t const mLun;
    // Remap changes it under the container's exclusive hold and the bitmap's lock; every reader
    // holds the container's lock.
    uint32_t mPartition;
    OnDiskStore* const mStore;
    uint32_t mLocation GUARDED_BY(mLock) = kNoLocation;
    uint32_t mAreaBlocks GUARDED_BY(mLock) = 0;
};
