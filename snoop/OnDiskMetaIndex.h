// The scavenger store's index: a byte-for-byte image of the first two blocks of zone-0 entry 7. Block 0
// is a packed header that places the store's sections (the per-LUN allocated- and deallocated-space
// tables, the bitmap area), says which LUN tables are in use and keeps the scavenger tick; block 1
// holds 32 records that place the allocation-block update bitmaps inside the bitmap area. Every
// operation here changes only the image and answers whether it must be written; OnDiskStore does
// the I/O. Section offsets are in 512-byte blocks relative to the index's own block, except the
// GetLocationOf* answers, which are absolute blocks of zone 0.
//
// No lock of its own: the store changes the image under its index lock, and the other callers run
// under the space-table and bitmap locks (see OnDiskMetaStore.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "util/ByteOrder.h"

class OnDiskIndex {
  public:
    // What a changing operation did to the image.
    enum ChangeStatus : unsigned {
        ChangeStatusCodeUnused = 0,        // never answered
        ChangeStatusRecordChanged = 1,     // the image changed and must be written
        ChangeStatusNotPossible = 2,       // no room, table full or record not found
        ChangeStatusNoChangeRequired = 3,  // the image already says so: nothing to write
    };

    // Block 0; little-endian, unaligned; bytes 69 to 511 of the block stay zero.
    struct Header {
        static constexpr char CorrectSignature[8] = "CS-ODIH";

        char signature[8];
        LE32 version;
        LE32 ownBlock;     // absolute block of the index in zone 0
        LE32 totalBlocks;  // blocks of the whole store entry
        LE32 headerOffset;
        LE32 reserved24;  // 4 in a new index, never read
        LE32 firstAsb;
        LE32 asbSectionBlocks;  // 32 times the blocks of one table
        uint8_t reserved36;     // never read or written
        LE32 firstDst;
        LE32 dstSectionBlocks;
        LE32 dstInUse;  // bit n: LUN n has a stored table
        LE32 abubStoreOffset;
        LE32 abubStoreBlocks;
        LE32 numAbubRecords;  // records 0 to this - 1 are in use
        LE32 tick;
        LE32 asbInUse;
    };

    // One bitmap's place in the bitmap area; all 0xFF when free.
    struct AbubRecord {
        LE32 lun;
        LE32 partition;
        LE32 offset;  // relative to the index's own block
        LE32 numBlocks;

        void Reset();
        // None of the four fields is 0xFFFFFFFF.
        bool IsValid() const;
    };

    static constexpr unsigned long kBlockSize = 512;
    static constexpr unsigned long kImageBlocks = 2;
    static constexpr unsigned long kImageBytes = kImageBlocks * kBlockSize;
    static constexpr unsigned int kMaxAbubRecords = 32;
    static constexpr unsigned long kMaxLuns = 32;
    static constexpr uint32_t kCurrentVersion = 4;
    // The layout of a new index (versions 3 and 4).
    static constexpr unsigned long kFirstAsb = 5;
    static constexpr unsigned long kTableBlocks = 2;
    static constexpr unsigned long kFirstDst = kFirstAsb + kMaxLuns * kTableBlocks;   // 69
    static constexpr unsigned long kFirstAbub = kFirstDst + kMaxLuns * kTableBlocks;  // 133

    // Header bytes 0 to 68 zero, every record free. The first construction registers the console
    // command "csodi"; the newest index alive is the one it shows.
    OnDiskIndex();
    ~OnDiskIndex();
    OnDiskIndex(OnDiskIndex const&) = delete;
    OnDiskIndex& operator=(OnDiskIndex const&) = delete;

    // Back to the constructed state.
    void Reset();
    // Every header field of a new index (version 4, the new-index layout, bitmap area of
    // totalBlocks - 133 blocks, no table in use, no record, tick 0); records untouched. totalBlocks
    // must be at least 133.
    void Configure(unsigned long const& ownBlock, unsigned long const& totalBlocks);
    // Signature "CS-ODIH", own block and total blocks as given; the version is not examined.
    bool IsValid(unsigned long const& ownBlock, unsigned long const& totalBlocks) const;
    // Whether the sections read from disk can be used: the index, both table sections (32 tables of
    // at least tableBlocks blocks each) and the bitmap area lie apart inside the entry; at most 32
    // records are in use, each valid, inside the area, in ascending order and apart. What fails is
    // traced on the error stream.
    bool HasSoundLayout(unsigned long tableBlocks) const;
    // A record count with bit 0 of its first byte set is cleared to 0.
    void FixHeaderBug3708();

