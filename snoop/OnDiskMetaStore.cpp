#include "snoop/OnDiskMetaStore.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <vector>

#include "cat/CATManager.h"
#include "journal/J2Manager.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "snoop/CsTraceLine.h"
#include "util/ConsoleCommand.h"
#include "util/HexPrint.h"
#include "util/StreamFormatGuard.h"
#include "util/Trace.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

constexpr unsigned long kBlock = OnDiskIndex::kBlockSize;

int csodsCommandHandler(int, char**, std::ostream& out) {
    OnDiskStore::GetInstance()->Dump(out);
    return 0;
}

// The store's answer for an index change that must be written, or that needs no write.
bool mustWrite(OnDiskIndex::ChangeStatus status) {
    return status == OnDiskIndex::ChangeStatusRecordChanged;
}

}  // namespace

// Never destroyed: tasks may use it until the process ends.
OnDiskStore* OnDiskStore::GetInstance() {
    static OnDiskStore* const instance = new OnDiskStore;
    static ConsoleCommand csodsCommand("csods", "show the CS Metadata Store", csodsCommandHandler);
    return instance;
}

OnDiskStore::OnDiskStore() : mZone0InfoTable(Zone0InfoTable::GetInstance()) {}

// ---- I/O

StatusCode OnDiskStore::transferBlocks(ZoneMetaDataTracker* cache, Zone0UserInfo const& entry,
                                       unsigned long block, unsigned long count, void* data, bool write,
                                       IOTracker& iot) {
    uint64_t const first = entry.startOffset / kBlock;
    uint64_t const end = first + entry.length / kBlock;
    if (cache == nullptr || count == 0 || block < first || uint64_t(block) + count > end) {
        csTraceLine(csTraceAllError, "ODS::", write ? "write" : "read", " of ", count, " blocks at block ",
                    block, " refused: the store is blocks ", first, " to ", end);
        return StatusCode::InternalError;
    }
    if (write) {
        iot.setReadWrite();
        return cache->WriteThroughCache(data, count, entry.zone, block * kBlock, iot);
    }
    return cache->ReadThroughCache(data, count, entry.zone, block * kBlock, iot);
}

StatusCode OnDiskStore::transfer(unsigned long block, unsigned long count, void* data, bool write,
                                 IOTracker& iot) const {
    return transferBlocks(SystemContext::GetInstance()->metaDataTracker(), mEntry, block, count, data, write,
                          iot);
}

StatusCode OnDiskStore::writeIndex(unsigned long blocks, IOTracker& iot) {
    // A stale index is written whole, so that the change the disks missed goes with this one.
    if (mStale.index.load()) {
        blocks = OnDiskIndex::kImageBlocks;
    }
    StatusCode const status = transfer(mEntry.startOffset / kBlock, blocks, mIndex.Bytes(), true, iot);
    noteWrite(Part::Index, 0, 0, blocks == OnDiskIndex::kImageBlocks, status, iot);
    return status;
}

// ---- Writes the disks do not hold

bool OnDiskStore::AbubIsStale(unsigned long lun, unsigned int partition) const {
    PlainMutexHold hold(mWrittenGuard);
    return std::find(mStaleAbubs.begin(), mStaleAbubs.end(), std::make_pair(lun, partition)) !=
           mStaleAbubs.end();
}

