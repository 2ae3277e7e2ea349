#include "connections/serverudpipconnection.h"

#include "connections/endpoint.h"
#include "log/applog.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QTimerEvent>
#include <QUdpSocket>

#include <cstring>

// ---------------------------------------------------------------------------------------------
// UdpServerSocket

UdpServerSocket::UdpServerSocket(quint16 clientPort, Connection *owner, int dropReportPeriodMs)
    : QIODevice(owner), m_owner(owner), m_clientPort(clientPort), m_dropReportPeriodMs(dropReportPeriodMs)
{
}

UdpServerSocket::~UdpServerSocket()
{
    // Destroyed while open: leave the port so that no datagram is routed to freed memory and the
    // port is unbound when this was its last device.
    detach();
}

void UdpServerSocket::detach()
{
    m_owner = nullptr;
    if (m_server) {
        UdpServer *server = m_server;
        m_server = nullptr;
        server->removeSocket(this);
    }
    if (isOpen())
        QIODevice::close();
    m_peerAddress.clear();
    m_peer.clear();
}

bool UdpServerSocket::open(QIODevice::OpenMode mode)
{
    if (!m_owner)
        return false;
    if (!m_server) {
        const auto *connection = dynamic_cast<const IpConnection *>(m_owner);
        m_server = UdpServer::instance(connection->port(), this, m_dropReportPeriodMs);
        if (!m_server)
            return false;
    }
    if (!m_server->isBound() && !m_server->bind())
        return false;
    if (isOpen())
        return true;
    // Unbuffered: the bytes live in this device's own bounded buffer only.
    return QIODevice::open(mode | QIODevice::Unbuffered);
}

void UdpServerSocket::close()
{
    if (isOpen())
        QIODevice::close();
    if (m_server) {
        UdpServer *server = m_server;
        m_server = nullptr;
        server->removeSocket(this);
    }
    m_peerAddress.clear();
    m_peer.clear();
    m_buffer.clear();
}

qint64 UdpServerSocket::bytesAvailable() const
{
    return m_buffer.size() + QIODevice::bytesAvailable();
}

void UdpServerSocket::appendDatagram(const char *data, int size)
{
    if (size <= 0)
        return;
    if (m_buffer.size() + qint64(size) > maxBuffer) {
        // The device does not read what it gets; dropping keeps memory bounded, and the event log
        // tells why answers go missing.
        if (m_server)
            m_server->noteDroppedDatagram(this);
        return;
    }
    m_buffer.append(data, size);
    if (m_owner)
        m_owner->onReadyRead();
    else
        emit readyRead();
}

void UdpServerSocket::setRemoteAddress(const QHostAddress &address)
{
    m_peer = address;
    m_peerAddress = address.toString();
    if (auto *connection = dynamic_cast<ServerUdpIpConnection *>(m_owner))
        connection->onRemoteConnected();
}

quint16 UdpServerSocket::localPort() const
{
    return m_server ? m_server->port() : 0;
}

qint64 UdpServerSocket::readData(char *data, qint64 maxSize)
{
    const int n = int(qMin<qint64>(maxSize, m_buffer.size()));
    if (n <= 0)
        return 0;
    std::memcpy(data, m_buffer.constData(), std::size_t(n));
    m_buffer.remove(0, n);
    return n;
}

qint64 UdpServerSocket::writeData(const char *data, qint64 maxSize)
{
    if (!m_server || m_peer.isNull()) {
        setErrorString(QStringLiteral("no datagram from the peer yet"));
        return -1;
    }
    const qint64 sent = m_server->send(m_peer, m_clientPort, data, maxSize);
    if (sent < 0)
        setErrorString(QStringLiteral("datagram not sent"));
    return sent;
}

// ---------------------------------------------------------------------------------------------
// UdpServer

QList<UdpServer *> &UdpServer::servers()
{
    static QList<UdpServer *> list;
    return list;
}

UdpServer *UdpServer::instance(quint16 port, UdpServerSocket *socket, int dropReportPeriodMs)
{
    UdpServer *server = nullptr;
    for (UdpServer *s : servers()) {
        if (s->m_port == port) {
            server = s;
            break;
        }
    }
    if (!server) {
        server = new UdpServer(port, dropReportPeriodMs);
        if (!server->bind()) {
            delete server;
            return nullptr;
        }
        servers().append(server);
    }
    if (!server->m_sockets.contains(socket))
        server->m_sockets.append(socket);
    return server;
}

