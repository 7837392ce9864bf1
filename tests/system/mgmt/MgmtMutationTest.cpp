// Seeded mutations of management CDBs and payloads through the port: every command is answered,
// a failure carries no data, an answer never claims more than its block, and nothing is read or
// written out of place (the sanitizer build runs it too). The firmware blocks and the diagnostics
// upload are checked against a model of what they must do: the flash device holds exactly the
// accepted bytes of an accepted image, and every upload answer is the next slice of the text.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <random>
#include <string>

#include "platform/Clock.h"
#include "platform/FlashDevice.h"
#include "support/Helpers.h"
#include "support/MgmtFixture.h"
#include "system/Diagnostics.h"
#include "system/Firmware.h"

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
        mgmttest::keepTheProcess(cdb);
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

uint32_t be32(std::vector<uint8_t> const& bytes, size_t at) {
    return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
           bytes[at + 3];
}

// A firmware block: a header of a small image for this platform, or data, with its lengths, name,
// flags, transaction id and CDB mutated.
struct FirmwareBlock {
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> payload;
};

// While an image is being received, `remaining` of its bytes and its transaction id `receiving`
// bias the blocks toward ones that continue it, so that images complete.
FirmwareBlock mutatedFirmwareBlock(std::mt19937& random, uint32_t remaining, uint8_t receiving) {
    FirmwareBlock b;
    bool const continuing = remaining > 0 && random() % 2 == 0;
    bool const header = random() % 3 == 0;
    if (header) {
        uint32_t const headerLength = random() % 4 == 0 ? uint32_t(random()) : 8 + random() % 40;
        uint32_t const image = headerLength + (random() % 4 == 0 ? uint32_t(random()) : random() % 1500);
        b.payload.assign(20 + random() % 60, 0);
        for (int i = 0; i < 4; ++i) {
            b.payload[size_t(i)] = uint8_t(image >> (24 - 8 * i));
            b.payload[size_t(4 + i)] = uint8_t(headerLength >> (24 - 8 * i));
        }
        std::string const name = random() % 5 == 0 ? "Fennick" : "Sorvale";
        std::copy(name.begin(), name.begin() + long(std::min(name.size(), b.payload.size() - 20)),
                  b.payload.begin() + 20);
        for (unsigned flips = random() % 3; flips > 0; --flips) {
            b.payload[random() % b.payload.size()] = uint8_t(random());
        }
        if (random() % 6 == 0) {
            b.payload.resize(random() % 24);
        }
    } else {
        b.payload.resize(continuing          ? std::min<uint32_t>(remaining, 1 + random() % 600)
                         : random() % 5 == 0 ? 0
                                             : random() % 700);
        for (uint8_t& byte : b.payload) {
            byte = uint8_t(random());
        }
    }
    int length = int(b.payload.size());
    if (random() % 5 == 0) {
        length += int(random() % 9) - 4;  // a length that lies about the payload
    }
    length = std::clamp(length, 0, 0xFFFF);
    static uint8_t const flagChoices[] = {0x00, 0x00, 0x00, 0x20, 0x40, 0x60, 0xFF};
    uint8_t flags = flagChoices[random() % std::size(flagChoices)];
    if (random() % 4 != 0) {
        flags = header ? 0x20 : continuing ? 0x00 : flags;
    }
    uint8_t const id = continuing && !header ? receiving : uint8_t(1 + random() % 3);
    b.cdb = {0xEA, 0x10, 0, 0x70, 0, id, flags, uint8_t(length >> 8), uint8_t(length), 0};
    if (random() % 20 == 0) {
        b.cdb.resize(4 + random() % 6);
    }
    if (random() % 15 == 0) {
        b.cdb = {0xEA, 0x10, 0, 0x71, 0, 0, 0, 0, 0, 0};  // a status query
    }
    return b;
}

