// The IEC 60870-5-104 master end to end: a device with tags runs the IEC interface against the
// scripted scapy station of tests/peers, whose frames are built and parsed by scapy.
//
// One station serves every test: init() puts it back into its state after start, so a test costs
// the exchange it checks and not a station's start-up. The master's poll step, interrogation delay
// and command time-out are shortened (testTiming); startsDataTransferAndInterrogates runs once
// with the program's own values. A new test: startDevice() with its options, station.set() for
// the station's behaviour, then wait on what the station reports (IEC_TRY_*, waitForInterrogation,
// barrier).

#include "iectestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include "connections/connection.h"
#include "connections/ipconnection.h"
#include "iec/iec60870logentity.h"
#include "iec/transportlayer.h"
#include "log/applog.h"
#include "model/cmdtag.h"
#include "model/modeltestsupport.h"

#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

#include <cmath>
#include <memory>

using namespace iectest;

namespace {

// A spontaneous short float of the station.
QJsonObject floatAsdu(int ioa, double value, int cot = 3)
{
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("M_ME_NC_1")},
                       {QStringLiteral("cot"), cot},
                       {QStringLiteral("ioa"), ioa},
                       {QStringLiteral("io"), QJsonObject{{QStringLiteral("scaled_value"), value}}}};
}

double tagNumber(const Tag *tag)
{
    const VARIANT v = tag->value();
    switch (v.vt) {
    case VT_R4: return double(v.fltVal);
    case VT_I2: return double(v.iVal);
    case VT_UI4: return double(v.ulVal);
    case VT_BOOL: return v.boolVal ? 1.0 : 0.0;
    default: return std::nan("");
    }
}

} // namespace

namespace {

// What framesDecodeWithTshark asks of tshark.
QStringList tsharkOptions()
{
    return QStringList{
        QStringLiteral("-d"), QStringLiteral("tcp.port==2404,iec60870_104"), QStringLiteral("-T"),
        QStringLiteral("fields"), QStringLiteral("-E"), QStringLiteral("separator=;"), QStringLiteral("-e"),
        QStringLiteral("_ws.malformed"), QStringLiteral("-e"), QStringLiteral("iec60870_104.type"),
        QStringLiteral("-e"), QStringLiteral("iec60870_asdu.typeid"), QStringLiteral("-e"),
        QStringLiteral("iec60870_asdu.causetx"), QStringLiteral("-e"), QStringLiteral("iec60870_asdu.ioa"),
        QStringLiteral("-e"), QStringLiteral("iec60870_asdu.scalval"), QStringLiteral("-e"),
        QStringLiteral("iec60870_asdu.dco.on"), QStringLiteral("-e"), QStringLiteral("iec60870_asdu.qoi")};
}

} // namespace

class TestIec104 : public TestCase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void startsDataTransferAndInterrogates();
    void decodedTypesReachTheirTags_data();
    void decodedTypesReachTheirTags();
    void writes_data();
    void writes();
    void writeWithoutCommandIsRefused();
    void writeToAnAddressThatDoesNotFit();
    void commandTags_data();
    void commandTags();
    void clockSyncIsDoneOnItsConfirmation_data();
    void clockSyncIsDoneOnItsConfirmation();
    void connectionTestEndsWithTheInterrogation_data();
    void connectionTestEndsWithTheInterrogation();
    void acknowledgesAfterWFrames();
    void t2RunsFromTheFirstUnacknowledgedFrame();
    void unacknowledgedIFrameClosesTheLinkAfterT1();
    void noStartDtConfirmationClosesTheLinkAtT1();
    void testFrameAfterT3AndLinkEndsWithoutAnswer();
    void protocolViolationsEndTheLink_data();
    void protocolViolationsEndTheLink();
    void splitApduIsJoined();
    void burstIsDrainedAtOnce();
    void reconnectsAfterThePeerCloses();
    void reconnectsAfterThePeerRestarts();
    void restartedStationIsInterrogatedAgain();
    void writesFailWhileTheLinkIsDown();
    void deviceWithoutIecRecordRunsWithDefaults();
    void commonAddressThatDoesNotFitFailsTheStart();
    void sharedUdpPortWaitsForThePeersStart();
    void portZeroMeans2404();
    void framesDecodeWithTshark();
    void demoDescriptionRunsAgainstTheStation();

private:
    // A device "dev1" of the station, started.
    UserDevice *startDevice(const Options104 &o = Options104());
    // Waits for the link and the station interrogation the master sends after it.
    bool waitForInterrogation(Peer &peer, int count = 1);
    bool waitForInterrogation(int count = 1) { return waitForInterrogation(station, count); }
    // Waits until everything the device sent or queued so far has reached the station: a test
    // command goes after it, and the station reports it. What was not sent before it never will be.
    bool barrier(UserDevice *device);

    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<modeltest::LogLines> log;
    Peer station;
    // A station on UDP, for the device that listens on a local UDP port.
    Peer udpStation;
    // Started with the run, so its start-up overlaps the tests before the one that needs it.
    std::unique_ptr<Tshark> tshark;
};

void TestIec104::initTestCase()
{
    TestCase::initTestCase();
    // The IEC interface, registered as the program's wiring registers it; nothing else of it is
    // needed here.
    registerIecInterface();
    env = std::make_unique<TestEnvironment>();
    log = std::make_unique<modeltest::LogLines>(0);
    AppLog::iec60870.mask = Iec60870LogEntity::Application | Iec60870LogEntity::Link;
    tshark = std::make_unique<Tshark>(tsharkOptions());
    // Both stations start at once; the UDP one learns the master's port in its test.
    udpStation.launch({QStringLiteral("--udp-target"), QStringLiteral("0")});
    QVERIFY(station.start());
    QVERIFY(udpStation.waitStarted());
}

void TestIec104::init()
{
    TestCase::init();
    QVERIFY(station.reset());
    log->take();
}

void TestIec104::cleanup()
{
    for (int i = 0; i < appDevices.count(); ++i)
        appDevices.deviceAt(i)->stopNow();
    appDevices.clear();
    log->take();
    AppLog::iec60870.mask = Iec60870LogEntity::Application | Iec60870LogEntity::Link;
    const int malformed = station.count("malformed");
    const int garbage = station.count("garbage");
    TestCase::cleanup();
    // Whatever the master sent, scapy could take apart.
    QCOMPARE(malformed, 0);
    QCOMPARE(garbage, 0);
}

void TestIec104::cleanupTestCase()
{
    tshark.reset();
    station.stop();
    udpStation.stop();
    TestCase::cleanupTestCase();
}

UserDevice *TestIec104::startDevice(const Options104 &o)
{
    UserDevice *device = addIecDevice(QStringLiteral("dev1"), station.endpoint(), o);
    device->start();
    return device;
}

bool TestIec104::waitForInterrogation(Peer &peer, int count)
{
    return waitFor([&] { return peer.commands(100).size() >= count; }, 10000);
}