void OnDiskStore::noteWrite(Part part, unsigned long lun, unsigned int partition, bool whole,
                            StatusCode status, IOTracker& iot) {
    bool const failed = status != StatusCode::Success;
    if (failed) {
        csTraceLine(csTraceAllError, "ODS:: a write for lun ", lun, " failed, code ", status,
                    ": that part stays stale until it is written whole again");
    }
    uint32_t const bit = lun < 32 ? 1u << lun : 0;
    PlainMutexHold hold(mWrittenGuard);
    auto at = std::find_if(mWritten.begin(), mWritten.end(),
                           [&](Written const& w) { return w.transaction == iot.getID(); });
    if (at == mWritten.end()) {
        if (mWritten.size() >= kWrittenKept) {
            // A transaction whose commit we never heard of (it journalled nothing, or was renumbered):
            // what it wrote is taken as not on the disks.
            settleHeld(mWritten.front(), true);
            mWritten.erase(mWritten.begin());
        }
        at = mWritten.insert(mWritten.end(), Written{});
        at->transaction = iot.getID();
        mNoted.store(mWritten.size());
    }
    switch (part) {
        case Part::Index:
            at->index = true;
            at->indexWhole = at->indexWhole || whole;
            at->failedIndex = at->failedIndex || failed;
            break;
        case Part::Asb:
            at->asbs |= bit;
            at->failedAsbs |= failed ? bit : 0;
            break;
        case Part::Dst:
            at->dsts |= bit;
            at->failedDsts |= failed ? bit : 0;
            break;
        case Part::Abub:
            at->abubs.emplace_back(std::make_pair(lun, partition), whole);
            if (failed) {
                at->failedAbubs.emplace_back(lun, partition);
            }
            break;
    }
    if (failed) {
        // Stale whatever the commit does: a transaction that journalled nothing is never heard of.
        Written now;
        now.index = part == Part::Index;
        now.asbs = part == Part::Asb ? bit : 0;
        now.dsts = part == Part::Dst ? bit : 0;
        if (part == Part::Abub) {
            now.abubs.emplace_back(std::make_pair(lun, partition), false);
        }
        settleHeld(now, true);
    }
}

void OnDiskStore::renameStaleAbub(unsigned long lun, unsigned int partition,
                                  unsigned int const* newPartition) {
    PlainMutexHold hold(mWrittenGuard);
    auto const at = std::find(mStaleAbubs.begin(), mStaleAbubs.end(), std::make_pair(lun, partition));
    if (at == mStaleAbubs.end()) {
        return;
    }
    if (newPartition == nullptr) {
        mStaleAbubs.erase(at);  // the area is given up: the index says so, stale or not
    } else {
        at->second = *newPartition;
    }
}

void OnDiskStore::commitEnded(IOTracker& iot, bool refused) {
    OnDiskStore* const store = GetInstance();
    if (store->mNoted.load() == 0) {
        return;
    }
    PlainMutexHold hold(store->mWrittenGuard);
    auto const at = std::find_if(store->mWritten.begin(), store->mWritten.end(),
                                 [&](Written const& w) { return w.transaction == iot.getID(); });
    if (at == store->mWritten.end()) {
        return;
    }
    if (refused) {
        csTraceLine(csTraceAllError, "ODS:: commit of transaction ", at->transaction,
                    " refused: what it wrote to the store is stale until written whole again");
    }
    store->settleHeld(*at, refused);
    store->mWritten.erase(at);
    store->mNoted.store(store->mWritten.size());
}

void OnDiskStore::settleHeld(Written const& written, bool refused) {
    // Taken, a part written whole is what memory holds, unless one of its writes failed.
    if (refused ? written.index : written.failedIndex) {
        mStale.index.store(true);
    } else if (written.indexWhole) {
        mStale.index.store(false);
    }
    uint32_t const staleAsbs = refused ? written.asbs : written.failedAsbs;
    uint32_t const staleDsts = refused ? written.dsts : written.failedDsts;
    mStale.asbs.store((mStale.asbs.load() & ~written.asbs) | staleAsbs);
    mStale.dsts.store((mStale.dsts.load() & ~written.dsts) | staleDsts);
    for (auto const& [pair, whole] : written.abubs) {
        bool const failed = std::find(written.failedAbubs.begin(), written.failedAbubs.end(), pair) !=
                            written.failedAbubs.end();
        auto const at = std::find(mStaleAbubs.begin(), mStaleAbubs.end(), pair);
        bool const stale = refused || failed || (!whole && at != mStaleAbubs.end());
        if (stale && at == mStaleAbubs.end()) {
            mStaleAbubs.push_back(pair);
        } else if (!stale && at != mStaleAbubs.end()) {
            mStaleAbubs.erase(at);
        }
    }
}

