#include "cat/catlookuptable/CLTContext.h"

#include <ostream>

#include "cat/catlookuptable/CATEntry.h"
#include "services/IOTracker.h"

namespace {

void CLTDiags(std::ostream& out) {
    out << "These are the diags for the CLT" << std::endl;
}

// ", IOT = ... pCto = ... [pCto2 = ...] catEntryOffset = ..." and the window.
void displayHold(std::ostream& out, IOTracker& tracker, CATEntries& entries) {
    out << ", IOT = " << tracker.getID() << ", pCto = " << static_cast<void*>(entries.pCto);
    if (entries.catEntriesCrossZones) {
        out << " pCto2 = " << static_cast<void*>(entries.pCto2);
    }
    out << " catEntryOffset = " << entries.catEntryOffset << "\n" << entries.window;
}

}  // namespace

DiagnosticHandler CLTDiagnosticsHandler(CLTDiags, 55);

CLTContext::CLTContext(unsigned long lun, unsigned long long lba, unsigned long numEntries,
                       IOTracker& tracker, CATEntries& entries)
    : DiagnosticContext(CLTDiagnosticsHandler),
      mLun(lun),
      mLba(lba),
      mNumEntries(numEntries),
      mTracker(tracker),
      mEntries(entries) {}

void CLTContext::DisplayContext(std::ostream& out) {
    out << "CLT context\nLUN = " << mLun << ", LBA = " << mLba << ", numCATEntries = " << mNumEntries;
    displayHold(out, mTracker, mEntries);
}

CLTContext2::CLTContext2(CATEntries& entries, IOTracker& tracker)
    : DiagnosticContext(CLTDiagnosticsHandler), mEntries(entries), mTracker(tracker) {}

void CLTContext2::DisplayContext(std::ostream& out) {
    out << "CLT context\nnumCATEntries = " << mEntries.numCATEntries;
    displayHold(out, mTracker, mEntries);
}
