// The NVRAM regions on a fresh box: their headers and partitions, what a start does to a header it
// finds, clear-disk and the wipe.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "journal/NVRam.h"
#include "support/Helpers.h"

namespace {

class NVRamTest : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on mapped
        // regions with valid headers.
        ASSERT_EQ(nv->Initialize(false), StatusCode::Success);
    }
    static unsigned char* region(unsigned long r) {
        return static_cast<unsigned char*>(GetNVRAMRegionStart(r));
    }
    // The header lies at the very start of its region, and the first partition follows at 0x40.
    static _nvraminfostruct* header(unsigned long r) {
        return reinterpret_cast<_nvraminfostruct*>(region(r));
    }

    nvram* const nv = nvram::GetInstance();
};

TEST_F(NVRamTest, EachRegionGetsAHeaderThatPlacesItsPartitionsOneAfterAnother) {
    EXPECT_EQ(nv->MappedRegions(), 2u);
    struct Partition {
        unsigned long region;
        uint32_t id;
        uint32_t offset;
        uint32_t size;
    };
    // Each offset is the previous partition's offset plus its size: in region 1, 0x40 + 0x1A9200 =
    // 0x1A9240, and 0x1A9240 + 0x40000 = 0x1E9240.
    Partition const partitions[] = {
        {0, 0x10012001, 0x40, 0x900200},   {0, 0x10013001, 0x900240, 0x80200},
        {1, 0x10011001, 0x40, 0x1A9200},   {1, 0x10012002, 0x1A9240, 0x40000},
        {1, 0x10013002, 0x1E9240, 0x1A00},
    };
    for (Partition const& p : partitions) {
        SCOPED_TRACE(p.id);
        EXPECT_EQ(nv->GetBuffer(p.id), region(p.region) + p.offset);
        _nvraminfostruct* found = nullptr;
        // GetPIS answers twice: it returns the partition's entry and stores the header of the
        // region holding it in found.
        _nvraminfostruct::Entry const* entry = nv->GetPIS(p.id, &found);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(found, header(p.region));
        EXPECT_EQ(entry->size, p.size);
    }
    // Region 0 holds both of its partitions, which reach 0x980440.
    EXPECT_EQ(GetNVRAMRegionSize(0), 0xA00000u);
    EXPECT_EQ(GetNVRAMRegionSize(1), 0x200000u);
    for (unsigned long r = 0; r < 2; ++r) {
        EXPECT_EQ(header(r)->signature, 0x90BEBE90u);
        EXPECT_EQ(header(r)->version, 0x00010001u);
        EXPECT_EQ(header(r)->size, GetNVRAMRegionSize(r));
    }
    EXPECT_EQ(header(0)->entries[2].id, 0u) << "unused entries stay 0";
    EXPECT_EQ(nv->GetBuffer(0x10019999), nullptr);
    // Unused entries carry id 0, so a search comparing ids alone would match one of them; id 0
    // must still find nothing.
    EXPECT_EQ(nv->GetBuffer(0), nullptr);
}

TEST_F(NVRamTest, AStartKeepsAValidHeaderAndRebuildsAnyOtherWithoutTouchingThePartitions) {
    struct Case {
        char const* name;
        uint32_t firstWord;
        char const* trace;  // what the start says, or null
    };
    Case const cases[] = {
        {"valid", 0x90BEBE90, nullptr},
        {"wiped", 0x55555555, "NVRAM was wiped, initializing region 1\n"},
        {"anything else", 0x12345678,
         "NVRAM not initialized or wiped for region 1, got sig = 0x12345678, expected = 0x90BEBE90\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The offset is moved 4 bytes off the table's 0x1A9240 so that GetBuffer reveals which of
        // the two was used. It is set anew for each case because a rebuild puts the table's value
        // back.
        header(1)->entries[1].offset = 0x1A9244;  // a stored entry differing from the table
        header(1)->signature = c.firstWord;
        std::memset(region(1) + 0x40, 0xA5, 16);
        testing::internal::CaptureStdout();
        ASSERT_EQ(nv->Initialize(false), StatusCode::Success);
        std::string const said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(header(1)->signature, 0x90BEBE90u);
        if (c.trace == nullptr) {
            EXPECT_EQ(nv->GetBuffer(0x10012002), region(1) + 0x1A9244) << "the stored entries win";
            // Region 0 keeps its valid header throughout, so in this case neither region may print
            // anything.
            EXPECT_EQ(said.find("NVRAM"), std::string::npos) << said;
        } else {
            EXPECT_EQ(nv->GetBuffer(0x10012002), region(1) + 0x1A9240) << "rebuilt from the table";
            EXPECT_NE(said.find(c.trace), std::string::npos) << said;
        }
        // This byte belongs to the first partition, directly behind the header, where a rebuild
        // that wrote too far would show first.
        EXPECT_EQ(region(1)[0x40], 0xA5) << "a rebuild writes the header alone";
    }
}

TEST_F(NVRamTest, ClearDiskZeroesBothRegionsWholeAndTheWipeLeavesNoPartitionUntilTheNextStart) {
    for (unsigned long r = 0; r < 2; ++r) {
        // The fill runs to the end of the region, past the last partition, so the comparison below
        // also proves that the space no partition uses is cleared.
        std::memset(region(r) + 0x40, 0xC3, GetNVRAMRegionSize(r) - 0x40);
    }
    ASSERT_EQ(nv->Initialize(true), StatusCode::Success);
    for (unsigned long r = 0; r < 2; ++r) {
        std::vector<unsigned char> const zeros(GetNVRAMRegionSize(r) - 0x40, 0);
        EXPECT_EQ(std::memcmp(region(r) + 0x40, zeros.data(), zeros.size()), 0) << "region " << r;
        // The clear must come before the header is written, or the start would leave a region
        // without a signature.
        EXPECT_EQ(header(r)->signature, 0x90BEBE90u);
    }
    EXPECT_NE(nv->GetBuffer(0x10013001), nullptr);

    // The clear above already zeroed everything, so fresh nonzero bytes are needed to show that
    // the wipe itself reaches the end of region 0's last partition, 0x980440.
    std::memset(region(0) + 0x980440 - 4, 0xC3, 4);  // the J1 tag table's last bytes
    nv->WipeNvram();
    EXPECT_EQ(header(0)->signature, 0u);
    EXPECT_EQ(header(1)->signature, 0u);
    EXPECT_EQ(region(0)[0x980440 - 1], 0);
    // Lookups go through the headers, so after the wipe no partition can be found, and pointers
    // must be fetched again after the next Initialize.
    EXPECT_EQ(nv->GetBuffer(0x10011001), nullptr);
    // A zero signature counts as not valid, so a plain start without the clear option rebuilds the
    // header and the partition is back at its place in the table.
    ASSERT_EQ(nv->Initialize(false), StatusCode::Success);
    EXPECT_EQ(nv->GetBuffer(0x10011001), region(1) + 0x40);
}

}  // namespace
