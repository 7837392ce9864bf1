// Host writes through the host-write monitor on a small pack (MonitorHarness.h): tables and volumes
// found at a pack load and then rewritten, whatever the bytes. Nothing asserts, every partition the
// model holds lies inside the LUN, and no range handed to the scavenger overlaps one.
#include "MonitorHarness.h"

namespace {
kovfuzz::MonitorHarness* harness = nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (harness == nullptr) {
        harness = new kovfuzz::MonitorHarness(16);
        harness->Start();
    }
    kovfuzz::Input in(data, size);
    harness->Play(in);
    return 0;
}
