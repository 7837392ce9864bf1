// The host request manager: it stands between the transport's two receiver tasks and the tasks that
// serve host requests. It admits each request record (HostRequest::putRequest, putMgmtRequest) or
// refuses it with a status, queues reads and writes on 'down' for the request handler and
// management requests on 'mgmtDown' for "tMgmt", routes answers and releases back to the record's
// protocol, keeps the LUNs the host sees (zone-0 record "HRM-Z0IT"), grants the host the media
// once a pack has loaded, counts host I/O and applies the disk utilisation daemon's write
// throttle. One instance (GetInstance), never destroyed.
//
// Concurrency: admission runs on the receiver tasks, getRequest on the request handler,
// getMgmtRequest on "tMgmt", putResponse and releaseRequest on whichever task finishes a request.
// The members below are single words and bytes written by one side and read by the others
// without a lock (atomics here); the life-cycle operations run on the system manager's task, one at
// a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "platform/Semaphores.h"
#include "platform/Types.h"
#include "util/StatusCode.h"

class ClientRequest;

class HRManager {
  public:
    enum transportState : int { transportUp = 0, transportDown = 1 };

    // The limits the transports check a request against, and the zone-0 entry of the LUN
    // records for code that reads the stored form.
    static constexpr uint32_t MAX_INTERNAL_IO = 1024;          // blocks of a read or write
    static constexpr uint32_t MAX_INTERNAL_MGMT_IO = 0x80000;  // bytes of a management request
    static constexpr uint8_t kMaxLunNumber = 15;               // 16 LUNs
    static constexpr unsigned long kZone0Entry = 6;            // "HRM-Z0IT"

    static HRManager* GetInstance();

    HRManager(HRManager const&) = delete;
    HRManager& operator=(HRManager const&) = delete;

    // Creates 'down' and 'mgmtDown', starts the transport and its receivers, and registers
    // "createLun" and "hrm.corruptWrite". InitFailed when called twice or a queue cannot be made;
    // otherwise the transport's status (the later steps run either way).
    StatusCode Initialize();
    // Presents the pack's LUNs: the saved LUN count (or a new record of one LUN), each LUN's
    // highest LBA, their CAT tables, then the media access; Success makes the pack ready. A failure
    // leaves it not ready.
    StatusCode LoadDiskPack();
    // Not ready any more (CloseAdmission), then the media withdrawn from the host: the
    // transport's status.
    StatusCode UnloadDiskPack();
    // No read or write admitted from here on, and none answered at receipt. A write reads the flag
    // only after it is counted in the J1 drain's writes in flight: one that still saw it set is
    // answered early and always staged, one that sees it clear is refused or waits unanswered in
    // the ring. So once this returns, the counted writes are all a drain must wait for.
    void CloseAdmission();

    // Writes mMaxLun into the first sector of "HRM-Z0IT", creating the entry when it is free. A
    // record of this signature while the pack is not ready gives InternalError and writes nothing;
    // a failed write erases the entry (the next load starts again with one LUN). The write's status.
    StatusCode saveMaxLun();
    // Presents one LUN more, of size × 2^31 blocks (lowered to the pack's highest LBA): NoMoreLuns
    // at 16 LUNs, the transport's failure, the record's failure (nothing presented then), or the
    // status of the LUN's CAT tables.
    StatusCode createLun(unsigned long size);

    // A link notice from the normal-path receiver: counts links up, then tells the system manager;
    // its answer. A state other than up or down is a fatal assertion.
    bool transportChange(transportState state);
    // The transport's answers (system calls 0x690c and 0x6908).
    StatusCode getBattBootState(bool& on) const;
    StatusCode getSerialNumber(char* buffer, int size) const;

