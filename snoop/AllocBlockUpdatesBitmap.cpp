#include "snoop/AllocBlockUpdatesBitmap.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>

#include "platform/LockOrder.h"
#include "services/IOTracker.h"
#include "snoop/BitmapBlockUpdatesMonitor.h"
#include "snoop/ClusterScavenger.h"
#include "snoop/CsTraceLine.h"
#include "util/Assert.h"
#include "util/StreamFormatGuard.h"

namespace {

constexpr unsigned int kBitsInStoreBlock = Abub::kBitsInStoreBlock;

// Flags rounded up to whole store blocks.
uint64_t wholeBlocksOfBits(uint64_t bits) {
    return (bits + kBitsInStoreBlock - 1) / kBitsInStoreBlock * kBitsInStoreBlock;
}

}  // namespace

// ---- BitmapActivityTracker

void BitmapActivityTracker::SetNumBitsInBitmap(unsigned int n) {
    if (n != mNumBits) {
        mCounts.resize(GetNumSegments(n), 0);
        mNumBits = n;
    }
}

void BitmapActivityTracker::SetToMax() {
    std::fill(mCounts.begin(), mCounts.end(), kBitsInSegment);
    if (!mCounts.empty() && mNumBits % kBitsInSegment != 0) {
        mCounts.back() = mNumBits % kBitsInSegment;
    }
}

void BitmapActivityTracker::Clear() {
    std::fill(mCounts.begin(), mCounts.end(), 0);
}

