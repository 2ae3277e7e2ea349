// The IEC 60870-5-101 link layer over a scripted channel: frames and their check, the reset of the
// remote link, the answers it accepts and refuses, frames of other stations, repetitions and the
// silence after a late answer, FCB, and the data exchange of an active link.

#include "iectestsupport.h"
#include "scriptconnection.h"
#include "testcase.h"

#include "iec/iec60870logentity.h"
#include "iec/linklayer.h"
#include "log/applog.h"
#include "model/modeltestsupport.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

using namespace iec60870_5_10x;
using namespace iectest;

namespace {

// A link layer on a serial-kind scripted channel with the recording owner above it.
struct Stack
{
    explicit Stack(int linkAddressSize = 1, quint32 address = 5, int attempts = 1)
        : connection(0)
    {
        app = std::make_unique<AppLayer>(&connection, &owner, nullptr);
        link = static_cast<LinkLayer *>(app->lowLayer());
        LinkLayer::Settings s;
        s.linkAddressSize = quint8(linkAddressSize);
        s.updatePeriod = 1;
        link->setSettings(s);
        AppLayerSettings appSettings;
        appSettings.addressSize = 2;
        app->setSettings(appSettings);
        app->setCommonAddress(address);
        link->setTimeout(100);
        link->setAttempts(attempts);
        app->start();
    }
    QByteArray answer(const QByteArray &bytes)
    {
        connection.feed(bytes);
        link->readData();
        return connection.takeBytes();
    }
    // Resets the link with an ACK; the reset frame is dropped.
    void activate()
    {
        link->tick();
        connection.takeBytes();
        answer(hex("10 00 05 05 16"));
        owner.take();
    }
    ScriptConnection connection;
    RecordingOwner owner;
    std::unique_ptr<AppLayer> app;
    LinkLayer *link = nullptr;
};

} // namespace

class TestIecLink : public TestCase
{
    Q_OBJECT

private slots:
    void initTestCase() { TestCase::initTestCase(); AppLog::iec60870.mask = 0; }

    void resetFrame_data();
    void resetFrame();
    void variableFrameLengthUsesTheEffectiveAddressSize();
    void checkFrame_data();
    void checkFrame();
    void answersToTheReset_data();
    void answersToTheReset();
    void framesOfOtherStationsAreDropped_data();
    void framesOfOtherStationsAreDropped();
    void framesOfOtherStationsDoNotPutTheTimeOutOff();
    void aHeldRequestEndsAtItsDeadline_data();
    void aHeldRequestEndsAtItsDeadline();
    void noAnswerIsRepeatedThenTheLinkResetsAgain();
    void anAnswerAfterTheTimeOutKeepsTheLineSilent();
    void responseTimeCountsFromTheFramesLeaving();
    void anAnswerIsTakenOnlyOnceItsRequestLeft();
    void fcbTogglesOnlyOnFcvFramesAndRepetitionsKeepIt();
    void commandGoesOutAsUserData();
    void classPollingFollowsAcd();
    void noDataDoesNotAbortTheCommandInFlight();
    void bytesWithoutRequestAreDiscarded();
    void connectionLossResetsTheLink();
};

void TestIecLink::resetFrame_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("address");
    QTest::addColumn<QByteArray>("frame");
    QTest::newRow("size 1") << 1 << 5 << hex("10 40 05 45 16");
    QTest::newRow("size 2") << 2 << 0x0102 << hex("10 40 02 01 43 16");
    QTest::newRow("size 0 is 4") << 0 << 0x0102 << hex("10 40 02 01 00 00 43 16");
}

void TestIecLink::resetFrame()
{
    QFETCH(int, size);
    QFETCH(int, address);
    QFETCH(QByteArray, frame);
    Stack s(size, quint32(address));
    s.link->tick();
    QCOMPARE(s.connection.takeBytes().toHex(' '), frame.toHex(' '));
    QVERIFY(s.link->isBusy());
    QCOMPARE(s.link->requestFunction(), 0);
}

void TestIecLink::variableFrameLengthUsesTheEffectiveAddressSize()
{
    char out[300];
    const int n = LinkLayer::buildVariable(out, 0x53, 7, LinkLayer::addressBytes(0), "\x64\x01", 2);
    // L counts control, the four address bytes and the user data.
    QCOMPARE(QByteArray(out, n).toHex(' '), hex("68 07 07 68 53 07 00 00 00 64 01 bf 16").toHex(' '));
    LinkLayer::Frame f;
    QCOMPARE(LinkLayer::checkFrame(reinterpret_cast<const uchar *>(out), n, 4, &f), int(Protocol::FormatError)); // PRM set
    QCOMPARE(LinkLayer::completeLength(reinterpret_cast<const uchar *>(out), n, 4), n);
}

