// The host model's store writes whose commit the journal refuses, on a loaded pack whose commits
// reach the journal: the part written is marked stale, the scavenger reclaims nothing from a DST
// the disks do not hold, and the next chance writes the part whole, after which the store read
// back from the disks (as a reload reads it) holds what memory holds.
#include <gmock/gmock.h>

#include <functional>
#include <vector>

#include "ScavengerFixture.h"
#include "snoop/AllocatedSpaceTable.h"
#include "snoop/OnDiskMetaStore.h"
#include "support/NvramFault.h"
#include "zone/Zone0InfoTable.h"

namespace {

using testing::HasSubstr;
using testing::Not;

class StoreRefusedCommit : public scavtest::ScavengerPack {
  protected:
    void SetUp() override {
        ScavengerPack::SetUp();
        // A map of two store blocks' worth of flags, so that a flag's write leaves the other block.
        makeVolume(8, kBitmapLba, 8192);
    }

    // LUN 0's DST as memory holds it and as the store holds it.
    std::string memoryDst() { return dstText(); }
    std::string storedDst() {
        IOTracker iot(IOTracker::ReadOnly);
        std::list<LbaRange> stored;
        EXPECT_EQ(store->ReadDstFromStore(0, stored, iot), StatusCode::Success);
        LbaRangesList list;
        for (LbaRange const& range : stored) {
            list.insert(range);
        }
        std::ostringstream out;
        out << list;
        return out.str();
    }
    // LUN 0's AST ranges, one "start+blocks" each.
    std::string memoryAst() {
        std::ostringstream out;
        ast->Dump(out);
        std::string const text = out.str();
        size_t const from = text.find("AST for LUN 0\n");
        if (from == std::string::npos) {
            return "";
        }
        size_t to = text.find("AST for LUN", from + 1);
        to = to == std::string::npos ? text.find("done\n", from) : to;
        return text.substr(from, to - from);
    }
    std::string storedAst() {
        IOTracker iot(IOTracker::ReadOnly);
        std::list<LbaRange> stored;
        EXPECT_EQ(store->ReadAsbFromStore(0, stored, iot), StatusCode::Success);
        if (stored.empty()) {
            return "";
        }
        std::ostringstream out;
        out << "AST for LUN 0\n";
        for (LbaRange const& range : stored) {
            out << "lba " << range.start << " num blocks " << range.numBlocks << "\n";
        }
        return out.str();
    }
    // The flags of LUN 0's volume 0 as memory holds them and as its store area holds them.
    std::vector<bool> memoryFlags() {
        abubs->LockShared();
        Abub const& abub = *abubs->GetAbub(0, 0);
        std::vector<bool> flags;
        {
            ExtendingLockObject::SharedLockInstance look(&abub.Lock());
            flags.resize(abub.GetNumBits());
            for (unsigned bit = 0; bit < flags.size(); ++bit) {
                flags[bit] = abub.IsFlagSet(bit);
            }
        }
        abubs->LockRelease();
        return flags;
    }
    std::vector<bool> storedFlags() {
        abubs->LockShared();
        Abub const& abub = *abubs->GetAbub(0, 0);
        unsigned long offset = 0;
        unsigned long blocks = 0;
        EXPECT_EQ(store->GetLocationOfAbub(0, 0, offset, blocks), OnDiskIndex::ChangeStatusRecordChanged);
        std::vector<unsigned int> words(blocks * OnDiskIndex::kBlockSize / 4);
        IOTracker iot(IOTracker::ReadOnly);
        EXPECT_EQ(store->ReadAbubFromStore(0, 0, offset, words.data(), blocks, iot), StatusCode::Success);
        std::vector<bool> flags;
        {
            ExtendingLockObject::SharedLockInstance look(&abub.Lock());
            flags.resize(abub.GetNumBits());
        }
        for (unsigned bit = 0; bit < flags.size(); ++bit) {
            flags[bit] = (words[bit / 32] >> (bit % 32) & 1) != 0;
        }
        abubs->LockRelease();
        return flags;
    }
    // The index image as memory holds it and as the store's first blocks hold it.
    std::vector<unsigned char> memoryIndex() {
        unsigned char const* bytes = store->GetIndex().Bytes();
        return {bytes, bytes + OnDiskIndex::kImageBytes};
    }
    std::vector<unsigned char> storedIndex() {
        Zone0UserInfo const& entry = *Zone0InfoTable::GetInstance()->GetEntry(OnDiskStore::kZone0Entry);
        std::vector<unsigned char> image(OnDiskIndex::kImageBytes);
        IOTracker iot(IOTracker::ReadOnly);
        EXPECT_EQ(mZones.ReadThroughCache(image.data(), OnDiskIndex::kImageBlocks, entry.zone,
                                          entry.startOffset, iot),
                  StatusCode::Success);
        return image;
    }
    void expectStoredAsInMemory() {
        EXPECT_EQ(storedDst(), memoryDst());
        EXPECT_EQ(storedAst(), memoryAst());
        EXPECT_EQ(storedFlags(), memoryFlags());
        EXPECT_EQ(storedIndex(), memoryIndex());
    }
    bool anyStale() {
        return store->IndexIsStale() || store->AsbIsStale(0) || store->DstIsStale(0) ||
               store->AbubIsStale(0, 0);
    }
    // An AST range of LUN 0 in a transaction of its own: the commit's answer.
    StatusCode addAstRange(uint64_t start, uint64_t blocks) {
        IOTracker iot(IOTracker::ReadWrite);
        ast->LockExtending(iot);
        EXPECT_EQ(ast->AddRange(0, start, blocks, iot), StatusCode::Success);
        ast->LockReleaseExtending();
        return iot.commitIfDirty();
    }

