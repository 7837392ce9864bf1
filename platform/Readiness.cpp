/*
 * Prints the ready line when the host gate is open and the console answers, in either order, and
 * the stopping line as a stop begins. The entry points share one locked record: the gate and
 * console calls set their flag, then announceWhenReady decides whether the pair is now complete.
 */
#include "platform/Readiness.h"

#include <cstdio>
#include <mutex>

#include "platform/PlainMutex.h"

namespace {

struct Readiness {
    PlainMutex lock;
    bool hostOpen GUARDED_BY(lock) = false;
    bool consoleAnswers GUARDED_BY(lock) = false;
    bool announced GUARDED_BY(lock) = false;
    bool stopping GUARDED_BY(lock) = false;
    std::string where GUARDED_BY(lock);
};

Readiness& readiness() {
    static Readiness r;
    return r;
}

void announceWhenReady(Readiness& r) REQUIRES(r.lock) {
    if (r.hostOpen && r.consoleAnswers && !r.announced && !r.stopping) {
        r.announced = true;
        std::fprintf(stderr, "kovd: ready, lun0 on %s\n", r.where.c_str());
    }
}

}  // namespace

void readinessHostGate(bool open, std::string const& where) {
    Readiness& r = readiness();
    PlainMutexHold g(r.lock);
    r.hostOpen = open;
    r.where = where;
    announceWhenReady(r);
}

void readinessConsoleAnswers() {
    Readiness& r = readiness();
    PlainMutexHold g(r.lock);
    r.consoleAnswers = true;
    announceWhenReady(r);
}

void readinessConsoleStarting() {
    Readiness& r = readiness();
    PlainMutexHold g(r.lock);
    // hostOpen and where are left alone: if the gate is still open, the next
    // readinessConsoleAnswers is enough to print the ready line again.
    r.consoleAnswers = false;
    r.announced = false;
    r.stopping = false;
}

void readinessStopping() {
    Readiness& r = readiness();
    PlainMutexHold g(r.lock);
    if (!r.stopping) {
        r.stopping = true;
        std::fprintf(stderr, "kovd: stopping\n");
    }
}