std::ostream& operator<<(std::ostream& out, std::vector<unsigned int> const& counts) {
    StreamFormatGuard keep(out);
    out << std::dec;
    for (unsigned int count : counts) {
        out << count << " ";
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, BitmapActivityTracker const& tracker) {
    StreamFormatGuard keep(out);
    return out << std::dec << "blocks in bitmap " << tracker.mNumBits << "\n"
               << " segment pop counters " << tracker.mCounts << "\n";
}

// ---- Abub: construction and geometry

Abub::Abub(unsigned long lun, unsigned int partition)
    : mLock(GetLockName(lun, partition).c_str()),
      mScavenger(ClusterScavenger::GetInstance()),
      mLun(uint32_t(lun)),
      mPartition(partition),
      mStore(OnDiskStore::GetInstance()) {}

std::string Abub::GetLockName(unsigned long lun, unsigned int partition) const {
    char name[40];
    std::snprintf(name, sizeof name, "eAbubLock%lu:%u", lun, partition);
    return name;
}

unsigned int Abub::GetCapacityOfMapInBlocks() const {
    unsigned int const blocks = unsigned(uint64_t(mBitmap.capacity()) * 32 / kBitsInStoreBlock);
    csTraceLine(csTraceVrbhFlow, "GetCapacityOfMapInBlocks", " num bits ", mBitmap.size(), " bits in block ",
                kBitsInStoreBlock, " num blocks ", blocks);
    return blocks;
}

unsigned int Abub::flagsOf(unsigned long blocks) const {
    unsigned long const bits = NumBlocks2NumBits(blocks);
    if (bits > kMaxFlags) {
        csTraceLine(csTraceAllError, "abub lun ", mLun, " partition ", mPartition, ": a map of ", blocks,
                    " blocks needs ", bits, " bits; only the first ", kMaxFlags, " are kept");
        return kMaxFlags;
    }
    return unsigned(bits);
}

void Abub::ExtendBitmap() {
    unsigned long const blocks = GetNumBlocksInRange();
    unsigned int const bits = flagsOf(blocks);
    uint64_t const capacityBits = wholeBlocksOfBits(bits);
    csTraceLine(csTraceVrbmFlow, "abub add: now ", blocks, " blocks, so size ", bits, " bits (", bits / 8,
                " bytes) capacity ", capacityBits, " bits (", capacityBits / 8, " bytes)");
    mBitmap.reserve(uint32_t(capacityBits));
    resizeFlags(bits);
}

void Abub::ShrinkBitmap() {
    resizeFlags(flagsOf(GetNumBlocksInRange()));
}

// Cutting flags recounts the segment that now ends the bitmap: its count may have held some of them.
void Abub::resizeFlags(unsigned int bits) {
    unsigned int const before = mBitmap.size();
    mBitmap.resize(bits);
    mTracker.SetNumBitsInBitmap(bits);
    if (bits < before && bits != 0) {
        recountSegment(mTracker.GetNumSegments(bits) - 1);
    }
}

void Abub::recountSegment(unsigned int segment) {
    uint64_t const first = uint64_t(segment) * kBitsInSegment;
    uint64_t const end = std::min<uint64_t>(first + kBitsInSegment, mBitmap.size());
    mTracker.SetSegmentCount(segment, mBitmap.count(uint32_t(first), uint32_t(end)));
}

// ---- Initialise

Abub::FreshLock::FreshLock(Abub& abub) : mLock(abub.mLock) {
    {
        lockorder::Unordered fresh;
        // Only a lock being destroyed refuses, and the caller keeps the bitmap alive.
        (void)mLock.LockExclusive();
    }
    taskSafe();
}

Abub::FreshLock::~FreshLock() {
    mLock.LockRelease();
    taskUnsafe();
}

int Abub::Initialise(bool setAll, IOTracker& iot) {
    if (mStore->GetIndex().AbubIsInUse(mLun, mPartition)) {
        csTraceLine(csTraceVrbmFlow, "Initialise", " abub found on disk for lun ", mLun, " partition ",
                    mPartition);
        return load(iot);
    }
    csTraceLine(csTraceVrbmFlow, "Initialise", " abub not found on disk for lun ", mLun, " partition ",
                mPartition);
    return place(setAll, iot);
}

// The stored blocks read back, as many as both the area and the storage hold; an area smaller than
// the map needs is extended, so that every flag has its store block again.
int Abub::load(IOTracker& iot) {
    unsigned long offset = 0;
    unsigned long blocks = 0;
    (void)mStore->GetLocationOfAbub(mLun, mPartition, offset, blocks);  // in use, so found
    // Loaded as it is made, as in place().
    FreshLock hold(*this);
    mLocation = uint32_t(offset);
    mAreaBlocks = uint32_t(blocks);
    unsigned long const capacity = GetCapacityOfMapInBlocks();
    unsigned long const toRead = std::min(capacity, blocks);
    StatusCode const status =
        toRead == 0 ? StatusCode::Success
                    : mStore->ReadAbubFromStore(mLun, mPartition, mLocation, mBitmap.data(), toRead, iot);
    if (status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "error reading abub from disk at lun ", mLun, " partition ", mPartition,
                    " : code ", status);
        mBitmap.clearAll();  // what the counts (all 0) say
        return kLoaded;
    }
    mBitmap.clearTail();
    unsigned int const segments = mTracker.GetNumSegments(mBitmap.size());
    csTraceLine(csTraceVrbmFlow, "abub has ", segments, " segments and ", mBitmap.size(), " bits");
    for (unsigned int s = 0; s < segments; ++s) {
        recountSegment(s);
    }
    if (capacity > blocks) {
        GrowArea("abub", iot);
    }
    return kLoaded;
}

