// The monitor's pack load: LUN 0's picture rebuilt from the blocks the LUN holds (through the LUN
// accessor, as a restart finds them), the stored AST, DST and alignment tables reconciled with it,
// and the model a LUN resize leaves. Tables and volumes made by the host tools are first written
// through the runtime path, so a reload must find exactly what the parsers built.
#include <gmock/gmock.h>

#include <algorithm>
#include <random>

#include "cat/CATManager.h"
#include "hostfs/FilesystemManager.h"
#include "snoop/ClusterScavenger.h"
#include "snoop/SharedStructuresHold.h"
#include "support/MonitorFixture.h"
#include "support/ToolImage.h"

using namespace monitortest;
using testing::HasSubstr;
using testing::Not;

class HostModelLoadTest : public MonitorTest {
  protected:
    // Blocks the LUN holds, written without the monitor seeing them (while the array was off).
    void offline(uint64_t lba, std::vector<uint8_t> bytes, unsigned long lun = 0) {
        DataBuffer buffer{uint32_t(bytes.size()), bytes.data()};
        ASSERT_EQ(LuAccessor(lun).Write(buffer, lba), StatusCode::Success);
    }
    // The monitor's load as the pack load runs it; its verbose traces kept in `traces`.
    StatusCode reload() {
        csTraceVrblFlow.SetTracing(true);
        csTraceVrbmFlow.SetTracing(true);
        testing::internal::CaptureStdout();
        StatusCode const status = monitor->LoadDiskPack();
        traces = unstamped(testing::internal::GetCapturedStdout());
        csTraceVrblFlow.SetTracing(false);
        csTraceVrbmFlow.SetTracing(false);
        return status;
    }
    // Everything the model holds for the LUNs: partition tables, volumes, LUN 0's locator table,
    // bitmaps and AST.
    std::string model() {
        std::ostringstream out;
        pm.Dump(out);
        fsm.Dump(out);
        flts.LockShared();
        out << flts.GetFlt(0);
        flts.LockRelease();
        DisplayAbubDiagnostics(out);
        ast->Dump(out);
        return out.str();
    }
    // LUN 0's AST ranges ("lba S num blocks N" lines after its heading).
    std::vector<Range> astRanges() {
        std::ostringstream out;
        ast->Dump(out);
        std::string const text = out.str();
        size_t const from = text.find("AST for LUN 0\n");
        if (from == std::string::npos) {
            return {};
        }
        size_t const to = text.find("AST for LUN", from + 1);
        return rangesIn(text.substr(from, to == std::string::npos ? std::string::npos : to - from)
                            .substr(std::string("AST for LUN 0\n").size()));
    }
    // The tool's changed blocks through the runtime path, the first 16 last (the tools' own
    // order: the tables and boot sectors after what they describe). In a partition those are
    // written one by one, highest first, so each volume header finds on the LUN what it points at.
    void replay(ToolImage& image, uint64_t at) {
        std::vector<BlockRun> runs = image.Changes();
        std::stable_partition(runs.begin(), runs.end(), [](BlockRun const& r) { return r.lba >= 16; });
        for (BlockRun const& run : runs) {
            if (at == 0 || run.lba >= 16) {
                land(at + run.lba, run.bytes);
                continue;
            }
            for (size_t b = run.bytes.size() / 512; b-- > 0;) {
                land(at + run.lba + b, std::vector<uint8_t>(run.bytes.begin() + long(b * 512),
                                                            run.bytes.begin() + long(b * 512 + 512)));
            }
        }
        written = runs;
    }
    // Every block written reads back as written.
    void expectReadsEqual(uint64_t at) {
        for (BlockRun const& run : written) {
            for (size_t b = 0; b < run.bytes.size() / 512; ++b) {
                std::vector<uint8_t> const want(run.bytes.begin() + long(b * 512),
                                                run.bytes.begin() + long(b * 512 + 512));
                ASSERT_EQ(landed(at + run.lba + b), want) << "host LBA " << at + run.lba + b;
            }
        }
    }
    // Reloads and expects the same model, "found" where the parsers said "created".
    void expectSameModelAfterReload() {
        std::string const before = model();
        std::string const created = events();
        ASSERT_EQ(reload(), StatusCode::Success) << traces;
        EXPECT_EQ(model(), before);
        for (char const* kind : {"NTFS", "FAT32", "Ext2/3", "HFS+"}) {
            std::string const was = std::string("CS: ") + kind + " volume created";
            std::string const now = std::string("CS: ") + kind + " volume found";
            EXPECT_EQ(count(events(), now), count(created, was)) << kind;
        }
    }

