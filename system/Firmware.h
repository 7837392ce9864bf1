// The firmware installation: the host management application sends a new firmware image in blocks
// (system operation 0x70) and asks whether it went through (0x71). The array checks that the image
// is meant for its platform, stages its header and data on the flash device "fl0" for the next
// boot and remembers that an image is waiting; it never runs, loads or boots the image itself.
// Every byte of an image comes from the host and is bounded before it is used; what was staged is
// read back and checked against a CRC-32 of what was sent before the image is declared complete.
// One installation state per HAManager (mFirmware), used on "tMgmt" only; HAManager's
// mFirmwareInstalled, set here once, is read on other tasks.
#pragma once

#include <cstdint>

#include "util/StatusCode.h"

class ClientRequest;
class HAManager;

// The platform names an image may carry, by the platform index the kernel side reports.
constexpr uint32_t MAX_FIRMWARE_COUNT = 2;
extern char const* const FirmwareTargets[MAX_FIRMWARE_COUNT];

// Non-zero: the platform name of an image is not compared ("ignoreFirmwarePlatform").
extern uint32_t IgnoreFirmwarePlatform;

// The flash device "fl0" and its operations; one image at a time. Each answers a negative value on
// failure, as the device does.
class flashUpgrade {
  public:
    flashUpgrade() = default;
    flashUpgrade(flashUpgrade const&) = delete;
    flashUpgrade& operator=(flashUpgrade const&) = delete;
    // An image still open is abandoned.
    ~flashUpgrade();

    // Opens "fl0" and begins an image: −1 when the open fails, else the request's result (the
    // device is closed again when it fails).
    int imageBegin();
    // One write of the header, or of one block of image data: −1 without a descriptor, else
    // write's result.
    int sendHeader(uint8_t const* data, int length);
    int sendDataChunk(uint8_t const* data, int length);
    // Reads back the next bytes the device stored of this image: read's result (0 at the end).
    int readBack(uint8_t* data, int length);
    // Completes or abandons the image, then closes the device: the request's result.
    int dataComplete();
    int abortFlashUpgrade();

    bool isOpen() const { return mFd >= 0; }

  private:
    int request(int code);
    void closeDevice();

    int mFd = -1;
};

class Firmware {
  public:
    // The most image data (T − L) an image may carry.
    static constexpr uint32_t kStagingCap = 64u << 20;

    Firmware(HAManager& owner, uint8_t transactionId);
    Firmware(Firmware const&) = delete;
    Firmware& operator=(Firmware const&) = delete;

    // One block of an image, with no data in the answer. Success for an accepted header or data
    // block, an ignored extraneous block and a cancel; BadCommand for everything refused: a bad
    // request (a CDB without its length, no payload, a length of 0 or above the bytes sent), a
    // second first block while receiving, a header whose lengths do not fit or whose platform is
    // not ours, data past the image's size, a staged image that does not read back as sent, and
    // any failure of the device. Whatever is refused leaves the array idle, with an image being
    // received abandoned on the device.
    StatusCode installFirmware(ClientRequest& request, uint8_t* cdb);
    // One byte, 1 when an image was completed since the last query, else 0; an image still being
    // received is abandoned. Success.
    StatusCode getFirmwareStatus(ClientRequest& request, uint8_t* cdb);

    uint8_t transId;
    bool inProgress = false;
    bool complete = false;
    uint32_t imageSize = 0;
    uint32_t bytesSeen = 0;
    flashUpgrade flash;

  private:
    StatusCode dataBlock(uint8_t const* data, uint32_t length);
    StatusCode startImage(uint8_t id, uint8_t const* header, uint32_t length);
    // The header's lengths and platform: null when they are acceptable, else what was wrong.
    char const* checkHeader(uint8_t const* header, uint32_t length);
    // Completes the image once its last byte is staged.
    StatusCode finishImage();
    // Whether the device holds exactly the bytes sent: their count and CRC-32.
    bool stagedImageVerified();
    // Abandons an image being received (on the device when it is open) and clears both flags.
    void abandon();
    // Clears both flags after a failure; the trace says which.
    StatusCode refuse(char const* why);

    HAManager& mOwner;
    uint32_t mHeaderBytes = 0;  // L
    uint32_t mCrc = 0;          // over the header and data sent to the device
};
