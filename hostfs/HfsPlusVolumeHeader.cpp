/*
 * Converts the allocation file's eight extent descriptors into host LBA ranges, and tests,
 * compares and prints the header sector. GetBlocksOfBitmap forwards to
 * GetBlocksOfAllocationBitmap, which asks IsGeometryValid first, then scales allocation blocks to
 * 512-byte sectors and adds the partition's first LBA. It does not call IsFormatted, so testing
 * the signature is up to the caller. Refusals show only on the error trace; the returned list is
 * just empty or shorter.
 */
#include "hostfs/HfsPlusVolumeHeader.h"

#include <cstring>
#include <ostream>
#include <string>

#include "cat/ClusterScavengerTraces.h"
#include "hostfs/RecordFieldDump.h"
#include "util/HexPrint.h"
#include "util/StreamFormatGuard.h"

namespace {

char const* const kWhere = "HfsPlusVolumeHeader::GetBlocksOfAllocationBitmap";

// Allocation blocks one bitmap sector describes: 512 bytes of 8 bits.
constexpr uint64_t kBlocksPerBitmapSector = 4096;

// Prints an inclusive range and leaves the stream in decimal without base prefix, whatever it was
// before, so callers hold a StreamFormatGuard.
void traceRange(std::ostream& out, unsigned extent, LbaRange const& range) {
    out << "extent " << std::dec << extent << " is LBAs " << std::hex << std::showbase << range.start << "-"
        << range.GetLastBlock() << std::noshowbase << std::dec;
}

}  // namespace

// Compares exactly two bytes, because the field on disk has no terminating zero.
bool HfsPlusVolumeHeader::IsFormatted() const {
    return std::memcmp(mSignature, HfsPlusSignature, 2) == 0 ||
           std::memcmp(mSignature, HfsxSignature, 2) == 0;
}

bool HfsPlusVolumeHeader::IsGeometryValid() const {
    return mBlockSize != 0 && mBlockSize % 512 == 0 && mTotalBlocks != 0;
}

LbaRangesList HfsPlusVolumeHeader::GetBlocksOfBitmap(unsigned long, unsigned long long const& firstLba,
                                                     unsigned long long const& numBlocksInPartition) const {
    return GetBlocksOfAllocationBitmap(firstLba, numBlocksInPartition);
}

LbaRangesList HfsPlusVolumeHeader::GetBlocksOfAllocationBitmap(
    unsigned long long firstLba, unsigned long long numBlocksInPartition) const {
    LbaRangesList ranges;
    if (!IsGeometryValid()) {
        if (csTracing(csTraceAllError)) {
            StreamFormatGuard restore(csTraceAllError);
            csTraceAllError << kWhere << " not followed: block size " << std::dec << uint32_t(mBlockSize)
                            << " total blocks " << uint32_t(mTotalBlocks) << "\n";
        }
        return ranges;
    }
    // Sectors per allocation block: a block size of 4096 gives 8. IsGeometryValid has ruled out
    // sizes that would round down or give 0.
    uint64_t const sectorsPerBlock = mBlockSize / 512;
    uint64_t collected = 0;
    for (unsigned i = 0; i < 8; ++i) {
        HfsPlusForkData::Extent const& extent = mAllocationFile.extents[i];
        uint64_t const sectors = uint64_t(extent.blockCount) * sectorsPerBlock;
        // An empty descriptor is skipped instead of ending the walk, so later descriptors still
        // count.
        if (sectors == 0) {
            continue;
        }
        // Stops taking extents once the bitmap covers the volume. For 1,000,000 blocks, 244
        // sectors describe 999,424 and another extent is needed; 245 describe 1,003,520 and the
        // rest are ignored. An accepted extent is kept whole, even when it runs past the need.
        if (collected * kBlocksPerBitmapSector >= mTotalBlocks) {
            if (csTracing(csTraceAllError)) {
                StreamFormatGuard restore(csTraceAllError);
                csTraceAllError << kWhere << " ignoring HFS+ bitmap extent " << std::dec << i
                                << " alloc block " << std::hex << std::showbase << uint32_t(extent.startBlock)
                                << std::noshowbase << std::dec << " num blocks " << sectors
                                << " blocks already in bitmap " << collected << " blocks in vol "
                                << uint32_t(mTotalBlocks) << "\n";
            }
            continue;
        }
        uint64_t const offset = uint64_t(extent.startBlock) * sectorsPerBlock;
        LbaRange const range(firstLba + offset, sectors);
        // Both sides count from the partition's start, so firstLba stays out of the test. In a
        // partition of 1000 blocks, offset 992 with 8 sectors passes and offset 993 does not.
        if (offset + sectors > numBlocksInPartition) {
            if (csTracing(csTraceAllError)) {
                StreamFormatGuard restore(csTraceAllError);
                csTraceAllError << kWhere << " bitmap extent past the partition of " << std::dec
                                << numBlocksInPartition << " blocks: ";
                traceRange(csTraceAllError, i, range);
                csTraceAllError << "\n";
            }
            // Skipping just this extent would shift the later ones: a range's place in the bitmap
            // is the sum of the lengths before it.
            return ranges;
        }
        unsigned earlier = 0;
        for (LbaRange const& held : ranges) {
            if (held.Overlaps(range)) {
                if (csTracing(csTraceAllError)) {
                    StreamFormatGuard restore(csTraceAllError);
                    csTraceAllError << kWhere << " found overlapping bitmap extents: ";
                    traceRange(csTraceAllError, i, range);
                    csTraceAllError << ": ";
                    traceRange(csTraceAllError, earlier, held);
                    csTraceAllError << "\n";
                    byteDump(this, sizeof *this, csTraceAllError);
                }
                // A shared sector would stand for two parts of the bitmap, so the ranges already
                // collected are dropped too.
                return LbaRangesList();
            }
            ++earlier;
        }
        ranges.push_back(range);
        collected += sectors;
    }
    return ranges;
}

void HfsPlusVolumeHeader::Dump(std::ostream& out) const {
    StreamFormatGuard restore(out);
    out << std::dec << "HFS+\n";
    dumpRecordField(out, "signature ", 30, std::string(mSignature, 2), 20);
    dumpRecordField(out, "block size (bytes) ", 30, uint32_t(mBlockSize), 20);
    dumpRecordField(out, "total blocks ", 30, uint32_t(mTotalBlocks), 20);
}

bool operator==(HfsPlusVolumeHeader const& lhs, HfsPlusVolumeHeader const& rhs) {
    return std::memcmp(&lhs, &rhs, sizeof lhs) == 0;
}

std::ostream& operator<<(std::ostream& out, HfsPlusVolumeHeader const& header) {
    header.Dump(out);
    return out;
}
