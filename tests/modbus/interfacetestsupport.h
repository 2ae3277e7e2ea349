#pragma once

// Fixtures of the Modbus device-interface tests: slave peers that print the requests they answer,
// devices with tags, and what an OPC client sees of a tag in the toolkit's cache.

#include "connections/serialportconnection.h"
#include "connections/socatpair.h"
#include "manualclock.h"
#include "modbus/modbusinterface.h"
#include "model/appdevices.h"
#include "model/devicefactory.h"
#include "model/harddevice.h"
#include "model/protocol.h"
#include "model/tag.h"
#include "opc/driver.h"
#include "platform/lightopc.h"
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QtTest>


#include <signal.h>
#include <sys/types.h>

#include <cstring>
#include <memory>

namespace mbitest {

// One request a slave received: "REQ <unit> <function> <address> <count>".
struct Request
{
    int unit = 0;
    int function = 0;
    int address = 0;
    int count = 0;
    // With the slave's --stamp: when it received the request (monotonic µs) and whether it
    // answers it.
    qint64 receivedUs = -1;
    bool answered = true;
    bool operator==(const Request &o) const
    {
        return unit == o.unit && function == o.function && address == o.address && count == o.count;
    }
};

inline QString toString(const Request &r)
{
    return QStringLiteral("fc%1 $%2[%3] unit %4").arg(r.function).arg(r.address).arg(r.count).arg(r.unit);
}

inline QStringList toStrings(const QList<Request> &list)
{
    QStringList out;
    for (const Request &r : list)
        out << toString(r);
    return out;
}

// A slave process (libmodbus peer with --log, or the logging pymodbus peer) that prints "PORT <n>"
// once it serves and then a line per request and per write.
class Slave : public QObject
{
public:
    enum Kind { Libmodbus, PymodbusTcp, PymodbusUdp };

    explicit Slave(Kind kind = Libmodbus) : m_kind(kind)
    {
        connect(&m_process, &QProcess::readyReadStandardOutput, this, [this] { readLines(); });
    }
    ~Slave() override { stop(); }

    // Starts the slave on port (0: any free port) with extra arguments.
    bool start(const QStringList &extra = QStringList(), quint16 wantedPort = 0)
    {
        stop();
        m_buffer.clear();
        port = 0;
        QStringList args;
        QString program;
        if (m_kind == Libmodbus) {
            program = QStringLiteral(PEER_MODBUS_SLAVE);
            args << QStringLiteral("--log") << QStringLiteral("--port") << QString::number(wantedPort);
        } else {
            program = QStringLiteral("/usr/bin/python3");
            args << QStringLiteral(PEERS_DIR "/pymodbus_logging_slave.py") << QStringLiteral("--port")
                 << QString::number(wantedPort);
            if (m_kind == PymodbusUdp)
                args << QStringLiteral("--udp");
        }
        args << extra;
        m_process.setProgram(program);
        m_process.setArguments(args);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        QDeadlineTimer deadline(20000);
        while (port == 0 && !deadline.hasExpired() && m_process.state() == QProcess::Running)
            QTest::qWait(10);
        if (port == 0)
            qWarning() << "slave did not start:" << program << args << m_process.readAllStandardError();
        return port != 0;
    }

    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            resume();
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // Stops answering without closing anything, and goes on again.
    void suspend() { signalProcess(SIGSTOP); }
    void resume() { signalProcess(SIGCONT); }
    bool isRunning() const { return m_process.state() == QProcess::Running; }

    QString scheme() const { return m_kind == PymodbusUdp ? QStringLiteral("udp") : QStringLiteral("tcp"); }
    QString endpoint() const { return QStringLiteral("%1://127.0.0.1:%2").arg(scheme()).arg(port); }

    QList<Request> takeRequests()
    {
        const QList<Request> out = requests;
        requests.clear();
        return out;
    }
    bool waitForRequests(int n, int ms = 10000)
    {
        QDeadlineTimer deadline(ms);
        while (requests.size() < n && !deadline.hasExpired())
            QTest::qWait(5);
        return requests.size() >= n;
    }

    quint16 port = 0;
    QList<Request> requests;
    QStringList memory; // "MEM" lines without the prefix

private:
    void signalProcess(int sig)
    {
        if (m_process.state() == QProcess::Running)
            ::kill(pid_t(m_process.processId()), sig);
    }

