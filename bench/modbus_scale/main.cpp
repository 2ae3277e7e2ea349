// Modbus scale benchmark: N Modbus TCP devices with M tags each, every tag active with an update
// rate of 1,000 ms, polled through the normal device start against libmodbus slave simulators in
// separate processes on loopback. Then the anchor, a plain libmodbus master, sends the same
// requests at the same rate against the same simulators; both figures and their ratio are printed.
//
//   modbus_scale [--devices N] [--tags M] [options]
//     --devices N        devices (default 1000)
//     --tags M           tags per device (default 100): a uint32 clock tag at registers 0-1, then
//                        M - 1 uint16 tags at 2, 3, ... (uint32 tags at 2, 4, ... with --wide)
//     --wide             uint32 data tags (two requests per device and cycle at M = 100)
//     --ranges N         ranges per device (default 1, at most M): the data tags are dealt out in
//                        turn to N blocks of registers with gaps between them, so that the poll
//                        does not merge them; the clock tag opens the first block
//     --update-rate MS   update rate of every tag (default 1000)
//     --warmup S         seconds after the start before the window (default 5)
//     --window S         seconds measured (default 20)
//     --sims K           simulator processes (default 4; at least one per 900 devices)
//     --timeout-ms MS    response time-out of the devices (default 1000)
//     --error-count N    attempts per request (default 2)
//     --sim-drop N       the simulators leave one request in N unanswered (default 0: none)
//     --no-anchor        skip the anchor run
//     --qt-dispatcher    run on Qt's own event dispatcher instead of the epoll one that the program
//                        installs when it runs without a display
//     --client           subscribe the tags through an OPC client of the toolkit stand-in (one
//                        group at the update rate holding every item) instead of activating them
//                        directly; adds client_updates_per_s, the item values delivered to it
//     --writes N         N single-register writes per second through that client (implies
//                        --client) over the window, device after device, each to a data tag drawn
//                        at random; adds the figures of written ranges (below)
//     --sim PATH, --anchor PATH   the helper programs (default: those built beside this one)
//
// What is counted, over a window after the warm-up:
// - reads: each device's clock tag holds the simulator's CLOCK_REALTIME of its answer (µs modulo
//   2^32) and is read once per cycle of the device; its own time stamp is the moment the process
//   stored the value (ms resolution). The clock tags are scanned every 200 ms, well inside one
//   update period, so no update is missed; an update belongs to the window by its stamp.
//   device_reads_per_s adds up each device's reads over the span from its first to its last one;
// - transactions: replies the simulators sent (each answers one read request), per clock read of
//   the window, times device_reads_per_s;
// - tag updates: tag-value records handed to the OPC toolkit's cache (Driver::update), from the
//   toolkit's cache counters, per clock read of the window, times device_reads_per_s. Per read
//   rather than per second of the window: the devices start together and may keep polling in
//   step, and counts between two edges would then be off by a whole burst;
// - CPU: user + system time of this process (all its threads) from getrusage, sampled every
//   second; the slope of its least-squares line;
// - answer to tag: stamp of the clock tag minus the answer time it holds;
// - read interval: time between two successive stamps of the same clock tag; a device's tags all
//   lie in the same coalesced read, so its clock tag stands for all of them;
// - min read interval: the least time between two reads of the same range on one connection, as
//   the simulators' kernel received them (the receipt stamp of each request, not when a
//   simulator's loop came round to it), over the whole run up to the window's end (a request that
//   repeats one left unanswered is the same read). No read may come sooner than the update rate
//   after the previous one;
// - range intervals: every time between two reads of the same range on one connection, from the
//   same receipt stamps, whose second read came within the window: their median, 99th percentile
//   and least value. Unlike the read interval (the clock tag's, which lies in the first range)
//   they cover every range of every device.
//
// - with --writes, from the same receipt stamps, every request of the run assigned to its range by
//   address (a read-back reads only the written tag's registers, not the range's request): a range
//   is a device's block of registers, or its part of chunkRegisters in a larger one. A read-back is
//   a range's first read after a write to it. written_range_interval_p99_ms: the intervals between
//   consecutive reads of the ranges that were written, read-backs included, whose second read came
//   within the window; scheduled_min_interval_ms: the least interval between consecutive reads of
//   any range that are not read-backs (read-backs left out of the sequence), second read within
//   the window.
//
// The anchor reads each device's whole register table in chunks; with more than one range its
// requests are not the poll's, so the ratio stands for one range per device.

#include "app/wiring.h"
#include "benchsupport.h"
#include "core/epolldispatcher.h"
#include "model/appdevices.h"
#include "model/devicefactory.h"
#include "model/harddevice.h"
#include "model/protocol.h"
#include "model/tag.h"
#include "opc/driver.h"
#include "opc/server.h"
#include "platform/lightopc.h"
#include "platform/opcclient.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#ifndef MODBUS_SIM_PATH
#define MODBUS_SIM_PATH "modbus_scale_sim"
#endif
#ifndef MODBUS_ANCHOR_PATH
#define MODBUS_ANCHOR_PATH "modbus_anchor"
#endif

