#include "layout/DataScrubber.h"

#include <ostream>

DataScrubber* DataScrubber::GetInstance() {
    static DataScrubber instance;
    return &instance;
}

StatusCode DataScrubber::Initialize() {
    return StatusCode::Success;
}

StatusCode DataScrubber::LoadDiskPack() {
    return StatusCode::FunctionNotImplemented;
}

StatusCode DataScrubber::UnloadDiskPack() {
    return StatusCode::Success;
}

void DataScrubber::Dump(std::ostream&, bool) const {}

std::ostream& operator<<(std::ostream& out, DataScrubber const& manager) {
    manager.Dump(out, true);
    return out;
}
