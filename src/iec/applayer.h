#pragma once

// The application layer of one IEC 60870-5-101/104 device on the controlling-station side. It
// builds the command ASDUs, keeps them in a queue from which the lower layer takes one at a time,
// matches the confirmations and terminations the device sends back, decodes received ASDUs, and
// reports outcomes, values and link events to its owner. The lower layer below it is the 104
// transport layer on an IP connection, or the 101 link layer a serial line registers.

#include "core/clock.h"
#include "iec/asdu.h"
#include "iec/timing.h"
#include "model/iecdevicesettings.h"
#include "model/informationobject.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>

#include <optional>

class Connection;

namespace iec60870_5_10x {

class LowLayer;

// What the application layer reports to (the device interface). tag is the object a command was
// issued for (a written tag), null when none was given or it is gone.
class AppLayerOwner
{
public:
    virtual QString deviceName() const = 0;
    virtual void valuesReceived(const QList<InformationObject> &objects) = 0;
    virtual void writeFinished(int ioa, bool failed, QObject *tag) = 0;
    virtual void readFinished(int ioa, bool failed, QObject *tag) = 0;
    // answered: the station confirmed, refused or terminated it (a refusal is an answer); false
    // when it went unanswered.
    virtual void interrogationFinished(int qoi, bool failed, bool answered) = 0;
    virtual void clockSyncFinished(bool failed) = 0;
    virtual void testFinished(bool failed) = 0;
    virtual void resetFinished(bool failed) = 0;
    virtual void linkStateChanged(bool active) = 0;
    virtual void linkError(int code) = 0;
    virtual void linkLost() = 0;
    virtual void linkStopped() = 0;
    virtual void requestRefused() = 0;
    virtual void releaseLine() = 0;
    // The station reported the end of its initialisation: it has started again, and what it held
    // before may have changed.
    virtual void stationInitialised() = 0;

protected:
    ~AppLayerOwner() = default;
};

class AppLayer : public QObject
{
    Q_OBJECT

public:
    using Settings = AppLayerSettings;

    // The lower layer follows the connection's kind: the 104 transport layer on any IP
    // connection, the 101 link layer on a serial line. The waits are those of timing; the lower
    // layer paces its steps on clock.
    AppLayer(Connection *connection, AppLayerOwner *owner, QObject *parent, const Timing &timing = Timing(),
             const Clock &clock = Clock::steady());
    ~AppLayer() override;

    LowLayer *lowLayer() const { return m_lowLayer; }
    const Clock &clock() const { return m_clock; }
    AppLayerOwner *owner() const { return m_owner; }
    const Settings &settings() const { return m_settings; }
    void setSettings(const Settings &settings) { m_settings = settings; }
    AsduSizes sizes() const { return AsduSizes::of(m_settings); }
    quint32 commonAddress() const { return m_commonAddress; }
    // False (and nothing changed) for an address that its configured field cannot hold.
    bool setCommonAddress(qint64 address);
    int commandTimeout() const { return m_commandTimeout; }
    void setCommandTimeout(int ms) { m_commandTimeout = ms; }
    QString logName() const;

    void start();
    void stop();
    void connectionLost();
    void pollStep();
    const QElapsedTimer &trafficTimer() const { return m_trafficTimer; }
    void restartTrafficTimer() { m_trafficTimer.start(); }

    // Commands. Each returns false when it was refused (an address that does not fit its field,
    // a set point type that takes no raw value); a refused command is logged and not queued.
    bool sendInterrogation(int qoi);
    bool sendRead(qint64 ioa, QObject *tag = nullptr);
    bool sendClockSync();
    bool sendBitWrite(qint64 ioa, bool value, QObject *tag = nullptr);
    // sent, when given, receives the engineering value the device will see (normalized and
    // scaled values are rounded and clamped to their field).
    bool sendSetpoint(qint64 ioa, float value, float min, float max, QObject *tag = nullptr, float *sent = nullptr);
    bool sendRawSetpoint(qint64 ioa, qint16 value, QObject *tag = nullptr);
    bool sendCounterWrite(qint64 ioa, quint32 value, QObject *tag = nullptr);
    bool sendTest();
    bool sendResetProcess();

    // Queue and lower layer. A command that cannot leave within the command time-out after it was
    // given is dropped as failed: a breaker must not operate long after the operator asked.
    void enqueue(const char *asdu, int length, int key, QObject *tag = nullptr);
    const char *nextCommand(int *length);
    bool hasCommandInFlight() const { return m_inFlight.has_value(); }
    int queuedCount() const { return m_queue.size(); }
    void confirm(int type, int cause, const uchar *objects, int objectsLength);
    void abort();
    void checkCommandTimeout();

    // Decodes one received ASDU; false when it was too short or for another common address.
    bool processAsdu(const char *data, int length);

    // Link events of the lower layer. A link that goes down takes the commands with it: the
    // station will not act on them, and sent after the next activation they would come late.
    void linkStateChanged(bool active);
    void linkLost();
    void linkStopped();
    void linkError(int code);
    void requestRefused();
    void requestDone();

private:
    struct Command
    {
        QByteArray asdu;
        int key = 0;
        QPointer<QObject> tag;
        // Runs from when the command was given.
        QElapsedTimer age;

        int type() const { return asdu.isEmpty() ? 0 : quint8(asdu.at(0)); }
    };
    enum Outcome { Confirmed, Refused, Unanswered };

    // The header of a command ASDU with one object at ioa into out; false when ioa does not fit.
    bool buildHeader(QByteArray &out, int type, int cause, qint64 ioa);
    bool refuseAddress(int type, qint64 ioa, QObject *tag);
    // Reports the end of a command by its type.
    void finish(const Command &command, Outcome outcome);
    // The command in flight, no longer in flight.
    Command takeInFlight();
    bool isExpired(const Command &command) const;
    // Reports and drops the queued commands that can no longer leave in time.
    void dropExpired();
    // Drops every command. Writes and reads fail, each with a log line; interrogations and clock
    // synchronisations go silently: the next link activation brings a station interrogation, and
    // the clock is set again while it is due.
    void dropAll();
    // A log line about a command: its type, its object or group, and what became of it.
    void logCommand(const Command &command, const QString &what) const;

    const Timing m_timing;
    const Clock &m_clock;
    Settings m_settings;
    quint32 m_commonAddress = 0;
    LowLayer *m_lowLayer = nullptr;
    int m_commandTimeout = 0;
    QElapsedTimer m_commandTimer;
    // The command the lower layer took, and those waiting for it, oldest first.
    std::optional<Command> m_inFlight;
    QList<Command> m_queue;
    QElapsedTimer m_trafficTimer;
    AppLayerOwner *m_owner;
};

} // namespace iec60870_5_10x
