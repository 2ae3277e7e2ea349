#include "model/harddevice.h"

#include "connections/endpoint.h"
#include "log/applog.h"
#include "model/appdevices.h"
#include "model/cmdtag.h"
#include "model/devicefactory.h"
#include "model/deviceinterface.h"
#include "model/iecdevicesettings.h"
#include "model/jsonvalue.h"
#include "model/protocol.h"
#include "model/tag.h"
#include "model/tagsink.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTimer>
#include <QTimerEvent>

#include <cstring>
#include <limits>

namespace {

const QLatin1String iecKey("iec-60870-5-101_4");

using jsonvalue::intHighest;
using jsonvalue::intLowest;

// The time a device never synchronised writes: 1970-01-01 00:00 local time.
qint64 neverSynchronised()
{
    return QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
}

// Display texts, translated in the context "HardDevice".
const char *const stateNames[] = {
    QT_TRANSLATE_NOOP("HardDevice", "Connecting"),
    QT_TRANSLATE_NOOP("HardDevice", "Connected"),
    QT_TRANSLATE_NOOP("HardDevice", "Error"),
    QT_TRANSLATE_NOOP("HardDevice", "Connecting"),
};

const char *const connectionStateNames[] = {
    "",
    QT_TRANSLATE_NOOP("HardDevice", "Disconnecting"),
    QT_TRANSLATE_NOOP("HardDevice", "Connecteing"),
    QT_TRANSLATE_NOOP("HardDevice", "Waiting remote connection"),
    QT_TRANSLATE_NOOP("HardDevice", "Connected"),
    QT_TRANSLATE_NOOP("HardDevice", "Transaction"),
};

const char unknownName[] = QT_TRANSLATE_NOOP("HardDevice", "Uncknown");

template <std::size_t N>
QString tableName(const char *const (&table)[N], int index)
{
    if (index < 0 || index >= int(N))
        return QCoreApplication::translate("HardDevice", unknownName);
    if (!*table[index])
        return QString();
    return QCoreApplication::translate("HardDevice", table[index]);
}

bool isIecProtocol(int protocol)
{
    return protocol == KindIec101 || protocol == KindIec104;
}

} // namespace

// ---- HardDeviceTimer

HardDeviceTimer::HardDeviceTimer(HardDevice *device, int interval)
    : m_device(device)
    , m_interval(interval)
{
}

HardDeviceTimer::~HardDeviceTimer()
{
    stop();
}

void HardDeviceTimer::start()
{
    if (m_timerId == 0)
        m_timerId = startTimer(qMax(m_interval, 1), Qt::CoarseTimer);
}

void HardDeviceTimer::stop()
{
    if (m_timerId != 0) {
        killTimer(m_timerId);
        m_timerId = 0;
    }
}

void HardDeviceTimer::dispose()
{
    stop();
    m_device = nullptr;
    if (m_firing)
        deleteLater();
    else
        delete this;
}

void HardDeviceTimer::timerEvent(QTimerEvent *event)
{
    if (m_timerId == 0 || event->timerId() != m_timerId) {
        QObject::timerEvent(event);
        return;
    }
    // One shot.
    stop();
    if (!m_device)
        return;
    m_firing = true;
    m_device->onNotConnectTimer();
    m_firing = false;
}

// ---- HardDevice

HardDevice::HardDevice(QObject *parent)
    : Device(parent)
{
    // The state signal may cross threads or be watched by tests.
    static const bool registered = [] {
        qRegisterMetaType<HardDevice::State>("HardDevice::State");
        qRegisterMetaType<HardDevice::ConnState>("HardDevice::ConnState");
        return true;
    }();
    Q_UNUSED(registered)
}

HardDevice::~HardDevice()
{
    // First: the OPC side's write callback reads the settings below while it holds a tag.
    withdrawTags();
    // A running device deleted on its own is still counted down, so the running count stays right.
    stopNow();
    // The delay timer has no parent: it must not outlive the device.
    stopNotConnectTimer();
}

// ---- JSON form