    // The next admitted read or write, waiting forever (the request handler); the next management
    // request (tMgmt), skipping empty or failed receives. A receive of the wrong size is fatal.
    ClientRequest* getRequest();
    ClientRequest* getMgmtRequest();
    // Answers the request through its protocol when it asks for that (flag 0x8); it must have been
    // admitted here (fatal otherwise). The caller must not use the record afterwards unless it
    // holds it. A write told it succeeded is numbered for the SYNC CACHEs; one not held is done
    // with (host/LostWrites.h).
    void putResponse(ClientRequest& resp);
    // The holder is done with an admitted, held read, write or management request (fatal
    // otherwise): its protocol frees it or leaves it to the transport's last read. A write that
    // was told it succeeded and failed since is a loss of its initiator.
    void releaseRequest(ClientRequest& resp);

    // State and statistics for "state", "perf", the debug server and the diagnostics.
    void stateShow(std::ostream& out);
    void Dump(std::ostream& out, bool verbose);
    void statsShow(std::ostream& out);
    void statsClear(std::ostream& out);
    void PerfInfo(std::ostream& out, bool brief, bool reset);

    // ---- What the receivers, the handler and the other layers read ----

    bool packReady() const { return mPackReady != 0; }          // reads and writes admitted
    bool fastPathReady() const { return mFastPathReady != 0; }  // the fast-path receiver takes commands
    // Given when the fast path becomes ready: the receiver need not wait out its look.
    SEM_ID fastPathSemaphore() const { return mFastPathSem; }
    MSG_Q_ID downQueue() const { return mDownQueue; }          // 'down': admitted reads and writes
    MSG_Q_ID mgmtDownQueue() const { return mMgmtDownQueue; }  // 'mgmtDown': management requests
    // Each write's admission delay in ticks (0: off); the disk utilisation daemon decides it.
    uint32_t throttleTicks() const { return mThrottleTicks; }
    void setThrottleTicks(uint32_t ticks) { mThrottleTicks = ticks; }
    // The system manager's view of the host link, set by its link handling.
    bool hostLinkUp() const { return mHostLinkUp; }
    void setHostLinkUp(bool up) { mHostLinkUp = up; }
    // Reads and writes admitted since start (the admission counts them; a relaxed read).
    uint32_t hostIoCount() const { return mHostIoCount.load(std::memory_order_relaxed); }
    void countHostIo() { ++mHostIoCount; }
    // One write more that "hrm.corruptWrite" drops: false when none is left to drop, else true
    // with the count still left.
    bool takeCorruptWrite(int32_t& left);

    // The writes over 4 KiB still to be corrupted, as "hrm.corruptWrite" sets them.
    void corruptNextWrites(int32_t count) { mCorruptWrites = count; }
    int32_t writesToCorrupt() const { return mCorruptWrites; }

    // The highest LUN number the host sees, and the host links up.
    uint8_t maxLun() const { return mMaxLun; }
    uint32_t transportsUp() const { return mTransportsUp; }

  private:
    static constexpr unsigned long kZone0Version = 1;
    static constexpr unsigned long kZone0Bytes = 8192;
    static constexpr int kQueueDepth = 300;

    HRManager() = default;

    std::atomic<uint8_t> mMaxLun{0};
    std::atomic<uint32_t> mTransportsUp{0};

    std::atomic<int32_t> mCorruptWrites{0};  // writes "hrm.corruptWrite" still drops

    bool createQueues();
    void registerCommands();
    void loadMaxLun();
    void presentLuns();
    StatusCode writeMaxLun();

    std::atomic<uint8_t> mInitialised{0};
    std::atomic<uint8_t> mPackReady{0};
    std::atomic<uint8_t> mFastPathReady{0};
    SEM_ID const mFastPathSem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    MSG_Q_ID mDownQueue = nullptr;
    MSG_Q_ID mUpQueue = nullptr;  // never created
    MSG_Q_ID mMgmtDownQueue = nullptr;
    TASK_ID mUpTaskId = 0;  // never set
    std::atomic<uint32_t> mThrottleTicks{0};
    std::atomic<bool> mHostLinkUp{false};
    std::atomic<uint32_t> mHostIoCount{0};
};

// The diagnostics dump: a heading, then the state.
void HRMDiags(std::ostream& out);
