// The Modbus engine over a real TCP connection on loopback: against a libmodbus slave and a
// pymodbus slave for every function, exceptions, silent and slow slaves, and against a scripted
// peer for replies that no real slave sends (foreign transactions and units, malformed, truncated
// and endless replies, a peer that drops the connection).

#include "connections/clientipconnection.h"
#include "connections/socatpair.h"
#include "modbus/modbusrtu.h"
#include "modbus/modbustcp.h"
#include "modbustestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include <QTimer>
#include <QtTest>

#include <memory>

using namespace mbtest;

namespace {

// Packed bits of the slaves' pattern tables from start, count bits.
QByteArray patternBits(bool coils, int start, int count)
{
    QByteArray out((count - 1) / 8 + 1, '\0');
    for (int i = 0; i < count; ++i) {
        const int a = start + i;
        const bool on = coils ? a % 3 == 0 : a % 2 == 1;
        if (on)
            out[i / 8] = char(out[i / 8] | (1 << (i % 8)));
    }
    return out;
}

QByteArray patternRegisters(bool holding, int start, int count)
{
    QList<int> v;
    for (int i = 0; i < count; ++i)
        v << ((holding ? 0 : 0x8000) + start + i) % 65536;
    return registers(v);
}

quint16 transactionOf(const QByteArray &frame)
{
    return quint16((quint8(frame[0]) << 8) | quint8(frame[1]));
}

// A reply frame to a request frame, with the given pdu after the unit id.
QByteArray replyTo(const QByteArray &request, const QByteArray &pdu, int transactionDelta = 0, int unitDelta = 0)
{
    return tcpFrame(quint16(transactionOf(request) + transactionDelta), quint8(quint8(request[6]) + unitDelta), pdu);
}

// A real TCP connection with an engine and a recorder.
struct TcpRig
{
    bool open(quint16 port, int timeout = 250, int attempts = 2)
    {
        connection = Connection::create(QStringLiteral("tcp://127.0.0.1:%1").arg(port), &iface);
        if (!connection)
            return false;
        connection->setTimeout(3000);
        engine = new ModbusTcp(connection, &iface);
        iface.attach(engine, attempts, timeout);
        connection->open();
        return QTest::qWaitFor([this] { return connection->state() == Connection::Connected; }, 10000);
    }

    bool waitReports(int n, int ms = 15000)
    {
        return QTest::qWaitFor([this, n] { return iface.reports.size() >= n; }, ms);
    }

    // Starts a request of function fc and waits for its report.
    bool run(int fc, int start, int count, const QByteArray &data = QByteArray())
    {
        const int before = iface.reports.size();
        return startRequest(engine, fc, start, count, data) && waitReports(before + 1);
    }

    const Report &last() const { return iface.reports.last(); }

    RecordingInterface iface;
    Connection *connection = nullptr;
    ModbusTcp *engine = nullptr;
};

} // namespace

class TestModbusEngine : public TestCase
{
    Q_OBJECT

private slots:
    void initTestCase();

    void reads_data();
    void reads();
    void writeAndReadBack_data();
    void writeAndReadBack();
    void identify_data();
    void identify();
    void exceptionReplies_data();
    void exceptionReplies();
    void silentSlave();
    void slowSlave();
    void lateRepliesNeverReachTheNextRequest();
    void slaveThatStopsAnswering();

    void transactionIdsOnRepeats();
    void scriptedReplies_data();
    void scriptedReplies();
    void foreignFramesWithoutEnd();
    void garbageWithoutEnd();
    void peerDropsConnection();
    void defaultPort();
    void responseTimeCountsFromTheRequestLeaving();
    void aHeldRequestEndsAtItsDeadline_data();
    void aHeldRequestEndsAtItsDeadline();
    void repliesWhileTheRequestIsHeldAreStale_data();
    void repliesWhileTheRequestIsHeldAreStale();

private:
    void startPeers();

    std::unique_ptr<TestEnvironment> env;
    PeerProcess libmodbus;
    PeerProcess pymodbus;
};

void TestModbusEngine::initTestCase()
{
    TestCase::initTestCase();
    env = std::make_unique<TestEnvironment>();
    QVERIFY(libmodbus.start(peerSlaveProgram(), {QStringLiteral("--tcp")}));
    QVERIFY(pymodbus.start(QStringLiteral("/usr/bin/python3"), {peersDir() + QStringLiteral("/pymodbus_slave.py")}));
}

// ---------------------------------------------------------------------------------------------
// Real slaves

