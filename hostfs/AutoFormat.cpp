#include "hostfs/AutoFormat.h"

#include <cstring>
#include <sstream>

#include "cat/CATManager.h"
#include "host/HostRequest.h"
#include "host/HostWriteSnoop.h"
#include "services/EventLog.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/DataStore.h"
#include "util/DrivePackInfo.h"
#include "util/TimeBase.h"
#include "util/Trace.h"

namespace {

constexpr unsigned long kSector = 512;
// The partition every MBR here lays out begins at LBA 63 (one track of 63 sectors).
constexpr unsigned long long kPartitionLba = 63;
// A LUN up to this highest LBA (below 1.5 TiB) takes the smaller FAT32 layout.
constexpr uint64_t kSmallLayoutLimit = 0xBFFFFFFF;
constexpr uint32_t kRootCluster = 2;
constexpr unsigned long kRootClusterBytes = 32768;
constexpr unsigned long kGptArrayBytes = 16384;
constexpr uint32_t kGptFirstLba = 40;
constexpr wchar_t kGptPartitionName[] = L"TYKEL GPT PARTITION";

void putLe(uint8_t* at, unsigned width, uint64_t value) {
    for (unsigned i = 0; i < width; ++i) {
        at[i] = uint8_t(value >> (8 * i));
    }
}

void sign(uint8_t* sector) {
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

// ---- MBRs

// The first entry of an MBR: not active, first CHS 1/1/0, last CHS bytes FE FF FF.
void putFirstEntry(uint8_t* mbr, uint8_t type, uint32_t first, uint32_t sectors) {
    uint8_t* const entry = mbr + 446;
    uint8_t const head[8] = {0x00, 0x01, 0x01, 0x00, type, 0xFE, 0xFF, 0xFF};
    std::memcpy(entry, head, sizeof head);
    putLe(entry + 8, 4, first);
    putLe(entry + 12, 4, sectors);
}

// The protective entry of a GPT disk in the entry's place.
void protect(uint8_t* mbr) {
    uint8_t* const entry = mbr + 446;
    entry[1] = 0x00;
    entry[4] = 0xEE;
    putLe(entry + 8, 4, 1);
    putLe(entry + 12, 4, 0xF7FFFFFF);
}

// ---- FAT32

// What differs between the two FAT32 layouts: the partition's sectors (ending on a cylinder of
// 255 x 63 sectors), the sectors per FAT, the serial number and the free clusters (all but the
// root directory's).
struct Fat32Size {
    uint32_t partitionSectors;
    uint32_t fatSectors;
    uint32_t serial;
    uint32_t freeClusters;
};

Fat32Size fat32SizeFor(uint64_t highestLba) {
    if (highestLba <= kSmallLayoutLimit) {
        return {0x7FFFD56B, 0x0003FFC0, 0x15EE0D17, 0x01FFDF56};
    }
    return {0xFFFFE9D6, 0x0007FF80, 0x1701291A, 0x03FFBFA9};
}

// The fields in which the boot sectors written here differ.
struct BootSectorFields {
    uint8_t jump;  // the short jump's offset byte
    char const* oemId;
    uint8_t sectorsPerCluster;
    uint16_t reservedSectors;
    uint32_t hiddenSectors;
    uint32_t totalSectors;
    uint32_t fatSectors;
    uint8_t driveNumber;
    uint32_t serial;
    char const* label;
};

void putBootSector(uint8_t* sector, BootSectorFields const& fields) {
    sector[0] = 0xEB;
    sector[1] = fields.jump;
    sector[2] = 0x90;
    std::memcpy(sector + 3, fields.oemId, 8);
    putLe(sector + 11, 2, kSector);
    sector[13] = fields.sectorsPerCluster;
    putLe(sector + 14, 2, fields.reservedSectors);
    sector[16] = 2;  // FATs
    sector[21] = 0xF8;
    putLe(sector + 24, 2, 63);   // sectors per track
    putLe(sector + 26, 2, 255);  // heads
    putLe(sector + 28, 4, fields.hiddenSectors);
    putLe(sector + 32, 4, fields.totalSectors);
    putLe(sector + 36, 4, fields.fatSectors);
    putLe(sector + 44, 4, kRootCluster);
    putLe(sector + 48, 2, 1);  // FSInfo sector
    putLe(sector + 50, 2, 6);  // backup boot sector
    sector[64] = fields.driveNumber;
    sector[66] = 0x29;
    putLe(sector + 67, 4, fields.serial);
    std::memcpy(sector + 71, fields.label, 11);
    std::memcpy(sector + 82, "FAT32   ", 8);
    sign(sector);
}

void putFsInfo(uint8_t* sector, uint32_t freeClusters) {
    std::memcpy(sector, "RRaA", 4);
    std::memcpy(sector + 484, "rrAa", 4);
    putLe(sector + 488, 4, freeClusters);
    putLe(sector + 492, 4, kRootCluster + 1);
    sign(sector);
}

// FAT entries 0 to 2: the media entry, the reserved one, and the end of the root directory's chain.
void putFatHead(uint8_t* sector, uint32_t reservedEntry) {
    putLe(sector, 4, 0x0FFFFFF8);
    putLe(sector + 4, 4, reservedEntry);
    putLe(sector + 8, 4, 0x0FFFFFFF);
}

// A volume-label entry at the head of a root directory: the first 11 characters of `label`, blanks
// from its end on.
void putLabelEntry(uint8_t* directory, char const* label, uint16_t time, uint16_t date) {
    bool ended = false;
    for (unsigned i = 0; i < 11; ++i) {
        ended = ended || label[i] == '\0';
        directory[i] = ended ? ' ' : uint8_t(label[i]);
    }
    directory[11] = 0x08;
    putLe(directory + 22, 2, time);
    putLe(directory + 24, 2, date);
}

char const kMkDosFsMessage[] =
    "This is not a bootable disk.  Please insert a bootable floppy and\r\npress any key to try again ... "
    "\r\n";

// ---- the write path

// One write of the array's own through the host write path: the monitor parses it as a host write
// (and may re-address it), the CAT writes it, then the monitor checks the allocation maps it hit.
StatusCode writeRequest(DataStore* store, unsigned long long lba, unsigned long lun) {
    ClientRequest request;
    request.mLun = uint32_t(lun);
    request.mLba = lba;
    request.mLength = store->GetLength() / kSector;
    request.mFlags = ClientRequest::kValid | ClientRequest::kWrite;
    request.mDataStore = store;
    request.mDataWindow.InitializeAndShareStore(store, 0, store->GetLength());
    HostWriteSnoop* const monitor = HostWriteSnoop::GetInstance();
    monitor->PartitionsCheckAndAdjust(request);
    StatusCode const status = CATManager::GetInstance()->LockAndWriteData(request);
    monitor->AllocBlockCheck(request);
    request.mDataWindow.clear();
    store->DecRef();
    return status;
}

StatusCode WriteLunSectors(DataBuffer const& data, unsigned long long lba, unsigned long lun) {
    return writeRequest(new DataStore(data.pData, data.length), lba, lun);
}

StatusCode WriteLunDataBuffer(DataBuffer const& data, unsigned long long lba, unsigned long lun) {
    DataStore* const store = new DataStore(static_cast<unsigned long>(data.length));
    DataWindow window(*store, 0, data.length);
    DataBuffer source = data;
    (void)window.Write(source);  // the store is made the buffer's size
    window.clear();
    return writeRequest(store, lba, lun);
}

StatusCode RepeatWriteZeroUnit(DataBuffer const& zeros, unsigned long count, unsigned long long lba,
                               unsigned long lun) {
    for (unsigned long i = 0; i < count; ++i) {
        StatusCode const status = WriteLunSectors(zeros, lba + i * (zeros.length / kSector), lun);
        if (status != StatusCode::Success) {
            dbgPrintf("AutoFormat", "RepeatWriteZeroUnit: Error writing Zeroes\n");
            return status;
        }
    }
    return StatusCode::Success;
}

void reportFailure(char const* failure) {
    if (failure != nullptr) {
        dbgPrintf("AutoFormat", "%s", failure);
    }
}

StatusCode perform(FormatLayout::Write const& write, unsigned long lun) {
    switch (write.helper) {
        case FormatLayout::LunDataBuffer:
            return WriteLunDataBuffer(write.data, write.lba, lun);
        case FormatLayout::RepeatZeroUnit:
            return RepeatWriteZeroUnit(write.data, write.count, write.lba, lun);
        case FormatLayout::LunSectors:
            break;
    }
    return WriteLunSectors(write.data, write.lba, lun);
}

// Makes the layout's writes in order; the first failure not passed over ends them.
StatusCode run(FormatLayout const& layout, unsigned long lun) {
    for (FormatLayout::Write const& write : layout.Writes()) {
        StatusCode const status = perform(write, lun);
        if (status != StatusCode::Success) {
            reportFailure(write.failure);
            if (!write.passedOver) {
                return status;
            }
        }
    }
    return StatusCode::Success;
}

void postEvent(std::string const& text) {
    if (EventLogManager* const log = SystemContext::GetInstance()->eventLogManager(); log != nullptr) {
        (void)log->PostEvent(text.c_str());  // never fails
    }
}

// The operations run with a pack loaded; without one no LUN exists.
template <class Build>
StatusCode formatWith(unsigned long lun, Build&& build) {
    if (!SystemDrivePackInfo.mMaxLBASet) {
        return StatusCode::DiskPackNotLoaded;
    }
    return run(build(SystemDrivePackInfo.mMaxLBA), lun);
}

}  // namespace

// ---- layouts

uint8_t* FormatLayout::NewBuffer(size_t bytes) {
    mBuffers.push_back(std::make_unique<uint8_t[]>(bytes));
    return mBuffers.back().get();
}

DataBuffer FormatLayout::NewSector() {
    return {uint32_t(kSector), NewBuffer(kSector)};
}

void FormatLayout::Add(Helper helper, unsigned long long lba, DataBuffer data, unsigned long count,
                       char const* failure, bool passedOver) {
    mWrites.push_back({helper, lba, data, count, failure, passedOver});
}

FormatLayout FormatLayout::PartitionTable(unsigned long lun, uint64_t highestLba, bool protective) {
    FormatLayout layout;
    DataBuffer const zero = layout.NewSector();
    DataBuffer const mbr = layout.NewSector();
    putLe(mbr.pData + 440, 4, (uint32_t(getTimebase()) & ~0xFFu) + uint32_t(lun));
    putFirstEntry(mbr.pData, 0x0C, kPartitionLba, fat32SizeFor(highestLba).partitionSectors);
    if (protective) {
        protect(mbr.pData);
    }
    sign(mbr.pData);
    layout.Add(LunSectors, 0, zero, 1, nullptr);
    layout.Add(LunSectors, 0, mbr, 1, nullptr);
    return layout;
}

FormatLayout FormatLayout::LinuxPartitionTable() {
    FormatLayout layout;
    DataBuffer const mbr = layout.NewSector();
    putFirstEntry(mbr.pData, 0x0B, kPartitionLba, 0xFFFFFF39);
    sign(mbr.pData);
    layout.Add(LunSectors, 0, mbr, 1, nullptr);
    return layout;
}

FormatLayout FormatLayout::PartitionTable32G() {
    FormatLayout layout;
    DataBuffer const mbr = layout.NewSector();
    putLe(mbr.pData + 440, 4, 0x9E7CE04B);
    putFirstEntry(mbr.pData, 0x0C, kPartitionLba, 0x03E823B1);
    sign(mbr.pData);
    layout.Add(LunSectors, 0, mbr, 1, nullptr);
    return layout;
}

FormatLayout FormatLayout::Fat32(uint64_t highestLba, DataBuffer const& zeros, char const* label) {
    if (zeros.length == 0 || zeros.length % kSector != 0) {
        reportBinaryAssertion(__FILE__, __LINE__, "FormatFAT32", "zeros.GetLength() % 512",
                              zeros.length % kSector, "asserted to be ", "==", "0 and the length not 0", 0);
    }
    Fat32Size const size = fat32SizeFor(highestLba);
    uint32_t const reserved = 32;
    unsigned long long const fat = kPartitionLba + reserved;
    unsigned long const fatAreaAndReserved = 2 * size.fatSectors + reserved;
    unsigned long const unit = zeros.length / kSector;

    FormatLayout layout;
    DataBuffer const zeroSector = layout.NewSector();
    DataBuffer const fatHead = layout.NewSector();
    putFatHead(fatHead.pData, 0x0FFFFFFF);
    DataBuffer const root{uint32_t(kRootClusterBytes), layout.NewBuffer(kRootClusterBytes)};
    putLabelEntry(root.pData, label, 0x5512, 0x3683);
    DataBuffer const boot = layout.NewSector();
    BootSectorFields const fields{
        .jump = 0x5A,
        .oemId = "MSWIN4.1",
        .sectorsPerCluster = 64,  // 32 KiB clusters
        .reservedSectors = uint16_t(reserved),
        .hiddenSectors = uint32_t(kPartitionLba),
        .totalSectors = size.partitionSectors,
        .fatSectors = size.fatSectors,
        .driveNumber = 0x80,
        .serial = size.serial,
        .label = "NO NAME    ",
    };
    putBootSector(boot.pData, fields);
    DataBuffer const fsInfo = layout.NewSector();
    putFsInfo(fsInfo.pData, size.freeClusters);

    unsigned long const singles = fatAreaAndReserved % unit;
    layout.Add(RepeatZeroUnit, kPartitionLba, zeroSector, singles,
               "FormatFAT32: Error zeroing beginning of FAT32 fs with sector writes\n");
    layout.Add(RepeatZeroUnit, kPartitionLba + singles, zeros, fatAreaAndReserved / unit,
               "FormatFAT32: Error zeroing out first copy of FAT using zero buffer sector\n");
    layout.Add(LunDataBuffer, fat, fatHead, 1, "FormatFAT32: Error writing first FAT sector\n");
    layout.Add(LunDataBuffer, fat + size.fatSectors, fatHead, 1,
               "FormatFAT32: Error writing second FAT sector\n");
    layout.Add(LunSectors, fat + 2ull * size.fatSectors, root, 1,
               "FormatFAT32: Error writing first cluster\n");
    // The boot sector last but one: the monitor learns the volume once its structures are in place.
    layout.Add(LunSectors, kPartitionLba, boot, 1, "FormatFAT32: Error writing first sector\n");
    layout.Add(LunSectors, kPartitionLba + 1, fsInfo, 1,
               "FormatFAT32: Error writing second sector ... CONTINUING ANYWAY!\n", true);
    return layout;
}

FormatLayout FormatLayout::MkDosFsImage() {
    FormatLayout layout;
    BootSectorFields const fields{
        .jump = 0x58,
        .oemId = "mkdosfs",  // with a zero byte for the eighth character
        .sectorsPerCluster = 32,
        .reservedSectors = 32,
        .hiddenSectors = 0,
        .totalSectors = 0xFFFFFF38,
        .fatSectors = 0x000FFE01,
        .driveNumber = 0x00,
        .serial = 0x46308452,
        .label = "           ",
    };
    DataBuffer const boot = layout.NewSector();
    putBootSector(boot.pData, fields);
    std::memcpy(boot.pData + 90, kMkDosFsMessage, sizeof kMkDosFsMessage - 1);
    DataBuffer const fatHead = layout.NewSector();
    putFatHead(fatHead.pData, 0xFFFFFFFF);
    unsigned long long const fat = kPartitionLba + fields.reservedSectors;
    layout.Add(LunSectors, kPartitionLba, boot, 1, "FormatFAT32: Error writing first sector\n");
    layout.Add(LunDataBuffer, fat, fatHead, 1, "FormatFAT32: Error writing first FAT sector\n");
    layout.Add(LunDataBuffer, fat + fields.fatSectors, fatHead, 1,
               "FormatFAT32: Error writing second FAT sector\n");
    return layout;
}

FormatLayout FormatLayout::Fat32Image32G() {
    FormatLayout layout;
    BootSectorFields const fields{
        .jump = 0x58,
        .oemId = "MSDOS5.0",
        .sectorsPerCluster = 32,
        .reservedSectors = 34,
        .hiddenSectors = uint32_t(kPartitionLba),
        .totalSectors = 0x03E823B1,
        .fatSectors = 0x00003E7B,
        .driveNumber = 0x80,
        .serial = 0x4CF02E81,
        .label = "NO NAME    ",
    };
    DataBuffer const boot = layout.NewSector();
    putBootSector(boot.pData, fields);
    DataBuffer const fsInfo = layout.NewSector();
    putFsInfo(fsInfo.pData, 0x001F3D33);
    DataBuffer const fatHead = layout.NewSector();
    putFatHead(fatHead.pData, 0xFFFFFFFF);
    DataBuffer const root = layout.NewSector();
    putLabelEntry(root.pData, "NEW VOLUME ", 0x798C, 0x3701);
    // The FATs and the data area where the boot sector's 34 reserved sectors put them.
    unsigned long long const fat = kPartitionLba + fields.reservedSectors;
    layout.Add(LunSectors, kPartitionLba, boot, 1, "FormatFAT32: Error writing first sector\n");
    layout.Add(LunSectors, kPartitionLba + 1, fsInfo, 1, "FormatFAT32: Error writing second sector\n");
    layout.Add(LunDataBuffer, fat, fatHead, 1, "FormatFAT32: Error writing first FAT sector\n");
    layout.Add(LunDataBuffer, fat + fields.fatSectors, fatHead, 1,
               "FormatFAT32: Error writing second FAT sector\n");
    layout.Add(LunSectors, fat + 2ull * fields.fatSectors, root, 1,
               "FormatFAT32: Error writing first cluster\n");
    return layout;
}

// ---- the GPT

GptRecord GptLayout::RecordFor(uint64_t highestLba, WhichOS os) {
    uint64_t const lastUsable = highestLba - (GptHeader::NumBlocksInTable + 1);
    switch (os) {
        case WhichOS_Windows:
            // 262,144 blocks are left free at the end.
            return GptRecord(GptRecord::CommonDataGuid, kGptFirstLba, lastUsable - 0x40000,
                             kGptPartitionName);
        case WhichOS_Linux:
            return GptRecord(GptRecord::CommonDataGuid, kGptFirstLba, lastUsable - 8, kGptPartitionName);
        case WhichOS_Mac: {
            uint64_t const length = (lastUsable - kGptFirstLba + 1) / 8 * 8;
            return GptRecord(GptRecord::HfsPlusGuid, kGptFirstLba, kGptFirstLba + length - 1,
                             kGptPartitionName);
        }
    }
    reportUnaryAssertion(__FILE__, __LINE__, "CreatePartitionGPT", "false");
    return GptRecord();
}

GptLayout::GptLayout(uint64_t highestLba, WhichOS os)
    : mHighestLba(highestLba),
      mWord(os == WhichOS_Windows ? " Windows "
            : os == WhichOS_Linux ? " Linux "
                                  : " Mac "),
      mRecord(RecordFor(highestLba, os)) {
    uint8_t* const array = mLayout.NewBuffer(kGptArrayBytes);
    if (StatusCode const status = mRecord.BuildGuidSector(array, kGptArrayBytes);
        status != StatusCode::Success) {
        Fail(status, "CreatePartitionGPT: Error building GPT record sector\n", false);
        return;
    }
    GptHeader const primary(highestLba, array, kGptArrayBytes);
    GptHeader secondary;
    secondary.ConstructSecondaryHeader(primary);

    DataBuffer const zero = mLayout.NewSector();
    DataBuffer const primarySector = mLayout.NewSector();
    DataBuffer const secondarySector = mLayout.NewSector();
    for (StatusCode const status :
         {primary.BuildHeaderSector(primarySector.pData, primarySector.length),
          secondary.BuildHeaderSector(secondarySector.pData, secondarySector.length)}) {
        if (status != StatusCode::Success) {
            Fail(status, "CreatePartitionGPT: Error building GPT header sector\n", true);
            return;
        }
    }
    DataBuffer const entries{uint32_t(kGptArrayBytes), array};
    uint64_t const secondaryArray = highestLba - GptHeader::NumBlocksInTable;
    mLayout.Add(FormatLayout::RepeatZeroUnit, GptHeader::ExpectedLbaOfFirstRecord, zero,
                GptHeader::NumBlocksInTable, "CreatePartitionGPT: Error zeroing primary GPT\n");
    mLayout.Add(FormatLayout::RepeatZeroUnit, secondaryArray, zero, GptHeader::NumBlocksInTable,
                "CreatePartitionGPT: Error zeroing secondary GPT\n");
    mLayout.Add(FormatLayout::LunSectors, 1, primarySector, 1,
                "CreatePartitionGPT: Error writing primary GPT header\n");
    mLayout.Add(FormatLayout::LunSectors, GptHeader::ExpectedLbaOfFirstRecord, entries, 1,
                "CreatePartitionGPT: Error writing primary GPT record\n");
    mLayout.Add(FormatLayout::LunSectors, highestLba, secondarySector, 1,
                "CreatePartitionGPT: Error writing secondary GPT header\n");
    mLayout.Add(FormatLayout::LunSectors, secondaryArray, entries, 1,
                "CreatePartitionGPT: Error writing secondary GPT record\n");
}

void GptLayout::Fail(StatusCode status, char const* failure, bool posted) {
    mBuildStatus = status;
    mBuildFailure = failure;
    mBuildFailurePosted = posted;
}

std::string GptLayout::EventText(bool success) const {
    std::ostringstream text;
    text << "Creation of" << (success ? mWord : " ") << "GPT partition "
         << (success ? "SUCCESSFUL" : "FAILED") << " with max LBA = 0x" << std::hex << mHighestLba << " (~";
    SizeDumper((mHighestLba + 1) * kSector).dump(text, 2);
    text << ")";
    return text.str();
}

// ---- the operations

StatusCode CreatePartitionTable(unsigned long lun, bool protective) {
    return formatWith(lun, [&](uint64_t m) { return FormatLayout::PartitionTable(lun, m, protective); });
}

StatusCode CreateLinuxPartitionTable(unsigned long lun) {
    return formatWith(lun, [](uint64_t) { return FormatLayout::LinuxPartitionTable(); });
}

StatusCode Create32GPartitionTable(unsigned long lun) {
    return formatWith(lun, [](uint64_t) { return FormatLayout::PartitionTable32G(); });
}

StatusCode CreatePartitionGPT(unsigned long lun, WhichOS os) {
    StatusCode status = CreatePartitionTable(lun, true);
    if (status != StatusCode::Success) {
        reportFailure("CreatePartitionGPT: Error from protective MBR creation\n");
        return status;
    }
    GptLayout const gpt(SystemDrivePackInfo.mMaxLBA, os);
    if (gpt.GetBuildStatus() != StatusCode::Success) {
        reportFailure(gpt.GetBuildFailure());
        if (gpt.IsBuildFailurePosted()) {
            postEvent(gpt.EventText(false));
        }
        return gpt.GetBuildStatus();
    }
    status = run(gpt.Layout(), lun);
    postEvent(gpt.EventText(status == StatusCode::Success));
    return status;
}

StatusCode FormatFAT32(unsigned long lun, DataBuffer& zeros, char const* label) {
    return formatWith(lun, [&](uint64_t m) { return FormatLayout::Fat32(m, zeros, label); });
}

StatusCode CreateMkDosFsImage(unsigned long lun) {
    return formatWith(lun, [](uint64_t) { return FormatLayout::MkDosFsImage(); });
}

StatusCode Create32GFat32Image(unsigned long lun) {
    return formatWith(lun, [](uint64_t) { return FormatLayout::Fat32Image32G(); });
}
