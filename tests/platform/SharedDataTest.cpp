/*
 * Opens, sizes, shares and deletes named memory regions. The survival test runs this same binary
 * again as a helper, waits for the address it writes to a file, kills it, then opens the region
 * itself and compares address and bytes. The other tests need no helper, though the fatal case
 * runs in a child made by gtest.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/Kernel.h"
#include "platform/SharedData.h"
#include "support/Helpers.h"

// Helper process: maps the PSRAM region of the box in argv[0], writes a pattern, prints the
// address and waits to be killed.
KOV_TEST_HELPER(nvramWrite) {
    if (kernelBind(argv[0]) != OK) {
        return 2;
    }
    void* at = nullptr;
    sdOpen("/nvramPSRAM", 0, OM_CREATE, 2 << 20, 0, 0x1DB, &at);
    auto* bytes = static_cast<unsigned char*>(at);
    // The survival test recomputes this formula, so both loops must change together. The cast
    // keeps the low byte: index 36 gives 255, index 37 gives 262 and is stored as 6.
    for (size_t i = 0; i < (2u << 20); ++i) {
        bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    std::printf("mapped %p\n", at);
    // The test sends stdout to a file, so an unflushed line would be lost at SIGKILL. Printing
    // after the fill tells the reader that the pattern is complete.
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}

class SharedData : public kovtest::BoxTest {};

TEST_F(SharedData, AnNvramRegionSurvivesSigkillAtTheSameAddress) {
    std::string out = mBox + "/../helper.out";
    kovtest::Child helper;
    ASSERT_TRUE(helper.start({kovtest::selfPath(), "--kov-helper", "nvramWrite", mBox}, {}, out));
    ASSERT_TRUE(
        kovtest::eventually([&] { return kovtest::readText(out).find("mapped") != std::string::npos; }, 30));
    helper.signal(SIGKILL);
    int status = helper.wait(30);
    ASSERT_TRUE(WIFSIGNALED(status));

    void* at = nullptr;
    SD_ID id = sdOpen("/nvramPSRAM", 0, OM_CREATE, 2 << 20, 0, 0x1DB, &at);
    ASSERT_NE(id, nullptr);
    char expected[64];
    std::snprintf(expected, sizeof expected, "mapped %p", at);
    EXPECT_NE(kovtest::readText(out).find(expected), std::string::npos) << kovtest::readText(out);
    auto* bytes = static_cast<unsigned char*>(at);
    size_t bad = 0;
    for (size_t i = 0; i < (2u << 20); ++i) {
        bad += bytes[i] != static_cast<unsigned char>(i * 7 + 3);
    }
    EXPECT_EQ(bad, 0u);
    ASSERT_EQ(sdDelete(id, 0), OK);
    struct stat st;
    EXPECT_EQ(::stat((mBox + "/nvram/psram.bin").c_str(), &st), 0);  // never deleted
    EXPECT_EQ(st.st_size, 2 << 20);
}

TEST_F(SharedData, RegionsSitAtFixedLowAddressesAndAreSharedByName) {
    void* dram = nullptr;
    SD_ID d = sdOpen("/nvramDRAMSim", 0, OM_CREATE, 0x500000, 0, 0x1DB, &dram);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(dram), 0x20000000u);
    size_t size = 0;
    ASSERT_EQ(sdInfoGet(d, nullptr, &size), OK);
    EXPECT_GE(size, size_t(0x980440));  // the whole 10 MiB file, past the recorded 5 MiB
    // Touches offset 9962559, the last byte of the size checked above and well past the 5242880
    // bytes asked for.
    static_cast<char*>(dram)[0x980440 - 1] = 1;

    void* again = nullptr;
    EXPECT_EQ(sdOpen("/nvramDRAMSim", 0, 0, 0, 0, 0, &again), d);
    EXPECT_EQ(again, dram);
    EXPECT_EQ(sdOpen("/nosuch", 0, 0, 4096, 0, 0, &again), nullptr);

    void* spare = nullptr;
    SD_ID s = sdOpen("/testregion", 0, OM_CREATE, 100000, 0, 0, &spare);
    ASSERT_NE(s, nullptr);
    EXPECT_GE(reinterpret_cast<uintptr_t>(spare), kArenaBase);
    EXPECT_LT(reinterpret_cast<uintptr_t>(spare), kArenaEnd);
    void* kernelMade = nullptr;
    // Opened without OM_CREATE and not created by this test, so the region must exist already.
    EXPECT_NE(sdOpen("/usbCmdResp", 0, 0, 4164, 0, 347, &kernelMade), nullptr);
    EXPECT_EQ(sdDelete(s, 0), OK);
    EXPECT_EQ(sdDelete(s, 0), ERROR);
}

// Opening an existing region for more than it maps would hand out memory past its end.
TEST_F(SharedData, OpeningARegionForMoreThanItMapsIsRefused) {
    void* at = nullptr;
    SD_ID s = sdOpen("/testgrow", 0, OM_CREATE, 100000, 0, 0, &at);
    ASSERT_NE(s, nullptr);
    size_t size = 0;
    ASSERT_EQ(sdInfoGet(s, nullptr, &size), OK);
    void* again = nullptr;
    EXPECT_EQ(sdOpen("/testgrow", 0, 0, size, 0, 0, &again), s);
    EXPECT_EQ(again, at);
    again = nullptr;
    // Clearing errno and the pointer first lets the checks below see only what the refused call
    // did.
    errno = 0;
    EXPECT_EQ(sdOpen("/testgrow", 0, OM_CREATE, size + 1, 0, 0, &again), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(sdDelete(s, 0), OK);
}

TEST_F(SharedData, ARegionThatCannotBeMappedAtItsAddressIsFatal) {
    // The page mapped first occupies part of the region's range, so sdOpen has to give up. Both
    // steps run in gtest's child process and leave this one's mappings alone.
    EXPECT_EXIT(
        {
            ::mmap(reinterpret_cast<void*>(0x21400000), 4096, PROT_READ,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            void* at;
            sdOpen("/J2DRAM", 0, OM_CREATE, 0x1A9200, 0, 0x1DB, &at);
        },
        testing::ExitedWithCode(4), "J2DRAM cannot be mapped");
}
