// The least forms of the parsers of the watched structures other than the master boot record (the
// GPT and Apple map area, extended boot records, boot sectors, volume headers, the NTFS $Bitmap
// record, the allocation maps): each traces what the write handed it and changes nothing, so the
// write continues unchanged. Removing a GPT or Apple map, which an MBR taking over asks, drops its
// partitions and the scheme.
#include <ostream>

#include "hostfs/ApmRecord.h"
#include "hostfs/GuidPartitionTable.h"
#include "hostfs/MasterBootRecord.h"
#include "hostfs/PartitionManager.h"
#include "snoop/BitmapBlockUpdatesMonitor.h"
#include "snoop/CsTraceLine.h"

namespace {

// The single-block parsers below pass a count of 1; the others pass the length they were given, so
// 8 blocks written at LBA 34 trace as LBA 34, numBlocks 8. Callers keep their data pointer and
// tracker to themselves, so no written byte is read on this path.
void notFollowed(char const* parser, unsigned long lun, unsigned long long const& lba,
                 unsigned long long count) {
    csTraceLine(csTraceVrbmFlow, parser, " lun ", lun, " LBA ", lba, " numBlocks ", count,
                ": not followed yet");
}

}  // namespace

void BitmapBlockUpdatesMonitor::ParseApmOrGptUpdate(unsigned long lun, unsigned long long const& start,
                                                    unsigned long long const& numBlocks, void const*,
                                                    unsigned long, IOTracker&) {
    notFollowed("ParseApmOrGptUpdate", lun, start, numBlocks);
}

void BitmapBlockUpdatesMonitor::ParseLogicalMptUpdate(unsigned long lun, unsigned int,
                                                      unsigned long long const& lba, void const*,
                                                      IOTracker&) {
    notFollowed("ParseLogicalMptUpdate", lun, lba, 1);
}

void BitmapBlockUpdatesMonitor::ParsePartitionBootSectorUpdate(unsigned long lun, unsigned int,
                                                               unsigned long long const& lba, void const*,
                                                               IOTracker&) {
    notFollowed("ParsePartitionBootSectorUpdate", lun, lba, 1);
}

void BitmapBlockUpdatesMonitor::ParseVolumeHeaderUpdate(unsigned long lun, unsigned int,
                                                        unsigned long long const& lba, void const*,
                                                        IOTracker&) {
    notFollowed("ParseVolumeHeaderUpdate", lun, lba, 1);
}

void BitmapBlockUpdatesMonitor::ParseNtfsBitmapRecordUpdate(unsigned long lun, unsigned int,
                                                            unsigned long long const& lba, void const*,
                                                            IOTracker&) {
    notFollowed("ParseNtfsBitmapRecordUpdate", lun, lba, 1);
}

// Takes a range and a data window instead of one block; only the range is looked at, and the
// window is left unread.
void BitmapBlockUpdatesMonitor::ParseBitmapUpdate(unsigned long lun, unsigned int, LbaRange const& range,
                                                  DataWindow&, IOTracker&) {
    notFollowed("ParseBitmapUpdate", lun, range.start, range.numBlocks);
}

void BitmapBlockUpdatesMonitor::ParseFatUpdate(unsigned long lun, unsigned int, LbaRange const& range,
                                               DataWindow&, IOTracker&) {
    notFollowed("ParseFatUpdate", lun, range.start, range.numBlocks);
}

// The LBA traced is the record's own first-block value with no base added. Nothing is stored about
// the chain, which is why RemoveExtendedPartition has nothing to undo.
void BitmapBlockUpdatesMonitor::AddExtendedPartition(unsigned long lun, unsigned int slot,
                                                     MptRecord const& record, IOTracker&) {
    csTraceLine(csTraceVrbmFlow, "AddExtendedPartition lun ", lun, " slot ", slot, " LBA ",
                record.GetFirstBlockOfPartition(), ": the chain is not followed yet");
}

void BitmapBlockUpdatesMonitor::RemoveExtendedPartition(unsigned long lun, unsigned int slot, IOTracker&) {
    csTraceLine(csTraceVrbmFlow, "RemoveExtendedPartition lun ", lun, " slot ", slot, ": no chain followed");
}

// Walks from the highest number down to 0: with a count of four, n takes 3, 2, 1, 0, and with zero
// the body never runs. The count is read once, before the first removal, so removals during the
// walk do not alter its bounds.
void BitmapBlockUpdatesMonitor::RemoveGpt(unsigned long lun, IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    for (unsigned n = pm.GetNumPartitions(lun); n-- > 0;) {
        if (pm.IsPartitionPresent(lun, n)) {
            // The last argument is false because GPT has no logical partitions: an entry's first
            // block counts from the start of the LUN, not from a header record.
            RemovePartition<GptRecord>(lun, n, pm.GetGptRecord(lun, n), iot, false);
        }
    }
    // Must come last: the loop takes the count, the presence test and the records from the scheme
    // that this call drops.
    pm.RemoveGpt(lun);
}

void BitmapBlockUpdatesMonitor::RemoveApm(unsigned long lun, IOTracker& iot) {
    PartitionManager& pm = *mPartitionManager;
    for (unsigned n = pm.GetNumPartitions(lun); n-- > 0;) {
        // A map entry alone is not enough, since the number must also be present as a partition.
        // Testing the record first means GetApmRecord is reached only for a number that has one.
        if (pm.IsApmRecordPresent(lun, n) && pm.IsPartitionPresent(lun, n)) {
            RemovePartition<ApmRecord>(lun, n, pm.GetApmRecord(lun, n), iot, false);
        }
    }
    pm.RemoveApm(lun);
}
