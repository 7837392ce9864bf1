// Firmware installation through the port: the platform check and "ignoreFirmwarePlatform", an image
// staged on "fl0" exactly as sent and reported once, every way a reception ends early, the header's
// lengths bounded within the block, and the device's faults, a corrupted staging among them.
#include <gmock/gmock.h>

#include <fstream>
#include <functional>
#include <string>

#include "platform/BoxLayout.h"
#include "platform/FlashDevice.h"
#include "support/ConsoleLine.h"
#include "support/Helpers.h"
#include "support/MgmtFixture.h"
#include "system/Firmware.h"
#include "system/SystemManager.h"

using mgmttest::Answer;
using mgmttest::code;
using testing::HasSubstr;

namespace {

constexpr uint8_t kCancel = 0x40;
constexpr uint8_t kFirst = 0x20;
constexpr uint32_t kL = 40;  // the header bytes staged: [4, 44) of a 64-byte header block

void putBe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + size_t(i)] = uint8_t(value >> (24 - 8 * i));
    }
}

// A header block: T, L, 8 bytes not read, version 2.7, the platform name and its zero, then bytes
// of its own up to `bytes`.
std::vector<uint8_t> header(uint32_t image, uint32_t headerLength, std::string const& platform = "Sorvale",
                            size_t bytes = 64) {
    std::vector<uint8_t> h(bytes, 0);
    for (size_t i = 0; i < bytes; ++i) {
        h[i] = uint8_t(0xC0 + i);
    }
    putBe32(h, 0, image);
    putBe32(h, 4, headerLength);
    putBe32(h, 16, 0x00020007);
    std::copy(platform.begin(), platform.end(), h.begin() + 20);
    if (20 + platform.size() < bytes) {
        h[20 + platform.size()] = 0;
    }
    return h;
}

std::vector<uint8_t> data(size_t n, uint8_t seed) {
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; ++i) {
        d[i] = uint8_t(seed + i * 31);
    }
    return d;
}

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

class MgmtFirmwareTest : public mgmttest::MgmtTest {
  protected:
    void SetUp() override {
        MgmtTest::SetUp();
        IgnoreFirmwarePlatform = 0;
        kernelStateSet("fl0.fault", "");
        ASSERT_EQ(install(0, kCancel, {}).code, code(StatusCode::Success));
        ::unlink(flashImagePath().c_str());
        sm->setEventLogManager(eventLog());
        before = flashDeviceState();
    }
    void TearDown() override {
        kernelStateSet("fl0.fault", "");
        install(0, kCancel, {});
        IgnoreFirmwarePlatform = 0;
        sm->setEventLogManager(nullptr);
        EXPECT_FALSE(flashDeviceState().open) << "the device is closed whenever the array is idle";
        MgmtTest::TearDown();
    }

    // One block; the CDB's length is the payload's unless given.
    static Answer install(uint8_t id, uint8_t flags, std::vector<uint8_t> payload, int length = -1) {
        uint16_t const bytes = uint16_t(length < 0 ? payload.size() : size_t(length));
        return exchange(0x70, id, flags, bytes, std::move(payload));
    }
    static Answer status() { return exchange(0x71, 0, 0, 0); }
    // The status byte; a query also ends a reception.
    static int statusByte() {
        Answer const a = status();
        EXPECT_EQ(a.code, code(StatusCode::Success));
        EXPECT_EQ(a.residual, 511u);
        return a.data.size() == 1 ? a.data[0] : -1;
    }
    uint64_t begun() const { return flashDeviceState().begun - before.begun; }
    uint64_t abandoned() const { return flashDeviceState().abandoned - before.abandoned; }
    uint64_t writes() const { return flashDeviceState().writes - before.writes; }
    static bool staged() { return std::ifstream(flashImagePath()).good(); }

    SystemManager* sm = SystemManager::GetInstance();
    FlashDeviceState before;
};

