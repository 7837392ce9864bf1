// The partition model as the host-write monitor feeds it (MonitorHarness.h): MBR and extended boot
// records, GPT headers and entries, Apple map entries found at a pack load, then rewritten one block
// at a time. Nothing asserts, every partition the neutral queries answer lies inside the LUN, no range
// handed to the scavenger overlaps a partition, and the console's table dump runs.
#include <sstream>

#include "MonitorHarness.h"

namespace {
kovfuzz::MonitorHarness* harness = nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (harness == nullptr) {
        harness = new kovfuzz::MonitorHarness(1);
        harness->Start();
    }
    kovfuzz::Input in(data, size);
    harness->Play(in);
    std::ostringstream sink;
    DisplayPartitions(sink);
    return 0;
}
