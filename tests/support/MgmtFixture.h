// The management protocol end to end through the kernel side's in-process port: the host path of
// the shared fixture with the host application manager's "tMgmt" serving 'mgmtDown', started once
// per process, on a box whose slot 0 holds a drive with a 36-character model and whose slots 1 and
// 3 are empty. Each test starts with no pack loaded for the pages, the neighbours' words at their
// defaults and no request delay.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/Kernel.h"

#include "diskpack/DiskPackManager.h"
#include "services/EventLog.h"
#include "snoop/DiskUtilizationDaemon.h"
#include "support/Helpers.h"
#include "support/HostPathFixture.h"
#include "support/RunCommand.h"
#include "system/HAManager.h"
#include "zone/ZoneManager.h"

namespace mgmttest {

// What the host receives: the transport's status (0 or -1), the result's code, the residual and
// the bytes of the answer window the residual leaves.
struct Answer {
    int32_t status = 0;
    uint32_t code = 0;
    uint32_t residual = 0;
    std::vector<uint8_t> data;

    uint8_t operator[](size_t i) const { return data.at(i); }
    uint32_t be32(size_t at) const {
        return uint32_t(data.at(at)) << 24 | uint32_t(data.at(at + 1)) << 16 |
               uint32_t(data.at(at + 2)) << 8 | data.at(at + 3);
    }
    uint64_t be64(size_t at) const { return uint64_t(be32(at)) << 32 | be32(at + 4); }
};

inline uint32_t code(StatusCode status) {
    return uint32_t(status.GetCode());
}

// A command changed so that the process, the host link and the drives stay for the next one: no
// slot power switched, no reboot, no standby, no debug request (no debug server runs in process;
// the pass-through has its own tests).
inline void keepTheProcess(std::vector<uint8_t>& cdb) {
    if (cdb.size() > 4 && (cdb[3] == 0xE1 || cdb[3] == 0xE2)) {
        cdb[4] |= 4;
    }
    bool const systemOperation = cdb.size() > 3 && cdb[0] == 0xEA && cdb[1] == 0x10;
    if (systemOperation &&
        (cdb[3] == 0x01 || cdb[3] == 0x03 || cdb[3] == 0x0D || cdb[3] == 0x07 || cdb[3] == 0x0A)) {
        cdb[3] = 0x05;
    }
}

constexpr char kLongModel[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";  // 36 characters

class MgmtTest : public hostpath::HostPathTest {
  protected:
    void SetUp() override {
        makeBoxOnce();
        HostPathTest::SetUp();
        static bool const started = HAManager::GetInstance()->Initialize() == StatusCode::Success;
        ASSERT_TRUE(started);
        ham = HAManager::GetInstance();
        dpm = DiskPackManager::GetInstance();
        dud = DiskUtilizationDaemon::GetInstance();
        EXPECT_EQ(ham->UnloadDiskPack(), StatusCode::Success);
        EXPECT_EQ(kovtest::runCommand("setRequestDelay 0").first, 0);
        HAManager::doRebuild(eRebuild, ham, 0, nullptr);  // no rebuild runs, as its end tells
        dud->SetLowWatermark(8500);
        dud->SetHighWatermark(9500);
        // A fresh daemon, as a pack's load leaves it (no zone or cluster figures here), holding
        // no pack: no status word, the meter its own.
        testing::internal::CaptureStdout();
        EXPECT_EQ(dud->LoadDiskPack(), StatusCode::Success);
        EXPECT_EQ(dud->UnloadDiskPack(), StatusCode::Success);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(dpm->UnloadDiskPack(), StatusCode::Success);  // no members, present or missing
        ZoneManager::GetInstance()->SetProtectionMode(false);
    }

    void TearDown() override {
        EXPECT_EQ(ham->UnloadDiskPack(), StatusCode::Success);
        // The host is presented one LUN again, as the first load of a pack leaves it.
        EXPECT_EQ(transport->transportEnable(false), StatusCode::Success);  // no media bounce
        eraseRecord();
        testing::internal::CaptureStdout();
        EXPECT_EQ(hrm->LoadDiskPack(), StatusCode::Success);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(hrm->maxLun(), 0u);
        HostPathTest::TearDown();
    }

    static void makeBoxOnce() {
        if (!mBox.empty()) {
            return;
        }
        mBox = kovtest::makeBox();
        std::ofstream(box::slotIdent(mBox, 0)) << "model=" << kLongModel << "\nrevision=R1\nserial=LONG0\n";
        BoxState state;
        ASSERT_TRUE(state.load(box::statePath(mBox)));
        state.set("slot1.disk", "0");
        state.set("slot3.disk", "0");
        ASSERT_TRUE(state.save(box::statePath(mBox)));
        ASSERT_EQ(kernelBind(mBox.c_str()), OK);
    }

    // One management command as the host sends it; the answer, which must come.
    static Answer send(std::vector<uint8_t> cdb, std::vector<uint8_t> payload = {}) {
        TransportAnswer const answer =
            transportExecute(management(std::move(cdb), std::move(payload)), hostpath::kWait);
        EXPECT_EQ(answer.outcome, TransportAnswer::Answered);
        Answer out;
        out.status = answer.response.status;
        out.code = answer.response.statusCode;
        out.residual = answer.response.residual;
        size_t const window = answer.data.size();  // whole blocks: several for the long exchanges
        size_t const sent = out.residual < window ? window - out.residual : 0;
        out.data.assign(answer.data.begin(), answer.data.begin() + sent);
        return out;
    }
    // A system operation with the CDB bytes of the multi-request exchanges: transaction id, flags
    // and the big-endian length.
    static Answer exchange(uint8_t operation, uint8_t id, uint8_t flags, uint16_t length,
                           std::vector<uint8_t> payload = {}) {
        return send({0xEA, 0x10, 0, operation, 0, id, flags, uint8_t(length >> 8), uint8_t(length), 0},
                    std::move(payload));
    }
    static Answer sense(uint8_t page, uint8_t slot = 0) {
        return send({0x5A, 0, 0, page, slot, 0, 0, 0x02, 0x00, 0});
    }
    // MODE SELECT of `payload`, its transfer length in CDB bytes 7-8 (the payload's size unless given).
    static Answer select(uint8_t page, std::vector<uint8_t> payload, int transfer = -1) {
        uint16_t const length = uint16_t(transfer < 0 ? payload.size() : size_t(transfer));
        return send({0x55, 0, 0, page, 0, 0, 0, uint8_t(length >> 8), uint8_t(length), 0},
                    std::move(payload));
    }

    // "encryptdiag" as the host sets it (SET_FLASHCONFIG): in force at once.
    static void encryptDiag(bool on) {
        std::string const line = on ? "encryptdiag 1" : "encryptdiag 0";
        std::vector<uint8_t> payload(line.begin(), line.end());
        payload.push_back(0);
        testing::internal::CaptureStdout();
        Answer const a = send({0xEA, 0x10, 0, 0x09, 0, 0, 0, 0, 0, 0}, std::move(payload));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(a.code, code(StatusCode::Success));
        EXPECT_EQ(HAManager::GetInstance()->EncryptDiag(), on);
    }

    // Runs `body` in a process of its own, which runs this test from its start: a firmware image
    // stored there stays marked until that process ends, as an image stays marked until the next
    // start, and no later test meets it. The body's failures show in the answer of this process.
    template <class Body>
    static void inAProcessOfItsOwn(Body body) {
        EXPECT_EXIT(
            {
                ::dup2(2, 1);  // the child's failures are told on what this process reads back
                body();
                kovtest::exitChild(::testing::Test::HasFailure() ? 1 : 0);
            },
            testing::ExitedWithCode(0), "");
    }

    // The system manager's event log for the tests that read what is posted (printed as "ELM: "
    // lines); never destroyed, as events may reach it.
    static EventLogManager* eventLog() {
        static EventLogManager* const events = new EventLogManager;
        return events;
    }

    HAManager* ham = nullptr;
    DiskPackManager* dpm = nullptr;
    DiskUtilizationDaemon* dud = nullptr;
};

}  // namespace mgmttest
