// Critical disks: the LDs the loaded pack cannot run without, as the zone manager last judged them,
// the slots of those LDs handed to the journal, and the reboot when one of them goes missing
// under I/O.
#include <ostream>
#include <vector>

#include "diskpack/CriticalDisk.h"
#include "diskpack/DiskPackManager.h"
#include "diskpack/DpmInternal.h"
#include "journal/J2Manager.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/Traces.h"

void DiskPackManager::updateCriticalDiskMap() {
    // Taken before the verdict: a computation that began earlier stores nothing over a later one.
    uint32_t const ticket = mCriticalMapTicket.fetch_add(1) + 1;
    std::vector<unsigned short> present;
    (void)getAvailableDiskList(present);  // the list is all the answer
    uint32_t map = 0;
    for (unsigned short ld : present) {
        IOTracker transaction(IOTracker::ReadOnly);
        if (IsCriticalLogicalDisk(ld, false, transaction)) {
            map |= 1u << ld;
            if (dpm::tracing(dpmTraceVrbmFlow)) {
                dpmTraceVrbmFlow << "DPM::updateCriticalDiskMap: "
                                 << " LD #" << ld << " CRITICAL" << std::endl;
            }
        }
    }

    // The journal is told under the same hold that stores the map, so it hears the maps in the
    // order they were stored (it takes no lock).
    ExtendingLockObject::ExclusiveLockInstance hold(&diskInfo.globalDISLock);
    if (int32_t(ticket - mCriticalMapStored) <= 0) {
        return;
    }
    mCriticalMapStored = ticket;
    bool const changed = map != cachedCriticalDisks;
    cachedCriticalDisks = map;
    if (!changed) {
        return;
    }
    if (dpm::tracing(dpmTraceVrblFlow)) {
        dpmTraceVrblFlow << "DPM::updateCriticalDiskMap: "
                         << "Critical disk map has changed, new = 0x" << std::hex << map << std::dec
                         << std::endl;
    }
    uint32_t slots = 0;
    for (unsigned short ld = 0; ld < kLogicalDisks; ++ld) {
        DIS::LogicalDiskContainer const* const container = diskInfo.ldTable[ld];
        if ((map & (1u << ld)) == 0 || container == nullptr || container->slot >= kSlots) {
            continue;
        }
        slots |= 1u << container->slot;
        if (dpm::tracing(dpmTraceVrbmFlow)) {
            dpmTraceVrbmFlow << "DPM::updateCriticalDiskMap: "
                             << "LD #" << ld << " in slot " << container->slot << " is critical" << std::endl;
        }
    }
    if (dpm::tracing(dpmTraceVrbmFlow)) {
        dpmTraceVrbmFlow << "DPM::updateCriticalDiskMap: "
                         << "telling J2 that slots 0x" << std::hex << slots << std::dec << " are critical"
                         << std::endl;
    }
    J2Manager::GetInstance()->updateCriticalDiskMap(slots);
}

void DiskPackManager::rebootIfCritical(unsigned short ld) const {
    if (!diskInfo.globalDISLock.OwnsLock()) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "diskInfo.globalDISLock.OwnsLock ()");
    }
    if (ld >= kLogicalDisks || (cachedCriticalDisks & (1u << ld)) == 0) {
        return;
    }
    std::string const text =
        "DPM::rebootIfCritical: LD #" + std::to_string(ld) + " IS CRITICAL AND MISSING REBOOTING";
    dpm::postEvent(text);
    dpmTraceAllInfo << text << std::endl;
    SystemContext::GetInstance()->Reboot("Loaded diskpack has become non-viable");
}
