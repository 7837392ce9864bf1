// The system policy's drawing: from the slot and system model to the slot states, the watermark
// overlay, the power LED, the capacity meter and the slot colours; and the policy's dump. Every
// function here but Dump and the gathering of the pack facts runs with "Spmm" held.
#include <cstdint>
#include <iterator>
#include <limits>
#include <ostream>

#include "disk/DiskManager.h"
#include "diskpack/DiskPackManager.h"
#include "services/IOTracker.h"
#include "snoop/DiskUtilizationDaemon.h"
#include "system/LEDMan.h"
#include "system/SystemPolicy.h"
#include "util/Traces.h"
#include "zone/ZoneManager.h"

namespace {

bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

// The two hardware colours of each colour code; a code above FlashRedYellow is dark.
struct ColorPair {
    uint8_t color1;
    uint8_t color2;
};
constexpr ColorPair kColorPairs[] = {
    {LEDMan::kDark, LEDMan::kDark},      // Off
    {LEDMan::kRed, LEDMan::kRed},        // Red
    {LEDMan::kYellow, LEDMan::kYellow},  // Yellow
    {LEDMan::kGreen, LEDMan::kGreen},    // Green
    {LEDMan::kYellow, LEDMan::kGreen},   // FlashYellowGreen
    {LEDMan::kRed, LEDMan::kGreen},      // FlashRedGreen
    {LEDMan::kRed, LEDMan::kDark},       // FlashRed
    {LEDMan::kRed, LEDMan::kYellow},     // FlashRedYellow
};

char const* slotStateText(uint16_t state) {
    static char const* const texts[] = {"( EMPTY )",      "( MOUNTED )",       "( BAD DISK )",
                                        "( REBUILDING )", "( LOW WATERMARK )", "( HIGH WATERMARK )",
                                        "( BAD )"};
    return state < std::size(texts) ? texts[state] : "( UNKNOWN )";
}

}  // namespace

// ---- SetLEDState and its steps ----

// Before Initialize there is nothing to draw with: the model is only kept.
void SystemPolicy::SetLEDState() {
    if (!mInitialized) {
        return;
    }
    bool const rebuildShown = computeSlotStates();
    bool anyBad = AnyBadSlots();
    sysStateType const state = mSystemState;
    if (!anyBad && state != Standby && state != Resuming) {
        applyWatermarkOverlay(rebuildShown);
    }
    if (mWanted != 0) {
        return;  // drawn once the facts are gathered
    }
    SetPowerLEDcolorByPolicy();
    SetCapacityLEDcolorByPolicy();
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        SetSlotLEDcolorByPolicy(slot);
    }
}

// Step 1: each slot's state from its status word; answers whether a rebuild is shown.
bool SystemPolicy::computeSlotStates() {
    bool rebuildShown = false;
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        uint16_t const status = SlotStatus[slot];
        LEDstate[slot] = uint16_t(status & (SLOT_MOUNTED | SLOT_BAD_DISK));
        if (status & SLOT_REBUILDING) {
            LEDstate[slot] = SlotRebuilding;
            rebuildShown = true;
            if (tracing(spmmTraceVRBMFlow)) {
                spmmTraceVRBMFlow << "SPMM::SetLEDState LEDstate set to SlotRebuilding for slot " << slot
                                  << std::endl;
            }
        }
    }
    return rebuildShown;
}

int SystemPolicy::firstEmptySlot() const {
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        if (SlotStatus[slot] == 0) {
            return slot;
        }
    }
    return -1;
}

// Step 2: marks at most one slot where the user should act on the watermark status: an empty slot
// where a disk can be added, or else the smallest disk whose loss would lose no data. A pack with
// one member disk marks its first empty slot in any case.
//
// One member and no empty slot cannot be drawn (some slot's status is stale); it is reported and
// the overlay is left out, so that a display routine never stops the array.
void SystemPolicy::applyWatermarkOverlay(bool rebuildShown) {
    int const firstEmpty = firstEmptySlot();
    bool const singleMember = availableDisks() == 1;
    if (singleMember && firstEmpty < 0) {
        spmmTraceErrorFlow << "SPMM::SetLEDState: one available member disk and no empty slot; "
                              "slot states inconsistent, watermark overlay skipped"
                           << std::endl;
        return;
    }
    uint32_t const status = mDiskUtilizationStatus;
    bool const bad = (status & WATERMARK_STATUS_BAD) != 0;
    switch (status) {
        case WATERMARK_STATUS_NONE:
            for (unsigned short slot = 0; slot < kSlots; ++slot) {
                clearSlotBits(slot, SLOT_LOW_WATERMARK_PROMPT | SLOT_HI_WATERMARK_PROMPT);
            }
            break;
        case 1:
        case 5:  // LOW, LOW with BAD
            if (mDiskManager->GetNumberOfPhysicalDrives() != 1) {
                if (firstEmpty >= 0) {
                    LEDstate[firstEmpty] = bad && !rebuildShown ? SlotHighWatermark : SlotLowWatermark;
                } else if (!rebuildShown) {
                    LEDstate[GetSmallestSafeDrive()] = bad ? SlotHighWatermark : SlotLowWatermark;
                }
            }
            break;
        case 2:
        case 3:
        case 6:
        case 7:  // HIGH
            if (firstEmpty >= 0) {
                LEDstate[firstEmpty] = SlotHighWatermark;
            } else if (!rebuildShown) {
                LEDstate[GetSmallestSafeDrive()] = SlotHighWatermark;
            }
            break;
        case 4:  // BAD only
            if (!rebuildShown) {
                LEDstate[firstEmpty >= 0 ? unsigned(firstEmpty) : GetSmallestSafeDrive()] = SlotHighWatermark;
            }
            break;
        default:
            break;
    }
    if (singleMember) {
        markSingleMemberSlot(firstEmpty);
    }
}

