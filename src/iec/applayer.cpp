/*
 * Runs the controlling-station side of one IEC 60870-5-101/104 device. Each send method builds a
 * one-object command ASDU with buildHeader, and enqueue puts it on m_queue and prods the lower
 * layer, which pulls one command at a time through nextCommand. processAsdu lets confirm match a
 * received ASDU against the command in flight before decoding its objects for the owner. Every
 * command ends in finish, which reports Confirmed, Refused or Unanswered to the owner by type.
 * pollStep drives the time-outs, and a link going inactive drops the pending writes and reads
 * through dropAll.
 */
#include "iec/applayer.h"

#include "connections/connection.h"
#include "connections/endpoint.h"
#include "iec/iec60870logentity.h"
#include "iec/linklayer.h"
#include "iec/lowlayer.h"
#include "iec/transportlayer.h"
#include "log/applog.h"
#include "model/tag.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace iec60870_5_10x {

namespace {

// Type identifications of the commands built or matched here; each is the first byte of its ASDU.
enum CommandType {
    SingleCommand = 45,
    DoubleCommand = 46,
    NormalizedSetpoint = 48,
    ScaledSetpoint = 49,
    FloatSetpoint = 50,
    CounterWrite = 52,
    EndOfInitialisation = 70,
    Interrogation = 100,
    Read = 102,
    ClockSync = 103,
    TestCommand = 104,
    ResetProcess = 105,
};

// Causes of transmission as they appear in the low six bits of the cause byte.
enum Cause {
    Spontaneous = 3,
    Initialised = 4,
    Request = 5,
    Activation = 6,
    ActivationConfirm = 7,
    ActivationTermination = 10,
};

// Commands that write one object; their outcome goes to writeFinished, keyed by object address.
bool isWrite(int type)
{
    switch (type) {
    case SingleCommand:
    case DoubleCommand:
    case NormalizedSetpoint:
    case ScaledSetpoint:
    case FloatSetpoint:
    case CounterWrite:
        return true;
    default:
        return false;
    }
}

// The cause of transmission in bits 0-5, the negative bit 6, the test bit 7.
int causeOf(int causeByte)
{
    return causeByte & 0x3F;
}

bool isNegative(int causeByte)
{
    return (causeByte & 0x40) != 0;
}

// A positive activation confirmation: the cause byte 7 exactly. With the test bit set it comes
// from a station under test, which did not act on the command.
bool isConfirmed(int causeByte)
{
    return causeByte == ActivationConfirm;
}

// A negative or test confirmation, or the station did not know the type, cause, common or object
// address.
bool isRefused(int causeByte)
{
    const int c = causeOf(causeByte);
    // Examples: 0x47 (negative bit set) gives c = 7 with a byte other than 7, so it is refused,
    // and 0x87 (test bit set) is refused the same way. 0x2C (cause 44) is refused, while 0x07 is
    // not.
    return (c == ActivationConfirm && causeByte != ActivationConfirm) || (c >= 44 && c <= 47);
}

qint16 clampToInt16(long long v)
{
    // Out-of-range values saturate instead of wrapping: 40000 becomes 32767 and -40000 becomes
    // -32768.
    return qint16(std::clamp<long long>(v, -32768, 32767));
}

// writeField fills at most four bytes, and any bytes beyond four are zeros; a size of 0 appends
// nothing.
void append(QByteArray &out, quint32 value, int size)
{
    uchar bytes[4];
    writeField(bytes, qMin(size, 4), value);
    out.append(reinterpret_cast<const char *>(bytes), qMin(size, 4));
    for (int i = 4; i < size; ++i)
        out.append('\0');
}

} // namespace

AppLayer::AppLayer(Connection *connection, AppLayerOwner *owner, QObject *parent, const Timing &timing,
                   const Clock &clock)
    : QObject(parent)
    , m_timing(timing)
    , m_clock(clock)
    , m_commandTimeout(timing.commandTimeoutMs)
    , m_owner(owner)
{
    // Only a serial connection gets the 101 link layer; any other kind, or a null connection, gets
    // the 104 transport layer.
    if (connection && connection->kind() == endpoint::KindSerial)
        m_lowLayer = new LinkLayer(connection, this);
    else
        m_lowLayer = new TransportLayer(connection, this);
}

