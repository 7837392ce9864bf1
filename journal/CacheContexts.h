// The diagnostic contexts of the range caches: each records one cache operation in flight and is
// listed with CacheManagerDiagnosticsHandler for the operation's duration, so that a diagnostics dump
// (after a fatal assertion, or "lockeddiags") shows what every task was doing in a cache. Declare
// them as DiagnosticContextOf<...> locals of the operation. They only point at the objects they
// show, which must outlive them; the displays take no lock.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "journal/CacheRangeTracker.h"
#include "util/Diagnostics.h"

class DataStore;
class IOTracker;

// An operation on a view: the label, then the view.
class CTOContext : public DiagnosticContext {
  public:
    CTOContext(char const* label, CacheTrackerObject* cto);
    void DisplayContext(std::ostream& out) override;

  private:
    char const* mLabel;
    CacheTrackerObject* mCTO;
};

// The journal's operations on a view; shown as CTOContext.
class CTO2Context : public CTOContext {
  public:
    using CTOContext::CTOContext;
};

// An operation on one cached range: the label, then the range.
class CROContext : public DiagnosticContext {
  public:
    CROContext(char const* label, CacheRangeTracker::CacheRangeObject* cro);
    void DisplayContext(std::ostream& out) override;

  private:
    char const* mLabel;
    CacheRangeTracker::CacheRangeObject* mCRO;
};

// An operation on a range of a set not yet locked: the label, the range and the transaction, and
// the data it enters when it has some (store may be null).
class CRTRangeContext : public DiagnosticContext {
  public:
    CRTRangeContext(char const* label, uint32_t set, uint64_t lba, uint64_t count, DataStore* store,
                    IOTracker* iot);
    void DisplayContext(std::ostream& out) override;

  private:
    char const* mLabel;
    uint32_t mSet;
    uint64_t mLba;
    uint64_t mCount;
    DataStore* mStore;
    IOTracker* mIOTracker;
};
