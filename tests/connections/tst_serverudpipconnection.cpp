// The shared local UDP port against real UDP peers on loopback: devices told apart by the port
// their datagrams come from, answers reaching the right peer, peers that move, strangers, a port
// that is already taken, and the port given up when its last device goes.

#include "connections/connection.h"
#include "connections/serverudpipconnection.h"
#include "fakeowner.h"
#include "linepeer.h"
#include "logcapture.h"
#include "testcase.h"
#include "testsupport.h"

#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

namespace {

// A local port free at the moment of the call.
quint16 freeUdpPort()
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress(QHostAddress::LocalHost), 0))
        return 0;
    return probe.localPort();
}

// A field device that calls in from its own address and port.
class Peer
{
public:
    explicit Peer(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0)
    {
        bound = socket.bind(address, port);
    }

    quint16 port() const { return socket.localPort(); }

    void send(const QByteArray &bytes, quint16 serverPort, const QHostAddress &to = QHostAddress::LocalHost)
    {
        socket.writeDatagram(bytes, to, serverPort);
    }

    // The next datagram within ms, or an invalid one.
    QNetworkDatagram receive(int ms = 3000)
    {
        if (!socket.hasPendingDatagrams())
            socket.waitForReadyRead(ms);
        return socket.hasPendingDatagrams() ? socket.receiveDatagram() : QNetworkDatagram();
    }

    QUdpSocket socket;
    bool bound = false;
};

struct Device
{
    Device(quint16 localPort, quint16 clientPort, const QString &name,
           int dropReportPeriodMs = UdpServer::defaultDropReportPeriodMs)
        : owner(new FakeOwner(name))
        , connection(new ServerUdpIpConnection(localPort, clientPort, owner.get(), dropReportPeriodMs))
    {
    }

    std::unique_ptr<FakeOwner> owner;
    ServerUdpIpConnection *connection;
};

void flushDeferredDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// Whether another socket could take the port now.
bool portIsFree(quint16 port)
{
    QUdpSocket probe;
    return probe.bind(QHostAddress::Any, port, QAbstractSocket::DontShareAddress);
}

} // namespace

class TestServerUdpIpConnection : public TestCase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void createFromEndpoint();
    void routingBySenderPort();
    void unknownSenderPortIsLoggedAndDropped();
    void peerChangingAddress();
    void ipv6Peer();
    void portAlreadyTaken();
    void unbindWhenLastDeviceGoes();
    void reopenKeepsThePeer_data();
    void reopenKeepsThePeer();
    void destroyedWhileOpen();
    void receiveBufferIsBounded();
    void floodedDropsReportedOncePerPeriod();
    void floodIsReadInBoundedPasses();
    void readAndClear();

private:
    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<LogCapture> log;
    quint16 port = 0;
};

void TestServerUdpIpConnection::initTestCase()
{
    TestCase::initTestCase();
    env.reset(new TestEnvironment);
    log.reset(new LogCapture);
}

void TestServerUdpIpConnection::init()
{
    TestCase::init();
    port = freeUdpPort();
    QVERIFY(port != 0);
    log->take();
}

void TestServerUdpIpConnection::cleanup()
{
    flushDeferredDeletes();
    QVERIFY(UdpServer::servers().isEmpty());
    TestCase::cleanup();
}

void TestServerUdpIpConnection::createFromEndpoint()
{
    // Without a device the client port is 0.
    FakeOwner owner;
    Connection *c = Connection::create(QStringLiteral("udp://any:%1").arg(port), &owner);
    QVERIFY(c);
    auto *udp = dynamic_cast<ServerUdpIpConnection *>(c);
    QVERIFY(udp);
    QCOMPARE(c->kind(), 4);
    QVERIFY(c->isServer());
    QCOMPARE(int(udp->port()), int(port));
    QCOMPARE(int(udp->clientPort()), 0);
    QCOMPARE(c->frameTimeout(), 100);
    QCOMPARE(c->description(), QStringLiteral("udp://"));
    QCOMPARE(c->parent(), &owner);
    QCOMPARE(c->device()->parent(), c);

    // A listening endpoint without a port cannot be bound: the open fails and says why.
    Connection *noPort = Connection::create(QStringLiteral("udp://any"), &owner);
    QVERIFY(noPort);
    QVERIFY(!noPort->open());
    QCOMPARE(log->take(), QStringList{QStringLiteral("Udp server (0): cannot bind: no local port given")});
}

