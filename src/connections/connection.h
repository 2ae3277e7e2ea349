#pragma once

// The byte channel between one running device interface and its field device. Concrete classes
// carry the bytes over a serial port, a TCP or UDP client socket or a shared local UDP port; the
// protocol engines see only this interface. Everything runs on the GUI thread; nothing blocks.

#include <QObject>
#include <QString>

class QIODevice;
class QTimerEvent;
class ConnectionOwner;

class Connection : public QObject
{
    Q_OBJECT

public:
    // A fixed underlying type, so any int that reaches setState is a valid value of it.
    enum State : int {
        NotConnected = 0, // closed, lost, or an open attempt failed
        Closing = 1,      // an orderly close waits for the channel to finish
        Connecting = 2,   // a connect is under way
        WaitingRemote = 3, // a shared local port is open, the peer has not been heard yet
        Connected = 4,    // bytes can be exchanged
    };
    Q_ENUM(State)

    // The unsent limit of a socket. This system sends a device at most a few frames of a few
    // hundred bytes ahead of its answers, and a peer that reads takes them as they come, so
    // nothing stays unsent for long; a peer that stops reading leaves everything unsent. Datagram
    // sockets hold nothing back.
    static constexpr qint64 defaultUnsentLimit = 1024 * 1024;

    // Builds the connection for an endpoint text, with owner as owner and QObject parent.
    // Returns null for a text that is not a usable endpoint, with an error line of the event log
    // under the owner's device name and a diagnostic.
    static Connection *create(const QString &endpointText, ConnectionOwner *owner);

    ~Connection() override;

    State state() const { return m_state; }
    int kind() const { return m_kind; }
    int timeout() const { return m_timeout; }
    void setTimeout(int ms) { m_timeout = ms; }
    QIODevice *device() const { return m_device; }
    ConnectionOwner *owner() const { return m_owner; }

    // The connection may use its (possibly shared) medium now.
    virtual bool isActive() const;
    // Asks for the shared medium; true when it is granted now.
    virtual bool acquire();
    // Gives the shared medium back.
    virtual void release();
    // The connection waits for a remote peer instead of calling it.
    virtual bool isServer() const;
    // Starts or completes opening; true when bytes can (or, for a listener, may soon) flow.
    virtual bool open() = 0;
    virtual bool reopen();
    // Orderly close.
    virtual void close() = 0;
    // Immediate close.
    virtual void abort();
    // Drops every received byte not read yet.
    virtual void clear() = 0;
    // Endpoint text for log lines.
    virtual QString description() const = 0;
    // Reads up to maxLen bytes that are available now; logs them as received.
    virtual int read(char *data, int maxLen);
    // Silence that ends a received frame, in ms.
    virtual int frameTimeout() = 0;
    // Most bytes the channel may hold unsent. A peer that makes this system answer without reading
    // the answers (a flood of test frames) fills the system's buffers and then the channel's own,
    // which has no end of its own; no healthy peer leaves more than a few frames unsent.
    virtual qint64 unsentLimit() const;
    // Bytes written but not sent yet: those the channel holds and those the system holds for it.
    qint64 unsentBytes() const;

    // Keeps the medium silent for at least ms milliseconds from now: no frame of any device on the
    // same line leaves before then; bytes written meanwhile wait and leave when the silence ends.
    // A channel without a shared line (TCP, UDP) ignores it.
    virtual void keepSilent(int ms);
    // Milliseconds that bytes written now would wait for the line's silence before they leave; 0
    // when they would leave at once. Asked just before writing a request, it is what a response
    // time-out counted from the write must add, or the wait eats it.
    virtual int sendDelay() const;
    // Drops the frames this connection wrote that the medium still holds back for the line's
    // silence (a repetition whose request was answered meanwhile must not leave after all), each
    // with a data line of the event log that says it was not sent and why (reason, a Latin-1
    // text); returns the bytes dropped. A channel that holds nothing back returns 0.
    virtual int dropHeldFrame(const char *reason);
    // A frame this connection wrote has not reached the system yet: it waits for the line's
    // silence, or in the port's own buffer. Nothing written then can have been answered. Such a
    // frame's leaving is told to the owner (ConnectionOwner::onBytesSent), a pass of the event
    // loop after the bytes went out. False where bytes go out with the write.
    virtual bool holdsUnsentFrame() const;

    // Writes len bytes and logs as sent the bytes that the channel accepted. Returns their count,
    // or -1 when the channel refused the write: nothing is logged as sent then, the refusal is a
    // connection line of the event log with the reason. A write that would take the unsent bytes
    // past unsentLimit is refused too: the link is then closed as failed from the event loop, with
    // an error line of the event log, and its owner opens it again by its ordinary rules.
    int write(const char *data, int len);

    // Name of the owner's device; empty without owner.
    QString deviceName() const;

signals:
    void stateChanged(Connection::State old_state, Connection::State new_state);
    void notConnected();
    void dataReadyRead();
    void canActive();

public slots:
    void onReadyRead();
    void onNotConnected();
    void onDisconnected();
    void onCanActive();
    // Bytes written through this connection went out now (see ConnectionOwner::onBytesSent).
    void onBytesSent();

protected:
    Connection(int kind, QObject *owner);

    // Called when the time-out timer fires; the timer is already stopped.
    virtual void onTimeout();
    // Bytes the system holds for the channel and has not sent (a TCP socket's queue, a serial
    // port's output queue); 0 where the system keeps nothing back.
    virtual qint64 systemUnsentBytes() const;
    // Throws away what the channel holds unsent, before a link that its peer stopped reading is
    // closed. An aborted socket drops its bytes by itself; a shared line keeps them for the others.
    virtual void dropUnsent();
    // Hands the bytes to the channel and sends them now: the count taken, or -1 with errno set.
    // The device's write, and a socket's flush (it would otherwise hold the bytes until its write
    // notifier fires on the next pass of the event loop).
    virtual qint64 sendNow(const char *data, int len);

    void setState(State newState);
    void setDevice(QIODevice *device) { m_device = device; }
    void startTimeoutTimer();
    void stopTimeoutTimer();

    void timerEvent(QTimerEvent *event) override;

private:
    // A write of len bytes would take the unsent bytes past the limit.
    bool exceedsUnsentLimit(int len);
    // The peer stopped reading: from here on every write is refused until the link is closed.
    void refuseOverfull();
    void closeOverfull();

    ConnectionOwner *m_owner = nullptr;
    QIODevice *m_device = nullptr;
    int m_kind;
    State m_state = NotConnected;
    int m_timeout = 1000;
    int m_timerId = 0;
    // A write was refused for the unsent limit; the close is on its way.
    bool m_overfull = false;
    // The system's unsent bytes when last asked, and what was written since: together at least
    // what the system holds now, so that the system is asked only when they near the limit.
    qint64 m_systemUnsent = 0;
    qint64 m_writtenSinceAsked = 0;
};
