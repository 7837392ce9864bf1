#include "system/AsyncWorker.h"

#include <cstring>
#include <new>
#include <ostream>

#include "platform/MessageQueues.h"
#include "platform/Tasks.h"
#include "system/HAManagerTraces.h"
#include "util/OsWrappers.h"

namespace {

constexpr int kWorkerPriority = 120;
constexpr std::align_val_t kBufferAlignment{32};

}  // namespace

AsyncWorker::Formatter const AsyncWorker::kAutoFormat = {CreatePartitionTable, FormatFAT32,
                                                         CreatePartitionGPT};

AsyncWorker* AsyncWorker::GetInstance() {
    static AsyncWorker* const worker = new AsyncWorker("tMgmtAsync");
    return worker;
}

AsyncWorker::AsyncWorker(char const* name, Formatter formatter) : mName(name), mFormatter(formatter) {}

AsyncWorker::~AsyncWorker() {
    if (mThread != 0) {
        taskDelete(mThread);
    }
    if (mMsgQ != nullptr) {
        msgQDelete(mMsgQ);
    }
    if (mFormatBuffer.pData != nullptr) {
        ::operator delete[](mFormatBuffer.pData, kBufferAlignment);
    }
}

StatusCode AsyncWorker::Initialize() {
    if (mMsgQ != nullptr) {
        return StatusCode::InitFailed;
    }
    mMsgQ = msgQCreate(kQueueMessages, sizeof(ASYNC_WORKER_MSG_t), MSG_Q_PRIORITY);
    if (mMsgQ == nullptr) {
        hostAppTraceErrorFlow << "AsyncWorker: Unable to create message queue." << std::endl;
        return StatusCode::InitFailed;
    }
    int task = 0;
    if (vxworks_thread_create(&task, mName.c_str(), ThreadMain, reinterpret_cast<TASK_ARG>(this),
                              kWorkerPriority)) {
        hostAppTraceErrorFlow << "AsyncWorker: Thread " << mName << " was not created" << std::endl;
        return StatusCode::InitFailed;
    }
    mThread = task;
    hostAppTraceVRBLFlow << "AsyncWorker " << mName << " initialized.  mMsgQ=" << static_cast<void*>(mMsgQ)
                         << ", mThread=" << mThread << std::endl;
    return StatusCode::Success;
}

void AsyncWorker::SetVolumeName(uint8_t const* name) {
    std::memcpy(mVolumeName, name, sizeof mVolumeName);
}

bool AsyncWorker::Send(ASYNC_WORKER_MSG_t const& message) {
    return mMsgQ != nullptr && msgQSend(mMsgQ, reinterpret_cast<char const*>(&message), sizeof message,
                                        NO_WAIT, MSG_PRI_NORMAL) == OK;
}

int AsyncWorker::ThreadMain(void* argument) {
    AsyncWorker* const worker = static_cast<AsyncWorker*>(argument);
    for (;;) {
        ASYNC_WORKER_MSG_t message{};
        int const received =
            msgQReceive(worker->mMsgQ, reinterpret_cast<char*>(&message), sizeof message, WAIT_FOREVER);
        if (hamTracing(hostAppTraceVRBLFlow)) {
            hostAppTraceVRBLFlow << "AsyncWorker: mMsgQ =" << static_cast<void*>(worker->mMsgQ)
                                 << ", ret = " << received << ", received job request: " << message.job
                                 << ", param1 = " << message.param1 << ", param2 = " << message.param2
                                 << ", param3 = " << message.param3 << std::endl;
        }
        if (received != ERROR) {
            worker->doWork(&message);
        }
        taskDelay(0);
    }
}

void AsyncWorker::doWork(ASYNC_WORKER_MSG_t* message) {
    if (message->job != kFormatJob) {
        hostAppTraceErrorFlow << "AsyncWorker: unknown job request." << std::endl;
        return;
    }
    SetFormatCommandStatus(kStatusRunning);
    if (!mBufferReady) {
        (void)FormatFat32Init();  // traced there; the FAT32 format below fails without its buffer
    }
    unsigned long const lun = message->param1;
    if (message->param2 == kPartitionMbr && message->param3 == kFormatFat32) {
        formatMbrFat32(lun);
    } else if (message->param2 == kPartitionGpt) {
        createGpt(lun, message->param3);
    } else {
        SetFormatCommandStatus(kStatusDone);
    }
}

StatusCode AsyncWorker::FormatFat32Init() {
    if (mBufferReady) {
        return StatusCode::Success;
    }
    auto* const buffer =
        static_cast<uint8_t*>(::operator new[](kFormatBufferBytes, kBufferAlignment, std::nothrow));
    if (buffer == nullptr) {
        hostAppTraceErrorFlow << "AsyncWorker: unable to allocate the format buffer" << std::endl;
        return StatusCode::InternalError;
    }
    std::memset(buffer, 0, kFormatBufferBytes);
    mFormatBuffer = {uint32_t(kFormatBufferBytes), buffer};
    mBufferReady = true;
    return StatusCode::Success;
}

// Without its buffer the FAT32 format cannot run: the job fails before it writes anything.
void AsyncWorker::formatMbrFat32(unsigned long lun) {
    if (!mBufferReady) {
        hostAppTraceErrorFlow << "HAM: FormatFAT32 failed" << std::endl;
        SetFormatCommandStatus(kStatusFormatFailed);
        return;
    }
    if (mFormatter.createPartitionTable(lun, false) != StatusCode::Success) {
        hostAppTraceErrorFlow << "HAM: Creation of partition table failed" << std::endl;
        SetFormatCommandStatus(kStatusPartitionTableFailed);
        return;
    }
    // The name is the host's 128 bytes: the format takes its first 11 characters up to a zero.
    if (mFormatter.formatFat32(lun, mFormatBuffer, mVolumeName) != StatusCode::Success) {
        hostAppTraceErrorFlow << "HAM: FormatFAT32 failed" << std::endl;
        SetFormatCommandStatus(kStatusFormatFailed);
        return;
    }
    hostAppTraceAllInfo << "HAM: formatFAT32 succeeded." << std::endl;
    SetFormatCommandStatus(kStatusDone);
}

void AsyncWorker::createGpt(unsigned long lun, uint32_t formatType) {
    WhichOS const os = formatType == kFormatHfsPlus ? WhichOS_Mac
                       : formatType == kFormatExt2  ? WhichOS_Linux
                                                    : WhichOS_Windows;
    if (mFormatter.createPartitionGpt(lun, os) != StatusCode::Success) {
        hostAppTraceErrorFlow << "HAM: CreateParitionGPT failed" << std::endl;
        SetFormatCommandStatus(kStatusFormatFailed);
        return;
    }
    SetFormatCommandStatus(kStatusDone);
}
