#include "host/WriteJournal.h"

// Never destroyed: the host path uses it until the process ends.
WriteJournal* WriteJournal::GetInstance() {
    static WriteJournal* const instance = new WriteJournal;
    return instance;
}

StatusCode WriteJournal::Initialize() {
    return StatusCode::Success;
}
