#pragma once

// A polled field device: a device with its connection text, protocol kind, network address,
// time-outs, error count, the optional "not-connect" tag and its run and connection states.
// Starting and stopping go through virtual hooks that create and delete the running protocol side.

#include "model/device.h"
#include "platform/com.h"

#include <QDateTime>
#include <QJsonObject>

class HardDevice : public Device
{
    Q_OBJECT

public:
    enum State { None = 0, Good = 1, Bad = 2, BadNoConnect = 3 };
    Q_ENUM(State)
    enum ConnState {
        Disconnected = 0,
        Disconnecting = 1,
        Connecting = 2,
        WaitRemoteConnection = 3,
        Connected = 4,
        Transaction = 5,
    };
    Q_ENUM(ConnState)

    static constexpr int defaultWriteAddressOffset = 32768;

    explicit HardDevice(QObject *parent = nullptr);
    ~HardDevice() override;

    bool fromJson(const QJsonObject &object, Multiplicity *out) override;
    void jsonKeys(JsonKeys &keys) const override;
    int tagCount() const override;
    QList<Tag *> tags() const override;
    void updateItemIds() override;

    virtual int userType() const = 0;

    // Copies the device into another one (what a counted copy takes); a copy starts stopped.
    void copyTo(HardDevice *target) const;

    // Running. start and startTest do nothing while the device runs.
    void start();
    void startTest(int timeoutMs);
    void startTestMode(int timeoutMs);
    // Stops 500 ms later, so the protocol side finishes the event in progress first.
    void stopLater();
    bool isRunning() const { return m_running; }
    void setTestResult(bool ok);

    // Forwarded to the running protocol side; dropped while the device is stopped.
    void writeTag(Tag *tag, const VARIANT &value);
    void executeCommand(int command, const VARIANT &value);

    void setUseNotConnectTag(bool use);
    Tag *notConnectTag() const { return m_notConnectTag; }

    void setState(int state);
    void setConnectionState(int connectionState);
    void setStates(int state, int connectionState);
    State state() const { return m_state; }
    ConnState connectionState() const { return m_connectionState; }

    void setClockSynchronised();
    const QDateTime &lastClockSynchronisation() const { return m_lastClockSynch; }

    QString typeName() const;
    static HardDevice *create(int typeId);
    static HardDevice *createByTypeName(const QString &name);

    const QString &connectionText() const { return m_connection; }
    void setConnectionText(const QString &text) { m_connection = text; }
    int protocol() const { return m_protocol; }
    void setProtocol(int kind) { m_protocol = kind; }
    int networkAddress() const { return m_networkAddress; }
    void setNetworkAddress(int address) { m_networkAddress = address; }
    int timeout() const { return m_timeout; }
    void setTimeout(int ms) { m_timeout = ms; }
    int errorCount() const { return m_errorCount; }
    void setErrorCount(int count) { m_errorCount = count; }
    quint16 clientPort() const { return m_clientPort; }
    void setClientPort(quint16 port) { m_clientPort = port; }
    int notConnectDelay() const { return m_notConnectDelay; }
    void setNotConnectDelay(int ms) { m_notConnectDelay = ms; }
    bool testById() const { return m_testById; }
    void setTestById(bool on) { m_testById = on; }
    int testTimeout() const { return m_testTimeout; }
    bool isTesting() const { return m_testing; }
    bool testResult() const { return m_testResult; }
    bool isTestMode() const { return m_testMode; }

    // The device's IEC parameter object as stored ("iec-60870-5-101_4"); kept whole so that
    // nothing of it is lost until the IEC settings record takes its place.
    bool hasIecSettings() const { return m_hasIec; }
    const QJsonObject &iecSettingsObject() const { return m_iecObject; }
    void setIecSettingsObject(const QJsonObject &object);
    void clearIecSettings();
    int iecWriteAddressOffset() const;

signals:
    void stateChanged(HardDevice::State state, HardDevice::ConnState connection_state);
    void testCompleate(bool ok);
    void setTagEnablesFromDeviceCompleate(bool ok);

public slots:
    void stopNow();

protected:
    // Creates and starts the protocol side; false when none could be made. The base has no
    // protocol side and counts the device as running.
    virtual bool startInterface();
    // Stops and deletes the protocol side.
    virtual void stopInterface();
    // Hands a write or a command to the running protocol side.
    virtual void interfaceWriteTag(Tag *tag, const VARIANT &value);
    virtual void interfaceExecuteCommand(int command, const VARIANT &value);

private:
    void beginRun();

    QString m_connection;
    QDateTime m_lastClockSynch;
    QJsonObject m_iecObject;
    Tag *m_notConnectTag = nullptr;
    State m_state = None;
    ConnState m_connectionState = Disconnected;
    int m_testTimeout = 0;
    int m_timeout = 1000;
    int m_errorCount = 1;
    int m_protocol = 0;
    int m_networkAddress = 1;
    int m_notConnectDelay = 0;
    quint16 m_clientPort = 0;
    bool m_testById = true;
    bool m_testing = false;
    bool m_testResult = false;
    bool m_testMode = false;
    bool m_hasIec = false;
    bool m_running = false;
};

// The concrete device: a polled device of a type registered with the device factory.
class UserDevice : public HardDevice
{
    Q_OBJECT

public:
    UserDevice(int typeId, QObject *parent = nullptr);

    Node *clone(Node *into) const override;
    int userType() const override { return m_typeId; }

private:
    int m_typeId;
};
