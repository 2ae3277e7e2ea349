// The IEC 60870-5-101 master end to end: devices on a socat pseudo-terminal pair run the IEC
// interface against the scripted FT1.2 station of tests/peers, which frames and checks on its own.
//
// Each test has its own line (init) and station (it starts in a fraction of a second); the
// interrogation follows the link after 50 ms (timing101). A new test: startPeer() with the
// station's options, addDevice101() with the device's, peer.set() for faults of the next answers,
// then wait on what the station reports (rx events with their time, executed commands).

#include "app/wiring.h"
#include "iectestsupport.h"
#include "modbus/interfacetestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include "connections/connection.h"
#include "connections/serialportconnection.h"
#include "connections/socatpair.h"
#include "core/portssettings.h"
#include "iec/linklayer.h"
#include "model/appdevices.h"
#include "model/cmdtag.h"
#include "model/devicefactory.h"
#include "model/modeltestsupport.h"
#include "iec/iec60870logentity.h"
#include "log/applog.h"

#include <QtTest>

#include <algorithm>
#include <memory>

using namespace iectest;
using namespace mbitest;

namespace {

const QString ft12Station = QStringLiteral(PEERS_DIR "/ft12_slave.py");

struct Options
{
    int linkAddressSize = 1;
    int address = 5;
    int commonAddressSize = 1;
    int errorCount = 1;
    int updatePeriod = 100;
    // The response time-out; tests that count requests take a long one, so a station slowed down
    // by a loaded machine is not asked twice.
    int timeoutMs = 200;
};

// The station interrogation 50 ms after the link starts; the poll steps keep the link's own update
// period. Commands get a long time-out, so one that ends early was answered.
iec60870_5_10x::Timing timing101()
{
    iec60870_5_10x::Timing timing = testTiming(10000);
    timing.pollIntervalMs = iec60870_5_10x::Timing().pollIntervalMs;
    return timing;
}

} // namespace

namespace {

// What framesDecodeWithTshark asks of tshark.
QStringList tsharkOptions()
{
    return QStringList{
        QStringLiteral("-o"), QStringLiteral("iec60870_101.linkaddr_len:2"), QStringLiteral("-o"),
        QStringLiteral("iec60870_101.cot_len:1"), QStringLiteral("-o"),
        QStringLiteral("iec60870_101.asdu_addr_len:2"), QStringLiteral("-o"),
        QStringLiteral("iec60870_101.asdu_ioa_len:2"), QStringLiteral("-d"),
        QStringLiteral("tcp.port==2404,iec60870_101"), QStringLiteral("-T"), QStringLiteral("fields"),
        QStringLiteral("-E"), QStringLiteral("separator=;"), QStringLiteral("-e"),
        QStringLiteral("_ws.malformed"), QStringLiteral("-e"), QStringLiteral("iec60870_101.ctrl_prm"),
        QStringLiteral("-e"), QStringLiteral("iec60870_101.ctrl_func_pri_to_sec"), QStringLiteral("-e"),
        QStringLiteral("iec60870_101.linkaddr"), QStringLiteral("-e"),
        QStringLiteral("iec60870_asdu.typeid"), QStringLiteral("-e"), QStringLiteral("iec60870_asdu.addr")};
}

} // namespace

class TestIec101 : public TestCase, protected SerialLineRig
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void resetThenInterrogationOverClassOnePolls_data();
    void resetThenInterrogationOverClassOnePolls();
    void refusedAnswersAreRepeated_data();
    void refusedAnswersAreRepeated();
    void noAnswer_data();
    void noAnswer();
    void commandsAreConfirmed_data();
    void commandsAreConfirmed();
    void repetitionKeepsItsFcb();
    void lostAndLateAnswers_data();
    void lostAndLateAnswers();
    void restartedStationIsInterrogatedAgain();
    void idlePollsKeepTheUpdatePeriod_data();
    void idlePollsKeepTheUpdatePeriod();
    void classOneDataIsFetchedAtOnce_data();
    void classOneDataIsFetchedAtOnce();
    void twoStationsAndAModbusUnitShareOneLine();
    void lateAnswersGiveNoDuplicateAndNoLoss_data();
    void lateAnswersGiveNoDuplicateAndNoLoss();
    void anAnswerSentTwiceIsTakenOnce_data();
    void anAnswerSentTwiceIsTakenOnce();
    void aLateStationLeavesTheOtherAlone();
    void aBabblingLineFailsTheRequestsAtTheirDeadlines();
    void aStoppedDevicesHeldFrameNeverLeaves();
    void portGoneAndBack();
    void demoDescriptionRunsAgainstTheStation();
    void framesDecodeWithTshark();

private:
    bool startPeer(Peer &peer, const QStringList &extra = {});
    // A device of the line with the waits of timing101(), its interface on the clock given.
    UserDevice *addDevice101(const QString &name, const Options &o, const Clock &clock = Clock::steady());
    // A clock at its start for the devices of one test; it lives until cleanup() has removed them.
    ManualClock &testClock();
    // Single points 100, 101, ... of the station, off, on, off, ..., sent to an interrogation, and a
    // bit tag of the device for each.
    QList<Tag *> addPoints(Peer &peer, UserDevice *device, int count);
    // Waits until the station has been interrogated and the interrogation has ended.
    bool waitForInterrogation(Peer &peer, UserDevice *device, int count = 1);
    static int rxCount(const Peer &peer, int fc, int addr = -1);

    // Started with the run, so its start-up overlaps the tests before the one that needs it.
    std::unique_ptr<Tshark> tshark;
    // The event log's lines of each test.
    std::unique_ptr<modeltest::LogLines> log;
    std::unique_ptr<ManualClock> m_clock;
};

void TestIec101::initTestCase()
{
    TestCase::initTestCase();
    // The layers linked as the program links them: the devices of the line run the IEC and the
    // Modbus interface, the OPC driver publishes their tags.
    connectLayers();
    makeEnvironment();
    tshark = std::make_unique<Tshark>(tsharkOptions());
    log = std::make_unique<modeltest::LogLines>(0);
    AppLog::iec60870.mask = Iec60870LogEntity::Application | Iec60870LogEntity::Link;
}

void TestIec101::init()
{
    TestCase::init();
    log->take();
    QVERIFY(startLine());
}

void TestIec101::cleanup()
{
    QVERIFY(endLine());
    m_clock.reset();
    TestCase::cleanup();
}

void TestIec101::cleanupTestCase()
{
    sets::portsSettings.save();
    tshark.reset();
    log.reset();
    TestCase::cleanupTestCase();
}

bool TestIec101::startPeer(Peer &peer, const QStringList &extra)
{
    return peer.start(QStringList{QStringLiteral("--line"), line->peerPath()} + extra);
}

ManualClock &TestIec101::testClock()
{
    m_clock = std::make_unique<ManualClock>();
    return *m_clock;
}

