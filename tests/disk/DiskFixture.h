// The disk layer's tests: a fresh box, whose SATA driver serves its four images, and looks at them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disk/DiskHotPlug.h"
#include "platform/BoxLayout.h"
#include "platform/SataDriver.h"
#include "support/Helpers.h"

class DiskTest : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        kovtest::BoxTest::SetUp();
        sataDriverAdd();
        // A disk-manager test earlier in this process leaves the hot-plug monitor running: it would
        // act on these tests' insertions and take their records from the driver's event queue.
        DiskHotPlug::GetInstance()->Shutdown();
    }
    void TearDown() override {
        sataDriverRemove();
        kovtest::BoxTest::TearDown();
    }

    std::vector<unsigned char> imageBytes(int slot, off_t offset, size_t n) const {
        std::vector<unsigned char> out(n);
        int fd = ::open(box::slotImage(mBox, slot).c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, out.data(), n, offset), ssize_t(n));
        ::close(fd);
        return out;
    }
    void writeIdent(int slot, const std::string& text) const {
        int fd = ::open(box::slotIdent(mBox, slot).c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
        ::close(fd);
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
};