void TestServerUdpIpConnection::routingBySenderPort()
{
    Peer p1, p2;
    QVERIFY(p1.bound && p2.bound);
    Device d1(port, p1.port(), QStringLiteral("d1"));
    Device d2(port, p2.port(), QStringLiteral("d2"));

    // Before the first datagram the device cannot answer.
    QVERIFY(d1.connection->open());
    QCOMPARE(d1.connection->state(), Connection::WaitingRemote);
    QCOMPARE(d1.connection->write("x", 1), -1);
    QVERIFY(d2.connection->open());
    QCOMPARE(log->take(), QStringList({QStringLiteral("Udp server (%1): binded").arg(port),
                                       QStringLiteral("d1: waiting remote udp://:%1").arg(p1.port()),
                                       QStringLiteral("d1: cannot write to udp://:%1: no datagram from the peer yet").arg(p1.port()),
                                       QStringLiteral("d2: waiting remote udp://:%1").arg(p2.port())}));
    QCOMPARE(UdpServer::servers().size(), 1);
    QCOMPARE(d1.connection->socket()->server(), d2.connection->socket()->server());
    d1.owner->take();
    d2.owner->take();

    // A datagram from the second peer reaches only the second device and connects it.
    p2.send(QByteArray::fromHex("0102"), port);
    QTRY_COMPARE_WITH_TIMEOUT(d2.connection->state(), Connection::Connected, 3000);
    QCOMPARE(d2.owner->take(), QStringList({QStringLiteral("state 3->4"), QStringLiteral("readyRead")}));
    QVERIFY(d1.owner->take().isEmpty());
    QCOMPARE(d1.connection->state(), Connection::WaitingRemote);
    // An IPv4 sender seen through the dual-stack socket is shown in dotted form.
    QCOMPARE(d2.connection->remoteAddress(), QStringLiteral("127.0.0.1"));
    QCOMPARE(d2.connection->description(), QStringLiteral("udp://127.0.0.1:%1").arg(p2.port()));
    QCOMPARE(log->take(), QStringList{QStringLiteral("d2: connected to udp://127.0.0.1:%1").arg(p2.port())});
    char buf[16];
    QCOMPARE(d2.connection->read(buf, sizeof buf), 2);
    QCOMPARE(QByteArray(buf, 2), QByteArray::fromHex("0102"));

    // The answer goes to the peer that sent, from the shared port.
    QCOMPARE(d2.connection->write("\x03\x04", 2), 2);
    const QNetworkDatagram answer = p2.receive();
    QVERIFY(answer.isValid());
    QCOMPARE(answer.data(), QByteArray("\x03\x04", 2));
    QCOMPARE(int(answer.senderPort()), int(port));
    QVERIFY(!p1.socket.hasPendingDatagrams());

    // The first peer has its own device.
    p1.send("abc", port);
    QTRY_COMPARE_WITH_TIMEOUT(d1.connection->state(), Connection::Connected, 3000);
    QCOMPARE(d1.connection->device()->bytesAvailable(), qint64(3));
    QCOMPARE(d2.connection->device()->bytesAvailable(), qint64(0));
    QCOMPARE(d1.connection->write("r1", 2), 2);
    QCOMPARE(p1.receive().data(), QByteArray("r1"));

    // Several datagrams at once are all delivered, in order.
    for (int i = 0; i < 5; ++i)
        p1.send(QByteArray(1, char('0' + i)), port);
    QTRY_COMPARE_WITH_TIMEOUT(d1.connection->device()->bytesAvailable(), qint64(8), 3000);
    QCOMPARE(d1.connection->read(buf, sizeof buf), 8);
    QCOMPARE(QByteArray(buf, 8), QByteArray("abc01234"));
}

void TestServerUdpIpConnection::unknownSenderPortIsLoggedAndDropped()
{
    Peer known, stranger;
    Device d(port, known.port(), QStringLiteral("d"));
    QVERIFY(d.connection->open());
    d.owner->take();
    log->take();

    stranger.send(QByteArray::fromHex("0a0b0c"), port);
    QTRY_COMPARE_WITH_TIMEOUT(log->lines.size(), 1, 3000);
    QCOMPARE(log->take(), QStringList{QStringLiteral("udp://127.0.0.1:%1 >> udp://any:%2 : 0a 0b 0c [3]")
                                              .arg(stranger.port())
                                              .arg(port)});
    QCOMPARE(d.connection->state(), Connection::WaitingRemote);
    QCOMPARE(d.connection->device()->bytesAvailable(), qint64(0));
    QVERIFY(d.owner->take().isEmpty());
}