bool TestIec104::barrier(UserDevice *device)
{
    const int before = station.commands(104).size();
    if (!iecOf(device) || !iecOf(device)->appLayer()->sendTest())
        return false;
    return waitFor([&] { return station.commands(104).size() > before; }, 10000);
}

void TestIec104::startsDataTransferAndInterrogates()
{
    // The program's own waits, which every other test shortens.
    Options104 o;
    o.timing = iec60870_5_10x::Timing();
    UserDevice *device = addIecDevice(QStringLiteral("dev1"), station.endpoint(), o);
    Tag *tag = addIecTag(device, QStringLiteral("v"), QStringLiteral("float32"), 1001);
    tag->setValue(modeltest::variant(VT_R4), 8);
    QElapsedTimer clock;
    clock.start();
    device->start();
    QCOMPARE(iecOf(device)->pollInterval(), 500);
    QCOMPARE(iecOf(device)->appLayer()->commandTimeout(), 3000);
    IEC_TRY_COMPARE(station.uCount("startdt_act"), 1, 10000);
    IEC_TRY_COMPARE(int(device->state()), int(HardDevice::Good), 10000);
    // Tags waiting for their connection become bad until values come.
    QCOMPARE(int(tag->quality()), 0);
    QVERIFY(waitForInterrogation());
    QVERIFY2(clock.elapsed() >= 1000, qPrintable(QString::number(clock.elapsed())));
    const QJsonObject gi = station.commands(100).first();
    QCOMPARE(gi.value(QLatin1String("cot")).toInt(), 6);
    QCOMPARE(gi.value(QLatin1String("ca")).toInt(), 1);
    QCOMPARE(gi.value(QLatin1String("fields")).toObject().value(QLatin1String("qoi")).toInt(), 20);
    QCOMPARE(int(device->connectionState()), int(HardDevice::Connected));
}

void TestIec104::decodedTypesReachTheirTags_data()
{
    QTest::addColumn<QJsonObject>("asdu");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QList<double>>("values");
    QTest::addColumn<QList<int>>("qualities");
    auto asdu = [](const char *type, int ioa, const char *io) {
        return QJsonObject{{QStringLiteral("type"), QLatin1String(type)},
                           {QStringLiteral("cot"), 20},
                           {QStringLiteral("ioa"), ioa},
                           {QStringLiteral("io"), json(io)}};
    };
    auto sq = [](const char *type, int ioa, const char *ios) {
        return QJsonObject{{QStringLiteral("type"), QLatin1String(type)},
                           {QStringLiteral("cot"), 20},
                           {QStringLiteral("sq"), 1},
                           {QStringLiteral("ioa"), ioa},
                           {QStringLiteral("ios"), QJsonDocument::fromJson(ios).array()}};
    };
    QTest::newRow("M_SP_NA") << asdu("M_SP_NA_1", 100, "{\"spi_value\": 1}") << "bit" << QList<double>{1} << QList<int>{192};
    QTest::newRow("M_SP_NA blocked") << asdu("M_SP_NA_1", 100, "{\"spi_value\": 1, \"bl\": 1}") << "bit" << QList<double>{1} << QList<int>{64};
    QTest::newRow("M_SP_NA SQ1") << sq("M_SP_NA_1", 100, "[{\"spi_value\": 1}, {\"spi_value\": 0}, {\"spi_value\": 1, \"iv\": 1}]")
                                 << "bit" << QList<double>{1, 0, 1} << QList<int>{192, 192, 0};
    QTest::newRow("M_SP_TB") << asdu("M_SP_TB_1", 100, "{\"spi_value\": 1, \"sec_milli\": 1000, \"minutes\": 5, \"hours\": 10, \"day_of_month\": 14, \"month\": 12, \"year\": 26}")
                             << "bit" << QList<double>{1} << QList<int>{192};
    QTest::newRow("M_DP_NA on") << asdu("M_DP_NA_1", 100, "{\"dpi_value\": 2}") << "bit" << QList<double>{1} << QList<int>{192};
    QTest::newRow("M_DP_NA indeterminate") << asdu("M_DP_NA_1", 100, "{\"dpi_value\": 3}") << "bit" << QList<double>{0} << QList<int>{0};
    QTest::newRow("M_DP_TB substituted") << asdu("M_DP_TB_1", 100, "{\"dpi_value\": 1, \"sb\": 1, \"minutes\": 1, \"hours\": 1, \"day_of_month\": 1, \"month\": 1, \"year\": 25}")
                                         << "bit" << QList<double>{0} << QList<int>{64};
    QTest::newRow("M_ME_NA") << asdu("M_ME_NA_1", 100, "{\"normed_value\": 16384}") << "int16" << QList<double>{16384} << QList<int>{192};
    QTest::newRow("M_ME_NB overflow") << asdu("M_ME_NB_1", 100, "{\"scaled_value\": -1250, \"ov\": 1}") << "int16" << QList<double>{-1250} << QList<int>{84};
    QTest::newRow("M_ME_NC") << asdu("M_ME_NC_1", 100, "{\"scaled_value\": 12.5}") << "float32" << QList<double>{12.5} << QList<int>{192};
    QTest::newRow("M_ME_NC invalid") << asdu("M_ME_NC_1", 100, "{\"scaled_value\": 1.5, \"iv\": 1}") << "float32" << QList<double>{1.5} << QList<int>{0};
    QTest::newRow("M_ME_NC SQ1") << sq("M_ME_NC_1", 100, "[{\"scaled_value\": 1.5}, {\"scaled_value\": -2.25, \"nt\": 1}]")
                                 << "float32" << QList<double>{1.5, -2.25} << QList<int>{192, 64};
    QTest::newRow("M_ME_ND") << asdu("M_ME_ND_1", 100, "{\"normed_value\": -8192}") << "int16" << QList<double>{-8192} << QList<int>{192};
    QTest::newRow("M_ME_TD") << asdu("M_ME_TD_1", 100, "{\"normed_value\": 8192, \"minutes\": 3, \"hours\": 4, \"day_of_month\": 5, \"month\": 6, \"year\": 24}")
                             << "int16" << QList<double>{8192} << QList<int>{192};
    QTest::newRow("M_ME_TE") << asdu("M_ME_TE_1", 100, "{\"scaled_value\": 77, \"minutes\": 3, \"hours\": 4, \"day_of_month\": 5, \"month\": 6, \"year\": 24}")
                             << "int16" << QList<double>{77} << QList<int>{192};
    QTest::newRow("M_ME_TF") << asdu("M_ME_TF_1", 100, "{\"scaled_value\": 230.5, \"minutes\": 3, \"hours\": 4, \"day_of_month\": 5, \"month\": 6, \"year\": 24}")
                             << "float32" << QList<double>{230.5} << QList<int>{192};
    QTest::newRow("M_IT_NA carry") << asdu("M_IT_NA_1", 100, "{\"counter_value\": 123456, \"cy\": 1}") << "uint32" << QList<double>{123456} << QList<int>{192};
    QTest::newRow("M_IT_TB invalid") << asdu("M_IT_TB_1", 100, "{\"counter_value\": 7, \"iv\": 1, \"minutes\": 3, \"hours\": 4, \"day_of_month\": 5, \"month\": 6, \"year\": 24}")
                                     << "uint32" << QList<double>{7} << QList<int>{0};
    QTest::newRow("M_ME_TC CP24") << asdu("M_ME_TC_1", 100, "{\"scaled_value\": 3.25, \"minutes\": 7}") << "float32" << QList<double>{3.25} << QList<int>{192};
    QTest::newRow("private 145 SQ1") << QJsonObject{{QStringLiteral("raw"), QStringLiteral("91821400010064000000008040000000204100e8030504050618")}}
                                     << "float32" << QList<double>{4, 10} << QList<int>{192, 192};
}

