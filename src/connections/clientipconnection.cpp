#include "connections/clientipconnection.h"

#include "connections/endpoint.h"
#include "log/applog.h"

#include <QPointer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <cerrno>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

ClientIpConnection::ClientIpConnection(const QString &host, quint16 port, int kind, QObject *owner)
    : IpConnection(port, kind, owner), m_host(host)
{
}

ClientIpConnection::~ClientIpConnection()
{
    stopDirectReads();
    // The socket dies with this object; whatever it emits on the way must not reach a
    // connection that is half destroyed.
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

void ClientIpConnection::setSocket(QAbstractSocket *socket)
{
    m_socket = socket;
    socket->setReadBufferSize(maxReadBuffer);
    connect(socket, &QAbstractSocket::connected, this, &ClientIpConnection::onConnected);
    connect(socket, &QAbstractSocket::disconnected, this, &ClientIpConnection::onSocketDisconnected);
    connect(socket, &QAbstractSocket::stateChanged, this, &ClientIpConnection::onSocketStateChanged);
    connect(socket, &QIODevice::readyRead, this, &Connection::onReadyRead);
    setDevice(socket);
}

bool ClientIpConnection::open()
{
    switch (state()) {
    case Connecting:
        return false;
    case WaitingRemote:
    case Connected:
        return true;
    default:
        break;
    }

    // From Closing the socket may still be finishing the previous close; a new connect needs a
    // socket that is back at rest.
    resetSocket();

    QPointer<ClientIpConnection> self(this);
    setState(Connecting);
    if (!self)
        return false;
    if (state() != Connecting)
        return state() > Connecting;

    startTimeoutTimer();
    // A UDP socket (and a TCP one in rare cases) reports connected inside this call.
    m_socket->connectToHost(m_host, port(), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    if (!self)
        return false;
    return state() > Connecting;
}

void ClientIpConnection::close()
{
    stopTimeoutTimer();
    stopDirectReads();
    switch (state()) {
    case NotConnected:
    case Closing:
        return;
    case Connecting: {
        // No channel exists yet that could be closed in order; the connect is simply dropped.
        resetSocket();
        setState(NotConnected);
        return;
    }
    default:
        break;
    }

    QPointer<ClientIpConnection> self(this);
    setState(Closing);
    if (!self || state() != Closing)
        return;
    // A peer that never takes the bytes still queued would hold the close forever.
    startTimeoutTimer();
    m_socket->disconnectFromHost();
    if (self && state() != Closing)
        stopTimeoutTimer();
}

void ClientIpConnection::abort()
{
    stopTimeoutTimer();
    stopDirectReads();
    resetSocket();
    setState(NotConnected);
}

void ClientIpConnection::clear()
{
    char scratch[4096];
    while (m_socket->bytesAvailable() > 0) {
        if (m_socket->read(scratch, sizeof scratch) <= 0)
            break;
    }
}

QString ClientIpConnection::description() const
{
    return endpoint::toString(kind(), m_host, port());
}

void ClientIpConnection::onTimeout()
{
    switch (state()) {
    case Connecting: {
        QPointer<ClientIpConnection> self(this);
        abort();
        if (self)
            onNotConnected();
        break;
    }
    case Closing:
        // The orderly close did not finish in time.
        abort();
        break;
    default:
        break;
    }
}

qint64 ClientIpConnection::systemUnsentBytes() const
{
    // A datagram leaves whole or not at all; a stream socket keeps what its peer does not take.
    if (m_socket->socketType() != QAbstractSocket::TcpSocket || m_socket->socketDescriptor() < 0)
        return 0;
    int queued = 0;
    // Bytes not sent yet; those sent and not acknowledged are on their way and do not count.
    return ::ioctl(int(m_socket->socketDescriptor()), SIOCOUTQNSD, &queued) == 0 ? queued : 0;
}

qint64 ClientIpConnection::sendNow(const char *data, int len)
{
    if (m_directFd < 0 || m_socket->bytesToWrite() > 0)
        return IpConnection::sendNow(data, len);
    const ssize_t n = ::send(m_directFd, data, size_t(len), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == len)
        return n;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // The socket's own write meets the same fault and reports it as it always did.
        return IpConnection::sendNow(data, len);
    }
    // The system's queue is full: the socket keeps the rest and sends it when it can.
    const qint64 sent = n > 0 ? n : 0;
    const qint64 rest = m_socket->write(data + sent, len - sent);
    return rest < 0 ? (sent > 0 ? sent : -1) : sent + rest;
}

void ClientIpConnection::onConnected()
{
    if (m_resetting)
        return;
    if (state() != Connecting) {
        // A connect that nobody waits for any more.
        resetSocket();
        return;
    }
    stopTimeoutTimer();
    startDirectReads();
    setState(Connected);
}

void ClientIpConnection::onSocketDisconnected()
{
    stopDirectReads();
    if (m_resetting)
        return;
    stopTimeoutTimer();
    onDisconnected();
}

void ClientIpConnection::onSocketStateChanged(QAbstractSocket::SocketState socketState)
{
    if (m_resetting || socketState != QAbstractSocket::UnconnectedState)
        return;
    // A close can end without a disconnected notification (an error while closing).
    if (state() == Closing) {
        stopTimeoutTimer();
        setState(NotConnected);
    }
}

void ClientIpConnection::startDirectReads()
{
    stopDirectReads();
    auto *dispatcher = qobject_cast<EpollEventDispatcher *>(QAbstractEventDispatcher::instance(thread()));
    if (!dispatcher || kind() != endpoint::KindTcp)
        return;
    const int fd = int(m_socket->socketDescriptor());
    if (fd >= 0 && dispatcher->setSocketReader(fd, this)) {
        m_directFd = fd;
        m_directBudget = maxReadBuffer;
    }
}

void ClientIpConnection::stopDirectReads()
{
    if (m_directFd < 0)
        return;
    if (auto *dispatcher = qobject_cast<EpollEventDispatcher *>(QAbstractEventDispatcher::instance(thread())))
        dispatcher->setSocketReader(m_directFd, nullptr);
    m_directFd = -1;
    m_drained = true;
}

void ClientIpConnection::socketReadable()
{
    m_drained = false;
    // As much as the socket's own buffer would take in one notification.
    m_directBudget = maxReadBuffer;
    QPointer<ClientIpConnection> self(this);
    onReadyRead();
    // Bytes that nobody took (no request waits for them) stay with the socket, which holds them
    // as it always did; the descriptor is not reported readable again and again meanwhile. A
    // reader that took its whole share is served again on the next pass of the loop (the
    // descriptor is still readable).
    if (self && !m_drained && m_directBudget > 0)
        stopDirectReads();
}

int ClientIpConnection::read(char *data, int maxLen)
{
    if (m_directFd < 0 || m_socket->bytesAvailable() > 0)
        return Connection::read(data, maxLen);
    if (!data || maxLen <= 0 || m_directBudget <= 0)
        return 0;
    const qint64 wanted = qMin<qint64>(maxLen, m_directBudget);
    const ssize_t n = ::recv(m_directFd, data, size_t(wanted), MSG_DONTWAIT);
    if (n > 0) {
        m_directBudget -= n;
        // A short read took everything there was.
        m_drained = n < wanted;
        if (appLog.device.isEnabled(DeviceLogEntity::Data))
            appLog.device.dataReceived(description(), data, int(n));
        return int(n);
    }
    m_drained = true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    // The end of the stream or an error: the socket's own notification reports it.
    stopDirectReads();
    return 0;
}

void ClientIpConnection::resetSocket()
{
    if (m_socket->state() == QAbstractSocket::UnconnectedState && !m_socket->isOpen())
        return;
    m_resetting = true;
    m_socket->abort();
    m_resetting = false;
}

TcpIpConnection::TcpIpConnection(const QString &host, quint16 port, QObject *owner)
    : ClientIpConnection(host, port, endpoint::KindTcp, owner)
{
    setSocket(new QTcpSocket(this));
}

UdpIpConnection::UdpIpConnection(const QString &host, quint16 port, QObject *owner)
    : ClientIpConnection(host, port, endpoint::KindUdp, owner)
{
    setSocket(new QUdpSocket(this));
}