int Abub::place(bool setAll, IOTracker& iot) {
    iot.setReadWrite();
    // A bitmap is placed as it is made, so no other task can hold its lock yet: the take waits for
    // nothing and orders nothing, also under the store's index lock from earlier in the transaction.
    std::optional<lockorder::Unordered> fresh(std::in_place);
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mLock, iot);
    fresh.reset();
    unsigned long const capacity = GetCapacityOfMapInBlocks();
    unsigned long offset = 0;
    StatusCode const status = mStore->AddAbub(mLun, mPartition, capacity, offset, iot);
    if (status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "error adding abub to disk at lun ", mLun, " partition ", mPartition,
                    " : code ", status);
        // A placement that changed the index but could not write it still reserved the area.
        unsigned long blocks = 0;
        if (mStore->GetLocationOfAbub(mLun, mPartition, offset, blocks) !=
            OnDiskIndex::ChangeStatusRecordChanged) {
            return kPlaced;
        }
    }
    mLocation = uint32_t(offset);
    mAreaBlocks = uint32_t(capacity);
    if (setAll) {
        SetAllFlags(iot);
        return kPlaced;
    }
    if (BitmapBlockUpdatesMonitor::GetInstance()->packLoadInProgress()) {
        csTraceLine(csTraceAllError, "detecting possible ODS corruption on lun ", mLun, " partition ",
                    mPartition, ", addressing");
        SetAllFlags(iot);
        return kPlacedAllSet;
    }
    // A failed write leaves the map stale in the store, written whole at its next write.
    (void)WriteToDisk(0, unsigned(capacity * kBitsInStoreBlock), iot);
    return kPlaced;
}

// ---- flags

unsigned int Abub::SetFlag(unsigned int bit) {
    if (bit >= mBitmap.size()) {
        reportBinaryAssertion(__FILE__, __LINE__, "SetFlag", "bit", bit, "asserted to be ", "<", "numBits",
                              mBitmap.size());
    }
    if (mBitmap.test(bit)) {
        return 1;
    }
    mBitmap.set(bit);
    mTracker.Increment(bit, 1);
    return 2;
}

void Abub::ClearFlag(unsigned int bit) {
    if (bit >= mBitmap.size()) {
        reportBinaryAssertion(__FILE__, __LINE__, "ClearFlag", "bit", bit, "asserted to be ", "<", "numBits",
                              mBitmap.size());
    }
    if (mBitmap.test(bit)) {
        mBitmap.set(bit, false);
        mTracker.Decrement(bit, 1);
    }
}

void Abub::SetAllFlags(IOTracker& iot) {
    csTraceLine(csTraceVrbmFlow, "ABUB ", "SetAllFlags");
    mBitmap.setAll();
    mTracker.SetToMax();
    // A failed write leaves the map stale in the store, written whole at its next write.
    (void)WriteToDisk(0, GetCapacityOfMapInBlocks() * kBitsInStoreBlock, iot);
    mScavenger->WakeUp();
}

void Abub::ClearAllFlags(IOTracker& iot) {
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mLock, iot);
    mBitmap.clearAll();
    mTracker.Clear();
    // A failed write leaves the map stale in the store, written whole at its next write.
    (void)WriteToDisk(0, GetCapacityOfMapInBlocks() * kBitsInStoreBlock, iot);
}

StatusCode Abub::WriteToDisk(unsigned int firstBit, unsigned int numBits, IOTracker& iot) {
    if (mLocation == kNoLocation) {
        csTraceLine(csTraceVrbhFlow, "WriteToDisk", " lun ", mLun, " partition ", mPartition,
                    ": no store area, the flags stay in memory");
        return StatusCode::CS_OnDiskMetadataOutOfSpace;
    }
    if (mStore->AbubIsStale(mLun, mPartition)) {
        // The store missed an earlier change: the whole map goes with this one.
        firstBit = 0;
        numBits = unsigned(std::min<uint64_t>(mAreaBlocks, mBitmap.capacity() / kWordsInStoreBlock) *
                           kBitsInStoreBlock);
    }
    if (numBits == 0) {
        return StatusCode::Success;
    }
    uint64_t const first = firstBit / kBitsInStoreBlock;
    uint64_t const wanted =
        (uint64_t(firstBit % kBitsInStoreBlock) + numBits + kBitsInStoreBlock - 1) / kBitsInStoreBlock;
    uint64_t const end =
        std::min<uint64_t>({first + wanted, mAreaBlocks, mBitmap.capacity() / kWordsInStoreBlock});
    StatusCode status = StatusCode::Success;
    if (first < end) {
        iot.setReadWrite();
        status =
            mStore->WriteAbubSegmentsToStore(mLun, mPartition, mLocation + first,
                                             mBitmap.data() + first * kWordsInStoreBlock, end - first, iot);
    }
    if (status == StatusCode::Success && first + wanted > end) {
        csTraceLine(csTraceVrbhFlow, "WriteToDisk", " lun ", mLun, " partition ", mPartition, ": blocks ",
                    std::max(first, end), " to ", first + wanted - 1, " have no store area");
        status = StatusCode::CS_OnDiskMetadataOutOfSpace;
    }
    return status;
}