void TestModbusEngine::reads_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("fc");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("count");

    for (const char *peer : {"libmodbus", "pymodbus"}) {
        const QString p = QString::fromLatin1(peer);
        QTest::addRow("%s coils across bytes", peer) << p << 1 << 5 << 19;
        QTest::addRow("%s one coil", peer) << p << 1 << 9 << 1;
        QTest::addRow("%s 2000 coils", peer) << p << 1 << 0 << 2000;
        QTest::addRow("%s discretes", peer) << p << 2 << 3 << 10;
        QTest::addRow("%s 8 discretes", peer) << p << 2 << 8 << 8;
        QTest::addRow("%s holding", peer) << p << 3 << 100 << 3;
        QTest::addRow("%s 125 holding", peer) << p << 3 << 300 << 125;
        QTest::addRow("%s input", peer) << p << 4 << 7 << 2;
        QTest::addRow("%s 125 input", peer) << p << 4 << 1000 << 125;
    }
}

void TestModbusEngine::reads()
{
    QFETCH(QString, peer);
    QFETCH(int, fc);
    QFETCH(int, start);
    QFETCH(int, count);

    TcpRig rig;
    QVERIFY(rig.open(peer == QLatin1String("libmodbus") ? libmodbus.port : pymodbus.port, 2000));
    QVERIFY(rig.run(fc, start, count));
    QCOMPARE(resultName(rig.last().result), "Ok");
    QCOMPARE(rig.last().start, start);
    QCOMPARE(rig.last().count, count);
    const QByteArray expected = fc <= 2 ? patternBits(fc == 1, start, count) : patternRegisters(fc == 3, start, count);
    QCOMPARE(rig.last().data.toHex(), expected.toHex());
    QVERIFY(rig.iface.protocolErrors.isEmpty());
}

void TestModbusEngine::writeAndReadBack_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("fc");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("data");

    QByteArray manyCoils(246, '\0');
    for (int i = 0; i < manyCoils.size(); ++i)
        manyCoils[i] = char(i * 37);
    QList<int> manyRegisters;
    for (int i = 0; i < 123; ++i)
        manyRegisters << (i * 1021) % 65536;

    int area = 5000;
    for (const char *peer : {"libmodbus", "pymodbus"}) {
        const QString p = QString::fromLatin1(peer);
        QTest::addRow("%s 11 coils", peer) << p << 15 << area << 11 << hex("A5 03");
        QTest::addRow("%s 1 coil", peer) << p << 15 << area + 20 << 1 << hex("01");
        QTest::addRow("%s 1968 coils", peer) << p << 15 << area + 100 << 1968 << manyCoils;
        QTest::addRow("%s multi-register value", peer) << p << 16 << area << 4
                                                       << registers({0x0123, 0x4567, 0x89AB, 0xCDEF});
        QTest::addRow("%s 123 registers", peer) << p << 16 << area + 200 << 123 << registers(manyRegisters);
        area += 2500;
    }
}

void TestModbusEngine::writeAndReadBack()
{
    QFETCH(QString, peer);
    QFETCH(int, fc);
    QFETCH(int, start);
    QFETCH(int, count);
    QFETCH(QByteArray, data);

    TcpRig rig;
    QVERIFY(rig.open(peer == QLatin1String("libmodbus") ? libmodbus.port : pymodbus.port, 2000));
    QVERIFY(rig.run(fc, start, count, data));
    QCOMPARE(resultName(rig.last().result), "Ok");
    QCOMPARE(rig.last().what, QString(fc == 15 ? "coils" : "writeRegisters"));
    QCOMPARE(rig.last().start, start);
    QCOMPARE(rig.last().count, count);

    QVERIFY(rig.run(fc == 15 ? 1 : 3, start, count));
    QCOMPARE(resultName(rig.last().result), "Ok");
    if (fc == 15) {
        // Bits past the count in the last byte are not part of the write.
        QByteArray expected = data;
        if (count % 8)
            expected[expected.size() - 1] = char(expected.back() & ((1 << (count % 8)) - 1));
        QCOMPARE(rig.last().data.toHex(), expected.toHex());
    } else {
        QCOMPARE(toList(rig.last().data), toList(data));
    }
}

void TestModbusEngine::identify_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QByteArray>("contains");
    QTest::newRow("libmodbus") << "libmodbus" << QByteArray("LMB");
    QTest::newRow("pymodbus") << "pymodbus" << QByteArray("Pymodbus");
}

