/*
 * Prints a unit of post-write work for the diagnostics: a summary line, then one line per entry.
 */
#include "cat/PostWriteElem.h"

#include <ostream>

#include "services/IOTracker.h"

namespace {

// A missing transaction prints as id 0.
uint32_t idOf(IOTracker const* iot) {
    return iot == nullptr ? 0 : iot->getID();
}

}  // namespace

std::ostream& operator<<(std::ostream& out, PostWriteElem& unit) {
    // The length is widened first: 8388608 sectors times 512 would already wrap 32 bits.
    out << "PWE " << static_cast<void const*>(&unit) << std::dec << " numTags = " << unit.numEntries
        << " totalLength = " << uint64_t(unit.totalLength) * 512 << " IOT for this set = " << std::hex
        << idOf(unit.setIot) << std::dec << std::endl;
    // numEntries is a public field, so it is capped at the array size; a count of 9 would
    // otherwise read past entries.
    uint32_t const shown =
        unit.numEntries < PostWriteElem::kMaxEntries ? unit.numEntries : PostWriteElem::kMaxEntries;
    for (uint32_t i = 0; i < shown; ++i) {
        PostWriteElem::Entry const& entry = unit.entries[i];
        out << "TAG# " << i << " LUN = " << entry.lun << " LBA = " << entry.lba
            << " length = " << entry.length << " iot = " << idOf(entry.iot) << std::endl;
    }
    return out;
}

void PostWriteElemContext::DisplayContext(std::ostream& out) {
    out << "PostWritePkt::element context" << std::endl << *mUnit;
}