void TestIec104::decodedTypesReachTheirTags()
{
    QFETCH(QJsonObject, asdu);
    QFETCH(QString, type);
    QFETCH(QList<double>, values);
    QFETCH(QList<int>, qualities);
    QVERIFY(station.set(QJsonObject{{QStringLiteral("gi"), QJsonArray{asdu}}}));
    UserDevice *device = addIecDevice(QStringLiteral("dev1"), station.endpoint());
    QList<Tag *> tags;
    for (int i = 0; i < values.size(); ++i)
        tags << addIecTag(device, QStringLiteral("t%1").arg(i), type, 100 + i);
    device->start();
    QVERIFY(waitForInterrogation());
    for (int i = 0; i < values.size(); ++i) {
        IEC_TRY_COMPARE(int(tags[i]->quality()), qualities[i], 5000);
        QCOMPARE(tagNumber(tags[i]), values[i]);
    }
}

void TestIec104::writes_data()
{
    QTest::addColumn<QString>("tagType");
    QTest::addColumn<int>("valueType");
    QTest::addColumn<int>("bitType");
    QTest::addColumn<double>("written");
    QTest::addColumn<QString>("confirm");
    QTest::addColumn<int>("commandType");
    QTest::addColumn<QString>("field");
    QTest::addColumn<double>("sent");
    QTest::addColumn<double>("shown");
    QTest::addColumn<int>("quality");
    QTest::newRow("float confirmed") << "float32" << 50 << 45 << 12.5 << "ontime" << 50 << "scaled_value" << 12.5 << 12.5 << 192;
    QTest::newRow("float negative") << "float32" << 50 << 45 << 12.5 << "negative" << 50 << "scaled_value" << 12.5 << 12.5 << 0;
    QTest::newRow("float unknown object") << "float32" << 50 << 45 << 12.5 << "unknown" << 50 << "scaled_value" << 12.5 << 12.5 << 0;
    QTest::newRow("float never answered") << "float32" << 50 << 45 << 12.5 << "never" << 50 << "scaled_value" << 12.5 << 12.5 << 0;
    // Confirmed with the test bit (cause byte 0x87): a station under test, which did not act.
    QTest::newRow("float test confirmation") << "float32" << 50 << 45 << 12.5 << "test" << 50 << "scaled_value" << 12.5 << 12.5 << 0;
    QTest::newRow("scaled 12.5 of 0..100") << "float32" << 49 << 45 << 12.5 << "ontime" << 49 << "scaled_value" << 1250.0 << 12.5 << 192;
    QTest::newRow("scaled 12.345 shows what was sent") << "float32" << 49 << 45 << 12.345 << "ontime" << 49 << "scaled_value" << 1235.0 << 12.35 << 192;
    // Confirmed well after the command went out, still within its time-out.
    QTest::newRow("normalized 50 of 0..100") << "float32" << 48 << 45 << 50.0 << "late" << 48 << "normed_value" << 16384.0 << 50.0015 << 192;
    QTest::newRow("int16 raw scaled") << "int16" << 49 << 45 << -5.0 << "ontime" << 49 << "scaled_value" << -5.0 << -5.0 << 192;
    QTest::newRow("bit single") << "bit" << 50 << 45 << 1.0 << "ontime" << 45 << "scs" << 1.0 << 1.0 << 192;
    QTest::newRow("bit double") << "bit" << 50 << 46 << 1.0 << "ontime" << 46 << "dcs" << 2.0 << 1.0 << 192;
    QTest::newRow("uint32 private counter") << "uint32" << 50 << 45 << 305419896.0 << "ontime" << 52 << "raw" << 0.0 << 305419896.0 << 192;
}

void TestIec104::writes()
{
    QFETCH(QString, tagType);
    QFETCH(int, valueType);
    QFETCH(int, bitType);
    QFETCH(double, written);
    QFETCH(QString, confirm);
    QFETCH(int, commandType);
    QFETCH(QString, field);
    QFETCH(double, sent);
    QFETCH(double, shown);
    QFETCH(int, quality);
    Options104 o;
    // Unanswered, the command is given up at its time-out: a short one.
    if (confirm == QLatin1String("never"))
        o.timing = testTiming(300);
    o.t1 = 15;
    o.valueWriteType = valueType;
    o.bitWriteType = bitType;
    UserDevice *device = addIecDevice(QStringLiteral("dev1"), station.endpoint(), o);
    Tag *tag = addIecTag(device, QStringLiteral("w"), tagType, 300, tagType == QLatin1String("float32") ? 0 : 0,
                         tagType == QLatin1String("float32") && valueType != 50 ? 100 : 0);
    device->start();
    QVERIFY(waitForInterrogation());
    IEC_TRY_VERIFY(!iecOf(device)->appLayer()->hasCommandInFlight(), 10000);
    // Late: ten poll steps after the command, well within its time-out.
    QVERIFY(station.set(QJsonObject{{QStringLiteral("confirm"), confirm}, {QStringLiteral("late_ms"), 200}}));
    VARIANT raw = modeltest::variant(VT_R8);
    raw.dblVal = written;
    VARIANT value;
    QVERIFY(tag->convertForWrite(raw, value));
    device->writeTag(tag, value);
    // The tag shows what is sent before any answer.
    QCOMPARE(int(tag->quality()), 192);
    QCOMPARE(float(tagNumber(tag)), float(shown));
    IEC_TRY_COMPARE(station.commands(commandType).size(), 1, 10000);
    const QJsonObject cmd = station.commands(commandType).first();
    QCOMPARE(cmd.value(QLatin1String("ioa")).toInt(), 300 + 32768);
    QCOMPARE(cmd.value(QLatin1String("cot")).toInt(), 6);
    const QJsonValue got = cmd.value(QLatin1String("fields")).toObject().value(field);
    if (field == QLatin1String("raw"))
        QCOMPARE(got.toString(), QStringLiteral("7856341200"));
    else
        QCOMPARE(float(got.toDouble()), float(sent));
    if (quality == 0)
        IEC_TRY_COMPARE(int(tag->quality()), 0, 10000);
    else
        IEC_TRY_VERIFY(!iecOf(device)->appLayer()->hasCommandInFlight() && iecOf(device)->appLayer()->queuedCount() == 0, 10000);
    QCOMPARE(int(tag->quality()), quality);
}

