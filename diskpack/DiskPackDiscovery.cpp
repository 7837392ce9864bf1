// Reading a disk's DIS: every sector of the three ranges is a candidate; the newest valid copy wins
// (among equal iterations the last one met), and the ranges whose copies are missing or stale are
// flagged for repair. A sector from a disk is untrusted: it is a copy only when its signatures,
// version, both checksums and its LD number (below 16) hold, and its texts are read bounded to
// their fields.
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>

#include "disk/DiskManager.h"
#include "diskpack/DiskPackManager.h"
#include "diskpack/DpmInternal.h"
#include "services/IOTracker.h"
#include "util/CRC.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/DrivePackInfo.h"
#include "util/Traces.h"

namespace {

using Container = DIS::LogicalDiskContainer;

constexpr char kOldFirmwareReason[] = "UNKNOWN REASON - OLD FIRMWARE";
constexpr char kNotExpunged[] = "NOT EXPUNGED";

uint32_t mainChecksum(DIS::Sector const& sector) {
    // The sum runs from the start of the sector up to, but not including, the checksum field
    // itself. A field placed after the checksum in the local part would not be covered by it.
    return GetCRC(&sector, offsetof(DIS::Sector, local) + offsetof(Container::LocalPart, checksum));
}

uint32_t extensionChecksum(DIS::Sector const& sector) {
    // The extension has its own sum, again stopping short of the field that stores it, because the
    // main checksum ends before the extension and says nothing about it.
    return GetCRC(&sector.extension, offsetof(Container::Extension, extChecksum));
}

// The extension a sector of a layout without one stands for.
Container::Extension oldFirmwareExtension(Container::LocalPart const& local) {
    // A fresh container supplies the defaults for the extension fields not set below.
    Container defaults;
    Container::Extension extension = defaults.extension;
    bool const expunged = (uint32_t(local.flags) & DIS::DIS_EXPUNGED) != 0;
    // The field is zeroed and at most kReasonChars - 1 characters are copied, so the text stays
    // terminated whatever its length.
    std::memset(extension.expungeReason, 0, DIS::kReasonChars);
    std::strncpy(extension.expungeReason, expunged ? kOldFirmwareReason : kNotExpunged,
                 DIS::kReasonChars - 1);
    extension.extVersion = DIS::kExtVersion;
    return extension;
}

}  // namespace

StatusCode DiskPackManager::readDisSector(Container& ld, uint32_t lba, DIS::Sector& sector, IOTracker& iot) {
    return dpm::readSectors(&sector, 1, ld.slot, lba, iot);
}

// The sector is not const because a sector of an older layout gets its extension filled in here.
// The caller can then copy local part and extension alike for either layout.
bool DiskPackManager::validCandidate(DIS::Sector& sector, uint32_t lba, unsigned short slot) {
    DIS::GlobalPart const& global = sector.global;
    Container::LocalPart const& local = sector.local;
    if (global.version != DIS::kVersion || global.sig0 != DIS::kSig0 || local.sig1 != DIS::kSig1) {
        if (dpm::tracing(dpmTraceVrbhFlow)) {
            dpmTraceVrbhFlow << std::hex << "DIS fails sanity, sig0 = 0x" << global.sig0 << ", sig1 = 0x"
                             << local.sig1 << std::dec << ", DIS version = " << global.version << std::endl;
        }
        return false;
    }
    // Checked before the LD number and the layout are used, so those two are read from a sector
    // whose main part is known to be intact.
    if (mainChecksum(sector) != local.checksum) {
        if (dpm::tracing(dpmTraceVrbhFlow)) {
            dpmTraceVrbhFlow << "checksum mismatch on DIS at LBA 0x" << std::hex << lba << std::dec
                             << " on slot " << slot << std::endl;
        }
        return false;
    }
    // The number indexes the pack's LD table: a sector that passes its checksum with another is not
    // a DIS this system wrote.
    unsigned short const ld = local.ldNumber;
    if (ld >= kLogicalDisks) {
        dpmTraceAllError << "DIS fails sanity, LD #" << ld << " at LBA 0x" << std::hex << lba << std::dec
                         << " on slot " << slot << std::endl;
        return false;
    }
    // Such a sector has no extension, so whatever bytes lie there are overwritten unchecked;
    // testing sig3 or the second checksum on them would reject good copies written by old
    // firmware.
    if (global.layout < DIS::kFirstExtendedLayout) {
        sector.extension = oldFirmwareExtension(local);
        return true;
    }
    if (sector.extension.sig3 != DIS::kSig3) {
        if (dpm::tracing(dpmTraceVrbhFlow)) {
            dpmTraceVrbhFlow << "DIS fails sanity, sig3 = 0x" << std::hex << sector.extension.sig3 << std::dec
                             << std::endl;
        }
        return false;
    }
    if (extensionChecksum(sector) != sector.extension.extChecksum) {
        if (dpm::tracing(dpmTraceVrbhFlow)) {
            dpmTraceVrbhFlow << "checksum mismatch on local DIS extension at LBA 0x" << std::hex << lba
                             << std::dec << " on slot " << slot << std::endl;
        }
        return false;
    }
    return true;
}