namespace {

// Most connections one simulator takes (libmodbus waits with select(), below FD_SETSIZE).
constexpr int devicesPerSimulator = 900;
// Registers one request reads at most (the poll's chunk size).
constexpr int chunkRegisters = 120;
constexpr int scanIntervalMs = 200;
// 100-ns intervals from 1601-01-01 to 1970-01-01.
constexpr qint64 fileTimeEpochOffsetMs = 11644473600000LL;

struct Options
{
    int devices = 1000;
    int tags = 100;
    int ranges = 1;
    bool wide = false;
    int updateRate = 1000;
    double warmup = 5;
    double window = 20;
    int sims = 4;
    int timeoutMs = 1000;
    int errorCount = 2;
    int simDrop = 0;
    bool anchor = true;
    bool client = false;
    int writes = 0;
    bool qtDispatcher = false;
    QString simPath = QStringLiteral(MODBUS_SIM_PATH);
    QString anchorPath = QStringLiteral(MODBUS_ANCHOR_PATH);
};

[[noreturn]] void fail(const QString &why)
{
    std::fprintf(stderr, "modbus_scale: %s\n", qPrintable(why));
    std::exit(2);
}

Options parse(const QStringList &args)
{
    Options o;
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        auto value = [&]() -> QString {
            if (i + 1 >= args.size())
                fail(QStringLiteral("missing value of %1").arg(a));
            return args.at(++i);
        };
        auto integer = [&](int min, int max) {
            const QString text = value();
            bool ok = false;
            const int n = text.toInt(&ok);
            if (!ok || n < min || n > max)
                fail(QStringLiteral("bad value of %1: %2").arg(a, text));
            return n;
        };
        auto real = [&]() {
            const QString text = value();
            bool ok = false;
            const double d = text.toDouble(&ok);
            if (!ok || !(d >= 0) || d > 86400)
                fail(QStringLiteral("bad value of %1: %2").arg(a, text));
            return d;
        };
        if (a == QLatin1String("--devices"))
            o.devices = integer(1, 100000);
        else if (a == QLatin1String("--tags"))
            o.tags = integer(1, 10000);
        else if (a == QLatin1String("--wide"))
            o.wide = true;
        else if (a == QLatin1String("--ranges"))
            o.ranges = integer(1, 10000);
        else if (a == QLatin1String("--update-rate"))
            o.updateRate = integer(1, 3600000);
        else if (a == QLatin1String("--warmup"))
            o.warmup = real();
        else if (a == QLatin1String("--window"))
            o.window = real();
        else if (a == QLatin1String("--sims"))
            o.sims = integer(1, 256);
        else if (a == QLatin1String("--timeout-ms"))
            o.timeoutMs = integer(1, 60000);
        else if (a == QLatin1String("--error-count"))
            o.errorCount = integer(1, 10);
        else if (a == QLatin1String("--sim-drop"))
            o.simDrop = integer(0, 1000000);
        else if (a == QLatin1String("--client"))
            o.client = true;
        else if (a == QLatin1String("--writes"))
            o.writes = integer(0, 100000);
        else if (a == QLatin1String("--qt-dispatcher"))
            o.qtDispatcher = true;
        else if (a == QLatin1String("--no-anchor"))
            o.anchor = false;
        else if (a == QLatin1String("--sim"))
            o.simPath = value();
        else if (a == QLatin1String("--anchor"))
            o.anchorPath = value();
        else
            fail(QStringLiteral("unknown option %1").arg(a));
    }
    if (o.window <= 0)
        fail(QStringLiteral("the window must be longer than 0 s"));
    if (o.ranges > o.tags)
        fail(QStringLiteral("%1 ranges need at least as many tags").arg(o.ranges));
    if (o.writes > 0) {
        if (o.wide || o.tags < 2)
            fail(QStringLiteral("--writes writes single registers: it needs uint16 data tags"));
        // The writes are an OPC client's.
        o.client = true;
    }
    return o;
}

void raiseFileLimit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Timer events and waits of the event loop, whichever dispatcher runs it.
struct LoopCounters : QObject
{
    quint64 timerEvents = 0;
    quint64 waits = 0;
    EpollEventDispatcher *epoll = nullptr;

    LoopCounters()
    {
        epoll = qobject_cast<EpollEventDispatcher *>(QAbstractEventDispatcher::instance());
        if (!epoll) {
            QCoreApplication::instance()->installEventFilter(this);
            QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                             [this] { ++waits; });
        }
    }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Timer)
            ++timerEvents;
        return false;
    }
    double timers() const { return double(epoll ? epoll->timerEvents() : timerEvents); }
    double wakeUps() const { return double(epoll ? epoll->wakeUps() : waits); }
};

