// Hands the parity engines to the data windows' parity operations (DataWindow::XOR, PQ, XOR2D) of
// the core runtime, which cannot reach the zone layer itself. Done from a static constructor, so
// the windows of every process have them.
#include "util/DataWindow.h"
#include "zone/XORWindow.h"

namespace {

using Window = DataWindow;

[[maybe_unused]] bool const handedOver = [] {
    DataWindow::SetParityEngines({
        static_cast<StatusCode (*)(Window&, Window&)>(XORWindow),
        static_cast<StatusCode (*)(Window&, Window&, Window&, bool)>(XORWindow),
        static_cast<StatusCode (*)(Window&, Window&, Window&, Window&, bool)>(XORWindow),
        static_cast<StatusCode (*)(Window&, Window**, unsigned int)>(XORWindow),
        PQWindow,
        XOR2DWindow,
    });
    return true;
}();

}  // namespace