void TestIecLink::checkFrame_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("control");
    QTest::newRow("ack") << hex("10 00 05 05 16") << 0 << 0;
    QTest::newRow("single character") << hex("e5") << 0 << -1;
    QTest::newRow("user data") << hex("68 04 04 68 28 05 64 01 92 16") << 0 << 0x28;
    QTest::newRow("checksum off by one") << hex("10 00 05 06 16") << 2 << -1;
    QTest::newRow("no stop byte") << hex("10 00 05 05 17") << 3 << -1;
    QTest::newRow("prm set") << hex("10 40 05 45 16") << 3 << -1;
    QTest::newRow("second L differs") << hex("68 04 05 68 28 05 64 01 92 16") << 3 << -1;
    QTest::newRow("fourth byte") << hex("68 04 04 69 28 05 64 01 92 16") << 3 << -1;
    QTest::newRow("L too short for the address") << hex("68 00 00 68 16 16") << 3 << -1;
    QTest::newRow("unknown start") << hex("11 00 05 05 16") << 3 << -1;
}

void TestIecLink::checkFrame()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, error);
    QFETCH(int, control);
    LinkLayer::Frame f;
    QCOMPARE(LinkLayer::checkFrame(reinterpret_cast<const uchar *>(bytes.constData()), bytes.size(), 1, &f), error);
    if (error == 0)
        QCOMPARE(f.control, control);
}

void TestIecLink::answersToTheReset_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<bool>("active");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("repeated");
    QTest::newRow("ack") << hex("10 00 05 05 16") << 1 << true << 0 << 0;
    QTest::newRow("single character ack") << hex("e5") << 1 << true << 0 << 0;
    QTest::newRow("noise before the ack") << hex("ff 00 10 00 05 05 16") << 1 << true << 0 << 0;
    QTest::newRow("nack") << hex("10 01 05 06 16") << 2 << false << 0 << 1;
    QTest::newRow("checksum") << hex("10 00 05 06 16") << 3 << false << 2 << 1;
    QTest::newRow("prm") << hex("10 40 05 45 16") << 2 << false << 3 << 1;
    QTest::newRow("last attempt") << hex("10 00 05 06 16") << 1 << false << 2 << 0;
}

void TestIecLink::answersToTheReset()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, attempts);
    QFETCH(bool, active);
    QFETCH(int, error);
    QFETCH(int, repeated);
    Stack s(1, 5, attempts);
    s.link->tick();
    const QByteArray reset = s.connection.takeBytes();
    const QByteArray sent = s.answer(answer);
    QCOMPARE(s.link->isActive(), active);
    QCOMPARE(s.link->lastError().code(), error);
    // A repetition is the same frame again.
    QCOMPARE(sent.toHex(' '), reset.repeated(repeated).toHex(' '));
    QCOMPARE(s.link->isBusy(), repeated > 0);
    if (active)
        QVERIFY(s.owner.events.contains(QStringLiteral("link active")));
    if (!active && repeated == 0)
        QVERIFY(s.owner.events.contains(QStringLiteral("error %1").arg(error)));
    // An ended request hands the line back.
    QCOMPARE(s.owner.events.contains(QStringLiteral("release")), repeated == 0);
}

void TestIecLink::framesOfOtherStationsAreDropped_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Fed after the first bytes were read.
    QTest::addColumn<QByteArray>("rest");
    QTest::addColumn<QString>("dropped");
    // The own ACK comes with them: the link becomes active.
    QTest::addColumn<bool>("own");
    // The reset still waits for the line's silence: whatever comes answers an earlier request.
    QTest::addColumn<bool>("held");
    // M_SP_NA_1, cause 3, common address 6, object 100, on: user data of station 6.
    const QByteArray asdu = hex("01 01 03 06 00 64 00 01");
    char frame[64];
    const QByteArray data(frame, LinkLayer::buildVariable(frame, 0x08, 6, 1, asdu.constData(), asdu.size()));
    QTest::newRow("ACK of station 6") << hex("10 00 06 06 16") << QByteArray() << "FC(0) ACK of link address 6" << false << false;
    QTest::newRow("user data of station 6") << data << QByteArray() << "FC(8) data of link address 6" << false << false;
    QTest::newRow("station 6, then the own ACK") << hex("10 20 06 26 16 10 00 05 05 16") << QByteArray()
                                                 << "FC(0) ACK of link address 6" << true << false;
    QTest::newRow("station 6, then the own ACK in parts") << hex("10 00 06 06 16 10 00") << hex("05 05 16")
                                                          << "FC(0) ACK of link address 6" << true << false;
    QTest::newRow("own ACK before the reset left") << hex("10 00 05 05 16") << QByteArray()
                                                   << "FC(0) ACK of link address 5" << false << true;
    QTest::newRow("0xE5 before the reset left") << hex("e5") << QByteArray() << "single character E5" << false << true;
}

