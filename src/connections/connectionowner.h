#pragma once

// What a connection expects of the one that owns it: a name for its log lines, the port a
// listening UDP connection tells its peer by, and the callbacks through which it reports received
// bytes, lost or failed connections, state changes and a shared medium that became free. A running
// device interface implements it; a connection without owner emits its own signals instead.

#include <QObject>
#include <QString>

class ConnectionOwner : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Name of the device the connection serves; it goes into the connection's log lines.
    virtual QString deviceName() const = 0;
    // The port the datagrams of a listening UDP connection's peer come from; 0 for any.
    virtual quint16 clientPort() const = 0;

    // The connection holds bytes that were not read yet.
    virtual void onReadyRead() = 0;
    // The connection could not be opened or was lost.
    virtual void onNotConnected(bool failed) = 0;
    // Old and new Connection::State.
    virtual void onConnectionStateChanged(int oldState, int newState) = 0;
    // The shared medium the owner waited for is free: poll now.
    virtual void triggerPoll() = 0;
    // Bytes the owner wrote went out now. A serial line holds a frame until the line has been
    // silent long enough, so this may come later than the write.
    virtual void onBytesSent() {}
};
