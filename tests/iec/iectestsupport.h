#pragma once

// Fixtures of the IEC tests: hex bytes, an owner of the application layer that records every report
// as a line of text, waits that end with their condition, tshark as an independent decoder, the
// scripted stations of tests/peers, and 104 devices with tags.

#include "iec/applayer.h"
#include "iec/iecinterface.h"
#include "iec/timing.h"
#include "model/appdevices.h"
#include "model/devicefactory.h"
#include "model/harddevice.h"
#include "model/protocol.h"
#include "model/tag.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace iectest {

// Waits until done() holds, running the event loop meanwhile. The condition is checked after every
// event (and at least every 10 ms), so the wait ends as soon as what it waits for has happened.
// False when ms passed first.
inline bool waitFor(const std::function<bool()> &done, int ms)
{
    if (done())
        return true;
    QDeadlineTimer deadline(ms);
    QTimer tick;
    tick.start(10);
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// As QTRY_VERIFY_WITH_TIMEOUT and QTRY_COMPARE_WITH_TIMEOUT, with the condition checked after every
// event instead of every 50 ms: an end-to-end test waits for dozens of conditions in a row.
#define IEC_TRY_VERIFY(expr, ms)                                                                                       \
    do {                                                                                                               \
        iectest::waitFor([&] { return bool(expr); }, ms);                                                              \
        QVERIFY(expr);                                                                                                 \
    } while (false)
#define IEC_TRY_COMPARE(expr, expected, ms)                                                                            \
    do {                                                                                                               \
        iectest::waitFor([&] { return (expr) == (expected); }, ms);                                                    \
        QCOMPARE(expr, expected);                                                                                      \
    } while (false)

// A capture file (pcap, Ethernet) of frames as the payloads of TCP packets from 127.0.0.1:40000 to
// 127.0.0.1:2404, one packet per frame, in sequence.
inline QByteArray pcapOf(const QList<QByteArray> &frames)
{
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream.setByteOrder(QDataStream::LittleEndian);
    stream << quint32(0xa1b2c3d4) << quint16(2) << quint16(4) << qint32(0) << quint32(0) << quint32(65535) << quint32(1);
    quint32 seq = 1;
    quint32 second = 0;
    for (const QByteArray &payload : frames) {
        QByteArray packet = QByteArray::fromHex("000000000002" "000000000001" "0800");
        const int ipLength = 20 + 20 + payload.size();
        QByteArray ip = QByteArray::fromHex("4500") + QByteArray(2, '\0') + QByteArray::fromHex("00004000" "4006" "0000" "7f000001" "7f000001");
        ip[2] = char(ipLength >> 8);
        ip[3] = char(ipLength & 0xFF);
        quint32 sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += (quint32(quint8(ip[i])) << 8) | quint8(ip[i + 1]);
        sum = (sum & 0xFFFF) + (sum >> 16);
        sum = ~(sum + (sum >> 16)) & 0xFFFF;
        ip[10] = char(sum >> 8);
        ip[11] = char(sum & 0xFF);
        QByteArray tcp;
        QDataStream t(&tcp, QIODevice::WriteOnly);
        t << quint16(40000) << quint16(2404) << seq << quint32(1) << quint8(0x50) << quint8(0x18) << quint16(65535)
          << quint16(0) << quint16(0);
        seq += quint32(payload.size());
        packet += ip + tcp + payload;
        stream << ++second << quint32(0) << quint32(packet.size()) << quint32(packet.size());
        stream.writeRawData(packet.constData(), packet.size());
    }
    return out;
}

// tshark decoding frames independently of our own decoder. Its start-up (registering every
// dissector it has: about a second of CPU, many seconds on a loaded machine) should not hold up a
// test, so it starts when made, best at the start of the test run, and waits for its capture.
class Tshark
{
public:
    // options: dissector choice, preferences and fields, as tshark takes them.
    explicit Tshark(const QStringList &options)
        : m_options(options)
    {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        start();
    }
    ~Tshark()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // The rows tshark printed for the frames (see pcapOf), or false with the reason. Each call
    // after the first starts tshark again.
    bool decode(const QList<QByteArray> &frames, QStringList *rows, QString *why)
    {
        if (m_used)
            start();
        m_used = true;
        if (!m_process.waitForStarted(10000)) {
            *why = QStringLiteral("tshark did not start: %1").arg(m_process.errorString());
            return false;
        }
        m_process.write(pcapOf(frames));
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(60000) || m_process.exitStatus() != QProcess::NormalExit || m_process.exitCode() != 0) {
            *why = QStringLiteral("tshark failed: %1").arg(QString::fromLocal8Bit(m_process.readAllStandardError()));
            return false;
        }
        *rows = QString::fromUtf8(m_process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return true;
    }

private:
    void start()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        m_process.start(QStringLiteral("tshark"), QStringList{QStringLiteral("-r"), QStringLiteral("-")} + m_options);
    }

    QStringList m_options;
    QProcess m_process;
    bool m_used = false;
};

