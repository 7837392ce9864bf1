#include "host/USBTransport.h"

// Never destroyed: tasks may use it until the process ends.
USBTransport* USBTransport::GetInstance() {
    static USBTransport* const instance = new USBTransport;
    return instance;
}

void USBTransport::profileShow(std::ostream&) {}
