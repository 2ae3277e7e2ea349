#pragma once

// Endpoint text of a device connection: a serial port name ("COM3"), or scheme://host:port with the
// scheme "tcp" or "udp" (scheme://host when the port is left to the protocol's default). The host
// "any" marks a listening endpoint.

#include <QString>
#include <QStringList>

namespace endpoint {

enum Kind {
    KindSerial = 0,
    KindTcp = 1,
    KindUdp = 2,
    KindTcpServer = 3,
    KindUdpServer = 4,
};

// Scheme texts indexed by kind.
extern const QStringList schemes;

QString anyHost();
QString tcpScheme();
QString udpScheme();

// Reads scheme://host:port, scheme://host or host:port. kind, host and port are always filled:
// kind 1 (tcp) unless the scheme is exactly "udp", plus 2 when the host is exactly "any"; port 0
// when the text gives none or an unusable one. Returns false when the text is not a usable
// endpoint: empty, an unknown scheme, no host or a host text that the resolver refuses outright
// (blanks, '@', a leading dot), an empty, non-numeric, 0 or above 65535 port, extra parts, or a
// text without scheme that does not give a port (such as "COM0" or "com1", which are not serial
// port names either). Whether a host name exists is the resolver's to say when connecting.
bool parse(const QString &text, int &kind, QString &host, quint16 &port);

// "%1://%2:%3", or "%1://%2" when the port is 0; kinds 3 and 4 always write the host "any".
// Kind 0 is the bare port name in host. A kind outside 0 to 4 gives an empty text.
QString toString(int kind, const QString &host, quint16 port);

} // namespace endpoint
