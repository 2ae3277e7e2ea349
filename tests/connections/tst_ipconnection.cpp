// TCP and UDP client connections against real sockets on the loopback interface.

#include "connections/clientipconnection.h"
#include "connections/connection.h"
#include "fakeowner.h"
#include "logcapture.h"
#include "model/modeltestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int kTimeout = 200;

// A loopback listener whose accept queue is full: the kernel drops further SYNs, so a connect
// to it stays pending until the client gives up. It stands in for a silent peer.
class BlockedListener
{
public:
    ~BlockedListener()
    {
        for (int fd : m_fillers)
            ::close(fd);
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // False when the kernel kept accepting (then a pending connect cannot be produced here).
    bool start()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0)
            return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(m_fd, 0) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return false;
        m_port = ntohs(addr.sin_port);
        for (int i = 0; i < 16; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
                m_fillers << fd;
                continue;
            }
            pollfd p{fd, POLLOUT, 0};
            if (errno == EINPROGRESS && ::poll(&p, 1, 300) == 0) {
                // This connect hangs: the queue is full.
                ::close(fd);
                return true;
            }
            m_fillers << fd;
        }
        return false;
    }

    quint16 port() const { return m_port; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    QList<int> m_fillers;
};

// Small kernel buffers on both ends of a loopback TCP connection, so that a few hundred KB stay
// queued in the sending socket when the peer does not read.
void shrinkBuffers(Connection *c, QTcpSocket *peer)
{
    const int bytes = 4096;
    const int fd = int(qobject_cast<QAbstractSocket *>(c->device())->socketDescriptor());
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    peer->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, bytes);
}

QString tcpText(quint16 port)
{
    return QStringLiteral("tcp://127.0.0.1:%1").arg(port);
}

QString udpText(quint16 port)
{
    return QStringLiteral("udp://127.0.0.1:%1").arg(port);
}

// A connection of owner to the endpoint text, with the short test time-out.
Connection *createConnection(const QString &endpoint, FakeOwner &owner)
{
    Connection *c = Connection::create(endpoint, &owner);
    if (c)
        c->setTimeout(kTimeout);
    return c;
}

// A loopback port on which nobody listens.
quint16 closedTcpPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    return s.serverPort();
}

// The owner reads what c holds into received whenever c reports bytes.
void readOnEveryNotification(FakeOwner &owner, Connection *c, QByteArray &received)
{
    owner.readHook = [c, &received] {
        char buf[1024];
        received.append(buf, c->read(buf, sizeof buf));
    };
}

// The far end of a client connection on loopback: a TCP server with the socket it accepted, or a
// bound UDP socket that answers whoever sent to it last.
class LoopbackPeer
{
public:
    bool listen(bool tcp)
    {
        m_tcp = tcp;
        return tcp ? m_server.listen(QHostAddress::LocalHost) : m_udp.bind(QHostAddress(QHostAddress::LocalHost), 0);
    }

    QString endpoint() const { return m_tcp ? tcpText(m_server.serverPort()) : udpText(m_udp.localPort()); }

    // What the client sent: the bytes of a stream once count of them are there, or one datagram.
    QByteArray receive(int count)
    {
        if (!m_tcp) {
            if (!QTest::qWaitFor([&] { return m_udp.hasPendingDatagrams(); }, 5000))
                return QByteArray();
            QByteArray datagram(int(m_udp.pendingDatagramSize()), '\0');
            m_udp.readDatagram(datagram.data(), datagram.size(), &m_from, &m_fromPort);
            return datagram;
        }
        if (!m_socket && (m_server.hasPendingConnections() || m_server.waitForNewConnection(5000)))
            m_socket = m_server.nextPendingConnection();
        if (!m_socket || !QTest::qWaitFor([&] { return m_socket->bytesAvailable() >= count; }, 5000))
            return QByteArray();
        return m_socket->read(count);
    }

    void send(const QByteArray &bytes)
    {
        if (m_tcp)
            m_socket->write(bytes);
        else
            m_udp.writeDatagram(bytes, m_from, m_fromPort);
    }