void TestIec104::writeWithoutCommandIsRefused()
{
    UserDevice *device = startDevice();
    Tag *raw = addIecTag(device, QStringLiteral("raw"), QStringLiteral("int16"), 400);
    Tag *wide = addIecTag(device, QStringLiteral("wide"), QStringLiteral("uint16"), 401);
    QVERIFY(waitForInterrogation());
    const quint16 before = raw->quality();
    VARIANT v = modeltest::variant(VT_I2);
    v.iVal = 7;
    // An int16 while the value-write type is 50 has no command: nothing is sent, nothing shown.
    device->writeTag(raw, v);
    VARIANT u = modeltest::variant(VT_UI2);
    u.uiVal = 9;
    device->writeTag(wide, u);
    QCOMPARE(raw->quality(), before);
    QVERIFY(raw->value().vt != VT_I2 || raw->value().iVal != 7);
    QVERIFY(wide->quality() != 192);
    const QStringList lines = log->take().filter(QStringLiteral("not sent"));
    QCOMPARE(lines.size(), 2);
    // The device's stored settings changed under the running interface (which keeps those it
    // started with): the write is judged by the settings that would send it, refused with its
    // line, never dropped without one.
    QVERIFY(device->iecSettings());
    iec60870_5_10x::DeviceSettings changed = *device->iecSettings();
    changed.appSettings.valueWriteType = 49;
    device->setIecSettings(changed);
    device->writeTag(raw, v);
    QCOMPARE(log->take().filter(QStringLiteral("not sent")).size(), 1);
    QCOMPARE(raw->quality(), before);
    QVERIFY(barrier(device));
    QCOMPARE(station.events([](const QJsonObject &e) {
                 const int type = e.value(QLatin1String("type")).toInt();
                 return e.value(QLatin1String("frame")).toString() == QLatin1String("I") && type != 100 && type != 104;
             }).size(),
             0);
}

void TestIec104::writeToAnAddressThatDoesNotFit()
{
    UserDevice *device = startDevice();
    // 16777215 + 32768 does not fit three bytes: it would land on object 32767.
    Tag *tag = addIecTag(device, QStringLiteral("far"), QStringLiteral("float32"), 0xFFFFFF);
    QVERIFY(waitForInterrogation());
    VARIANT v = modeltest::variant(VT_R4);
    v.fltVal = 1.5f;
    device->writeTag(tag, v);
    QCOMPARE(int(tag->quality()), 0);
    QVERIFY(!log->take().filter(QStringLiteral("does not fit")).isEmpty());
    QVERIFY(barrier(device));
    QCOMPARE(station.commands(50).size(), 0);
}

void TestIec104::commandTags_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("vt");
    QTest::addColumn<double>("number");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("expected"); // QOI or object address; -1 nothing sent
    QTest::newRow("group 5") << 5 << int(VT_UI4) << 0.0 << "" << 100 << 25;
    QTest::newRow("group 16") << 16 << int(VT_UI4) << 0.0 << "" << 100 << 36;
    QTest::newRow("read 300 as uint32") << 17 << int(VT_UI4) << 300.0 << "" << 102 << 300;
    QTest::newRow("read 300 as double") << 17 << int(VT_R8) << 300.0 << "" << 102 << 300;
    QTest::newRow("read 300 as text") << 17 << int(VT_BSTR) << 0.0 << "300" << 102 << 300;
    QTest::newRow("read 300.5 refused") << 17 << int(VT_R8) << 300.5 << "" << 102 << -1;
    QTest::newRow("read -1 refused") << 17 << int(VT_I4) << -1.0 << "" << 102 << -1;
    QTest::newRow("read beyond 3 bytes refused") << 17 << int(VT_R8) << 16777216.0 << "" << 102 << -1;
    QTest::newRow("read 2^32 + 300 refused") << 17 << int(VT_R8) << 4294967596.0 << "" << 102 << -1;
    QTest::newRow("unknown command") << 19 << int(VT_UI4) << 0.0 << "" << 100 << -1;
}

void TestIec104::commandTags()
{
    QFETCH(int, command);
    QFETCH(int, vt);
    QFETCH(double, number);
    QFETCH(QString, text);
    QFETCH(int, type);
    QFETCH(int, expected);
    QVERIFY(station.set(QJsonObject{{QStringLiteral("reads"), QJsonObject{{QStringLiteral("300"), floatAsdu(300, 4.5)}}}}));
    UserDevice *device = startDevice();
    Tag *tag = addIecTag(device, QStringLiteral("r"), QStringLiteral("float32"), 300);
    QVERIFY(waitForInterrogation());
    const int before = station.commands(type).size();
    VARIANT v = modeltest::variant(VARTYPE(vt));
    switch (vt) {
    case VT_UI4: v.ulVal = quint32(number); break;
    case VT_I4: v.lVal = qint32(number); break;
    case VT_R8: v.dblVal = number; break;
    case VT_BSTR: v.bstrVal = SysAllocString(reinterpret_cast<const OLECHAR *>(text.utf16())); break;
    }
    CmdTag cmd(command, QStringLiteral("cmd"), device);
    cmd.writeValue(v);
    if (vt == VT_BSTR)
        SysFreeString(v.bstrVal);
    if (expected < 0) {
        QVERIFY(barrier(device));
        QCOMPARE(station.commands(type).size(), before);
        if (command == 17)
            QVERIFY(!log->take().filter(QStringLiteral("refused")).isEmpty());
        return;
    }
    IEC_TRY_COMPARE(station.commands(type).size(), before + 1, 10000);
    const QJsonObject sent = station.commands(type).last();
    if (type == 100) {
        QCOMPARE(sent.value(QLatin1String("fields")).toObject().value(QLatin1String("qoi")).toInt(), expected);
    } else {
        QCOMPARE(sent.value(QLatin1String("ioa")).toInt(), expected);
        QCOMPARE(sent.value(QLatin1String("cot")).toInt(), 5);
        IEC_TRY_COMPARE(tagNumber(tag), 4.5, 5000);
    }
}

void TestIec104::clockSyncIsDoneOnItsConfirmation_data()
{
    QTest::addColumn<QString>("confirm");
    QTest::addColumn<bool>("done");
    QTest::newRow("confirmed") << "ontime" << true;
    QTest::newRow("negative") << "negative" << false;
    QTest::newRow("never") << "never" << false;
}

