#pragma once

// Connections to a device reached as a TCP or UDP peer at a known host and port. Opening starts
// an asynchronous connect guarded by the time-out timer; the socket's notifications move the
// state from Connecting to Connected or back to NotConnected.

#include "connections/ipconnection.h"

#include <QAbstractSocket>

class ClientIpConnection : public IpConnection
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

protected:
    ClientIpConnection(const QString &host, quint16 port, int kind, QObject *owner);

    void setSocket(QAbstractSocket *socket);
    QAbstractSocket *socket() const { return m_socket; }

    void onTimeout() override;
    qint64 systemUnsentBytes() const override;

private:
    void onConnected();
    void onSocketDisconnected();
    void onSocketStateChanged(QAbstractSocket::SocketState socketState);
    // Cuts the socket off without letting the notifications it emits meanwhile reach the state.
    void resetSocket();

    QString m_host;
    QAbstractSocket *m_socket = nullptr;
    bool m_resetting = false;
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