TEST_F(MgmtMutationTest, MutatedFirmwareBlocksStageExactlyTheAcceptedBytes) {
    inAProcessOfItsOwn([&] {
        send({0xEA, 0x10, 0, 0x70, 0, 0, 0x40, 0, 0, 0});  // idle
        Firmware const* const firmware = ham->firmwareExchange();
        ASSERT_NE(firmware, nullptr);
        std::string model;  // what the device must hold of the image being received
        unsigned completed = 0, accepted = 0;
        std::mt19937 random(0x59);
        for (int i = 0; i < 1500; ++i) {
            SCOPED_TRACE(i);
            FirmwareBlock const b = mutatedFirmwareBlock(
                random, firmware->inProgress ? firmware->imageSize - firmware->bytesSeen : 0,
                firmware->transId);
            FlashDeviceState const before = flashDeviceState();
            uint32_t const seenBefore = firmware->bytesSeen;
            bool const receivingBefore = firmware->inProgress;
            Answer const a = send(b.cdb, b.payload);
            FlashDeviceState const after = flashDeviceState();
            bool const query = b.cdb.size() > 3 && b.cdb[3] == 0x71;
            ASSERT_TRUE(a.code == code(StatusCode::Success) || a.code == code(StatusCode::BadCommand))
                << a.code;
            EXPECT_EQ(a.data.size(), query ? 1u : 0u);

            uint16_t const length = b.cdb.size() >= 9 ? uint16_t(b.cdb[7] << 8 | b.cdb[8]) : 0;
            if (after.begun > before.begun) {
                ASSERT_EQ(after.begun, before.begun + 1);
                ++accepted;
                uint32_t const headerLength = be32(b.payload, 4);
                ASSERT_LE(size_t(headerLength) + 4, size_t(length)) << "a header read within its block";
                ASSERT_LE(size_t(length), b.payload.size());
                model.assign(b.payload.begin() + 4, b.payload.begin() + 4 + long(headerLength));
            } else if (firmware->bytesSeen != seenBefore ||
                       (receivingBefore && after.writes > before.writes)) {
                ASSERT_LE(size_t(length), b.payload.size()) << "data read within its payload";
                model.append(b.payload.begin(), b.payload.begin() + length);
            }
            EXPECT_LE(after.writes, before.writes + 1);
            EXPECT_EQ(after.open, firmware->inProgress) << "the device is open exactly while receiving";
            EXPECT_LE(firmware->bytesSeen, firmware->imageSize);
            if (firmware->inProgress) {
                EXPECT_EQ(after.stagedBytes, model.size());
                EXPECT_EQ(kovtest::readText(flashPartialPath()), model);
            }
            if (after.completed > before.completed) {
                ++completed;
                EXPECT_EQ(a.code, code(StatusCode::Success));
                EXPECT_TRUE(ham->FirmwareInstalled());
                EXPECT_EQ(kovtest::readText(flashImagePath()), model) << "the image as accepted";
            }
        }
        EXPECT_GT(accepted, 50u) << "the run reached the device";
        EXPECT_GT(completed, 2u) << "and completed images";
        send({0xEA, 0x10, 0, 0x70, 0, 0, 0x40, 0, 0, 0});
        EXPECT_FALSE(flashDeviceState().open);
    });
}

TEST_F(MgmtMutationTest, MutatedUploadRequestsAnswerTheNextSliceOfTheText) {
    encryptDiag(true);
    std::mt19937 random(0x4D);
    std::string crash(1 + random() % 4000, ' ');
    std::string log(random() % 2000, ' ');
    for (char& c : crash) {
        c = char(random());
    }
    for (char& c : log) {
        c = char(random());
    }
    std::ofstream(mBox + "/flash/TDCrashDiag", std::ios::binary | std::ios::trunc) << crash;
    std::ofstream(mBox + "/diaglog", std::ios::binary | std::ios::trunc) << log;
    std::string const text = crash + log;
    send({0xEA, 0x10, 0, 0x04, 0, 0, 0x40, 0, 0, 0});  // idle, transaction 0
    uint8_t id = 0;
    size_t at = 0;  // where the next answer starts
    for (int i = 0; i < 600; ++i) {
        SCOPED_TRACE(i);
        uint16_t const allocation = random() % 4 == 0 ? uint16_t(random()) : uint16_t(random() % 3000);
        static uint8_t const flagChoices[] = {0x00, 0x00, 0x00, 0x00, 0x20, 0x40, 0xBF};
        uint8_t const flags = flagChoices[random() % std::size(flagChoices)];
        uint8_t const requestId = random() % 4 == 0 ? uint8_t(random()) : uint8_t(random() % 2);
        std::vector<uint8_t> cdb = {
            0xEA, 0x10, 0, 0x04, 0, requestId, flags, uint8_t(allocation >> 8), uint8_t(allocation), 0};
        if (random() % 20 == 0) {
            cdb.resize(4 + random() % 5);
        }
        std::vector<uint8_t> payload(random() % 3 == 0 ? random() % 600 : 0, 0x55);
        Answer const a = send(cdb, payload);
        if (cdb.size() < 9) {
            EXPECT_EQ(a.code, code(StatusCode::BadCommand));
            continue;
        }
        if ((flags & 0x40) != 0) {
            EXPECT_EQ(a.code, code(StatusCode::BadCommand));
            id = 0;
            at = 0;
            continue;
        }
        if (requestId != id) {
            id = requestId;
            at = 0;
        }
        size_t const window = std::min<size_t>(allocation / 512, 10) * 512;
        size_t const expected = std::min(window, text.size() - at);
        ASSERT_EQ(a.code, code(StatusCode::Success));
        ASSERT_EQ(a.data.size() + a.residual, window);
        std::vector<uint8_t> bytes = a.data;
        scrambleDiagText(bytes.data(), bytes.size());
        ASSERT_EQ(std::string(bytes.begin(), bytes.end()), text.substr(at, expected));
        at = expected < window ? 0 : at + expected;
    }
    send({0xEA, 0x10, 0, 0x04, 0, 0, 0x40, 0, 0, 0});
}

}  // namespace
