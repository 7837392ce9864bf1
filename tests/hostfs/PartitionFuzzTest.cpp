// Seeded random mutations of host partition tables, fed to the partition manager as the host-write
// monitor will feed them: at a load, then block by block as the host rewrites them. Whatever the
// host wrote, nothing asserts, the sanitizers stay quiet, and every start and length the neutral
// queries answer lies inside the LUN.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "HostTables.h"
#include "cat/ClusterScavengerTraces.h"
#include "hostfs/PartitionManager.h"
#include "support/Helpers.h"
#include "util/DrivePackInfo.h"

using hosttables::MakeMptRecord;
using hosttables::MemoryImage;
using hosttables::PutBe;
using hosttables::PutLe;
using hosttables::PutMptRecord;
using hosttables::Sector;
using hosttables::ViewOf;

namespace {

constexpr uint64_t kHighestLba = 0x7FFFFF77;  // a 1 TiB LUN
// Each round checks once after the load and once after each of the 6 writes, 7 times 1500 or 10500
// checks in all.
constexpr int kRounds = 1500;
constexpr int kWritesPerRound = 6;
constexpr int kGuidTexts = 20000;

// Where a seed's table blocks lie, and the fields worth hitting in them: {offset, width, big-endian}.
struct Field {
    size_t offset;
    size_t width;
    bool bigEndian;
};

// A valid image to start from, the blocks a mutation may pick and the fields it may hit. One field
// list serves every block of the seed, so an offset meant for one block may also strike another.
struct Seed {
    MemoryImage image;
    std::vector<uint64_t> tableBlocks;
    std::vector<Field> fields;
};

std::vector<Field> mbrFields() {
    std::vector<Field> fields;
    for (size_t slot = 0; slot < 4; ++slot) {
        // Entries of 16 bytes start at 446; in each, byte 4 is the system id, 8 the first block
        // and 12 the count, so slot 1 has its id at 466.
        size_t const at = 446 + 16 * slot;
        fields.insert(fields.end(), {{at + 4, 1, false}, {at + 8, 4, false}, {at + 12, 4, false}});
    }
    fields.push_back({510, 2, false});
    return fields;
}

Seed mbrSeed() {
    Seed seed;
    Sector mbr{};
    PutMptRecord(mbr, 0, MakeMptRecord(0x07, 2048, 4096));
    PutMptRecord(mbr, 1, MakeMptRecord(0x05, 8192, 40960));
    PutMptRecord(mbr, 2, MakeMptRecord(0x83, 51200, 2048));
    seed.image.Write(0, mbr.data());
    // Three extended boot records, each linking to the next from the extended partition's start.
    uint32_t const links[] = {0, 6144, 10240};
    // With the extended partition at 8192 the records lie at 8192, 14336 and 18432. Each logical
    // partition starts 2048 past its record, so the second covers 16384 to 18431 and ends just
    // before the third record.
    for (int k = 0; k < 3; ++k) {
        Sector ebr{};
        PutMptRecord(ebr, 0, MakeMptRecord(k == 2 ? 0x0B : 0x83, 2048, 2048));
        if (k < 2) {
            PutMptRecord(ebr, 1, MakeMptRecord(0x05, links[k + 1], 4096));
        }
        seed.image.Write(8192 + links[k], ebr.data());
        seed.tableBlocks.push_back(8192 + links[k]);
    }
    seed.tableBlocks.push_back(0);
    seed.fields = mbrFields();
    return seed;
}

Seed gptSeed() {
    Seed seed;
    Sector mbr{};
    PutMptRecord(mbr, 0, MakeMptRecord(0xEE, 1, 0xFFFFFFFF));
    seed.image.Write(0, mbr.data());
    std::vector<uint8_t> entries(128 * 128);
    struct Entry {
        unsigned slot;
        Guid const& type;
        uint64_t first, last;
    } const layout[] = {{0, GptRecord::CommonDataGuid, 2048, 4095},
                        {1, GptRecord::HfsPlusGuid, 4096, 8191},
                        {5, GptRecord::EfiSysGuid, 10000, 20000},
                        {127, GptRecord::CommonDataGuid, 30000, kHighestLba - 33}};
    for (Entry const& e : layout) {
        GptRecord const record(e.type, e.first, e.last, L"fuzz");
        EXPECT_EQ(record.BuildGuidSector(entries.data() + 128 * e.slot, 128), StatusCode::Success);
    }
    // Built only once the entries are complete, since a GPT header holds a checksum over them.
    GptHeader const header(kHighestLba, entries.data(), entries.size());
    seed.image.Write(1, &header);
    seed.image.Write(2, entries.data(), entries.size());
    for (uint64_t lba = 1; lba <= 33; ++lba) {
        seed.tableBlocks.push_back(lba);
    }
    // Header fields first, then for each of the four 128-byte entries in a block the two halves of
    // the type GUID, the first block at 32 and the last at 40.
    seed.fields = {{24, 8, false}, {32, 8, false}, {72, 8, false}, {80, 4, false}, {84, 4, false}};
    for (size_t entry = 0; entry < 4; ++entry) {
        size_t const at = 128 * entry;
        seed.fields.insert(seed.fields.end(),
                           {{at, 8, false}, {at + 8, 8, false}, {at + 32, 8, false}, {at + 40, 8, false}});
    }
    return seed;
}

Seed apmSeed() {
    Seed seed;
    Sector block0{};
    block0[0] = 'E';
    block0[1] = 'R';
    seed.image.Write(0, block0.data());
    struct Entry {
        char const* type;
        uint32_t first, count, status;
    } const layout[] = {{"Apple_partition_map", 1, 63, 0},
                        {"Apple_HFS", 64, 100000, 0x7F},
                        {"Apple_Free", 100064, 1000, 0},
                        {"Apple_UNIX_SVR2", 101064, 50000, 0x33}};
    uint64_t lba = 1;
    for (Entry const& e : layout) {
        Sector entry{};
        entry[0] = 'P';
        entry[1] = 'M';
        // Every map entry repeats the size of the map in entries, here 4, and Apple maps store
        // their numbers big-endian.
        PutBe(entry.data() + 4, 4, std::size(layout));
        PutBe(entry.data() + 8, 4, e.first);
        PutBe(entry.data() + 12, 4, e.count);
        std::memcpy(entry.data() + 48, e.type, std::strlen(e.type));
        PutBe(entry.data() + 88, 4, e.status);
        seed.image.Write(lba, entry.data());
        seed.tableBlocks.push_back(lba++);
    }
    // These two blocks are empty in the seed: the one after the last entry, and the last that
    // WriteMapBlock handles. Mutating them writes past the end of the map.
    seed.tableBlocks.push_back(5);
    seed.tableBlocks.push_back(63);
    seed.fields = {{0, 2, true}, {4, 4, true}, {8, 4, true}, {12, 4, true}, {48, 4, true}, {88, 4, true}};
    return seed;
}

// The text form, checked independently of the parser: 8-4-4-4-12 hexadecimal digits.
bool isFiveGroupText(std::string const& text) {
    if (text.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        bool const dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// The choices and the values come from one generator with a fixed seed, so a failing round comes
// back on the next run; adding or dropping a draw changes all that follow.
class Mutator {
  public:
    explicit Mutator(uint64_t seed) : mRng(seed) {}

    // bound must be at least 1: for 0, bound - 1 would wrap and the result could be any 64-bit
    // number.
    uint64_t Below(uint64_t bound) { return std::uniform_int_distribution<uint64_t>(0, bound - 1)(mRng); }
    bool Coin() { return Below(2) == 0; }

    // Values at the edges of what the fields hold and of the LUN.
    uint64_t Interesting() {
        static uint64_t const values[] = {
            0,          1,    2,  3,   0x05, 0x0F,       0x7F,       0xEE,        33,
            34,         63,   64, 127, 128,  0xFFFFFFFF, 0x80000000, kHighestLba, kHighestLba + 1,
            1ull << 32, ~0ull};
        return Coin() ? values[Below(std::size(values))] : mRng();
    }

    void Mutate(Sector& sector, std::vector<Field> const& fields) {
        for (uint64_t n = 1 + Below(3); n > 0; --n) {
            if (Below(4) == 0) {
                // Flips with 1 to 255, never 0, so the byte surely changes.
                sector[Below(512)] ^= uint8_t(1 + Below(255));
                continue;
            }
            Field const& field = fields[Below(fields.size())];
            uint64_t const value = Interesting();
            if (field.bigEndian) {
                PutBe(sector.data() + field.offset, field.width, value);
            } else {
                PutLe(sector.data() + field.offset, field.width, value);
            }
        }
    }

    // The text with characters replaced, dropped, added or cut.
    std::string MutateText(std::string text) {
        static char const alphabet[] = "0123456789abcdefABCDEF-Gg x";
        // One text in three has no change at all. The empty check matters because Below must not
        // be given 0.
        for (uint64_t n = Below(3); n > 0 && !text.empty(); --n) {
            size_t const at = Below(text.size());
            switch (Below(4)) {
                case 0:
                    // The 1 taken off leaves out the string's closing zero, which would otherwise
                    // cut the text short for the parser.
                    text[at] = alphabet[Below(sizeof alphabet - 1)];
                    break;
                case 1:
                    text.erase(at, 1);
                    break;
                case 2:
                    text.insert(at, 1, alphabet[Below(sizeof alphabet - 1)]);
                    break;
                default:
                    text.resize(at);
                    break;
            }
        }
        return text;
    }

  private:
    std::mt19937_64 mRng;
};

}  // namespace

// The partition manager is a single instance shared by the whole process, so LoadDiskPack runs
// both before and after a test to keep one test's tables from reaching another.
class PartitionFuzz : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        hosttables::SetHighestLba(kHighestLba);
        ASSERT_EQ(pm.LoadDiskPack(), StatusCode::Success);
    }
    void TearDown() override {
        // Tracing comes back on here, not in the test, so that a failed assertion which leaves the
        // test early cannot keep it off.
        csTraceAllError.SetTracing(true);
        EXPECT_EQ(pm.LoadDiskPack(), StatusCode::Success);
        SystemDrivePackInfo.UnsetMaxLBA();
        BoxTest::TearDown();
    }