bool OnDiskStore::inAbubStore(unsigned long block, unsigned long count) const {
    return block >= mIndex.GetOffsetOfAbubStore() &&
           uint64_t(block) + count <= uint64_t(mIndex.GetOffsetOfFirstBeyondAbubStore());
}

OnDiskStore::TableReaderBase const* OnDiskStore::readerFor(unsigned long lun, char const* function) const {
    if (mReader == nullptr || lun >= OnDiskIndex::kMaxLuns) {
        csTraceLine(csTraceAllError, "ODS::", function, " lun ", lun,
                    mReader == nullptr ? ": no store loaded" : "");
        return nullptr;
    }
    return mReader.get();
}

// ---- LoadDiskPack

bool OnDiskStore::entryIsOurs() const {
    return std::memcmp(mEntry.userSignature, Zone0Signature, sizeof Zone0Signature) == 0 &&
           mEntry.version == kEntryVersion && mEntry.length >= kEntryBytes;
}

// Entry 7 as the store needs it. Another record there (or one too short to hold the store) is
// erased first: the directory would hand it back as it is.
StatusCode OnDiskStore::createEntry(IOTracker& tracker) {
    csTraceLine(csTraceVrbmFlow, "ODS::", "LoadDiskPack", " zone0 signature not recognised: creating fresh");
    tracker.setReadWrite();
    if (mEntry.length != 0) {
        // The erase stands in memory; CreateEntry below writes the directory again in this transaction.
        (void)mZone0InfoTable->EraseEntry(kZone0Entry, tracker);
    }
    mEntry = *mZone0InfoTable->CreateEntry(kZone0Entry, kEntryVersion, kEntryBytes,
                                           reinterpret_cast<unsigned char const*>(Zone0Signature), tracker);
    if (!entryIsOurs()) {
        csTraceLine(csTraceAllError, "ODS::", "LoadDiskPack", " could not create the zone0 entry");
        return StatusCode::CorruptedZone0Entry;
    }
    return StatusCode::Success;
}

StatusCode OnDiskStore::readIndex(IOTracker& tracker) {
    unsigned char image[OnDiskIndex::kImageBytes];
    StatusCode const status =
        transfer(mEntry.startOffset / kBlock, OnDiskIndex::kImageBlocks, image, false, tracker);
    if (status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "error reading on disk index: code ", status);
        return status;
    }
    std::memcpy(mIndex.Bytes(), image, sizeof image);
    return StatusCode::Success;
}

StatusCode OnDiskStore::writeNewIndex(IOTracker& tracker) {
    csTraceLine(csTraceVrbmFlow, "ODS::", "LoadDiskPack", " writing new index");
    mReader = std::make_unique<TableDefaultReader>(&mEntry);
    tracker.setReadWrite();
    StatusCode status;
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mIndexLock, tracker);
        mIndex.Reset();
        mIndex.Configure(mEntry.startOffset / kBlock, mEntry.length / kBlock);
        status = writeIndex(OnDiskIndex::kImageBlocks, tracker);
    }
    status = firstFailure(status, tracker.commitIfDirty());
    if (status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "error writing on disk index: code ", status);
    }
    return status;
}

