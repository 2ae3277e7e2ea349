#pragma once

// The running Modbus side of one polled device. On each tick of its poll timer it decides whether
// there is work, opens the connection and takes the (possibly shared) medium, then sends one queued
// tag write or reads the next address range of the current poll cycle. It hands finished ranges to
// the device, keeps the device's states and runs its connection test.
//
// The engine (Modbus) reports the end of every request here, with a result that tells a slave that
// did not answer from one that answered with an exception or an unusable frame. Only a missing
// answer (or a connection that cannot be opened or is lost) makes the device "not connected"; a
// bad answer fails just the range it was for.

#include "modbus/modbus.h"
#include "model/deviceinterface.h"
#include "model/pollranges.h"

#include <QByteArray>
#include <QPointer>

#include <deque>

class HardDevice;
class Tag;

class ModbusInterface : public DeviceInterface
{
    Q_OBJECT

public:
    enum {
        PollIntervalMs = 50,
        // While the connection cannot be opened.
        OpenRetryIntervalMs = 500,
        // Delay of the reopen after a request that was not answered.
        ReopenDelayMs = 200,
        // Without work for this long the connection is closed.
        IdleCloseMs = 10000,
        // Writes sent in a row before a read step gets its turn.
        MaxWriteBurst = 5,
        // Largest chunk of one read request; 1920 is a multiple of 8, so bit data always lands on
        // byte boundaries.
        ChunkBits = 1920,
        ChunkRegisters = 120,
    };

    // One queued tag write.
    struct PendingWrite
    {
        QPointer<Tag> tag;
        VARIANT value;
    };

    // For a device: the framing follows the connection (serial: RTU, TCP/UDP: MBAP), unit id,
    // response time-out and attempts come from the device. Without a device (engine tests) there is
    // neither a connection nor an engine. The poll steps and the device's read schedule run on
    // the clock given.
    explicit ModbusInterface(HardDevice *device, const Clock &clock = Clock::steady());
    ~ModbusInterface() override;

    Modbus *protocol() const { return m_protocol; }
    const PollRanges &ranges() const { return m_ranges; }
    int queuedWriteCount() const { return int(m_writeQueue.size()); }
    // A transaction holds the medium.
    bool isGranted() const { return m_granted; }
    int protocolError() const { return m_protocolError; }
    int exceptionCode() const { return m_exceptionCode; }

    int timeout() const override;
    void setTimeout(int ms) override;
    // Queues the write; it goes out on a later poll step.
    void writeTag(Tag *tag, const VARIANT &value) override;
    // Modbus devices have no commands.
    void executeCommand(int command, const VARIANT &value) override;
    void startPolling() override;
    void stopPolling() override;
    void onReadyRead() override;
    void onNotConnected(bool failed) override;
    void onBytesSent() override;
    void onConnectionStateChanged(int oldState, int newState) override;
    void poll() override;
    void testPoll() override;

    // Completion reports of the engine. data is empty unless result is Modbus::Ok. bits: packed,
    // least significant bit first, bit 0 of the first byte at start; registers: host byte order.
    virtual void onBitsRead(quint16 start, quint16 count, const QByteArray &bits, Modbus::Result result);
    virtual void onRegistersRead(quint16 start, quint16 count, const QByteArray &registers,
                                 Modbus::Result result);
    virtual void onCoilsWritten(quint16 start, quint16 count, Modbus::Result result);
    virtual void onRegistersWritten(quint16 start, quint16 count, Modbus::Result result);
    virtual void identifyCompleted(const QByteArray &data, Modbus::Result result);
    // The engine's request left now: the line reported it, or, for one the line held for its
    // silence, a reply came before the report and showed it.
    void onRequestLeft();

    // Error hooks, called as the errors happen (also on attempts that are repeated): a protocol
    // error (1 timeout, 2 checksum, 3 format, 4 transaction) or a Modbus exception code.
    virtual void setProtocolError(const Protocol::Error &error);
    virtual void setExceptionCode(int code);

signals:
    // The result of a register read started through readRegisters (or of a test read).
    void readRegistersCompleate(ushort address, ushort count, QByteArray data, bool ok);

public slots:
    // Reads registers once when the medium is free and no request is pending.
    void readRegisters(bool holding, ushort address, ushort count);
    void reopenConnection();

protected:
    // What the request in flight is for.
    enum InFlight { None, ReadHolding, ReadInput, ReadCoils, ReadDiscrete, Write, TestRead, SlotRead, Identify };

