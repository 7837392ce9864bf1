/*
 * The guard restores the stream's format after the identity is printed in hexadecimal.
 */
#include "diskpack/DiskPackId.h"

#include <ostream>

#include "util/StreamFormatGuard.h"

std::ostream& operator<<(std::ostream& out, DiskPackId const& id) {
    StreamFormatGuard guard(out);
    return out << "0x" << std::hex << std::noshowbase << id.getHigh() << id.getLow();
}
