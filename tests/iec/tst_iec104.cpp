// The IEC 60870-5-104 master end to end: a device with tags runs the IEC interface against the
// scripted scapy station of tests/peers, whose frames are built and parsed by scapy.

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

class TestIec104 : public TestCase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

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
    void testFrameAfterT3AndLinkEndsWithoutAnswer();
    void protocolViolationsEndTheLink_data();
    void protocolViolationsEndTheLink();
    void splitApduIsJoined();
    void burstIsDrainedAtOnce();
    void reconnectsAfterThePeerCloses();
    void reconnectsAfterThePeerRestarts();
    void deviceWithoutIecRecordRunsWithDefaults();
    void commonAddressThatDoesNotFitFailsTheStart();
    void sharedUdpPortWaitsForThePeersStart();
    void portZeroMeans2404();
    void framesDecodeWithTshark();
    void demoDescriptionRunsAgainstTheStation();

private:
    UserDevice *startDevice(Peer &peer, int t1 = 2, int t2 = 1, int t3 = 20, int valueType = 50, int bitType = 45);
    // Waits for the link and the station interrogation the master sends after it.
    bool waitForInterrogation(Peer &peer, int count = 1);

    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<modeltest::LogLines> log;
};

void TestIec104::initTestCase()
{
    TestCase::initTestCase();
    env = std::make_unique<TestEnvironment>();
    log = std::make_unique<modeltest::LogLines>(0);
    AppLog::iec60870.mask = Iec60870LogEntity::Application | Iec60870LogEntity::Link;
}

void TestIec104::cleanup()
{
    for (int i = 0; i < appDevices.count(); ++i)
        appDevices.deviceAt(i)->stopNow();
    appDevices.clear();
    log->take();
    TestCase::cleanup();
}

UserDevice *TestIec104::startDevice(Peer &peer, int t1, int t2, int t3, int valueType, int bitType)
{
    UserDevice *device = addIecDevice(QStringLiteral("dev1"), peer.endpoint(), t1, t2, t3, valueType, bitType);
    device->start();
    return device;
}

bool TestIec104::waitForInterrogation(Peer &peer, int count)
{
    QDeadlineTimer deadline(10000);
    while (peer.commands(100).size() < count && !deadline.hasExpired())
        QTest::qWait(20);
    return peer.commands(100).size() >= count;
}

