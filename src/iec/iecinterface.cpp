#include "iec/iecinterface.h"

#include "connections/connection.h"
#include "core/opchelpers.h"
#include "iec/iec60870logentity.h"
#include "iec/linklayer.h"
#include "iec/lowlayer.h"
#include "iec/transportlayer.h"
#include "log/applog.h"
#include "model/cmdtag.h"
#include "model/harddevice.h"
#include "model/protocol.h"
#include "model/tag.h"

#include <cstring>

using namespace iec60870_5_10x;

IecInterface *createIecInterface(HardDevice *device, const Timing &timing, const Clock &clock)
{
    if (!device)
        return nullptr;
    auto *created = new IecInterface(device, timing, clock);
    if (!created->isUsable()) {
        delete created;
        return nullptr;
    }
    return created;
}

void registerIecInterface()
{
    const DeviceInterface::Maker maker = [](HardDevice *device) -> DeviceInterface * {
        return createIecInterface(device);
    };
    DeviceInterface::registerMaker(KindIec101, maker);
    DeviceInterface::registerMaker(KindIec104, maker);
}

IecInterface::IecInterface(HardDevice *device, const Timing &timing, const Clock &clock)
    : DeviceInterface(device, clock)
    , m_timing(timing)
{
    if (!m_device)
        return;
    // Clients' writes are refused at their call until the link is up.
    m_device->setLinkUp(false);
    // A device without its own record runs with the defaults; its stored record is left alone.
    if (m_device->hasIecSettings())
        m_settings = *m_device->iecSettings();
    else
        m_settings.appSettings = m_device->iecAppSettings();
    m_app = new AppLayer(m_connection, this, this, m_timing, m_clock);
    m_app->setSettings(m_settings.appSettings);
    LowLayer *low = m_app->lowLayer();
    if (!m_connection || !low) {
        AppLog::iec60870.applicationMessage(m_device->name(), QStringLiteral("no IEC 60870-5 layer for this connection"));
        return;
    }
    if (!m_app->setCommonAddress(m_device->networkAddress())) {
        AppLog::iec60870.applicationMessage(
            m_device->name(), QStringLiteral("common address %1 does not fit %2 bytes")
                                  .arg(m_device->networkAddress())
                                  .arg(m_app->sizes().common));
        return;
    }
    setUpProtocol(low);
    if (low->protocolKind() == KindIec104)
        static_cast<TransportLayer *>(low)->setSettings(m_settings.transportSettings);
    else if (low->protocolKind() == KindIec101)
        static_cast<LinkLayer *>(low)->setSettings(m_settings.linkSettings);
    m_usable = true;
}

IecInterface::~IecInterface()
{
    // The stack refers to the connection; it goes first.
    delete m_app;
    m_app = nullptr;
}

// ---------------------------------------------------------------------------------------------
// DeviceInterface operations

int IecInterface::timeout() const
{
    return m_app && m_app->lowLayer() ? m_app->lowLayer()->timeout() : 0;
}

void IecInterface::setTimeout(int ms)
{
    if (m_app && m_app->lowLayer())
        m_app->lowLayer()->setTimeout(ms);
}

void IecInterface::refuseWrite(Tag *tag, const VARIANT &value, const QString &reason)
{
    AppLog::iec60870.applicationMessage(deviceName(), QStringLiteral("write of %1 not sent: value %2, %3")
                                                          .arg(tag->name(), opc::variantText(value), reason));
}

bool IecInterface::isLinkUp() const
{
    return m_app && m_app->lowLayer() && m_app->lowLayer()->isActive();
}

