// How often a request leaves too soon after a copy of the reply before it. Modbus RTU devices
// poll their units in turn without a pause (each request is written as soon as the reply before
// it is in) over a socat pseudo-terminal line, against the project's stamping slave
// (tests/peers/rtu_line_stamper.py) that sends every Nth reply a second time, a few milliseconds
// after the first, as an echo on the line would. A request that follows such a copy must leave
// at least the line's silence after the copy's last byte (1.75 ms above 19200 baud); one that
// leaves sooner glues onto the copy in the slave's ears. Each gap is measured by the slave, from
// when it wrote the copy to when the request's first byte came.
//
//   serial_copies [--baud B] [--seconds S] [--twice N] [--gaps-ms G1,G2,...] [--devices D]
//
// One run of S seconds (default 15, at most 20) per gap G between a reply and its copy (default
// 2 and 2.2 ms), every Nth reply sent twice (default 10), at B baud (default 115200), with D
// devices on the line (default 4, at most 8). Prints
// "name: value unit" lines per gap: the copies that a request followed, the share of those
// requests that left at least the silence after the copy, the ones that came sooner (and of
// those the ones already on their way before the copy was written, and those that came more than
// 0.5 ms after it), the shortest gap, and the
// requests the slave answered; the same share also for the requests alone that came within 10 ms
// of their copy (written right after the reply, not at the next poll cycle), and for those whose
// hold heard the copy (the program's log dropped it as stale while the request waited for the
// line): those it could keep back. The program's requests and the slave's are matched in order.

#include "app/wiring.h"
#include "log/applog.h"
#include "modbus/modbuslogentity.h"
#include "core/portssettings.h"
#include "core/settings.h"
#include "model/appdevices.h"
#include "model/devicefactory.h"
#include "model/harddevice.h"
#include "model/protocol.h"
#include "model/tag.h"
#include "opc/driver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#ifndef PEERS_DIR
#define PEERS_DIR "tests/peers"
#endif

namespace {

[[noreturn]] void fail(const QString &why)
{
    std::fprintf(stderr, "serial_copies: %s\n", qPrintable(why));
    std::exit(1);
}

struct Options
{
    int baud = 115200;
    int seconds = 15;
    int twice = 10;
    int devices = 4;
    QList<double> gapsMs{2.0, 2.2};
};

Options parse(const QStringList &args)
{
    Options o;
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        const QString value = i + 1 < args.size() ? args.at(i + 1) : QString();
        bool ok = true;
        if (a == QLatin1String("--baud")) {
            o.baud = value.toInt(&ok);
        } else if (a == QLatin1String("--seconds")) {
            o.seconds = value.toInt(&ok);
        } else if (a == QLatin1String("--devices")) {
            o.devices = value.toInt(&ok);
        } else if (a == QLatin1String("--twice")) {
            o.twice = value.toInt(&ok);
        } else if (a == QLatin1String("--gaps-ms")) {
            o.gapsMs.clear();
            for (const QString &g : value.split(QLatin1Char(','))) {
                o.gapsMs << g.toDouble(&ok);
                if (!ok)
                    break;
            }
        } else {
            fail(QStringLiteral("unknown option %1").arg(a));
        }
        if (!ok)
            fail(QStringLiteral("%1 needs a number").arg(a));
        ++i;
    }
    o.seconds = qBound(1, o.seconds, 20);
    o.devices = qBound(1, o.devices, 8);
    return o;
}

// Runs the event loop for ms.
void runFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

// A socat pseudo-terminal pair: portPath is what the program opens as its port, peerPath the
// slave's end.
class Line
{
public:
    Line(const QString &portPath, const QString &peerPath) : m_portPath(portPath), m_peerPath(peerPath) {}
    ~Line()
    {
        if (m_socat.state() != QProcess::NotRunning) {
            m_socat.terminate();
            if (!m_socat.waitForFinished(3000))
                m_socat.kill();
            m_socat.waitForFinished(3000);
        }
    }
    bool start()
    {
        m_socat.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_socat.start(QStringLiteral("socat"),
                      {QStringLiteral("pty,raw,echo=0,link=%1").arg(m_portPath),
                       QStringLiteral("pty,raw,echo=0,link=%1").arg(m_peerPath)});
        if (!m_socat.waitForStarted(5000))
            return false;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            if (QFileInfo::exists(m_portPath) && QFileInfo::exists(m_peerPath))
                return true;
            QThread::msleep(10);
        }
        return false;
    }

