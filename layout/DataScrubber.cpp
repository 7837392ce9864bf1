/*
 * Answers the manager calls with Success at once, as there is no work to start, and keeps one
 * timing statistic that PerfInfo prints or clears. Dump writes nothing, so operator<< leaves its
 * stream unchanged.
 */
#include "layout/DataScrubber.h"

#include <ostream>

// Never destroyed: tasks may use it until the process ends.
DataScrubber* DataScrubber::GetInstance() {
    static DataScrubber* const instance = new DataScrubber;
    return instance;
}

StatusCode DataScrubber::Initialize() {
    return StatusCode::Success;
}

StatusCode DataScrubber::LoadDiskPack() {
    return StatusCode::Success;
}

StatusCode DataScrubber::UnloadDiskPack() {
    return StatusCode::Success;
}

void DataScrubber::PerfInfo(std::ostream& out, bool summary, bool reset) {
    // A reset wins over printing: the call ends without output.
    if (reset) {
        mScrubTimings.Clear();
        return;
    }
    out << "SCRUB: per Zone timings:" << std::endl;
    mScrubTimings.Dump(out, !summary, 1);
}

void DataScrubber::Dump(std::ostream&, bool) const {}

std::ostream& operator<<(std::ostream& out, DataScrubber const& manager) {
    manager.Dump(out, true);
    return out;
}
