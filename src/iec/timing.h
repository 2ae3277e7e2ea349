#pragma once

// The fixed waits of the IEC master, handed to the interface and the application layer when they
// are made. The program runs with the values below; a test that builds its own devices gives them
// shorter ones, so that an end-to-end exchange with a station takes milliseconds instead of the
// seconds these waits add up to.

namespace iec60870_5_10x {

struct Timing
{
    // The poll timer of a 104 device, and the longest one of a 101 device.
    int pollIntervalMs = 500;
    // From the activation of the link to the station interrogation.
    int interrogationDelayMs = 1000;
    // The least time a command may stay in flight before it is given up.
    int commandTimeoutMs = 3000;
};

} // namespace iec60870_5_10x
