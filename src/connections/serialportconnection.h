#pragma once

// Serial lines shared by several devices. The operating system's port opens only once, so each
// port name has one SerialPortServer; every device on the line has a SerialPortConnection whose
// byte device, a SerialPort, reads and writes through the server only while its device holds the
// line. Devices take turns: acquire before a transaction, release after it; a refused device waits
// in a first-in first-out queue and is woken when the line is free.
//
// Slaves on a line find the end of a frame by the silence after it, so no frame leaves before the
// line has been quiet long enough since the last byte heard or sent, whoever it belonged to; bytes
// written earlier wait in the server and leave on a timer, each frame after its own silence.
// Bytes that have reached the port but are not read yet count as heard when a frame is about to
// leave, and a frame that leaves is written and flushed to the system in one step, so nothing
// heard stands unnoticed between the check of the silence and the device file. A
// device may ask for a longer silence (keepSilent) on top. A held frame belongs to the device that
// wrote it: it is dropped when that device gives the line back, closes or goes, so it never
// leaves in another device's turn.

#include "connections/connection.h"
#include "core/portssettings.h"

#include <QIODevice>
#include <QList>
#include <QSerialPort>
#include <QSet>
#include <QStringList>

#include <chrono>

class SerialPortServer;

// The per-device byte device of a shared serial port.
class SerialPort : public QIODevice
{
public:
    SerialPort(const QString &portName, Connection *owner);
    ~SerialPort() override;

    QString portName() const { return m_portName; }
    SerialPortServer *server() const { return m_server; }

    void attachServer();
    // Leaves the shared port for good: out of the queue, the line freed, the port closed when no
    // other device has it open. Nothing is notified through this object afterwards.
    void detach();

    // This device holds the line.
    bool isActive() const;
    bool acquire();
    void release();
    bool reopen();
    bool isPortOpen();
    bool openPort();
    void closePort();
    // Silence that ends a received frame at the port's baud rate.
    int frameTimeout();
    // Clears the port's input and output.
    void clearPort();
    // The line stays silent for at least ms from now.
    void keepSilent(int ms);
    // Milliseconds that bytes written now would wait for the line.
    int sendDelay() const;
    // Drops the frames this device wrote that still wait for the line's silence, each with its
    // line (reason); returns their byte count.
    int dropHeld(const char *reason);
    // A frame this device wrote has not been handed to the system yet.
    bool holdsUnsent() const;

    // Called by the server.
    void notifyCanActive();
    void notifyReadyRead();
    void notifyBytesSent();
    void onPortLost();

    // Clears what the port holds unsent, whoever wrote it.
    void clearOutput();

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    // What the shared port holds unsent, those waiting for the line's silence included: a backlog
    // of the line, not of one device.
    qint64 bytesToWrite() const override;
    // What the system's output queue of the port holds.
    qint64 systemBytesToWrite() const;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    Connection *m_owner;
    SerialPortServer *m_server = nullptr;
    QString m_portName;
    bool m_detached = false;
};

// One opened serial port shared by the devices configured on its name.
class SerialPortServer : public QSerialPort
{
public:
    // Most received bytes kept for the device that holds the line; frames are far shorter.
    static constexpr qint64 maxReadBuffer = 64 * 1024;

    using Clock = std::chrono::steady_clock;
    // The silence that a line keeps before every frame: three and a half characters of 11 bits,
    // fixed at 1.75 ms above 19200 baud, where the character time would be too short for
    // receivers to tell.
    static std::chrono::nanoseconds minimumSilence(int baudRate);
    // Time on the wire of one character of 11 bits (start, 8 data, parity or a second stop bit,
    // stop): the longest a character of an 8-bit line takes.
    static std::chrono::nanoseconds characterTime(int baudRate);

    // Every server that exists, one per port name.
    static QList<SerialPortServer *> &servers();

    // The server of the client's port name, made and configured from the serial-port table when
    // none exists; the client is registered with it.
    static SerialPortServer *instance(SerialPort *client);

    ~SerialPortServer() override;

    QString name() const { return m_name; }
    // The parameters the port runs with (values outside the allowed lists replaced by defaults).
    const SerialPortSettings &lineSettings() const { return m_settings; }

    bool acquire(SerialPort *client);
    void release(SerialPort *client);
    bool isOpenFor(SerialPort *client) const;
    bool openFor(SerialPort *client);
    void closeFor(SerialPort *client);
    bool reopen(SerialPort *client);
    void detach(SerialPort *client);