void TestModbusEngine::identify()
{
    QFETCH(QString, peer);
    QFETCH(QByteArray, contains);
    TcpRig rig;
    QVERIFY(rig.open(peer == QLatin1String("libmodbus") ? libmodbus.port : pymodbus.port, 2000));
    QVERIFY(rig.run(17, 0, 0));
    QCOMPARE(resultName(rig.last().result), "Ok");
    QCOMPARE(rig.last().what, QStringLiteral("identify"));
    QVERIFY2(rig.last().data.contains(contains), rig.last().data.toHex().constData());
}

void TestModbusEngine::exceptionReplies_data()
{
    QTest::addColumn<QString>("peer"); // "pymodbus", or the arguments of a libmodbus slave
    QTest::addColumn<int>("fc");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("exception");

    QTest::newRow("libmodbus, address beyond table") << "--size 100" << 3 << 200 << 2 << 2;
    QTest::newRow("libmodbus, coils beyond table") << "--size 100" << 1 << 90 << 20 << 2;
    QTest::newRow("libmodbus, device busy") << "--exception 6" << 4 << 0 << 1 << 6;
    QTest::newRow("libmodbus, on writes only") << "--exception 4 --exception-function 16" << 16 << 0 << 1 << 4;
    QTest::newRow("libmodbus, identify refused") << "--exception 1" << 17 << 0 << 0 << 1;
    QTest::newRow("pymodbus, address beyond table") << "pymodbus" << 3 << 9999 << 5 << 2;
}

void TestModbusEngine::exceptionReplies()
{
    QFETCH(QString, peer);
    QFETCH(int, fc);
    QFETCH(int, start);
    QFETCH(int, count);
    QFETCH(int, exception);

    PeerProcess own;
    quint16 port = pymodbus.port;
    if (peer != QLatin1String("pymodbus")) {
        QVERIFY(own.start(peerSlaveProgram(), QStringList{QStringLiteral("--tcp")} + peer.split(QLatin1Char(' '))));
        port = own.port;
    }
    TcpRig rig;
    QVERIFY(rig.open(port, 2000, 2));
    QVERIFY(rig.run(fc, start, count, registers({1, 2})));
    // The slave answered: the request failed, but this is no missing answer. It was tried twice.
    QCOMPARE(resultName(rig.last().result), "BadReply");
    QVERIFY(rig.last().data.isEmpty());
    QCOMPARE(rig.iface.exceptions, (QList<int>{exception, exception}));
    QVERIFY(rig.iface.protocolErrors.isEmpty());
    QVERIFY(!rig.engine->isPending());
}

void TestModbusEngine::silentSlave()
{
    PeerProcess silent;
    QVERIFY(silent.start(peerSlaveProgram(), {QStringLiteral("--silent")}));
    TcpRig rig;
    QVERIFY(rig.open(silent.port, 150, 3));
    QElapsedTimer t;
    t.start();
    QVERIFY(rig.run(3, 0, 2));
    QCOMPARE(resultName(rig.last().result), "NoReply");
    QCOMPARE(rig.iface.protocolErrors, (QList<int>{1, 1, 1}));
    QVERIFY2(t.elapsed() >= 3 * 150 - 10, qPrintable(QString::number(t.elapsed())));
    // Nothing follows the report (a repeat would come within the 150 ms time-out).
    QTest::qWait(200);
    QCOMPARE(rig.iface.reports.size(), 1);
}

void TestModbusEngine::slowSlave()
{
    PeerProcess slow;
    QVERIFY(slow.start(peerSlaveProgram(), {QStringLiteral("--delay"), QStringLiteral("120")}));
    TcpRig rig;
    QVERIFY(rig.open(slow.port, 300, 1));
    QVERIFY(rig.run(3, 40, 2));
    QCOMPARE(resultName(rig.last().result), "Ok");
    QCOMPARE(toList(rig.last().data), (QList<int>{40, 41}));
    QVERIFY(rig.last().atMs >= 100);
}

