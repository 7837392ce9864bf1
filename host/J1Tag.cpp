#include "host/J1Tag.h"

#include <cstdint>
#include <ostream>

#include "disk/DiskManager.h"
#include "host/HostRequest.h"
#include "host/WriteJournal.h"
#include "platform/Tasks.h"

// Never destroyed: the receivers drain it until the process ends.
J1Tag* J1Tag::GetInstance() {
    static J1Tag* const instance = new J1Tag;
    return instance;
}

StatusCode J1Tag::Initialize(bool) {
    return StatusCode::Success;
}

void J1Tag::WaitForJ1Empty() {
    RequestTimer drain{&j1FlushPerfAccumulator, 0, "", UINT32_MAX};  // never "long"
    drain.start();
    while (numTagsAllocated() != 0) {
        taskDelay(1);
    }
    DiskManager::GetInstance()->FlushAllDrives();
    drain.sample();
}

StatusCode J1Tag::LoadDiskPack() {
    return StatusCode::Success;
}

void J1Tag::Dump(std::ostream& out, bool) const {
    out << "Tags allocated: " << numTagsAllocated() << "\n"
        << "Coalescing limit: " << mCoalescingLimit.load() << " rounds\n";
}
