#include "core/settings.h"
#include "log/applog.h"
#include "log/tsanannotations.h"
#include "logtestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include <QHash>
#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace logtest;

// Many producers at once, with rotations and settings changes underway; built with
// ThreadSanitizer as well.
class TestLogThreads : public TestCase
{
    Q_OBJECT

private:
    TestEnvironment env;
    QString dir;
    int folderCount = 0;

    // Each thread writes "T<t> <n>" headers with two detail lines "T<t> <n> a" and "T<t> <n> b",
    // and single device data lines; per thread the numbers rise.
    static void produce(AppLog &log, int thread, int count, bool withDetails = true)
    {
        const QString name = QStringLiteral("T%1").arg(thread);
        const char frame[] = {0x01, 0x03, 0x00, 0x10, 0x00, 0x02};
        for (int n = 0; n < count; ++n) {
            if (withDetails && n % 3 == 0) {
                log.device.lock();
                log.device.addLine(QStringLiteral("%1 %2").arg(name).arg(n));
                log.device.addDetailLine(QStringLiteral("%1 %2 a").arg(name).arg(n));
                log.device.addDetailLine(QStringLiteral("%1 %2 b").arg(name).arg(n));
                log.device.unlock();
            } else {
                log.device.dataSent(QStringLiteral("%1 %2").arg(name).arg(n), frame, int(sizeof frame));
            }
        }
    }

    // Checks that every thread's entries come in rising order, each header followed at once by its
    // two detail lines, nothing doubled, and the stamps never going back. Returns the number of
    // entries per thread.
    static QHash<int, int> checkEntries(const QStringList &all)
    {
        static const QRegularExpression re(QStringLiteral("^T(\\d+) (\\d+)( << 01 03 00 10 00 02 \\[6\\])?$"));
        QHash<int, int> last;
        QHash<int, int> counts;
        QDateTime lastStamp;
        QDate date;
        for (int i = 0; i < all.size(); ++i) {
            const QString &entry = all[i];
            const Stamp stamp = stampOf(entry);
            if (stamp == Stamp::Detail) {
                [&] { QFAIL(qPrintable(QStringLiteral("detail line out of place: ") + entry)); }();
                return counts;
            }
            if (stamp == Stamp::Long)
                date = QDate::fromString(entry.mid(1, 8), QStringLiteral("dd.MM.yy")).addYears(100);
            const QTime time = QTime::fromString(entry.mid(stamp == Stamp::Long ? 10 : 1, 12), QStringLiteral("hh:mm:ss zzz"));
            const QDateTime at(date, time);
            if (!date.isValid() || !time.isValid() || (lastStamp.isValid() && at < lastStamp)) {
                [&] { QFAIL(qPrintable(QStringLiteral("stamp out of order or unreadable: ") + entry)); }();
                return counts;
            }
            lastStamp = at;
            const QRegularExpressionMatch m = re.match(textOf(entry));
            if (!m.hasMatch()) {
                [&] { QFAIL(qPrintable(QStringLiteral("unexpected entry: ") + entry)); }();
                return counts;
            }
            const int t = m.captured(1).toInt();
            const int n = m.captured(2).toInt();
            if (last.contains(t) && n <= last[t]) {
                [&] { QFAIL(qPrintable(QStringLiteral("out of order or doubled: ") + entry)); }();
                return counts;
            }
            last[t] = n;
            ++counts[t];
            if (m.captured(3).isEmpty()) {
                const QString head = QStringLiteral("T%1 %2").arg(t).arg(n);
                if (i + 2 >= all.size() || all[i + 1] != QLatin1Char('\t') + head + QLatin1String(" a")
                    || all[i + 2] != QLatin1Char('\t') + head + QLatin1String(" b")) {
                    [&] { QFAIL(qPrintable(QStringLiteral("details torn from ") + entry)); }();
                    return counts;
                }
                i += 2;
            }
        }
        return counts;
    }

private slots:
    void init()
    {
        TestCase::init();
        dir = env.path(QStringLiteral("log%1").arg(++folderCount));
        QVERIFY(QDir().mkpath(dir));
        sets::mainSettings.log.setDirPath(dir);
        sets::mainSettings.log.setShowLog(false);
    }

    void cleanup()
    {
        sets::mainSettings.log.setDirPath(QString());
        TestCase::cleanup();
    }

