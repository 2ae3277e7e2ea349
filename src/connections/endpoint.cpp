#include "connections/endpoint.h"

#include <QUrl>

namespace endpoint {

const QStringList schemes = {QString(), QStringLiteral("tcp"), QStringLiteral("udp"),
                             QStringLiteral("tcp"), QStringLiteral("udp")};

QString anyHost()
{
    return QStringLiteral("any");
}

QString tcpScheme()
{
    return schemes.at(KindTcp);
}

QString udpScheme()
{
    return schemes.at(KindUdp);
}

namespace {

// A host text that the resolver may know. Qt's host lookup refuses at once a name that has no
// ASCII (IDNA) form; every other text goes to the system's resolver, which alone knows what its
// host files and name servers hold (names with '_' among them), so nothing stricter is asked here.
bool isHostText(const QString &host)
{
    return !host.isEmpty() && !QUrl::toAce(host).isEmpty();
}

// Reads a decimal port 1..65535; anything else is refused instead of being cut to 16 bits.
bool readPort(const QString &text, quint16 &port)
{
    port = 0;
    if (text.isEmpty() || text.size() > 5)
        return false;
    for (const QChar c : text) {
        if (c.unicode() < '0' || c.unicode() > '9')
            return false;
    }
    const uint value = text.toUInt();
    if (value == 0 || value > 65535)
        return false;
    port = static_cast<quint16>(value);
    return true;
}

} // namespace

bool parse(const QString &text, int &kind, QString &host, quint16 &port)
{
    kind = KindTcp;
    host.clear();
    port = 0;
    bool ok = !text.isEmpty();

    QStringList parts = text.split(QStringLiteral("://"));
    const bool hasScheme = parts.size() > 1;
    if (hasScheme) {
        const QString scheme = parts.takeFirst();
        if (scheme == udpScheme())
            kind = KindUdp;
        else if (scheme != tcpScheme())
            ok = false;
        if (parts.size() > 1)
            ok = false;
    }

    const QStringList pieces = parts.first().split(QLatin1Char(':'));
    host = pieces.at(0);
    if (!isHostText(host))
        ok = false;
    if (pieces.size() > 1) {
        if (!readPort(pieces.at(1), port))
            ok = false;
        if (pieces.size() > 2)
            ok = false;
    } else if (!hasScheme) {
        // Without a scheme only host:port says that this is a network endpoint at all.
        ok = false;
    }

    if (host == anyHost())
        kind += 2;
    return ok;
}

QString toString(int kind, const QString &host, quint16 port)
{
    if (kind < KindSerial || kind > KindUdpServer)
        return QString();
    if (kind == KindSerial)
        return host;
    const QString hostPart = kind < KindTcpServer ? host : anyHost();
    if (port != 0)
        return QStringLiteral("%1://%2:%3").arg(schemes.at(kind), hostPart, QString::number(port));
    return QStringLiteral("%1://%2").arg(schemes.at(kind), hostPart);
}

} // namespace endpoint