void TestIec104::clockSyncIsDoneOnItsConfirmation()
{
    QFETCH(QString, confirm);
    QFETCH(bool, done);
    Options104 o;
    if (confirm == QLatin1String("never"))
        o.timing = testTiming(300);
    UserDevice *device = addIecDevice(QStringLiteral("dev1"), station.endpoint(), o);
    iec60870_5_10x::DeviceSettings settings = *device->iecSettings();
    settings.appSettings.synchPeriod = 168;
    device->setIecSettings(settings);
    const QDateTime longAgo = QDateTime::currentDateTime().addSecs(-200 * 3600);
    device->setLastClockSynchronisation(longAgo);
    QVERIFY(station.set(QJsonObject{{QStringLiteral("confirm"), confirm}}));
    device->start();
    IEC_TRY_COMPARE(station.commands(103).size(), 1, 10000);
    const QJsonObject sync = station.commands(103).first();
    const QJsonObject f = sync.value(QLatin1String("fields")).toObject();
    const QDateTime now = QDateTime::currentDateTime();
    QCOMPARE(f.value(QLatin1String("hours")).toInt(), now.time().hour());
    QCOMPARE(f.value(QLatin1String("day_of_month")).toInt(), now.date().day());
    QCOMPARE(f.value(QLatin1String("month")).toInt(), now.date().month());
    // Nothing more for ten poll steps (see testTiming).
    const int quietMs = 10 * o.timing.pollIntervalMs;
    if (done) {
        IEC_TRY_VERIFY(device->lastClockSynchronisation() > longAgo, 5000);
        QTest::qWait(quietMs);
        QCOMPARE(station.commands(103).size(), 1);
    } else {
        // Queued or sent is not done: without a positive confirmation the clock stays due, and
        // is not asked again at every step.
        IEC_TRY_VERIFY(!iecOf(device)->appLayer()->hasCommandInFlight(), 20000);
        QCOMPARE(device->lastClockSynchronisation(), longAgo);
        QTest::qWait(quietMs);
        QCOMPARE(station.commands(103).size(), 1);
    }
}

void TestIec104::connectionTestEndsWithTheInterrogation_data()
{
    QTest::addColumn<QString>("confirm");
    QTest::addColumn<bool>("term");
    QTest::addColumn<bool>("ok");
    QTest::newRow("terminated") << "ontime" << true << true;
    // A refusal is an answer: the station is there.
    QTest::newRow("refused") << "negative" << true << true;
    QTest::newRow("never answered") << "never" << false << false;
}

void TestIec104::connectionTestEndsWithTheInterrogation()
{
    QFETCH(QString, confirm);
    QFETCH(bool, term);
    QFETCH(bool, ok);
    Options104 o;
    if (!term)
        o.timing = testTiming(300);
    QVERIFY(station.set(QJsonObject{{QStringLiteral("confirm"), confirm}, {QStringLiteral("term"), term}}));
    UserDevice *device = addIecDevice(QStringLiteral("dev1"), station.endpoint(), o);
    QSignalSpy result(device, &HardDevice::testCompleate);
    // A test time-out short enough that the command time-out decides.
    device->startTest(200);
    QCOMPARE(iecOf(device)->appLayer()->commandTimeout(), o.timing.commandTimeoutMs);
    QVERIFY(waitFor([&] { return !result.isEmpty(); }, 15000));
    QCOMPARE(result.first().first().toBool(), ok);
}

void TestIec104::acknowledgesAfterWFrames()
{
    Options104 o;
    o.t1 = 15;
    QElapsedTimer clock;
    clock.start();
    UserDevice *device = startDevice(o);
    Tag *tag = addIecTag(device, QStringLiteral("v"), QStringLiteral("float32"), 1001);
    QVERIFY(waitForInterrogation());
    // The confirmation and termination of the interrogation, fewer than w: acknowledged once T2
    // (1 s) has run from the first of them.
    const int giFrames = 2;
    IEC_TRY_COMPARE(station.frames("S").size(), 1, 10000);
    QCOMPARE(station.frames("S").last().value(QLatin1String("nr")).toInt(), giFrames);
    QVERIFY2(clock.elapsed() >= 1000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(log->take().contains(QStringLiteral("dev1: T2 timeout")));
    // Eight I-frames (w 8) since the last acknowledgement: answered at once, not at T2.
    QJsonArray eight;
    for (int i = 0; i < 8; ++i)
        eight.append(floatAsdu(1001, i));
    QVERIFY(station.send(eight));
    IEC_TRY_COMPARE(station.frames("S").size(), 2, 10000);
    QCOMPARE(station.frames("S").last().value(QLatin1String("nr")).toInt(), giFrames + 8);
    QVERIFY(!log->take().contains(QStringLiteral("dev1: T2 timeout")));
    IEC_TRY_COMPARE(tagNumber(tag), 7.0, 5000);
}

void TestIec104::t2RunsFromTheFirstUnacknowledgedFrame()
{
    Options104 o;
    o.t1 = 15;
    // Far more than are sent below, so only T2 can acknowledge them.
    o.w = 32;
    UserDevice *device = startDevice(o);
    addIecTag(device, QStringLiteral("v"), QStringLiteral("float32"), 1001);
    QVERIFY(waitForInterrogation());
    IEC_TRY_VERIFY(!iecOf(device)->appLayer()->hasCommandInFlight(), 10000);
    // The confirmation and termination of the interrogation, maybe acknowledged already.
    const int giFrames = 2;
    const int sBefore = station.frames("S").size();
    // One frame every 250 ms for twice T2 (1 s). With T2 restarted by every frame the first
    // acknowledgement would come only T2 after the last one and take in all of them; run from the
    // first unacknowledged frame it comes while they keep coming.
    const int count = 9;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        // The pace of the station's frames: not a wait for the master.
        QVERIFY(waitFor([&] { return clock.elapsed() >= i * 250; }, 5000));
        QVERIFY(station.send(QJsonArray{floatAsdu(1001, i)}));
    }
    IEC_TRY_VERIFY(station.frames("S").size() > sBefore, 10000);
    const int nr = station.frames("S").at(sBefore).value(QLatin1String("nr")).toInt();
    QVERIFY2(nr < giFrames + count, qPrintable(QStringLiteral("the first acknowledgement took in all %1 frames").arg(nr)));
}

