/*
 * Tests how a device gets and drives its protocol interface. DeviceInterface::create picks a class
 * by protocol kind. A started interface takes its connection time-out from a connection test or
 * from the device. The poll timer clamps and stops, and a sleep ends at its due time or on a
 * wake-up. A connection test against a listening or a closed loopback port ends in testCompleate
 * with matching log lines. FakeDevice and FakeInterface count the steps and events these tests
 * read. The shared appDevices list must return to zero running devices, so each test calls stopNow
 * before its device is destroyed.
 */
#include "connections/connection.h"
#include "core/epolldispatcher.h"
#include "log/applog.h"
#include "manualclock.h"
#include "model/appdevices.h"
#include "model/deviceinterface.h"
#include "model/harddevice.h"
#include "model/protocol.h"
#include "modeltestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <thread>

using namespace modeltest;

namespace {

// A loopback port on which nothing listens.
quint16 closedPort()
{
    // Port 0 lets the system choose a free loopback port. Closing the server right after leaves
    // that port with no listener, so a connection there is refused. A failed listen returns 0,
    // which callers check before use.
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

} // namespace

class TestDeviceInterface : public TestCase
{
    Q_OBJECT

    DeviceListEnvironment env;

private slots:
    // Each row pairs a protocol kind with the class it should produce. The rows for kind 7 and for
    // -1 expect the unlisted kinds to produce ModbusInterface as well.
    void createGivesTheProtocolsInterface_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QString>("className");

        QTest::newRow("Modbus RTU") << int(KindModbusRtu) << "ModbusInterface";
        QTest::newRow("Modbus TCP") << int(KindModbusTcp) << "ModbusInterface";
        QTest::newRow("IEC 60870-5-101") << int(KindIec101) << "IecInterface";
        QTest::newRow("IEC 60870-5-104") << int(KindIec104) << "IecInterface";
        QTest::newRow("kind 7") << 7 << "ModbusInterface";
        QTest::newRow("unknown name read as -1") << -1 << "ModbusInterface";
    }

    void createGivesTheProtocolsInterface()
    {
        QFETCH(int, protocol);
        QFETCH(QString, className);
        MessageCapture capture;
        UserDevice *device = makeDevice(QStringLiteral("dev1"));
        device->setConnectionText(QStringLiteral("tcp://127.0.0.1:1502"));
        device->setProtocol(protocol);
        DeviceInterface *created = DeviceInterface::create(device);
        // create may return null. The test accepts either outcome and checks a different contract
        // in each branch.
        if (created) {
            // inherits takes a const char *, so the name is converted to Latin-1. On failure, the
            // actual class name is printed.
            QVERIFY2(created->inherits(className.toLatin1().constData()), created->metaObject()->className());
            QCOMPARE(created->parent(), device);
            QCOMPARE(created->device(), device);
            delete created;
        } else {
            // Until that interface exists, the device says so and a start fails cleanly.
            QVERIFY(capture.messages().join(QLatin1Char('\n')).contains(QStringLiteral("interface not available")));
            // Starting a device that has no interface must leave it stopped, in BadNoConnect, and
            // out of the running count.
            device->start();
            QVERIFY(!device->isRunning());
            QCOMPARE(device->state(), HardDevice::BadNoConnect);
            QCOMPARE(appDevices.runningCount(), 0);
        }
        // Both branches stop the device before deleting it, so the running count is back at zero
        // afterwards.
        device->stopNow();
        delete device;
        QCOMPARE(appDevices.runningCount(), 0);
    }

    // The expected time-out is the test's own only when a test is started with a positive value.
    // Otherwise it is the device's 700 ms. For example, the row with 0 and the row with -5 both
    // give 700.
    void connectionTimeout_data()
    {
        QTest::addColumn<bool>("test");
        QTest::addColumn<int>("testTimeout");
        QTest::addColumn<int>("expected");

        QTest::newRow("normal run") << false << 250 << 700;
        QTest::newRow("test with its own time-out") << true << 250 << 250;
        QTest::newRow("test with time-out 0") << true << 0 << 700;
        QTest::newRow("test with a negative time-out") << true << -5 << 700;
    }