StatusCode OnDiskStore::LoadDiskPack() {
    J2Manager::GetInstance()->addCommitHook(&OnDiskStore::commitEnded);
    {
        // The store is read again from the disks: nothing in memory is ahead of them.
        PlainMutexHold hold(mWrittenGuard);
        mWritten.clear();
        mNoted.store(0);
        mStaleAbubs.clear();
        mStale.index.store(false);
        mStale.asbs.store(0);
        mStale.dsts.store(0);
    }
    mEntry = *mZone0InfoTable->GetEntry(kZone0Entry);
    csTraceLine(csTraceVrbmFlow, "OnDiskStore::LDP: start @", " byte ", mEntry.startOffset, " block ",
                mEntry.startOffset / kBlock, " len ", mEntry.length, " expected ", kEntryBytes);
    mReader.reset();
    IOTracker tracker(IOTracker::ReadOnly);
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mStoreLock, tracker);
    bool fresh = !entryIsOurs();
    if (fresh) {
        if (StatusCode const status = createEntry(tracker); status != StatusCode::Success) {
            (void)tracker.commit();  // the failed creation is the answer
            return status;
        }
    } else {
        csTraceLine(csTraceVrbmFlow, "ODS::", "LoadDiskPack",
                    " zone0 signature recognised: reading from disk");
        if (StatusCode const status = readIndex(tracker); status != StatusCode::Success) {
            return status;
        }
        unsigned long const ownBlock = mEntry.startOffset / kBlock;
        fresh = !mIndex.IsValid(ownBlock, mEntry.length / kBlock);
        if (fresh) {
            csTraceLine(csTraceVrbmFlow, "ODS::", "LoadDiskPack", " ODI signature not recognised");
        }
    }
    if (!fresh) {
        uint32_t const version = mIndex.GetVersion();
        csTraceLine(csTraceVrbmFlow, "ODS::", "LoadDiskPack", " ODI signature recognised, ver ", version);
        if (version < 2 || version > OnDiskIndex::kCurrentVersion) {
            return StatusCode::BadMetadata;
        }
        if (version == 3) {
            mIndex.FixHeaderBug3708();
        }
        // An index whose sections would reach outside the entry or over each other is not used.
        fresh = !mIndex.HasSoundLayout(version == 2 ? 1 : OnDiskIndex::kTableBlocks);
        if (fresh) {
            csTraceLine(csTraceAllError, "ODS::", "LoadDiskPack", " ODI layout unusable: writing new index");
        }
    }
    if (fresh) {
        if (StatusCode const status = writeNewIndex(tracker); status != StatusCode::Success) {
            return status;
        }
    } else {
        if (mIndex.GetVersion() == 2) {
            csTraceLine(csTraceVrbmFlow, "LoadDiskPack", " v2 metadata found on disk, converting to v3");
            // Its outcome is read from the version below.
            (void)MigrateV2Meta2V3Meta();
            if (mIndex.GetVersion() == 3) {
                mIndex.FixHeaderBug3708();
            }
        }
        if (mIndex.GetVersion() != 3 && mIndex.GetVersion() != OnDiskIndex::kCurrentVersion) {
            return StatusCode::BadMetadata;
        }
        mReader = std::make_unique<TableDefaultReader>(&mEntry);
    }
    csTraceLine(csTraceVrbmFlow, "zone0info is offset ", mEntry.startOffset, " length ", mEntry.length,
                " zone ", mEntry.zone);
    return StatusCode::Success;
}

// ---- tables

StatusCode OnDiskStore::AddAsb(unsigned long lun, IOTracker& iot) {
    return addTable(lun, false, iot);
}

StatusCode OnDiskStore::AddDst(unsigned long lun, IOTracker& iot) {
    return addTable(lun, true, iot);
}

// An ASB already in use is emptied all the same.
StatusCode OnDiskStore::addTable(unsigned long lun, bool dst, IOTracker& iot) {
    char const* const function = dst ? "AddDst" : "AddAsb";
    TableReaderBase const* reader = readerFor(lun, function);
    if (reader == nullptr) {
        return StatusCode::InternalError;
    }
    iot.setReadWrite();
    StatusCode status;
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mIndexLock, iot);
        // What the image change did; the image is written whole below either way.
        (void)(dst ? mIndex.AddDst(lun) : mIndex.AddAsb(lun));
        status = writeIndex(OnDiskIndex::kImageBlocks, iot);
    }
    if (status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "ODS::", function, " error modifying header: ", status);
        return status;
    }
    status =
        reader->ResetTableInStore(dst ? mIndex.GetLocationOfDst(lun) : mIndex.GetLocationOfAsb(lun), iot);
    noteWrite(dst ? Part::Dst : Part::Asb, lun, 0, true, status, iot);
    if (status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "ODS::", function, " error resetting ", dst ? "DST" : "ASB", " on lun ",
                    lun, ": ", status);
    }
    return status;
}

