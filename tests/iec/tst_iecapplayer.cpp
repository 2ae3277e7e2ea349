// The application layer: command ASDUs, the queue with one command in flight, the command
// time-out, confirmation matching and the flush of a reset; no lower layer is connected.

#include "iec/applayer.h"
#include "iec/iec60870logentity.h"
#include "iectestsupport.h"
#include "log/applog.h"
#include "model/modeltestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include <QtTest>

#include <memory>

using namespace iec60870_5_10x;
using iectest::hex;

namespace {

// Builds settings from the sizes of the cause, common address and object address fields and from
// the type ids used for bit and value writes. The defaults 45 and 50 give single commands and
// float set points, as the log lines in commandBytes_data show.
AppLayerSettings settingsOf(int cot, int common, int ioa, int bitType = 45, int valueType = 50)
{
    AppLayerSettings s;
    s.cotSize = quint8(cot);
    s.addressSize = quint8(common);
    s.objectAddressSize = quint8(ioa);
    s.bitWriteType = quint8(bitType);
    s.valueWriteType = quint8(valueType);
    return s;
}

// Returns the next ASDU the layer would hand to a lower layer, or an empty array when nothing can
// leave. Taking a command puts it in flight, so tests take before they confirm or time anything
// out, and a second take returns nothing while one is in flight.
QByteArray take(AppLayer &app)
{
    int length = 0;
    const char *bytes = app.nextCommand(&length);
    return bytes ? QByteArray(bytes, length) : QByteArray();
}

} // namespace

// Needed so AppLayerSettings can be a column type for QTest::addColumn and QFETCH.
Q_DECLARE_METATYPE(iec60870_5_10x::AppLayerSettings)

class TestIecAppLayer : public TestCase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void commandBytes_data();
    void commandBytes();
    void refusedAddresses();
    void duplicatesCollapse();
    void oneCommandInFlight();
    void timedOutCommandFails_data();
    void timedOutCommandFails();
    void commandThatCannotLeaveInTimeIsDropped();
    void commandsGoWithTheLink();
    void outcomesReachTheirOwnTag();
    void confirmations_data();
    void confirmations();
    void interrogationConfirmRestartsTimer();
    void clockSyncCarriesTheTimeItLeaves();
    void resetFlushesTheQueue();
    void processAsduChecksCommonAddress();
    void endOfInitialisationIsReported();

private:
    std::unique_ptr<TestEnvironment> env;
    // Collects the log lines the layer writes; take() returns them and clears the store.
    std::unique_ptr<modeltest::LogLines> log;
    // Records each outcome reported to the owner as a string such as "write 300 failed t1", where
    // a trailing name is the object name of the command's tag.
    std::unique_ptr<iectest::RecordingOwner> owner;
    // Recreated in init() for every test function, so no queued or in-flight command carries over
    // between tests.
    std::unique_ptr<AppLayer> app;
};

void TestIecAppLayer::initTestCase()
{
    TestCase::initTestCase();
    env = std::make_unique<TestEnvironment>();
    log = std::make_unique<modeltest::LogLines>(0);
    // Limits logging to the application entity, so the compared lines come from this layer.
    AppLog::iec60870.mask = Iec60870LogEntity::Application;
}

void TestIecAppLayer::init()
{
    TestCase::init();
    owner = std::make_unique<iectest::RecordingOwner>();
    // The owner is handed over as a raw pointer, which is why cleanup() destroys the layer before
    // the owner.
    app = std::make_unique<AppLayer>(nullptr, owner.get(), nullptr);
    app->setSettings(AppLayerSettings::defaults104());
    // Common address 1 appears as 0100 after the cause field in the expected 104 frames.
    QVERIFY(app->setCommonAddress(1));
    // Discards lines written during setup, so each test compares only its own.
    log->take();
}

void TestIecAppLayer::cleanup()
{
    // The layer goes first because it still points at the owner.
    app.reset();
    owner.reset();
    TestCase::cleanup();
}

