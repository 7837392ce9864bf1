// Small pieces the host write monitor's parsers share: an event-log line, the locator table of a
// LUN held for a change, and the length of the LUN's map-area record. On the parser's task, under
// the monitor's main lock.
#pragma once

#include <string>

#include "hostfs/FilesystemLocatorTable.h"
#include "util/LbaRange.h"

class Ext2SuperBlock;

// Why a host range cannot be a partition of the LUN (no blocks, or reaching past the highest
// addressable LBA), or null when it can.
char const* unusableRange(unsigned long long first, unsigned long long count);

// The lowest-numbered partition of the LUN's model other than `partition` whose blocks overlap the
// range, or -1: the parsers refuse a partition laid over another, whose removal would hand live
// space to the scavenger.
int otherPartitionOverlapping(unsigned long lun, unsigned partition, LbaRange const& range);

// Posts the line to the system's event log, when there is one.
void postCsEvent(std::string const& text);

// The locator table container shared and the LUN's table exclusively for a scope. A LUN without a
// table (none is created before its pack load) has none to change: flt() is null.
class FltChange {
  public:
    explicit FltChange(unsigned long lun);
    ~FltChange();
    FltChange(FltChange const&) = delete;
    FltChange& operator=(FltChange const&) = delete;
    Flt* flt() const { return mFlt; }

  private:
    FltContainer& mContainer;
    Flt* mFlt = nullptr;
};

// The LUN's ApmOrGptRole record resized from `from` blocks to `to`, under the container's shared
// lock; nothing for a LUN without a table.
void modifyMapArea(unsigned long lun, unsigned long from, unsigned long to);

// Volume steps shared by the runtime parsers and the pack load (VolumeUpdateParser.cpp).
// Whether a block holds the ext2 superblock magic at byte 56.
bool isExt2SuperBlock(void const* data);
// Whether the AST holds a range at the partition's internal start: a new bitmap then starts with
// every flag set.
bool partitionAllocated(unsigned long lun, unsigned long long start);
// The ext2 volume of the partition at s (n blocks) watched from its group descriptor table to its
// end (cut at the partition's), and its descriptor table watched on its own, so that a write of
// the table reaches the volume's locator; each record of those roles replaced when it moved.
void watchExt2Volume(unsigned long lun, unsigned p, unsigned long long s, unsigned long long n,
                     Ext2SuperBlock const& superBlock);
