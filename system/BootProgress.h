// The start-up's progress on the front panel's ten-LED bar. Each checkpoint moves a light one LED
// up the bar; once the light has passed the highest LED still open, the next checkpoint fixes that
// LED (it stays lit) and starts the light again at LED 0. So 55 checkpoints fill the bar
// (10 + 9 + ... + 1), the 56th leaves it full and the 57th is refused. The first sweep is paced: its
// checkpoints (the first 11, the one that ends the sweep included) come at least a third of a
// second apart, so a person sees the bar move at the start.
//
// One process-wide instance serves SystemManager::bootCheckpoint; its state is never reset, so
// checkpoints after the start count on. The start-up task and, later, the task of a pack load make
// checkpoints one at a time; nothing locks the state.
#pragma once

#include <cstdint>
#include <string>

// The register device's bar request (platform/FrontPanel.h) with all ten LEDs chosen.
constexpr uint32_t kBootBarAllChosen = 0x03FF0000;

class BootProgress {
  public:
    static constexpr int kLeds = 10;

    BootProgress() = default;
    BootProgress(BootProgress const&) = delete;
    BootProgress& operator=(BootProgress const&) = delete;

    // Records one step. With `final` it prints `what` on coutTrace and darkens the whole bar.
    // Otherwise it moves the light, prints `what`, a tab and the bar ("[*........*]", LED 0 first)
    // on coutTrace and shows it through the register device `registerFd` (a failed request is not
    // reported); the first sweep waits for its spacing first. Refused with a line on the system
    // manager's error trace, changing nothing, once the bar is full ("Too many boot checkpoints
    // called. ") or while `packLoaded`.
    void Checkpoint(int registerFd, std::string const& what, bool final, bool packLoaded);

  private:
    void pace();
    void advance();
    uint32_t word() const;
    std::string bar() const;

    bool mStarted = false;
    uint32_t mSpacingTicks = 0;   // the clock rate / 3, taken at the first checkpoint
    uint32_t mLastPacedTick = 0;  // when the last paced checkpoint went out
    int mOpen = kLeds;            // LED positions still open at the top of the bar
    int mLight = 0;               // the moving light's position: LED mLight - 1 is lit, 0 for none
    uint32_t mFixed = 0;          // bit n: LED n fixed
};
