// The built program as a process: registration runs, the single-instance rule, the idle quit
// against "/daemon", the clean shut-down on SIGTERM, and a flooded UDP port that holds up neither
// other devices nor the shut-down.

#include "../modbus/interfacetestsupport.h"
#include "../testsupport.h"
#include "core/settings.h"
#include "programrun.h"
#include "testcase.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QUdpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

namespace {

const char *const progId = "OPC.Velmora";

QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Sends datagrams to a loopback port as fast as a thread can, from a port of its own, until
// stopped or until it has sent maxCount or run for maxMs.
class UdpFlooder
{
public:
    UdpFlooder()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~UdpFlooder()
    {
        stop();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    quint16 port() const { return m_port; }
    qint64 sent() const { return m_sent; }
    // Still sending: neither stopped nor at its bounds.
    bool isSending() const { return m_sending; }

    void start(quint16 to, int maxMs, qint64 maxCount)
    {
        m_sending = true;
        m_thread = std::thread([this, to, maxMs, maxCount] {
            sockaddr_in dst{};
            dst.sin_family = AF_INET;
            dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            dst.sin_port = htons(to);
            // Not a Modbus frame: its length field asks for far more than ever comes.
            const char payload[] = "flood of no frame";
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
            qint64 n = 0;
            while (n < maxCount && !m_stop) {
                ::sendto(m_fd, payload, sizeof payload - 1, 0, reinterpret_cast<const sockaddr *>(&dst), sizeof dst);
                if (++n % 1024 == 0 && std::chrono::steady_clock::now() > deadline)
                    break;
            }
            m_sent = n;
            m_sending = false;
        });
    }

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_sent{0};
    std::atomic<bool> m_sending{false};
};

// The notification socket of a service manager: the program reports "READY=1" on it once it has
// loaded and runs its event loop, and "STOPPING=1" once the loop has ended. An abstract name, so
// no path length limit applies.
class ServiceManagerSocket
{
public:
    ServiceManagerSocket()
    {
        static int serial = 0;
        m_name = QStringLiteral("@ostrivo-test-%1-%2").arg(::getpid()).arg(++serial);
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray name = m_name.toLatin1();
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        address.sun_path[0] = '\0';
        if (m_fd >= 0
            && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), socklen_t(offsetof(sockaddr_un, sun_path) + size_t(name.size()))) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~ServiceManagerSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isValid() const { return m_fd >= 0; }
    QString name() const { return m_name; }

    // Waits until the process reports readiness; false once it has ended without, or after ms.
    bool waitForReady(QProcess &process, int ms)
    {
        QDeadlineTimer deadline(ms);
        for (;;) {
            pollfd p = {m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buffer[256];
                const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
                if (n > 0 && QByteArray(buffer, int(n)).split('\n').contains("READY=1"))
                    return true;
                continue;
            }
            // Reported before it ended: the datagram waits in the socket.
            if (process.state() == QProcess::NotRunning || process.waitForFinished(0))
                return drainForReady();
            if (deadline.hasExpired())
                return false;
        }
    }

    // The process that reported readiness last has reported since that it stops.
    bool hasReportedStopping() { return drainFor("STOPPING=1"); }

private:
    bool drainForReady() { return drainFor("READY=1"); }

    // Reads every datagram waiting in the socket; true if one of them reported the state.
    bool drainFor(const QByteArray &state)
    {
        char buffer[256];
        ssize_t n;
        bool seen = false;
        while ((n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            seen = seen || QByteArray(buffer, int(n)).split('\n').contains(state);
        return seen;
    }

    QString m_name;
    int m_fd = -1;
};

} // namespace

class TstOstrivo : public TestCase
{
    Q_OBJECT

    TestEnvironment env;
    ServiceManagerSocket serviceManager;
    ProgramRun::Program program;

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