DIS* DiskPackManager::findDisInRange(Container* ld, int range) {
    IOTracker iot(IOTracker::ReadOnly);
    // What the container held before the scan, for a scan that ends keeping nothing.
    Container::LocalPart const localBefore = ld->localDis;
    Container::Extension const extensionBefore = ld->extension;
    std::unique_ptr<DIS> kept;
    bool readable = false;
    // The scan starts at the container's current LBA and stops before the range's end. The start
    // is read once, so moving disLBA inside the loop does not disturb it.
    for (uint32_t lba = ld->disLBA[range]; lba < ld->disRangeEnd[range]; ++lba) {
        mErrorInjection.ioErrorInject(kFindDisInRangePoint, iot);
        DIS::Sector sector;
        StatusCode const status = readDisSector(*ld, lba, sector, iot);
        if (status != StatusCode::Success) {
            std::ostringstream text;
            text << "DPM::findDisInRange: "
                 << "Failed to read LBA 0x" << std::hex << lba << std::dec << " from disk in slot "
                 << ld->slot << ", " << status;
            dpm::postEvent(text.str());
            // With the disk gone or not answering, further reads would fail alike, so the scan
            // stops. The container gets back what it held before this range, because a candidate
            // already copied in is being dropped along with kept. Other read errors just skip the
            // sector.
            if (status == StatusCode::DiskNotPresent || status == StatusCode::DM_DeviceTimeout) {
                ld->localDis = localBefore;
                ld->extension = extensionBefore;
                ld->setFlags(DIS::rangeBad(range));
                return nullptr;
            }
            continue;
        }
        // Set before the sector is judged: a range that can be read but holds no DIS is usable and
        // must not be marked bad.
        readable = true;
        if (!validCandidate(sector, lba, ld->slot)) {
            continue;
        }
        // Follows each valid copy, even one dropped below as older, so it ends at the last valid
        // sector of the range.
        ld->disLBA[range] = lba;
        uint32_t const iteration = sector.local.iteration;
        // The container carries its iteration from one range to the next. If range 0 gave 7 and
        // range 1 holds only 6, this range keeps nothing and returns null. An equal iteration
        // passes, so matching ranges each return a record.
        if (iteration < ld->localDis.iteration) {
            if (dpm::tracing(dpmTraceVrbhFlow)) {
                dpmTraceVrbhFlow << "Dumping DIS with packID " << sector.global.packId
                                 << " iteration = " << iteration << std::endl;
            }
            continue;
        }
        ld->localDis = sector.local;
        ld->extension = sector.extension;
        kept = std::make_unique<DIS>();
        kept->globalDis = sector.global;
        // The flag records that the global part came from an older layout.
        if (sector.global.layout < DIS::kFirstExtendedLayout) {
            kept->flags |= DIS::DIS_UPDATE_GLOBAL;
        }
        if (dpm::tracing(dpmTraceVrbhFlow)) {
            dpmTraceVrbhFlow << "Candidate DIS packID " << sector.global.packId << "/"
                             << sector.global.generation << " iteration = " << iteration << std::endl;
        }
    }
    // Not one sector could be read, which also covers an empty range.
    if (!readable) {
        if (dpm::tracing(dpmTraceVrbmFlow)) {
            dpmTraceVrbmFlow << "DPM::findDisInRange: "
                             << "marking range " << range << " BAD" << std::endl;
        }
        ld->setFlags(DIS::rangeBad(range));
    }
    // Ownership of the record passes to the caller, who must delete it or keep it.
    return kept.release();
}

