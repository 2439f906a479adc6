// Clang thread-safety annotations. Under other compilers they vanish; the
// clang build of the test command checks them (-Wthread-safety). Some
// libraries' headers define the same names with the same meaning: ours
// replace theirs.
#pragma once

#if defined(__clang__)
// Each annotation below expands through this one macro, so a single switch turns the whole set on
// or off.
#define GBT_TSA(x) __attribute__((x))
#else
// The argument vanishes during preprocessing, so an annotation costs nothing at run time.
#define GBT_TSA(x)
#endif

#undef CAPABILITY
// The #undef lines let these definitions replace names that an earlier header defined. The
// argument is text for the analysis to use in its messages, such as "mutex".
#define CAPABILITY(x) GBT_TSA(capability(x))
#undef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY GBT_TSA(scoped_lockable)
#undef GUARDED_BY
#define GUARDED_BY(x) GBT_TSA(guarded_by(x))
#undef PT_GUARDED_BY
// Guards the data the pointer leads to, while GUARDED_BY guards the pointer variable itself.
#define PT_GUARDED_BY(x) GBT_TSA(pt_guarded_by(x))
#undef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) GBT_TSA(acquired_before(__VA_ARGS__))
#undef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) GBT_TSA(acquired_after(__VA_ARGS__))
#undef REQUIRES
#define REQUIRES(...) GBT_TSA(requires_capability(__VA_ARGS__))
#undef REQUIRES_SHARED
#define REQUIRES_SHARED(...) GBT_TSA(requires_shared_capability(__VA_ARGS__))
#undef ACQUIRE
// With no argument, as on Mutex::Lock(), the capability meant is the object itself.
#define ACQUIRE(...) GBT_TSA(acquire_capability(__VA_ARGS__))
#undef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) GBT_TSA(acquire_shared_capability(__VA_ARGS__))
#undef RELEASE
#define RELEASE(...) GBT_TSA(release_capability(__VA_ARGS__))
#undef RELEASE_SHARED
#define RELEASE_SHARED(...) GBT_TSA(release_shared_capability(__VA_ARGS__))
#undef RELEASE_GENERIC
#define RELEASE_GENERIC(...) GBT_TSA(release_generic_capability(__VA_ARGS__))
#undef TRY_ACQUIRE
// The first argument is the return value that means success, as in TRY_ACQUIRE(true).
#define TRY_ACQUIRE(...) GBT_TSA(try_acquire_capability(__VA_ARGS__))
#undef EXCLUDES
#define EXCLUDES(...) GBT_TSA(locks_excluded(__VA_ARGS__))
#undef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) GBT_TSA(assert_capability(x))
#undef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) GBT_TSA(lock_returned(x))
#undef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS GBT_TSA(no_thread_safety_analysis)
