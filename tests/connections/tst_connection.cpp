/*
 * Tests the base Connection class through FakeConnection, which puts a FakeDevice where a socket
 * would be. FakeDevice hands out reads a few bytes at a time, and its writes can be cut short,
 * refused or met with a closed channel. A FakeOwner as parent collects the callbacks the
 * connection makes, and LogCapture collects the log lines it writes; init empties the capture so
 * each test sees only its own lines. The tests cover state lines and callbacks, reads and writes
 * with their logs, the one-shot time-out timer, and Connection::create, which turns an endpoint
 * text into a client IP connection or into nothing.
 */
#include "connections/clientipconnection.h"
#include "connections/connection.h"
#include "connections/endpoint.h"
#include "fakeowner.h"
#include "logcapture.h"
#include "model/modeltestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QIODevice>
#include <QtTest>

#include <memory>

namespace {

// A byte device whose reads come in small chunks and whose writes can be cut short or refused.
class FakeDevice : public QIODevice
{
public:
    explicit FakeDevice(QObject *parent) : QIODevice(parent) {}

    bool isSequential() const override { return true; }
    // Counts the bytes still queued in input as available, on top of whatever QIODevice itself
    // holds.
    qint64 bytesAvailable() const override { return input.size() + QIODevice::bytesAvailable(); }

    QByteArray input;
    QByteArray output;
    // The most bytes one readData call hands out; 3 makes a larger read gather across several
    // calls.
    int readChunk = 3;
    // Bytes one write takes at most; -1 refuses every write.
    qint64 writeLimit = 1 << 20;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // Takes the smallest of the caller's room, readChunk and what is left: with 10 bytes
        // queued and room for 8, one call gives 3.
        const qint64 n = qMin<qint64>(qMin<qint64>(maxSize, readChunk), input.size());
        memcpy(data, input.constData(), size_t(n));
        input.remove(0, int(n));
        return n;
    }
    qint64 writeData(const char *data, qint64 len) override
    {
        // A negative limit makes the write fail as a device error.
        if (writeLimit < 0)
            return -1;
        // A limit of zero takes nothing, and a limit below len keeps only the first limit bytes.
        const qint64 n = qMin(len, writeLimit);
        output.append(data, int(n));
        return n;
    }
};

class FakeConnection : public Connection
{
public:
    explicit FakeConnection(QObject *owner, bool server = false)
        : Connection(endpoint::KindTcp, owner), fake(new FakeDevice(this)), server(server)
    {
        // Opened Unbuffered so that reads and writes go straight to readData and writeData, where
        // the chunk size and write limit apply.
        fake->open(QIODevice::ReadWrite | QIODevice::Unbuffered);
        setDevice(fake);
    }

    bool isServer() const override { return server; }
    bool open() override { return true; }
    void close() override {}
    void clear() override { fake->input.clear(); }
    QString description() const override { return QStringLiteral("tcp://10.0.0.5:502"); }
    int frameTimeout() override { return 100; }

    // Records when each time-out fired, measured by clock. While restartsLeft is positive, it
    // starts the timer again from inside the handler.
    void onTimeout() override
    {
        firedAt << clock.elapsed();
        if (restartsLeft > 0) {
            --restartsLeft;
            startTimeoutTimer();
        }
    }

    using Connection::setState;
    using Connection::startTimeoutTimer;
    using Connection::stopTimeoutTimer;

    FakeDevice *fake;
    bool server;
    QElapsedTimer clock;
    QList<qint64> firedAt;
    // How many more times onTimeout restarts the timer.
    int restartsLeft = 0;
};

} // namespace

class TestConnection : public TestCase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void defaults();
    void stateLines_data();
    void stateLines();
    void sameStateIsSilent();
    void withoutOwner();
    void slotsWithOwner();
    void disconnectedByState_data();
    void disconnectedByState();
    void read();
    void write_data();
    void write();
    void timeoutFiresOncePerStart();
    void timeoutRestartGivesFullTime();
    void timeoutHandlerMayStartAgain();
    void create_data();
    void create();

private:
    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<LogCapture> log;
};

// LogCapture hooks the shared log once for the whole run; registering State lets QSignalSpy hold
// state arguments.
void TestConnection::initTestCase()
{
    TestCase::initTestCase();
    env = std::make_unique<TestEnvironment>();
    log = std::make_unique<LogCapture>();
    qRegisterMetaType<Connection::State>();
}

void TestConnection::init()
{
    TestCase::init();
    // Drops lines left over from an earlier test, so each test compares only its own.
    log->take();
}