bool HardDevice::fromJson(const QJsonObject &object, Multiplicity *out)
{
    if (!Device::fromJson(object, out))
        return false;
    jsonvalue::Fields fields = jsonFields(object);
    using Range = jsonvalue::Range;
    using Outside = jsonvalue::Outside;
    if (fields.contains("connection"))
        m_connection = fields.text("connection");
    if (fields.contains("client-port"))
        m_clientPort = quint16(fields.wholeNumber("client-port", 0, Range{0, 65535, Outside::Default}));
    // Smaller time-outs and attempt counts cannot work; the smallest that can is taken.
    if (fields.contains("timeout"))
        m_timeout = fields.wholeNumber("timeout", m_timeout, Range{minTimeout, intHighest, Outside::Nearest});
    if (fields.contains("error-count"))
        m_errorCount = fields.wholeNumber("error-count", m_errorCount, Range{minErrorCount, intHighest, Outside::Nearest});
    setUseNotConnectTag(fields.flag("use-not-connect-tag", false));
    m_notConnectDelay = int(fields.truncated("not-connect-delay-tag", 0, Range{intLowest, intHighest, Outside::Default}));
    const QJsonValue protocol = object.value(QLatin1String("protocol"));
    if (!protocol.isUndefined()) {
        const QString text = protocol.toString();
        m_protocol = Protocol::kindFromName(text);
        m_unknownProtocol = m_protocol < 0 ? text : QString();
        if (m_protocol < 0)
            noteNotTaken(NotTaken::UnknownProtocol, QStringLiteral("protocol"), protocol);
    }
    if (fields.contains("network-address"))
        m_networkAddress = fields.wholeNumber("network-address", m_networkAddress);
    m_testById = fields.flag("test-by-id", m_testById);
    if (fields.contains("clock-synch-point"))
        m_lastClockSynch = QDateTime::fromMSecsSinceEpoch(fields.truncated("clock-synch-point", 0));
    if (fields.contains(iecKey.data()))
        setIecSettingsObject(fields.object(iecKey.data()), jsonvalue::prefixed(fields.sink(), iecKey));
    return true;
}

bool HardDevice::knowsJsonKey(const QString &key) const
{
    // "device" chose the kind; "type" and "cmd" are passed over on a device.
    return jsonvalue::isOneOf(key, {"device", "type", "cmd", "connection", "client-port", "timeout", "error-count",
                                    "use-not-connect-tag", "not-connect-delay-tag", "protocol", "network-address",
                                    "test-by-id", "clock-synch-point", "iec-60870-5-101_4"})
        || Device::knowsJsonKey(key);
}

void HardDevice::jsonKeys(JsonKeys &keys) const
{
    Device::jsonKeys(keys);
    keys.addText(QLatin1String("device"), typeName());
    keys.addBool(QLatin1String("use-not-connect-tag"), m_notConnectTag != nullptr);
    keys.addInteger(QLatin1String("not-connect-delay-tag"), m_notConnectDelay);
    keys.addText(QLatin1String("connection"), m_connection);
    if (m_clientPort != 0)
        keys.addInteger(QLatin1String("client-port"), m_clientPort);
    keys.addInteger(QLatin1String("timeout"), m_timeout);
    keys.addInteger(QLatin1String("error-count"), m_errorCount);
    // An unknown text is kept rather than becoming "Uncknown".
    const bool unknown = !isKnownProtocolKind(m_protocol);
    keys.addText(QLatin1String("protocol"),
                 unknown && !m_unknownProtocol.isEmpty() ? m_unknownProtocol : Protocol::kindName(m_protocol));
    keys.addInteger(QLatin1String("network-address"), m_networkAddress);
    keys.addBool(QLatin1String("test-by-id"), m_testById);
    const qint64 synch = m_lastClockSynch.isValid() ? m_lastClockSynch.toMSecsSinceEpoch() : neverSynchronised();
    keys.addInteger(QLatin1String("clock-synch-point"), synch);
    if (m_iecSettings)
        keys.addJson(iecKey, iecSettingsObject());
}

int HardDevice::tagCount() const
{
    return Device::tagCount() + (m_notConnectTag ? 1 : 0);
}

QList<Tag *> HardDevice::tags() const
{
    QList<Tag *> list = Device::tags();
    if (m_notConnectTag)
        list.append(m_notConnectTag);
    return list;
}

void HardDevice::updateItemIds()
{
    Device::updateItemIds();
    if (m_notConnectTag)
        m_notConnectTag->updateItemId(m_name);
}

void HardDevice::setTagEnablesFromDevice()
{
    if (isIecProtocol(m_protocol))
        pruneForIec();
    emit setTagEnablesFromDeviceCompleate(true);
}

