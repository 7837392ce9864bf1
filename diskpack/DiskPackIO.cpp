// I/O by logical disk: every transfer of the region layer finds its LD's slot under a shared hold
// of the DIS lock in its transaction's name, lets the hold go, and hands the transfer to the disk
// layer (directly or through the disk-sector cache). A disk found gone on the way reboots the
// system when its LD is critical. The region-manager metadata LBAs live in the LD's DIS.
#include <ostream>

#include "disk/DiskManager.h"
#include "diskpack/DiskPackManager.h"
#include "diskpack/DpmInternal.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/Traces.h"

namespace {

using Container = DIS::LogicalDiskContainer;
using SharedHold = ExtendingLockObject::SharedLockInstance;

constexpr unsigned long kSectorBytes = DIS::kSectorBytes;

// The slot printed is 0 when the lookup found no disk, because callers start it at 0 and
// slotForTransfer leaves it alone on failure. Only the LBA goes out in hexadecimal; the stream is
// set back to decimal before the status, since the trace stream is shared with later output.
void traceTransfer(char const* operation, unsigned short ld, unsigned short slot, unsigned long lba,
                   StatusCode status) {
    if (dpm::tracing(dpmTraceVrbmFlow)) {
        dpmTraceVrbmFlow << "DPM::" << operation << ": LD #" << ld << " slot " << slot << " LBA 0x"
                         << std::hex << lba << std::dec << " " << status << std::endl;
    }
}

// Only reports a number out of range and gives the caller no result to test. getRMLBA and
// updateRMLBA therefore still rely on presentContainer, which answers null for such a number.
void assertLogicalDisk(char const* function, unsigned short ld) {
    if (!(ld < DIS::kMaxLogicalDisks)) {
        reportBinaryAssertion(__FILE__, __LINE__, function, "ldNo", ld, "asserted to be ", "<",
                              "maxLogicalDisks", DIS::kMaxLogicalDisks);
    }
}

}  // namespace

// ---- The metadata sectors' road ----

// The system manager's disk-sector cache once it exists: a read then sees what a transaction
// wrote before the journal spilled it. Before it exists (early start-up), the disk and the journal
// directly.
namespace {
DiskLBAMetaDataTracker* sectorCache() {
    return SystemContext::GetInstance()->diskLBAMetaDataTracker();
}
}  // namespace

// Works on a slot, not an LD: it looks nothing up in the DIS and cannot tell whether the disk is
// critical. The caller finds the slot first and checks the status afterwards, as throughCache
// does. The buffer must hold count * kSectorBytes bytes.
StatusCode dpm::readSectors(void* buffer, unsigned long count, unsigned short slot, unsigned long lba,
                            IOTracker& iot) {
    if (DiskLBAMetaDataTracker* const cache = sectorCache()) {
        return cache->ReadThroughCache(buffer, count, slot, lba, iot);
    }
    // The store is laid over the caller's buffer, so the disk layer reads straight into it and
    // nothing has to be copied back.
    auto* const store = new DataStore(static_cast<unsigned char*>(buffer), count * kSectorBytes);
    DataWindow window(*store, 0, count * kSectorBytes);
    // Gives up the creator's reference at once. The window is still used below, so from here on
    // its own reference keeps the store alive.
    store->DecRef();
    return DiskManager::GetInstance()->ReadData(slot, window, lba, iot);
}

StatusCode dpm::writeSectors(void const* buffer, unsigned long count, unsigned short slot, unsigned long lba,
                             IOTracker& iot) {
    if (DiskLBAMetaDataTracker* const cache = sectorCache()) {
        // Every sector is rewritten whole: none is read first.
        return cache->WriteThroughCache(const_cast<void*>(buffer), count, slot, lba, true, iot);
    }
    // The journal keeps the window until the transaction commits: it gets a copy of its own.
    DataWindow window(count, kSectorBytes, 0, count * kSectorBytes);
    // DataBuffer takes a non-const pointer, hence the cast; the bytes are only the source of the
    // copy into the window.
    DataBuffer bytes{uint32_t(count * kSectorBytes), static_cast<unsigned char*>(const_cast<void*>(buffer))};
    (void)window.Write(bytes);  // the window is made to hold count sectors
    // The metadata mark is set on a tracker made from the caller's, not on the caller's own, so
    // its later transfers are not marked along with this one.
    IOTracker metadata(iot);
    metadata.setMetaData();
    return DiskManager::GetInstance()->WriteData(slot, window, lba, metadata, 0);
}

// ---- Finding the slot ----

bool DiskPackManager::slotForTransfer(unsigned short ld, IOTracker& trans, unsigned short& slot) {
    // The hold ends on return, so the slot is a snapshot. The disk may leave before the transfer
    // starts; the disk layer then answers DiskNotPresent and checkVanished deals with it. Keeping
    // the lock through the transfer would make every membership change wait for disk I/O.
    SharedHold hold(&diskInfo.globalDISLock, trans);
    Container const* const container = presentContainer(ld, true);
    if (container == nullptr) {
        return false;
    }
    slot = container->slot;
    return true;
}

