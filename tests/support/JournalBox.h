// The journal in tests, brought up as start-up brings it up: the disk layer (once per process), the
// "NVRAM" and "J2" steps on the bound box, the disks' bring-up (which replays the journal), the
// journal's load; and taken down again before the box goes. JournalBoxTest does all of it on a
// fresh box for each test (four disks of 64 MiB unless the fixture says otherwise).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kovtest {

// The event tasks started once per process, as start-up starts them (a second start would drop
// the handlers other fixtures' managers joined), and delivering.
void startEvents();
// The event tasks delivering and the disk manager initialised, once per process. With
// `hotPlugMonitor` a later call moves the hot-plug monitor onto the bound box's event queue;
// without, the monitor is stopped (once) and stays so.
void startDiskLayer(bool hotPlugMonitor = true);
// nvram::Initialize(clearDisk) and J2Manager::Initialize on the bound box.
void journalInitialize(bool clearDisk = false);
// The journal unloaded (its final spill) when loaded, and shut down.
void journalEnd();

class JournalBoxTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The disks brought up (the journal replayed to them) and the journal loaded for them.
    void loadDisksAndJournal();
    // Sectors of a slot's image file, as the disk holds them.
    std::vector<uint8_t> disk(int slot, unsigned long long lba, unsigned long sectors) const;

    std::string mBox;
    // The box's geometry; a derived fixture may change it before SetUp (its images are sparse).
    int mDisks = 4;
    uint64_t mDiskBytes = 64ull << 20;
};

}  // namespace kovtest
