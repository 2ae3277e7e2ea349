// The built program as a process: registration runs, the single-instance rule, the idle quit
// against "/daemon", and the clean shut-down on SIGTERM.

#include "../testsupport.h"

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <signal.h>

namespace {

const char *const progId = "OPC.Velmora";

QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

class TstOstrivo : public QObject
{
    Q_OBJECT

    TestEnvironment env;
    QString program;
    QString lsanOptions;

    QString configFile() const { return env.path(QStringLiteral("config/Velmora/Ostrivo.conf")); }
    QString classesRootFile() const { return env.path(QStringLiteral("config/HKEY_CLASSES_ROOT.conf")); }
    QString logFile() const { return env.path(QStringLiteral("log/current.log")); }

    // The settings file with the log on (in the test's log folder) plus extra lines.
    void writeConfig(const QString &logDir, const QString &extra = QString())
    {
        QDir().mkpath(env.path(QStringLiteral("config/Velmora")));
        QFile file(configFile());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QStringLiteral("[settings]\n%1\n[settings/log]\nenable=true\ndir-path=%2\n").arg(extra, logDir).toUtf8());
    }

    void resetFolders()
    {
        QDir(env.path(QStringLiteral("config"))).removeRecursively();
        QDir(env.path(QStringLiteral("log"))).removeRecursively();
        QDir().mkpath(env.path(QStringLiteral("config")));
        QDir().mkpath(env.path(QStringLiteral("log")));
    }

    void prepare(QProcess &process, const QStringList &args, const QByteArray &idleMs = QByteArray())
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        e.insert(QStringLiteral("LSAN_OPTIONS"), lsanOptions);
        if (!idleMs.isEmpty())
            e.insert(QStringLiteral("OSTRIVO_IDLE_MS"), QString::fromLatin1(idleMs));
        else
            e.remove(QStringLiteral("OSTRIVO_IDLE_MS"));
        e.remove(QStringLiteral("OSTRIVO_DEMO_CLIENT"));
        process.setProcessEnvironment(e);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setProgram(program);
        process.setArguments(args);
    }

    int runToEnd(const QStringList &args, int timeoutMs = 30000)
    {
        QProcess process;
        prepare(process, args);
        process.start();
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    }

    bool isRegistered() const
    {
        QSettings root(classesRootFile(), QSettings::IniFormat);
        return root.contains(QStringLiteral("%1/CLSID/Default").arg(QString::fromLatin1(progId)));
    }

    // Starts a long-running instance and waits until it has written its start line.
    bool startRunning(QProcess &process, const QStringList &args, const QByteArray &idleMs = QByteArray())
    {
        const int before = readAll(logFile()).count(QStringLiteral("***MESSAGE*** Run Ostrivo"));
        prepare(process, args, idleMs);
        process.start();
        if (!process.waitForStarted(10000))
            return false;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 30000) {
            if (readAll(logFile()).count(QStringLiteral("***MESSAGE*** Run Ostrivo")) > before)
                return true;
            if (process.waitForFinished(50))
                return false;
        }
        return false;
    }

    void stopWithSigterm(QProcess &process)
    {
        ::kill(pid_t(process.processId()), SIGTERM);
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
    }