StatusCode OnDiskStore::RemoveDst(unsigned long lun, IOTracker& iot) {
    iot.setReadWrite();
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mIndexLock, iot);
    // What the image change did; the image is written whole below either way.
    (void)mIndex.RemoveDst(lun);
    return writeIndex(OnDiskIndex::kImageBlocks, iot);
}

StatusCode OnDiskStore::ReadAsbFromStore(unsigned long lun, std::list<LbaRange>& ranges,
                                         IOTracker& iot) const {
    return readTable(lun, false, ranges, iot);
}

StatusCode OnDiskStore::WriteAsbToStore(unsigned long lun, std::list<LbaRange> const& ranges,
                                        IOTracker& iot) {
    return writeTable(lun, false, ranges, iot);
}

StatusCode OnDiskStore::ReadDstFromStore(unsigned long lun, std::list<LbaRange>& ranges,
                                         IOTracker& iot) const {
    return readTable(lun, true, ranges, iot);
}

StatusCode OnDiskStore::WriteDstToStore(unsigned long lun, std::list<LbaRange> const& ranges,
                                        IOTracker& iot) {
    return writeTable(lun, true, ranges, iot);
}

StatusCode OnDiskStore::readTable(unsigned long lun, bool dst, std::list<LbaRange>& ranges,
                                  IOTracker& iot) const {
    TableReaderBase const* reader = readerFor(lun, dst ? "ReadDstFromStore" : "ReadAsbFromStore");
    if (reader == nullptr) {
        return StatusCode::InternalError;
    }
    return reader->ReadTableFromStore(dst ? mIndex.GetLocationOfDst(lun) : mIndex.GetLocationOfAsb(lun),
                                      ranges, iot);
}

StatusCode OnDiskStore::writeTable(unsigned long lun, bool dst, std::list<LbaRange> const& ranges,
                                   IOTracker& iot) {
    TableReaderBase const* reader = readerFor(lun, dst ? "WriteDstToStore" : "WriteAsbToStore");
    if (reader == nullptr) {
        return StatusCode::InternalError;
    }
    StatusCode const status = reader->WriteTableToStore(
        dst ? mIndex.GetLocationOfDst(lun) : mIndex.GetLocationOfAsb(lun), ranges, iot);
    noteWrite(dst ? Part::Dst : Part::Asb, lun, 0, true, status, iot);
    return status;
}

// ---- bitmaps

OnDiskIndex::ChangeStatus OnDiskStore::GetLocationOfAbub(unsigned long lun, unsigned int partition,
                                                         unsigned long& offset,
                                                         unsigned long& numBlocks) const {
    return mIndex.GetLocationOfAbub(lun, partition, offset, numBlocks);
}

StatusCode OnDiskStore::AddAbub(unsigned long lun, unsigned int partition, unsigned long numBlocks,
                                unsigned long& offset, IOTracker& iot) {
    iot.setReadWrite();
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mIndexLock, iot);
    OnDiskIndex::ChangeStatus const change = mIndex.AddAbub(lun, partition, numBlocks, offset);
    if (change == OnDiskIndex::ChangeStatusNotPossible) {
        return StatusCode::InternalError;
    }
    if (!mustWrite(change)) {
        return StatusCode::Success;
    }
    csTraceLine(csTraceVrbmFlow, "AddAbub", " writing the index back to disk: lun ", lun, " partitionNum ",
                partition, " numBlocks ", numBlocks);
    StatusCode const status = writeIndex(OnDiskIndex::kImageBlocks, iot);
    csTraceLine(csTraceVrbmFlow, "AddAbub", " writing the index is done: code ", status);
    return status;
}

