// Clang's thread-safety attributes, so that the lock rules a header states
// are checked by the compiler (-Wthread-safety, the clang-tsa preset). With
// other compilers they expand to nothing.
//
//   GUARDED_BY(mu)         a member read or written only with `mu` held
//   PT_GUARDED_BY(mu)      what a pointer member points to, likewise
//   REQUIRES(mu)           a function called with `mu` held
//   EXCLUDES(mu)           a function called without it (it takes `mu`)
//   ACQUIRED_AFTER(mu)     a mutex never taken before `mu` is (lock order)
//   NO_THREAD_SAFETY_ANALYSIS  a function the analysis cannot follow; say why
#ifndef VARNO_PLATFORM_THREAD_ANNOTATIONS_H_
#define VARNO_PLATFORM_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define VARNO_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VARNO_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) VARNO_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY VARNO_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) VARNO_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) VARNO_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VARNO_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VARNO_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VARNO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VARNO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VARNO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VARNO_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VARNO_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VARNO_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) VARNO_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VARNO_THREAD_ATTRIBUTE(no_thread_safety_analysis)

#endif  // VARNO_PLATFORM_THREAD_ANNOTATIONS_H_
