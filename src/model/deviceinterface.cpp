#include "model/deviceinterface.h"

#include "connections/connection.h"
#include "connections/endpoint.h"
#include "model/harddevice.h"
#include "model/protocol.h"

#include <QDebug>
#include <QPointer>
#include <QTimerEvent>

DeviceInterface::DeviceInterface(HardDevice *device)
    : ConnectionOwner(device)
    , m_device(device)
{
    if (!m_device)
        return;
    m_connection = Connection::create(m_device->connectionText(), this);
    if (!m_connection)
        return;
    const int testTimeout = m_device->testTimeout();
    m_connection->setTimeout(m_device->isTestMode() && testTimeout > 0 ? testTimeout : m_device->timeout());
}

DeviceInterface::~DeviceInterface()
{
    stopPollTimer();
}

namespace {

// Indexed by protocol kind; filled at start-up on the GUI thread before any device starts.
DeviceInterface::Maker makers[KindIec104 + 1] = {};

} // namespace

void DeviceInterface::registerMaker(int protocol, Maker maker)
{
    if (protocol >= 0 && protocol <= KindIec104)
        makers[protocol] = maker;
}

DeviceInterface *DeviceInterface::create(HardDevice *device)
{
    if (!device)
        return nullptr;
    const int protocol = device->protocol();
    const bool iec = protocol == KindIec101 || protocol == KindIec104;
    // Any kind that is not IEC 60870-5 is run as Modbus.
    const Maker maker = makers[iec ? protocol : (protocol == KindModbusTcp ? KindModbusTcp : KindModbusRtu)];
    if (!maker) {
        qWarning().noquote() << QStringLiteral("%1: %2 interface not available")
                                    .arg(device->name(), iec ? QStringLiteral("IEC 60870-5") : QStringLiteral("Modbus"));
        return nullptr;
    }
    return maker(device);
}

QString DeviceInterface::deviceName() const
{
    return m_device ? m_device->name() : QString();
}

quint16 DeviceInterface::clientPort() const
{
    return m_device ? m_device->clientPort() : 0;
}

void DeviceInterface::pollStep()
{
    if (m_device && m_device->isTestMode())
        testPoll();
    else
        poll();
}

bool DeviceInterface::openConnection()
{
    if (!m_connection)
        return false;
    if (m_connection->state() > Connection::Closing)
        return true;
    // The open may report a failure through the owner callbacks; the connection is ours and
    // outlives them, but stay safe should a subclass drop it there.
    QPointer<Connection> connection(m_connection);
    connection->open();
    return connection && connection->state() > Connection::Closing;
}

void DeviceInterface::closeConnection()
{
    if (m_connection && m_connection->state() > Connection::Closing)
        m_connection->close();
}

void DeviceInterface::startPollTimer(int ms)
{
    // A timer of 0 ms would run the poll step on every pass of the event loop.
    const int interval = qMax(ms, 1);
    if (m_pollTimerId != 0 && m_pollInterval == interval)
        return;
    stopPollTimer();
    m_pollInterval = interval;
    m_pollTimerId = startTimer(interval, Qt::CoarseTimer);
    if (m_pollTimerId == 0)
        m_pollInterval = 0;
}

void DeviceInterface::stopPollTimer()
{
    m_pollInterval = 0;
    if (m_pollTimerId != 0) {
        killTimer(m_pollTimerId);
        m_pollTimerId = 0;
    }
}

void DeviceInterface::triggerPoll()
{
    pollStep();
}

void DeviceInterface::finishTest(bool ok)
{
    if (!m_device)
        return;
    if (ok)
        m_device->setState(HardDevice::Good);
    m_device->setTestResult(ok);
}

QString DeviceInterface::connectionText() const
{
    if (!m_connection || m_connection->kind() != endpoint::KindUdpServer)
        return QString();
    // A listening connection describes itself by its peer (udp://peer:client-port); the host is
    // empty until the first datagram arrived.
    int kind = endpoint::KindUdp;
    QString host;
    quint16 port = 0;
    if (!endpoint::parse(m_connection->description(), kind, host, port))
        return QString();
    return host;
}

void DeviceInterface::start()
{
    startPolling();
}

void DeviceInterface::stop()
{
    stopPolling();
}

void DeviceInterface::timerEvent(QTimerEvent *event)
{
    if (m_pollTimerId != 0 && event->timerId() == m_pollTimerId)
        pollStep();
    else
        QObject::timerEvent(event);
}