void TestConnection::defaults()
{
    FakeOwner owner;
    FakeConnection c(&owner);
    QCOMPARE(c.state(), Connection::NotConnected);
    QCOMPARE(c.timeout(), 1000);
    // Kind 1 is the endpoint::KindTcp that FakeConnection's constructor passes.
    QCOMPARE(c.kind(), 1);
    QCOMPARE(c.owner(), &owner);
    // The owner given to the constructor is also the QObject parent.
    QCOMPARE(c.parent(), &owner);
    QCOMPARE(c.device(), c.fake);
    QVERIFY(c.isActive());
    QVERIFY(c.acquire());
    c.release();
    QVERIFY(!c.isServer());
    QCOMPARE(c.deviceName(), QStringLiteral("dev1"));
    // FakeConnection has no Q_OBJECT, so the meta-object seen is Connection's.
    QCOMPARE(QString::fromLatin1(c.metaObject()->className()), QStringLiteral("Connection"));
    c.setTimeout(250);
    QCOMPARE(c.timeout(), 250);

    // A parent that is no device interface gives no owner.
    QObject plain;
    FakeConnection orphan(&plain);
    QCOMPARE(orphan.owner(), nullptr);
    QCOMPARE(orphan.parent(), &plain);
    QCOMPARE(orphan.deviceName(), QString());
}

void TestConnection::stateLines_data()
{
    QTest::addColumn<bool>("server");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<QString>("line");

    const QString ep = QStringLiteral("tcp://10.0.0.5:502");
    // The states by number are 0 not connected, 1 closing, 2 connecting, 3 waiting remote and 4
    // connected. The line written depends on the pair of states and on whether the connection is a
    // server.
    QTest::newRow("client 0->2") << false << 0 << 2 << "dev1: connecting to " + ep;
    QTest::newRow("client 2->4") << false << 2 << 4 << "dev1: connected to " + ep;
    QTest::newRow("client 0->3") << false << 0 << 3 << "dev1: waiting remote " + ep;
    QTest::newRow("client 4->0") << false << 4 << 0 << "dev1: disconnected from " + ep;
    QTest::newRow("client 4->1") << false << 4 << 1 << "dev1: disconnected from " + ep;
    QTest::newRow("client 2->0") << false << 2 << 0 << "dev1: not connected to " + ep;
    QTest::newRow("client 2->1") << false << 2 << 1 << "dev1: not connected to " + ep;
    // A client leaving closing or waiting remote writes no line.
    QTest::newRow("client 1->0") << false << 1 << 0 << QString();
    QTest::newRow("client 3->0") << false << 3 << 0 << QString();
    QTest::newRow("client 1->2") << false << 1 << 2 << "dev1: connecting to " + ep;
    // A server going from waiting remote or connected to not connected, or from connecting to
    // closing, writes the "end to wait" line.
    QTest::newRow("server 3->0") << true << 3 << 0 << "dev1: end to wait remote " + ep;
    QTest::newRow("server 4->0") << true << 4 << 0 << "dev1: end to wait remote " + ep;
    QTest::newRow("server 2->1") << true << 2 << 1 << "dev1: end to wait remote " + ep;
    QTest::newRow("server 3->4") << true << 3 << 4 << "dev1: connected to " + ep;
    // A number outside 0 to 4 still becomes the state but writes no line, while the owner still
    // hears of the change.
    QTest::newRow("out of range") << false << 0 << 9 << QString();
    QTest::newRow("negative") << false << 4 << -1 << QString();
}

void TestConnection::stateLines()
{
    QFETCH(bool, server);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QString, line);

    FakeOwner owner;
    FakeConnection c(&owner, server);
    // Reaching the from state makes its own callbacks and lines, so both are emptied before the
    // change under test.
    c.setState(Connection::State(from));
    owner.take();
    log->take();

    c.setState(Connection::State(to));
    QCOMPARE(int(c.state()), to);
    QCOMPARE(log->take(), line.isEmpty() ? QStringList() : QStringList{line});
    // The owner hears of every real change, with or without a line.
    QCOMPARE(owner.take(), QStringList{QStringLiteral("state %1->%2").arg(from).arg(to)});
}

void TestConnection::sameStateIsSilent()
{
    FakeOwner owner;
    FakeConnection c(&owner);
    c.setState(Connection::Connected);
    owner.take();
    log->take();
    c.setState(Connection::Connected);
    QVERIFY(owner.events.isEmpty());
    QVERIFY(log->lines.isEmpty());
}

