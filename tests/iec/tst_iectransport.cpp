// The IEC 104 transport layer over a scripted channel: the k limit, sequence numbers modulo 32768,
// held bytes after a link failure, the S- and U-frames it answers with; no socket is involved.

#include "connections/connection.h"
#include "iec/apdu.h"
#include "iec/applayer.h"
#include "iec/iec60870logentity.h"
#include "iec/transportlayer.h"
#include "iectestsupport.h"
#include "scriptconnection.h"
#include "log/applog.h"
#include "testcase.h"
#include "testsupport.h"

#include <QtTest>

#include <memory>

using namespace iec60870_5_10x;
using iectest::hex;

namespace {

QByteArray iFrame(quint16 ns, quint16 nr, const QByteArray &asdu)
{
    QByteArray f;
    f.append(char(0x68)).append(char(asdu.size() + 4));
    f.append(char((ns << 1) & 0xFF)).append(char((ns << 1) >> 8));
    f.append(char((nr << 1) & 0xFF)).append(char((nr << 1) >> 8));
    return f + asdu;
}

QByteArray sFrame(quint16 nr)
{
    QByteArray f = hex("68 04 01 00");
    f.append(char((nr << 1) & 0xFF)).append(char((nr << 1) >> 8));
    return f;
}

// The confirmation of a counter write to object 300.
const QByteArray confirmWrite = hex("34 01 0700 0100 2c0100 00000000 00");

} // namespace

class TestIecTransport : public TestCase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startsWithStartDt();
    void stopsAtKUnacknowledgedFrames();
    void sequenceNumbersWrapAt32768();
    void heldBytesGoWithTheLink();
    void oneNotificationDrainsTheChannel();
    void answersThePeersUFrames();

private:
    // STARTDT act out, STARTDT con in: the link is active.
    void activate();

    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<iectest::RecordingOwner> owner;
    std::unique_ptr<ScriptConnection> channel;
    std::unique_ptr<AppLayer> app;
    TransportLayer *transport = nullptr;
};

void TestIecTransport::initTestCase()
{
    TestCase::initTestCase();
    env = std::make_unique<TestEnvironment>();
    AppLog::iec60870.mask = 0;
}

void TestIecTransport::init()
{
    TestCase::init();
    owner = std::make_unique<iectest::RecordingOwner>();
    channel = std::make_unique<ScriptConnection>();
    app = std::make_unique<AppLayer>(channel.get(), owner.get(), nullptr);
    app->setSettings(AppLayerSettings::defaults104());
    app->setCommonAddress(1);
    transport = static_cast<TransportLayer *>(app->lowLayer());
}

void TestIecTransport::cleanup()
{
    app.reset();
    channel.reset();
    owner.reset();
    TestCase::cleanup();
}

void TestIecTransport::activate()
{
    app->start();
    transport->tick();
    QCOMPARE(channel->takeSent(), QList<QByteArray>{hex("68 04 07 00 00 00")});
    channel->feed(hex("68 04 0b 00 00 00"));
    transport->readData();
    QVERIFY(transport->isActive());
    QCOMPARE(owner->take(), QStringList{QStringLiteral("link active")});
}

void TestIecTransport::startsWithStartDt()
{
    activate();
    // Only one STARTDT act while it is pending.
    transport->start();
    transport->tick();
    transport->tick();
    QCOMPARE(channel->takeSent().size(), 1);
}

void TestIecTransport::stopsAtKUnacknowledgedFrames()
{
    TransportLayer::Settings s;
    s.k = 3;
    transport->setSettings(s);
    activate();
    for (int i = 0; i < 5; ++i)
        app->sendCounterWrite(300, quint32(i));
    int vr = 0;
    // Each write is confirmed by an I-frame that acknowledges nothing (N(R) 0).
    for (int i = 0; i < 3; ++i) {
        const QList<QByteArray> sent = channel->takeSent();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(Apdu::sendNumberOf(reinterpret_cast<const uchar *>(sent[0].constData()), 6), quint16(i));
        channel->feed(iFrame(quint16(vr++), 0, confirmWrite));
        transport->readData();
        transport->tick();
    }
    QCOMPARE(owner->take().size(), 3);
    // Three sent and unacknowledged: the fourth waits.
    QVERIFY(channel->takeSent().isEmpty());
    QVERIFY(!app->hasCommandInFlight());
    channel->feed(sFrame(2));
    transport->readData();
    transport->tick();
    const QList<QByteArray> sent = channel->takeSent();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(Apdu::sendNumberOf(reinterpret_cast<const uchar *>(sent[0].constData()), 6), quint16(3));
    // An acknowledgement beyond what was sent ends the link.
    channel->feed(sFrame(9));
    transport->readData();
    QVERIFY(!transport->isActive());
    QVERIFY(owner->take().contains(QStringLiteral("lost")));
}

