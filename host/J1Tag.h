// The J1 tag table: every host write the request handler stages, recorded as a 64-byte tag in an
// NVRAM table until a write dispatcher has put its data on the disks. Tags of one LUN whose blocks
// follow one another form a stream; the table keeps a list of stream heads, oldest first, cut in
// two by the next-to-process pointer (streams before it are being written, streams from it on
// wait). The staging half (SetupTag) merges a write with a waiting neighbour, replaces an exact
// duplicate and moves longer streams ahead; the consuming half (Coalesce, Destroy) hands runs of
// waiting streams to the write dispatchers and retires them once written.
//
// The tags' 32-bit pointer fields hold real addresses: the table, the write partition and the
// request records (with their transactions) all lie in the 32-bit arena.
//
// One instance (GetInstance). SetupTag runs only on the request handler task; Coalesce on one
// write dispatcher at a time (their token); Destroy on any write dispatcher. "lTagListMutex"
// guards the list, the streams and the four counters and is taken before "lTagMutex", which
// guards the allocation bitmap and the allocated count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "diskpack/DiskPackId.h"
#include "platform/Types.h"
#include "util/ByteOrder.h"
#include "util/LockObject.h"
#include "util/StatusCode.h"
#include "util/ThreadSafety.h"

class HostWriteSnoop;
class DiagnosticHandler;
class ClientRequest;
class IOTracker;
class PostWriteElem;

// One staged host write (little-endian, 64 bytes). List links and stream fields are set on stream
// heads only.
struct WJTAG {
    static constexpr uint16_t kMagic = 0xAA55;
    static constexpr uint16_t kInProcessing = 0x0001;
    static constexpr uint16_t kDuplicate = 0x0002;

    LE16 magic;
    LE16 flags;
    LE32 older;  // older stream head
    LE32 newer;  // newer stream head
    LE32 sequence;
    LE64 lba;  // the aligned LBA
    LE32 lun;
    LE32 data;    // the write data in the write partition
    LE32 length;  // sectors
    LE32 request;
    LE16 mask;
    LE16 zero;
    LE32 streamLength;  // sectors
    LE32 numTags;
    LE32 next;  // next tag of the stream
    LE32 last;  // last tag of the stream
    LE32 iot;   // the newest request's transaction

    bool isHead() const { return numTags != 0; }

    // "TAG: ..." from this tag along the newer links (when verbose).
    void Dump(std::ostream& out, bool verbose);
};
// Layout, bytes (links and pointers are 32-bit process addresses, 0 for none):
//   offset  size  field         meaning
//     0x00     2  magic         kMagic
//     0x02     2  flags         kInProcessing, kDuplicate
//     0x04     4  older         older stream head
//     0x08     4  newer         newer stream head
//     0x0C     4  sequence      the write's sequence number
//     0x10     8  lba           the aligned LBA
//     0x18     4  lun           the LUN
//     0x1C     4  data          the write data in the write partition
//     0x20     4  length        sectors
//     0x24     4  request       the write's ClientRequest
//     0x28     2  mask          the low (length + 1) bits, all 16 from 15 sectors on
//     0x2A     2  zero          0
//     0x2C     4  streamLength  sectors of the stream
//     0x30     4  numTags       tags of the stream; 0 on a tag that is not a head
//     0x34     4  next          next tag of the stream
//     0x38     4  last          last tag of the stream
//     0x3C     4  iot           the newest request's transaction
static_assert(sizeof(WJTAG) == 64);
static_assert(offsetof(WJTAG, lba) == 0x10 && offsetof(WJTAG, request) == 0x24 &&
              offsetof(WJTAG, mask) == 0x28 && offsetof(WJTAG, streamLength) == 0x2C &&
              offsetof(WJTAG, iot) == 0x3C);

// The table's header in NVRAM (little-endian, 560 bytes); the tags follow it.
struct _wjtagheader {
    static constexpr uint32_t kSignature = 0x01BADF0D;
    static constexpr uint32_t kVersion = 0x00010000;

    LE32 signature;
    LE32 version;
    LE32 self;  // where this header was mapped when it was last reset
    LE32 newest;
    LE32 oldest;
    LE32 nextToProcess;
    LE32 maxTags;
    LE32 allocated;
    LE32 unused;
    LE32 packIdLow;
    LE32 packIdHigh;
    LE32 bitmap[128];
    LE32 highWatermark;

