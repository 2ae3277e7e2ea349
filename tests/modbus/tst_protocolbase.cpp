// The base of the protocol engines: the protocol kind names, the one-shot response timer and
// the error report.

#include "core/settings.h"
#include "log/applog.h"
#include "model/protocol.h"
// Only the scripted connection of the support header is used: its peers are not started.
#ifndef PEER_MODBUS_SLAVE
#define PEER_MODBUS_SLAVE ""
#endif
#ifndef PEERS_DIR
#define PEERS_DIR ""
#endif
#include "modbustestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QtTest>

#include <memory>

namespace {

class ProbeProtocol : public Protocol
{
public:
    explicit ProbeProtocol(Connection *connection = nullptr) : Protocol(connection, nullptr) {}

    ProtocolKind protocolKind() const override { return KindIec104; }

    int timeouts = 0;
    qint64 lastTimeoutAt = -1;
    QList<int> errors;
    QElapsedTimer clock;
    bool restartInHandler = false;

    using Protocol::isSendingHeld;
    using Protocol::receive;
    using Protocol::responseTimeLeft;
    using Protocol::send;
    using Protocol::updateRequestLeft;
    using Protocol::withdrawHeldSending;
    using Protocol::writeRequest;
    int leavings = 0;
    int startStray(int ms) { return startTimer(ms); }

protected:
    void onTimeout() override
    {
        ++timeouts;
        lastTimeoutAt = clock.elapsed();
        if (restartInHandler) {
            restartInHandler = false;
            startResponseTimer(30);
        }
    }
    void onError(const Error &error) override { errors << error.code(); }
    void onRequestLeft(bool) override { ++leavings; }
};

} // namespace

class TestProtocolBase : public TestCase
{
    Q_OBJECT

private slots:
    void initTestCase() { TestCase::initTestCase(); env = std::make_unique<TestEnvironment>(); }

    void kindNames_data();
    void kindNames();
    void kindLists();
    void responseTimerIsOneShot();
    void secondStartKeepsRunningTimer();
    void handlerMayRestartTimer();
    void strayTimerIsKilled();
    void setErrorLogsAndReports_data();
    void setErrorLogsAndReports();
    void noConnection();
    void aHeldSendingKeepsItsDeadline();

private:
    std::unique_ptr<TestEnvironment> env;
};

void TestProtocolBase::kindNames_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("name");
    QTest::newRow("0") << 0 << "Modbus RTU";
    QTest::newRow("1") << 1 << "Modbus TCP";
    QTest::newRow("2") << 2 << "IEC 60870-5-101";
    QTest::newRow("3") << 3 << "IEC 60870-5-104";
    QTest::newRow("4") << 4 << "Uncknown";
    QTest::newRow("7") << 7 << "Uncknown";
    QTest::newRow("-1") << -1 << "Uncknown";
    QTest::newRow("min int") << int(0x80000000) << "Uncknown";
}

void TestProtocolBase::kindNames()
{
    QFETCH(int, kind);
    QFETCH(QString, name);
    QCOMPARE(Protocol::kindName(kind), name);
    // No translator is installed: the text is the name itself.
    QCOMPARE(Protocol::kindText(kind), name);
    QCOMPARE(Protocol::kindFromName(name), kind >= 0 && kind <= 3 ? kind : -1);
}

void TestProtocolBase::kindLists()
{
    QCOMPARE(Protocol::kindFromName(QStringLiteral("modbus rtu")), -1);
    QCOMPARE(Protocol::kindFromName(QStringLiteral("Modbus RTU ")), -1);
    QCOMPARE(Protocol::kindFromName(QString()), -1);
    QCOMPARE(Protocol::serialKinds(false), QList<int>{0});
    QCOMPARE(Protocol::serialKinds(true), (QList<int>{0, 2}));
    QCOMPARE(Protocol::ipKinds(false), QList<int>{1});
    QCOMPARE(Protocol::ipKinds(true), (QList<int>{1, 3}));
}

void TestProtocolBase::responseTimerIsOneShot()
{
    ProbeProtocol p;
    QCOMPARE(p.timeout(), 250);
    QCOMPARE(p.attempts(), 2);
    QVERIFY(p.logName().isEmpty());
    QCOMPARE(p.lastError().code(), 0);

    p.clock.start();
    QVERIFY(p.startResponseTimer(40) != 0);
    QTRY_COMPARE_WITH_TIMEOUT(p.timeouts, 1, 5000);
    QVERIFY(!p.isResponseTimerActive());
    QTest::qWait(150);
    QCOMPARE(p.timeouts, 1);
}

void TestProtocolBase::secondStartKeepsRunningTimer()
{
    ProbeProtocol p;
    p.clock.start();
    const int id = p.startResponseTimer(150);
    QTest::qWait(80);
    QCOMPARE(p.startResponseTimer(150), id);
    // It runs on from its first start: at least the 80 ms waited have gone from it, however much
    // longer the wait took.
    const int remaining = QAbstractEventDispatcher::instance()->remainingTime(id);
    QVERIFY2(remaining >= 0 && remaining <= 150 - 80, qPrintable(QString::number(remaining)));
    QTRY_COMPARE_WITH_TIMEOUT(p.timeouts, 1, 5000);

    p.startResponseTimer(30);
    p.stopResponseTimer();
    QVERIFY(!p.isResponseTimerActive());
    QTest::qWait(100);
    QCOMPARE(p.timeouts, 1);
}

