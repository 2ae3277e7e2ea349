#pragma once

// Small builders and a diagnostic-message capture shared by the device-model tests.

#include "connections/connection.h"
#include "core/settings.h"
#include "log/applog.h"
#include "model/appdevices.h"
#include "model/devicefactory.h"
#include "model/deviceinterface.h"
#include "model/harddevice.h"
#include "model/tag.h"
#include "testsupport.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QStringList>

#include <cstring>

namespace modeltest {

// The isolated folders of a test that fills the device list. The list is emptied before the
// folders go, since its devices still refer to them.
class DeviceListEnvironment : public TestEnvironment
{
public:
    ~DeviceListEnvironment() { appDevices.clear(); }
};

// A protocol side that records what reaches it and drives its device's states the way the
// protocol interfaces do: states follow the connection, a test step opens the connection and, once
// connected, runs one transaction that passes.
class FakeInterface : public DeviceInterface
{
public:
    explicit FakeInterface(HardDevice *device, const Clock &clock = Clock::steady()) : DeviceInterface(device, clock) {}

    int timeout() const override { return m_timeout; }
    void setTimeout(int ms) override { m_timeout = ms; }
    void writeTag(Tag *, const VARIANT &value) override { writes.append(value); }
    // A command's value may be a text, valid only for the call: the record keeps its own copy.
    void executeCommand(int command, const VARIANT &value) override { commands.append({command, OwnedVariant(value)}); }
    void pollStep() override
    {
        ++steps;
        DeviceInterface::pollStep();
    }
    void startPolling() override
    {
        events << QStringLiteral("start");
        device()->setStates(HardDevice::None, HardDevice::Disconnected);
        startPollTimer(pollMs);
    }
    void stopPolling() override
    {
        events << QStringLiteral("stop");
        stopPollTimer();
        closeConnection();
        device()->setStates(HardDevice::None, HardDevice::Disconnected);
    }
    void onReadyRead() override {}
    void onNotConnected(bool) override
    {
        events << QStringLiteral("notConnected");
        if (device()->isTestMode() && device()->isTesting())
            finishTest(false);
    }
    void onConnectionStateChanged(int, int newState) override
    {
        HardDevice *d = device();
        switch (newState) {
        case Connection::NotConnected:
            d->setStates(d->state() == HardDevice::Good ? HardDevice::None : d->state(), HardDevice::Disconnected);
            break;
        case Connection::Closing:
        case Connection::Connecting:
            d->setConnectionState(newState);
            break;
        case Connection::WaitingRemote:
        case Connection::Connected:
            d->setStates(HardDevice::Good, newState);
            break;
        }
    }
    void poll() override { events << QStringLiteral("poll"); }
    void testPoll() override
    {
        events << QStringLiteral("testPoll");
        if (!connection()) {
            if (device()->isTesting())
                finishTest(false);
            return;
        }
        const int state = connection()->state();
        if (state == Connection::Closing || state == Connection::Connecting)
            return;
        if (state != Connection::Connected) {
            if (!openConnection()) {
                if (device()->isTesting())
                    finishTest(false);
                return;
            }
            if (connection()->state() != Connection::Connected)
                return;
        }
        if (!device()->isTesting())
            return;
        device()->setConnectionState(HardDevice::Transaction);
        device()->setStates(HardDevice::Good, HardDevice::Connected);
        finishTest(true);
    }

    int pollMs = 20;
    int steps = 0;
    QStringList events;
    QList<VARIANT> writes;
    QList<QPair<int, OwnedVariant>> commands;

private:
    int m_timeout = 0;
};

// A device whose protocol side is a FakeInterface (or none at all, to fail its start).
class FakeDevice : public UserDevice
{
public:
    explicit FakeDevice(const QString &name = QStringLiteral("dev1"), QObject *parent = nullptr)
        : UserDevice(DeviceFactory::instance()->typeId(QStringLiteral("TestType")), parent)
    {
        setName(name);
        setEnabled(true);
        // A valid endpoint, so a start gives no notice of a refused one; the fake interface opens
        // the connection only for a connection test.
        setConnectionText(QStringLiteral("tcp://127.0.0.1:1502"));
    }

