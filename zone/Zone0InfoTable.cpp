#include "zone/Zone0InfoTable.h"

#include <ostream>

// Never destroyed: tasks may use it until the process ends.
Zone0InfoTable* Zone0InfoTable::GetInstance() {
    static Zone0InfoTable* const instance = new Zone0InfoTable;
    return instance;
}

StatusCode Zone0InfoTable::Initialize() {
    return StatusCode::Success;
}

StatusCode Zone0InfoTable::LoadDiskPack() {
    return StatusCode::FunctionNotImplemented;
}

StatusCode Zone0InfoTable::UnloadDiskPack() {
    return StatusCode::Success;
}

StatusCode Zone0InfoTable::internalConsistencyCheck(std::ostream&) {
    return StatusCode::Success;
}

StatusCode Zone0InfoTable::externalConsistencyCheck(std::ostream&) {
    return StatusCode::Success;
}

void Zone0InfoTable::StatsShow(std::ostream&, bool) const {}

void Zone0InfoTable::ClearStats() {}

void Zone0InfoTable::Dump(std::ostream&, bool) const {}

std::ostream& operator<<(std::ostream& out, Zone0InfoTable const& manager) {
    manager.Dump(out, true);
    return out;
}