UdpServer::UdpServer(quint16 port, int dropReportPeriodMs)
    : QObject(nullptr), m_socket(new QUdpSocket(this)), m_port(port), m_dropReportPeriodMs(dropReportPeriodMs)
{
}

UdpServer::~UdpServer()
{
    reportDrops();
    servers().removeAll(this);
    // Whoever is still attached must not send through a server that is gone.
    const QList<UdpServerSocket *> attached = m_sockets;
    m_sockets.clear();
    for (UdpServerSocket *socket : attached)
        socket->detach();
}

bool UdpServer::bind()
{
    if (isBound())
        return true;
    if (m_port == 0) {
        // Port 0 would bind a random port that no peer knows.
        appLog.device.udpBindFailed(m_port, QStringLiteral("no local port given"));
        return false;
    }
    // The any address takes IPv4 and IPv6 senders. The port is not shared with another socket,
    // which could otherwise take the devices' datagrams.
    if (!m_socket->bind(QHostAddress::Any, m_port, QAbstractSocket::DontShareAddress)) {
        appLog.device.udpBindFailed(m_port, m_socket->errorString());
        m_socket->abort();
        return false;
    }
    appLog.device.udpBound(m_port);
    connect(m_socket, &QIODevice::readyRead, this, &UdpServer::receiveDatagrams, Qt::UniqueConnection);
    return true;
}

bool UdpServer::isBound() const
{
    return m_socket->state() == QAbstractSocket::BoundState;
}

bool UdpServer::hasPendingDatagrams() const
{
    return isBound() && m_socket->hasPendingDatagrams();
}

void UdpServer::unbind()
{
    if (!isBound())
        return;
    disconnect(m_socket, &QIODevice::readyRead, this, &UdpServer::receiveDatagrams);
    m_socket->close();
    // The count of the last period is not lost with the port.
    reportDrops();
    appLog.device.udpUnbound(m_port);
}

qint64 UdpServer::send(const QHostAddress &address, quint16 port, const char *data, qint64 size)
{
    if (!isBound())
        return -1;
    return m_socket->writeDatagram(data, size, address, port);
}

void UdpServer::removeSocket(UdpServerSocket *socket)
{
    m_sockets.removeAll(socket);
    // Its count is still reported, under the names it had; a new device is not added to it.
    for (Drops &d : m_drops) {
        if (d.socket == socket)
            d.socket = nullptr;
    }
    if (!m_sockets.isEmpty())
        return;
    unbind();
    servers().removeAll(this);
    deleteLater();
}

void UdpServer::noteDroppedDatagram(UdpServerSocket *socket)
{
    bool counted = false;
    for (Drops &d : m_drops) {
        if (d.socket == socket) {
            ++d.count;
            counted = true;
            break;
        }
    }
    if (!counted) {
        // The texts once per device and period, not per datagram.
        const Connection *owner = socket->owner();
        m_drops.append({socket, owner ? owner->deviceName() : QString(), owner ? owner->description() : QString(), 1});
    }
    const int period = dropReportPeriod();
    const qint64 since = m_dropsReported.isValid() ? m_dropsReported.elapsed() : period;
    if (since >= period) {
        reportDrops();
        return;
    }
    // The rest of the period's count is written when it ends, also when the flood stops first.
    if (m_dropReportTimerId == 0)
        m_dropReportTimerId = startTimer(int(period - since), Qt::PreciseTimer);
}

void UdpServer::reportDrops()
{
    if (m_dropReportTimerId != 0) {
        killTimer(m_dropReportTimerId);
        m_dropReportTimerId = 0;
    }
    if (m_drops.isEmpty())
        return;
    QList<DeviceLogEntity::DroppedDatagrams> drops;
    drops.reserve(m_drops.size());
    for (const Drops &d : qAsConst(m_drops))
        drops.append({d.name, d.endpoint, d.count});
    m_drops.clear();
    m_dropsReported.start();
    appLog.device.udpDatagramsDropped(m_port, drops);
}

void UdpServer::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_dropReportTimerId || m_dropReportTimerId == 0) {
        QObject::timerEvent(event);
        return;
    }
    killTimer(m_dropReportTimerId);
    m_dropReportTimerId = 0;
    // A timer may fire a little early; the line waits for the whole period.
    const qint64 since = m_dropsReported.isValid() ? m_dropsReported.elapsed() : dropReportPeriod();
    if (since < dropReportPeriod()) {
        m_dropReportTimerId = startTimer(int(dropReportPeriod() - since), Qt::PreciseTimer);
        return;
    }
    reportDrops();
}