    WJTAG* tags() { return reinterpret_cast<WJTAG*>(this + 1); }
};
// Layout, bytes (tags named by their 32-bit process address, 0 for none):
//   offset  size  field          meaning
//     0x00     4  signature      kSignature
//     0x04     4  version        kVersion
//     0x08     4  self           where this header was mapped when it was last reset
//     0x0C     4  newest         newest stream head
//     0x10     4  oldest         oldest stream head
//     0x14     4  nextToProcess  the head the receivers take next
//     0x18     4  maxTags        tags the table holds
//     0x1C     4  allocated      tags in use
//     0x20     4  unused
//     0x24     4  packIdLow      low word of the pack's DiskPackId
//     0x28     4  packIdHigh     high word of the pack's DiskPackId
//     0x2C 0x200  bitmap[128]    bit n of the words: tag n in use
//    0x22C     4  highWatermark  most tags in use at once since the reset
static_assert(sizeof(_wjtagheader) == 0x230);
static_assert(offsetof(_wjtagheader, maxTags) == 0x18 && offsetof(_wjtagheader, packIdLow) == 0x24 &&
              offsetof(_wjtagheader, bitmap) == 0x2C && offsetof(_wjtagheader, highWatermark) == 0x22C);

class J1Tag {
  public:
    // The tag table's NVRAM region and size, which the write journal shares, and the default wait
    // limit that the standby drain puts back.
    static constexpr unsigned long kTagTable = 0x10013001;  // NVRAM region 0
    static constexpr uint32_t kMaxTags = 4096;
    static constexpr uint32_t kWaitLimit = 5;  // 30-tick waits

    static J1Tag* GetInstance();

    J1Tag(J1Tag const&) = delete;
    J1Tag& operator=(J1Tag const&) = delete;

    // Clears the loaded flag, the table's mapping and the counters, sets the thresholds, creates the
    // semaphores. Success.
    StatusCode Initialize(bool);
    // Maps the safe-tag buffer (its signature cleared) and the table (reset when its signature is
    // wrong); InitFailed when either is missing. The write journal's load then empties the table.
    StatusCode LoadDiskPack();
    // An empty table of maxTags tags mapped at `header`.
    static void resetTagCache(_wjtagheader* header, unsigned long maxTags);

    // A free tag, waiting for one while all are allocated; null only while the table is not mapped.
    WJTAG* AllocateTag();
    // Returns a tag to the bitmap; an address outside the tag area changes nothing.
    void FreeTag(WJTAG* tag);
    // Stages one host write (its LBA the aligned one) in `reserved`, a tag AllocateTag gave, or
    // (null) in one it allocates, waiting for a free one. The request handler task only.
    WJTAG* SetupTag(ClientRequest& request, unsigned int sequence, WJTAG* reserved = nullptr);
    // Answers the tag's request if it was not answered, releases it, frees the tag.
    void ReleaseTag(WJTAG* tag);
    // 0 while not loaded, else the allocated count.
    unsigned numTagsAllocated() const;

    // Gives the worker semaphore when forced or when the thresholds say the waiting dispatcher
    // should not wait.
    void WakeWorker(bool force);
    // Waits for work and fills the unit with up to 8 consecutive waiting streams (one with budget
    // 0); the budget is in sectors.
    void Coalesce(PostWriteElem& unit, unsigned long budget);
    // Retires the unit's tags: allocation maps checked, data dropped, requests answered (when not
    // answered before) and released, tags freed. Success.
    StatusCode Destroy(PostWriteElem& unit);
    // Unlinks a stream head from the list (null does nothing); the caller holds "lTagListMutex".
    void UnhookTag(_wjtagheader* header, WJTAG* head) REQUIRES(mTagListMutex);
    // Blocks until every write the transport has taken in is retired and no tag is allocated,
    // then flushes every disk's write cache; the drain's duration goes into
    // j1FlushPerfAccumulator.
    void WaitForJ1Empty();

