/*
 * Answers the board's requests as ioctl calls on one device. Each open hands out a new
 * RegisterChannel, which holds no data of its own, and its ioctl passes a request to the first
 * group that claims it: time base, front panel, buttons, then the values kept in the kernel side's
 * files. The requests handled here return 0, or -1 with errno set.
 */
#include "platform/RegisterDevice.h"

#include <cerrno>
#include <cstring>

#include "platform/Clock.h"
#include "platform/FrontPanel.h"
#include "platform/Io.h"
#include "platform/PanelButtons.h"
#include "platform/PlatformInternal.h"
#include "platform/Tasks.h"

namespace {

class RegisterChannel : public IoChannel {
  public:
    int ioctl(int request, intptr_t arg) override {
        if (request == kRegTimeBase) {
            return timeBase(reinterpret_cast<void*>(arg));
        }
        if (frontPanelServes(request)) {
            return frontPanelRequest(request, arg);
        }
        if (panelButtonServes(request)) {
            return panelButtonRequest(request, arg);
        }
        if (request == kRegBootCountReset || request == kRegBattery || request == kRegFlashDuplicate) {
            return board(request, arg);
        }
        errno = EINVAL;
        return -1;
    }

  private:
    // The requests the boot loader and the flash keep in the kernel side's files.
    static int board(int request, intptr_t arg) {
        bool written = false;
        if (request == kRegBootCountReset) {
            written = platform::kernelFileWrite("boot-count", 0);
        } else if (request == kRegBattery) {
            // Tested before the cast below, which would keep a 2 as it is and turn -1 into
            // 4294967295.
            if (arg != 0 && arg != 1) {
                errno = EINVAL;
                return -1;
            }
            written = platform::kernelFileWrite("battery", uint32_t(arg));
        } else {
            // Needs its zero: the read's result is not checked, and the sum below would use an
            // unset number if nothing was read.
            uint32_t copies = 0;
            platform::kernelFileRead("flash-duplicates", &copies);
            written = platform::kernelFileWrite("flash-duplicates", copies + 1);
        }
        if (!written) {
            errno = EIO;
            return -1;
        }
        return 0;
    }

    static int timeBase(void* record) {
        if (record == nullptr) {
            errno = EFAULT;
            return -1;
        }
        // The work is done on a copy that goes back only after a known command, so an unknown one
        // leaves the caller's record untouched. A non-null record must span the full 20 bytes,
        // readable and writable.
        TimeBaseRequest r;
        std::memcpy(&r, record, sizeof r);
        switch (r.command) {
            case kTimeBaseRead:
                r.value = timeBaseGet();
                r.frequency = kTimeBaseHz;
                break;
            case kTimeBaseEnableTaskTime:  // always on here
                r.frequency = kTimeBaseHz;
                break;
            case kTimeBaseTaskTime:
                // Only value changes; frequency goes back as the caller sent it.
                r.value = taskCpuTimeGet(TASK_ID(r.taskId));
                break;
            default:
                errno = EINVAL;
                return -1;
        }
        std::memcpy(record, &r, sizeof r);
        return 0;
    }
};

class RegisterDevice : public IoDevice {
  public:
    std::unique_ptr<IoChannel> open(int, int) override { return std::make_unique<RegisterChannel>(); }
};

}  // namespace

void registerDeviceAdd() {
    ioDeviceAdd("/KOV_REGISTER", std::make_shared<RegisterDevice>());
    panelButtonsAdd();
    frontPanelShow();
}
