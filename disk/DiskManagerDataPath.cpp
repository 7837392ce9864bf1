// The disk manager's data path: windows become scatter-gather lists without copying, in requests
// of at most 256 pieces; the synchronous, queued and parallel forms; flushes; and the mapping of the
// queue's status codes into what callers see and what the error policy hears. Runs in the calling
// task and takes no disk-manager lock.
#include <ostream>

#include "disk/DiskHooks.h"
#include "disk/DiskManager.h"
#include "disk/DiskObject.h"
#include "disk/DiskQueue.h"
#include "disk/ErrorMan.h"
#include "disk/IORequest.h"
#include "platform/Fatal.h"
#include "platform/Semaphores.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/DataWindow.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

// Windows count bytes while list entries and disk addresses count sectors. The divisions below
// drop any remainder: a 4,096-byte piece becomes 8 sectors, so a piece has to be a whole multiple
// of this.
constexpr uint32_t kSectorBytes = 512;
constexpr int kWriteMark = 65;  // system-trace marks
constexpr int kReadMark = 67;
// Neither isRead nor isWrite accepts this value, so a flush that ends in a recovered or media
// error is mapped without a soft or hard error report. Timeouts and start failures are still
// reported.
constexpr int kFlushIoType = 6;

// ParallelDiskIO also passes these values to DiskErrorHandler as the ioType, so they must stay
// within what isWrite (1) and isRead (2) accept, or errors would be reported for the wrong
// direction.
enum : int { kWriteOperation = 1, kReadOperation = 2 };

bool isWrite(int ioType) {
    return ioType == 1 || ioType == 3;
}
bool isRead(int ioType) {
    return ioType == 2 || ioType == 4;
}

void report(ErrorPolicy::errorType type, StatusCode status, unsigned short slot, unsigned long long lba) {
    ErrorPolicy::GetInstance()->blockError(type, status, slot, lba, 1, 0, false);
}

}  // namespace

// ---- Injected errors ----

bool DiskManager::InjectedTransferError(unsigned short slot, bool read, StatusCode& result) {
    // The points are tried in the order media error, full timeout, recovered timeout, and the
    // first that fires decides the status. A read on slot 2 tests points 6, 14 and 22; a write
    // there tests 2, 10 and 18.
    unsigned long const bases[3] = {read ? kReadDataPoint : kWriteDataPoint,
                                    read ? kReadFullTimeoutPoint : kWriteFullTimeoutPoint,
                                    read ? kReadRecoveredTimeoutPoint : kWriteRecoveredTimeoutPoint};
    StatusCode const defaults[3] = {StatusCode::DM_MediaError, StatusCode::DM_DeviceTimeout,
                                    StatusCode::DM_RecoveredTimeout};
    // Callers come here before their own range check. Without this test a write to slot 4 would
    // compute point 4, which belongs to reads of slot 0. Answering false lets the caller go on and
    // refuse the slot itself.
    if (slot >= kSlots) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (mErrorInjection.injectReturn(bases[i] + slot, defaults[i], result)) {
            return true;
        }
    }
    return false;
}

bool DiskManager::TakeInjectedError(unsigned short slot, bool read) {
    std::atomic<bool>& armed = read ? mInjectReadError : mInjectWriteError;
    // Looking before exchanging keeps a transfer on another slot from using up the armed error.
    if (!armed.load() || mInjectSlot.load() != slot) {
        return false;
    }
    // Several tasks can pass the test above together. The exchange hands true to just one of them,
    // and the others carry on with a normal transfer.
    return armed.exchange(false);
}

void DiskManager::InjectDiskError(unsigned short slot, bool read) {
    // TakeInjectedError reads the flag first and the slot second, so raising the flag first could
    // pair it with the previous slot. Both directions share this one slot: arming a write error
    // for slot 3 while a read error for slot 1 is pending moves the read error to slot 3 too.
    mInjectSlot.store(slot);
    (read ? mInjectReadError : mInjectWriteError).store(true);
}

// ---- Window transfers ----