AppLayer::~AppLayer() = default;

bool AppLayer::setCommonAddress(qint64 address)
{
    // The bound is the largest value the configured common-address width holds, so a refused
    // address leaves the current one in place.
    if (address < 0 || quint64(address) > AsduSizes::maxValue(sizes().common))
        return false;
    m_commonAddress = quint32(address);
    return true;
}

QString AppLayer::logName() const
{
    return m_owner ? m_owner->deviceName() : QString();
}

void AppLayer::start()
{
    if (!m_lowLayer)
        return;
    // The time-out is raised to at least the lower layer's own time-out and step period, so a
    // command is not given up before one lower-layer exchange could finish. It is computed from
    // m_timing, so a value given to setCommandTimeout before start does not survive it.
    m_commandTimeout = std::max({m_timing.commandTimeoutMs, m_lowLayer->timeout(), m_lowLayer->stepPeriod()});
    m_lowLayer->start();
}

void AppLayer::stop()
{
    if (m_lowLayer)
        m_lowLayer->stop();
    // What the device was to do no longer happens; the 101 link has dropped it already.
    dropAll();
}

void AppLayer::connectionLost()
{
    if (m_lowLayer)
        m_lowLayer->connectionLost();
}

void AppLayer::pollStep()
{
    // Checking first frees the slot of a command that timed out, so the step that follows can
    // already take the next one.
    checkCommandTimeout();
    if (m_lowLayer)
        m_lowLayer->step();
}

// ---------------------------------------------------------------------------------------------
// Commands

bool AppLayer::buildHeader(QByteArray &out, int type, int cause, qint64 ioa)
{
    const AsduSizes z = sizes();
    // The address is checked before out is cleared, so a refused address leaves out untouched.
    if (ioa < 0 || quint64(ioa) > AsduSizes::maxValue(z.ioa))
        return false;
    out.clear();
    out.append(char(type));
    out.append(char(1));
    // Only the first cause byte carries the cause; a wider cause field gets zero bytes after it,
    // and a zero-width field gets nothing.
    append(out, quint32(cause), z.cot > 0 ? 1 : 0);
    for (int i = 1; i < z.cot; ++i)
        out.append('\0');
    append(out, m_commonAddress, z.common);
    append(out, quint32(ioa), z.ioa);
    return true;
}

bool AppLayer::refuseAddress(int type, qint64 ioa, QObject *tag)
{
    AppLog::iec60870.applicationMessage(
        logName(), QStringLiteral("%1: object address %2 does not fit %3 bytes, not sent")
                       .arg(AsduInfo(type).name())
                       .arg(ioa)
                       .arg(sizes().ioa));
    // The command carries only its type byte, because finish ignores a command with no bytes and
    // routes by that byte; nothing is queued.
    Command refused;
    refused.asdu.append(char(type));
    refused.key = int(ioa);
    refused.tag = tag;
    finish(refused, Refused);
    return false;
}

bool AppLayer::sendInterrogation(int qoi)
{
    // Only qualifiers 20 to 36 are taken. The qualifier is also the queue key, so a repeated
    // interrogation of the same group replaces the queued one.
    if (qoi < 20 || qoi > 36) {
        AppLog::iec60870.applicationMessage(logName(), QStringLiteral("interrogation qualifier %1 refused").arg(qoi));
        return false;
    }
    QByteArray asdu;
    // Object address 0 always fits, so the result is not checked.
    buildHeader(asdu, Interrogation, Activation, 0);
    asdu.append(char(qoi));
    enqueue(asdu.constData(), asdu.size(), qoi);
    AppLog::iec60870.interrogationSent(logName(), Interrogation, Activation, qoi);
    return true;
}

bool AppLayer::sendRead(qint64 ioa, QObject *tag)
{
    QByteArray asdu;
    if (!buildHeader(asdu, Read, Request, ioa))
        return refuseAddress(Read, ioa, tag);
    enqueue(asdu.constData(), asdu.size(), int(ioa), tag);
    AppLog::iec60870.readSent(logName(), Read, Request, quint32(ioa));
    return true;
}

