/*
 * Sends one datagram with a status text to the service manager's notification socket named by
 * NOTIFY_SOCKET, opening and closing a socket on each call.
 */
#include "platform/servicestatus.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

bool reportServiceStatus(const char *status)
{
    const QByteArray name = qgetenv("NOTIFY_SOCKET");
    sockaddr_un address = {};
    if (name.isEmpty() || size_t(name.size()) >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    // A leading '@' marks an abstract socket name, which Linux expects to start with a zero byte.
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The length covers only the name's bytes, with no terminator, because an abstract name would
    // otherwise include the trailing zeros.
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(name.size()));
    const ssize_t sent = ::sendto(fd, status, std::strlen(status), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr *>(&address), length);
    ::close(fd);
    return sent == ssize_t(std::strlen(status));
}

} // namespace platform