StatusCode DiskManager::WriteData(unsigned short slot, DataWindow& window, unsigned long long lba,
                                  IOTracker& tracker, unsigned long) {
    if (slot >= kSlots) {
        DMTraceErrorFlow << "DM::WriteData iot: disk " << slot << "out of range." << std::endl;
        return StatusCode::InternalError;
    }
    // Tested ahead of the metadata branch, so in read-only mode nothing goes to the journal
    // either, and the caller cannot tell the skipped write from a completed one.
    if (SystemContext::GetInstance()->readOnly()) {
        return StatusCode::Success;
    }
    // The journal's status goes back as it is. Neither the window write nor DiskErrorHandler runs
    // for these sectors here.
    if (tracker.isMetaData()) {
        return DiskHooks::GetInstance()->JournalWrite(slot, window, lba, tracker);
    }
    // An error carried by the transaction is answered before any drive is touched, and it bypasses
    // DiskErrorHandler, so the error policy gets no report of it.
    if (tracker.hasIoError()) {
        return StatusCode::MediaError;
    }
    // The four-argument form leaves its errors unmapped, so mapping happens once, below. Errors
    // injected inside it take the same route: an injected DM_MediaError is reported as a hard
    // write error.
    StatusCode status = WriteData(slot, window, lba, 0);
    if (status != StatusCode::Success) {
        status = DiskErrorHandler(slot, 1, lba, status);
    }
    return status;
}

StatusCode DiskManager::WriteData(unsigned short slot, DataWindow& window, unsigned long long lba,
                                  unsigned long) {
    StatusCode injected;
    if (InjectedTransferError(slot, false, injected)) {
        return injected;
    }
    wvEvent(kWriteMark, nullptr, 0);
    if (slot >= kSlots) {
        DMTraceErrorFlow << "DM::WriteData: disk " << slot << " out of range." << std::endl;
        return StatusCode::InternalError;
    }
    if (TakeInjectedError(slot, false)) {
        return StatusCode::DM_MediaError;
    }
    if (window.GetLength() == 0) {
        DMTraceErrorFlow << "DM::WriteData: DataWindow has zero length!!." << std::endl;
        return StatusCode::BadIOLength;
    }
    return TransferWindow(slot, window, lba, false);
}

StatusCode DiskManager::ReadData(unsigned short slot, DataWindow& window, unsigned long long lba,
                                 IOTracker& tracker) {
    StatusCode injected;
    // This status is returned without DiskErrorHandler, so the error policy hears nothing. The
    // one-shot error further down does go through the handler and is reported as a hard read
    // error.
    if (InjectedTransferError(slot, true, injected)) {
        return injected;
    }
    if (tracker.hasIoError()) {
        return StatusCode::MediaError;
    }
    if (TakeInjectedError(slot, true)) {
        return DiskErrorHandler(slot, 2, lba, StatusCode::DM_MediaError);
    }
    wvEvent(kReadMark, nullptr, 0);
    if (slot >= kSlots) {
        DMTraceErrorFlow << "DM::ReadData disk=" << slot << " out of range." << std::endl;
        return StatusCode::InternalError;
    }
    if (window.GetLength() == 0) {
        DMTraceErrorFlow << "DM::ReadData: DataWindow has  zero length!!!." << std::endl;
        return StatusCode::BadIOLength;
    }
    StatusCode status = TransferWindow(slot, window, lba, true);
    if (status == StatusCode::BadIOLength) {
        return status;
    }
    return status == StatusCode::Success ? status : DiskErrorHandler(slot, 2, lba, status);
}

