// Test support for the lock family: actors (real tasks that run posted operations in order) and
// readers of a lock's printout (holders in grant order, number of waiters).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"
#include "util/StatusCode.h"

namespace locktest {

// Takes the lock exclusively. The transaction-extended lock answers a status (only a lock destroyed
// meanwhile refuses), which the tests' locks never are.
template <class Lock>
void takeExclusive(Lock& lock) {
    if constexpr (std::is_void_v<decltype(lock.LockExclusive())>) {
        lock.LockExclusive();
    } else {
        EXPECT_EQ(lock.LockExclusive(), StatusCode::Success);
    }
}

// A task, named as given, that runs posted operations one after another.
class Actor {
  public:
    explicit Actor(std::string name) : mName(std::move(name)), mWork(semCCreate(SEM_Q_FIFO, 0)) {
        mId = kovtest::spawnTask(mName.c_str(), [this] { run(); });
    }

    ~Actor() {
        post([this] { mQuit = true; });
        if (!kovtest::eventually([this] { return mEnded.load(); }, 30)) {
            ADD_FAILURE() << mName << " did not end";
            return;  // it is stuck in a lock; leave it
        }
        semDelete(mWork);
    }

    Actor(Actor const&) = delete;
    Actor& operator=(Actor const&) = delete;

    void post(std::function<void()> op) {
        {
            std::lock_guard<std::mutex> hold(mMutex);
            mOps.push_back(std::move(op));
            ++mPosted;
        }
        semGive(mWork);
    }

    // Whether everything posted so far has run.
    bool idle() const { return mDone.load() == mPosted.load(); }
    bool waitIdle(double seconds = 30) {
        return kovtest::eventually([this] { return idle(); }, seconds);
    }

    TASK_ID id() const { return mId; }
    std::string const& name() const { return mName; }

  private:
    void run() {
        while (!mQuit) {
            semTake(mWork, WAIT_FOREVER);
            std::function<void()> op;
            {
                std::lock_guard<std::mutex> hold(mMutex);
                op = std::move(mOps.front());
                mOps.pop_front();
            }
            op();
            ++mDone;
        }
        mEnded = true;
    }

    std::string mName;
    SEM_ID mWork;
    TASK_ID mId = 0;
    std::mutex mMutex;
    std::deque<std::function<void()>> mOps;
    std::atomic<int> mPosted{0};
    std::atomic<int> mDone{0};
    std::atomic<bool> mQuit{false};
    std::atomic<bool> mEnded{false};
};

// For death tests: the fatal report is printed on standard output, which they do not see.
inline void reportOnStderr() {
    ::dup2(2, 1);
}

inline std::string printed(auto& lock) {
    std::ostringstream os;
    os << lock;
    return os.str();
}

// The holders a lock's printout names, in the order the lock was granted (the printout lists shared
// holds newest first, each as "  0x" and eight digits, then the task name in parentheses).
inline std::vector<std::string> holders(auto& lock) {
    std::istringstream text(printed(lock));
    std::vector<std::string> names;
    for (std::string line; std::getline(text, line);) {
        if (line.rfind("  0x", 0) == 0 && line.size() > 14 && line.compare(12, 2, " (") == 0) {
            names.insert(names.begin(), line.substr(14, line.find(')', 14) - 14));
        }
    }
    return names;
}

// The number of waiters a lock's printout shows (0 for a free lock, which shows none).
inline int waiters(auto& lock) {
    std::string const text = printed(lock);
    std::string const tail = " other tasks blocked";
    size_t const end = text.find(tail);
    if (end == std::string::npos) {
        return 0;
    }
    size_t const start = text.rfind(' ', end - 1) + 1;
    return std::stoi(text.substr(start, end - start));
}

inline bool waitForWaiters(auto& lock, int count) {
    return kovtest::eventually([&] { return waiters(lock) == count; });
}

// Narrow hexadecimal as the printers show ids and transaction ids.
inline std::string hex8(uint64_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
    return text;
}

}  // namespace locktest
