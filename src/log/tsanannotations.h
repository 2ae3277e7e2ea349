#pragma once

// ThreadSanitizer does not see Qt's own mutexes (the distribution's Qt is not instrumented). The
// log keeps the Qt locks its design names and tells the sanitizer about the ordering they give:
// acquire right after a lock, release right before an unlock or a wait. Without the sanitizer
// these compile to nothing.

#if defined(__SANITIZE_THREAD__)
#define OSTRIVO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OSTRIVO_TSAN 1
#endif
#endif

#ifdef OSTRIVO_TSAN
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

namespace logsync {

inline void acquired(const void *lock)
{
#ifdef OSTRIVO_TSAN
    __tsan_acquire(const_cast<void *>(lock));
#else
    (void)lock;
#endif
}

inline void releasing(const void *lock)
{
#ifdef OSTRIVO_TSAN
    __tsan_release(const_cast<void *>(lock));
#else
    (void)lock;
#endif
}

} // namespace logsync
