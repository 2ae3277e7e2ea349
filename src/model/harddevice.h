#pragma once

// A polled field device: a device with its connection text, protocol kind, network address,
// time-outs, error count, the optional "not-connect" tag and its run and connection states. While
// it runs it owns one DeviceInterface, the protocol side that drives its states.

#include "model/device.h"
#include "model/iecdevicesettings.h"
#include "platform/com.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>

#include <atomic>
#include <memory>

class DeviceInterface;
class HardDevice;
class QTimerEvent;

// The delay timer of the not-connect state: one shot of the device's not-connect delay. It has no
// QObject parent; the device disposes of it whenever it stops using it and when it is destroyed.
class HardDeviceTimer : public QObject
{
public:
    HardDeviceTimer(HardDevice *device, int interval);
    ~HardDeviceTimer() override;

    // Starts a coarse timer of the interval unless one runs.
    void start();
    void stop();
    bool isActive() const { return m_timerId != 0; }
    int interval() const { return m_interval; }
    // Stops the timer for good and forgets the device; the timer is deleted at once, or later when
    // it is inside its own expiry.
    void dispose();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    HardDevice *m_device;
    int m_interval;
    int m_timerId = 0;
    bool m_firing = false;
};

class HardDevice : public Device
{
    Q_OBJECT

public:
    // Fixed underlying types: the protocol interfaces hand in plain ints.
    enum State : int { None = 0, Good = 1, Bad = 2, BadNoConnect = 3 };
    Q_ENUM(State)
    enum ConnState : int {
        Disconnected = 0,
        Disconnecting = 1,
        Connecting = 2,
        WaitRemoteConnection = 3,
        Connected = 4,
        Transaction = 5,
    };
    Q_ENUM(ConnState)

    static constexpr int defaultWriteAddressOffset = 32768;
    static constexpr int defaultGroupCount = 8;
    static constexpr int defaultClockSynchPeriod = 168;
    // Smallest usable response time-out and attempt count; smaller settings are raised to them.
    static constexpr int minTimeout = 1;
    static constexpr int minErrorCount = 1;
    // The deferred stop.
    static constexpr int stopDelayMs = 500;

    explicit HardDevice(QObject *parent = nullptr);
    ~HardDevice() override;

    bool fromJson(const QJsonObject &object, Multiplicity *out) override;
    bool knowsJsonKey(const QString &key) const override;
    void jsonKeys(JsonKeys &keys) const override;
    int tagCount() const override;
    QList<Tag *> tags() const override;
    void updateItemIds() override;

    virtual int userType() const = 0;
    // Rebuilds the tags from the type's description; keepSettings keeps the connection, protocol
    // and IEC settings the device has.
    virtual void reload(bool keepSettings);
    // Protocols 2 and 3 keep only the tags with IEC addresses (and the command tags); then
    // setTagEnablesFromDeviceCompleate.
    virtual void setTagEnablesFromDevice();
    // Removes, modifies and adds elements as an update file says; false when it does not apply.
    virtual bool applyUpdate(const QString &path);

    // Copies the device into another one (what a counted copy takes); a copy starts stopped.
    void copyTo(HardDevice *target) const;
    // Connection text, client port, time-out, error count, protocol and network address.
    void copyConnectionSettings(HardDevice *target) const;

    // Running. start and startTest do nothing while the device runs.
    void start();
    void startTest(int timeoutMs);
    void startTestMode(int timeoutMs);
    // Stops 500 ms later, so the protocol side finishes the event in progress first.
    void stopLater();
    bool isRunning() const { return m_interface != nullptr; }
    DeviceInterface *deviceInterface() const { return m_interface; }
    void setTestResult(bool ok);

    // Forwarded to the running protocol side; dropped while the device is stopped.
    void writeTag(Tag *tag, const VARIANT &value);
    // Why a client's write to the tag cannot go out as a command of this device; empty when it
    // can. An IEC device has commands only for some tag types, chosen by its stored settings (with
    // the defaults its interface runs on when it has none; iec60870_5_10x::writeCommand), so the
    // answer needs no running interface: the OPC write callback asks it on its own thread while it
    // holds the tag.
    QString writeRefusal(const Tag &tag) const;
    // The same rule asked of given application-layer settings: those a running interface uses.
    QString writeRefusal(const Tag &tag, const iec60870_5_10x::AppLayerSettings &settings) const;
    void executeCommand(int command, const VARIANT &value);
    // Why a write handed over now would not go out: the device is stopped, or its IEC link is
    // down (a command kept for later would act whenever the station is back, long after the client
    // was told); empty when it would. A Modbus device keeps its queue while its connection is
    // down. Any thread: the OPC write callback asks it at the call, while it holds the tag. Best
    // effort: the protocol side still drops what the link lost meanwhile.
    QString sendRefusal() const;
    // The protocol side tells whether its link carries commands now (IEC: data transfer runs).
    void setLinkUp(bool up) { m_linkDown.store(!up, std::memory_order_release); }

    // Not-connect tag and its delay.
    void setUseNotConnectTag(bool use);
    Tag *notConnectTag() const { return m_notConnectTag; }
    void updateNotConnect(bool now);
    void setNotConnectValue(bool on);
    void startNotConnectTimer();
    void stopNotConnectTimer();
    void onNotConnectTimer();
    bool isNotConnectTimerActive() const { return m_notConnectTimer && m_notConnectTimer->isActive(); }
    HardDeviceTimer *notConnectTimer() const { return m_notConnectTimer; }

