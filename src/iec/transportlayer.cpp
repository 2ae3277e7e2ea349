/*
 * Runs the controlling station's side of an IEC 104 connection in steps. tick() checks the
 * partial-frame, T1, T2 and T3 timers, opens the link with STARTDT and sends at most one I-frame
 * per call, while readData() splits received bytes into APDUs and hands them to handle(). reset()
 * clears the sequence state (m_vs, m_ack, m_vr, m_ackSent) when the link starts, stops, activates
 * or fails. linkFailure() is the one path here that also tells the application layer the link is
 * lost. Sequence numbers travel shifted left by one bit, since the lowest control bit marks the
 * frame format.
 */
#include "iec/transportlayer.h"

#include "connections/ipconnection.h"
#include "connections/serverudpipconnection.h"
#include "iec/applayer.h"
#include "iec/iec60870logentity.h"
#include "log/applog.h"

#include <QAbstractSocket>

#include <cstring>

namespace iec60870_5_10x {

TransportLayer::TransportLayer(Connection *connection, AppLayer *app)
    : LowLayer(connection, app)
{
    // A shared UDP server port waits for the station's STARTDT instead of sending one (see tick).
    m_sharedPort = dynamic_cast<ServerUdpIpConnection *>(connection) != nullptr;
    if (IpConnection *ip = dynamic_cast<IpConnection *>(connection)) {
        // Port 0 counts as unset and falls back to 2404.
        if (ip->port() == 0)
            ip->setPort(DefaultPort);
    }
}

bool TransportLayer::isConnected() const
{
    return m_connection && m_connection->state() == Connection::Connected;
}

void TransportLayer::reset()
{
    // Clears the awaited U-function, every timer and all four sequence counters; the partial-frame
    // state is left to the callers.
    m_pendingU = 0;
    m_t1.invalidate();
    m_t1Data.invalidate();
    m_t2.invalidate();
    m_t3.invalidate();
    m_vs = m_ack = m_vr = m_ackSent = 0;
}

void TransportLayer::start()
{
    m_active = false;
    // The settings hold t1 to t3 in seconds, and the timers compare milliseconds, so t1 = 15 gives
    // 15000.
    m_t1Timeout = qint64(m_settings.t1) * 1000;
    m_t2Timeout = qint64(m_settings.t2) * 1000;
    m_t3Timeout = qint64(m_settings.t3) * 1000;
    m_held = 0;
    // A partial APDU may stay held for timeout() ms before tick fails the format.
    m_incompleteTimeout = timeout();
    m_incomplete.invalidate();
    reset();
}

void TransportLayer::stop()
{
    if (m_active) {
        sendU(Apdu::StopDtAct);
        // The connection may be closed and deleted right after: the frame leaves now.
        if (auto *socket = qobject_cast<QAbstractSocket *>(m_connection ? m_connection->device() : nullptr))
            socket->flush();
    }
    m_active = false;
    m_held = 0;
    m_incomplete.invalidate();
    reset();
}

void TransportLayer::sendPending()
{
    tick();
}

void TransportLayer::connectionLost()
{
    // Bytes of an APDU begun on the old connection never complete on a new one.
    m_held = 0;
    m_incomplete.invalidate();
    reset();
    // Unlike linkFailure, this neither logs nor calls linkLost; the application layer hears only
    // what setActive reports.
    setActive(false);
}

void TransportLayer::linkFailure(const QString &reason)
{
    AppLog::iec60870.linkClosed(logName(), reason);
    m_held = 0;
    m_incomplete.invalidate();
    reset();
    setActive(false);
    m_app->linkLost();
}

void TransportLayer::failFormat(const QString &reason)
{
    m_held = 0;
    m_incomplete.invalidate();
    // The format error is set before linkFailure logs the reason and reports the loss.
    setError(FormatError);
    linkFailure(reason);
}

void TransportLayer::sendFrame(int length)
{
    const uchar *bytes = reinterpret_cast<const uchar *>(m_transmitBuffer);
    switch (Apdu::check(bytes, length)) {
    case Apdu::IFrame:
        AppLog::iec60870.iFrameSent(logName(), bytes, length);
        break;
    case Apdu::SFrame:
        AppLog::iec60870.sFrameSent(logName(), bytes, length);
        break;
    default:
        AppLog::iec60870.uFrameSent(logName(), bytes, length);
        break;
    }
    // The frame is logged in any case but written only once the connection state is past
    // Connecting.
    if (m_connection && m_connection->state() > Connection::Connecting)
        send(length);
}

void TransportLayer::sendU(quint8 function)
{
    // A U-frame is the start byte, length 4 and the function in the first control octet, with the
    // rest zero.
    const char frame[6] = {char(Apdu::StartByte), 4, char(function), 0, 0, 0};
    std::memcpy(m_transmitBuffer, frame, sizeof frame);
    sendFrame(6);
}

void TransportLayer::sendS()
{
    m_ackSent = m_vr;
    // For example, V(R) 3 gives 6, sent as 0x06 0x00 after the S-format control octets 0x01 0x00.
    const quint16 nr = quint16(m_vr << 1);
    const char frame[6] = {char(Apdu::StartByte), 4, 1, 0, char(nr & 0xFF), char(nr >> 8)};
    std::memcpy(m_transmitBuffer, frame, sizeof frame);
    sendFrame(6);
}

void TransportLayer::sendIFrame()
{
    // Nothing is sent while a command is in flight, before activation, or with k frames
    // unacknowledged; V(S) 5 and ack 32766 give distance 7, so with k 12 another may go.
    if (m_app->hasCommandInFlight() || !m_active || distance(m_vs, m_ack) >= m_settings.k)
        return;
    int length = 0;
    const char *asdu = m_app->nextCommand(&length);
    if (!asdu || length <= 0)
        return;
    // The length octet counts the four control octets and the ASDU and stays within 253.
    length = qMin(length, 249);
    m_transmitBuffer[0] = char(Apdu::StartByte);
    m_transmitBuffer[1] = char(length + 4);
    const quint16 ns = quint16(m_vs << 1);
    const quint16 nr = quint16(m_vr << 1);
    m_transmitBuffer[2] = char(ns & 0xFF);
    m_transmitBuffer[3] = char(ns >> 8);
    m_transmitBuffer[4] = char(nr & 0xFF);
    m_transmitBuffer[5] = char(nr >> 8);
    std::memcpy(m_transmitBuffer + 6, asdu, size_t(length));
    // V(S) wraps at 32768, so 32767 is followed by 0.
    m_vs = quint16((m_vs + 1) % Modulo);
    // The I-frame carries N(R) = V(R), which counts as an acknowledgement for the w limit.
    m_ackSent = m_vr;
    // The I-frame piggybacks the acknowledgement, so nothing waits for T2 any more.
    m_t2.invalidate();
    // The standard's T1: the oldest unacknowledged I-frame must be acknowledged in time.
    if (!m_t1Data.isValid())
        m_t1Data.start();
    sendFrame(length + 6);
}

void TransportLayer::tick()
{
    if (!isConnected())
        return;
    // This is checked first: a frame begun but unfinished within the limit fails the format and
    // closes the link.
    if (m_incomplete.isValid() && m_incomplete.elapsed() > m_incompleteTimeout) {
        failFormat(QStringLiteral("a frame stayed incomplete for %1 ms").arg(m_incompleteTimeout));
        return;
    }
    // m_t1 times an awaited STARTDT or TESTFR confirmation and m_t1Data the oldest unacknowledged
    // I-frame; either passing t1 closes the link, and the reason names which.
    const bool uTimeout = m_t1.isValid() && m_t1.elapsed() > m_t1Timeout;
    if (uTimeout || (m_t1Data.isValid() && m_t1Data.elapsed() > m_t1Timeout)) {
        AppLog::iec60870.linkMessage(logName(), QStringLiteral("T1 timeout"));
        const QString what = !uTimeout ? QStringLiteral("sent I-frames unacknowledged")
            : m_pendingU == 0x04       ? QStringLiteral("no STARTDT confirmation")
                                       : QStringLiteral("no TESTFR confirmation");
        linkFailure(QStringLiteral("%1 within t1 (%2 s)").arg(what, QString::number(m_settings.t1)));
        return;
    }
    if (!m_active) {
        // m_pendingU 0x04 marks a STARTDT already awaited, so it is sent once per attempt under
        // T1.
        if (!m_sharedPort && m_pendingU != 0x04) {
            m_pendingU = 0x04;
            sendU(Apdu::StartDtAct);
            m_t1.start();
        }
        return;
    }
    if (m_t2.isValid() && m_t2.elapsed() > m_t2Timeout) {
        AppLog::iec60870.linkMessage(logName(), QStringLiteral("T2 timeout"));
        m_t2.invalidate();
        // T2 expiry sends an S-frame only while received I-frames are still unacknowledged.
        if (m_vr != m_ackSent)
            sendS();
    }
    // T3 counts from the last received APDU (see handle); after that long without traffic a TESTFR
    // probes the link under T1.
    if (m_t3.isValid() && m_t3.elapsed() > m_t3Timeout) {
        AppLog::iec60870.linkMessage(logName(), QStringLiteral("T3 timeout"));
        m_t3.invalidate();
        m_pendingU = 0x40;
        sendU(Apdu::TestFrAct);
        m_t1.start();
    }
    // This is reached only after the checks above, so an expired timer closes the link before any
    // new I-frame is sent.
    sendIFrame();
}

void TransportLayer::readData()
{
    uchar *buffer = reinterpret_cast<uchar *>(m_receiveBuffer);
    // Read until the connection holds nothing more: a notification may stand for many frames.
    for (;;) {
        // With the buffer full no read is made (n = 0), and the outer loop ends after this pass.
        const int n = m_held < ReceiveBufferSize ? receive(m_held, ReceiveBufferSize - m_held) : 0;
        m_held += n;
        if (m_held == 0)
            return;
        int pos = 0;
        while (pos < m_held) {
            const uchar *p = buffer + pos;
            // Held bytes are not resynchronised: a wrong first byte closes the link.
            if (p[0] != Apdu::StartByte) {
                failFormat(QStringLiteral("0x%1 where a frame begins").arg(int(p[0]), 2, 16, QLatin1Char('0')));
                return;
            }
            // The length octet counts what follows it, so a frame is length + 2 bytes; 0x68 0x04
            // needs 6 held bytes.
            if (m_held - pos < 2 || m_held - pos < p[1] + 2)
                break;
            Apdu apdu;
            if (!apdu.assign(p, p[1] + 2)) {
                failFormat(QStringLiteral("an invalid frame"));
                return;
            }
            // A complete frame stops the partial-frame timer, which restarts below if bytes of the
            // next frame remain.
            m_incomplete.invalidate();
            pos += apdu.length;
            const int heldBefore = m_held;
            handle(apdu);
            // A link failure inside the handling has discarded what was held.
            if (m_held != heldBefore)
                return;
        }
        // Moves the unused tail to the front; with 10 held and one 6-byte frame used, 4 bytes
        // remain at offset 0.
        if (pos > 0) {
            std::memmove(buffer, buffer + pos, size_t(m_held - pos));
            m_held -= pos;
        }
        if (m_held > 0 && !m_incomplete.isValid())
            m_incomplete.start();
        // A read that returned nothing means the connection is drained; otherwise the loop reads
        // again.
        if (n <= 0)
            return;
    }
}

void TransportLayer::handle(const Apdu &apdu)
{
    // Any APDU counts as traffic for the application layer and restarts T3, whatever its format.
    m_app->restartTrafficTimer();
    switch (apdu.format()) {
    case Apdu::IFrame:
        handleI(apdu);
        break;
    case Apdu::SFrame:
        handleS(apdu);
        break;
    case Apdu::UFrame:
        handleU(apdu);
        break;
    case Apdu::Invalid:
        break;
    }
    m_t3.start();
}

bool TransportLayer::acknowledge(quint16 nr)
{
    // A distance beyond k means N(R) lies ahead of V(S) or more than k back: V(S) 10 with N(R) 12
    // gives 32766 and fails, while N(R) 8 gives 2 and passes.
    if (distance(m_vs, nr) > m_settings.k) {
        linkFailure(QStringLiteral("N(R) %1 acknowledges frames never sent (V(S) %2)")
                        .arg(QString::number(nr), QString::number(m_vs)));
        return false;
    }
    if (nr != m_ack) {
        // A new acknowledgement stops the I-frame T1 when all sent frames are acknowledged, and
        // otherwise restarts it for the frames still open.
        m_ack = nr;
        if (m_ack == m_vs)
            m_t1Data.invalidate();
        else
            m_t1Data.start();
    }
    return true;
}

void TransportLayer::handleI(const Apdu &apdu)
{
    AppLog::iec60870.iFrameReceived(logName(), apdu.bytes, apdu.length);
    if (m_pendingU == 0x04) {
        linkFailure(QStringLiteral("an I-frame before the STARTDT confirmation"));
        return;
    }
    if (!acknowledge(apdu.receiveNumber()))
        return;
    // A wrong N(S) closes the link, and the reset there clears the already advanced V(R).
    const quint16 expected = m_vr;
    m_vr = quint16((m_vr + 1) % Modulo);
    if (apdu.sendNumber() != expected) {
        linkFailure(QStringLiteral("N(S) %1 where %2 was expected")
                        .arg(QString::number(apdu.sendNumber()), QString::number(expected)));
        return;
    }
    // Up to w-1 I-frames wait for T2 or a piggybacked acknowledgement; with w 8, the eighth
    // unacknowledged frame sends an S-frame at once.
    if (distance(m_vr, m_ackSent) < m_settings.w) {
        // T2 runs from the oldest unacknowledged I-frame; later frames do not push it back.
        if (!m_t2.isValid())
            m_t2.start();
    } else {
        sendS();
        m_t2.invalidate();
    }
    // The ASDU follows the APCI header and goes up only after the sequence checks have passed.
    m_app->processAsdu(reinterpret_cast<const char *>(apdu.bytes) + Apdu::HeaderSize, apdu.length - Apdu::HeaderSize);
}

void TransportLayer::handleS(const Apdu &apdu)
{
    AppLog::iec60870.sFrameReceived(logName(), apdu.bytes, apdu.length);
    if (m_pendingU == 0x04) {
        linkFailure(QStringLiteral("an S-frame before the STARTDT confirmation"));
        return;
    }
    acknowledge(apdu.receiveNumber());
}

void TransportLayer::handleU(const Apdu &apdu)
{
    AppLog::iec60870.uFrameReceived(logName(), apdu.bytes, apdu.length);
    // The two low bits mark the U-format; the rest give the function: 0x04/0x08 STARTDT act/con,
    // 0x10 STOPDT act, 0x40/0x80 TESTFR act/con.
    const int f = apdu.control() & 0xFC;
    // While STARTDT is awaited, only its confirmation is accepted, and it activates the link with
    // fresh sequence numbers.
    if (m_pendingU == 0x04) {
        if (f == 0x08) {
            reset();
            setActive(true);
        } else {
            linkFailure(QStringLiteral("U(%1) where the STARTDT confirmation was expected")
                            .arg(Apdu::uFunctionName(apdu.control())));
        }
        return;
    }
    // A function without an activation bit is a confirmation: it ends any awaited activation, and
    // a TESTFR confirmation stops T1.
    if (!(f & (0x04 | 0x10 | 0x40))) {
        if (f == 0x80 && m_pendingU == 0x40)
            m_t1.invalidate();
        m_pendingU = 0;
        return;
    }
    // After a STOPDT the link stays inactive until the next tick sends STARTDT again, since reset
    // cleared m_pendingU.
    if (f == 0x10) {
        AppLog::iec60870.linkClosed(logName(), QStringLiteral("the station stopped data transfer"));
        sendU(Apdu::StopDtCon);
        reset();
        setActive(false);
        m_app->linkStopped();
    } else if (f == 0x40) {
        sendU(Apdu::TestFrCon);
    } else if (f == 0x04) {
        sendU(Apdu::StartDtCon);
        reset();
        setActive(true);
    }
}

} // namespace iec60870_5_10x
