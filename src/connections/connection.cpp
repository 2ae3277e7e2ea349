#include "connections/connection.h"

#include "connections/clientipconnection.h"
#include "connections/connectionowner.h"
#include "connections/endpoint.h"
#include "connections/serialportconnection.h"
#include "connections/serverudpipconnection.h"
#include "log/applog.h"

#include <QAbstractSocket>
#include <QDebug>
#include <QIODevice>
#include <QPointer>
#include <QTimerEvent>

#include <cerrno>

namespace {

// Why a device refused a write. Qt's sockets leave some refusals of the system unnamed (the
// refusal of a datagram that the peer's host reported comes back as an unknown error); the error
// number of the failed send names them.
QString writeErrorText(const QIODevice *device, int systemError)
{
    const auto *socket = qobject_cast<const QAbstractSocket *>(device);
    if (socket && socket->error() == QAbstractSocket::UnknownSocketError && systemError != 0)
        return qt_error_string(systemError);
    return device->errorString();
}

} // namespace

Connection *Connection::create(const QString &endpointText, ConnectionOwner *owner)
{
    if (SerialPortSettings::isSerialPortName(endpointText))
        return new SerialPortConnection(endpointText, owner);

    int kind = endpoint::KindTcp;
    QString host;
    quint16 port = 0;
    if (!endpoint::parse(endpointText, kind, host, port)) {
        // The device will never connect: the operator reads why in the event log, under its name.
        // Also the diagnostic output.
        appLog.device.endpointRefused(owner ? owner->deviceName() : QString(), endpointText);
        return nullptr;
    }

    switch (kind) {
    case endpoint::KindUdp:
        return new UdpIpConnection(host, port, owner);
    case endpoint::KindUdpServer:
        // The device's datagrams are told apart by the port they come from.
        return new ServerUdpIpConnection(port, owner ? owner->clientPort() : 0, owner);
    default:
        // tcp://any:port has no listening counterpart: it is a TCP client of the host "any".
        return new TcpIpConnection(host, port, owner);
    }
}

Connection::Connection(int kind, QObject *owner)
    : QObject(owner), m_owner(qobject_cast<ConnectionOwner *>(owner)), m_kind(kind)
{
}

Connection::~Connection()
{
    stopTimeoutTimer();
}

bool Connection::isActive() const
{
    return true;
}

bool Connection::acquire()
{
    return true;
}

void Connection::release()
{
}

bool Connection::isServer() const
{
    return false;
}

bool Connection::reopen()
{
    abort();
    return open();
}

void Connection::abort()
{
    close();
}

qint64 Connection::unsentLimit() const
{
    return defaultUnsentLimit;
}

qint64 Connection::systemUnsentBytes() const
{
    return 0;
}

qint64 Connection::unsentBytes() const
{
    return (m_device ? m_device->bytesToWrite() : 0) + systemUnsentBytes();
}

void Connection::dropUnsent()
{
}

void Connection::keepSilent(int)
{
}

int Connection::sendDelay() const
{
    return 0;
}

int Connection::dropHeldFrame(const char *)
{
    return 0;
}

bool Connection::holdsUnsentFrame() const
{
    return false;
}

int Connection::read(char *data, int maxLen)
{
    if (!m_device || !data || maxLen <= 0 || m_device->bytesAvailable() <= 0)
        return 0;
    int total = 0;
    do {
        const qint64 n = m_device->read(data + total, maxLen - total);
        if (n <= 0)
            break;
        total += static_cast<int>(n);
    } while (m_device->bytesAvailable() > 0 && total < maxLen);

    // The description is a text made anew each time: only for a line that is written.
    if (total > 0 && appLog.device.isEnabled(DeviceLogEntity::Data))
        appLog.device.dataReceived(description(), data, total);
    return total;
}

int Connection::write(const char *data, int len)
{
    if (len == 0)
        return 0;
    // A refused write is an event of the connection, not of the program: it goes to the event
    // log, since it can come with every frame (a UDP peer whose port is closed refuses each one).
    if (!m_device || !data || len < 0 || !m_device->isWritable()) {
        appLog.device.writeFailed(deviceName(), description(), QStringLiteral("channel not open"));
        return -1;
    }
    // Past the limit the bytes would only pile up: the link is closed instead. Until then every
    // write is refused without a line of its own, since a flood brings one write per frame.
    if (m_overfull || exceedsUnsentLimit(len)) {
        refuseOverfull();
        return -1;
    }
    errno = 0;
    const qint64 written = sendNow(data, len);
    const int systemError = errno;
    if (written > 0)
        m_writtenSinceAsked += written;
    if (written < 0) {
        appLog.device.writeFailed(deviceName(), description(), writeErrorText(m_device, systemError));
        return -1;
    }
    if (written > 0 && appLog.device.isEnabled(DeviceLogEntity::Data))
        appLog.device.dataSent(description(), data, static_cast<int>(written));
    return static_cast<int>(written);
}