TEST_F(MgmtFirmwareTest, AnotherPlatformsImageIsRefusedUnlessTheCheckIsTurnedOff) {
    std::vector<uint8_t> const fennick = header(kL + 100, kL, "Fennick");
    testing::internal::CaptureStdout();
    Answer a = install(1, kFirst, fennick);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.code, code(StatusCode::BadCommand));
    EXPECT_THAT(printed, HasSubstr("HAM: Platform is: Fennick"));
    EXPECT_THAT(printed, HasSubstr("HAM: Invalid firmware download Fennick for this platform Sorvale"));
    EXPECT_EQ(begun(), 0u) << "nothing reached the device";
    EXPECT_EQ(statusByte(), 0);

    int answer = 0;
    EXPECT_THAT(kovtest::runConsoleLine("ignoreFirmwarePlatform", answer),
                HasSubstr("valid syntax: kov ignoreFirmwarePlatform mode -- 0 = do test, 1 = ignore test"));
    EXPECT_EQ(answer, -1);
    kovtest::runConsoleLine("ignoreFirmwarePlatform 1", answer);
    EXPECT_EQ(answer, 0);
    testing::internal::CaptureStdout();
    a = install(1, kFirst, fennick);
    printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.code, code(StatusCode::Success)) << "the same block, accepted";
    EXPECT_THAT(printed, HasSubstr("HAM:: Platform is: 0"));
    EXPECT_THAT(printed, HasSubstr("HAM: upgrading firmware to 2.7"));
    EXPECT_EQ(begun(), 1u);
    kovtest::runConsoleLine("ignoreFirmwarePlatform 0", answer);

    // A platform index without a name refuses every image.
    std::string const index = box::kernelFile(mBox, "platform-index");
    std::ofstream(index) << "2\n";
    testing::internal::CaptureStdout();
    a = install(2, 0, header(kL + 100, kL));
    printed = testing::internal::GetCapturedStdout();
    std::ofstream(index) << "0\n";
    EXPECT_EQ(a.code, code(StatusCode::BadCommand));
    EXPECT_THAT(printed, HasSubstr("HAM: Invalid platform 2. Larger than MAX_FIRMWARE_COUNT 2"));
    EXPECT_EQ(abandoned(), 1u) << "the image in progress went first";
}

TEST_F(MgmtFirmwareTest, AnImageIsStagedAsSentCompletesAtItsSizeAndIsReportedOnce) {
    inAProcessOfItsOwn([&] {
        std::vector<uint8_t> const h = header(kL + 1300, kL);
        std::vector<uint8_t> const d = data(1300, 9);
        ASSERT_EQ(install(5, kFirst, h).code, code(StatusCode::Success));
        for (auto [from, to] : {std::pair<size_t, size_t>{0, 512}, {512, 1024}, {1024, 1300}}) {
            EXPECT_FALSE(ham->FirmwareInstalled());
            Answer const a =
                install(5, 0, std::vector<uint8_t>(d.begin() + long(from), d.begin() + long(to)));
            EXPECT_EQ(a.code, code(StatusCode::Success));
            EXPECT_TRUE(a.data.empty());
        }
        EXPECT_TRUE(ham->FirmwareInstalled());
        std::string expected(h.begin() + 4, h.begin() + 4 + kL);
        expected.append(d.begin(), d.end());
        EXPECT_EQ(kovtest::readText(flashImagePath()), expected) << "header[4, 4 + L) and the data";
        EXPECT_EQ(sense(0x09).be32(4) & 0x00002000u, 0x00002000u) << "STATUS_INFO shows the waiting image";
        EXPECT_EQ(statusByte(), 1);
        EXPECT_EQ(statusByte(), 0) << "reported once";
        EXPECT_TRUE(ham->FirmwareInstalled()) << "until the next start";
        EXPECT_EQ(install(5, 0, data(10, 1)).code, code(StatusCode::Success))
            << "an extraneous block is ignored";
        EXPECT_EQ(writes(), 4u);
    });
}