    void RemoveTable(unsigned long lun) {
        switch (pm.GetPartitionScheme(lun)) {
            case PartitionScheme_Mpt:
                pm.RemoveMpt(lun);
                break;
            case PartitionScheme_Gpt:
                pm.RemoveGpt(lun);
                break;
            case PartitionScheme_Apm:
                pm.RemoveApm(lun);
                break;
            default:
                break;
        }
    }

    // The host rewrote block 0.
    void WriteBlock0(unsigned long lun, Sector const& sector) {
        MasterBootRecord const mbr = ViewOf<MasterBootRecord>(sector);
        // Only a formatted table with at least one entry counts, and a sector with a GPT entry is
        // no MBR table here, so it ends one the LUN had.
        bool const table = mbr.IsFormatted() && mbr.GetNumPartitions() != 0 && !mbr.HasGptPartition();
        if (pm.GetPartitionScheme(lun) != PartitionScheme_Mpt) {
            if (table) {
                RemoveTable(lun);
                // The source answers zeros for blocks other than 0, so the load finds no extended
                // boot records; those come later through WriteLogicalTable.
                hosttables::LoadLunTables(pm, lun,
                                          [&](uint64_t lba) { return lba == 0 ? sector : Sector{}; });
            }
            return;
        }
        if (!table) {
            pm.RemoveMpt(lun);
            return;
        }
        // Replaces the stored table only; the loop then takes the changes to the primary records
        // one by one.
        pm.UpdateMpt(lun, mbr.GetMpt());
        for (unsigned n = 0; n < 4; ++n) {
            MptRecord const& entry = mbr.GetMptRecord(n);
            // Read afresh in each turn, since a removal or addition changes the count.
            if (n < pm.GetNumMptPriPartitions(lun)) {
                if (!entry.IsInUse()) {
                    pm.RemovePriMptRecord(lun, n);
                } else if (pm.GetPriMptRecord(lun, n) != entry) {
                    // The comparison looks at id, start and count, so a change of the boot flag
                    // alone causes no update.
                    pm.UpdatePriMptRecord(lun, n, entry);
                }
            } else if (entry.IsInUse()) {
                pm.AddPriMptRecord(lun, n, entry);
            }
        }
    }

