// Host writes and reads through the request handler's steps (TopEnd::HandleRequest), the J1 tag
// table and the dispatchers' steps on a loaded pack (the host data path's fixture), one-at-a-time
// mode off. Requests are kovtest::ArenaWrite records, kept until the test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/Dispatcher.h"
#include "host/J1Tag.h"
#include "host/LostWrites.h"
#include "host/TopEnd.h"
#include "host/WriteJournal.h"
#include "platform/SataDriver.h"
#include "support/HostDataFixture.h"
#include "support/J1Table.h"

namespace hostdata {

using kovtest::ArenaWrite;

class StagedWrites : public hostdata::HostDataTest {
  protected:
    void SetUp() override {
        HostDataTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        prepare();
    }
    void TearDown() override {
        for (ArenaWrite* w : mRequests) {
            delete w;
        }
        top->setOneAtATime();
        top->forceOneAtATime(false);
        j1->mWaitLimit = J1Tag::kWaitLimit;
        // The cache goes with the fixture: the handler and the journal must not keep it.
        sm->setHostLbaCacheTracker(nullptr);
        EXPECT_EQ(top->LoadDiskPack(), StatusCode::Success);
        EXPECT_EQ(WriteJournal::GetInstance()->LoadDiskPack(), StatusCode::Success);
        HostDataTest::TearDown();
    }
    // The pack loaded again with a new cache: what is read afterwards is on the disks.
    void reloadEverything() {
        reloadPack();
        prepare();
    }
    // The journal and the handler take the cache made after the load.
    void prepare() {
        ASSERT_EQ(j1->Initialize(false), StatusCode::Success);
        testing::internal::CaptureStdout();
        ASSERT_EQ(j1->LoadDiskPack(), StatusCode::Success);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(WriteJournal::GetInstance()->LoadDiskPack(), StatusCode::Success);
        EXPECT_EQ(top->LoadDiskPack(), StatusCode::Success);
        top->clearOneAtATime();
        EXPECT_EQ(Dispatcher::GetInstance()->LoadDiskPack(), StatusCode::Success);
    }

    ArenaWrite* hostWrite(uint64_t lba, std::vector<uint8_t> const& bytes, uint32_t initiator = 0) {
        auto* const w = new ArenaWrite(0, lba, uint32_t(bytes.size() / 512));
        std::memcpy(w->mBuffer, bytes.data(), bytes.size());
        w->mFlags |= ClientRequest::kFromTransport;
        w->mInitiator = initiator;
        mRequests.push_back(w);
        top->HandleRequest(*w);
        return w;
    }
    ArenaWrite* hostRead(uint64_t lba, uint32_t blocks) {
        auto* const r = new ArenaWrite(0, lba, blocks);
        r->mDataStore->DecRef();
        r->mDataStore = nullptr;
        r->mFlags = ClientRequest::kValid | ClientRequest::kRead | ClientRequest::kProtocol |
                    ClientRequest::kHrmIo | ClientRequest::kFromTransport;
        mRequests.push_back(r);
        top->HandleRequest(*r);
        return r;
    }
    static std::vector<uint8_t> bytesOf(ClientRequest& r) {
        std::vector<uint8_t> bytes(r.mDataWindow.GetLength());
        DataBuffer into{uint32_t(bytes.size()), bytes.data()};
        EXPECT_EQ(r.mDataWindow.Read(into, 0, into.length), StatusCode::Success);
        return bytes;
    }
    // The write dispatchers' steps until every tag is retired.
    void writeBehind() {
        j1->mWaitLimit = 0;
        while (j1->numTagsAllocated() != 0) {
            Dispatcher::GetInstance()->WriteOneUnit();
        }
        j1->mWaitLimit = J1Tag::kWaitLimit;
    }

    // Every disk refuses writes (a media error) from now on, or takes them again.
    static void refuseDiskWrites(bool refused) {
        SataFault fault;
        fault.status = kSataMediaError;
        fault.commands = {kSataCmdWriteSg};
        for (int slot = 0; slot < 4; ++slot) {
            if (refused) {
                ASSERT_TRUE(sataFaultInject(slot, fault));
            } else {
                sataFaultClear(slot);
            }
        }
    }
    // What a SYNC CACHE of `initiator` received now would be answered, after the writes are done.
    static StatusCode flush(uint32_t initiator) {
        return LostWrites::GetInstance()->report(initiator, LostWrites::GetInstance()->lastAnswered());
    }

    J1Tag* const j1 = J1Tag::GetInstance();
    TopEnd* const top = TopEnd::GetInstance();
    std::vector<ArenaWrite*> mRequests;
};

}  // namespace hostdata
