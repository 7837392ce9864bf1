#include "system/Firmware.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>
#include <string_view>

#include "host/HostRequest.h"
#include "platform/FlashDevice.h"
#include "platform/Io.h"
#include "platform/Syscalls.h"
#include "system/HAManager.h"
#include "system/HAManagerTraces.h"
#include "util/ByteOrder.h"
#include "util/CRC.h"
#include "util/ConsoleCommand.h"
#include "util/HexPrint.h"

char const* const FirmwareTargets[MAX_FIRMWARE_COUNT] = {"Sorvale", "Fennick"};
uint32_t IgnoreFirmwarePlatform = 0;

namespace {

// The CDB of an installation block.
constexpr uint32_t kCdbBytes = 9;  // through the length, bytes 7-8
constexpr uint8_t kFlagCancel = 0x40;
constexpr uint8_t kFlagFirstBlock = 0x20;

// The image header: T and L, 8 bytes not read, the version, then the platform name.
constexpr uint32_t kHeaderLengthOffset = 4;
constexpr uint32_t kVersionOffset = 16;
constexpr uint32_t kNameOffset = 20;
constexpr uint32_t kHeaderTraced = 308;
constexpr uint32_t kChunkEdgeTraced = 16;
constexpr size_t kReadBackBytes = 64 << 10;

constexpr char kFlashDevice[] = "fl0";

uint32_t loadBe32(uint8_t const* at) {
    BE32 value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void traceBytes(uint8_t const* bytes, size_t count) {
    if (hamTracing(hostAppTraceVRBHData)) {
        byteDump(bytes, count, hostAppTraceVRBHData);
        hostAppTraceVRBHData << std::dec << std::endl;
    }
}

void traceEnter(char const* operation) {
    if (hamTracing(hostAppTraceVRBMFlow)) {
        hostAppTraceVRBMFlow << "enter " << operation << std::endl;
    }
}

// The continued CRC-32 of the system's records (initial value 0, no final inversion).
uint32_t crcUpdate(uint32_t crc, uint8_t const* data, size_t length) {
    return crc_engine::updateFolded(crc, data, length);
}

int ignoreFirmwarePlatformCommand(int argc, char** argv, std::ostream& out) {
    if (argc < 2) {
        out << "ignoreFirmwarePlatformCommand called with invalid parameters ...\n"
            << "valid syntax: kov ignoreFirmwarePlatform mode -- 0 = do test, 1 = ignore test\n";
        return -1;
    }
    IgnoreFirmwarePlatform = std::strtoul(argv[1], nullptr, 10) != 0 ? 1 : 0;
    return 0;
}

ConsoleCommand ignoreFirmwarePlatform("ignoreFirmwarePlatform",
                                      "Command to turn off (or on) the testing for a matching platform type, "
                                      "when flashing a new firmware image",
                                      ignoreFirmwarePlatformCommand);

}  // namespace

// ---- The flash device ----

flashUpgrade::~flashUpgrade() {
    if (isOpen()) {
        abortFlashUpgrade();
    }
}

int flashUpgrade::imageBegin() {
    traceEnter("imageBegin");
    closeDevice();
    mFd = os::open(kFlashDevice, O_RDWR);
    if (mFd < 0) {
        return -1;
    }
    int const result = request(kFlashImageBegin);
    if (result < 0) {
        closeDevice();
    }
    return result;
}

int flashUpgrade::sendHeader(uint8_t const* data, int length) {
    if (hamTracing(hostAppTraceVRBMFlow)) {
        hostAppTraceVRBMFlow << "enter sendHeader, length = " << length << std::endl;
    }
    return isOpen() ? int(os::write(mFd, data, size_t(length))) : -1;
}

int flashUpgrade::sendDataChunk(uint8_t const* data, int length) {
    if (hamTracing(hostAppTraceVRBMFlow)) {
        hostAppTraceVRBMFlow << "enter sendDataChunk, length = " << length << std::endl;
    }
    return isOpen() ? int(os::write(mFd, data, size_t(length))) : -1;
}

int flashUpgrade::readBack(uint8_t* data, int length) {
    return isOpen() ? int(os::read(mFd, data, size_t(length))) : -1;
}

int flashUpgrade::dataComplete() {
    traceEnter("dataComplete");
    int const result = request(kFlashImageComplete);
    closeDevice();
    return result;
}

int flashUpgrade::abortFlashUpgrade() {
    traceEnter("abortFlashUpgrade");
    int const result = request(kFlashImageAbort);
    closeDevice();
    return result;
}

int flashUpgrade::request(int code) {
    return isOpen() ? os::ioctl(mFd, code, intptr_t(0)) : -1;
}

void flashUpgrade::closeDevice() {
    if (isOpen()) {
        os::close(mFd);
        mFd = -1;
    }
}

// ---- The installation ----

Firmware::Firmware(HAManager& owner, uint8_t transactionId) : transId(transactionId), mOwner(owner) {}

StatusCode Firmware::installFirmware(ClientRequest& request, uint8_t* cdb) {
    request.mResidual = 0;
    HAManager::RequestBytes const& bytes = mOwner.requestInHand();
    uint32_t const length = bytes.cdbLength >= kCdbBytes ? uint32_t(cdb[7]) << 8 | cdb[8] : 0;
    uint8_t const flags = bytes.cdbLength >= kCdbBytes ? cdb[6] : 0;
    if (hamTracing(hostAppTraceVRBMFlow)) {
        hostAppTraceVRBMFlow << "enter installFirmware length=" << length << std::endl;
    }
    if ((flags & kFlagCancel) != 0) {
        transId = 0;
        abandon();
        hostAppTraceVRBMFlow << "exit installFirmware, request CANCELled" << std::endl;
        return StatusCode::Success;
    }
    // The length counts payload bytes the host sent: never more than arrived.
    if (length == 0 || bytes.payload == nullptr || length > bytes.payloadLength) {
        transId = 0;
        abandon();
        hostAppTraceErrorFlow << "exit installFirmware, bad params " << length << " of "
                              << bytes.payloadLength << std::endl;
        return StatusCode::BadCommand;
    }
    if (inProgress && (flags & kFlagFirstBlock) != 0) {
        transId = 0;
        abandon();
        hostAppTraceErrorFlow << "exit installFirmware, FSEQ when started already " << std::endl;
        return StatusCode::BadCommand;
    }
    if (hamTracing(hostAppTraceVRBMFlow)) {
        hostAppTraceVRBMFlow << "TransID = " << unsigned(transId) << " flags = 0x" << std::hex
                             << unsigned(flags) << "\nCDB[0,1,2,3] = " << loadBe32(cdb) << " "
                             << loadBe32(cdb + 4) << "\nTransID, CDB = " << unsigned(transId) << " "
                             << unsigned(cdb[5]) << std::dec << std::endl;
    }
    if (cdb[5] == transId && (flags & kFlagFirstBlock) == 0) {
        return dataBlock(bytes.payload, length);
    }
    return startImage(cdb[5], bytes.payload, length);
}

StatusCode Firmware::dataBlock(uint8_t const* data, uint32_t length) {
    if (!inProgress) {
        hostAppTraceVRBMFlow << "exit installFirmware, extraneous block ignored" << std::endl;
        return StatusCode::Success;
    }
    traceBytes(data, std::min(length, kChunkEdgeTraced));
    traceBytes(data + length - std::min(length, kChunkEdgeTraced), std::min(length, kChunkEdgeTraced));
    // Data past the image's size would never complete it: the image is given up.
    if (length > imageSize - bytesSeen) {
        abandon();
        hostAppTraceErrorFlow << "exit installFirmware, data past the image's size, size=" << imageSize
                              << " seen=" << bytesSeen << " length=" << length << std::endl;
        return StatusCode::BadCommand;
    }
    if (flash.sendDataChunk(data, int(length)) != int(length)) {
        abandon();
        hostAppTraceErrorFlow << "exit installFirmware, failed to send data chunk" << std::endl;
        return StatusCode::BadCommand;
    }
    mCrc = crcUpdate(mCrc, data, length);
    bytesSeen += length;
    if (bytesSeen == imageSize) {
        return finishImage();
    }
    hostAppTraceVRBMFlow << "exit installFirmware, size=" << imageSize << " seen=" << bytesSeen << std::endl;
    return StatusCode::Success;
}

StatusCode Firmware::finishImage() {
    if (!stagedImageVerified()) {
        abandon();
        hostAppTraceErrorFlow << "exit installFirmware, the staged image does not read back as sent"
                              << std::endl;
        return StatusCode::BadCommand;
    }
    if (flash.dataComplete() < 0) {
        inProgress = false;
        complete = false;
        hostAppTraceErrorFlow << "exit installFirmware, failed dataComplete" << std::endl;
        return StatusCode::BadCommand;
    }
    mOwner.markFirmwareInstalled();
    inProgress = false;
    complete = true;
    hostAppTraceVRBMFlow << "exit installFirmware, size=" << imageSize << " seen=" << bytesSeen << std::endl;
    return StatusCode::Success;
}

bool Firmware::stagedImageVerified() {
    auto const buffer = std::make_unique<uint8_t[]>(kReadBackBytes);
    uint64_t const expected = uint64_t(mHeaderBytes) + imageSize;
    uint64_t read = 0;
    uint32_t crc = 0;
    for (;;) {
        int const n = flash.readBack(buffer.get(), int(kReadBackBytes));
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        read += uint64_t(n);
        if (read > expected) {
            return false;
        }
        crc = crcUpdate(crc, buffer.get(), size_t(n));
    }
    return read == expected && crc == mCrc;
}

StatusCode Firmware::startImage(uint8_t id, uint8_t const* header, uint32_t length) {
    transId = id;
    if (inProgress) {
        int const result = flash.isOpen() ? flash.abortFlashUpgrade() : 0;
        inProgress = false;
        complete = false;
        if (result != 0) {
            hostAppTraceErrorFlow << "exit installFirmware, abortFlashUpgrade failed!" << std::endl;
            return StatusCode::BadCommand;
        }
    }
    traceBytes(header, std::min(length, kHeaderTraced));
    complete = false;
    if (char const* const wrong = checkHeader(header, length); wrong != nullptr) {
        return refuse(wrong);
    }
    uint32_t const version = loadBe32(header + kVersionOffset);
    std::ostringstream event;
    event << "HAM: upgrading firmware to " << (version >> 16) << "." << (version & 0xFFFF);
    HAManager::PostEvent(event.str());

    inProgress = true;
    mHeaderBytes = loadBe32(header + kHeaderLengthOffset);
    imageSize = loadBe32(header) - mHeaderBytes;
    bytesSeen = 0;
    if (flash.imageBegin() < 0) {
        return refuse("failed to begin image");
    }
    if (flash.sendHeader(header + kHeaderLengthOffset, int(mHeaderBytes)) != int(mHeaderBytes)) {
        flash.abortFlashUpgrade();
        return refuse("failed to send header");
    }
    mCrc = crcUpdate(0, header + kHeaderLengthOffset, mHeaderBytes);
    hostAppTraceVRBMFlow << "exit installFirmware, header processed, headersize=" << mHeaderBytes
                         << " imagesize=" << imageSize << std::endl;
    return StatusCode::Success;
}

// Every length is the host's: L must lie within this block, T must cover L, and the data must fit
// the staging. The platform name is read within the block.
char const* Firmware::checkHeader(uint8_t const* header, uint32_t length) {
    if (length < kNameOffset) {
        return "header shorter than its fields";
    }
    uint32_t const image = loadBe32(header);
    uint32_t const headerBytes = loadBe32(header + kHeaderLengthOffset);
    if (headerBytes > length - kHeaderLengthOffset) {
        return "header length beyond the block";
    }
    if (image < headerBytes) {
        return "image length below the header length";
    }
    if (image - headerBytes > kStagingCap) {
        return "image larger than the staging";
    }
    auto const* const text = reinterpret_cast<char const*>(header + kNameOffset);
    std::string_view const name(text, strnlen(text, length - kNameOffset));
    coutTrace << "HAM: Platform is: " << name << std::endl;
    uint32_t index = 0;
    if (os::syscall(sysno::kPlatformIndex, &index) != 0) {
        coutTrace << "HAM: Upgrade could not proceed as we cannot find our platform as syscall failed"
                  << std::endl;
        return "no platform index";
    }
    if (index >= MAX_FIRMWARE_COUNT) {
        coutTrace << "HAM: Invalid platform " << index << ". Larger than MAX_FIRMWARE_COUNT "
                  << MAX_FIRMWARE_COUNT << std::endl;
        return "platform index out of range";
    }
    if (IgnoreFirmwarePlatform == 0 && name != FirmwareTargets[index]) {
        coutTrace << "HAM: Invalid firmware download " << name << " for this platform "
                  << FirmwareTargets[index] << std::endl;
        return "another platform's image";
    }
    coutTrace << "HAM:: Platform is: " << index << std::endl;
    return nullptr;
}

StatusCode Firmware::getFirmwareStatus(ClientRequest& request, uint8_t*) {
    if (inProgress) {
        abandon();
    }
    uint8_t* const answer = mOwner.answerBlock(request, 1);
    answer[0] = complete ? 1 : 0;
    hostAppTraceVRBMFlow << (complete ? "getFirmwareStatus status = complete"
                                      : "getFirmwareStatus status = not complete")
                         << std::endl;
    complete = false;
    inProgress = false;
    return StatusCode::Success;
}

void Firmware::abandon() {
    if (!inProgress) {
        return;
    }
    if (flash.isOpen()) {
        flash.abortFlashUpgrade();
    }
    inProgress = false;
    complete = false;
}

StatusCode Firmware::refuse(char const* why) {
    inProgress = false;
    complete = false;
    hostAppTraceErrorFlow << "exit installFirmware, " << why << std::endl;
    return StatusCode::BadCommand;
}