void TestModbusEngine::lateRepliesNeverReachTheNextRequest()
{
    // The slave takes 250 ms per reply; the engine waits 100 ms per attempt. Both attempts time
    // out, their replies come late and are dropped; a later request with more patience gets its
    // own data, not a late reply's.
    PeerProcess slow;
    QVERIFY(slow.start(peerSlaveProgram(), {QStringLiteral("--delay"), QStringLiteral("250")}));
    TcpRig rig;
    QVERIFY(rig.open(slow.port, 100, 2));
    QVERIFY(rig.run(3, 10, 1));
    QCOMPARE(resultName(rig.last().result), "NoReply");
    QVERIFY(rig.last().data.isEmpty());

    rig.engine->setTimeout(3000);
    rig.engine->setAttempts(1);
    QVERIFY(rig.run(3, 50, 1));
    QCOMPARE(resultName(rig.last().result), "Ok");
    QCOMPARE(toList(rig.last().data), QList<int>{50});
    QCOMPARE(rig.iface.reports.size(), 2);
    QCOMPARE(rig.iface.protocolErrors, (QList<int>{1, 1}));
}

void TestModbusEngine::slaveThatStopsAnswering()
{
    PeerProcess peer;
    QVERIFY(peer.start(peerSlaveProgram(), {QStringLiteral("--answer"), QStringLiteral("2")}));
    TcpRig rig;
    QVERIFY(rig.open(peer.port, 150, 2));
    QVERIFY(rig.run(4, 0, 1));
    QVERIFY(rig.run(2, 0, 9));
    QVERIFY(rig.run(3, 0, 1));
    QCOMPARE(resultName(rig.iface.reports[0].result), "Ok");
    QCOMPARE(resultName(rig.iface.reports[1].result), "Ok");
    QCOMPARE(resultName(rig.iface.reports[2].result), "NoReply");
}

// ---------------------------------------------------------------------------------------------
// Scripted peer

void TestModbusEngine::transactionIdsOnRepeats()
{
    ScriptedTcpPeer peer;
    QVERIFY(peer.listen());
    TcpRig rig;
    QVERIFY(rig.open(peer.port(), 100, 3));
    QVERIFY(rig.run(3, 0, 2));
    QCOMPARE(peer.requests.size(), 3);
    QCOMPARE(peer.requests[0].toHex(' '), hex("00 01 00 00 00 06 01 03 00 00 00 02").toHex(' '));
    QCOMPARE(peer.requests[1].toHex(' '), hex("00 02 00 00 00 06 01 03 00 00 00 02").toHex(' '));
    QCOMPARE(peer.requests[2].toHex(' '), hex("00 03 00 00 00 06 01 03 00 00 00 02").toHex(' '));
}

void TestModbusEngine::scriptedReplies_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QList<int>>("errors");
    QTest::addColumn<QList<int>>("exceptions");

    const QList<int> none;
    QTest::newRow("answer") << "answer" << int(Modbus::Ok) << 1 << none << none;
    QTest::newRow("foreign transaction, then answer") << "foreign+answer" << int(Modbus::Ok) << 1 << none << none;
    QTest::newRow("other unit, then answer") << "unit+answer" << int(Modbus::Ok) << 1 << none << none;
    QTest::newRow("foreign exception, then answer") << "foreignexception+answer" << int(Modbus::Ok) << 1 << none
                                                    << none;
    QTest::newRow("previous attempt's reply, then answer") << "late" << int(Modbus::Ok) << 2 << QList<int>{1} << none;
    QTest::newRow("foreign transactions only") << "foreign" << int(Modbus::NoReply) << 2 << QList<int>{1, 1} << none;
    QTest::newRow("other unit only") << "unit" << int(Modbus::NoReply) << 2 << QList<int>{1, 1} << none;
    QTest::newRow("truncated") << "truncated" << int(Modbus::BadReply) << 2 << QList<int>{1, 1} << none;
    QTest::newRow("length beyond any frame") << "oversized" << int(Modbus::BadReply) << 2 << QList<int>{3, 3} << none;
    QTest::newRow("byte count disagrees") << "bytecount" << int(Modbus::BadReply) << 2 << QList<int>{3, 3} << none;
    QTest::newRow("exception") << "exception" << int(Modbus::BadReply) << 2 << none << QList<int>{3, 3};
    QTest::newRow("exception, then answer") << "exception-once" << int(Modbus::Ok) << 2 << none << QList<int>{3};
    QTest::newRow("answer split in pieces") << "pieces" << int(Modbus::Ok) << 1 << none << none;
}

