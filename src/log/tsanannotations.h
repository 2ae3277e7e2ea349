#pragma once

// ThreadSanitizer does not see Qt's own mutexes (the distribution's Qt is not instrumented). The
// log keeps the Qt locks its design names and tells the sanitizer about the ordering they give:
// acquire right after a lock, release right before an unlock or a wait. Where Qt itself hands
// data to another thread (a queued signal), the sending side is left unchecked instead. Without
// the sanitizer these compile to nothing.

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
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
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

namespace tsansync {

// While it lives, the sanitizer does not look at this thread's memory accesses. For a queued
// signal emitted to another thread: Qt builds the event and the argument copies here and posts
// them under the receiver's posted-event mutex, which the sanitizer does not see, so each of these
// accesses would be paired with the receiver's as a race.
class UncheckedHandOver
{
public:
    UncheckedHandOver()
    {
#ifdef OSTRIVO_TSAN
        __tsan_ignore_thread_begin();
#endif
    }
    ~UncheckedHandOver()
    {
#ifdef OSTRIVO_TSAN
        __tsan_ignore_thread_end();
#endif
    }
    UncheckedHandOver(const UncheckedHandOver &) = delete;
    UncheckedHandOver &operator=(const UncheckedHandOver &) = delete;
};

} // namespace tsansync
