#include "cat/DataCompactor.h"

#include <ostream>

#include "platform/Tasks.h"

namespace {
constexpr int kPausePollTicks = 10;
}

// Never destroyed: tasks may use it until the process ends.
DataCompactor* DataCompactor::GetInstance() {
    static DataCompactor* const instance = new DataCompactor;
    return instance;
}

StatusCode DataCompactor::Initialize() {
    return StatusCode::Success;
}

StatusCode DataCompactor::LoadDiskPack() {
    return StatusCode::Success;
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

void DataCompactor::Dump(std::ostream& out, bool) const {
    out << "Pause requested: " << (mPauseRequested ? "yes" : "no") << "\n"
        << "Paused: " << (mPaused ? "yes" : "no") << "\n";
}
