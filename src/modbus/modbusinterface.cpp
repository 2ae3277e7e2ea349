#include "modbus/modbusinterface.h"

#include "connections/connection.h"
#include "connections/endpoint.h"
#include "log/applog.h"
#include "modbus/modbuslogentity.h"
#include "modbus/modbusrtu.h"
#include "modbus/modbustcp.h"
#include "model/harddevice.h"
#include "model/protocol.h"
#include "model/tag.h"

#include <QDebug>
#include <QTimerEvent>

#include <algorithm>
#include <cstring>
#include <type_traits>

ModbusInterface *createModbusInterface(HardDevice *device, const Clock &clock)
{
    return device ? new ModbusInterface(device, clock) : nullptr;
}

void registerModbusInterface()
{
    const DeviceInterface::Maker maker = [](HardDevice *device) -> DeviceInterface * {
        return createModbusInterface(device);
    };
    DeviceInterface::registerMaker(KindModbusRtu, maker);
    DeviceInterface::registerMaker(KindModbusTcp, maker);
}

ModbusInterface::ModbusInterface(HardDevice *device, const Clock &clock)
    : DeviceInterface(device, clock)
{
    std::memset(&m_writeValue, 0, sizeof m_writeValue);
    if (!m_device || !m_connection)
        return;
    // The framing follows the medium, not the protocol setting: a serial line speaks RTU, every
    // TCP or UDP connection MBAP.
    if (m_connection->kind() != endpoint::KindSerial)
        m_protocol = new ModbusTcp(m_connection, this);
    else
        m_protocol = new ModbusRtu(m_connection, this);
    setUpProtocol(m_protocol);
    m_protocol->setUnitId(quint8(m_device->networkAddress()));
}

ModbusInterface::~ModbusInterface()
{
    Protocol::stopTimer(this, m_reopenTimerId);
    m_writeQueue.clear();
    m_ranges.clear();
    // The engine refers to the connection; it goes first.
    delete m_protocol;
    m_protocol = nullptr;
}

// ---------------------------------------------------------------------------------------------
// DeviceInterface operations

int ModbusInterface::timeout() const
{
    return m_protocol ? m_protocol->timeout() : 0;
}

void ModbusInterface::setTimeout(int ms)
{
    if (m_protocol)
        m_protocol->setTimeout(ms);
}

void ModbusInterface::writeTag(Tag *tag, const VARIANT &value)
{
    if (!tag)
        return;
    m_writeQueue.push_back(PendingWrite{QPointer<Tag>(tag), value});
    // It goes out on the next poll tick, as it would without an idle sleep.
    wakeUp();
}

void ModbusInterface::executeCommand(int, const VARIANT &)
{
}

void ModbusInterface::startPolling()
{
    m_granted = false;
    m_inFlight = None;
    if (m_device) {
        // Addresses and types may have changed while the device was stopped.
        m_device->invalidateReadPlan(m_clock.nowUs());
        m_device->setStates(HardDevice::None, HardDevice::Disconnected);
    }
    startPollTimer(PollIntervalMs);
}

void ModbusInterface::stopPolling()
{
    stopPollTimer();
    Protocol::stopTimer(this, m_reopenTimerId);
    // A request cut off by the stop is not reported: nobody waits for it any more.
    if (m_protocol)
        m_protocol->clearRequest();
    m_inFlight = None;
    if (m_granted) {
        m_granted = false;
        if (m_connection)
            m_connection->release();
    }
    closeConnection();
    if (!m_device)
        return;
    m_device->dropCycle(m_clock.nowUs());
    m_device->setStates(HardDevice::None, HardDevice::Disconnected);
    // A test cut short still ends, so whoever waits for it hears of it.
    if (m_device->isTestMode())
        finishTestIfRunning(false);
}

void ModbusInterface::onReadyRead()
{
    if (m_protocol)
        m_protocol->readReady();
}