void TestIecLink::framesOfOtherStationsAreDropped()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, rest);
    QFETCH(QString, dropped);
    QFETCH(bool, own);
    QFETCH(bool, held);
    modeltest::LogLines log(0);
    AppLog::iec60870.mask = Iec60870LogEntity::Link;
    Stack s(1, 5, 2);
    s.link->setLogName(QStringLiteral("dev1"));
    s.connection.holding = held;
    s.link->tick();
    s.connection.takeBytes();
    log.take();
    QByteArray sent = s.answer(bytes);
    if (!rest.isEmpty())
        sent += s.answer(rest);
    // Not this station's answer: no error, no repetition; the own answer is still awaited.
    QCOMPARE(sent, QByteArray());
    QCOMPARE(s.link->lastError().code(), 0);
    QCOMPARE(s.link->isActive(), own);
    QCOMPARE(s.link->isBusy(), !own);
    QVERIFY2(s.owner.events.filter(QStringLiteral("error")).isEmpty(), qPrintable(s.owner.events.join(", ")));
    QVERIFY(!s.owner.events.contains(QStringLiteral("refused")));
    if (!own) {
        // The time-out of the request still counts: the reset is sent again after it.
        QVERIFY(waitFor([&] { return !(sent += s.connection.takeBytes()).isEmpty(); }, 5000));
        QCOMPARE(sent.toHex(' '), hex("10 40 05 45 16").toHex(' '));
        QCOMPARE(s.link->lastError().code(), 1);
    }
    AppLog::iec60870.mask = 0;
    const QStringList lines = log.take();
    // A frame of another station is told as it comes; what came while the reset was held is told
    // once, with its byte count, when the hold ended: here at the reset's deadline, which withdrew
    // it unsent.
    const QString stale = held ? QStringLiteral("dev1 --> %1 dropped as stale [%2 bytes]").arg(dropped).arg(bytes.size())
                               : QStringLiteral("dev1 --> %1 dropped as stale").arg(dropped);
    QCOMPARE(lines.filter(QStringLiteral("dropped as stale")), QStringList{stale});
    QCOMPARE(lines.filter(QStringLiteral("not sent")),
             held ? QStringList{QStringLiteral("dev1 <-- FC(0) reset channel not sent: the line was not silent before the request's time-out")}
                  : QStringList());
}

void TestIecLink::aHeldRequestEndsAtItsDeadline_data()
{
    QTest::addColumn<int>("byteEveryMs");
    QTest::addColumn<int>("attempts");
    // The byte the line carries while a sending is held.
    QTest::addColumn<QByteArray>("babble");
    // The first sending leaves at once; only the repetitions are held, and what comes while they
    // are may be a late answer to it.
    QTest::addColumn<bool>("firstLeaves");
    // With the first byte to the last sending, the line lets that sending go, and its report lags:
    // the timer that runs then and the leaving come in one pass of the event loop.
    QTest::addColumn<bool>("letGo");
    // One byte every 30 ms against the response time-out of 100 ms: the line never falls silent
    // for long, and before the deadline stood, every byte put the request off again.
    QTest::newRow("babble, 3 attempts") << 30 << 3 << hex("ff") << false << false;
    QTest::newRow("babble, 1 attempt") << 30 << 1 << hex("ff") << false << false;
    // Nothing arrives, but the line never lets the frame go.
    QTest::newRow("held without bytes") << 0 << 2 << hex("ff") << false << false;
    // 68 68 68: a variable frame of 110 bytes that never ends, each byte of which started the frame
    // gap afresh past the repetition's deadline.
    QTest::newRow("repetitions held, an answer without end") << 30 << 3 << hex("68") << true << false;
    // The frame gap of that answer's part runs out as the repetition leaves: its response time
    // must still run.
    QTest::newRow("repetition leaves as an answer's part times out") << 30 << 2 << hex("68") << true << true;
}