    void manyProducers_data()
    {
        // A receiver of toLog makes every line take the line mutex; without one the producers
        // queue in their own lanes and the writer merges them; a receiver that comes and goes
        // mixes the two.
        QTest::addColumn<QString>("receiver");
        QTest::newRow("toLog connected") << QStringLiteral("always");
        QTest::newRow("no receiver") << QStringLiteral("never");
        QTest::newRow("receiver comes and goes") << QStringLiteral("toggling");
    }

    void manyProducers()
    {
        QFETCH(QString, receiver);
#ifdef OSTRIVO_TSAN
        // Qt frees a disconnected slot under its own connection lock, which ThreadSanitizer does
        // not see, while another thread emits: the report would be about Qt, not the log.
        if (receiver == QLatin1String("toggling"))
            QSKIP("connections made and dropped while other threads emit are checked without ThreadSanitizer");
#endif
        AppLog log;
        log.device.mask = DeviceLogEntity::Data | DeviceLogEntity::Error;
        // Small limits: producers wait for the writer, and the file rotates while they write.
        log.setQueueLimit(4096);
        log.sizeLimit = 64 * 1024;
        std::atomic<int> emitted{0};
        auto count = [&](const QString &) { ++emitted; };
        if (receiver == QLatin1String("always"))
            connect(&log, &Log::toLog, &log, count, Qt::DirectConnection);
        log.setEnabled(true);

        const int threads = 8;
        const int perThread = 1500;
        std::vector<std::thread> producers;
        std::atomic<bool> done{false};
        // Meanwhile the GUI side reapplies the category switches and reads the state.
        std::thread settingsThread([&] {
            sets::Log settings(nullptr);
            settings.device.setDataChangeEnable(true);
            QMetaObject::Connection connection;
            for (int round = 0; !done; ++round) {
                log.applyMasks(settings);
                (void)log.device.isActive();
                (void)log.queuedLines();
                if (receiver == QLatin1String("toggling") && round % 50 == 0) {
                    if (connection)
                        QObject::disconnect(connection);
                    else
                        connection = connect(&log, &Log::toLog, &log, count, Qt::DirectConnection);
                }
                std::this_thread::yield();
            }
            if (connection)
                QObject::disconnect(connection);
        });
        for (int t = 0; t < threads; ++t)
            producers.emplace_back([&log, t] { produce(log, t, perThread); });
        for (std::thread &p : producers)
            p.join();
        done = true;
        settingsThread.join();
        log.setEnabled(false);

        const QStringList all = allEntries(dir);
        const QHash<int, int> counts = checkEntries(all);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(counts.size(), threads);
        for (int t = 0; t < threads; ++t)
            QCOMPARE(counts.value(t), perThread);
        const int expectedLines = threads * (perThread / 3 * 3 + (perThread - perThread / 3));
        QCOMPARE(all.size(), expectedLines);
        if (receiver == QLatin1String("always"))
            QCOMPARE(emitted.load(), expectedLines);
        else if (receiver == QLatin1String("never"))
            QCOMPARE(emitted.load(), 0);
        QVERIFY(historyFiles(dir).size() >= 2);
    }

    void toggleWhileProducing()
    {
        // Starting and stopping the writer while producers write: lines written while it is off
        // are dropped, but none is doubled or reordered, and nothing hangs.
        AppLog log;
        log.device.mask = DeviceLogEntity::Data;
        log.setQueueLimit(512);
        std::atomic<int> emitted{0};
        connect(&log, &Log::toLog, &log, [&](const QString &) { ++emitted; }, Qt::DirectConnection);
        log.setEnabled(true);
        const int threads = 6;
        std::atomic<int> finished{0};
        std::vector<std::thread> producers;
        for (int t = 0; t < threads; ++t)
            producers.emplace_back([&log, &finished, t] {
                produce(log, t, 3000, false);
                ++finished;
            });
        for (int i = 0; i < 20; ++i) {
            const bool on = i % 2 == 1;
            log.setEnabled(on);
            if (on) {
                // Let some lines through before the next stop.
                const int before = emitted;
                QTRY_VERIFY_WITH_TIMEOUT(emitted >= before + 50 || finished == threads, 30000);
            }
        }
        for (std::thread &p : producers)
            p.join();
        log.setEnabled(true);
        log.setEnabled(false);
        QCOMPARE(log.queuedLines(), 0);
        const QHash<int, int> counts = checkEntries(allEntries(dir));
        int written = 0;
        for (int c : counts)
            written += c;
        QVERIFY(written > 0);
        QVERIFY(written <= threads * 3000);
    }
};

QTEST_GUILESS_MAIN(TestLogThreads)
#include "tst_log_threads.moc"
