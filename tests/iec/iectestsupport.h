#pragma once

// Fixtures of the IEC tests: hex bytes, an owner of the application layer that records every report
// as a line of text, the scripted scapy station, and 104 devices with tags.

#include "iec/applayer.h"
#include "iec/iecinterface.h"
#include "model/appdevices.h"
#include "model/devicefactory.h"
#include "model/harddevice.h"
#include "model/protocol.h"
#include "model/tag.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace iectest {

// One frame as text2pcap takes it: one TCP packet of its bytes.
inline QByteArray pcapTextLine(const QByteArray &bytes)
{
    QByteArray line("000000");
    for (char c : bytes)
        line += ' ' + QByteArray(1, c).toHex();
    return line + '\n';
}

// Decodes frames with tshark, independently of our own decoder: text2pcap turns the lines of
// pcapTextLine into TCP packets towards port 2404, and tshark reads them with the given options
// (dissector choice, preferences, fields). The rows tshark printed, or false with the reason.
inline bool decodeWithTshark(const QByteArray &lines, const QStringList &options, QStringList *rows, QString *why)
{
    QTemporaryDir dir;
    const QString text = dir.filePath(QStringLiteral("frames.hex"));
    const QString pcap = dir.filePath(QStringLiteral("frames.pcap"));
    QFile out(text);
    if (!out.open(QIODevice::WriteOnly) || out.write(lines) != lines.size()) {
        *why = QStringLiteral("cannot write %1").arg(text);
        return false;
    }
    out.close();
    QProcess t2p;
    t2p.start(QStringLiteral("text2pcap"), {QStringLiteral("-q"), QStringLiteral("-T"), QStringLiteral("40000,2404"), text, pcap});
    if (!t2p.waitForFinished(30000) || t2p.exitCode() != 0) {
        *why = QStringLiteral("text2pcap failed: %1").arg(QString::fromLocal8Bit(t2p.readAllStandardError()));
        return false;
    }
    QProcess tshark;
    tshark.start(QStringLiteral("tshark"), QStringList{QStringLiteral("-r"), pcap} + options);
    if (!tshark.waitForFinished(60000) || tshark.exitCode() != 0) {
        *why = QStringLiteral("tshark failed: %1").arg(QString::fromLocal8Bit(tshark.readAllStandardError()));
        return false;
    }
    *rows = QString::fromUtf8(tshark.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return true;
}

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
    void interrogationFinished(int qoi, bool failed) override { outcome("interrogation", qoi, failed, nullptr); }
    void clockSyncFinished(bool failed) override { outcome("clock", 0, failed, nullptr); }
    void testFinished(bool failed) override { outcome("test", 0, failed, nullptr); }
    void resetFinished(bool failed) override { outcome("reset", 0, failed, nullptr); }
    void linkStateChanged(bool active) override { events << QStringLiteral("link %1").arg(active ? "active" : "inactive"); }
    void linkError(int code) override { events << QStringLiteral("error %1").arg(code); }
    void linkLost() override { events << QStringLiteral("lost"); }
    void linkStopped() override { events << QStringLiteral("stopped"); }
    void requestRefused() override { events << QStringLiteral("refused"); }
    void releaseLine() override { events << QStringLiteral("release"); }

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


// The devices of these tests run the IEC interface, which the application registers at start-up.
inline const bool iecInterfaceRegistered = (registerIecInterface(), true);

inline QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// The scripted scapy station of tests/peers: prints its events as JSON lines and takes commands
// as JSON lines. Every APDU it receives or sends goes to a raw log for tshark.
class Peer : public QObject
{
public:
    // script: another station of tests/peers that speaks the same JSON lines and reports
    // {"ev": "ready"} instead of a port.
    explicit Peer(const QString &rawLog = QString(), const QString &script = QStringLiteral(PEERS_DIR "/iec104_slave.py"))
        : m_rawLog(rawLog)
        , m_script(script)
    {
        connect(&m_process, &QProcess::readyReadStandardOutput, this, [this] { readLines(); });
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    ~Peer() override { stop(); }

    bool start(const QStringList &extra = {})
    {
        QStringList args{m_script};
        if (!m_rawLog.isEmpty())
            args << QStringLiteral("--raw-log") << m_rawLog;
        args << extra;
        port = 0;
        ready = false;
        m_process.start(QStringLiteral("/usr/bin/python3"), args);
        if (!m_process.waitForStarted(10000))
            return false;
        QDeadlineTimer deadline(20000);
        while (port == 0 && !ready && !deadline.hasExpired() && m_process.state() == QProcess::Running)
            QTest::qWait(20);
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

    void command(const QJsonObject &cmd)
    {
        m_process.write(QJsonDocument(cmd).toJson(QJsonDocument::Compact) + '\n');
    }
    void set(const QJsonObject &mode)
    {
        QJsonObject cmd = mode;
        cmd.insert(QStringLiteral("op"), QStringLiteral("set"));
        command(cmd);
    }
    void send(const QJsonArray &asdus, int nsSkip = 0)
    {
        QJsonObject cmd{{QStringLiteral("op"), QStringLiteral("send")}, {QStringLiteral("asdus"), asdus}};
        if (nsSkip)
            cmd.insert(QStringLiteral("ns_skip"), nsSkip);
        command(cmd);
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
            if (line.startsWith("PORT "))
                port = quint16(line.mid(5).toUInt());
            else if (line.startsWith('{'))
                all << QJsonDocument::fromJson(line).object();
            if (!all.isEmpty() && all.last().value(QLatin1String("ev")).toString() == QLatin1String("ready"))
                ready = true;
        }
    }

    QString m_rawLog;
    QString m_script;
    QProcess m_process;
    QByteArray m_buffer;
};

// A 104 device of the test type in the device list, with short transport timers.
inline UserDevice *addIecDevice(const QString &name, const QString &endpointText, int t1 = 2, int t2 = 1, int t3 = 20,
                                int valueWriteType = 50, int bitWriteType = 45)
{
    UserDevice *device = DeviceFactory::instance()->create(QStringLiteral("TestType"));
    device->setName(name);
    device->setEnabled(true);
    device->setConnectionText(endpointText);
    device->setProtocol(KindIec104);
    device->setTimeout(200);
    device->setErrorCount(1);
    device->setNetworkAddress(1);
    iec60870_5_10x::DeviceSettings settings;
    settings.appSettings = iec60870_5_10x::AppLayerSettings::defaults104();
    settings.appSettings.valueWriteType = quint8(valueWriteType);
    settings.appSettings.bitWriteType = quint8(bitWriteType);
    settings.appSettings.synchPeriod = 0;
    settings.transportSettings.t1 = t1;
    settings.transportSettings.t2 = t2;
    settings.transportSettings.t3 = t3;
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