bool AppLayer::sendClockSync()
{
    QByteArray asdu;
    buildHeader(asdu, ClockSync, Activation, 0);
    // The time is filled in again when the command leaves the queue.
    const DateTime now = DateTime::currentDateTime();
    asdu.append(reinterpret_cast<const char *>(now.bytes), DateTime::Size);
    enqueue(asdu.constData(), asdu.size(), 0);
    AppLog::iec60870.clockSyncSent(logName(), ClockSync, Activation, now);
    return true;
}

bool AppLayer::sendBitWrite(qint64 ioa, bool value, QObject *tag)
{
    const int type = m_settings.bitWriteType;
    QByteArray asdu;
    if (!buildHeader(asdu, type, Activation, ioa))
        return refuseAddress(type, ioa, tag);
    // A double command encodes on as 2 and off as 1, and a single command uses 1 and 0.
    asdu.append(type == DoubleCommand ? char(value ? 2 : 1) : char(value ? 1 : 0));
    enqueue(asdu.constData(), asdu.size(), int(ioa), tag);
    AppLog::iec60870.boolCommandSent(logName(), type, Activation, quint32(ioa), value);
    return true;
}

bool AppLayer::sendSetpoint(qint64 ioa, float value, float min, float max, QObject *tag, float *sent)
{
    const int type = m_settings.valueWriteType;
    QByteArray asdu;
    if (!buildHeader(asdu, type, Activation, ioa))
        return refuseAddress(type, ioa, tag);
    if (type == NormalizedSetpoint || type == ScaledSetpoint) {
        // The engineering value is converted from the range min..max and clamped to 16 bits. It is
        // then converted back, so sent shows what the rounding and clamping left.
        const qint16 raw = clampToInt16(type == NormalizedSetpoint ? toNormalized(value, min, max)
                                                                   : toScaled(value, min, max));
        if (sent)
            *sent = type == NormalizedSetpoint ? fromNormalized(raw, min, max) : fromScaled(raw, min, max);
        append(asdu, quint16(raw), 2);
        // A zero byte follows the value, as in the float branch, the raw set point and the counter
        // write.
        asdu.append('\0');
        AppLog::iec60870.int16SetpointSent(logName(), type, Activation, quint32(ioa), raw);
    } else {
        if (sent)
            *sent = value;
        quint32 bits;
        // Any other configured type sends the float's 32-bit pattern unchanged.
        std::memcpy(&bits, &value, sizeof bits);
        append(asdu, bits, 4);
        asdu.append('\0');
        AppLog::iec60870.floatSetpointSent(logName(), FloatSetpoint, Activation, quint32(ioa), value);
    }
    enqueue(asdu.constData(), asdu.size(), int(ioa), tag);
    return true;
}

bool AppLayer::sendRawSetpoint(qint64 ioa, qint16 value, QObject *tag)
{
    // Only when these settings write an Int16 tag as a raw set point; otherwise nothing is built
    // or queued.
    if (writeCommand(Tag::Int16, m_settings) != WriteCommand::RawSetpoint)
        return false;
    const int type = m_settings.valueWriteType;
    QByteArray asdu;
    if (!buildHeader(asdu, type, Activation, ioa))
        return refuseAddress(type, ioa, tag);
    append(asdu, quint16(value), 2);
    asdu.append('\0');
    AppLog::iec60870.int16SetpointSent(logName(), type, Activation, quint32(ioa), value);
    enqueue(asdu.constData(), asdu.size(), int(ioa), tag);
    return true;
}

bool AppLayer::sendCounterWrite(qint64 ioa, quint32 value, QObject *tag)
{
    QByteArray asdu;
    if (!buildHeader(asdu, CounterWrite, Activation, ioa))
        return refuseAddress(CounterWrite, ioa, tag);
    append(asdu, value, 4);
    asdu.append('\0');
    enqueue(asdu.constData(), asdu.size(), int(ioa), tag);
    AppLog::iec60870.uint32CommandSent(logName(), CounterWrite, Activation, quint32(ioa), value);
    return true;
}

