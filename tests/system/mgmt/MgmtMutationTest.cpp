// Seeded mutations of management CDBs and payloads through the port: every command is answered,
// a failure carries no data, an answer never claims more than its block, and nothing is read or
// written out of place (the sanitizer build runs it too).
#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "MgmtFixture.h"
#include "platform/Clock.h"

using mgmttest::Answer;
using mgmttest::code;

namespace {

class MgmtMutationTest : public mgmttest::MgmtTest {
  protected:
    void TearDown() override {
        timespec const now{std::time(nullptr), 0};  // SET SYSTEM_INFO moves the array's clock
        os::clock_settime(CLOCK_REALTIME, &now);
        MgmtTest::TearDown();
    }
};

// A well-formed command of one of the served kinds, then some of its bytes changed, its CDB cut
// or grown, its payload cut, grown or dropped.
std::vector<uint8_t> mutatedCdb(std::mt19937& random) {
    static uint8_t const operations[] = {0x5A, 0x55, 0xEA, 0x12, 0x00};
    static uint8_t const pages[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                    0x09, 0x11, 0x30, 0xE1, 0xE2, 0x10, 0x11, 0xFF};
    std::vector<uint8_t> cdb(10, 0);
    cdb[0] = operations[random() % std::size(operations)];
    cdb[1] = cdb[0] == 0xEA ? uint8_t(0x10 + random() % 3) : 0;
    cdb[3] = pages[random() % std::size(pages)];
    cdb[4] = uint8_t(random() % 6);
    uint16_t const transfer = random() % 4 == 0 ? uint16_t(random()) : uint16_t(random() % 64);
    cdb[7] = uint8_t(transfer >> 8);
    cdb[8] = uint8_t(transfer);
    for (unsigned flips = random() % 3; flips > 0; --flips) {
        cdb[random() % cdb.size()] = uint8_t(random());
    }
    cdb.resize(1 + random() % 16);
    return cdb;
}

TEST_F(MgmtMutationTest, EveryMutatedCommandIsAnsweredWithinItsBlock) {
    std::mt19937 random(0x57);
    for (int i = 0; i < 400; ++i) {
        std::vector<uint8_t> cdb = mutatedCdb(random);
        if (cdb.size() > 4 && (cdb[3] == 0xE1 || cdb[3] == 0xE2)) {
            cdb[4] |= 4;  // no slot power is switched: the drives stay for the other tests
        }
        bool const systemOperation = cdb.size() > 3 && cdb[0] == 0xEA && cdb[1] == 0x10;
        if (systemOperation && (cdb[3] == 0x01 || cdb[3] == 0x03 || cdb[3] == 0x0D)) {
            cdb[3] = 0x05;  // no reboot and no standby: the process and the host link stay
        }
        std::vector<uint8_t> payload(random() % 3 == 0 ? 0 : random() % 700);
        for (uint8_t& b : payload) {
            b = uint8_t(random());
        }
        Answer const a = send(cdb, payload);
        ASSERT_LE(a.residual, 512u) << i;
        EXPECT_EQ(a.status, a.code == code(StatusCode::Success) ? 0 : -1) << i;
        if (a.code != code(StatusCode::Success)) {
            EXPECT_TRUE(a.data.empty()) << i;
            EXPECT_EQ(a.residual, 0u) << i;
        }
    }
    EXPECT_EQ(sense(0x06).data, (std::vector<uint8_t>{0x7A, 0x06, 0x00, 0x02, 0x00, 0x0B}))
        << "still serving";
}

}  // namespace
