#include "platform/Readiness.h"

#include <cstdio>
#include <mutex>

namespace {

struct Readiness {
    std::mutex lock;
    bool hostOpen = false;
    bool consoleAnswers = false;
    bool announced = false;
    bool stopping = false;
    std::string where;
};

Readiness& readiness() {
    static Readiness r;
    return r;
}

// The caller holds the lock.
void announceWhenReady(Readiness& r) {
    if (r.hostOpen && r.consoleAnswers && !r.announced && !r.stopping) {
        r.announced = true;
        std::fprintf(stderr, "kovd: ready, lun0 on %s\n", r.where.c_str());
    }
}

}  // namespace

void readinessHostGate(bool open, std::string const& where) {
    Readiness& r = readiness();
    std::lock_guard<std::mutex> g(r.lock);
    r.hostOpen = open;
    r.where = where;
    announceWhenReady(r);
}

void readinessConsoleAnswers() {
    Readiness& r = readiness();
    std::lock_guard<std::mutex> g(r.lock);
    r.consoleAnswers = true;
    announceWhenReady(r);
}

void readinessConsoleStarting() {
    Readiness& r = readiness();
    std::lock_guard<std::mutex> g(r.lock);
    r.consoleAnswers = false;
    r.announced = false;
    r.stopping = false;
}

void readinessStopping() {
    Readiness& r = readiness();
    std::lock_guard<std::mutex> g(r.lock);
    if (!r.stopping) {
        r.stopping = true;
        std::fprintf(stderr, "kovd: stopping\n");
    }
}
