#pragma once

// Base of the byte-level protocol engines (Modbus framings, IEC 60870-5 lower layers): transmit
// and receive buffers, the device's connection, one response timer and the last error.

#include <QList>
#include <QObject>
#include <QString>

class Connection;
class QTimerEvent;

// The protocol of a device as stored with it.
enum ProtocolKind : int {
    KindModbusRtu = 0,
    KindModbusTcp = 1,
    KindIec101 = 2,
    KindIec104 = 3,
};

class Protocol : public QObject
{
    Q_OBJECT

public:
    enum { TransmitBufferSize = 366, ReceiveBufferSize = 1024 };
    enum Error { NoError = 0, TimeoutError = 1, ChecksumError = 2, FormatError = 3 };

    Protocol(Connection *connection, QObject *parent);
    ~Protocol() override;

    virtual ProtocolKind protocolKind() const = 0;

    Connection *connection() const { return m_connection; }

    int timeout() const { return m_timeout; }
    void setTimeout(int ms) { m_timeout = ms; }
    int attempts() const { return m_attempts; }
    void setAttempts(int attempts) { m_attempts = attempts; }
    QString logName() const { return m_logName; }
    void setLogName(const QString &name) { m_logName = name; }
    int lastError() const { return m_lastError; }

    // Starts the one-shot response timer of ms unless it runs already; returns its id.
    int startResponseTimer(int ms);
    void stopResponseTimer();
    bool isResponseTimerActive() const { return m_responseTimerId != 0; }

    // Records the error, writes the device log line and hands the code to onError.
    void setError(int code);

    // Index of the name equal to text (case-sensitive), -1 when none.
    static int kindFromName(const QString &text);
    // Name of a kind; "Uncknown" for any value outside the table.
    static QString kindName(int kind);
    // The name translated in the context "Protocol"; "Uncknown" outside the table.
    static QString kindText(int kind);
    // Kinds usable on a serial line and on an IP medium.
    static QList<int> serialKinds(bool withIec);
    static QList<int> ipKinds(bool withIec);

    // A precise single timer on object; returns its id.
    static int startPreciseTimer(QObject *object, int ms);
    // Kills the timer whose id is held in timerId, when one runs, and sets timerId to 0.
    static void stopTimer(QObject *object, int &timerId);

protected:
    // Runs when the response timer fired; the timer is already gone.
    virtual void onTimeout();
    virtual void onError(int code) = 0;

    // Writes the first length bytes of the transmit buffer to the connection. Returns the count
    // the connection took, or -1 when it refused (no connection, channel closed, length invalid).
    int send(int length);
    // Reads what the connection holds into the receive buffer at offset, at most maxLength bytes
    // and never past the buffer's end; returns the count read.
    int receive(int offset, int maxLength);

    void timerEvent(QTimerEvent *event) override;

    char m_transmitBuffer[TransmitBufferSize] = {};
    char m_receiveBuffer[ReceiveBufferSize] = {};
    Connection *m_connection;

private:
    int m_timeout = 250;
    int m_attempts = 2;
    QString m_logName;
    int m_responseTimerId = 0;
    int m_lastError = NoError;
};
