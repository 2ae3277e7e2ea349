#pragma once

// Devices that call in over UDP send to one local port of this system, shared by several devices
// and told apart by the UDP port their datagrams come from (the device's client port). Each local
// port is bound once, in a UdpServer; every listening device has a ServerUdpIpConnection whose byte
// device, a UdpServerSocket, receives the datagrams of its client port and answers the address its
// device last sent from.

#include "connections/ipconnection.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QIODevice>
#include <QList>
#include <QObject>

class QUdpSocket;
class UdpServer;

class UdpServerSocket : public QIODevice
{
public:
    // Most received bytes kept unread for one device; a peer that floods the port loses datagrams
    // instead of growing memory.
    static constexpr int maxBuffer = 64 * 1024;

    // A port that this device is the first to open reports its dropped datagrams once per
    // dropReportPeriodMs (UdpServer).
    UdpServerSocket(quint16 clientPort, Connection *owner, int dropReportPeriodMs);
    ~UdpServerSocket() override;

    bool open(QIODevice::OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;

    // A datagram of this device's client port.
    void appendDatagram(const char *data, int size);
    // The peer was heard from this address.
    void setRemoteAddress(const QHostAddress &address);

    QString peerAddress() const { return m_peerAddress; }
    QHostAddress peerHostAddress() const { return m_peer; }
    quint16 clientPort() const { return m_clientPort; }
    quint16 localPort() const;
    UdpServer *server() const { return m_server; }
    // The connection whose device this is; null once detached.
    Connection *owner() const { return m_owner; }
    // Drops every byte not read yet.
    void clearBuffer() { m_buffer.clear(); }
    // Cuts the device off from its owner, which is being destroyed, and from the port.
    void detach();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    QByteArray m_buffer;
    QString m_peerAddress;
    QHostAddress m_peer;
    Connection *m_owner;
    UdpServer *m_server = nullptr;
    quint16 m_clientPort;
    int m_dropReportPeriodMs;
};

// One bound local UDP port shared by the listening devices on it.
class UdpServer : public QObject
{
    Q_OBJECT

public:
    // Most datagrams taken per receive notification. A port flooded faster than it is read would
    // otherwise hold the event loop, and with it every other device, the timers and the signals
    // that end the program; the rest waits for the next pass of the loop.
    static constexpr int maxDatagramsPerPass = 64;
    // Datagrams dropped because their device did not read are counted and written to the event
    // log at most once per period per port: a flood drops them by the hundred thousand a second,
    // and a line for each would fill the disk. The program's period; a test that builds its own
    // connections may give them a shorter one.
    static constexpr int defaultDropReportPeriodMs = 1000;

    // Every bound server, one per local port.
    static QList<UdpServer *> &servers();
    // The server of the port, made (with the drop report period given) and bound when none
    // exists; null when the port cannot be bound. The socket is attached to it.
    static UdpServer *instance(quint16 port, UdpServerSocket *socket,
                               int dropReportPeriodMs = defaultDropReportPeriodMs);

    int dropReportPeriod() const { return m_dropReportPeriodMs; }

    ~UdpServer() override;

    quint16 port() const { return m_port; }
    bool bind();
    bool isBound() const;
    void unbind();
    // Datagrams wait in the bound socket.
    bool hasPendingDatagrams() const;
    // One datagram to the address and port; -1 when not bound.
    qint64 send(const QHostAddress &address, quint16 port, const char *data, qint64 size);
    void removeSocket(UdpServerSocket *socket);
    const QList<UdpServerSocket *> &sockets() const { return m_sockets; }
    // A datagram for the socket's device was dropped: its receive buffer is full.
    void noteDroppedDatagram(UdpServerSocket *socket);

    // The text of a sender address: an IPv4 sender (also one seen through the dual-stack socket
    // as ::ffff:a.b.c.d) in dotted form, an IPv6 sender in its own form.
    static QHostAddress senderAddress(const QHostAddress &address);

public slots:
    void receiveDatagrams();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    UdpServer(quint16 port, int dropReportPeriodMs);

    // Writes the drops counted since the last such line, if any.
    void reportDrops();

    struct Drops
    {
        const UdpServerSocket *socket; // null once the device has left the port
        QString name;
        QString endpoint;
        qint64 count;
    };

    QUdpSocket *m_socket;
    quint16 m_port;
    const int m_dropReportPeriodMs;
    QList<UdpServerSocket *> m_sockets;
    QList<Drops> m_drops;
    // Since the last line about dropped datagrams; invalid before the first.
    QElapsedTimer m_dropsReported;
    int m_dropReportTimerId = 0;
};

class ServerUdpIpConnection : public IpConnection
{
public:
    // The drop report period is that of the port when this connection is the first to open it
    // (UdpServer).
    ServerUdpIpConnection(quint16 localPort, quint16 clientPort, QObject *owner,
                          int dropReportPeriodMs = UdpServer::defaultDropReportPeriodMs);
    ~ServerUdpIpConnection() override;

    bool isServer() const override { return true; }
    bool open() override;
    // Closes and opens again, keeping the peer's address: a peer that missed a reply is still
    // there and is asked again at once, as a client connection's peer is.
    bool reopen() override;
    void close() override;
    void clear() override;
    QString description() const override;

    void onRemoteConnected();
    quint16 clientPort() const;
    // The peer's address text (dotted IPv4 or IPv6); empty before the first datagram.
    QString remoteAddress() const;
    UdpServerSocket *socket() const { return m_socket; }

private:
    UdpServerSocket *m_socket;
};