qint64 stampMs(const FILETIME &ft)
{
    const qint64 units = (qint64(ft.dwHighDateTime) << 32) | qint64(ft.dwLowDateTime);
    return units / 10000 - fileTimeEpochOffsetMs;
}

// The slope of the least-squares line through (t, value) of the samples.
template <class Sample>
double slope(const std::vector<Sample> &samples, double Sample::*value)
{
    double st = 0, sv = 0;
    for (const Sample &s : samples) {
        st += s.t;
        sv += s.*value;
    }
    const double n = double(samples.size());
    const double mt = st / n, mv = sv / n;
    double num = 0, den = 0;
    for (const Sample &s : samples) {
        num += (s.t - mt) * (s.*value - mv);
        den += (s.t - mt) * (s.t - mt);
    }
    return den > 0 ? num / den : 0;
}

// One request as a simulator received it.
struct RequestEvent
{
    qint64 receiptUs; // CLOCK_REALTIME
    int sim;
    int connection;
    int function;
    int address;
    int count;
    bool answered;
};

// One simulator process and its control channel.
class Simulator
{
public:
    bool start(const QString &program, int registers, int drop, bool events)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args{QStringLiteral("--registers"), QString::number(registers), QStringLiteral("--drop"),
                         QString::number(drop)};
        if (events)
            args << QStringLiteral("--events");
        process.start(program, args);
        if (!process.waitForStarted(5000))
            return false;
        const QByteArray line = readLine();
        if (!line.startsWith("PORT "))
            return false;
        port = line.mid(5).trimmed().toInt();
        return port > 0;
    }

    // Replies sent so far; -1 when the simulator does not answer. Also takes the shortest read
    // interval it saw.
    qint64 replies()
    {
        process.write("c\n");
        const QByteArray line = readLine();
        const QList<QByteArray> f = line.trimmed().split(' ');
        if (f.size() >= 4)
            shortestReadUs = f.at(3).toLongLong();
        return f.size() >= 2 && f.at(0) == "COUNT" ? f.at(1).toLongLong() : -1;
    }
    // Microseconds; -1 while no range was read twice.
    qint64 shortestReadUs = -1;

    // From now on the simulator keeps every read interval it sees.
    void openWindow() { process.write("w\n"); }
    // The read intervals since openWindow (ms), appended to out; false when the simulator did not
    // answer.
    bool takeIntervals(std::vector<double> &out)
    {
        process.write("i\n");
        const QList<QByteArray> f = readLine().trimmed().split(' ');
        if (f.size() < 2 || f.at(0) != "INTERVALS" || f.size() != 2 + f.at(1).toInt())
            return false;
        for (int i = 2; i < f.size(); ++i)
            out.push_back(double(f.at(i).toLongLong()) / 1000.0);
        return true;
    }

    // Every request the simulator received (started with events), appended to out with the
    // simulator's index; false when it did not answer.
    bool takeEvents(int sim, std::vector<RequestEvent> &out)
    {
        process.write("e\n");
        const QByteArray line = readLine().trimmed();
        const QList<QByteArray> f = line.split(' ');
        if (f.size() < 2 || f.at(0) != "EVENTS" || f.size() != 2 + f.at(1).toInt())
            return false;
        for (int i = 2; i < f.size(); ++i) {
            const QList<QByteArray> v = f.at(i).split(',');
            if (v.size() != 6)
                return false;
            out.push_back({v.at(1).toLongLong(), sim, v.at(0).toInt(), v.at(2).toInt(), v.at(3).toInt(),
                           v.at(4).toInt(), v.at(5).toInt() != 0});
        }
        return true;
    }

    ~Simulator()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(2000))
            process.kill();
        process.waitForFinished(2000);
    }

    QProcess process;
    int port = 0;

private:
    QByteArray readLine()
    {
        QElapsedTimer clock;
        clock.start();
        while (!process.canReadLine() && clock.elapsed() < 5000)
            process.waitForReadyRead(100);
        return process.readLine();
    }
};

// What the scan of the clock tags keeps per device.
struct ClockWatch
{
    Tag *tag = nullptr;
    quint32 value = 0;
    qint64 stamp = 0;
    bool seen = false;
};

// Where the tags of a device lie: the clock tag at registers 0-1, then the data tags dealt out in
// turn to the blocks (tag t to block t modulo the count, so that every block gets one), each
// block starting a gap after the last register of the one before. With one block the data tags
// follow the clock tag directly.
struct Layout
{
    static constexpr int gap = 8;

