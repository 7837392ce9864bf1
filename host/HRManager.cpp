#include "host/HRManager.h"

// Never destroyed: tasks may use it until the process ends.
HRManager* HRManager::GetInstance() {
    static HRManager* const instance = new HRManager;
    return instance;
}

void HRManager::stateShow(std::ostream&) {}

void HRManager::statsShow(std::ostream&) {}

void HRManager::statsClear(std::ostream&) {}