qint64 Connection::sendNow(const char *data, int len)
{
    const qint64 written = m_device->write(data, len);
    // A request goes out now, not on the next pass of the event loop.
    if (written > 0) {
        if (auto *socket = qobject_cast<QAbstractSocket *>(m_device))
            socket->flush();
    }
    return written;
}

bool Connection::exceedsUnsentLimit(int len)
{
    const qint64 limit = unsentLimit();
    const qint64 held = m_device->bytesToWrite();
    // An upper bound first, since the system's queue grows only by what is written; the system is
    // asked (a system call) only when the bound comes near the limit, about once per limit's worth
    // of bytes on a link whose peer reads.
    if (held + m_systemUnsent + m_writtenSinceAsked + len <= limit)
        return false;
    m_systemUnsent = systemUnsentBytes();
    m_writtenSinceAsked = 0;
    return held + m_systemUnsent + len > limit;
}

void Connection::refuseOverfull()
{
    if (m_overfull)
        return;
    m_overfull = true;
    // The write comes from deep inside a protocol engine, which must not see its connection and
    // owner change under it: the close runs from the event loop. A connection deleted before
    // then takes the queued call with it.
    QMetaObject::invokeMethod(this, [this] { closeOverfull(); }, Qt::QueuedConnection);
}

void Connection::closeOverfull()
{
    if (!m_overfull)
        return;
    m_overfull = false;
    // A link that was closed meanwhile, or is closing, is no longer this peer's.
    if (m_state != Connected)
        return;
    appLog.device.unsentOverflow(deviceName(), description(), unsentLimit());
    QPointer<Connection> self(this);
    dropUnsent();
    abort();
    if (self)
        onNotConnected();
}

QString Connection::deviceName() const
{
    return m_owner ? m_owner->deviceName() : QString();
}

void Connection::onTimeout()
{
}

void Connection::setState(State newState)
{
    if (newState == m_state)
        return;
    const State oldState = m_state;
    m_state = newState;
    // A refused write concerns the link that was up; a later one starts afresh, with nothing
    // unsent.
    if (newState != Connected)
        m_overfull = false;
    m_systemUnsent = 0;
    m_writtenSinceAsked = 0;

    switch (newState) {
    case Connecting:
        appLog.device.connecting(deviceName(), description());
        break;
    case WaitingRemote:
        appLog.device.waitingRemote(deviceName(), description());
        break;
    case Connected:
        appLog.device.connected(deviceName(), description());
        break;
    case NotConnected:
    case Closing:
        if (isServer())
            appLog.device.endWaitingRemote(deviceName(), description());
        else if (oldState == Connected)
            appLog.device.disconnected(deviceName(), description());
        else if (oldState == Connecting)
            appLog.device.notConnected(deviceName(), description());
        break;
    }

    if (m_owner)
        m_owner->onConnectionStateChanged(oldState, newState);
    else
        emit stateChanged(oldState, newState);
}

void Connection::startTimeoutTimer()
{
    stopTimeoutTimer();
    m_timerId = startTimer(m_timeout, Qt::PreciseTimer);
}

void Connection::stopTimeoutTimer()
{
    if (m_timerId != 0) {
        killTimer(m_timerId);
        m_timerId = 0;
    }
}

void Connection::timerEvent(QTimerEvent *event)
{
    if (m_timerId == 0 || event->timerId() != m_timerId) {
        QObject::timerEvent(event);
        return;
    }
    // One shot per start: the timer is gone before the handler runs, so a handler that starts
    // it again gets a fresh full time-out.
    stopTimeoutTimer();
    onTimeout();
}

void Connection::onReadyRead()
{
    if (m_owner)
        m_owner->onReadyRead();
    else
        emit dataReadyRead();
}

void Connection::onNotConnected()
{
    QPointer<Connection> self(this);
    setState(NotConnected);
    // The owner may have dropped the connection from its state callback.
    if (!self)
        return;
    if (m_owner)
        m_owner->onNotConnected(true);
    else
        emit notConnected();
}

void Connection::onDisconnected()
{
    switch (m_state) {
    case Closing:
        // The close that this connection asked for is complete; nobody needs to be told.
        setState(NotConnected);
        break;
    case NotConnected:
        // Already reported; a late notification must not report the loss twice.
        break;
    default:
        onNotConnected();
        break;
    }
}

void Connection::onCanActive()
{
    if (m_owner)
        m_owner->triggerPoll();
    else
        emit canActive();
}

void Connection::onBytesSent()
{
    if (m_owner)
        m_owner->onBytesSent();
}