UserDevice *TestIec101::addDevice101(const QString &name, const Options &o, const Clock &clock)
{
    UserDevice *device = new IecTestDevice(timing101(), clock);
    device->setName(name);
    device->setEnabled(true);
    device->setConnectionText(line->portName());
    device->setProtocol(KindIec101);
    device->setTimeout(o.timeoutMs);
    device->setErrorCount(o.errorCount);
    device->setNetworkAddress(o.address);
    iec60870_5_10x::DeviceSettings settings;
    settings.appSettings.addressSize = quint8(o.commonAddressSize);
    settings.appSettings.synchPeriod = 0;
    settings.linkSettings.linkAddressSize = quint8(o.linkAddressSize);
    settings.linkSettings.updatePeriod = o.updatePeriod;
    device->setIecSettings(settings);
    appDevices.append(device);
    return device;
}

QList<Tag *> TestIec101::addPoints(Peer &peer, UserDevice *device, int count)
{
    QJsonArray points;
    QList<Tag *> tags;
    for (int i = 0; i < count; ++i) {
        points.append(QJsonArray{100 + i, i % 2});
        tags << addIecTag(device, QStringLiteral("p%1").arg(100 + i), QStringLiteral("bit"), 100 + i);
    }
    if (!peer.command(QJsonObject{{QStringLiteral("op"), QStringLiteral("points")}, {QStringLiteral("objects"), points}}))
        return {};
    return tags;
}

bool TestIec101::waitForInterrogation(Peer &peer, UserDevice *device, int count)
{
    return waitFor([&] {
        const int commands = peer.events([&](const QJsonObject &e) {
                                     return e.value(QLatin1String("ev")).toString() == QLatin1String("cmd")
                                         && e.value(QLatin1String("type")).toInt() == 100
                                         && e.value(QLatin1String("addr")).toInt() == int(device->networkAddress());
                                 }).size();
        return commands >= count && !iecOf(device)->appLayer()->hasCommandInFlight();
    }, 15000);
}

int TestIec101::rxCount(const Peer &peer, int fc, int addr)
{
    return peer.events([fc, addr](const QJsonObject &e) {
                   return e.value(QLatin1String("ev")).toString() == QLatin1String("rx")
                       && e.value(QLatin1String("fc")).toInt() == fc
                       && (addr < 0 || e.value(QLatin1String("addr")).toInt() == addr);
               }).size();
}

void TestIec101::resetThenInterrogationOverClassOnePolls_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("address");
    QTest::addColumn<QString>("ack");
    QTest::addColumn<QByteArray>("reset");
    QTest::newRow("size 1, ACK frame") << 1 << 5 << "fixed" << hex("10 40 05 45 16");
    QTest::newRow("size 2, 0xE5") << 2 << 0x0102 << "e5" << hex("10 40 02 01 43 16");
}

void TestIec101::resetThenInterrogationOverClassOnePolls()
{
    QFETCH(int, size);
    QFETCH(int, address);
    QFETCH(QString, ack);
    QFETCH(QByteArray, reset);
    Peer peer(ft12Station);
    QVERIFY(startPeer(peer, {QStringLiteral("--addr-size"), QString::number(size), QStringLiteral("--address"),
                             QString::number(address), QStringLiteral("--ca-size"), QStringLiteral("2"),
                             QStringLiteral("--ack"), ack}));
    QVERIFY(peer.command(json("{\"op\": \"points\", \"objects\": [[100, 1], [101, 0], [102, 1]]}")));
    Options o;
    o.linkAddressSize = size;
    o.address = address;
    o.commonAddressSize = 2;
    // The longest tick, so polls at once stand out from polls at the tick.
    o.updatePeriod = 500;
    o.timeoutMs = 2000;
    UserDevice *device = addDevice101(QStringLiteral("dev1"), o);
    QList<Tag *> tags;
    for (int ioa : {100, 101, 102})
        tags << addIecTag(device, QStringLiteral("p%1").arg(ioa), QStringLiteral("bit"), ioa);
    device->start();
    IEC_TRY_COMPARE(int(device->state()), int(HardDevice::Good), 10000);
    const QList<QJsonObject> rx = peer.events([](const QJsonObject &e) { return e.value(QLatin1String("ev")).toString() == QLatin1String("rx"); });
    QVERIFY(!rx.isEmpty());
    QCOMPARE(rx.first().value(QLatin1String("raw")).toString(), QString::fromLatin1(reset.toHex()));
    QVERIFY(waitForInterrogation(peer, device));
    // Confirmation, three points and the termination: a class 1 poll each, at once while ACD is set.
    QVERIFY2(rxCount(peer, 10) >= 5, qPrintable(QString::number(rxCount(peer, 10))));
    QList<double> classOne;
    for (const QJsonObject &e : peer.events([](const QJsonObject &e) {
             return e.value(QLatin1String("ev")).toString() == QLatin1String("rx") && e.value(QLatin1String("fc")).toInt() == 10;
         }))
        classOne << e.value(QLatin1String("t")).toDouble();
    const double meanGapMs = 1000.0 * (classOne.last() - classOne.first()) / double(classOne.size() - 1);
    QVERIFY2(meanGapMs < o.updatePeriod / 2, qPrintable(QStringLiteral("class 1 polls %1 ms apart on average").arg(meanGapMs)));
    for (int i = 0; i < tags.size(); ++i) {
        IEC_TRY_COMPARE(int(tags.at(i)->quality()), 192, 5000);
        QCOMPARE(tags.at(i)->value().boolVal != 0, i != 1);
    }
    // With nothing left the station is asked for class 2 data.
    IEC_TRY_VERIFY(rxCount(peer, 11) >= 2, 5000);
    // Every FCV frame alternated FCB, starting at 1 after the reset.
    int expected = 1;
    for (const QJsonObject &e : peer.events([](const QJsonObject &e) { return e.value(QLatin1String("ev")).toString() == QLatin1String("rx"); })) {
        if (e.value(QLatin1String("fc")).toInt() == 0) {
            expected = 1;
            continue;
        }
        QCOMPARE(e.value(QLatin1String("fcv")).toInt(), 1);
        QCOMPARE(e.value(QLatin1String("fcb")).toInt(), expected);
        expected ^= 1;
    }
}

void TestIec101::refusedAnswersAreRepeated_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("state");
    QTest::newRow("nack") << "nack" << int(HardDevice::BadNoConnect);
    QTest::newRow("checksum") << "checksum" << int(HardDevice::Bad);
    QTest::newRow("prm") << "prm" << int(HardDevice::Bad);
}

void TestIec101::refusedAnswersAreRepeated()
{
    QFETCH(QString, fault);
    QFETCH(int, state);
    Peer peer(ft12Station);
    QVERIFY(startPeer(peer));
    // Two spoiled answers: the third sending of the reset is acknowledged.
    QVERIFY(peer.set(QJsonObject{{fault, 2}}));
    Options o;
    o.errorCount = 3;
    // Spoiled answers are repeated at once; only a late one would wait for this.
    o.timeoutMs = 2000;
    UserDevice *device = addDevice101(QStringLiteral("dev1"), o);
    QList<int> states;
    // Gone with the list at the end of this function; the device lives until the cleanup.
    QObject recording;
    connect(device, &HardDevice::stateChanged, &recording, [&] { states << int(device->state()); });
    device->start();
    IEC_TRY_COMPARE(int(device->state()), int(HardDevice::Good), 10000);
    QCOMPARE(rxCount(peer, 0), 3);
    QVERIFY2(states.contains(state), qPrintable(QString::number(states.size())));
}

