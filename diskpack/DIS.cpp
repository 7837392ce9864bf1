/*
 * Builds the on-disk record that describes a disk pack and writes it to its member disks. The
 * record has a global part shared by the pack and one container for each logical disk.
 * updateSingleDis raises the member's iteration, has buildSector make one checksummed sector in
 * the shared scratch buffer, and writes that to up to three places on the disk. Failed writes are
 * remembered as flags on the member and on the record. The stream operators print the record and
 * its members for diagnosis.
 */
#include "diskpack/DIS.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <new>
#include <ostream>
#include <sstream>

#include "disk/DiskManager.h"
#include "diskpack/DpmInternal.h"
#include "services/IOTracker.h"
#include "util/Assert.h"
#include "util/CRC.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/StreamFormatGuard.h"
#include "util/Traces.h"

namespace {

constexpr char kDefaultName[] = "Tykel disk pack";
constexpr char kNotExpunged[] = "NOT EXPUNGED";
// Each checksum covers just the bytes in front of its own field: 0x60 bytes from the start of the
// sector, and the first 8 bytes of the extension. The assertion below stops the build if a layout
// change moves either field, since sectors already on disk would then no longer check.
constexpr size_t kMainChecksummed =
    offsetof(DIS::Sector, local) + offsetof(DIS::LogicalDiskContainer::LocalPart, checksum);
constexpr size_t kExtensionChecksummed = offsetof(DIS::LogicalDiskContainer::Extension, extChecksum);
static_assert(kMainChecksummed == 0x60 && kExtensionChecksummed == 8);

// Copies text into a fixed field, always terminated within it.
void setText(char* field, size_t width, char const* text) {
    std::memset(field, 0, width);
    std::strncpy(field, text, width - 1);
}

// One sector of the record's image at `lba` of the slot's disk: through the disk-sector cache in
// the transaction, or straight to the disk.
StatusCode writeSector(unsigned short slot, unsigned long lba, unsigned char const* sector,
                       IOTracker& tracker, bool expunge) {
    if (!expunge) {
        return dpm::writeSectors(sector, 1, slot, lba, tracker);
    }
    // A handle of its own takes a pending injected error, so exactly this write fails.
    IOTracker write(tracker);
    // DecRef gives up this function's own reference only after the window has been made on the
    // store; from there the window has to keep the store alive through the write.
    auto* const store = new DataStore(const_cast<unsigned char*>(sector), DIS::kSectorBytes);
    DataWindow window(*store, 0, DIS::kSectorBytes);
    store->DecRef();
    return DiskManager::GetInstance()->WriteData(slot, window, lba, write, 0);
}

}  // namespace

// ---- The record ----

DIS::DIS() {
    // The size passed must be a multiple of the alignment of 32. Memory from aligned_alloc goes
    // back through std::free, as the destructor does, and not through delete.
    scratch = static_cast<unsigned char*>(std::aligned_alloc(32, kSectorBytes));
    if (scratch == nullptr) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "scratch");
    }
    // One injection point for each logical disk, such as "updateDis.3", lets a test fail the
    // writes of a single member. writeRange asks for it under the same disk number.
    for (unsigned long ld = 0; ld < kMaxLogicalDisks; ++ld) {
        std::string const name = "updateDis." + std::to_string(ld);
        std::string const description = "Cause DIS write to fail LD " + std::to_string(ld);
        mErrorInjection.declareIOInjectionPoint(name.c_str(), ld, description.c_str());
    }
    // clear deletes whatever ldTable points at, so the table must already hold only nulls here.
    clear();
}

DIS::~DIS() {
    for (LogicalDiskContainer*& container : ldTable) {
        delete container;
        container = nullptr;
    }
    std::free(scratch);
}

// The record owns its containers, so pointers to them taken earlier are invalid after this. The
// scratch buffer and the injection points stay.
void DIS::clear() {
    for (LogicalDiskContainer*& container : ldTable) {
        delete container;
        container = nullptr;
    }
    globalDis = GlobalPart{};
    globalDis.sig0 = kSig0;
    globalDis.version = kVersion;
    globalDis.layout = kCurrentLayout;
    setText(globalDis.name, kNameChars, kDefaultName);
    flags = 0;
}

// The table is searched by physical slot, which is separate from the logical disk number. Answers
// null when no member sits in the slot; the record keeps ownership of the container.
DIS::LogicalDiskContainer* DIS::containerInSlot(unsigned short slot) const {
    for (LogicalDiskContainer* container : ldTable) {
        if (container != nullptr && container->slot == slot) {
            return container;
        }
    }
    return nullptr;
}

