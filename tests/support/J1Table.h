// The J1 tag table on a bound box for the host tests: NVRAM mapped, the table loaded and emptied,
// both one-at-a-time flags clear; and staged writes whose records (with their data) lie in the
// 32-bit arena as the transport's do. A record counts its answers and releases instead of going
// back to a transport.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "cat/PostWriteElem.h"
#include "host/HostRequest.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "journal/NVRam.h"
#include "platform/Memory.h"
#include "support/Helpers.h"
#include "support/StartupHostCache.h"
#include "util/DataStore.h"

namespace kovtest {

class ArenaWrite : public HostRequest {
  public:
    static void* operator new(size_t bytes) { return os::memalign32(64, bytes); }
    static void operator delete(void* p) { os::free32(p); }

    // A write of `blocks` blocks at `lba` whose data (in the arena) is `fill`.
    ArenaWrite(uint32_t lun, uint64_t lba, uint32_t blocks, uint8_t fill = 0) {
        mLun = lun;
        mLba = lba;
        mLength = blocks;
        mFlags = kValid | kWrite | kProtocol | kHrmIo;
        mBuffer = static_cast<unsigned char*>(os::memalign32(512, size_t(blocks) * 512));
        std::memset(mBuffer, fill, size_t(blocks) * 512);
        mDataStore = new DataStore(mBuffer, blocks * 512ul);
        mStatus = StatusCode::Success;
    }
    ~ArenaWrite() override { os::free32(mBuffer); }

    void protoResponse() override {
        ++mAnswers;
        mAnsweredWith = mStatus;
    }
    // Kept for the test to look at (the test deletes it).
    void protoRelease() override { ++mReleases; }

    std::atomic<int> mAnswers{0};
    std::atomic<int> mReleases{0};
    StatusCode mAnsweredWith;
    unsigned char* mBuffer;
};

// A stream head as the tests compare it.
struct J1Stream {
    uint64_t lba;
    uint32_t length;
    uint32_t tags;
    bool dup;
    bool operator==(J1Stream const&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, J1Stream const& s) {
    return out << "{" << s.lba << ", " << s.length << ", " << s.tags << (s.dup ? ", DUP}" : "}");
}

class J1TableTest : public ProcessBoxTest {
  protected:
    void SetUp() override {
        ProcessBoxTest::SetUp();
        // Mapped at every test: a test of another fixture may have bound a box of its own, and the
        // regions of the box bound again are not where the last mapping put them.
        ASSERT_EQ(nvram::GetInstance()->Initialize(false), StatusCode::Success);
        j1 = J1Tag::GetInstance();
        ASSERT_EQ(j1->Initialize(false), StatusCode::Success);
        testing::internal::CaptureStdout();
        ASSERT_EQ(j1->LoadDiskPack(), StatusCode::Success);
        testing::internal::GetCapturedStdout();
        J1Tag::resetTagCache(j1->header(), J1Tag::kMaxTags);
        // Writes an earlier test staged through the handler stay in the cache a pack load left it:
        // each test starts with none of them, as after the next load's flush.
        startupHostCache()->Flush(false);
        TopEnd::GetInstance()->clearOneAtATime();
        TopEnd::GetInstance()->forceOneAtATime(false);
    }
    void TearDown() override {
        for (ArenaWrite* w : mWrites) {
            delete w;
        }
        TopEnd::GetInstance()->setOneAtATime();
        ProcessBoxTest::TearDown();
    }

    // A write staged as the write journal stages it (the tag takes the request's reference).
    ArenaWrite* stage(uint32_t lun, uint64_t lba, uint32_t blocks, unsigned sequence = 0) {
        auto* const w = new ArenaWrite(lun, lba, blocks);
        mWrites.push_back(w);
        EXPECT_NE(j1->SetupTag(*w, sequence), nullptr);
        return w;
    }

    // The stream heads, oldest first.
    std::vector<J1Stream> streams() const {
        std::vector<J1Stream> out;
        for (WJTAG* h = J1Tag::tagAt(j1->header()->oldest); h != nullptr; h = J1Tag::tagAt(h->newer)) {
            out.push_back({h->lba, h->streamLength, h->numTags, (h->flags & WJTAG::kDuplicate) != 0});
        }
        return out;
    }

    // One stream taken by a write dispatcher in one-at-a-time mode.
    void takeOne(PostWriteElem& unit) {
        TopEnd::GetInstance()->forceOneAtATime(true);
        j1->WakeWorker(true);
        j1->Coalesce(unit, 0);
        TopEnd::GetInstance()->forceOneAtATime(false);
    }

    J1Tag* j1 = nullptr;
    std::vector<ArenaWrite*> mWrites;
};

}  // namespace kovtest