private slots:
    void initTestCase()
    {
        program = QDir(qEnvironmentVariable("OSTRIVO_BINARY_DIR")).filePath(QStringLiteral("src/app/ostrivo"));
        QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));
        // Qt's offscreen platform keeps its screen to the end of the process; the leak checker of
        // sanitizer builds must not turn that into the exit code under test.
        QString suppressions = readAll(QDir(qEnvironmentVariable("OSTRIVO_SOURCE_DIR")).filePath(QStringLiteral("tests/lsan.supp")));
        suppressions += QStringLiteral("\nleak:libqoffscreen.so\n");
        const QString supp = env.path(QStringLiteral("lsan.supp"));
        QFile file(supp);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(suppressions.toUtf8());
        file.close();
        lsanOptions = QStringLiteral("suppressions=%1:fast_unwind_on_malloc=0:print_suppressions=0").arg(supp);
    }

    void init() { resetFolders(); }

    void registerAndUnregister()
    {
        QCOMPARE(runToEnd({QStringLiteral("/r")}), 0);
        QVERIFY(isRegistered());
        QSettings root(classesRootFile(), QSettings::IniFormat);
        const QString clsid = root.value(QStringLiteral("%1/CLSID/Default").arg(QString::fromLatin1(progId))).toString();
        QCOMPARE(root.value(QStringLiteral("CLSID/%1/LocalServer32/Default").arg(clsid)).toString(),
                 QFileInfo(program).canonicalFilePath());
        // A registration run loads no settings and writes none.
        QVERIFY(!QFile::exists(configFile()));

        QCOMPARE(runToEnd({QStringLiteral("/u")}), 0);
        QVERIFY(!isRegistered());
        QSettings after(classesRootFile(), QSettings::IniFormat);
        QVERIFY(after.childGroups().filter(QString::fromLatin1(progId)).isEmpty());
        QVERIFY(!QFile::exists(configFile()));
    }

    void secondInstanceExitsWith5_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("plain") << QStringList();
        QTest::newRow("/daemon") << QStringList{QStringLiteral("/daemon")};
        QTest::newRow("/r") << QStringList{QStringLiteral("/r")};
        QTest::newRow("/u") << QStringList{QStringLiteral("/u")};
    }

    void secondInstanceExitsWith5()
    {
        QFETCH(QStringList, args);
        writeConfig(env.path(QStringLiteral("log")));
        // The first instance runs unregistered, so it has its window open and never idles out.
        QProcess first;
        QVERIFY(startRunning(first, {QStringLiteral("/daemon")}));
        QCOMPARE(runToEnd(args), 5);
        // Nothing was registered by the refused run.
        QVERIFY(!isRegistered());
        QCOMPARE(first.state(), QProcess::Running);
        stopWithSigterm(first);
    }

    void idleQuitVersusDaemon_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("extra");
        QTest::addColumn<bool>("quits");
        QTest::newRow("ordinary start") << QStringList() << QString() << true;
        QTest::newRow("/daemon") << QStringList{QStringLiteral("/daemon")} << QString() << false;
        QTest::newRow("daemon setting") << QStringList() << QStringLiteral("daemon=true\n") << false;
        QTest::newRow("/daemon as argv[2]") << QStringList{QStringLiteral("-x"), QStringLiteral("/daemon")} << QString() << true;
        QTest::newRow("/DAEMON") << QStringList{QStringLiteral("/DAEMON")} << QString() << true;
    }

    // Registered, so the server starts and no window opens; with the idle period shortened to
    // 300 ms by OSTRIVO_IDLE_MS (only the tests set it), an ordinary start quits by itself.
    void idleQuitVersusDaemon()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, extra);
        QFETCH(bool, quits);
        writeConfig(env.path(QStringLiteral("log")), extra);
        QCOMPARE(runToEnd({QStringLiteral("/r")}), 0);

        QProcess process;
        QVERIFY(startRunning(process, args, "300"));
        if (quits) {
            QVERIFY(process.waitForFinished(30000));
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 0);
            QVERIFY(readAll(logFile()).contains(QStringLiteral("Stop server")));
        } else {
            // Several idle periods pass without an end.
            QVERIFY(!process.waitForFinished(2000));
            stopWithSigterm(process);
        }
    }

    void unregisteredStartWaitsForItsWindow()
    {
        writeConfig(env.path(QStringLiteral("log")));
        QProcess process;
        QVERIFY(startRunning(process, {}, "300"));
        // The window is open, so the idle period ends without a quit and the server never ran.
        QVERIFY(!process.waitForFinished(2000));
        stopWithSigterm(process);
        QVERIFY(!readAll(logFile()).contains(QStringLiteral("Run server")));
    }

    void sigtermShutsDownCleanly_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void sigtermShutsDownCleanly()
    {
        QFETCH(int, signalNumber);
        writeConfig(env.path(QStringLiteral("log")));
        QCOMPARE(runToEnd({QStringLiteral("/r")}), 0);
        QProcess process;
        QVERIFY(startRunning(process, {QStringLiteral("/daemon")}));
        QTRY_VERIFY_WITH_TIMEOUT(readAll(logFile()).contains(QStringLiteral("Run server")), 30000);
        ::kill(pid_t(process.processId()), signalNumber);
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        // The server's stop was written and flushed before the process ended.
        const QString log = readAll(logFile());
        QVERIFY2(log.trimmed().endsWith(QStringLiteral("Stop server")), qPrintable(log));
        // The log ran to the end: its state in the settings is unchanged, so nothing was rewritten.
        QSettings settings(configFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("settings/log/enable")).toString(), QStringLiteral("true"));
    }

    // A log folder that cannot be made ends the writer: its state changes, and the shut-down on
    // SIGTERM saves the settings tree with the log turned off.
    void sigtermSavesChangedSettings()
    {
        QFile blocker(env.path(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        writeConfig(env.path(QStringLiteral("blocker/log")));
        QCOMPARE(runToEnd({QStringLiteral("/r")}), 0);
        QProcess process;
        prepare(process, {QStringLiteral("/daemon")});
        process.start();
        QVERIFY(process.waitForStarted(10000));
        // Started and past its loads once it has read the registration and started the server;
        // nothing to watch in a log that cannot be written, so give it a bounded moment.
        QVERIFY(!process.waitForFinished(1500));
        stopWithSigterm(process);
        QSettings settings(configFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("settings/log/enable")).toString(), QStringLiteral("false"));
    }

    // A killed instance leaves its marker behind; the next start must run all the same.
    void markerOfKilledInstanceDoesNotBlock()
    {
        writeConfig(env.path(QStringLiteral("log")));
        QProcess first;
        QVERIFY(startRunning(first, {QStringLiteral("/daemon")}));
        first.kill();
        QVERIFY(first.waitForFinished(30000));
        QCOMPARE(first.exitStatus(), QProcess::CrashExit);

        QProcess second;
        QVERIFY(startRunning(second, {QStringLiteral("/daemon")}));
        stopWithSigterm(second);
    }
};

QTEST_GUILESS_MAIN(TstOstrivo)
#include "tst_ostrivo.moc"
