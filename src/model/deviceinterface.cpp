#include "model/deviceinterface.h"

#include "connections/connection.h"
#include "connections/endpoint.h"
#include "core/epolldispatcher.h"
#include "core/guithread.h"
#include "model/harddevice.h"
#include "model/protocol.h"

#include <QDebug>
#include <QPointer>
#include <QSet>
#include <QTimerEvent>

#include <algorithm>
#include <atomic>
#include <limits>

DeviceInterface::DeviceInterface(HardDevice *device, const Clock &clock)
    : ConnectionOwner(device)
    , m_device(device)
    , m_clock(clock)
{
    if (!m_device)
        return;
    m_connection = Connection::create(m_device->connectionText(), this);
    if (m_connection)
        m_connection->setTimeout(responseTimeout());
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
    if (isKnownProtocolKind(protocol))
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

int DeviceInterface::responseTimeout() const
{
    if (!m_device)
        return 0;
    const int testTimeout = m_device->testTimeout();
    return m_device->isTestMode() && testTimeout > 0 ? testTimeout : m_device->timeout();
}

void DeviceInterface::setUpProtocol(Protocol *protocol) const
{
    if (!protocol || !m_device)
        return;
    protocol->setLogName(m_device->name());
    protocol->setTimeout(responseTimeout());
    protocol->setAttempts(m_device->errorCount());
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

namespace {

// The interfaces that sleep; all on the GUI thread.
QSet<DeviceInterface *> sleepers;
// A wake of all sleepers is on its way to the GUI thread.
std::atomic<bool> wakePosted{false};

} // namespace

EpollEventDispatcher *DeviceInterface::epollDispatcher()
{
    return qobject_cast<EpollEventDispatcher *>(QAbstractEventDispatcher::instance());
}

void DeviceInterface::startPollTimer(int ms)
{
    // A timer of 0 ms would run the poll step on every pass of the event loop.
    const int interval = qMax(ms, 1);
    if (m_pollTimerId != 0 && m_pollInterval == interval && !m_sleeping)
        return;
    stopPollTimer();
    m_pollInterval = interval;
    m_tickOrigin = m_clock.nowUs();
    m_pollTimerId = startTimer(interval, Qt::CoarseTimer);
    if (m_pollTimerId == 0)
        m_pollInterval = 0;
}

void DeviceInterface::stopPollTimer()
{
    m_pollInterval = 0;
    endSleep();
    if (m_pollTimerId != 0) {
        killTimer(m_pollTimerId);
        m_pollTimerId = 0;
    }
}

void DeviceInterface::sleepUntil(qint64 dueUs)
{
    if (m_pollInterval <= 0 || (m_pollTimerId == 0 && !m_sleeping))
        return;
    if (!m_sleeping && !epollDispatcher()) {
        // Not worth it for the next tick or two: the timer would be killed and started for
        // nothing. The epoll dispatcher moves the poll timer instead, which costs nothing.
        if (dueUs != Node::noReadDue && dueUs < m_clock.nowUs() + 2000 * qint64(m_pollInterval))
            return;
        killTimer(m_pollTimerId);
        m_pollTimerId = 0;
    }
    if (!m_sleeping) {
        m_sleeping = true;
        sleepers.insert(this);
    }
    sleepToTick(dueUs, false);
    // A schedule change on any thread (an OPC client's, mostly) wakes every sleeper on the GUI
    // thread at once: a sleeper may sleep many periods.
    Node::setScheduleListener([] {
        if (wakePosted.exchange(true, std::memory_order_acq_rel))
            return;
        if (!GuiThread::post(nullptr, &DeviceInterface::wakeSleepers))
            wakePosted.store(false, std::memory_order_release);
    });
}

void DeviceInterface::sleepToTick(qint64 dueUs, bool onGrid)
{
    const qint64 now = m_clock.nowUs();
    if (dueUs == Node::noReadDue) {
        // Nothing to wait for but a wake-up.
        m_wakeTick = Node::noReadDue;
    } else {
        // A read comes due at its time, not on a later tick: a read schedule counts from when
        // each read left, so every moment of a late wake-up would move it for good. A wake-up
        // comes on the next tick of the poll timer's grid, as the step would have come without
        // the sleep, so that schedule changes in quick succession wake the sleepers once per
        // tick, not each time.
        const qint64 from = std::max(dueUs, now);
        const qint64 interval = 1000 * qint64(m_pollInterval);
        m_wakeTick = onGrid ? m_tickOrigin + (from - m_tickOrigin + interval - 1) / interval * interval : from;
    }
    if (m_pollTimerId != 0) {
        if (EpollEventDispatcher *epoll = epollDispatcher()) {
            // The poll timer itself fires at the wake tick, to the microsecond, and ticks on from
            // there. The tick, a time of the interface's clock, goes onto the dispatcher's clock by
            // their difference, the own clock read first so that a step is never early. (In the
            // program both are the steady clock: the difference is nil, or the microsecond
            // between the readings.)
            qint64 at = EpollEventDispatcher::noTimerDue;
            if (m_wakeTick != Node::noReadDue) {
                const qint64 ownNow = m_clock.nowUs();
                at = m_wakeTick + (epoll->clock().nowUs() - ownNow);
            }
            if (epoll->setTimerDue(m_pollTimerId, at))
                return;
        }
    }
    // -1 marks a sleep without a timer.
    if (m_sleepTimerId > 0)
        killTimer(m_sleepTimerId);
    m_sleepTimerId = 0;
    if (m_wakeTick == Node::noReadDue) {
        m_sleepTimerId = -1;
        return;
    }
    // A precise timer fires once its whole interval has passed: rounded up to the millisecond,
    // it never fires before the wake tick.
    const qint64 delayMs = (m_wakeTick - now + 999) / 1000;
    m_sleepTimerId = startTimer(int(std::min<qint64>(delayMs, std::numeric_limits<int>::max())), Qt::PreciseTimer);
}

void DeviceInterface::wakeUp()
{
    if (!m_sleeping)
        return;
    // Back on the next tick of the grid, as the step would have come without the sleep, unless
    // the sleep ends before that anyway.
    const qint64 now = m_clock.nowUs();
    const qint64 interval = 1000 * qint64(m_pollInterval);
    const qint64 tick = m_tickOrigin + (now - m_tickOrigin + interval - 1) / interval * interval;
    if (m_wakeTick != Node::noReadDue && m_wakeTick <= tick)
        return;
    sleepToTick(now, true);
}

void DeviceInterface::endSleep()
{
    if (m_sleepTimerId > 0)
        killTimer(m_sleepTimerId);
    m_sleepTimerId = 0;
    if (m_sleeping) {
        m_sleeping = false;
        sleepers.remove(this);
    }
}

void DeviceInterface::wakeSleepers()
{
    wakePosted.store(false, std::memory_order_release);
    // A copy: a woken interface may stop (and leave the set) in the step it runs later.
    const QList<DeviceInterface *> sleeping = sleepers.values();
    for (DeviceInterface *interface : sleeping) {
        if (sleepers.contains(interface))
            interface->wakeUp();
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

void DeviceInterface::finishTestIfRunning(bool ok)
{
    if (m_device && m_device->isTesting())
        finishTest(ok);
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
    if (m_pollTimerId != 0 && event->timerId() == m_pollTimerId) {
        if (m_sleeping) {
            // The poll timer was moved to the tick the sleep waited for: the grid goes on from it.
            const qint64 tick = m_wakeTick;
            endSleep();
            m_tickOrigin = tick;
        }
        pollStep();
    } else if (m_sleepTimerId > 0 && event->timerId() == m_sleepTimerId) {
        // The tick the sleep waited for: the grid goes on from it.
        const qint64 tick = m_wakeTick;
        endSleep();
        m_tickOrigin = tick;
        m_pollTimerId = startTimer(m_pollInterval, Qt::CoarseTimer);
        pollStep();
    } else {
        QObject::timerEvent(event);
    }
}
