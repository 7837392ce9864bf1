// The CAT lookup table's diagnostics: its handler "CLTDiagnosticsHandler" (rated 55) and the
// contexts of a lookup (CLTContext) and a write-back (CLTContext2) in flight, each listed for the
// duration of its operation on the task performing it, and shown by the diagnostics run.
#pragma once

#include <iosfwd>

#include "util/Diagnostics.h"

class IOTracker;
struct CATEntries;

extern DiagnosticHandler CLTDiagnosticsHandler;

class CLTContext : public DiagnosticContext {
  public:
    CLTContext(unsigned long lun, unsigned long long lba, unsigned long numEntries, IOTracker& tracker,
               CATEntries& entries);
    // "CLT context", the request, the held ranges and the entries' window.
    void DisplayContext(std::ostream& out) override;

  private:
    unsigned long mLun;
    unsigned long long mLba;
    unsigned long mNumEntries;
    IOTracker& mTracker;
    CATEntries& mEntries;
};

class CLTContext2 : public DiagnosticContext {
  public:
    CLTContext2(CATEntries& entries, IOTracker& tracker);
    void DisplayContext(std::ostream& out) override;

  private:
    CATEntries& mEntries;
    IOTracker& mTracker;
};
