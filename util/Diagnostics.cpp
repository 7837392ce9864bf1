/*
 * Produces a diagnostic dump by running registered handler functions in descending order of
 * rating, each followed by the contexts that tasks have listed with it. Handlers put themselves on
 * the manager's list as they are constructed, and that list is pushed to without a lock. Each
 * handler keeps its contexts in a doubly linked list under its own mutex, which is skipped once
 * locking is bypassed, so that a dump can still run after a fatal assertion.
 */
#include "util/Diagnostics.h"

#include <ctime>
#include <ostream>
#include <string>

#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "util/Assert.h"
#include "util/HexPrint.h"
#include "util/LocalTime.h"
#include "util/LockObjectBase.h"
#include "util/Mutex.h"
#include "util/StreamFormatGuard.h"

namespace {

// The dump counts down from here, so a handler rated higher would not be reached; the constructor
// asserts against that and repeats the number as text.
constexpr unsigned int kHighestRating = 200;

std::string timeNow() {
    return formatLocalTimeNow("%a %b %d %H:%M:%S %Y");
}

// Holds a context lock unless all locking is bypassed (after a fatal assertion).
class ContextLockHold {
  public:
    // The bypass flag is read once and remembered: if bypass is switched on while the lock is
    // held, the destructor still unlocks.
    explicit ContextLockHold(Mutex& lock) : mLock(lock), mHeld(!LockObjectBase::bypass) {
        if (mHeld) {
            mLock.Lock();
        }
    }
    ~ContextLockHold() {
        if (mHeld) {
            mLock.Unlock();
        }
    }
    ContextLockHold(ContextLockHold const&) = delete;
    ContextLockHold& operator=(ContextLockHold const&) = delete;

  private:
    Mutex& mLock;
    bool mHeld;
};

}  // namespace

// Created on first use, so handlers that are static objects can register in any initialization
// order, and not deleted, so it outlasts them at exit.
DiagnosticsManager* DiagnosticsManager::GetInstance() {
    static DiagnosticsManager* const instance = new DiagnosticsManager;
    return instance;
}

void DiagnosticsManager::Register(DiagnosticHandler* handler) {
    DiagnosticHandler* head = mHandlers.load();
    do {
        // A failed exchange reloads head, so the link must be set again on each try; setting it
        // before publishing keeps the list whole for a concurrent walk.
        handler->mNext = head;
    } while (!mHandlers.compare_exchange_weak(head, handler));
}

void DiagnosticsManager::GenerateDiagnostics(std::ostream& out) {
    // Also stops a handler that ends up back here from recursing: the inner call prints one line
    // and returns, leaving the flag to the outer call.
    if (m_inProgress.exchange(true)) {
        out << "Diagnostics re-entered, aborting\n";
        return;
    }
    for (unsigned int rating = kHighestRating; rating >= 1; --rating) {
        // Every rating walks the list afresh from its head, so equal ratings run newest first, and
        // a handler rated 50 that registers while rating 100 runs is still reached.
        for (DiagnosticHandler* handler = mHandlers.load(); handler != nullptr; handler = handler->mNext) {
            if (handler->m_safety == rating) {
                runHandler(*handler, rating, out);
            }
        }
    }
    out << std::string(67, '*') << "\n"
        << "Diagnostics Complete @ " << timeNow() << "\n";
    m_inProgress = false;
}

void DiagnosticsManager::runHandler(DiagnosticHandler& handler, unsigned int rating, std::ostream& out) {
    out << std::string(95, '*') << "\n"
        << "Invoking DiagnosticHandler function (Safety Rating " << std::to_string(rating) << ") @ "
        << timeNow() << "\n";
    StreamFormatGuard keep(out);  // a dump cannot change how the next one prints
    handler.mFunction(out);
    out << std::string(30, '-') << "\n";
    handler.displayContexts(out);
    out << std::string(30, '-') << "\n";
}

DiagnosticHandler::DiagnosticHandler(DumpFunction function, unsigned int safety)
    : m_safety(safety), mFunction(function), mContextLock(new Mutex) {
    if (safety > kHighestRating) {
        reportBinaryAssertion("Diagnostics", __LINE__, "DiagnosticHandler", "m_safety", safety,
                              "asserted to be ", "<=", "200", kHighestRating);
    }
    // Comes last because a dump may use the handler once it is listed, and displayContexts needs
    // the mutex.
    DiagnosticsManager::GetInstance()->Register(this);
}

DiagnosticHandler::~DiagnosticHandler() {
    delete mContextLock;
}

void DiagnosticHandler::RegisterContext(DiagnosticContext* context) {
    ContextLockHold hold(*mContextLock);
    if (context->mRegistered) {
        return;  // listed once, however often registered
    }
    context->mRegistered = true;
    context->mPrevious = nullptr;
    context->mNext = mContexts;
    if (mContexts != nullptr) {
        mContexts->mPrevious = context;
    }
    mContexts = context;
}

void DiagnosticHandler::DeregisterContext(DiagnosticContext* context) {
    ContextLockHold hold(*mContextLock);
    if (!context->mRegistered) {
        return;
    }
    context->mRegistered = false;
    if (context->mPrevious != nullptr) {
        context->mPrevious->mNext = context->mNext;
    } else {
        // No previous entry means the context is the head: removing C from C, B, A makes B the
        // head, and B's back link becomes null below.
        mContexts = context->mNext;
    }
    if (context->mNext != nullptr) {
        context->mNext->mPrevious = context->mPrevious;
    }
}

void DiagnosticHandler::displayContexts(std::ostream& out) {
    // Held through the whole walk, so no context can be unlisted, and then destroyed, while it is
    // being displayed.
    ContextLockHold hold(*mContextLock);
    if (mContexts == nullptr) {
        out << "No DiagnosticContexts present\n";
        return;
    }
    out << "Displaying DiagnosticContexts:\n";
    for (DiagnosticContext* context = mContexts; context != nullptr; context = context->mNext) {
        char const* const name = taskName(context->mTaskId);
        out << "ThreadId " << HexPrint(uint32_t(context->mTaskId)) << " (" << (name != nullptr ? name : "")
            << "): \n";
        StreamFormatGuard keep(out);
        context->DisplayContext(out);
    }
}

DiagnosticContext::DiagnosticContext(DiagnosticHandler& handler)
    : mTaskId(taskIdSelf()), mHandler(&handler) {}

DiagnosticContext::~DiagnosticContext() {
    // DiagnosticContextOf has unlisted it already: only its own task lists and unlists a context,
    // so the flag is read safely here, and the context lock is not taken a second time per context.
    if (mRegistered) {
        Deregister();
    }
}

void DiagnosticContext::Register() {
    mHandler->RegisterContext(this);
}

void DiagnosticContext::Deregister() {
    mHandler->DeregisterContext(this);
}