// Each way out of a reception but its completion: the image is abandoned on the device and nothing
// is staged; what the array does with the next blocks.
TEST_F(MgmtFirmwareTest, EveryOtherWayOutOfAReceptionAbandonsTheImage) {
    struct Case {
        char const* name;
        std::function<Answer()> end;
        StatusCode result;
        bool receiving;  // a new image took the old one's place
    } const cases[] = {
        {"one byte past the size", [] { return install(7, 0, data(501, 2)); }, StatusCode::BadCommand, false},
        {"another transaction's header", [] { return install(8, 0, header(kL + 10, kL)); },
         StatusCode::Success, true},
        {"another transaction's data", [] { return install(8, 0, data(300, 2)); }, StatusCode::BadCommand,
         false},
        {"a second first block", [] { return install(7, kFirst, header(kL + 10, kL)); },
         StatusCode::BadCommand, false},
        {"a status query", [] { return status(); }, StatusCode::Success, false},
        {"a cancel", [] { return install(7, kCancel, {}); }, StatusCode::Success, false},
        {"a length above what was sent", [] { return install(7, 0, data(300, 2), 301); },
         StatusCode::BadCommand, false},
        {"a length of 0", [] { return install(7, 0, data(300, 2), 0); }, StatusCode::BadCommand, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        before = flashDeviceState();
        ASSERT_EQ(install(7, kFirst, header(kL + 1000, kL)).code, code(StatusCode::Success));
        ASSERT_EQ(install(7, 0, data(500, 1)).code, code(StatusCode::Success));
        EXPECT_EQ(c.end().code, code(c.result));
        EXPECT_EQ(abandoned(), 1u);
        EXPECT_EQ(flashDeviceState().receiving, c.receiving);
        EXPECT_FALSE(staged());
        if (!c.receiving) {
            uint64_t const written = writes();
            install(7, 0, data(500, 1));
            EXPECT_EQ(writes(), written) << "idle: a data block writes nothing";
            EXPECT_EQ(install(9, kFirst, header(kL + 10, kL)).code, code(StatusCode::Success))
                << "a header starts afresh";
        }
        EXPECT_EQ(statusByte(), 0);
        EXPECT_FALSE(ham->FirmwareInstalled());
    }
    EXPECT_EQ(install(3, kCancel, {}).code, code(StatusCode::Success)) << "a cancel while idle";
    EXPECT_EQ(ham->firmwareExchange()->transId, 0u);
}

// The header's lengths are the host's: whatever does not fit is refused before the device is opened.
TEST_F(MgmtFirmwareTest, AHeaderWhoseLengthsDoNotFitIsRefusedAndNothingIsStaged) {
    struct Case {
        char const* name;
        std::vector<uint8_t> payload;
        int length;  // -1: the payload's
        StatusCode result;
    } const cases[] = {
        {"L of all ones", header(0xFFFFFFFF, 0xFFFFFFFF), -1, StatusCode::BadCommand},
        {"L one past the block", header(200, 61), -1, StatusCode::BadCommand},
        {"L to the block's end", header(200, 60), -1, StatusCode::Success},
        {"T below L", header(10, kL), -1, StatusCode::BadCommand},
        {"T - L above the staging", header(kL + Firmware::kStagingCap + 1, kL), -1, StatusCode::BadCommand},
        {"T - L at the staging", header(kL + Firmware::kStagingCap, kL), -1, StatusCode::Success},
        {"a 3-byte payload", {0, 0, 0}, -1, StatusCode::BadCommand},
        {"a block without the version", cut(header(200, 8), 19), -1, StatusCode::BadCommand},
        {"a length above the payload", header(200, kL), 65, StatusCode::BadCommand},
        {"no payload", {}, 64, StatusCode::BadCommand},
        {"a name running to the block's end", header(200, 8, "SorvaleXX", 29), -1, StatusCode::BadCommand},
        {"a name ending with the block", header(200, 8, "Sorvale", 27), -1, StatusCode::Success},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        before = flashDeviceState();
        EXPECT_EQ(install(4, kFirst, c.payload, c.length).code, code(c.result));
        bool const accepted = c.result == StatusCode::Success;
        EXPECT_EQ(begun(), accepted ? 1u : 0u);
        EXPECT_EQ(writes(), accepted ? 1u : 0u) << "only an accepted header is written";
        EXPECT_EQ(statusByte(), 0);
    }
    EXPECT_FALSE(staged());
}

TEST_F(MgmtFirmwareTest, AFailingOrCorruptingDeviceFailsTheImage) {
    struct Case {
        char const* fault;
        bool afterHeader;  // injected once the header was accepted
        int failingBlock;  // 0 the header, 1 and 2 the data blocks
    } const cases[] = {
        {"begin", false, 0},   {"write", false, 0},   {"write", true, 1},
        {"complete", true, 2}, {"corrupt", false, 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.fault);
        before = flashDeviceState();
        std::vector<Answer> answers;
        if (!c.afterHeader) {
            kernelStateSet("fl0.fault", c.fault);
        }
        answers.push_back(install(6, kFirst, header(kL + 600, kL)));
        if (c.afterHeader) {
            kernelStateSet("fl0.fault", c.fault);
        }
        answers.push_back(install(6, 0, data(300, 3)));
        answers.push_back(install(6, 0, data(300, 4)));
        kernelStateSet("fl0.fault", "");
        for (int i = 0; i <= c.failingBlock && i < 3; ++i) {
            EXPECT_EQ(answers[size_t(i)].code,
                      code(i < c.failingBlock ? StatusCode::Success : StatusCode::BadCommand))
                << "block " << i;
        }
        EXPECT_FALSE(flashDeviceState().receiving);
        EXPECT_FALSE(staged());
        EXPECT_EQ(statusByte(), 0);
        EXPECT_FALSE(ham->FirmwareInstalled());
    }
}

}  // namespace
