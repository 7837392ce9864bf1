#include "system/DebugProxy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

#include "host/HostRequest.h"
#include "platform/Clock.h"
#include "platform/DebugBridge.h"
#include "platform/MessageQueues.h"
#include "services/DebugRecords.h"
#include "system/Diagnostics.h"
#include "system/HAManager.h"
#include "system/HAManagerTraces.h"
#include "util/DataStore.h"

namespace {

constexpr int kWaitSeconds = 5;
constexpr uint32_t kCdbBytes = 9;  // through the allocation length, bytes 7-8

int waitTicks() {
    return kWaitSeconds * sysClkRateGet();
}

}  // namespace

DebugProxy::DebugProxy(HAManager& owner)
    : request(std::make_unique<DebugMsgRequest>()), reply(std::make_unique<DebugMsgReply>()), mOwner(owner) {}

DebugProxy::~DebugProxy() {
    for (MSG_Q_ID queue : {inQueue, outQueue}) {
        if (queue != nullptr) {
            msgQClose(queue);
        }
    }
}

StatusCode DebugProxy::Init(int proxyMode) {
    mode = proxyMode;
    inQueue = msgQOpen(kDebugRequestQueueName, 0, 0, 0, 0, nullptr);
    if (inQueue == nullptr) {
        hostAppTraceErrorFlow << "DebugInterface: failed to open msgQIn " << std::hex << errno << std::dec
                              << std::endl;
        return StatusCode::InitFailed;
    }
    outQueue = msgQOpen(kDebugReplyQueueName, 0, 0, 0, 0, nullptr);
    if (outQueue == nullptr) {
        hostAppTraceErrorFlow << "DebugInterface: failed to open msgQOut " << std::hex << errno << std::dec
                              << std::endl;
        return StatusCode::InitFailed;
    }
    return StatusCode::Success;
}

void DebugProxy::sendRequest(std::string_view text) {
    DebugQueuesGuard hold;
    // A reply left over from an exchange that gave up waiting is not this command's.
    while (msgQReceive(outQueue, reinterpret_cast<char*>(reply.get()), sizeof *reply, NO_WAIT) != ERROR) {
    }
    *request = DebugMsgRequest{};
    request->type = kDebugCommandLine;
    request->replyMode = kDebugReplyToClient;
    size_t const length = std::min(text.size(), kMaxCommandLine);
    std::memcpy(request->text, text.data(), length);
    hostAppTraceVRBLFlow << "DebugProxy::sendRequest: send kov command ["
                         << std::string_view(text.data(), length) << "] to Debug thread." << std::endl;
    msgQSend(inQueue, reinterpret_cast<char const*>(request.get()), sizeof *request, waitTicks(),
             MSG_PRI_NORMAL);
    collectReplies();
}

void DebugProxy::collectReplies() {
    std::unique_ptr<DebugMsgReply> dropped;  // past the bound replies are still taken, then dropped
    for (;;) {
        if (mReplies.size() < kMaxReplies) {
            mReplies.push_back(std::make_unique<DebugMsgReply>());
        } else if (dropped == nullptr) {
            dropped = std::make_unique<DebugMsgReply>();
        }
        DebugMsgReply& into = dropped != nullptr ? *dropped : *mReplies.back();
        int const n = msgQReceive(outQueue, reinterpret_cast<char*>(&into), sizeof into, waitTicks());
        if (n == ERROR) {
            hostAppTraceErrorFlow << "DebugProxy: failed to read msgQOut, errno = " << errno << std::endl;
            mRepliesFailed = true;
            return;
        }
        if (size_t(n) < DebugMsgReply::kHeaderBytes || into.status != 0) {
            hostAppTraceErrorFlow << "error in reply message" << std::endl;
            mRepliesFailed = true;
            return;
        }
        into.length = std::min<uint32_t>(into.length, uint32_t(size_t(n) - DebugMsgReply::kHeaderBytes));
        if (into.more == 0) {
            return;
        }
    }
}

