#include "cat/CATManager.h"

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>

#include "journal/GapChunk.h"
#include "services/ConsistencyCheck.h"
#include "services/EventLog.h"
#include "services/FlashConfigData.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/CRC.h"
#include "util/DrivePackInfo.h"
#include "util/HexPrint.h"
#include "util/Trace.h"
#include "util/Traces.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneMetaDataTracker.h"

// Never destroyed: tasks may use it until the process ends.
CATManager* CATManager::GetInstance() {
    static CATManager* const instance = new CATManager;
    return instance;
}

namespace {
// The range caches' extended gaps keep to the CAT's chunk; the CAT exists before it is read.
uint32_t gapChunk() {
    CATManager::GetInstance();
    return CATLookupTable::numberOfSectorsPerChunk;
}
GapChunkRegistration const gapChunkRegistration(&gapChunk);

// The CAT manager's row of the debug console's consistency checks.
ConsistencyCheck const catCheck(kCheckCATManager, "catm", "CatManager:", 11,
                                ConsistencyCheck::Of<CATManager>::internal,
                                ConsistencyCheck::Of<CATManager>::external);
}  // namespace

void CATManager::AlignedFree::operator()(uint8_t* p) const {
    std::free(p);
}

CATManager::CATManager() : mCatmTable(static_cast<uint8_t*>(std::aligned_alloc(32, kCATMBytes))) {
    std::memset(mCatmTable.get(), 0, kCATMBytes);
    mErrorInjection.declareAPIInjectionPoint("ClusterRangeAllocate.OOR", kClusterRangeAllocateOOR,
                                             "ClusterRangeAllocate returns LBA out-of-range");
    mErrorInjection.declareAPIInjectionPoint("ClusterRangeGet.OOR", kClusterRangeGetOOR,
                                             "ClusterRangeGet returns LBA out-of-range");
    mErrorInjection.declareAPIInjectionPoint("ClusterRangeCheck.OOR", kClusterRangeCheckOOR,
                                             "ClusterRangeCheck returns LBA out-of-range");
    mErrorInjection.declareAPIInjectionPoint("CATM.Test", kCATMTest, "CATM test point");
    mErrorInjection.RegisterModule("catm");
}

void CATManagerDiags(std::ostream& out) {
    out << "These are the diags for the CATManager" << std::endl << *CATManager::GetInstance();
}

DiagnosticHandler CATManagerDiagnosticsHandler(CATManagerDiags, 55);

void CATMReclaimRangeContext::DisplayContext(std::ostream& out) {
    out << "CATManager::ReclaimRange() context\nLUN = " << mLun << ", LBA = " << HexPrint(mLba)
        << ", num sectors = " << mSectors << ", tick8 = " << HexPrint(mTick8) << "\n\n";
}

StatusCode CATManager::Initialize() {
    LockObject::ExclusiveLockInstance hold(&mCATMLock);
    return StatusCode::Success;
}

namespace {

// The highest LBA of every LUN of a new table: "maxlunsize" TiB (missing or 0: 2; at most 16),
// less the blocks the first two sizes keep back.
uint64_t maxLbaOfConfiguredSize() {
    uint32_t size = 2;
    // A missing or unreadable key keeps the default.
    (void)FlashConfigData::GetInstance()->GetValueUint32(FlashConfigData::MaxLunSize, size);
    if (size == 0) {
        size = 2;
    }
    size = size > 16 ? 16 : size;
    uint64_t const blocks = uint64_t{size} << 31;
    return size <= 2 ? blocks - 137 : blocks - 1;
}

#define CATM_ERROR catmTraceErrorFlow << __FILE__ << ':' << __LINE__ << ' '

char const kCATMSignature[8] = {'C', 'a', 't', 'M', 'T', 'a', 'b', 'l'};

// The commit of a record write: a write the journal took no set for (UnknownTransaction) went to
// the disks directly, its status the write's own, and the commit only let the locks go.
StatusCode commitRecord(IOTracker& transaction) {
    StatusCode const committed = transaction.commit();
    return committed == StatusCode::UnknownTransaction ? StatusCode::Success : committed;
}

void postEvent(std::string const& text) {
    if (EventLogManager* const log = SystemContext::GetInstance()->eventLogManager(); log != nullptr) {
        (void)log->PostEvent(text.c_str());  // posting never fails
    }
}

// The record's CRC with its crc field taken as 0; the size is the caller's to have checked.
uint32_t crcOf(CATMTable& table) {
    uint32_t const stored = table.crc;
    table.crc = 0;
    uint32_t const crc = GetCRC(&table, table.size);
    table.crc = stored;
    return crc;
}

}  // namespace