    Layout(int tags, int blocks, int dataRegisters)
    {
        const int perBlock = (tags - 1 + blocks - 1) / blocks;
        stride = 2 + perBlock * dataRegisters + gap;
        width = dataRegisters;
        count = blocks;
        // The registers of each block, for the requests a cycle needs.
        blockRegisters.assign(size_t(blocks), 0);
        blockRegisters[0] = 2;
        for (int t = 1; t < tags; ++t)
            blockRegisters[size_t(t % blocks)] += dataRegisters;
        for (int b = 0; b < blocks; ++b)
            registers = std::max(registers, b * stride + blockRegisters[size_t(b)]);
    }
    // The first register of data tag t (1 and up).
    int address(int t) const
    {
        const int block = t % count;
        const int index = (t - 1) / count;
        return block * stride + (block == 0 ? 2 : 0) + index * width;
    }
    // The block an address lies in.
    int blockOf(int address) const { return std::min(address / stride, count - 1); }
    // Requests of one cycle of a device: each block in chunks of chunkRegisters.
    int requests(int chunkRegisters) const
    {
        int n = 0;
        for (int r : blockRegisters)
            n += (r + chunkRegisters - 1) / chunkRegisters;
        return n;
    }

    int stride = 0;
    int width = 1;
    int count = 1;
    // Registers of the simulator's table: up to the last register of the last block.
    int registers = 2;
    std::vector<int> blockRegisters;
};

// The figures of written ranges (see the head) from the requests the simulators received; the
// window's edges in CLOCK_REALTIME microseconds.
struct WriteFigures
{
    std::vector<double> written;   // ms
    std::vector<double> scheduled; // ms
    int writtenRanges = 0;
    int readBacks = 0;
};

WriteFigures writeFigures(std::vector<RequestEvent> events, const Layout &layout, qint64 windowStartUs,
                          qint64 windowEndUs)
{
    struct Range
    {
        std::vector<std::pair<qint64, bool>> reads; // receipt, read-back
        bool written = false;
        bool writePending = false;
        bool repeat = false; // its last read request went unanswered: the next one repeats it
    };
    // Simulator, connection, table (the read function), block, chunk.
    std::map<std::tuple<int, int, int, int, int>, Range> ranges;
    std::stable_sort(events.begin(), events.end(),
                     [](const RequestEvent &a, const RequestEvent &b) { return a.receiptUs < b.receiptUs; });
    for (const RequestEvent &e : events) {
        int table = e.function;
        const bool write = e.function == 5 || e.function == 6 || e.function == 15 || e.function == 16;
        if (write)
            table = e.function == 5 || e.function == 15 ? 1 : 3;
        else if (e.function < 1 || e.function > 4)
            continue;
        const int block = layout.blockOf(e.address);
        const int chunk = (e.address - block * layout.stride) / chunkRegisters;
        Range &r = ranges[std::make_tuple(e.sim, e.connection, table, block, chunk)];
        if (write) {
            r.written = true;
            r.writePending = true;
            continue;
        }
        const bool repeat = r.repeat;
        r.repeat = !e.answered;
        if (!repeat) {
            r.reads.push_back({e.receiptUs, r.writePending});
            r.writePending = false;
        }
    }
    WriteFigures f;
    for (const auto &entry : ranges) {
        const Range &r = entry.second;
        f.writtenRanges += r.written ? 1 : 0;
        qint64 previous = -1;
        qint64 previousScheduled = -1;
        for (const auto &read : r.reads) {
            const qint64 at = read.first;
            const bool inWindow = at >= windowStartUs && at < windowEndUs;
            if (r.written && previous >= 0 && inWindow)
                f.written.push_back(double(at - previous) / 1000.0);
            previous = at;
            if (read.second) {
                f.readBacks += inWindow ? 1 : 0;
                continue;
            }
            if (previousScheduled >= 0 && inWindow)
                f.scheduled.push_back(double(at - previousScheduled) / 1000.0);
            previousScheduled = at;
        }
    }
    return f;
}

} // namespace