    // The client's close reached the peer; a datagram peer sees no close.
    bool waitForClose()
    {
        return !m_tcp || QTest::qWaitFor([&] { return m_socket->state() == QAbstractSocket::UnconnectedState; }, 5000);
    }

private:
    bool m_tcp = true;
    QTcpServer m_server;
    QTcpSocket *m_socket = nullptr;
    QUdpSocket m_udp;
    QHostAddress m_from;
    quint16 m_fromPort = 0;
};

} // namespace

class TestIpConnection : public TestCase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void connectExchangeClose_data();
    void connectExchangeClose();
    void connectTimeout_data();
    void connectTimeout();
    void refused();
    void peerClosesMidStream();
    void reopen();
    void closeWhileConnecting();
    void openWhileClosing();
    void stalledCloseEnds();
    void writeWhileNotConnected();
    void udpPeerPortClosed();
    void receiveBufferBounded();
    void destroyWhileConnected();
    void unsentBytesBounded();

private:
    // A TCP connection of owner to a fresh loopback server, opened and connected.
    Connection *connectTcp(FakeOwner &owner, QTcpServer &server, QTcpSocket **peer);
    // What reaches owner or becomes of c's state while waiting longer than c's time-out; empty when
    // nothing does.
    QString staysQuiet(FakeOwner &owner, Connection *c, Connection::State state);

    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<LogCapture> log;
    // A silent peer for every test that needs one; its port is 0 when the kernel keeps accepting.
    BlockedListener silent;
    quint16 silentPort = 0;
};

// Fails the test unless, for longer than c's time-out, no further call reaches owner and c stays
// in state: no time-out of an earlier step (a connect, a close) fires late.
#define VERIFY_STAYS_QUIET(owner, c, state)                                                                  \
    do {                                                                                                     \
        const QString late = staysQuiet(owner, c, state);                                                    \
        QVERIFY2(late.isEmpty(), qPrintable(late));                                                          \
    } while (false)

#define SKIP_WITHOUT_SILENT_PEER()                                                                           \
    do {                                                                                                     \
        if (silentPort == 0)                                                                                 \
            QSKIP("the kernel keeps accepting; no pending connect can be produced");                         \
    } while (false)

void TestIpConnection::initTestCase()
{
    TestCase::initTestCase();
    env = std::make_unique<TestEnvironment>();
    log = std::make_unique<LogCapture>();
    if (silent.start())
        silentPort = silent.port();
}

void TestIpConnection::init()
{
    TestCase::init();
    appLog.device.mask = DeviceLogEntity::Connect | DeviceLogEntity::Error | DeviceLogEntity::Data;
    log->take();
}

Connection *TestIpConnection::connectTcp(FakeOwner &owner, QTcpServer &server, QTcpSocket **peer)
{
    if (!server.isListening() && !server.listen(QHostAddress::LocalHost))
        return nullptr;
    Connection *c = Connection::create(tcpText(server.serverPort()), &owner);
    if (!c)
        return nullptr;
    c->setTimeout(5000);
    c->open();
    if (!QTest::qWaitFor([&] { return c->state() == Connection::Connected; }, 5000))
        return nullptr;
    if (!server.hasPendingConnections() && !server.waitForNewConnection(5000))
        return nullptr;
    *peer = server.nextPendingConnection();
    owner.take();
    log->take();
    return c;
}

QString TestIpConnection::staysQuiet(FakeOwner &owner, Connection *c, Connection::State state)
{
    const int before = owner.events.size();
    QTest::qWait(c->timeout() + 100);
    QStringList failures = owner.events.mid(before);
    if (c->state() != state)
        failures << QStringLiteral("state %1 where %2 was expected").arg(int(c->state())).arg(int(state));
    return failures.join(QStringLiteral(", "));
}

void TestIpConnection::connectExchangeClose_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("tcp") << true << QByteArray::fromHex("000100000006010300000002")
                         << QByteArray::fromHex("00010000000701030400070008");
    QTest::newRow("udp") << false << QByteArray::fromHex("68040700000000") << QByteArray::fromHex("68040b00000000");
}