StatusCode OnDiskStore::ExtendAbub(unsigned long lun, unsigned int partition, unsigned long numBlocks,
                                   unsigned long& newOffset, unsigned int const* bitmap, IOTracker& iot) {
    csTraceLine(csTraceVrbmFlow, "ExtendAbub", " lun ", lun, " partitionNum ", partition, " numBlocks ",
                numBlocks);
    iot.setReadWrite();
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mIndexLock, iot);
    unsigned long oldOffset = 0;
    OnDiskIndex::ChangeStatus const change =
        mIndex.ExtendAbub(lun, partition, numBlocks, oldOffset, newOffset);
    if (change == OnDiskIndex::ChangeStatusCodeUnused ||
        change == OnDiskIndex::ChangeStatusNoChangeRequired) {
        reportUnaryAssertion("OnDiskMetaStore", __LINE__, "ExtendAbub", "changeStatus");
    }
    if (change == OnDiskIndex::ChangeStatusNotPossible) {
        return StatusCode::InternalError;
    }
    csTraceLine(csTraceVrbmFlow, "ExtendAbub", " writing the index back to disk: lun ", lun, " partitionNum ",
                partition, " numBlocks ", numBlocks);
    StatusCode status = writeIndex(OnDiskIndex::kImageBlocks, iot);
    csTraceLine(csTraceVrbmFlow, "ExtendAbub", " writing the index is done: code ", status);
    if (status != StatusCode::Success || newOffset == oldOffset) {
        return status;
    }
    csTraceLine(csTraceVrbhFlow, "ExtendAbub", " writing the abub to new location: old ", oldOffset, " new ",
                newOffset);
    return WriteAbubSegmentsToStore(lun, partition, newOffset, bitmap, numBlocks, iot);
}

StatusCode OnDiskStore::RemoveAbub(unsigned long lun, unsigned int partition, unsigned long offset,
                                   unsigned long numBlocks, IOTracker& iot) {
    iot.setReadWrite();
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mIndexLock, iot);
    if (!mustWrite(mIndex.RemoveAbub(lun, partition, offset, numBlocks))) {
        return StatusCode::Success;
    }
    renameStaleAbub(lun, partition, nullptr);
    return writeIndex(OnDiskIndex::kImageBlocks, iot);
}

StatusCode OnDiskStore::RemoveAbub(unsigned long lun, unsigned int partition, IOTracker& iot) {
    return RemoveAbub(lun, partition, 0, 0, iot);
}

StatusCode OnDiskStore::RemapAbub(unsigned long lun, unsigned int oldPartition, unsigned int newPartition,
                                  IOTracker& iot) {
    iot.setReadWrite();
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mIndexLock, iot);
    // What the image change did; the image is written whole below either way.
    (void)mIndex.RemapAbub(lun, oldPartition, newPartition);
    renameStaleAbub(lun, oldPartition, &newPartition);
    csTraceLine(csTraceVrbmFlow, "RemapAbub", " writing the index back to disk: lun ", lun,
                " oldPartitionNum ", oldPartition, " newPartitionNum ", newPartition);
    StatusCode const status = writeIndex(OnDiskIndex::kImageBlocks, iot);
    csTraceLine(csTraceVrbmFlow, "RemapAbub", " writing the index is done: code ", status);
    return status;
}

StatusCode OnDiskStore::ReadAbubFromStore(unsigned long, unsigned int, unsigned long offset,
                                          unsigned int* buffer, unsigned long const& numBlocks,
                                          IOTracker& iot) const {
    unsigned long const block = mIndex.GetOwnBlock() + offset;
    if (!inAbubStore(block, numBlocks)) {
        csTraceLine(csTraceAllError, "ODS::", "ReadAbubFromStore", " offset ", offset, " num blocks ",
                    numBlocks, " outside the ABUB store");
        return StatusCode::InternalError;
    }
    return transfer(block, numBlocks, buffer, false, iot);
}

