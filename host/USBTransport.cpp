#include "host/USBTransport.h"

USBTransport* USBTransport::GetInstance() {
    static USBTransport instance;
    return &instance;
}

void USBTransport::profileShow(std::ostream&) {}