void TestIpConnection::connectExchangeClose()
{
    QFETCH(bool, tcp);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    LoopbackPeer peer;
    QVERIFY(peer.listen(tcp));
    const QString ep = peer.endpoint();
    FakeOwner owner;
    QByteArray received;
    Connection *c = createConnection(ep, owner);
    QVERIFY(c);
    readOnEveryNotification(owner, c, received);

    // A TCP connect runs asynchronously: Connecting now, Connected later. A UDP socket may be
    // connected at once.
    const bool openedAtOnce = c->open();
    if (tcp) {
        QCOMPARE(openedAtOnce, false);
        QCOMPARE(c->state(), Connection::Connecting);
    }
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), Connection::Connected, 5000);
    QCOMPARE(c->open(), true);

    QCOMPARE(c->write(request.constData(), request.size()), request.size());
    QCOMPARE(peer.receive(request.size()), request);
    peer.send(reply);
    QTRY_COMPARE_WITH_TIMEOUT(received, reply, 5000);

    // Connected, the time-out of the connect never ends the link later.
    VERIFY_STAYS_QUIET(owner, c, Connection::Connected);

    c->close();
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), Connection::NotConnected, 5000);
    QVERIFY(peer.waitForClose());

    QCOMPARE(owner.take(), QStringList({"state 0->2", "state 2->4", "readyRead", "state 4->1", "state 1->0"}));
    QCOMPARE(log->take(), QStringList({"dev1: connecting to " + ep, "dev1: connected to " + ep,
                                       QStringLiteral("%1 << %2 [%3]").arg(ep, QString::fromLatin1(request.toHex(' '))).arg(request.size()),
                                       QStringLiteral("%1 >> %2 [%3]").arg(ep, QString::fromLatin1(reply.toHex(' '))).arg(reply.size()),
                                       "dev1: disconnected from " + ep}));

    // Closing again changes nothing, then or later.
    c->close();
    VERIFY_STAYS_QUIET(owner, c, Connection::NotConnected);

    // The same connection opens again.
    c->open();
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), Connection::Connected, 5000);
}

void TestIpConnection::connectTimeout_data()
{
    QTest::addColumn<int>("opens");
    QTest::newRow("one open") << 1;
    // An open while connecting waits for the connect under way; it starts no second one.
    QTest::newRow("open again while connecting") << 2;
}

void TestIpConnection::connectTimeout()
{
    QFETCH(int, opens);
    SKIP_WITHOUT_SILENT_PEER();
    const QString ep = tcpText(silentPort);
    FakeOwner owner;
    Connection *c = createConnection(ep, owner);
    QVERIFY(c);

    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < opens; ++i) {
        QCOMPARE(c->open(), false);
        QCOMPARE(c->state(), Connection::Connecting);
    }
    QTRY_COMPARE_WITH_TIMEOUT(owner.events.size(), 3, 5000);
    QVERIFY(clock.elapsed() >= kTimeout - 5);
    QCOMPARE(c->state(), Connection::NotConnected);
    QCOMPARE(owner.take(), QStringList({"state 0->2", "state 2->0", "notConnected 1"}));
    QCOMPARE(log->take(), QStringList({"dev1: connecting to " + ep, "dev1: not connected to " + ep}));

    // Once per connect.
    VERIFY_STAYS_QUIET(owner, c, Connection::NotConnected);
}

void TestIpConnection::refused()
{
    const quint16 port = closedTcpPort();
    const QString ep = tcpText(port);
    FakeOwner owner;
    Connection *c = createConnection(ep, owner);
    QVERIFY(c);

    c->open();
    // The refusal itself is not reported; the connect ends with its time-out.
    QTRY_COMPARE_WITH_TIMEOUT(owner.events.size(), 3, 5000);
    QCOMPARE(c->state(), Connection::NotConnected);
    QCOMPARE(owner.take(), QStringList({"state 0->2", "state 2->0", "notConnected 1"}));
    QCOMPARE(log->take(), QStringList({"dev1: connecting to " + ep, "dev1: not connected to " + ep}));

    // The owner retries; the next open is a fresh attempt that ends the same way.
    c->open();
    QTRY_COMPARE_WITH_TIMEOUT(owner.events.size(), 3, 5000);
    QCOMPARE(owner.take(), QStringList({"state 0->2", "state 2->0", "notConnected 1"}));
}

