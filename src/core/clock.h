#pragma once

// The monotonic time on which the event loop's timers, the poll loops and the read schedules run,
// in microseconds. The program runs everything on the steady clock; an object that keeps time is
// handed its clock when it is made, so that a test can give the objects it builds a clock of its
// own and take their steps at times of its choosing, whatever the speed of the machine.

#include <QtGlobal>

class Clock
{
public:
    virtual qint64 nowUs() const = 0;
    qint64 nowMs() const { return nowUs() / 1000; }

    // CLOCK_MONOTONIC, to the microsecond.
    static const Clock &steady();

protected:
    ~Clock() = default;
};
