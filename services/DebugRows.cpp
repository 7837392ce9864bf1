#include "services/DebugRows.h"

#include <algorithm>
#include <mutex>
#include <ostream>
#include <string>

namespace {

template <class Row>
struct Table {
    std::mutex lock;
    std::vector<Row const*> rows;
};

// Built on first use and never destroyed, so rows may register in any order of static
// initialisation.
template <class Row>
Table<Row>& table() {
    static Table<Row>* const instance = new Table<Row>;
    return *instance;
}

template <class Row>
void enter(Row const* row) {
    Table<Row>& t = table<Row>();
    std::lock_guard<std::mutex> hold(t.lock);
    t.rows.push_back(row);
}

template <class Row>
std::vector<Row const*> copyRows() {
    Table<Row>& t = table<Row>();
    std::lock_guard<std::mutex> hold(t.lock);
    return t.rows;
}

}  // namespace

StateReportRow::StateReportRow(StateReportPlace place, char const* heading, Show show)
    : mPlace(place), mHeading(heading), mShow(show) {
    enter(this);
}

std::vector<StateReportRow const*> StateReportRow::Rows() {
    std::vector<StateReportRow const*> rows = copyRows<StateReportRow>();
    std::stable_sort(rows.begin(), rows.end(),
                     [](StateReportRow const* a, StateReportRow const* b) { return a->mPlace < b->mPlace; });
    return rows;
}

void StateReportRow::Run(std::ostream& out) const {
    if (mHeading != nullptr) {
        out << mHeading << "\n" << std::string(std::char_traits<char>::length(mHeading), '-') << "\n";
    }
    if (mShow != nullptr) {
        mShow(out);
    }
}

DebugRequestRow::DebugRequestRow(uint32_t type, Answer answer) : mType(type), mAnswer(answer) {
    enter(this);
}

DebugRequestRow const* DebugRequestRow::Find(uint32_t type) {
    for (DebugRequestRow const* row : copyRows<DebugRequestRow>()) {
        if (row->mType == type) {
            return row;
        }
    }
    return nullptr;
}
