#pragma once

// The running protocol side of one device. Its connection calls these operations to report
// received bytes, lost or failed connections and state changes, and to wake a device that waited
// for a shared medium.

#include <QObject>
#include <QString>

class DeviceInterface : public QObject
{
public:
    explicit DeviceInterface(QObject *parent = nullptr) : QObject(parent) {}
    ~DeviceInterface() override = default;

    // Name of the device this interface runs; the connection writes it into its log lines.
    virtual QString deviceName() const { return QString(); }

    // Runs one poll step at once, so a device that was refused a shared medium polls as soon as
    // the medium is free.
    void triggerPoll() { pollStep(); }

    virtual void pollStep() = 0;
    // The connection holds bytes that were not read yet.
    virtual void onReadyRead() = 0;
    // The connection could not be opened or was lost.
    virtual void onNotConnected(bool failed) = 0;
    // Old and new Connection::State.
    virtual void onConnectionStateChanged(int oldState, int newState) = 0;
};
