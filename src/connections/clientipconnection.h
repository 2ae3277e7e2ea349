#pragma once

// Connections to a device reached as a TCP or UDP peer at a known host and port. Opening starts
// an asynchronous connect guarded by the time-out timer; the socket's notifications move the
// state from Connecting to Connected or back to NotConnected.

#include "connections/ipconnection.h"
#include "core/epolldispatcher.h"

#include <QAbstractSocket>

class ClientIpConnection : public IpConnection, private EpollEventDispatcher::SocketReader
{
public:
    // Most received bytes the socket keeps unread. Frames are far shorter; a peer that streams
    // without end is held back by TCP flow control instead of growing memory.
    static constexpr qint64 maxReadBuffer = 64 * 1024;

    ~ClientIpConnection() override;

    QString host() const { return m_host; }

    bool open() override;
    void close() override;
    void abort() override;
    void clear() override;
    QString description() const override;
    // A connected TCP socket on the epoll dispatcher is read straight from its descriptor when the
    // wait finds it readable; bytes the socket took itself come first.
    int read(char *data, int maxLen) override;

protected:
    ClientIpConnection(const QString &host, quint16 port, int kind, QObject *owner);

    void setSocket(QAbstractSocket *socket);
    QAbstractSocket *socket() const { return m_socket; }

    void onTimeout() override;
    qint64 systemUnsentBytes() const override;
    // A socket read directly is written directly too, while the socket holds nothing unsent:
    // Qt's write copies the bytes into its buffer, switches its write notifier on and off and
    // signals what it wrote, for every request.
    qint64 sendNow(const char *data, int len) override;

private:
    void onConnected();
    void onSocketDisconnected();
    void onSocketStateChanged(QAbstractSocket::SocketState socketState);
    // Cuts the socket off without letting the notifications it emits meanwhile reach the state.
    void resetSocket();
    void socketReadable() override;
    void startDirectReads();
    void stopDirectReads();

    QString m_host;
    QAbstractSocket *m_socket = nullptr;
    bool m_resetting = false;
    // The descriptor read directly, -1 while the socket's own notification serves.
    int m_directFd = -1;
    // Everything the descriptor held was read since it was found readable.
    bool m_drained = true;
    // Bytes a direct read may still take in this notification: a peer that sends without pause
    // would otherwise keep its reader, and every other device with it, from the event loop.
    qint64 m_directBudget = 0;
};

class TcpIpConnection : public ClientIpConnection
{
    Q_OBJECT

public:
    TcpIpConnection(const QString &host, quint16 port, QObject *owner);
};

class UdpIpConnection : public ClientIpConnection
{
    Q_OBJECT

public:
    UdpIpConnection(const QString &host, quint16 port, QObject *owner);
};
