#include "modbus/modbus.h"

#include "connections/connection.h"
#include "log/applog.h"
#include "modbus/modbusinterface.h"
#include "modbus/modbuslogentity.h"

#include <QDebug>

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

char *putBe16(char *out, quint16 value)
{
    *out++ = char(value >> 8);
    *out++ = char(value & 0xFF);
    return out;
}

} // namespace

Modbus::Modbus(Connection *connection, ModbusInterface *interface)
    : Protocol(connection, interface), m_interface(interface)
{
    clearRequest();
}

Modbus::~Modbus() = default;

// ---------------------------------------------------------------------------------------------
// Request starters

bool Modbus::identify()
{
    return startRequest(ReportServerId, 0, 0, QByteArray());
}

bool Modbus::readBits(bool coils, quint16 address, quint16 count)
{
    return startRequest(coils ? ReadCoils : ReadDiscreteInputs, address, count, QByteArray());
}

bool Modbus::readRegisters(bool holding, quint16 address, quint16 count)
{
    return startRequest(holding ? ReadHoldingRegisters : ReadInputRegisters, address, count, QByteArray());
}

bool Modbus::writeCoils(quint16 address, quint16 count, const char *bits)
{
    if (!bits || count < 1 || count > MaxWriteCoils)
        return false;
    return startRequest(WriteMultipleCoils, address, count, QByteArray(bits, bitBytes(count)));
}

bool Modbus::writeRegisters(quint16 address, quint16 count, const char *registers)
{
    if (!registers || count < 1 || count > MaxWriteRegisters)
        return false;
    return startRequest(WriteMultipleRegisters, address, count, QByteArray(registers, 2 * count));
}

bool Modbus::startRequest(quint8 functionCode, quint16 start, quint16 count, const QByteArray &data)
{
    // One request at a time: replacing a pending one would end it without a report.
    if (isPending() || !m_connection || m_connection->state() <= Connection::Connecting)
        return false;
    if (!prepareRequest(functionCode, start, count))
        return false;
    m_data = data;
    if (!sendPending()) {
        clearRequest();
        return false;
    }
    return true;
}

bool Modbus::prepareRequest(quint8 functionCode, quint16 start, quint16 count)
{
    int maxCount = 0;
    switch (functionCode) {
    case ReadCoils:
    case ReadDiscreteInputs:
        maxCount = MaxReadBits;
        break;
    case ReadHoldingRegisters:
    case ReadInputRegisters:
        maxCount = MaxReadRegisters;
        break;
    case WriteMultipleCoils:
        maxCount = MaxWriteCoils;
        break;
    case WriteMultipleRegisters:
        maxCount = MaxWriteRegisters;
        break;
    case ReportServerId:
        start = 0;
        count = 0;
        break;
    default:
        clearRequest();
        return false;
    }
    if (functionCode != ReportServerId && (count < 1 || count > maxCount)) {
        clearRequest();
        return false;
    }
    stopResponseTimer();
    m_functionCode = functionCode;
    m_start = start;
    m_count = count;
    m_data.clear();
    if (functionCode == WriteMultipleCoils)
        m_data = QByteArray(bitBytes(count), '\0');
    else if (functionCode == WriteMultipleRegisters)
        m_data = QByteArray(2 * count, '\0');
    m_attemptsLeft = attempts();
    m_received = 0;
    m_failure = NoReply;
    forgetRequest();
    return true;
}

void Modbus::clearRequest()
{
    dropRequest(HoldEnd::GivenUp);
}

void Modbus::dropRequest(HoldEnd why)
{
    stopResponseTimer();
    // A sending still held for the line's silence does not leave after its request ended: the
    // slave would answer it unasked for. What its hold dropped is told with it, not beside the
    // next request.
    if (isPending())
        endHold(why);
    forgetRequest();
    m_functionCode = 0;
    m_data.clear();
    m_attemptsLeft = 0;
    m_received = 0;
    m_start = 0;
    m_count = 0;
}

void Modbus::abortRequest()
{
    if (isPending())
        fail(NoReply);
}

char *Modbus::copySwapped(char *out, const char *in, int n)
{
    for (int i = 0; i < n; ++i) {
        out[2 * i] = in[2 * i + 1];
        out[2 * i + 1] = in[2 * i];
    }
    return out + 2 * std::max(n, 0);
}

// ---------------------------------------------------------------------------------------------
// Senders

bool Modbus::sendPending()
{
    switch (m_functionCode) {
    case ReadCoils:
    case ReadDiscreteInputs:
        return sendReadBits();
    case ReadHoldingRegisters:
    case ReadInputRegisters:
        return sendReadRegisters();
    case WriteMultipleCoils:
        return sendWriteCoils();
    case WriteMultipleRegisters:
        return sendWriteRegisters();
    case ReportServerId:
        return sendIdentify();
    default:
        return false;
    }
}

