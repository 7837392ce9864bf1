// Lock rules the compiler checks: clang's thread-safety analysis reads these attributes and, in the
// build with -Wthread-safety, refuses a guarded member touched or a step called without the lock it
// names. Other compilers see nothing. The lock family and the internal mutexes are capabilities;
// their guards are scoped capabilities. A rule that depends on which task holds a lock on whose
// behalf cannot be said here: such a step checks ownership at its top and says so with
// ASSERT_CAPABILITY.
#pragma once

#if defined(__clang__)
#define KOV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KOV_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks; `kind` names them in the compiler's messages.
#define CAPABILITY(kind) KOV_THREAD_ANNOTATION(capability(kind))
// A class whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY KOV_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only with the lock held (shared for reads, exclusively for writes).
#define GUARDED_BY(lock) KOV_THREAD_ANNOTATION(guarded_by(lock))
// A pointer whose target is read or written only with the lock held.
#define PT_GUARDED_BY(lock) KOV_THREAD_ANNOTATION(pt_guarded_by(lock))

// The caller holds the lock exclusively / at least shared, and still does on return.
#define REQUIRES(...) KOV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KOV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the lock: the step takes it itself.
#define EXCLUDES(...) KOV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The step takes the lock (exclusively or shared) and returns holding it.
#define ACQUIRE(...) KOV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KOV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The step gives back a hold: exclusive, shared, or either.
#define RELEASE(...) KOV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KOV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KOV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The step takes the lock only when it answers `result`.
#define TRY_ACQUIRE(...) KOV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) KOV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The step returns only when the caller holds the lock (it checks and aborts otherwise).
#define ASSERT_CAPABILITY(lock) KOV_THREAD_ANNOTATION(assert_capability(lock))
#define ASSERT_SHARED_CAPABILITY(lock) KOV_THREAD_ANNOTATION(assert_shared_capability(lock))
// The function answers the lock named.
#define RETURN_CAPABILITY(lock) KOV_THREAD_ANNOTATION(lock_returned(lock))

// The function's body is not checked; every use carries a one-line reason.
#define NO_THREAD_SAFETY_ANALYSIS KOV_THREAD_ANNOTATION(no_thread_safety_analysis)
