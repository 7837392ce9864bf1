#include "cat/DataCompactor.h"

#include "platform/Tasks.h"

namespace {
constexpr int kPausePollTicks = 10;
}

DataCompactor* DataCompactor::GetInstance() {
    static DataCompactor instance;
    return &instance;
}

StatusCode DataCompactor::Initialize() {
    return StatusCode::Success;
}

StatusCode DataCompactor::LoadDiskPack() {
    return StatusCode::FunctionNotImplemented;
}

StatusCode DataCompactor::UnloadDiskPack() {
    return StatusCode::Success;
}

void DataCompactor::PauseCompactor() {
    mPauseRequested = true;
    while (!mPaused) {
        taskDelay(kPausePollTicks);
    }
}
