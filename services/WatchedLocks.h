// The two locks the deadlock watchdog watches: the CAT manager's and the zone table's. Its pass
// waits for each to come free, and its "causeLong" commands hold one while they spin. The owners
// above define these (in cat/ and zone/), each taking and giving back its own lock.
#pragma once

// Takes the lock exclusively and gives it back at once.
void WaitForCATLock();
void WaitForZoneTableLock();
// Runs `hold` with the lock held exclusively.
void HoldCATLockWhile(void (*hold)());
void HoldZoneTableLockWhile(void (*hold)());