void TestIec101::noAnswer_data()
{
    QTest::addColumn<int>("errorCount");
    QTest::newRow("1") << 1;
    QTest::newRow("3") << 3;
}

void TestIec101::noAnswer()
{
    QFETCH(int, errorCount);
    Peer peer(ft12Station);
    QVERIFY(startPeer(peer));
    QVERIFY(peer.set(json("{\"silent\": 1000}")));
    Options o;
    o.errorCount = errorCount;
    UserDevice *device = addDevice101(QStringLiteral("dev1"), o);
    device->start();
    IEC_TRY_VERIFY(rxCount(peer, 0) >= 2 * errorCount, 15000);
    IEC_TRY_COMPARE(int(device->state()), int(HardDevice::BadNoConnect), 5000);
    QVERIFY(!iecOf(device)->appLayer()->lowLayer()->isActive());
    // The station answers again: the next reset makes the link active.
    QVERIFY(peer.set(json("{\"silent\": 0}")));
    IEC_TRY_COMPARE(int(device->state()), int(HardDevice::Good), 10000);
}

void TestIec101::commandsAreConfirmed_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<int>("type");
    QTest::newRow("float set point") << "float" << 50;
    QTest::newRow("single command") << "bit" << 45;
    QTest::newRow("clock synchronisation") << "clock" << 103;
    QTest::newRow("group interrogation") << "group" << 100;
}

void TestIec101::commandsAreConfirmed()
{
    QFETCH(QString, what);
    QFETCH(int, type);
    Peer peer(ft12Station);
    QVERIFY(startPeer(peer));
    UserDevice *device = addDevice101(QStringLiteral("dev1"), Options());
    Tag *value = addIecTag(device, QStringLiteral("sp"), QStringLiteral("float32"), 200);
    Tag *bit = addIecTag(device, QStringLiteral("sc"), QStringLiteral("bit"), 201);
    device->start();
    QVERIFY(waitForInterrogation(peer, device));
    VARIANT v;
    std::memset(&v, 0, sizeof v);
    IecInterface *iec = iecOf(device);
    if (what == QLatin1String("float")) {
        v.vt = VT_R4;
        v.fltVal = 12.5f;
        iec->writeTag(value, v);
    } else if (what == QLatin1String("bit")) {
        v.vt = VT_BOOL;
        v.boolVal = VARIANT_TRUE;
        iec->writeTag(bit, v);
    } else if (what == QLatin1String("clock")) {
        v.vt = VT_UI4;
        v.ulVal = 1;
        iec->executeCommand(CmdTag::TimeSynchronisation, v);
    } else {
        v.vt = VT_UI4;
        v.ulVal = 1;
        iec->executeCommand(1, v);
    }
    IEC_TRY_VERIFY(!peer.events([type](const QJsonObject &e) {
                        return e.value(QLatin1String("ev")).toString() == QLatin1String("cmd") && e.value(QLatin1String("type")).toInt() == type
                            && (type != 100 || e.value(QLatin1String("addr")).toInt() == 5);
                    }).isEmpty() || type == 100,
                   5000);
    // Confirmed well within the command time-out (10 s, see initTestCase): the confirmation came
    // over class 1.
    IEC_TRY_VERIFY(!iec->appLayer()->hasCommandInFlight() && iec->appLayer()->queuedCount() == 0, 5000);
    const QList<QJsonObject> commands = peer.events([](const QJsonObject &e) {
        return e.value(QLatin1String("ev")).toString() == QLatin1String("rx") && e.value(QLatin1String("fc")).toInt() == 3;
    });
    QVERIFY(!commands.isEmpty());
    QCOMPARE(commands.last().value(QLatin1String("asdu")).toString().left(2).toInt(nullptr, 16), type);
    QCOMPARE(commands.last().value(QLatin1String("fcv")).toInt(), 1);
    if (type == 50 || type == 45)
        QCOMPARE(int((type == 50 ? value : bit)->quality()), 192);
}

void TestIec101::repetitionKeepsItsFcb()
{
    Peer peer(ft12Station);
    QVERIFY(startPeer(peer));
    Options o;
    o.errorCount = 2;
    // The lost answer is noticed at this time-out; the repetition's answer must come within it.
    o.timeoutMs = 1000;
    UserDevice *device = addDevice101(QStringLiteral("dev1"), o);
    Tag *bit = addIecTag(device, QStringLiteral("sc"), QStringLiteral("bit"), 201);
    device->start();
    QVERIFY(waitForInterrogation(peer, device));
    // The station executes the command but its ACK is lost: the master repeats the frame with the
    // same FCB, and the station answers the repetition without executing it again.
    QVERIFY(peer.set(json("{\"lose_command\": 1}")));
    VARIANT v;
    std::memset(&v, 0, sizeof v);
    v.vt = VT_BOOL;
    v.boolVal = VARIANT_TRUE;
    iecOf(device)->writeTag(bit, v);
    IEC_TRY_VERIFY(!iecOf(device)->appLayer()->hasCommandInFlight() && iecOf(device)->appLayer()->queuedCount() == 0, 5000);
    const QList<QJsonObject> sent = peer.events([](const QJsonObject &e) {
        return e.value(QLatin1String("ev")).toString() == QLatin1String("rx") && e.value(QLatin1String("asdu")).toString().startsWith(QLatin1String("2d"));
    });
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent.at(0).value(QLatin1String("raw")), sent.at(1).value(QLatin1String("raw")));
    QVERIFY(sent.at(1).value(QLatin1String("rep")).toBool());
    QCOMPARE(peer.events([](const QJsonObject &e) { return e.value(QLatin1String("ev")).toString() == QLatin1String("cmd") && e.value(QLatin1String("type")).toInt() == 45; }).size(), 1);
    QCOMPARE(int(bit->quality()), 192);
    QVERIFY(iecOf(device)->appLayer()->lowLayer()->isActive());
}

void TestIec101::lostAndLateAnswers_data()
{
    QTest::addColumn<QJsonObject>("fault");
    QTest::addColumn<bool>("givenUp");
    // The repetition is answered.
    QTest::newRow("one answer lost") << json("{\"lose\": 1}") << false;
    // Every attempt is lost: the link is reset and the station interrogated again.
    QTest::newRow("every attempt lost") << json("{\"lose\": 3}") << true;
    // Each request runs into its time-out; the answer comes while the repetition waits.
    QTest::newRow("answers just past the time-out") << json("{\"delay_ms\": 250}") << false;
}