bool Abub::FlagsOfRange(LbaRange const& range, unsigned int& first, unsigned int& last) const {
    if (range.numBlocks == 0 || mBitmap.size() == 0) {
        return false;
    }
    // Only blocks that both the map and the flags cover count.
    unsigned long const blocks = std::min(GetNumBlocksInRange(), NumBits2NumBlocks(mBitmap.size()));
    unsigned long const offset = GetOffsetInRangeFromLba(range.start);
    if (offset >= blocks) {
        return false;
    }
    unsigned long const lastOffset = offset + std::min<uint64_t>(range.numBlocks, blocks - offset) - 1;
    first = Block2Bit(offset);
    last = std::min(Block2Bit(lastOffset), mBitmap.size() - 1);
    return first <= last;
}

void Abub::FlagUpdatesAtLbaRange(LbaRange const& range, IOTracker& iot) {
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mLock, iot);
    unsigned int first = 0;
    unsigned int last = 0;
    if (!FlagsOfRange(range, first, last)) {
        csTraceLine(csTraceVrbhFlow, "FlagUpdatesAtLbaRange", " lbaRange ", range.start, "-",
                    range.GetLastBlock(), " is not in the map of lun ", mLun, " partition ", mPartition);
        return;
    }
    csTraceLine(csTraceVrbhFlow, "FlagUpdatesAtLbaRange", " lbaRange ", range.start, "-",
                range.GetLastBlock(), " bits ", first, "-", last);
    unsigned int newlySet = 0;
    for (unsigned int bit = first; bit <= last; ++bit) {
        newlySet += SetFlag(bit) == 2 ? 1 : 0;
    }
    if (newlySet != 0) {
        iot.setReadWrite();
        // A failed write leaves the map stale in the store, written whole at its next write.
        (void)WriteToDisk(first, last - first + 1, iot);
        mScavenger->WakeUp();
    }
}

// ---- the scavenger's walk

bool Abub::GetNextSetFlag(unsigned int segment, unsigned int bitOffset, unsigned int& foundBitOffset,
                          unsigned long long& lba, unsigned long& numBlocks) {
    mLock.assertHeld();
    if (bitOffset >= kBitsInSegment) {
        reportBinaryAssertion(__FILE__, __LINE__, "GetNextSetFlag", "bitOffset", bitOffset, "asserted to be ",
                              "<", "BitmapActivityTracker::kBitsInSegment", kBitsInSegment);
    }
    uint64_t const base = uint64_t(segment) * kBitsInSegment;
    uint64_t const end = std::min<uint64_t>(base + kBitsInSegment, mBitmap.size());
    foundBitOffset = bitOffset;
    if (base + bitOffset >= end) {
        return false;
    }
    uint32_t const found = mBitmap.findSet(uint32_t(base + bitOffset), uint32_t(end));
    foundBitOffset = unsigned(found - base);
    if (found == end) {
        return false;
    }
    lba = GetLbaFromOffsetInRange(Bit2Block(found));
    numBlocks = 1;
    return true;
}

bool Abub::GetNextFlag(unsigned int segment, unsigned int bitOffset, unsigned long long& lba,
                       unsigned long& numBlocks) const {
    mLock.assertHeld();
    uint64_t const next = uint64_t(segment) * kBitsInSegment + bitOffset + 1;
    if (next >= mBitmap.size()) {
        return false;
    }
    lba = GetLbaFromOffsetInRange(Bit2Block(unsigned(next)));
    numBlocks = 1;
    return true;
}

