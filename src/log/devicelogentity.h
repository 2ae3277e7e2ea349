#pragma once

// The category of what happens on the wire and to the devices: connections opened, connected,
// waiting for and losing their peer, shared serial and UDP ports, raw bytes, protocol errors and
// device state changes. Every message tests the category and writes one stamped line.

#include "log/logentity.h"

#include <QList>
#include <QtGlobal>

class DeviceLogEntity : public LogEntity
{
public:
    enum Kind { Connect = 1, Error = 2, Data = 4, State = 8 };

    static constexpr int initialMask = Error;

    explicit DeviceLogEntity(Log *owner);

    void applyMask(const sets::Log &settings) override;
    void saveMask(sets::Log &settings) const override;

    int kindCount() const override;
    QString kindIcon(int kindFlag) const override;
    QString kindText(int kindFlag) const override;

    // Texts of the device states, the connection states and the protocol error codes.
    static QString deviceStateName(int state);
    static QString connectionStateName(int state);
    static QString protocolErrorText(int code);

    // Connect: name is the device whose connection it is, endpoint the connection's endpoint text.
    void connecting(const QString &name, const QString &endpoint) const;
    void waitingRemote(const QString &name, const QString &endpoint) const;
    void connected(const QString &name, const QString &endpoint) const;
    void endWaitingRemote(const QString &name, const QString &endpoint) const;
    void disconnected(const QString &name, const QString &endpoint) const;
    void notConnected(const QString &name, const QString &endpoint) const;
    // Connect: the channel refused bytes to send (a datagram the peer's host refused, a channel
    // that is closed); errorText is the system's reason.
    void writeFailed(const QString &name, const QString &endpoint, const QString &errorText) const;
    // Error: the peer did not take what it was sent, so more than limit bytes would have waited
    // unsent and the link was closed.
    void unsentOverflow(const QString &name, const QString &endpoint, qint64 limit) const;
    // Connect: a shared serial port.
    void opened(const QString &portName) const;
    void notOpened(const QString &portName, const QString &errorText) const;
    void closed(const QString &portName) const;
    // Connect: a shared local UDP port.
    void udpBound(quint16 port) const;
    void udpBindFailed(quint16 port, const QString &errorText) const;
    void udpUnbound(quint16 port) const;
    // Error: datagrams of a shared local UDP port dropped since the last such line because their
    // devices did not read (their receive buffers were full); one line for all devices of the port.
    struct DroppedDatagrams
    {
        QString name;     // the device
        QString endpoint; // its connection's endpoint text
        qint64 count;
    };
    void udpDatagramsDropped(quint16 port, const QList<DroppedDatagrams> &drops) const;
    // The device's endpoint text cannot be used, so the device has no connection: a notice, written
    // to the event log and the diagnostic output whatever the log settings.
    void endpointRefused(const QString &name, const QString &endpointText) const;
    // Error: a protocol error of a device; codes 1 timeout, 2 checksum, 3 format, others unknown.
    void error(const QString &name, int code) const;
    // The same line with the error's own text (Latin-1) in place of its code's, when it has one.
    void error(const QString &name, int code, const char *text) const;
    // Data: bytes sent to and received from a device.
    void dataSent(const QString &name, const char *data, int length) const;
    void dataReceived(const QString &name, const char *data, int length) const;
    // Data: a datagram of a shared UDP port that no connection claims.
    void datagramReceived(const QString &sender, const QString &receiver, const char *data,
                          int length) const;
    // State: a device's run state (0-3) and connection state (0-5) after a change.
    void stateChanged(const QString &name, int deviceState, int connectionState) const;
};
