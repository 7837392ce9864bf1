#include "host/TopEnd.h"

// Never destroyed: the receivers read it until the process ends.
TopEnd* TopEnd::GetInstance() {
    static TopEnd* const instance = new TopEnd;
    return instance;
}

StatusCode TopEnd::Initialize() {
    return StatusCode::Success;
}

StatusCode TopEnd::LoadDiskPack() {
    return StatusCode::Success;
}