    // The host rewrote an extended boot record: the chain's table `mptNum` is added, changed or
    // dropped, whether or not the chain holds it.
    void WriteLogicalTable(unsigned long lun, Sector const& sector, Mutator& random) {
        if (pm.GetPartitionScheme(lun) != PartitionScheme_Mpt) {
            return;
        }
        Mpt const mpt = ViewOf<MasterBootRecord>(sector).GetMpt();
        // Goes one past what an addition accepts: with 3 tables the number is 0 to 4, an addition
        // is refused at 4, an update or removal at 3 and 4.
        unsigned const mptNum = unsigned(random.Below(pm.GetNumLogMpts(lun) + 2));
        switch (random.Below(3)) {
            case 0:
                pm.AddLogMpt(lun, mpt, mptNum);
                break;
            case 1:
                pm.UpdateLogMpt(lun, mpt, mptNum);
                break;
            default:
                pm.RemoveLogMpt(lun, mptNum);
                break;
        }
    }

    // The host rewrote a block of 1 to 63 (an Apple map entry, the GPT header or entries).
    void WriteMapBlock(unsigned long lun, uint64_t lba, Sector const& sector, Mutator& random) {
        PartitionScheme const scheme = pm.GetPartitionScheme(lun);
        ApmRecord const apm = ViewOf<ApmRecord>(sector);
        // Block 1 may hold the first Apple map entry or the GPT header. A block that is neither
        // ends a GPT or Apple table but leaves an MBR table alone; a valid one of another scheme
        // replaces whatever table the LUN had.
        if (lba == 1) {
            GptHeader const header = ViewOf<GptHeader>(sector);
            if (apm.IsFormatted() && scheme == PartitionScheme_Apm) {
                WriteApmEntry(lun, 0, apm);
            } else if (apm.IsFormatted()) {
                RemoveTable(lun);
                pm.AddApm(lun, 0, apm);
            } else if (header.IsFormatted() && scheme == PartitionScheme_Gpt) {
                pm.UpdateGptHeader(lun, header);
            } else if (header.IsFormatted()) {
                RemoveTable(lun);
                pm.AddGpt(lun, header);
            } else if (scheme == PartitionScheme_Gpt || scheme == PartitionScheme_Apm) {
                RemoveTable(lun);
            }
            return;
        }
        if (scheme == PartitionScheme_Apm) {
            WriteApmEntry(lun, ApmRecord::GetPartitionNum(lba), apm);
        } else if (scheme == PartitionScheme_Gpt && lba <= 33) {
            WriteGptEntries(lun, lba, sector, random);
        } else if (scheme == PartitionScheme_NoScheme && lba == 2) {
            // The first GPT entries arrived before their header, so the table is begun from the
            // entry in slot 0 if it is in use.
            GptRecord first;
            std::memcpy(static_cast<void*>(&first), sector.data(), sizeof first);
            if (!first.IsNullPartition()) {
                pm.AddGpt(lun, first);
            }
        }
    }

