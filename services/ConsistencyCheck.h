// The rows of the debug console's consistency checks (DebugClass::intConsistencyCheck and
// extConsistencyCheck): every manager and every range cache registers its own row from a static
// constructor, with its place in the table, as it registers its diagnostics handler; the journal's
// flush before the metadata caches' rows is a step row, and the compactor registers its hold on the
// checks. Rows join before main and never leave; the checks read the table from any task.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <vector>

#include "util/StatusCode.h"

// The places of the rows, in the order the checks run them. The internal checks flush the metadata
// journal at its place, whatever the rows selected, so that the metadata caches' rows see it
// written.
enum ConsistencyCheckPlace : unsigned {
    kCheckDiskPackManager = 1,
    kCheckRegionManager,
    kCheckZoneManager,
    kCheckZone0InfoTable,
    kCheckClusterManager,
    kCheckCATManager,
    kCheckHostLbaCache,
    kCheckJournalFlush,
    kCheckZoneMetaDataCache,
    kCheckRegionMetaDataCache,
    kCheckDiskLbaCache,
};

class ConsistencyCheck {
  public:
    // A check of one part; `verbose` asks the internal checks that take it for details.
    using Internal = StatusCode (*)(std::ostream& out, bool verbose);
    using External = StatusCode (*)(std::ostream& out);
    // The check of the cache a cache row checks (its own internal check), or nothing while the cache
    // is not built.
    using Cache = std::optional<StatusCode> (*)(std::ostream& out, bool verbose);
    // A step of the internal checks taken at its place whatever the rows selected.
    using Step = void (*)();

    // A manager's row: selected by `selector` (compared whole, case included), printed under
    // `heading` and `underline` hyphens; `external` null when it has no external check.
    ConsistencyCheck(ConsistencyCheckPlace place, char const* selector, char const* heading, size_t underline,
                     Internal internal, External external);
    // A range cache's row (internal check only): the cache's own check, or "not loaded" while the
    // cache is not built, which counts as no check run.
    ConsistencyCheck(ConsistencyCheckPlace place, char const* selector, char const* heading, size_t underline,
                     Cache cache);
    // A step row: no selector, no heading and no result; the external checks pass it by.
    ConsistencyCheck(ConsistencyCheckPlace place, Step step);
    ConsistencyCheck(ConsistencyCheck const&) = delete;
    ConsistencyCheck& operator=(ConsistencyCheck const&) = delete;

    // Every row, in place order.
    static std::vector<ConsistencyCheck const*> Rows();

    ConsistencyCheckPlace place() const { return mPlace; }
    char const* selector() const { return mSelector; }
    bool hasExternal() const { return mExternal != nullptr; }
    bool isStep() const { return mStep != nullptr; }
    void RunStep() const { mStep(); }

    // Writes the heading, runs the row's internal or external check and writes "Result = " and
    // its status. Answers whether it passed; a cache row of a cache not built writes
    // "not loaded" and answers true.
    bool Run(std::ostream& out, bool external, bool verbose) const;

    // The checks of a manager's row that are its common consistency checks (ManagerBase) on
    // Manager::GetInstance().
    template <class Manager>
    struct Of {
        static StatusCode internal(std::ostream& out, bool) {
            return Manager::GetInstance()->internalConsistencyCheck(out);
        }
        static StatusCode external(std::ostream& out) {
            return Manager::GetInstance()->externalConsistencyCheck(out);
        }
    };

  private:
    ConsistencyCheckPlace mPlace;
    char const* mSelector;
    char const* mHeading;
    size_t mUnderline;
    Internal mInternal = nullptr;
    External mExternal = nullptr;
    Cache mCache = nullptr;
    Step mStep = nullptr;
};

// What the checks hold still while they run (a task that changes the metadata under them),
// registered by its owner from a static constructor: `pause` before the first row, `resume` after
// the last, each hold in registration order.
class ConsistencyCheckHold {
  public:
    using Action = void (*)();

    ConsistencyCheckHold(Action pause, Action resume);
    ConsistencyCheckHold(ConsistencyCheckHold const&) = delete;
    ConsistencyCheckHold& operator=(ConsistencyCheckHold const&) = delete;

    static void PauseAll();
    static void ResumeAll();

  private:
    Action mPause;
    Action mResume;
};
