/*
 * Supplies the program-wide steady clock, which reads CLOCK_MONOTONIC in microseconds and is
 * handed out by reference.
 */
#include "core/clock.h"

#include <time.h>

namespace {

class SteadyClock final : public Clock
{
public:
    qint64 nowUs() const override
    {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Nanoseconds are truncated, not rounded, to whole microseconds.
        return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    }
};

constexpr SteadyClock steadyClock{};

} // namespace

const Clock &Clock::steady()
{
    return steadyClock;
}
