#include "host/J1Tag.h"

// Never destroyed: the host path uses it until the process ends.
J1Tag* J1Tag::GetInstance() {
    static J1Tag* const instance = new J1Tag;
    return instance;
}

StatusCode J1Tag::Initialize(bool) {
    return StatusCode::Success;
}