bool Modbus::sendIdentify()
{
    appLog.modbus.identifyRequested(logName());
    return sendPdu(buildIdentifyRequest(requestPdu()));
}

bool Modbus::sendReadBits()
{
    appLog.modbus.readBitsRequested(logName(), m_functionCode == ReadCoils, m_start, m_count);
    return sendPdu(buildReadBitsRequest(requestPdu()));
}

bool Modbus::sendReadRegisters()
{
    appLog.modbus.readRegistersRequested(logName(), m_functionCode == ReadHoldingRegisters, m_start, m_count);
    return sendPdu(buildReadRegistersRequest(requestPdu()));
}

bool Modbus::sendWriteCoils()
{
    appLog.modbus.writeCoilsRequested(logName(), m_start, m_count, m_data.constData());
    return sendPdu(buildWriteCoilsRequest(requestPdu()));
}

bool Modbus::sendWriteRegisters()
{
    appLog.modbus.writeRegistersRequested(logName(), m_start, m_count, m_data.constData());
    return sendPdu(buildWriteRegistersRequest(requestPdu()));
}

bool Modbus::sendPdu(const char *end)
{
    return send(finishFrame(m_transmitBuffer, int(end - requestPdu())));
}

bool Modbus::send(int length)
{
    m_received = 0;
    stopResponseTimer();
    if (!m_connection)
        return false;
    // An earlier sending that the line still holds for its silence never reached the slave: this
    // one goes in its place.
    endHold(HoldEnd::SentAgain);
    // Whatever arrived before this request (late replies, noise) must not be taken for its answer.
    m_connection->clear();
    if (writeRequest(length) != length) {
        stopResponseTimer();
        return false;
    }
    ++m_attemptNumber;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Builders

char *Modbus::buildIdentifyRequest(char *out)
{
    *out++ = char(m_unitId);
    *out++ = char(ReportServerId);
    return out;
}

char *Modbus::buildReadRegistersRequest(char *out)
{
    *out++ = char(m_unitId);
    *out++ = char(m_functionCode);
    out = putBe16(out, m_start);
    return putBe16(out, m_count);
}

char *Modbus::buildReadBitsRequest(char *out)
{
    return buildReadRegistersRequest(out);
}

char *Modbus::buildWriteRegistersRequest(char *out)
{
    // The write data was sized from the count when the request was set.
    const int count = std::min<int>(m_count, m_data.size() / 2);
    *out++ = char(m_unitId);
    *out++ = char(WriteMultipleRegisters);
    out = putBe16(out, m_start);
    out = putBe16(out, quint16(count));
    *out++ = char(2 * count);
    const char *in = m_data.constData();
    for (int i = 0; i < count; ++i) {
        quint16 value;
        std::memcpy(&value, in + 2 * i, sizeof value);
        out = putBe16(out, value);
    }
    return out;
}

char *Modbus::buildWriteCoilsRequest(char *out)
{
    const int bytes = std::min(bitBytes(m_count), int(m_data.size()));
    *out++ = char(m_unitId);
    *out++ = char(WriteMultipleCoils);
    out = putBe16(out, m_start);
    out = putBe16(out, m_count);
    *out++ = char(bytes);
    std::memcpy(out, m_data.constData(), size_t(bytes));
    return out + bytes;
}

// ---------------------------------------------------------------------------------------------
// Parsers

bool Modbus::checkHeader(const uchar *pdu, int len)
{
    if (!pdu || len < 2) {
        setError(FormatError);
        return false;
    }
    if (pdu[0] != m_unitId) {
        qDebug() << "!!! Invalid data Address";
        setError(FormatError);
        return false;
    }
    if (pdu[1] != m_functionCode) {
        setError(FormatError);
        return false;
    }
    return true;
}

bool Modbus::checkDataResponse(const uchar *pdu, int len, int byteCount)
{
    // The length first, so nothing is read past a short pdu.
    if (len != byteCount + 3) {
        setError(FormatError);
        return false;
    }
    if (!checkHeader(pdu, len))
        return false;
    if (pdu[2] != byteCount) {
        setError(FormatError);
        return false;
    }
    return true;
}

bool Modbus::parseIdentifyResponse(const uchar *pdu, int len, const char **data, int *dataLen)
{
    if (m_functionCode != ReportServerId || !pdu || len < 3) {
        setError(FormatError);
        return false;
    }
    if (!checkHeader(pdu, len))
        return false;
    const int byteCount = pdu[2];
    if (len != byteCount + 3) {
        setError(FormatError);
        return false;
    }
    if (data)
        *data = reinterpret_cast<const char *>(pdu + 3);
    if (dataLen)
        *dataLen = byteCount;
    return true;
}

bool Modbus::parseReadRegistersResponse(const uchar *pdu, int len, char *registers)
{
    if ((m_functionCode != ReadHoldingRegisters && m_functionCode != ReadInputRegisters)
        || m_count < 1 || m_count > MaxReadRegisters || !pdu) {
        setError(FormatError);
        return false;
    }
    if (!checkDataResponse(pdu, len, 2 * m_count))
        return false;
    for (int i = 0; i < m_count; ++i) {
        const quint16 value = qFromBigEndian<quint16>(pdu + 3 + 2 * i);
        if (registers)
            std::memcpy(registers + 2 * i, &value, sizeof value);
    }
    return true;
}

bool Modbus::parseReadBitsResponse(const uchar *pdu, int len, char *bits)
{
    if ((m_functionCode != ReadCoils && m_functionCode != ReadDiscreteInputs) || m_count < 1
        || m_count > MaxReadBits || !pdu) {
        setError(FormatError);
        return false;
    }
    const int b = bitBytes(m_count);
    if (!checkDataResponse(pdu, len, b))
        return false;
    if (bits)
        std::memcpy(bits, pdu + 3, size_t(b));
    return true;
}

bool Modbus::parseWriteRegistersResponse(const uchar *pdu, int len)
{
    return parseWriteEcho(WriteMultipleRegisters, pdu, len);
}

bool Modbus::parseWriteCoilsResponse(const uchar *pdu, int len)
{
    return parseWriteEcho(WriteMultipleCoils, pdu, len);
}

// Functions 15 and 16 answer with the start and count of the request.
bool Modbus::parseWriteEcho(quint8 function, const uchar *pdu, int len)
{
    if (m_functionCode != function || !pdu || len != 6) {
        setError(FormatError);
        return false;
    }
    if (!checkHeader(pdu, len))
        return false;
    if (qFromBigEndian<quint16>(pdu + 2) != m_start || qFromBigEndian<quint16>(pdu + 4) != m_count) {
        setError(FormatError);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Receiving

int Modbus::setReceived(const char *data, int length)
{
    m_received = 0;
    if (!data || length <= 0)
        return 0;
    m_received = std::min(length, int(ReceiveBufferSize));
    std::memcpy(m_receiveBuffer, data, size_t(m_received));
    return m_received;
}

void Modbus::receiveBytes(const char *data, int length)
{
    stopResponseTimer();
    if (!data)
        return;
    while (length > 0 && isPending()) {
        const int n = std::min(length, ReceiveBufferSize - m_received);
        if (n <= 0)
            break;
        std::memcpy(m_receiveBuffer + m_received, data, size_t(n));
        m_received += n;
        data += n;
        length -= n;
        handleReceived();
    }
}

void Modbus::readReady()
{
    // Bytes that come while no request waits stay in the connection until the next send drops them.
    if (!isPending() || !m_connection)
        return;
    // Asked before the timer stops: a request found gone only now starts its response time here.
    if (!updateRequestLeft()) {
        // The request still waits for the line's silence: a reply now answers an earlier one (a
        // slave or an echo that sends it twice) and would be taken for the answer to a request
        // that the slave has not seen. Its deadline stands: bytes that keep the line busy do not
        // put it off.
        dropStale();
        return;
    }
    stopResponseTimer();
    // Everything the connection holds is taken, a buffer at a time: dropped foreign frames make
    // room, and no further notification comes for bytes that arrived already.
    const quint32 attempt = m_attemptNumber;
    for (bool first = true;; first = false) {
        const int n = receive(m_received, ReceiveBufferSize - m_received);
        if (n <= 0 && !first)
            return;
        m_received += n;
        stopResponseTimer();
        handleReceived();
        if (!isPending() || m_attemptNumber != attempt)
            return;
    }
}

void Modbus::handleReceived()
{
    for (;;) {
        const int length = frameLength(m_received);
        if (length == 0) {
            if (m_received >= ReceiveBufferSize) {
                // A full buffer without a frame: the slave streams bytes that are no reply.
                setError(FormatError);
                retryOrFail();
                return;
            }
            if (m_received == 0) {
                // Nothing of the reply yet: the rest of the attempt's response time.
                const qint64 left = requestSentAt().isValid() ? responseTimeLeft() : 0;
                if (left <= 0) {
                    onTimeout();
                    return;
                }
                startResponseTimer(int(left));
                return;
            }
            // From the first bytes on, a silence longer than the frame time-out ends the attempt.
            startResponseTimer(frameGap());
            return;
        }
        if (length < 0 || length > m_received) {
            setError(FormatError);
            retryOrFail();
            return;
        }
        // The framing first: whether the bytes arrived whole (a checksum) and belong to this
        // request's transaction; only then is the unit id to be trusted.
        const Error fault = frameError(length, replyPduLength(length));
        if (fault == TransactionError || (!fault.isError() && !matchesRequest(length))) {
            // A late reply to an earlier attempt or a frame for another unit: it uses up nothing.
            discardFrame(length);
            continue;
        }
        if (fault.isError()) {
            setError(fault);
            retryOrFail();
            return;
        }
        if (!takeException(length) && processResponse(length))
            return;
        if (isPending())
            retryOrFail();
        return;
    }
}

void Modbus::dropStale()
{
    char bytes[ReceiveBufferSize];
    int n;
    while (m_connection && (n = m_connection->read(bytes, int(sizeof bytes))) > 0) {
        // Counted for one line when the hold ends (reportStale): a line that babbles would
        // otherwise write one per read.
        m_staleBytes += n;
        const int kept = std::min(n, staleShown - int(m_staleHead.size()));
        if (kept > 0)
            m_staleHead.append(bytes, kept);
    }
}

void Modbus::reportStale()
{
    if (m_staleBytes > 0)
        appLog.modbus.staleReplyDropped(logName(), m_staleHead.constData(), int(m_staleHead.size()), m_staleBytes);
    m_staleBytes = 0;
    m_staleHead.clear();
}

void Modbus::onSendingWithdrawn(const QString &reason)
{
    appLog.modbus.requestNotSent(logName(), reason);
}

void Modbus::onRequestLeft(bool)
{
    reportStale();
    // The slave's time to answer counts from here.
    if (isPending())
        timeAnswerFromLeaving(m_received > 0);
    // Also when the reply showed it before the line's report came: a read counts from here.
    if (m_interface)
        m_interface->onRequestLeft();
}

void Modbus::discardFrame(int length)
{
    // A protocol event of the device, not a fault of the program: a lying or chatty slave would
    // otherwise fill the diagnostic output frame by frame.
    appLog.modbus.replyDropped(logName(), m_receiveBuffer, length);
    std::memmove(m_receiveBuffer, m_receiveBuffer + length, size_t(m_received - length));
    m_received -= length;
}

int Modbus::expectedPduLength(const uchar *pdu, int available)
{
    if (!pdu || available < 2)
        return 0;
    const quint8 functionCode = pdu[1];
    if (functionCode & 0x80)
        return 3;
    switch (functionCode) {
    case ReadCoils:
    case ReadDiscreteInputs:
    case ReadHoldingRegisters:
    case ReadInputRegisters:
    case ReportServerId:
        return available < 3 ? 0 : 3 + pdu[2];
    case WriteMultipleCoils:
    case WriteMultipleRegisters:
        return 6;
    default:
        return -1;
    }
}

int Modbus::replyPduLength(int length) const
{
    int pduLength = 0;
    const uchar *pdu = replyPdu(length, &pduLength);
    return expectedPduLength(pdu, pduLength);
}

int Modbus::frameLength(int received) const
{
    const int n = std::min<int>(received, ReceiveBufferSize);
    const int header = headerLength();
    if (n < header || n <= 0)
        return 0;
    int pduLength = statedPduLength();
    if (pduLength < 0)
        return -1;
    if (pduLength == 0) {
        pduLength = expectedPduLength(reinterpret_cast<const uchar *>(m_receiveBuffer) + header, n - header);
        // An unknown function tells no length: the frame time-out or the full buffer ends the
        // attempt.
        if (pduLength <= 0)
            return 0;
    }
    const int length = header + pduLength + trailerLength();
    return n >= length ? length : 0;
}

const uchar *Modbus::replyPdu(int length, int *pduLength) const
{
    *pduLength = std::min(length, int(ReceiveBufferSize)) - headerLength() - trailerLength();
    return reinterpret_cast<const uchar *>(m_receiveBuffer) + headerLength();
}

bool Modbus::checkFrame(int received)
{
    const Error fault = frameError(received, replyPduLength(received));
    if (fault.isError()) {
        setError(fault);
        return false;
    }
    return !takeException(received);
}

bool Modbus::takeException(int length)
{
    int len = 0;
    const uchar *pdu = replyPdu(length, &len);
    // Without its code an exception reply is malformed; the parsers refuse it.
    if (len < 3 || !(pdu[1] & 0x80))
        return false;
    onException(pdu[2]);
    return true;
}

bool Modbus::matchesRequest(int length) const
{
    int len = 0;
    const uchar *pdu = replyPdu(length, &len);
    if (len < 2)
        return false;
    // A frame of another unit is dropped like any foreign frame, and logged with it.
    if (pdu[0] != m_unitId)
        return false;
    // An exception reply carries the function code with bit 7 set.
    return (pdu[1] & 0x7F) == m_functionCode;
}

bool Modbus::processResponse(int length)
{
    int len = 0;
    const uchar *pdu = replyPdu(length, &len);
    switch (m_functionCode) {
    case ReadCoils:
    case ReadDiscreteInputs: {
        QByteArray bits(bitBytes(m_count), '\0');
        if (!parseReadBitsResponse(pdu, len, bits.data()))
            return false;
        appLog.modbus.bitsReceived(logName(), bits.constData(), m_count);
        finish(Ok, bits);
        return true;
    }
    case ReadHoldingRegisters:
    case ReadInputRegisters: {
        QByteArray registers(2 * m_count, '\0');
        if (!parseReadRegistersResponse(pdu, len, registers.data()))
            return false;
        appLog.modbus.registersReceived(logName(), registers.constData(), m_count);
        finish(Ok, registers);
        return true;
    }
    case WriteMultipleCoils:
        if (!parseWriteCoilsResponse(pdu, len))
            return false;
        appLog.modbus.coilsWritten(logName(), m_start, m_count);
        finish(Ok, QByteArray());
        return true;
    case WriteMultipleRegisters:
        if (!parseWriteRegistersResponse(pdu, len))
            return false;
        appLog.modbus.registersWritten(logName(), m_start, m_count);
        finish(Ok, QByteArray());
        return true;
    case ReportServerId: {
        const char *data = nullptr;
        int dataLen = 0;
        if (!parseIdentifyResponse(pdu, len, &data, &dataLen))
            return false;
        appLog.modbus.identifyReceived(logName(), data, dataLen);
        finish(Ok, QByteArray(data, dataLen));
        return true;
    }
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Errors, repeats and reports

void Modbus::onTimeout()
{
    if (!isPending())
        return;
    // A sending found gone only now has its full response time from here.
    if (recordSendingLeft())
        return;
    // The deadline of a sending that the line still holds: it never reached the slave, and it is
    // withdrawn so that it does not reach it late. An unanswered attempt all the same.
    if (isSendingHeld())
        endHold(HoldEnd::Deadline);
    // Bytes without a whole frame before the silence: the slave answered, but not usably.
    const bool partial = m_received > 0;
    setError(TimeoutError);
    if (partial)
        m_failure = BadReply;
    retryOrFail();
}

void Modbus::onError(const Error &error)
{
    m_failure = error == TimeoutError ? NoReply : BadReply;
    if (m_interface)
        m_interface->setProtocolError(error);
}

void Modbus::onException(int exceptionCode)
{
    m_failure = BadReply;
    appLog.modbus.exception(logName(), exceptionCode);
    if (m_interface)
        m_interface->setExceptionCode(exceptionCode);
}

void Modbus::retryOrFail()
{
    if (!isPending())
        return;
    const int n = m_attemptsLeft;
    m_attemptsLeft = n - 1;
    if (n >= 2) {
        if (!sendPending())
            fail(NoReply); // the connection refused the repeat: it is gone
        return;
    }
    fail(m_failure);
}

void Modbus::fail(Result result)
{
    finish(result, QByteArray());
}

void Modbus::finish(Result result, const QByteArray &data)
{
    const quint8 functionCode = m_functionCode;
    const quint16 start = m_start;
    const quint16 count = m_count;
    // Cleared first, so the interface may start its next request from inside the report.
    dropRequest(result == Ok ? HoldEnd::Answered : HoldEnd::GivenUp);
    if (!m_interface)
        return;
    const QByteArray out = result == Ok ? data : QByteArray();
    switch (functionCode) {
    case ReadCoils:
    case ReadDiscreteInputs:
        m_interface->onBitsRead(start, count, out, result);
        break;
    case ReadHoldingRegisters:
    case ReadInputRegisters:
        m_interface->onRegistersRead(start, count, out, result);
        break;
    case WriteMultipleCoils:
        m_interface->onCoilsWritten(start, count, result);
        break;
    case WriteMultipleRegisters:
        m_interface->onRegistersWritten(start, count, result);
        break;
    case ReportServerId:
        m_interface->identifyCompleted(out, result);
        break;
    default:
        break;
    }
}