void TestIec104::unacknowledgedIFrameClosesTheLinkAfterT1()
{
    Options104 o;
    o.t1 = 1;
    // A test frame would go 3 s after the last frame received: a T1 three times too long would
    // show as one.
    o.t3 = 3;
    UserDevice *device = startDevice(o);
    QVERIFY(waitForInterrogation());
    IEC_TRY_VERIFY(!iecOf(device)->appLayer()->hasCommandInFlight(), 5000);
    // The station stops answering and acknowledging; the master's command stays unacknowledged.
    QVERIFY(station.set(QJsonObject{{QStringLiteral("silent"), true}, {QStringLiteral("ack"), 0}}));
    QElapsedTimer clock;
    clock.start();
    iecOf(device)->executeCommand(3, modeltest::variant(VT_UI4));
    IEC_TRY_VERIFY(station.count("closed") >= 1, 10000);
    QVERIFY2(clock.elapsed() >= 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(station.uCount("testfr_act"), 0);
    QVERIFY(log->lines().contains(QStringLiteral("dev1: T1 timeout")));
    QVERIFY(log->lines().contains(QStringLiteral("dev1: link closed: sent I-frames unacknowledged within t1 (1 s)")));
    // The master comes back (more than once, should a connection attempt of a loaded machine
    // outlast the 200 ms response time-out).
    IEC_TRY_VERIFY(station.count("connected") >= 2, 10000);
}

void TestIec104::noStartDtConfirmationClosesTheLinkAtT1()
{
    AppLog::iec60870.mask = Iec60870LogEntity::Application;
    QVERIFY(station.set(QJsonObject{{QStringLiteral("startdt"), QStringLiteral("ignore")}}));
    Options104 o;
    o.t1 = 1;
    UserDevice *device = startDevice(o);
    IEC_TRY_VERIFY(station.count("closed") >= 1, 10000);
    QVERIFY2(log->lines().contains(QStringLiteral("dev1: link closed: no STARTDT confirmation within t1 (1 s)")),
             qPrintable(log->lines().join(QLatin1Char('\n'))));
    QVERIFY(int(device->state()) != int(HardDevice::Good));
}

void TestIec104::testFrameAfterT3AndLinkEndsWithoutAnswer()
{
    Options104 o;
    o.t1 = 1;
    o.t3 = 1;
    UserDevice *device = startDevice(o);
    QVERIFY(waitForInterrogation());
    IEC_TRY_COMPARE(station.uCount("testfr_act"), 1, 6000);
    QVERIFY(log->lines().contains(QStringLiteral("dev1: T3 timeout")));
    const int closedBefore = station.count("closed");
    // Answered: the test frame's T1 stops with the confirmation, so the link stays, and the next
    // test frame goes out on it T3 after the confirmation (a T1 still running would have closed
    // the link first, T1 after the first test frame).
    IEC_TRY_COMPARE(station.uCount("testfr_act"), 2, 6000);
    QVERIFY2(!log->lines().contains(QStringLiteral("dev1: T1 timeout")), qPrintable(log->lines().join(QLatin1Char('\n'))));
    QCOMPARE(station.count("closed"), closedBefore);
    QVERIFY(station.set(QJsonObject{{QStringLiteral("testfr"), QStringLiteral("ignore")}}));
    QList<int> states;
    // Gone with the list at the end of this function; the device lives until the cleanup.
    QObject recording;
    connect(device, &HardDevice::stateChanged, &recording, [&] { states << int(device->state()); });
    IEC_TRY_VERIFY(station.count("closed") >= 1, 10000);
    QVERIFY(log->lines().contains(QStringLiteral("dev1: T1 timeout")));
    QVERIFY(states.contains(int(HardDevice::BadNoConnect)));
    IEC_TRY_VERIFY(station.count("connected") >= 2, 10000);
}

void TestIec104::protocolViolationsEndTheLink_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("bytes");
    QTest::addColumn<QString>("reason");
    // The station's confirmation and termination of the interrogation were frames 0 and 1.
    QTest::newRow("wrong N(S)") << "skip" << "" << "N(S) 3 where 2 was expected";
    QTest::newRow("length 255") << "bytes" << QString(QStringLiteral("68ff") + QString(255 * 2, QLatin1Char('0')))
                                << "an invalid frame";
    QTest::newRow("no start byte") << "bytes" << "6704 0b00 0000" << "0x67 where a frame begins";
    QTest::newRow("U with two functions") << "bytes" << "6804 1700 0000" << "an invalid frame";
    QTest::newRow("incomplete APDU") << "bytes" << "680e 0000" << "a frame stayed incomplete for 200 ms";
    // The interrogation was the master's only I-frame.
    QTest::newRow("acknowledges what was never sent") << "bytes" << "6804 0100 6400"
                                                      << "N(R) 50 acknowledges frames never sent (V(S) 1)";
}

void TestIec104::protocolViolationsEndTheLink()
{
    QFETCH(QString, op);
    QFETCH(QString, bytes);
    QFETCH(QString, reason);
    // The log as it is set by default: the application layer's lines only.
    AppLog::iec60870.mask = Iec60870LogEntity::Application;
    UserDevice *device = startDevice();
    Tag *tag = addIecTag(device, QStringLiteral("v"), QStringLiteral("float32"), 1001);
    QVERIFY(waitForInterrogation());
    IEC_TRY_COMPARE(int(device->state()), int(HardDevice::Good), 5000);
    if (op == QLatin1String("skip"))
        QVERIFY(station.send(QJsonArray{floatAsdu(1001, 1.0)}, 1));
    else
        QVERIFY(station.sendBytes(hex(qPrintable(bytes))));
    IEC_TRY_VERIFY(station.count("closed") >= 1, 10000);
    QVERIFY2(log->lines().contains(QStringLiteral("dev1: link closed: ") + reason), qPrintable(log->lines().join(QLatin1Char('\n'))));
    IEC_TRY_VERIFY(station.count("connected") >= 2, 10000);
    IEC_TRY_VERIFY(station.uCount("startdt_act") >= 2, 10000);
    // The new link starts clean: values on it arrive.
    QVERIFY(waitForInterrogation(2));
    QVERIFY(station.send(QJsonArray{floatAsdu(1001, 6.5)}));
    IEC_TRY_COMPARE(tagNumber(tag), 6.5, 5000);
}

void TestIec104::splitApduIsJoined()
{
    Options104 o;
    // The rest may take its time under load: the response time-out bounds the gap.
    o.timeoutMs = 5000;
    UserDevice *device = startDevice(o);
    Tag *tag = addIecTag(device, QStringLiteral("v"), QStringLiteral("float32"), 1001);
    QVERIFY(waitForInterrogation());
    IEC_TRY_VERIFY(!iecOf(device)->appLayer()->hasCommandInFlight(), 5000);
    // N(S) 2 after the confirmation and termination of the interrogation; half now, the rest once
    // the master holds the first half.
    const QByteArray frame = hex("6812 0400 0200 0d01 0300 0100 e90300 00002841 00");
    auto *transport = static_cast<iec60870_5_10x::TransportLayer *>(iecOf(device)->appLayer()->lowLayer());
    QVERIFY(station.sendBytes(frame.left(7)));
    IEC_TRY_COMPARE(transport->heldBytes(), 7, 5000);
    QVERIFY(station.sendBytes(frame.mid(7)));
    IEC_TRY_COMPARE(tagNumber(tag), 10.5, 5000);
    QCOMPARE(transport->heldBytes(), 0);
    QCOMPARE(station.count("closed"), 0);
}

void TestIec104::burstIsDrainedAtOnce()
{
    UserDevice *device = startDevice();
    QList<Tag *> tags;
    for (int i = 0; i < 40; ++i)
        tags << addIecTag(device, QStringLiteral("v%1").arg(i), QStringLiteral("float32"), 2000 + i);
    QVERIFY(waitForInterrogation());
    QJsonArray burst;
    for (int i = 0; i < 40; ++i)
        burst.append(floatAsdu(2000 + i, i + 0.5));
    QVERIFY(station.send(burst));
    for (int i = 0; i < 40; ++i)
        IEC_TRY_COMPARE(tagNumber(tags[i]), i + 0.5, 5000);
    QCOMPARE(station.count("closed"), 0);
    // Acknowledged in steps of w.
    IEC_TRY_VERIFY(station.frames("S").size() >= 5, 5000);
}

