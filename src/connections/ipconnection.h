#pragma once

// Base of the connections that run over an IP socket: it holds the port, the remote port of a
// client or the local port of a listening connection.

#include "connections/connection.h"

class IpConnection : public Connection
{
public:
    quint16 port() const { return m_port; }
    // The protocols give a connection without a port their default port before opening it.
    void setPort(quint16 port) { m_port = port; }

    // Datagrams and TCP segments of one frame arrive close together.
    int frameTimeout() override { return 100; }

protected:
    IpConnection(quint16 port, int kind, QObject *owner) : Connection(kind, owner), m_port(port) {}

private:
    quint16 m_port;
};