    // A run that reports to this test's service manager socket once it runs.
    void prepare(QProcess &process, const QStringList &args, const QByteArray &idleMs = QByteArray(),
                 const QByteArray &demoClientRate = QByteArray())
    {
        ProgramRun::Options options;
        options.idleMs = idleMs;
        options.demoClientRate = demoClientRate;
        options.notifySocket = serviceManager.name();
        program.prepare(process, args, options);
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

    // Starts a long-running instance and waits until it reports that it has loaded and runs.
    bool startRunning(QProcess &process, const QStringList &args, const QByteArray &idleMs = QByteArray(),
                      const QByteArray &demoClientRate = QByteArray())
    {
        prepare(process, args, idleMs, demoClientRate);
        process.start();
        if (!process.waitForStarted(60000))
            return false;
        return serviceManager.waitForReady(process, 120000);
    }

    // The program runs on for ten of the tests' idle periods without beginning to stop (an
    // instance that quits takes a while to end, a sanitizer build longer still, but it says at
    // once that it stops).
    bool runsOn(QProcess &process)
    {
        // Nothing to wait for: the check is that nothing happens.
        QTest::qWait(500);
        return process.state() == QProcess::Running && !serviceManager.hasReportedStopping();
    }

    void stopWithSigterm(QProcess &process)
    {
        const QString failure = ProgramRun::stopWithSigterm(process, 30000);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

private slots:
    void initTestCase()
    {
        TestCase::initTestCase();
        const QString missing = program.setUp();
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
        QVERIFY(serviceManager.isValid());
    }

    // Each test starts without settings, log and device list.
    void init()
    {
        TestCase::init();
        ProgramRun::resetFolders(env.path());
    }

    void registerAndUnregister()
    {
        QCOMPARE(runToEnd({QStringLiteral("/r")}), 0);
        QVERIFY(isRegistered());
        QSettings root(classesRootFile(), QSettings::IniFormat);
        const QString clsid = root.value(QStringLiteral("%1/CLSID/Default").arg(QString::fromLatin1(progId))).toString();
        QCOMPARE(root.value(QStringLiteral("CLSID/%1/LocalServer32/Default").arg(clsid)).toString(),
                 QFileInfo(program.filePath()).canonicalFilePath());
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
    // 50 ms by OSTRIVO_IDLE_MS (only the tests set it), an ordinary start quits by itself.
    void idleQuitVersusDaemon()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, extra);
        QFETCH(bool, quits);
        writeConfig(env.path(QStringLiteral("log")), extra);
        QCOMPARE(runToEnd({QStringLiteral("/r")}), 0);

        QProcess process;
        QVERIFY(startRunning(process, args, "50"));
        if (quits) {
            QVERIFY(process.waitForFinished(30000));
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 0);
            QVERIFY(readAll(logFile()).contains(QStringLiteral("Stop server")));
        } else {
            // Several idle periods pass without an end.
            QVERIFY(runsOn(process));
            stopWithSigterm(process);
        }
    }