    // A host write taken in by a receiver / its record freed (answered, retired or refused). A
    // drain waits for the writes in between: an early-acknowledged write on its way to the request
    // handler has no tag yet.
    void writeArrived() { ++mWritesInFlight; }
    void writeGone() { --mWritesInFlight; }
    uint32_t writesInFlight() const { return mWritesInFlight; }

    // The J1 manager's diagnostics ("J1ManagerDiags", rating 50), under which the write
    // dispatchers list the units they write.
    static DiagnosticHandler& diagnostics();

    // "J1 MANAGER'S STATE", the counters and, when verbose, the tag list.
    void Dump(std::ostream& out, bool verbose);
    friend std::ostream& operator<<(std::ostream& out, J1Tag& j1);

    // The table's tag at a word's address (null for 0); the word of a tag, request or transaction
    // (their addresses lie in the 32-bit arena; anything else is a fatal assertion).
    static WJTAG* tagAt(uint32_t word) { return reinterpret_cast<WJTAG*>(uintptr_t(word)); }
    static uint32_t word(void const* p);

    _wjtagheader* header() const { return pTagHeader; }

    // The counters: tags, bytes they hold, duplicates replaced and streams.
    uint32_t NumTags() const { return mNumTags; }
    uint32_t UsedCapacity() const { return mUsedCapacity; }
    uint32_t Dup() const { return mDup; }
    uint32_t NumStreams() const { return mNumStreams; }
    // 0 while a drain runs: coalescing does not wait for the thresholds then. The standby drain
    // sets it from outside.
    std::atomic<uint32_t> mWaitLimit{kWaitLimit};

  private:
    static constexpr unsigned long kSafeTag = 0x10013002;  // NVRAM region 1
    static constexpr uint32_t kWakeThreshold = 0x200000;   // bytes
    static constexpr int kWaitTicks = 30;
    static constexpr uint32_t kMaxExtentClusters = 256;  // a merged stream's extent

    // Changed under "lTagListMutex".
    uint32_t mNumTags = 0;
    uint32_t mUsedCapacity = 0;
    uint32_t mDup = 0;
    uint32_t mNumStreams = 0;
    uint32_t mWakeThreshold = kWakeThreshold;

    J1Tag();

    uint32_t sectorsPerCluster() const;
    bool inOneAtATimeMode() const;
    void fillTag(WJTAG& tag, ClientRequest& request, unsigned int sequence);
    // The tag list's steps run under "lTagListMutex".
    void replaceInList(WJTAG& old, WJTAG& tag) REQUIRES(mTagListMutex);
    void appendToList(WJTAG& tag) REQUIRES(mTagListMutex);
    void linkBefore(WJTAG& tag, WJTAG& before) REQUIRES(mTagListMutex);
    static void inheritAnswer(ClientRequest& request, ClientRequest const* replaced);
    void replaceDuplicate(WJTAG& old, WJTAG& tag, ClientRequest& request) REQUIRES(mTagListMutex);
    void extendAfter(WJTAG& head, WJTAG& tag, ClientRequest& request) REQUIRES(mTagListMutex);
    void extendBefore(WJTAG& head, WJTAG& tag, ClientRequest& request) REQUIRES(mTagListMutex);
    void startStream(WJTAG& tag, ClientRequest& request) REQUIRES(mTagListMutex);
    void reorder(WJTAG& head) REQUIRES(mTagListMutex);
    bool waitForWork(bool& idle, uint32_t& waits) ACQUIRE(mTagListMutex);
    bool overlapsTaken(PostWriteElem const& unit, WJTAG const& next) const REQUIRES(mTagListMutex);
    void takeStream(PostWriteElem& unit, WJTAG& head) REQUIRES(mTagListMutex);
    void propagateStreamStatus(WJTAG& head);
    void dumpTagList(std::ostream& out) REQUIRES(mTagListMutex);

    LockObject mTagMutex{"lTagMutex", 46};
    LockObject mTagListMutex{"lTagListMutex", 42};
    SEM_ID mTagFreeSem = nullptr;
    _wjtagheader* pTagHeader = nullptr;
    std::atomic<uint8_t> mLoaded{0};
    uint32_t* pSafeTag = nullptr;
    SEM_ID mWorkerSem = nullptr;
    HostWriteSnoop* pSnooper = nullptr;
    std::atomic<int32_t> mWritesInFlight{0};
};