DIS* DiskPackManager::discoverDis(unsigned short slot, Container** ld) {
    // Handed out through the second parameter even when no DIS is found, so the caller has the
    // slot and the ranges of a blank disk too.
    auto* const container = new Container;
    container->slot = slot;
    *ld = container;
    uint32_t const capacity = capacityOf(slot);
    container->placeRanges(capacity);
    container->localDis.iteration = 0;  // any valid copy is newer
    traceRanges(*container, capacity);

    DIS* kept = nullptr;
    uint32_t keptIteration = 0;
    uint32_t staleCopies = 0;
    for (unsigned range = 0; range < DIS::kRanges; ++range) {
        DIS* const found = findDisInRange(container, int(range));
        // Null covers a range with no valid copy, one that failed, and one whose copies are older
        // than those already read. With 7, 7 and nothing valid, only the third copy is flagged.
        if (found == nullptr) {
            staleCopies |= DIS::disBad(range);
        } else if (kept == nullptr) {
            kept = found;
            keptIteration = container->localDis.iteration;
        } else if (container->localDis.iteration <= keptIteration) {
            delete found;
        } else {
            delete kept;
            staleCopies |= DIS::disBad(range - 1);
            kept = found;
            keptIteration = container->localDis.iteration;
        }
    }
    uint32_t const badCopies = DIS::DIS0_BAD | DIS::DIS1_BAD | DIS::DIS2_BAD;
    if (kept == nullptr) {
        // With no DIS on the disk there is no copy to repair, so the flags are dropped.
        container->clearFlags(badCopies);
    } else {
        // The record lists this one disk; its number was checked against the table size in
        // validCandidate. The container is now reachable both from here and through the second
        // parameter, so it must not be freed twice.
        kept->ldTable[container->ldNumber()] = container;
        if (staleCopies != 0 || container->hasFlags(badCopies)) {
            container->setFlags(staleCopies | DIS::DIS_NEEDS_REPAIR);
            kept->flags |= DIS::DIS_NEEDS_REPAIR;
        }
        if (container->hasFlags(DIS::DIS_NEEDS_REPAIR)) {
            for (unsigned range = 0; range < DIS::kRanges; ++range) {
                // A bad range has no sector to move its copy to. If range 1 was unreadable, both
                // its flags are set here; clearing the copy flag keeps relocateBadCopies away from
                // it, while the range flag stays.
                if (container->hasFlags(DIS::rangeBad(range)) && container->hasFlags(DIS::disBad(range))) {
                    container->clearFlags(DIS::disBad(range));
                    dpmTraceAllInfo << "DPM::discoverDis:"
                                    << "clearing DIS" << range << "_BAD because range is bad" << std::endl;
                }
            }
        }
    }
    traceFound(*container, kept);
    return kept;
}

void DiskPackManager::traceRanges(Container const& ld, uint32_t capacity) const {
    if (!dpm::tracing(dpmTraceAllInfo)) {
        return;
    }
    std::ostringstream line;
    line << "DPM::discoverDis:"
         << " slot " << ld.slot << " is 0x" << std::hex << capacity << std::dec << " sectors (";
    // Widened before multiplying: with 512-byte sectors, 8388608 sectors already make 2^32 bytes,
    // which would wrap to 0 in 32 bits.
    SizeDumper(uint64_t(capacity) * DIS::kSectorBytes).dump(line, 2);
    line << ")";
    dpmTraceAllInfo << line.str() << std::endl;
    dpmTraceAllInfo << std::hex << "\t=> Setting DIS LBAs to 0x" << ld.disLBA[0] << "/0x" << ld.disLBA[1]
                    << "/0x" << ld.disLBA[2] << std::dec << std::endl;
}

void DiskPackManager::traceFound(Container const& ld, DIS const* dis) const {
    if (!dpm::tracing(dpmTraceAllInfo)) {
        return;
    }
    // A null record is a normal outcome here, for a disk without a valid copy, and is traced as
    // such.
    if (dis == nullptr) {
        dpmTraceAllInfo << "\t=> NO DIS" << std::endl;
        return;
    }
    dpmTraceAllInfo << "\t=> PackId = " << dis->globalDis.packId << "/0x" << std::hex
                    << dis->globalDis.generation << std::dec << " [LD #" << ld.ldNumber() << "]"
                    << " layout = " << dis->globalDis.layout << std::endl;
}
