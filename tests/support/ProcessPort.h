// The process's side of the host transport driver's port, opened as the process opens it: the two
// queues, the request and response rings, the scatter-gather list, "/responsesem", and a shared
// buffer that a test's read data goes out from.
#pragma once

#include <cstdint>

#include "platform/MessageQueues.h"
#include "platform/Semaphores.h"
#include "platform/SharedData.h"
#include "platform/TransportWire.h"

namespace kovtest {

struct ProcessPort {
    // Once the driver has made its objects (the box bound).
    void openPort() {
        toProcess = msgQOpen("/tdToRtpQ", 0, 0, 0, 0, nullptr);
        fromProcess = msgQOpen("/tdFromRtpQ", 0, 0, 0, 0, nullptr);
        void* at = nullptr;
        sdOpen("/usbCmdResp", 0, 0, kUsbCmdRespBytes, 0, 0, &at);
        rings = static_cast<UsbCmdRespRegion*>(at);
        sdOpen("/usbSgList", 0, 0, kUsbSgListBytes, 0, 0, &at);
        sgList = static_cast<UsbSgList*>(at);
        sdOpen("/testReadData", 0, OM_CREATE, 1 << 20, 0, 0, &at);
        readData = static_cast<uint8_t*>(at);
        responseSem = semOpen("/responsesem", SEM_TYPE_BINARY, SEM_FULL, SEM_Q_PRIORITY, OM_CREATE, nullptr);
    }

    MSG_Q_ID toProcess = nullptr;
    MSG_Q_ID fromProcess = nullptr;
    UsbCmdRespRegion* rings = nullptr;
    UsbSgList* sgList = nullptr;
    uint8_t* readData = nullptr;
    SEM_ID responseSem = nullptr;
};

}  // namespace kovtest