void TestServerUdpIpConnection::peerChangingAddress()
{
    Peer first(QHostAddress(QStringLiteral("127.0.0.1")));
    QVERIFY(first.bound);
    Device d(port, first.port(), QStringLiteral("d"));
    QVERIFY(d.connection->open());
    first.send("a", port);
    QTRY_COMPARE_WITH_TIMEOUT(d.connection->state(), Connection::Connected, 3000);

    // The device moves to another address, same port.
    Peer moved(QHostAddress(QStringLiteral("127.0.0.2")), first.port());
    if (!moved.bound)
        QSKIP("127.0.0.2 is not usable here");
    log->take();
    moved.send("b", port, QHostAddress(QStringLiteral("127.0.0.1")));
    QTRY_COMPARE_WITH_TIMEOUT(d.connection->remoteAddress(), QStringLiteral("127.0.0.2"), 3000);
    QCOMPARE(d.connection->state(), Connection::Connected);
    QCOMPARE(d.connection->description(), QStringLiteral("udp://127.0.0.2:%1").arg(first.port()));
    // Still connected: no new state line.
    QVERIFY(log->take().isEmpty());

    // The next answer goes to the new address only.
    QCOMPARE(d.connection->write("z", 1), 1);
    QCOMPARE(moved.receive().data(), QByteArray("z"));
    QTest::qWait(50);
    QVERIFY(!first.socket.hasPendingDatagrams());
}

void TestServerUdpIpConnection::ipv6Peer()
{
    Peer p6(QHostAddress::LocalHostIPv6);
    if (!p6.bound)
        QSKIP("no IPv6 loopback here");
    Device d(port, p6.port(), QStringLiteral("d6"));
    QVERIFY(d.connection->open());
    log->take();
    p6.send("q", port, QHostAddress::LocalHostIPv6);
    QTRY_COMPARE_WITH_TIMEOUT(d.connection->state(), Connection::Connected, 3000);
    // Kept in its own family, never read as 0.0.0.0.
    QCOMPARE(d.connection->remoteAddress(), QStringLiteral("::1"));
    QCOMPARE(d.connection->description(), QStringLiteral("udp://[::1]:%1").arg(p6.port()));
    QCOMPARE(log->take(), QStringList{QStringLiteral("d6: connected to udp://[::1]:%1").arg(p6.port())});

    // The answer reaches the peer at its own address.
    QCOMPARE(d.connection->write("A", 1), 1);
    const QNetworkDatagram answer = p6.receive();
    QVERIFY(answer.isValid());
    QCOMPARE(answer.data(), QByteArray("A"));

    log->take();
    // An IPv6 stranger is logged with the address in brackets.
    Peer stranger(QHostAddress::LocalHostIPv6);
    stranger.send("s", port, QHostAddress::LocalHostIPv6);
    QTRY_COMPARE_WITH_TIMEOUT(log->lines.size(), 1, 3000);
    QCOMPARE(log->take(), QStringList{QStringLiteral("udp://[::1]:%1 >> udp://any:%2 : 73 [1]").arg(stranger.port()).arg(port)});
}

void TestServerUdpIpConnection::portAlreadyTaken()
{
    QUdpSocket taker;
    QVERIFY(taker.bind(QHostAddress::Any, port));
    Device d(port, 1001, QStringLiteral("d"));
    QVERIFY(!d.connection->open());
    QCOMPARE(d.connection->state(), Connection::NotConnected);
    // No state change, no callback: the interface simply retries.
    QVERIFY(d.owner->take().isEmpty());
    const QStringList lines = log->take();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.at(0).startsWith(QStringLiteral("Udp server (%1): cannot bind: ").arg(port)), qPrintable(lines.at(0)));
    QVERIFY(UdpServer::servers().isEmpty());

    // Logged each time; works once the port is free.
    QVERIFY(!d.connection->open());
    QCOMPARE(log->take().size(), 1);
    taker.close();
    QVERIFY(d.connection->open());
    QCOMPARE(d.connection->state(), Connection::WaitingRemote);
}

