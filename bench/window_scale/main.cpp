// Window scale benchmark: what the operator's window costs while the program polls many devices.
// The program's own application object, desktop and start-up (Application::exec) run N Modbus TCP
// devices of M tags at an update rate against the Modbus scale benchmark's libmodbus simulators,
// subscribed by the program's in-process demo OPC client, with the server registered as it is when
// COM starts it. Each run is a process of its own: once with no window, once with the main window
// shown at 1600 x 1000 (so that many rows are visible and repainted).
//
//   window_scale [--devices N] [--tags M] [--update-rate MS] [--warmup S] [--window S] [--sims K]
//                [--only open|closed]
//
// The Qt platform is the environment's: offscreen by default; under X (QT_QPA_PLATFORM=xcb with a
// DISPLAY, for instance through scripts/with-display) the window's cost includes the X transport.
//
// Printed for each run (suffix _window_closed, _window_open):
// - cpu_percent: user + system CPU time of the process over the window, in % of one core;
// - read_interval_p99_ms: time between two successive updates of a device's clock tag (the first
//   tag, which every read of the device renews); its p99 over all devices;
// - ui_event_latency_p99_ms: how long an event posted to the GUI thread every 10 ms waits there
//   before it runs; its p99.
// And window_cpu_added_points: cpu_percent_window_open minus cpu_percent_window_closed.

#include "benchsupport.h"
#include "app/desktop.h"
#include "app/guidispatcher.h"
#include "app/nuvexopcapplication.h"
#include "app/wiring.h"
#include "model/appdevices.h"
#include "model/devicefactory.h"
#include "model/harddevice.h"
#include "model/protocol.h"
#include "model/tag.h"
#include "opc/server.h"
#include "platform/registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#ifndef MODBUS_SIM_PATH
#define MODBUS_SIM_PATH "modbus_scale_sim"
#endif

namespace {

// Most connections one simulator takes (libmodbus waits with select(), below FD_SETSIZE).
constexpr int devicesPerSimulator = 900;
constexpr int scanIntervalMs = 200;
constexpr int probeIntervalMs = 10;

struct Options
{
    int devices = 1000;
    int tags = 100;
    int updateRate = 1000;
    double warmup = 10;
    double window = 20;
    int sims = 4;
    // "open" or "closed" runs only that one (for profiling); empty runs both.
    QString only;
};

[[noreturn]] void fail(const QString &why)
{
    std::fprintf(stderr, "window_scale: %s\n", qPrintable(why));
    std::exit(2);
}

int number(const QStringList &args, int &i, int min, int max)
{
    bool ok = false;
    const int n = args.value(++i).toInt(&ok);
    if (!ok || n < min || n > max)
        fail(QStringLiteral("bad value of %1").arg(args.at(i - 1)));
    return n;
}

Options parse(const QStringList &args, QString *child)
{
    Options o;
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("--devices"))
            o.devices = number(args, i, 1, 100000);
        else if (a == QLatin1String("--tags"))
            o.tags = number(args, i, 1, 10000);
        else if (a == QLatin1String("--update-rate"))
            o.updateRate = number(args, i, 1, 3600000);
        else if (a == QLatin1String("--warmup"))
            o.warmup = number(args, i, 0, 3600);
        else if (a == QLatin1String("--window"))
            o.window = number(args, i, 1, 3600);
        else if (a == QLatin1String("--sims"))
            o.sims = number(args, i, 1, 256);
        else if (a == QLatin1String("--only") && i + 1 < args.size())
            o.only = args.at(++i);
        else if (a == QLatin1String("--child") && i + 1 < args.size())
            *child = args.at(++i);
        else
            fail(QStringLiteral("unknown option %1").arg(a));
    }
    return o;
}