void TestIec101::lostAndLateAnswers()
{
    QFETCH(QJsonObject, fault);
    QFETCH(bool, givenUp);
    Peer peer(ft12Station);
    QVERIFY(startPeer(peer));
    Options o;
    o.errorCount = 3;
    UserDevice *device = addDevice101(QStringLiteral("dev1"), o);
    const QList<Tag *> tags = addPoints(peer, device, 8);
    QVERIFY(!tags.isEmpty());
    device->start();
    QVERIFY(waitForInterrogation(peer, device));
    auto allGood = [&tags] {
        return std::all_of(tags.begin(), tags.end(), [](const Tag *t) { return t->quality() == 192; });
    };
    IEC_TRY_VERIFY(allGood(), 5000);
    QList<int> states;
    // Gone with the list at the end of this function; the device lives until the cleanup.
    QObject recording;
    connect(device, &HardDevice::stateChanged, &recording, [&] { states << int(device->state()); });
    auto requests = [&peer] { return peer.count("rx"); };
    const int before = requests();
    QVERIFY(peer.set(fault));
    // A quality that leaves 192 stays so until the station sends that point again: looking after
    // each event sees it.
    bool left = false;
    if (givenUp) {
        QVERIFY(waitForInterrogation(peer, device, 2));
        IEC_TRY_VERIFY(allGood(), 5000);
        QVERIFY(states.contains(int(HardDevice::BadNoConnect)));
    } else {
        // The first exchanges after the fault: a lost answer repeated, or six late ones.
        QVERIFY(waitFor([&] {
            left = left || !allGood();
            return requests() >= before + 6;
        }, 15000));
        QVERIFY2(!left, "an item left quality 192");
        QVERIFY2(!states.contains(int(HardDevice::BadNoConnect)), "the device was taken for silent");
        QCOMPARE(int(device->state()), int(HardDevice::Good));
    }
}

void TestIec101::restartedStationIsInterrogatedAgain()
{
    Peer peer(ft12Station);
    QVERIFY(startPeer(peer));
    QVERIFY(peer.command(json("{\"op\": \"points\", \"objects\": [[100, 1], [101, 0]]}")));
    UserDevice *device = addDevice101(QStringLiteral("dev1"), Options());
    Tag *a = addIecTag(device, QStringLiteral("a"), QStringLiteral("bit"), 100);
    Tag *b = addIecTag(device, QStringLiteral("b"), QStringLiteral("bit"), 101);
    device->start();
    QVERIFY(waitForInterrogation(peer, device));
    IEC_TRY_COMPARE(int(b->quality()), 192, 5000);
    QCOMPARE(a->value().boolVal != 0, true);
    // Restarted within a poll, with both breakers moved meanwhile: its end of initialization is
    // answered with a station interrogation, which brings the new positions.
    QVERIFY(peer.command(json("{\"op\": \"restart\", \"objects\": [[100, 0], [101, 1]]}")));
    QVERIFY(waitForInterrogation(peer, device, 2));
    IEC_TRY_COMPARE(a->value().boolVal != 0, false, 5000);
    IEC_TRY_COMPARE(b->value().boolVal != 0, true, 5000);
    QCOMPARE(int(a->quality()), 192);
    QCOMPARE(int(b->quality()), 192);
}

void TestIec101::idlePollsKeepTheUpdatePeriod_data()
{
    QTest::addColumn<int>("periodMs");
    QTest::newRow("100 ms") << 100;
    QTest::newRow("200 ms") << 200;
    QTest::newRow("500 ms") << 500;
}

void TestIec101::idlePollsKeepTheUpdatePeriod()
{
    QFETCH(int, periodMs);
    // The test takes the poll steps, at times of a poll clock of its own: ticks as a timer of the
    // period gives them, each a few milliseconds early or late, whatever the machine's speed.
    ManualClock &clock = testClock();
    Peer peer(ft12Station);
    QVERIFY(startPeer(peer));
    Options o;
    o.updatePeriod = periodMs;
    // No repetition on a loaded machine: each request is answered.
    o.timeoutMs = 5000;
    UserDevice *device = addDevice101(QStringLiteral("dev1"), o, clock);
    device->start();
    IecInterface *iec = iecOf(device);
    iec->stopPollTimer();
    iec60870_5_10x::AppLayer *app = iec->appLayer();
    iec60870_5_10x::LowLayer *link = app->lowLayer();
    auto idle = [&] { return !link->isBusy() && !link->isFast(); };
    // Up to an idle link: the reset, the interrogation and its answers, with every step due (those
    // that fetch the station's data go at once anyway).
    auto settled = [&] {
        return idle() && link->isActive() && peer.count("cmd") >= 1 && !app->hasCommandInFlight()
            && app->queuedCount() == 0;
    };
    QVERIFY(waitFor([&] {
        if (settled())
            return true;
        if (!link->isBusy()) {
            if (!link->isFast())
                clock.advance(periodMs);
            iec->pollStep();
        }
        return false;
    }, 15000));
    // A step a period late starts the steps' grid afresh, from here.
    clock.advance(2 * periodMs);
    iec->pollStep();
    QVERIFY(link->isBusy());
    QVERIFY(waitFor(idle, 10000));
    const qint64 origin = clock.now();
    const int before = rxCount(peer, 11);
    const int offsets[] = {-3, 2, -2, 3, -1, 1, -3, 0};
    int ticks = 0;
    for (const int offset : offsets) {
        ++ticks;
        // Half a period after a poll nothing is due.
        clock.advance(origin + (ticks - 1) * periodMs + periodMs / 2 - clock.now());
        iec->pollStep();
        QVERIFY2(!link->isBusy(), qPrintable(QStringLiteral("a poll half a period after tick %1").arg(ticks - 1)));
        clock.advance(origin + ticks * periodMs + offset - clock.now());
        iec->pollStep();
        QVERIFY2(link->isBusy(), qPrintable(QStringLiteral("no poll at tick %1, %2 ms off").arg(ticks).arg(offset)));
        QVERIFY(waitFor(idle, 10000));
    }
    // One class 2 poll a period, so their mean gap is the period.
    IEC_TRY_COMPARE(rxCount(peer, 11), before + ticks, 5000);
}

void TestIec101::classOneDataIsFetchedAtOnce_data()
{
    // What makes the station flag class 1 data (ACD) in the answer that ends an exchange.
    QTest::addColumn<QString>("answer");
    QTest::newRow("ACK of the reset") << "reset";
    QTest::newRow("ACK of a command") << "command";
    QTest::newRow("no data") << "no data";
}