bool AppLayer::sendTest()
{
    QByteArray asdu;
    buildHeader(asdu, TestCommand, Activation, 0);
    // The fixed test pattern, low byte first.
    asdu.append(char(0xAA));
    asdu.append(char(0x55));
    enqueue(asdu.constData(), asdu.size(), 0);
    AppLog::iec60870.commandSent(logName(), TestCommand, Activation);
    return true;
}

bool AppLayer::sendResetProcess()
{
    QByteArray asdu;
    buildHeader(asdu, ResetProcess, Activation, 0);
    // Qualifier 1 asks for a general reset of the process.
    asdu.append(char(1));
    enqueue(asdu.constData(), asdu.size(), 0);
    AppLog::iec60870.commandSent(logName(), ResetProcess, Activation);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Queue

void AppLayer::enqueue(const char *asdu, int length, int key, QObject *tag)
{
    if (!asdu || length <= 0)
        return;
    const QByteArray bytes(asdu, length);
    for (int i = 0; i < m_queue.size(); ++i) {
        const Command &queued = m_queue.at(i);
        // A queued command counts as the same one only when its key matches and its whole ASDU is
        // a prefix of the new one. Example: two bit writes to object 12 with values 1 then 0
        // differ in their last byte, so both stay queued. The command in flight is never compared.
        if (queued.key == key && !queued.asdu.isEmpty() && bytes.startsWith(queued.asdu)) {
            // The same command again: the newer one takes its place at the end of the queue.
            m_queue.removeAt(i);
            break;
        }
    }
    Command command;
    command.asdu = bytes;
    command.key = key;
    command.tag = tag;
    command.age.start();
    // A process reset clears the queue before it is appended, and each cleared command is reported
    // Unanswered; the command in flight is kept.
    if (command.type() == ResetProcess) {
        // Taken first, so a command issued from inside a report finds the queue as it will be.
        const QList<Command> flushed = std::exchange(m_queue, {});
        for (const Command &c : flushed)
            finish(c, Unanswered);
    }
    // The lower layer is only told there is work; it takes the command through nextCommand when it
    // is ready.
    m_queue.append(command);
    if (m_lowLayer)
        m_lowLayer->sendPending();
}

const char *AppLayer::nextCommand(int *length)
{
    if (length)
        *length = 0;
    // One command at a time: the next leaves only after confirm, an abort or the time-out clears
    // the slot.
    if (m_inFlight)
        return nullptr;
    // One that has waited too long stays for the next time-out check to report it; it never leaves.
    int next = 0;
    // Example: with a queue of [expired, fresh], the fresh one is handed out, and dropExpired
    // later reports the expired one.
    while (next < m_queue.size() && isExpired(m_queue.at(next)))
        ++next;
    if (next == m_queue.size())
        return nullptr;
    m_inFlight = m_queue.takeAt(next);
    // The answer time-out runs from when the lower layer takes the command, not from when it was
    // queued.
    m_commandTimer.start();
    QByteArray &asdu = m_inFlight->asdu;
    // A clock synchronisation carries the time it leaves at, not the time it was queued at.
    if (quint8(asdu.at(0)) == ClockSync && asdu.size() >= DateTime::Size) {
        const DateTime now = DateTime::currentDateTime();
        std::memcpy(asdu.data() + asdu.size() - DateTime::Size, now.bytes, DateTime::Size);
    }
    if (length)
        *length = asdu.size();
    return asdu.constData();
}

void AppLayer::finish(const Command &command, Outcome outcome)
{
    // A command without bytes has no type to route by.
    if (!m_owner || command.asdu.isEmpty())
        return;
    const int type = command.type();
    // Refused and Unanswered both count as failed; only the interrogation report keeps them apart,
    // through answered.
    const bool failed = outcome != Confirmed;
    if (isWrite(type)) {
        // tag is a QPointer, so the owner gets null when the tagged object has been destroyed
        // since the command was queued.
        m_owner->writeFinished(command.key, failed, command.tag.data());
        return;
    }
    switch (type) {
    case Interrogation:
        m_owner->interrogationFinished(command.key, failed, outcome != Unanswered);
        break;
    case Read:
        m_owner->readFinished(command.key, failed, command.tag.data());
        break;
    case ClockSync:
        m_owner->clockSyncFinished(failed);
        break;
    case TestCommand:
        m_owner->testFinished(failed);
        break;
    case ResetProcess:
        m_owner->resetFinished(failed);
        break;
    default:
        break;
    }
}

AppLayer::Command AppLayer::takeInFlight()
{
    // Precondition: a command is in flight; every caller checks m_inFlight first.
    Command command = std::move(*m_inFlight);
    m_inFlight.reset();
    return command;
}

void AppLayer::confirm(int type, int cause, const uchar *objects, int objectsLength)
{
    if (!m_inFlight)
        return;
    const int commandType = m_inFlight->type();
    const int ioaSize = sizes().ioa;
    const bool hasIoa = objects && objectsLength >= ioaSize;
    // The object address is -1 when the objects are too short to hold one, which matches no key.
    const qint64 ioa = hasIoa ? qint64(readField(objects, ioaSize)) : -1;
    // The key was stored as int(ioa), so it is compared through quint32 against the unsigned
    // address read.
    const bool forKey = hasIoa && ioa == qint64(quint32(m_inFlight->key));
    // Detached before the report, so a command issued from inside it finds none in flight.
    auto end = [this](Outcome outcome) { finish(takeInFlight(), outcome); };

    // A read is answered by any ASDU for the same object with cause Request and no negative bit,
    // so a value of object 7 with cause 5 ends a read of 7. It is refused only by a read echo that
    // is negative or carries a refusal cause.
    if (commandType == Read) {
        if (!forKey)
            return;
        if (causeOf(cause) == Request && !isNegative(cause))
            end(Confirmed);
        else if (type == Read && (isNegative(cause) || isRefused(cause)))
            end(Refused);
        return;
    }
    // Apart from reads, only an ASDU of the command's own type can answer it.
    if (type == commandType) {
        if (isWrite(type)) {
            if (!forKey)
                return;
            if (isConfirmed(cause))
                end(Confirmed);
            else if (isRefused(cause))
                end(Refused);
            return;
        }
        switch (type) {
        case Interrogation:
            // A positive confirmation only restarts the answer timer, and the interrogation stays
            // in flight while the station sends its data. The termination ends it: Confirmed for
            // cause byte 10 exactly, Refused when the negative or test bit is set.
            if (isConfirmed(cause))
                m_commandTimer.start();
            else if (isRefused(cause))
                end(Refused);
            else if (causeOf(cause) == ActivationTermination)
                end(cause == ActivationTermination ? Confirmed : Refused);
            return;
        case ClockSync:
        case TestCommand:
        case ResetProcess:
            if (isConfirmed(cause))
                end(Confirmed);
            else if (isRefused(cause))
                end(Refused);
            return;
        default:
            return;
        }
    }
    // Any other received type leaves the command in flight; type 0 is what abort passes.
    if (type != 0)
        return;
    // An abort: nothing came from the station for too long.
    if (commandType == Interrogation || commandType == SingleCommand || (commandType > 47))
        end(Unanswered);
}

void AppLayer::abort()
{
    confirm(0, 0, nullptr, 0);
}

void AppLayer::checkCommandTimeout()
{
    // The command timer is started when nextCommand hands a command out, and restarted when an
    // interrogation is confirmed.
    if (m_inFlight && m_commandTimer.isValid() && m_commandTimer.elapsed() >= m_commandTimeout) {
        // Unanswered is a failure: whoever issued the command hears of it, and so does the log.
        const Command command = takeInFlight();
        logCommand(command, QStringLiteral("no answer within %1 ms").arg(m_commandTimeout));
        finish(command, Unanswered);
    }
    dropExpired();
    // Once a slot has been freed or the queue has changed, the lower layer is prodded so a waiting
    // command can go out.
    if (!m_queue.isEmpty() && !m_inFlight && m_lowLayer)
        m_lowLayer->sendPending();
}

bool AppLayer::isExpired(const Command &command) const
{
    // Every command that goes through enqueue has its age timer started.
    return command.age.isValid() && command.age.elapsed() >= m_commandTimeout;
}

void AppLayer::dropExpired()
{
    QList<Command> expired;
    // The index advances only when nothing was taken, since takeAt shifts the later entries down.
    for (int i = 0; i < m_queue.size();) {
        if (isExpired(m_queue.at(i)))
            expired.append(m_queue.takeAt(i));
        else
            ++i;
    }
    // Reports come after the scan, so a command the owner queues from a report does not upset it.
    for (const Command &command : qAsConst(expired)) {
        logCommand(command, QStringLiteral("not sent within %1 ms, dropped").arg(m_commandTimeout));
        finish(command, Unanswered);
    }
}

void AppLayer::dropAll()
{
    QList<Command> dropped;
    if (m_inFlight)
        dropped.append(takeInFlight());
    // The command in flight goes first, so it is reported before the queued ones, oldest first.
    dropped.append(std::exchange(m_queue, {}));
    for (const Command &command : qAsConst(dropped)) {
        const int type = command.type();
        // Only writes and reads are reported; tests and resets are dropped silently as well.
        if (!isWrite(type) && type != Read)
            continue;
        logCommand(command, QStringLiteral("dropped, the link is down"));
        finish(command, Unanswered);
    }
}

void AppLayer::logCommand(const Command &command, const QString &what) const
{
    const int type = command.type();
    QString object;
    if (isWrite(type) || type == Read)
        object = QStringLiteral(" $%1").arg(quint32(command.key));
    else if (type == Interrogation)
        object = command.key == 20 ? QStringLiteral(" all groups") : QStringLiteral(" group%1").arg(command.key - 20);
    AppLog::iec60870.applicationMessage(logName(), QStringLiteral("%1%2: %3").arg(AsduInfo(type).name(), object, what));
}

// ---------------------------------------------------------------------------------------------
// Received ASDUs

bool AppLayer::processAsdu(const char *data, int length)
{
    const uchar *bytes = reinterpret_cast<const uchar *>(data);
    const AsduSizes z = sizes();
    DecodedAsdu asdu;
    // ASDUs whose header cannot be decoded, or that lack a first object address, are ignored.
    if (!decodeAsduHeader(bytes, length, z, asdu) || !asdu.hasFirstIoa)
        return false;
    // An ASDU for another common address is ignored entirely, so it cannot confirm a command
    // either.
    if (asdu.commonAddress != m_commonAddress)
        return false;
    // Matching comes before decoding and the owner's value report, so a command answered here is
    // no longer in flight when the owner sees the values.
    confirm(asdu.type, asdu.cause, bytes + asdu.objectsOffset, length - asdu.objectsOffset);
    const AsduInfo info(asdu.type);
    decodeAsduObjects(bytes, length, z, currentLocalDateTime(), asdu);
    AppLog::iec60870.asduReceived(logName(), info, asdu.vsq, asdu.cause, asdu.objects);
    if (!asdu.objects.isEmpty() && m_owner)
        m_owner->valuesReceived(asdu.objects);
    // causeOf drops the negative and test bits, so only the cause itself must be Initialised.
    if (asdu.type == EndOfInitialisation && causeOf(asdu.cause) == Initialised && m_owner)
        m_owner->stationInitialised();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Link events

void AppLayer::linkStateChanged(bool active)
{
    // An inactive link fails the pending writes and reads before the owner hears of the change.
    if (!active) {
        m_trafficTimer.invalidate();
        dropAll();
    }
    if (m_owner)
        m_owner->linkStateChanged(active);
}

void AppLayer::linkLost()
{
    // A lost or stopped link only invalidates the traffic timer; the queue and the command in
    // flight are kept.
    m_trafficTimer.invalidate();
    if (m_owner)
        m_owner->linkLost();
}

void AppLayer::linkStopped()
{
    m_trafficTimer.invalidate();
    if (m_owner)
        m_owner->linkStopped();
}

void AppLayer::linkError(int code)
{
    if (m_owner)
        m_owner->linkError(code);
}

void AppLayer::requestRefused()
{
    if (m_owner)
        m_owner->requestRefused();
}

void AppLayer::requestDone()
{
    if (m_owner)
        m_owner->releaseLine();
}

} // namespace iec60870_5_10x