void SystemPolicy::markSingleMemberSlot(int firstEmpty) {
    if (tracing(spmmTraceVRBMFlow)) {
        spmmTraceVRBMFlow << "SPMM::SetLEDState WATERMARK_STATUS_HIGH: single drive empty slot " << firstEmpty
                          << std::endl;
    }
    LEDstate[firstEmpty] = SlotHighWatermark;
}

// Step 3.
void SystemPolicy::SetPowerLEDcolorByPolicy() {
    sysStateType const state = mSystemState;
    if (mOverTemp) {
        mLEDMan->SetPowerLed(LEDMan::kRed, LEDMan::kRed);
    } else if (state == Standby) {
        mLEDMan->SetPowerLed(LEDMan::kDark, LEDMan::kDark);
    } else if (state == Booting || state == Resuming) {
        mLEDMan->SetPowerLed(LEDMan::kGreen, LEDMan::kYellow);
    } else {
        mLEDMan->SetPowerLed(LEDMan::kGreen, LEDMan::kGreen);
    }
}

// Step 4. Leaving Resuming here means the slots below are drawn under the new state while the power
// LED, drawn under Resuming, keeps alternating until the next recomputation.
void SystemPolicy::SetCapacityLEDcolorByPolicy() {
    sysStateType const state = mSystemState;
    if (mOverTemp || state == Standby || state == Booting) {
        if (tracing(spmmTraceVRBMFlow)) {
            spmmTraceVRBMFlow << "SPMM::SetCapacityLEDcolorByPolicy - Turn Off LEDs" << std::endl;
        }
        mLEDMan->capMeterOff();
    } else if (state == Resuming) {
        if (tracing(spmmTraceVRBMFlow)) {
            spmmTraceVRBMFlow << "SPMM::SetCapacityLEDcolorByPolicy - Turn On LEDs" << std::endl;
        }
        DiskUtilizationDaemon::GetInstance()->WakeDUD();
        mSystemState = stateFromLoadedPack();
    }
}

// Step 5: the first rule that applies.
void SystemPolicy::SetSlotLEDcolorByPolicy(unsigned short slot) {
    sysStateType const state = mSystemState;
    uint16_t code;
    if (mOverTemp) {
        code = Off;
    } else if (mIdentifyingKOV) {
        code = FlashRedGreen;
    } else if (state == Booting || state == Standby || state == Resuming) {
        code = Off;
        if (tracing(spmmTraceVRBHFlow)) {
            spmmTraceVRBHFlow << "SPMM::SetLEDcolorByPolicy Slot " << slot << " set to Off in State "
                              << uint32_t(state) << std::endl;
        }
    } else if (state == NoValidDiskSet) {
        code = noValidDiskSetColor(slot);
    } else if (state == ValidDiskSet) {
        uint16_t const shown = LEDstate[slot];
        code = shown < std::size(mLEDColorTable) ? uint16_t(mLEDColorTable[shown]) : uint16_t(Off);
    } else {
        return;
    }
    SetLED(code, slot);
}

uint16_t SystemPolicy::noValidDiskSetColor(unsigned short slot) {
    char const* why;
    uint16_t code;
    if (mDiskManager->GetNumberOfPhysicalDrives() == 0) {
        code = slot == 0 ? Red : Off;
        why = slot == 0 ? " set to RED in NoValidDiskSet State because 0 drives"
                        : " set to Off in NoValidDiskSet State because 0 drives";
    } else if (SlotStatus[slot] == SLOT_BAD_DISK) {
        code = FlashRed;
        why = " set to FLASH RED in NoValidDiskSet State";
    } else {
        code = Red;
        why = " set to RED in NoValidDiskSet State";
    }
    if (tracing(spmmTraceVRBHFlow)) {
        spmmTraceVRBHFlow << "SPMM::SetLEDcolorByPolicy Slot " << slot << why << std::endl;
    }
    return code;
}

