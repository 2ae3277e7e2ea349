#include "iec/linklayer.h"

#include "connections/connection.h"
#include "iec/applayer.h"
#include "iec/asdu.h"
#include "iec/iec60870logentity.h"
#include "log/applog.h"

#include <cstring>

namespace iec60870_5_10x {

namespace {

quint8 checksum(const uchar *bytes, int length)
{
    quint8 sum = 0;
    for (int i = 0; i < length; ++i)
        sum = quint8(sum + bytes[i]);
    return sum;
}

bool isStart(uchar byte)
{
    return byte == LinkLayer::StartFixed || byte == LinkLayer::StartVariable || byte == LinkLayer::SingleAck;
}

} // namespace

LinkLayer::LinkLayer(Connection *connection, AppLayer *app)
    : LowLayer(connection, app)
{
    m_stepPeriod = m_settings.updatePeriod;
}

void LinkLayer::setSettings(const Settings &settings)
{
    m_settings = settings;
    m_stepPeriod = qMax(1, settings.updatePeriod);
}

// ---------------------------------------------------------------------------------------------
// Frames

int LinkLayer::buildFixed(char *out, quint8 control, quint32 address, int addressBytes)
{
    uchar *b = reinterpret_cast<uchar *>(out);
    b[0] = StartFixed;
    b[1] = control;
    writeField(b + 2, addressBytes, address);
    b[2 + addressBytes] = checksum(b + 1, 1 + addressBytes);
    b[3 + addressBytes] = StopByte;
    return addressBytes + 4;
}

int LinkLayer::buildVariable(char *out, quint8 control, quint32 address, int addressBytes, const char *data, int length)
{
    const int l = addressBytes + length + 1;
    if (length < 0 || l > 255)
        return 0;
    uchar *b = reinterpret_cast<uchar *>(out);
    b[0] = StartVariable;
    b[1] = uchar(l);
    b[2] = uchar(l);
    b[3] = StartVariable;
    b[4] = control;
    writeField(b + 5, addressBytes, address);
    if (length > 0)
        std::memcpy(b + 5 + addressBytes, data, size_t(length));
    b[4 + l] = checksum(b + 4, l);
    b[5 + l] = StopByte;
    return l + 6;
}

int LinkLayer::completeLength(const uchar *bytes, int held, int addressBytes)
{
    if (held < 1)
        return 0;
    switch (bytes[0]) {
    case SingleAck:
        return 1;
    case StartFixed:
        return held >= addressBytes + 4 ? addressBytes + 4 : 0;
    case StartVariable:
        if (held < 2)
            return 0;
        return held >= bytes[1] + 6 ? bytes[1] + 6 : 0;
    default:
        // Not a frame: taken whole, so the check refuses it.
        return held;
    }
}

int LinkLayer::checkFrame(const uchar *bytes, int length, int addressBytes, Frame *frame)
{
    Frame f;
    if (length == 1 && bytes[0] == SingleAck) {
        f.single = true;
        if (frame)
            *frame = f;
        return NoError;
    }
    if (length < 2 || bytes[length - 1] != StopByte)
        return FormatError;
    int headerEnd = 0;
    int summed = 0;
    if (bytes[0] == StartFixed) {
        if (length != addressBytes + 4)
            return FormatError;
        headerEnd = 1;
        summed = 1 + addressBytes;
    } else if (bytes[0] == StartVariable) {
        const int l = bytes[1];
        // Control and address at least.
        if (length != l + 6 || length < 4 || bytes[2] != l || bytes[3] != StartVariable || l < 1 + addressBytes)
            return FormatError;
        headerEnd = 4;
        summed = l;
        f.variable = true;
    } else {
        return FormatError;
    }
    if (checksum(bytes + headerEnd, summed) != bytes[headerEnd + summed])
        return ChecksumError;
    f.control = bytes[headerEnd];
    if (f.control & Prm)
        return FormatError;
    f.address = readField(bytes + headerEnd + 1, addressBytes);
    f.dataOffset = headerEnd + 1 + addressBytes;
    f.dataLength = f.variable ? summed - 1 - addressBytes : 0;
    if (frame)
        *frame = f;
    return NoError;
}

int LinkLayer::resynchronise(uchar *bytes, int held)
{
    int skip = 0;
    while (skip < held && !isStart(bytes[skip]))
        ++skip;
    if (skip > 0)
        std::memmove(bytes, bytes + skip, size_t(held - skip));
    return held - skip;
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

void LinkLayer::start()
{
    stopResponseTimer();
    m_requestFunction = NoFunction;
    m_userData.clear();
    m_attemptsLeft = 0;
    m_received = 0;
    m_responseFunction = NoFunction;
    m_fcv = false;
    m_timedOut = false;
    m_silent = false;
    m_silenceDropped = 0;
    m_stale = Stale();
    m_acd = false;
    m_fast = false;
    m_frameCount = 0;
    forgetRequest();
    m_nextStepMs = noStepDue;
    setActive(false);
}

void LinkLayer::stop()
{
    start();
}

void LinkLayer::sendPending()
{
}

void LinkLayer::connectionLost()
{
    // What the old port held never completes on the new one, and the station has to be reset.
    stopResponseTimer();
    m_received = 0;
    if (isBusy())
        endRequest(false);
    m_acd = false;
    m_fast = false;
    setActive(false);
}

// ---------------------------------------------------------------------------------------------
// Requests

void LinkLayer::tick()
{
    if (!m_connection || m_connection->state() != Connection::Connected || isBusy())
        return;
    if (!m_active) {
        sendRequest(ResetRemoteLink, false);
        return;
    }
    int length = 0;
    if (const char *asdu = m_app->nextCommand(&length)) {
        sendRequest(UserData, true, asdu, length);
        return;
    }
    sendRequest(m_acd ? RequestClass1 : RequestClass2, true);
}

void LinkLayer::sendRequest(int function, bool fcv, const char *data, int length)
{
    forgetRequest();
    m_requestFunction = function;
    m_fcv = fcv;
    m_userData = data && length > 0 ? QByteArray(data, length) : QByteArray();
    m_attemptsLeft = attempts();
    m_responseFunction = NoFunction;
    m_timedOut = false;
    // Only a frame with FCV counts: the station compares FCB on those alone, and a reset starts
    // the count again. A request given up unanswered resets the link before anything else goes
    // to the station, so the count of a request that never reached it needs no giving back.
    if (function == ResetRemoteLink) {
        m_frameCount = 0;
        m_fcb = false;
    } else if (fcv) {
        m_fcb = (m_frameCount % 2) == 0;
        ++m_frameCount;
    } else {
        m_fcb = false;
    }
    transmit();
    m_firstSentAt = requestSentAt();
}

void LinkLayer::transmit()
{
    quint8 control = quint8(Prm | (m_requestFunction & 0x0F));
    if (m_fcv)
        control |= Fcv;
    if (m_fcb)
        control |= Fcb;
    const int bytes = addressBytes(m_settings.linkAddressSize);
    const quint32 address = m_app->commonAddress();
    int length;
    if (m_userData.isEmpty())
        length = buildFixed(m_transmitBuffer, control, address, bytes);
    else
        length = buildVariable(m_transmitBuffer, control, address, bytes, m_userData.constData(), m_userData.size());
    // An earlier sending that the line still holds for its silence never reached the station:
    // this frame goes in its place, not behind it.
    endHold(HoldEnd::SentAgain);
    AppLog::iec60870.linkFrameSent(logName(), m_requestFunction);
    m_received = 0;
    writeRequest(length);
}

void LinkLayer::onSendingWithdrawn(const QString &reason)
{
    AppLog::iec60870.linkFrameNotSent(logName(), m_requestFunction, reason);
}

void LinkLayer::reportStale()
{
    if (m_stale.bytes > 0)
        AppLog::iec60870.staleBytesDropped(logName(), m_stale.frames, m_stale.frameCount, m_stale.bytes);
    m_stale = Stale();
}

void LinkLayer::endRequest(bool answered)
{
    stopResponseTimer();
    // A repetition that still waits for the line's silence is not sent after the answer: the
    // station would answer it too, later than any silence allows for. Nor after the request ended
    // otherwise: it would reach the station unasked for.
    endHold(answered ? HoldEnd::Answered : HoldEnd::GivenUp);
    const int silence = answered && m_timedOut ? silenceAfterAnswer() : 0;
    forgetRequest();
    m_userData.clear();
    m_attemptsLeft = 0;
    m_responseFunction = NoFunction;
    m_requestFunction = NoFunction;
    m_fcv = false;
    m_timedOut = false;
    m_silent = false;
    if (silence > 0) {
        // A station that answered after the time-out answers the repetitions late too: a second
        // copy of this answer is still to come, and taken for the answer to the next request it
        // would put the exchange one answer out of step. The line stays with this device, and
        // silent, until it has come and gone.
        m_silent = true;
        if (m_connection)
            m_connection->keepSilent(silence);
        startResponseTimer(silence);
        return;
    }
    m_app->requestDone();
}

void LinkLayer::endSilence()
{
    m_silent = false;
    // One line for the silence, however many reads it took.
    if (m_silenceDropped > 0)
        AppLog::iec60870.linkMessage(logName(), QStringLiteral("%1 bytes dropped in the silence after a repeated request").arg(m_silenceDropped));
    m_silenceDropped = 0;
    m_app->requestDone();
}

int LinkLayer::silenceAfterAnswer() const
{
    // The answer may be the one to the first sending; the copy for the last sending comes as much
    // later as that sending went after the first (a response time-out for each repetition), plus
    // as much as the station takes longer for it: up to a response time-out more (a station
    // slower than that the second time cannot be told from one that answers the next request).
    // The sendings count from when they left; one not known to have left yet counts from its
    // write, with the wait the line was expected to hold it for. A frame gap on top lets a copy
    // that straddles the end leave no tail.
    const qint64 repeatedOver = m_firstSentAt.isValid() && requestSentAt().isValid() ? m_firstSentAt.elapsed() - requestSentAt().elapsed() : 0;
    const int gap = m_connection ? m_connection->frameTimeout() : 0;
    return int(qBound<qint64>(0, repeatedOver, qint64(timeout()) * qMax(1, attempts()))) + timeout() + requestDelay() + gap;
}

void LinkLayer::giveUp()
{
    const int code = lastError().code();
    endRequest(false);
    // The station is reset again before anything else goes to it.
    m_acd = false;
    m_fast = false;
    setActive(false);
    m_app->linkError(code);
}

void LinkLayer::repeatRequest()
{
    const int before = m_attemptsLeft--;
    if (before <= 1) {
        giveUp();
        return;
    }
    transmit();
}

void LinkLayer::onError(const Error &error)
{
    // An unanswered request that is sent again has not failed yet: the station is taken for
    // silent, and its items for not connected, only when the last attempt goes unanswered
    // (giveUp). A single lost answer would otherwise mark every item until its next change.
    if (error == TimeoutError)
        return;
    LowLayer::onError(error);
}

void LinkLayer::onTimeout()
{
    if (m_silent) {
        endSilence();
        return;
    }
    if (m_requestFunction == NoFunction)
        return;
    // A sending found gone only now has its full response time from here.
    if (recordSendingLeft())
        return;
    if (isSendingHeld()) {
        // The deadline of a sending that the line still holds: it never reached the station, and
        // it is withdrawn so that it does not reach it late. An unanswered attempt all the same.
        endHold(HoldEnd::Deadline);
    } else {
        // A sending that reached the station may still be answered late (endRequest).
        m_timedOut = true;
    }
    setError(TimeoutError);
    repeatRequest();
}

// ---------------------------------------------------------------------------------------------
// Responses

int LinkLayer::discardInput()
{
    char scratch[256];
    int count = 0;
    int n;
    while (m_connection && (n = m_connection->read(scratch, int(sizeof scratch))) > 0)
        count += n;
    return count;
}

void LinkLayer::readData()
{
    if (m_silent) {
        // The copy that the silence waits for, or anything else: no request is outstanding. Told
        // once, when the silence ends.
        m_silenceDropped += discardInput();
        return;
    }
    // Asked before the timer stops: a sending found gone only now starts its response time here.
    const bool sent = isBusy() && updateRequestLeft();
    if (isBusy() && !sent) {
        // The request still waits for the line's silence: what comes now answers an earlier one (a
        // station or an echo that sends an answer twice) or is noise. Taken for this request's
        // answer it would end it unsent, and the exchange would run one answer out of step. Its
        // deadline stands: bytes that keep the line busy do not put it off.
        dropStale();
        return;
    }
    stopResponseTimer();
    if (!isBusy()) {
        // A late answer or noise: gone now, so it cannot glue onto the next response.
        discardInput();
        return;
    }
    const int n = receive(m_received, ReceiveBufferSize - m_received);
    m_received += qMax(0, n);
    uchar *held = reinterpret_cast<uchar *>(m_receiveBuffer);
    const int bytes = addressBytes(m_settings.linkAddressSize);
    int length = 0;
    int error = NoError;
    Frame frame;
    for (;;) {
        m_received = resynchronise(held, m_received);
        length = completeLength(held, m_received, bytes);
        if (length == 0) {
            // The rest of a frame comes within the frame gap; with nothing held the wait for the
            // answer goes on, still counted from the sending.
            startResponseTimer(m_received > 0 ? frameGap() : responseTimeLeft());
            return;
        }
        error = checkFrame(held, length, bytes, &frame);
        if (error != NoError || frame.single || frame.address == m_app->commonAddress())
            break;
        // Another station's answer on a shared line (one that came after its master stopped
        // waiting for it) says nothing about this station: it is dropped, and the wait for this
        // station's own answer goes on.
        logStale(frame);
        m_received -= length;
        std::memmove(held, held + length, size_t(m_received));
    }
    // Whatever follows the frame belongs to no request.
    m_received = 0;
    discardInput();
    if (error != NoError)
        setError(Error(error));
    else if (process(frame))
        return;
    if (m_requestFunction != NoFunction)
        repeatRequest();
}

void LinkLayer::dropStale()
{
    uchar *held = reinterpret_cast<uchar *>(m_receiveBuffer);
    const int bytes = addressBytes(m_settings.linkAddressSize);
    int count = receive(0, ReceiveBufferSize);
    m_stale.bytes += count;
    for (;;) {
        count = resynchronise(held, count);
        const int length = completeLength(held, count, bytes);
        if (length == 0)
            break;
        Frame frame;
        if (checkFrame(held, length, bytes, &frame) == NoError) {
            // The first few are named; a line that babbles would otherwise fill the log.
            if (m_stale.frames.size() < Stale::namedFrames)
                m_stale.frames << Iec60870LogEntity::staleFrameName(frame.single ? -1 : frame.control & 0x0F, frame.address);
            ++m_stale.frameCount;
        }
        count -= length;
        std::memmove(held, held + length, size_t(count));
    }
    // A frame cut off here is stale all the same.
    m_received = 0;
    m_stale.bytes += discardInput();
}

void LinkLayer::logStale(const Frame &frame) const
{
    if (frame.single)
        AppLog::iec60870.staleSingleCharacterDropped(logName());
    else
        AppLog::iec60870.staleFrameDropped(logName(), frame.control & 0x0F, frame.address);
}

void LinkLayer::onRequestLeft(bool first)
{
    if (m_requestFunction == NoFunction || m_silent)
        return;
    reportStale();
    if (first)
        m_firstSentAt = requestSentAt();
    // The station's time to answer counts from here.
    timeAnswerFromLeaving(m_received > 0);
}

bool LinkLayer::process(const Frame &frame)
{
    const int request = m_requestFunction;
    const bool classRequest = request == RequestClass1 || request == RequestClass2;
    int function;
    if (frame.single) {
        // The single character stands for ACK after functions 0-3 and for "no data" after a
        // class request.
        function = classRequest ? NoData : Ack;
        m_acd = false;
    } else {
        function = frame.control & 0x0F;
        m_acd = (frame.control & Acd) != 0;
    }
    m_responseFunction = function;
    m_app->restartTrafficTimer();
    AppLog::iec60870.linkFrameReceived(logName(), function);

    if (request >= ResetRemoteLink && request <= UserData) {
        switch (function) {
        case Ack:
            // Set before the request ends: ending it hands the line back, and a fast layer is asked
            // again at once then. The confirmation of a command is fetched at the next step, not
            // an update period later, and so is what the station flags after a reset.
            if (request == UserData || m_acd)
                m_fast = true;
            endRequest();
            if (request == ResetRemoteLink)
                setActive(true);
            return true;
        case Nack:
            reportLinkError(1);
            return false;
        default:
            setError(FormatError);
            return false;
        }
    }
    if (classRequest) {
        switch (function) {
        case RespondUserData: {
            if (!frame.variable)
                return false;
            const char *asdu = m_receiveBuffer + frame.dataOffset;
            m_app->processAsdu(asdu, frame.dataLength);
            m_fast = true;
            endRequest();
            return true;
        }
        case NoData:
            // The command in flight waits for its own confirmation or time-out; the poll pace
            // returns to the update period unless class 1 data wait.
            m_fast = m_acd;
            endRequest();
            return true;
        default:
            setError(FormatError);
            return false;
        }
    }
    return false;
}

} // namespace iec60870_5_10x