    void WriteApmEntry(unsigned long lun, unsigned partition, ApmRecord const& entry) {
        bool const held = pm.IsApmRecordPresent(lun, partition);
        // Removing from an empty slot is fatal, hence the check. A removal moves the later entries
        // down and an addition moves them up again, so a rewritten entry ends in its slot, while a
        // lost one leaves the rest one lower.
        if (held) {
            pm.RemoveApmRecord(lun, partition);
        }
        if (entry.IsFormatted()) {
            pm.AddApmRecord(lun, partition, entry);
        }
    }

    void WriteGptEntries(unsigned long lun, uint64_t lba, Sector const& sector, Mutator& random) {
        for (unsigned index = 0; index < 4; ++index) {
            unsigned const partition = GptHeader::GetPartitionNum(lba, index);
            GptRecord entry;
            std::memcpy(static_cast<void*>(&entry), sector.data() + 128 * index, sizeof entry);
            bool const held = pm.IsPartitionPresent(lun, partition);
            if (entry.IsNullPartition()) {
                if (held) {
                    // Tries both ways of removal: leaving the slot empty or moving the later
                    // entries down.
                    pm.RemoveGptRecord(lun, partition, random.Coin());
                }
            } else if (!held) {
                pm.AddGptRecord(lun, partition, entry);
            } else if (!(pm.GetGptRecord(lun, partition) == entry)) {
                pm.UpdateGptRecord(lun, partition, entry);
            }
        }
    }

    // Every answer of the neutral queries lies inside the LUN; a failure names the round.
    void CheckInsideTheLun(unsigned long lun, int round) {
        // The assertions only leave this method, so the caller wraps it in ASSERT_NO_FATAL_FAILURE
        // to stop the test too.
        unsigned const count = pm.GetNumPartitions(lun);
        PartitionScheme const scheme = pm.GetPartitionScheme(lun);
        if (scheme == PartitionScheme_Gpt) {
            ASSERT_EQ(count, 128u) << "round " << round;
        }
        if (scheme == PartitionScheme_Apm) {
            ASSERT_LE(count, 63u) << "round " << round;
        }
        for (unsigned p = 0; p < count; ++p) {
            bool const present = pm.IsPartitionPresent(lun, p);
            uint64_t const first = pm.GetFirstBlockOfPartition(lun, p);
            uint64_t const blocks = pm.GetNumBlocksInPartition(lun, p);
            ASSERT_LE(first, kHighestLba) << "round " << round << " partition " << p;
            // Relies on the check before it: with first beyond the LUN the subtraction would wrap.
            // A partition starting at the highest block may have one block at most.
            ASSERT_LE(blocks, kHighestLba - first + 1) << "round " << round << " partition " << p;
            // An Apple slot answers its start and length whenever it is taken, so only the other
            // schemes must answer 0 for a partition that is not present.
            if (!present && scheme != PartitionScheme_Apm) {
                ASSERT_EQ(first + blocks, 0u) << "round " << round << " partition " << p;
            }
        }
    }