void TestConnection::withoutOwner()
{
    // With a null parent there is no owner, so every event goes out as one of the connection's own
    // signals.
    FakeConnection c(nullptr);
    QSignalSpy changed(&c, &Connection::stateChanged);
    QSignalSpy notConnected(&c, &Connection::notConnected);
    QSignalSpy readyRead(&c, &Connection::dataReadyRead);
    QSignalSpy canActive(&c, &Connection::canActive);

    c.setState(Connection::Connecting);
    // Without owner the device name is empty, so the line begins with the colon.
    QCOMPARE(log->take(), QStringList{QStringLiteral(": connecting to tcp://10.0.0.5:502")});
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).value<Connection::State>(), Connection::NotConnected);
    QCOMPARE(changed.at(0).at(1).value<Connection::State>(), Connection::Connecting);

    c.onReadyRead();
    QCOMPARE(readyRead.count(), 1);
    c.onCanActive();
    QCOMPARE(canActive.count(), 1);
    // onNotConnected moves the connection to not connected, which is the second stateChanged, and
    // also emits notConnected.
    c.onNotConnected();
    QCOMPARE(c.state(), Connection::NotConnected);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(notConnected.count(), 1);
}

void TestConnection::slotsWithOwner()
{
    FakeOwner owner;
    FakeConnection c(&owner);
    QSignalSpy changed(&c, &Connection::stateChanged);
    QSignalSpy notConnected(&c, &Connection::notConnected);
    QSignalSpy readyRead(&c, &Connection::dataReadyRead);
    QSignalSpy canActive(&c, &Connection::canActive);

    c.onReadyRead();
    c.onCanActive();
    c.setState(Connection::Connected);
    c.onNotConnected();
    // The expected order: onReadyRead gives readyRead, onCanActive asks for a poll, setState gives
    // the change to 4, and onNotConnected gives the change back to 0 before reporting the loss as
    // failed.
    QCOMPARE(owner.take(), QStringList({"readyRead", "poll", "state 0->4", "state 4->0", "notConnected 1"}));
    // With an owner the connection's own signals stay quiet.
    QCOMPARE(changed.count() + notConnected.count() + readyRead.count() + canActive.count(), 0);
}

void TestConnection::disconnectedByState_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<QStringList>("events");

    // From closing, only the state change is reported, with no notConnected.
    QTest::newRow("closing") << 1 << QStringList{"state 1->0"};
    QTest::newRow("connecting") << 2 << QStringList{"state 2->0", "notConnected 1"};
    QTest::newRow("waiting remote") << 3 << QStringList{"state 3->0", "notConnected 1"};
    QTest::newRow("connected") << 4 << QStringList{"state 4->0", "notConnected 1"};
    // A late notification after the loss was reported reports nothing twice.
    QTest::newRow("not connected") << 0 << QStringList();
}

void TestConnection::disconnectedByState()
{
    QFETCH(int, from);
    QFETCH(QStringList, events);
    FakeOwner owner;
    FakeConnection c(&owner);
    c.setState(Connection::State(from));
    owner.take();
    c.onDisconnected();
    QCOMPARE(c.state(), Connection::NotConnected);
    QCOMPARE(owner.take(), events);
}

void TestConnection::read()
{
    FakeOwner owner;
    FakeConnection c(&owner);
    char buf[16] = {};

    // Nothing available, or no room: 0 and no line.
    QCOMPARE(c.read(buf, sizeof buf), 0);
    c.fake->input = QByteArray::fromHex("0103040a0b0c0d0e0f10");
    QCOMPARE(c.read(buf, 0), 0);
    QCOMPARE(c.read(buf, -5), 0);
    QCOMPARE(c.read(nullptr, 4), 0);
    QVERIFY(log->take().isEmpty());

    // The device hands out 3 bytes per call; read gathers up to the limit.
    QCOMPARE(c.read(buf, 8), 8);
    QCOMPARE(QByteArray(buf, 8), QByteArray::fromHex("0103040a0b0c0d0e"));
    // There is room for 16, but only 2 bytes remain.
    QCOMPARE(c.read(buf, sizeof buf), 2);
    QCOMPARE(QByteArray(buf, 2), QByteArray::fromHex("0f10"));
    QCOMPARE(log->take(), QStringList({"tcp://10.0.0.5:502 >> 01 03 04 0a 0b 0c 0d 0e [8]",
                                       "tcp://10.0.0.5:502 >> 0f 10 [2]"}));
}