void TestIecAppLayer::commandBytes_data()
{
    QTest::addColumn<AppLayerSettings>("settings");
    QTest::addColumn<int>("op");
    QTest::addColumn<QByteArray>("asdu");
    QTest::addColumn<QString>("logLine");
    // The 104 layout has a 2-byte cause, a 2-byte common address and a 3-byte object address, so
    // object 300 (0x12C) is written little-endian as 2c0100.
    const AppLayerSettings s104 = settingsOf(2, 2, 3);
    QTest::newRow("station interrogation") << s104 << 0 << hex("64 01 0600 0100 000000 14")
                                           << "dev1 <-- asdu:C_IC_NA(100) ACTIVATION [interrogation] all groups";
    // Cause size 0 still yields a 2-byte cause (0500), followed by a 1-byte common address (01)
    // and a 2-byte object address (2c01).
    QTest::newRow("read, cause size 0 is 2 bytes") << settingsOf(0, 1, 2) << 1 << hex("66 01 0500 01 2c01")
                                                   << "dev1 <-- asdu:C_RD_NA(102) REQUEST_DATA [read] $300";
    // A 1-byte cause (05), while sizes of 0 for the common and object addresses give 4 bytes each.
    QTest::newRow("read, 4-byte sizes") << settingsOf(1, 0, 0) << 1 << hex("66 01 05 01000000 2c010000")
                                        << "dev1 <-- asdu:C_RD_NA(102) REQUEST_DATA [read] $300";
    QTest::newRow("single command") << s104 << 2 << hex("2d 01 0600 0100 2c0100 01")
                                    << "dev1 <-- asdu:C_SC_NA(45) ACTIVATION [single-point] $300=true";
    QTest::newRow("double command") << settingsOf(2, 2, 3, 46) << 2 << hex("2e 01 0600 0100 2c0100 02")
                                    << "dev1 <-- asdu:C_DC_NA(46) ACTIVATION [double-point] $300=true";
    // 12.5 as an IEEE float is 0x41480000, written little-endian as 00004841 and followed by a
    // zero qualifier byte.
    QTest::newRow("float set point") << s104 << 3 << hex("32 01 0600 0100 2c0100 00004841 00")
                                     << "dev1 <-- asdu:C_SE_NC(50) ACTIVATION [float] $300=12.5";
    // 12.5 in the range 0..100 is sent as 1250, which is 0x04E2 and is written as e204.
    QTest::newRow("scaled 12.5 of 0..100") << settingsOf(2, 2, 3, 45, 49) << 3 << hex("31 01 0600 0100 2c0100 e204 00")
                                           << "dev1 <-- asdu:C_SE_NB(49) ACTIVATION [scale] $300=1250";
    // commandBytes sends 12.5 × 4 = 50 for type 48; half of 0..100 becomes 16384 = 0x4000, written
    // 0040.
    QTest::newRow("normalized 50 of 0..100") << settingsOf(2, 2, 3, 45, 48) << 3 << hex("30 01 0600 0100 2c0100 0040 00")
                                             << "dev1 <-- asdu:C_SC_NA(48) ACTIVATION [normalize] $300=16384";
    // With both range limits 0, 40000 is clamped to 32767 (ff7f), and the clamped value comes back
    // through the last argument.
    QTest::newRow("scaled without range is held to 16 bits") << settingsOf(2, 2, 3, 45, 49) << 4
                                                             << hex("31 01 0600 0100 2c0100 ff7f 00")
                                                             << "dev1 <-- asdu:C_SE_NB(49) ACTIVATION [scale] $300=32767";
    // -40000 is clamped to -32768, which is 0x8000 and is written 0080.
    QTest::newRow("normalized without range is raw") << settingsOf(2, 2, 3, 45, 48) << 5
                                                     << hex("30 01 0600 0100 2c0100 0080 00")
                                                     << "dev1 <-- asdu:C_SC_NA(48) ACTIVATION [normalize] $300=-32768";
    // -5 is 0xFFFB in two's complement, written fbff with no range applied.
    QTest::newRow("raw set point") << settingsOf(2, 2, 3, 45, 48) << 6 << hex("30 01 0600 0100 2c0100 fbff 00")
                                   << "dev1 <-- asdu:C_SC_NA(48) ACTIVATION [normalize] $300=-5";
    // 0x12345678 is written little-endian as 78563412.
    QTest::newRow("counter write") << s104 << 7 << hex("34 01 0600 0100 2c0100 78563412 00")
                                   << "dev1 <-- asdu:C_IT_NA ACTIVATION [count] $300=305419896";
    QTest::newRow("test") << s104 << 8 << hex("68 01 0600 0100 000000 aa55") << "dev1 <-- asdu:C_TS_NA(104) ACTIVATION [test]";
    QTest::newRow("reset process") << s104 << 9 << hex("69 01 0600 0100 000000 01")
                                   << "dev1 <-- asdu:C_RP_NA(105) ACTIVATION [reset process]";
}

