/*
 * Counter, frequency and processor-time requests all go through one ioctl on the register device,
 * while seconds since boot come from the system tick.
 */
#include "util/TimeBase.h"

#include <atomic>

#include "platform/Clock.h"
#include "platform/Io.h"
#include "platform/RegisterDevice.h"
#include "platform/Tasks.h"

namespace {

std::atomic<uint32_t> cachedFrequency{0};
std::atomic<RegisterDeviceSource> deviceSource{nullptr};

TimeBaseRequest timeBaseRequest(uint32_t command, uint32_t taskId) {
    // Zeroed first, so a request made with descriptor -1 yields value and frequency 0.
    TimeBaseRequest block{};
    block.command = command;
    block.taskId = taskId;
    RegisterDeviceSource const source = deviceSource.load();
    os::ioctl(source != nullptr ? source() : -1, kRegTimeBase, &block);
    return block;
}

}  // namespace

void timeBaseDeviceSourceSet(RegisterDeviceSource source) {
    deviceSource.store(source);
}

unsigned long long getTimebase() {
    TimeBaseRequest const block = timeBaseRequest(kTimeBaseRead, 0);
    cachedFrequency.store(block.frequency, std::memory_order_relaxed);
    return block.value;
}

unsigned long long timebase_us() {
    // Whole ticks only: 33,333,333 Hz gives 33, and a frequency below 1 MHz gives 0.
    return cachedFrequency.load(std::memory_order_relaxed) / 1000000;
}

unsigned long long microsecondsSinceTimebase(unsigned long long started) {
    // Must come before timebase_us(), because this read also refreshes the frequency cached for
    // it. At 33 ticks per microsecond, 3,300 elapsed ticks give 100.
    unsigned long long const now = getTimebase();
    unsigned long long const perMicrosecond = timebase_us();
    return perMicrosecond == 0 ? 0 : (now - started) / perMicrosecond;
}

void enableOnProcTime() {
    cachedFrequency.store(timeBaseRequest(kTimeBaseEnableTaskTime, 0).frequency, std::memory_order_relaxed);
}

unsigned long long getOnProcTime(int taskId) {
    return timeBaseRequest(kTimeBaseTaskTime, uint32_t(taskId == 0 ? taskIdSelf() : taskId)).value;
}

int getTimeSecond() {
    // Keeps this process's other tasks from running between the two reads, so count and rate
    // belong together.
    taskRtpLock();
    uint64_t const ticks = tick64Get();
    uint64_t const rate = uint64_t(sysClkRateGet());
    taskRtpUnlock();
    return int(ticks / rate);
}
