/*
 * Makes kernel calls by number through os::syscall and compares their results with the files kept
 * in the box. One test binds the box again to show that a stored record lasts, another registers a
 * handler of its own, and the last expects the call to end the process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/BoxLayout.h"
#include "platform/FileUtil.h"
#include "platform/Kernel.h"
#include "platform/Process.h"
#include "platform/Syscalls.h"
#include "support/Helpers.h"

class Syscalls : public kovtest::BoxTest {};

TEST_F(Syscalls, TheRebootReasonIsKeptInTheBoxAcrossARestart) {
    char record[256];
    std::memset(record, 'x', sizeof record);  // no terminator: the kernel side adds one
    // 33 is the length of the text without its terminator, so none of the 256 bytes is zero.
    std::memcpy(record, "20240101 12:00 Assert@a.cpp:1 'x'", 33);
    ASSERT_EQ(os::syscall(sysno::kRebootReasonStore, record), 0);
    kernelUnbind();
    ASSERT_EQ(kernelBind(mBox.c_str()), OK);
    char back[256];
    // Filled with ones so that the zero expected in byte 255 can only come from the call. That
    // byte was 'x' in the record, hence the comparison of 255 bytes.
    std::memset(back, 1, sizeof back);
    ASSERT_EQ(os::syscall(sysno::kRebootReasonRead, back), 0);
    EXPECT_EQ(std::memcmp(back, record, 255), 0);
    EXPECT_EQ(back[255], '\0');
    EXPECT_EQ(kovtest::readText(box::kernelFile(mBox, "reboot-reason")).size(), 256u);
    EXPECT_EQ(os::syscall(sysno::kRebootReasonRead, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
}

TEST_F(Syscalls, KernelValuesComeFromTheBox) {
    uint32_t value = 99;
    EXPECT_EQ(os::syscall(sysno::kBatteryAtBoot, &value), 0);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(os::syscall(sysno::kPlatformIndex, &value), 0);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(os::syscall(sysno::kLabMode, &value), 0);
    EXPECT_EQ(value, 0u);
    // Rewritten while the box is bound: the next call must read the file again, and must not take
    // the leading zero as octal, which would give 8.
    ASSERT_TRUE(platform::writeFileAtomic(box::kernelFile(mBox, "lab-mode"), "010\n"));
    EXPECT_EQ(os::syscall(sysno::kLabMode, &value), 0);
    EXPECT_EQ(value, 10u);  // decimal, as written
    char serial[256];
    EXPECT_EQ(os::syscall(sysno::kSerialNumber, serial), 0);
    EXPECT_EQ(std::string(serial).rfind("KOV", 0), 0u);
    EXPECT_EQ(std::string(serial) + "\n", kovtest::readText(box::kernelFile(mBox, "serial")));
    EXPECT_EQ(os::syscall(sysno::kKernelEventLog, 0), 0);
    EXPECT_EQ(os::syscall(0x6999), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(kovtest::readText(box::kernelFile(mBox, "boot-count")), "1\n");
}

namespace {
int echoHandler(const SyscallArgs& a) {
    return int(a.a[0].value + a.a[1].value);
}
}  // namespace

TEST_F(Syscalls, LaterDriversRegisterTheirCalls) {
    syscallRegister(0x6990, echoHandler);
    // The handler adds its first two arguments, so 42 shows that both arrived and its result came
    // back.
    EXPECT_EQ(os::syscall(0x6990, 40, 2), 42);
}

TEST_F(Syscalls, ARebootEndsTheProcessWithStatusThree) {
    EXPECT_EXIT(os::syscall(sysno::kReboot), testing::ExitedWithCode(kExitReboot), "");
}
