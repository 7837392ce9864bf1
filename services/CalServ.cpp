#include "services/CalServ.h"

#include <ostream>

// Never destroyed: tasks may use it until the process ends.
CalServ* CalServ::GetInstance() {
    static CalServ* const instance = new CalServ;
    return instance;
}

StatusCode CalServ::Initialize() {
    return StatusCode::Success;
}

StatusCode CalServ::LoadDiskPack() {
    return StatusCode::FunctionNotImplemented;
}

StatusCode CalServ::UnloadDiskPack() {
    return StatusCode::Success;
}

void CalServ::Dump(std::ostream&) const {}

std::ostream& operator<<(std::ostream& out, CalServ const& server) {
    server.Dump(out);
    return out;
}