void TestModbusEngine::scriptedReplies()
{
    QFETCH(QString, script);
    QFETCH(int, result);
    QFETCH(int, requests);
    QFETCH(QList<int>, errors);
    QFETCH(QList<int>, exceptions);

    const QByteArray good = hex("03 04 00 07 00 08");
    ScriptedTcpPeer peer;
    peer.script = [&](const QByteArray &req, QTcpSocket *s, int index) {
        if (script == QLatin1String("answer")) {
            s->write(replyTo(req, good));
        } else if (script == QLatin1String("foreign+answer")) {
            s->write(replyTo(req, hex("03 04 00 63 00 63"), 7) + replyTo(req, good));
        } else if (script == QLatin1String("unit+answer")) {
            s->write(replyTo(req, hex("03 04 00 63 00 63"), 0, 1) + replyTo(req, good));
        } else if (script == QLatin1String("foreignexception+answer")) {
            s->write(replyTo(req, hex("83 02"), -1));
            s->flush();
            QTimer::singleShot(20, s, [s, req, good] { s->write(replyTo(req, good)); });
        } else if (script == QLatin1String("late")) {
            // The first request is answered only together with the second.
            if (index == 1)
                s->write(replyTo(peer.requests[0], hex("03 04 00 63 00 63")) + replyTo(req, good));
        } else if (script == QLatin1String("foreign")) {
            s->write(replyTo(req, good, 100));
        } else if (script == QLatin1String("unit")) {
            s->write(replyTo(req, good, 0, 5));
        } else if (script == QLatin1String("truncated")) {
            s->write(replyTo(req, good).left(10));
        } else if (script == QLatin1String("oversized")) {
            QByteArray f = replyTo(req, good);
            f[4] = '\x01';
            f[5] = '\x2C';
            s->write(f);
        } else if (script == QLatin1String("bytecount")) {
            s->write(replyTo(req, hex("03 03 00 07 00 08")));
        } else if (script == QLatin1String("exception")) {
            s->write(replyTo(req, hex("83 03")));
        } else if (script == QLatin1String("exception-once")) {
            s->write(replyTo(req, index == 0 ? hex("83 03") : good));
        } else if (script == QLatin1String("pieces")) {
            const QByteArray f = replyTo(req, good);
            s->write(f.left(3));
            s->flush();
            QTimer::singleShot(20, s, [s, f] { s->write(f.mid(3, 5)); s->flush(); });
            QTimer::singleShot(40, s, [s, f] { s->write(f.mid(8)); });
        }
    };
    QVERIFY(peer.listen());

    // A short time-out where every attempt of a case expires (error 1: no answer); room for the
    // answer where one follows an expired attempt; else one that a reply never meets, however
    // slowly the machine runs.
    const int timeout = errors.count(1) == requests ? 150 : errors.contains(1) ? 1000 : 10000;
    TcpRig rig;
    QVERIFY(rig.open(peer.port(), timeout, 2));
    QVERIFY(rig.run(3, 0, 2));
    QCOMPARE(resultName(rig.last().result), resultName(Modbus::Result(result)));
    if (result == Modbus::Ok)
        QCOMPARE(toList(rig.last().data), (QList<int>{7, 8}));
    else
        QVERIFY(rig.last().data.isEmpty());
    QCOMPARE(peer.requests.size(), requests);
    QCOMPARE(rig.iface.protocolErrors, errors);
    QCOMPARE(rig.iface.exceptions, exceptions);
    QTest::qWait(200);
    QCOMPARE(rig.iface.reports.size(), 1);
}

void TestModbusEngine::foreignFramesWithoutEnd()
{
    // A peer that keeps sending well-formed frames of other transactions cannot hold an attempt
    // beyond its response time-out.
    ScriptedTcpPeer peer;
    QTimer flood;
    peer.script = [&](const QByteArray &req, QTcpSocket *s, int) {
        QObject::disconnect(&flood, nullptr, nullptr, nullptr);
        QObject::connect(&flood, &QTimer::timeout, s, [s, req] {
            s->write(replyTo(req, hex("03 04 00 01 00 02"), 1000));
        });
        flood.start(5);
    };
    QVERIFY(peer.listen());
    TcpRig rig;
    QVERIFY(rig.open(peer.port(), 150, 2));
    QElapsedTimer t;
    t.start();
    QVERIFY(rig.run(3, 0, 2));
    flood.stop();
    QCOMPARE(resultName(rig.last().result), "NoReply");
    QCOMPARE(peer.requests.size(), 2);
    QVERIFY2(t.elapsed() < 2 * 150 + 500, qPrintable(QString::number(t.elapsed())));
}