StatusCode CATManager::WriteCATM(IOTracker& transaction) {
    Zone0UserInfo const entry = *Zone0InfoTable::GetInstance()->GetEntry(kZone0Entry);
    CATMTable& t = table();
    t.crc = 0;
    // A zeroed record covers 0 bytes; the size is never above the record's own.
    t.crc = GetCRC(&t, t.size <= sizeof(CATMTable) ? uint32_t{t.size} : 0);
    return SystemContext::GetInstance()->metaDataTracker()->WriteThroughCache(
        mCatmTable.get(), kCATMBytes / 512, entry.zone, entry.startOffset, transaction);
}

StatusCode CATManager::writeInNewTransaction() {
    IOTracker transaction(IOTracker::ReadWrite);
    StatusCode const written = WriteCATM(transaction);
    return firstFailure(written, commitRecord(transaction));
}

StatusCode CATManager::InitializeCATM(bool createEntry) {
    std::memset(mCatmTable.get(), 0, kCATMBytes);
    CATMTable& t = table();
    std::memcpy(t.signature, kCATMSignature, sizeof t.signature);
    t.size = sizeof(CATMTable);
    t.version = kCATMVersion;
    uint64_t const maxLba = maxLbaOfConfiguredSize();
    t.maxLbaLow = uint32_t(maxLba);
    t.maxLbaHigh = uint32_t(maxLba >> 32);
    IOTracker transaction(IOTracker::ReadWrite);
    if (createEntry) {
        // The entry, which stands in memory; the directory traces its own failed write.
        (void)Zone0InfoTable::GetInstance()->CreateEntry(
            kZone0Entry, kCATMVersion, kCATMBytes, reinterpret_cast<unsigned char const*>(kCATMSignature),
            transaction);
    }
    StatusCode const written = WriteCATM(transaction);
    return firstFailure(written, commitRecord(transaction));
}

StatusCode CATManager::Validate() {
    CATMTable& t = table();
    if (std::memcmp(t.signature, kCATMSignature, sizeof t.signature) != 0) {
        return StatusCode::BadSignature;
    }
    if (t.version == 1) {
        postEvent("CATM: update version number from 1 to 2");
        t.version = kCATMVersion;
        IOTracker transaction(IOTracker::ReadWrite);
        StatusCode status = WriteCATM(transaction);
        status = firstFailure(status, Zone0InfoTable::GetInstance()->UpdateVersionNumber(
                                          kZone0Entry, kCATMVersion, transaction));
        return firstFailure(status, commitRecord(transaction));
    }
    // Any other size would make the CRC cover bytes that are not the record's.
    uint32_t const actual = t.size == sizeof(CATMTable) ? crcOf(t) : ~uint32_t{t.crc};
    if (actual != t.crc) {
        char line[80];
        std::snprintf(line, sizeof line, "CATM: Bad checksum, actual 0x%08x stored 0x%08x\n", actual,
                      uint32_t{t.crc});
        CATM_ERROR << line;
        return StatusCode::BadMetadataCRC;
    }
    return StatusCode::Success;
}

