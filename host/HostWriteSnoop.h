// What the host I/O path asks of host write snooping above it: a request's look-up in the alignment
// tables (where its blocks lie inside the array) and the write monitor's looks at a write before it
// is staged and once it is on the disks. Snooping provides the one instance (GetInstance is defined
// in snoop/).
#pragma once

#include <cstdint>

#include "host/AdjustedRuns.h"

class ClientRequest;

class HostWriteSnoop {
  public:
    static HostWriteSnoop* GetInstance();

    HostWriteSnoop(HostWriteSnoop const&) = delete;
    HostWriteSnoop& operator=(HostWriteSnoop const&) = delete;

    // A host write about to be staged: checked, its LBA the internal one, its pieces answered.
    virtual AdjustedRuns PartitionsCheckAndAdjust(ClientRequest& request) = 0;
    // A host read: its LBA the internal one, its pieces answered.
    virtual AdjustedRuns Adjust(ClientRequest& request) const = 0;
    // A host write on the disks (its LBA the internal one).
    virtual void AllocBlockCheck(ClientRequest const& request) = 0;

  protected:
    HostWriteSnoop() = default;
    ~HostWriteSnoop() = default;
};

// The alignment tables alone, without the write monitor: the internal LBA of a host block (all ones
// above the highest addressable LBA), and that highest host LBA (0 before a pack load).
uint64_t HostAdjustedLba(unsigned long lun, uint64_t hostLba);
uint64_t HostMaxAddressableLba();