// A request that the line holds for its silence has the time-out and the predicted wait from its
// writing, and no more: each sending not left by then is withdrawn unsent, with its line, and
// counts as unanswered (repeated, and after the last attempt the link is given up); the stale
// bytes of each hold are told once. Once the line is quiet the station is reset and answers.
void TestIecLink::aHeldRequestEndsAtItsDeadline()
{
    QFETCH(int, byteEveryMs);
    QFETCH(int, attempts);
    QFETCH(QByteArray, babble);
    QFETCH(bool, firstLeaves);
    QFETCH(bool, letGo);
    modeltest::LogLines log(0);
    AppLog::iec60870.mask = Iec60870LogEntity::Link;
    Stack s(1, 5, attempts);
    s.link->setLogName(QStringLiteral("dev1"));
    s.activate();
    s.connection.withdrawn.clear();
    log.take();
    // Every sending is held (or every one after the first), expected for 20 ms.
    s.connection.holding = !firstLeaves;
    s.connection.delay = 20;
    QElapsedTimer since;
    since.start();
    s.link->tick();
    const QByteArray poll = s.connection.takeBytes();
    QCOMPARE(quint8(poll.at(1)) & 0x0F, 11);
    s.connection.holding = true;
    QTimer babbler;
    int fed = 0;
    QObject::connect(&babbler, &QTimer::timeout, [&] {
        // Counted while a sending is held; after the give-up nothing is.
        if (!s.connection.holdsUnsent())
            return;
        s.connection.feed(babble);
        ++fed;
        s.link->readData();
        if (letGo)
            s.connection.holding = false;
    });
    if (byteEveryMs > 0)
        babbler.start(byteEveryMs);
    QList<qint64> sendings;
    QByteArray sent;
    QVERIFY(waitFor([&] {
        const QByteArray more = s.connection.takeBytes();
        if (!more.isEmpty())
            sendings << since.elapsed();
        sent += more;
        return !s.link->isActive();
    }, 5000));
    const qint64 ended = since.elapsed();
    babbler.stop();
    AppLog::iec60870.mask = 0;
    // The repetitions, each at the deadline of the sending before it (100 ms and the 20 ms
    // predicted), and the give-up at the last one's.
    QCOMPARE(sent.toHex(' '), poll.repeated(attempts - 1).toHex(' '));
    for (int i = 0; i < sendings.size(); ++i)
        QVERIFY2(sendings.at(i) >= 120 * (i + 1) - 5, qPrintable(QString::number(sendings.at(i))));
    if (!letGo)
        QVERIFY2(ended >= 120 * attempts - 5 && ended < 120 * attempts + 400, qPrintable(QString::number(ended)));
    QCOMPARE(s.link->lastError().code(), 1);
    QCOMPARE(s.owner.take().filter(QStringLiteral("error")), QStringList{QStringLiteral("error 1")});
    QVERIFY(!s.link->isBusy());
    // Every held sending withdrawn at its deadline, none sent late.
    const int held = attempts - (firstLeaves ? 1 : 0);
    QStringList deadlines;
    for (int i = 0; i < held - (letGo ? 1 : 0); ++i)
        deadlines << QStringLiteral("the line was not silent before the request's time-out");
    QCOMPARE(s.connection.withdrawn.join(", "), deadlines.join(", "));
    const QStringList lines = log.take();
    QCOMPARE(lines.filter(QStringLiteral("not sent")).size(), deadlines.size());
    // One line per hold, with the bytes it dropped, whatever the number of reads. Bytes that come
    // once a sending has left may answer it: none of them is stale.
    const QStringList stale = lines.filter(QStringLiteral("dropped as stale"));
    int dropped = 0;
    for (const QString &line : stale) {
        QVERIFY2(line.startsWith(QStringLiteral("dev1 --> bytes of no frame dropped as stale [")), qPrintable(line));
        dropped += line.section(QLatin1Char('['), 1).section(QLatin1Char(' '), 0, 0).toInt();
    }
    QVERIFY(stale.size() <= attempts);
    QCOMPARE(dropped, firstLeaves ? 0 : fed);
    if (byteEveryMs > 0)
        QVERIFY2(fed >= (letGo ? 1 : held), qPrintable(QString::number(fed)));
    // Quiet again: the station is reset (the frame count starts again, so the request that
    // never reached it needs no FCB given back) and answers.
    s.connection.holding = false;
    s.connection.delay = 0;
    s.link->tick();
    QCOMPARE(s.connection.takeBytes().toHex(' '), hex("10 40 05 45 16").toHex(' '));
    s.answer(hex("10 00 05 05 16"));
    QVERIFY(s.link->isActive());
    s.link->tick();
    QCOMPARE(quint8(s.connection.takeBytes().at(1)), quint8(0x7B));
}