void HardDevice::copyTo(HardDevice *target) const
{
    Device::clone(target);
    target->m_notConnectDelay = m_notConnectDelay;
    target->setUseNotConnectTag(m_notConnectTag != nullptr);
    copyConnectionSettings(target);
    target->m_testById = m_testById;
    target->m_lastClockSynch = m_lastClockSynch;
    if (m_iecSettings)
        target->setIecSettings(*m_iecSettings);
    else
        target->clearIecSettings();
}

void HardDevice::copyConnectionSettings(HardDevice *target) const
{
    target->m_connection = m_connection;
    target->m_clientPort = m_clientPort;
    target->m_timeout = m_timeout;
    target->m_errorCount = m_errorCount;
    target->m_protocol = m_protocol;
    target->m_unknownProtocol = m_unknownProtocol;
    target->m_networkAddress = m_networkAddress;
}

// ---- Settings that must stay usable

int HardDevice::checkedTimeout(int ms) const
{
    if (ms >= minTimeout)
        return ms;
    // A time-out of 0 would give up every request at once and repeat it without pause.
    qWarning().noquote() << QStringLiteral("%1: time-out %2 ms cannot be used, %3 ms is taken")
                                .arg(m_name, QString::number(ms), QString::number(minTimeout));
    return minTimeout;
}

int HardDevice::checkedErrorCount(int count) const
{
    if (count >= minErrorCount)
        return count;
    // Without one attempt no request would ever be sent.
    qWarning().noquote() << QStringLiteral("%1: error count %2 cannot be used, %3 is taken")
                                .arg(m_name, QString::number(count), QString::number(minErrorCount));
    return minErrorCount;
}

void HardDevice::checkClockSynchPeriod()
{
    if (!m_iecSettings || m_iecSettings->appSettings.synchPeriod >= 0)
        return;
    // A negative period would make the clock due at every step, and every synchronisation marks
    // the device list for saving.
    qWarning().noquote() << QStringLiteral("%1: clock synchronisation period %2 h cannot be used, 0 (off) is taken")
                                .arg(m_name, QString::number(m_iecSettings->appSettings.synchPeriod));
    m_iecSettings->appSettings.synchPeriod = 0;
}

void HardDevice::setTimeout(int ms)
{
    m_timeout = checkedTimeout(ms);
}

void HardDevice::setErrorCount(int count)
{
    m_errorCount = checkedErrorCount(count);
}

// ---- Running

void HardDevice::start()
{
    if (isRunning())
        return;
    m_testMode = false;
    m_testing = false;
    startInterface();
}

void HardDevice::startTest(int timeoutMs)
{
    if (isRunning())
        return;
    m_testTimeout = timeoutMs;
    m_testing = true;
    m_testResult = false;
    m_testMode = true;
    startInterface();
}

void HardDevice::startTestMode(int timeoutMs)
{
    if (isRunning())
        return;
    m_testTimeout = timeoutMs;
    m_testMode = true;
    startInterface();
}

DeviceInterface *HardDevice::createInterface()
{
    return DeviceInterface::create(this);
}

void HardDevice::startInterface()
{
    // An interface whose link must come up first says so as it is made.
    m_linkDown.store(false, std::memory_order_release);
    DeviceInterface *created = createInterface();
    if (!created) {
        reportStartFailure();
        return;
    }
    m_interface = created;
    // Counted before the interface starts, so a stop from inside its start counts down a device
    // that was counted up.
    appDevices.deviceStarted();
    m_takesWrites.store(true, std::memory_order_release);
    QMetaObject::invokeMethod(m_interface, "start", Qt::DirectConnection);
}

void HardDevice::reportStartFailure()
{
    appLog.base.addLabelled(QLatin1String(LogEntity::errorLabel),
                            QStringLiteral("%1: not started, no %2 interface").arg(m_name, Protocol::kindName(m_protocol)));
    // Nothing will answer for this device: its clients see its tags as not connected instead of
    // waiting for a first value.
    setStates(BadNoConnect, Disconnected);
    if (m_testing) {
        // Whoever waits for the test hears of its failure, after the caller has started the other
        // devices of the test.
        QTimer::singleShot(0, this, [this] {
            if (m_testing && !isRunning())
                setTestResult(false);
        });
    }
}

void HardDevice::stopLater()
{
    // Bound to the device: a device deleted before the shot fires is not stopped by it.
    QTimer::singleShot(stopDelayMs, Qt::PreciseTimer, this, &HardDevice::stopNow);
}

