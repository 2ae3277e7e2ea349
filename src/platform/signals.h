#pragma once

// SIGTERM and SIGINT end the program through its normal shut-down, as a session end does on
// Windows: the handler only writes a byte to a pipe, and the event loop quits when it reads it.

namespace platform {
// Installs the handlers; call once, after the application object exists.
bool quitOnTerminationSignals();
}