void TestConnection::write_data()
{
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<bool>("open");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("lines");

    const QString ep = QStringLiteral("tcp://10.0.0.5:502");
    QTest::newRow("all taken") << qint64(100) << true << 6 << QStringList{ep + " << 01 03 00 00 00 02 [6]"};
    QTest::newRow("cut short") << qint64(4) << true << 4 << QStringList{ep + " << 01 03 00 00 [4]"};
    // A write the device takes none of returns 0 and logs nothing.
    QTest::newRow("none taken") << qint64(0) << true << 0 << QStringList();
    // A refusal is a connection event in the event log, never a diagnostic message.
    QTest::newRow("refused") << qint64(-1) << true << -1 << QStringList{"dev1: cannot write to " + ep + ": Unknown error"};
    // A closed device also gives -1, with its own reason text.
    QTest::newRow("channel closed") << qint64(100) << false << -1
                                    << QStringList{"dev1: cannot write to " + ep + ": channel not open"};
}

void TestConnection::write()
{
    QFETCH(qint64, limit);
    QFETCH(bool, open);
    QFETCH(int, result);
    QFETCH(QStringList, lines);

    FakeOwner owner;
    FakeConnection c(&owner);
    c.fake->writeLimit = limit;
    if (!open)
        c.fake->close();
    const QByteArray frame = QByteArray::fromHex("010300000002");
    // The message capture catches Qt messages, so it shows that a failed write reaches only the
    // event log.
    modeltest::MessageCapture messages;
    QCOMPARE(c.write(frame.constData(), frame.size()), result);
    QCOMPARE(log->take(), lines);
    QCOMPARE(messages.messages(), QStringList());
    // The output holds exactly the bytes the result counts: 4 for the cut-short row and none for a
    // refusal.
    QCOMPARE(c.fake->output, frame.left(qMax(result, 0)));
}

void TestConnection::timeoutFiresOncePerStart()
{
    FakeConnection c(nullptr);
    c.setTimeout(100);
    c.clock.start();
    // The timer is one-shot: a 100 ms time-out gives one onTimeout about 100 ms after the start,
    // and 95 allows for coarse timer precision.
    c.startTimeoutTimer();
    QTRY_COMPARE_WITH_TIMEOUT(c.firedAt.size(), 1, 5000);
    QVERIFY(c.firedAt.at(0) >= 95);
    // A repeat would come one time-out (100 ms) later.
    QTest::qWait(150);
    QCOMPARE(c.firedAt.size(), 1);

    // A stopped timer never fires.
    c.startTimeoutTimer();
    c.stopTimeoutTimer();
    QTest::qWait(150);
    QCOMPARE(c.firedAt.size(), 1);
}

void TestConnection::timeoutRestartGivesFullTime()
{
    FakeConnection c(nullptr);
    c.setTimeout(200);
    c.clock.start();
    c.startTimeoutTimer();
    qint64 restartedAt = -1;
    // A restart halfway through must replace the pending time-out, not add a second one.
    QTimer::singleShot(100, &c, [&] {
        restartedAt = c.clock.elapsed();
        c.startTimeoutTimer();
    });
    QTRY_COMPARE_WITH_TIMEOUT(c.firedAt.size(), 1, 5000);
    QVERIFY(restartedAt >= 0);
    // The fire must come a full 200 ms after the restart, less 5 ms of slack; firing 200 ms after
    // the first start would show only 100.
    QVERIFY2(c.firedAt.at(0) - restartedAt >= 195,
             qPrintable(QStringLiteral("fired %1 ms after the restart").arg(c.firedAt.at(0) - restartedAt)));
    // Once fired, nothing is left to fire again: neither the first start nor the restart.
    QTest::qWait(250);
    QCOMPARE(c.firedAt.size(), 1);
}

// The timer is gone before the handler runs: a start from the handler is a fresh full time-out,
// which the end of the old one does not undo.
void TestConnection::timeoutHandlerMayStartAgain()
{
    FakeConnection c(nullptr);
    c.setTimeout(50);
    // Two restarts from the handler give three fires in all, each at least one 50 ms time-out
    // (less 5 ms of slack) after the one before.
    c.restartsLeft = 2;
    c.clock.start();
    c.startTimeoutTimer();
    QTRY_COMPARE_WITH_TIMEOUT(c.firedAt.size(), 3, 5000);
    for (int i = 1; i < c.firedAt.size(); ++i)
        QVERIFY2(c.firedAt.at(i) - c.firedAt.at(i - 1) >= 45, qPrintable(QString::number(c.firedAt.at(i) - c.firedAt.at(i - 1))));
    // Once the restarts are used up, no fourth fire comes.
    QTest::qWait(200);
    QCOMPARE(c.firedAt.size(), 3);
}

