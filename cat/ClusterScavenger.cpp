#include "cat/ClusterScavenger.h"

// Never destroyed: any task may wake it until the process ends.
ClusterScavenger* ClusterScavenger::GetInstance() {
    static ClusterScavenger* const instance = new ClusterScavenger;
    return instance;
}

ClusterScavenger::ClusterScavenger() : mWakeUp(semBCreate(SEM_Q_PRIORITY, SEM_EMPTY)) {}

void ClusterScavenger::WakeUp() {
    semGive(mWakeUp);
}

bool ClusterScavenger::WaitForWakeUp(int ticks) {
    return semTake(mWakeUp, ticks) == OK;
}

StatusCode ClusterScavenger::LoadDiskPack() {
    return StatusCode::Success;
}

StatusCode ClusterScavenger::UnloadDiskPack() {
    return StatusCode::Success;
}