// One run of the program, with or without its window; prints its figures.
int runProgram(int argc, char **argv, const Options &o, bool windowOpen)
{
    GuiEpollEventDispatcher::installFor(argc, argv);
    platform::applyConfigFolderFromEnvironment();
    // As the program links its layers.
    connectLayers();
    NuvexOpcApplication app(argc, argv);
    app.setDesktop(makeDesktop());
    app.installTranslations();
    // Registered, as when COM starts the program for a client: the server runs from the start.
    if (!nuvexOpcServer.registerServer(0))
        fail(QStringLiteral("the server could not be registered"));

    // The posted events' waits, measured on a thread of their own.
    std::mutex waitsMutex;
    std::vector<double> waits;
    std::atomic<bool> probing{false};
    std::atomic<bool> stopProbe{false};
    std::thread probe([&] {
        while (!stopProbe.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(probeIntervalMs));
            if (!probing.load())
                continue;
            const auto posted = std::chrono::steady_clock::now();
            QMetaObject::invokeMethod(
                &app,
                [&, posted] {
                    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - posted).count();
                    if (probing.load()) {
                        std::lock_guard<std::mutex> guard(waitsMutex);
                        waits.push_back(ms);
                    }
                },
                Qt::QueuedConnection);
        }
    });

    std::vector<Tag *> clocks;
    std::vector<qint64> lastStamp;
    std::vector<double> intervals;
    bool recording = false;
    auto stampOf = [](const Tag *tag) {
        const FILETIME ft = tag->valueRecord().tvState.tsTime;
        return (qint64(ft.dwHighDateTime) << 32) | qint64(ft.dwLowDateTime);
    };
    auto scan = [&] {
        for (size_t d = 0; d < clocks.size(); ++d) {
            const qint64 stamp = stampOf(clocks[d]);
            if (stamp == lastStamp[d])
                continue;
            if (recording && lastStamp[d] != 0)
                intervals.push_back(double(stamp - lastStamp[d]) / 10000.0);
            lastStamp[d] = stamp;
        }
    };
    QTimer scanner;
    QObject::connect(&scanner, &QTimer::timeout, scan);
    double cpuStart = 0;
    QElapsedTimer clock;

    QTimer::singleShot(0, &app, [&] {
        for (int row = 0; row < appDevices.count(); ++row) {
            const QList<Tag *> tags = appDevices.deviceAt(row)->tags();
            if (!tags.isEmpty())
                clocks.push_back(tags.first());
        }
        lastStamp.assign(clocks.size(), 0);
        scanner.start(scanIntervalMs);
        if (windowOpen) {
            // As a click on the tray icon opens it; then the operator makes it large.
            app.showMainWidget();
            if (QWidget *window = app.mainWidget.data())
                window->setGeometry(0, 0, 1600, 1000);
        }
    });
    QTimer::singleShot(int(o.warmup * 1000), &app, [&] {
        scan();
        recording = true;
        probing = true;
        cpuStart = bench::cpuSecondsTotal();
        clock.start();
    });
    QTimer::singleShot(int((o.warmup + o.window) * 1000), &app, [&] {
        scan();
        const double cpu = bench::cpuSecondsTotal() - cpuStart;
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        probing = false;
        std::vector<double> waited;
        {
            std::lock_guard<std::mutex> guard(waitsMutex);
            waited = waits;
        }
        const int running = appDevices.runningCount();
        const bool shown = app.mainWidget && app.mainWidget->isVisible();
        std::printf("devices_running: %d\n", running);
        std::printf("window_shown: %d\n", shown ? 1 : 0);
        std::printf("cpu_percent: %.1f %%\n", 100.0 * cpu / seconds);
        std::printf("read_interval_p99_ms: %.0f ms\n", bench::percentile(intervals, 0.99));
        std::printf("reads: %zu\n", intervals.size());
        std::printf("ui_event_latency_p99_ms: %.1f ms\n", bench::percentile(waited, 0.99));
        std::fflush(stdout);
        app.closeMainWidget();
        QCoreApplication::quit();
    });

    const int rc = Application::exec(true);
    stopProbe = true;
    probe.join();
    nuvexOpcServer.unregisterServer(0);
    return rc;
}

// One simulator process; its port.
int startSimulator(QProcess &process, int registers)
{
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(MODBUS_SIM_PATH), {QStringLiteral("--registers"), QString::number(registers)});
    if (!process.waitForStarted(5000))
        return 0;
    QElapsedTimer waited;
    waited.start();
    while (!process.canReadLine() && waited.elapsed() < 5000)
        process.waitForReadyRead(100);
    const QByteArray line = process.readLine();
    return line.startsWith("PORT ") ? line.mid(5).trimmed().toInt() : 0;
}

// The device list, written as the operator's "devices.bin" would hold it.
void writeDevices(const Options &o, const std::vector<int> &ports)
{
    for (int d = 0; d < o.devices; ++d) {
        UserDevice *device = DeviceFactory::instance()->create(QStringLiteral("Modbus scale device"));
        device->setName(QStringLiteral("dev%1").arg(d, 5, 10, QLatin1Char('0')));
        device->setEnabled(true);
        device->setConnectionText(QStringLiteral("tcp://127.0.0.1:%1").arg(ports[size_t(d) % ports.size()]));
        device->setProtocol(KindModbusTcp);
        for (int t = 0; t < o.tags; ++t) {
            Tag *tag = new Tag(t == 0 ? QStringLiteral("clock") : QStringLiteral("t%1").arg(t, 4, 10, QLatin1Char('0')), device);
            tag->setTypeName(t == 0 ? QStringLiteral("uint32") : QStringLiteral("uint16"));
            tag->setAddress(quint16(t == 0 ? 0 : t + 1));
            tag->setUpdateRate(o.updateRate);
            device->appendChild(tag);
        }
        appDevices.append(device);
    }
    if (!appDevices.save(true))
        fail(QStringLiteral("the device list could not be written"));
    appDevices.clear();
}