// Walks the window's pieces into lists of at most 256 entries; each full list is issued before the
// next piece starts a new one. A failed list ends the transfer.
StatusCode DiskManager::TransferWindow(unsigned short slot, DataWindow& window, unsigned long long lba,
                                       bool read) {
    // This function owns the list. Every exit deletes the current one, and a new one is taken only
    // after the previous one has been issued and deleted.
    auto* list = new DiskSGL;
    unsigned long long current = lba;
    uint64_t bytes = 0;
    unsigned char* piece = nullptr;
    unsigned long length = 0;
    for (DataWindow::iterator it = window.begin(piece, length); !it.AtEnd(); it.GetNext(piece, length)) {
        // The test comes before the append, so a list is sent early only when another piece is
        // waiting. A window of exactly 256 pieces leaves the loop with one full list for the final
        // issue; 257 pieces give a list of 256 and a list of 1.
        if (list->Full()) {
            uint32_t sectors = uint32_t(bytes / kSectorBytes);
            StatusCode status = IssueList(slot, list, current, sectors, read);
            delete list;
            // Lists issued before the failing one are not undone, so a failed write can leave the
            // front part of the window on the drive.
            if (status != StatusCode::Success) {
                return status;
            }
            // The next list continues where this one ended: 256 pieces of 8 sectors starting at
            // address 1000 cover 2,048 sectors, so the following list starts at 3048.
            current += sectors;
            list = new DiskSGL;
            bytes = 0;
        }
        list->Append(uint32_t(length / kSectorBytes), piece);
        bytes += length;
    }
    // The byte count restarts with each list, but the piece that caused a new list is added at
    // once. With pieces of whole sectors, zero here therefore means that the window produced no
    // pieces at all.
    if (read && bytes == 0) {
        delete list;
        DMTraceErrorFlow << "DM::ReadData: DataWindow adds up to zero length!!!." << std::endl;
        return StatusCode::BadIOLength;
    }
    StatusCode status = IssueList(slot, list, current, uint32_t(bytes / kSectorBytes), read);
    delete list;
    return status;
}

// Indexes the disk objects without a check, so the slot must already be known to be in range. A
// missing drive is returned without a trace line; other failures are traced here and mapped, if at
// all, by the callers.
StatusCode DiskManager::IssueList(unsigned short slot, DiskSGL* list, unsigned long long lba,
                                  uint32_t sectors, bool read) {
    DiskObject* disk = mDiskObjects[slot];
    StatusCode status =
        read ? disk->ReadSGLData(&list->mList, lba, sectors) : disk->WriteSGLData(&list->mList, lba, sectors);
    if (status != StatusCode::Success && status != StatusCode::DiskNotPresent) {
        DMTraceErrorFlow << (read ? "DM::ReadData: Read from PhysicalDisk "
                                  : "DM::WriteData: Write to PhysicalDisk ")
                         << slot << " failed, status=" << status << std::endl;
    }
    return status;
}

// ---- Single buffers ----

StatusCode DiskManager::WriteData(unsigned short slot, void* buffer, unsigned long long lba,
                                  unsigned long sectors) {
    if (slot >= kSlots) {
        return StatusCode::InternalError;  // never an index past the disk objects
    }
    if (sectors == 0) {
        DMTraceErrorFlow << "DM::WriteData: sectorcount =  0!!." << std::endl;
        return StatusCode::BadIOLength;
    }
    // The list lives on this stack, which works only because the disk call is finished with it on
    // return. The queued forms need a list that outlives the call, so there the caller supplies
    // it.
    DiskSGL list;
    list.Append(uint32_t(sectors), buffer);
    StatusCode status = mDiskObjects[slot]->WriteSGLData(&list.mList, lba, sectors);
    if (status != StatusCode::Success) {
        DMTraceErrorFlow << "DM::WriteData: Write to PhysicalDisk " << slot << " failed, status=" << status
                         << std::endl;
        // The mapping can turn a failure into Success: a DM_RecoveredError is traced above as
        // failed, reported as a soft write error and then returned as Success.
        status = DiskErrorHandler(slot, 1, lba, status);
    }
    return status;
}

StatusCode DiskManager::ReadData(unsigned short slot, void* buffer, unsigned long long lba,
                                 unsigned long sectors) {
    if (slot >= kSlots) {
        return StatusCode::InternalError;  // never an index past the disk objects
    }
    if (sectors == 0) {
        DMTraceErrorFlow << "DM::ReadData: sector count = 0!!!." << std::endl;
        return StatusCode::BadIOLength;
    }
    DiskSGL list;
    list.Append(uint32_t(sectors), buffer);
    StatusCode status = mDiskObjects[slot]->ReadSGLData(&list.mList, lba, sectors);
    if (status != StatusCode::Success) {
        DMTraceErrorFlow << "DM::ReadData: Read from PhysicalDisk " << slot << " failed, status=" << status
                         << std::endl;
        status = DiskErrorHandler(slot, 2, lba, status);
    }
    return status;
}