private:
    QString m_portPath;
    QString m_peerPath;
    QProcess m_socat;
};

struct Figures
{
    int copies = 0;
    int afterSilence = 0;
    // Requests after a copy whose hold heard it: the program dropped the copy as stale while the
    // request waited for the line, so it knew of the copy before the request left. The others
    // left before the copy reached the program (it was still on its way through the
    // pseudo-terminals), which no master can tell from a frame of its own.
    int heard = 0;
    int heardAfterSilence = 0;
    int sendings = 0;
    // Requests written right after the reply whose copy came (within 10 ms of the copy), not
    // those of the next poll cycle.
    int close = 0;
    int closeAfterSilence = 0;
    int sooner = 0;
    int soonerEarly = 0;
    // Of those, the ones that came more than 0.5 ms after the copy: it had time to cross the two
    // pseudo-terminals to the program before the request was written (each way takes about
    // 0.1 ms), so these are the requests that should have waited.
    int soonerLate = 0;
    qint64 shortestUs = -1;
    int requests = 0;
};

Figures measure(const Options &o, double gapMs, const QString &serialDir, const QString &peerDir, int number)
{
    const QString portName = QStringLiteral("COM%1").arg(number);
    Line line(QDir(serialDir).filePath(portName), QDir(peerDir).filePath(QStringLiteral("peer%1").arg(number)));
    if (!line.start())
        fail(QStringLiteral("socat did not make the line"));
    sets::portsSettings.setPortSettings(portName, SerialPortSettings(o.baud, 0, 1, 8));

    // The program's own account of each sending, in the order they went: whether the copy was
    // dropped as stale while it was held, and whether it was withdrawn unsent.
    struct Sending
    {
        bool stale = false;
        bool withdrawn = false;
    };
    QList<Sending> sendings;
    QObject logging;
    QObject::connect(&appLog, &Log::toLog, &logging, [&sendings](const QString &line) {
        if (line.contains(QLatin1String(" << read holding registers")))
            sendings.append(Sending());
        else if (line.contains(QLatin1String(" >> stale reply dropped")) && !sendings.isEmpty())
            sendings.last().stale = true;
        else if (line.contains(QLatin1String(" << request not sent")) && !sendings.isEmpty())
            sendings.last().withdrawn = true;
    }, Qt::DirectConnection);

    QProcess slave;
    slave.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    slave.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral(PEERS_DIR "/rtu_line_stamper.py"), QDir(peerDir).filePath(QStringLiteral("peer%1").arg(number)),
                 QString::number(o.baud), QStringLiteral("1,2,3,4,5,6,7,8"), QStringLiteral("--twice"), QString::number(o.twice),
                 QStringLiteral("--twice-gap-ms"), QString::number(gapMs)});
    if (!slave.waitForStarted(10000))
        fail(QStringLiteral("the slave did not start"));
    QByteArray out;
    QElapsedTimer ready;
    ready.start();
    while (!out.contains("READY") && ready.elapsed() < 20000) {
        slave.waitForReadyRead(100);
        out += slave.readAllStandardOutput();
    }
    if (!out.contains("READY"))
        fail(QStringLiteral("the slave is not ready"));

    // Units of the line that want their register read all the time: they queue for the line, and
    // each takes it as soon as the one before has its reply, so every request is written right
    // after the reply before it. A device alone asks at its poll steps.
    QList<UserDevice *> devices;
    for (int unit = 1; unit <= o.devices; ++unit) {
        UserDevice *device = DeviceFactory::instance()->create(QStringLiteral("Serial copies device"));
        device->setName(QStringLiteral("line%1_unit%2").arg(number).arg(unit));
        device->setEnabled(true);
        device->setConnectionText(portName);
        device->setProtocol(KindModbusRtu);
        device->setNetworkAddress(unit);
        device->setTimeout(500);
        device->setErrorCount(2);
        Tag *tag = new Tag(QStringLiteral("h10"), device);
        tag->setTypeName(QStringLiteral("uint16"));
        tag->setAddress(10);
        tag->setEnabled(true);
        tag->setUpdateRate(1);
        device->appendChild(tag);
        tag->setActive(true);
        appDevices.append(device);
        devices << device;
    }
    for (UserDevice *device : devices)
        device->start();
    runFor(o.seconds * 1000);
    for (UserDevice *device : devices)
        device->stopNow();
    runFor(100);

    slave.closeWriteChannel();
    slave.terminate();
    slave.waitForFinished(3000);
    out += slave.readAllStandardOutput();

    // The slave's lines: a REQ right after a TWICE is the request that followed that copy. The
    // requests on the line are the program's sendings that were not withdrawn, in the same order.
    QList<Sending> onLine;
    for (const Sending &sending : sendings)
        if (!sending.withdrawn)
            onLine << sending;
    Figures f;
    f.sendings = int(onLine.size());
    const int silenceUs = o.baud > 19200 ? 1750 : int(38500000LL / o.baud);
    bool afterCopy = false;
    bool early = false;
    for (const QByteArray &raw : out.split('\n')) {
        const QList<QByteArray> fields = raw.trimmed().split(' ');
        if (fields.first() == "TWICE" && fields.size() >= 3) {
            afterCopy = true;
            early = fields.at(2) == "1";
        } else if (fields.first() == "REQ" && fields.size() >= 4) {
            const bool heard = f.requests < onLine.size() && onLine.at(f.requests).stale;
            ++f.requests;
            if (afterCopy) {
                const qint64 gapUs = fields.at(3).toLongLong();
                ++f.copies;
                if (heard) {
                    ++f.heard;
                    f.heardAfterSilence += gapUs >= silenceUs;
                }
                if (gapUs < 10000) {
                    ++f.close;
                    f.closeAfterSilence += gapUs >= silenceUs;
                }
                if (gapUs >= silenceUs) {
                    ++f.afterSilence;
                } else {
                    ++f.sooner;
                    f.soonerEarly += early;
                    f.soonerLate += gapUs > 500;
                }
                f.shortestUs = f.shortestUs < 0 ? gapUs : std::min(f.shortestUs, gapUs);
            }
            afterCopy = false;
        }
    }
    return f;
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir data;
    if (!data.isValid())
        fail(QStringLiteral("no temporary folder"));
    const QString serialDir = QDir(data.path()).filePath(QStringLiteral("serial"));
    QDir().mkpath(serialDir);
    qputenv("XDG_DATA_DIRS", data.path().toUtf8());
    qputenv("OSTRIVO_CONFIG_DIR", data.path().toUtf8());
    qputenv("OSTRIVO_SERIAL_DIR", serialDir.toUtf8());
    QCoreApplication app(argc, argv);
    connectLayers();
    const Options o = parse(app.arguments());
    // The Modbus lines reach the measurement through the log's signal; nothing is written.
    sets::mainSettings.log.showLog = true;
    appLog.modbus.mask = ModbusLogEntity::Enable;
    if (!driver.createService(0))
        fail(QStringLiteral("the OPC service could not be created"));
    driver.start();

    int number = 7;
    for (double gapMs : o.gapsMs) {
        const Figures f = measure(o, gapMs, serialDir, data.path(), number++);
        const QString name = QStringLiteral("%1baud_gap%2ms_%3devices").arg(o.baud).arg(gapMs).arg(o.devices);
        std::printf("requests_%s: %d requests\n", qPrintable(name), f.requests);
        std::printf("sendings_logged_%s: %d requests\n", qPrintable(name), f.sendings);
        std::printf("copies_followed_%s: %d copies\n", qPrintable(name), f.copies);
        std::printf("left_after_silence_%s: %.2f %%\n", qPrintable(name),
                    f.copies > 0 ? 100.0 * f.afterSilence / f.copies : 0.0);
        std::printf("copies_heard_by_the_held_request_%s: %d copies\n", qPrintable(name), f.heard);
        std::printf("left_after_silence_copy_heard_%s: %.2f %%\n", qPrintable(name),
                    f.heard > 0 ? 100.0 * f.heardAfterSilence / f.heard : 0.0);
        std::printf("copies_followed_within_10ms_%s: %d copies\n", qPrintable(name), f.close);
        std::printf("left_after_silence_within_10ms_%s: %.2f %%\n", qPrintable(name),
                    f.close > 0 ? 100.0 * f.closeAfterSilence / f.close : 0.0);
        std::printf("left_sooner_%s: %d requests\n", qPrintable(name), f.sooner);
        std::printf("left_sooner_already_sent_before_copy_%s: %d requests\n", qPrintable(name), f.soonerEarly);
        std::printf("left_sooner_over_500us_after_copy_%s: %d requests\n", qPrintable(name), f.soonerLate);
        std::printf("shortest_gap_after_copy_%s: %lld us\n", qPrintable(name), f.shortestUs);
        std::fflush(stdout);
    }
    return 0;
}