void TestProtocolBase::handlerMayRestartTimer()
{
    ProbeProtocol p;
    p.clock.start();
    p.restartInHandler = true;
    p.startResponseTimer(20);
    QTRY_COMPARE_WITH_TIMEOUT(p.timeouts, 2, 5000);
    QTest::qWait(100);
    QCOMPARE(p.timeouts, 2);
}

void TestProtocolBase::strayTimerIsKilled()
{
    ProbeProtocol p;
    p.startStray(10);
    QTest::qWait(100);
    QCOMPARE(p.timeouts, 0);
}

void TestProtocolBase::setErrorLogsAndReports_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("line");
    QTest::newRow("timeout") << 1 << "dev7 error: timeout";
    QTest::newRow("checksum") << 2 << "dev7 error: invalid checksum";
    QTest::newRow("format") << 3 << "dev7 error: invalid responce format";
    QTest::newRow("transaction") << 4 << "dev7 error: invalid transaction id";
    QTest::newRow("other") << 9 << "dev7 error: uncknown";
}

void TestProtocolBase::setErrorLogsAndReports()
{
    QFETCH(int, code);
    QFETCH(QString, line);

    sets::mainSettings.log.showLog = true;
    appLog.device.mask = DeviceLogEntity::Error;
    QStringList lines;
    QObject guard;
    connect(&appLog, &Log::toLog, &guard, [&lines](const QString &l) {
        lines << l.mid(l.indexOf(QLatin1String("] ")) + 2);
    }, Qt::DirectConnection);

    ProbeProtocol p;
    p.setLogName(QStringLiteral("dev7"));
    p.setError(Protocol::Error(code));
    QCOMPARE(p.lastError().code(), code);
    QCOMPARE(p.errors, QList<int>{code});
    QCOMPARE(lines, QStringList{line});
    QCOMPARE(QStringLiteral("dev7 error: ") + p.lastError().text(), line);
}

void TestProtocolBase::noConnection()
{
    // Without a connection nothing is written or read, and nothing breaks.
    ProbeProtocol p;
    QCOMPARE(p.send(4), -1);
    QCOMPARE(p.receive(0, 1024), 0);
    QCOMPARE(p.receive(2000, 10), 0);
    QCOMPARE(p.send(-1), -1);
    QCOMPARE(p.send(Protocol::TransmitBufferSize + 1), -1);
}

// A sending that the connection holds for the line's silence has the time-out and the wait the
// medium predicted at the write, counted from the write: asking whether it left does not move it.
// Withdrawn, it is the connection's to drop, with the reason, and its leaving is never recorded;
// a sending that leaves is recorded once, and its answer gets the whole time-out from there.
void TestProtocolBase::aHeldSendingKeepsItsDeadline()
{
    mbtest::ScriptConnection connection(0, nullptr);
    connection.open();
    connection.holding = true;
    connection.delay = 40;
    ProbeProtocol p(&connection);
    p.setTimeout(100);
    p.clock.start();
    QCOMPARE(p.writeRequest(4), 4);
    QVERIFY(p.isSendingHeld());
    QVERIFY(!p.updateRequestLeft());
    QVERIFY(p.responseTimeLeft() > 100);
    QTest::qWait(60);
    QVERIFY(!p.updateRequestLeft());
    QVERIFY2(p.responseTimeLeft() <= 80, qPrintable(QString::number(p.responseTimeLeft())));
    // Asked again and again while it is held, it still ends where the write set it.
    QVERIFY(QTest::qWaitFor([&] {
        p.updateRequestLeft();
        return p.timeouts > 0;
    }, 5000));
    QCOMPARE(p.timeouts, 1);
    QVERIFY2(p.lastTimeoutAt >= 135, qPrintable(QString::number(p.lastTimeoutAt)));
    QCOMPARE(p.withdrawHeldSending("the reason"), 4);
    QVERIFY(!p.isSendingHeld());
    QCOMPARE(connection.withdrawn, QStringList{QStringLiteral("the reason")});
    QVERIFY(!p.recordSendingLeft());
    QVERIFY(!p.updateRequestLeft());
    QCOMPARE(p.leavings, 0);

    // The next sending leaves: recorded once, the response time counted from there.
    QCOMPARE(p.writeRequest(4), 4);
    QVERIFY(p.isSendingHeld());
    QTest::qWait(60);
    connection.holding = false;
    QVERIFY(p.recordSendingLeft());
    QVERIFY(!p.recordSendingLeft());
    QVERIFY(p.updateRequestLeft());
    QCOMPARE(p.leavings, 1);
    QVERIFY2(p.responseTimeLeft() > 85, qPrintable(QString::number(p.responseTimeLeft())));
}

QTEST_GUILESS_MAIN(TestProtocolBase)
#include "tst_protocolbase.moc"