    PartitionManager& pm = PartitionManager::GetInstance();
};

TEST_F(PartitionFuzz, MutatedTablesStayInsideTheLunAndNeverAssert) {
    Seed const seeds[] = {mbrSeed(), gptSeed(), apmSeed()};
    Mutator random(41);
    csTraceAllError.SetTracing(false);  // the refusals' lines
    for (int round = 0; round < kRounds; ++round) {
        Seed const& seed = seeds[random.Below(std::size(seeds))];
        // A copy, so the mutations pile up within a round and the seed stays valid for later ones.
        MemoryImage image = seed.image;
        for (uint64_t n = random.Below(4); n > 0; --n) {
            uint64_t const lba = seed.tableBlocks[random.Below(seed.tableBlocks.size())];
            Sector sector = image.Read(lba);
            random.Mutate(sector, seed.fields);
            image.Write(lba, sector.data());
        }
        unsigned long const lun = random.Below(16);
        // One round in eight reloads the whole pack; in the others the remaining LUNs keep the
        // tables of earlier rounds.
        if (random.Below(8) == 0) {
            ASSERT_EQ(pm.LoadDiskPack(), StatusCode::Success);
        } else {
            RemoveTable(lun);
        }
        hosttables::LoadLunTables(pm, lun, image.Source());
        ASSERT_NO_FATAL_FAILURE(CheckInsideTheLun(lun, round));

        for (int write = 0; write < kWritesPerRound; ++write) {
            uint64_t const lba = seed.tableBlocks[random.Below(seed.tableBlocks.size())];
            Sector sector = image.Read(lba);
            random.Mutate(sector, seed.fields);
            image.Write(lba, sector.data());
            // The block number tells what was rewritten. Of the seeds only the MBR one has table
            // blocks from 64 up, its extended boot records.
            if (lba == 0) {
                WriteBlock0(lun, sector);
            } else if (lba < 64) {
                WriteMapBlock(lun, lba, sector, random);
            } else {
                WriteLogicalTable(lun, sector, random);
            }
            ASSERT_NO_FATAL_FAILURE(CheckInsideTheLun(lun, round));
        }
        // Prints the partitions into a stream that is thrown away; the printing just has to
        // survive.
        if (round % 16 == 0) {
            std::ostringstream sink;
            DisplayPartitions(sink);
        }
    }
}

TEST(GuidTextFuzz, MutatedTextsParseOnlyInTheFiveGroupForm) {
    char const* const bases[] = {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B",
                                 "48465300-0000-11aa-AA11-00306543ECAC",
                                 "00000000-0000-0000-0000-000000000000"};
    Mutator random(4141);
    int parsed = 0;
    for (int i = 0; i < kGuidTexts; ++i) {
        std::string const text = random.MutateText(bases[random.Below(std::size(bases))]);
        // An exact-size heap copy, so that a read past its zero is a sanitizer report.
        std::unique_ptr<char[]> copy(new char[text.size() + 1]);
        std::memcpy(copy.get(), text.c_str(), text.size() + 1);
        Guid const guid(copy.get());
        std::ostringstream printed;
        printed << guid;
        if (isFiveGroupText(text)) {
            // The printed form is lower-case whatever the input, so the text is lowered before
            // comparing.
            std::string lower = text;
            for (char& c : lower) {
                c = char(std::tolower(static_cast<unsigned char>(c)));
            }
            ASSERT_EQ(printed.str(), lower) << text;
            ++parsed;
        } else {
            ASSERT_TRUE(guid.IsNull()) << '"' << text << '"';
        }
    }
    // About a third of the texts are left unchanged, some 6600, well over the 2000 asked for;
    // without this the test could pass with nothing parsed.
    EXPECT_GT(parsed, kGuidTexts / 10) << "the mutations leave enough texts well formed";
}