    FakeInterface *fakeInterface() const { return static_cast<FakeInterface *>(deviceInterface()); }

    bool failStart = false;
    int interfacesMade = 0;
    // The clock its interfaces run on.
    const Clock *clock = &Clock::steady();

protected:
    DeviceInterface *createInterface() override
    {
        if (failStart)
            return nullptr;
        ++interfacesMade;
        return new FakeInterface(this, *clock);
    }
};

inline UserDevice *makeDevice(const QString &name, const QString &type = QStringLiteral("TestType"))
{
    UserDevice *device = DeviceFactory::instance()->create(type);
    device->setName(name);
    device->setEnabled(true);
    return device;
}

inline Node *addFolder(Node *parent, const QString &name)
{
    Node *folder = new Node(parent);
    folder->setName(name);
    folder->setEnabled(true);
    parent->appendChild(folder);
    return folder;
}

inline Tag *addTag(Node *parent, const QString &name, const QString &type, quint16 address = 0, bool readonly = false)
{
    Tag *tag = new Tag(name, parent);
    tag->setTypeName(type);
    tag->setAddress(address);
    tag->setReadonly(readonly);
    parent->appendChild(tag);
    return tag;
}

inline VARIANT variant(VARTYPE vt)
{
    VARIANT v;
    std::memset(&v, 0, sizeof v);
    v.vt = vt;
    return v;
}

inline VARIANT r8(double d) { VARIANT v = variant(VT_R8); v.dblVal = d; return v; }
inline VARIANT r4(float f) { VARIANT v = variant(VT_R4); v.fltVal = f; return v; }
inline VARIANT i4(qint32 i) { VARIANT v = variant(VT_I4); v.lVal = i; return v; }
inline VARIANT i2(qint16 i) { VARIANT v = variant(VT_I2); v.iVal = i; return v; }
inline VARIANT ui2(quint16 i) { VARIANT v = variant(VT_UI2); v.uiVal = i; return v; }
inline VARIANT ui8(quint64 i) { VARIANT v = variant(VT_UI8); v.ullVal = i; return v; }
inline VARIANT i8(qint64 i) { VARIANT v = variant(VT_I8); v.llVal = i; return v; }
inline VARIANT boolean(VARIANT_BOOL b) { VARIANT v = variant(VT_BOOL); v.boolVal = b; return v; }

// The event-log lines (stamp removed) written while it lives, with "show-log" on and the device
// category's kinds given.
class LogLines : public QObject
{
public:
    explicit LogLines(int deviceMask)
    {
        sets::mainSettings.log.showLog = true;
        m_previousMask = appLog.device.mask;
        appLog.device.mask = deviceMask;
        connect(&appLog, &Log::toLog, this, [this](const QString &line) {
            QMutexLocker lock(&m_mutex);
            const int cut = line.indexOf(QLatin1String("] "));
            m_lines << (cut < 0 ? line : line.mid(cut + 2));
        }, Qt::DirectConnection);
    }
    ~LogLines() override { appLog.device.mask = m_previousMask; }

    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    QStringList take()
    {
        QMutexLocker lock(&m_mutex);
        const QStringList out = m_lines;
        m_lines.clear();
        return out;
    }

private:
    mutable QMutex m_mutex;
    QStringList m_lines;
    int m_previousMask = 0;
};

// Collects the diagnostic messages of the process while it lives.
class MessageCapture
{
public:
    MessageCapture()
    {
        current() = this;
        previous = qInstallMessageHandler(&MessageCapture::handler);
    }
    ~MessageCapture()
    {
        qInstallMessageHandler(previous);
        current() = nullptr;
    }
    QStringList messages() const
    {
        QMutexLocker lock(&mutex);
        return list;
    }
    void clear()
    {
        QMutexLocker lock(&mutex);
        list.clear();
    }

private:
    static MessageCapture *&current()
    {
        static MessageCapture *capture = nullptr;
        return capture;
    }
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        if (MessageCapture *c = current()) {
            QMutexLocker lock(&c->mutex);
            c->list.append(message);
        }
    }

    QtMessageHandler previous = nullptr;
    mutable QMutex mutex;
    QStringList list;
};

} // namespace modeltest