int main(int argc, char *argv[])
{
    raiseFileLimit();
    // Whatever the program may look at lives in a folder of its own.
    QTemporaryDir data;
    qputenv("XDG_DATA_DIRS", data.path().toUtf8());
    qputenv("OSTRIVO_CONFIG_DIR", data.path().toUtf8());
    // As the program runs headless, unless asked for Qt's own dispatcher.
    bool qtDispatcher = false;
    for (int i = 1; i < argc; ++i)
        qtDispatcher = qtDispatcher || std::strcmp(argv[i], "--qt-dispatcher") == 0;
    if (!qtDispatcher)
        QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    connectLayers();
    const Options o = parse(app.arguments());

    const int dataRegisters = o.wide ? 2 : 1;
    const Layout layout(o.tags, o.ranges, dataRegisters);
    const int registers = layout.registers;
    if (registers > 65536)
        fail(QStringLiteral("%1 tags do not fit the register table").arg(o.tags));
    const int simCount = std::max(o.sims, (o.devices + devicesPerSimulator - 1) / devicesPerSimulator);

    std::vector<std::unique_ptr<Simulator>> sims;
    for (int i = 0; i < simCount; ++i) {
        auto sim = std::make_unique<Simulator>();
        if (!sim->start(o.simPath, registers, o.simDrop, o.writes > 0))
            fail(QStringLiteral("simulator %1 did not start").arg(o.simPath));
        sims.push_back(std::move(sim));
    }
    auto simReplies = [&]() {
        qint64 total = 0;
        for (auto &sim : sims) {
            const qint64 n = sim->replies();
            if (n < 0)
                fail(QStringLiteral("a simulator stopped answering"));
            total += n;
        }
        return total;
    };

    // The device list, built as the operator's list would hold it.
    std::vector<ClockWatch> clocks(size_t(o.devices));
    std::vector<Tag *> allTags;
    allTags.reserve(size_t(o.devices) * size_t(o.tags));
    for (int d = 0; d < o.devices; ++d) {
        UserDevice *device = DeviceFactory::instance()->create(QStringLiteral("Modbus scale device"));
        device->setName(QStringLiteral("dev%1").arg(d, 5, 10, QLatin1Char('0')));
        device->setEnabled(true);
        device->setConnectionText(QStringLiteral("tcp://127.0.0.1:%1").arg(sims[size_t(d) % sims.size()]->port));
        device->setProtocol(KindModbusTcp);
        device->setNetworkAddress(1);
        device->setTimeout(o.timeoutMs);
        device->setErrorCount(o.errorCount);
        for (int t = 0; t < o.tags; ++t) {
            Tag *tag = new Tag(t == 0 ? QStringLiteral("clock") : QStringLiteral("t%1").arg(t, 4, 10, QLatin1Char('0')),
                               device);
            if (t == 0) {
                tag->setTypeName(QStringLiteral("uint32"));
                tag->setAddress(0);
                clocks[size_t(d)].tag = tag;
            } else {
                tag->setTypeName(o.wide ? QStringLiteral("uint32") : QStringLiteral("uint16"));
                tag->setAddress(quint16(layout.address(t)));
            }
            device->appendChild(tag);
            allTags.push_back(tag);
        }
        appDevices.append(device);
    }
    // Item values delivered to the client, counted on the toolkit's thread.
    std::atomic<qint64> clientValues{0};
    std::unique_ptr<OpcDaClient> client;
    DWORD group = 0;
    // The client's item handles, in the order of allTags.
    std::vector<DWORD> items;
    if (o.client) {
        // The whole road of a subscription: the server object, a client created through its class
        // factory, one active group at the update rate, every item added to it.
        if (!Server::instance()->start())
            fail(QStringLiteral("the OPC server could not be started"));
        OpcDaClient *raw = nullptr;
        if (FAILED(OpcDaClient::connect(Server::instance()->serverInfo()->clsid, L"bench", &raw)) || !raw)
            fail(QStringLiteral("the OPC client could not connect"));
        client.reset(raw);
        if (FAILED(client->addGroup(true, DWORD(o.updateRate), &group)))
            fail(QStringLiteral("the OPC group could not be added"));
        client->setDataCallback(group, [&clientValues](DWORD, const std::vector<OpcItemState> &changes) {
            clientValues.fetch_add(qint64(changes.size()), std::memory_order_relaxed);
        });
        std::vector<std::string> ids;
        ids.reserve(allTags.size());
        for (Tag *tag : allTags)
            ids.push_back(tag->itemId().toStdString());
        std::vector<HRESULT> errors;
        if (FAILED(client->addItems(group, ids, items, errors)) || items.size() != allTags.size())
            fail(QStringLiteral("the OPC items could not be added"));
    } else {
        if (!driver.createService(0))
            fail(QStringLiteral("the OPC service could not be created"));
        driver.start();
        // What an OPC client's subscription does: every tag active at the update rate.
        for (Tag *tag : allTags) {
            tag->setUpdateRate(o.updateRate);
            tag->setActive(true);
        }
    }
    loService *service = driver.service.load();

    appDevices.start();
    if (appDevices.runningCount() != o.devices)
        fail(QStringLiteral("%1 of %2 devices started").arg(appDevices.runningCount()).arg(o.devices));

    // Every update of a clock tag after the warm-up, by the tag's own stamp; the window's edges are
    // applied to the stamps afterwards, so an update belongs to the window by when it happened, not
    // by when the scan saw it.
    struct ClockRead
    {
        qint64 stamp;
        int device;
        double latencyMs;
        double intervalMs; // NaN for a device's first update
    };
    std::vector<ClockRead> reads;
    reads.reserve(size_t(o.devices) * size_t((o.window + 2) * 1000 / o.updateRate + 2));
    bool recording = false;
    auto scanClocks = [&] {
        for (size_t d = 0; d < clocks.size(); ++d) {
            ClockWatch &w = clocks[d];
            const loTagValue record = w.tag->valueRecord();
            if (record.tvState.tsQuality != OPC_QUALITY_GOOD || record.tvValue.vt != VT_UI4)
                continue;
            const quint32 value = record.tvValue.ulVal;
            const qint64 stamp = stampMs(record.tvState.tsTime);
            if (w.seen && value == w.value && stamp == w.stamp)
                continue;
            if (recording) {
                // The answer time is the µs clock modulo 2^32 nearest to the stamp.
                const qint32 behindUs = qint32(quint32(quint64(stamp * 1000)) - value);
                reads.push_back({stamp, int(d), double(behindUs) / 1000.0,
                                 w.seen ? double(stamp - w.stamp) : std::nan("")});
            }
            w.value = value;
            w.stamp = stamp;
            w.seen = true;
        }
    };
    QTimer scan;
    scan.setTimerType(Qt::PreciseTimer);
    QObject::connect(&scan, &QTimer::timeout, scanClocks);
    scan.start(scanIntervalMs);

    // The counters are sampled at the window's edges and every second between them.
    struct Sample
    {
        double t = 0;
        qint64 wallMs = 0;
        double replies = 0;
        double records = 0;
        double cpu = 0;
        double cpuUser = 0;
        double cpuSys = 0;
        double timerEvents = 0;
        double wakeUps = 0;
        double clientValues = 0;
    };
    // The writes of the window: one every 1/N s, device after device, each to a data tag drawn at
    // random, written with the value its register holds; on a thread of their own, as a client's
    // calls come, so that the poll loop never waits for one.
    std::atomic<bool> writing{false};
    std::atomic<qint64> writesAccepted{0};
    std::atomic<qint64> writesRefused{0};
    std::thread writer;
    auto startWrites = [&] {
        writing.store(true);
        writer = std::thread([&] {
            std::mt19937 draw(20261215);
            std::uniform_int_distribution<int> dataTag(1, o.tags - 1);
            const auto start = std::chrono::steady_clock::now();
            for (qint64 k = 0;; ++k) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(k * 1000000 / o.writes));
                if (!writing.load())
                    break;
                const int d = int(k % o.devices);
                const int t = dataTag(draw);
                VARIANT value;
                VariantInit(&value);
                value.vt = VT_UI2;
                value.uiVal = USHORT(layout.address(t));
                std::vector<HRESULT> errors;
                const HRESULT hr = client->write(group, {items[size_t(d) * size_t(o.tags) + size_t(t)]}, {value}, errors);
                if (hr == S_OK && errors.size() == 1 && errors[0] == S_OK)
                    writesAccepted.fetch_add(1);
                else
                    writesRefused.fetch_add(1);
            }
        });
    };
    auto stopWrites = [&] {
        writing.store(false);
        if (writer.joinable())
            writer.join();
    };

    LoopCounters loop;
    std::vector<Sample> samples;
    QElapsedTimer clock;
    clock.start();
    auto sample = [&] {
        Sample s;
        s.replies = double(simReplies());
        loCacheStats stats;
        std::memset(&stats, 0, sizeof stats);
        loGetCacheStats(service, &stats);
        s.records = double(stats.records);
        const auto cpu = bench::cpuSeconds();
        s.cpuUser = cpu.first;
        s.cpuSys = cpu.second;
        s.cpu = cpu.first + cpu.second;
        s.timerEvents = loop.timers();
        s.wakeUps = loop.wakeUps();
        s.clientValues = double(clientValues.load(std::memory_order_relaxed));
        s.t = double(clock.nsecsElapsed()) / 1e9;
        s.wallMs = QDateTime::currentMSecsSinceEpoch();
        samples.push_back(s);
    };
    QTimer sampler;
    sampler.setTimerType(Qt::PreciseTimer);
    QObject::connect(&sampler, &QTimer::timeout, sample);
    QTimer::singleShot(int(o.warmup * 1000), Qt::PreciseTimer, [&] {
        // Updates stored before this point were seen by earlier scans or belong to the warm-up.
        scanClocks();
        recording = true;
        for (auto &sim : sims)
            sim->openWindow();
        if (o.writes > 0)
            startWrites();
        sample();
        sampler.start(1000);
    });
    QTimer::singleShot(int((o.warmup + o.window) * 1000), Qt::PreciseTimer, [&] {
        stopWrites();
        sampler.stop();
        sample();
        // Every update stored before the last sample is in its tag now; none can follow before
        // this scan.
        scanClocks();
        recording = false;
        app.quit();
    });
    app.exec();
    scan.stop();

    // Tags that missed their reads near the end of the window.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    int staleTags = 0;
    for (const Tag *tag : allTags) {
        const loTagValue r = tag->valueRecord();
        if (r.tvState.tsQuality != OPC_QUALITY_GOOD || now - stampMs(r.tvState.tsTime) > 2 * o.updateRate)
            ++staleTags;
    }
    int goodDevices = 0;
    for (int d = 0; d < appDevices.count(); ++d) {
        if (appDevices.deviceAt(d)->state() == HardDevice::Good)
            ++goodDevices;
    }
    const double rss = bench::residentMb();
    // The shortest read interval of every simulator, as of the last sample at the window's end
    // (before the anchor asks them too).
    qint64 shortestReadUs = -1;
    for (auto &sim : sims) {
        if (sim->shortestReadUs >= 0 && (shortestReadUs < 0 || sim->shortestReadUs < shortestReadUs))
            shortestReadUs = sim->shortestReadUs;
    }

    // Every range's intervals of the window, before the devices stop.
    std::vector<double> rangeIntervals;
    for (auto &sim : sims) {
        if (!sim->takeIntervals(rangeIntervals))
            fail(QStringLiteral("a simulator did not give its read intervals"));
    }

    // Every request of the run, for the figures of written ranges.
    std::vector<RequestEvent> events;
    if (o.writes > 0) {
        for (size_t i = 0; i < sims.size(); ++i) {
            if (!sims[i]->takeEvents(int(i), events))
                fail(QStringLiteral("a simulator did not give its requests"));
        }
    }

    // The devices stop before the anchor runs, so the simulators serve one master at a time.
    appDevices.stop();
    QTimer::singleShot(HardDevice::stopDelayMs + 500, &app, &QCoreApplication::quit);
    app.exec();

    if (samples.size() < 2)
        fail(QStringLiteral("the window was not measured"));
    const Sample &first = samples.front();
    const Sample &last = samples.back();
    const double elapsed = last.t - first.t;

    // The reads of the window, and per device its count and the span from its first to its last.
    std::vector<double> latencies, intervals;
    std::vector<int> count(clocks.size(), 0);
    std::vector<qint64> firstStamp(clocks.size(), 0), lastStamp(clocks.size(), 0);
    for (const ClockRead &r : reads) {
        if (r.stamp < first.wallMs || r.stamp >= last.wallMs)
            continue;
        latencies.push_back(r.latencyMs);
        if (!std::isnan(r.intervalMs))
            intervals.push_back(r.intervalMs);
        if (count[size_t(r.device)]++ == 0)
            firstStamp[size_t(r.device)] = r.stamp;
        lastStamp[size_t(r.device)] = r.stamp;
    }
    // Each device's own read rate, whatever the phase of the window's edges: the devices start
    // together and may keep polling in step, so counts between two edges would be off by a whole
    // burst of reads depending on where the edges fall.
    double readRate = 0;
    for (size_t d = 0; d < clocks.size(); ++d) {
        if (count[d] >= 2 && lastStamp[d] > firstStamp[d])
            readRate += double(count[d] - 1) * 1000.0 / double(lastStamp[d] - firstStamp[d]);
    }
    // Replies and cache records per clock read over the window (a device's cycle reads its clock
    // tag once), times the read rate.
    const double windowReads = double(latencies.size());
    const double repliesPerRead = windowReads > 0 ? (last.replies - first.replies) / windowReads : 0;
    const double recordsPerRead = windowReads > 0 ? (last.records - first.records) / windowReads : 0;
    const double transactionRate = repliesPerRead * readRate;
    const double recordRate = recordsPerRead * readRate;
    // CPU grows with time as much as with reads (every poll tick costs): the slope of its line.
    const double cpuRate = slope(samples, &Sample::cpu);
    const double cpuPerTransaction = transactionRate > 0 ? cpuRate * 1e6 / transactionRate : 0;

    double anchorCpuPerTransaction = std::nan("");
    QByteArray anchorOutput;
    if (o.anchor) {
        QStringList ports;
        for (auto &sim : sims)
            ports << QString::number(sim->port);
        QProcess anchor;
        anchor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        anchor.start(o.anchorPath,
                     {QStringLiteral("--ports"), ports.join(QLatin1Char(',')), QStringLiteral("--devices"),
                      QString::number(o.devices), QStringLiteral("--registers"), QString::number(registers),
                      QStringLiteral("--chunk"), QString::number(chunkRegisters), QStringLiteral("--period-ms"),
                      QString::number(o.updateRate), QStringLiteral("--warmup"), QString::number(o.warmup),
                      QStringLiteral("--window"), QString::number(o.window), QStringLiteral("--timeout-ms"),
                      QString::number(o.timeoutMs)});
        if (!anchor.waitForFinished(int((o.warmup + o.window) * 1000) + 120000) || anchor.exitCode() != 0)
            fail(QStringLiteral("the anchor run failed"));
        anchorOutput = anchor.readAllStandardOutput();
        for (const QByteArray &line : anchorOutput.split('\n')) {
            if (line.startsWith("anchor_cpu_us_per_transaction:"))
                anchorCpuPerTransaction = line.mid(int(std::strlen("anchor_cpu_us_per_transaction:"))).trimmed().split(' ').value(0).toDouble();
        }
    }

    std::printf("devices: %d devices\n", o.devices);
    std::printf("tags: %lld tags\n", static_cast<long long>(o.devices) * o.tags);
    std::printf("transactions_per_s: %.1f 1/s\n", transactionRate);
    std::printf("tag_updates_per_s: %.1f 1/s\n", recordRate);
    std::printf("cpu_percent_one_core: %.2f %%\n", 100.0 * cpuRate);
    std::printf("cpu_us_per_transaction: %.2f us\n", cpuPerTransaction);
    const double perTransaction = transactionRate > 0 ? 1e6 / transactionRate : 0;
    std::printf("cpu_us_per_transaction_user: %.2f us\n", slope(samples, &Sample::cpuUser) * perTransaction);
    std::printf("cpu_us_per_transaction_sys: %.2f us\n", slope(samples, &Sample::cpuSys) * perTransaction);
    std::printf("timer_events_per_s: %.0f 1/s\n", slope(samples, &Sample::timerEvents));
    std::printf("event_loop_wakeups_per_s: %.0f 1/s\n", slope(samples, &Sample::wakeUps));
    std::printf("dispatcher: %s\n", o.qtDispatcher ? "qt" : "epoll");
    std::printf("anchor_cpu_us_per_transaction: %.2f us\n", anchorCpuPerTransaction);
    std::printf("ratio_vs_anchor: %.2f x\n", cpuPerTransaction / anchorCpuPerTransaction);
    std::printf("rss_mb: %.1f MB\n", rss);
    if (o.client)
        std::printf("client_updates_per_s: %.1f 1/s\n", elapsed > 0 ? (last.clientValues - first.clientValues) / elapsed : 0.0);
    std::printf("answer_to_tag_p99_ms: %.1f ms\n", bench::percentile(latencies, 0.99));
    std::printf("read_interval_p99_ms: %.1f ms\n", bench::percentile(intervals, 0.99));
    std::printf("min_read_interval_ms: %.3f ms\n", shortestReadUs >= 0 ? double(shortestReadUs) / 1000.0 : std::nan(""));
    std::printf("range_interval_p50_ms: %.1f ms\n", bench::percentile(rangeIntervals, 0.5));
    std::printf("range_interval_p99_ms: %.1f ms\n", bench::percentile(rangeIntervals, 0.99));
    std::printf("range_min_interval_ms: %.3f ms\n", bench::percentile(rangeIntervals, 0.0));
    // Beside the figures asked for: medians, extremes and the health of the run.
    std::printf("answer_to_tag_p50_ms: %.1f ms\n", bench::percentile(latencies, 0.5));
    std::printf("answer_to_tag_max_ms: %.1f ms\n", bench::percentile(latencies, 1.0));
    std::printf("read_interval_p50_ms: %.1f ms\n", bench::percentile(intervals, 0.5));
    std::printf("read_interval_max_ms: %.1f ms\n", bench::percentile(intervals, 1.0));
    std::printf("device_reads_per_s: %.1f 1/s\n", readRate);
    std::printf("tag_updates_expected_per_s: %.1f 1/s\n", double(o.devices) * o.tags * 1000.0 / o.updateRate);
    std::printf("requests_per_device_cycle: %.3f requests\n", repliesPerRead);
    std::printf("requests_per_device_cycle_expected: %d requests\n", layout.requests(chunkRegisters));
    std::printf("ranges_per_device: %d ranges\n", o.ranges);
    std::printf("range_intervals: %zu intervals\n", rangeIntervals.size());
    std::printf("range_interval_max_ms: %.1f ms\n", bench::percentile(rangeIntervals, 1.0));
    std::printf("stale_tags_at_end: %d tags\n", staleTags);
    std::printf("good_devices_at_end: %d devices\n", goodDevices);
    std::printf("window_s: %.1f s\n", elapsed);
    if (o.writes > 0) {
        const WriteFigures w = writeFigures(events, layout, first.wallMs * 1000, last.wallMs * 1000);
        std::printf("written_range_interval_p99_ms: %.1f ms\n", bench::percentile(w.written, 0.99));
        std::printf("scheduled_min_interval_ms: %.3f ms\n", bench::percentile(w.scheduled, 0.0));
        std::printf("written_range_interval_p50_ms: %.1f ms\n", bench::percentile(w.written, 0.5));
        std::printf("written_range_interval_max_ms: %.1f ms\n", bench::percentile(w.written, 1.0));
        std::printf("written_range_intervals: %zu intervals\n", w.written.size());
        std::printf("written_ranges: %d ranges\n", w.writtenRanges);
        std::printf("read_backs: %d reads\n", w.readBacks);
        std::printf("scheduled_intervals: %zu intervals\n", w.scheduled.size());
        std::printf("writes_per_s: %.1f 1/s\n", elapsed > 0 ? double(writesAccepted.load()) / elapsed : 0.0);
        std::printf("writes_refused: %lld writes\n", static_cast<long long>(writesRefused.load()));
    }
    std::fwrite(anchorOutput.constData(), 1, size_t(anchorOutput.size()), stdout);
    std::fflush(stdout);

    sims.clear();
    if (client) {
        client->release();
        client.reset();
        Server::instance()->stop();
    }
    appDevices.clear();
    driver.destroyService();
    return 0;
}