    unsigned long MaxNumSupportedAsbs() const { return kMaxLuns; }
    unsigned long MaxNumSupportedDsts() const { return kMaxLuns; }
    unsigned long GetNumBlocksInAsb() const { return mImage.header.asbSectionBlocks >> 5; }
    unsigned long GetNumBlocksInDst() const { return mImage.header.dstSectionBlocks >> 5; }
    // Sets the blocks of one table (the section holds 32): 3 when unchanged, else 1.
    ChangeStatus SetNumBlocksInAsb(unsigned long n);
    ChangeStatus SetNumBlocksInDst(unsigned long n);
    // Absolute block of the LUN's table.
    unsigned long GetLocationOfAsb(unsigned long lun) const;
    unsigned long GetLocationOfDst(unsigned long lun) const;

    // The LUN's in-use bit: set (3 when already set, else 1) or cleared (3 when already clear,
    // else 1); 2, nothing changed, for LUN 32 and above.
    ChangeStatus AddAsb(unsigned long lun) { return setBit(mImage.header.asbInUse, lun, true); }
    ChangeStatus AddDst(unsigned long lun) { return setBit(mImage.header.dstInUse, lun, true); }
    ChangeStatus RemoveAsb(unsigned long lun) { return setBit(mImage.header.asbInUse, lun, false); }
    ChangeStatus RemoveDst(unsigned long lun) { return setBit(mImage.header.dstInUse, lun, false); }
    // False for LUN 32 and above.
    bool AsbIsInUse(unsigned long lun) const;
    bool DstIsInUse(unsigned long lun) const;
    // First DST := offset: 3 when unchanged, else 1.
    ChangeStatus MoveDsts(unsigned long offset);

    // Absolute blocks of the bitmap area's start and of the first block beyond it.
    unsigned long GetOffsetOfAbubStore() const;
    unsigned long GetOffsetOfFirstBeyondAbubStore() const;
    // The bitmap area's relative offset and its length in blocks.
    void MoveAbubStore(unsigned long offset) { mImage.header.abubStoreOffset = uint32_t(offset); }
    void ResizeAbubStore(unsigned long blocks) { mImage.header.abubStoreBlocks = uint32_t(blocks); }
    // Record recordNum's offset := newOffset (oldOffset is not used).
    void MoveAbub(unsigned int recordNum, unsigned long oldOffset, unsigned long newOffset);

    // Places a new bitmap of numBlocks blocks by first fit in offset order: 1 with its relative
    // offset, or 2 (32 records in use, or no gap and no room after the last). Does not look for a
    // record of the same pair.
    ChangeStatus AddAbub(unsigned long lun, unsigned int partition, unsigned long numBlocks,
                         unsigned long& offset);
    // Gives the pair's bitmap numBlocks blocks: in place when it fits before the next record or the
    // area's end (1, old = new offset); moved by first fit when it would reach the next record
    // (1 with both offsets); 2 with the record and the image unchanged when it fits nowhere. A
    // missing record is a fatal assertion.
    ChangeStatus ExtendAbub(unsigned long lun, unsigned int partition, unsigned long numBlocks,
                            unsigned long& oldOffset, unsigned long& newOffset);
    // Removes the pair's record, the later ones moving down: 1, or 3 when there is none (offset and
    // numBlocks are not used).
    ChangeStatus RemoveAbub(unsigned long lun, unsigned int partition, unsigned long offset,
                            unsigned long numBlocks);
    // Renumbers the pair's partition: 1, or 2 when there is none.
    ChangeStatus RemapAbub(unsigned long lun, unsigned int oldPartition, unsigned int newPartition);
    bool AbubIsInUse(unsigned long lun, unsigned int partition) const;
    // 1 with the pair's relative offset and size, or 2 when there is none.
    ChangeStatus GetLocationOfAbub(unsigned long lun, unsigned int partition, unsigned long& offset,
                                   unsigned long& numBlocks) const;
    // The walk over the records in use: recordNum one on (start from 0xFFFFFFFF) or one back;
    // false at the end (or at an invalid record within the count, traced), else true with the
    // record's pair.
    bool GetNextAbub(unsigned int& recordNum, unsigned long& lun, unsigned int& partition) const;
    bool GetPrevAbub(unsigned int& recordNum, unsigned long& lun, unsigned int& partition) const;
    // Linear search of the records in use for the pair: true with its number and a copy.
    bool FindAbubRecord(unsigned long lun, unsigned int partition, unsigned int& recordNum,
                        AbubRecord& record) const;

