// What the core runtime needs of a metadata transaction handle: its id and the locks extended to
// it (ExtendingLockObject), and the mark of a pending injected I/O error (ErrorInjection). The
// metadata transaction (IOTracker, in journal/) is one; the core runtime knows nothing more of it.
// A handle is used by the task running its transaction (see IOTracker).
#pragma once

#include <cstdint>
#include <list>

class ExtendingLockObject;

class IOTrackerBase {
  public:
    virtual ~IOTrackerBase() = default;

    // Never 0; the transaction's id as this handle holds it (see IOTracker).
    virtual uint32_t getID() const = 0;
    // The locks extended to the transaction, in the order they were first taken.
    virtual std::list<ExtendingLockObject*>* getLockObjects() = 0;
    // Marks an injected I/O error as pending for the transaction's transfers.
    virtual void setIoError() = 0;
};