void TestIecLink::framesOfOtherStationsDoNotPutTheTimeOutOff()
{
    Stack s(1, 5, 2);
    s.link->tick();
    const QByteArray reset = s.connection.takeBytes();
    // Another station chatters faster than the response time-out (100 ms): the time-out still
    // ends the wait, counted from the sending.
    QElapsedTimer chatter;
    chatter.start();
    QByteArray sent;
    QVERIFY(waitFor([&] {
        if (chatter.elapsed() >= 30) {
            chatter.restart();
            sent += s.answer(hex("10 00 06 06 16"));
        }
        sent += s.connection.takeBytes();
        return !sent.isEmpty();
    }, 5000));
    QCOMPARE(sent.toHex(' '), reset.toHex(' '));
    QCOMPARE(s.link->lastError().code(), 1);
}

void TestIecLink::noAnswerIsRepeatedThenTheLinkResetsAgain()
{
    Stack s(1, 5, 3);
    s.activate();
    s.link->tick();
    const QByteArray poll = s.connection.takeBytes();
    QCOMPARE(poll.toHex(' '), hex("10 7b 05 80 16").toHex(' '));
    // Two repetitions after the response time, then the request is given up.
    QTRY_COMPARE_WITH_TIMEOUT(s.link->isBusy(), false, 5000);
    QCOMPARE(s.connection.takeBytes().toHex(' '), poll.repeated(2).toHex(' '));
    QCOMPARE(s.link->lastError().code(), 1);
    QVERIFY(!s.link->isActive());
    // Only the request given up is an error the owner hears of: the repetitions were not.
    QCOMPARE(s.owner.take().filter(QStringLiteral("error 1")), QStringList{QStringLiteral("error 1")});
    // The next tick resets the station again.
    s.link->tick();
    QCOMPARE(s.connection.takeBytes().toHex(' '), hex("10 40 05 45 16").toHex(' '));
}

void TestIecLink::anAnswerAfterTheTimeOutKeepsTheLineSilent()
{
    Stack s(1, 5, 3);
    s.activate();
    s.link->tick();
    const QByteArray poll = s.connection.takeBytes();
    // No answer within the response time-out (100 ms): the poll goes again, held 40 ms by the line,
    // in the place of the first sending should the line still hold that.
    s.connection.delay = 40;
    s.connection.heldDrops = 0;
    QByteArray sent;
    QVERIFY(waitFor([&] { return !(sent += s.connection.takeBytes()).isEmpty(); }, 5000));
    QCOMPARE(sent.toHex(' '), poll.toHex(' '));
    QCOMPARE(s.connection.heldDrops, 1);
    s.owner.take();
    // The answer to the first sending: the request is done, but the line is kept; the repetition,
    // should the line still hold it, does not leave after all.
    s.connection.heldDrops = 0;
    QElapsedTimer silence;
    silence.start();
    QCOMPARE(s.answer(hex("10 09 05 0e 16")), QByteArray());
    QVERIFY(s.link->isSilent());
    QCOMPARE(s.connection.heldDrops, 1);
    // The line itself is kept silent as long, for every device on it: the time the repetition
    // went after the first sending (100 ms), a response time-out (100 ms) for a station slower the
    // second time, the 40 ms the line held the repetition and a frame gap (100 ms).
    QCOMPARE(s.connection.silences.size(), 1);
    QVERIFY2(s.connection.silences.first() >= 340, qPrintable(QString::number(s.connection.silences.first())));
    QVERIFY(s.link->isBusy());
    QVERIFY(!s.owner.events.contains(QStringLiteral("release")));
    // The answer to the repetition comes, here as data in two reads: dropped, and nothing is sent
    // meanwhile; the bytes are told in one line when the silence ends.
    modeltest::LogLines log(0);
    AppLog::iec60870.mask = Iec60870LogEntity::Link;
    s.link->setLogName(QStringLiteral("dev1"));
    const QByteArray asdu = hex("01 01 03 05 00 64 00 01");
    char frame[64];
    const QByteArray copy(frame, LinkLayer::buildVariable(frame, 0x08, 5, 1, asdu.constData(), asdu.size()));
    s.connection.feed(copy.left(5));
    s.link->readData();
    s.connection.feed(copy.mid(5));
    s.link->readData();
    QCOMPARE(s.connection.pending(), 0);
    s.link->tick();
    QCOMPARE(s.connection.takeBytes(), QByteArray());
    // Then the line is handed back, that silence later.
    QVERIFY(waitFor([&] { return s.owner.events.contains(QStringLiteral("release")); }, 5000));
    QVERIFY2(silence.elapsed() >= 330, qPrintable(QString::number(silence.elapsed())));
    AppLog::iec60870.mask = 0;
    QCOMPARE(log.take().filter(QStringLiteral("silence")),
             QStringList{QStringLiteral("dev1: %1 bytes dropped in the silence after a repeated request").arg(copy.size())});
    QVERIFY(!s.link->isBusy());
    QVERIFY(s.owner.events.filter(QStringLiteral("value")).isEmpty());
    s.link->tick();
    QCOMPARE(quint8(s.connection.takeBytes().at(1)) & 0x0F, 11);
}