    FilesystemManager& fsm = FilesystemManager::GetInstance();
    std::vector<BlockRun> written;
};

TEST_F(HostModelLoadTest, ANeverUsedLunGetsTheDefaultsAndAnEmptyLunStillSynchronises) {
    ASSERT_EQ(reload(), StatusCode::Success);
    EXPECT_THAT(traces, HasSubstr("LoadNullLun lun 9 ")) << "LUN 9 was never used";
    flts.LockShared();
    std::ostringstream table;
    table << flts.GetFlt(9);
    flts.LockRelease();
    EXPECT_EQ(count(table.str(), "Role\n"), 2u) << table.str();
    EXPECT_TRUE(dsts->DeallocatedSpaceTableIsEmpty(9));

    // Zeros at blocks 0 and 1: no scheme; a stored AST range nothing confirms is swept to the DST.
    {
        IOTracker iot(IOTracker::ReadWrite);
        ast->LockExtending(iot);
        ASSERT_EQ(ast->AddRange(0, 5000, 100, iot), StatusCode::Success);
        ast->LockReleaseExtending();
        (void)iot.commit();
    }
    ASSERT_EQ(reload(), StatusCode::Success);
    EXPECT_EQ(pm.GetPartitionScheme(0), PartitionScheme_NoScheme);
    EXPECT_TRUE(watched().empty());
    EXPECT_TRUE(astRanges().empty());
    EXPECT_EQ(dst(), (std::vector<Range>{{5000, 100}}));
}

// A partition the load finds in a table with no volume in it: the watched blocks by type, the
// alignment range whatever the type.
TEST_F(HostModelLoadTest, APartitionIsAnnouncedWatchedByTypeAndAlwaysAligned) {
    struct Case {
        uint8_t sysId;
        size_t watchedRecords;
    } const cases[] = {{0x07, 2}, {0x42, 0}};
    for (Case const& c : cases) {
        offline(0, mbrSector({{c.sysId, 63, 1000}}));
        ASSERT_EQ(reload(), StatusCode::Success);
        EXPECT_EQ(watched().size(), c.watchedRecords) << unsigned(c.sysId);
        if (c.watchedRecords != 0) {
            EXPECT_EQ(watched(),
                      (std::vector<std::vector<uint64_t>>{{63, 0, FltRecord::PartitionBootSectorRole},
                                                          {65, 0, FltRecord::VolumeHeaderRole}}));
        }
        EXPECT_THAT(events(), HasSubstr(" partition found: LUN 0 at LBA 63"));
        EXPECT_EQ(am->GetAdjustedLba(0, 63), 64u) << "the partition has its alignment range";
    }
}

// The AST and DST a load finds against a partition at 63 of 1,000 blocks (internally at 64).
TEST_F(HostModelLoadTest, TheStoredSpaceTablesAreReconciledWithThePartitionsFound) {
    struct Case {
        char const* what;
        std::vector<Range> astBefore, dstBefore, astAfter, dstAfter;
        bool movedLine;  // "found and removed from DST" traced
    } const cases[] = {
        {"an AST range wider than the partition: the outside to the DST",
         {{0, 2000}},
         {},
         {},
         {{0, 64}, {1064, 936}},
         false},
        {"freed space of the partition: back to the AST", {}, {{64, 1000}}, {{64, 1000}}, {}, true},
        {"in both: it stays allocated and leaves the DST",
         {{64, 1000}},
         {{64, 1000}},
         {{64, 1000}},
         {},
         false},
        {"a partition deleted offline: its range to the DST",
         {{64, 1000}, {5000, 100}},
         {},
         {{64, 1000}},
         {{5000, 100}},
         false},
    };
    for (Case const& c : cases) {
        {
            IOTracker iot(IOTracker::ReadWrite);
            ast->LockExtending(iot);
            ast->LockReleaseExtending();  // held until the commit
            (void)ast->ForgetLun(0, iot);
            dsts->GetDeallocatedSpaceTable(0)->Clear(iot);
            for (Range const& r : c.astBefore) {
                ASSERT_EQ(ast->AddRange(0, r.start, r.numBlocks, iot), StatusCode::Success);
            }
            for (Range const& r : c.dstBefore) {
                dsts->GetDeallocatedSpaceTable(0)->AddLbaRange(LbaRange(r.start, r.numBlocks), iot);
            }
            (void)iot.commit();
        }
        offline(0, mbrSector({{0x07, 63, 1000}}));
        ASSERT_EQ(reload(), StatusCode::Success) << c.what;
        EXPECT_EQ(astRanges(), c.astAfter) << c.what;
        EXPECT_EQ(dst(), c.dstAfter) << c.what;
        EXPECT_EQ(count(traces, "found and removed from DST"), c.movedLine ? 1u : 0u) << c.what;
    }
}

