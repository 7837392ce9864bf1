// The host data console commands: "dumplba" prints a LUN's blocks as the host reads them, "dumpclt"
// the cluster access table entries behind a range of them, "formatFAT32" and "createGPT" write a
// partition table (and a FAT32 file system) onto a LUN, and "crash" stops the system through the
// fatal assertion path. Blocks are read through the LUN accessor, the array's own reader of host
// data, until the host data path reads through the CAT.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>

#include "cat/CATManager.h"
#include "cat/catlookuptable/CATEntry.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "host/LuAccessor.h"
#include "hostfs/AutoFormat.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "services/Strtoull.h"
#include "snoop/AlignmentManager.h"
#include "system/AsyncWorker.h"
#include "system/DebugCommands.h"
#include "system/HAManager.h"
#include "util/Assert.h"
#include "util/DrivePackInfo.h"
#include "util/HexPrint.h"
#include "util/LockObject.h"
#include "util/LogicalBlock.h"
#include "util/StreamFormatGuard.h"

namespace debugcmd {

CltEntry decodeCltEntry(uint8_t const (&b)[kCltEntryBytes]) {
    return {uint32_t(b[0]) + 256u * (b[1] & 0x3F), uint32_t(b[1] >> 6) + 4u * b[2] + 1024u * b[3],
            uint32_t(b[4]) + 256u * b[5], b[6]};
}

}  // namespace debugcmd

namespace {

using debugcmd::begins;
using debugcmd::equals;

constexpr unsigned long kMaxCltEntries = 258;
constexpr int kFormatPollSeconds = 1;

// A whole unsigned number with automatic base ("0x", a leading 0 octal, else decimal).
bool parseNumber(char const* text, unsigned long& value) {
    char* end = nullptr;
    value = std::strtoul(text, &end, 0);
    return *text != '\0' && *text != '-' && *end == '\0';
}

// A whole LBA in the console's own form ("0x" and hexadecimal digits, else decimal).
bool parseLba(char const* text, uint64_t& lba) {
    char* end = nullptr;
    lba = kov::strtoull(text, &end, 0);
    return end != text && *end == '\0';
}

int dumplbaUsage(std::ostream& out) {
    out << "You must specify the LUN, LBA & number of sectors.\n"
        << "Specify 'fromdisk' to skip the cache.\n"
        << "Specify 'adjust' to have the supplied LBA adjusted like a host LBA.\n"
        << "dumplba <LUN> <LBA> [<numSectors>=1] [fromdisk] [adjust]" << std::endl;
    return -1;
}

int dumpcltUsage(std::ostream& out) {
    out << "You must specify the LUN, LBA & number of clusters. Specify 'fromdisk' to skip the cache\n"
        << "dumpclt <LUN> <LBA> [<numClusters>=1] [<fromdisk>]" << std::endl;
    return -1;
}

// "<lun> <lba> [count]" of a dump command: a LUN below the table's limit, an LBA, a count not 0
// (1 when left out). False on anything else.
bool parseLunLbaCount(int argc, char** argv, unsigned long& lun, uint64_t& lba, unsigned long& count) {
    count = 1;
    return parseNumber(argv[1], lun) && lun < CATLookupTable::maxLuns && parseLba(argv[2], lba) &&
           (argc <= 3 || parseNumber(argv[3], count)) && count != 0;
}

// Whether `lba` lies past the LUN's last block, once the pack has set it. The read itself would
// answer zeros there, as for a block never written.
bool pastLun(uint64_t lba) {
    uint64_t const highest = AlignmentManager::MaxAddressableLba;
    return highest != 0 && lba > highest;
}

// The count cut at the LUN's last block, once the pack has set it.
unsigned long withinLun(uint64_t lba, unsigned long count) {
    uint64_t const highest = AlignmentManager::MaxAddressableLba;
    if (highest == 0 || lba > highest || count - 1 <= highest - lba) {
        return count;
    }
    return static_cast<unsigned long>(highest - lba + 1);
}

// The CAT entries of `count` clusters from `lba`, read through the CAT's table in a read-only
// transaction and released; while no table is loaded (a pack whose load stopped before the CAT)
// a used LUN's entries read as unmapped (zero). The caller holds "lCATMLock" shared.
StatusCode lookUpEntries(unsigned long lun, uint64_t lba, unsigned long count, uint8_t* entries) {
    CATLookupTable* const table = CATManager::GetInstance()->GetCATLookupTable();
    if (table->IsLoaded()) {
        auto const found = std::make_unique<CATEntries>();
        IOTracker tracker(IOTracker::ReadOnly);
        StatusCode const status = table->GetCATEntry(*found, lun, lba, count, tracker);
        if (status != StatusCode::Success) {
            return status;
        }
        for (unsigned long i = 0; i < count; ++i) {
            std::memcpy(entries + i * debugcmd::kCltEntryBytes, found->entries[i].bytes,
                        debugcmd::kCltEntryBytes);
        }
        (void)table->Complete(*found, tracker, false);  // without a write it only ends the hold: Success
        return StatusCode::Success;
    }
    uint64_t const highest = AlignmentManager::MaxAddressableLba;
    uint64_t const span = uint64_t(count) * SystemDrivePackInfo.mSectorsPerCluster;
    if (highest != 0 && (lba > highest || (span != 0 && span - 1 > highest - lba))) {
        return StatusCode::CATM_LBAOutOfRange;
    }
    if (!table->HasLunBeenUsed(lun)) {
        return StatusCode::DiskPackNotLoaded;
    }
    std::fill(entries, entries + count * debugcmd::kCltEntryBytes, uint8_t{0});
    return StatusCode::Success;
}

int formatSelf(unsigned long lun, std::ostream& out) {
    AsyncWorker* const worker = AsyncWorker::GetInstance();
    int status = 0;
    worker->GetFormatCommandStatus(status);
    if (status == AsyncWorker::kStatusRunning) {
        out << "Format fat32 process is ongoing." << std::endl;
        return -1;
    }
    worker->SetFormatCommandStatus(AsyncWorker::kStatusRunning);
    ASYNC_WORKER_MSG_t message{};
    message.job = AsyncWorker::kFormatJob;
    message.param1 = uint32_t(lun);
    message.param2 = AsyncWorker::kPartitionMbr;
    message.param3 = AsyncWorker::kFormatFat32;
    if (!worker->Send(message)) {
        // Nothing will ever end the job: waiting for it would block the console for good.
        worker->SetFormatCommandStatus(AsyncWorker::kStatusDone);
        out << "Format as FAT32 failed" << std::endl;
        return -1;
    }
    for (worker->GetFormatCommandStatus(status); status == AsyncWorker::kStatusRunning;
         worker->GetFormatCommandStatus(status)) {
        std::printf(".");
        std::fflush(stdout);
        taskDelay(sysClkRateGet() * kFormatPollSeconds);
    }
    out << (status == AsyncWorker::kStatusDone ? "Format as FAT32 complete" : "Format as FAT32 failed")
        << std::endl;
    return status == AsyncWorker::kStatusDone ? 0 : -1;
}

}  // namespace