void HardDevice::stopNow()
{
    if (!m_interface || m_stopping)
        return;
    // The interface stays set while it stops (a start meanwhile finds the device running).
    m_stopping = true;
    m_takesWrites.store(false, std::memory_order_release);
    QMetaObject::invokeMethod(m_interface, "stop", Qt::DirectConnection);
    delete m_interface;
    m_interface = nullptr;
    m_stopping = false;
    appDevices.deviceStopped();
}

void HardDevice::setTestResult(bool ok)
{
    m_testResult = ok;
    m_testing = false;
    emit testCompleate(ok);
}

void HardDevice::writeTag(Tag *tag, const VARIANT &value)
{
    if (m_interface && !m_stopping)
        m_interface->writeTag(tag, value);
}

void HardDevice::executeCommand(int command, const VARIANT &value)
{
    if (m_interface && !m_stopping)
        m_interface->executeCommand(command, value);
}

QString HardDevice::sendRefusal() const
{
    if (!m_takesWrites.load(std::memory_order_acquire))
        return QStringLiteral("the device is stopped");
    if (m_linkDown.load(std::memory_order_acquire))
        return QStringLiteral("the link is down");
    return QString();
}

// ---- States

void HardDevice::setState(int state)
{
    if (state == m_state)
        return;
    m_state = State(state);
    stateWasChanged(true);
}

void HardDevice::setConnectionState(int connectionState)
{
    if (connectionState == m_connectionState)
        return;
    m_connectionState = ConnState(connectionState);
    stateWasChanged(false);
}

void HardDevice::setStates(int state, int connectionState)
{
    if (state == m_state && connectionState == m_connectionState)
        return;
    m_state = State(state);
    m_connectionState = ConnState(connectionState);
    stateWasChanged(true);
}

void HardDevice::stateWasChanged(bool updateNotConnectTag)
{
    appDevices.deviceChanged(this);
    emit stateChanged(m_state, m_connectionState);
    appLog.device.stateChanged(m_name, m_state, m_connectionState);
    if (updateNotConnectTag)
        updateNotConnect(false);
}

QString HardDevice::stateText() const
{
    return m_connectionState == Connected ? stateName(m_state) : connectionStateName(m_connectionState);
}

QString HardDevice::connectionStateText() const
{
    return connectionStateName(m_connectionState);
}

QString HardDevice::stateName(int state)
{
    return tableName(stateNames, state);
}

QString HardDevice::connectionStateName(int connectionState)
{
    return tableName(connectionStateNames, connectionState);
}

// ---- Not-connect tag

void HardDevice::setUseNotConnectTag(bool use)
{
    if (use && !m_notConnectTag) {
        // A QObject child of the device, not an element of its node list: it is never written.
        m_notConnectTag = new Tag(QStringLiteral("not-connect"), this);
        m_notConnectTag->setTypeName(QStringLiteral("bool16"));
        m_notConnectTag->setReadonly(true);
        VARIANT off;
        std::memset(&off, 0, sizeof off);
        off.vt = VT_BOOL;
        m_notConnectTag->setValue(off, 192);
        updateNotConnect(true);
    } else if (!use && m_notConnectTag) {
        // A pending delay would otherwise expire on a tag that no longer exists.
        stopNotConnectTimer();
        delete m_notConnectTag;
        m_notConnectTag = nullptr;
    }
}

bool HardDevice::notConnectValue() const
{
    return m_notConnectTag && m_notConnectTag->value().boolVal != 0;
}

void HardDevice::setNotConnectValue(bool on)
{
    if (!m_notConnectTag)
        return;
    VARIANT value;
    std::memset(&value, 0, sizeof value);
    value.vt = VT_BOOL;
    // Booleans reach OPC clients as 1 and 0.
    value.boolVal = on ? 1 : 0;
    m_notConnectTag->setValue(value, 192);
    publishTags({m_notConnectTag});
}

void HardDevice::updateNotConnect(bool now)
{
    const bool noAnswer = m_state == BadNoConnect;
    if (!m_notConnectTag) {
        if (noAnswer)
            setNotConnectedQuality();
        return;
    }
    if (notConnectValue() == noAnswer) {
        if (!noAnswer)
            stopNotConnectTimer();
        return;
    }
    if (noAnswer) {
        // A delay of 0 or less takes the state at once.
        if (now || m_notConnectDelay <= 0) {
            setNotConnectedQuality();
            stopNotConnectTimer();
            setNotConnectValue(true);
        } else {
            startNotConnectTimer();
        }
        return;
    }
    stopNotConnectTimer();
    setNotConnectValue(false);
}