void TestModbusEngine::garbageWithoutEnd()
{
    // A peer that streams bytes of no frame ends each attempt at once as a format error.
    ScriptedTcpPeer peer;
    peer.script = [&](const QByteArray &, QTcpSocket *s, int) { s->write(QByteArray(20000, '\xFF')); };
    QVERIFY(peer.listen());
    TcpRig rig;
    QVERIFY(rig.open(peer.port(), 5000, 2));
    QElapsedTimer t;
    t.start();
    QVERIFY(rig.run(3, 0, 2));
    QCOMPARE(resultName(rig.last().result), "BadReply");
    QCOMPARE(rig.iface.protocolErrors, (QList<int>{3, 3}));
    QVERIFY2(t.elapsed() < 3000, qPrintable(QString::number(t.elapsed())));
}

void TestModbusEngine::peerDropsConnection()
{
    ScriptedTcpPeer peer;
    peer.script = [&](const QByteArray &, QTcpSocket *s, int) { s->disconnectFromHost(); };
    QVERIFY(peer.listen());
    TcpRig rig;
    QVERIFY(rig.open(peer.port(), 150, 3));
    QElapsedTimer t;
    t.start();
    QVERIFY(rig.run(3, 0, 2));
    // The lost connection ends the request as not answered, without waiting for all attempts.
    QCOMPARE(resultName(rig.last().result), "NoReply");
    QCOMPARE(peer.requests.size(), 1);
    QVERIFY2(t.elapsed() < 3 * 150, qPrintable(QString::number(t.elapsed())));
    QVERIFY(!rig.engine->isPending());
    // A closed connection refuses new requests.
    QTRY_VERIFY_WITH_TIMEOUT(rig.connection->state() == Connection::NotConnected, 5000);
    QVERIFY(!rig.engine->readRegisters(true, 0, 1));
    QVERIFY(!rig.engine->isPending());
}

void TestModbusEngine::defaultPort()
{
    RecordingInterface iface;
    Connection *c = Connection::create(QStringLiteral("tcp://127.0.0.1"), &iface);
    QVERIFY(c);
    auto *ip = dynamic_cast<IpConnection *>(c);
    QVERIFY(ip);
    QCOMPARE(int(ip->port()), 0);
    ModbusTcp engine(c, nullptr);
    QCOMPARE(int(ip->port()), 502);

    auto *withPort = new TcpIpConnection(QStringLiteral("127.0.0.1"), 1502, &iface);
    ModbusTcp other(withPort, nullptr);
    QCOMPARE(int(withPort->port()), 1502);
}

