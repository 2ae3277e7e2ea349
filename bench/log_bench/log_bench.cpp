// Log throughput: 8 producer threads write 2,000,000 device data lines of about 100 bytes in all
// through the device category while the writer runs, into a temporary folder with the default size
// limit (so the file rotates along the way). The threads are started and wait at a common start
// signal, so thread start-up is not measured.
// - producer_ns_per_line: each thread's time from the start signal until its last call returned,
//   divided by its lines (median over the threads; _max the slowest). It includes formatting the
//   text, queueing it and any wait for room while the writer falls behind.
// - writer_lines_per_s: all lines divided by the time from the start signal until the writer has
//   written the last one and ended (Log::setEnabled(false) returned).
// - peak_rss_mb: the process's peak resident memory.
// Every line is counted back from the files; a shortfall fails the run. An optional argument sets
// the number of threads (for comparing one producer with many); the figures above use 8.

#include "benchsupport.h"

#include "core/settings.h"
#include "log/applog.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int defaultThreadCount = 8;
constexpr int totalLines = 2000000;

qint64 countLines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    qint64 n = 0;
    QByteArray chunk;
    while (!(chunk = f.read(1 << 20)).isEmpty())
        n += chunk.count('\n');
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int threadCount = argc > 1 ? qBound(1, atoi(argv[1]), 64) : defaultThreadCount;
    const int linesPerThread = totalLines / threadCount;
    QTemporaryDir tmp;
    if (!tmp.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    sets::mainSettings.log.setDirPath(tmp.path());
    appLog.device.mask = DeviceLogEntity::Data | DeviceLogEntity::Error;
    appLog.setEnabled(true);

    // A Modbus frame of 28 bytes: "dev-N << " and 83 characters of hex and " [28]", 101 in all.
    char frame[28];
    for (int i = 0; i < int(sizeof frame); ++i)
        frame[i] = char(i * 37 + 11);

    std::vector<double> nsPerLine(threadCount);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < threadCount; ++t) {
        producers.emplace_back([&, t] {
            const QString name = QStringLiteral("device-%1").arg(t);
            ++ready;
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            QElapsedTimer timer;
            timer.start();
            for (int i = 0; i < linesPerThread; ++i)
                appLog.device.dataSent(name, frame, int(sizeof frame));
            nsPerLine[t] = double(timer.nsecsElapsed()) / linesPerThread;
        });
    }
    while (ready.load() < threadCount)
        std::this_thread::yield();

    QElapsedTimer total;
    total.start();
    go.store(true, std::memory_order_release);
    for (std::thread &p : producers)
        p.join();
    const double producedSeconds = double(total.nsecsElapsed()) / 1e9;
    // Returns once the writer has written the last line.
    appLog.setEnabled(false);
    const double writtenSeconds = double(total.nsecsElapsed()) / 1e9;

    const double median = bench::median(nsPerLine);
    const double slowest = *std::max_element(nsPerLine.begin(), nsPerLine.end());

    qint64 written = countLines(QDir(tmp.path()).filePath(QStringLiteral("current.log")));
    const QDir history(QDir(tmp.path()).filePath(QStringLiteral("history")));
    const QStringList rotated = history.entryList(QDir::Files);
    for (const QString &name : rotated)
        written += countLines(history.filePath(name));

    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);

    std::printf("producer_ns_per_line: %.0f ns\n", median);
    std::printf("producer_ns_per_line_max: %.0f ns\n", slowest);
    std::printf("producers_seconds: %.3f s\n", producedSeconds);
    std::printf("writer_lines_per_s: %.0f lines/s\n", linesPerThread * threadCount / writtenSeconds);
    std::printf("peak_rss_mb: %.1f MB\n", double(usage.ru_maxrss) / 1024.0);
    std::printf("rotations: %d files\n", int(rotated.size()));
    std::printf("lines_written: %lld lines\n", static_cast<long long>(written));
    if (written != qint64(linesPerThread) * threadCount) {
        std::fprintf(stderr, "lost lines: %lld of %d written\n", static_cast<long long>(written), linesPerThread * threadCount);
        return 1;
    }
    return 0;
}
