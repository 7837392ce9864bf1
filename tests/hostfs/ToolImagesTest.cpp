// Tables made by the partitioning tools, loaded as the host-write monitor loads them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "HostTables.h"
#include "hostfs/PartitionManager.h"
#include "support/Helpers.h"

using testing::HasSubstr;

namespace {

std::string upper(std::string text) {
    for (char& c : text) {
        c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string guidText(Guid const& guid) {
    std::ostringstream out;
    out << guid;
    return upper(out.str());
}

Guid uniqueGuidOf(GptRecord const& entry) {
    Guid guid;
    std::memcpy(static_cast<void*>(&guid), reinterpret_cast<uint8_t const*>(&entry) + 16, sizeof guid);
    return guid;
}

}  // namespace

class ToolImages : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        ASSERT_EQ(pm.LoadDiskPack(), StatusCode::Success);
    }
    void TearDown() override {
        EXPECT_EQ(pm.LoadDiskPack(), StatusCode::Success);
        BoxTest::TearDown();
    }
    // Runs a tool that must succeed.
    std::string tool(std::string const& command) {
        int status = -1;
        std::string const output = hosttables::RunTool(command, &status);
        EXPECT_EQ(status, 0) << command << "\n" << output;
        return output;
    }

    PartitionManager& pm = PartitionManager::GetInstance();
};

TEST_F(ToolImages, AnMbrWithAnExtendedChainNumbersItsLogicalsInPlaceOfTheExtendedEntry) {
    REQUIRE_TOOL("sfdisk", "fdisk");
    hosttables::ImageFile image(81920);
    tool(
        "printf 'label: dos\\nunit: sectors\\n\\n"
        "start=2048, size=4096, type=7\\nstart=8192, size=40960, type=5\\nstart=51200, size=2048, type=83\\n"
        "start=10240, size=2048, type=83\\nstart=14336, size=2048, type=83\\nstart=18432, size=2048, "
        "type=b\\n'"
        " | sfdisk -q " +
        image.Path());
    // The tool's own view: node number to first block.
    std::string const json = tool("sfdisk --json " + image.Path());
    std::map<int, uint64_t> starts;
    for (size_t at = json.find("\"node\""); at != std::string::npos; at = json.find("\"node\"", at + 1)) {
        size_t const open = json.find('"', json.find(':', at));
        size_t const quote = json.find('"', open + 1);
        size_t digits = quote;
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(json[digits - 1]))) {
            --digits;
        }
        size_t const start = json.find("\"start\":", at);
        starts[std::stoi(json.substr(digits, quote - digits))] = std::stoull(json.substr(start + 8));
    }
    ASSERT_EQ(starts.size(), 6u) << json;

    hosttables::LoadLunTables(pm, 0, image.Source());
    ASSERT_EQ(pm.GetPartitionScheme(0), PartitionScheme_Mpt);
    EXPECT_EQ(pm.GetNumPartitions(0), 5u);
    int const nodeOfPartition[] = {1, 5, 6, 7, 3};
    for (unsigned p = 0; p < 5; ++p) {
        EXPECT_TRUE(pm.IsPartitionPresent(0, p)) << p;
        EXPECT_EQ(pm.GetFirstBlockOfPartition(0, p), starts[nodeOfPartition[p]]) << "partition " << p;
        EXPECT_EQ(pm.GetNumBlocksInPartition(0, p), p == 0 ? 4096u : 2048u) << "partition " << p;
    }
    EXPECT_EQ(pm.GetPartitionNumFromMptPri(0, 0), 0u);
    EXPECT_EQ(pm.GetPartitionNumFromMptPri(0, 1), 1u);
    EXPECT_EQ(pm.GetPartitionNumFromMptPri(0, 2), 4u);
    EXPECT_EQ(pm.GetNumLogMpts(0), 3u);

    pm.RemovePriMptRecord(0, 1);
    EXPECT_EQ(pm.GetNumLogMpts(0), 0u);
    EXPECT_EQ(pm.GetNumPartitions(0), 2u);
}