// ---- Queued without waiting ----

StatusCode DiskManager::ReadDataNoWait(unsigned short slot, DataWindow& window, unsigned long long lba,
                                       __DiskQReqStruct* request) {
    return QueueWithoutWait(slot, window, lba, request, true);
}

StatusCode DiskManager::WriteDataNoWait(unsigned short slot, DataWindow& window, unsigned long long lba,
                                        __DiskQReqStruct* request) {
    return QueueWithoutWait(slot, window, lba, request, false);
}

// A window of more than 256 pieces does not fit one request: it is refused rather than cut short.
StatusCode DiskManager::QueueWithoutWait(unsigned short slot, DataWindow& window, unsigned long long lba,
                                         __DiskQReqStruct* request, bool read) {
    StatusCode injected;
    if (InjectedTransferError(slot, read, injected)) {
        return injected;
    }
    // A read's one-shot error is mapped and reported here, while a write's is taken after the
    // range check and returned as a bare DM_MediaError. In both cases nothing has been queued and
    // the completion semaphore will not be given.
    if (read && TakeInjectedError(slot, true)) {
        return DiskErrorHandler(slot, 2, lba, StatusCode::DM_MediaError);
    }
    wvEvent(read ? kReadMark : kWriteMark, nullptr, 0);
    if (slot >= kSlots) {
        DMTraceErrorFlow << (read ? "DM::ReadData disk=" : "DM::WriteDataNoWait disk=") << slot
                         << (read ? "out of range." : " out of range.") << std::endl;
        return StatusCode::InternalError;
    }
    if (!read && TakeInjectedError(slot, false)) {
        return StatusCode::DM_MediaError;
    }
    // The cast takes the caller's word that the buffer field points to a DiskSGL. List and record
    // stay the caller's and must remain valid until the transfer completes.
    auto* list = request != nullptr ? static_cast<DiskSGL*>(request->buffer) : nullptr;
    if (list == nullptr) {
        DMTraceErrorFlow << (read ? "DM: rp buffer is NULL." : "DM: WriteDataNoWait: rp buffer = NULL.")
                         << std::endl;
        return StatusCode::InternalError;
    }
    // Append continues from the current count, so a list reused from an earlier request must be
    // emptied first.
    list->mList.entryCount = 0;
    uint64_t bytes = 0;
    unsigned char* piece = nullptr;
    unsigned long length = 0;
    for (DataWindow::iterator it = window.begin(piece, length); !it.AtEnd(); it.GetNext(piece, length)) {
        // Reached with a full list only when a 257th piece exists. Nothing has been submitted by
        // then, so the caller must not wait for a completion.
        if (list->Full()) {
            DMTraceErrorFlow << (read ? "DM::ReadDataNoWait: " : "DM::WriteDataNoWait: ")
                             << "window of more than " << DiskSGL::kMaxEntries << " pieces refused."
                             << std::endl;
            return StatusCode::BadIOLength;
        }
        list->Append(uint32_t(length / kSectorBytes), piece);
        bytes += length;
    }
    DiskObject* disk = mDiskObjects[slot];
    uint32_t sectors = uint32_t(bytes / kSectorBytes);
    // Only the submission is judged here. The caller has to pass the record's final status through
    // DiskErrorHandler after the wait, as ParallelDiskIO does.
    StatusCode status = read ? disk->ReadDataNoWait(&list->mList, lba, sectors, request)
                             : disk->WriteDataNoWait(&list->mList, lba, sectors, request);
    if (status != StatusCode::Success && status != StatusCode::DiskNotPresent) {
        DMTraceErrorFlow << (read ? "DM::ReadDataNoWait: Read from PhysicalDisk "
                                  : "DM::WriteDataNoWait: Write to PhysicalDisk ")
                         << slot << " failed, status=" << status << std::endl;
    }
    return status;
}

