// The process as the NBD server's tests and fuzz target see it over the transport driver's port:
// it answers the commands the driver hands over (reads from a pattern, writes acknowledged, SYNC
// CACHE) and records what arrived. Its knobs make it fail or answer late.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/MessageQueues.h"
#include "platform/Semaphores.h"
#include "platform/SharedData.h"
#include "platform/Tasks.h"
#include "platform/TransportDriver.h"
#include "platform/TransportWire.h"
#include "platform/WritePartition.h"
#include "support/Helpers.h"
#include "support/ProcessPort.h"

namespace kovtest {

inline uint8_t patternByte(uint64_t lba, uint32_t offset) {
    return uint8_t(lba * 3 + offset * 5 + 1);
}

// What the process would do with the commands, and what it saw.
class StandInProcess : private ProcessPort {
  public:
    static constexpr uint32_t kDiskNotReady = 4;

    struct Seen {
        uint32_t flags;
        uint64_t lba;
        uint32_t length;
        bool zeros;  // a write's data was all zero
        uint32_t initiator;
    };

    // `waitsForever`: the fast-path receiver waits for "/commandsem" with no time-out, as the
    // process's does, and so runs the NBD server's idle wait.
    void start(bool waitsForever = false) {
        forever = waitsForever;
        openPort();
        commandSem = semOpen("/commandsem", SEM_TYPE_BINARY, SEM_FULL, SEM_Q_PRIORITY, OM_CREATE, nullptr);
        semTake(responseSem, NO_WAIT);  // as the fast-path receiver does when it starts
        kovtest::spawnTask("tStandInFast", [this] { fastLoop(); });
        kovtest::spawnTask("tStandInNormal", [this] { normalLoop(); });
    }
    void stop() {
        stopping = true;
        holdReads = false;
        semGive(readGate);
        semGive(commandSem);
        uint8_t const wake[1] = {0};
        msgQSend(toProcess, reinterpret_cast<const char*>(wake), sizeof wake, NO_WAIT, MSG_PRI_NORMAL);
        EXPECT_TRUE(kovtest::eventually([&] { return loops == 0; }));
        semDelete(readGate);
    }

    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> g(lock);
        return commands;
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock);
        commands.clear();
    }

    std::atomic<uint32_t> failWith{0};         // answer reads and writes with status -1 and this code
    std::atomic<int> failSyncs{0};             // answer this many SYNC CACHEs with a lost staged write
    std::atomic<uint64_t> failFromLba{~0ull};  // answer reads and writes from this LBA on as not ready
    std::atomic<int> writeDelayTicks{0};       // before each write's answer
    std::atomic<int> readDelayTicks{0};        // before each read's
    std::atomic<int> syncDelayTicks{0};        // before each SYNC CACHE's
    std::atomic<int> loops{2};
    // While set, the receiver waits for readGate before it answers a read.
    std::atomic<bool> holdReads{false};
    std::atomic<bool> readsHeld{false};
    SEM_ID readGate = semBCreate(SEM_Q_FIFO, SEM_EMPTY);

  private:
    static bool allZero(const uint8_t* data, uint32_t bytes) {
        static constexpr uint8_t kZeros[4096] = {};
        for (uint32_t at = 0; at < bytes; at += sizeof kZeros) {
            if (std::memcmp(data + at, kZeros, std::min<size_t>(sizeof kZeros, bytes - at)) != 0) {
                return false;
            }
        }
        return true;
    }
    void record(const TD_COMMAND_BLOCK& b, bool zeros) {
        std::lock_guard<std::mutex> g(lock);
        commands.push_back(Seen{b.flags, b.lba(), b.length, zeros, b.initiatorId()});
    }
    tdCmdResp answerFor(const TD_COMMAND_BLOCK& b) {
        uint32_t const code = b.lba() >= failFromLba ? kDiskNotReady : failWith.load();
        return tdCmdResp{0, code == 0 ? 0 : -1, 0, code, b.transId};
    }

    void fastLoop() {
        while (!stopping) {
            TD_COMMAND_BLOCK* slot = nullptr;
            if (UsbQueueGetNextRequest(&rings->request, slot) == 0) {
                semTake(commandSem, forever ? WAIT_FOREVER : 6);
                continue;
            }
            TD_COMMAND_BLOCK const b = *slot;
            if (holdReads && (b.flags & kTdWrite) == 0) {
                readsHeld = true;
                semTake(readGate, WAIT_FOREVER);
                readsHeld = false;
            }
            tdCmdResp response = answerFor(b);
            if ((b.flags & kTdWrite) != 0) {
                taskDelay(writeDelayTicks);
                auto const* data = reinterpret_cast<const uint8_t*>(uintptr_t(b.writeBuffer));
                bool const zeros = allZero(data, b.byteCount);
                record(b, zeros);
                FreeBufferAndWake(b.writeBuffer, b.byteCount);
            } else {
                taskDelay(readDelayTicks);
                record(b, false);
                if (response.status == 0) {
                    describe(b);
                }
            }
            tdCmdResp* out = nullptr;
            while (UsbQueueGetNextResponseInsertPoint(&rings->response, out) == 0) {
                taskDelay(1);
            }
            *out = response;
            UsbQueueFinishResponseInsert(&rings->response, sizeof response);
            semGive(responseSem);
        }
        --loops;
    }
    // The pattern of the read's blocks, in 32 KiB pieces of the test's region.
    void describe(const TD_COMMAND_BLOCK& b) {
        uint32_t const bytes = b.length * 512;
        // A block's pattern depends on its LBA modulo 256 only: copied from those 256 blocks.
        if (blocks.empty()) {
            blocks.resize(256 * 512);
            for (uint32_t i = 0; i < blocks.size(); ++i) {
                blocks[i] = patternByte(i / 512, i % 512);
            }
        }
        for (uint32_t block = 0; block < b.length; ++block) {
            std::memcpy(readData + block * 512, &blocks[(b.lba() + block) % 256 * 512], 512);
        }
        uint32_t entries = 0;
        for (uint32_t offset = 0; offset < bytes; offset += 32768, ++entries) {
            usbSgListSetEntry(sgList, entries, std::min(32768u, bytes - offset),
                              uint32_t(reinterpret_cast<uintptr_t>(readData + offset)));
        }
        usbSgListSetCount(sgList, entries);
    }

    void normalLoop() {
        while (!stopping) {
            TD_COMMAND_BLOCK b{};
            if (msgQReceive(toProcess, reinterpret_cast<char*>(&b), sizeof b, 6) != int(sizeof b) ||
                tdIsLinkNotice(b.flags)) {
                continue;  // a link notice has no answer
            }
            record(b, false);
            taskDelay(syncDelayTicks);
            tdCmdResp response{0, 0, 0, 0, b.transId};  // a SYNC CACHE
            if (failSyncs > 0) {
                --failSyncs;
                response.status = -1;
                response.statusCode = 2;  // WriteError
            }
            msgQSend(fromProcess, reinterpret_cast<const char*>(&response), sizeof response, WAIT_FOREVER,
                     MSG_PRI_NORMAL);
        }
        --loops;
    }

    std::mutex lock;
    std::vector<Seen> commands;
    std::atomic<bool> stopping{false};
    bool forever = false;
    std::vector<uint8_t> blocks;  // the pattern of LBAs 0 to 255 (describe)
    SEM_ID commandSem = nullptr;
};

}  // namespace kovtest
