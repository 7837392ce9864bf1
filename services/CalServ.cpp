#include "services/CalServ.h"

#include <ostream>

CalServ* CalServ::GetInstance() {
    static CalServ instance;
    return &instance;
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