inline QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

class RecordingOwner final : public iec60870_5_10x::AppLayerOwner
{
public:
    QString deviceName() const override { return QStringLiteral("dev1"); }
    void valuesReceived(const QList<InformationObject> &objects) override
    {
        for (const InformationObject &o : objects)
            events << QStringLiteral("value %1=%2").arg(o.ioa).arg(o.valueText());
    }
    void writeFinished(int ioa, bool failed, QObject *tag) override { outcome("write", ioa, failed, tag); }
    void readFinished(int ioa, bool failed, QObject *tag) override { outcome("read", ioa, failed, tag); }
    void interrogationFinished(int qoi, bool failed, bool answered) override
    {
        outcome("interrogation", qoi, failed, nullptr);
        if (!answered)
            events.last() += QLatin1String(" unanswered");
    }
    void clockSyncFinished(bool failed) override { outcome("clock", 0, failed, nullptr); }
    void testFinished(bool failed) override { outcome("test", 0, failed, nullptr); }
    void resetFinished(bool failed) override { outcome("reset", 0, failed, nullptr); }
    void linkStateChanged(bool active) override { events << QStringLiteral("link %1").arg(active ? "active" : "inactive"); }
    void linkError(int code) override { events << QStringLiteral("error %1").arg(code); }
    void linkLost() override { events << QStringLiteral("lost"); }
    void linkStopped() override { events << QStringLiteral("stopped"); }
    void requestRefused() override { events << QStringLiteral("refused"); }
    void releaseLine() override { events << QStringLiteral("release"); }
    void stationInitialised() override { events << QStringLiteral("initialised"); }

    QStringList take()
    {
        const QStringList out = events;
        events.clear();
        return out;
    }
    QStringList events;

private:
    void outcome(const char *what, int key, bool failed, QObject *tag)
    {
        QString line = QStringLiteral("%1 %2 %3").arg(QLatin1String(what)).arg(key).arg(failed ? "failed" : "ok");
        if (tag)
            line += QLatin1Char(' ') + tag->objectName();
        events << line;
    }
};

inline QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// A scripted station of tests/peers (the scapy 104 station by default, or the FT1.2 station): it
// prints its events as JSON lines and takes commands as JSON lines, each of which it confirms once
// it has taken effect.
class Peer : public QObject
{
public:
    // How long a station may take to start or to confirm a command: far beyond what it needs on a
    // loaded machine, so only a station that is stuck or gone runs into it.
    enum { StartMs = 30000, ConfirmMs = 10000 };

