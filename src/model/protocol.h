#pragma once

// Base of the byte-level protocol engines (Modbus framings, IEC 60870-5 lower layers): transmit
// and receive buffers, the device's connection, one response timer and the last error.

#include <QElapsedTimer>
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

// Whether a stored protocol number names one of the kinds above.
constexpr bool isKnownProtocolKind(int kind)
{
    return kind >= KindModbusRtu && kind <= KindIec104;
}

class Protocol : public QObject
{
    Q_OBJECT

public:
    enum { TransmitBufferSize = 366, ReceiveBufferSize = 1024 };
    // Codes of the protocol errors. TransactionError: a reply carries the transaction of another
    // request, which a master may meet as a late reply to an earlier attempt.
    enum ErrorCode { NoError = 0, TimeoutError = 1, ChecksumError = 2, FormatError = 3, TransactionError = 4 };

    // A protocol error as it travels from an engine to its owner and to the device log: the code
    // the owner acts on, and the text the log writes. The codes 1 to 3 write the device log's
    // texts of their codes; TransactionError has a text of its own.
    class Error
    {
    public:
        constexpr Error() = default;
        constexpr Error(ErrorCode code) : Error(int(code)) {}
        // An error of any code; text, when given, is written instead of the code's text.
        constexpr explicit Error(int code, const char *text = nullptr)
            : m_code(code), m_text(text || code != TransactionError ? text : transactionText)
        {
        }

        constexpr int code() const { return m_code; }
        constexpr bool isError() const { return m_code != NoError; }
        // Latin-1 text that the log writes instead of its code's text; null when none.
        constexpr const char *ownText() const { return m_text; }
        // The text the device log writes for it.
        QString text() const;

        constexpr bool operator==(const Error &other) const { return m_code == other.m_code; }

    private:
        static constexpr const char *transactionText = "invalid transaction id";

        int m_code = NoError;
        const char *m_text = nullptr;
    };

    Protocol(Connection *connection, QObject *parent);
    ~Protocol() override;

    virtual ProtocolKind protocolKind() const = 0;

    Connection *connection() const { return m_connection; }

    int timeout() const { return m_timeout; }
    void setTimeout(int ms) { m_timeout = ms; }
    int attempts() const { return m_attempts; }
    void setAttempts(int attempts) { m_attempts = attempts; }
    const QString &logName() const { return m_logName; }
    void setLogName(const QString &name) { m_logName = name; }
    Error lastError() const { return m_lastError; }

    // Starts the one-shot response timer of ms unless it runs already; returns its id. While the
    // line holds the latest sending, never past that sending's deadline: a frame gap that bytes
    // of a late answer start again and again would otherwise put the deadline off.
    int startResponseTimer(int ms);
    void stopResponseTimer();
    bool isResponseTimerActive() const { return m_responseTimerId != 0; }

    // Records the error, writes the device log line and hands the error to onError.
    void setError(const Error &error);

    // The connection reports that the bytes of the last request's latest sending, which it held,
    // left now (a connection that held them tells its owner, which passes it on). Records the
    // leaving: from here on an answer to it may come, and the engine starts its response time
    // afresh (onRequestLeft). True when this was that sending's leaving; false when no sending
    // waited for it (none was held, or it left before, or it was withdrawn) or the sending is
    // still held.
    bool recordSendingLeft();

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
    virtual void onError(const Error &error) = 0;

    // Writes the first length bytes of the transmit buffer to the connection. Returns the count
    // the connection took, or -1 when it refused (no connection, channel closed, length invalid).
    int send(int length);
    // Writes a request of length bytes from the transmit buffer (nothing for 0 or less) and starts
    // the response timer. The peer's time to answer counts from the request's leaving: on a
    // connection that holds the frame back, the timer starts again then (recordSendingLeft).
    // Until then the request has a deadline: the time-out plus the wait for the line's silence
    // that the medium predicts at the write, counted from the write. Nothing that arrives moves
    // it; a sending still held when it passes is withdrawn (withdrawHeldSending) and counts as
    // unanswered. Returns what send returned (-1 when nothing was written).
    int writeRequest(int length);
    // What is left of the last request's response time (its deadline while it is held); all of
    // it before a request was sent.
    int responseTimeLeft() const;
    // How long the medium was expected to hold the last request for the line's silence when it
    // was written; 0 once it has left.
    int requestDelay() const { return m_requestDelay; }
    // When the last request was written, or left once that is known; invalid before the first and
    // after forgetRequest.
    const QElapsedTimer &requestSentAt() const { return m_requestSentAt; }
    // Records a leaving of the latest sending that the connection shows but has not reported yet
    // (as recordSendingLeft does, which starts the response time afresh), then answers whether a
    // sending of the request since forgetRequest has left the connection. Bytes that arrive before
    // are no answer to it: an earlier answer sent twice, an echo, noise.
    bool updateRequestLeft();
    // The latest sending was written and the connection still holds it (as last recorded).
    bool isSendingHeld() const { return m_sendingHeld; }
    // Withdraws the latest sending while the connection still holds it, so that it never leaves
    // late; the connection writes its line with the reason. Returns the bytes withdrawn (0 when
    // nothing was held). Either way the latest sending is no longer awaited to leave.
    int withdrawHeldSending(const char *reason);
    // Why the hold of the latest sending ends other than by its leaving: its deadline passed, a
    // repetition goes in its place, or its request ended (answered, or given up or dropped).
    enum class HoldEnd { Deadline, SentAgain, Answered, GivenUp };
    // The reason that the lines of a sending withdrawn unsent give.
    static const char *holdEndText(HoldEnd why);
    // The latest sending is held no longer: withdrawn when the line still holds it, with the
    // engine's line (onSendingWithdrawn) and the reason; the stale bytes dropped meanwhile are
    // told (reportStale).
    void endHold(HoldEnd why);
    // Writes the engine's line for its latest sending, withdrawn unsent for reason.
    virtual void onSendingWithdrawn(const QString &reason);
    // Writes one line for what was dropped as stale since the last one, and counts afresh.
    virtual void reportStale();
    // A new request begins: nothing of it was sent.
    void forgetRequest()
    {
        m_requestSentAt.invalidate();
        m_requestLeft = false;
        m_sendingHeld = false;
    }
    // Runs when a sending left (recordSendingLeft); first: no earlier sending of this request had.
    virtual void onRequestLeft(bool first);
    // The response time of a sending that left now: the whole time-out from here, or, when part
    // of a frame is held (a late answer to an earlier sending still coming), the frame gap that
    // runs; that one starts again should it have run out as the sending left, so that a request
    // never waits without a timer.
    void timeAnswerFromLeaving(bool partOfFrameHeld);
    // The silence that ends a received frame on the connection.
    int frameGap() const;
    // Starts the response timer afresh for ms, whether it ran or not.
    void restartResponseTimer(int ms);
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
    Error m_lastError;
    QElapsedTimer m_requestSentAt;
    // How long the last request is expected to wait for the line's silence before it leaves.
    int m_requestDelay = 0;
    // A sending of the request has left; the latest sending waits for the report of its leaving.
    bool m_requestLeft = false;
    bool m_sendingHeld = false;
};