void TestIpConnection::peerClosesMidStream()
{
    QTcpServer server;
    FakeOwner owner;
    QTcpSocket *peer = nullptr;
    Connection *c = connectTcp(owner, server, &peer);
    QVERIFY(c);
    const QString ep = c->description();
    QByteArray received;
    readOnEveryNotification(owner, c, received);

    peer->write(QByteArray::fromHex("0a0b0c"));
    peer->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), Connection::NotConnected, 5000);
    QCOMPARE(received, QByteArray::fromHex("0a0b0c"));
    // However many notifications the bytes and the end of the stream take, every byte is read
    // once (one traffic line, nothing read twice), and the loss comes after them, once.
    QStringList events = owner.take();
    const int lastRead = events.lastIndexOf(QStringLiteral("readyRead"));
    QVERIFY2(lastRead >= 0 && events.mid(0, lastRead + 1).count(QStringLiteral("readyRead")) == lastRead + 1,
             qPrintable(events.join(QStringLiteral(", "))));
    QCOMPARE(events.mid(lastRead + 1), QStringList({"state 4->0", "notConnected 1"}));
    QCOMPARE(log->take(), QStringList({ep + " >> 0a 0b 0c [3]", "dev1: disconnected from " + ep}));

    // After the loss the connection opens again to the same server.
    c->open();
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), Connection::Connected, 5000);
}

void TestIpConnection::reopen()
{
    QTcpServer server;
    FakeOwner owner;
    QTcpSocket *peer = nullptr;
    Connection *c = connectTcp(owner, server, &peer);
    QVERIFY(c);
    const QString ep = c->description();

    // Abort, then open: the loss is not reported as a failure.
    QCOMPARE(c->reopen(), false);
    QCOMPARE(c->state(), Connection::Connecting);
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), Connection::Connected, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, 5000);
    QVERIFY(server.hasPendingConnections() || server.waitForNewConnection(5000));
    QCOMPARE(owner.take(), QStringList({"state 4->0", "state 0->2", "state 2->4"}));
    QCOMPARE(log->take(), QStringList({"dev1: disconnected from " + ep, "dev1: connecting to " + ep,
                                       "dev1: connected to " + ep}));
}

void TestIpConnection::closeWhileConnecting()
{
    SKIP_WITHOUT_SILENT_PEER();
    FakeOwner owner;
    Connection *c = createConnection(tcpText(silentPort), owner);
    QVERIFY(c);
    const QString silentEp = c->description();

    c->open();
    c->close();
    // Nothing was established, so nothing is left to wait for.
    QCOMPARE(c->state(), Connection::NotConnected);
    QCOMPARE(owner.take(), QStringList({"state 0->2", "state 2->0"}));
    QCOMPARE(log->take(), QStringList({"dev1: connecting to " + silentEp, "dev1: not connected to " + silentEp}));
    // Neither the time-out nor the dropped connect reports anything later.
    VERIFY_STAYS_QUIET(owner, c, Connection::NotConnected);

    // The same connection then reaches a listening peer.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    static_cast<IpConnection *>(c)->setPort(server.serverPort());
    c->open();
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), Connection::Connected, 5000);
    QCOMPARE(owner.take(), QStringList({"state 0->2", "state 2->4"}));
}

void TestIpConnection::openWhileClosing()
{
    QTcpServer server;
    FakeOwner owner;
    QTcpSocket *peer = nullptr;
    Connection *c = connectTcp(owner, server, &peer);
    QVERIFY(c);
    const QString ep = c->description();

    // Bytes still queued keep the socket closing after close() returns. A write goes to the
    // system at once, so it takes more than the system's (here shrunk) buffers hold to leave bytes
    // queued.
    shrinkBuffers(c, peer);
    const QByteArray frame(1024 * 1024, '\x11');
    c->write(frame.constData(), frame.size());
    QVERIFY(c->device()->bytesToWrite() > 0);
    c->close();
    QCOMPARE(c->state(), Connection::Closing);
    log->take();

    QCOMPARE(c->open(), false);
    QCOMPARE(c->state(), Connection::Connecting);
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), Connection::Connected, 5000);
    QCOMPARE(owner.take(), QStringList({"state 4->1", "state 1->2", "state 2->4"}));
    QCOMPARE(log->take(), QStringList({"dev1: connecting to " + ep, "dev1: connected to " + ep}));

    // The abandoned close reports nothing later.
    VERIFY_STAYS_QUIET(owner, c, Connection::Connected);
}

