/*
 * Brings the process-wide managers up on a box and takes them down around each test. SetUp binds
 * the box first, then starts the disk layer, NVRAM and J2, and loads the disks before the journal.
 * TearDown unloads the journal while the disks are still loaded, then the disks, and only then
 * unbinds and removes the box. The event and disk layers outlive a test, so their helpers remember
 * or check what already runs.
 */
#include "support/JournalBox.h"

#include <fstream>

#include "disk/DiskHotPlug.h"
#include "disk/DiskManager.h"
#include "journal/J2Manager.h"
#include "journal/NVRam.h"
#include "platform/BoxLayout.h"
#include "platform/Clock.h"
#include "platform/Kernel.h"
#include "services/EventManager.h"
#include "support/Helpers.h"
#include "system/SystemManager.h"

namespace kovtest {

void startEvents() {
    SystemManager* const system = SystemManager::GetInstance();
    if (system->eventManager() == nullptr) {
        system->takeEventManager();
        system->eventManager()->Initialize();
    }
    // Runs at every call, also when the event manager already existed.
    system->eventManager()->EnableEventHandling();
}

void startDiskLayer(bool hotPlugMonitor) {
    static bool started = false;
    static bool monitorRunning = false;
    if (!started) {
        // Set before the assertion, so a failed initialisation is not tried again by later calls.
        started = true;
        // The monitor counts as running from here, so a first call without `hotPlugMonitor` goes
        // on to shut it down below.
        monitorRunning = true;
        startEvents();
        ASSERT_EQ(DiskManager::GetInstance()->Initialize(), StatusCode::Success);
        if (hotPlugMonitor) {
            return;
        }
    }
    // A later call with `hotPlugMonitor` stops a running monitor and initialises it again;
    // repeated calls without it do nothing more.
    if (monitorRunning) {
        DiskHotPlug::GetInstance()->Shutdown();
        monitorRunning = false;
    }
    if (hotPlugMonitor) {
        ASSERT_TRUE(DiskHotPlug::GetInstance()->Initialize());
        monitorRunning = true;
    }
}

void journalInitialize(bool clearDisk) {
    ASSERT_EQ(nvram::GetInstance()->Initialize(clearDisk), StatusCode::Success);
    ASSERT_EQ(J2Manager::GetInstance()->Initialize(), StatusCode::Success);
}

void journalEnd() {
    J2Manager* const j2 = J2Manager::GetInstance();
    // Lets teardown work after a SetUp that failed before the journal was loaded.
    if (j2->isLoaded()) {
        EXPECT_EQ(j2->UnloadDiskPack(), StatusCode::Success);
    }
    j2->Shutdown();
}

void JournalBoxTest::SetUp() {
    mBox = makeBox(mDisks, mDiskBytes);
    ASSERT_EQ(kernelBind(mBox.c_str()), OK);
    startDiskLayer(false);  // the tests insert and remove no disk
    journalInitialize();
    loadDisksAndJournal();
}

void JournalBoxTest::loadDisksAndJournal() {
    ASSERT_EQ(DiskManager::GetInstance()->LoadDiskPack(true), StatusCode::Success);
    ASSERT_EQ(J2Manager::GetInstance()->LoadDiskPack(), StatusCode::Success);
}

std::vector<uint8_t> JournalBoxTest::disk(int slot, unsigned long long lba, unsigned long sectors) const {
    // Starts zeroed, so bytes the image cannot supply read as zero.
    std::vector<uint8_t> bytes(sectors * 512);
    std::ifstream image(box::slotImage(mBox, slot), std::ios::binary);
    image.seekg(std::streamoff(lba * 512));
    image.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

void JournalBoxTest::TearDown() {
    journalEnd();
    if (DiskManager::GetInstance()->IsLoaded()) {
        // EXPECT rather than ASSERT, so a failed unload still lets the box be unbound and removed.
        EXPECT_EQ(DiskManager::GetInstance()->UnloadDiskPack(), StatusCode::Success);
    }
    kernelUnbind();
    timeScaleSet(1);
    removeBox(mBox);
}

}  // namespace kovtest