void TestIec101::classOneDataIsFetchedAtOnce()
{
    QFETCH(QString, answer);
    // The poll clock stands and the poll timer is stopped: no tick ever comes, so a class 1
    // request that reaches the station went out at once.
    ManualClock &clock = testClock();
    Peer peer(ft12Station);
    QVERIFY(startPeer(peer));
    // M_SP_NA_1, spontaneous, common address 5, object 100, on.
    const QJsonObject event{{QStringLiteral("op"), QStringLiteral("class1")},
                            {QStringLiteral("asdus"), QJsonArray{QStringLiteral("0101030564" "0001")}}};
    if (answer == QLatin1String("reset"))
        QVERIFY(peer.command(event));
    Options o;
    o.updatePeriod = 500;
    // No repetition on a loaded machine: each request is answered.
    o.timeoutMs = 5000;
    UserDevice *device = addDevice101(QStringLiteral("dev1"), o, clock);
    Tag *point = addIecTag(device, QStringLiteral("p"), QStringLiteral("bit"), 100);
    Tag *command = addIecTag(device, QStringLiteral("sc"), QStringLiteral("bit"), 201);
    device->start();
    IecInterface *iec = iecOf(device);
    iec->stopPollTimer();
    iec60870_5_10x::AppLayer *app = iec->appLayer();
    iec60870_5_10x::LowLayer *link = app->lowLayer();
    if (answer == QLatin1String("reset")) {
        // The reset went out with the start; its ACK flags the event.
        IEC_TRY_VERIFY(rxCount(peer, 10) >= 1, 5000);
        IEC_TRY_COMPARE(int(point->quality()), 192, 5000);
        return;
    }
    // Up to an idle link: the reset, the interrogation and its answers, each step taken when due.
    auto idle = [&] { return !link->isBusy() && !link->isFast(); };
    QVERIFY(waitFor([&] {
        if (idle() && link->isActive() && peer.count("cmd") >= 1 && !app->hasCommandInFlight() && app->queuedCount() == 0)
            return true;
        if (!link->isBusy()) {
            if (!link->isFast())
                clock.advance(o.updatePeriod);
            iec->pollStep();
        }
        return false;
    }, 15000));
    const int before = rxCount(peer, 10);
    if (answer == QLatin1String("command")) {
        // The station's ACK of the command flags its confirmation.
        VARIANT v;
        std::memset(&v, 0, sizeof v);
        v.vt = VT_BOOL;
        v.boolVal = VARIANT_TRUE;
        iec->writeTag(command, v);
    } else {
        // The class 2 poll is answered "no data", flagging the event.
        QVERIFY(peer.command(event));
    }
    clock.advance(o.updatePeriod);
    iec->pollStep();
    QVERIFY(link->isBusy());
    QVERIFY2(waitFor([&] { return rxCount(peer, 10) > before; }, 5000), "no class 1 request before the next tick");
    if (answer == QLatin1String("command"))
        IEC_TRY_VERIFY(!app->hasCommandInFlight(), 5000);
    else
        IEC_TRY_COMPARE(int(point->quality()), 192, 5000);
}

void TestIec101::twoStationsAndAModbusUnitShareOneLine()
{
    Peer peer(ft12Station);
    QVERIFY(startPeer(peer, {QStringLiteral("--second-address"), QStringLiteral("6"), QStringLiteral("--modbus-unit"),
                             QStringLiteral("17")}));
    QVERIFY(peer.command(json("{\"op\": \"points\", \"objects\": [[100, 1]]}")));
    Options o5;
    UserDevice *dev5 = addDevice101(QStringLiteral("iec5"), o5);
    Options o6;
    o6.address = 6;
    UserDevice *dev6 = addDevice101(QStringLiteral("iec6"), o6);
    Tag *p5 = addIecTag(dev5, QStringLiteral("p"), QStringLiteral("bit"), 100);
    Tag *p6 = addIecTag(dev6, QStringLiteral("p"), QStringLiteral("bit"), 100);
    UserDevice *rtu = addDevice(QStringLiteral("rtu17"), line->portName(), 300, 2);
    rtu->setProtocol(KindModbusRtu);
    rtu->setNetworkAddress(17);
    Tag *h10 = addTag(rtu, QStringLiteral("h10"), QStringLiteral("uint16"), 10);
    QVERIFY(driver.createService(0));
    for (UserDevice *d : {dev5, dev6, rtu})
        d->start();
    QVERIFY(waitForInterrogation(peer, dev5));
    QVERIFY(waitForInterrogation(peer, dev6));
    IEC_TRY_COMPARE(int(p5->quality()), 192, 5000);
    IEC_TRY_COMPARE(int(p6->quality()), 192, 5000);
    IEC_TRY_COMPARE(cachedQuality(h10), quint16(192), 10000);
    QCOMPARE(int(cache(h10->itemId()).value.uiVal), 10);
    // All keep their turns: polls of both stations and Modbus requests go on.
    const int before5 = rxCount(peer, 11, 5), before6 = rxCount(peer, 11, 6);
    const int modbusBefore = peer.count("modbus");
    IEC_TRY_VERIFY(rxCount(peer, 11, 5) > before5 + 2 && rxCount(peer, 11, 6) > before6 + 2
                                 && peer.count("modbus") > modbusBefore, 10000);
    for (UserDevice *d : {dev5, dev6, rtu})
        QCOMPARE(int(d->state()), int(HardDevice::Good));
    // Nothing arrived that the station could not frame: no request overlapped another.
    QCOMPARE(peer.events([](const QJsonObject &e) { return e.contains(QLatin1String("ignored")); }).size(), 0);
}

void TestIec101::lateAnswersGiveNoDuplicateAndNoLoss_data()
{
    // How much later than the first late answer the answer to the repetition comes: a station
    // behind a relay, or one that takes longer the second time.
    QTest::addColumn<int>("secondSlowerMs");
    QTest::newRow("equally late") << 0;
    QTest::newRow("second 100 ms slower") << 100;
    QTest::newRow("second 300 ms slower") << 300;
}

void TestIec101::lateAnswersGiveNoDuplicateAndNoLoss()
{
    QFETCH(int, secondSlowerMs);
    Peer peer(ft12Station);
    QVERIFY(startPeer(peer));
    Options o;
    o.errorCount = 3;
    o.timeoutMs = 500;
    UserDevice *device = addDevice101(QStringLiteral("dev1"), o);
    device->start();
    QVERIFY(waitForInterrogation(peer, device));
    IEC_TRY_COMPARE(int(device->state()), int(HardDevice::Good), 5000);
    QList<int> states;
    // Gone with the list at the end of this function; the device lives until the cleanup.
    QObject recording;
    connect(device, &HardDevice::stateChanged, &recording, [&] { states << int(device->state()); });
    // Every answer comes 250 ms after the time-out (500 ms) and 250 ms before the repetition's:
    // each request is sent again, and the station answers both sendings, the second one as much
    // later again as the row says. The line's silence after the first answer allows for a second
    // answer up to a time-out slower, and a frame gap (50 ms) more: a copy at most 300 ms slower
    // comes at least 250 ms before it ends, and 250 ms after it would end without that allowance.
    // The margins hold against a stall of the event loop or of the station that sends or reads a
    // frame late.
    QVERIFY(peer.set(QJsonObject{{QStringLiteral("delay_ms"), 750}, {QStringLiteral("repeat_delay_ms"), secondSlowerMs}}));
    const int lateFrom = peer.all.size();
    QStringList lines;
    QStringList objects;
    auto received = [&](const QString &object) { return int(lines.filter(object).size()); };
    auto counts = [&] {
        QStringList out;
        for (const QString &object : objects)
            out << QStringLiteral("%1%2").arg(object).arg(received(object));
        return out.join(QLatin1Char(' '));
    };
    log->take();
    // Events of two points (M_SP_NA_1, spontaneous, common address 5, one ASDU each) while the
    // station is polled idle: the turns from no data to data and back are where an answer taken
    // for the next request's would be taken twice, or the next one lost.
    QJsonArray events;
    for (int i = 0; i < 2; ++i) {
        const int ioa = 300 + i;
        QByteArray asdu = hex("01 01 03 05");
        asdu.append(char(ioa & 0xFF)).append(char(ioa >> 8)).append(char(ioa % 2));
        events.append(QString::fromLatin1(asdu.toHex()));
        objects << QStringLiteral("$%1=").arg(ioa);
    }
    QVERIFY(peer.command(QJsonObject{{QStringLiteral("op"), QStringLiteral("class1")}, {QStringLiteral("asdus"), events}}));
    QVERIFY2(waitFor([&] {
        lines += log->take();
        return std::all_of(objects.begin(), objects.end(), [&](const QString &object) { return received(object) > 0; });
    }, 30000), qPrintable(counts()));
    // One more poll (and its repetition), in which a second copy of the last answer would show.
    const int polled = peer.count("rx");
    QVERIFY(waitFor([&] { return peer.count("rx") >= polled + 2; }, 30000));
    // Late answers are no fault of the station: it stayed good throughout.
    QVERIFY2(states.isEmpty(), qPrintable(QStringLiteral("%1 state changes").arg(states.size())));
    device->stopNow();
    lines += log->take();
    for (const QString &object : objects)
        QVERIFY2(received(object) == 1, qPrintable(counts()));
    // Each request waited for its own answer: it ran into the time-out and was sent again before
    // the next request went (the station saw the repetition). Taking an earlier request's late
    // answer for its own, it would have gone on without.
    QStringList requests;
    for (int i = lateFrom; i < peer.all.size(); ++i) {
        const QJsonObject &e = peer.all.at(i);
        if (e.value(QLatin1String("ev")).toString() == QLatin1String("rx"))
            requests << QStringLiteral("fc%1%2").arg(e.value(QLatin1String("fc")).toInt()).arg(e.value(QLatin1String("rep")).toBool() ? QStringLiteral(" again") : QString());
    }
    QVERIFY(requests.size() >= 6);
    for (int i = 0; i + 1 < requests.size(); ++i) {
        if (!requests.at(i).endsWith(QLatin1String("again")))
            QVERIFY2(requests.at(i + 1).endsWith(QLatin1String("again")), qPrintable(requests.join(QLatin1String(", "))));
    }
}

