/*
 * Keeps one process-wide table of check rows and holds, filled by the constructors and read by the
 * static functions. The table's mutex covers only its vectors: readers copy a vector under it and
 * work on the copy, so no check, pause or resume action runs with the table locked. The table
 * stores bare pointers and nothing takes them out, so a registered object must live as long as the
 * table is read. Run handles a single row and leaves selection and steps to its caller.
 */
#include "services/ConsistencyCheck.h"

#include <algorithm>
#include <mutex>
#include <ostream>
#include <string>

namespace {

struct Table {
    std::mutex lock;
    std::vector<ConsistencyCheck const*> rows;
    std::vector<ConsistencyCheckHold const*> holds;
};

// Built on first use and never destroyed, so rows may register in any order of static
// initialisation.
Table& table() {
    static Table* const instance = new Table;
    return *instance;
}

void enter(ConsistencyCheck const* row) {
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    t.rows.push_back(row);
}

std::vector<ConsistencyCheckHold const*> holds() {
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    return t.holds;
}

}  // namespace

ConsistencyCheck::ConsistencyCheck(ConsistencyCheckPlace place, char const* selector, char const* heading,
                                   size_t underline, Internal internal, External external)
    : mPlace(place),
      mSelector(selector),
      mHeading(heading),
      mUnderline(underline),
      mInternal(internal),
      mExternal(external) {
    enter(this);
}

ConsistencyCheck::ConsistencyCheck(ConsistencyCheckPlace place, char const* selector, char const* heading,
                                   size_t underline, Cache cache)
    : mPlace(place), mSelector(selector), mHeading(heading), mUnderline(underline), mCache(cache) {
    enter(this);
}

ConsistencyCheck::ConsistencyCheck(ConsistencyCheckPlace place, Step step)
    : mPlace(place), mSelector(""), mHeading(""), mUnderline(0), mStep(step) {
    enter(this);
}

std::vector<ConsistencyCheck const*> ConsistencyCheck::Rows() {
    Table& t = table();
    std::vector<ConsistencyCheck const*> rows;
    {
        std::lock_guard<std::mutex> hold(t.lock);
        rows = t.rows;
    }
    // Stable, so rows that share a place stay in the order they registered: places 9, 1, 9 come
    // out as 1, then the two 9s, the earlier one first.
    std::stable_sort(rows.begin(), rows.end(), [](ConsistencyCheck const* a, ConsistencyCheck const* b) {
        return a->mPlace < b->mPlace;
    });
    return rows;
}

bool ConsistencyCheck::Run(std::ostream& out, bool external, bool verbose) const {
    out << mHeading << "\n" << std::string(mUnderline, '-') << "\n";
    StatusCode result;
    // Tested first because a cache row has neither mInternal nor mExternal; `external` makes no
    // difference to it.
    if (mCache != nullptr) {
        std::optional<StatusCode> const checked = mCache(out, verbose);
        if (!checked) {
            out << "not loaded\n\n";
            return true;
        }
        result = *checked;
    } else {
        // The caller must have checked hasExternal() for an external run and kept step rows out,
        // since the pointer is called untested.
        result = external ? mExternal(out) : mInternal(out, verbose);
    }
    out << "Result = " << result << "\n\n";
    return result == StatusCode::Success;
}

ConsistencyCheckHold::ConsistencyCheckHold(Action pause, Action resume) : mPause(pause), mResume(resume) {
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    t.holds.push_back(this);
}

void ConsistencyCheckHold::PauseAll() {
    for (ConsistencyCheckHold const* hold : holds()) {
        hold->mPause();
    }
}

void ConsistencyCheckHold::ResumeAll() {
    // Same order as PauseAll, not the reverse. The list is copied afresh, so the calls pair up
    // only while no hold registers in between.
    for (ConsistencyCheckHold const* hold : holds()) {
        hold->mResume();
    }
}
