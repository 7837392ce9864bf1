#include "host/Dispatcher.h"

// Never destroyed: the host path uses it until the process ends.
Dispatcher* Dispatcher::GetInstance() {
    static Dispatcher* const instance = new Dispatcher;
    return instance;
}

StatusCode Dispatcher::Initialize() {
    return StatusCode::Success;
}

StatusCode Dispatcher::LoadDiskPack() {
    return StatusCode::Success;
}
