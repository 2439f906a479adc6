// Clang thread-safety annotations. Under other compilers they vanish; the
// clang build of the test command checks them (-Wthread-safety).
#pragma once

#if defined(__clang__)
#define GBT_TSA(x) __attribute__((x))
#else
#define GBT_TSA(x)
#endif

#define CAPABILITY(x) GBT_TSA(capability(x))
#define SCOPED_CAPABILITY GBT_TSA(scoped_lockable)
#define GUARDED_BY(x) GBT_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) GBT_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) GBT_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) GBT_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) GBT_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) GBT_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) GBT_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) GBT_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) GBT_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) GBT_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) GBT_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) GBT_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) GBT_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) GBT_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) GBT_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS GBT_TSA(no_thread_safety_analysis)