// Each row applies its settings and common address, then makes one send call. It compares the
// exact bytes taken with the single log line the command produced.
void TestIecAppLayer::commandBytes()
{
    QFETCH(AppLayerSettings, settings);
    QFETCH(int, op);
    QFETCH(QByteArray, asdu);
    QFETCH(QString, logLine);
    app->setSettings(settings);
    QVERIFY(app->setCommonAddress(1));
    // Receives the value actually encoded; only the clamping rows check it.
    float sent = 0;
    switch (op) {
    case 0: QVERIFY(app->sendInterrogation(20)); break;
    case 1: QVERIFY(app->sendRead(300)); break;
    case 2: QVERIFY(app->sendBitWrite(300, true)); break;
    // Type 48 maps the range onto the full 16-bit field, so this row sends 50, half of 0..100, in
    // place of 12.5.
    case 3: QVERIFY(app->sendSetpoint(300, 12.5f * (settings.valueWriteType == 48 ? 4 : 1), 0, 100, nullptr, &sent)); break;
    case 4: QVERIFY(app->sendSetpoint(300, 40000.0f, 0, 0, nullptr, &sent)); QCOMPARE(sent, 32767.0f); break;
    case 5: QVERIFY(app->sendSetpoint(300, -40000.0f, 0, 0, nullptr, &sent)); QCOMPARE(sent, -32768.0f); break;
    case 6: QVERIFY(app->sendRawSetpoint(300, -5)); break;
    case 7: QVERIFY(app->sendCounterWrite(300, 0x12345678)); break;
    case 8: QVERIFY(app->sendTest()); break;
    case 9: QVERIFY(app->sendResetProcess()); break;
    }
    QCOMPARE(take(*app).toHex(' '), asdu.toHex(' '));
    QCOMPARE(log->take(), QStringList{logLine});
}

void TestIecAppLayer::refusedAddresses()
{
    QObject tag;
    tag.setObjectName(QStringLiteral("t1"));
    // A 3-byte object address field holds up to 16777215; more is never truncated onto another.
    QVERIFY(!app->sendSetpoint(0x1000000, 1.0f, 0, 0, &tag));
    // A negative object address is refused too, and its failure is still reported, though with no
    // tag name.
    QVERIFY(!app->sendRead(-1));
    QVERIFY(!app->sendBitWrite(0x1000000 + 300, true, &tag));
    // Refused commands never enter the queue, yet each is reported to the owner and logged once.
    QCOMPARE(app->queuedCount(), 0);
    QCOMPARE(owner->take(), (QStringList{QStringLiteral("write 16777216 failed t1"), QStringLiteral("read -1 failed"),
                                        QStringLiteral("write 16777516 failed t1")}));
    QCOMPARE(log->take().size(), 3);
    // 0xFFFFFF is the largest value a 3-byte field holds, so it is accepted.
    QVERIFY(app->sendRead(0xFFFFFF));
    // A common address that its field cannot hold.
    QVERIFY(!app->setCommonAddress(65536));
    QVERIFY(!app->setCommonAddress(-1));
    // A refused setCommonAddress keeps the previous address.
    QCOMPARE(app->commonAddress(), 1u);
    // Neither a qualifier outside the interrogations.
    QVERIFY(!app->sendInterrogation(19));
    // Station interrogation qualifiers run from 20 to 36, so 19 and 37 are just outside.
    QVERIFY(!app->sendInterrogation(37));
}