// ---- A member ----

DIS::LogicalDiskContainer::LogicalDiskContainer() : localDis{}, extension{} {
    // updateSingleDis adds one before it writes, so the first image of a fresh member carries
    // iteration 2.
    localDis.iteration = 1;
    localDis.sig1 = kSig1;
    extension.sig3 = kSig3;
    extension.extVersion = kExtVersion;
    setText(extension.expungeReason, kReasonChars, kNotExpunged);
}

// Keeps the number and its one-bit mask in step: disk 5 gets the mask 0x20. ldNumFromBm goes the
// other way.
void DIS::LogicalDiskContainer::setLdNumber(unsigned short ld) {
    if (!(ld < kMaxLogicalDisks)) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "ld", ld, "asserted to be ", "<", "MAX_LDS",
                              kMaxLogicalDisks);
    }
    localDis.ldNumber = ld;
    localDis.logicalDiskBm = 1u << ld;
}

// Puts one range at the start of the disk, one near the middle and one ending at its last sector,
// so that local damage is unlikely to hit all three copies. The middle is rounded down to the
// alignment: with a capacity of 0x12345 and an alignment of 0x1000, half is 0x91A2 and the range
// starts at 0x9000. The ends are set before rangeStart is asked for the starts.
void DIS::LogicalDiskContainer::placeRanges(uint32_t capacity) {
    uint32_t const middle = ((capacity / 2) / kMiddleRangeAlignment) * kMiddleRangeAlignment;
    disRangeEnd[0] = kRangeSectors;
    disRangeEnd[1] = middle + kRangeSectors;
    disRangeEnd[2] = capacity;
    for (unsigned range = 0; range < kRanges; ++range) {
        disLBA[range] = rangeStart(range);
    }
}

// Stops at the field's width, so a field without a terminator is not read past its end.
std::string DIS::LogicalDiskContainer::bounded(char const* field, size_t width) {
    return std::string(field, strnlen(field, width));
}

// Gives the lowest set bit: 0x20 answers 5 and 0x28 answers 3. Zero must be caught first, because
// __builtin_ctz is undefined for it.
unsigned short ldNumFromBm(uint32_t bitmap) {
    if (bitmap == 0) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "bm");
    }
    unsigned short const ld = static_cast<unsigned short>(__builtin_ctz(bitmap));
    if (!(ld < DIS::kMaxLogicalDisks)) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "ld", ld, "asserted to be ", "<", "MAX_LDS",
                              DIS::kMaxLogicalDisks);
    }
    return ld;
}

// ---- Writing one member ----

void DIS::buildSector(LogicalDiskContainer& ld) {
    auto* const sector = reinterpret_cast<Sector*>(scratch);
    std::memset(scratch, 0, kSectorBytes);
    sector->global = globalDis;
    sector->local = ld.localDis;
    // Computed once the global and local parts are in place, as it covers both. It is stored in
    // the container as well as in the sector, so that memory agrees with what goes to disk.
    ld.localDis.checksum = GetCRC(scratch, kMainChecksummed);
    sector->local.checksum = ld.localDis.checksum;
    sector->extension = ld.extension;
    ld.extension.extChecksum = GetCRC(&sector->extension, kExtensionChecksummed);
    sector->extension.extChecksum = ld.extension.extChecksum;
}

// The caller must hold globalDISLock, exclusively unless the bypass is set, because the iteration,
// the flags and scratch all change here. The answer is that of the last write tried: if range 0
// fails and ranges 1 and 2 succeed, it is Success and the failure shows in the flags.
StatusCode DIS::updateSingleDis(LogicalDiskContainer* ld, IOTracker& tracker, bool expunge) {
    if (!globalDISLock.OwnsLock()) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "globalDISLock.OwnsLock ()");
    }
    if (!globalDISLock.isExclusive() && !LockObjectBase::bypass) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "globalDISLock.isExclusive ()");
    }
    if (ld == nullptr) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "ld");
    }
    dpmTraceVrbmFlow << ">>>> DIS::updateSingleDis: " << std::endl;
    // Raised once, ahead of the image, so all copies written by this call carry the same
    // iteration.
    ld->localDis.iteration = ld->localDis.iteration + 1;
    buildSector(*ld);
    StatusCode result = StatusCode::Success;
    for (unsigned range = 0; range < kRanges; ++range) {
        if (!writeRange(*ld, range, tracker, expunge, result)) {
            return result;
        }
    }
    dpmTraceVrbmFlow << "<<<< DPM::updateSingleDis: " << std::endl;
    return result;
}

