// The zone manager's self tests, run on the console's task: each builds a zone of its own in the
// live table, exercises it through the manager's normal read and write paths and gives it back on
// every way out once it was initialised; and the dump of one record. It keeps no state between
// runs: a run's test zone is the run's alone. It takes "eZoneTableLock" exclusively, extended to a
// transaction of its own, to build and release a zone, and shared to read a record back; the reads
// and writes lock as the data path does.
#pragma once

#include <iosfwd>

#include "util/StatusCode.h"
#include "zone/ZoneAccess.h"
#include "zone/ZoneTable.h"

class IOTracker;

class ZoneSelfTests {
  public:
    using RedundancyType = ZoneTable::ZoneTableEntry::RedundancyType;

    ZoneSelfTests(ZoneDataAccess& data, ZoneLifeCycle& life, ZoneTable& table)
        : mData(data), mLife(life), mZoneTable(table) {}

    ZoneSelfTests(ZoneSelfTests const&) = delete;
    ZoneSelfTests& operator=(ZoneSelfTests const&) = delete;

    // MeasurePerformance writes, then reads, the smaller of 100 MiB and the zone from offset 0 in
    // chunks of whole stripe rows up to 256 KiB: rates in MiB/s, idle in percent; the selection's or
    // the I/O's status. WriteReadTest writes a pattern over a Mirrored zone and verifies it until a
    // pass finds a mismatch, at most 10 passes. PartialReadTest writes 512 bytes into the second
    // chunk of a degraded HStripe3 zone's first line. Each test zone's regions come from the
    // available disks' free regions.
    StatusCode MeasurePerformance(RedundancyType type, unsigned long& readRate, unsigned long& writeRate,
                                  unsigned char& readIdle, unsigned char& writeIdle);
    StatusCode WriteReadTest();
    StatusCode PartialReadTest();
    // The record of any zone inside the table, in use or not, or "Lookup of zone failed".
    void DumpZoneTableEntry(unsigned long zone, std::ostream& os);
    // The table's scan of the disks for copies' headers (ZoneTable::FindZIS).
    StatusCode FindZIS() { return mZoneTable.FindZIS(); }

  private:
    StatusCode buildTestZone(RedundancyType kind, bool partial, unsigned long& zone,
                             ZoneTable::ZoneTableEntry& record, IOTracker& tracker);
    void releaseTestZone(unsigned long zone);

    ZoneDataAccess& mData;
    ZoneLifeCycle& mLife;
    ZoneTable& mZoneTable;
};