    // Absolute block of the index itself.
    unsigned long GetOwnBlock() const { return mImage.header.ownBlock; }
    uint32_t GetVersion() const { return mImage.header.version; }
    void SetVersion(uint32_t version) { mImage.header.version = version; }
    unsigned int GetTick() const { return mImage.header.tick; }
    void SetTick(unsigned int tick) { mImage.header.tick = tick; }
    unsigned int GetNumAbubRecords() const { return mImage.header.numAbubRecords; }
    // Record n (below 32).
    AbubRecord const& GetAbubRecord(unsigned int n) const { return mImage.records[n]; }
    // The two blocks as stored.
    unsigned char* Bytes() { return reinterpret_cast<unsigned char*>(&mImage); }
    unsigned char const* Bytes() const { return reinterpret_cast<unsigned char const*>(&mImage); }

    // The listing of the console command "csodi", in decimal.
    void Dump(std::ostream& out) const;

  private:
    struct Image {
        Header header;
        uint8_t headerPadding[kBlockSize - sizeof(Header)];
        AbubRecord records[kMaxAbubRecords];
    };

    static ChangeStatus setBit(LE32& bits, unsigned long lun, bool on);
    // The number of records in use, never above 32 whatever the stored count says.
    unsigned int count() const;
    // Records [from, count) one slot up (the count not changed).
    void shiftUp(unsigned int from);
    ChangeStatus placeAbub(unsigned int slot, unsigned long lun, unsigned int partition, unsigned long offset,
                           unsigned long numBlocks);

    Image mImage;

    // Header layout, bytes (blocks are 512 bytes, relative to ownBlock unless absolute):
    //   offset  size  field             meaning
    //        0     8  signature         "CS-ODIH" and its NUL
    //        8     4  version           kCurrentVersion in a new index
    //       12     4  ownBlock          absolute block of the index in zone 0
    //       16     4  totalBlocks       blocks of the whole store entry
    //       20     4  headerOffset      0 in a new index ("offset of this header")
    //       24     4  reserved24        4 in a new index, never read
    //       28     4  firstAsb          block of the allocated-space tables
    //       32     4  asbSectionBlocks  32 times the blocks of one table
    //       36     1  reserved36        never read or written
    //       37     4  firstDst          block of the deallocated-space tables
    //       41     4  dstSectionBlocks  32 times the blocks of one table
    //       45     4  dstInUse          bit n: LUN n has a stored deallocated-space table
    //       49     4  abubStoreOffset   block of the bitmap area
    //       53     4  abubStoreBlocks   blocks of the bitmap area
    //       57     4  numAbubRecords    records 0 to this - 1 are in use
    //       61     4  tick              the scavenger tick
    //       65     4  asbInUse          bit n: LUN n has a stored allocated-space table
    // AbubRecord layout, bytes; all 0xFF when free:
    //   offset  size  field      meaning
    //        0     4  lun        LUN of the bitmap
    //        4     4  partition  partition of the bitmap
    //        8     4  offset     block of the bitmap, relative to ownBlock
    //       12     4  numBlocks  blocks of the bitmap
    // Image layout, bytes:
    //   offset  size  field          meaning
    //        0    69  header         Header
    //       69   443  headerPadding  zero
    //      512   512  records[32]    AbubRecord, 16 bytes each
    static_assert(sizeof(Header) == 69);
    static_assert(sizeof(AbubRecord) == 16);
    static_assert(sizeof(Image) == kImageBytes);
};

std::ostream& operator<<(std::ostream& out, OnDiskIndex const& index);

static_assert(
    offsetof(OnDiskIndex::Header, version) == 8 && offsetof(OnDiskIndex::Header, ownBlock) == 12 &&
    offsetof(OnDiskIndex::Header, totalBlocks) == 16 && offsetof(OnDiskIndex::Header, headerOffset) == 20 &&
    offsetof(OnDiskIndex::Header, reserved24) == 24 && offsetof(OnDiskIndex::Header, firstAsb) == 28 &&
    offsetof(OnDiskIndex::Header, asbSectionBlocks) == 32 &&
    offsetof(OnDiskIndex::Header, reserved36) == 36 && offsetof(OnDiskIndex::Header, firstDst) == 37 &&
    offsetof(OnDiskIndex::Header, dstSectionBlocks) == 41 && offsetof(OnDiskIndex::Header, dstInUse) == 45 &&
    offsetof(OnDiskIndex::Header, abubStoreOffset) == 49 &&
    offsetof(OnDiskIndex::Header, abubStoreBlocks) == 53 &&
    offsetof(OnDiskIndex::Header, numAbubRecords) == 57 && offsetof(OnDiskIndex::Header, tick) == 61 &&
    offsetof(OnDiskIndex::Header, asbInUse) == 65);