void HardDevice::startNotConnectTimer()
{
    if (m_notConnectTimer)
        return;
    m_notConnectTimer = new HardDeviceTimer(this, m_notConnectDelay);
    m_notConnectTimer->start();
}

void HardDevice::stopNotConnectTimer()
{
    if (!m_notConnectTimer)
        return;
    HardDeviceTimer *timer = m_notConnectTimer;
    m_notConnectTimer = nullptr;
    timer->dispose();
}

void HardDevice::onNotConnectTimer()
{
    // Only a delay that was still wanted acts.
    if (!m_notConnectTimer)
        return;
    stopNotConnectTimer();
    if (!m_notConnectTag)
        return;
    // The not-connect state is taken unless the device is back in full operation.
    const bool connected = m_connectionState == Connected || m_connectionState == Transaction;
    if (connected && m_state == Good)
        return;
    setNotConnectValue(true);
    setNotConnectedQuality();
}

void HardDevice::setNotConnectedQuality()
{
    // Every reconnect attempt of a device without answer passes here again: only a change gets a
    // new stamp and goes to the cache, so the stamp keeps telling clients when the link was lost.
    const quint16 notConnected = 8;
    QList<Tag *> changed;
    for (Tag *tag : Device::tags()) {
        if (!tag->isCommand() && tag->quality() != notConnected) {
            tag->setQuality(notConnected);
            changed.append(tag);
        }
    }
    publish(changed);
}

// ---- Clock synchronisation

int HardDevice::clockSynchPeriod() const
{
    if (!m_iecSettings)
        return 0;
    return qMax(m_iecSettings->appSettings.synchPeriod, 0);
}

bool HardDevice::isClockSynchDue() const
{
    const int period = clockSynchPeriod();
    if (period <= 0)
        return false;
    if (!m_lastClockSynch.isValid())
        return true;
    const qint64 seconds = m_lastClockSynch.secsTo(QDateTime::currentDateTime());
    // A stamp in the future (the clock was set back) would hold the synchronisation off until
    // then; the device clock is set again instead.
    if (seconds < 0)
        return true;
    return seconds / 3600 >= period;
}

void HardDevice::setClockSynchronised()
{
    m_lastClockSynch = QDateTime::currentDateTime();
    appDevices.setModified(true);
}

// ---- Command tags

void HardDevice::buildCommandTags()
{
    if (!m_iecSettings)
        return;
    addCommandTag(CmdTag::TimeSynchronisation, QStringLiteral("time-synchronisation"), clockSynchPeriod() == 0,
                  QString::fromUtf8("Синхронизация даты и время"));
    addCommandTag(CmdTag::InterrogateAll, QStringLiteral("update-all-groups"), true,
                  QString::fromUtf8("Опрос всех групп"));
    const int groups = qBound(0, iecGroupCount(), 16);
    for (int group = 1; group <= groups; ++group)
        addCommandTag(group, QStringLiteral("update-group%1").arg(group), false,
                      QString::fromUtf8("Опрос группы %1").arg(group));
    addCommandTag(CmdTag::ReadByAddress, QStringLiteral("read-by-address"), false,
                  QString::fromUtf8("Чтение параметра по адресу"));
}

void HardDevice::addCommandTag(int command, const QString &name, bool enable, const QString &label)
{
    CmdTag *tag = new CmdTag(command, name, this);
    if (!label.isEmpty())
        tag->setDescription(label);
    tag->setEnabled(enable);
    appendChild(tag);
}

// ---- IEC settings

void HardDevice::setIecSettings(const iec60870_5_10x::DeviceSettings &settings)
{
    m_iecSettings = std::make_unique<iec60870_5_10x::DeviceSettings>(settings);
    checkClockSynchPeriod();
}

void HardDevice::clearIecSettings()
{
    m_iecSettings.reset();
}

void HardDevice::createIecSettings()
{
    m_iecSettings = std::make_unique<iec60870_5_10x::DeviceSettings>();
    applyDescriptionDefaults();
}

