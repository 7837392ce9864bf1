// Seeded mutations of the host structures the monitor parses after block 0: GPT headers and entry
// blocks, Apple map entries, extended boot records, FAT32 and NTFS boot sectors, HFS+ volume
// headers and ext2 superblocks, each written over its watched block. Whatever the bytes, nothing
// asserts, every walk ends, every partition the model holds lies inside the LUN, and no range
// handed to the scavenger overlaps a partition the model still holds.
#include <gmock/gmock.h>

#include <random>

#include "hostfs/GuidPartitionTable.h"
#include "support/MonitorFixture.h"

using namespace monitortest;

namespace {

void putBe(std::vector<uint8_t>& s, size_t at, size_t width, uint64_t value) {
    for (size_t i = 0; i < width; ++i) {
        s[at + i] = uint8_t(value >> (8 * (width - 1 - i)));
    }
}
void putLe(std::vector<uint8_t>& s, size_t at, size_t width, uint64_t value) {
    for (size_t i = 0; i < width; ++i) {
        s[at + i] = uint8_t(value >> (8 * i));
    }
}

std::vector<uint8_t> gptHeader() {
    std::vector<uint8_t> entries(32 * 512);
    GptHeader const header(kHighest, entries.data(), entries.size());
    std::vector<uint8_t> block(512);
    std::memcpy(block.data(), &header, sizeof header);
    return block;
}

std::vector<uint8_t> gptEntries() {
    std::vector<uint8_t> block(512);
    GptRecord const entries[] = {GptRecord(GptRecord::EfiSysGuid, 2048, 4095, L"efi"),
                                 GptRecord(GptRecord::CommonDataGuid, 4096, 20479, L"data"),
                                 GptRecord(GptRecord::HfsPlusGuid, 20480, 40959, L"mac")};
    std::memcpy(block.data(), entries, sizeof entries);
    return block;
}

std::vector<uint8_t> apmEntry(char const* type, uint32_t status, uint32_t first, uint32_t count) {
    std::vector<uint8_t> block(512);
    block[0] = 'P';
    block[1] = 'M';
    putBe(block, 4, 4, 4);
    putBe(block, 8, 4, first);
    putBe(block, 12, 4, count);
    std::memcpy(block.data() + 48, type, std::strlen(type));
    putBe(block, 88, 4, status);
    return block;
}

std::vector<uint8_t> fat32Sector() {
    std::vector<uint8_t> s(512);
    std::memcpy(s.data() + 3, "mkfs.fat", 8);
    putLe(s, 11, 2, 512);
    s[13] = 8;
    putLe(s, 14, 2, 32);
    s[16] = 2;
    putLe(s, 36, 4, 100);
    std::memcpy(s.data() + 82, "FAT32   ", 8);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

std::vector<uint8_t> ntfsSector() {
    std::vector<uint8_t> s(512);
    std::memcpy(s.data() + 3, "NTFS    ", 8);
    putLe(s, 11, 2, 512);
    s[13] = 8;
    putLe(s, 40, 8, 20000);
    putLe(s, 48, 8, 4);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

std::vector<uint8_t> hfsHeader() {
    std::vector<uint8_t> s(512);
    s[0] = 'H';
    s[1] = '+';
    putBe(s, 40, 4, 4096);
    putBe(s, 44, 4, 2000);
    putBe(s, 112 + 12, 4, 1);  // allocation file: one block
    putBe(s, 112 + 16, 4, 3);  // extent 0 at block 3
    putBe(s, 112 + 20, 4, 1);
    return s;
}

std::vector<uint8_t> ext2SuperBlock() {
    std::vector<uint8_t> s(512);
    putLe(s, 4, 4, 10000);  // blocks
    putLe(s, 20, 4, 1);     // first data block
    putLe(s, 24, 4, 0);     // 1 KiB blocks
    putLe(s, 32, 4, 8192);  // blocks per group
    putLe(s, 56, 2, 0xEF53);
    return s;
}

}  // namespace

class ParserMutationTest : public MonitorTest {
  protected:
    // Every partition of the model inside the LUN, and no DST range over one.
    void checkModel(int round) {
        std::string const fault = unsoundModel();
        ASSERT_EQ(fault, "") << "round " << round << "\n" << traces;
    }
    // The structure with its first `span` bytes damaged one of four ways (or left as made).
    static std::vector<uint8_t> mutated(std::mt19937& random, std::vector<uint8_t> s, size_t span) {
        switch (random() % 4) {
            case 0:
                for (int flips = 1 + random() % 8; flips > 0; --flips) {
                    s[random() % span] = uint8_t(random());
                }
                break;
            case 1:  // a 32-bit field of the span set to an extreme
            {
                // One draw per statement: the order of a call's arguments is the compiler's.
                size_t const at = (random() % (span / 4)) * 4;
                putLe(s, at, 4, random() % 2 ? 0xFFFFFFFFu : random());
            } break;
            case 2:
                s.assign(s.size(), random() % 2 ? 0 : uint8_t(random()));
                break;
            default:
                break;  // as made
        }
        return s;
    }
    // The start of a random watched record of the role, or none.
    std::optional<uint64_t> someRecord(std::mt19937& random, FltRecord::Role role) {
        std::vector<uint64_t> starts;
        for (auto const& r : watched()) {
            if (r[2] == role) {
                starts.push_back(r[0]);
            }
        }
        if (starts.empty()) {
            return std::nullopt;
        }
        return starts[random() % starts.size()];
    }
};

TEST_F(ParserMutationTest, SeededMutationsOfEveryParsedStructureKeepTheModelSound) {
    std::mt19937 random(54);
    auto const mutate = [&](std::vector<uint8_t> s, size_t span) {
        return mutated(random, std::move(s), span);
    };
    for (int round = 0; round < 2000; ++round) {
        switch (random() % 8) {
            case 0:
                write(1, mutate(gptHeader(), 96));
                break;
            case 1: {
                std::vector<uint8_t> bytes = gptHeader();
                std::vector<uint8_t> const entries = mutate(gptEntries(), 512);
                bytes.insert(bytes.end(), entries.begin(), entries.end());
                uint64_t const lba = 1 + random() % 2;
                write(lba, random() % 2 ? entries : bytes);
                break;
            }
            case 2: {
                std::vector<uint8_t> map = apmEntry("Apple_partition_map", 3, 1, 63);
                std::vector<uint8_t> hfs = mutate(apmEntry("Apple_HFS", 0x7F, 2048, 30000), 96);
                std::vector<uint8_t> spare = mutate(apmEntry("Apple_HFS", 0x7F, 40000, 10000), 96);
                map.insert(map.end(), hfs.begin(), hfs.end());
                map.insert(map.end(), spare.begin(), spare.end());
                uint64_t const lba = 1 + random() % 3;
                write(lba, std::vector<uint8_t>(map.begin() + long((lba - 1) * 512), map.end()));
                break;
            }
            case 3: {
                writeMbr({{0x83, 2048, 4096}, {0x05, 8000, 40000}});
                std::vector<uint8_t> const ebr =
                    mutate(mbrSector({{0x07, 100, 1000}, {0x05, 6000, 2000}}), 512);
                write(someRecord(random, FltRecord::LogPartitionHeaderRole).value_or(8000), ebr);
                break;
            }
            case 4:
            case 5:
                if (auto at = someRecord(random, FltRecord::PartitionBootSectorRole)) {
                    write(*at, mutate(random() % 2 ? fat32Sector() : ntfsSector(), 96));
                }
                break;
            case 6:
                if (auto at = someRecord(random, FltRecord::VolumeHeaderRole)) {
                    write(*at, mutate(random() % 2 ? hfsHeader() : ext2SuperBlock(), 208));
                }
                break;
            default:
                if (random() % 3 == 0) {
                    write(0, std::vector<uint8_t>(512));  // back to no scheme
                } else {
                    writeMbr({{0x07, 2048, 60000}, {0x83, 70000, 60000}});
                }
                break;
        }
        checkModel(round);
        if (HasFatalFailure()) {
            return;
        }
    }
}

// A logical drive whose header moves it to a later start that is not the next drive's: the model
// lets go of the old place and takes the new one, so the scavenger is never handed a live drive.
TEST_F(ParserMutationTest, ALogicalDriveMovedUpByItsHeaderMovesInTheModel) {
    writeMbr({{0x83, 2048, 4096}, {0x05, 8000, 40000}});
    write(8000, mbrSector({{0x07, 100, 1000}, {0x05, 6000, 2000}}));
    ASSERT_EQ(pm.GetFirstBlockOfPartition(0, 1), 8100u);
    uint64_t const oldStart = am->GetAdjustedLba(0, 8100);
    write(8000, mbrSector({{0x07, 20000, 1000}, {0x05, 6000, 2000}}));
    EXPECT_EQ(pm.GetFirstBlockOfPartition(0, 1), 28000u);
    EXPECT_EQ(dstOverlappingAPartition(), "") << traces;
    std::vector<Range> const space = dst();
    EXPECT_TRUE(std::any_of(space.begin(), space.end(), [&](Range const& r) {
        return r.start <= oldStart && oldStart < r.start + r.numBlocks;
    })) << "the old place is handed to the scavenger";
}

// The same structures found on the LUN at a pack load instead of written through the monitor: the
// load reads the host's tables and volumes from the LUN, whatever the bytes, and each load ends
// with a sound model (an Apple map's count of 0 or 2^32 - 1 included).
TEST_F(ParserMutationTest, SeededMutationsFoundAtPackLoadKeepTheModelSound) {
    std::mt19937 random(55);
    auto const mutate = [&](std::vector<uint8_t> s, size_t span) {
        return mutated(random, std::move(s), span);
    };
    auto const put = [](uint64_t lba, std::vector<uint8_t> bytes) {
        DataBuffer buffer{uint32_t(bytes.size()), bytes.data()};
        ASSERT_EQ(LuAccessor(0).Write(buffer, lba), StatusCode::Success);
    };
    int withPartitions = 0;
    for (int round = 0; round < 300; ++round) {
        put(0, std::vector<uint8_t>(64 * 512));  // the map area cleared
        switch (random() % 5) {
            case 0:
                put(0, mutate(mbrSector({{0x83, 2048, 4096}, {0x05, 8000, 40000}}), 512));
                put(8000, mutate(mbrSector({{0x07, 100, 1000}, {0x05, 6000, 2000}}), 512));
                put(14000, mutate(mbrSector({{0x07, 100, 1000}, {0x05, 8000, 2000}}), 512));
                break;
            case 1:
                put(1, mutate(gptHeader(), 96));
                put(2, mutate(gptEntries(), 512));
                break;
            case 2:
                put(1, mutate(apmEntry("Apple_partition_map", 3, 1, 63), 96));
                put(2, mutate(apmEntry("Apple_HFS", 0x7F, 2048, 30000), 96));
                put(3, mutate(apmEntry("Apple_HFS", 0x7F, 40000, 10000), 96));
                break;
            default:
                put(0, mbrSector({{0x07, 2048, 60000}, {0x83, 70000, 60000}}));
                put(2048, mutate(random() % 2 ? fat32Sector() : ntfsSector(), 96));
                put(70002, mutate(random() % 2 ? hfsHeader() : ext2SuperBlock(), 208));
                break;
        }
        testing::internal::CaptureStdout();
        (void)monitor->LoadDiskPack();
        traces = unstamped(testing::internal::GetCapturedStdout());
        EXPECT_FALSE(monitor->packLoadInProgress()) << round;
        withPartitions += pm.GetNumPartitions(0) != 0 ? 1 : 0;
        checkModel(round);
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_GT(withPartitions, 100) << "most layouts survive their damage and are loaded";
}