int DumpLbaCommandHandler(int argc, char** argv, std::ostream& out) {
    if (debugcmd::noPackLoaded(out)) {
        return -1;
    }
    if (argc < 3 || argc > 6) {
        return dumplbaUsage(out);
    }
    unsigned long lun = 0;
    uint64_t lba = 0;
    unsigned long count = 1;
    if (!parseLunLbaCount(argc, argv, lun, lba, count) || count > debugcmd::kMaxDumpSectors) {
        return dumplbaUsage(out);
    }
    bool const fromdisk = argc > 4 && begins(argv[4], "fromdisk");
    bool const adjust = (argc > 4 && begins(argv[4], "adjust")) || (argc > 5 && begins(argv[5], "adjust"));
    if (adjust) {
        lba = AlignmentManager::GetInstance()->GetAdjustedLba(lun, lba);
    }
    if (pastLun(lba)) {
        out << "read failed : status code " << StatusCode(StatusCode::CATM_LBAOutOfRange) << std::endl;
        return 0;
    }
    count = withinLun(lba, count);
    // "fromdisk" drops nothing before the read: the accessor reads through the host-data cache.
    auto const data = std::make_unique<uint8_t[]>(count * LogicalBlock::StandardSize);
    DataBuffer const buffer{uint32_t(count * LogicalBlock::StandardSize), data.get()};
    StatusCode const status = LuAccessor(lun).ReadRaw(buffer, lba);
    if (status != StatusCode::Success) {
        out << "read failed : status code " << status << std::endl;
        return 0;
    }
    {
        StreamFormatGuard guard(out);
        out << "Reading LUN " << lun << " LBA " << HexPrint(lba, false) << "-"
            << HexPrint(lba + count - 1, false) << " (" << count << " sectors) "
            << (fromdisk ? "via cache (and invalidate) " : "via cache ") << std::endl;
        byteDump(buffer.pData, buffer.length, out);
    }
    return 0;
}