    void readLines()
    {
        m_buffer += m_process.readAllStandardOutput();
        int nl;
        while ((nl = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(nl).trimmed();
            m_buffer.remove(0, nl + 1);
            const QList<QByteArray> parts = line.split(' ');
            if (line.startsWith("PORT ") && parts.size() == 2) {
                port = quint16(parts[1].toUInt());
            } else if (line.startsWith("REQ ") && (parts.size() == 5 || parts.size() == 7)) {
                Request r;
                r.unit = parts[1].toInt();
                r.function = parts[2].toInt();
                r.address = parts[3].toInt();
                r.count = parts[4].toInt();
                if (parts.size() == 7) {
                    r.receivedUs = parts[5].toLongLong();
                    r.answered = parts[6] == "1";
                }
                requests << r;
            } else if (line.startsWith("MEM ")) {
                memory << QString::fromLatin1(line.mid(4));
            }
        }
    }

    Kind m_kind;
    QProcess m_process;
    QByteArray m_buffer;
};

// A device of the test type whose Modbus interface runs on a clock of the test's. With the
// device's own poll timer stopped, the test takes each poll step at a time of its choosing, so a
// schedule is checked on the clock's time whatever the speed of the machine.
class ClockedDevice : public UserDevice
{
public:
    explicit ClockedDevice(const ManualClock &clock)
        : UserDevice(DeviceFactory::instance()->typeId(QStringLiteral("TestType")))
        , m_clock(clock)
    {
    }

protected:
    DeviceInterface *createInterface() override { return createModbusInterface(this, m_clock); }

private:
    const ManualClock &m_clock;
};

// Takes one poll step of a device that is due at the clock's time: its request goes out, the
// clock moves on by latencyMs while the slave answers, and the step returns once the reply has
// given the device its next read time. False when no request came.
inline bool pollDueDevice(HardDevice *device, ManualClock &clock, Slave &slave, qint64 latencyMs)
{
    const int before = slave.requests.size();
    device->deviceInterface()->pollStep();
    clock.advance(latencyMs);
    if (!slave.waitForRequests(before + 1))
        return false;
    const qint64 now = clock.nowUs();
    return QTest::qWaitFor([device, now] { return device->nextReadDue() > now; }, 10000);
}

// Stops every device of the list at once, drops the toolkit's service and empties the list.
inline void removeAllDevices()
{
    for (int i = 0; i < appDevices.count(); ++i)
        appDevices.deviceAt(i)->stopNow();
    driver.destroyService();
    appDevices.clear();
}

// Runs the deletions that closing connections left for later (shared ports leave that way).
inline void flushDeferredDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// A socat line linked as a COMn port in the test's serial folder, new for every test function, and
// the clean-up that leaves neither a device nor a shared port behind. For test classes of serial
// devices to derive from.
class SerialLineRig
{
protected:
    void makeEnvironment() { env = std::make_unique<TestEnvironment>(); }
    bool startLine()
    {
        line = std::make_unique<SocatPair>(env->path(QStringLiteral("serial")), env->path(), SocatPair::randomPortNumber());
        return line->start();
    }
    // True when no shared port is left.
    bool endLine()
    {
        removeAllDevices();
        line.reset();
        flushDeferredDeletes();
        return SerialPortServer::servers().isEmpty();
    }

    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<SocatPair> line;
};

// A device of the test type, made as given, in the device list.
inline UserDevice *addDevice(UserDevice *device, const QString &name, const QString &endpointText, int timeoutMs,
                             int attempts)
{
    device->setName(name);
    device->setEnabled(true);
    device->setConnectionText(endpointText);
    device->setProtocol(KindModbusTcp);
    device->setTimeout(timeoutMs);
    device->setErrorCount(attempts);
    device->setNetworkAddress(1);
    appDevices.append(device);
    return device;
}

// A device of the test type in the device list.
inline UserDevice *addDevice(const QString &name, const QString &endpointText, int timeoutMs = 200, int attempts = 1)
{
    return addDevice(DeviceFactory::instance()->create(QStringLiteral("TestType")), name, endpointText, timeoutMs,
                     attempts);
}

// The same, its interface running on the test's clock.
inline UserDevice *addClockedDevice(const ManualClock &clock, const QString &name, const QString &endpointText,
                                    int timeoutMs = 200, int attempts = 1)
{
    return addDevice(new ClockedDevice(clock), name, endpointText, timeoutMs, attempts);
}

// An active, enabled tag (as if an OPC client had subscribed it) directly below parent.
inline Tag *addTag(Node *parent, const QString &name, const QString &type, quint16 address, bool readonly = false,
                   int updateRateMs = 100)
{
    Tag *tag = new Tag(name, parent);
    tag->setTypeName(type);
    tag->setAddress(address);
    tag->setReadonly(readonly);
    tag->setEnabled(true);
    tag->setUpdateRate(updateRateMs);
    tag->setActive(true);
    parent->appendChild(tag);
    return tag;
}

// What an OPC client reads from the cache for an item id.
struct CacheEntry
{
    bool found = false;
    VARIANT value;
    quint16 quality = 0;
    FILETIME stamp{0, 0};
    quint64 stampValue() const { return (quint64(stamp.dwHighDateTime) << 32) | stamp.dwLowDateTime; }
};

inline CacheEntry cache(const QString &itemId)
{
    CacheEntry e;
    std::memset(&e.value, 0, sizeof e.value);
    loService *se = driver.service.load();
    if (!se)
        return e;
    const loTagId ti = loFindItem(se, itemId.toLocal8Bit().constData());
    if (ti == 0)
        return e;
    loTagValue record;
    std::memset(&record, 0, sizeof record);
    if (loReadCache(se, ti, &record) != 0)
        return e;
    e.found = true;
    e.value = record.tvValue;
    e.quality = record.tvState.tsQuality;
    e.stamp = record.tvState.tsTime;
    return e;
}

inline quint16 cachedQuality(const Tag *tag)
{
    return cache(tag->itemId()).quality;
}

inline VARIANT makeVariant(VARTYPE vt)
{
    VARIANT v;
    std::memset(&v, 0, sizeof v);
    v.vt = vt;
    return v;
}

} // namespace mbitest
