#include "system/BootProgress.h"

#include <ostream>

#include "platform/Clock.h"
#include "platform/FrontPanel.h"
#include "platform/Io.h"
#include "platform/Tasks.h"
#include "util/Trace.h"
#include "util/Traces.h"

void BootProgress::Checkpoint(int registerFd, std::string const& what, bool final, bool packLoaded) {
    if (!mStarted) {
        mStarted = true;
        mSpacingTicks = uint32_t(sysClkRateGet() / 3);
        mLastPacedTick = tickGet();
    }
    if (final) {
        coutTrace << what << std::endl;
        os::ioctl(registerFd, kRegBarLeds, intptr_t(kBootBarAllChosen));
        return;
    }
    if (mOpen == 0) {
        smTraceErrorFlow << "Too many boot checkpoints called. " << std::endl
                         << "\tWhat = [" << what << "]" << std::endl;
        return;
    }
    if (packLoaded) {
        smTraceErrorFlow << "Boot checkpoint called after pack load" << std::endl;
        return;
    }
    ++mLight;
    if (mOpen == kLeds) {
        pace();
    }
    advance();
    coutTrace << what << "\t[" << bar() << "]" << std::endl;
    os::ioctl(registerFd, kRegBarLeds, intptr_t(word()));
}

// At least the spacing after the last paced checkpoint (tick differences wrap in 32 bits).
void BootProgress::pace() {
    for (;;) {
        uint32_t const waited = tickGet() - mLastPacedTick;
        if (waited >= mSpacingTicks) {
            break;
        }
        taskDelay(int(mSpacingTicks - waited));
    }
    mLastPacedTick = tickGet();
}

// A light past the highest open LED fixes that LED and starts again at the bottom.
void BootProgress::advance() {
    if (mLight > mOpen) {
        mFixed |= 1u << (mOpen - 1);
        --mOpen;
        mLight = 1;
    }
}

uint32_t BootProgress::word() const {
    return kBootBarAllChosen | mFixed | (1u << (mLight - 1));
}

std::string BootProgress::bar() const {
    std::string text;
    uint32_t const lit = word();
    for (int led = 0; led < kLeds; ++led) {
        text += (lit >> led) & 1 ? '*' : '.';
    }
    return text;
}