void Abub::ClearAndCommit(unsigned long long lba, IOTracker& iot) {
    unsigned int bit = 0;
    unsigned int last = 0;
    if (FlagsOfRange(LbaRange(lba, 1), bit, last)) {
        ClearFlag(bit);
        iot.setReadWrite();
        // A failed write leaves the map stale in the store, written whole at its next write.
        (void)WriteToDisk(bit, 1, iot);
    } else {
        csTraceLine(csTraceAllError, "BlocksAreDone", " lun ", mLun, " partition ", mPartition, " lba ", lba,
                    " is not in the map");
    }
    // Refused, the map turns stale in the store and its next write carries the cleared flag; a
    // restart meanwhile only has the scavenger read the map block once more.
    (void)iot.commit();
}

void Abub::BlocksAreDone(LbaRange const& range, bool skipped, IOTracker& iot) {
    mLock.assertHeld(iot);
    if (!skipped) {
        ClearAndCommit(range.start, iot);
    }
}

// ---- store area, partition number, locks

void Abub::GrowArea(char const* kind, IOTracker& iot) {
    unsigned long const needed = GetCapacityOfMapInBlocks();
    if (mLocation == kNoLocation || needed <= mAreaBlocks) {
        return;
    }
    iot.setReadWrite();
    uint32_t const oldLocation = mLocation;
    uint32_t const oldBlocks = mAreaBlocks;
    unsigned long newOffset = mLocation;
    StatusCode const status = mStore->ExtendAbub(mLun, mPartition, needed, newOffset, mBitmap.data(), iot);
    if (status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "error extending ", kind, " on lun ", mLun, " partition ", mPartition,
                    " status ", status);
    }
    // The index says where the area now is, whatever part of the extension was written.
    unsigned long offset = 0;
    unsigned long blocks = 0;
    if (mStore->GetLocationOfAbub(mLun, mPartition, offset, blocks) !=
        OnDiskIndex::ChangeStatusRecordChanged) {
        ForgetArea();
        return;
    }
    mLocation = uint32_t(offset);
    mAreaBlocks = uint32_t(blocks);
    if (mLocation == oldLocation && mAreaBlocks > oldBlocks) {
        // Extended in place: its new blocks still hold what was there before. A failed write leaves
        // the map stale in the store, written whole at its next write.
        (void)WriteToDisk(oldBlocks * kBitsInStoreBlock, (mAreaBlocks - oldBlocks) * kBitsInStoreBlock, iot);
    }
}

void Abub::ForgetArea() {
    mLocation = kNoLocation;
    mAreaBlocks = 0;
}

void Abub::Remap(unsigned int newPartition, IOTracker& iot) {
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mLock, iot);
    iot.setReadWrite();
    StatusCode const status = mLocation == kNoLocation
                                  ? StatusCode::Success
                                  : mStore->RemapAbub(mLun, mPartition, newPartition, iot);
    if (status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "error while trying to remap the abub at lun ", mLun, " partition ",
                    mPartition, " to lun ", mLun, " partition ", newPartition, ": code ", status);
        return;
    }
    mPartition = newPartition;
}

void Abub::LockExtending(IOTracker& iot) {
    mLock.LockExclusiveExtending(iot);
}

void Abub::LockReleaseExtending() {
    mLock.LockReleaseExtending();
}

void Abub::LockAndGetNumUpdatesInSegments(std::vector<unsigned int>& counts) const {
    ExtendingLockObject::SharedLockInstance hold(&mLock);
    counts = mTracker.GetCounts();
}

void Abub::Dump(std::ostream& out) const {
    out << "object type " << GetSubTypeStr() << "\n"
        << "tracker:\n"
        << mTracker << "bitmap:\n"
        << mBitmap;
}
