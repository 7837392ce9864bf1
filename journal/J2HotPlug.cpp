// The journal's side of a disk arriving or leaving while the system runs: a removed disk's
// journalette keeps its committed sets (unbound, its pins released) for the disk's return, in
// whatever slot; a returning disk has them replayed before its slot's journalette is bound to it; a
// critical slot going missing reboots the system. Runs in the hot-plug event task ("eHotplugDisk"),
// under softLock for the whole change (flushLock inside it for a replay).
#include <cstdio>
#include <ostream>
#include <string>

#include "journal/J2Internal.h"
#include "journal/J2Manager.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/Traces.h"

using j2::identityText;
using j2::postEvent;
using j2::tracing;

namespace {

char const* operationName(J2Manager::hotOperation operation) {
    return operation == J2Manager::ADD ? "ADD" : "REMOVE";
}

}  // namespace

void J2Manager::hotPlug(unsigned short slot, hotOperation operation) {
    if (tracing(j2TraceVrblFlow)) {
        j2TraceVrblFlow << ">>>> J2Manager::hotPlug: DriveNumber = " << slot
                        << ", op = " << operationName(operation) << std::endl;
    }
    if (!(slot < MAX_NUMBER_OF_DRIVES)) {
        reportBinaryAssertion("J2Manager", __LINE__, "hotPlug", "dn", slot, "asserted to be ", "<",
                              "maxDisks", MAX_NUMBER_OF_DRIVES);
    }
    switch (operation) {
        case ADD:
            if (!loaded) {
                tracef(j2TraceVrblFlow,
                       "J2Manager::hotPlug: hot add before LDP, vectoring through startSoft()\n");
                startSoft();
            } else {
                addLoaded(slot);
            }
            break;
        case REMOVE:
            if (!loaded) {
                postEvent("J2::hotPlug: ignoring remove on slot " + std::to_string(slot) +
                          " because journals are in READ ONLY mode");
            } else {
                removeLoaded(slot);
            }
            break;
        default:
            postEvent("J2::hotPlug: Unknown hotplug op = " + std::to_string(uint32_t(operation)));
            break;
    }
    tracef(j2TraceVrblFlow, "<<<< J2Manager::hotPlug \n");
}

void J2Manager::addLoaded(unsigned short slot) {
    LockObject::ExclusiveLockInstance image(&softLock);
    DiskIdentifier added;
    bool found = false;
    for (auto const& [present, identity] : j2::presentDisks()) {
        tracef(j2TraceVrblFlow, "J2Manager::hotPlug: disk %u=>[%s]\n", unsigned(present),
               identityText(identity).c_str());
        if (present == slot) {
            added = identity;
            found = true;
            break;
        }
    }
    if (!found) {
        return;
    }
    J2diskHeader& header = diskHeader(slot);
    if (header.valid != 0) {
        tracef(j2TraceAllError, "J2Manager::hotPlug: Already a disk in slot %u\n", unsigned(slot));
        if (header.identity == added) {
            tracef(j2TraceAllError, "J2Manager::hotPlug: ALLOWING CONTINUATION, disk is the same!\n");
            return;
        }
        reportUnaryAssertion("J2Manager", __LINE__, "hotPlug", "!dh->valid");
    }
    for (unsigned j = 0; j < MAX_NUMBER_OF_DRIVES; ++j) {
        if (diskHeader(j).identity == added) {
            replayReturningDisk(j, slot);
            break;
        }
    }
    bindJournalette(slot, added);
}