TEST_F(HostModelLoadTest, AnSfdiskChainIsFoundAgainWithItsNumbersAndHeaderRanges) {
    KOV_REQUIRE_TOOL("sfdisk", "fdisk");
    ToolImage image(mBox, 81920);
    // Logical drives at 10003, 14001 and 18005, each entry counted from its header (8000 + 2003).
    image.Run(
        "printf 'label: dos\\nunit: sectors\\n\\nstart=2048, size=4096, type=83\\n"
        "start=8000, size=40000, type=5\\nstart=50000, size=2000, type=83\\n"
        "start=10003, size=2000, type=7\\nstart=14001, size=2000, type=83\\n"
        "start=18005, size=2000, type=7\\n' | sfdisk -q --no-reread --no-tell-kernel IMG");
    std::vector<BlockRun> runs = image.Changes();
    std::stable_partition(runs.begin(), runs.end(), [](BlockRun const& r) { return r.lba != 0; });
    for (BlockRun const& run : runs) {
        land(run.lba, run.bytes);
    }
    expectSameModelAfterReload();
    std::vector<std::vector<uint64_t>> headers;
    for (auto const& r : watched()) {
        if (r[2] == FltRecord::LogPartitionHeaderRole) {
            headers.push_back({r[0], r[1]});
        }
    }
    EXPECT_EQ(headers, (std::vector<std::vector<uint64_t>>{{8000, 1}, {14000, 2}, {18004, 3}}));
    for (uint64_t h : {8000u, 14000u, 18004u}) {
        EXPECT_EQ(am->GetAdjustedLba(0, h) % 8, 0u) << "header " << h << " has its alignment range";
    }
    EXPECT_EQ(pm.GetFirstBlockOfPartition(0, 1), 10003u);
    EXPECT_EQ(pm.GetFirstBlockOfPartition(0, 4), 50000u);
    EXPECT_THAT(events(), HasSubstr("CS: MBR partitioning scheme found on LUN 0"));
    EXPECT_EQ(dstOverlappingAPartition(), "");
}

TEST_F(HostModelLoadTest, ToolMadeTablesAndVolumesAreFoundAgainAndReadBackEqual) {
    struct Case {
        char const* tool;
        char const* package;
        uint8_t sysId;  // 0: the command writes the table itself
        char const* command;
        char const* found;
    } const cases[] = {
        {"sgdisk", "gdisk", 0, "sgdisk -n 1:2048:+1M -t 1:ef00 -n 2:0:+8M -t 2:0700 -n 3:0:+8M -t 3:af00 IMG",
         "CS: GPT partitioning scheme found on LUN 0"},
        {"parted", "parted", 0,
         "parted -s IMG mklabel mac mkpart a hfs+ 1MiB 16MiB mkpart b hfs+ 16MiB 40MiB",
         "CS: APM partitioning scheme found on LUN 0"},
        {"mkfs.fat", "dosfstools", 0x0C, "mkfs.fat -F 32 -s 8 IMG",
         "CS: FAT32 volume found: lun 0 lba 0x800"},
        {"mkfs.ext3", "e2fsprogs", 0x83, "mkfs.ext3 -q -F IMG", "CS: Ext2/3 volume found: lun 0 lba 0x800"},
        {"mkntfs", "ntfs-3g", 0x07, "mkntfs -f -F -q -p 2048 IMG", "CS: NTFS volume found: lun 0 lba 0x800"},
    };
    for (Case const& c : cases) {
        if (!kovtest::HaveTool(c.tool)) {
            continue;
        }
        SCOPED_TRACE(c.tool);
        LuAccessor::DropBlocks();  // the accessor holds a few LUNs' worth of blocks only
        land(0, std::vector<uint8_t>(1024));
        ASSERT_EQ(reload(), StatusCode::Success);
        uint64_t const at = c.sysId != 0 ? 2048 : 0;
        if (c.sysId != 0) {
            land(0, mbrSector({{c.sysId, 2048, 131072}}));
        }
        ToolImage image(mBox, 131072);
        image.Run(c.command);
        replay(image, at);
        expectSameModelAfterReload();
        EXPECT_THAT(events(), HasSubstr(c.found));
        expectReadsEqual(at);
        EXPECT_EQ(dstOverlappingAPartition(), "");
    }
}