void TestIec104::reconnectsAfterThePeerCloses()
{
    UserDevice *device = startDevice();
    QVERIFY(waitForInterrogation());
    QVERIFY(station.op("close"));
    IEC_TRY_VERIFY(device->connectionState() != HardDevice::Connected || station.count("connected") >= 2, 5000);
    IEC_TRY_VERIFY(station.count("connected") >= 2, 10000);
    QVERIFY(waitForInterrogation(2));
    IEC_TRY_COMPARE(int(device->state()), int(HardDevice::Good), 5000);
}

void TestIec104::reconnectsAfterThePeerRestarts()
{
    UserDevice *device = startDevice();
    Tag *tag = addIecTag(device, QStringLiteral("v"), QStringLiteral("float32"), 1001);
    QVERIFY(waitForInterrogation());
    // The station goes away (its connection and listening socket closed, as when its process
    // ends), and the master finds no one on the port.
    QVERIFY(station.listen(false));
    IEC_TRY_COMPARE(int(device->state()), int(HardDevice::BadNoConnect), 10000);
    // Back on the same port with a fresh state: the link starts over from STARTDT.
    QVERIFY(station.listen(true));
    IEC_TRY_VERIFY(station.uCount("startdt_act") >= 2, 15000);
    QVERIFY(waitForInterrogation(2));
    QVERIFY(station.send(QJsonArray{floatAsdu(1001, 8.25)}));
    IEC_TRY_COMPARE(tagNumber(tag), 8.25, 5000);
    QCOMPARE(int(device->state()), int(HardDevice::Good));
}

void TestIec104::restartedStationIsInterrogatedAgain()
{
    QVERIFY(station.set(QJsonObject{{QStringLiteral("gi"), QJsonArray{floatAsdu(1001, 1.5)}}}));
    UserDevice *device = startDevice();
    Tag *tag = addIecTag(device, QStringLiteral("v"), QStringLiteral("float32"), 1001);
    QVERIFY(waitForInterrogation());
    IEC_TRY_COMPARE(tagNumber(tag), 1.5, 5000);
    // The station's application starts again behind the same connection, with another value:
    // end of initialization (M_EI_NA_1, cause 4) is answered with a station interrogation.
    QVERIFY(station.set(QJsonObject{{QStringLiteral("gi"), QJsonArray{floatAsdu(1001, 2.5)}}}));
    QVERIFY(station.send(QJsonArray{QJsonObject{{QStringLiteral("raw"), QStringLiteral("46010400010000000000")}}}));
    QVERIFY(waitForInterrogation(2));
    IEC_TRY_COMPARE(tagNumber(tag), 2.5, 5000);
    QVERIFY(log->lines().contains(QStringLiteral("dev1 --> asdu:M_EI_NA(70) I1 INITIALIZED [end of initialization]")));
}

void TestIec104::writesFailWhileTheLinkIsDown()
{
    // No command time-out within the test: what ends a command here is the link.
    Options104 o;
    o.timing = testTiming(60000);
    UserDevice *device = startDevice(o);
    Tag *sent = addIecTag(device, QStringLiteral("sent"), QStringLiteral("float32"), 300);
    Tag *queued = addIecTag(device, QStringLiteral("queued"), QStringLiteral("float32"), 301);
    Tag *late = addIecTag(device, QStringLiteral("late"), QStringLiteral("bit"), 302);
    QVERIFY(waitForInterrogation());
    IEC_TRY_VERIFY(!iecOf(device)->appLayer()->hasCommandInFlight(), 10000);
    // The station takes the first write and never answers it; the second waits behind it.
    QVERIFY(station.set(QJsonObject{{QStringLiteral("confirm"), QStringLiteral("never")}}));
    VARIANT v = modeltest::variant(VT_R4);
    v.fltVal = 1.5f;
    device->writeTag(sent, v);
    device->writeTag(queued, v);
    IEC_TRY_COMPARE(station.commands(50).size(), 1, 10000);
    QCOMPARE(iecOf(device)->appLayer()->queuedCount(), 1);
    QCOMPARE(int(queued->quality()), 192);
    log->take();
    // The station goes away: both fail with the link (quality 0), and are not connected since (8).
    QVERIFY(station.listen(false));
    IEC_TRY_COMPARE(int(device->state()), int(HardDevice::BadNoConnect), 10000);
    QCOMPARE(int(sent->quality()), 8);
    QCOMPARE(int(queued->quality()), 8);
    // With the link down a write fails as it is made.
    VARIANT on = modeltest::variant(VT_BOOL);
    on.boolVal = 1;
    device->writeTag(late, on);
    QCOMPARE(int(late->quality()), 0);
    const QStringList lines = log->take();
    QCOMPARE(lines.filter(QStringLiteral("dropped, the link is down")).size(), 2);
    QCOMPARE(lines.filter(QStringLiteral("dev1: write of late not sent: value true, the link is down")).size(), 1);
    // Back again: none of them goes out late.
    QVERIFY(station.set(QJsonObject{{QStringLiteral("confirm"), QStringLiteral("ontime")}}));
    QVERIFY(station.listen(true));
    QVERIFY(waitForInterrogation(2));
    QVERIFY(barrier(device));
    QCOMPARE(station.commands(50).size(), 1);
    QCOMPARE(station.commands(45).size(), 0);
}

void TestIec104::deviceWithoutIecRecordRunsWithDefaults()
{
    UserDevice *device = addIecDevice(QStringLiteral("dev1"), station.endpoint());
    device->clearIecSettings();
    device->start();
    QVERIFY(device->isRunning());
    QVERIFY(waitForInterrogation());
    QCOMPARE(station.commands(100).first().value(QLatin1String("ca")).toInt(), 1);
    // Its stored record is not made up for it.
    QVERIFY(!device->hasIecSettings());
}

void TestIec104::commonAddressThatDoesNotFitFailsTheStart()
{
    UserDevice *device = addIecDevice(QStringLiteral("dev1"), station.endpoint());
    device->setNetworkAddress(65537);
    device->start();
    // No interface runs, so nothing can connect later either.
    QVERIFY(!device->isRunning());
    QCOMPARE(int(device->state()), int(HardDevice::BadNoConnect));
    QVERIFY(!log->take().filter(QStringLiteral("common address 65537 does not fit 2 bytes")).isEmpty());
    QCOMPARE(station.count("connected"), 0);
}