void TestIecLink::responseTimeCountsFromTheFramesLeaving()
{
    Stack s(1, 5, 2);
    // The reset waits 200 ms for the line's silence before it leaves; the station has its
    // response time-out (100 ms) from then on.
    s.connection.delay = 200;
    QElapsedTimer sending;
    sending.start();
    s.link->tick();
    const QByteArray reset = s.connection.takeBytes();
    s.connection.delay = 0;
    QByteArray sent;
    QVERIFY(waitFor([&] { return !(sent += s.connection.takeBytes()).isEmpty(); }, 5000));
    QVERIFY2(sending.elapsed() >= 290, qPrintable(QString::number(sending.elapsed())));
    QCOMPARE(sent.toHex(' '), reset.toHex(' '));
}

void TestIecLink::anAnswerIsTakenOnlyOnceItsRequestLeft()
{
    Stack s(1, 5, 2);
    // The line holds the reset, and expects to for 5 s.
    s.connection.holding = true;
    s.connection.delay = 5000;
    s.link->tick();
    const QByteArray reset = s.connection.takeBytes();
    QCOMPARE(s.answer(hex("10 00 05 05 16")), QByteArray());
    QVERIFY(s.link->isBusy());
    QVERIFY(!s.link->isActive());
    // It leaves sooner: the station's time-out (100 ms) counts from here, so the reset goes again
    // long before the 5 s are up.
    s.connection.holding = false;
    s.connection.delay = 0;
    s.link->recordSendingLeft();
    QByteArray sent;
    QVERIFY(waitFor([&] { return !(sent += s.connection.takeBytes()).isEmpty(); }, 3000));
    QCOMPARE(sent.toHex(' '), reset.toHex(' '));
    // The repetition left with its write: its ACK is taken.
    s.answer(hex("10 00 05 05 16"));
    QVERIFY(s.link->isActive());
}

void TestIecLink::fcbTogglesOnlyOnFcvFramesAndRepetitionsKeepIt()
{
    Stack s(1, 5, 2);
    s.activate();
    QList<int> fcbs;
    for (int i = 0; i < 3; ++i) {
        s.link->tick();
        const QByteArray sent = s.connection.takeBytes();
        QCOMPARE(quint8(sent.at(1)) & 0x5F, 0x5B);
        fcbs << ((quint8(sent.at(1)) & 0x20) ? 1 : 0);
        if (i == 1) {
            // A wrong checksum: the repetition keeps the FCB of its first sending.
            QCOMPARE(s.answer(hex("10 09 05 0f 16")), sent);
        }
        s.answer(hex("10 09 05 0e 16"));
        QVERIFY(!s.link->isBusy());
    }
    QCOMPARE(fcbs, (QList<int>{1, 0, 1}));
    // A repetition without a time-out leaves no second copy to wait for: the line is not held.
    QVERIFY(s.connection.silences.isEmpty());
    // A reset starts the count again: the first FCV frame after it has FCB set.
    s.link->start();
    s.activate();
    s.link->tick();
    QCOMPARE(quint8(s.connection.takeBytes().at(1)), quint8(0x7B));
}

