// The journal's start-up, pack load and unload: the image found or built in NVRAM and mirrored into
// DRAM, half-marked sets completed, the tasks started (Initialize); the DIRTY journalettes of the
// disks present replayed (startSoft); the rest discarded, the journalettes bound to the slots and
// the image written to PSRAM (LoadDiskPack); a final spill (UnloadDiskPack); and the upgrade of
// older images (replayed, then zapped with a reboot). Runs in the system manager's task, startSoft
// in the disk manager's load.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <iostream>
#include <sstream>

#include "disk/DiskIdentifier.h"
#include "disk/DiskManager.h"
#include "journal/CacheRangeTracker.h"
#include "journal/J2Internal.h"
#include "journal/J2Manager.h"
#include "journal/J2set.h"
#include "journal/NVRam.h"
#include "platform/MessageQueues.h"
#include "platform/NvramWriter.h"
#include "platform/Semaphores.h"
#include "platform/SharedData.h"
#include "platform/Tasks.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/HexPrint.h"
#include "util/OsWrappers.h"
#include "util/Traces.h"

using j2::address;
using j2::identityText;
using j2::postEvent;
using j2::presentDisks;

namespace {

// The flusher and the spill workers share this priority; under VxWorks a smaller number is the
// more urgent one.
constexpr int kTaskPriority = 117;
// Messages each spill queue can hold, every message being one uint32_t. A sender that waits
// forever blocks once this many are unread.
constexpr int kQueueDepth = 16;
// Copies of PSRAM into DRAM tried before the journal gives up on a clean comparison.
constexpr int kCopyAttempts = 16;

// The signatures whose image is kept and read. With any other value initializeImage calls rebuild,
// which resets every journalette, so dropping a signature here discards the journals of images
// that carry it.
bool knownSignature(uint32_t magic) {
    return magic == J2signature || magic == J2previousSignature || magic == J2upgradeSignature;
}

// Images that are still replayed once and then wiped by LoadDiskPack. The two differ in their
// journalette pointers: initializeImage reads J2upgradeSignature headers as absolute addresses and
// J2previousSignature headers as offsets from the image's start.
bool olderSignature(uint32_t magic) {
    return magic == J2previousSignature || magic == J2upgradeSignature;
}

// Whether set id `a` comes after `b` in 32-bit serial order.
bool serialAfter(uint32_t a, uint32_t b) {
    // The unsigned difference wraps, so an id just past zero counts as newer: a = 2, b =
    // 0xFFFFFFFE gives 4, below 0x80000000, hence true. Swapped, the difference is 0xFFFFFFFC and
    // the answer false. Ids exactly half the range apart come out as "not after" both ways round.
    return a != b && uint32_t(a - b) < 0x80000000u;
}

char const* const kNvramBanner[] = {
    "",
    "  N   N  V   V  RRRR     A    M   M",
    "  NN  N  V   V  R   R   A A   MM MM",
    "  N N N  V   V  RRRR   A   A  M M M",
    "  N  NN   V V   R R    AAAAA  M   M",
    "  N   N   V V   R  R   A   A  M   M",
    "  N   N    V    R   R  A   A  M   M",
    "",
    "",
    "   CCC    OOO   RRRR   RRRR   U   U  PPPP   TTTTT",
    "  C   C  O   O  R   R  R   R  U   U  P   P    T",
    "  C      O   O  RRRR   RRRR   U   U  PPPP     T",
    "  C      O   O  R R    R R    U   U  P        T",
    "  C   C  O   O  R  R   R  R   U   U  P        T",
    "   CCC    OOO   R   R  R   R   UUU   P        T",
    "",
    "",
};

}  // namespace

// Plain entry point for the task, with the object passed as its argument. The task ends when
// flusher() returns.
int J2Manager::flusherShim(J2Manager* journal) {
    journal->flusher();
    return 0;
}

// The request queue's handle is read here, once the worker runs, so startTasks has to create the
// queues before the first worker. The index is the worker's position in spillTasks.
int J2Manager::spillWorkerShim(J2Manager* journal, unsigned long index) {
    journal->spillWorkerThread(journal->spillRequestQ, index);
    return 0;
}