void TestConnection::create_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("className");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("description");

    QTest::newRow("tcp") << "tcp://10.0.0.5:502" << "TcpIpConnection" << 1 << "10.0.0.5" << 502
                         << "tcp://10.0.0.5:502";
    // Text without a scheme is taken as TCP, and the description adds the scheme back.
    QTest::newRow("tcp without scheme") << "10.0.0.5:502" << "TcpIpConnection" << 1 << "10.0.0.5" << 502
                                        << "tcp://10.0.0.5:502";
    // Without a port, the port is 0 and the description shows none.
    QTest::newRow("tcp default port") << "tcp://10.0.0.5" << "TcpIpConnection" << 1 << "10.0.0.5" << 0
                                      << "tcp://10.0.0.5";
    // No listening TCP connection exists: a TCP client of the host text "any".
    QTest::newRow("tcp any") << "tcp://any:502" << "TcpIpConnection" << 1 << "any" << 502 << "tcp://any:502";
    QTest::newRow("udp") << "udp://10.0.0.1:2404" << "UdpIpConnection" << 2 << "10.0.0.1" << 2404
                         << "udp://10.0.0.1:2404";
    // Whether such a name exists is for the resolver to say when connecting.
    QTest::newRow("host with underscore") << "tcp://plc_1:502" << "TcpIpConnection" << 1 << "plc_1" << 502
                                          << "tcp://plc_1:502";
    QTest::newRow("udp host with underscore") << "udp://_rtu.site:2404" << "UdpIpConnection" << 2 << "_rtu.site"
                                              << 2404 << "udp://_rtu.site:2404";
    // Serial and listening UDP endpoints are covered with their own connections' tests.
    QTest::newRow("empty") << "" << "" << 0 << "" << 0 << "";
    QTest::newRow("garbage") << "garbage" << "" << 0 << "" << 0 << "";
    // 65536 is past the 16-bit port range, so the text is refused.
    QTest::newRow("port 65536") << "tcp://10.0.0.5:65536" << "" << 0 << "" << 0 << "";
    QTest::newRow("COM0") << "COM0" << "" << 0 << "" << 0 << "";
    QTest::newRow("com1") << "com1" << "" << 0 << "" << 0 << "";
    QTest::newRow("blank in host") << "tcp://a b:502" << "" << 0 << "" << 0 << "";
}

void TestConnection::create()
{
    QFETCH(QString, text);
    QFETCH(QString, className);
    QFETCH(int, kind);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, description);

    FakeOwner owner;
    // ignoreMessage must come before create, because the warning is raised inside it.
    if (className.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^dev1: invalid endpoint ")));
    Connection *c = Connection::create(text, &owner);
    if (className.isEmpty()) {
        QCOMPARE(c, nullptr);
        QVERIFY(owner.children().isEmpty());
        // The device will never connect; the event log says why, under the device's name.
        QCOMPARE(log->take(), QStringList{QStringLiteral("dev1: invalid endpoint \"%1\"").arg(text)});
        return;
    }
    QCOMPARE(log->take(), QStringList());
    QVERIFY(c);
    QCOMPARE(QString::fromLatin1(c->metaObject()->className()), className);
    QCOMPARE(c->parent(), &owner);
    QCOMPARE(c->owner(), &owner);
    QCOMPARE(owner.children().size(), 1);
    QCOMPARE(c->kind(), kind);
    QCOMPARE(c->state(), Connection::NotConnected);
    QCOMPARE(c->timeout(), 1000);
    QCOMPARE(c->frameTimeout(), 100);
    QVERIFY(!c->isServer());
    // Every row that reaches this point names a TCP or UDP client connection, which the cast
    // treats as a ClientIpConnection.
    auto *ip = static_cast<ClientIpConnection *>(c);
    QCOMPARE(ip->host(), host);
    QCOMPARE(int(ip->port()), port);
    QCOMPARE(c->description(), description);
    // The connection's device is a socket whose parent is the connection.
    QVERIFY(qobject_cast<QAbstractSocket *>(c->device()));
    QCOMPARE(c->device()->parent(), c);
    // The owner's destruction takes the connection with it.
}

QTEST_MAIN(TestConnection)
#include "tst_connection.moc"