void TestServerUdpIpConnection::unbindWhenLastDeviceGoes()
{
    Device d1(port, 1001, QStringLiteral("d1"));
    Device d2(port, 1002, QStringLiteral("d2"));
    QVERIFY(d1.connection->open());
    QVERIFY(d2.connection->open());
    log->take();

    d1.connection->close();
    QCOMPARE(d1.connection->state(), Connection::NotConnected);
    QCOMPARE(log->take(), QStringList{QStringLiteral("d1: end to wait remote udp://:1001")});
    QVERIFY(!portIsFree(port));

    d2.connection->close();
    QCOMPARE(log->take(), QStringList({QStringLiteral("d2: end to wait remote udp://:1002"),
                                       QStringLiteral("Udp server (%1): unbinded").arg(port)}));
    QVERIFY(portIsFree(port));
    flushDeferredDeletes();
    QVERIFY(UdpServer::servers().isEmpty());

    // Opening again binds again; the peer address of the earlier run is forgotten.
    QVERIFY(d1.connection->open());
    QCOMPARE(d1.connection->description(), QStringLiteral("udp://:1001"));
    QVERIFY(!portIsFree(port));
}

void TestServerUdpIpConnection::reopenKeepsThePeer_data()
{
    QTest::addColumn<bool>("heard");
    QTest::newRow("peer heard") << true;
    QTest::newRow("peer not heard yet") << false;
}

// A reopen (after a time-out) is not a peer gone: a device that heard its peer asks it again at
// once, without waiting for it to speak first; a device that never heard it still waits.
void TestServerUdpIpConnection::reopenKeepsThePeer()
{
    QFETCH(bool, heard);
    Peer p;
    Device d(port, p.port(), QStringLiteral("d"));
    QVERIFY(d.connection->open());
    const QString peer = QStringLiteral("udp://127.0.0.1:%1").arg(p.port());
    if (heard) {
        p.send("late", port);
        QTRY_COMPARE_WITH_TIMEOUT(d.connection->device()->bytesAvailable(), qint64(4), 3000);
    }
    d.owner->take();
    log->take();

    QVERIFY(d.connection->reopen());
    if (!heard) {
        QCOMPARE(d.connection->state(), Connection::WaitingRemote);
        QCOMPARE(d.connection->description(), QStringLiteral("udp://:%1").arg(p.port()));
        QCOMPARE(d.owner->take(), QStringList({QStringLiteral("state 3->0"), QStringLiteral("state 0->3")}));
        QCOMPARE(d.connection->write("x", 1), -1);
        return;
    }
    QCOMPARE(d.connection->state(), Connection::Connected);
    QCOMPARE(d.connection->remoteAddress(), QStringLiteral("127.0.0.1"));
    QCOMPARE(d.owner->take(), QStringList({QStringLiteral("state 4->0"), QStringLiteral("state 0->3"),
                                           QStringLiteral("state 3->4")}));
    // The port's only device leaves it and binds it again on the way.
    QCOMPARE(log->take(), QStringList({QStringLiteral("d: end to wait remote %1").arg(peer),
                                       QStringLiteral("Udp server (%1): unbinded").arg(port),
                                       QStringLiteral("Udp server (%1): binded").arg(port),
                                       QStringLiteral("d: waiting remote udp://:%1").arg(p.port()),
                                       QStringLiteral("d: connected to %1").arg(peer)}));
    // What came before the reopen is gone; the next request reaches the peer.
    QCOMPARE(d.connection->device()->bytesAvailable(), qint64(0));
    QCOMPARE(d.connection->write("q", 1), 1);
    QCOMPARE(p.receive().data(), QByteArray("q"));
}

void TestServerUdpIpConnection::destroyedWhileOpen()
{
    Peer p1, p2;
    Device d1(port, p1.port(), QStringLiteral("d1"));
    auto d2 = std::make_unique<Device>(port, p2.port(), QStringLiteral("d2"));
    QVERIFY(d1.connection->open());
    QVERIFY(d2->connection->open());
    p2.send("x", port);
    QTRY_COMPARE_WITH_TIMEOUT(d2->connection->state(), Connection::Connected, 3000);
    log->take();

    // The device goes away while its socket is open: datagrams of its port are strangers now.
    d2.reset();
    p2.send("y", port);
    QTRY_COMPARE_WITH_TIMEOUT(log->lines.size(), 1, 3000);
    QCOMPARE(log->take(), QStringList{QStringLiteral("udp://127.0.0.1:%1 >> udp://any:%2 : 79 [1]").arg(p2.port()).arg(port)});

    // The last device going unbinds the port.
    d1.owner.reset();
    QCOMPARE(log->take(), QStringList{QStringLiteral("Udp server (%1): unbinded").arg(port)});
    QVERIFY(portIsFree(port));
}

