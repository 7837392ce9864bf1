// The record a least form keeps of what the layers below told it, one line per call, so tests can
// check how those layers reach a subsystem that is not built yet. Bounded: the newest kMaxCalls
// lines are kept, so a long-running kovd never grows it. Each line is also printed on the console
// trace under the owner's name. Any task may call it; it has its own lock.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class CallRecord {
  public:
    static constexpr size_t kMaxCalls = 256;

    // `owner` names the least form in the trace lines ("Owner::call"); it must outlive the record.
    explicit CallRecord(char const* owner) : mOwner(owner) {}
    CallRecord(CallRecord const&) = delete;
    CallRecord& operator=(CallRecord const&) = delete;

    // Prints and keeps one line, dropping the oldest beyond kMaxCalls.
    void record(std::string call);
    // The kept lines, oldest first.
    std::vector<std::string> calls() const;
    void clear();

  private:
    char const* mOwner;
    mutable std::mutex mLock;  // guards mCalls
    std::deque<std::string> mCalls;
};