QHostAddress UdpServer::senderAddress(const QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        bool mapped = false;
        const quint32 v4 = address.toIPv4Address(&mapped);
        if (mapped)
            return QHostAddress(v4);
    }
    return address;
}

void UdpServer::receiveDatagrams()
{
    QPointer<UdpServer> self(this);
    for (int taken = 0; taken < maxDatagramsPerPass; ++taken) {
        if (!self || !isBound() || !m_socket->hasPendingDatagrams())
            return;
        const QNetworkDatagram datagram = m_socket->receiveDatagram();
        // A socket that reports a datagram and then gives none is left to its next notification.
        if (!datagram.isValid())
            return;
        const QHostAddress sender = senderAddress(datagram.senderAddress());
        const int senderPort = datagram.senderPort();
        const QByteArray data = datagram.data();

        UdpServerSocket *target = nullptr;
        for (UdpServerSocket *socket : qAsConst(m_sockets)) {
            if (senderPort >= 0 && socket->clientPort() == quint16(senderPort)) {
                target = socket;
                break;
            }
        }
        if (!target) {
            QString senderText = sender.toString();
            if (sender.protocol() == QAbstractSocket::IPv6Protocol)
                senderText = QStringLiteral("[%1]").arg(senderText);
            appLog.device.datagramReceived(endpoint::toString(endpoint::KindUdp, senderText, quint16(senderPort)),
                                           endpoint::toString(endpoint::KindUdpServer, QString(), m_port),
                                           data.constData(), data.size());
            continue;
        }
        // The device's callbacks may close it (or others) on the way.
        QPointer<UdpServerSocket> guard(target);
        if (target->peerHostAddress() != sender)
            target->setRemoteAddress(sender);
        if (guard && m_sockets.contains(target))
            target->appendDatagram(data.constData(), data.size());
    }
    // Datagrams left wait for the socket's next notification, which comes on the next pass of the
    // event loop (every read above enabled it again), after everything else that is ready. No
    // other reader may take them meanwhile: Qt counts a notification whose handler found nothing
    // to read as still unread, and holds every later one back for good.
}

// ---------------------------------------------------------------------------------------------
// ServerUdpIpConnection

ServerUdpIpConnection::ServerUdpIpConnection(quint16 localPort, quint16 clientPort, QObject *owner,
                                             int dropReportPeriodMs)
    : IpConnection(localPort, endpoint::KindUdpServer, owner)
    , m_socket(new UdpServerSocket(clientPort, this, dropReportPeriodMs))
{
    setDevice(m_socket);
}

ServerUdpIpConnection::~ServerUdpIpConnection()
{
    // Leave the port quietly: no state change may reach an owner that is being destroyed.
    m_socket->detach();
}

bool ServerUdpIpConnection::open()
{
    if (m_socket->isOpen())
        return true;
    if (!m_socket->open(QIODevice::ReadWrite))
        return false;
    QPointer<ServerUdpIpConnection> self(this);
    setState(WaitingRemote);
    return self && m_socket->isOpen();
}

bool ServerUdpIpConnection::reopen()
{
    const QHostAddress peer = m_socket->peerHostAddress();
    QPointer<ServerUdpIpConnection> self(this);
    abort();
    if (!self)
        return false;
    const bool opened = open();
    if (!self || !opened)
        return false;
    // Without this the device would wait for its peer to speak first, and a Modbus slave never
    // does: it only answers.
    if (!peer.isNull() && m_socket->isOpen() && m_socket->peerHostAddress().isNull())
        m_socket->setRemoteAddress(peer);
    return self && m_socket->isOpen();
}

void ServerUdpIpConnection::close()
{
    if (!m_socket->isOpen())
        return;
    QPointer<ServerUdpIpConnection> self(this);
    setState(NotConnected);
    if (self)
        m_socket->close();
}

void ServerUdpIpConnection::clear()
{
    m_socket->clearBuffer();
}

QString ServerUdpIpConnection::description() const
{
    QString host = m_socket->peerAddress();
    // An IPv6 address holds colons; the brackets keep it apart from the port.
    if (m_socket->peerHostAddress().protocol() == QAbstractSocket::IPv6Protocol)
        host = QStringLiteral("[%1]").arg(host);
    return endpoint::toString(endpoint::KindUdp, host, clientPort());
}

void ServerUdpIpConnection::onRemoteConnected()
{
    setState(Connected);
}

quint16 ServerUdpIpConnection::clientPort() const
{
    return m_socket->clientPort();
}

QString ServerUdpIpConnection::remoteAddress() const
{
    return m_socket->peerAddress();
}
