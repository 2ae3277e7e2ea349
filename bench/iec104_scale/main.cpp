// IEC 60870-5-104 scale benchmark: N devices, each with M float32 tags, run the IEC interface
// against stations of a simulator (bench/iec104_scale/iec104_scale_sim.c) in separate processes on
// loopback. Each station sends spontaneous short floats with CP56 time tags (type 36, cause 3,
// ten objects per ASDU) at R objects per second, paced evenly; each value is the station's send
// time (µs of CLOCK_REALTIME modulo 2^24), so the time from sending to the tag's update is known.
// A second run times a station interrogation: with R = 0 and G objects per station, the time
// from the start of the devices until every tag is good.
//
//   iec104_scale [--devices N] [--objects M] [--rate R] [--warmup S] [--window S] [--sims K]
//                [--gi-devices N] [--gi-objects G] [--no-gi]
//
// Counted over the window after the warm-up: objects delivered to tags (tags handed to the tag
// sink, which this benchmark installs in place of the OPC driver), the CPU time of this process
// (getrusage), the answer-to-tag times, and the resident memory at the end.

#include "benchsupport.h"
#include "core/epolldispatcher.h"
#include "iec/iecinterface.h"
#include "model/appdevices.h"
#include "model/devicefactory.h"
#include "model/harddevice.h"
#include "model/protocol.h"
#include "model/tag.h"
#include "model/tagsink.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <unordered_set>
#include <vector>

namespace {

quint32 nowUs24()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return quint32((quint64(ts.tv_sec) * 1000000u + quint64(ts.tv_nsec) / 1000u) & 0xFFFFFFu);
}

void waitMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Counts what reaches the tags, and times spontaneous values from the station's send time.
class CountingSink : public TagSink
{
public:
    bool addTag(const QString &, Tag *, loTagId *, VARIANT *, bool) override { return false; }
    void update(const QList<Tag *> &tags) override
    {
        const quint32 now = nowUs24();
        for (Tag *tag : tags) {
            ++delivered;
            const VARIANT v = tag->value();
            // Only the interrogation run counts good tags, so the spontaneous run's CPU figure
            // holds no look-up of this sink's own.
            if (countGood && tag->quality() == 192 && goodTags.insert(tag).second)
                ++good;
            if (timing && v.vt == VT_R4 && v.fltVal >= 1000.0f)
                latencyUs.push_back((now - quint32(v.fltVal)) & 0xFFFFFFu);
        }
    }
    quint64 delivered = 0;
    quint64 good = 0;
    bool countGood = false;
    std::unordered_set<const Tag *> goodTags;
    bool timing = false;
    std::vector<quint32> latencyUs;
};

struct Sims
{
    std::vector<std::unique_ptr<QProcess>> processes;
    QList<quint16> ports;

    bool start(int stations, int sims, int objects, double rate)
    {
        const int perSim = (stations + sims - 1) / sims;
        for (int left = stations; left > 0; left -= perSim) {
            auto p = std::make_unique<QProcess>();
            p->start(QStringLiteral(IEC104_SIM_PATH),
                     {QStringLiteral("--stations"), QString::number(std::min(left, perSim)), QStringLiteral("--objects"),
                      QString::number(objects), QStringLiteral("--rate"), QString::number(rate)});
            if (!p->waitForStarted(5000))
                return false;
            const int want = std::min(left, perSim);
            int got = 0;
            QElapsedTimer t;
            t.start();
            while (got < want && t.elapsed() < 10000) {
                p->waitForReadyRead(200);
                while (p->canReadLine()) {
                    const QByteArray line = p->readLine().trimmed();
                    if (line.startsWith("PORT ")) {
                        ports << quint16(line.mid(5).toUInt());
                        ++got;
                    }
                }
            }
            if (got < want)
                return false;
            processes.push_back(std::move(p));
        }
        return true;
    }
    ~Sims()
    {
        for (auto &p : processes) {
            p->kill();
            p->waitForFinished(3000);
        }
    }
};

QList<UserDevice *> makeDevices(const QList<quint16> &ports, int objects)
{
    QList<UserDevice *> devices;
    for (int i = 0; i < ports.size(); ++i) {
        UserDevice *device = DeviceFactory::instance()->create(QStringLiteral("BenchType"));
        device->setName(QStringLiteral("iec%1").arg(i));
        device->setEnabled(true);
        device->setConnectionText(QStringLiteral("tcp://127.0.0.1:%1").arg(ports[i]));
        device->setProtocol(KindIec104);
        device->setTimeout(1000);
        device->setNetworkAddress(1);
        iec60870_5_10x::DeviceSettings settings;
        settings.appSettings = iec60870_5_10x::AppLayerSettings::defaults104();
        settings.appSettings.synchPeriod = 0;
        device->setIecSettings(settings);
        for (int k = 0; k < objects; ++k) {
            Tag *tag = new Tag(QStringLiteral("t%1").arg(k), device);
            tag->setTypeName(QStringLiteral("float32"));
            tag->setIecAddresses({1 + k});
            tag->setEnabled(true);
            device->appendChild(tag);
        }
        appDevices.append(device);
        devices << device;
    }
    return devices;
}

