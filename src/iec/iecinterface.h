#pragma once

// The running IEC 60870-5-101/104 side of one device. It owns the protocol stack, configures it
// from the device, drives it from its poll timer, turns tag writes and command tags into command
// ASDUs, hands decoded values to the device and maps link events onto the device's states. After
// every link activation it sends a station interrogation, and it keeps the device's clock in step.

#include "iec/applayer.h"
#include "iec/timing.h"
#include "model/deviceinterface.h"
#include "model/iecdevicesettings.h"

#include <QElapsedTimer>

class HardDevice;
class Tag;

class IecInterface : public DeviceInterface, public iec60870_5_10x::AppLayerOwner
{
    Q_OBJECT

public:
    // The poll interval and the interrogation delay are the timing's (iec/timing.h).
    enum {
        TrafficWindowMs = 3000,
        // A device that refused or did not answer a clock synchronisation is asked again this much
        // later, not at every poll step.
        ClockSyncRetryMs = 60000,
    };

    // The waits are those of timing; the poll steps and the link's pacing run on clock.
    explicit IecInterface(HardDevice *device, const iec60870_5_10x::Timing &timing = iec60870_5_10x::Timing(),
                          const Clock &clock = Clock::steady());
    ~IecInterface() override;

    // False when the device cannot run: its common address does not fit the configured field,
    // or no lower layer serves its connection.
    bool isUsable() const { return m_usable; }
    iec60870_5_10x::AppLayer *appLayer() const { return m_app; }
    const iec60870_5_10x::DeviceSettings &settings() const { return m_settings; }

    int timeout() const override;
    void setTimeout(int ms) override;
    void writeTag(Tag *tag, const VARIANT &value) override;
    void executeCommand(int command, const VARIANT &value) override;
    void startPolling() override;
    void stopPolling() override;
    void onReadyRead() override;
    void onBytesSent() override;
    void onNotConnected(bool failed) override;
    void onConnectionStateChanged(int oldState, int newState) override;
    void poll() override;
    void testPoll() override;

    // Reports of the application layer.
    QString deviceName() const override;
    void valuesReceived(const QList<InformationObject> &objects) override;
    void writeFinished(int ioa, bool failed, QObject *tag) override;
    void readFinished(int ioa, bool failed, QObject *tag) override;
    void interrogationFinished(int qoi, bool failed, bool answered) override;
    void clockSyncFinished(bool failed) override;
    void testFinished(bool failed) override;
    void resetFinished(bool failed) override;
    void linkStateChanged(bool active) override;
    void linkError(int code) override;
    void linkLost() override;
    void linkStopped() override;
    void requestRefused() override;
    void releaseLine() override;
    void stationInitialised() override;

    void checkClockSync();

private:
    // A write that is not sent: logged with its value, and the tag keeps what it shows.
    void refuseWrite(Tag *tag, const VARIANT &value, const QString &reason);
    // Data transfer runs: the 101 station acknowledged the reset of its link, or the 104 station
    // confirmed STARTDT (or started it on a shared port).
    bool isLinkUp() const;

    const iec60870_5_10x::Timing m_timing;
    iec60870_5_10x::DeviceSettings m_settings;
    iec60870_5_10x::AppLayer *m_app = nullptr;
    QElapsedTimer m_interrogationDelay;
    QElapsedTimer m_clockSyncFailed;
    bool m_clockSyncPending = false;
    // A step at once is on its way (see releaseLine).
    bool m_fastStepQueued = false;
    bool m_usable = false;
};

// The IEC interface of a device, as DeviceInterface::create builds it (the program's waits, the
// steady clock); null (with a log line) for a device that cannot be addressed or served.
IecInterface *createIecInterface(HardDevice *device, const iec60870_5_10x::Timing &timing = iec60870_5_10x::Timing(),
                                 const Clock &clock = Clock::steady());
// Registers the IEC interface as the maker of protocol kinds 2 and 3.
void registerIecInterface();