    explicit Peer(const QString &script = QStringLiteral(PEERS_DIR "/iec104_slave.py"))
        : m_script(script)
    {
        connect(&m_process, &QProcess::readyReadStandardOutput, this, [this] { readLines(); });
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    ~Peer() override { stop(); }

    // Starts the station and waits until it listens ("PORT n") or has its line open (the "ready"
    // event).
    bool start(const QStringList &extra = {})
    {
        launch(extra);
        return waitStarted();
    }
    // Starts the station without waiting: stations started together start in parallel.
    void launch(const QStringList &extra = {})
    {
        port = 0;
        ready = false;
        all.clear();
        m_buffer.clear();
        m_process.start(QStringLiteral("/usr/bin/python3"), QStringList{m_script} + extra);
    }
    bool waitStarted()
    {
        if (!waitFor([this] { return port != 0 || ready || m_process.state() == QProcess::NotRunning; }, StartMs)) {
            qWarning("%s did not start within %d ms", qPrintable(m_script), int(StartMs));
            return false;
        }
        return port != 0 || ready;
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.write("{\"op\": \"quit\"}\n");
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    QString endpoint() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(port); }

    // Sends a command and waits until the station confirms it has taken effect: a setting holds for
    // the next frame the station reads, frames it was told to send are on their way. False, with a
    // warning naming the command, when no confirmation came.
    bool command(const QJsonObject &cmd)
    {
        QJsonObject withId = cmd;
        const int id = m_nextId++;
        withId.insert(QStringLiteral("id"), id);
        const QByteArray line = QJsonDocument(withId).toJson(QJsonDocument::Compact);
        m_process.write(line + '\n');
        if (!waitFor([&] { return m_confirmed.contains(id) || m_process.state() == QProcess::NotRunning; }, ConfirmMs)
            || !m_confirmed.contains(id)) {
            qWarning("%s did not confirm %s within %d ms%s", qPrintable(m_script), line.constData(), int(ConfirmMs),
                     m_process.state() == QProcess::NotRunning ? " (it has ended)" : "");
            return false;
        }
        return true;
    }
    bool set(const QJsonObject &mode)
    {
        QJsonObject cmd = mode;
        cmd.insert(QStringLiteral("op"), QStringLiteral("set"));
        return command(cmd);
    }
    bool send(const QJsonArray &asdus, int nsSkip = 0)
    {
        QJsonObject cmd{{QStringLiteral("op"), QStringLiteral("send")}, {QStringLiteral("asdus"), asdus}};
        if (nsSkip)
            cmd.insert(QStringLiteral("ns_skip"), nsSkip);
        return command(cmd);
    }
    // Bytes as they are, whatever they make of the frames.
    bool sendBytes(const QByteArray &bytes)
    {
        return command(QJsonObject{{QStringLiteral("op"), QStringLiteral("bytes")}, {QStringLiteral("hex"), QString::fromLatin1(bytes.toHex())}});
    }
    bool op(const char *name) { return command(QJsonObject{{QStringLiteral("op"), QLatin1String(name)}}); }
    // The 104 station switched off (the connection and the listening socket closed) or on again
    // on the same port, as a station process that ends and is started again.
    bool listen(bool on) { return command(QJsonObject{{QStringLiteral("op"), QStringLiteral("listen")}, {QStringLiteral("on"), on}}); }
    // The 104 station as it was started: no connection, default behaviour, listening. The events
    // so far are forgotten, so one station serves test after test.
    bool reset()
    {
        const int id = m_nextId;
        if (!op("reset"))
            return false;
        for (int i = 0; i < all.size(); ++i) {
            if (all.at(i).value(QLatin1String("ev")).toString() == QLatin1String("done") && all.at(i).value(QLatin1String("id")).toInt() == id) {
                all.erase(all.begin(), all.begin() + i + 1);
                break;
            }
        }
        return true;
    }

    // The events so far that match.
    QList<QJsonObject> events(const std::function<bool(const QJsonObject &)> &match) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &e : all)
            if (match(e))
                out << e;
        return out;
    }
    // Received I-frames (as scapy parsed them) of a type.
    QList<QJsonObject> commands(int type) const
    {
        return events([type](const QJsonObject &e) {
            return e.value(QLatin1String("frame")).toString() == QLatin1String("I") && e.value(QLatin1String("type")).toInt() == type;
        });
    }
    QList<QJsonObject> frames(const char *kind) const
    {
        return events([kind](const QJsonObject &e) { return e.value(QLatin1String("frame")).toString() == QLatin1String(kind); });
    }
    int count(const char *ev) const
    {
        return events([ev](const QJsonObject &e) { return e.value(QLatin1String("ev")).toString() == QLatin1String(ev); }).size();
    }
    int uCount(const char *fn) const
    {
        return events([fn](const QJsonObject &e) { return e.value(QLatin1String("fn")).toString() == QLatin1String(fn); }).size();
    }

    quint16 port = 0;
    bool ready = false;
    QList<QJsonObject> all;