int DumpCLTCommandHandler(int argc, char** argv, std::ostream& out) {
    if (debugcmd::noPackLoaded(out)) {
        return -1;
    }
    if (argc < 3 || argc > 5) {
        return dumpcltUsage(out);
    }
    unsigned long lun = 0;
    uint64_t lba = 0;
    unsigned long count = 1;
    if (!parseLunLbaCount(argc, argv, lun, lba, count)) {
        return dumpcltUsage(out);
    }
    if (count > kMaxCltEntries) {
        out << "Too many clusters requested; limiting request to " << kMaxCltEntries << " clusters"
            << std::endl;
        count = kMaxCltEntries;
    }
    bool const fromdisk = argc > 4 && begins(argv[4], "fromdisk");
    uint8_t entries[kMaxCltEntries][debugcmd::kCltEntryBytes];
    uint64_t const sectorsPerCluster = SystemDrivePackInfo.mSectorsPerCluster;
    LockObject::SharedLockInstance hold(&CATManager::GetInstance()->mCATMLock);
    StatusCode const status = lookUpEntries(lun, lba, count, &entries[0][0]);
    if (status != StatusCode::Success) {
        out << "CLT Lookup failed : status code " << status << std::endl;
        return 0;
    }
    StreamFormatGuard guard(out);
    out << "Reading CLT entries for LUN " << lun << " LBA " << HexPrint(lba, false) << " - "
        << HexPrint(lba + count * sectorsPerCluster - 1, false) << " (" << count << " clusters) "
        << (fromdisk ? "via cache (and invalidate) " : "via cache ") << std::endl;
    for (unsigned long i = 0; i < count; ++i) {
        debugcmd::CltEntry const entry = debugcmd::decodeCltEntry(entries[i]);
        out << "LBA: " << HexPrint(lba + i * sectorsPerCluster, false) << " using cluster at zone "
            << std::dec << entry.zone << " clusterNum " << HexPrint(entry.cluster, true) << " hash "
            << HexPrint(entry.hash, true) << " timestamp " << HexPrint(entry.timestamp, true) << std::endl;
    }
    return 0;
}

// The formats write through the host path, whose tables hold only the LUNs the host is served; the
// host itself can send these lines (RUN_KOV_COMMAND), so another LUN is refused here.
namespace {
bool lunServed(unsigned long lun, std::ostream& out) {
    if (lun < HAManager::ServedLuns()) {
        return true;
    }
    out << "LUN " << lun << " is not served: the host has " << HAManager::ServedLuns() << " LUNs"
        << std::endl;
    return false;
}
}  // namespace

int formatFAT32CommandHandler(int argc, char** argv, std::ostream& out) {
    if (argc < 2 || argc > 3 || (argc == 3 && equals(argv[2], "self"))) {
        out << "Wrong number of parameters: specify LUN number to format" << std::endl;
        return -1;
    }
    unsigned long const lun = std::strtoul(argv[1], nullptr, 10);
    if (!lunServed(lun, out)) {
        return -1;
    }
    char const* const style = argc == 3 ? argv[2] : "self";
    if (equals(style, "linux")) {
        out << "emulating Linux style\n";
        if (CreateLinuxPartitionTable(lun) != StatusCode::Success) {
            out << "Creation of Linux fdisk partition table failed" << std::endl;
            return -1;
        }
        if (CreateMkDosFsImage(lun) != StatusCode::Success) {
            out << "Format as mkdosfs FAT32 failed" << std::endl;
            return -1;
        }
        out << "format as linux image complete\n";
        return 0;
    }
    if (equals(style, "2k3")) {
        out << "emulating Win2k3 style\n";
        if (Create32GPartitionTable(lun) != StatusCode::Success) {
            out << "Creation of partition table with 32G partition failed\n";
            return -1;
        }
        if (Create32GFat32Image(lun) != StatusCode::Success) {
            out << "Format as Win2k3 32G FAT32 failed\n";
            return -1;
        }
        out << "format as Win2k3 image complete\n";
        return 0;
    }
    if (equals(style, "self")) {
        return formatSelf(lun, out);
    }
    out << "unknown style specifier\n";
    return -1;
}

int createPartitionGPTCommandHandler(int argc, char** argv, std::ostream& out) {
    if (argc < 2 || argc > 3 || argv[1][0] == '?' || (argv[1][0] == '-' && argv[1][1] == '?')) {
        out << "Invalid arguments: specify LUN number to format" << std::endl
            << "Usage: createGPT lun [OS]" << std::endl
            << "OS may be windows, linux, mac. Default is windows" << std::endl;
        return -1;
    }
    if (argv[1][0] < '0' || argv[1][0] > '9') {
        out << "Must specify a LUN" << std::endl;
        return -1;
    }
    unsigned long const lun = std::strtoul(argv[1], nullptr, 10);
    if (!lunServed(lun, out)) {
        return -1;
    }
    char const* const word = argc == 3 ? argv[2] : "windows";
    WhichOS layout = WhichOS_Windows;
    if (equals(word, "linux")) {
        layout = WhichOS_Linux;
    } else if (equals(word, "mac")) {
        layout = WhichOS_Mac;
    }
    StatusCode const status = CreatePartitionGPT(lun, layout);
    StreamFormatGuard guard(out);
    out << "Creation of " << word
        << (status == StatusCode::Success ? " GPT partition table completed" : " GPT partition table failed")
        << std::endl;
    return status == StatusCode::Success ? 0 : -1;
}

int crashCommandHandler(int argc, char** argv, std::ostream& out) {
    if (argc == 2 && std::strncmp(argv[1], "confirm", 7) == 0) {
        out << "Performing a deliberate assert to crash the system" << std::endl;
        reportUnaryAssertion("Debug", __LINE__, "crashCommandHandler", "false");
    }
    out << "Append the word \"confirm\" to deliberately crash the system" << std::endl;
    return -1;
}