void TestIec104::startsDataTransferAndInterrogates()
{
    Peer peer;
    QVERIFY(peer.start());
    UserDevice *device = addIecDevice(QStringLiteral("dev1"), peer.endpoint());
    Tag *tag = addIecTag(device, QStringLiteral("v"), QStringLiteral("float32"), 1001);
    tag->setValue(modeltest::variant(VT_R4), 8);
    QElapsedTimer clock;
    clock.start();
    device->start();
    QTRY_COMPARE_WITH_TIMEOUT(peer.uCount("startdt_act"), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(int(device->state()), int(HardDevice::Good), 10000);
    // Tags waiting for their connection become bad until values come.
    QCOMPARE(int(tag->quality()), 0);
    QVERIFY(waitForInterrogation(peer));
    QVERIFY2(clock.elapsed() >= 1000, qPrintable(QString::number(clock.elapsed())));
    const QJsonObject gi = peer.commands(100).first();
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
    Peer peer;
    QVERIFY(peer.start());
    peer.set(QJsonObject{{QStringLiteral("gi"), QJsonArray{asdu}}});
    UserDevice *device = addIecDevice(QStringLiteral("dev1"), peer.endpoint());
    QList<Tag *> tags;
    for (int i = 0; i < values.size(); ++i)
        tags << addIecTag(device, QStringLiteral("t%1").arg(i), type, 100 + i);
    device->start();
    QVERIFY(waitForInterrogation(peer));
    for (int i = 0; i < values.size(); ++i) {
        QTRY_COMPARE_WITH_TIMEOUT(int(tags[i]->quality()), qualities[i], 5000);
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
    QTest::newRow("scaled 12.5 of 0..100") << "float32" << 49 << 45 << 12.5 << "ontime" << 49 << "scaled_value" << 1250.0 << 12.5 << 192;
    QTest::newRow("scaled 12.345 shows what was sent") << "float32" << 49 << 45 << 12.345 << "ontime" << 49 << "scaled_value" << 1235.0 << 12.35 << 192;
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
    Peer peer;
    QVERIFY(peer.start());
    peer.set(QJsonObject{{QStringLiteral("confirm"), confirm}, {QStringLiteral("late_ms"), 1000}});
    UserDevice *device = addIecDevice(QStringLiteral("dev1"), peer.endpoint(), 15, 1, 20, valueType, bitType);
    Tag *tag = addIecTag(device, QStringLiteral("w"), tagType, 300, tagType == QLatin1String("float32") ? 0 : 0,
                         tagType == QLatin1String("float32") && valueType != 50 ? 100 : 0);
    device->start();
    QVERIFY(waitForInterrogation(peer));
    VARIANT raw = modeltest::variant(VT_R8);
    raw.dblVal = written;
    VARIANT value;
    QVERIFY(tag->convertForWrite(raw, value));
    device->writeTag(tag, value);
    // The tag shows what is sent before any answer.
    QCOMPARE(int(tag->quality()), 192);
    QCOMPARE(float(tagNumber(tag)), float(shown));
    QTRY_COMPARE_WITH_TIMEOUT(peer.commands(commandType).size(), 1, 10000);
    const QJsonObject cmd = peer.commands(commandType).first();
    QCOMPARE(cmd.value(QLatin1String("ioa")).toInt(), 300 + 32768);
    QCOMPARE(cmd.value(QLatin1String("cot")).toInt(), 6);
    const QJsonValue got = cmd.value(QLatin1String("fields")).toObject().value(field);
    if (field == QLatin1String("raw"))
        QCOMPARE(got.toString(), QStringLiteral("7856341200"));
    else
        QCOMPARE(float(got.toDouble()), float(sent));
    if (quality == 0)
        QTRY_COMPARE_WITH_TIMEOUT(int(tag->quality()), 0, 10000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(!iecOf(device)->appLayer()->hasCommandInFlight(), 10000);
    QCOMPARE(int(tag->quality()), quality);
}

void TestIec104::writeWithoutCommandIsRefused()
{
    Peer peer;
    QVERIFY(peer.start());
    UserDevice *device = startDevice(peer);
    Tag *raw = addIecTag(device, QStringLiteral("raw"), QStringLiteral("int16"), 400);
    Tag *wide = addIecTag(device, QStringLiteral("wide"), QStringLiteral("uint16"), 401);
    QVERIFY(waitForInterrogation(peer));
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
    QTest::qWait(600);
    QCOMPARE(peer.events([](const QJsonObject &e) {
                 return e.value(QLatin1String("frame")).toString() == QLatin1String("I") && e.value(QLatin1String("type")).toInt() != 100;
             }).size(),
             0);
}

void TestIec104::writeToAnAddressThatDoesNotFit()
{
    Peer peer;
    QVERIFY(peer.start());
    UserDevice *device = startDevice(peer);
    // 16777215 + 32768 does not fit three bytes: it would land on object 32767.
    Tag *tag = addIecTag(device, QStringLiteral("far"), QStringLiteral("float32"), 0xFFFFFF);
    QVERIFY(waitForInterrogation(peer));
    VARIANT v = modeltest::variant(VT_R4);
    v.fltVal = 1.5f;
    device->writeTag(tag, v);
    QCOMPARE(int(tag->quality()), 0);
    QVERIFY(!log->take().filter(QStringLiteral("does not fit")).isEmpty());
    QTest::qWait(600);
    QCOMPARE(peer.commands(50).size(), 0);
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
    Peer peer;
    QVERIFY(peer.start());
    peer.set(QJsonObject{{QStringLiteral("reads"), QJsonObject{{QStringLiteral("300"), floatAsdu(300, 4.5)}}}});
    UserDevice *device = startDevice(peer);
    Tag *tag = addIecTag(device, QStringLiteral("r"), QStringLiteral("float32"), 300);
    QVERIFY(waitForInterrogation(peer));
    const int before = peer.commands(type).size();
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
        QTest::qWait(700);
        QCOMPARE(peer.commands(type).size(), before);
        if (command == 17)
            QVERIFY(!log->take().filter(QStringLiteral("refused")).isEmpty());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(peer.commands(type).size(), before + 1, 10000);
    const QJsonObject sent = peer.commands(type).last();
    if (type == 100) {
        QCOMPARE(sent.value(QLatin1String("fields")).toObject().value(QLatin1String("qoi")).toInt(), expected);
    } else {
        QCOMPARE(sent.value(QLatin1String("ioa")).toInt(), expected);
        QCOMPARE(sent.value(QLatin1String("cot")).toInt(), 5);
        QTRY_COMPARE_WITH_TIMEOUT(tagNumber(tag), 4.5, 5000);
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
    Peer peer;
    QVERIFY(peer.start());
    UserDevice *device = addIecDevice(QStringLiteral("dev1"), peer.endpoint());
    iec60870_5_10x::DeviceSettings settings = *device->iecSettings();
    settings.appSettings.synchPeriod = 168;
    device->setIecSettings(settings);
    const QDateTime longAgo = QDateTime::currentDateTime().addSecs(-200 * 3600);
    device->setLastClockSynchronisation(longAgo);
    peer.set(QJsonObject{{QStringLiteral("confirm"), confirm}});
    device->start();
    QTRY_COMPARE_WITH_TIMEOUT(peer.commands(103).size(), 1, 10000);
    const QJsonObject sync = peer.commands(103).first();
    const QJsonObject f = sync.value(QLatin1String("fields")).toObject();
    const QDateTime now = QDateTime::currentDateTime();
    QCOMPARE(f.value(QLatin1String("hours")).toInt(), now.time().hour());
    QCOMPARE(f.value(QLatin1String("day_of_month")).toInt(), now.date().day());
    QCOMPARE(f.value(QLatin1String("month")).toInt(), now.date().month());
    if (done) {
        QTRY_VERIFY_WITH_TIMEOUT(device->lastClockSynchronisation() > longAgo, 5000);
        QTest::qWait(1200);
        QCOMPARE(peer.commands(103).size(), 1);
    } else {
        // Queued or sent is not done: without a positive confirmation the clock stays due, and
        // is not asked again at every step.
        QTRY_VERIFY_WITH_TIMEOUT(!iecOf(device)->appLayer()->hasCommandInFlight(), 20000);
        QCOMPARE(device->lastClockSynchronisation(), longAgo);
        QTest::qWait(1200);
        QCOMPARE(peer.commands(103).size(), 1);
    }
}

void TestIec104::connectionTestEndsWithTheInterrogation_data()
{
    QTest::addColumn<QString>("confirm");
    QTest::addColumn<bool>("term");
    QTest::addColumn<bool>("ok");
    QTest::newRow("terminated") << "ontime" << true << true;
    QTest::newRow("refused") << "negative" << true << false;
    QTest::newRow("never answered") << "never" << false << false;
}

void TestIec104::connectionTestEndsWithTheInterrogation()
{
    QFETCH(QString, confirm);
    QFETCH(bool, term);
    QFETCH(bool, ok);
    Peer peer;
    QVERIFY(peer.start());
    peer.set(QJsonObject{{QStringLiteral("confirm"), confirm}, {QStringLiteral("term"), term}});
    UserDevice *device = addIecDevice(QStringLiteral("dev1"), peer.endpoint());
    QSignalSpy result(device, &HardDevice::testCompleate);
    // A test time-out short enough that the command time-out (3 s) decides.
    device->startTest(1000);
    QVERIFY(result.wait(15000));
    QCOMPARE(result.first().first().toBool(), ok);
}

void TestIec104::acknowledgesAfterWFrames()
{
    Peer peer;
    QVERIFY(peer.start());
    UserDevice *device = startDevice(peer, 15, 2);
    Tag *tag = addIecTag(device, QStringLiteral("v"), QStringLiteral("float32"), 1001);
    QVERIFY(waitForInterrogation(peer));
    QTRY_VERIFY_WITH_TIMEOUT(!iecOf(device)->appLayer()->hasCommandInFlight(), 5000);
    const int sBefore = peer.frames("S").size();
    // Eight I-frames (w 8) since the last acknowledgement: answered at once.
    QJsonArray eight;
    for (int i = 0; i < 8; ++i)
        eight.append(floatAsdu(1001, i));
    peer.send(eight);
    QTRY_COMPARE_WITH_TIMEOUT(peer.frames("S").size(), sBefore + 1, 1500);
    QCOMPARE(tagNumber(tag), 7.0);
    // Three more wait for T2 (2 s).
    QElapsedTimer clock;
    clock.start();
    peer.send(QJsonArray{floatAsdu(1001, 1), floatAsdu(1001, 2), floatAsdu(1001, 3)});
    QTRY_COMPARE_WITH_TIMEOUT(peer.frames("S").size(), sBefore + 2, 6000);
    QVERIFY2(clock.elapsed() >= 1900, qPrintable(QString::number(clock.elapsed())));
    const int acked = peer.frames("S").last().value(QLatin1String("nr")).toInt();
    const int giFrames = 2; // confirmation and termination, no objects
    QCOMPARE(acked, giFrames + 8 + 3);
}

void TestIec104::t2RunsFromTheFirstUnacknowledgedFrame()
{
    Peer peer;
    QVERIFY(peer.start());
    UserDevice *device = startDevice(peer, 15, 2);
    addIecTag(device, QStringLiteral("v"), QStringLiteral("float32"), 1001);
    QVERIFY(waitForInterrogation(peer));
    QTRY_VERIFY_WITH_TIMEOUT(!iecOf(device)->appLayer()->hasCommandInFlight(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!peer.frames("S").isEmpty(), 5000);
    const int sBefore = peer.frames("S").size();
    // One frame every 700 ms: with T2 restarted by every frame no acknowledgement would come
    // while the station keeps sending.
    QElapsedTimer clock;
    clock.start();
    int sent = 0;
    while (clock.elapsed() < 4500) {
        if (clock.elapsed() >= sent * 700) {
            peer.send(QJsonArray{floatAsdu(1001, sent)});
            ++sent;
        }
        if (peer.frames("S").size() > sBefore)
            break;
        QTest::qWait(20);
    }
    QVERIFY2(peer.frames("S").size() > sBefore, "no S-frame while frames kept coming");
    QVERIFY2(clock.elapsed() < 3200, qPrintable(QString::number(clock.elapsed())));
}

void TestIec104::unacknowledgedIFrameClosesTheLinkAfterT1()
{
    Peer peer;
    QVERIFY(peer.start());
    UserDevice *device = startDevice(peer, 2);
    QVERIFY(waitForInterrogation(peer));
    QTRY_VERIFY_WITH_TIMEOUT(!iecOf(device)->appLayer()->hasCommandInFlight(), 5000);
    // The station stops answering and acknowledging; the master's command stays unacknowledged.
    peer.set(QJsonObject{{QStringLiteral("silent"), true}, {QStringLiteral("ack"), 0}});
    QElapsedTimer clock;
    clock.start();
    iecOf(device)->executeCommand(3, modeltest::variant(VT_UI4));
    QTRY_COMPARE_WITH_TIMEOUT(peer.count("closed"), 1, 10000);
    QVERIFY2(clock.elapsed() >= 1900 && clock.elapsed() < 4500, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(log->lines().contains(QStringLiteral("dev1: T1 timeout")));
    QTRY_COMPARE_WITH_TIMEOUT(peer.count("connected"), 2, 10000);
}

void TestIec104::testFrameAfterT3AndLinkEndsWithoutAnswer()
{
    Peer peer;
    QVERIFY(peer.start());
    UserDevice *device = startDevice(peer, 1, 1, 2);
    QVERIFY(waitForInterrogation(peer));
    QTRY_COMPARE_WITH_TIMEOUT(peer.uCount("testfr_act"), 1, 6000);
    QVERIFY(log->lines().contains(QStringLiteral("dev1: T3 timeout")));
    // Answered: the link stays.
    QTest::qWait(1500);
    QCOMPARE(peer.count("closed"), 0);
    peer.set(QJsonObject{{QStringLiteral("testfr"), QStringLiteral("ignore")}});
    QTRY_COMPARE_WITH_TIMEOUT(peer.count("closed"), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(int(device->state()), int(HardDevice::BadNoConnect), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(peer.count("connected"), 2, 10000);
}

void TestIec104::protocolViolationsEndTheLink_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("bytes");
    QTest::newRow("wrong N(S)") << "skip" << "";
    QTest::newRow("length 255") << "bytes" << QString(QStringLiteral("68ff") + QString(255 * 2, QLatin1Char('0')));
    QTest::newRow("no start byte") << "bytes" << "6704 0b00 0000";
    QTest::newRow("U with two functions") << "bytes" << "6804 1700 0000";
    QTest::newRow("incomplete APDU") << "bytes" << "680e 0000";
    QTest::newRow("acknowledges what was never sent") << "bytes" << "6804 0100 6400";
}

void TestIec104::protocolViolationsEndTheLink()
{
    QFETCH(QString, op);
    QFETCH(QString, bytes);
    Peer peer;
    QVERIFY(peer.start());
    UserDevice *device = startDevice(peer);
    Tag *tag = addIecTag(device, QStringLiteral("v"), QStringLiteral("float32"), 1001);
    QVERIFY(waitForInterrogation(peer));
    QTRY_COMPARE_WITH_TIMEOUT(int(device->state()), int(HardDevice::Good), 5000);
    if (op == QLatin1String("skip"))
        peer.send(QJsonArray{floatAsdu(1001, 1.0)}, 1);
    else
        peer.command(QJsonObject{{QStringLiteral("op"), QStringLiteral("bytes")}, {QStringLiteral("hex"), QString(bytes).remove(QLatin1Char(' '))}});
    QTRY_COMPARE_WITH_TIMEOUT(peer.count("closed"), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(peer.count("connected"), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(peer.uCount("startdt_act"), 2, 10000);
    // The new link starts clean: values on it arrive.
    QVERIFY(waitForInterrogation(peer, 2));
    peer.send(QJsonArray{floatAsdu(1001, 6.5)});
    QTRY_COMPARE_WITH_TIMEOUT(tagNumber(tag), 6.5, 5000);
}

void TestIec104::splitApduIsJoined()
{
    Peer peer;
    QVERIFY(peer.start());
    UserDevice *device = startDevice(peer);
    Tag *tag = addIecTag(device, QStringLiteral("v"), QStringLiteral("float32"), 1001);
    QVERIFY(waitForInterrogation(peer));
    QTRY_VERIFY_WITH_TIMEOUT(!iecOf(device)->appLayer()->hasCommandInFlight(), 5000);
    // N(S) 2 after the confirmation and termination of the interrogation; half now, the rest
    // within the response time-out.
    const QByteArray frame = hex("6812 0400 0200 0d01 0300 0100 e90300 00002841 00");
    peer.command(QJsonObject{{QStringLiteral("op"), QStringLiteral("bytes")}, {QStringLiteral("hex"), QString::fromLatin1(frame.left(7).toHex())}});
    QTest::qWait(60);
    peer.command(QJsonObject{{QStringLiteral("op"), QStringLiteral("bytes")}, {QStringLiteral("hex"), QString::fromLatin1(frame.mid(7).toHex())}});
    QTRY_COMPARE_WITH_TIMEOUT(tagNumber(tag), 10.5, 5000);
    QCOMPARE(peer.count("closed"), 0);
}

void TestIec104::burstIsDrainedAtOnce()
{
    Peer peer;
    QVERIFY(peer.start());
    UserDevice *device = startDevice(peer);
    QList<Tag *> tags;
    for (int i = 0; i < 40; ++i)
        tags << addIecTag(device, QStringLiteral("v%1").arg(i), QStringLiteral("float32"), 2000 + i);
    QVERIFY(waitForInterrogation(peer));
    QJsonArray burst;
    for (int i = 0; i < 40; ++i)
        burst.append(floatAsdu(2000 + i, i + 0.5));
    peer.send(burst);
    for (int i = 0; i < 40; ++i)
        QTRY_COMPARE_WITH_TIMEOUT(tagNumber(tags[i]), i + 0.5, 5000);
    QCOMPARE(peer.count("closed"), 0);
    // Acknowledged in steps of w.
    QTRY_VERIFY_WITH_TIMEOUT(peer.frames("S").size() >= 5, 5000);
}

void TestIec104::reconnectsAfterThePeerCloses()
{
    Peer peer;
    QVERIFY(peer.start());
    UserDevice *device = startDevice(peer);
    QVERIFY(waitForInterrogation(peer));
    peer.command(QJsonObject{{QStringLiteral("op"), QStringLiteral("close")}});
    QTRY_VERIFY_WITH_TIMEOUT(device->connectionState() != HardDevice::Connected || peer.count("connected") == 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(peer.count("connected"), 2, 10000);
    QVERIFY(waitForInterrogation(peer, 2));
    QTRY_COMPARE_WITH_TIMEOUT(int(device->state()), int(HardDevice::Good), 5000);
}

void TestIec104::reconnectsAfterThePeerRestarts()
{
    auto peer = std::make_unique<Peer>();
    QVERIFY(peer->start());
    const quint16 port = peer->port;
    UserDevice *device = startDevice(*peer);
    Tag *tag = addIecTag(device, QStringLiteral("v"), QStringLiteral("float32"), 1001);
    QVERIFY(waitForInterrogation(*peer));
    peer.reset();
    QTRY_COMPARE_WITH_TIMEOUT(int(device->state()), int(HardDevice::BadNoConnect), 10000);
    // A new station process on the same port: the link starts over from STARTDT.
    Peer restarted;
    QVERIFY(restarted.start({QStringLiteral("--port"), QString::number(port)}));
    QTRY_COMPARE_WITH_TIMEOUT(restarted.uCount("startdt_act"), 1, 15000);
    QVERIFY(waitForInterrogation(restarted));
    restarted.send(QJsonArray{floatAsdu(1001, 8.25)});
    QTRY_COMPARE_WITH_TIMEOUT(tagNumber(tag), 8.25, 5000);
    QCOMPARE(int(device->state()), int(HardDevice::Good));
}

void TestIec104::deviceWithoutIecRecordRunsWithDefaults()
{
    Peer peer;
    QVERIFY(peer.start());
    UserDevice *device = addIecDevice(QStringLiteral("dev1"), peer.endpoint());
    device->clearIecSettings();
    device->start();
    QVERIFY(device->isRunning());
    QVERIFY(waitForInterrogation(peer));
    QCOMPARE(peer.commands(100).first().value(QLatin1String("ca")).toInt(), 1);
    // Its stored record is not made up for it.
    QVERIFY(!device->hasIecSettings());
}

void TestIec104::commonAddressThatDoesNotFitFailsTheStart()
{
    Peer peer;
    QVERIFY(peer.start());
    UserDevice *device = addIecDevice(QStringLiteral("dev1"), peer.endpoint());
    device->setNetworkAddress(65537);
    device->start();
    QVERIFY(!device->isRunning());
    QCOMPARE(int(device->state()), int(HardDevice::BadNoConnect));
    QVERIFY(!log->take().filter(QStringLiteral("common address 65537 does not fit 2 bytes")).isEmpty());
    QTest::qWait(500);
    QCOMPARE(peer.count("connected"), 0);
}

void TestIec104::sharedUdpPortWaitsForThePeersStart()
{
    // The master listens on a local UDP port; the station is the client port of the device.
    QUdpSocket probe;
    QVERIFY(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 local = probe.localPort();
    probe.close();
    QUdpSocket probe2;
    QVERIFY(probe2.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 stationPort = probe2.localPort();
    probe2.close();
    Peer peer;
    QVERIFY(peer.start({QStringLiteral("--port"), QString::number(stationPort), QStringLiteral("--udp-target"), QString::number(local)}));
    UserDevice *device = addIecDevice(QStringLiteral("dev1"), QStringLiteral("udp://any:%1").arg(local));
    device->setClientPort(stationPort);
    Tag *tag = addIecTag(device, QStringLiteral("v"), QStringLiteral("float32"), 1001);
    device->start();
    QTest::qWait(800);
    // Nothing is sent before the station starts data transfer.
    QCOMPARE(peer.uCount("startdt_act"), 0);
    QCOMPARE(peer.frames("I").size(), 0);
    peer.command(QJsonObject{{QStringLiteral("op"), QStringLiteral("u")}, {QStringLiteral("fn"), QStringLiteral("startdt_act")}});
    QTRY_COMPARE_WITH_TIMEOUT(peer.uCount("startdt_con"), 1, 5000);
    QVERIFY(waitForInterrogation(peer));
    peer.send(QJsonArray{floatAsdu(1001, 2.5)});
    QTRY_COMPARE_WITH_TIMEOUT(tagNumber(tag), 2.5, 5000);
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
    QTemporaryDir dir;
    const QString raw = dir.filePath(QStringLiteral("frames.txt"));
    Peer peer(raw);
    QVERIFY(peer.start());
    peer.set(QJsonObject{{QStringLiteral("reads"), QJsonObject{{QStringLiteral("300"), floatAsdu(300, 4.5)}}}});
    UserDevice *device = startDevice(peer, 2, 1, 20, 49, 46);
    Tag *f = addIecTag(device, QStringLiteral("f"), QStringLiteral("float32"), 10, 0, 100);
    Tag *b = addIecTag(device, QStringLiteral("b"), QStringLiteral("bit"), 11);
    QVERIFY(waitForInterrogation(peer));
    VARIANT fv = modeltest::variant(VT_R4);
    fv.fltVal = 12.5f;
    device->writeTag(f, fv);
    VARIANT bv = modeltest::variant(VT_BOOL);
    bv.boolVal = 1;
    device->writeTag(b, bv);
    iecOf(device)->executeCommand(17, [] { VARIANT v = modeltest::variant(VT_UI4); v.ulVal = 300; return v; }());
    iecOf(device)->executeCommand(18, modeltest::variant(VT_UI4));
    QTRY_COMPARE_WITH_TIMEOUT(peer.commands(103).size(), 1, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!iecOf(device)->appLayer()->hasCommandInFlight(), 5000);
    device->stopNow();
    QTRY_COMPARE_WITH_TIMEOUT(peer.uCount("stopdt_act"), 1, 5000);

    // What the master sent, as text2pcap input: one TCP packet per APDU towards port 2404.
    QFile in(raw);
    QVERIFY(in.open(QIODevice::ReadOnly));
    QByteArray dump;
    int sent = 0;
    for (const QByteArray &line : in.readAll().split('\n')) {
        if (!line.startsWith("R "))
            continue;
        const QByteArray bytes = QByteArray::fromHex(line.mid(2));
        dump += pcapTextLine(bytes);
        ++sent;
    }
    QVERIFY2(sent >= 7, qPrintable(QString::number(sent)));
    const QStringList options{
        QStringLiteral("-d"), QStringLiteral("tcp.port==2404,iec60870_104"), QStringLiteral("-T"),
        QStringLiteral("fields"), QStringLiteral("-E"), QStringLiteral("separator=;"), QStringLiteral("-e"),
        QStringLiteral("_ws.malformed"), QStringLiteral("-e"), QStringLiteral("iec60870_104.type"),
        QStringLiteral("-e"), QStringLiteral("iec60870_asdu.typeid"), QStringLiteral("-e"),
        QStringLiteral("iec60870_asdu.causetx"), QStringLiteral("-e"), QStringLiteral("iec60870_asdu.ioa"),
        QStringLiteral("-e"), QStringLiteral("iec60870_asdu.scalval"), QStringLiteral("-e"),
        QStringLiteral("iec60870_asdu.dco.on"), QStringLiteral("-e"), QStringLiteral("iec60870_asdu.qoi")};
    QStringList rows;
    QString why;
    QVERIFY2(decodeWithTshark(dump, options, &rows, &why), qPrintable(why));
    QCOMPARE(rows.size(), sent);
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
    Peer peer;
    QVERIFY(peer.start());
    auto asdu = [](const char *type, int ioa, const char *io) {
        return QJsonObject{{QStringLiteral("type"), QLatin1String(type)},
                           {QStringLiteral("ioa"), ioa},
                           {QStringLiteral("io"), json(io)}};
    };
    peer.set(QJsonObject{{QStringLiteral("gi"),
                          QJsonArray{asdu("M_ME_NC_1", 1001, "{\"scaled_value\": 231.5}"),
                                     asdu("M_IT_NA_1", 2001, "{\"counter_value\": 4242}"),
                                     asdu("M_SP_NA_1", 3001, "{\"spi_value\": 1}")}}});
    AppDevices::clearDescriptions();
    UserDevice *device = DeviceFactory::instance()->create(QStringLiteral("Demo IEC 60870-5-104 device"));
    QVERIFY(device);
    device->reload(false);
    device->setName(QStringLiteral("demo"));
    device->setEnabled(true);
    device->setConnectionText(peer.endpoint());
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
    QVERIFY(waitForInterrogation(peer));
    QTRY_COMPARE_WITH_TIMEOUT(tagNumber(voltage), 231.5, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(tagNumber(energy), 4242.0, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(tagNumber(breaker), 1.0, 5000);
    VARIANT off = modeltest::variant(VT_BOOL);
    device->writeTag(breaker, off);
    QTRY_COMPARE_WITH_TIMEOUT(peer.commands(45).size(), 1, 10000);
    QCOMPARE(peer.commands(45).first().value(QLatin1String("ioa")).toInt(), 3001 + 32768);
    QCOMPARE(peer.commands(45).first().value(QLatin1String("fields")).toObject().value(QLatin1String("scs")).toInt(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!iecOf(device)->appLayer()->hasCommandInFlight(), 10000);
    QCOMPARE(int(breaker->quality()), 192);
}

QTEST_MAIN(TestIec104)
#include "tst_iec104.moc"