void TestServerUdpIpConnection::receiveBufferIsBounded()
{
    Peer p;
    Device d(port, p.port(), QStringLiteral("d"));
    QVERIFY(d.connection->open());
    // The device never reads.
    const QByteArray chunk(4000, 'x');
    const int count = UdpServerSocket::maxBuffer / chunk.size() + 4;
    for (int i = 0; i < count; ++i) {
        p.send(chunk, port);
        // Paced, so the kernel's own buffer does not drop them first.
        if (i % 4 == 3)
            QTest::qWait(5);
    }
    const int kept = UdpServerSocket::maxBuffer / chunk.size();
    // The first drop is written at once; the ones after it within the period together at its end.
    const QString line = QStringLiteral("Udp server (%1): receive buffer full, datagrams dropped: d (udp://127.0.0.1:%2): %3")
                             .arg(port).arg(p.port());
    QTRY_COMPARE_WITH_TIMEOUT(log->lines.filter(QStringLiteral("full")).size(), 2, 5000);
    QCOMPARE(log->take().filter(QStringLiteral("full")), QStringList({line.arg(1), line.arg(count - kept - 1)}));
    QVERIFY(d.connection->device()->bytesAvailable() <= UdpServerSocket::maxBuffer);
    QCOMPARE(d.connection->device()->bytesAvailable(), qint64(kept * chunk.size()));

    // Once read, the device receives again.
    d.connection->clear();
    p.send("ok", port);
    QTRY_COMPARE_WITH_TIMEOUT(d.connection->device()->bytesAvailable(), qint64(2), 3000);
}

// Two devices of one port that do not read, flooded unpaced: their drops go into one line per
// period for the port, with the counts since the last line, and the count of the last period is
// written when the port is given up. (A shortened period stands for the program's second.)
void TestServerUdpIpConnection::floodedDropsReportedOncePerPeriod()
{
    const int period = 100;
    const int mask = appLog.device.mask;
    auto restore = qScopeGuard([mask] { appLog.device.mask = mask; });
    LinePeer flood1(QStringLiteral(PEERS_DIR "/udp_flood.py")), flood2(QStringLiteral(PEERS_DIR "/udp_flood.py"));
    // Until both devices have dropped datagrams in a few periods (a loaded machine delivers fewer
    // datagrams a second); the time is only a bound.
    const QStringList args{QStringLiteral("--to"), QString::number(port), QStringLiteral("--seconds"), QStringLiteral("60")};
    QVERIFY(flood1.start(args) && flood2.start(args));
    // The first device to open the port gives it its period.
    auto d1 = std::make_unique<Device>(port, flood1.port, QStringLiteral("d1"), period);
    auto d2 = std::make_unique<Device>(port, flood2.port, QStringLiteral("d2"));
    QVERIFY(d1->connection->open() && d2->connection->open());
    QCOMPARE(d2->connection->socket()->server()->dropReportPeriod(), period);
    appLog.device.mask = DeviceLogEntity::Error;
    log->take();
    QList<qint64> times;
    QElapsedTimer clock;
    clock.start();
    const QMetaObject::Connection stamp = connect(&appLog, &Log::toLog, this, [&](const QString &text) {
        if (text.contains(QLatin1String("receive buffer full")))
            times << clock.elapsed();
    }, Qt::DirectConnection);

    flood1.command("go");
    flood2.command("go");
    auto bothDropped = [&] {
        const QStringList full = log->lines.filter(QStringLiteral("receive buffer full"));
        return times.size() >= 3 && !full.filter(QStringLiteral(" d1 (")).isEmpty()
            && !full.filter(QStringLiteral(" d2 (")).isEmpty();
    };
    QTRY_VERIFY2_WITH_TIMEOUT(bothDropped(), qPrintable(log->lines.join(QLatin1Char('\n')).right(1500)), 60000);
    flood1.command("stop");
    flood2.command("stop");
    QVERIFY(flood1.waitForEnd(30000) && flood2.waitForEnd(30000));
    // The rest of the flood still waiting in the socket.
    QTRY_VERIFY_WITH_TIMEOUT(!d1->connection->socket()->server()->hasPendingDatagrams(), 30000);
    const qint64 floodMs = clock.elapsed();
    disconnect(stamp);
    // The port given up writes the count of its last period, whenever that began.
    d1.reset();
    d2.reset();

    const QStringList lines = log->take();
    QVERIFY(!times.isEmpty());
    QVERIFY(lines.size() - times.size() <= 1);
    qint64 dropped[2] = {0, 0};
    int bytes = 0;
    const QRegularExpression format(QStringLiteral("^Udp server \\(%1\\): receive buffer full, datagrams dropped: (d[12]) \\(udp://127.0.0.1:\\d+\\): (\\d+)(?:, (d[12]) \\(udp://127.0.0.1:\\d+\\): (\\d+))?$").arg(port));
    for (const QString &line : lines) {
        const QRegularExpressionMatch m = format.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        for (int i : {1, 3}) {
            if (m.captured(i).isEmpty())
                continue;
            dropped[m.captured(i) == QLatin1String("d2")] += m.captured(i + 1).toLongLong();
        }
        bytes += line.toUtf8().size() + 1;
    }
    qInfo("%d lines, %d bytes for %lld + %lld datagrams dropped", int(lines.size()), bytes, dropped[0], dropped[1]);
    QVERIFY(dropped[0] > 0 && dropped[1] > 0);
    // A line per period of the flood; a line for each datagram would be hundreds of thousands.
    QVERIFY2(times.size() <= int(floodMs / period) + 1, qPrintable(QString::number(times.size())));
}