void SystemPolicy::SetLED(uint16_t code, uint16_t slot) {
    ledColor[slot] = code;
    ColorPair const pair = code < std::size(kColorPairs) ? kColorPairs[code] : kColorPairs[Off];
    mLEDMan->SetSlotLed(uint8_t(slot), pair.color1, pair.color2);
}

int SystemPolicy::availableDisks() {
    if (!mPackFacts.haveAvailable) {
        mWanted |= kWantAvailable;
    }
    return mPackFacts.availableDisks;
}

unsigned short SystemPolicy::GetSmallestSafeDrive() {
    if (!mPackFacts.haveSmallest) {
        mWanted |= kWantSmallest;
    }
    return mPackFacts.smallestSafeDrive;
}

void SystemPolicy::gatherPackFacts(PackFacts& facts, uint8_t wanted) {
    if (wanted & kWantAvailable) {
        facts.availableDisks = mDiskPackManager->getNumberOfAvailableDisks();
        facts.haveAvailable = true;
    }
    if (wanted & kWantSmallest) {
        facts.smallestSafeDrive = findSmallestSafeDrive();
        facts.haveSmallest = true;
    }
}

// Among equal sizes the lowest slot wins: only a strictly smaller drive replaces the best.
unsigned short SystemPolicy::findSmallestSafeDrive() {
    uint64_t bestSize = std::numeric_limits<uint64_t>::max();
    unsigned short best = 0;
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        if (!mDiskManager->DriveIsPresent(slot)) {
            continue;
        }
        uint64_t const size = mDiskManager->GetDriveCapacity(slot);
        if (size >= bestSize) {
            continue;
        }
        unsigned short ld = 0;
        StatusCode const found = mDiskPackManager->getLdNum(slot, ld);
        if (found == StatusCode::DiskNotPresent) {
            if (tracing(spmmTraceVRBHFlow)) {
                spmmTraceVRBHFlow << ">>>> SPMM::GetSmallestSafeDrive. "
                                  << "Slot " << slot << " contains a FAILED drive, skipping" << std::endl;
            }
            continue;
        }
        if (found != StatusCode::Success) {
            continue;
        }
        IOTracker transaction(IOTracker::ReadOnly);
        bool const critical = mZoneManager->IsCriticalDisk(ld, false, transaction);
        if (tracing(spmmTraceVRBHFlow)) {
            spmmTraceVRBHFlow << ">>>> SPMM::GetSmallestSafeDrive. "
                              << "Slot " << slot
                              << (critical ? " is a critical disk" : " is the smallest so far") << std::endl;
        }
        if (!critical) {
            bestSize = size;
            best = slot;
        }
    }
    return best;
}

// ---- Dump ----

void SystemPolicy::Dump(std::ostream& out, bool) const {
    std::ios_base::fmtflags const flags = out.flags();
    out << std::endl << "SystemPolicy : " << std::endl << "=============" << std::endl << std::endl;
    out << "mSystemState:           " << uint32_t(mSystemState) << std::endl;
    out << "mDiskSetLoaded:         " << (mDiskSetLoaded ? 1 : 0) << std::endl;
    out << "mDiskUtilizationStatus: " << mDiskUtilizationStatus << std::endl;
    out << "mRebuildInProgress:     " << (mRebuildInProgress ? 1 : 0) << std::endl;
    out << "mIdentifyingKOV:        " << (mIdentifyingKOV ? 1 : 0) << std::endl;
    static char const* const bitNames[] = {"SLOT_MOUNTED ", "SLOT_BAD_DISK ", "SLOT_REBUILDING ",
                                           "SLOT_LOW_WATERMARK_PROMPT ", "SLOT_HI_WATERMARK_PROMPT"};
    static uint16_t const bits[] = {SLOT_MOUNTED, SLOT_BAD_DISK, SLOT_REBUILDING, SLOT_LOW_WATERMARK_PROMPT,
                                    SLOT_HI_WATERMARK_PROMPT};
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        uint16_t const state = LEDstate[slot];
        uint16_t const status = SlotStatus[slot];
        out << "Slot " << slot << ":" << std::endl;
        out << "  LEDState:   0x" << std::hex << state << std::dec << " " << slotStateText(state)
            << std::endl;
        out << "  SlotStatus: 0x" << std::hex << status << std::dec;
        if (status == 0) {
            out << " ( EMPTY/REMOVED )";
        } else {
            out << " ( ";
            for (size_t bit = 0; bit < std::size(bits); ++bit) {
                if (status & bits[bit]) {
                    out << bitNames[bit];
                }
            }
            out << ")";
        }
        out << std::endl;
    }
    out << std::endl;
    out.flags(flags);
}