void TestIec101::anAnswerSentTwiceIsTakenOnce_data()
{
    // What follows every second answer of the station, 2 ms after it.
    QTest::addColumn<QStringList>("twice");
    QTest::newRow("the answer again") << QStringList{QStringLiteral("--twice"), QStringLiteral("2")};
    QTest::newRow("a stray 0xE5") << QStringList{QStringLiteral("--twice"), QStringLiteral("2"), QStringLiteral("--twice-e5")};
}

// The class 1 data of an interrogation is fetched at once, answer after answer: each next request
// is written as soon as an answer is in, and the line holds it for its silence, during which the
// second copy comes. At 1200 baud that silence (32 ms, behind the 46 ms that the request before
// takes on the wire) leaves tens of milliseconds for a station held up by a loaded machine.
void TestIec101::anAnswerSentTwiceIsTakenOnce()
{
    QFETCH(QStringList, twice);
    sets::portsSettings.setPortSettings(line->portName(), SerialPortSettings(1200, 0, 1, 8));
    Peer peer(ft12Station);
    QVERIFY(startPeer(peer, twice));
    Options o;
    // Counted from the request's leaving; the station answers within milliseconds.
    o.timeoutMs = 1000;
    UserDevice *device = addDevice101(QStringLiteral("dev1"), o);
    const QList<Tag *> tags = addPoints(peer, device, 10);
    QVERIFY(!tags.isEmpty());
    QList<int> states;
    // Gone with the list at the end of this function; the device lives until the cleanup.
    QObject recording;
    connect(device, &HardDevice::stateChanged, &recording, [&] { states << int(device->state()); });
    device->start();
    QVERIFY(waitForInterrogation(peer, device));
    IEC_TRY_VERIFY(std::all_of(tags.begin(), tags.end(), [](const Tag *t) { return t->quality() == 192; }), 10000);
    // Idle polls after the last value, in which a second copy of it would show.
    const int polled = rxCount(peer, 11);
    IEC_TRY_VERIFY(rxCount(peer, 11) >= polled + 2, 10000);
    device->stopNow();
    const QStringList lines = log->take();
    for (int i = 0; i < tags.size(); ++i) {
        QCOMPARE(int(lines.filter(QStringLiteral("$%1=").arg(100 + i)).size()), 1);
        QCOMPARE(tags.at(i)->value().boolVal != 0, i % 2 == 1);
    }
    // The copies did meet waiting requests.
    QVERIFY2(!lines.filter(QStringLiteral("dropped as stale")).isEmpty(), qPrintable(lines.join(QLatin1Char('\n'))));
    // Every request after the reset reached the station with the other FCB than the one before:
    // none was taken for a repetition.
    QStringList fcbs;
    int expected = 1;
    bool alternates = true;
    for (const QJsonObject &e : peer.events([](const QJsonObject &e) { return e.value(QLatin1String("ev")).toString() == QLatin1String("rx"); })) {
        const int fc = e.value(QLatin1String("fc")).toInt();
        fcbs << QStringLiteral("fc%1 fcb%2%3").arg(fc).arg(e.value(QLatin1String("fcb")).toInt()).arg(e.value(QLatin1String("rep")).toBool() ? QStringLiteral(" again") : QString());
        if (fc == 0) {
            expected = 1;
            continue;
        }
        alternates = alternates && e.value(QLatin1String("fcb")).toInt() == expected && !e.value(QLatin1String("rep")).toBool();
        expected ^= 1;
    }
    QVERIFY2(alternates, qPrintable(fcbs.join(QLatin1String(", "))));
    QVERIFY2(!states.contains(int(HardDevice::Bad)) && !states.contains(int(HardDevice::BadNoConnect)),
             qPrintable(QStringLiteral("%1 state changes").arg(states.size())));
    sets::portsSettings.setPortSettings(line->portName(), SerialPortSettings());
}

void TestIec101::aLateStationLeavesTheOtherAlone()
{
    Peer peer(ft12Station);
    QVERIFY(startPeer(peer, {QStringLiteral("--second-address"), QStringLiteral("6")}));
    // Station 5 answers in good time (100 ms of its 400 ms); station 6 only after its master
    // stopped waiting, while station 5 is asked.
    QVERIFY(peer.set(json("{\"delay_ms\": 100, \"addr\": 5}")));
    QVERIFY(peer.set(json("{\"delay_ms\": 250, \"addr\": 6}")));
    Options o5;
    o5.timeoutMs = 400;
    UserDevice *dev5 = addDevice101(QStringLiteral("iec5"), o5);
    Options o6;
    o6.address = 6;
    UserDevice *dev6 = addDevice101(QStringLiteral("iec6"), o6);
    dev5->start();
    QVERIFY(waitForInterrogation(peer, dev5));
    IEC_TRY_COMPARE(int(dev5->state()), int(HardDevice::Good), 5000);
    QList<int> states;
    // Gone with the list at the end of this function; the devices live until the cleanup.
    QObject recording;
    connect(dev5, &HardDevice::stateChanged, &recording, [&] { states << int(dev5->state()); });
    log->take();
    dev6->start();
    // Device 6 asks its station (a reset each time: it is never answered in time) a few times,
    // device 5 asks its own in between, and station 6's answers come while it does.
    auto askedSix = [&peer] {
        return peer.events([](const QJsonObject &e) {
                       return e.value(QLatin1String("ev")).toString() == QLatin1String("rx") && e.value(QLatin1String("addr")).toInt() == 6;
                   }).size();
    };
    QVERIFY(waitFor([&] { return askedSix() >= 8; }, 30000));
    QVERIFY2(states.isEmpty(), qPrintable(QStringLiteral("%1 state changes of device 5").arg(states.size())));
    QCOMPARE(int(dev5->state()), int(HardDevice::Good));
    // The answers did come in device 5's exchanges.
    QVERIFY(log->take().contains(QStringLiteral("iec5 --> FC(0) ACK of link address 6 dropped as stale")));
}