// ---- Parallel transfers ----

StatusCode DiskManager::ParallelDiskRead(_IORequest* requests, unsigned long count) {
    return ParallelDiskIO(kReadOperation, requests, count);
}

StatusCode DiskManager::ParallelDiskWrite(_IORequest* requests, unsigned long count) {
    return ParallelDiskIO(kWriteOperation, requests, count);
}

// The call's answer is the first failure at submission, or DiskError when a queued element failed:
// a later element's success never hides an earlier failure.
StatusCode DiskManager::ParallelDiskIO(int operation, _IORequest* requests, unsigned long count) {
    // The upper bound also protects the local record and list arrays, which hold one entry per
    // slot.
    if (count == 0 || count > kSlots) {
        return StatusCode::InternalError;
    }
    // One counting semaphore serves all elements. It starts at 0 and each completed transfer adds
    // one, so the order in which the drives finish does not matter.
    SEM_ID done = semCCreate(SEM_Q_PRIORITY, 0);
    __DiskQReqStruct records[kSlots] = {};
    DiskSGL* lists[kSlots] = {};
    StatusCode answer = StatusCode::Success;
    unsigned queued = 0;
    for (unsigned long i = 0; i < count; ++i) {
        _IORequest& element = requests[i];
        records[i].status = StatusCode();
        // An element that arrives as DiskNotPresent is skipped and does not influence the answer:
        // if the other elements succeed, the call returns Success.
        if (element.status == StatusCode::DiskNotPresent) {
            DMTraceVRBLFlow << "DM: ParallelDiskIO: I/O to ld=" << element.ld << " already failed with "
                            << element.status << std::endl;
            continue;
        }
        if (!DriveIsReady(element.slot)) {
            element.status = StatusCode::DiskNotPresent;
        } else {
            records[i].completionSem = done;
            lists[i] = new DiskSGL;
            records[i].buffer = lists[i];
            element.status = operation == kReadOperation
                                 ? ReadDataNoWait(element.slot, element.window, element.lba, &records[i])
                                 : WriteDataNoWait(element.slot, element.window, element.lba, &records[i]);
        }
        if (element.status == StatusCode::Success) {
            ++queued;
        } else {
            if (answer == StatusCode::Success) {
                answer = element.status;
            }
            if (lists[i] != nullptr) {
                DMTraceErrorFlow << "DM::"
                                 << "ParallelDiskIO"
                                 << " ParallelDiskIO returned error: " << element.status << std::endl;
            }
        }
    }
    // Waits once per accepted submission, and must do so before anything is released: the records
    // are on this stack and the lists are still in use by transfers under way.
    for (unsigned q = 0; q < queued; ++q) {
        semTake(done, WAIT_FOREVER);
    }
    for (unsigned long i = 0; i < count; ++i) {
        _IORequest& element = requests[i];
        if (lists[i] == nullptr) {
            continue;
        }
        delete lists[i];
        // Success here still means only that the submission was accepted. For those elements alone
        // the record holds an outcome, which now replaces the submission status.
        if (element.status == StatusCode::Success) {
            element.status = DiskErrorHandler(element.slot, operation, element.lba, records[i].status);
            if (element.status != StatusCode::Success) {
                // Overrides a submission failure noted earlier. If element 0 was not ready and
                // element 1 then fails with a media error, the answer changes from DiskNotPresent
                // to DiskError.
                answer = StatusCode::DiskError;
            }
        }
    }
    semDelete(done);
    // With nothing queued, the noted failure is dropped: two drives that are not ready give
    // NotExecuted, and the reason is found in each element's status.
    return queued == 0 ? StatusCode::NotExecuted : answer;
}

// ---- Status mapping ----