TEST_F(HostModelLoadTest, AnAppleMapIsWalkedOnlyAsFarAsItsCountAndTheModelsSixtyThreeEntries) {
    struct Case {
        uint32_t mapEntries;
        bool scheme;
        std::vector<std::vector<uint64_t>> bootSectors;
    } const cases[] = {
        {0, true, {}},                                               // n - 1 would wrap
        {1, true, {}},                                               // the map alone
        {3, true, {{2048, 1, FltRecord::PartitionBootSectorRole}}},  // the map and one partition
        {0xFFFFFFFF, false, {}},                                     // not a map the model can hold
    };
    for (Case const& c : cases) {
        // Only the blocks a walk within the count may read are on the LUN: one past them fails
        // the load.
        LuAccessor::DropBlocks();
        offline(0, std::vector<uint8_t>(512));
        offline(1, apmMapEntry("Apple_partition_map", c.mapEntries, 1, 63));
        offline(2, apmMapEntry("Apple_HFS", c.mapEntries, 2048, 30000));
        if (c.mapEntries == 3) {
            offline(3, std::vector<uint8_t>(512));
            offline(2048, std::vector<uint8_t>(3 * 512));
        }
        ASSERT_EQ(reload(), StatusCode::Success) << c.mapEntries << traces;
        EXPECT_EQ(pm.GetPartitionScheme(0) == PartitionScheme_Apm, c.scheme) << c.mapEntries;
        std::vector<std::vector<uint64_t>> found;
        for (auto const& r : watched()) {
            if (r[2] == FltRecord::PartitionBootSectorRole) {
                found.push_back(r);
            }
        }
        EXPECT_EQ(found, c.bootSectors) << c.mapEntries;
    }
}

TEST_F(HostModelLoadTest, ABigBlockDescriptorStopsTheScavengerAndLeavesTheLunUnparsed) {
    ClusterScavenger* const scavenger = ClusterScavenger::GetInstance();
    scavenger->Resume();
    std::vector<uint8_t> descriptor(512);
    descriptor[0] = 'E';
    descriptor[1] = 'R';
    descriptor[2] = 0x08;  // 2,048-byte blocks
    offline(0, descriptor);
    offline(1, apmMapEntry("Apple_partition_map", 2, 1, 63));
    offline(2, apmMapEntry("Apple_HFS", 2, 2048, 30000));
    {
        IOTracker iot(IOTracker::ReadWrite);
        ast->LockExtending(iot);
        ASSERT_EQ(ast->AddRange(0, 2048, 30000, iot), StatusCode::Success);
        ast->LockReleaseExtending();
        (void)iot.commit();
    }
    ASSERT_EQ(reload(), StatusCode::Success);
    EXPECT_EQ(astRanges(), (std::vector<Range>{{2048, 30000}})) << "nothing read confirms or frees it";
    EXPECT_TRUE(dst().empty());
    EXPECT_TRUE(scavenger->IsStopped());
    EXPECT_EQ(pm.GetPartitionScheme(0), PartitionScheme_NoScheme);
    EXPECT_THAT(events(),
                HasSubstr("CS: found device descriptor with block size 2048 on lun 0 : disabling scavenger"));
    writeEmptyGpt();
    EXPECT_FALSE(scavenger->IsStopped()) << "the load counted LUN 0 among the big-block LUNs";
    EXPECT_THAT(events(),
                HasSubstr("CS: lun 0 received GPT in place of unsupported APM : reenabling scavenger"));
}

TEST_F(HostModelLoadTest, ThePackFailsOnlyWhenNoUsedLunLoads) {
    // LUN 0's partition ends at the LUN's last block: its volume header cannot be read.
    offline(0, mbrSector({{0x07, uint32_t(kHighest - 1), 2}}));
    for (unsigned long lun = 1; lun < CATManager::MaxLunSupported; ++lun) {
        if (CATManager::GetInstance()->GetCATLookupTable()->HasLunBeenUsed(lun)) {
            offline(0, mbrSector({{0x07, uint32_t(kHighest - 1), 2}}), lun);  // failing as well
        }
    }
    EXPECT_EQ(reload(), StatusCode::ReadError) << "no used LUN loads: LUN 0's status";
    EXPECT_THAT(traces, HasSubstr("read of boot block for partition failed"));
    ASSERT_EQ(CATManager::GetInstance()->GetCATLookupTable()->EnsureLUNsInit(1), StatusCode::Success);
    offline(0, std::vector<uint8_t>(512), 1);
    EXPECT_EQ(reload(), StatusCode::Success) << "LUN 0 failing and LUN 1 loading";
    EXPECT_FALSE(monitor->packLoadInProgress());
}

