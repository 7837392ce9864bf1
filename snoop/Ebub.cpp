/*
 * Takes a fresh copy of the volume's locator before resizing the flags and their store area;
 * LockAndUpdate runs the same steps under the transaction-extended lock.
 */
#include "snoop/Ebub.h"

#include "hostfs/FilesystemManager.h"
#include "services/IOTracker.h"

void Ebub::Update(unsigned long numBitmapSectors, IOTracker& iot) {
    mNumBitmapSectors = numBitmapSectors;
    mLocator = FilesystemManager::GetInstance().GetExt2BitmapLocator(GetLun(), GetPartition());
    ExtendBitmap();
    GrowArea("ebub", iot);
}

void Ebub::LockAndUpdate(unsigned long numBitmapSectors, IOTracker& iot) {
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&Lock(), iot);
    Update(numBitmapSectors, iot);
}
