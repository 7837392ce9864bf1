#include "services/DebugViewer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "platform/DebugBridge.h"
#include "services/DebugRecords.h"
#include "util/Trace.h"

namespace {

constexpr char kUnit[] = "DebugViewer";
constexpr uint32_t kAddDisk = 14;
constexpr uint32_t kRemoveDisk = 15;
constexpr uint32_t kMaxSlot = 3;

constexpr char const* kMenu[] = {
    " 0.  Set debug level mask",
    " 1.  Set debug module mask",
    " 2.  Output KOV state",
    " 3.  Output CATM stats",
    " 4.  Ouput USB Tx Profile",
    " 5.  Clear CATM stats",
    " 6.  Shutdown KOV",
    " 7.  Output HRM state",
    " 8.  Output HRM stats",
    " 9.  Clear HRM stats",
    "10.  Zone Manager Redundancy Checker",
    "11.  Internal Consistency Checker",
    "12.  External Consistency Checker",
    "14.  Add Disk",
    "15.  Remove Disk",
};

void printMenu() {
    std::cout << "Debug menu\n"
              << "\n";
    for (char const* line : kMenu) {
        std::cout << line << "\n";
    }
    std::cout << ": " << std::flush;
}

// One word of input converted in `base`, as a 32-bit value (the request's field); false when the
// input has ended.
bool readNumber(int base, uint32_t& value) {
    std::string word;
    if (!(std::cin >> word)) {
        return false;
    }
    value = uint32_t(std::strtoul(word.c_str(), nullptr, base));
    return true;
}

// The request's argument: a mask for types 0 and 1, a slot of 0 to 3 for 14 and 15, else 0.
bool readArgument(uint32_t type, uint32_t& argument) {
    argument = 0;
    if (type == kDebugSetLevelMask || type == kDebugSetModuleMask) {
        std::cout << "mask: 0x" << std::flush;
        return readNumber(16, argument);
    }
    if (type == kAddDisk || type == kRemoveDisk) {
        do {
            std::cout << "diskId [0-3]: " << std::flush;
            if (!readNumber(10, argument)) {
                return false;
            }
            std::cout << "Got Disk " << argument << "\n";
        } while (argument > kMaxSlot);
    }
    return true;
}

// Receives replies until one has more-follows clear or a non-zero status; appends their text.
void gatherReplies(MSG_Q_ID replies, DebugMsgReply& reply, std::string& text) {
    for (;;) {
        int received = msgQReceive(replies, reinterpret_cast<char*>(&reply), sizeof reply, WAIT_FOREVER);
        std::cout << "rx\n";
        if (received == ERROR) {
            dbgPrintf(kUnit, "DebugViewer: failed to read msgQOut %d", errno);
            return;
        }
        size_t carried = size_t(std::max(received - int(DebugMsgReply::kHeaderBytes), 0));
        bool failed = size_t(received) < DebugMsgReply::kHeaderBytes || reply.status != 0;
        if (failed) {
            std::cout << "error in reply message\n";
        }
        text.append(reply.text, std::min<size_t>(reply.length, carried));
        if (failed || reply.more == 0) {
            return;
        }
    }
}

}  // namespace

void DebugViewerMain() {
    MSG_Q_ID requests = debugRequestQueueOpen();
    if (requests == nullptr) {
        dbgPrintf(kUnit, "DebugInterface: failed to open msgQIn %x", errno);
        return;
    }
    MSG_Q_ID replies = debugReplyQueueOpen();
    if (replies == nullptr) {
        dbgPrintf(kUnit, "DebugInterface: failed to open msgQOut %x", errno);
        return;
    }
    auto reply = std::make_unique<DebugMsgReply>();
    for (;;) {
        printMenu();
        uint32_t type = 0;
        uint32_t argument = 0;
        if (!readNumber(10, type) || !readArgument(type, argument)) {
            return;  // the console's input has ended: nothing more will be chosen
        }
        DebugMsgRequest request{};
        request.type = type;
        request.replyMode = kDebugReplyToClient;
        request.argument = argument;
        std::string text;
        {
            DebugQueuesGuard exchange;
            if (msgQSend(requests, reinterpret_cast<char*>(&request), sizeof request, WAIT_FOREVER,
                         MSG_PRI_NORMAL) == ERROR) {
                dbgPrintf(kUnit, "DebugViewer: unable to send debug msg %d (%ld %ld)", errno,
                          long(int32_t(type)), long(int32_t(argument)));
                continue;
            }
            std::cout << "reqSent\n";
            gatherReplies(replies, *reply, text);
        }
        std::cout << text << "\n" << std::flush;
    }
}