// A port flooded faster than it is read gives the event loop back after each bounded pass, and
// comes back by itself for what is left.
void TestServerUdpIpConnection::floodIsReadInBoundedPasses()
{
    Peer device;
    Device d(port, device.port(), QStringLiteral("d"));
    QVERIFY(d.connection->open());
    UdpServer *server = d.connection->socket()->server();
    QVERIFY(server);
    log->take();
    // Small enough for the kernel's receive buffer to keep them all; loopback delivers each
    // before its send returns.
    const int count = 2 * UdpServer::maxDatagramsPerPass + 20;
    Peer stranger;
    for (int i = 0; i < count; ++i)
        stranger.send(QByteArray(1, char(i)), port);

    server->receiveDatagrams();
    QCOMPARE(log->lines.size(), UdpServer::maxDatagramsPerPass);
    // Whatever else waits in the event loop runs before the port has been emptied.
    int takenWhenOthersRan = -1;
    QTimer::singleShot(0, this, [&] { takenWhenOthersRan = log->lines.size(); });
    QTRY_COMPARE_WITH_TIMEOUT(log->lines.size(), count, 5000);
    QVERIFY2(takenWhenOthersRan >= 0 && takenWhenOthersRan < count, qPrintable(QString::number(takenWhenOthersRan)));
    QCOMPARE(log->lines.last(), QStringLiteral("udp://127.0.0.1:%1 >> udp://any:%2 : %3 [1]")
                                        .arg(stranger.port()).arg(port).arg(count - 1, 2, 16, QLatin1Char('0')));
}

void TestServerUdpIpConnection::readAndClear()
{
    Peer p;
    Device d(port, p.port(), QStringLiteral("d"));
    QVERIFY(d.connection->open());
    p.send("0123456789", port);
    QTRY_COMPARE_WITH_TIMEOUT(d.connection->device()->bytesAvailable(), qint64(10), 3000);
    log->take();
    char buf[4];
    QCOMPARE(d.connection->read(buf, 4), 4);
    QCOMPARE(QByteArray(buf, 4), QByteArray("0123"));
    QCOMPARE(log->take(), QStringList{QStringLiteral("udp://127.0.0.1:%1 >> 30 31 32 33 [4]").arg(p.port())});
    d.connection->clear();
    QCOMPARE(d.connection->device()->bytesAvailable(), qint64(0));
    QCOMPARE(d.connection->read(buf, 4), 0);
}

QTEST_MAIN(TestServerUdpIpConnection)
#include "tst_serverudpipconnection.moc"