void TestModbusEngine::responseTimeCountsFromTheRequestLeaving()
{
    // A request that waits for a silence of the serial line still gets its whole response time
    // once it has left: the wait is not taken from it.
    SocatPair line(env->path(QStringLiteral("serial")), env->path(), SocatPair::randomPortNumber());
    QVERIFY(line.start());
    PeerProcess slave;
    QVERIFY(slave.start(QStringLiteral("/usr/bin/python3"),
                        {peersDir() + QStringLiteral("/rtu_line_stamper.py"), line.peerPath(),
                         QStringLiteral("115200"), QStringLiteral("1")}));
    {
        RecordingInterface iface;
        Connection *connection = Connection::create(line.portName(), &iface);
        QVERIFY(connection);
        auto *engine = new ModbusRtu(connection, &iface);
        iface.attach(engine, 1, 150);
        QVERIFY(connection->open());
        QVERIFY(connection->acquire());
        iface.clock.start();
        connection->keepSilent(300);
        QVERIFY(engine->readRegisters(true, 10, 2));
        QVERIFY(QTest::qWaitFor([&] { return !iface.reports.isEmpty(); }, 5000));
        QCOMPARE(iface.reports.size(), 1);
        QCOMPARE(resultName(iface.reports.first().result), "Ok");
        QCOMPARE(toList(iface.reports.first().data), QList<int>({110, 111}));
        QVERIFY(iface.reports.first().atMs >= 300);
        QVERIFY(iface.protocolErrors.isEmpty());
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestModbusEngine::aHeldRequestEndsAtItsDeadline_data()
{
    QTest::addColumn<int>("byteEveryMs");
    QTest::addColumn<int>("attempts");
    // The byte the line carries while a sending is held.
    QTest::addColumn<QByteArray>("babble");
    // The first sending leaves at once; only the repetitions are held, and what comes while they
    // are may be a late reply to it.
    QTest::addColumn<bool>("firstLeaves");
    // With the first byte to the last sending, the line lets that sending go, and its report lags:
    // the timer that runs then and the leaving come in one pass of the event loop.
    QTest::addColumn<bool>("letGo");
    QTest::addColumn<QString>("result");
    // One byte every 30 ms against the response time-out of 100 ms: the line never falls silent
    // for long, and before the deadline stood, every byte put the request off again.
    QTest::newRow("babble, 3 attempts") << 30 << 3 << hex("ff") << false << false << "NoReply";
    QTest::newRow("babble, 1 attempt") << 30 << 1 << hex("ff") << false << false << "NoReply";
    // Nothing arrives, but the line never lets the frame go.
    QTest::newRow("held without bytes") << 0 << 2 << hex("ff") << false << false << "NoReply";
    // Function code 0 tells no length: a late reply to the first sending that never ends, each
    // byte of which started the frame time-out afresh past the repetition's deadline.
    QTest::newRow("repetitions held, a reply without end") << 30 << 3 << hex("00") << true << false << "BadReply";
    // The frame time-out of that reply's part fires as the repetition leaves: its response time
    // must still run, however the part ends.
    QTest::newRow("repetition leaves as a reply's part times out") << 30 << 2 << hex("00") << true << true << "BadReply";
}

// A request that the line holds for its silence has the time-out and the predicted wait from its
// writing, and no more: each sending not left by then is withdrawn unsent, with its line, and
// counts as unanswered (repeated, and after the last attempt reported as not answered, or as
// badly answered when part of a late reply to an earlier sending is held); the stale bytes of
// each hold are told once.
void TestModbusEngine::aHeldRequestEndsAtItsDeadline()
{
    QFETCH(int, byteEveryMs);
    QFETCH(int, attempts);
    QFETCH(QByteArray, babble);
    QFETCH(bool, firstLeaves);
    QFETCH(bool, letGo);
    QFETCH(QString, result);
    LogLines log;
    ScriptRig rig(false, attempts, 100);
    rig.connection->holding = !firstLeaves;
    rig.connection->delay = 20;
    rig.iface.clock.start();
    QVERIFY(rig.start(3, 10, 2));
    const QByteArray request = rig.connection->takeWritten();
    rig.connection->holding = true;
    QTimer babbler;
    int fed = 0;
    QObject::connect(&babbler, &QTimer::timeout, [&] {
        // Counted while a sending is held; after the report nothing is.
        if (!rig.connection->holdsUnsent())
            return;
        rig.connection->feed(babble);
        ++fed;
        if (letGo)
            rig.connection->holding = false;
    });
    if (byteEveryMs > 0)
        babbler.start(byteEveryMs);
    QList<qint64> sendings;
    QByteArray sent;
    QVERIFY(QTest::qWaitFor([&] {
        const QByteArray more = rig.connection->takeWritten();
        if (!more.isEmpty())
            sendings << rig.iface.clock.elapsed();
        sent += more;
        return !rig.iface.reports.isEmpty();
    }, 5000));
    babbler.stop();
    // The repetitions, each at the deadline of the sending before it (100 ms and the 20 ms
    // predicted), and the report at the last one's.
    QCOMPARE(sent.toHex(' '), request.repeated(attempts - 1).toHex(' '));
    for (int i = 0; i < sendings.size(); ++i)
        QVERIFY2(sendings.at(i) >= 120 * (i + 1) - 5, qPrintable(QString::number(sendings.at(i))));
    const Report &report = rig.iface.reports.first();
    QCOMPARE(resultName(report.result), qPrintable(result));
    if (!letGo)
        QVERIFY2(report.atMs >= 120 * attempts - 5 && report.atMs < 120 * attempts + 400, qPrintable(QString::number(report.atMs)));
    QCOMPARE(rig.iface.protocolErrors, QList<int>(QVector<int>(attempts, 1).toList()));
    QVERIFY(!rig.engine->isPending());
    // Every held sending withdrawn at its deadline, none sent late.
    const int held = attempts - (firstLeaves ? 1 : 0);
    QStringList deadlines;
    for (int i = 0; i < held - (letGo ? 1 : 0); ++i)
        deadlines << QStringLiteral("the line was not silent before the request's time-out");
    QCOMPARE(rig.connection->withdrawn.join(QLatin1String(", ")), deadlines.join(QLatin1String(", ")));
    const QStringList lines = log.take();
    const QStringList notSent = lines.filter(QStringLiteral("not sent"));
    QCOMPARE(notSent.size(), deadlines.size());
    if (!notSent.isEmpty())
        QCOMPARE(notSent.first(), QStringLiteral("dev1 << request not sent: the line was not silent before the request's time-out"));
    // One line per hold, with the bytes it dropped, whatever the number of reads. Bytes that come
    // once a sending has left may answer it: none of them is stale.
    const QStringList stale = lines.filter(QStringLiteral("stale"));
    int dropped = 0;
    for (const QString &line : stale) {
        QVERIFY2(line.startsWith(QStringLiteral("dev1 >> stale reply dropped: ff")), qPrintable(line));
        dropped += line.section(QLatin1Char('['), -1).chopped(1).toInt();
    }
    QVERIFY(stale.size() <= attempts);
    QCOMPARE(dropped, firstLeaves ? 0 : fed);
    if (byteEveryMs > 0)
        QVERIFY2(fed >= (letGo ? 1 : held), qPrintable(QString::number(fed)));
    // Quiet again: the next request is answered.
    rig.connection->holding = false;
    rig.connection->delay = 0;
    QVERIFY(rig.start(3, 10, 1));
    rig.connection->takeWritten();
    rig.connection->feed(withCrc(hex("01 03 02 00 6e")));
    QCOMPARE(rig.iface.reports.size(), 2);
    QCOMPARE(resultName(rig.iface.reports.last().result), "Ok");
}

void TestModbusEngine::repliesWhileTheRequestIsHeldAreStale_data()
{
    // The device is stopped while the request is held (the request is dropped without a report):
    // the hold ends with it, and nothing of it is told beside a later request.
    QTest::addColumn<bool>("stopped");
    QTest::newRow("the request leaves") << false;
    QTest::newRow("the device stops") << true;
}

// A reply that comes while the request is still held for the line's silence answers an earlier
// one (a slave or an echo that sends it twice): it is dropped, with one line for the hold that
// shows its first bytes and counts all; the request's own reply, once it has left, is taken.
void TestModbusEngine::repliesWhileTheRequestIsHeldAreStale()
{
    QFETCH(bool, stopped);
    LogLines log;
    ScriptRig rig(false, 2, 2000);
    rig.connection->holding = true;
    QVERIFY(rig.start(3, 10, 2));
    QCOMPARE(rig.connection->takeWritten().toHex(' '), withCrc(hex("01 03 00 0a 00 02")).toHex(' '));
    // Two copies of an earlier reply, the second in two reads.
    const QByteArray copy = withCrc(hex("01 03 04 00 01 00 02"));
    rig.connection->feed(copy);
    rig.connection->feed(copy.left(4));
    rig.connection->feed(copy.mid(4));
    QVERIFY(rig.engine->isPending());
    QVERIFY(rig.iface.reports.isEmpty());
    QVERIFY(rig.iface.protocolErrors.isEmpty());
    // Nothing is told while the hold lasts.
    QCOMPARE(log.take().filter(QStringLiteral("stale")), QStringList());
    const QStringList staleLine{QStringLiteral("dev1 >> stale reply dropped: %1 ... [%2]")
                                    .arg(QString::fromLatin1((copy + copy).left(16).toHex(' ')))
                                    .arg(2 * copy.size())};
    if (stopped) {
        // The hold's line, and the request withdrawn unsent, go with the request.
        rig.engine->clearRequest();
        const QStringList lines = log.take();
        QCOMPARE(lines.filter(QStringLiteral("stale")), staleLine);
        QCOMPARE(lines.filter(QStringLiteral("not sent")),
                 QStringList{QStringLiteral("dev1 << request not sent: the request was given up")});
        QCOMPARE(rig.connection->withdrawn, QStringList{QStringLiteral("the request was given up")});
        // Started again, on a quiet line.
        rig.connection->holding = false;
        QVERIFY(rig.start(3, 10, 2));
        rig.connection->takeWritten();
        QVERIFY(rig.iface.reports.isEmpty());
    } else {
        // The request leaves: the hold's line, and the reply it gets is its own.
        rig.connection->holding = false;
        QVERIFY(rig.engine->recordSendingLeft());
        QCOMPARE(log.take().filter(QStringLiteral("stale")), staleLine);
        QVERIFY(rig.connection->withdrawn.isEmpty());
    }
    rig.connection->feed(withCrc(hex("01 03 04 00 6e 00 6f")));
    QCOMPARE(rig.iface.reports.size(), 1);
    QCOMPARE(resultName(rig.iface.reports.first().result), "Ok");
    QCOMPARE(toList(rig.iface.reports.first().data), QList<int>({110, 111}));
    QCOMPARE(log.take().filter(QStringLiteral("stale")), QStringList());
}

QTEST_GUILESS_MAIN(TestModbusEngine)
#include "tst_modbusengine.moc"