void TestIecAppLayer::duplicatesCollapse()
{
    QVERIFY(app->sendCounterWrite(300, 5));
    QVERIFY(app->sendInterrogation(20));
    QVERIFY(app->sendCounterWrite(300, 5));
    QVERIFY(app->sendCounterWrite(300, 6));
    QVERIFY(app->sendInterrogation(20));
    // The second write of 5 replaced the first at the end; the 6 stays; one interrogation, last.
    QCOMPARE(app->queuedCount(), 3);
    // After collapsing, the order is write 5, write 6, then the interrogation.
    QCOMPARE(take(*app), hex("34 01 0600 0100 2c0100 05000000 00"));
    // abort() ends the in-flight command, so the next queued one can be taken.
    app->abort();
    QCOMPARE(take(*app), hex("34 01 0600 0100 2c0100 06000000 00"));
    app->abort();
    QCOMPARE(take(*app), hex("64 01 0600 0100 000000 14"));
}

void TestIecAppLayer::oneCommandInFlight()
{
    QVERIFY(app->sendInterrogation(20));
    QVERIFY(app->sendInterrogation(21));
    QVERIFY(!take(*app).isEmpty());
    QVERIFY(app->hasCommandInFlight());
    // The interrogation with qualifier 20 is in flight, so 21 stays queued and nothing is
    // returned.
    QVERIFY(take(*app).isEmpty());
    // Type 100 with cause 10 (termination) carries object address 0 in 3 bytes plus qualifier 20
    // (0x14). It completes the interrogation and frees the queue for 21.
    app->confirm(100, 10, reinterpret_cast<const uchar *>("\0\0\0\x14"), 4);
    QCOMPARE(owner->take(), QStringList{QStringLiteral("interrogation 20 ok")});
    QCOMPARE(take(*app), hex("64 01 0600 0100 000000 15"));
}

void TestIecAppLayer::timedOutCommandFails_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("logLine");
    // Bit writes and reads report the tag name; the interrogation adds "unanswered".
    QTest::newRow("write") << 0 << "write 300 failed t1" << "dev1: C_SC_NA(45) $300: no answer within 100 ms";
    QTest::newRow("double command") << 1 << "write 300 failed t1" << "dev1: C_DC_NA(46) $300: no answer within 100 ms";
    QTest::newRow("read") << 2 << "read 300 failed t1" << "dev1: C_RD_NA(102) $300: no answer within 100 ms";
    QTest::newRow("interrogation") << 3 << "interrogation 20 failed unanswered"
                                   << "dev1: C_IC_NA(100) all groups: no answer within 100 ms";
    QTest::newRow("clock") << 4 << "clock 0 failed" << "dev1: C_CS_NA(103): no answer within 100 ms";
}

void TestIecAppLayer::timedOutCommandFails()
{
    QFETCH(int, op);
    QFETCH(QString, outcome);
    QFETCH(QString, logLine);
    QObject tag;
    tag.setObjectName(QStringLiteral("t1"));
    // Op 1 selects type 46, so the same bit write leaves as a double command.
    app->setSettings(settingsOf(2, 2, 3, op == 1 ? 46 : 45));
    app->setCommandTimeout(100);
    switch (op) {
    case 0:
    case 1: app->sendBitWrite(300, true, &tag); break;
    case 2: app->sendRead(300, &tag); break;
    case 3: app->sendInterrogation(20); break;
    case 4: app->sendClockSync(); break;
    }
    QVERIFY(!take(*app).isEmpty());
    // Checked right after taking, well within 100 ms, so nothing may be reported yet.
    app->checkCommandTimeout();
    QVERIFY(owner->events.isEmpty());
    log->take();
    // Unanswered is reported as a failure, not dropped, and the log says so.
    QTRY_COMPARE_WITH_TIMEOUT((app->checkCommandTimeout(), owner->events), QStringList{outcome}, 5000);
    QVERIFY(!app->hasCommandInFlight());
    QCOMPARE(log->take(), QStringList{logLine});
}

void TestIecAppLayer::commandThatCannotLeaveInTimeIsDropped()
{
    QObject tag;
    tag.setObjectName(QStringLiteral("t1"));
    app->setCommandTimeout(100);
    // Queued but never taken, so it is not in flight when its time runs out.
    app->sendCounterWrite(300, 1, &tag);
    QElapsedTimer clock;
    clock.start();
    // Waits until the full 100 ms have passed since the command was queued.
    QTRY_VERIFY_WITH_TIMEOUT(clock.elapsed() >= 100, 5000);
    log->take();
    // Given 100 ms ago: it never leaves, and fails at the next check.
    QVERIFY(take(*app).isEmpty());
    app->checkCommandTimeout();
    QCOMPARE(owner->take(), QStringList{QStringLiteral("write 300 failed t1")});
    QCOMPARE(log->take(), QStringList{QStringLiteral("dev1: C_IT_NA $300: not sent within 100 ms, dropped")});
    // The dropped write is gone from the queue as well as reported.
    QCOMPARE(app->queuedCount(), 0);
}