void TestIec104::sharedUdpPortWaitsForThePeersStart()
{
    // The master listens on a local UDP port; the station is the client port of the device.
    QUdpSocket probe;
    QVERIFY(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 local = probe.localPort();
    probe.close();
    Peer &peer = udpStation;
    QVERIFY(peer.command(QJsonObject{{QStringLiteral("op"), QStringLiteral("target")}, {QStringLiteral("port"), local}}));
    UserDevice *device = addIecDevice(QStringLiteral("dev1"), QStringLiteral("udp://any:%1").arg(local));
    device->setClientPort(peer.port);
    Tag *tag = addIecTag(device, QStringLiteral("v"), QStringLiteral("float32"), 1001);
    device->start();
    // Nothing is sent before the station starts data transfer: ten poll steps (see testTiming).
    QTest::qWait(10 * testTiming().pollIntervalMs);
    QCOMPARE(peer.uCount("startdt_act"), 0);
    QCOMPARE(peer.frames("I").size(), 0);
    QVERIFY(peer.command(QJsonObject{{QStringLiteral("op"), QStringLiteral("u")}, {QStringLiteral("fn"), QStringLiteral("startdt_act")}}));
    IEC_TRY_COMPARE(peer.uCount("startdt_con"), 1, 5000);
    QVERIFY(waitForInterrogation(peer));
    QVERIFY(peer.send(QJsonArray{floatAsdu(1001, 2.5)}));
    IEC_TRY_COMPARE(tagNumber(tag), 2.5, 5000);
}

void TestIec104::portZeroMeans2404()
{
    UserDevice *device = addIecDevice(QStringLiteral("dev1"), QStringLiteral("tcp://127.0.0.1"));
    auto *iface = createIecInterface(device);
    QVERIFY(iface);
    auto *ip = dynamic_cast<IpConnection *>(iface->connection());
    QVERIFY(ip);
    QCOMPARE(int(ip->port()), 2404);
    delete iface;
}

void TestIec104::framesDecodeWithTshark()
{
    QVERIFY(station.set(QJsonObject{{QStringLiteral("reads"), QJsonObject{{QStringLiteral("300"), floatAsdu(300, 4.5)}}}}));
    Options104 o;
    o.valueWriteType = 49;
    o.bitWriteType = 46;
    UserDevice *device = startDevice(o);
    Tag *f = addIecTag(device, QStringLiteral("f"), QStringLiteral("float32"), 10, 0, 100);
    Tag *b = addIecTag(device, QStringLiteral("b"), QStringLiteral("bit"), 11);
    QVERIFY(waitForInterrogation());
    VARIANT fv = modeltest::variant(VT_R4);
    fv.fltVal = 12.5f;
    device->writeTag(f, fv);
    VARIANT bv = modeltest::variant(VT_BOOL);
    bv.boolVal = 1;
    device->writeTag(b, bv);
    iecOf(device)->executeCommand(17, [] { VARIANT v = modeltest::variant(VT_UI4); v.ulVal = 300; return v; }());
    iecOf(device)->executeCommand(18, modeltest::variant(VT_UI4));
    IEC_TRY_COMPARE(station.commands(103).size(), 1, 15000);
    IEC_TRY_VERIFY(!iecOf(device)->appLayer()->hasCommandInFlight(), 5000);
    device->stopNow();
    IEC_TRY_COMPARE(station.uCount("stopdt_act"), 1, 5000);

    // What the master sent, as the station received it.
    QList<QByteArray> sent;
    for (const QJsonObject &e : station.events([](const QJsonObject &e) { return e.value(QLatin1String("ev")).toString() == QLatin1String("rx"); }))
        sent << QByteArray::fromHex(e.value(QLatin1String("hex")).toString().toLatin1());
    QVERIFY2(sent.size() >= 7, qPrintable(QString::number(sent.size())));
    QStringList rows;
    QString why;
    QVERIFY2(tshark->decode(sent, &rows, &why), qPrintable(why));
    QCOMPARE(rows.size(), sent.size());
    for (const QString &row : rows)
        QVERIFY2(row.section(QLatin1Char(';'), 0, 0).isEmpty(), qPrintable(row));
    auto has = [&rows](const QString &prefix) {
        for (const QString &row : rows)
            if (row.section(QLatin1Char(';'), 1).startsWith(prefix))
                return true;
        return false;
    };
    QVERIFY2(has(QStringLiteral("0x00000000;100;6;0;;;20")), qPrintable(rows.join(QLatin1Char('\n'))));
    QVERIFY2(has(QStringLiteral("0x00000000;49;6;32778;1250;")), qPrintable(rows.join(QLatin1Char('\n'))));
    QVERIFY2(has(QStringLiteral("0x00000000;46;6;32779;;2;")), qPrintable(rows.join(QLatin1Char('\n'))));
    QVERIFY2(has(QStringLiteral("0x00000000;102;5;300;")), qPrintable(rows.join(QLatin1Char('\n'))));
    QVERIFY2(has(QStringLiteral("0x00000000;103;6;0;")), qPrintable(rows.join(QLatin1Char('\n'))));
}

void TestIec104::demoDescriptionRunsAgainstTheStation()
{
    auto asdu = [](const char *type, int ioa, const char *io) {
        return QJsonObject{{QStringLiteral("type"), QLatin1String(type)},
                           {QStringLiteral("ioa"), ioa},
                           {QStringLiteral("io"), json(io)}};
    };
    QVERIFY(station.set(QJsonObject{{QStringLiteral("gi"),
                                     QJsonArray{asdu("M_ME_NC_1", 1001, "{\"scaled_value\": 231.5}"),
                                                asdu("M_IT_NA_1", 2001, "{\"counter_value\": 4242}"),
                                                asdu("M_SP_NA_1", 3001, "{\"spi_value\": 1}")}}}));
    AppDevices::clearDescriptions();
    UserDevice *device = DeviceFactory::instance()->create(QStringLiteral("Demo IEC 60870-5-104 device"));
    QVERIFY(device);
    device->reload(false);
    device->setName(QStringLiteral("demo"));
    device->setEnabled(true);
    device->setConnectionText(station.endpoint());
    appDevices.append(device);
    auto tagNamed = [device](const char *name) -> Tag * {
        for (Tag *tag : device->tags())
            if (tag->name() == QLatin1String(name))
                return tag;
        return nullptr;
    };
    Tag *voltage = tagNamed("voltage");
    Tag *energy = tagNamed("energy");
    Tag *breaker = tagNamed("breaker");
    QVERIFY(voltage && energy && breaker);
    device->start();
    QVERIFY(waitForInterrogation());
    IEC_TRY_COMPARE(tagNumber(voltage), 231.5, 5000);
    IEC_TRY_COMPARE(tagNumber(energy), 4242.0, 5000);
    IEC_TRY_COMPARE(tagNumber(breaker), 1.0, 5000);
    VARIANT off = modeltest::variant(VT_BOOL);
    device->writeTag(breaker, off);
    IEC_TRY_COMPARE(station.commands(45).size(), 1, 10000);
    QCOMPARE(station.commands(45).first().value(QLatin1String("ioa")).toInt(), 3001 + 32768);
    QCOMPARE(station.commands(45).first().value(QLatin1String("fields")).toObject().value(QLatin1String("scs")).toInt(), 0);
    IEC_TRY_VERIFY(!iecOf(device)->appLayer()->hasCommandInFlight(), 10000);
    QCOMPARE(int(breaker->quality()), 192);
}

QTEST_MAIN(TestIec104)
#include "tst_iec104.moc"