void ModbusInterface::onNotConnected(bool)
{
    // Could not be opened, or lost: nothing will answer until a new connection is up.
    if (m_protocol && m_protocol->isPending())
        m_protocol->abortRequest();
    // The poll step opens it again at the pace of a connection that cannot be opened.
    Protocol::stopTimer(this, m_reopenTimerId);
    if (m_granted)
        endTransaction();
    m_ranges.clear();
    if (m_device)
        m_device->dropCycle(m_clock.nowUs());
    m_cycleDue = false;
    markNotConnected();
    startPollTimer(OpenRetryIntervalMs);
    if (m_device && m_device->isTestMode())
        finishTestIfRunning(false);
}

void ModbusInterface::onConnectionStateChanged(int, int newState)
{
    if (!m_device)
        return;
    switch (newState) {
    case Connection::NotConnected: {
        // A request under a connection that went away ends now, as not answered.
        if (m_protocol && m_protocol->isPending())
            m_protocol->abortRequest();
        if (m_granted)
            endTransaction();
        const int state = m_device->state() == HardDevice::Good ? HardDevice::None : m_device->state();
        m_device->setStates(state, HardDevice::Disconnected);
        break;
    }
    case Connection::Closing:
    case Connection::Connecting:
        m_device->setConnectionState(newState);
        break;
    case Connection::WaitingRemote:
        // Connected is not answering: the device state comes from the first valid reply.
        m_device->setConnectionState(HardDevice::WaitRemoteConnection);
        break;
    case Connection::Connected:
        m_device->setConnectionState(m_granted ? HardDevice::Transaction : HardDevice::Connected);
        // Back to the normal pace after the retries of a connection that could not be opened.
        startPollTimer(PollIntervalMs);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Poll step

void ModbusInterface::poll()
{
    if (!m_device)
        return;
    if (!m_protocol) {
        // No usable connection (an endpoint that cannot be served): nothing will ever answer.
        markNotConnected();
        startPollTimer(OpenRetryIntervalMs);
        return;
    }
    if (isBusy())
        return;
    const int state = m_connection->state();
    if (state == Connection::Closing || state == Connection::Connecting)
        return;
    if (!hasWork()) {
        sleepWhileIdle();
        return;
    }
    if (!ensureConnected())
        return;
    m_device->setConnectionState(HardDevice::Transaction);
    m_lastWorkUs = m_clock.nowUs();
    if (!writeNextQueued())
        readNextRange();
}

bool ModbusInterface::isBusy() const
{
    return m_granted || (m_protocol && m_protocol->isPending()) || m_reopenTimerId != 0;
}

bool ModbusInterface::workWaiting()
{
    if (!m_ranges.isEmpty() || m_cycleDue)
        return true;
    m_cycleDue = m_device->isReadDue(m_clock.nowUs());
    return m_cycleDue || !m_writeQueue.empty();
}

bool ModbusInterface::hasWork()
{
    if (workWaiting())
        return true;
    if (m_lastWorkUs >= 0 && m_clock.nowUs() - m_lastWorkUs >= qint64(IdleCloseMs) * 1000)
        closeConnection();
    return false;
}

void ModbusInterface::sleepWhileIdle()
{
    if (!m_device || m_device->isTestMode())
        return;
    qint64 due = m_device->cachedNextReadDue();
    if (due == Node::readDueNow)
        return;
    // An open connection is closed after IdleCloseMs without work: the step that closes it comes.
    if (m_lastWorkUs >= 0 && m_connection && m_connection->state() > Connection::Closing)
        due = std::min(due, m_lastWorkUs + qint64(IdleCloseMs) * 1000);
    sleepUntil(due);
}

bool ModbusInterface::ensureConnected()
{
    if (!m_connection) {
        markNotConnected();
        startPollTimer(OpenRetryIntervalMs);
        return false;
    }
    switch (m_connection->state()) {
    case Connection::Connecting:
        return false;
    case Connection::Connected:
        break;
    default:
        if (!openConnection()) {
            // Nothing can answer through a connection that does not open.
            markNotConnected();
            startPollTimer(OpenRetryIntervalMs);
            return false;
        }
        if (!m_connection || m_connection->state() != Connection::Connected)
            return false;
        startPollTimer(PollIntervalMs);
        break;
    }
    return checkConnection();
}

bool ModbusInterface::checkConnection()
{
    m_granted = m_connection && m_connection->acquire();
    if (m_granted && m_device)
        m_device->setConnectionState(HardDevice::Transaction);
    return m_granted;
}

int ModbusInterface::deviceConnectionState() const
{
    if (!m_connection)
        return HardDevice::Disconnected;
    return std::min<int>(m_connection->state(), HardDevice::Connected);
}

void ModbusInterface::endTransaction()
{
    const bool wasGranted = m_granted;
    m_granted = false;
    m_inFlight = None;
    if (m_device && m_device->connectionState() == HardDevice::Transaction)
        m_device->setConnectionState(deviceConnectionState());
    if (wasGranted && m_connection)
        m_connection->release();
}

void ModbusInterface::setCommunicationOk(bool answered)
{
    m_granted = false;
    m_inFlight = None;
    if (m_device)
        m_device->setStates(answered ? HardDevice::Good : HardDevice::BadNoConnect, deviceConnectionState());
    if (m_connection)
        m_connection->release();
    if (!answered)
        dropQueuedWrites();
}

void ModbusInterface::dropQueuedWrites()
{
    // A command must not outlive the link it was meant for: sent when the slave is back, perhaps
    // much later, it would act long after its client was told that the tag is not connected. Each
    // write fails as one the slave refused. The queue is taken first, so nothing that reacts to a
    // tag meets it half dropped.
    if (m_writeQueue.empty() || !m_device)
        return;
    std::deque<PendingWrite> dropped;
    dropped.swap(m_writeQueue);
    m_writeBurst = 0;
    for (const PendingWrite &write : dropped) {
        Tag *tag = write.tag;
        if (!tag)
            continue;
        appLog.modbus.writeDropped(m_device->name(), tag->path());
        tag->setQualityKeepStamp(0);
        m_device->notifyTagChanged(tag);
    }
}

void ModbusInterface::endExchange(Modbus::Result result)
{
    // Bytes that made no valid reply show neither a slave that answers nor a silent one.
    if (result == Modbus::NoReply)
        setCommunicationOk(false);
    else if (isValidReply(result))
        setCommunicationOk(true);
    else
        endTransaction();
}

void ModbusInterface::markNotConnected()
{
    if (m_device)
        m_device->setStates(HardDevice::BadNoConnect, deviceConnectionState());
    dropQueuedWrites();
}

bool ModbusInterface::writeNextQueued()
{
    if (m_writeQueue.empty() || m_writeBurst >= MaxWriteBurst) {
        m_writeBurst = 0;
        return false;
    }
    while (!m_writeQueue.empty()) {
        PendingWrite write = m_writeQueue.front();
        m_writeQueue.pop_front();
        // A tag removed since the write was queued has nothing to write to.
        if (!write.tag)
            continue;
        ++m_writeBurst;
        m_writeTag = write.tag;
        m_writeValue = write.value;
        m_inFlight = Write;
        const bool bit = write.tag->type() == Tag::Bit;
        const bool sent = bit ? writeRange(write.tag->writeDiscreteRange(write.value))
                              : writeRange(write.tag->writeRegisterRange(write.value));
        if (!sent)
            finishWrite(bit, Modbus::NoReply);
        return true;
    }
    m_writeBurst = 0;
    return false;
}

void ModbusInterface::readNextRange()
{
    if (m_cycleDue) {
        m_cycleDue = false;
        if (m_ranges.isEmpty())
            m_device->fillPollRanges(m_ranges, m_clock.nowUs());
    }
    bool sent;
    if (!m_ranges.holding.isEmpty()) {
        sent = readRange(m_ranges.holding.first(), ReadHolding);
    } else if (!m_ranges.input.isEmpty()) {
        sent = readRange(m_ranges.input.first(), ReadInput);
    } else if (!m_ranges.coils.isEmpty()) {
        sent = readRange(m_ranges.coils.first(), ReadCoils);
    } else if (!m_ranges.discrete.isEmpty()) {
        sent = readRange(m_ranges.discrete.first(), ReadDiscrete);
    } else {
        // Nothing to read (no tag was due after all, or the write burst ran out with nothing
        // listed): the medium goes back, the device state stays as the last reply left it.
        endTransaction();
        return;
    }
    if (!sent)
        failNoReply();
}

bool ModbusInterface::requestBits(const DiscreteRange &range, InFlight what)
{
    if (!m_protocol)
        return false;
    const int count = std::min<int>(range.remaining(), ChunkBits);
    if (count <= 0)
        return false;
    m_inFlight = what;
    return m_protocol->readBits(range.kind == 0, range.next, quint16(count));
}

bool ModbusInterface::requestRegisters(const RegisterRange &range, InFlight what)
{
    if (!m_protocol)
        return false;
    const int count = std::min<int>(range.remaining(), ChunkRegisters);
    if (count <= 0)
        return false;
    m_inFlight = what;
    return m_protocol->readRegisters(range.kind == 0, range.next, quint16(count));
}

template <class Range>
bool ModbusInterface::readRange(const Range &range, InFlight what)
{
    bool sent;
    if constexpr (std::is_same<Range, DiscreteRange>::value)
        sent = requestBits(range, what);
    else
        sent = requestRegisters(range, what);
    if (sent)
        m_device->rangeSent(range, m_clock.nowUs());
    return sent;
}

bool ModbusInterface::writeRange(const DiscreteRange &range)
{
    if (!m_protocol)
        return false;
    quint16 count = range.count;
    if (count > ChunkBits) {
        qDebug() << "ModbusInterface::writeRange invalid discrete count";
        count = ChunkBits;
    }
    if (range.data.size() < (count + 7) / 8)
        return false;
    return m_protocol->writeCoils(range.start, count, range.data.constData());
}

bool ModbusInterface::writeRange(const RegisterRange &range)
{
    if (!m_protocol)
        return false;
    quint16 count = range.count;
    if (count > ChunkRegisters) {
        qDebug() << "ModbusInterface::writeRange invalid register count";
        count = ChunkRegisters;
    }
    if (range.data.size() < 2 * count)
        return false;
    return m_protocol->writeRegisters(range.start, count, range.data.constData());
}

void ModbusInterface::failNoReply()
{
    setCommunicationOk(false);
    dropRangesAndReopen();
}

void ModbusInterface::dropRangesAndReopen()
{
    // The ranges are not handed to their tags: the not-connect rule speaks for them. The read
    // whose request went out counts all the same.
    m_ranges.clear();
    if (m_device)
        m_device->dropCycle(m_clock.nowUs());
    m_cycleDue = false;
    if (m_reopenTimerId == 0)
        m_reopenTimerId = Protocol::startPreciseTimer(this, ReopenDelayMs);
}

void ModbusInterface::reopenConnection()
{
    if (m_connection)
        m_connection->reopen();
}

void ModbusInterface::timerEvent(QTimerEvent *event)
{
    if (m_reopenTimerId != 0 && event->timerId() == m_reopenTimerId) {
        Protocol::stopTimer(this, m_reopenTimerId);
        reopenConnection();
        return;
    }
    DeviceInterface::timerEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Completions

template <class List>
void ModbusInterface::rangeCompleted(List &list, quint16 start, quint16 count, const QByteArray &data,
                                     Modbus::Result result, InFlight what)
{
    if (list.isEmpty()) {
        // The cycle was dropped under the request.
        endExchange(result);
        return;
    }
    auto &range = list.first();
    if (start != range.next) {
        qDebug() << "Error: modbus read uncknown address" << start;
        // The range stays; the next step asks for its next chunk again.
        endExchange(result);
        return;
    }
    if (result == Modbus::NoReply) {
        failNoReply();
        return;
    }
    if (result == Modbus::Ok) {
        if (!range.appendData(data.constData(), quint16(std::min<int>(count, range.remaining())))) {
            // More chunks in the same transaction.
            if (!readRange(range, what))
                failNoReply();
            return;
        }
    } else {
        // The slave answered, but not usably: this range fails, the cycle goes on.
        range.data.clear();
        range.status = AddressRange::Failed;
        range.next = range.start;
    }
    // The tags take the range before the transaction ends, so nothing that reacts to the state
    // change meets a half-finished cycle.
    if constexpr (std::is_same<List, DiscreteRangeList>::value)
        m_device->onDiscreteRangeRead(range, m_clock.nowUs());
    else
        m_device->onRegisterRangeRead(range, m_clock.nowUs());
    list.removeFirst();
    endExchange(result);
    // The last range of the cycle is in: when nothing else waits, the device sleeps until its
    // next read from here rather than from its next tick, which would find just that.
    if (!m_device->isTestMode() && !isBusy() && !workWaiting())
        sleepWhileIdle();
}

void ModbusInterface::onBitsRead(quint16 start, quint16 count, const QByteArray &bits, Modbus::Result result)
{
    const InFlight what = m_inFlight;
    if (m_device && (m_device->isTestMode() || what == TestRead || what == SlotRead)) {
        endExchange(result);
        finishTestIfRunning(isValidReply(result));
        return;
    }
    if (!m_device || (what != ReadCoils && what != ReadDiscrete)) {
        endExchange(result);
        return;
    }
    rangeCompleted(what == ReadCoils ? m_ranges.coils : m_ranges.discrete, start, count, bits, result, what);
}

void ModbusInterface::onRegistersRead(quint16 start, quint16 count, const QByteArray &registers,
                                      Modbus::Result result)
{
    const InFlight what = m_inFlight;
    if (what == SlotRead || what == TestRead || (m_device && m_device->isTestMode())) {
        testReadCompleted(start, count, registers, result);
        return;
    }
    if (!m_device || (what != ReadHolding && what != ReadInput)) {
        endExchange(result);
        return;
    }
    rangeCompleted(what == ReadHolding ? m_ranges.holding : m_ranges.input, start, count, registers, result,
                   what);
}

void ModbusInterface::onCoilsWritten(quint16, quint16, Modbus::Result result)
{
    finishWrite(true, result);
}

void ModbusInterface::onRegistersWritten(quint16, quint16, Modbus::Result result)
{
    finishWrite(false, result);
}

void ModbusInterface::finishWrite(bool bitReport, Modbus::Result result)
{
    endExchange(result);
    Tag *tag = m_writeTag;
    m_writeTag = nullptr;
    if (!tag || !m_device || (tag->type() == Tag::Bit) != bitReport)
        return;
    if (result == Modbus::NoReply)
        dropRangesAndReopen();
    if (result != Modbus::Ok) {
        // Clients learn that their write did not take: the value stays, the quality is bad.
        tag->setQualityKeepStamp(0);
        m_device->notifyTagChanged(tag);
    }
    // Read back in the next cycle whatever the update rate, so the cache shows what the slave holds.
    if (tag->isActive())
        tag->setRereadRequest(true);
}

void ModbusInterface::identifyCompleted(const QByteArray &, Modbus::Result result)
{
    endExchange(result);
    if (m_device && m_device->isTestMode())
        finishTestIfRunning(isValidReply(result));
}

void ModbusInterface::onBytesSent()
{
    // A serial line holds a request for its silence and sends it later than it was written: the
    // engine takes the report as the request's leaving and tells onRequestLeft. A request that
    // was not held counts its read from the report too, when the port handed it to the system.
    if (m_protocol && m_protocol->recordSendingLeft())
        return;
    onRequestLeft();
}

void ModbusInterface::onRequestLeft()
{
    // A read counts from here, or the next read could reach the slave that wait sooner than its
    // rate after this one.
    if (m_device && isReadInFlight())
        m_device->requestLeft(m_clock.nowUs());
}

void ModbusInterface::setProtocolError(const Protocol::Error &error)
{
    m_protocolError = error.code();
    m_exceptionCode = 0;
    // The engine asks again when an attempt is left: a read counts from its last request, which
    // may reach the slave as much as the first did.
    if (m_device && m_protocol && m_protocol->attemptsLeft() >= 2 && isReadInFlight())
        m_device->requestLeft(m_clock.nowUs());
}

void ModbusInterface::setExceptionCode(int code)
{
    m_protocolError = 0;
    m_exceptionCode = code;
}

void ModbusInterface::testReadCompleted(quint16 address, quint16 count, const QByteArray &data,
                                        Modbus::Result result)
{
    emit readRegistersCompleate(address, count, data, result == Modbus::Ok);
    endExchange(result);
    if (m_device && m_device->isTestMode())
        finishTestIfRunning(isValidReply(result));
}

void ModbusInterface::completeTest(bool ok)
{
    setCommunicationOk(ok);
    finishTestIfRunning(ok);
}

bool ModbusInterface::isValidReply(Modbus::Result result) const
{
    // An exception is a deliberate answer of a slave that is there (one that does not speak
    // function 17, or has no register at the first tag's address); a checksum or format error, or
    // bytes that never made a frame, are not.
    return result == Modbus::Ok || (result == Modbus::BadReply && m_exceptionCode != 0);
}

// ---------------------------------------------------------------------------------------------
// Slots

void ModbusInterface::readRegisters(bool holding, ushort address, ushort count)
{
    if (!m_protocol || m_protocol->isPending() || m_granted)
        return;
    if (!m_connection || m_connection->state() != Connection::Connected || !checkConnection())
        return;
    m_inFlight = SlotRead;
    if (!m_protocol->readRegisters(holding, address, count))
        testReadCompleted(address, count, QByteArray(), Modbus::NoReply);
}

// ---------------------------------------------------------------------------------------------
// Connection test

void ModbusInterface::testPoll()
{
    if (!m_device || !m_protocol) {
        if (m_device) {
            markNotConnected();
            finishTestIfRunning(false);
        }
        return;
    }
    if (m_protocol->isPending() || m_granted)
        return;
    int state = m_connection->state();
    if (state == Connection::Closing || state == Connection::Connecting)
        return;
    if (state != Connection::Connected) {
        if (!openConnection()) {
            markNotConnected();
            startPollTimer(OpenRetryIntervalMs);
            finishTestIfRunning(false);
            return;
        }
        if (!m_connection || m_connection->state() != Connection::Connected)
            return;
    }
    if (!m_device->isTesting() || !checkConnection())
        return;
    m_device->setConnectionState(HardDevice::Transaction);
    if (m_protocol->isPending())
        return;
    if (m_device->testById()) {
        m_inFlight = Identify;
        if (!m_protocol->identify()) {
            setCommunicationOk(false);
            finishTestIfRunning(false);
        }
        return;
    }
    Tag *tag = m_device->firstTag();
    if (!tag) {
        // Nothing to ask the slave for: the medium goes back and the test ends unpassed.
        qDebug().noquote() << QStringLiteral("%1: connection test without a tag to read").arg(m_device->name());
        endTransaction();
        finishTestIfRunning(false);
        return;
    }
    const bool sent = tag->type() == Tag::Bit ? requestBits(tag->writeDiscreteRange(), TestRead)
                                              : requestRegisters(tag->writeRegisterRange(), TestRead);
    if (!sent) {
        setCommunicationOk(false);
        finishTestIfRunning(false);
    }
}
