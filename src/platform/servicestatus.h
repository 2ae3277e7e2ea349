#pragma once

// The running state of the server process for whoever started it, as a Windows service reports
// its state to the service control manager: on Linux the service manager's notification socket
// named by NOTIFY_SOCKET (a path, or an abstract name starting with '@'). Without that variable
// nothing is sent.

namespace platform {

// Sends one status text such as "READY=1" or "STOPPING=1". False when nothing was sent.
bool reportServiceStatus(const char *status);

} // namespace platform