// Answers whether to go on with the next range, and only a missing disk ends the loop. A range
// marked bad is reported and skipped with `result` left as it was; any other write failure is
// noted and the remaining copies are still tried.
bool DIS::writeRange(LogicalDiskContainer& ld, unsigned range, IOTracker& tracker, bool expunge,
                     StatusCode& result) {
    unsigned short const ldNumber = ld.ldNumber();
    if (ld.hasFlags(rangeBad(range))) {
        std::ostringstream text;
        text << "DPM::updateSingleDis: "
             << "DIS range " << range << " on LD #" << ldNumber << " in slot " << ld.slot << " BAD ";
        dpm::postEvent(text.str());
        return true;
    }
    // Must come before the write, which is given the same tracker and so can meet the injected
    // error.
    mErrorInjection.ioErrorInject(ldNumber, tracker);
    if (dpm::tracing(dpmTraceVrbmFlow)) {
        dpmTraceVrbmFlow << "DIS::updateSingleDis: "
                         << "writing dis " << range << " on LD #" << ldNumber << " with expunge "
                         << dpm::truth(expunge) << std::endl;
    }
    result = writeSector(ld.slot, ld.disLBA[range], scratch, tracker, expunge);
    if (result == StatusCode::Success) {
        return true;
    }
    // The disk is gone, so the other ranges cannot be written either. No copy is marked bad, since
    // this says nothing about the sectors.
    if (result == StatusCode::DiskNotPresent) {
        std::ostringstream text;
        text << std::hex << "DPM::updateSingleDis: "
             << "LD #" << ldNumber << "(" << globalDis.packId << "/" << globalDis.generation << ")"
             << " DISAPPEARED from slot " << ld.slot << " with expunge " << dpm::truth(expunge);
        dpm::postEvent(text.str());
        return false;
    }
    noteFailedWrite(ld, range, result, expunge);
    return true;
}

void DIS::noteFailedWrite(LogicalDiskContainer& ld, unsigned range, StatusCode status, bool expunge) {
    std::ostringstream text;
    text << "DPM::updateSingleDis: "
         << "Failed to write DIS " << range << " to LD #" << ld.ldNumber() << " in slot " << ld.slot
         << " because " << status << " expunge is " << dpm::truth(expunge);
    dpm::postEvent(text.str());
    // The bad-copy bit and the repair flag are set together; printRepairFlags reports a member
    // that has the first without the second. The record's own flag tells that some member needs
    // repair without a walk through the table.
    ld.setFlags(disBad(range) | DIS_NEEDS_REPAIR);
    flags |= DIS_NEEDS_REPAIR;
}

// ---- Dumps ----

std::ostream& operator<<(std::ostream& out, DIS const& dis) {
    StreamFormatGuard guard(out);
    DIS::GlobalPart const& global = dis.globalDis;
    out << std::hex << "sig0\t\t: 0x" << global.sig0 << std::endl << std::dec;
    out << "version\t\t: " << global.version << std::endl;
    out << "layout\t\t: " << global.layout << std::endl;
    out << "PackID\t\t: " << global.packId << std::endl;
    out << "generation\t: " << global.generation << std::endl;
    out << std::hex << "logicalDisks\t: 0x" << global.logicalDisks << std::endl;
    out << "critcalDisks\t: 0x" << global.criticalDisks << std::endl << std::dec;
    out << "name\t\t: " << DIS::LogicalDiskContainer::bounded(global.name, DIS::kNameChars) << std::endl;
    out << std::hex << "flags\t\t: 0x" << dis.flags << std::endl << std::dec;
    if ((dis.flags & DIS::DIS_NEEDS_REPAIR) != 0) {
        out << "\t=> DIS_NEEDS_REPAIR" << std::endl;
    }
    if ((dis.flags & DIS::DIS_UNDER_REPAIR) != 0) {
        out << "\t=> DIS_UNDER_REPAIR" << std::endl;
    }
    if ((dis.flags & DIS::DIS_UPDATE_GLOBAL) != 0) {
        out << "\t=> DIS_UPDATE_GLOBAL" << std::endl;
    }
    out << std::endl << std::endl;
    for (DIS::LogicalDiskContainer const* container : dis.ldTable) {
        if (container != nullptr) {
            out << *container;
        }
    }
    return out << std::endl;
}