void stopAll(const QList<UserDevice *> &devices)
{
    for (UserDevice *d : devices)
        d->stopNow();
    appDevices.clear();
}

} // namespace

int main(int argc, char **argv)
{
    // As the program runs headless.
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    int devices = 100, objects = 1000, sims = 4, warmup = 5, window = 20, giDevices = 100, giObjects = 10000;
    double rate = 1000;
    bool gi = true;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString a = args[i];
        const QString v = i + 1 < args.size() ? args[i + 1] : QString();
        if (a == QLatin1String("--devices")) devices = v.toInt(), ++i;
        else if (a == QLatin1String("--objects")) objects = v.toInt(), ++i;
        else if (a == QLatin1String("--rate")) rate = v.toDouble(), ++i;
        else if (a == QLatin1String("--sims")) sims = v.toInt(), ++i;
        else if (a == QLatin1String("--warmup")) warmup = v.toInt(), ++i;
        else if (a == QLatin1String("--window")) window = v.toInt(), ++i;
        else if (a == QLatin1String("--gi-devices")) giDevices = v.toInt(), ++i;
        else if (a == QLatin1String("--gi-objects")) giObjects = v.toInt(), ++i;
        else if (a == QLatin1String("--no-gi")) gi = false;
    }
    qputenv("QT_LOGGING_RULES", "*.debug=false;*.warning=false");
    registerIecInterface();
    CountingSink sink;
    TagSink::setInstance(&sink);

    {
        Sims sim;
        if (!sim.start(devices, sims, objects, rate)) {
            std::fprintf(stderr, "simulator did not start\n");
            return 1;
        }
        const QList<UserDevice *> list = makeDevices(sim.ports, objects);
        for (UserDevice *d : list)
            d->start();
        waitMs(warmup * 1000);
        sink.latencyUs.clear();
        sink.latencyUs.reserve(size_t(devices * rate * window * 1.2));
        sink.timing = true;
        const quint64 before = sink.delivered;
        const double cpu0 = bench::cpuSecondsTotal();
        QElapsedTimer clock;
        clock.start();
        waitMs(window * 1000);
        const double seconds = clock.elapsed() / 1000.0;
        const double cpu = bench::cpuSecondsTotal() - cpu0;
        sink.timing = false;
        const quint64 objectsDelivered = sink.delivered - before;
        std::vector<quint32> &lat = sink.latencyUs;
        std::sort(lat.begin(), lat.end());
        const double p99 = lat.empty() ? 0 : lat[size_t(double(lat.size() - 1) * 0.99)] / 1000.0;
        std::printf("connections: %d\n", devices);
        std::printf("objects_per_s: %.0f\n", objectsDelivered / seconds);
        std::printf("objects_offered_per_s: %.0f\n", devices * rate);
        if (rate > 0)
            std::printf("delivered_percent: %.2f\n", 100.0 * objectsDelivered / seconds / (devices * rate));
        std::printf("cpu_percent_one_core: %.1f\n", 100.0 * cpu / seconds);
        std::printf("cpu_us_per_object: %.2f\n", objectsDelivered ? cpu * 1e6 / double(objectsDelivered) : 0.0);
        std::printf("answer_to_tag_p99_ms: %.2f\n", p99);
        std::printf("rss_mb: %.1f\n", bench::residentMb());
        std::fflush(stdout);
        stopAll(list);
    }

    if (gi) {
        Sims sim;
        if (!sim.start(giDevices, sims, giObjects, 0)) {
            std::fprintf(stderr, "simulator did not start\n");
            return 1;
        }
        const QList<UserDevice *> list = makeDevices(sim.ports, giObjects);
        sink.good = 0;
        sink.goodTags.clear();
        sink.countGood = true;
        const quint64 all = quint64(giDevices) * quint64(giObjects);
        QElapsedTimer clock;
        clock.start();
        for (UserDevice *d : list)
            d->start();
        while (sink.good < all && clock.elapsed() < 600000)
            waitMs(20);
        std::printf("interrogation_devices: %d\n", giDevices);
        std::printf("interrogation_objects_per_device: %d\n", giObjects);
        std::printf("interrogation_all_good_s: %.2f\n", sink.good >= all ? clock.elapsed() / 1000.0 : -1.0);
        std::printf("interrogation_good_percent: %.2f\n", 100.0 * double(sink.good) / double(all));
        std::printf("rss_mb_interrogation: %.1f\n", bench::residentMb());
        stopAll(list);
    }
    TagSink::setInstance(nullptr);
    return 0;
}
