// Date texts made on several threads at once, at the start of a process: the log stamping its
// first line while another thread names a file after the current time. Qt builds shared state at
// the first date it formats, so only fresh processes show a fault; each case runs many children.

#include "core/settings.h"
#include "log/log.h"
#include "logtestsupport.h"
#include "testcase.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

namespace {

const char *const childSwitch = "--date-text-child";
constexpr int childThreads = 6;

// The exit code is the number of date texts that came out incomplete.
int runChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // As in the program, the log exists before any thread formats a date.
    Log log;
    sets::mainSettings.log.showLog.store(true);
    QString stamped;
    QObject::connect(&log, &Log::toLog, [&stamped](const QString &line) { stamped = line; });

    std::atomic<int> ready{0};
    std::vector<QString> names(childThreads);
    std::vector<std::thread> threads;
    for (int k = 0; k < childThreads; ++k) {
        threads.emplace_back([&, k] {
            ++ready;
            while (ready.load() < childThreads) {
            }
            if (k == 0)
                log.addLine(QStringLiteral("first")); // the log stamps the line on this thread
            else // the name of a moved-aside file
                names[size_t(k)] = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
        });
    }
    for (std::thread &t : threads)
        t.join();

    int incomplete = logtest::stampOf(stamped) == logtest::Stamp::Long ? 0 : 1;
    for (int k = 1; k < childThreads; ++k)
        if (names[size_t(k)].size() != 15)
            ++incomplete;
    return incomplete;
}

} // namespace

class TestLogDateText : public TestCase
{
    Q_OBJECT

private slots:
    void firstDatesOnSeveralThreadsAreComplete()
    {
        // About one child in twenty-five showed the fault; so many leave it little chance to hide.
        const int children = 160;
        const int together = 4;
        int failed = 0;
        QStringList reports;
        for (int started = 0; started < children; started += together) {
            std::vector<std::unique_ptr<QProcess>> batch;
            for (int i = 0; i < together; ++i) {
                batch.push_back(std::make_unique<QProcess>());
                batch.back()->start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(childSwitch)});
            }
            for (auto &child : batch) {
                QVERIFY(child->waitForFinished(60000));
                QCOMPARE(child->exitStatus(), QProcess::NormalExit);
                if (child->exitCode() != 0) {
                    ++failed;
                    reports << QString::fromLocal8Bit(child->readAllStandardError());
                }
            }
        }
        QVERIFY2(failed == 0, qPrintable(QStringLiteral("%1 of %2 children made incomplete date texts\n%3")
                                             .arg(failed)
                                             .arg(children)
                                             .arg(reports.join(QLatin1Char('\n')))));
    }
};

int main(int argc, char **argv)
{
    if (argc == 2 && qstrcmp(argv[1], childSwitch) == 0)
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestLogDateText test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_log_datetext.moc"