    void connectionTimeout()
    {
        QFETCH(bool, test);
        QFETCH(int, testTimeout);
        QFETCH(int, expected);
        FakeDevice device;
        device.setConnectionText(QStringLiteral("tcp://127.0.0.1:1502"));
        device.setTimeout(700);
        if (test)
            device.startTest(testTimeout);
        else
            device.start();
        QVERIFY(device.fakeInterface()->connection());
        // The connection takes the time-out chosen at start, and its owner is the interface, not
        // the device.
        QCOMPARE(device.fakeInterface()->connection()->timeout(), expected);
        QCOMPARE(device.fakeInterface()->connection()->owner(), device.fakeInterface());
        QCOMPARE(device.fakeInterface()->deviceName(), QStringLiteral("dev1"));
        device.stopNow();
    }

    void unusableEndpointGivesNoConnection()
    {
        FakeDevice device;
        device.setConnectionText(QStringLiteral("nowhere"));
        // The warning is emitted during start, so it must be registered as expected before start
        // is called. If it never appears, the test fails.
        QTest::ignoreMessage(QtWarningMsg, "dev1: invalid endpoint \"nowhere\"");
        device.start();
        FakeInterface *running = device.fakeInterface();
        QVERIFY(!running->connection());
        // With no usable endpoint, opening fails and closing does nothing. The connection text is
        // empty instead of echoing "nowhere".
        QVERIFY(!running->openConnection());
        running->closeConnection();
        QCOMPARE(running->connectionText(), QString());
        device.stopNow();
    }

    void pollTimerAndSteps()
    {
        FakeDevice device;
        device.start();
        FakeInterface *running = device.fakeInterface();
        QVERIFY(running->isPollTimerActive());
        // A freshly started interface polls every 20 ms.
        QCOMPARE(running->pollInterval(), 20);
        // Waits up to 5 s for two steps, which is far more than two 20 ms periods, so a slow
        // machine does not fail the test.
        QTRY_VERIFY_WITH_TIMEOUT(running->steps >= 2, 5000);
        QVERIFY(running->events.contains(QStringLiteral("poll")));
        // A normal start takes poll steps only; testPoll belongs to test mode.
        QVERIFY(!running->events.contains(QStringLiteral("testPoll")));

        running->startPollTimer(20);
        QCOMPARE(running->pollInterval(), 20);
        running->startPollTimer(500);
        QCOMPARE(running->pollInterval(), 500);
        // A zero interval would spin.
        running->startPollTimer(0);
        // An interval of 0 is raised to 1 ms.
        QCOMPARE(running->pollInterval(), 1);
        running->stopPollTimer();
        QVERIFY(!running->isPollTimerActive());
        // A stopped timer reports an interval of 0.
        QCOMPARE(running->pollInterval(), 0);

        // A shared medium that becomes free polls at once.
        const int steps = running->steps;
        // triggerPoll runs exactly one step before it returns, with no wait on the timer.
        running->triggerPoll();
        QCOMPARE(running->steps, steps + 1);
        QCOMPARE(running->events.last(), QStringLiteral("poll"));
        device.stopNow();
    }

