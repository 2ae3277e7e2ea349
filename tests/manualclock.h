#pragma once

// A clock that stands still until the test moves it, for the objects a test builds on it (an
// event dispatcher, a device's poll loop, an IEC link): the test takes their steps at times of its
// choosing, whatever the speed of the machine. It starts at 1000 s and tells microseconds; the
// millisecond helpers are for schedules written in milliseconds.

#include "core/clock.h"

#include <atomic>

class ManualClock final : public Clock
{
public:
    qint64 nowUs() const override { return m_us.load(); }
    qint64 now() const { return nowMs(); }
    void set(qint64 ms) { m_us.store(ms * 1000); }
    void setUs(qint64 us) { m_us.store(us); }
    void advance(qint64 ms) { m_us.fetch_add(ms * 1000); }
    void advanceUs(qint64 us) { m_us.fetch_add(us); }

private:
    std::atomic<qint64> m_us{1000000000};
};