StatusCode DiskManager::DiskErrorHandler(unsigned short slot, int ioType, unsigned long long lba,
                                         StatusCode status) {
    switch (status.GetCode()) {
        case StatusCode::DM_QueueTimeout:
            // The one failure with a case of its own that is translated without telling the error
            // policy.
            return StatusCode::DM_DeviceTimeoutFlush;
        case StatusCode::DM_DeviceTimeout:
            report(ErrorPolicy::FULL_TIMEOUT, status, slot, lba);
            return status;
        case StatusCode::DM_RecoveredError:
            if (isRead(ioType)) {
                report(ErrorPolicy::SOFT_READ, status, slot, lba);
            } else if (isWrite(ioType)) {
                report(ErrorPolicy::SOFT_WRITE, status, slot, lba);
            }
            // The transfer did complete, so only the error policy learns of the trouble. A
            // recovered timeout, below, is reported as well but keeps its status, so callers see
            // it as a failure.
            return StatusCode::Success;
        case StatusCode::DM_RecoveredTimeout:
            report(ErrorPolicy::RECOVERED_TIMEOUT, status, slot, lba);
            return status;
        case StatusCode::DM_MediaError:
            if (isRead(ioType)) {
                report(ErrorPolicy::HARD_READ, status, slot, lba);
            } else if (isWrite(ioType)) {
                report(ErrorPolicy::HARD_WRITE, status, slot, lba);
            }
            return status;
        case StatusCode::DM_DriveStartFailure:
            report(ErrorPolicy::DISK_START_FAILURE, status, slot, lba);
            return StatusCode::DiskNotPresent;
        default:
            // Success also lands here unchanged, which lets Flush and ParallelDiskIO hand over a
            // status without testing it first.
            return status;
    }
}

// ---- Flushes ----

StatusCode DiskManager::Flush(unsigned short slot) {
    if (slot >= kSlots) {
        return StatusCode::InternalError;
    }
    StatusCode injected;
    // The injection point is 24 plus the slot, and its status is returned without mapping or a
    // report.
    if (mErrorInjection.injectReturn(kFlushErrorPoint + slot, StatusCode::DiskError, injected)) {
        return injected;
    }
    StatusCode status = mDiskObjects[slot]->FlushWriteCacheAsync(true);
    return DiskErrorHandler(slot, kFlushIoType, 0, status);
}

StatusCode DiskManager::FlushAllDrives() {
    SEM_ID done = semCCreate(SEM_Q_PRIORITY, 0);
    __DiskQReqStruct records[kSlots] = {};
    bool queued[kSlots] = {};
    unsigned counted = 0;
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        records[slot].status = StatusCode();
        if (!DriveIsReady(slot)) {
            continue;
        }
        // The record and the semaphore are shared with the queue until completion. Only a Success
        // return promises a later give, so only those slots are counted for the wait.
        StatusCode status = mDiskObjects[slot]->FlushWriteCacheSync(&records[slot], done);
        if (status == StatusCode::Success) {
            queued[slot] = true;
            ++counted;
        } else if (status != StatusCode::DM_DiskAlreadyFlushed && status != StatusCode::DiskNotPresent) {
            DMTraceErrorFlow << "DM::"
                             << "FlushAllDrives"
                             << " FlushWriteCacheSync returned an unknown error: " << status << std::endl;
        }
    }
    for (unsigned c = 0; c < counted; ++c) {
        semTake(done, WAIT_FOREVER);
    }
    semDelete(done);
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        if (queued[slot]) {
            // Runs only for slots whose flush was queued, and only after all waits, when each
            // record holds its final status. The disk object gets the outcome here; this
            // function's own return value does not reflect it.
            mDiskObjects[slot]->FlushWriteCacheDone(records[slot]);
        }
    }
    return StatusCode::Success;
}

void DiskManager::FlushAllDisksBypassQueue() {
    for (DiskObject* disk : mDiskObjects) {
        // A slot may have no disk object yet if this is called before Initialize has created them.
        // Readiness is not consulted, and no disk-manager lock is taken.
        if (disk != nullptr) {
            (void)disk->FlushWriteCacheAsync(false);  // a failed flush reaches the disk's error path
        }
    }
}