StatusCode OnDiskStore::WriteAbubSegmentsToStore(unsigned long lun, unsigned int partition,
                                                 unsigned long offset, unsigned int const* buffer,
                                                 unsigned long const& numBlocks, IOTracker& iot) {
    unsigned long const block = mIndex.GetOwnBlock() + offset;
    if (!inAbubStore(block, numBlocks)) {
        csTraceLine(csTraceAllError, "ODS::", "WriteAbubSegmentsToStore", " offset ", offset, " num blocks ",
                    numBlocks, " outside the ABUB store");
        return StatusCode::InternalError;
    }
    StatusCode const status = transfer(block, numBlocks, const_cast<unsigned int*>(buffer), true, iot);
    unsigned long areaOffset = 0;
    unsigned long areaBlocks = 0;
    bool const whole = mIndex.GetLocationOfAbub(lun, partition, areaOffset, areaBlocks) ==
                           OnDiskIndex::ChangeStatusRecordChanged &&
                       areaOffset == offset && numBlocks >= areaBlocks;
    noteWrite(Part::Abub, lun, partition, whole, status, iot);
    return status;
}

// ---- tick

StatusCode OnDiskStore::SetTick(unsigned int tick) {
    IOTracker iot(IOTracker::ReadWrite);
    StatusCode status;
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mIndexLock, iot);
        mIndex.SetTick(tick);
        status = writeIndex(1, iot);
    }
    return firstFailure(status, iot.commitIfDirty());
}

// ---- dump

void OnDiskStore::Dump(std::ostream& out) const {
    StreamFormatGuard keep(out);
    out << std::dec;
    IOTracker iot(IOTracker::ReadOnly);
    mIndex.Dump(out);
    dumpTables(out, iot);
    dumpAbubs(out, iot);
}

void OnDiskStore::dumpTables(std::ostream& out, IOTracker& iot) const {
    unsigned long const luns =
        std::min<unsigned long>(OnDiskIndex::kMaxLuns, CATManager::GetInstance()->GetNumLuns());
    auto print = [&out](std::list<LbaRange> const& ranges) {
        for (LbaRange const& range : ranges) {
            out << "lba " << range.start << " num blocks " << range.numBlocks << "\n";
        }
    };
    out << "dumping out the AST\n";
    for (unsigned long lun = 0; lun < luns; ++lun) {
        out << "reading ASB " << lun << " from disk\n";
        std::list<LbaRange> ranges;
        if (StatusCode const status = ReadAsbFromStore(lun, ranges, iot); status != StatusCode::Success) {
            out << "couldnt read ASB " << lun << " code " << status << "\n";
            continue;
        }
        print(ranges);
    }
    out << "dumping out the DSTs\n";
    for (unsigned long lun = 0; lun < luns; ++lun) {
        if (!mIndex.DstIsInUse(lun)) {
            continue;
        }
        out << "reading DST " << lun << " from disk\n";
        std::list<LbaRange> ranges;
        if (StatusCode const status = ReadDstFromStore(lun, ranges, iot); status != StatusCode::Success) {
            out << "couldnt read DST: code " << status << "\n";
            continue;
        }
        print(ranges);
    }
}

void OnDiskStore::dumpAbubs(std::ostream& out, IOTracker& iot) const {
    out << "dumping out the ABUBs\n";
    for (unsigned int n = 0; n < mIndex.GetNumAbubRecords() && n < OnDiskIndex::kMaxAbubRecords; ++n) {
        OnDiskIndex::AbubRecord const& record = mIndex.GetAbubRecord(n);
        out << "reading ABUB of lun " << record.lun << " partition " << record.partition << " from disk\n";
        unsigned long const blocks = record.numBlocks;
        std::vector<unsigned int> words(blocks * kBlock / sizeof(unsigned int));
        StatusCode const status =
            ReadAbubFromStore(record.lun, record.partition, record.offset, words.data(), blocks, iot);
        if (status != StatusCode::Success) {
            out << "couldnt read ABUB: code " << status << "\n";
            continue;
        }
        out << "dumping the " << blocks << " blocks of ABUB, as segments\n";
        unsigned char* const bytes = reinterpret_cast<unsigned char*>(words.data());
        for (unsigned long k = 0; 2 * k < blocks; ++k) {
            if (2 * k + 1 < blocks) {
                out << "segment " << k << ":\n";
                hexDump(bytes + 2 * k * kBlock, 2 * kBlock, out);
            } else {
                out << "last block\n";
                hexDump(bytes + 2 * k * kBlock, kBlock, out);
            }
        }
    }
}
