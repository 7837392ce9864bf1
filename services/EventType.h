// The typed event channels: EVENT_TYPE, each type named after the task that delivers it, and the
// handler type. Plain definitions; no state.
#pragma once

#include <cstdint>

// Stored as a 32-bit integer.
enum EVENT_TYPE : int32_t {
    eSysInit = 0,
    eDiskRdErr = 1,
    eDiskWrErr = 2,
    eUnldDPack = 3,
    eLoadDPack = 4,
    eHotplugDisk = 5,  // delivered even while event handling is held back
    eRebuild = 6,
    eDUDWMark = 7,
    ePhyExpung = 8,
    eLogExpung = 9,
    eDISRepair = 10,
    eEPMDefer = 11,
    eSysMgr = 12,
    eQAInsertD = 13,
    eQARemoveD = 14,
    eELMPost = 15,
    eCalendar = 16,
    MAX_EVENT_TYPES = 17,
};

// The word an event carries. It is 32 bits on a 32-bit controller, where it also carries pointers (such
// as a DiskPackManager::ExpungeParams*), so here it is pointer-wide: queue messages are this size,
// and `unsigned long` (the handlers' integer form) is as wide.
typedef uintptr_t EVENT_WORD;
static_assert(sizeof(EVENT_WORD) == sizeof(void*) && sizeof(unsigned long) == sizeof(void*));

// A handler: the list's type, the context given at registration, and the posted word twice (as an
// integer and as a pointer), whichever form posted it.
typedef void (*EVENT_HANDLER)(EVENT_TYPE type, void* context, unsigned long argument, void* argumentPointer);