// A third party writes a byte onto the line every millisecond for 2.5 s, never leaving it silent
// for the 32 ms that 1200 baud needs (a pseudo-terminal's relay leaves gaps of a few milliseconds
// now and then, which would let a request go at 9600 baud): the requests are held for the
// silence, and each ends at its deadline (the time-out, 300 ms, from its writing) as unanswered,
// withdrawn unsent. After the last attempt the link is given up and the device fails as with a
// silent station (BadNoConnect), while the babble goes on; once the line is quiet the station is
// reset and its points come again. The bytes of each hold are told in one line, not one per read.
void TestIec101::aBabblingLineFailsTheRequestsAtTheirDeadlines()
{
    sets::portsSettings.setPortSettings(line->portName(), SerialPortSettings(1200, 0, 1, 8));
    Peer peer(ft12Station);
    QVERIFY(startPeer(peer));
    Options o;
    o.timeoutMs = 300;
    o.errorCount = 2;
    UserDevice *device = addDevice101(QStringLiteral("dev1"), o);
    const QList<Tag *> tags = addPoints(peer, device, 2);
    QVERIFY(!tags.isEmpty());
    device->start();
    QVERIFY(waitForInterrogation(peer, device));
    IEC_TRY_VERIFY(std::all_of(tags.begin(), tags.end(), [](const Tag *t) { return t->quality() == 192; }), 10000);
    QCOMPARE(int(device->state()), int(HardDevice::Good));
    QElapsedTimer babbling;
    qint64 failedAt = -1;
    // Gone with the timer at the end of this function; the device lives until the cleanup.
    QObject recording;
    connect(device, &HardDevice::stateChanged, &recording, [&] {
        if (failedAt < 0 && babbling.isValid() && device->state() == HardDevice::BadNoConnect)
            failedAt = babbling.elapsed();
    });
    log->take();
    const int interrogations = peer.events([](const QJsonObject &e) {
                                       return e.value(QLatin1String("ev")).toString() == QLatin1String("cmd")
                                           && e.value(QLatin1String("type")).toInt() == 100;
                                   }).size();
    QProcess babbler;
    babbler.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    babbler.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral(PEERS_DIR "/line_babbler.py"), line->peerPath(), QStringLiteral("--every-ms"),
                   QStringLiteral("1"), QStringLiteral("--for-s"), QStringLiteral("2.5")});
    QVERIFY(babbler.waitForStarted(10000));
    IEC_TRY_VERIFY(babbler.canReadLine(), 10000);
    QCOMPARE(babbler.readLine().trimmed(), QByteArray("READY"));
    babbling.start();
    IEC_TRY_VERIFY(babbler.state() == QProcess::NotRunning, 15000);
    QVERIFY(babbler.readAllStandardOutput().contains("DONE"));
    const qint64 babbleMs = babbling.elapsed();
    const QStringList during = log->take();
    qInfo("failed %lld ms into %lld ms of babble", failedAt, babbleMs);
    // Failed while the babble went on: two attempts of 300 ms and their predicted waits (a frame
    // and a silence at 1200 baud), and the time the poll takes to ask, well within it.
    QVERIFY2(failedAt >= 0 && failedAt < babbleMs,
             qPrintable(QStringLiteral("failed at %1 ms of %2 ms of babble").arg(failedAt).arg(babbleMs)));
    // The sendings that the line never let go are withdrawn at their deadlines, each with its line.
    const QStringList withdrawn = during.filter(QRegularExpression(QStringLiteral("^dev1 <-- FC\\(\\d+\\) .* not sent: the line was not silent before the request's time-out$")));
    QVERIFY2(withdrawn.size() >= 2, qPrintable(during.join(QLatin1Char('\n'))));
    // At most one stale line per sending, however many reads the babble took.
    const int sendings = int(during.filter(QRegularExpression(QStringLiteral("^dev1 <-- FC"))).size());
    const int stale = int(during.filter(QStringLiteral("dropped as stale")).size());
    QVERIFY2(stale <= sendings, qPrintable(QStringLiteral("%1 stale lines for %2 sendings").arg(stale).arg(sendings)));
    // Quiet again: the station is reset and interrogated, and the points are good.
    IEC_TRY_COMPARE(int(device->state()), int(HardDevice::Good), 15000);
    QVERIFY(waitForInterrogation(peer, device, interrogations + 1));
    IEC_TRY_VERIFY(std::all_of(tags.begin(), tags.end(), [](const Tag *t) { return t->quality() == 192; }), 10000);
    sets::portsSettings.setPortSettings(line->portName(), SerialPortSettings());
}

// A Modbus device is stopped while its request waits for the line's silence, and the IEC device
// that waited for the line writes at once: only its own frame reaches the wire, after the silence,
// never the stopped device's request, nor both in one piece.
void TestIec101::aStoppedDevicesHeldFrameNeverLeaves()
{
    using LineClock = std::chrono::steady_clock;
    UserDevice *rtu = addDevice(QStringLiteral("rtu17"), line->portName(), 300, 1);
    rtu->setProtocol(KindModbusRtu);
    rtu->setNetworkAddress(17);
    addTag(rtu, QStringLiteral("h10"), QStringLiteral("uint16"), 10);
    UserDevice *iec = addDevice101(QStringLiteral("iec5"), Options());
    // The line is asked for a silence by a client of its own, and asked again after each step, so
    // that each step has a whole second to take however loaded the machine is; the Modbus
    // device's request is seen still held after each.
    SerialPortConnection silencer(line->portName(), nullptr);
    QVERIFY(silencer.open());
    QVERIFY(silencer.acquire());
    LineClock::time_point asked = LineClock::now();
    silencer.keepSilent(1000);
    silencer.release();
    SerialPortServer *server = nullptr;
    for (SerialPortServer *s : SerialPortServer::servers()) {
        if (s->name() == line->portName())
            server = s;
    }
    QVERIFY(server);
    auto keepSilentAgain = [&] {
        asked = LineClock::now();
        silencer.keepSilent(1000);
        return server->heldBytes() == 8;
    };
    rtu->start();
    IEC_TRY_VERIFY(server->heldBytes() == 8, 5000);
    QVERIFY2(keepSilentAgain(), "a step took longer than the line's silence");
    iec->start();
    IEC_TRY_VERIFY(server->waiting().size() == 1, 5000);
    QVERIFY2(keepSilentAgain(), "a step took longer than the line's silence");
    rtu->stopNow();

    // What reaches the wire: reset frames of station 5 only, the first one after the silence.
    const QByteArray reset = hex("10 40 05 45 16");
    QByteArray wire;
    LineClock::time_point firstAt;
    QVERIFY(waitFor([&] {
        char buf[64];
        const ssize_t n = ::read(line->peerFd(), buf, sizeof buf);
        if (n > 0) {
            if (wire.isEmpty())
                firstAt = LineClock::now();
            wire.append(buf, int(n));
        }
        return wire.size() >= 2 * reset.size();
    }, 5000));
    QCOMPARE(wire.left(2 * reset.size()).toHex(' '), (reset + reset).toHex(' '));
    const qint64 firstMs = std::chrono::duration_cast<std::chrono::milliseconds>(firstAt - asked).count();
    QVERIFY2(firstMs >= 1000, qPrintable(QString::number(firstMs)));
}

