#include "host/HRManager.h"

HRManager* HRManager::GetInstance() {
    static HRManager instance;
    return &instance;
}

void HRManager::stateShow(std::ostream&) {}

void HRManager::statsShow(std::ostream&) {}

void HRManager::statsClear(std::ostream&) {}
