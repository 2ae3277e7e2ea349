#include "model/harddevice.h"

#include "log/applog.h"
#include "model/appdevices.h"
#include "model/devicefactory.h"
#include "model/jsonvalue.h"
#include "model/protocol.h"
#include "model/tag.h"

#include <QTimer>

#include <cstring>

namespace {

const QLatin1String iecKey("iec-60870-5-101_4");

// The time a device never synchronised writes: 1970-01-01 00:00 local time.
qint64 neverSynchronised()
{
    return QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
}

} // namespace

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
    if (m_running)
        stopInterface();
}

// ---- JSON form

bool HardDevice::fromJson(const QJsonObject &object, Multiplicity *out)
{
    if (!Device::fromJson(object, out))
        return false;
    if (object.contains(QLatin1String("connection")))
        m_connection = object.value(QLatin1String("connection")).toString();
    if (object.contains(QLatin1String("client-port")))
        m_clientPort = quint16(jsonvalue::toInt(object.value(QLatin1String("client-port")), 0));
    if (object.contains(QLatin1String("timeout")))
        m_timeout = jsonvalue::toInt(object.value(QLatin1String("timeout")), m_timeout);
    if (object.contains(QLatin1String("error-count")))
        m_errorCount = jsonvalue::toInt(object.value(QLatin1String("error-count")), m_errorCount);
    setUseNotConnectTag(object.value(QLatin1String("use-not-connect-tag")).toBool(false));
    m_notConnectDelay = jsonvalue::toTruncatedInt(object.value(QLatin1String("not-connect-delay-tag")), 0);
    if (object.contains(QLatin1String("protocol")))
        m_protocol = Protocol::kindFromName(object.value(QLatin1String("protocol")).toString());
    if (object.contains(QLatin1String("network-address")))
        m_networkAddress = jsonvalue::toInt(object.value(QLatin1String("network-address")), m_networkAddress);
    m_testById = object.value(QLatin1String("test-by-id")).toBool(m_testById);
    if (object.contains(QLatin1String("clock-synch-point"))) {
        const qint64 ms = jsonvalue::toTruncatedInt64(object.value(QLatin1String("clock-synch-point")), 0);
        m_lastClockSynch = QDateTime::fromMSecsSinceEpoch(ms);
    }
    if (object.contains(iecKey))
        setIecSettingsObject(object.value(iecKey).toObject());
    return true;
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
    keys.addText(QLatin1String("protocol"), Protocol::kindName(m_protocol));
    keys.addInteger(QLatin1String("network-address"), m_networkAddress);
    keys.addBool(QLatin1String("test-by-id"), m_testById);
    const qint64 synch = m_lastClockSynch.isValid() ? m_lastClockSynch.toMSecsSinceEpoch() : neverSynchronised();
    keys.addInteger(QLatin1String("clock-synch-point"), synch);
    if (m_hasIec)
        keys.addJson(iecKey, m_iecObject);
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

void HardDevice::copyTo(HardDevice *target) const
{
    Device::clone(target);
    target->m_notConnectDelay = m_notConnectDelay;
    target->setUseNotConnectTag(m_notConnectTag != nullptr);
    target->m_connection = m_connection;
    target->m_clientPort = m_clientPort;
    target->m_timeout = m_timeout;
    target->m_errorCount = m_errorCount;
    target->m_protocol = m_protocol;
    target->m_networkAddress = m_networkAddress;
    target->m_testById = m_testById;
    target->m_lastClockSynch = m_lastClockSynch;
    target->m_iecObject = m_iecObject;
    target->m_hasIec = m_hasIec;
}

// ---- Running

void HardDevice::start()
{
    if (m_running)
        return;
    m_testMode = false;
    m_testing = false;
    beginRun();
}

void HardDevice::startTest(int timeoutMs)
{
    if (m_running)
        return;
    m_testTimeout = timeoutMs;
    m_testing = true;
    m_testResult = false;
    m_testMode = true;
    beginRun();
}

void HardDevice::startTestMode(int timeoutMs)
{
    if (m_running)
        return;
    m_testTimeout = timeoutMs;
    m_testMode = true;
    beginRun();
}

void HardDevice::beginRun()
{
    if (!startInterface())
        return;
    m_running = true;
    appDevices.deviceStarted();
}

void HardDevice::stopLater()
{
    // Bound to the device: a device deleted before the shot fires is not stopped by it.
    QTimer::singleShot(500, Qt::PreciseTimer, this, &HardDevice::stopNow);
}

void HardDevice::stopNow()
{
    if (!m_running)
        return;
    stopInterface();
    m_running = false;
    appDevices.deviceStopped();
}

void HardDevice::setTestResult(bool ok)
{
    m_testResult = ok;
    m_testing = false;
    emit testCompleate(ok);
}

bool HardDevice::startInterface()
{
    return true;
}

void HardDevice::stopInterface()
{
}

void HardDevice::interfaceWriteTag(Tag *, const VARIANT &)
{
}

void HardDevice::interfaceExecuteCommand(int, const VARIANT &)
{
}

void HardDevice::writeTag(Tag *tag, const VARIANT &value)
{
    if (m_running)
        interfaceWriteTag(tag, value);
}

void HardDevice::executeCommand(int command, const VARIANT &value)
{
    if (m_running)
        interfaceExecuteCommand(command, value);
}

// ---- States

void HardDevice::setState(int state)
{
    if (state == m_state)
        return;
    m_state = State(state);
    appDevices.deviceChanged(this);
    emit stateChanged(m_state, m_connectionState);
    appLog.device.stateChanged(m_name, m_state, m_connectionState);
}

void HardDevice::setConnectionState(int connectionState)
{
    if (connectionState == m_connectionState)
        return;
    m_connectionState = ConnState(connectionState);
    appDevices.deviceChanged(this);
    emit stateChanged(m_state, m_connectionState);
    appLog.device.stateChanged(m_name, m_state, m_connectionState);
}

void HardDevice::setStates(int state, int connectionState)
{
    if (state == m_state && connectionState == m_connectionState)
        return;
    m_state = State(state);
    m_connectionState = ConnState(connectionState);
    appDevices.deviceChanged(this);
    emit stateChanged(m_state, m_connectionState);
    appLog.device.stateChanged(m_name, m_state, m_connectionState);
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
    } else if (!use && m_notConnectTag) {
        delete m_notConnectTag;
        m_notConnectTag = nullptr;
    }
}

// ---- Clock synchronisation

void HardDevice::setClockSynchronised()
{
    m_lastClockSynch = QDateTime::currentDateTime();
    appDevices.setModified(true);
}

// ---- IEC settings

void HardDevice::setIecSettingsObject(const QJsonObject &object)
{
    m_iecObject = object;
    m_hasIec = true;
}

void HardDevice::clearIecSettings()
{
    m_iecObject = QJsonObject();
    m_hasIec = false;
}

int HardDevice::iecWriteAddressOffset() const
{
    int offset = defaultWriteAddressOffset;
    if (m_hasIec)
        jsonvalue::readInt(m_iecObject.value(QLatin1String("write-address-offset")), offset, offset);
    return offset;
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