    OnDiskStore* const store = OnDiskStore::GetInstance();
    AllocatedSpaceTable* const ast = AllocatedSpaceTable::GetInstance();
};

TEST_F(StoreRefusedCommit, ARefusedStoreWriteIsStaleUntilTheNextChanceWritesItWhole) {
    struct Case {
        char const* name;
        std::function<void()> prepare;
        // Made while NVRAM refuses every store: the answer it gave is checked inside.
        std::function<void()> refused;
        std::function<bool()> stale;
        // With NVRAM whole again: the next chance the system has to write the part.
        std::function<void()> retry;
    } const cases[] = {
        {"a DST range added from the console", [&] { map(0, 16, 1); },
         [&] {
             EXPECT_THAT(run("dst add 0 0 128"), HasSubstr("change not committed: StatusCode::WriteError\n"));
             EXPECT_THAT(memoryDst(), HasSubstr("0"));
         },
         [&] { return store->DstIsStale(0); }, [&] { dstPass(); }},
        {"a DST range removed from the console", [&] { addDst(0, 128); },
         [&] {
             EXPECT_THAT(run("dst rm 0 0 128"), HasSubstr("change not committed: StatusCode::WriteError\n"));
             EXPECT_TRUE(dst->TableIsEmpty());
         },
         [&] { return store->DstIsStale(0); }, [&] { dstPass(); }},
        {"a DST range removed from the console, then removed again", [&] { addDst(0, 128); },
         [&] {
             EXPECT_THAT(run("dst rm 0 0 128"), HasSubstr("change not committed: StatusCode::WriteError\n"));
         },
         [&] { return store->DstIsStale(0); },
         [&] { EXPECT_THAT(run("dst rm 0 0 128"), Not(HasSubstr("not committed"))); }},
        {"a too small DST range the scavenger discarded", [&] { addDst(3, 6); },
         [&] {
             EXPECT_THAT(dstPass(), HasSubstr("discarding LBAs 3 - 9 because too small"));
             EXPECT_TRUE(dst->TableIsEmpty());
         },
         [&] { return store->DstIsStale(0); }, [&] { dstPass(); }},
        {"an AST range added", [] {}, [&] { EXPECT_EQ(addAstRange(1u << 20, 2048), StatusCode::WriteError); },
         [&] { return store->AsbIsStale(0); },
         [&] { EXPECT_EQ(addAstRange(2u << 20, 2048), StatusCode::Success); }},
        {"a bitmap flag set from the console", [] {},
         [&] {
             EXPECT_THAT(run("abub setbit 0 0 3"),
                         HasSubstr("change not committed: StatusCode::WriteError\n"));
         },
         [&] { return store->AbubIsStale(0, 0); },
         [&] { EXPECT_THAT(run("abub setbit 0 0 5000"), Not(HasSubstr("not committed"))); }},
        {"an ASB made for another LUN", [] {},
         [&] {
             IOTracker iot(IOTracker::ReadWrite);
             EXPECT_EQ(store->AddAsb(5, iot), StatusCode::Success);
             EXPECT_EQ(iot.commitIfDirty(), StatusCode::WriteError);
         },
         [&] { return store->IndexIsStale(); },
         [&] { EXPECT_EQ(store->SetTick(store->GetTick() + 1), StatusCode::Success); }},
        {"the scavenger's tick", [] {},
         [&] { EXPECT_EQ(store->SetTick(store->GetTick() + 1), StatusCode::WriteError); },
         [&] { return store->IndexIsStale(); },
         [&] { EXPECT_EQ(store->SetTick(store->GetTick() + 1), StatusCode::Success); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        ASSERT_FALSE(anyStale());
        expectStoredAsInMemory();
        {
            kovtest::RefusedNvram refused;
            c.refused();
            EXPECT_TRUE(c.stale());
            // Nothing is reclaimed on the strength of a table the disks do not hold.
            uint64_t const allocated = cm->AllocatedClusters();
            std::string const before = memoryDst();
            dstPass();
            EXPECT_EQ(cm->AllocatedClusters(), allocated);
            EXPECT_EQ(memoryDst(), before);
        }
        c.retry();
        EXPECT_FALSE(anyStale());
        expectStoredAsInMemory();
    }
}

}  // namespace