void TestIecAppLayer::commandsGoWithTheLink()
{
    QObject tag;
    tag.setObjectName(QStringLiteral("t1"));
    app->sendSetpoint(300, 1.0f, 0, 0, &tag);
    // The set point is now in flight, while the read, interrogation and clock sync below stay
    // queued.
    take(*app);
    app->sendRead(301);
    app->sendInterrogation(20);
    app->sendClockSync();
    log->take();
    // Covers both the in-flight command and the queued ones.
    app->linkStateChanged(false);
    // The operator's commands fail, each with its line; the program's own go silently, to be
    // issued again when the link is back.
    QCOMPARE(owner->take(), (QStringList{QStringLiteral("write 300 failed t1"), QStringLiteral("read 301 failed"),
                                        QStringLiteral("link inactive")}));
    QCOMPARE(log->take(), (QStringList{QStringLiteral("dev1: C_SE_NC(50) $300: dropped, the link is down"),
                                       QStringLiteral("dev1: C_RD_NA(102) $301: dropped, the link is down")}));
    // Neither an in-flight nor a queued command survives the link going down.
    QVERIFY(!app->hasCommandInFlight());
    QCOMPARE(app->queuedCount(), 0);
}

void TestIecAppLayer::outcomesReachTheirOwnTag()
{
    QObject a;
    a.setObjectName(QStringLiteral("a"));
    // Allocated on the heap so it can be deleted while its command is still in flight.
    auto *b = new QObject;
    b->setObjectName(QStringLiteral("b"));
    QObject c;
    c.setObjectName(QStringLiteral("c"));
    app->sendCounterWrite(301, 1, &a);
    app->sendCounterWrite(302, 2, b);
    app->sendCounterWrite(303, 3, &c);
    // Each outcome goes to the tag of its command, whatever was written since.
    take(*app);
    // Counter writes are type 52 (0x34). Cause 7 with object bytes 2d 01 00, which is address 301,
    // confirms the first write.
    app->confirm(52, 7, reinterpret_cast<const uchar *>("\x2d\x01\x00"), 3);
    take(*app);
    // The tag dies before its command's outcome; the failure is still reported, but with no name.
    delete b;
    // Cause 0x47 is the negative confirmation bit on 7, for object 302 (2e 01 00).
    app->confirm(52, 0x47, reinterpret_cast<const uchar *>("\x2e\x01\x00"), 3);
    take(*app);
    // Cause 47 (decimal) is an unknown object, so the write to 303 fails and the failure reaches
    // c.
    app->confirm(52, 47, reinterpret_cast<const uchar *>("\x2f\x01\x00"), 3);
    QCOMPARE(owner->take(), (QStringList{QStringLiteral("write 301 ok a"), QStringLiteral("write 302 failed"),
                                        QStringLiteral("write 303 failed c")}));
}