void TestIpConnection::stalledCloseEnds()
{
    QTcpServer server;
    FakeOwner owner;
    QTcpSocket *peer = nullptr;
    Connection *c = connectTcp(owner, server, &peer);
    QVERIFY(c);
    c->setTimeout(kTimeout);
    // The peer takes almost nothing, so the (shrunk) kernel buffers fill and the close cannot
    // drain.
    peer->setReadBufferSize(1024);
    shrinkBuffers(c, peer);
    appLog.device.mask = DeviceLogEntity::Connect;

    const QByteArray chunk(1 << 20, '\x22');
    QCOMPARE(c->write(chunk.constData(), chunk.size()), chunk.size());
    QVERIFY(c->device()->bytesToWrite() > 0);
    c->close();
    QCOMPARE(c->state(), Connection::Closing);
    // The close is bounded by the connection's time-out.
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), Connection::NotConnected, 5000);
    QCOMPARE(owner.take(), QStringList({"state 4->1", "state 1->0"}));
}

void TestIpConnection::writeWhileNotConnected()
{
    FakeOwner owner;
    Connection *c = Connection::create(tcpText(closedTcpPort()), &owner);
    QVERIFY(c);
    const QByteArray frame = QByteArray::fromHex("0102");
    modeltest::MessageCapture messages;
    QCOMPARE(c->write(frame.constData(), frame.size()), -1);
    QCOMPARE(log->take(), QStringList{QStringLiteral("dev1: cannot write to %1: channel not open").arg(c->description())});
    QCOMPARE(messages.messages(), QStringList());
}

void TestIpConnection::udpPeerPortClosed()
{
    quint16 port = 0;
    {
        QUdpSocket gone;
        QVERIFY(gone.bind(QHostAddress(QHostAddress::LocalHost), 0));
        port = gone.localPort();
    }
    const QString ep = udpText(port);
    FakeOwner owner;
    Connection *c = Connection::create(ep, &owner);
    QVERIFY(c);
    QCOMPARE(c->open(), true);
    QCOMPARE(c->state(), Connection::Connected);
    owner.take();
    log->take();

    // Each datagram is taken; the port-unreachable answer it causes makes the next write fail. A
    // refusal is an event of the connection in the event log, in the system's words; nothing of it
    // reaches the diagnostic output, which would otherwise get a line per frame.
    modeltest::MessageCapture messages;
    const QByteArray frame = QByteArray::fromHex("0102");
    const QString refused = QStringLiteral("dev1: cannot write to %1: %2").arg(ep, qt_error_string(ECONNREFUSED));
    const int fd = int(qobject_cast<QAbstractSocket *>(c->device())->socketDescriptor());
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(c->write(frame.constData(), frame.size()), 2);
        // The refusal is back once the socket holds it as its pending error.
        pollfd p{fd, POLLIN, 0};
        QCOMPARE(::poll(&p, 1, 5000), 1);
        QVERIFY(p.revents & POLLERR);
        if (i == 0) {
            // It wakes the reader, which finds nothing to read.
            QTRY_VERIFY_WITH_TIMEOUT(owner.events.contains(QStringLiteral("readyRead")), 5000);
            char buf[16];
            QCOMPARE(c->read(buf, sizeof buf), 0);
        }
        QCOMPARE(c->write(frame.constData(), frame.size()), -1);
        // Only the datagram that went out is traffic.
        QCOMPARE(log->take(), QStringList({ep + " << 01 02 [2]", refused}));
    }
    QCOMPARE(messages.messages(), QStringList());
    QCOMPARE(c->state(), Connection::Connected);
}

void TestIpConnection::receiveBufferBounded()
{
    QTcpServer server;
    FakeOwner owner;
    QTcpSocket *peer = nullptr;
    Connection *c = connectTcp(owner, server, &peer);
    QVERIFY(c);
    appLog.device.mask = DeviceLogEntity::Connect;
    const qint64 limit = ClientIpConnection::maxReadBuffer;

    // The peer streams far more than any frame; the owner does not read.
    const QByteArray chunk(1 << 20, '\x33');
    for (int i = 0; i < 32; ++i)
        peer->write(chunk);
    QTRY_COMPARE_WITH_TIMEOUT(c->device()->bytesAvailable(), limit, 10000);
    QTest::qWait(150);
    QCOMPARE(c->device()->bytesAvailable(), limit);
    // The rest waits on the peer's side: flow control, not memory, holds it back.
    QVERIFY(peer->bytesToWrite() > 0);

    // Dropping the unread bytes lets the stream go on.
    c->clear();
    QCOMPARE(c->device()->bytesAvailable(), qint64(0));
    QTRY_VERIFY_WITH_TIMEOUT(c->device()->bytesAvailable() > 0, 5000);
    QVERIFY(c->device()->bytesAvailable() <= limit);
    QCOMPARE(c->state(), Connection::Connected);
}