    // A sleeping interface takes no steps until its due time or a wake-up. A schedule change on
    // another thread (an OPC client's) wakes it at once, however long it meant to sleep; a sleep
    // without a due time has no timer, and ending it must not ask Qt to kill one.
    void sleepEndsAtItsDueTimeOrWhenWoken()
    {
        FakeDevice device;
        device.start();
        FakeInterface *running = device.fakeInterface();
        // Counts the steps taken during 100 ms. A sleeping interface must take none, even though
        // the 20 ms timer keeps running.
        const auto stepsWhileAsleep = [running] {
            const int steps = running->steps;
            QTest::qWait(100); // five poll periods
            return running->steps - steps;
        };

        // The due time is in microseconds on the interface's clock: 1000000 µs is one second from
        // now.
        running->sleepUntil(running->clock().nowUs() + 1000000);
        QVERIFY(running->isSleeping());
        // The poll timer stays active while the interface sleeps.
        QVERIFY(running->isPollTimerActive());
        int steps = running->steps;
        QCOMPARE(stepsWhileAsleep(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(running->steps > steps, 10000);
        QVERIFY(!running->isSleeping());

        // With noReadDue there is no due time, so only wakeUp can end this sleep.
        running->sleepUntil(Node::noReadDue);
        QVERIFY(running->isSleeping());
        QVERIFY(running->isPollTimerActive());
        QCOMPARE(stepsWhileAsleep(), 0);
        steps = running->steps;
        running->wakeUp();
        QTRY_VERIFY_WITH_TIMEOUT(running->steps > steps, 10000);
        QVERIFY(!running->isSleeping());

        // The first value is 600000000 µs, or ten minutes ahead, so only the wake-up can end the
        // sleep within the 10 s wait. The second value has no due time at all.
        for (const qint64 due : {running->clock().nowUs() + 600000000, Node::noReadDue}) {
            running->sleepUntil(due);
            QVERIFY(running->isSleeping());
            steps = running->steps;
            // The thread is joined before waiting. The wake-up therefore reaches the interface
            // through its event loop, which QTRY keeps spinning.
            std::thread([] { Node::touchSchedule(); }).join();
            QTRY_VERIFY_WITH_TIMEOUT(running->steps > steps, 10000);
            QVERIFY(!running->isSleeping());
        }
        device.stopNow();
    }

    // An interface on a clock of its own (a test's; here an hour ahead of the steady one) sleeps as
    // long by the event loop's clock as by its own: its due time is not taken for a time of the
    // loop's clock, which would end the sleep at once or never.
    void sleepOnItsOwnClockLastsAsLong()
    {
        ManualClock clock;
        // 3600000000 µs is one hour past the steady clock.
        clock.setUs(Clock::steady().nowUs() + 3600000000LL);
        FakeDevice device;
        device.clock = &clock;
        device.start();
        FakeInterface *running = device.fakeInterface();
        QVERIFY(&running->clock() == &clock);
        // The device's setting up changed schedules, which wakes sleepers: that comes first.
        QCoreApplication::processEvents();
        QElapsedTimer elapsed;
        elapsed.start();
        const int steps = running->steps;
        // 300000 µs on the interface's clock is the 300 ms checked against real elapsed time
        // below.
        running->sleepUntil(clock.nowUs() + 300000);
        QVERIFY(running->isSleeping());
        QTRY_VERIFY_WITH_TIMEOUT(running->steps > steps, 10000);
        QVERIFY2(elapsed.elapsed() >= 300, qPrintable(QStringLiteral("woke after %1 ms").arg(elapsed.elapsed())));
        device.stopNow();
    }

    void connectionTestPasses()
    {
        // A listening server accepts the connection, so the test can pass.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        const QString endpoint = QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort());
        // Captures only connection and state log lines.
        LogLines log(DeviceLogEntity::Connect | DeviceLogEntity::State);

        FakeDevice device;
        device.setConnectionText(endpoint);
        QSignalSpy done(&device, &HardDevice::testCompleate);
        QStringList atCompletion;
        // Copies the log at the moment the signal fires, because stopNow adds lines afterwards.
        connect(&device, &HardDevice::testCompleate, this, [&] { atCompletion = log.lines(); });
        device.startTest(300);
        QVERIFY(device.isTesting());
        // Right after startTest, the device is both testing and in test mode.
        QVERIFY(device.isTestMode());
        QVERIFY(done.wait(5000));
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.first().at(0).toBool(), true);
        QVERIFY(device.testResult());
        QVERIFY(!device.isTesting());
        QCOMPARE(device.state(), HardDevice::Good);
        // A connection test runs testPoll steps, never regular poll steps.
        QVERIFY(device.fakeInterface()->events.contains(QStringLiteral("testPoll")));
        QVERIFY(!device.fakeInterface()->events.contains(QStringLiteral("poll")));
        // The expected sequence is connect, one transaction that returns to Connected, and then
        // completion.
        QCOMPARE(atCompletion, QStringList({
                                   QStringLiteral("dev1: connecting to %1").arg(endpoint),
                                   QStringLiteral("dev1 state: None / Connecting"),
                                   QStringLiteral("dev1: connected to %1").arg(endpoint),
                                   QStringLiteral("dev1 state: Good / Connected"),
                                   QStringLiteral("dev1 state: Good / Transaction"),
                                   QStringLiteral("dev1 state: Good / Connected"),
                               }));

        // Empties the captured lines, so the next take holds only what stopNow logs.
        log.take();
        device.stopNow();
        QCOMPARE(log.take(), QStringList({
                                 QStringLiteral("dev1: disconnected from %1").arg(endpoint),
                                 QStringLiteral("dev1 state: Good / Disconnecting"),
                                 QStringLiteral("dev1 state: None / Disconnected"),
                             }));
        QCOMPARE(device.state(), HardDevice::None);
        QCOMPARE(device.connectionState(), HardDevice::Disconnected);
    }

    void connectionTestFails()
    {
        const quint16 port = closedPort();
        // 0 means no free port could be found.
        QVERIFY(port != 0);
        const QString endpoint = QStringLiteral("tcp://127.0.0.1:%1").arg(port);
        LogLines log(DeviceLogEntity::Connect | DeviceLogEntity::State);

        FakeDevice device;
        device.setConnectionText(endpoint);
        QSignalSpy done(&device, &HardDevice::testCompleate);
        QStringList atCompletion;
        connect(&device, &HardDevice::testCompleate, this, [&] { atCompletion = log.lines(); });
        device.startTest(200);
        QVERIFY(done.wait(5000));
        QCOMPARE(done.first().at(0).toBool(), false);
        QVERIFY(!device.testResult());
        QVERIFY(!device.isTesting());
        // A failed test never reaches Good. The log goes from Connecting straight to Disconnected.
        QCOMPARE(device.state(), HardDevice::None);
        QCOMPARE(atCompletion, QStringList({
                                   QStringLiteral("dev1: connecting to %1").arg(endpoint),
                                   QStringLiteral("dev1 state: None / Connecting"),
                                   QStringLiteral("dev1: not connected to %1").arg(endpoint),
                                   QStringLiteral("dev1 state: None / Disconnected"),
                               }));
        device.stopNow();
    }

    void testOfSeveralDevicesThenStopAll()
    {
        // The main window's road: test the devices, and once the last one has reported stop them
        // all through the device list.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        FakeDevice *good = new FakeDevice(QStringLiteral("good"));
        good->setConnectionText(QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort()));
        FakeDevice *bad = new FakeDevice(QStringLiteral("bad"));
        bad->setConnectionText(QStringLiteral("tcp://127.0.0.1:%1").arg(closedPort()));
        appDevices.append(good);
        appDevices.append(bad);
        QSignalSpy stopped(&appDevices, &AppDevices::wasStop);
        int reported = 0;
        QMap<QString, bool> results;
        for (FakeDevice *device : {good, bad}) {
            // The lambda captures reported and results by reference. This holds because
            // stopped.wait keeps this frame alive until the signal arrives.
            connect(device, &HardDevice::testCompleate, this, [&, device](bool ok) {
                results[device->name()] = ok;
                // The second report, whichever device sends it, stops every device through the
                // list. That emits wasStop and ends the wait below.
                if (++reported == 2)
                    appDevices.stop();
            });
        }
        good->startTest(200);
        bad->startTest(200);
        // Both devices count as running while their tests are in progress.
        QCOMPARE(appDevices.runningCount(), 2);
        QVERIFY(stopped.wait(5000));
        QCOMPARE(results.value(QStringLiteral("good")), true);
        QCOMPARE(results.value(QStringLiteral("bad")), false);
        QCOMPARE(appDevices.runningCount(), 0);
        appDevices.clear();
    }
};

// A hand-written main lets the event dispatcher be installed before QCoreApplication is
// constructed, which Qt requires.
int main(int argc, char *argv[])
{
#ifdef OSTRIVO_TEST_EPOLL_DISPATCHER
    // As the program runs without a display: a sleep moves the poll timer instead of starting a
    // timer of its own.
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
#endif
    QCoreApplication app(argc, argv);
    TestDeviceInterface test;
    // Lets QFINDTESTDATA resolve paths relative to this source file.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_deviceinterface.moc"