    // Takes the medium; true when granted (a transaction starts).
    bool checkConnection();
    // Ends a transaction: answered gives device state 1, else 3 (no answer, and the queued writes
    // fail); the medium goes back.
    void setCommunicationOk(bool answered);
    // Ends a transaction that exchanged nothing: the device state stays, the medium goes back.
    void endTransaction();
    bool ensureConnected();
    // A transaction holds the medium, a request waits for its answer, or the reopen after an
    // unanswered one is pending: the poll step waits for it to end.
    bool isBusy() const;
    // Whether anything waits for the line: a range of the cycle, a cycle due, a queued write. A
    // cycle that the device's tags call for is marked due here, for the read step to gather.
    bool workWaiting();
    // workWaiting, and without work for IdleCloseMs the connection is closed.
    bool hasWork();
    // Nothing to do: skips the poll ticks until the next read is due or the idle close comes.
    void sleepWhileIdle();
    bool writeNextQueued();
    void readNextRange();
    bool isReadInFlight() const
    {
        return m_inFlight == ReadHolding || m_inFlight == ReadInput || m_inFlight == ReadCoils
                || m_inFlight == ReadDiscrete;
    }
    bool requestBits(const DiscreteRange &range, InFlight what);
    bool requestRegisters(const RegisterRange &range, InFlight what);
    // Requests the next chunk of a range of the cycle and tells the device that it left: a read
    // whose request left counts even when no reply comes.
    template <class Range>
    bool readRange(const Range &range, InFlight what);
    bool writeRange(const DiscreteRange &range);
    bool writeRange(const RegisterRange &range);
    // Empties the ranges and reopens the connection a little later.
    void dropRangesAndReopen();
    void testReadCompleted(quint16 address, quint16 count, const QByteArray &data, Modbus::Result result);
    void completeTest(bool ok);

    void timerEvent(QTimerEvent *event) override;

private:
    // The transaction ends as not answered; the cycle starts again on a fresh connection.
    void failNoReply();
    // The device cannot be reached: state 3 with the connection's state; the queued writes fail.
    void markNotConnected();
    // Fails and drops every queued write: quality 0 to its tag's clients and a log line each.
    void dropQueuedWrites();
    int deviceConnectionState() const;
    // The slave answered properly: a value, or an exception it chose to send. Only such a reply
    // makes the device Good, and passes a connection test.
    bool isValidReply(Modbus::Result result) const;
    // Ends a transaction by its result: a valid reply gives device state 1, no reply 3; anything
    // else (a checksum or format error, a frame that never completed) leaves the state as it was.
    void endExchange(Modbus::Result result);
    void finishWrite(bool bitReport, Modbus::Result result);
    template <class List>
    void rangeCompleted(List &list, quint16 start, quint16 count, const QByteArray &data,
                        Modbus::Result result, InFlight what);

    Modbus *m_protocol = nullptr;
    PollRanges m_ranges;
    std::deque<PendingWrite> m_writeQueue;
    QPointer<Tag> m_writeTag;
    VARIANT m_writeValue;
    // Poll-clock time of the last transaction's start, in µs like the poll clock and the line
    // waits; -1 before the first.
    qint64 m_lastWorkUs = -1;
    int m_protocolError = 0;
    int m_exceptionCode = 0;
    int m_writeBurst = 0;
    int m_reopenTimerId = 0;
    InFlight m_inFlight = None;
    bool m_granted = false;
    bool m_cycleDue = false;
};

// The Modbus interface of a device, as DeviceInterface::create builds it (on the steady clock).
ModbusInterface *createModbusInterface(HardDevice *device, const Clock &clock = Clock::steady());
// Registers the Modbus interface as the maker of the Modbus protocol kinds.
void registerModbusInterface();
