// The CAT manager in a started pack: the LUN size record's line at the first start, and a LUN size
// change that releases the CAT and the clusters and reloads both at the new size.
#include <gmock/gmock.h>

#include "cat/CATManager.h"
#include "support/ClusterManagerFixture.h"

namespace {

class CATManagerStart : public cmtest::ClusterManagerTest {
  protected:
    CATManager* const catm = CATManager::GetInstance();
};

TEST_F(CATManagerStart, TheFirstStartPostsTheSizeAndALunSizeChangeMakesANewRecord) {
    EXPECT_TRUE(logged(": CAT: LUN size is 0xffffff78 (~1.99TiB)\n"));
    EXPECT_EQ(SystemDrivePackInfo.mMaxLBA, 0xFFFFFF77u);
    EXPECT_EQ(catm->MaxInternalLba(), 0xFFFFFFF7u);

    testing::internal::CaptureStdout();
    StatusCode const status = sm->ChangeLUNSize(3);
    std::string const printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, StatusCode::Success) << printed;
    EXPECT_TRUE(logged(": CAT: LUN size is 0x180000000 (~3.00TiB)\n"));
    EXPECT_EQ(SystemDrivePackInfo.mMaxLBA, 0x17FFFFFFFu);
    EXPECT_EQ(catm->MaxInternalLba(), 0x17FFFFFFFu + 128);
    EXPECT_TRUE(catm->GetCATLookupTable()->IsLoaded()) << "the lookup table's record made anew";
    EXPECT_EQ(catm->GetCATLookupTable()->GetMaxLbaSupported(0), 0x17FFFFFFFu);
}

}  // namespace