// Takes a snapshot: the identities are copied out of the disk manager's map, so callers can go on
// using the list without holding on to the map's entries.
std::vector<std::pair<uint16_t, DiskIdentifier>> j2::presentDisks() {
    std::vector<std::pair<uint16_t, DiskIdentifier>> disks;
    for (auto const& [slot, identity] : DiskManager::GetInstance()->GetDiskWWNMap()) {
        disks.emplace_back(slot, *identity);
    }
    // Ascending slot order is relied on by bindToPresentDisks, which stops at the first slot that
    // is too large.
    std::sort(disks.begin(), disks.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    return disks;
}

std::string j2::identityText(DiskIdentifier const& identity) {
    std::ostringstream text;
    text << identity;
    return text.str();
}

// ---- Initialize ----

StatusCode J2Manager::Initialize() {
    // A second call is refused before anything is touched, so the running image and tasks stay as
    // they are. After Shutdown, or after a start that failed, the flag is false and a new call
    // goes through.
    if (initialized) {
        j2TraceAllError << "J2Manager::initialize: ERROR, called > 1 times!" << std::endl;
        return StatusCode::InitFailed;
    }
    if (j2::tracing(j2TraceVrbhFlow)) {
        j2TraceVrbhFlow << "J2Manager::initialize: headerSpace = " << headerSpace
                        << ", sizeof (DiskWWN) = " << sizeof(DiskIdentifier)
                        << ", sizeof (bool) = " << sizeof(bool)
                        << ", sizeof (J2diskHeader) = " << sizeof(J2diskHeader)
                        << ", sizeof (AtomicSet) = " << sizeof(AtomicSet)
                        << ", sizeof (J2Transaction) = " << sizeof(J2Transaction)
                        << ", j2CtrlSize = " << j2CtrlSize << ", j2TotalCtrlSize = " << j2TotalCtrlSize
                        << ", J2PARTITIONSZ = " << J2PARTITIONSZ << ", j2PayloadSize = " << j2PayloadSize
                        << ", j2JournalHeaders = " << j2JournalHeaders << std::endl;
    }
    // The order matters: the image must be located and checked before repairHalfMarkedSets walks
    // it, and the repair runs before startTasks creates any task that could read or change the
    // sets.
    StatusCode status = initializeImage();
    if (status == StatusCode::Success) {
        repairHalfMarkedSets();
        // Set before the tasks exist, so one that runs at once already finds it true. The line
        // after startTasks takes it back when the start failed.
        initialized = true;
        status = startTasks();
        initialized = status == StatusCode::Success;
    }
    if (j2::tracing(j2TraceVrblFlow)) {
        j2TraceVrblFlow << "<<<< J2Manager::initialize: " << status << std::endl;
    }
    return status;
}

// Steps 3 to 10: the partition, the DRAM copy, the signature's handling and the checks.
StatusCode J2Manager::initializeImage() {
    j2psram = static_cast<unsigned char*>(nvram::GetInstance()->GetBuffer(kNvramJ2Partition));
    if (j2psram == nullptr) {
        j2TraceAllError << "J2Manager::initialize: no nvram partition ... can't continue" << std::endl;
        return StatusCode::InitFailed;
    }
    // Null beforehand, so that the test after sdOpen also catches a call that fails without
    // storing an address.
    void* dram = nullptr;
    sdOpen("/J2DRAM", 1, OM_CREATE, J2PARTITIONSZ, 0, 0x1DB, &dram);
    if (dram == nullptr) {
        reportPtrAssertion("J2Manager", __LINE__, "initialize", "j2dram", dram, "asserted to be ", "!=", "0",
                           nullptr);
    }
    j2dram = static_cast<unsigned char*>(dram);
    j2TraceAllInfo << "J2::Initialize: mirroring journal SD region at 0x" << std::hex << address(j2dram)
                   << std::dec << std::endl;
    copyPsramToDram();
    j2soft = reinterpret_cast<J2imageHeaders*>(j2dram);
    // Forced here, not read from PSRAM. The later comparisons with MAX_NUMBER_OF_DRIVES, in
    // rebuild and checkImage, therefore test whether the DRAM copy keeps what was just stored, not
    // which disk count the old image had.
    j2soft->soft.numDisks = MAX_NUMBER_OF_DRIVES;
    tracef(j2TraceVrblFlow, "J2Manager::initialize: locating j2soft at 0x%lx\n", address(j2soft));

    // Kept in a local because rebuild overwrites the field; the decisions below depend on the
    // signature as it was found.
    uint32_t const magic = j2soft->soft.magic;
    if (olderSignature(magic)) {
        char text[96];
        std::snprintf(text, sizeof text, "J2::initialize: Upgrading journal to ver 0x3042 from ver 0x%x",
                      magic & 0xFFFF);
        postEvent(text);
        // Only the per-disk headers get the current signature, since the loop below and checkImage
        // insist on it. The image's own magic keeps its older value on purpose: LoadDiskPack
        // recognises the pending upgrade by it.
        for (J2diskHeader& header : j2soft->diskHeader) {
            header.magic = J2signature;
        }
    }
    if (knownSignature(magic)) {
        tracef(j2TraceVrblFlow, "J2Manager::initialize: J2 soft journal signature GOOD! 0x%x\n", magic);
        if (olderSignature(magic)) {
            tracef(j2TraceVrblFlow, "******* J2 IS UPGRADING, CAUSES A REBOOT *******\n");
        }
        bool const legacy = magic == J2upgradeSignature;
        tracef(j2TraceVrblFlow, "J2Manager::initialize: %s journal location pointers in use\n",
               legacy ? "LEGACY" : "CURRENT");
        // Turns each header's stored pair into pointers into the DRAM copy. With the image at
        // 0x10000000, a current header holding 0x8000 gives 0x10008000; a legacy header already
        // holds 0x10008000 and gets base 0.
        for (unsigned i = 0; i < MAX_NUMBER_OF_DRIVES; ++i) {
            J2diskHeader const& header = diskHeader(i);
            if (header.magic != J2signature) {
                reportBinaryAssertion("J2Manager", __LINE__, "initialize", "dh->magic", header.magic,
                                      "asserted to be ", "==", "J2signature", J2signature);
            }
            // An absolute address of a legacy image is an address in this DRAM copy, mapped where it
            // always is.
            uintptr_t const base = legacy ? 0 : reinterpret_cast<uintptr_t>(j2soft);
            location[i] = Location{reinterpret_cast<unsigned char*>(base + header.journalette),
                                   reinterpret_cast<unsigned char*>(base + header.payload)};
        }
    } else {
        // Fills location[] and the headers itself, so that both branches reach checkImage with the
        // same things set.
        rebuild();
    }
    tracef(j2TraceVrblFlow, "J2Manager::initialize: j2soft = 0x%lx first journalette = 0x%" PRIx32 "\n",
           address(j2soft), uint32_t(diskHeader(0).journalette));
    // On failure initialized stays false: startSoft then returns without replaying, and no task is
    // started.
    if (!checkImage()) {
        psramSuspect = true;
        nvramCorruptMessage();
        return StatusCode::InitFailed;
    }
    return StatusCode::Success;
}

// Step 10, and the journalettes' places, which must lie inside the image for anything to read them.
bool J2Manager::checkImage() {
    if (j2soft->soft.numDisks != MAX_NUMBER_OF_DRIVES) {
        j2TraceAllError << "J2Manager::initialize: j2soft->numDisks != MAX_NUMBER_OF_DRIVES!" << std::endl
                        << "maxDisks = " << MAX_NUMBER_OF_DRIVES
                        << ", MAX_NUMBER_OF_DRIVES = " << MAX_NUMBER_OF_DRIVES
                        << ", j2soft->numDisks = " << j2soft->soft.numDisks << std::endl;
        return false;
    }
    // Read afresh, as rebuild may have replaced it. Older signatures are accepted here too,
    // because their image must still be replayed.
    uint32_t const magic = j2soft->soft.magic;
    if (!knownSignature(magic)) {
        j2TraceAllError << "J2Manager::initialize: j2soft->magic = 0x" << std::hex << magic << std::dec
                        << " is unexpected  after journal setup/validation" << std::endl;
        return false;
    }
    for (unsigned i = 0; i < MAX_NUMBER_OF_DRIVES; ++i) {
        J2diskHeader const& header = diskHeader(i);
        if (header.magic != J2signature) {
            j2TraceAllError << "J2Manager::initialize: j2soft->diskHeader [" << i << "].magic = 0x"
                            << std::hex << header.magic << " should be " << J2signature << std::dec
                            << std::endl;
            return false;
        }
        // The range check applies to current images only; in an older one the number is left
        // unchecked, and startSoft overwrites it for every journalette whose disk is found.
        if (magic == J2signature && header.diskNum >= MAX_NUMBER_OF_DRIVES) {
            j2TraceAllError << "J2Manager::initialize: j2soft->diskHeader [" << i
                            << "].diskNum = " << header.diskNum << " shdould be < " << MAX_NUMBER_OF_DRIVES
                            << std::endl;
            return false;
        }
        // One past the last byte of the image, so a part may end exactly on it. With the image at
        // 0x200000 and 0x100000 bytes long, end is 0x300000; a payload of 0x4000 bytes passes at
        // 0x2FC000 and fails one byte later. The lower bound keeps both parts off the headers.
        unsigned char* const end = j2dram + J2PARTITIONSZ;
        if (location[i].journalette < j2dram + j2JournalHeaders ||
            location[i].journalette + j2CtrlSlot > end || location[i].payload < j2dram + j2JournalHeaders ||
            location[i].payload + j2PayloadSize > end) {
            j2TraceAllError << "J2Manager::initialize: journalette " << i << " lies outside the journal image"
                            << std::endl;
            return false;
        }
    }
    return true;
}

void J2Manager::copyPsramToDram() {
    j2TraceAllInfo << "J2::copyPsramToDram: copying from 0x" << std::hex << address(j2psram) << " to 0x"
                   << address(j2dram) << std::dec << std::endl;
    // Counts the copies that differed from PSRAM. Two bad copies and then a good one leave 2: the
    // copy is used, psramSuspect is untouched and the event reports the two failures.
    int failures = 0;
    for (;;) {
        std::memcpy(j2dram, j2psram, J2PARTITIONSZ);
        if (std::memcmp(j2dram, j2psram, J2PARTITIONSZ) == 0) {
            break;
        }
        ++failures;
        j2TraceAllInfo << "J2::copyPsramToDram: Verify failure - restarting copy" << std::endl;
        // After the last attempt the DRAM keeps that copy although it differed. Start-up carries
        // on with it, marked suspect, and the signature and range checks decide whether it can be
        // used.
        if (failures == kCopyAttempts) {
            psramSuspect = true;
            break;
        }
    }
    if (failures == 0) {
        j2TraceAllInfo << "J2::copyPsramToDram: completed with no errors" << std::endl;
    } else {
        postEvent("J2::copyPsramToDram: There were " + std::to_string(failures) +
                  " verify failures during PSRAM copy");
    }
}

// Each pattern is stored into the area as one store and read back.
bool J2Manager::nvramQuickTest(void* address, unsigned long length, unsigned long loops) const {
    // Overwrites the area, so it may run only where the contents are no longer wanted; rebuild
    // calls it on journalettes it is about to reset.
    auto* const area = static_cast<unsigned char*>(address);
    // Holds the expected bytes in ordinary memory, both as the source of the store and as the
    // reference for the comparison.
    std::vector<unsigned char> pattern(length);
    auto fail = [&](unsigned long loop, char const* unit, unsigned long index, unsigned long width) {
        unsigned char* const at = area + index * width;
        uint32_t read = 0, expected = 0;
        std::memcpy(&read, at, width);
        std::memcpy(&expected, pattern.data() + index * width, width);
        // Here address is the method's parameter, which hides the function brought in by the using
        // declaration, hence the qualified j2::address.
        std::printf("nvramQuickTest fails during loop %lu at %s 0x%lx (offset 0x%lx) read%s%x expected%s%x\n",
                    loop, unit, j2::address(at), index, width == 4 ? " " : " 0x", read,
                    width == 4 ? " " : " 0x", expected);
        std::fflush(stdout);
        // Shows 128 bytes on each side of the failing unit's start, so that neighbouring damage
        // can be seen as well.
        byteDump(at - 128, 256, std::cout);
        return false;
    };
    for (unsigned long loop = 0; loop < loops; ++loop) {
        struct Pass {
            char const* unit;
            unsigned long width;
        } const passes[] = {{"byte", 1}, {"word", 2}, {"dword", 4}};
        // Three patterns over the same area. Unit k holds k, cut to the unit's width: at k = 300
        // the byte pass stores 300 % 256 = 44, while the word and dword passes store 300. The
        // wider counters tell apart places where the byte pattern merely repeats every 256 bytes.
        for (Pass const& pass : passes) {
            // Rounds down, so bytes beyond the last whole unit are left out of that pass; the byte
            // pass covers the full length.
            unsigned long const count = length / pass.width;
            for (unsigned long k = 0; k < count; ++k) {
                uint32_t const value = pass.width == 1 ? uint32_t(k % 256) : uint32_t(k);
                std::memcpy(pattern.data() + k * pass.width, &value, pass.width);
            }
            (void)nvramStore(area, pattern.data(), count * pass.width);  // read back below
            // The whole area is compared in one go first; the unit-by-unit search below runs only
            // after a mismatch, to find the first bad unit for the report.
            if (std::memcmp(area, pattern.data(), count * pass.width) == 0) {
                continue;
            }
            for (unsigned long k = 0; k < count; ++k) {
                if (std::memcmp(area + k * pass.width, pattern.data() + k * pass.width, pass.width) != 0) {
                    return fail(loop, pass.unit, k, pass.width);
                }
            }
        }
    }
    return true;
}

void J2Manager::nvramCorruptMessage() const {
    for (char const* line : kNvramBanner) {
        std::cout << line << "\n";
    }
    std::cout << std::flush;
}

// ---- Rebuild ----

void J2Manager::rebuild() {
    uint32_t const magic = j2soft->soft.magic;
    if (magic == 0) {
        coutTrace << "J2 Signature == 0, array probably started with ClearDisk option" << std::endl;
    }
    std::string missing = "J2::initialize: J2 signature missing initialising NVRAM for " +
                          std::to_string(MAX_NUMBER_OF_DRIVES) + " disks.";
    // Zero and the wiped value are expected after a deliberate clear and are merely traced. Any
    // other value means the contents were lost or damaged, so PSRAM is marked suspect and an event
    // posted.
    if (magic == 0 || magic == kJ2WipedMagic) {
        tracef(j2TraceVrbmFlow, "%s\n", missing.c_str());
    } else {
        psramSuspect = true;
        std::ostringstream text;
        text << missing << " *** UNKNOWN SIGNATURE ***. j2soft at 0x" << std::hex << address(j2soft);
        postEvent(text.str());
    }
    char read[128];
    std::snprintf(read, sizeof read,
                  "J2::initialize: signature Read from NVRAM: 0x%x signature expected: 0x%x%s", magic,
                  J2signature, magic == kJ2WipedMagic ? " [CONTROLLED PSRAM WIPE]" : "");
    postEvent(read);
    tracef(j2TraceVrbmFlow,
           "J2Manager::initialize: Building NVRAM with ctrl size = 0x%x and payload size = 0x%x and "
           "J2PARTITIONSZ "
           "size = 0x%x\n",
           j2CtrlSize, j2PayloadSize, J2PARTITIONSZ);
    // initializeImage stored this very value a moment ago, so a difference points at the DRAM, not
    // at the old image.
    if (j2soft->soft.numDisks != MAX_NUMBER_OF_DRIVES) {
        rebuildDramBroken();
    }
    for (unsigned i = 0; i < MAX_NUMBER_OF_DRIVES; ++i) {
        // The same offset serves both sides: added to j2dram for location[], and stored in the
        // header as a position relative to the image. The payload follows the control slot
        // directly.
        uint32_t const offset = j2JournaletteOffset(i);
        location[i] = Location{j2dram + offset, j2dram + offset + j2CtrlSlot};
        // Tests the places in PSRAM that mirror this journalette. The payload goes first, and if
        // it fails the control area is not tested. A failure does not stop the build: the
        // journalette is still set up and the unit runs on, marked suspect.
        bool const passed = nvramQuickTest(psramOf(location[i].payload), j2PayloadSize, 1) &&
                            nvramQuickTest(psramOf(location[i].journalette), j2CtrlSize, 1);
        if (passed) {
            coutTrace << "J2::Init: NVRAM quick test PASSED on journal " << i << std::endl;
        } else {
            psramSuspect = true;
            postEvent("**** PSRAM FAILS J2 QUICK TEST on journal " + std::to_string(i) + " ****");
        }
        J2diskHeader& header = diskHeader(i);
        header.journalette = offset;
        header.payload = offset + j2CtrlSlot;
        header.diskNum = uint16_t(i);
        {
            LockObject::ExclusiveLockInstance image(&softLock);
            resetSoftJournalette(int(i));
        }
        header.magic = J2signature;
        // No disk is bound yet; bindToPresentDisks sets this to 1 once a disk is found in the
        // slot.
        header.valid = 0;
        tracef(j2TraceVrblFlow, "J2Manager::initialize: initialised disk %u with journalette at 0x%lx\n", i,
               address(location[i].journalette));
    }
    // Set last, and in the DRAM copy only. LoadDiskPack stores the signature to PSRAM after the
    // rest of the image, so a rebuild cut short leaves no freshly written signature there and the
    // next start builds again.
    j2soft->soft.magic = J2signature;
}

// The DRAM copy cannot hold a value: report what it holds and stop.
void J2Manager::rebuildDramBroken() {
    j2TraceAllError << "maxDisks = " << MAX_NUMBER_OF_DRIVES
                    << ", MAX_NUMBER_OF_DRIVES = " << MAX_NUMBER_OF_DRIVES
                    << ", j2soft->numDisks = " << j2soft->soft.numDisks << std::endl;
    // A second probe with a different bit pattern, to show whether the DRAM loses every store or
    // just the first one. It destroys the signature, which does not matter as the image is given
    // up here.
    j2soft->soft.magic = 0xDEADF00D;
    if (uint32_t const back = j2soft->soft.magic; back != 0xDEADF00D) {
        j2TraceAllError << "DEADFOOD test failed, read back 0x" << std::hex << back << std::dec << std::endl;
    }
    std::cout << "64 bytes of NVRAM from j2soft:" << std::endl;
    byteDump(j2soft, 64, std::cout);
    nvramCorruptMessage();
    psramSuspect = true;
    std::cout << "PLEASE TAKE THIS UNIT TO THE HARDWARE GROUP AND SEND THE ABOVE OUTPUT TO THE STORAGE TEAM"
              << std::endl;
    reportUnaryAssertion("J2Manager", __LINE__, "initialize", "false");
}

// ---- Half-marked sets ----

// A crash between two commit markers leaves the set marked in the lower journalettes only, its head
// complete but unmarked right behind the higher ones' last set. Ids are compared as serial
// numbers, so a set just past the id wrap still counts as newer than the sets before it.
void J2Manager::repairHalfMarkedSets() {
    unsigned repaired = 0;
    // Markers are set from the lowest journalette upwards, so each one is taken in turn as the
    // witness for those above it. The last has none above and is left out.
    for (unsigned i = 0; i + 1 < MAX_NUMBER_OF_DRIVES; ++i) {
        std::vector<AtomicSet*> const lower = chain(i);
        if (lower.empty()) {
            continue;
        }
        // The newest set that journalette i holds. Older sets need no look, since only the latest
        // commit can have been interrupted between its markers.
        uint32_t const x = lower.back()->setID;
        for (unsigned j = i + 1; j < MAX_NUMBER_OF_DRIVES; ++j) {
            std::vector<AtomicSet*> const higher = chain(j);
            // This journalette already has set x, or a newer one, so nothing was cut off here.
            if (!higher.empty() && !serialAfter(x, higher.back()->setID)) {
                continue;
            }
            // Where the next set's head would begin: the start of the journalette if it is empty,
            // otherwise behind the last head and its transactions. With a head of 16 bytes,
            // transactions of 32 and numTran = 3, that is 16 + 96 = 112 bytes past the last head.
            unsigned char* const p = higher.empty() ? location[j].journalette
                                                    : reinterpret_cast<unsigned char*>(higher.back()) +
                                                          kAtomicSetHeadSize +
                                                          kJ2TransactionSize * higher.back()->numTran;
            auto* const head = reinterpret_cast<AtomicSet*>(p);
            // The bound comes first, so a full control area is not read past its end. The id must
            // be exactly x: whatever else lies there, such as leftovers of an earlier use, stays
            // unmarked and is not replayed.
            if (p + kAtomicSetHeadSize <= location[j].journalette + j2CtrlSize && head->setID == x &&
                head->marker != kJ2CommitMarker) {
                // Changes the DRAM copy; no store to PSRAM is made here. Once marked, the set is
                // complete for the replay in startSoft.
                head->marker = kJ2CommitMarker;
                ++repaired;
                j2TraceAllInfo << "J2::Init: Repairing transaction ID " << x << " in journalette " << j
                               << std::endl;
            }
        }
    }
    if (repaired != 0) {
        postEvent("J2: Repaired " + std::to_string(repaired) + " broken sub-tranasctions in the journal");
    }
}

// ---- Tasks ----

StatusCode J2Manager::startTasks() {
    mStopping = false;
    // Created empty, so that a task taking it blocks until somebody gives it, as Shutdown does to
    // wake the flusher.
    mFlusherWake = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    // Counts ended tasks: Shutdown takes it once for the flusher and once per worker, so each task
    // has to give it exactly once on its way out.
    mTasksEnded = semCCreate(SEM_Q_PRIORITY, 0);
    if (vxworks_thread_create(&flusherTask, "j2timer", flusherShim, TASK_ARG(this), kTaskPriority)) {
        j2TraceAllError << "J2Manager::initialize: ERROR, failed to create journal flusher thread"
                        << std::endl;
        // Zero tells Shutdown that there is no flusher to wake or wait for.
        flusherTask = 0;
        return StatusCode::InitFailed;
    }
    spillRequestQ = msgQCreate(kQueueDepth, sizeof(uint32_t), MSG_Q_PRIORITY);
    spillReplyQ = msgQCreate(kQueueDepth, sizeof(uint32_t), MSG_Q_PRIORITY);
    if (spillRequestQ == nullptr || spillReplyQ == nullptr) {
        j2TraceAllError
            << "J2Manager::initialize: ERROR, failed to create spill thread message queues, to = 0x"
            << std::hex << address(spillRequestQ) << "from = 0x" << address(spillReplyQ) << std::dec
            << std::endl;
        // The flusher is already running at this point, so it has to be ended before start-up can
        // report failure.
        Shutdown();
        return StatusCode::InitFailed;
    }
    mSpillWorkers = 0;
    for (unsigned long index = 0; index < MAX_NUMBER_OF_DRIVES; ++index) {
        char name[16];
        // Gives j2spillA, j2spillB and so on, by index.
        std::snprintf(name, sizeof name, "j2spill%c", char('A' + index));
        int tid = 0;
        if (vxworks_thread_create_2(&tid, name, spillWorkerShim, kTaskPriority, TASK_ARG(this),
                                    TASK_ARG(index))) {
            j2TraceAllError << "J2Manager::initialize: ERROR, failed to create " << name << std::endl;
            // One worker is enough to go on with, so only the loss of the first ends the start.
            // For a later one the loop stops and mSpillWorkers holds the number really running,
            // which Shutdown needs for its stop messages and waits.
            if (index == 0) {
                Shutdown();
                return StatusCode::InitFailed;
            }
            j2TraceAllError
                << "J2Manager::initialize: ERROR, continuing since we have at least one spill thread"
                << std::endl;
            break;
        }
        spillTasks[index] = tid;
        ++mSpillWorkers;
    }
    return StatusCode::Success;
}

// The flusher ends first (it may finish a flush of its own); then, with no commit or flush in
// flight, the workers.
void J2Manager::Shutdown() {
    // Must be set before the semaphore is given, or the woken flusher could find no reason to end
    // and the wait below would not return. The tests on task and handles let this method also
    // clean up after a partial start.
    mStopping = true;
    if (flusherTask != 0) {
        semGive(mFlusherWake);
        semTake(mTasksEnded, WAIT_FOREVER);
    }
    {
        // The flusher was waited for without this lock, since its last flush may need it. It is
        // held while the workers stop, so no holder of softLock can queue a spill behind the stop
        // messages.
        LockObject::ExclusiveLockInstance image(&softLock);
        // One message per worker, all sent before the first wait, as it is not known which worker
        // takes which message.
        for (unsigned w = 0; w < mSpillWorkers; ++w) {
            uint32_t const stop = kStopWorker;
            msgQSend(spillRequestQ, reinterpret_cast<char const*>(&stop), sizeof stop, WAIT_FOREVER,
                     MSG_PRI_NORMAL);
        }
        for (unsigned w = 0; w < mSpillWorkers; ++w) {
            semTake(mTasksEnded, WAIT_FOREVER);
        }
    }
    // Queues and semaphores are deleted only after every task has reported its end, because until
    // then a task may still be using them.
    for (MSG_Q_ID* queue : {&spillRequestQ, &spillReplyQ}) {
        if (*queue != nullptr) {
            msgQDelete(*queue);
            *queue = nullptr;
        }
    }
    for (SEM_ID* sem : {&mFlusherWake, &mTasksEnded}) {
        if (*sem != nullptr) {
            semDelete(*sem);
            *sem = nullptr;
        }
    }
    flusherTask = 0;
    std::fill(std::begin(spillTasks), std::end(spillTasks), 0);
    mSpillWorkers = 0;
    mViewReferences.clear();
    mExtraReferences.clear();
    // Puts the per-journalette state back to its starting values, so a later Initialize meets
    // nothing from this run. An empty journalette's control space begins behind one set head,
    // hence kAtomicSetHeadSize.
    for (unsigned j = 0; j < MAX_NUMBER_OF_DRIVES; ++j) {
        space[j] = Space{kAtomicSetHeadSize, 0};
        load[j] = Position{};
        location[j] = Location{};
        // What only memory knew of refused sectors ends with the process; NVRAM keeps the rest.
        LockObject::ExclusiveLockInstance image(&softLock);
        // Each pinned cache object has to be released before the list is cleared; afterwards
        // nothing here would know of the pin and the object could not be evicted.
        for (CacheTrackerObject* pin : deferred[j].pins) {
            pin->AllowEviction();
        }
        deferred[j] = Deferred{};
        deferredHeld[j] = false;
        awaitedReport[j] = 0;
        roomNeeded[j] = false;
        spilledTo[j] = 0;
    }
    // Only the pointers are dropped; the DRAM region is not closed here and PSRAM is not written,
    // so the image there is what the next start reads.
    j2soft = nullptr;
    j2dram = nullptr;
    j2psram = nullptr;
    initialized = false;
    loaded = false;
    psramSuspect = false;
    journalActivity = false;
}

// ---- Replay at start-up ----

void J2Manager::startSoft() {
    if (!initialized) {
        return;  // no image to replay from
    }
    auto const disks = presentDisks();
    for (auto const& [slot, identity] : disks) {
        tracef(j2TraceVrblFlow, "J2Manager::startSoft: disk %u=>[%s]\n", unsigned(slot),
               identityText(identity).c_str());
    }
    // Journalettes are matched by disk identity, not by slot. If the disk of journalette 2 now
    // sits in slot 5, journalette 2 is replayed to disk 5. The inner loop does not stop at a
    // match, so every journalette naming the disk is handled.
    for (auto const& [slot, identity] : disks) {
        for (unsigned j = 0; j < MAX_NUMBER_OF_DRIVES; ++j) {
            J2diskHeader& header = diskHeader(j);
            uint32_t const magic = header.magic;
            if (magic != J2signature && magic != J2upgradeSignature) {
                char text[96];
                std::snprintf(text, sizeof text,
                              "J2::startSoft: bad signature [%x] on disk %u NOT checking WWN", magic, j);
                postEvent(text);
                continue;
            }
            if (!(header.identity == identity)) {
                continue;
            }
            tracef(j2TraceVrblFlow, " matches journalette %u\n", j);
            // Recorded before the spill, because doSpill is told the journalette and not the slot.
            header.diskNum = slot;
            header.valid = 1;
            if (header.clean != 0) {
                tracef(j2TraceVrblFlow, "J2Manager::startSoft: journalette %u CLEAN\n", j);
                continue;
            }
            postEvent("J2::startSoft: journalette [" + std::to_string(j) + "] DIRTY, replaying to disk " +
                      std::to_string(slot) + " from journalette " + std::to_string(j));
            {
                LockObject::ExclusiveLockInstance image(&softLock);
                LockObject::ExclusiveLockInstance spills(&flushLock);
                // softLock is taken before flushLock, and both are held over the check and the
                // spill, so the journalette cannot change in between. They are released before the
                // cached sectors are dropped.
                if (needSpill(j)) {
                    doSpill(j, true);
                }
            }
            j2::dropCachedSectors(slot);  // what the cache read before the replay is older than the disk now
        }
    }
    j2TraceVrblFlow.flush();
}

// ---- Pack load and unload ----

StatusCode J2Manager::LoadDiskPack() {
    if (!initialized) {
        reportUnaryAssertion("J2Manager", __LINE__, "LoadDiskPack", "initialized");
    }
    criticalSlots = 0;
    // By now startSoft has replayed what it could from the older image, so it can be thrown away.
    // Calling this first would lose the journalled data.
    if (olderSignature(j2soft->soft.magic)) {
        char const* const reason =
            "J2Manager::LoadDiskPack: Zapping journal and rebooting to complete UPGRADE";
        tracef(j2TraceVrblFlow, "%s\n", reason);
        // Zero is a value that rebuild accepts as a deliberate clear, so the start after the
        // reboot builds a current image without marking PSRAM suspect.
        j2soft->soft.magic = 0;
        (void)mirror(&j2soft->soft.magic, sizeof j2soft->soft.magic);  // the wipe below clears it too
        nvram::GetInstance()->WipeNvram();
        SystemContext::GetInstance()->Reboot(reason);
    }
    // Whatever is still DIRTY was not replayed, for instance because its disk is absent. The event
    // is posted before bindToPresentDisks changes the identity, so it names the disk whose data is
    // given up.
    for (unsigned i = 0; i < MAX_NUMBER_OF_DRIVES; ++i) {
        J2diskHeader& header = diskHeader(i);
        if (header.clean == 0) {
            postEvent("J2Manager::LDP: INFO:discarding DIRTY journalette for disk " + std::to_string(i) +
                      "=>[" + identityText(header.identity) + "]");
            header.magic = J2signature;
            header.valid = 0;
        }
        // Every journalette is emptied, the CLEAN ones too: a start finds their positions and free
        // space unset.
        LockObject::ExclusiveLockInstance image(&softLock);
        // Sectors held back for this journalette are let go before it is emptied, under the same
        // lock, so nobody sees one without the other.
        dropDeferred(i);
        resetSoftJournalette(int(i));
    }
    // Comes before the image is stored, so that the new identities reach PSRAM with it. The store
    // below skips the signature and mirror writes that last; this split covers the whole partition
    // because the signature lies at its very start.
    bindToPresentDisks();
    // A lost store of the image is not retried: the DRAM copy serves the run, and checkJ2 shows it.
    (void)nvramStore(j2psram + sizeof j2soft->soft.magic, j2dram + sizeof j2soft->soft.magic,
                     J2PARTITIONSZ - sizeof j2soft->soft.magic);
    (void)mirror(&j2soft->soft.magic, sizeof j2soft->soft.magic);  // likewise
    tracef(
        j2TraceVrblFlow,
        "J2Manager::LoadDiskPack: Reset all journalettes free space, ctrl = %u bytes, payload = %u bytes\n",
        j2CtrlSize, j2PayloadSize);
    j2TraceVrblFlow.flush();
    // Set once the journalettes are empty, bound and stored.
    loaded = true;
    return StatusCode::Success;
}

// Journalette i belongs to the disk in slot i from now on; one whose slot is empty is unbound and
// forgets its disk, so that a disk it named can be added later without meeting it.
void J2Manager::bindToPresentDisks() {
    // Remembers which slots got a disk, so that the second loop clears just the others.
    bool bound[MAX_NUMBER_OF_DRIVES] = {};
    for (auto const& [slot, identity] : presentDisks()) {
        if (slot >= MAX_NUMBER_OF_DRIVES) {
            j2TraceAllError << "J2Manager::LoadDiskPack: more disks in WWN container than maxDisks [" << slot
                            << "]" << std::endl;
            // The list is sorted by slot, so all that follow are too large as well, and they would
            // index past the headers.
            break;
        }
        tracef(j2TraceVrblFlow, "J2Manager::LoadDiskPack: making soft journalette %u match disk %u=>[%s]\n",
               unsigned(slot), unsigned(slot), identityText(identity).c_str());
        J2diskHeader& header = diskHeader(slot);
        header.identity = identity;
        header.diskNum = slot;
        header.valid = 1;
        bound[slot] = true;
    }
    for (unsigned i = 0; i < MAX_NUMBER_OF_DRIVES; ++i) {
        if (!bound[i]) {
            diskHeader(i).identity.Reset();
            diskHeader(i).valid = 0;
        }
    }
}

StatusCode J2Manager::UnloadDiskPack() {
    // The spill runs while loaded is still true and the journalettes are still bound; refused
    // sectors are forgotten only after it.
    forceFlush(false);
    forgetRefused();
    loaded = false;
    criticalSlots = 0;
    return StatusCode::Success;
}