bool DebugProxy::CommandLine(uint8_t const* payload, uint32_t bytes, std::string& line) {
    if (payload == nullptr) {
        return false;
    }
    size_t const searched = std::min<size_t>(bytes, kMaxCommandLine + 1);
    auto const* const end = static_cast<uint8_t const*>(std::memchr(payload, 0, searched));
    if (end == nullptr) {
        return false;  // no end within what may be sent: refused, never cut
    }
    if (!std::all_of(payload, end, [](uint8_t c) { return c >= 0x20 && c < 0x7F; })) {
        return false;
    }
    line.assign(reinterpret_cast<char const*>(payload), size_t(end - payload));
    return true;
}

void DebugProxy::nextReply() {
    reply = std::move(mReplies.front());
    mReplies.pop_front();
    readPtr = reply->text;
    remainingDataSize = reply->length;
    if (mReplies.empty()) {
        outputCompleted = true;
        hostAppTraceVRBMFlow << "Debug output completed " << std::endl;
    }
}

StatusCode DebugProxy::passData(ClientRequest& clientRequest, uint8_t* cdb) {
    clientRequest.mResidual = 0;
    if (inQueue == nullptr || outQueue == nullptr || mRepliesFailed) {
        return StatusCode::InternalError;  // Init failed, or the server did not answer: this proxy goes
    }
    return mode == kModeToTrace ? passToTrace(clientRequest) : passToHost(clientRequest, cdb);
}

StatusCode DebugProxy::passToHost(ClientRequest& clientRequest, uint8_t* cdb) {
    uint32_t const length =
        mOwner.requestInHand().cdbLength >= kCdbBytes ? uint32_t(cdb[7]) << 8 | cdb[8] : 0;
    uint32_t const blocks = std::min(length / HAManager::kAnswerBytes, HAManager::kPoolBlocks);
    uint32_t const window = blocks * HAManager::kAnswerBytes;
    DataStore* const store = mOwner.answerBlocks(clientRequest, blocks);
    uint32_t sent = 0;
    if (store != nullptr) {
        auto block = store->mStore.begin();
        uint32_t used = 0;  // bytes filled in the current block
        for (;;) {
            if (used == block->GetLength()) {
                if (++block == store->mStore.end()) {
                    hostAppTraceVRBMFlow << "End of DataStore, break." << std::endl;
                    break;
                }
                used = 0;
            }
            if (sendEmptyBuffer) {
                hostAppTraceVRBMFlow << "Send empty buffer." << std::endl;
                bDoneFlag = true;
                break;
            }
            if (remainingDataSize == 0 && !outputCompleted) {
                nextReply();
            }
            uint32_t const copied = std::min(block->GetLength() - used, remainingDataSize);
            uint8_t* const into = block->GetData() + used;
            std::memcpy(into, readPtr, copied);
            if (mOwner.EncryptDiag()) {
                scrambleDiagText(into, copied);
            }
            readPtr += copied;
            remainingDataSize -= copied;
            used += copied;
            sent += copied;
            if (!outputCompleted || remainingDataSize != 0) {
                continue;
            }
            if (sent != window) {
                bDoneFlag = true;
                hostAppTraceVRBMFlow << "DebugProxy::passData: done." << std::endl;
            } else {
                sendEmptyBuffer = true;
                hostAppTraceVRBMFlow << "Data end at buffer boundary.  Arrange to send an empty buffer."
                                     << std::endl;
            }
            break;
        }
    }
    totalSent += sent;
    clientRequest.mResidual = window - sent;
    hostAppTraceVRBMFlow << "request.resid = " << clientRequest.mResidual << std::endl;
    return StatusCode::Success;
}

StatusCode DebugProxy::passToTrace(ClientRequest&) {
    for (;;) {
        if (remainingDataSize == 0 && !outputCompleted) {
            nextReply();
        }
        hostAppTraceVRBLFlow << "---- KOV command output start:\n"
                             << std::string_view(readPtr, remainingDataSize)
                             << "\n---- KOV command output end." << std::endl;
        mTail.append(readPtr, remainingDataSize);
        if (mTail.size() > kDebugFailureTail) {
            mTail.erase(0, mTail.size() - kDebugFailureTail);
        }
        totalSent += remainingDataSize;
        remainingDataSize = 0;
        if (outputCompleted) {
            bDoneFlag = true;
            // The host sees none of the output: a command the console could not run is its failure.
            if (debugOutputFailed(mTail)) {
                hostAppTraceErrorFlow << "HAM: the host command failed" << std::endl;
                return StatusCode::InternalError;
            }
            return StatusCode::Success;
        }
    }
}