void TestIecAppLayer::confirmations_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("cause");
    QTest::addColumn<int>("ioa");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("write cause 7") << 0 << 50 << 7 << 300 << "write 300 ok";
    // Confirmed by a station in test mode, which did not act on it.
    QTest::newRow("write cause 7 with test bit") << 0 << 50 << 0x87 << 300 << "write 300 failed";
    QTest::newRow("write negative") << 0 << 50 << 0x47 << 300 << "write 300 failed";
    QTest::newRow("write unknown type") << 0 << 50 << 44 << 300 << "write 300 failed";
    QTest::newRow("write unknown object") << 0 << 50 << 47 << 300 << "write 300 failed";
    // A termination (10) of a write neither completes nor fails it.
    QTest::newRow("write termination ignored") << 0 << 50 << 10 << 300 << "";
    // A confirmation for another object or another type is not matched to the command in flight.
    QTest::newRow("write other object ignored") << 0 << 50 << 7 << 301 << "";
    QTest::newRow("write other type ignored") << 0 << 49 << 7 << 300 << "";
    QTest::newRow("interrogation termination") << 1 << 100 << 10 << 0 << "interrogation 20 ok";
    QTest::newRow("interrogation negative") << 1 << 100 << 0x47 << 0 << "interrogation 20 failed";
    QTest::newRow("interrogation test termination") << 1 << 100 << 0x8A << 0 << "interrogation 20 failed";
    QTest::newRow("interrogation unknown cause") << 1 << 100 << 45 << 0 << "interrogation 20 failed";
    // Confirmation 7 keeps the interrogation in flight; only its termination or a failure ends it.
    QTest::newRow("interrogation confirm stays") << 1 << 100 << 7 << 0 << "";
    // The read of 300 is answered by data of type 13 with cause 5 (requested), while spontaneous
    // cause 3 on the next row does not count.
    QTest::newRow("read answered") << 2 << 13 << 5 << 300 << "read 300 ok";
    QTest::newRow("read spontaneous ignored") << 2 << 13 << 3 << 300 << "";
    // Cause 0x45 is cause 5 with the negative bit set.
    QTest::newRow("read negative") << 2 << 102 << 0x45 << 300 << "read 300 failed";
    QTest::newRow("read unknown object") << 2 << 102 << 47 << 300 << "read 300 failed";
    QTest::newRow("clock confirmed") << 3 << 103 << 7 << 0 << "clock 0 ok";
    QTest::newRow("clock negative") << 3 << 103 << 0x47 << 0 << "clock 0 failed";
    QTest::newRow("clock with test bit") << 3 << 103 << 0x87 << 0 << "clock 0 failed";
}

void TestIecAppLayer::confirmations()
{
    QFETCH(int, op);
    QFETCH(int, type);
    QFETCH(int, cause);
    QFETCH(int, ioa);
    QFETCH(QString, outcome);
    switch (op) {
    case 0: app->sendSetpoint(300, 1.0f, 0, 0); break;
    case 1: app->sendInterrogation(20); break;
    case 2: app->sendRead(300); break;
    case 3: app->sendClockSync(); break;
    }
    take(*app);
    // The 3-byte object address, low byte first; every row uses an address below 65536, so the top
    // byte is 0.
    const uchar objects[3] = {uchar(ioa & 0xFF), uchar(ioa >> 8), 0};
    app->confirm(type, cause, objects, 3);
    QCOMPARE(owner->take(), outcome.isEmpty() ? QStringList() : QStringList{outcome});
    // A decided outcome clears the in-flight command; an ignored confirmation leaves it.
    QCOMPARE(app->hasCommandInFlight(), outcome.isEmpty());
}

void TestIecAppLayer::interrogationConfirmRestartsTimer()
{
    app->setCommandTimeout(300);
    app->sendInterrogation(20);
    take(*app);
    QElapsedTimer clock;
    clock.start();
    // Uses 200 ms of the 300 ms time-out before confirming.
    QTRY_VERIFY_WITH_TIMEOUT(clock.elapsed() >= 200, 5000);
    const uchar objects[4] = {0, 0, 0, 20};
    app->confirm(100, 7, objects, 4);
    clock.restart();
    // The confirmation gave the command its time-out again.
    QTRY_VERIFY_WITH_TIMEOUT(clock.elapsed() >= 200, 5000);
    // 400 ms after sending, past the original 300 ms, the command must still be in flight.
    app->checkCommandTimeout();
    QVERIFY(app->hasCommandInFlight());
    // Termination cause 10 with qualifier 20 ends the interrogation.
    app->confirm(100, 10, objects, 4);
    QCOMPARE(owner->take(), QStringList{QStringLiteral("interrogation 20 ok")});
}

