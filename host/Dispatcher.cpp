#include "host/Dispatcher.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <ostream>

#include "cat/CATManager.h"
#include "cat/HostLbaTracker.h"
#include "cat/PostWriteElem.h"
#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "host/WriteJournal.h"
#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/ConsoleCommand.h"
#include "util/Diagnostics.h"
#include "util/DrivePackInfo.h"
#include "util/OsWrappers.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

constexpr int kPriority = 120;

int WriteDispatcherThread(TASK_ARG) {
    Dispatcher::GetInstance()->ProcessWriteTransactions();
    return 0;
}

int ReadDispatcherThread(TASK_ARG) {
    Dispatcher::GetInstance()->ProcessReadTransactions();
    return 0;
}

HostLbaTracker* hostDataCache() {
    return SystemContext::GetInstance()->hostLbaCacheTracker();
}

unsigned long clusterShift() {
    uint32_t const sectors =
        SystemDrivePackInfo.mSectorsPerCluster != 0 ? SystemDrivePackInfo.mSectorsPerCluster : 8;
    return unsigned(std::countr_zero(sectors));
}

}  // namespace

// Never destroyed: its tasks run until the process ends.
Dispatcher* Dispatcher::GetInstance() {
    static Dispatcher* const instance = new Dispatcher;
    return instance;
}

Dispatcher::Dispatcher()
    : pTopEnd(TopEnd::GetInstance()),
      pWriteJournal(WriteJournal::GetInstance()),
      pCATManager(CATManager::GetInstance()),
      pHRManager(HRManager::GetInstance()),
      pJ1Tag(J1Tag::GetInstance()),
      mWriteToken(semBCreate(SEM_Q_PRIORITY, SEM_EMPTY)) {}

StatusCode Dispatcher::Initialize() {
    pTopEnd = TopEnd::GetInstance();
    pWriteJournal = WriteJournal::GetInstance();
    pCATManager = CATManager::GetInstance();
    pHRManager = HRManager::GetInstance();
    mActiveWriters = 0;
    mActiveReaders = 0;
    static ConsoleCommand activity("threadActivity",
                                   "Displays the number of currently active read/write threads",
                                   threadActivityCommandHandler);
    StatusCode status = StatusCode::Success;
    auto const create = [&](TASK_ID& id, char const* base, int index, int (*entry)(TASK_ARG)) {
        char name[16];
        std::snprintf(name, sizeof name, "%.9s%d", base, index);
        if (vxworks_thread_create(&id, name, entry, 0, kPriority)) {
            id = 0;
            dbgPrintf("Dispatcher", "%s was not created\n", name);
            status = StatusCode::InitFailed;
        }
    };
    for (int i = 0; i < kWriters; ++i) {
        create(mWriterIds[i], "tWPThread", i, WriteDispatcherThread);
    }
    for (int i = 0; i < kReaders; ++i) {
        create(mReaderIds[i], "tRPThread", i, ReadDispatcherThread);
    }
    return status;
}

StatusCode Dispatcher::LoadDiskPack() {
    semGive(mWriteToken);
    return StatusCode::Success;
}

StatusCode Dispatcher::MapWriteStatus(StatusCode status) {
    if (status == StatusCode::Success) {
        return status;
    }
    if (status == StatusCode::OutOfSpace || status == StatusCode::RM_NotEnoughFree ||
        status == StatusCode::CM_ZeroClusters) {
        return StatusCode::OutOfSpace;
    }
    return StatusCode::WriteError;
}

void Dispatcher::ProcessWriteTransactions() {
    for (;;) {
        WriteOneUnit();
    }
}

void Dispatcher::WriteOneUnit() {
    PostWriteElem unit;
    semTake(mWriteToken, WAIT_FOREVER);
    ++mActiveWriters;
    bool const oneAtATime = pTopEnd->inOneAtATimeMode();
    unit.oneAtATime = oneAtATime ? 1 : 0;
    (void)pWriteJournal->PostWriteRequest(unit, oneAtATime ? 0 : kBudget);  // always Success
    semGive(mWriteToken);
    {
        DiagnosticContextOf<PostWriteElemContext> context(J1Tag::GetInstance()->diagnostics(), &unit);
        if (unit.numEntries != 0) {
            writeBehind(unit);
            throttle(unit);
        }
        // a range left in the cache is replaced by the next write of its blocks
        (void)pWriteJournal->PostWriteComplete(unit);
    }
    --mActiveWriters;
}

