// Date texts made on several threads at once, at the start of a process: the log stamping its
// first line while another thread names a file after the current time. Qt builds shared state at
// the first date it formats, so only fresh processes show a fault; each case runs many children.

#include "core/settings.h"
#include "log/log.h"
#include "logtestsupport.h"
#include "testcase.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
            // Yielding, so that the threads of several children side by side get to run.
            while (ready.load() < childThreads)
                std::this_thread::yield();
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
        // The race is inside Qt, which ThreadSanitizer does not see: its build runs a few children
        // for the log's own threads.
#if defined(__SANITIZE_THREAD__)
        const int children = 8;
#else
        const int children = 160;
#endif
        const int together = 8;
        // The children only format dates: the leak check at the end of each has nothing to look
        // at. They are spawned without copying this process (a fork of a sanitizer process copies
        // its large shadow mappings, which took most of the time).
        QByteArrayList environment;
        bool asanSet = false;
        for (char **e = environ; *e; ++e) {
            QByteArray entry(*e);
            if (entry.startsWith("ASAN_OPTIONS=")) {
                entry += entry.size() > int(strlen("ASAN_OPTIONS=")) ? ":detect_leaks=0" : "detect_leaks=0";
                asanSet = true;
            }
            environment << entry;
        }
        if (!asanSet)
            environment << "ASAN_OPTIONS=detect_leaks=0";
        std::vector<char *> envp;
        for (QByteArray &entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        QByteArray program = QCoreApplication::applicationFilePath().toLocal8Bit();
        QByteArray childArgument(childSwitch);
        char *argv[] = {program.data(), childArgument.data(), nullptr};

        int failed = 0;
        int crashed = 0;
        int started = 0;
        int running = 0;
        while (started < children || running > 0) {
            if (started < children && running < together) {
                pid_t pid = 0;
                QCOMPARE(::posix_spawn(&pid, program.constData(), nullptr, nullptr, argv, envp.data()), 0);
                ++started;
                ++running;
                continue;
            }
            int status = 0;
            QVERIFY(::waitpid(-1, &status, 0) > 0);
            --running;
            if (!WIFEXITED(status))
                ++crashed;
            else if (WEXITSTATUS(status) != 0)
                ++failed;
        }
        QCOMPARE(crashed, 0);
        QVERIFY2(failed == 0, qPrintable(QStringLiteral("%1 of %2 children made incomplete date texts").arg(failed).arg(children)));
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