// After a LUN resize LUN 0 is a never-used LUN: the same table written again is a new one.
TEST_F(HostModelLoadTest, AResetLunHoldsNothingAndTakesTheSameTableAsNew) {
    {
        IOTracker iot(IOTracker::ReadWrite);
        dsts->GetDeallocatedSpaceTable(0)->AddLbaRange(LbaRange(90000, 8), iot);
        (void)iot.commit();
    }
    writeMbr({{0x07, 63, 1000}});
    ASSERT_FALSE(watched().empty());
    quiet([this] { monitor->ResetLunModel(0); });
    EXPECT_EQ(pm.GetPartitionScheme(0), PartitionScheme_NoScheme);
    EXPECT_TRUE(watched().empty());
    EXPECT_EQ(am->GetAdjustedLba(0, 63), 63u) << "the default alignment table";
    EXPECT_TRUE(astRanges().empty());
    EXPECT_TRUE(dst().empty());
    writeMbr({{0x07, 63, 1000}});
    EXPECT_EQ(watched().size(), 2u) << traces;
    EXPECT_THAT(traces, Not(HasSubstr("received MPT is the same")));
}

// A pack whose scavenger store is new (its entry lost) while LUN 0 holds the host's data: the load
// makes LUN 0's DST, and the host's next volume places its bitmap in the index under the AST's lock.
// The index lock comes after the AST's, so the new DST's index change must not stay held into the
// transaction that reads the LUN's picture under the AST's lock.
TEST_F(HostModelLoadTest, ANewStoreGetsItsDstBeforeTheLunIsReadAndTakesTheHostsNextVolume) {
    KOV_REQUIRE_TOOL("mkfs.fat", "dosfstools");
    {
        IOTracker iot(IOTracker::ReadWrite);
        ASSERT_EQ(directory->EraseEntry(kEntry, iot), StatusCode::Success);
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
    }
    ASSERT_EQ(load(), StatusCode::Success) << printed;
    ASSERT_FALSE(store->GetIndex().DstIsInUse(0));
    ASSERT_EQ(reload(), StatusCode::Success) << traces;
    EXPECT_THAT(traces, HasSubstr("creating dst at lun 0"));
    EXPECT_TRUE(store->GetIndex().DstIsInUse(0));

    land(0, mbrSector({{0x0C, 2048, 131072}}));
    ToolImage image(mBox, 131072);
    image.Run("mkfs.fat -F 32 -s 8 IMG");
    replay(image, 2048);
    EXPECT_THAT(events(), HasSubstr("CS: FAT32 volume created: lun 0 lba 2048"));
    EXPECT_TRUE(AbubContainer::GetInstance()->HasAbub(0, 0));
    expectSameModelAfterReload();
    EXPECT_THAT(traces, HasSubstr("reading dst from disk on lun 0"));
}

TEST_F(HostModelLoadTest, AnAppleMapsFirstEntryIgnoredAtTheLoadFreesNoSpaceWhenTheMapGoes) {
    // The map's first entry is a volume reaching past the LUN, over the partition the next entry
    // holds: the model can hold neither, and must free neither.
    offline(0, std::vector<uint8_t>(512));
    offline(1, apmMapEntry("Apple_HFS", 2, 1, uint32_t(kHighest) + 100));
    offline(2, apmMapEntry("Apple_HFS", 2, 2048, 30000));
    offline(2048, std::vector<uint8_t>(3 * 512));
    ASSERT_EQ(reload(), StatusCode::Success) << traces;
    EXPECT_THAT(traces, HasSubstr("entry 0 reaches past the LUN, ignored: map not loaded"));
    EXPECT_NE(pm.GetPartitionScheme(0), PartitionScheme_Apm);

    // The host blanks the map's first block: no partition the model never took gives blocks back.
    land(1, std::vector<uint8_t>(512));
    EXPECT_THAT(events(), Not(HasSubstr("CS: partition deleted: lun 0 start 0x1 ")));
    for (Range const& r : dst()) {
        EXPECT_LE(r.start + r.numBlocks, kHighest + 1) << r;
    }
    EXPECT_EQ(unsoundModel(), "");
}