void TestIpConnection::destroyWhileConnected()
{
    QTcpServer server;
    auto owner = std::make_unique<FakeOwner>();
    QTcpSocket *peer = nullptr;
    Connection *c = connectTcp(*owner, server, &peer);
    QVERIFY(c);
    // Deleting the owner deletes the connection and its socket; nothing calls back into the owner
    // on the way (it is half destroyed by then).
    owner.reset();
    QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, 5000);
}

// A peer that stops reading: what the connection holds unsent never passes its limit; the write
// that would pass it is refused, the link is closed as failed from the event loop with one line,
// and the writes in between are refused without lines. The close concerns only the link that
// overflowed: one opened again before it runs is left alone.
void TestIpConnection::unsentBytesBounded()
{
    QTcpServer server;
    FakeOwner owner;
    QTcpSocket *peer = nullptr;
    Connection *c = connectTcp(owner, server, &peer);
    QVERIFY(c);
    const QString ep = c->description();
    const qint64 limit = c->unsentLimit();
    QCOMPARE(limit, Connection::defaultUnsentLimit);
    shrinkBuffers(c, peer);

    // Frames of a size that does not divide the limit, as many as the limit and more.
    const QByteArray frame(1000, '\x44');
    int accepted = 0;
    while (c->write(frame.constData(), frame.size()) == frame.size()) {
        QVERIFY(c->unsentBytes() <= limit);
        ++accepted;
        // The system's shrunk buffers take a few tens of KB besides.
        QVERIFY(accepted < 2 * limit / frame.size());
    }
    QVERIFY2(c->unsentBytes() + frame.size() > limit, qPrintable(QString::number(c->unsentBytes())));
    QCOMPARE(log->take().size(), accepted);
    // Refused until the close, quietly.
    QCOMPARE(c->write(frame.constData(), 10), -1);
    QCOMPARE(c->state(), Connection::Connected);
    QVERIFY(owner.events.isEmpty());
    QVERIFY(log->lines.isEmpty());

    QTRY_COMPARE_WITH_TIMEOUT(c->state(), Connection::NotConnected, 30000);
    QCOMPARE(owner.take(), QStringList({"state 4->0", "notConnected 1"}));
    QCOMPARE(log->take(), QStringList({QStringLiteral("dev1: %1 does not read, more than 1048576 bytes unsent: connection closed").arg(ep),
                                       "dev1: disconnected from " + ep}));
    QCOMPARE(c->unsentBytes(), qint64(0));
    QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, 30000);

    // Overflowed again, but opened anew before the event loop runs: the new link stays.
    c->open();
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), Connection::Connected, 30000);
    QVERIFY(server.hasPendingConnections() || server.waitForNewConnection(5000));
    peer = server.nextPendingConnection();
    shrinkBuffers(c, peer);
    while (c->write(frame.constData(), frame.size()) == frame.size()) {
    }
    c->abort();
    c->open();
    QTRY_COMPARE_WITH_TIMEOUT(c->state(), Connection::Connected, 30000);
    QTest::qWait(50);
    QCOMPARE(c->state(), Connection::Connected);
    QCOMPARE(owner.take(), QStringList({"state 0->2", "state 2->4", "state 4->0", "state 0->2", "state 2->4"}));
    QCOMPARE(c->write(frame.constData(), 10), 10);
}

int main(int argc, char *argv[])
{
#ifdef OSTRIVO_TEST_EPOLL_DISPATCHER
    // As the program runs without a display: a connected TCP socket is read and written straight
    // through its descriptor.
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
#endif
    QCoreApplication app(argc, argv);
    TestIpConnection test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ipconnection.moc"