void HardDevice::applyDescriptionDefaults()
{
    if (!m_iecSettings)
        return;
    const iec60870_5_10x::DeviceDescription *description = AppDevices::description(userType());
    if (!description)
        return;
    // The group and the write-address offset belong to the device, never to its type.
    m_iecSettings->appSettings = m_protocol == KindIec101 ? description->app101 : description->app104;
    m_iecSettings->linkSettings = description->linkSettings;
    m_iecSettings->transportSettings = description->transportSettings;
    checkClockSynchPeriod();
}

void HardDevice::setIecSettingsObject(const QJsonObject &object, const jsonvalue::Sink &notTaken)
{
    createIecSettings();
    m_iecSettings->read(object, isIecProtocol(m_protocol), notTaken);
    checkClockSynchPeriod();
}

QJsonObject HardDevice::iecSettingsObject() const
{
    if (!m_iecSettings)
        return QJsonObject();
    return m_iecSettings->toJson(isIecProtocol(m_protocol));
}

iec60870_5_10x::AppLayerSettings HardDevice::iecAppSettings() const
{
    if (m_iecSettings)
        return m_iecSettings->appSettings;
    return m_protocol == KindIec104 ? iec60870_5_10x::AppLayerSettings::defaults104()
                                    : iec60870_5_10x::AppLayerSettings();
}

QString HardDevice::writeRefusal(const Tag &tag) const
{
    return writeRefusal(tag, iecAppSettings());
}

QString HardDevice::writeRefusal(const Tag &tag, const iec60870_5_10x::AppLayerSettings &settings) const
{
    if (!isIecProtocol(m_protocol))
        return QString();
    if (tag.iecAddresses().isEmpty())
        return QStringLiteral("the tag has no IEC address");
    if (iec60870_5_10x::writeCommand(tag.type(), settings) != iec60870_5_10x::WriteCommand::None)
        return QString();
    if (tag.type() == Tag::Int16)
        return QStringLiteral("no command for int16 with value-write type %1").arg(settings.valueWriteType);
    return QStringLiteral("no command for type %1").arg(Tag::typeName(tag.type()));
}

int HardDevice::iecWriteAddressOffset() const
{
    return m_iecSettings ? m_iecSettings->writeAddressOffset : defaultWriteAddressOffset;
}

int HardDevice::iecGroupCount() const
{
    return m_iecSettings ? m_iecSettings->group : defaultGroupCount;
}

// ---- Types and protocols

QString HardDevice::typeName() const
{
    return DeviceFactory::instance()->typeName(userType());
}

HardDevice *HardDevice::create(int typeId)
{
    return DeviceFactory::instance()->create(typeId);
}

HardDevice *HardDevice::createByTypeName(const QString &name)
{
    return DeviceFactory::instance()->create(name);
}

// ---- Endpoint

namespace {
// The parts of a connection text; a text that does not parse leaves kind TCP, no host and port 0.
struct EndpointParts
{
    int kind = endpoint::KindTcp;
    QString host;
    quint16 port = 0;
};

EndpointParts endpointParts(const QString &connection)
{
    EndpointParts parts;
    endpoint::parse(connection, parts.kind, parts.host, parts.port);
    return parts;
}
} // namespace

QString HardDevice::host() const
{
    return endpointParts(m_connection).host;
}

quint16 HardDevice::port() const
{
    return endpointParts(m_connection).port;
}

bool HardDevice::isTcp() const
{
    if (isSerial())
        return false;
    const int kind = endpointParts(m_connection).kind;
    return kind == endpoint::KindTcp || kind == endpoint::KindTcpServer;
}

bool HardDevice::isUdp() const
{
    if (isSerial())
        return false;
    const int kind = endpointParts(m_connection).kind;
    return kind == endpoint::KindUdp || kind == endpoint::KindUdpServer;
}

bool HardDevice::isSerial() const
{
    return m_connection.startsWith(QLatin1String("COM"), Qt::CaseInsensitive);
}

bool HardDevice::isListening() const
{
    return !isSerial() && host() == endpoint::anyHost();
}

QString HardDevice::interfaceName() const
{
    return m_interface ? m_interface->connectionText() : QString();
}

// ---- UserDevice

UserDevice::UserDevice(int typeId, QObject *parent)
    : HardDevice(parent)
    , m_typeId(typeId)
{
}

Node *UserDevice::clone(Node *into) const
{
    HardDevice *copy = into ? static_cast<HardDevice *>(into) : new UserDevice(m_typeId, m_parent);
    copyTo(copy);
    return copy;
}