void IecInterface::writeTag(Tag *tag, const VARIANT &value)
{
    if (!tag || !m_app || !m_device)
        return;
    if (!isLinkUp()) {
        // Kept for later it would act whenever the station is back, long after the operator was
        // told it was done: it fails now.
        refuseWrite(tag, value, QStringLiteral("the link is down"));
        tag->setQualityKeepStamp(0);
        m_device->notifyTagChanged(tag);
        return;
    }
    // The same rule that answered the client at the call, asked of the settings the application
    // layer runs with, which also choose the command below: a write is either sent or refused
    // with its line, even should the device's stored settings have changed since the start.
    const AppLayerSettings &settings = m_app->settings();
    const QString refusal = m_device->writeRefusal(*tag, settings);
    if (!refusal.isEmpty()) {
        refuseWrite(tag, value, refusal);
        return;
    }
    const qint64 ioa = qint64(tag->iecAddresses().first()) + qint64(m_settings.writeAddressOffset);
    bool sent = false;
    VARIANT shown = value;
    switch (writeCommand(tag->type(), settings)) {
    case WriteCommand::Counter:
        sent = m_app->sendCounterWrite(ioa, value.ulVal, tag);
        break;
    case WriteCommand::RawSetpoint:
        sent = m_app->sendRawSetpoint(ioa, value.iVal, tag);
        break;
    case WriteCommand::Setpoint: {
        float out = value.fltVal;
        sent = m_app->sendSetpoint(ioa, value.fltVal, float(tag->minimum()), float(tag->maximum()), tag, &out);
        // The tag shows what the device is sent: a normalized or scaled value is rounded and held
        // to its field.
        shown.fltVal = out;
        break;
    }
    case WriteCommand::Bit:
        sent = m_app->sendBitWrite(ioa, value.boolVal != 0, tag);
        break;
    case WriteCommand::None:
        return; // refused above, by the same rule
    }
    if (!sent)
        return;
    tag->setValue(shown, 192);
    m_device->notifyTagChanged(tag);
}

void IecInterface::executeCommand(int command, const VARIANT &value)
{
    if (!m_app)
        return;
    if (!isLinkUp()) {
        AppLog::iec60870.applicationMessage(deviceName(),
                                            QStringLiteral("command %1 not sent: the link is down").arg(command));
        return;
    }
    if (command >= CmdTag::InterrogateAll && command <= 16) {
        m_app->sendInterrogation(20 + command);
    } else if (command == CmdTag::ReadByAddress) {
        qint64 ioa = 0;
        QString error;
        const qint64 highest = qint64(AsduSizes::maxValue(m_app->sizes().ioa));
        if (!Tag::integerOf(value, 0, highest, ioa, &error)) {
            AppLog::iec60870.applicationMessage(deviceName(), QStringLiteral("read by address refused: %1").arg(error));
            return;
        }
        m_app->sendRead(ioa);
    } else if (command == CmdTag::TimeSynchronisation) {
        m_app->sendClockSync();
    }
}

void IecInterface::startPolling()
{
    if (!m_device || !m_app)
        return;
    m_device->setStates(HardDevice::None, HardDevice::Disconnected);
    // The layers start with the link down, without reporting it.
    m_device->setLinkUp(false);
    // Values are matched to tags through the device's address index; built here, not with the
    // first interrogation answer.
    m_device->buildIecIndex();
    m_app->start();
    pollStep();
    const int period = m_app->lowLayer() ? m_app->lowLayer()->stepPeriod() : 0;
    const int longest = m_timing.pollIntervalMs;
    startPollTimer(period >= 1 && period <= longest ? period : longest);
}

void IecInterface::stopPolling()
{
    stopPollTimer();
    if (m_app)
        m_app->stop();
    closeConnection();
    m_clockSyncPending = false;
    if (!m_device)
        return;
    m_device->setStates(HardDevice::None, HardDevice::Disconnected);
    finishTestIfRunning(false);
}

void IecInterface::onReadyRead()
{
    if (m_app && m_app->lowLayer())
        m_app->lowLayer()->readData();
}

void IecInterface::onBytesSent()
{
    // A serial line holds a request for its silence: it is outstanding, and its response time
    // runs, from here.
    if (m_app && m_app->lowLayer())
        m_app->lowLayer()->recordSendingLeft();
}

void IecInterface::onNotConnected(bool failed)
{
    if (m_device) {
        if (failed)
            m_device->setStates(HardDevice::BadNoConnect, HardDevice::Disconnected);
        else
            m_device->setConnectionState(HardDevice::Disconnected);
    }
    closeConnection();
    finishTestIfRunning(false);
}

void IecInterface::onConnectionStateChanged(int, int newState)
{
    if (m_device)
        m_device->setConnectionState(newState);
    if (newState == Connection::NotConnected) {
        if (m_app)
            m_app->connectionLost();
    } else if (newState == Connection::Connected) {
        pollStep();
    }
}

void IecInterface::poll()
{
    if (!m_app || !m_app->lowLayer() || !m_connection)
        return;
    if (m_app->lowLayer()->isBusy())
        return;
    int state = m_connection->state();
    if (state == Connection::Closing || state == Connection::Connecting)
        return;
    if (state == Connection::NotConnected) {
        if (!openConnection())
            return;
        state = m_connection->state();
    }
    if (state != Connection::Connected || !m_connection->acquire())
        return;
    m_app->pollStep();
    // A step that left no request outstanding (held back to the update period, or nothing to
    // send) hands a shared line to the next device at once.
    if (!m_app->lowLayer()->isBusy())
        m_connection->release();
    if (m_interrogationDelay.isValid() && m_interrogationDelay.elapsed() >= m_timing.interrogationDelayMs) {
        m_interrogationDelay.invalidate();
        m_app->sendInterrogation(20);
    }
    checkClockSync();
}

