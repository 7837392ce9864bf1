// The host-requested formatting worker: writing a partition table and a FAT32 file system onto a
// LUN takes far longer than a management request may, so the system operations only queue the job
// and answer at once; the worker's task runs it through the host model's auto-format functions and
// keeps the status word the host polls (GET_FORMAT_CMD_STATUS).
//
// One worker serves the host ("tMgmtAsync", GetInstance), never destroyed; tests may make their
// own. "tMgmt" sets the volume name and the status and then sends the message; the worker's task
// reads them. The status is one word read and written by both tasks without a lock; the name is
// set before the message that uses it is sent, and the queue orders the two.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "hostfs/AutoFormat.h"
#include "platform/Types.h"
#include "util/DataWindow.h"
#include "util/StatusCode.h"

// One job for the worker, 128 bytes of which the first 16 are used, in host order.
struct ASYNC_WORKER_MSG_t {
    uint32_t job;     // 0: format; no other job exists
    uint32_t param1;  // LUN
    uint32_t param2;  // partition type: 1 MBR, 3 GPT
    uint32_t param3;  // format type (file-system code): 0 FAT32, 4 HFS+, 8 ext2/ext3
    uint8_t unused[112];
};
static_assert(sizeof(ASYNC_WORKER_MSG_t) == 128);

class AsyncWorker {
  public:
    // The longest volume name a job takes: callers size the name they hand over by it.
    static constexpr size_t kVolumeNameBytes = 128;

    // The codes of a job message, which the management operations and the host-data commands queue.
    static constexpr uint32_t kFormatJob = 0;
    static constexpr uint32_t kPartitionMbr = 1;
    static constexpr uint32_t kPartitionGpt = 3;
    static constexpr uint32_t kFormatFat32 = 0;
    static constexpr uint32_t kFormatHfsPlus = 4;
    static constexpr uint32_t kFormatExt2 = 8;

    // The status word, which the code queueing jobs sets and reads.
    static constexpr int kStatusDone = 0;  // nothing running; the last job succeeded or had nothing to do
    static constexpr int kStatusPartitionTableFailed = 2;
    static constexpr int kStatusFormatFailed = 8;  // the FAT32 format or the GPT failed
    static constexpr int kStatusRunning = 16;      // a job is queued or running

    // The formatting functions a job sequences: the host model's auto-format, unless a test that
    // has no LUN to write gives its own.
    struct Formatter {
        StatusCode (*createPartitionTable)(unsigned long lun, bool protective);
        StatusCode (*formatFat32)(unsigned long lun, DataBuffer& scratch, char const* volumeName);
        StatusCode (*createPartitionGpt)(unsigned long lun, WhichOS os);
    };

    // The host's worker, "tMgmtAsync".
    static AsyncWorker* GetInstance();

    // Clears the fields and keeps the name; nothing runs until Initialize.
    explicit AsyncWorker(char const* name, Formatter formatter = kAutoFormat);
    AsyncWorker(AsyncWorker const&) = delete;
    AsyncWorker& operator=(AsyncWorker const&) = delete;
    // Deletes the task and the queue, and the buffer.
    ~AsyncWorker();

    // Creates the queue (16 messages of 128 bytes, by priority) and the task named by the worker's
    // name. Success, or InitFailed (traced) when either cannot be made; a second call answers
    // InitFailed and changes nothing.
    StatusCode Initialize();

    // Copies 128 bytes into the volume name of the next FAT32 format.
    void SetVolumeName(uint8_t const* name);
    // One word, no lock: a job's last read of the name comes before the status it ends with.
    void SetFormatCommandStatus(int status) {
        formatFat32CommandStatus.store(status, std::memory_order_release);
    }
    void GetFormatCommandStatus(int& status) const {
        status = formatFat32CommandStatus.load(std::memory_order_acquire);
    }
    // Sends a job to the queue without waiting: false when it was not sent (no queue, or full).
    bool Send(ASYNC_WORKER_MSG_t const& message);

    // The task's loop: one job after another, for ever.
    static int ThreadMain(void* worker);
    // Runs one job (on the worker's task, or a test's).
    void doWork(ASYNC_WORKER_MSG_t* message);
    // Allocates the zero-filled format buffer once. Success, or InternalError when it cannot be had
    // (the next job tries again).
    StatusCode FormatFat32Init();

    std::string const& Name() const { return mName; }
    MSG_Q_ID Queue() const { return mMsgQ; }

  private:
    static constexpr int kQueueMessages = 16;
    static constexpr size_t kFormatBufferBytes = 0x40000;
    static Formatter const kAutoFormat;

    void formatMbrFat32(unsigned long lun);
    void createGpt(unsigned long lun, uint32_t formatType);

    MSG_Q_ID mMsgQ = nullptr;
    TASK_ID mThread = 0;
    DataBuffer mFormatBuffer{0, nullptr};
    bool mBufferReady = false;
    std::atomic<int> formatFat32CommandStatus{kStatusDone};
    char mVolumeName[kVolumeNameBytes] = {};
    std::string mName;
    Formatter mFormatter;
};
