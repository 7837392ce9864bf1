// The cold start in-process: choosing, making, refusing and ending the load of a pack, and the
// master DIS's membership rules on a loaded one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include "diskpack/DiskPackColdStart.h"
#include "diskpack/PackLists.h"
#include "support/ColdStartFixture.h"
#include "support/Helpers.h"
#include "support/LoneCopyZone.h"
#include "support/NvramFault.h"

using testing::HasSubstr;
using testing::Not;

using coldstart::ColdStartTest;
using coldstart::kCopies;
using coldstart::kMiddle;

namespace {

TEST_F(ColdStartTest, ANewPackFromBlankDisksLoadsAgainUnchanged) {
    std::string const made = start();
    ASSERT_TRUE(dpm->IsLoaded()) << made;
    EXPECT_FALSE(dpm->IsLoading());
    EXPECT_EQ(dpm->NotLoadedReason(), DiskPackManager::kPackLoaded);
    EXPECT_EQ(generation(), 1u);
    EXPECT_EQ(kovtest::packMembers(), (std::vector<unsigned short>{0, 1, 2, 3}));
    for (char const* line :
         {"DPM: created new diskpack ID = 0x", "/0\n", "DPM::doColdStart: COMMITTING TO LOAD disk pack 0x",
          "DPM::doColdStart: ABSORBING the disk in slot 0 LD #3 (146.48MiB) WWN=>",
          "RegionManager LoadDiskPack passed", "HRManager LoadDiskPack passed"}) {
        EXPECT_THAT(made, HasSubstr(line));
    }
    EXPECT_THAT(policyState(), HasSubstr("mDiskSetLoaded:         1\n")) << "the policy heard of the load";
    DiskPackId const id = dpm->getDiskPackId();
    stop();

    auto const before = allCopies();
    std::string const again = start();
    ASSERT_TRUE(dpm->IsLoaded()) << again;
    EXPECT_EQ(dpm->getDiskPackId(), id);
    EXPECT_EQ(generation(), 1u);
    EXPECT_THAT(again, Not(HasSubstr("DPM::updateDis: writing")));
    stop();
    EXPECT_EQ(allCopies(), before);
}

TEST_F(ColdStartTest, RefusalsBeforeTheCommitPointWriteNothing) {
    start();
    unsigned short const critical = slotOf(1);
    kovtest::loneCopyZone(1, 0);  // the zone lives on LD 1 alone
    stop();
    auto const before = allCopies();

    std::string const none = start(false, {0, 1, 2, 3});
    EXPECT_THAT(none, HasSubstr("DPM::doColdStart: NO DISKS FOUND DURING PACK DISCOVERY"));
    EXPECT_FALSE(dpm->IsLoaded() || dpm->IsLoading());
    EXPECT_EQ(dpm->NotLoadedReason(), DiskPackManager::kNoSpecificError);
    EXPECT_THAT(policyState(), Not(HasSubstr("mSystemState:           1\n"))) << "help is not called";
    stop();

    // A missing member the zone manager cannot do without.
    std::string const lost = start(false, {critical});
    EXPECT_THAT(lost, HasSubstr("DPM::packViable: ZM identifies missing disk LD #1 as CRITICAL"));
    EXPECT_THAT(lost,
                HasSubstr("DPM::packViable: numDisks = 4, missing = 1, critMissing = 1, update NEEDED"));
    EXPECT_THAT(lost, HasSubstr("DPM::doColdStart: NO LOADABLE DISK PACK FOUND"));
    EXPECT_FALSE(dpm->IsLoaded() || dpm->IsLoading());
    EXPECT_EQ(dpm->NotLoadedReason(), DiskPackManager::kCriticalDisksMissing);
    EXPECT_THAT(policyState(), HasSubstr("mSystemState:           1\n")) << "NoValidDiskSet";
    EXPECT_EQ(dpm->coldStarter().available(), nullptr);
    stop();
    EXPECT_EQ(allCopies(), before);

    dpm->coldStarter().startLoading();  // as another load's first step leaves it
    EXPECT_THAT(start(), HasSubstr("DPM::doColdStart: CALLED ON LOADED, OR LOADING, PACK!"));
    EXPECT_TRUE(dpm->IsLoading());
    EXPECT_FALSE(dpm->IsLoaded());
    EXPECT_EQ(dpm->UnloadDiskPack(), StatusCode::Success);  // the mark goes with the unload
    EXPECT_FALSE(dpm->IsLoading());
}

TEST_F(ColdStartTest, AFailedSecondStageLocksLoadingOutUntilARestart) {
    start();
    damageCatRecord();  // the CAT cannot be loaded
    stop();
    std::string const failed = start();
    EXPECT_THAT(failed, HasSubstr("CatManager LoadDiskPack failed"));
    // The cluster manager's task may still be making a zone, its lines running through this one.
    EXPECT_TRUE(kovtest::printedThrough(
        failed, "DiskPackManager::diskPackLoadStatus: load failed, clearing down master DIS on 0x"))
        << failed;
    EXPECT_FALSE(dpm->IsLoaded() || dpm->IsLoading() || dpm->PastCommitPoint());
    EXPECT_TRUE(dpm->LoadLockedOut());
    EXPECT_EQ(dpm->NotLoadedReason(), DiskPackManager::kMetadataBad);
    EXPECT_EQ(kovtest::packMembers(), std::vector<unsigned short>{});
    // The event log the failed stage left loaded writes the failure out on its own task, whose
    // lines would run into the banner: the writer is let finish first.
    EXPECT_TRUE(kovtest::eventually([&] {
        std::ostringstream cached;
        mLog->DumpCachedLog(cached);
        return cached.str().find("clearing down master DIS") != std::string::npos;
    }));
    std::ostringstream written;
    testing::internal::CaptureStdout();
    mLog->DumpLog(written, false);  // waits for the writer
    testing::internal::GetCapturedStdout();

    std::string const banner = start();  // the cluster manager's lines may still run through it
    for (char const* line : {" DISK PACK LOADING HAS BEEN LOCKED OUT DUE TO EARLIER FAILURE\n",
                             "                 REBOOT TO CLEAR THIS CONDITION\n"}) {
        EXPECT_TRUE(kovtest::printedThrough(banner, line)) << banner;
    }
    EXPECT_THAT(banner, Not(HasSubstr("DIS discovery")));
    EXPECT_FALSE(dpm->IsLoaded());
}

TEST_F(ColdStartTest, OlderLayoutsAreUpgradedAtTheEndOfTheLoadAndUnknownOnesRefused) {
    start();
    stop();
    struct Case {
        uint32_t layout;
        bool loads;
    } const cases[] = {{12, true}, {6, true}, {15, false}, {5, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.layout);
        uint32_t const before = copy(0, 0).global.generation;
        for (int slot = 0; slot < 4; ++slot) {
            rewriteCopies(slot, [&](DIS::Sector& s) { s.global.layout = c.layout; });
        }
        std::string const printed = start();
        EXPECT_EQ(bool(dpm->IsLoaded()), c.loads) << printed;
        if (c.loads) {
            EXPECT_THAT(printed, HasSubstr("DiskPackManager::diskPackLoadStatus: updating pack layout from " +
                                           std::to_string(c.layout) + " to 14"));
            EXPECT_EQ(generation(), before + 1);
        } else {
            EXPECT_THAT(printed, HasSubstr("DPM::understandLayout: layout " + std::to_string(c.layout) +
                                           " is NOT UNDERSTOOD"));
            EXPECT_EQ(dpm->NotLoadedReason(), DiskPackManager::kUnknownMetadataVersion);
        }
        stop();
        if (c.loads) {
            EXPECT_EQ(uint32_t(copy(2, kMiddle).global.layout), 14u);
        }
    }
}

TEST_F(ColdStartTest, OlderAndExpungedMembersAreOfferedAgainOrRefused) {
    start();
    std::optional<DiskPackManager::MemberFacts> const inSlot3 = dpm->memberInSlot(3);
    ASSERT_TRUE(inSlot3.has_value());
    unsigned short const ldInSlot3 = inSlot3->ld;
    stop();
    start(false, {3});  // the pack moves on to generation 2 without it
    ASSERT_TRUE(dpm->IsLoaded());
    stop();

    std::string const back = start();
    ASSERT_TRUE(dpm->IsLoaded()) << back;
    std::ostringstream marking;
    marking << "DPM::chooseCandidatePack: Marking LD #" << ldInSlot3 << " from pack " << dpm->getDiskPackId()
            << "/0x1 for re-use";
    EXPECT_THAT(back, HasSubstr(marking.str()));
    EXPECT_THAT(back, HasSubstr("DPM::doColdStart: ABSORBING the disk in slot 3 LD #4 "))
        << "its old LD stays a missing member";
    EXPECT_EQ(generation(), 3u);
    EXPECT_EQ(kovtest::packMembers(), (std::vector<unsigned short>{0, 1, 2, 3, 4}));
    stop();

    rewriteCopies(1, [](DIS::Sector& s) {
        s.local.flags = uint32_t(s.local.flags) | DIS::DIS_EXPUNGED;
        std::strcpy(s.extension.expungeReason, "WORN OUT");
    });
    std::string const refused = start();
    EXPECT_THAT(refused, HasSubstr("DPM: Refusing EXPUNGED slot 1 [WORN OUT] WWN=>"));
    EXPECT_TRUE(dpm->IsLoaded()) << "a missing member that is not critical";
    EXPECT_FALSE(dpm->memberInSlot(1).has_value());
    stop();

    std::string const cleared = start(true);
    EXPECT_THAT(cleared, HasSubstr("DPM::chooseCandidatePack: CREATING A NEW DISK PACK, cleardisk is true"));
    ASSERT_TRUE(dpm->IsLoaded());
    EXPECT_EQ(generation(), 1u);
    EXPECT_EQ(kovtest::packMembers(), (std::vector<unsigned short>{0, 1, 2, 3}));
    std::optional<DiskPackManager::MemberFacts> const inSlot1 = dpm->memberInSlot(1);
    ASSERT_TRUE(inSlot1.has_value());
    EXPECT_FALSE(inSlot1->hasFlags(DIS::DIS_EXPUNGED));
}

TEST_F(ColdStartTest, TheLoadedPacksNameRules) {
    start();
    ASSERT_TRUE(dpm->IsLoaded());
    EXPECT_EQ(dpm->setDiskPackName("A name of forty characters, much too lon"), StatusCode::Success);
    char name[DIS::kNameChars] = {};
    ASSERT_EQ(dpm->getDiskPackName(name, sizeof name), StatusCode::Success);
    EXPECT_EQ(std::string(name), "A name of forty characters, muc");
    EXPECT_EQ(dpm->setDiskPackName("bad\x01name"), StatusCode::BadCommand);
    ASSERT_EQ(dpm->getDiskPackName(name, sizeof name), StatusCode::Success);
    EXPECT_EQ(std::string(name), "A name of forty characters, muc");
    EXPECT_EQ(generation(), 2u);
}

// Each load without the disk of slot 3 leaves its LD a missing member, and the disk back is
// absorbed under a new LD; once all sixteen are taken, the disk finds none and is left out while
// the load goes on.
TEST_F(ColdStartTest, ADiskThatFindsNoFreeLogicalDiskIsLeftOutOfTheLoad) {
    start();
    stop();
    std::vector<unsigned short> expected = {0, 1, 2, 3};
    for (unsigned short next = 4; next < DiskPackManager::kLogicalDisks; ++next) {
        SCOPED_TRACE(next);
        start(false, {3});
        ASSERT_TRUE(dpm->IsLoaded());
        stop();
        std::string const back = start();
        ASSERT_TRUE(dpm->IsLoaded()) << back;
        EXPECT_THAT(back, HasSubstr("DPM::doColdStart: ABSORBING the disk in slot 3 LD #" +
                                    std::to_string(next) + " "));
        stop();
        expected.push_back(next);
    }
    start(false, {3});
    stop();
    std::string const full = start();
    EXPECT_THAT(full, HasSubstr("DPM::addLogicalDisk: No free logical disk number for added disk!"));
    EXPECT_THAT(full, HasSubstr("DPM::doColdStart: ABSORBTION OF DISK IN SLOT 3 FAILED"));
    ASSERT_TRUE(dpm->IsLoaded()) << full;
    EXPECT_EQ(kovtest::packMembers(), expected);
    std::vector<unsigned short> present;
    ASSERT_EQ(dpm->getAvailableDiskList(present), StatusCode::Success);
    EXPECT_EQ(present.size(), 3u) << "slot 3 stays out";
    EXPECT_FALSE(dpm->memberInSlot(3).has_value());
}

// The third member's journalette is unbound, its disk still in the pack: its DIS write answers
// DiskNotPresent after the first two members were written.
TEST_F(ColdStartTest, AnUpdateWhoseThirdMemberVanishesIsRolledBackOnTheFirstTwo) {
    start();
    ASSERT_TRUE(dpm->IsLoaded());
    unsigned short const third = slotOf(2);
    J2Manager::GetInstance()->hotPlug(third, J2Manager::REMOVE);
    uint32_t const before = generation();
    testing::internal::CaptureStdout();
    StatusCode const status = dpm->coldStarter().writeEveryMember();
    std::string const printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, StatusCode::DiskNotPresent);
    EXPECT_EQ(generation(), before);
    EXPECT_NE(dpm->disFlags() & DIS::DIS_ROLLED_BACK, 0u);
    for (char const* line : {"DIS::updateDis: PERFORMING DIS ROLLBACK ON LD #0",
                             "DIS::updateDis: PERFORMING DIS ROLLBACK ON LD #1",
                             "to LDs #0 1 2  *** DiskNotPresent during DIS write ***"}) {
        EXPECT_THAT(printed, HasSubstr(line));
    }
    EXPECT_THAT(printed, Not(HasSubstr("ROLLBACK ON LD #3")));