void TestIecLink::commandGoesOutAsUserData()
{
    Stack s(1, 5, 1);
    s.activate();
    QVERIFY(s.app->sendInterrogation(20));
    s.link->tick();
    // C_IC_NA_1 with cause 6, common address 5 (two bytes), object 0, QOI 20: function 3, FCV, FCB.
    const QByteArray sent = s.connection.takeBytes();
    QCOMPARE(sent.toHex(' '), hex("68 0a 0a 68 73 05 64 01 06 05 00 00 00 14 fc 16").toHex(' '));
    QCOMPARE(s.answer(hex("e5")), QByteArray());
    QVERIFY(!s.link->isBusy());
    QVERIFY(s.app->hasCommandInFlight());
    QVERIFY(s.link->isFast());
}

void TestIecLink::classPollingFollowsAcd()
{
    Stack s(1, 5, 1);
    s.activate();
    s.link->tick();
    QCOMPARE(quint8(s.connection.takeBytes().at(1)) & 0x0F, 11);
    // No data, but class 1 data wait.
    s.answer(hex("10 29 05 2e 16"));
    QVERIFY(s.link->classOnePending());
    QVERIFY(s.link->isFast());
    s.link->tick();
    QCOMPARE(quint8(s.connection.takeBytes().at(1)) & 0x0F, 10);
    // User data without ACD: M_SP_NA_1, cause 3, common address 5, object 100, on.
    const QByteArray asdu = hex("01 01 03 05 00 64 00 01");
    char frame[64];
    const int n = LinkLayer::buildVariable(frame, 0x08, 5, 1, asdu.constData(), asdu.size());
    s.answer(QByteArray(frame, n));
    QVERIFY2(s.owner.events.contains(QStringLiteral("value 100=true")), qPrintable(s.owner.events.join(", ")));
    QVERIFY(!s.link->classOnePending());
    QVERIFY(s.link->isFast());
    s.link->tick();
    QCOMPARE(quint8(s.connection.takeBytes().at(1)) & 0x0F, 11);
    // Nothing more: back to the update period.
    s.answer(hex("e5"));
    QVERIFY(!s.link->isFast());
    // User data in a fixed frame is not accepted: with one attempt the request is given up.
    s.link->tick();
    s.connection.takeBytes();
    s.answer(hex("10 08 05 0d 16"));
    QVERIFY(!s.link->isBusy());
    QVERIFY(!s.link->isActive());
}

void TestIecLink::noDataDoesNotAbortTheCommandInFlight()
{
    Stack s(1, 5, 1);
    s.activate();
    s.app->sendClockSync();
    s.link->tick();
    s.answer(hex("10 20 05 25 16"));
    QVERIFY(s.app->hasCommandInFlight());
    s.link->tick();
    QCOMPARE(quint8(s.connection.takeBytes().at(1)) & 0x0F, 10);
    s.answer(hex("10 09 05 0e 16"));
    QVERIFY(!s.link->isBusy());
    QVERIFY(s.app->hasCommandInFlight());
    QVERIFY(!s.owner.events.contains(QStringLiteral("clock 0 failed")));
}

void TestIecLink::bytesWithoutRequestAreDiscarded()
{
    Stack s(1, 5, 1);
    s.connection.feed(hex("10 00 05 05 16"));
    s.link->readData();
    QCOMPARE(s.connection.pending(), 0);
    QVERIFY(!s.link->isActive());
    // A late answer after an ACK does not glue onto the next response.
    s.link->tick();
    s.connection.takeBytes();
    s.answer(hex("10 00 05 05 16 10 00 05"));
    QVERIFY(s.link->isActive());
    s.link->tick();
    s.connection.takeBytes();
    s.answer(hex("e5"));
    QVERIFY(!s.link->isBusy());
    QCOMPARE(s.link->lastError().code(), 0);
}

void TestIecLink::connectionLossResetsTheLink()
{
    Stack s(1, 5, 1);
    s.activate();
    s.link->tick();
    QVERIFY(s.link->isBusy());
    s.app->connectionLost();
    QVERIFY(!s.link->isBusy());
    QVERIFY(!s.link->isActive());
    QVERIFY(s.owner.events.contains(QStringLiteral("release")));
}

QTEST_GUILESS_MAIN(TestIecLink)
#include "tst_ieclink.moc"
