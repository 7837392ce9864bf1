// The host write monitor's scoped take of a structure it shares with the cluster scavenger (the
// deallocated-space table container, a LUN's deallocated-space table, the allocated-space table,
// the update bitmaps' container): the structure's lock taken exclusively and extended to the
// transaction at construction, this take ended at destruction; the hold itself lasts until the
// transaction commits, so the scavenger stays out until the write's metadata is stored. Takes of
// several structures nest in the monitor's order (container, table, AST, bitmaps), which the scopes
// release in reverse.
#pragma once

class IOTracker;

template <class T>
class ExtendedLockInstance {
  public:
    ExtendedLockInstance(T* structure, IOTracker& iot) : mStructure(structure) {
        mStructure->LockExtending(iot);
    }
    ~ExtendedLockInstance() { mStructure->LockReleaseExtending(); }
    ExtendedLockInstance(ExtendedLockInstance const&) = delete;
    ExtendedLockInstance& operator=(ExtendedLockInstance const&) = delete;

  private:
    T* mStructure;
};