StatusCode CATManager::Load() {
    Zone0InfoTable* const directory = Zone0InfoTable::GetInstance();
    if (directory->GetEntry(kZone0Entry)->startOffset == 0) {
        if (StatusCode const status = InitializeCATM(true); status != StatusCode::Success) {
            return status;
        }
    }
    Zone0UserInfo const entry = *directory->GetEntry(kZone0Entry);
    if (entry.version != 1 && entry.version != kCATMVersion) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "Incorrect CATM Zone 0 entry version found. Versions expected: %u or %u. "
                      "Version found: %u\n",
                      kCATMVersion, 1u, uint32_t{entry.version});
        CATM_ERROR << line;
        return StatusCode::BadMetadata;
    }
    {
        IOTracker transaction(IOTracker::ReadOnly);
        StatusCode const status = SystemContext::GetInstance()->metaDataTracker()->ReadThroughCache(
            mCatmTable.get(), kCATMBytes / 512, entry.zone, entry.startOffset, transaction);
        if (status != StatusCode::Success) {
            coutTrace << "Unable to read our metadata from Zone 0: " << status << ". Aborting" << std::endl;
            return status;
        }
    }
    StatusCode const valid = Validate();
    if (valid == StatusCode::BadMetadataCRC) {
        CATM_ERROR << "CATM invalid\n";
        return valid;
    }
    if (valid == StatusCode::BadSignature) {
        static char const zero[8] = {};
        if (std::memcmp(table().signature, zero, sizeof zero) != 0) {
            return valid;  // not ours and not cleared: never guess a LUN size
        }
        // cleared by ReleaseAllLUNS: a new size from "maxlunsize"
        if (StatusCode const status = InitializeCATM(false); status != StatusCode::Success) {
            return status;
        }
    } else if (valid != StatusCode::Success) {
        return valid;  // the version upgrade could not be written
    }
    CATMTable const& t = table();
    uint64_t const maxLba = (uint64_t{t.maxLbaHigh} << 32) | t.maxLbaLow;
    SystemDrivePackInfo.SetMaxLBA(maxLba - t.maxLbaAdjust);
    mMaxInternalLba = maxLba + 128;
    std::ostringstream text;
    text << "CAT: LUN size is 0x" << std::hex << maxLba + 1 << std::dec << " (~";
    SizeDumper((maxLba + 1) * 512).dump(text, 2);
    text << ")";
    postEvent(text.str());
    return StatusCode::Success;
}

StatusCode CATManager::LoadDiskPack() {
    LockObject::ExclusiveLockInstance hold(&mCATMLock);
    if (StatusCode const status = Load(); status != StatusCode::Success) {
        CATM_ERROR << "CATManager::LoadDiskPack: CATM.LoadDiskPack failed ...\n";
        return status;
    }
    mRecordLoaded = true;
    if (StatusCode const status = mCATLookupTable.LoadDiskPack(); status != StatusCode::Success) {
        CATM_ERROR << "CATManager::LoadDiskPack: CLT.LoadDiskPack failed ...\n";
        return status;
    }
    return StatusCode::Success;
}

StatusCode CATManager::UnloadDiskPack() {
    LockObject::ExclusiveLockInstance hold(&mCATMLock);
    mustSucceed(mCATLookupTable.UnloadDiskPack());  // only lets memory go
    mRecordLoaded = false;
    return StatusCode::Success;
}

StatusCode CATManager::ReleaseAllLUNS() {
    if (StatusCode const status = mCATLookupTable.ReleaseAllLUNS(); status != StatusCode::Success) {
        return status;
    }
    if (mRecordLoaded) {  // no record read at the last load: none to clear
        std::memset(mCatmTable.get(), 0, kCATMBytes);
        return writeInNewTransaction();
    }
    return StatusCode::Success;
}

// Under "lCATMLock" no CAT writer changes the ranges the check compares with the disk.
StatusCode CATManager::internalConsistencyCheck(std::ostream& out) {
    if (!mCATLookupTable.IsLoaded()) {
        return StatusCode::Success;
    }
    LockObject::ExclusiveLockInstance hold(&mCATMLock);
    return mCATLookupTable.internalConsistencyCheck(out);
}

StatusCode CATManager::externalConsistencyCheck(std::ostream& out) {
    return mCATLookupTable.IsLoaded() ? mCATLookupTable.externalConsistencyCheck(out)
                                      : StatusCode(StatusCode::Success);
}

void CATManager::StatsShow(std::ostream&, bool) const {}

void CATManager::ClearStats() {}

void CATManager::Dump(std::ostream& out, bool all) const {
    CATMTable const& t = *reinterpret_cast<CATMTable const*>(mCatmTable.get());
    uint64_t const maxLba = (uint64_t{t.maxLbaHigh} << 32) | t.maxLbaLow;
    out << "\nCATManager: size = " << t.size << " CRC = " << HexPrint(uint32_t{t.crc})
        << " version = " << t.version << "\n maxLba = " << HexPrint(maxLba) << "\n";
    mCATLookupTable.Dump(out, all);
    out << "\n";
}

void CATManager::PerfInfo(std::ostream& out, bool brief, bool reset) {
    ReportTimings(out,
                  {{"CATM ReadData timings:", mReadDataPerf},
                   {"CATM ReadAhead timings:", mReadAheadPerf},
                   {"CATM WriteData timings:", mWriteDataPerf}},
                  brief, reset);
    mCATLookupTable.PerfInfo(out, brief, reset);
}

std::ostream& operator<<(std::ostream& out, CATManager const& manager) {
    manager.Dump(out, true);
    return out;
}
