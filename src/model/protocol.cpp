#include "model/protocol.h"

#include "connections/connection.h"
#include "log/applog.h"

#include <QCoreApplication>
#include <QTimerEvent>

#include <algorithm>

namespace {

const char *const kindNames[] = {
    QT_TRANSLATE_NOOP("Protocol", "Modbus RTU"),
    QT_TRANSLATE_NOOP("Protocol", "Modbus TCP"),
    QT_TRANSLATE_NOOP("Protocol", "IEC 60870-5-101"),
    QT_TRANSLATE_NOOP("Protocol", "IEC 60870-5-104"),
};
const int kindCount = int(sizeof kindNames / sizeof kindNames[0]);
const char unknownKindName[] = QT_TRANSLATE_NOOP("Protocol", "Uncknown");

} // namespace

Protocol::Protocol(Connection *connection, QObject *parent)
    : QObject(parent), m_connection(connection)
{
}

Protocol::~Protocol()
{
    stopResponseTimer();
}

int Protocol::startResponseTimer(int ms)
{
    if (m_sendingHeld)
        ms = std::min(ms, responseTimeLeft());
    if (m_responseTimerId == 0)
        m_responseTimerId = startPreciseTimer(this, ms);
    return m_responseTimerId;
}

void Protocol::stopResponseTimer()
{
    stopTimer(this, m_responseTimerId);
}

QString Protocol::Error::text() const
{
    return m_text ? QString::fromLatin1(m_text) : DeviceLogEntity::protocolErrorText(m_code);
}

void Protocol::setError(const Error &error)
{
    m_lastError = error;
    appLog.device.error(m_logName, error.code(), error.ownText());
    onError(error);
}

int Protocol::kindFromName(const QString &text)
{
    for (int i = 0; i < kindCount; ++i) {
        if (text == QLatin1String(kindNames[i]))
            return i;
    }
    return -1;
}

QString Protocol::kindName(int kind)
{
    if (kind < 0 || kind >= kindCount)
        return QLatin1String(unknownKindName);
    return QLatin1String(kindNames[kind]);
}

QString Protocol::kindText(int kind)
{
    // The table's column reads in the operator's language, an unknown kind too.
    if (kind < 0 || kind >= kindCount)
        return QCoreApplication::translate("Protocol", unknownKindName);
    return QCoreApplication::translate("Protocol", kindNames[kind]);
}

QList<int> Protocol::serialKinds(bool withIec)
{
    return withIec ? QList<int>{KindModbusRtu, KindIec101} : QList<int>{KindModbusRtu};
}

QList<int> Protocol::ipKinds(bool withIec)
{
    return withIec ? QList<int>{KindModbusTcp, KindIec104} : QList<int>{KindModbusTcp};
}

int Protocol::startPreciseTimer(QObject *object, int ms)
{
    return object->startTimer(std::max(ms, 0), Qt::PreciseTimer);
}

void Protocol::stopTimer(QObject *object, int &timerId)
{
    if (timerId != 0) {
        object->killTimer(timerId);
        timerId = 0;
    }
}

void Protocol::onTimeout()
{
}

int Protocol::send(int length)
{
    if (!m_connection || length < 0 || length > TransmitBufferSize)
        return -1;
    return m_connection->write(m_transmitBuffer, length);
}

int Protocol::writeRequest(int length)
{
    m_requestDelay = m_connection ? m_connection->sendDelay() : 0;
    // Whatever the connection reports while it takes these bytes belongs to no held sending.
    m_sendingHeld = false;
    const int sent = length > 0 ? send(length) : -1;
    m_requestSentAt.start();
    m_sendingHeld = sent > 0 && m_connection && m_connection->holdsUnsentFrame();
    if (sent > 0 && !m_sendingHeld)
        m_requestLeft = true;
    // The deadline of a held sending: set once here, never moved by what arrives meanwhile.
    restartResponseTimer(timeout() + m_requestDelay);
    return sent;
}

bool Protocol::recordSendingLeft()
{
    // A sending that was dropped, withdrawn or answered waits for nothing; nor does a report that
    // comes for an earlier frame while this one is still held.
    if (!m_sendingHeld || (m_connection && m_connection->holdsUnsentFrame()))
        return false;
    const bool first = !m_requestLeft;
    m_sendingHeld = false;
    m_requestLeft = true;
    m_requestSentAt.start();
    m_requestDelay = 0;
    onRequestLeft(first);
    return true;
}

bool Protocol::updateRequestLeft()
{
    // The report comes a pass of the event loop after the bytes went out, and the answer may be
    // read first.
    recordSendingLeft();
    return m_requestLeft;
}

int Protocol::withdrawHeldSending(const char *reason)
{
    // Asked of the connection whatever was recorded: only frames of this device that it still
    // holds go.
    m_sendingHeld = false;
    return m_connection ? m_connection->dropHeldFrame(reason) : 0;
}

const char *Protocol::holdEndText(HoldEnd why)
{
    // In the order of HoldEnd.
    static const char *const texts[] = {
        "the line was not silent before the request's time-out",
        "sent again in its place",
        "the request was answered",
        "the request was given up",
    };
    return texts[int(why)];
}

void Protocol::endHold(HoldEnd why)
{
    const char *reason = holdEndText(why);
    if (withdrawHeldSending(reason) > 0)
        onSendingWithdrawn(QLatin1String(reason));
    reportStale();
}

void Protocol::onSendingWithdrawn(const QString &)
{
}

void Protocol::reportStale()
{
}

void Protocol::onRequestLeft(bool)
{
}

void Protocol::timeAnswerFromLeaving(bool partOfFrameHeld)
{
    if (!partOfFrameHeld)
        restartResponseTimer(timeout());
    else
        startResponseTimer(frameGap());
}

int Protocol::frameGap() const
{
    return m_connection ? m_connection->frameTimeout() : 100;
}

void Protocol::restartResponseTimer(int ms)
{
    stopResponseTimer();
    startResponseTimer(ms);
}

int Protocol::responseTimeLeft() const
{
    const qint64 wait = qint64(timeout()) + m_requestDelay;
    if (!m_requestSentAt.isValid())
        return int(wait);
    return int(qBound<qint64>(0, wait - m_requestSentAt.elapsed(), wait));
}

int Protocol::receive(int offset, int maxLength)
{
    if (!m_connection || offset < 0 || offset >= ReceiveBufferSize || maxLength <= 0)
        return 0;
    const int n = m_connection->read(m_receiveBuffer + offset,
                                     std::min(maxLength, ReceiveBufferSize - offset));
    return std::max(n, 0);
}

void Protocol::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_responseTimerId || m_responseTimerId == 0) {
        // A stray timer (none is started besides the response timer) is not left running.
        killTimer(event->timerId());
        return;
    }
    // One shot per start: the timer is gone before the handler runs, so the handler may start
    // it again for a fresh full period.
    stopTimer(this, m_responseTimerId);
    onTimeout();
}