    // Writes the bytes of the client that holds the line: at once when the line has been silent
    // long enough, else kept and sent when the silence ends. Returns the count taken, or -1.
    // Each write is a whole frame (the protocols write a frame at once): the silence goes
    // before a write, never inside it, and two held frames leave one after the other with the
    // silence between them.
    qint64 transmit(SerialPort *client, const char *data, qint64 len);
    void keepSilent(int ms);
    // Milliseconds until a frame written now could leave: behind the held frames, each with its
    // silence and its time on the wire.
    int sendDelay() const;
    // Bytes kept for the end of a silence.
    qint64 heldBytes() const;
    // Throws away the frames kept for the end of a silence: all of them, or those of one client.
    // Each gets a data line of the event log that says it was not sent, and why (reason, a
    // Latin-1 text). Returns the bytes dropped.
    qint64 dropHeld(const SerialPort *client, const char *reason);
    // The reasons the server itself gives.
    static constexpr const char *lineReleased = "the device gave the line back";
    static constexpr const char *portClosed = "the port was closed";
    static constexpr const char *deviceLeft = "the device left the line";
    static constexpr const char *lineTaken = "another device took the line";
    static constexpr const char *lineCleared = "the line was cleared";
    // The client's bytes have not all been handed to the system: a frame kept for the end of a
    // silence, or the last bytes written still in the port's buffer.
    bool holdsUnsentOf(const SerialPort *client) const;

    // Bytes the system has received on the port and nobody has read yet (the port reads them on
    // its next read notification): heard now, so the silence starts again from here. True when
    // there were any.
    bool noteWaitingInput();

    SerialPort *activeClient() const { return m_active; }
    const QList<SerialPort *> &waiting() const { return m_queue; }
    int registeredCount() const { return m_registered.size(); }
    int openedCount() const { return m_opened.size(); }

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    explicit SerialPortServer(const QString &name);

    // Opens the device file; logs the result (and the table's invalid values it replaced).
    bool openDevice();
    void closeDevice();
    void onReadyRead();
    void onBytesWritten(qint64 count);
    void onErrorOccurred(QSerialPort::SerialPortError error);
    // The device went away under an open port (a USB adapter pulled, a pseudo-terminal's peer
    // gone): close it and tell every device that had it open.
    void onPortGone();
    // Every device that had the port open is told that it is lost.
    void losePort();
    // Wakes the head of the queue when nobody holds the line; runs from the event loop.
    void wakeNext();
    // The earliest moment the first held frame, or a frame written now when none is held, may
    // leave.
    Clock::time_point firstSendableAt() const;
    // The earliest moment a frame written now may leave, behind the held ones.
    Clock::time_point sendableAt() const;
    void armSilenceTimer();
    // Sends the first held frame once its silence has passed; the next one waits for its own.
    void sendHeld();
    // Hands a frame to the system now: the port's write and its flush in one step, so that no
    // pass of the event loop stands between the check of the silence and the device file.
    qint64 handOver(const SerialPort *client, const char *data, qint64 len);

    QString m_name;
    SerialPortSettings m_settings;
    QStringList m_settingsProblems;
    QSet<SerialPort *> m_registered;
    QSet<SerialPort *> m_opened;
    QList<SerialPort *> m_queue;
    SerialPort *m_active = nullptr;
    bool m_goneQueued = false;
    // When the last byte was heard, when the last byte sent is reckoned to have left the port
    // (handed to the system plus its time on the wire behind what was still going out), and the
    // end of a silence asked for.
    Clock::time_point m_heardAt;
    Clock::time_point m_sentEndAt;
    Clock::time_point m_silentUntil;
    // Frames waiting for the line's silence, oldest first, each with the device that wrote it.
    struct HeldFrame
    {
        const SerialPort *client;
        QByteArray bytes;
    };
    QList<HeldFrame> m_held;
    // The device whose bytes the port was last handed.
    const SerialPort *m_writer = nullptr;
    // Bytes a flush handed to the system whose time on the wire is already reckoned, and whose
    // write notification is still to come.
    qint64 m_reckonedUnreported = 0;
    int m_silenceTimerId = 0;
};

class SerialPortConnection : public Connection
{
public:
    // A device writes a request only while it holds the line and then waits for the answer or its
    // time-out, so a healthy line holds a frame or two unsent (a frame is at most 261 bytes, 2.2 s
    // at 1200 baud, the slowest rate). A line that does not drain (a terminal whose other side
    // does not read) would grow the port's buffer without end; this limit is more than nine
    // minutes of sending at 1200 baud.
    static constexpr qint64 lineUnsentLimit = 64 * 1024;

    SerialPortConnection(const QString &portName, QObject *owner);
    ~SerialPortConnection() override;

    SerialPort *port() const { return m_port; }
    QString portName() const { return m_portName; }

    bool isActive() const override;
    bool acquire() override;
    void release() override;
    bool open() override;
    bool reopen() override;
    void close() override;
    void clear() override;
    QString description() const override;
    int frameTimeout() override;
    qint64 unsentLimit() const override;
    void keepSilent(int ms) override;
    int sendDelay() const override;
    int dropHeldFrame(const char *reason) override;
    bool holdsUnsentFrame() const override;

protected:
    qint64 systemUnsentBytes() const override;
    void dropUnsent() override;

private:
    SerialPort *m_port;
    QString m_portName;
    int m_frameTimeout = 0;
};
