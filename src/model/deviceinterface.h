#pragma once

// The running protocol side of one device. It exists only while its device runs, owns the
// device's connection and a poll timer, and gives the device one set of entry points (start, stop,
// write a tag, run a command) whatever the protocol. Its connection calls the callbacks below to
// report received bytes, lost or failed connections and state changes, and to wake a device that
// waited for a shared medium.

#include "connections/connectionowner.h"
#include "core/clock.h"
#include "platform/com.h"

#include <QObject>
#include <QString>

class Connection;
class EpollEventDispatcher;
class HardDevice;
class Protocol;
class Tag;
class QTimerEvent;

class DeviceInterface : public ConnectionOwner
{
    Q_OBJECT

public:
    // A QObject child of the device, with the connection of the device's endpoint text. The
    // connection waits as long as the device's test time-out in a test that gives one, else the
    // device's time-out. Without a device (engine tests) there is no connection. The poll steps
    // and the device's read schedule run on the clock given.
    explicit DeviceInterface(HardDevice *device, const Clock &clock = Clock::steady());
    ~DeviceInterface() override;

    // The interface of the device's protocol: IEC 60870-5 for protocols 2 and 3, Modbus for every
    // other. Null (with a diagnostic) when that interface is not available.
    static DeviceInterface *create(HardDevice *device);

    // Makes the interface of one protocol kind for a device. The protocol subsystems register
    // theirs at start-up, so the device model names none of them.
    using Maker = DeviceInterface *(*)(HardDevice *device);
    static void registerMaker(int protocol, Maker maker);

    HardDevice *device() const { return m_device; }
    Connection *connection() const { return m_connection; }
    const Clock &clock() const { return m_clock; }

    // Name of the device this interface runs; the connection writes it into its log lines.
    QString deviceName() const override;
    // The client port of a device on a listening UDP port.
    quint16 clientPort() const override;

    // Response time-out of the running protocol, in ms.
    virtual int timeout() const = 0;
    virtual void setTimeout(int ms) = 0;
    // Sends or queues a write of a value already converted to the tag's type: a number, which a
    // plain VARIANT copy holds whole, so the queue may keep one.
    virtual void writeTag(Tag *tag, const VARIANT &value) = 0;
    // Runs a device command (interrogation, read by address, clock synchronisation). The value is
    // the client's as written, a text perhaps, valid only for this call: what is kept of it is
    // taken now (a number read from it, or an OwnedVariant).
    virtual void executeCommand(int command, const VARIANT &value) = 0;
    // One step: the test step while the device is in test mode, else the poll step. The mode is
    // read at each step, so one interface serves the normal run and the connection test.
    virtual void pollStep();
    virtual void startPolling() = 0;
    virtual void stopPolling() = 0;
    virtual void poll() = 0;
    virtual void testPoll() = 0;
    // True at once while the connection is connecting, waiting for its peer or connected; else
    // opens it and tells whether it got that far. False without a connection.
    virtual bool openConnection();
    // Closes the connection while it is connecting, waiting or connected.
    virtual void closeConnection();

    // Starts the poll timer with this interval unless it already runs with it (a sleep ends).
    void startPollTimer(int ms);
    void stopPollTimer();
    int pollInterval() const { return m_pollInterval; }
    bool isPollTimerActive() const { return m_pollTimerId != 0 || m_sleeping; }

    // Skips the poll ticks until dueUs on the interface's clock, for an interface
    // that has nothing to do until then: a thousand idle devices would otherwise take twenty
    // steps a second each to find so. The step comes at dueUs itself (to the microsecond where
    // the epoll dispatcher runs the loop, else in the millisecond after it), and the poll ticks go
    // on from there. wakeUp(), a new start of the poll timer, or a change of any tag's schedule
    // (a tag made active, a new rate, a read-back) ends the sleep at the next tick of the poll
    // timer's grid. dueUs may be Node::noReadDue: until woken.
    void sleepUntil(qint64 dueUs);
    void wakeUp();
    bool isSleeping() const { return m_sleeping; }

    // Runs one poll step at once, so a device that was refused a shared medium polls as soon as
    // the medium is free.
    void triggerPoll() override;
    // Ends a connection test: a passed test makes the device Good; the device then reports the
    // result.
    void finishTest(bool ok);
    // finishTest, when the device runs a connection test; nothing otherwise.
    void finishTestIfRunning(bool ok);
    // The remote peer of a listening UDP connection (shown as the device's interface name); empty
    // for every other connection.
    QString connectionText() const;

public slots:
    void start();
    void stop();

protected:
    void timerEvent(QTimerEvent *event) override;
    // How long the device's requests wait for an answer: its test time-out in a connection test
    // that gives one, else its time-out.
    int responseTimeout() const;
    // Gives a protocol engine of the device its log name (the device name), its response time-out
    // and its attempts (the device's error count).
    void setUpProtocol(Protocol *protocol) const;

    HardDevice *const m_device;
    const Clock &m_clock;
    Connection *m_connection = nullptr;

private:
    // Ends the sleep at dueUs (or now, when that has passed), or on the poll timer's grid tick at
    // or after it.
    void sleepToTick(qint64 dueUs, bool onGrid);
    void endSleep();
    static void wakeSleepers();
    static EpollEventDispatcher *epollDispatcher();

    int m_pollTimerId = 0;
    int m_pollInterval = 0;
    // A tick of the poll timer's grid on the interface's clock (µs).
    qint64 m_tickOrigin = 0;
    bool m_sleeping = false;
    // While asleep on a dispatcher that cannot move the poll timer: the timer that ends the
    // sleep, 0 for a sleep until woken.
    int m_sleepTimerId = 0;
    qint64 m_wakeTick = 0;
};