// Journalette j holds what the disk now in `slot` left behind when it was removed.
void J2Manager::replayReturningDisk(unsigned j, unsigned short slot) {
    tracef(j2TraceVrblFlow, "J2Manager::hotPlug: added disk was in slot %u\n", j);
    J2diskHeader& old = diskHeader(j);
    if (old.valid != 0) {
        reportUnaryAssertion("J2Manager", __LINE__, "hotPlug", "!oldDh->valid");
    }
    if (old.clean != 0) {
        tracef(j2TraceVrblFlow, "J2Manager::hotPlug: added disk was CLEAN when removed, no replay needed\n");
    } else {
        postEvent("J2::hotPlug: added disk was DIRTY when removed, replaying from slot " + std::to_string(j) +
                  " to disk " + std::to_string(slot));
        old.diskNum = slot;
        old.valid = 1;
        LockObject::ExclusiveLockInstance spills(&flushLock);
        if (needSpill(j)) {
            doSpill(j, true);
        }
    }
    // The disk's journalette is the slot's from now on: this one forgets the disk, CLEAN or not, so
    // no later return of the disk finds it instead of the journalette that then holds its sets. The
    // whole header goes to PSRAM, so that the two copies stay equal.
    dropDeferred(j);
    old.valid = 0;
    old.identity.Reset();
    // A lost header store is not retried: the DRAM copy serves the run, and checkJ2 shows it.
    (void)mirror(&old, sizeof old);
}

void J2Manager::bindJournalette(unsigned short slot, DiskIdentifier const& identity) {
    tracef(j2TraceVrblFlow, "J2Manager::hotPlug: making soft journalette %u match: disk %u\t=> [%s]\n",
           unsigned(slot), unsigned(slot), identityText(identity).c_str());
    J2diskHeader& header = diskHeader(slot);
    header.identity = identity;
    header.diskNum = slot;
    header.valid = 1;
    (void)mirror(&header, sizeof header);  // as a lost header store above
    // What an earlier disk of the slot refused is not this one's.
    dropDeferred(slot);
    resetSoftJournalette(slot);
}

void J2Manager::removeLoaded(unsigned short slot) {
    rebootIfCritical(slot);
    if (!unbindRemoved(slot)) {
        return;
    }
    // With nothing journalled for it, what the disk-sector cache holds of the disk that left can
    // only fail a read: a consistency check would find the slot empty. Dropped with the journal's
    // lock let go: the drop waits for sectors that transactions hold until they commit, and a
    // commit takes that lock.
    j2::dropCachedSectors(slot);
}

bool J2Manager::unbindRemoved(unsigned short slot) {
    LockObject::ExclusiveLockInstance image(&softLock);
    J2diskHeader& header = diskHeader(slot);
    bool const dirty = header.clean == 0;
    tracef(j2TraceVrblFlow, "J2Manager::hotPlug: REMOVAL of disk from slot %u with journalette %s\n",
           unsigned(slot), dirty ? "DIRTY" : "CLEAN");
    if (dirty) {
        postEvent("J2::hotPlug: REMOVAL of disk from slot " + std::to_string(slot) +
                  " with DIRTY journalette");
    }
    if (header.valid == 0) {
        tracef(j2TraceAllError, "J2Manager::hotPlug: REMOVE on ** MISSING ** disk, slot %u\n",
               unsigned(slot));
        return false;
    }
    header.valid = 0;
    (void)mirror(&header.valid, sizeof header.valid);  // as a lost header store of an unbind
    cleanseJournalette(slot);
    return true;
}

void J2Manager::rebootIfCritical(unsigned short slot) const {
    if (slot >= 32 || (criticalSlots.load() & (1u << slot)) == 0) {
        return;
    }
    std::string const text =
        "J2::rebootIfCritical: slot #" + std::to_string(slot) + " IS CRITICAL AND MISSING REBOOTING";
    postEvent(text);
    j2TraceAllInfo << text << std::endl;
    SystemContext::GetInstance()->Reboot("Loaded diskpack has become non-viable");
}

void J2Manager::updateCriticalDiskMap(unsigned long slots) {
    tracef(j2TraceVrblFlow, "J2Manager::updateCriticalSlotsMap: critical slots bitmap = 0x%lx\n", slots);
    criticalSlots = uint32_t(slots);
}
