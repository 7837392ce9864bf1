// Auto-format: the array prepares a LUN for the host by writing a partition table (an MBR with one
// FAT32 partition, or a GPT with one partition) and a FAT32 file system onto it itself, and two
// fixed test images for the console. Every sector goes to the LUN as a host write would: through
// the host-write monitor, the CAT and the monitor's allocation check, so the partition, volume and
// locator models learn the new layout as if the host had written it.
//
// Free functions that keep nothing between calls; they run on the caller's task (the management
// worker's or the console's) and take no lock of their own: each write takes the host write path's
// locks. Every layout is computed from the LUN size, the loaded pack's highest LBA m. A
// FormatLayout is the list of writes one operation makes, in order, with the sectors they carry;
// the operations build one and make its writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostfs/GuidPartitionTable.h"
#include "util/DataWindow.h"
#include "util/StatusCode.h"

// The variant of CreatePartitionGPT.
enum WhichOS : uint32_t {
    WhichOS_Windows = 0,
    WhichOS_Linux = 1,
    WhichOS_Mac = 2,
};

// Each answers Success, or the status of the write that failed, after that write's error line on
// the debug stream; what was written before stays on the LUN. Without a loaded pack (no highest
// LBA) nothing is written: DiskPackNotLoaded.

// Zeroes LBA 0, then, only if that succeeded, writes the MBR with one FAT32 partition from LBA 63,
// or with the protective entry of a GPT disk.
StatusCode CreatePartitionTable(unsigned long lun, bool protective);
// The fixed MBRs of the console's "linux" and "2k3" styles.
StatusCode CreateLinuxPartitionTable(unsigned long lun);
StatusCode Create32GPartitionTable(unsigned long lun);
// The protective MBR, then a GPT with one partition "TYKEL GPT PARTITION" and its secondary copy;
// posts the outcome to the event log, unless the protective MBR or the entry failed. An unknown
// variant is a fatal assertion.
StatusCode CreatePartitionGPT(unsigned long lun, WhichOS os);
// A FAT32 file system in the partition at LBA 63 that CreatePartitionTable lays out, labelled with
// the first 11 characters of `label`. `zeros` is all zeros, its length a non-zero multiple of 512
// (a fatal assertion otherwise). A failing FSInfo write is reported and passed over.
StatusCode FormatFAT32(unsigned long lun, DataBuffer& zeros, char const* label);
// The fixed FAT32 images of the console's two styles.
StatusCode CreateMkDosFsImage(unsigned long lun);
StatusCode Create32GFat32Image(unsigned long lun);

class FormatLayout {
  public:
    // The helper a write goes through.
    enum Helper : uint8_t {
        LunSectors,      // the sectors' own memory, not copied
        LunDataBuffer,   // copied into a store of its own first
        RepeatZeroUnit,  // `count` writes of the unit, each unit's length after the one before
    };

    struct Write {
        Helper helper;
        unsigned long long lba;
        DataBuffer data;  // the sectors of one write, a multiple of 512 bytes
        unsigned long count;
        char const* failure;  // the error line; null for none
        bool passedOver;      // a failure is reported and the format goes on
    };

    FormatLayout() = default;
    FormatLayout(FormatLayout&&) = default;
    FormatLayout& operator=(FormatLayout&&) = default;
    FormatLayout(FormatLayout const&) = delete;
    FormatLayout& operator=(FormatLayout const&) = delete;

    std::vector<Write> const& Writes() const { return mWrites; }

    // The layouts of the operations above, for a LUN whose highest LBA is `highestLba`. The MBR's
    // disk signature is the time base's low word with its low byte replaced by the LUN.
    static FormatLayout PartitionTable(unsigned long lun, uint64_t highestLba, bool protective);
    static FormatLayout LinuxPartitionTable();
    static FormatLayout PartitionTable32G();
    // Refers to `zeros`, which must outlive the layout.
    static FormatLayout Fat32(uint64_t highestLba, DataBuffer const& zeros, char const* label);
    static FormatLayout MkDosFsImage();
    static FormatLayout Fat32Image32G();

  private:
    friend class GptLayout;

    // A zeroed buffer of `bytes` owned by the layout.
    uint8_t* NewBuffer(size_t bytes);
    // A zeroed 512-byte sector owned by the layout, as a buffer.
    DataBuffer NewSector();
    void Add(Helper helper, unsigned long long lba, DataBuffer data, unsigned long count, char const* failure,
             bool passedOver = false);

    std::vector<std::unique_ptr<uint8_t[]>> mBuffers;
    std::vector<Write> mWrites;
};

// The GPT that CreatePartitionGPT writes after its protective MBR: the entry and both headers,
// built from m, and their writes (zeroing both copies' areas, then the primary header and array,
// then the secondary ones).
class GptLayout {
  public:
    GptLayout(uint64_t highestLba, WhichOS os);
    GptLayout(GptLayout const&) = delete;
    GptLayout& operator=(GptLayout const&) = delete;

    // Success, or the status of the sector that could not be built, with its error line and
    // whether the failure is one the event log hears of (a header's, not the entry's).
    StatusCode GetBuildStatus() const { return mBuildStatus; }
    char const* GetBuildFailure() const { return mBuildFailure; }
    bool IsBuildFailurePosted() const { return mBuildFailurePosted; }

    FormatLayout const& Layout() const { return mLayout; }
    GptRecord const& GetRecord() const { return mRecord; }

    // "Creation of Windows GPT partition SUCCESSFUL with max LBA = 0x..." with the LUN's size, or
    // "Creation of GPT partition FAILED with max LBA = 0x...".
    std::string EventText(bool success) const;

  private:
    // The entry of the variant: its type and last LBA.
    static GptRecord RecordFor(uint64_t highestLba, WhichOS os);
    void Fail(StatusCode status, char const* failure, bool posted);

    uint64_t mHighestLba;
    char const* mWord;
    GptRecord mRecord;
    FormatLayout mLayout;
    StatusCode mBuildStatus = StatusCode::Success;
    char const* mBuildFailure = nullptr;
    bool mBuildFailurePosted = false;
};