// A run in a process of its own; its figures by name.
QMap<QString, QString> runChild(const QString &mode, const QStringList &args, const QString &folder, const Options &o)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_DIRS"), QDir(folder).filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("OSTRIVO_CONFIG_DIR"), QDir(folder).filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QDir(folder).filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("TMPDIR"), QDir(folder).filePath(QStringLiteral("tmp")));
    env.insert(QStringLiteral("OSTRIVO_DEMO_CLIENT"), QString::number(o.updateRate));
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), QStringList(args.mid(1)) << QStringLiteral("--child") << mode);
    if (!child.waitForFinished(int((o.warmup + o.window + 120) * 1000)))
        fail(QStringLiteral("the run with the window %1 did not end").arg(mode));
    QMap<QString, QString> figures;
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0)
            figures.insert(QString::fromUtf8(line.left(colon)), QString::fromUtf8(line.mid(colon + 1)).trimmed());
    }
    if (figures.value(QStringLiteral("devices_running")).toInt() != o.devices)
        fail(QStringLiteral("the run with the window %1: %2 of %3 devices ran")
                 .arg(mode, figures.value(QStringLiteral("devices_running")))
                 .arg(o.devices));
    return figures;
}

} // namespace

int main(int argc, char *argv[])
{
    QString child;
    {
        QStringList args;
        for (int i = 0; i < argc; ++i)
            args << QString::fromLocal8Bit(argv[i]);
        const Options o = parse(args, &child);
        if (!child.isEmpty())
            return runProgram(argc, argv, o, child == QLatin1String("open"));
    }

    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
    QCoreApplication::setApplicationName(QStringLiteral("Ostrivo"));
    const QStringList args = app.arguments();
    const Options o = parse(args, &child);
    QTemporaryDir folder;
    for (const char *sub : {"data", "config", "runtime", "tmp"})
        QDir(folder.path()).mkpath(QString::fromLatin1(sub));
    QFile::setPermissions(QDir(folder.path()).filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_DATA_DIRS", QDir(folder.path()).filePath(QStringLiteral("data")).toUtf8());
    platform::setConfigFolder(QDir(folder.path()).filePath(QStringLiteral("config")));

    const int simCount = std::max(o.sims, (o.devices + devicesPerSimulator - 1) / devicesPerSimulator);
    std::vector<std::unique_ptr<QProcess>> sims;
    std::vector<int> ports;
    for (int i = 0; i < simCount; ++i) {
        sims.push_back(std::make_unique<QProcess>());
        const int port = startSimulator(*sims.back(), o.tags + 1);
        if (port <= 0)
            fail(QStringLiteral("simulator %1 did not start").arg(QStringLiteral(MODBUS_SIM_PATH)));
        ports.push_back(port);
    }
    writeDevices(o, ports);

    std::printf("devices: %d\ntags_per_device: %d\nupdate_rate_ms: %d\nplatform: %s\n", o.devices, o.tags, o.updateRate,
                qPrintable(qEnvironmentVariable("QT_QPA_PLATFORM", QStringLiteral("offscreen"))));
    std::fflush(stdout);
    QMap<QString, QString> closed;
    QMap<QString, QString> open;
    if (o.only != QLatin1String("open"))
        closed = runChild(QStringLiteral("closed"), args, folder.path(), o);
    if (o.only != QLatin1String("closed")) {
        open = runChild(QStringLiteral("open"), args, folder.path(), o);
        if (open.value(QStringLiteral("window_shown")) != QLatin1String("1"))
            fail(QStringLiteral("the window was not shown"));
    }
    auto value = [](const QMap<QString, QString> &figures, const char *name) {
        return figures.value(QString::fromLatin1(name)).section(QLatin1Char(' '), 0, 0).toDouble();
    };
    std::printf("cpu_percent_window_closed: %.1f %%\n", value(closed, "cpu_percent"));
    std::printf("cpu_percent_window_open: %.1f %%\n", value(open, "cpu_percent"));
    std::printf("window_cpu_added_points: %.1f %%\n", value(open, "cpu_percent") - value(closed, "cpu_percent"));
    std::printf("read_interval_p99_ms_window_closed: %.0f ms\n", value(closed, "read_interval_p99_ms"));
    std::printf("read_interval_p99_ms_window_open: %.0f ms\n", value(open, "read_interval_p99_ms"));
    std::printf("ui_event_latency_p99_ms_window_closed: %.1f ms\n", value(closed, "ui_event_latency_p99_ms"));
    std::printf("ui_event_latency_p99_ms: %.1f ms\n", value(open, "ui_event_latency_p99_ms"));
    for (auto &sim : sims) {
        sim->closeWriteChannel();
        if (!sim->waitForFinished(2000))
            sim->kill();
    }
    return 0;
}