    // States; each change is reported to the device list, signalled and logged.
    void setState(int state);
    void setConnectionState(int connectionState);
    void setStates(int state, int connectionState);
    State state() const { return m_state; }
    ConnState connectionState() const { return m_connectionState; }
    // The state while connected, else the connection state, as display text.
    QString stateText() const;
    QString connectionStateText() const;
    // Display texts of the states; "Uncknown" outside the tables.
    static QString stateName(int state);
    static QString connectionStateName(int connectionState);

    // Clock synchronisation of IEC devices.
    bool isClockSynchDue() const;
    void setClockSynchronised();
    const QDateTime &lastClockSynchronisation() const { return m_lastClockSynch; }
    void setLastClockSynchronisation(const QDateTime &when) { m_lastClockSynch = when; }
    // Hours between two automatic synchronisations; 0 (off) without IEC settings.
    int clockSynchPeriod() const;

    // Command tags of an IEC device.
    void buildCommandTags();
    void addCommandTag(int command, const QString &name, bool enable, const QString &label);

    QString typeName() const;
    static HardDevice *create(int typeId);
    static HardDevice *createByTypeName(const QString &name);

    // Over the connection text.
    QString host() const;
    quint16 port() const;
    bool isTcp() const;
    bool isUdp() const;
    bool isSerial() const;
    bool isListening() const;
    bool isClient() const { return !isListening(); }
    // The peer of a running listening device; empty otherwise.
    QString interfaceName() const;

    const QString &connectionText() const { return m_connection; }
    void setConnectionText(const QString &text) { m_connection = text; }
    int protocol() const { return m_protocol; }
    // A kind chosen by the operator replaces an unknown protocol text.
    void setProtocol(int kind)
    {
        m_protocol = kind;
        m_unknownProtocol.clear();
    }
    // The "protocol" text read that names no kind; written back as it was, so that the
    // operator's setting is not lost. Empty for a known kind.
    const QString &unknownProtocol() const { return m_unknownProtocol; }
    int networkAddress() const { return m_networkAddress; }
    void setNetworkAddress(int address) { m_networkAddress = address; }
    int timeout() const { return m_timeout; }
    // Values below the smallest usable one are raised to it (with a diagnostic).
    void setTimeout(int ms);
    int errorCount() const { return m_errorCount; }
    void setErrorCount(int count);
    quint16 clientPort() const { return m_clientPort; }
    void setClientPort(quint16 port) { m_clientPort = port; }
    int notConnectDelay() const { return m_notConnectDelay; }
    // 0 or less takes the not-connect state at once.
    void setNotConnectDelay(int ms) { m_notConnectDelay = ms; }
    bool testById() const { return m_testById; }
    void setTestById(bool on) { m_testById = on; }
    int testTimeout() const { return m_testTimeout; }
    bool isTesting() const { return m_testing; }
    bool testResult() const { return m_testResult; }
    bool isTestMode() const { return m_testMode; }

    // The IEC parameter record ("iec-60870-5-101_4"); null when the device has none.
    bool hasIecSettings() const { return m_iecSettings != nullptr; }
    iec60870_5_10x::DeviceSettings *iecSettings() const { return m_iecSettings.get(); }
    void setIecSettings(const iec60870_5_10x::DeviceSettings &settings);
    void clearIecSettings();
    // A record with the defaults, then those of the device's description for its protocol.
    void createIecSettings();
    void applyDescriptionDefaults();
    // A fresh record read from the object, as the JSON reader does (what it does not take as the
    // object holds it goes to notTaken); and the object written.
    void setIecSettingsObject(const QJsonObject &object, const jsonvalue::Sink &notTaken = jsonvalue::Sink());
    QJsonObject iecSettingsObject() const;
    // The application settings the device's IEC interface runs on: the record's, or without one
    // the defaults of the device's protocol.
    iec60870_5_10x::AppLayerSettings iecAppSettings() const;
    int iecWriteAddressOffset() const;
    int iecGroupCount() const;

signals:
    void stateChanged(HardDevice::State state, HardDevice::ConnState connection_state);
    void testCompleate(bool ok);
    void setTagEnablesFromDeviceCompleate(bool ok);

public slots:
    void stopNow();

protected:
    // The protocol side for a start: DeviceInterface::create. Null when none can be made.
    virtual DeviceInterface *createInterface();

private:
    void startInterface();
    void reportStartFailure();
    void stateWasChanged(bool updateNotConnectTag);
    bool notConnectValue() const;
    // Quality 8 to every tag of the device whose quality is another, published once.
    void setNotConnectedQuality();
    int checkedTimeout(int ms) const;
    int checkedErrorCount(int count) const;
    void checkClockSynchPeriod();

    QString m_connection;
    QString m_unknownProtocol;
    QDateTime m_lastClockSynch;
    std::unique_ptr<iec60870_5_10x::DeviceSettings> m_iecSettings;
    DeviceInterface *m_interface = nullptr;
    Tag *m_notConnectTag = nullptr;
    HardDeviceTimer *m_notConnectTimer = nullptr;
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
    bool m_stopping = false;
    // For sendRefusal, on other threads: the device runs and is not stopping; its link is down.
    std::atomic<bool> m_takesWrites{false};
    std::atomic<bool> m_linkDown{false};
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
