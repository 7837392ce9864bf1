// What the crash tests' children share: a box of four 256 MiB images in demo mode (small regions)
// on the box time scale of 20, the array started on it as kovd starts it, and lines said to the
// parent at once.
#pragma once

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/Kernel.h"
#include "support/Helpers.h"
#include "system/SystemManager.h"

namespace kovtest {

inline std::string makeDemoBox() {
    std::string const box = makeBox(4, 256ull << 20);
    std::ofstream(box::kernelFile(box, "timescale")) << "20\n";
    BoxState config;
    config.load(box + "/flash/FlashConfigData");
    config.set("demomode", "1");  // zones of 24 small regions
    config.save(box + "/flash/FlashConfigData");
    return box;
}

// Binds the box and starts the array: whether a pack was loaded.
inline bool startArray(char const* box) {
    return kernelBind(box) == OK && SystemManager::GetInstance()->Initialize(false, false, false) &&
           SystemManager::GetInstance()->diskPackLoaded();
}

// A line on standard output, flushed: the parent reads it while the child runs.
inline void say(std::string const& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Runs this binary's helper on the box until it says `line`, then kills it (SIGKILL): whether it
// said it within `seconds`. What it printed goes to `output`.
inline bool killHelperOnceItSays(char const* helper, std::string const& box, std::string const& line,
                                 std::string const& output, double seconds = 120) {
    Child child;
    if (!child.start({selfPath(), "--kov-helper", helper, box}, {}, output)) {
        return false;
    }
    bool const said =
        eventually([&] { return readText(output).find("\n" + line + "\n") != std::string::npos; }, seconds);
    child.signal(SIGKILL);
    child.wait(30);
    return said;
}

// Runs this binary's helper on the box to its end: its wait status (-1 when it did not end in
// `seconds`). What it printed goes to `output`.
inline int runHelper(char const* helper, std::string const& box, std::string const& output,
                     double seconds = 120) {
    Child child;
    if (!child.start({selfPath(), "--kov-helper", helper, box}, {}, output)) {
        return -1;
    }
    return child.wait(seconds);
}

}  // namespace kovtest
