/*
 * Holds the process-wide Timing that timing() reads and setTiming() replaces.
 */
#include "iec/timing.h"

namespace iec60870_5_10x {

namespace {

Timing current;

} // namespace

const Timing &timing()
{
    return current;
}

void setTiming(const Timing &timing)
{
    current = timing;
}

} // namespace iec60870_5_10x