// Makes the same test as a transfer, so an LD that is out of range, has no disk or is expunged
// gives false. The answer can be out of date as soon as it is returned.
bool DiskPackManager::addressesLogicalDisk(unsigned short ld, IOTracker& trans) {
    unsigned short slot = 0;
    return slotForTransfer(ld, trans, slot);
}

// The hold is taken in the transaction's name: a transaction that holds the DIS lock exclusively
// (after its own updateRMLBA) passes at once instead of waiting for itself.
void DiskPackManager::checkVanished(unsigned short ld, StatusCode status, IOTracker& trans) {
    // Any other status, good or bad, passes without touching the lock. The hold is taken anew
    // because slotForTransfer has already let its own go.
    if (status == StatusCode::DiskNotPresent) {
        SharedHold hold(&diskInfo.globalDISLock, trans);
        rebootIfCritical(ld);
    }
}

// ---- Single transfers ----

StatusCode DiskPackManager::transfer(bool write, unsigned short ld, DataWindow& data, unsigned long lba,
                                     IOTracker& trans) {
    char const* const operation = write ? "writeData" : "readData";
    StatusCode status;
    // An injected status returns before the lock or a disk is touched. A test's DiskNotPresent
    // thus never reaches checkVanished and cannot reboot the system.
    if (mErrorInjection.injectReturn(write ? kWriteDataPoint : kReadDataPoint, StatusCode::DiskNotPresent,
                                     status)) {
        return status;
    }
    unsigned short slot = 0;
    if (!slotForTransfer(ld, trans, slot)) {
        traceTransfer(operation, ld, slot, lba, StatusCode::DiskNotPresent);
        return StatusCode::DiskNotPresent;
    }
    DiskManager* const disks = DiskManager::GetInstance();
    status = write ? disks->WriteData(slot, data, lba, trans, 0) : disks->ReadData(slot, data, lba, trans);
    // Looks at the disk layer's own status, with no DIS hold left from the lookup. A lookup that
    // found no disk has already returned above.
    checkVanished(ld, status, trans);
    traceTransfer(operation, ld, slot, lba, status);
    return status;
}

// The LBA comes in by reference but is passed on by value, so the caller's variable is never
// advanced. The same holds for readData.
StatusCode DiskPackManager::writeData(unsigned short ld, DataWindow& data, unsigned long& lba,
                                      IOTracker& trans) {
    return transfer(true, ld, data, lba, trans);
}

StatusCode DiskPackManager::readData(unsigned short ld, DataWindow& data, unsigned long& lba,
                                     IOTracker& trans) {
    return transfer(false, ld, data, lba, trans);
}

// ---- Through the disk-sector cache ----

StatusCode DiskPackManager::throughCache(bool write, void* buffer, int sectorCount, unsigned short ld,
                                         unsigned long lba, IOTracker& trans) {
    // Takes the same steps as transfer, in the same order: injection, slot lookup, I/O without the
    // lock, then checkVanished. The difference is a plain buffer in place of a DataWindow, and the
    // dpm sector functions, which choose between the cache and the disk layer.
    char const* const operation = write ? "writeThroughCache" : "readThroughCache";
    StatusCode status;
    if (mErrorInjection.injectReturn(write ? kWriteThroughCachePoint : kReadThroughCachePoint,
                                     StatusCode::DiskNotPresent, status)) {
        return status;
    }
    unsigned short slot = 0;
    if (!slotForTransfer(ld, trans, slot)) {
        traceTransfer(operation, ld, slot, lba, StatusCode::DiskNotPresent);
        return StatusCode::DiskNotPresent;
    }
    // sectorCount must not be negative: the cast would turn -1 into the largest unsigned long.
    unsigned long const count = static_cast<unsigned long>(sectorCount);
    status = write ? dpm::writeSectors(buffer, count, slot, lba, trans)
                   : dpm::readSectors(buffer, count, slot, lba, trans);
    checkVanished(ld, status, trans);
    traceTransfer(operation, ld, slot, lba, status);
    return status;
}

StatusCode DiskPackManager::readThroughCache(void* buffer, int sectorCount, unsigned short ld,
                                             unsigned long const& lba, IOTracker& trans) {
    return throughCache(false, buffer, sectorCount, ld, lba, trans);
}

StatusCode DiskPackManager::writeThroughCache(void* buffer, int sectorCount, unsigned short ld,
                                              unsigned long const& lba, IOTracker& trans) {
    return throughCache(true, buffer, sectorCount, ld, lba, trans);
}

// ---- Parallel transfers ----