private:
    void readLines()
    {
        m_buffer += m_process.readAllStandardOutput();
        int nl;
        while ((nl = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(nl).trimmed();
            m_buffer.remove(0, nl + 1);
            if (line.startsWith("PORT ")) {
                port = quint16(line.mid(5).toUInt());
                continue;
            }
            if (!line.startsWith('{'))
                continue;
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            all << event;
            const QString ev = event.value(QLatin1String("ev")).toString();
            if (ev == QLatin1String("ready"))
                ready = true;
            else if (ev == QLatin1String("done"))
                m_confirmed.insert(event.value(QLatin1String("id")).toInt());
        }
    }

    QString m_script;
    QProcess m_process;
    QByteArray m_buffer;
    int m_nextId = 1;
    QSet<int> m_confirmed;
};

// The shortened waits of the end-to-end tests: a poll step every 20 ms, the station interrogation
// 50 ms after the link starts, and a command given up after commandTimeoutMs (2 s: far beyond an
// answer on a loaded machine; a test that expects no answer passes less).
inline iec60870_5_10x::Timing testTiming(int commandTimeoutMs = 2000)
{
    iec60870_5_10x::Timing t;
    t.pollIntervalMs = 20;
    t.interrogationDelayMs = 50;
    t.commandTimeoutMs = commandTimeoutMs;
    return t;
}

// What a 104 test device differs in: short transport timers (s), a short response time-out and
// the shortened waits of its interface.
struct Options104
{
    iec60870_5_10x::Timing timing = testTiming();
    int t1 = 2;
    int t2 = 1;
    int t3 = 20;
    int w = 8;
    int valueWriteType = 50;
    int bitWriteType = 45;
    int timeoutMs = 200;
};

// A device of the test type whose IEC interface runs with the waits and on the clock given.
class IecTestDevice : public UserDevice
{
public:
    IecTestDevice(const iec60870_5_10x::Timing &timing, const Clock &clock)
        : UserDevice(DeviceFactory::instance()->typeId(QStringLiteral("TestType")))
        , m_timing(timing)
        , m_clock(clock)
    {
    }

protected:
    DeviceInterface *createInterface() override { return createIecInterface(this, m_timing, m_clock); }

private:
    const iec60870_5_10x::Timing m_timing;
    const Clock &m_clock;
};

// A 104 device of the test type in the device list.
inline UserDevice *addIecDevice(const QString &name, const QString &endpointText, const Options104 &o = Options104())
{
    UserDevice *device = new IecTestDevice(o.timing, Clock::steady());
    device->setName(name);
    device->setEnabled(true);
    device->setConnectionText(endpointText);
    device->setProtocol(KindIec104);
    device->setTimeout(o.timeoutMs);
    device->setErrorCount(1);
    device->setNetworkAddress(1);
    iec60870_5_10x::DeviceSettings settings;
    settings.appSettings = iec60870_5_10x::AppLayerSettings::defaults104();
    settings.appSettings.valueWriteType = quint8(o.valueWriteType);
    settings.appSettings.bitWriteType = quint8(o.bitWriteType);
    settings.appSettings.synchPeriod = 0;
    settings.transportSettings.t1 = o.t1;
    settings.transportSettings.t2 = o.t2;
    settings.transportSettings.t3 = o.t3;
    settings.transportSettings.w = quint16(o.w);
    device->setIecSettings(settings);
    appDevices.append(device);
    return device;
}

inline Tag *addIecTag(Node *parent, const QString &name, const QString &type, int ioa, double min = 0, double max = 0)
{
    Tag *tag = new Tag(name, parent);
    tag->setTypeName(type);
    tag->setIecAddresses({ioa});
    tag->setRange(min, max);
    tag->setEnabled(true);
    parent->appendChild(tag);
    return tag;
}

inline IecInterface *iecOf(HardDevice *device)
{
    return qobject_cast<IecInterface *>(device->deviceInterface());
}

} // namespace iectest