namespace {

// Three values as "0x" a "/0x" b "/0x" c, in hexadecimal.
void printTriple(std::ostream& out, char const* label, uint32_t const (&values)[DIS::kRanges]) {
    out << label << std::hex << "0x" << values[0] << "/0x" << values[1] << "/0x" << values[2] << std::dec
        << std::endl;
}

void printRepairFlags(std::ostream& out, DIS::LogicalDiskContainer const& ld) {
    // With the repair flag set and copies 0 and 2 bad, the line reads "=> DIS_NEEDS_REPAIR:
    // DIS0_BAD: DIS2_BAD". Bad copies concern sectors that failed to write, while the range bits
    // further down mark ranges that writeRange skips.
    uint32_t const badCopies = ld.getFlags() & (DIS::DIS0_BAD | DIS::DIS1_BAD | DIS::DIS2_BAD);
    if (ld.hasFlags(DIS::DIS_NEEDS_REPAIR)) {
        out << "\t=> DIS_NEEDS_REPAIR";
        for (unsigned range = 0; range < DIS::kRanges; ++range) {
            if ((badCopies & DIS::disBad(range)) != 0) {
                out << ": DIS" << range << "_BAD";
            }
        }
        out << std::endl;
    } else if (badCopies != 0) {
        out << "\t** DIS BAD bits [0x" << std::hex << badCopies << std::dec
            << "] out of sync with repair flag" << std::endl;
    }
    if (ld.hasFlags(DIS::DIS_RANGE_BAD_MASK)) {
        out << "\t=> DIS_RANGE_BAD_MASK:";
        for (unsigned range = 0; range < DIS::kRanges; ++range) {
            if (ld.hasFlags(DIS::rangeBad(range))) {
                out << ": DIS_RANGE" << range << "_BAD";
            }
        }
        out << std::endl;
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, DIS::LogicalDiskContainer const& ld) {
    StreamFormatGuard guard(out);
    DIS::LogicalDiskContainer::LocalPart const& local = ld.localDis;
    out << "Logical Disk #" << ld.ldNumber() << ", slot #" << ld.slot << std::endl;
    out << std::string(26, '-') << std::endl << std::endl;
    out << std::hex << "LD BM\t\t: 0x" << local.logicalDiskBm << std::endl << std::dec;
    // The std::hex at the end of this line holds for the next five values, down to the flags,
    // which switch back to decimal.
    out << "DIS iteration\t: " << local.iteration << std::endl << std::hex;
    out << "RM LBA [0]\t: 0x" << local.rmLBA[0] << std::endl;
    out << "RM LBA [1]\t: 0x" << local.rmLBA[1] << std::endl;
    out << "sig1\t\t: 0x" << local.sig1 << std::endl;
    out << "checksum\t: 0x" << local.checksum << std::endl;
    out << "flags\t\t: 0x" << local.flags << std::endl << std::dec;
    printRepairFlags(out, ld);
    if (ld.hasFlags(DIS::DIS_EXPUNGED)) {
        out << "\t=> DIS_EXPUNGED" << std::endl;
    }
    if (ld.delayedExpunge) {
        out << "\t DELAYED EXPUNGE FLAG" << std::endl;
    }
    out << std::endl;
    printTriple(out, "DIS LBAs\t: ", ld.disLBA);
    // The starts are worked out anew and printed beside disLBA, so a copy that does not lie at the
    // start of its range can be seen.
    uint32_t const starts[DIS::kRanges] = {ld.rangeStart(0), ld.rangeStart(1), ld.rangeStart(2)};
    printTriple(out, "DIS LBA start\t: ", starts);
    printTriple(out, "DIS LBA end\t: ", ld.disRangeEnd);
    out << std::endl;
    DIS::LogicalDiskContainer::Extension const& extension = ld.extension;
    out << std::hex << "Ext sig3\t: 0x" << extension.sig3 << std::endl << std::dec;
    out << "Ext version\t: " << extension.extVersion;
    // The reason text is shown only for the version this code knows, since another version may lay
    // out those bytes differently.
    if (extension.extVersion == DIS::kExtVersion) {
        out << std::endl
            << "Expunge reason\t: "
            << DIS::LogicalDiskContainer::bounded(extension.expungeReason, DIS::kReasonChars) << std::endl;
    } else {
        out << " => UNKNOWN VERSION" << std::endl;
    }
    out << std::hex << "Ext checksum\t: 0x" << extension.extChecksum << std::endl << std::dec;
    return out << std::endl;
}
