// A fresh box whose SATA driver serves images in the chosen slots, the event channels, the disk
// manager with its slot tasks, power manager and hot-plug monitor, all real: for the disk layer's
// tests and for those above it that need drives in the slots. The process-wide parts start once;
// each test gets a new box, an unloaded manager and cleared records.
#pragma once

#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "disk/DiskHotPlug.h"
#include "disk/DiskManager.h"
#include "disk/DiskObject.h"
#include "disk/DiskPowerManager.h"
#include "disk/ErrorMan.h"
#include "diskpack/DiskPackManager.h"
#include "journal/J2Manager.h"
#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/Clock.h"
#include "platform/Kernel.h"
#include "platform/SataDriver.h"
#include "services/EventLog.h"
#include "services/EventManager.h"
#include "support/Helpers.h"
#include "support/JournalBox.h"
#include "support/PackLoadLockOut.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"

class DiskLayerTest : public ::testing::Test {
  protected:
    static constexpr uint64_t kDiskBytes = 64ull << 20;

    // The slots that hold a disk when the box powers up (bit n = slot n), and each slot's size.
    explicit DiskLayerTest(uint32_t slots = 0x5,
                           std::array<uint64_t, 4> bytes = {kDiskBytes, kDiskBytes, kDiskBytes, kDiskBytes})
        : mSlots(slots), mBytes(bytes) {}

    void SetUp() override {
        mBox = kovtest::makeBox(4, kDiskBytes);
        for (int slot = 0; slot < 4; ++slot) {
            ASSERT_EQ(::truncate(box::slotImage(mBox, slot).c_str(), off_t(mBytes[size_t(slot)])), 0);
        }
        BoxState state;
        ASSERT_TRUE(state.load(box::statePath(mBox)));
        for (int slot = 0; slot < 4; ++slot) {
            state.set("slot" + std::to_string(slot) + ".disk", (mSlots >> slot) & 1 ? "1" : "0");
        }
        ASSERT_TRUE(state.save(box::statePath(mBox)));
        ASSERT_EQ(kernelBind(mBox.c_str()), OK);
        kovtest::startDiskLayer();
        resetRecords();
        dm = DiskManager::GetInstance();
    }

    void TearDown() override {
        if (dm->IsLoaded()) {
            EXPECT_EQ(dm->UnloadDiskPack(), StatusCode::Success);
        }
        kovtest::restartedPackLoads();
        SystemManager::GetInstance()->setEventLogManager(nullptr);
        kernelUnbind();
        timeScaleSet(1);
        kovtest::removeBox(mBox);
    }

    static void resetRecords() {
        SystemManager* system = SystemManager::GetInstance();
        system->setPowerState(SystemManager::kPowerRunning);
        system->endHotPlugIgnore(system->hotPlugIgnoreGeneration());
        system->setInStandby(false);
        DiskPowerManager* power = DiskPowerManager::GetInstance();
        if (power->state() != DiskPowerManager::NOT_STARTED) {
            power->SetSystemState(DiskPowerManager::ACTIVE);
        }
        EXPECT_EQ(SystemPolicy::GetInstance()->UnloadDiskPack(),
                  StatusCode::Success);  // every slot's status cleared
        // No pack loads here: a hot plug's cold start stops at its locked-out banner.
        kovtest::lockOutPackLoads();
    }

    void load() {
        ASSERT_EQ(dm->LoadDiskPack(true), StatusCode::Success);
        for (int slot = 0; slot < 4; ++slot) {
            sataCountersClear(slot);
        }
    }

    // A fresh event log for the test, as the system has one: the disk pack's messages
    // ("DPM::hotPlug: ...") wait in it and go to the console with its "ELM: " stamp. Removed at
    // TearDown.
    void joinEventLog() {
        mEventLog = new EventLogManager;  // event logs are never destroyed
        SystemManager::GetInstance()->setEventLogManager(mEventLog);
    }
    // Whether the joined log holds `text` as the whole of one of its messages.
    bool logged(std::string const& text) const {
        std::ostringstream out;
        mEventLog->DumpLog(out, false);
        return out.str().find(": " + text + "\n") != std::string::npos;
    }

    // A window of `pieces` pieces of `pieceBytes` each, over one store of that many blocks, the
    // pieces filled with a pattern seeded by `seed`.
    static DataWindow patternWindow(unsigned long pieces, unsigned long pieceBytes, uint32_t seed) {
        DataWindow window(pieces, pieceBytes, 0, pieces * pieceBytes);
        fill(window, seed);
        return window;
    }
    static void fill(DataWindow& window, uint32_t seed) {
        unsigned char* p = nullptr;
        unsigned long len = 0;
        uint32_t value = seed;
        for (DataWindow::iterator it = window.begin(p, len); !it.AtEnd(); it.GetNext(p, len)) {
            for (unsigned long i = 0; i + 4 <= len; i += 4, value = value * 1664525u + 1013904223u) {
                std::memcpy(p + i, &value, 4);
            }
        }
    }
    static std::vector<unsigned char> bytes(DataWindow& window) {
        std::vector<unsigned char> out(window.GetLength());
        DataBuffer buffer{uint32_t(out.size()), out.data()};
        EXPECT_EQ(window.Read(buffer), StatusCode::Success);
        return out;
    }

    // The commands of one number in a slot's driver log.
    static std::vector<SataLogEntry> logged(int slot, uint32_t command) {
        std::vector<SataLogEntry> out;
        for (const SataLogEntry& e : sataCommandLog(slot)) {
            if (e.command == command) {
                out.push_back(e);
            }
        }
        return out;
    }

    std::string mBox;
    uint32_t mSlots;
    std::array<uint64_t, 4> mBytes;
    DiskManager* dm = nullptr;
    EventLogManager* mEventLog = nullptr;
};

// A handler of "eHotplugDisk" that keeps the words it is handed with their ticks: one for the
// process (handlers are not removed by id), cleared by each test that reads it.
class HotplugRecorder {
  public:
    struct Word {
        unsigned long word;
        uint32_t tick;
    };
    static HotplugRecorder& Get() {
        static HotplugRecorder* recorder = new HotplugRecorder;
        return *recorder;
    }
    std::vector<Word> Words() {
        std::lock_guard<std::mutex> hold(mLock);
        return mWords;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(mLock);
        mWords.clear();
    }

  private:
    HotplugRecorder() { EventManager::GetInstance()->AddHandlerEnd(eHotplugDisk, this, handle); }
    static void handle(EVENT_TYPE, void* context, unsigned long argument, void*) {
        auto* self = static_cast<HotplugRecorder*>(context);
        std::lock_guard<std::mutex> hold(self->mLock);
        self->mWords.push_back({argument, tickGet()});
    }

    std::mutex mLock;
    std::vector<Word> mWords;
};