// The unit written through the host-data cache and the CAT; each entry's request then carries the
// status its host is told. A failure of the whole write reaches every entry that does not carry
// one of its own: none of the unit's data is known to be on the disks.
void Dispatcher::writeBehind(PostWriteElem& unit) {
    HostLbaTracker* const cache = hostDataCache();
    StatusCode status =
        cache != nullptr ? cache->LockRangeMultiple(unit, clusterShift()) : StatusCode::DiskPackNotLoaded;
    if (status == StatusCode::Success) {
        status = pCATManager->WriteData(unit);
    }
    if (status != StatusCode::Success) {
        dbgPrintf("Dispatcher", "Dispatcher: write (partially) failed %s\n", status.Dump().c_str());
    }
    for (uint32_t i = 0; i < unit.numEntries; ++i) {
        ClientRequest* const head = unit.entries[i].head;
        if (head == nullptr) {
            continue;
        }
        if (head->mStatus == StatusCode::Success && status != StatusCode::Success) {
            head->mStatus = status;
        }
        head->mStatus = MapWriteStatus(head->mStatus);
    }
}

// One-at-a-time mode under the write throttle: a unit that took new clusters answers late.
void Dispatcher::throttle(PostWriteElem& unit) {
    uint32_t const ticks = pHRManager->throttleTicks();
    if (unit.oneAtATime == 0 || ticks == 0) {
        return;
    }
    ClientRequest const* const first = unit.entries[0].head;
    bool const late = first != nullptr && first->mStatus == StatusCode::Success && unit.newClusters != 0;
    pTopEnd->noteOneAtATimeWrite(late);
    if (late) {
        taskDelay(int(ticks));
    }
}

void Dispatcher::ProcessReadTransactions() {
    for (;;) {
        if (semTake(pTopEnd->readQueueSemaphore(), WAIT_FOREVER) != OK) {
            if (errno == S_objLib_OBJ_DELETED) {
                coutTrace << "Read thread - wait semaphore deleted; suspending thread" << std::endl;
                taskSuspend(0);
            }
            continue;
        }
        ServeOneRead();
    }
}

void Dispatcher::ServeOneRead() {
    ++mActiveReaders;
    ClientRequest* request = nullptr;
    unsigned long sequence = 0;
    pTopEnd->PopFromReadQueue(&request, &sequence);
    if (request == nullptr) {
        dbgPrintf("Dispatcher", "missing a read request\n");
        --mActiveReaders;
        return;
    }
    request->mIOTracker.recordCallingTask();
    StatusCode status = StatusCode::Success;
    uint32_t const lun = request->mLun;
    uint64_t const lba = request->mLba;
    uint32_t const length = request->mLength;
    if (!request->isHold()) {
        status = request->mCacheTracker != nullptr ? pCATManager->ReadData(*request)
                                                   : StatusCode::DiskPackNotLoaded;
        request->mStatus = status;
        // The answer carries its own references to the data: the range is not held for it.
        if (request->mCacheTracker != nullptr) {
            hostDataCache()->UnlockRange(*request->mCacheTracker);
            request->mCacheTracker = nullptr;
        }
        pHRManager->putResponse(*request);
    } else {
        pHRManager->releaseRequest(*request);
    }
    if (status == StatusCode::Success && lba > 63 && hostDataCache() != nullptr) {
        IOTracker readAhead(IOTracker::ReadOnly);
        pCATManager->ReadAhead(lun, lba, length, readAhead);
    }
    --mActiveReaders;
}

int threadActivityCommandHandler(int, char**, std::ostream& out) {
    Dispatcher* const d = Dispatcher::GetInstance();
    out << "Thread Activity:\n================\n\n"
        << "Active Reader threads = " << d->mActiveReaders << " / " << Dispatcher::kReaders << "\n"
        << "Active Writer threads = " << d->mActiveWriters << " / " << Dispatcher::kWriters << "\n";
    return 0;
}