void TestIec101::portGoneAndBack()
{
    auto peer = std::make_unique<Peer>(ft12Station);
    QVERIFY(startPeer(*peer));
    UserDevice *device = addDevice101(QStringLiteral("dev1"), Options());
    device->start();
    QVERIFY(waitForInterrogation(*peer, device));
    peer.reset();
    line->stop();
    IEC_TRY_VERIFY(int(device->state()) != int(HardDevice::Good), 10000);
    QVERIFY(line->start());
    peer = std::make_unique<Peer>(ft12Station);
    QVERIFY(startPeer(*peer));
    // The link is reset again on the new line and the station interrogated.
    QVERIFY(waitForInterrogation(*peer, device));
    QCOMPARE(peer->events([](const QJsonObject &e) { return e.value(QLatin1String("ev")).toString() == QLatin1String("rx"); }).first().value(QLatin1String("fc")).toInt(), 0);
    IEC_TRY_COMPARE(int(device->state()), int(HardDevice::Good), 10000);
}

void TestIec101::demoDescriptionRunsAgainstTheStation()
{
    Peer peer(ft12Station);
    QVERIFY(startPeer(peer, {QStringLiteral("--address"), QStringLiteral("1")}));
    QVERIFY(peer.command(json("{\"op\": \"points\", \"objects\": [[201, 1]]}")));
    // M_ME_NC_1, spontaneous, common address 1, object 101: 231.5 with good quality, as class 2 data.
    const float voltage = 231.5f;
    QByteArray asdu = hex("0d 01 03 01 65 00");
    asdu.append(reinterpret_cast<const char *>(&voltage), 4);
    asdu.append('\0');
    QVERIFY(peer.command(QJsonObject{{QStringLiteral("op"), QStringLiteral("class2")},
                                     {QStringLiteral("asdus"), QJsonArray{QString::fromLatin1(asdu.toHex())}}}));
    AppDevices::clearDescriptions();
    UserDevice *device = DeviceFactory::instance()->create(QStringLiteral("Demo IEC 60870-5-101 device"));
    QVERIFY(device);
    device->reload(false);
    device->setName(QStringLiteral("demo"));
    device->setEnabled(true);
    device->setConnectionText(line->portName());
    device->setTimeout(200);
    appDevices.append(device);
    Tag *voltageTag = nullptr;
    Tag *breaker = nullptr;
    for (Tag *tag : device->tags()) {
        if (tag->name() == QLatin1String("voltage"))
            voltageTag = tag;
        else if (tag->name() == QLatin1String("breaker"))
            breaker = tag;
    }
    QVERIFY(voltageTag && breaker);
    device->start();
    QVERIFY(waitForInterrogation(peer, device));
    IEC_TRY_COMPARE(double(voltageTag->value().fltVal), 231.5, 5000);
    IEC_TRY_COMPARE(int(breaker->value().boolVal != 0), 1, 5000);
    VARIANT off;
    std::memset(&off, 0, sizeof off);
    off.vt = VT_BOOL;
    device->writeTag(breaker, off);
    IEC_TRY_VERIFY(!peer.events([](const QJsonObject &e) { return e.value(QLatin1String("ev")).toString() == QLatin1String("cmd") && e.value(QLatin1String("type")).toInt() == 45; }).isEmpty(), 10000);
    IEC_TRY_VERIFY(!iecOf(device)->appLayer()->hasCommandInFlight() && iecOf(device)->appLayer()->queuedCount() == 0, 10000);
    QCOMPARE(int(breaker->quality()), 192);
}

void TestIec101::framesDecodeWithTshark()
{
    Peer peer(ft12Station);
    QVERIFY(startPeer(peer, {QStringLiteral("--addr-size"), QStringLiteral("2"), QStringLiteral("--address"),
                             QStringLiteral("258"), QStringLiteral("--ca-size"), QStringLiteral("2")}));
    Options o;
    o.linkAddressSize = 2;
    o.address = 258;
    o.commonAddressSize = 2;
    UserDevice *device = addDevice101(QStringLiteral("dev1"), o);
    Tag *value = addIecTag(device, QStringLiteral("sp"), QStringLiteral("float32"), 200);
    device->start();
    QVERIFY(waitForInterrogation(peer, device));
    VARIANT v;
    std::memset(&v, 0, sizeof v);
    v.vt = VT_R4;
    v.fltVal = 12.5f;
    iecOf(device)->writeTag(value, v);
    v.vt = VT_UI4;
    v.ulVal = 1;
    iecOf(device)->executeCommand(CmdTag::TimeSynchronisation, v);
    IEC_TRY_VERIFY(!iecOf(device)->appLayer()->hasCommandInFlight() && iecOf(device)->appLayer()->queuedCount() == 0, 5000);
    // With nothing left the station is asked for class 2 data.
    IEC_TRY_VERIFY(rxCount(peer, 11) >= 1, 5000);
    device->stopNow();

    // What the station received from the master.
    QList<QByteArray> sent;
    for (const QJsonObject &e : peer.events([](const QJsonObject &e) { return e.value(QLatin1String("ev")).toString() == QLatin1String("rx"); }))
        sent << QByteArray::fromHex(e.value(QLatin1String("raw")).toString().toLatin1());
    QVERIFY2(sent.size() >= 8, qPrintable(QString::number(sent.size())));
    QStringList rows;
    QString why;
    QVERIFY2(tshark->decode(sent, &rows, &why), qPrintable(why));
    QCOMPARE(rows.size(), sent.size());
    for (const QString &row : rows) {
        QVERIFY2(row.section(QLatin1Char(';'), 0, 0).isEmpty(), qPrintable(row));
        QVERIFY2(row.section(QLatin1Char(';'), 3, 3) == QLatin1String("258"), qPrintable(row));
    }
    auto has = [&rows](const QString &prefix) {
        for (const QString &row : rows)
            if (row.section(QLatin1Char(';'), 1).startsWith(prefix))
                return true;
        return false;
    };
    const QString all = rows.join(QLatin1Char('\n'));
    QVERIFY2(has(QStringLiteral("1;0;258;;")), qPrintable(all));
    QVERIFY2(has(QStringLiteral("1;10;258;;")), qPrintable(all));
    QVERIFY2(has(QStringLiteral("1;11;258;;")), qPrintable(all));
    QVERIFY2(has(QStringLiteral("1;3;258;100;258")), qPrintable(all));
    QVERIFY2(has(QStringLiteral("1;3;258;50;258")), qPrintable(all));
    QVERIFY2(has(QStringLiteral("1;3;258;103;258")), qPrintable(all));
}

OSTRIVO_TEST_GUILESS_MAIN(TestIec101)
#include "tst_iec101.moc"