TEST_F(ToolImages, AGptKeepsEachEntryInTheSlotOfItsNumber) {
    REQUIRE_TOOL("sgdisk", "gdisk");
    hosttables::ImageFile image(40960);
    tool("sgdisk -n 1:2048:4095 -t 1:0700 -n 3:4096:8191 -t 3:AF00 -n 128:8192:10239 -t 128:EF00 " +
         image.Path());

    hosttables::LoadLunTables(pm, 3, image.Source());
    ASSERT_EQ(pm.GetPartitionScheme(3), PartitionScheme_Gpt);
    EXPECT_EQ(pm.GetNumPartitions(3), 128u);
    struct Case {
        unsigned slot;
        int number;
        uint64_t first, count;
        PartitionType type;
    } const cases[] = {
        {0, 1, 2048, 2048, PartitionType_CommonData},
        {2, 3, 4096, 4096, PartitionType_HfsPlus},
        {127, 128, 8192, 2048, PartitionType_Other},
    };
    for (Case const& c : cases) {
        EXPECT_TRUE(pm.IsPartitionPresent(3, c.slot)) << c.slot;
        EXPECT_EQ(pm.GetFirstBlockOfPartition(3, c.slot), c.first) << c.slot;
        EXPECT_EQ(pm.GetNumBlocksInPartition(3, c.slot), c.count) << c.slot;
        GptRecord const& entry = pm.GetGptRecord(3, c.slot);
        EXPECT_EQ(entry.GetPartitionType(), c.type) << c.slot;
        std::string const info = tool("sgdisk -i " + std::to_string(c.number) + " " + image.Path());
        EXPECT_THAT(info, HasSubstr("Partition unique GUID: " + guidText(uniqueGuidOf(entry)) + "\n"))
            << info;
    }
    EXPECT_TRUE(pm.GetGptRecord(3, 127).IsEfiSysPartition());
    for (unsigned slot : {1u, 3u, 126u}) {
        EXPECT_FALSE(pm.IsPartitionPresent(3, slot)) << slot;
    }
}

TEST_F(ToolImages, AnAppleMapGivesItsEntriesByBlock) {
    REQUIRE_TOOL("parted", "parted");
    hosttables::ImageFile image(40960);
    tool("parted -s " + image.Path() +
         " mklabel mac mkpart alpha hfs+ 1MiB 5MiB mkpart beta ext2 6MiB 10MiB");
    hosttables::Sector const block0 = image.Read(0);
    EXPECT_TRUE(hosttables::ViewOf<AppleDeviceDescriptor>(block0).IsFormatted());
    ApmRecord const first = hosttables::ViewOf<ApmRecord>(image.Read(1));

    hosttables::LoadLunTables(pm, 7, image.Source());
    ASSERT_EQ(pm.GetPartitionScheme(7), PartitionScheme_Apm);
    EXPECT_TRUE(pm.GetApmRecord(7, 0).HasApmFormat());
    EXPECT_EQ(pm.GetNumPartitions(7), first.GetNumBlocksInMap());
    EXPECT_EQ(pm.GetNumBlocksInApm(7), first.GetNumBlocksInPartition());
    EXPECT_GE(pm.GetNumPartitions(7), 3u);
    EXPECT_TRUE(pm.IsPartitionPresent(7, 1));
    EXPECT_EQ(pm.GetFirstBlockOfPartition(7, 1), 2048u);
    EXPECT_EQ(pm.GetNumBlocksInPartition(7, 1), 8192u);
    EXPECT_TRUE(pm.GetApmRecord(7, 1).HasHfsFormat());
    EXPECT_TRUE(pm.IsPartitionPresent(7, 2));
    EXPECT_EQ(pm.GetFirstBlockOfPartition(7, 2), 12288u);
    EXPECT_EQ(pm.GetApmRecord(7, 2).GetPartitionType(), PartitionType_Other);
}
