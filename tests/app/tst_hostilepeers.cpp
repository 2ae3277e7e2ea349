// The built program beside hostile peers on loopback, for as long as it takes to show that nothing
// grows without end: an IEC 104 station that floods test frames and stops reading, next to a
// healthy one (memory stays flat, the hostile link is closed and logged, the healthy device stays
// Good), and two unpaced senders on a shared UDP port (the dropped datagrams are logged in a line
// a second, with their count).

#include "connections/connection.h"
#include "core/settings.h"
#include "linepeer.h"
#include "model/appdevices.h"
#include "model/devicefactory.h"
#include "model/harddevice.h"
#include "model/iecdevicesettings.h"
#include "model/protocol.h"
#include "model/tag.h"
#include "programrun.h"
#include "testcase.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QUdpSocket>
#include <QtTest>


namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Resident memory of a process in KB, 0 once it is gone.
qint64 rssKb(qint64 pid)
{
    for (const QByteArray &line : readFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

// An IEC 104 device of the station at port, with one value at object address 1.
void addStationDevice(const QString &name, quint16 port)
{
    UserDevice *device = DeviceFactory::instance()->create(QStringLiteral("Station"));
    device->setName(name);
    device->setEnabled(true);
    device->setConnectionText(QStringLiteral("tcp://127.0.0.1:%1").arg(port));
    device->setProtocol(KindIec104);
    device->setNetworkAddress(1);
    device->setTimeout(1000);
    iec60870_5_10x::DeviceSettings settings;
    settings.appSettings = iec60870_5_10x::AppLayerSettings::defaults104();
    settings.appSettings.synchPeriod = 0;
    device->setIecSettings(settings);
    Tag *tag = new Tag(QStringLiteral("value"), device);
    tag->setTypeName(QStringLiteral("float32"));
    tag->setIecAddresses({1});
    tag->setEnabled(true);
    device->appendChild(tag);
    appDevices.append(device);
}

// The longest time between two log lines that hold text, from their stamps ("[hh:mm:ss zzz]",
// after a date on the first line of a day).
int longestGapMs(const QString &log, const QString &text)
{
    const QRegularExpression stamp(QStringLiteral("(\\d\\d):(\\d\\d):(\\d\\d) (\\d\\d\\d)\\] "));
    int longest = 0;
    int previous = -1;
    for (const QString &line : log.split(QLatin1Char('\n'))) {
        if (!line.contains(text))
            continue;
        const QRegularExpressionMatch m = stamp.match(line);
        if (!m.hasMatch())
            continue;
        const int ms = ((m.captured(1).toInt() * 60 + m.captured(2).toInt()) * 60 + m.captured(3).toInt()) * 1000 + m.captured(4).toInt();
        if (previous >= 0)
            longest = qMax(longest, (ms - previous + 86400000) % 86400000);
        previous = ms;
    }
    return longest;
}

} // namespace

class TstHostilePeers : public TestCase
{
    Q_OBJECT

    TestEnvironment env;
    ProgramRun::Program program;

    QString logDir() const { return env.path(QStringLiteral("log")); }

    // Everything the log has written so far: the history files (never deleted) and the current
    // file, in the order they were written, so an offset into it stays valid across a rotation.
    QByteArray wholeLog() const
    {
        QByteArray all;
        const QDir history(QDir(logDir()).filePath(QStringLiteral("history")));
        for (const QString &name : history.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name))
            all += readFile(history.filePath(name));
        return all + readFile(QDir(logDir()).filePath(QStringLiteral("current.log")));
    }

    // Settings with the log on and extra lines of the device category's group; the device list
    // saved; the COM registration in place, so that the server and its devices start.
    bool prepareRun(const QString &deviceSwitches)
    {
        QDir().mkpath(env.path(QStringLiteral("config/Velmora")));
        QFile config(env.path(QStringLiteral("config/Velmora/Ostrivo.conf")));
        if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        config.write(QStringLiteral("[settings/log]\nenable=true\ndir-path=%1\n[settings/log/device]\n%2\n")
                         .arg(logDir(), deviceSwitches)
                         .toUtf8());
        config.close();
        const bool saved = appDevices.save(true);
        appDevices.clear();
        QProcess registration;
        start(registration, {QStringLiteral("/r")});
        return saved && registration.waitForFinished(60000) && registration.exitCode() == 0;
    }

    // A run whose resident size is measured.
    void start(QProcess &process, const QStringList &args, const QByteArray &demoClientRate = QByteArray())
    {
        ProgramRun::Options options;
        options.demoClientRate = demoClientRate;
        options.reuseFreedMemory = true;
        program.prepare(process, args, options);
        process.start();
    }

    void stop(QProcess &process)
    {
        const QString failure = ProgramRun::stopWithSigterm(process, 60000);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

private slots:
    void initTestCase()
    {
        TestCase::initTestCase();
        const QString missing = program.setUp();
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
    }

    void init()
    {
        TestCase::init();
        ProgramRun::resetFolders(env.path());
        // The program's data folder is made once per process: make it again in the emptied one.
        QDir().mkpath(QFileInfo(AppDevices::defaultFilePath()).absolutePath());
    }

    // A station that answers STARTDT and the interrogation, then floods TESTFR act and never reads
    // again, beside a healthy one, for 20 s. Each TESTFR act is still answered while the answers
    // can go out; once more than the limit would wait unsent, the link is closed and logged, and
    // opened again by the ordinary rules (and flooded again).
    void testFrameFloodOfAStationThatDoesNotRead()
    {
        LinePeer healthy(QStringLiteral(PEERS_DIR "/iec104_flood_station.py"));
        LinePeer hostile(QStringLiteral(PEERS_DIR "/iec104_flood_station.py"));
        QVERIFY(healthy.start({}) && hostile.start({}));
        addStationDevice(QStringLiteral("healthy"), healthy.port);
        addStationDevice(QStringLiteral("hostile"), hostile.port);
        QVERIFY(prepareRun(QStringLiteral("state-enable=true")));

        QProcess process;
        start(process, {QStringLiteral("/daemon")});
        QVERIFY(process.waitForStarted(30000));
        QVERIFY2(healthy.waitFor(QStringLiteral("interrogated"), 60000) && hostile.waitFor(QStringLiteral("interrogated"), 60000),
                 "the devices did not come up");
        const qint64 pid = process.processId();
        // The highest resident size seen over a span, sampled every 200 ms while the program runs.
        const auto highestRss = [&](int spanMs) {
            qint64 highest = 0;
            QElapsedTimer clock;
            clock.start();
            do {
                QTest::qWait(200);
                highest = qMax(highest, rssKb(pid));
            } while (clock.elapsed() < spanMs && process.state() == QProcess::Running);
            return highest;
        };
        // The level before the flood: both links up and served for a second.
        const qint64 before = highestRss(1000);
        const int logBefore = wholeLog().size();

        hostile.command("flood");
        const qint64 during = highestRss(20000);
        QCOMPARE(process.state(), QProcess::Running);
        hostile.command("calm");
        const qint64 after = rssKb(pid);
        const QString log = QString::fromUtf8(wholeLog().mid(logBefore));
        stop(process);

        const QString closed = QStringLiteral("hostile: tcp://127.0.0.1:%1 does not read, more than %2 bytes unsent: connection closed")
                                   .arg(hostile.port)
                                   .arg(Connection::defaultUnsentLimit);
        const int closes = log.count(closed);
        const int values = log.count(QStringLiteral("healthy --> asdu:"));
        const int gap = longestGapMs(log, QStringLiteral("healthy --> asdu:"));
        qInfo("RSS before %lld KB, during at most %lld KB, at the end %lld KB; %d floods, %d closes logged; %d values of the "
              "healthy device, at most %d ms apart",
              before, during, after, hostile.count(QStringLiteral("flooding")), closes, values, gap);
        QVERIFY(hostile.count(QStringLiteral("flooding")) >= 1);
        QVERIFY2(during - before <= 10 * 1024, qPrintable(QStringLiteral("RSS grew by %1 KB").arg(during - before)));
        QVERIFY2(closes >= 1, qPrintable(log.split(QLatin1Char('\n')).filter(QStringLiteral("hostile")).filter(QRegularExpression(QStringLiteral("^(?!.*(asdu|value=))"))).join(QLatin1Char('\n')).right(3000)));
        QVERIFY(hostile.count(QStringLiteral("closed")) >= 1);
        // The healthy device stayed Good, connected and served throughout.
        QVERIFY2(!log.contains(QRegularExpression(QStringLiteral("healthy state: (?!Good)"))), qPrintable(log.right(2000)));
        QCOMPARE(healthy.count(QStringLiteral("closed")), 0);
        // Its values (one every 250 ms) kept coming while the hostile link was flooded.
        QVERIFY2(values >= 40, qPrintable(QString::number(values)));
        QVERIFY2(gap < 3000, qPrintable(QStringLiteral("%1 ms without a value").arg(gap)));
    }

    // Two unpaced senders for 10 s on the shared port of a listening Modbus device that does not
    // keep up (it polls every 30 s, and what comes between its requests waits for it), one forging
    // the device's client port and one from a port no device claims, with the device category's
    // error switch on (its default): the datagrams dropped for the device cost a line a second
    // with their count, not a line each.
    void udpFloodLogsDropsOnceASecond()
    {
        quint16 port = 0;
        {
            QUdpSocket probe;
            QVERIFY(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
            port = probe.localPort();
        }
        // 10 s at least, and on until a line of drops is written (a loaded machine takes fewer
        // datagrams a second); the senders' own time is only a bound. The device's buffer lasts
        // only from one of its requests (which empties it) until it closes its idle port 10 s
        // later: datagrams of 1000 bytes fill its 64 KB with 66 of them, which a loaded machine
        // takes in that time as well (4370 of 15 bytes it did not).
        const QStringList args{QStringLiteral("--to"), QString::number(port), QStringLiteral("--seconds"),
                               QStringLiteral("120"), QStringLiteral("--size"), QStringLiteral("1000")};
        LinePeer forger(QStringLiteral(PEERS_DIR "/udp_flood.py")), stranger(QStringLiteral(PEERS_DIR "/udp_flood.py"));
        QVERIFY(forger.start(args) && stranger.start(args));
        UserDevice *device = DeviceFactory::instance()->create(QStringLiteral("Demo Modbus device"));
        QVERIFY(device);
        device->reload(false);
        device->setName(QStringLiteral("rtu"));
        device->setEnabled(true);
        device->setTimeout(300);
        device->setConnectionText(QStringLiteral("udp://any:%1").arg(port));
        device->setClientPort(forger.port);
        appDevices.append(device);
        QVERIFY(prepareRun(QStringLiteral("error-enable=true")));

        QProcess process;
        start(process, {QStringLiteral("/daemon")}, "30000");
        QVERIFY(process.waitForStarted(30000));
        // The device holds its port once it runs.
        QTRY_VERIFY_WITH_TIMEOUT(!QUdpSocket().bind(QHostAddress::Any, port, QAbstractSocket::DontShareAddress), 60000);
        const int logBefore = wholeLog().size();
        forger.command("go");
        stranger.command("go");
        QElapsedTimer flood;
        flood.start();
        auto dropWritten = [&] { return wholeLog().mid(logBefore).contains("receive buffer full, datagrams dropped"); };
        // Bounded in time: QTRY counts its naps, and reading the growing log between them takes a
        // loaded machine long enough to stretch its bound past the test's time limit.
        QVERIFY(QTest::qWaitFor([&] { return flood.elapsed() >= 10000 && dropWritten(); }, 110000));
        forger.command("stop");
        stranger.command("stop");
        QVERIFY(forger.waitForEnd(60000) && stranger.waitForEnd(60000));
        const qint64 floodMs = flood.elapsed();
        // The shut-down gives the port up, which writes the count of the last second.
        stop(process);
        const QByteArray written = wholeLog().mid(logBefore);

        int dropBytes = 0;
        int dropLines = 0;
        qint64 dropped = 0;
        const QRegularExpression drop(QStringLiteral("Udp server \\(%1\\): receive buffer full, datagrams dropped: rtu \\(udp://127.0.0.1:%2\\): (\\d+)$")
                                          .arg(port)
                                          .arg(forger.port));
        for (const QByteArray &line : written.split('\n')) {
            // Lines end in CR LF.
            const QRegularExpressionMatch m = drop.match(QString::fromUtf8(line).trimmed());
            if (!m.hasMatch())
                continue;
            ++dropLines;
            dropBytes += line.size() + 1;
            dropped += m.captured(1).toLongLong();
        }
        qInfo("%s, %s in %lld ms; log grew by %d bytes, %d of them in %d lines for %lld dropped datagrams",
              qPrintable(forger.lines.join(' ')), qPrintable(stranger.lines.join(' ')), floodMs, int(written.size()), dropBytes,
              dropLines, dropped);
        QVERIFY2(dropped > 0, written.right(2000).constData());
        // A line a second at most (and the one the shut-down writes): 4 KB for 10 s of flood.
        QVERIFY2(dropLines <= int(floodMs / 1000) + 2, qPrintable(QString::number(dropLines)));
        QVERIFY2(dropBytes <= 4096 * qMax<qint64>(1, (floodMs + 9999) / 10000), qPrintable(QString::number(dropBytes)));
    }
};

OSTRIVO_TEST_GUILESS_MAIN(TstHostilePeers)
#include "tst_hostilepeers.moc"