    // Once the member is back, the repair rewrites every member with one new generation.
    J2Manager::GetInstance()->hotPlug(third, J2Manager::ADD);
    (void)dpm->Initialize();  // the repair's event handler, whether or not an earlier test registered it
    dpm->checkDisRepair();
    uint32_t const idle = DIS::DIS_UNDER_REPAIR | DIS::DIS_ROLLED_BACK | DIS::DIS_NEEDS_REPAIR;
    unsigned short const first = slotOf(0);
    EXPECT_TRUE(kovtest::eventually([&] {
        J2Manager::GetInstance()->forceFlush(false);
        return (dpm->disFlags() & idle) == 0 &&
               uint32_t(copy(first, kCopies[0]).global.generation) == before + 1;
    }));
    EXPECT_EQ(generation(), before + 1);
}

// The DIS sectors go through the journal: an update whose commit is refused wrote nothing, and says so.
TEST_F(ColdStartTest, AnUpdateWhoseCommitIsRefusedAnswersTheRefusal) {
    start();
    ASSERT_TRUE(dpm->IsLoaded());
    StatusCode status = StatusCode::Success;
    {
        kovtest::RefusedNvram refused;
        status = dpm->coldStarter().writeEveryMember();
    }
    EXPECT_NE(status, StatusCode::Success);
}

}  // namespace