void IecInterface::testPoll()
{
    poll();
}

void IecInterface::checkClockSync()
{
    if (!m_device || !m_app || m_clockSyncPending || !isLinkUp())
        return;
    if (m_clockSyncFailed.isValid() && m_clockSyncFailed.elapsed() < ClockSyncRetryMs)
        return;
    const QElapsedTimer &traffic = m_app->trafficTimer();
    if (!traffic.isValid() || traffic.elapsed() >= TrafficWindowMs || !m_device->isClockSynchDue())
        return;
    // Done when the device confirms it, not when it is queued.
    m_clockSyncPending = true;
    VARIANT one;
    std::memset(&one, 0, sizeof one);
    one.vt = VT_UI4;
    one.ulVal = 1;
    executeCommand(CmdTag::TimeSynchronisation, one);
}

// ---------------------------------------------------------------------------------------------
// Reports of the application layer

QString IecInterface::deviceName() const
{
    return DeviceInterface::deviceName();
}

void IecInterface::valuesReceived(const QList<InformationObject> &objects)
{
    if (!m_device)
        return;
    m_device->setState(HardDevice::Good);
    m_device->queueValues(objects);
}

void IecInterface::writeFinished(int, bool failed, QObject *tagObject)
{
    Tag *tag = qobject_cast<Tag *>(tagObject);
    if (!tag || !m_device)
        return;
    tag->setQuality(failed ? 0 : 192);
    m_device->notifyTagChanged(tag);
}

void IecInterface::readFinished(int, bool failed, QObject *tagObject)
{
    Tag *tag = qobject_cast<Tag *>(tagObject);
    if (!tag || !m_device || !failed)
        return;
    tag->setQuality(0);
    m_device->notifyTagChanged(tag);
}

void IecInterface::interrogationFinished(int, bool, bool answered)
{
    // A station that refuses the interrogation is there all the same.
    finishTestIfRunning(answered);
}

void IecInterface::clockSyncFinished(bool failed)
{
    m_clockSyncPending = false;
    if (failed) {
        m_clockSyncFailed.start();
        return;
    }
    m_clockSyncFailed.invalidate();
    if (m_device)
        m_device->setClockSynchronised();
}

void IecInterface::testFinished(bool)
{
}

void IecInterface::resetFinished(bool)
{
}

void IecInterface::linkStateChanged(bool active)
{
    if (m_device)
        m_device->setLinkUp(active);
    if (!active) {
        m_interrogationDelay.invalidate();
        // Dropped with the link; it goes out again while the clock is due.
        m_clockSyncPending = false;
        return;
    }
    m_interrogationDelay.start();
    if (m_device) {
        m_device->setState(HardDevice::Good);
        m_device->replaceQuality(0, 8);
    }
}

void IecInterface::linkError(int code)
{
    if (m_device)
        m_device->setState(code == Protocol::TimeoutError ? HardDevice::BadNoConnect : HardDevice::Bad);
}

void IecInterface::linkLost()
{
    onNotConnected(true);
}

void IecInterface::linkStopped()
{
    onNotConnected(false);
}

void IecInterface::requestRefused()
{
    if (m_device) {
        const bool active = m_app && m_app->lowLayer() && m_app->lowLayer()->isActive();
        m_device->setState(active ? HardDevice::Bad : HardDevice::BadNoConnect);
    }
    finishTestIfRunning(false);
}

void IecInterface::releaseLine()
{
    if (m_connection)
        m_connection->release();
    // While the station keeps sending data it is asked again at once rather than at the next
    // tick; the line was handed back first, so a device waiting for it goes before this one.
    if (m_app && m_app->lowLayer() && m_app->lowLayer()->isFast() && !m_fastStepQueued) {
        m_fastStepQueued = true;
        QMetaObject::invokeMethod(this, [this] {
            m_fastStepQueued = false;
            pollStep();
        }, Qt::QueuedConnection);
    }
}

void IecInterface::stationInitialised()
{
    // A restarted station's values may all have changed while the link stayed: they are asked for
    // at once, and the interrogation that a link activation schedules is not needed besides.
    m_interrogationDelay.invalidate();
    if (m_app)
        m_app->sendInterrogation(20);
}