void TestIecAppLayer::clockSyncCarriesTheTimeItLeaves()
{
    QVERIFY(app->sendClockSync());
    // This first frame is only used for its size; it is aborted and its outcome discarded.
    const QByteArray queued = take(*app);
    app->abort();
    owner->take();
    QVERIFY(app->sendClockSync());
    const qint64 queuedAt = QDateTime::currentMSecsSinceEpoch();
    // Lets at least 50 ms pass between queueing and taking.
    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentMSecsSinceEpoch() >= queuedAt + 50, 5000);
    const QByteArray sent = take(*app);
    QCOMPARE(sent.size(), queued.size());
    DateTime t;
    // The last 7 bytes are the CP56Time2a time tag, decoded by DateTime.
    t.assign(reinterpret_cast<const uchar *>(sent.constData()) + sent.size() - 7, 7);
    const qint64 sentAt = t.toDateTime().toMSecsSinceEpoch();
    // The time is stamped when the frame is taken, not when it was queued.
    QVERIFY2(sentAt >= queuedAt + 50, qPrintable(QStringLiteral("%1 vs %2").arg(sentAt).arg(queuedAt)));
    QVERIFY(sentAt <= QDateTime::currentMSecsSinceEpoch());
    // Queued is not done: the device's confirmation is.
    QVERIFY(owner->events.isEmpty());
    // The objects passed to confirm() start after the 6-byte 104 header: type, qualifier, 2-byte
    // cause and 2-byte common address.
    app->confirm(103, 7, reinterpret_cast<const uchar *>(sent.constData()) + 6, sent.size() - 6);
    QCOMPARE(owner->take(), QStringList{QStringLiteral("clock 0 ok")});
}

void TestIecAppLayer::resetFlushesTheQueue()
{
    app->sendInterrogation(20);
    take(*app);
    app->sendCounterWrite(300, 1);
    app->sendRead(301);
    app->sendInterrogation(21);
    app->sendResetProcess();
    // Every queued command fails when the reset process command is queued, and the interrogation
    // is reported as unanswered.
    QCOMPARE(owner->take(), (QStringList{QStringLiteral("write 300 failed"), QStringLiteral("read 301 failed"),
                                        QStringLiteral("interrogation 21 failed unanswered")}));
    // Only the reset remains queued; interrogation 20, already in flight, is not touched.
    QCOMPARE(app->queuedCount(), 1);
    QVERIFY(app->hasCommandInFlight());
}

void TestIecAppLayer::processAsduChecksCommonAddress()
{
    app->sendRead(1001);
    take(*app);
    // Type 13 (0x0d), cause 5, common address 2, object 1001 (0x3E9, written e90300), float 12.5
    // and quality 0.
    const QByteArray other = hex("0d 01 0500 0200 e90300 00004841 00");
    // A frame for another common address returns false and reaches the owner neither as an outcome
    // nor as a value.
    QVERIFY(!app->processAsdu(other.constData(), other.size()));
    QVERIFY(owner->events.isEmpty());
    const QByteArray mine = hex("0d 01 0500 0100 e90300 00004841 00");
    QVERIFY(app->processAsdu(mine.constData(), mine.size()));
    // The answer both completes the read and delivers the value.
    QCOMPARE(owner->take(), (QStringList{QStringLiteral("read 1001 ok"), QStringLiteral("value 1001=12.5")}));
    // The frame ends inside the object address, so it is rejected.
    const QByteArray headerOnly = hex("0d 01 0500 0100 e903");
    QVERIFY(!app->processAsdu(headerOnly.constData(), headerOnly.size()));
}

void TestIecAppLayer::endOfInitialisationIsReported()
{
    log->take();
    // M_EI_NA_1, cause 4 (initialised), object 0, cause of initialisation 0.
    const QByteArray ei = hex("46 01 0400 0100 000000 00");
    QVERIFY(app->processAsdu(ei.constData(), ei.size()));
    QCOMPARE(owner->take(), QStringList{QStringLiteral("initialised")});
    QCOMPARE(log->take(), QStringList{QStringLiteral("dev1 --> asdu:M_EI_NA(70) I1 INITIALIZED [end of initialization]")});
    // Any other cause is not a restart.
    const QByteArray spontaneous = hex("46 01 0300 0100 000000 00");
    // Still accepted as a frame, but nothing is reported to the owner.
    QVERIFY(app->processAsdu(spontaneous.constData(), spontaneous.size()));
    QVERIFY(owner->events.isEmpty());
}

QTEST_GUILESS_MAIN(TestIecAppLayer)
#include "tst_iecapplayer.moc"
