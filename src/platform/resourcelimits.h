#pragma once

// Process resource limits. Every running device may hold a socket of its own, so a server with
// thousands of devices needs more open files than the usual soft limit of 1024.

namespace platform {

// Raises the soft limit of open files to the hard limit. Returns the soft limit in force afterwards
// (unchanged when raising failed), or -1 when the limits cannot be read.
long long raiseOpenFileLimit();

} // namespace platform