void TestIecTransport::sequenceNumbersWrapAt32768()
{
    activate();
    quint16 peer = 0;
    for (int i = 0; i < 32770; ++i) {
        app->sendCounterWrite(300, quint32(i));
        const QList<QByteArray> sent = channel->takeSent();
        QCOMPARE(sent.size(), 1);
        const quint16 ns = Apdu::sendNumberOf(reinterpret_cast<const uchar *>(sent[0].constData()), 6);
        if (ns != quint16(i % 32768))
            QFAIL(qPrintable(QStringLiteral("frame %1 has N(S) %2").arg(i).arg(ns)));
        channel->feed(iFrame(peer, quint16((i + 1) % 32768), confirmWrite));
        peer = quint16((peer + 1) % 32768);
        transport->readData();
    }
    QVERIFY(transport->isActive());
    QCOMPARE(transport->sendSequence(), quint16(2));
    QCOMPARE(transport->receiveSequence(), quint16(2));
    QVERIFY(!owner->events.contains(QStringLiteral("lost")));
}

void TestIecTransport::heldBytesGoWithTheLink()
{
    activate();
    // A frame with the wrong N(S), and the start of the next one in the same read.
    channel->feed(iFrame(5, 0, confirmWrite) + iFrame(1, 0, confirmWrite).left(9));
    transport->readData();
    QVERIFY(!transport->isActive());
    QCOMPARE(transport->heldBytes(), 0);
    QCOMPARE(channel->pending(), 0);
    owner->take();
    // On the next link the stream starts clean.
    activate();
    channel->feed(iFrame(0, 0, hex("0d 01 0300 0100 e90300 00002841 00")));
    transport->readData();
    QCOMPARE(owner->take(), QStringList{QStringLiteral("value 1001=10.5")});
}

void TestIecTransport::oneNotificationDrainsTheChannel()
{
    activate();
    // Exactly one buffer's worth of whole frames (50 I-frames of 20 bytes, 4 S-frames), then more:
    // the channel will not announce the rest again.
    QByteArray bytes;
    quint16 ns = 0;
    for (; ns < 50; ++ns)
        bytes += iFrame(ns, 0, hex("0d 01 0300 0100 e90300 00002841 00"));
    for (int i = 0; i < 4; ++i)
        bytes += sFrame(0);
    QCOMPARE(bytes.size(), 1024);
    for (; ns < 60; ++ns)
        bytes += iFrame(ns, 0, hex("0d 01 0300 0100 ea0300 00002841 00"));
    channel->feed(bytes);
    transport->readData();
    QCOMPARE(channel->pending(), 0);
    QCOMPARE(owner->take().filter(QStringLiteral("value 1002")).size(), 10);
    QCOMPARE(transport->receiveSequence(), quint16(60));
}

void TestIecTransport::answersThePeersUFrames()
{
    activate();
    channel->feed(hex("68 04 43 00 00 00"));
    transport->readData();
    QCOMPARE(channel->takeSent(), QList<QByteArray>{hex("68 04 83 00 00 00")});
    // A TESTFR con nothing asked for is accepted and ignored.
    channel->feed(hex("68 04 83 00 00 00"));
    transport->readData();
    QVERIFY(transport->isActive());
    channel->feed(hex("68 04 13 00 00 00"));
    transport->readData();
    QCOMPARE(channel->takeSent(), QList<QByteArray>{hex("68 04 23 00 00 00")});
    QVERIFY(!transport->isActive());
    QCOMPARE(owner->take(), (QStringList{QStringLiteral("link inactive"), QStringLiteral("stopped")}));
}

QTEST_GUILESS_MAIN(TestIecTransport)
#include "tst_iectransport.moc"
