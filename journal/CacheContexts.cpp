#include "journal/CacheContexts.h"

#include <ostream>

#include "services/IOTracker.h"
#include "util/DataStore.h"
#include "util/HexPrint.h"

CTOContext::CTOContext(char const* label, CacheTrackerObject* cto)
    : DiagnosticContext(CacheManagerDiagnosticsHandler), mLabel(label), mCTO(cto) {}

void CTOContext::DisplayContext(std::ostream& out) {
    out << "CacheRangeTracker::CTO context::" << mLabel << std::endl;
    out << *mCTO;
}

CROContext::CROContext(char const* label, CacheRangeTracker::CacheRangeObject* cro)
    : DiagnosticContext(CacheManagerDiagnosticsHandler), mLabel(label), mCRO(cro) {}

void CROContext::DisplayContext(std::ostream& out) {
    out << "CacheRangeTracker::CRO context::" << mLabel << std::endl;
    out << *mCRO;
}

CRTRangeContext::CRTRangeContext(char const* label, uint32_t set, uint64_t lba, uint64_t count,
                                 DataStore* store, IOTracker* iot)
    : DiagnosticContext(CacheManagerDiagnosticsHandler),
      mLabel(label),
      mSet(set),
      mLba(lba),
      mCount(count),
      mStore(store),
      mIOTracker(iot) {}

void CRTRangeContext::DisplayContext(std::ostream& out) {
    out << "CacheRangeTracker::Range context::" << mLabel << std::endl;
    out << "Set = " << mSet << " Range " << HexPrint(mLba) << " - " << HexPrint(mLba + mCount) << " ("
        << mCount << " entries)"
        << " IOT = " << HexPrint(mIOTracker != nullptr ? mIOTracker->getID() : 0u) << std::endl;
    if (mStore != nullptr) {
        out << *mStore << std::endl;
    }
}