StatusCode DiskPackManager::parallel(bool write, _IORequest* requests, unsigned long count,
                                     IOTracker& trans) {
    StatusCode injected;
    if (mErrorInjection.injectReturn(write ? kWriteDataParallelPoint : kReadDataParallelPoint,
                                     StatusCode::NotExecuted, injected)) {
        return injected;
    }
    {
        // One hold covers all lookups, so the slots of a batch come from a single state of the
        // pack. It ends with this block, before the disk layer is called.
        SharedHold hold(&diskInfo.globalDISLock, trans);
        for (unsigned long i = 0; i < count; ++i) {
            _IORequest& request = requests[i];
            if (Container const* const container = presentContainer(request.ld, true)) {
                request.slot = container->slot;
                continue;
            }
            // presentContainer also answers null for a number past the table, and such a number
            // must not be passed on as an LD. Only a real LD without a usable disk is checked for
            // being critical.
            if (request.ld < kLogicalDisks) {
                rebootIfCritical(request.ld);
            }
            // The mark does not end the loop: the later requests still get their slots. With LDs
            // 0, 1 and 2 and no disk for 1, requests 0 and 2 get a slot and request 1 gets this
            // status.
            request.status = StatusCode::DiskNotPresent;
        }
    }
    DiskManager* const disks = DiskManager::GetInstance();
    // The array goes over whole, with its slots and marks filled in. The transaction served only
    // the lookup's hold and is not passed on.
    StatusCode const status =
        write ? disks->ParallelDiskWrite(requests, count) : disks->ParallelDiskRead(requests, count);
    if (dpm::tracing(dpmTraceVrbmFlow)) {
        dpmTraceVrbmFlow << "DPM::" << (write ? "writeDataParallel" : "readDataParallel") << ": " << count
                         << " requests " << status << std::endl;
    }
    return status;
}

StatusCode DiskPackManager::writeDataParallel(_IORequest* requests, unsigned long count, IOTracker& trans) {
    return parallel(true, requests, count, trans);
}

StatusCode DiskPackManager::readDataParallel(_IORequest* requests, unsigned long count, IOTracker& trans) {
    return parallel(false, requests, count, trans);
}

// ---- Capacity and region-manager metadata LBAs ----

StatusCode DiskPackManager::getCapacity(unsigned short ld, unsigned long* capacity) {
    StatusCode injected;
    if (mErrorInjection.injectReturn(kGetCapacityPoint, StatusCode::DiskNotPresent, injected)) {
        return injected;
    }
    // The output is written only on success. The capacity comes from capacityOf, which caps it to
    // 32 bits.
    SharedHold hold(&diskInfo.globalDISLock);
    Container const* const container = presentContainer(ld, true);
    if (container == nullptr) {
        return StatusCode::DiskNotPresent;
    }
    *capacity = capacityOf(container->slot);
    return StatusCode::Success;
}

StatusCode DiskPackManager::getRMLBA(unsigned short ld, unsigned long& lba0, unsigned long& lba1) {
    assertLogicalDisk(__func__, ld);
    StatusCode status;
    if (mErrorInjection.injectReturn(kGetRMLBAPoint, StatusCode::DiskNotPresent, status)) {
        return status;
    }
    SharedHold hold(&diskInfo.globalDISLock);
    // Passing false lets an expunged member answer too: its DIS is still in the table, and only
    // transfers and the capacity query refuse it.
    Container const* const container = presentContainer(ld, false);
    if (container == nullptr) {
        status = StatusCode::DiskNotPresent;
    } else {
        lba0 = container->localDis.rmLBA[0];
        lba1 = container->localDis.rmLBA[1];
        status = StatusCode::Success;
    }
    if (dpm::tracing(dpmTraceVrbmFlow)) {
        dpmTraceVrbmFlow << "DPM::getRMLBA: LD #" << ld << " 0x" << std::hex << lba0 << "/0x" << lba1
                         << std::dec << " " << status << std::endl;
    }
    return status;
}

StatusCode DiskPackManager::updateRMLBA(IOTracker& trans, unsigned short ld, unsigned long lba0,
                                        unsigned long lba1) {
    assertLogicalDisk(__func__, ld);
    StatusCode status;
    if (mErrorInjection.injectReturn(kUpdateRMLBAPoint, StatusCode::DiskNotPresent, status)) {
        return status;
    }
    // Held exclusively until the transaction commits: no one sees the LBAs before the DIS is written.
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&diskInfo.globalDISLock, trans);
    // As in getRMLBA, an expunged member is accepted, since this changes its record and not its
    // data.
    Container* const container = presentContainer(ld, false);
    if (container == nullptr) {
        status = StatusCode::DiskNotPresent;
    } else {
        // The DIS in memory is changed first, because updateSingleDis is given the container and
        // writes from it. Both LBAs must fit in 32 bits, the width stored here; a larger one would
        // lose its high bits.
        container->localDis.rmLBA[1] = uint32_t(lba1);
        container->localDis.rmLBA[0] = uint32_t(lba0);
        status = diskInfo.updateSingleDis(container, trans, false);
    }
    if (dpm::tracing(dpmTraceVrbmFlow)) {
        dpmTraceVrbmFlow << "DPM::updateRMLBA: LD #" << ld << " 0x" << std::hex << lba0 << "/0x" << lba1
                         << std::dec << " " << status << std::endl;
    }
    return status;
}
