#include "disk/DiskManager.h"

DiskManager* DiskManager::GetInstance() {
    static DiskManager* const instance = new DiskManager;
    return instance;
}

void DiskManager::FlushAllDisksBypassQueue() {}