    void unregisteredStartWaitsForItsWindow()
    {
        writeConfig(env.path(QStringLiteral("log")));
        QProcess process;
        QVERIFY(startRunning(process, {}, "50"));
        // The window is open, so the idle periods end without a quit and the server never ran.
        QVERIFY(runsOn(process));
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

    // A log folder that cannot be made ends the writer at the start. The shut-down on SIGTERM
    // still saves what it saves at every end (the dialog folders, which the settings file lacked),
    // and it keeps the operator's log switch on, so the next start tries the folder and tells again.
    void sigtermSavesSettingsAndKeepsTheLogSwitch()
    {
        QFile blocker(env.path(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        writeConfig(env.path(QStringLiteral("blocker/log")));
        QCOMPARE(runToEnd({QStringLiteral("/r")}), 0);
        QProcess process;
        // Past its loads, with the server started, once it reports ready.
        QVERIFY(startRunning(process, {QStringLiteral("/daemon")}));
        stopWithSigterm(process);
        QSettings settings(configFile(), QSettings::IniFormat);
        QVERIFY(settings.contains(QStringLiteral("dialogs/user-dir")));
        QCOMPARE(settings.value(QStringLiteral("settings/log/enable")).toString(), QStringLiteral("true"));
    }

    // Two unpaced senders flood the shared UDP port of a listening device, one from that device's
    // client port and one from a port no device claims. The port is read in bounded passes, so a
    // TCP device of the same program keeps polling its slave, and SIGTERM ends the program while
    // the flood goes on. The flood is bounded in time and count and stays on loopback.
    void udpFloodHoldsUpNeitherOtherDevicesNorTheShutDown()
    {
        mbitest::Slave slave(mbitest::Slave::PymodbusTcp);
        QVERIFY(slave.start());
        quint16 floodedPort = 0;
        {
            QUdpSocket probe;
            QVERIFY(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
            floodedPort = probe.localPort();
        }
        UdpFlooder fromDevice, fromStranger;
        QVERIFY(fromDevice.port() != 0 && fromStranger.port() != 0);

        const QString type = QStringLiteral("Demo Modbus device");
        UserDevice *tcp = DeviceFactory::instance()->create(type);
        UserDevice *udp = DeviceFactory::instance()->create(type);
        QVERIFY(tcp && udp);
        for (UserDevice *device : {tcp, udp}) {
            device->reload(false);
            device->setEnabled(true);
            device->setTimeout(300);
            appDevices.append(device);
        }
        tcp->setName(QStringLiteral("plc"));
        tcp->setConnectionText(slave.endpoint());
        udp->setName(QStringLiteral("rtu"));
        udp->setConnectionText(QStringLiteral("udp://any:%1").arg(floodedPort));
        udp->setClientPort(fromDevice.port());
        QVERIFY(appDevices.save(true));
        appDevices.clear();

        writeConfig(env.path(QStringLiteral("log")));
        QCOMPARE(runToEnd({QStringLiteral("/r")}), 0);
        QProcess process;
        QVERIFY(startRunning(process, {QStringLiteral("/daemon")}, QByteArray(), "200"));
        QVERIFY2(slave.waitForRequests(4, 30000), "the TCP device does not poll");
        // The listening device holds its port once it runs.
        QTRY_VERIFY_WITH_TIMEOUT(!QUdpSocket().bind(QHostAddress::Any, floodedPort, QAbstractSocket::DontShareAddress), 10000);

        // Bounds far beyond what the checks below need: each check holds only while both still send.
        fromDevice.start(floodedPort, 60000, 2000000000);
        fromStranger.start(floodedPort, 60000, 2000000000);
        // The TCP device goes on being polled while the port is flooded.
        const int before = slave.requests.size();
        const bool polled = slave.waitForRequests(before + 8, 30000);
        const bool floodedWhilePolled = fromDevice.isSending() && fromStranger.isSending();
        const int during = slave.requests.size() - before;

        // SIGTERM ends the program while the flood goes on.
        QElapsedTimer clock;
        clock.start();
        ::kill(pid_t(process.processId()), SIGTERM);
        const bool ended = process.waitForFinished(30000);
        const bool floodedWhileEnding = fromDevice.isSending() && fromStranger.isSending();
        const qint64 endedAfter = clock.elapsed();
        fromDevice.stop();
        fromStranger.stop();
        if (!ended) {
            process.kill();
            process.waitForFinished();
        }
        qInfo("%d requests of the TCP device during the flood; ended %lld ms after SIGTERM; %lld + %lld datagrams sent",
              during, endedAfter, fromDevice.sent(), fromStranger.sent());
        QVERIFY2(polled, qPrintable(QStringLiteral("%1 requests of the TCP device during the flood").arg(during)));
        QVERIFY2(floodedWhilePolled, "the flood ended before the TCP device was polled");
        QVERIFY(ended);
        QVERIFY2(floodedWhileEnding, qPrintable(QStringLiteral("the program ended %1 ms after SIGTERM, only after the flood").arg(endedAfter)));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(readAll(logFile()).trimmed().endsWith(QStringLiteral("Stop server")));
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

OSTRIVO_TEST_GUILESS_MAIN(TstOstrivo)
#include "tst_ostrivo.moc"
