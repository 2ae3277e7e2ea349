// ASDU decoding, the name tables, the CP56 and CP24 times, and the IEC log messages.

#include "iec/apdu.h"
#include "iec/asdu.h"
#include "iec/iec60870logentity.h"
#include "log/applog.h"
#include "model/modeltestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include <QtTest>

#include <ctime>

#include <memory>

using namespace iec60870_5_10x;



namespace {

// Removes the spaces before QByteArray::fromHex, so the rows can group a frame's fields: "0300
// 0100" yields the four bytes 03 00 01 00.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Field sizes come from the 104 defaults. The "104 defaults" row of headerNeedsEffectiveSizes pins
// these as a 6-byte header with 3-byte object addresses.
AsduSizes sizes104()
{
    return AsduSizes::of(AppLayerSettings::defaults104());
}

// Runs the two decoding stages in order and decodes objects only when decodeAsduHeader accepted
// the header, so a refused header gives an empty list. The optional headerOk receives the header
// result, so that case can be told apart from an ASDU that simply holds no objects.
QList<InformationObject> decode(const QByteArray &asdu, const AsduSizes &sizes, const QDateTime &now,
                                bool *headerOk = nullptr)
{
    DecodedAsdu out;
    // The decoder reads unsigned bytes, while QByteArray hands out char data.
    const uchar *p = reinterpret_cast<const uchar *>(asdu.constData());
    const bool ok = decodeAsduHeader(p, asdu.size(), sizes, out);
    if (headerOk)
        *headerOk = ok;
    if (ok)
        decodeAsduObjects(p, asdu.size(), sizes, now, out);
    return out.objects;
}

// One expected object. kind and quality are compared as ints against the InformationObject fields,
// and raw against the decoded value widened to qint64.
struct Expected
{
    int ioa;
    int kind;
    int quality;
    qint64 raw; // value in its low bytes
};

} // namespace

// Registers Expected with the meta-type system, so a QTest data column can carry QList<Expected>.
Q_DECLARE_METATYPE(Expected)

class TestIecAsdu : public TestCase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    // Each _data slot fills the rows for the test of the same name, and that test then runs once
    // per row.
    void decodesTypes_data();
    void decodesTypes();
    void timeTags();
    void truncatedObjectsStopDecoding_data();
    void truncatedObjectsStopDecoding();
    void headerNeedsEffectiveSizes_data();
    void headerNeedsEffectiveSizes();
    void cp24Completion_data();
    void cp24Completion();
    void cp24CompletionAcrossOffsetChange_data();
    void cp24CompletionAcrossOffsetChange();
    void localTimesAsQtGivesThem_data();
    void localTimesAsQtGivesThem();
    void nameTables_data();
    void nameTables();
    void asduInfo_data();
    void asduInfo();
    void apduCheck_data();
    void apduCheck();
    void logMessages_data();
    void logMessages();
    void asduLogLines();
    void linkLinesFollowTheirSwitch();
    void valueConversions();

private:
    // Writes one log message chosen by op (0 to 22) under the given device name. logMessages pairs
    // each op with the single line it must produce.
    void writeLogMessage(int op, const QString &name);

    // Created once in initTestCase and kept for every test function.
    std::unique_ptr<TestEnvironment> env;
    // Collects the lines written through AppLog. take() returns them and empties the buffer, and
    // both init and logMessages rely on that emptying.
    std::unique_ptr<modeltest::LogLines> log;
};

void TestIecAsdu::initTestCase()
{
    // The base class is set up before the environment and the log capture are created.
    TestCase::initTestCase();
    env = std::make_unique<TestEnvironment>();
    log = std::make_unique<modeltest::LogLines>(0);
}

void TestIecAsdu::init()
{
    TestCase::init();
    // Enables both application and link lines before every test. linkLinesFollowTheirSwitch
    // narrows the mask, and this reset keeps that narrowing from reaching later tests.
    AppLog::iec60870.mask = Iec60870LogEntity::Application | Iec60870LogEntity::Link;
    // Discards lines left over from the previous test, so each comparison sees only its own
    // output.
    log->take();
}

void TestIecAsdu::decodesTypes_data()
{
    QTest::addColumn<QByteArray>("asdu");
    QTest::addColumn<QList<Expected>>("expected");
    // Header with 2-byte cause, 2-byte common address 1, 3-byte object addresses.
    QTest::newRow("M_SP_NA SQ0") << hex("01 02 0300 0100 640000 01 650000 10")
                                 << QList<Expected>{{100, 4, 192, 1}, {101, 4, 64, 0}};
    // With the SQ form, one address is given and the three elements take 100, 101 and 102 in turn,
    // as the expected list shows.
    QTest::newRow("M_SP_NA SQ1 three") << hex("01 83 1400 0100 640000 01 00 81")
                                       << QList<Expected>{{100, 4, 192, 1}, {101, 4, 192, 0}, {102, 4, 0, 1}};
    // Five double-point objects in one SQ0 ASDU. The expected kinds, qualities and values pin how
    // each state named in the row is reported.
    QTest::newRow("M_DP_NA on, off, indeterminate, blocked, invalid")
        << hex("03 05 0300 0100 010000 02 020000 01 030000 03 040000 42 050000 82")
        << QList<Expected>{{1, 4, 192, 1}, {2, 4, 192, 0}, {3, 4, 0, 0}, {4, 4, 64, 1}, {5, 4, 0, 1}};
    // The overflow case keeps its raw 16-bit value 0x4000 and reports quality 84 instead of 192.
    QTest::newRow("M_ME_NA overflow") << hex("09 01 0300 0100 0a0000 0040 01")
                                      << QList<Expected>{{10, 2, 84, 0x4000}};
    QTest::newRow("M_ME_NB blocked overflow") << hex("0b 01 0300 0100 0a0000 ffff 11")
                                              << QList<Expected>{{10, 1, 64, 0xFFFF}};
    // raw holds the IEEE bit pattern of the float: 0x3FC00000 is 1.5, and 0x41480000 is 12.5.
    QTest::newRow("M_ME_NC two") << hex("0d 02 0300 0100 e90300 0000c03f 00 ea0300 00004841 80")
                                 << QList<Expected>{{1001, 0, 192, 0x3FC00000}, {1002, 0, 0, 0x41480000}};
    QTest::newRow("M_ME_NC SQ1") << hex("0d 82 1400 0100 e90300 0000c03f 00 00004841 40")
                                 << QList<Expected>{{1001, 0, 192, 0x3FC00000}, {1002, 0, 64, 0x41480000}};
    // Set bits in the sequence byte besides the invalid flag still give quality 192, as the row
    // name says.
    QTest::newRow("M_IT_NA carry is still good") << hex("0f 01 0300 0100 d00700 78563412 25")
                                                 << QList<Expected>{{2000, 3, 192, 0x12345678}};
    QTest::newRow("M_IT_NA invalid") << hex("0f 01 0300 0100 d00700 01000000 80")
                                     << QList<Expected>{{2000, 3, 0, 1}};
    // This type carries no quality byte. Each object is an address and two value bytes, and both
    // objects come out with quality 192.
    QTest::newRow("M_ME_ND no quality") << hex("15 02 0300 0100 010000 3412 020000 0080")
                                        << QList<Expected>{{1, 2, 192, 0x1234}, {2, 2, 192, 0x8000}};
    QTest::newRow("M_ME_TF") << hex("24 01 0300 0100 e90300 0000c03f 00 e803 05 0a 0e 0c 1a")
                             << QList<Expected>{{1001, 0, 192, 0x3FC00000}};
    // Private type 144 in SQ1: three scaled values, each followed by its own qualifier byte, then
    // one time tag after the block.
    QTest::newRow("144 SQ1 three scaled") << hex("90 83 0300 0100 0a0000 0100 00 0200 80 0300 01 e803 05 0a 0e 0c 1a")
                                          << QList<Expected>{{10, 1, 192, 1}, {11, 1, 0, 2}, {12, 1, 84, 3}};
    // The same type in SQ0, and M_ME_TF in SQ1 in the next row, decode to no objects at all. This
    // pins which layouts the decoder refuses.
    QTest::newRow("144 SQ0 decodes nothing") << hex("90 01 0300 0100 0a0000 0100 00 e803 05 0a 0e 0c 1a")
                                             << QList<Expected>{};
    QTest::newRow("M_ME_TF SQ1 not allowed") << hex("24 81 0300 0100 e90300 0000c03f 00 e803 05 0a 0e 0c 1a")
                                             << QList<Expected>{};
    // A type the decoder has no layout for yields nothing, even though the bytes would fit a float
    // object.
    QTest::newRow("type outside the table") << hex("07 01 0300 0100 e90300 00000000 00")
                                            << QList<Expected>{};
    // An element count of 0 decodes nothing although a whole object follows. The count, not the
    // byte length, bounds the loop.
    QTest::newRow("no elements") << hex("0d 00 0300 0100 e90300 0000c03f 00") << QList<Expected>{};
}

// Sizes are compared first, so the loop indexes both lists only within range.
void TestIecAsdu::decodesTypes()
{
    QFETCH(QByteArray, asdu);
    QFETCH(QList<Expected>, expected);
    // Objects without a time tag receive this time. timeTags checks that; this test does not
    // compare times.
    const QDateTime now = QDateTime::currentDateTime();
    const QList<InformationObject> objects = decode(asdu, sizes104(), now);
    QCOMPARE(objects.size(), expected.size());
    for (int i = 0; i < objects.size(); ++i) {
        QCOMPARE(objects[i].ioa, expected[i].ioa);
        QCOMPARE(int(objects[i].kind), expected[i].kind);
        QCOMPARE(int(objects[i].quality), expected[i].quality);
        QCOMPARE(qint64(objects[i].value), expected[i].raw);
    }
}

void TestIecAsdu::timeTags()
{
    // One value is shared by the decodes, so untagged objects can be compared for exact equality
    // with it.
    const QDateTime now = QDateTime::currentDateTime();
    // Objects without a time tag get the one time of decoding.
    const QList<InformationObject> plain = decode(hex("0d 02 0300 0100 e90300 0000c03f 00 ea0300 00004841 00"), sizes104(), now);
    QCOMPARE(plain.size(), 2);
    QCOMPARE(plain[0].time, now);
    QCOMPARE(plain[1].time, now);
    // CP56: 10.000 s past 10:05 on the 14th (a Sunday, 7 << 5) of December 2026.
    const QList<InformationObject> tagged = decode(hex("24 01 0300 0100 e90300 0000c03f 00 1027 05 0a ee 0c 1a"), sizes104(), now);
    QCOMPARE(tagged.size(), 1);
    // The decoded CP56 time is compared as Qt::LocalTime wall-clock time, not as UTC.
    QCOMPARE(tagged[0].time, QDateTime(QDate(2026, 12, 14), QTime(10, 5, 10), Qt::LocalTime));
    // One time for an SQ 1 block of the private types.
    const QList<InformationObject> block = decode(hex("91 82 0300 0100 0a0000 0000803f 00 00000040 00 3930 3b 17 1f 01 18"), sizes104(), now);
    QCOMPARE(block.size(), 2);
    // 23:59:12.345: the millisecond field of the tag holds the seconds and the milliseconds
    // together.
    const QDateTime t(QDate(2024, 1, 31), QTime(23, 59, 12, 345), Qt::LocalTime);
    QCOMPARE(block[0].time, t);
    QCOMPARE(block[1].time, t);
    // The second value of the block follows the first without an address of its own and is still
    // read as 2.0.
    QCOMPARE(block[1].toFloat(), 2.0f);
}

void TestIecAsdu::truncatedObjectsStopDecoding_data()
{
    QTest::addColumn<QByteArray>("asdu");
    QTest::addColumn<int>("count");
    // The element count promises more objects than the bytes hold.
    QTest::newRow("float cut in its value") << hex("0d 02 0300 0100 e90300 0000c03f 00 ea0300 0000") << 1;
    QTest::newRow("float without its quality") << hex("0d 02 0300 0100 e90300 0000c03f 00 ea0300 00004841") << 1;
    QTest::newRow("address cut") << hex("0d 02 0300 0100 e90300 0000c03f 00 ea03") << 1;
    // A partly present time tag discards its whole object. Objects are kept only when every field
    // fits, so the count is 0.
    QTest::newRow("CP56 cut") << hex("24 01 0300 0100 e90300 0000c03f 00 e803 05 0a 0e 0c") << 0;
    QTest::newRow("counter without sequence byte") << hex("0f 01 0300 0100 d00700 78563412") << 0;
    QTest::newRow("SQ1 time cut") << hex("90 82 0300 0100 0a0000 0100 00 0200 00 e803 05") << 0;
    // The count promises three objects: the first is complete, and the second lacks its quality
    // byte, so only one is decoded.
    QTest::newRow("SQ1 short block") << hex("0d 83 1400 0100 e90300 0000c03f 00 00004841") << 1;
}

void TestIecAsdu::truncatedObjectsStopDecoding()
{
    QFETCH(QByteArray, asdu);
    QFETCH(int, count);
    // Decoded from a copy of exactly its length, so a read past the end is seen by the sanitizer.
    std::unique_ptr<char[]> exact(new char[size_t(asdu.size())]);
    std::memcpy(exact.get(), asdu.constData(), size_t(asdu.size()));
    DecodedAsdu out;
    const uchar *p = reinterpret_cast<const uchar *>(exact.get());
    // The header must still be accepted, so the count reflects only where object decoding stopped.
    QVERIFY(decodeAsduHeader(p, asdu.size(), sizes104(), out));
    decodeAsduObjects(p, asdu.size(), sizes104(), QDateTime::currentDateTime(), out);
    QCOMPARE(out.objects.size(), count);
}

void TestIecAsdu::headerNeedsEffectiveSizes_data()
{
    QTest::addColumn<int>("cot");
    QTest::addColumn<int>("common");
    QTest::addColumn<int>("ioa");
    QTest::addColumn<int>("header");
    QTest::addColumn<int>("ioaSize");
    // For the non-zero rows, header equals 2 plus the cause size plus the common address size
    // (2+1+1=4, 2+2+2=6). Zero sizes are replaced by effective ones, giving a header of 8 and
    // object addresses of 4.
    QTest::newRow("all zero") << 0 << 0 << 0 << 8 << 4;
    QTest::newRow("101 defaults") << 1 << 1 << 2 << 4 << 2;
    QTest::newRow("104 defaults") << 2 << 2 << 3 << 6 << 3;
}

void TestIecAsdu::headerNeedsEffectiveSizes()
{
    QFETCH(int, cot);
    QFETCH(int, common);
    QFETCH(int, ioa);
    QFETCH(int, header);
    QFETCH(int, ioaSize);
    AppLayerSettings s;
    s.cotSize = quint8(cot);
    s.addressSize = quint8(common);
    s.objectAddressSize = quint8(ioa);
    const AsduSizes z = AsduSizes::of(s);
    QCOMPARE(z.header(), header);
    QCOMPARE(z.ioa, ioaSize);
    // One byte short of the header is refused before anything is read.
    const QByteArray full(header, '\x01');
    DecodedAsdu out;
    QVERIFY(!decodeAsduHeader(reinterpret_cast<const uchar *>(full.constData()), header - 1, z, out));
    QVERIFY(decodeAsduHeader(reinterpret_cast<const uchar *>(full.constData()), header, z, out));
    // A header with nothing after it has no first object address.
    QVERIFY(!out.hasFirstIoa);
}

void TestIecAsdu::cp24Completion_data()
{
    QTest::addColumn<int>("tagMinute");
    QTest::addColumn<QTime>("clock");
    QTest::addColumn<int>("hour");
    // In each row the completed time is the one nearest the clock: minute 58 at 10:02 becomes
    // 09:58, minute 1 at 10:59 becomes 11:01, and minute 30 at 10:40 stays in hour 10.
    QTest::newRow("58 at 10:02") << 58 << QTime(10, 2) << 9;
    QTest::newRow("1 at 10:59") << 1 << QTime(10, 59) << 11;
    QTest::newRow("30 at 10:40") << 30 << QTime(10, 40) << 10;
}

void TestIecAsdu::cp24Completion()
{
    QFETCH(int, tagMinute);
    QFETCH(QTime, clock);
    QFETCH(int, hour);
    // The two millisecond bytes give 0x2710 = 10000 ms, the 10 seconds expected below, and the
    // third byte is the minute.
    const uchar tag[3] = {0x10, 0x27, uchar(tagMinute)};
    DateTime t;
    // Date and hour come from the clock passed in; the tag supplies only minutes, seconds and
    // milliseconds.
    t.assign(tag, 3, QDateTime(QDate(2026, 6, 15), clock, Qt::LocalTime));
    const QDateTime result = t.toDateTime();
    QCOMPARE(result.time(), QTime(hour, tagMinute, 10));
    QCOMPARE(result.date(), QDate(2026, 6, 15));
}

namespace {

// Runs with the zone named by TZ until it goes, then with the one before.
class ZoneScope
{
public:
    // Records whether TZ was set at all, since an unset TZ and an empty one are different states
    // that restoring must tell apart.
    explicit ZoneScope(const QByteArray &zone)
        : m_had(qEnvironmentVariableIsSet("TZ"))
        , m_old(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        // tzset makes the C library read TZ again. Without it, the library's local-time
        // conversions keep the previous zone.
        tzset();
    }
    ~ZoneScope()
    {
        // Puts back the earlier value, or removes the variable when there was none, then tzset
        // applies the change.
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    // Whether TZ existed before the scope began.
    bool m_had;
    // The earlier TZ value, used only when m_had is true.
    QByteArray m_old;
};

} // namespace

void TestIecAsdu::cp24CompletionAcrossOffsetChange_data()
{
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QTime>("clock");
    // Seconds east of UTC for Qt::OffsetFromUTC: 7200 is summer time in Berlin and 3600 is winter
    // time.
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("hour");
    // An hour before 03:05 summer time is 01:05 winter time; an hour before 02:05 winter time
    // (its second occurrence) is 02:05 summer time.
    QTest::newRow("spring") << QDate(2026, 3, 29) << QTime(3, 5) << 7200 << 1;
    QTest::newRow("autumn") << QDate(2026, 10, 25) << QTime(2, 5) << 3600 << 2;
}

void TestIecAsdu::cp24CompletionAcrossOffsetChange()
{
    QFETCH(QDate, date);
    QFETCH(QTime, clock);
    QFETCH(int, offset);
    QFETCH(int, hour);
    ZoneScope zone("Europe/Berlin");
    // The clock as the decoder takes it: local time carried with its offset.
    const QDateTime now(date, clock, Qt::OffsetFromUTC, offset);
    // Guards the premise of the row: the given offset is the one Berlin actually has at that
    // instant, so the local clock reads the same.
    QCOMPARE(now.toLocalTime().time(), clock);
    const uchar tag[3] = {0x10, 0x27, 58};
    DateTime t;
    t.assign(tag, 3, now);
    // Reads the hour and day fields straight from the tag bytes, without toDateTime, so the check
    // is on the wall-clock hour that was written.
    QCOMPARE(t.bytes[3] & 0x1F, hour);
    QCOMPARE(int(t.bytes[4] & 0x1F), date.day());
}

void TestIecAsdu::localTimesAsQtGivesThem_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDate>("date");
    // Days on which the offset changes, by an hour or by half an hour, and days without a change
    // (the days differ, so that no hour looked up under one zone is met under another).
    QTest::newRow("Berlin spring") << QByteArray("Europe/Berlin") << QDate(2026, 3, 29);
    QTest::newRow("Berlin autumn") << QByteArray("Europe/Berlin") << QDate(2026, 10, 25);
    QTest::newRow("Berlin summer") << QByteArray("Europe/Berlin") << QDate(2026, 7, 1);
    QTest::newRow("New York spring") << QByteArray("America/New_York") << QDate(2025, 3, 9);
    QTest::newRow("New York autumn") << QByteArray("America/New_York") << QDate(2025, 11, 2);
    QTest::newRow("Lord Howe autumn") << QByteArray("Australia/Lord_Howe") << QDate(2025, 4, 6);
    QTest::newRow("Lord Howe spring") << QByteArray("Australia/Lord_Howe") << QDate(2025, 10, 5);
    // A zone without offset changes serves as a control.
    QTest::newRow("UTC") << QByteArray("UTC") << QDate(2025, 8, 1);
}

void TestIecAsdu::localTimesAsQtGivesThem()
{
    QFETCH(QByteArray, zone);
    QFETCH(QDate, date);
    ZoneScope scope(zone);
    // Every 7 minutes and 3.5 seconds of the day, the day before and the day after: the same
    // instant and the same wall clock as Qt's local time.
    for (QDate day = date.addDays(-1); day <= date.addDays(1); day = day.addDays(1)) {
        // 423500 ms is 7 min 3.5 s, which does not divide the day evenly. The samples therefore
        // fall on varied seconds and half seconds, around 204 per day.
        for (int ms = 0; ms < 86400000; ms += 423500) {
            const QTime time = QTime::fromMSecsSinceStartOfDay(ms);
            const QDateTime expected(day, time, Qt::LocalTime);
            const QDateTime result = localDateTime(day, time);
            // Where Qt's own local time is invalid, localDateTime must also be invalid, and
            // nothing more is compared for that sample.
            QCOMPARE(result.isValid(), expected.isValid());
            if (!expected.isValid())
                continue;
            // The instant is checked as well as the fields, so a right wall clock on the wrong
            // side of a repeated autumn hour still fails.
            QCOMPARE(result.toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
            QCOMPARE(result.date(), expected.date());
            QCOMPARE(result.time(), expected.time());
        }
    }
    // currentLocalDateTime must read the same wall clock as its local-time form and lie within a
    // minute of Qt's current time.
    const QDateTime now = currentLocalDateTime();
    const QDateTime local = now.toLocalTime();
    QCOMPARE(now.date(), local.date());
    QCOMPARE(now.time(), local.time());
    QVERIFY(qAbs(now.msecsTo(QDateTime::currentDateTime())) < 60000);
}

void TestIecAsdu::nameTables_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    // The rows pin each table's spelling exactly as returned. Out-of-range and negative codes get
    // a table-specific fallback: "UNCKNOWN" for causes, "uncknown" for link errors, an empty
    // string for FT1.2 and U names, and "Uncknown" for types.
    QTest::newRow("cause 1") << "cause" << 1 << "PEREODIC";
    QTest::newRow("cause 20") << "cause" << 20 << "INTERROGATE";
    QTest::newRow("cause 36") << "cause" << 36 << "INTERROGATE_GROUP16";
    QTest::newRow("cause 41") << "cause" << 41 << "INTERROGATE_COUNTS_GROUP4";
    QTest::newRow("cause 44") << "cause" << 44 << "UNDEFINED_IDENTY";
    QTest::newRow("cause 48") << "cause" << 48 << "UNCKNOWN";
    // 0x47 has a bit set above the cause number, and it still falls to the fallback. asduLogLines
    // shows the cause then follows in words.
    QTest::newRow("cause 0x47") << "cause" << 0x47 << "UNCKNOWN";
    QTest::newRow("cause -1") << "cause" << -1 << "UNCKNOWN";
    QTest::newRow("link error 1") << "linkError" << 1 << "NACK";
    QTest::newRow("link error 2") << "linkError" << 2 << "uncknown";
    QTest::newRow("link error -1") << "linkError" << -1 << "uncknown";
    QTest::newRow("primary 9") << "primary" << 9 << "channel status request";
    QTest::newRow("primary 12") << "primary" << 12 << "";
    QTest::newRow("primary -3") << "primary" << -3 << "";
    QTest::newRow("secondary 11") << "secondary" << 11 << "channel status";
    QTest::newRow("secondary 14") << "secondary" << 14 << "";
    QTest::newRow("secondary -1") << "secondary" << -1 << "";
    QTest::newRow("U StartCon") << "u" << 0x0B << "StartCon";
    QTest::newRow("U TestAct") << "u" << 0x43 << "TestAct";
    QTest::newRow("U none") << "u" << 0x03 << "";
    QTest::newRow("U negative") << "u" << -256 << "";
    QTest::newRow("type -5") << "type" << -5 << "Uncknown";
    QTest::newRow("type 300") << "type" << 300 << "Uncknown";
}

void TestIecAsdu::nameTables()
{
    QFETCH(QString, table);
    QFETCH(int, code);
    QFETCH(QString, text);
    QString got;
    // The table column chooses the lookup, and the final branch handles "type" through AsduInfo.
    if (table == QLatin1String("cause"))
        got = causeName(code);
    else if (table == QLatin1String("linkError"))
        got = Iec60870LogEntity::linkErrorText(code);
    else if (table == QLatin1String("primary"))
        got = Iec60870LogEntity::ft12PrimaryFunctionName(code);
    else if (table == QLatin1String("secondary"))
        got = Iec60870LogEntity::ft12SecondaryFunctionName(code);
    else if (table == QLatin1String("u"))
        got = Apdu::uFunctionName(code);
    else
        got = AsduInfo(code).name();
    QCOMPARE(got, text);
}

void TestIecAsdu::asduInfo_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");
    QTest::addColumn<int>("flags");
    // Flags are compared as raw integers. Names carry the type number in parentheses except for
    // 52, and an unknown type gets an empty description and no flags.
    QTest::newRow("15") << 15 << "M_TI_NA(15)" << "IJ count OK" << 0xF030;
    QTest::newRow("21") << 21 << "M_ME_ND(21)" << "normalize    IJ" << 0xB020;
    QTest::newRow("48") << 48 << "C_SC_NA(48)" << "normalize" << 0;
    QTest::newRow("52") << 52 << "C_IT_NA" << "count" << 0;
    // Type 70 has a name and description but flags 0, as the commands 48 and 52 do.
    QTest::newRow("70, not decoded") << 70 << "M_EI_NA(70)" << "end of initialization" << 0;
    QTest::newRow("145") << 145 << "M_ME_TJ(145)" << "J float OK CP56" << 0xE007;
    QTest::newRow("5") << 5 << "Uncknown" << "" << 0;
}

void TestIecAsdu::asduInfo()
{
    QFETCH(int, type);
    QFETCH(QString, name);
    QFETCH(QString, description);
    QFETCH(int, flags);
    const AsduInfo info(type);
    QCOMPARE(int(info.flags()), flags);
    QCOMPARE(info.name(), name);
    QCOMPARE(info.description(), description);
}

void TestIecAsdu::apduCheck_data()
{
    QTest::addColumn<QByteArray>("apdu");
    QTest::addColumn<int>("format");
    QTest::newRow("STARTDT con") << hex("68 04 0b 00 00 00") << int(Apdu::UFrame);
    QTest::newRow("S") << hex("68 04 01 00 06 00") << int(Apdu::SFrame);
    QTest::newRow("I") << hex("68 0e 02 00 04 00 64 01 0600 0100 000000 14") << int(Apdu::IFrame);
    // One extra byte makes an S frame Invalid even though its length byte agrees with the buffer.
    QTest::newRow("S too long") << hex("68 05 01 00 06 00 00") << int(Apdu::Invalid);
    // The U rows require exactly one function in the control byte; two at once, or none, are
    // refused.
    QTest::newRow("U mixed STARTDT and STOPDT") << hex("68 04 17 00 00 00") << int(Apdu::Invalid);
    QTest::newRow("U STOPDT with TESTFR") << hex("68 04 53 00 00 00") << int(Apdu::Invalid);
    QTest::newRow("U without function") << hex("68 04 03 00 00 00") << int(Apdu::Invalid);
    // A length byte that disagrees with the bytes given is refused.
    QTest::newRow("length disagrees") << hex("68 08 00 00 00 00") << int(Apdu::Invalid);
    QTest::newRow("wrong start") << hex("67 04 0b 00 00 00") << int(Apdu::Invalid);
    // The length byte 0xFF plus the two leading bytes matches this 257-byte buffer, yet the row
    // expects Invalid.
    QByteArray longest(257, '\0');
    longest[0] = char(0x68);
    longest[1] = char(0xFF);
    QTest::newRow("257 bytes") << longest << int(Apdu::Invalid);
}

void TestIecAsdu::apduCheck()
{
    QFETCH(QByteArray, apdu);
    QFETCH(int, format);
    // check returns the frame format, which is compared as an int against the column.
    QCOMPARE(int(Apdu::check(reinterpret_cast<const uchar *>(apdu.constData()), apdu.size())), format);
}

void TestIecAsdu::logMessages_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<QString>("line");
    // op indexes the switch in writeLogMessage.
    QTest::newRow("interrogation all") << 0 << "dev1 <-- asdu:C_IC_NA(100) ACTIVATION [interrogation] all groups";
    QTest::newRow("interrogation group1") << 1 << "dev1 <-- asdu:C_IC_NA(100) ACTIVATION [interrogation] group1";
    QTest::newRow("interrogation group16") << 2 << "dev1 <-- asdu:C_IC_NA(100) ACTIVATION [interrogation] group16";
    QTest::newRow("read") << 3 << "dev1 <-- asdu:C_RD_NA(102) REQUEST_DATA [read] $300";
    QTest::newRow("bool") << 4 << "dev1 <-- asdu:C_SC_NA(45) ACTIVATION [single-point] $33769=true";
    QTest::newRow("float") << 5 << "dev1 <-- asdu:C_SE_NC(50) ACTIVATION [float] $7=0.333333";
    // The name shows no type number, matching the asduInfo row for 52.
    QTest::newRow("uint32") << 6 << "dev1 <-- asdu:C_IT_NA ACTIVATION [count] $8=4294967295";
    QTest::newRow("int16") << 7 << "dev1 <-- asdu:C_SE_NB(49) ACTIVATION [scale] $9=-1250";
    QTest::newRow("test") << 8 << "dev1 <-- asdu:C_TS_NA(104) ACTIVATION [test]";
    // Times are logged as day/month/two-digit year, then hours:minutes:seconds and milliseconds.
    QTest::newRow("clock") << 9 << "dev1 <-- asdu:C_CS_NA(103) ACTIVATION [clock synchronization] 14/12/26 10:05:10 000";
    QTest::newRow("I sent") << 10 << "dev1 <-- I(5, 3)";
    QTest::newRow("I received") << 11 << "dev1 --> I(5, 3)";
    QTest::newRow("S sent") << 12 << "dev1 <-- S(3)";
    QTest::newRow("U received") << 13 << "dev1 --> U(StartCon)";
    QTest::newRow("T1") << 14 << "dev1: T1 timeout";
    QTest::newRow("error") << 15 << "dev1: error: NACK";
    QTest::newRow("FT1.2 received 11") << 16 << "dev1 --> FC(11) channel status";
    // FC 14 has no name, so the line ends with the space that would precede one.
    QTest::newRow("FT1.2 received 14") << 17 << "dev1 --> FC(14) ";
    QTest::newRow("FT1.2 sent 9") << 18 << "dev1 <-- FC(9) channel status request";
    QTest::newRow("S received") << 19 << "dev1 --> S(3)";
    QTest::newRow("link closed") << 20 << "dev1: link closed: N(S) 3 where 2 was expected";
    QTest::newRow("command time-out") << 21 << "dev1: C_SC_NA(45) $33069: no answer within 3000 ms";
    QTest::newRow("stale FT1.2 frame") << 22 << "dev1 --> FC(8) data of link address 6 dropped as stale";
}

void TestIecAsdu::logMessages()
{
    QFETCH(int, op);
    QFETCH(QString, line);
    // Also a name that holds place markers of its own: each line is built in one pass.
    for (const QString &n : {QStringLiteral("dev1"), QStringLiteral("pump%1 %2%9")}) {
        writeLogMessage(op, n);
        // replace inserts n as plain text, so the comparison holds only if the logged line keeps
        // the name's own % markers as they are.
        QCOMPARE(log->take(), QStringList{QString(line).replace(QLatin1String("dev1"), n)});
    }
}

void TestIecAsdu::writeLogMessage(int op, const QString &n)
{
    Iec60870LogEntity &e = AppLog::iec60870;
    const QByteArray i = hex("68 04 0a 00 06 00");
    const QByteArray s = hex("68 04 01 00 06 00");
    const QByteArray u = hex("68 04 0b 00 00 00");
    const uchar *ip = reinterpret_cast<const uchar *>(i.constData());
    switch (op) {
    // The last argument selects the group text: 20 gives all groups, 21 gives group1 and 36 gives
    // group16, as the rows expect.
    case 0: e.interrogationSent(n, 100, 6, 20); break;
    case 1: e.interrogationSent(n, 100, 6, 21); break;
    case 2: e.interrogationSent(n, 100, 6, 36); break;
    case 3: e.readSent(n, 102, 5, 300); break;
    case 4: e.boolCommandSent(n, 45, 6, 33769, true); break;
    case 5: e.floatSetpointSent(n, 50, 6, 7, 1.0f / 3.0f); break;
    case 6: e.uint32CommandSent(n, 52, 6, 8, 0xFFFFFFFFu); break;
    case 7: e.int16SetpointSent(n, 49, 6, 9, -1250); break;
    case 8: e.commandSent(n, 104, 6); break;
    // A QDateTime built without a time spec is local time, logged as 14/12/26 10:05:10 000.
    case 9: e.clockSyncSent(n, 103, 6, DateTime::fromDateTime(QDateTime(QDate(2026, 12, 14), QTime(10, 5, 10)))); break;
    case 10: e.iFrameSent(n, ip, i.size()); break;
    case 11: e.iFrameReceived(n, ip, i.size()); break;
    case 12: e.sFrameSent(n, reinterpret_cast<const uchar *>(s.constData()), s.size()); break;
    case 13: e.uFrameReceived(n, reinterpret_cast<const uchar *>(u.constData()), u.size()); break;
    case 14: e.linkMessage(n, QStringLiteral("T1 timeout")); break;
    // Code 1 is logged as "NACK", the same text linkErrorText gives for it.
    case 15: e.linkError(n, 1); break;
    case 16: e.linkFrameReceived(n, 11); break;
    case 17: e.linkFrameReceived(n, 14); break;
    case 18: e.linkFrameSent(n, 9); break;
    case 19: e.sFrameReceived(n, reinterpret_cast<const uchar *>(s.constData()), s.size()); break;
    case 20: e.linkClosed(n, QStringLiteral("N(S) 3 where 2 was expected")); break;
    case 21: e.applicationMessage(n, QStringLiteral("C_SC_NA(45) $33069: no answer within 3000 ms")); break;
    // Function 8 and link address 6 appear in the expected line.
    case 22: e.staleFrameDropped(n, 8, 6); break;
    }
}

void TestIecAsdu::asduLogLines()
{
    const QDateTime t(QDate(2026, 12, 14), QTime(10, 5, 10, 20));
    InformationObject a;
    a.ioa = 1001;
    a.kind = InformationObject::Float;
    a.setFloat(12.5f);
    // The expected lines show qualifier 0x11 logged as "OV|BL" and 0x80 as "IV".
    a.qualifier = 0x11;
    a.time = t;
    // The copy keeps the time, so both object lines carry the same stamp.
    InformationObject b = a;
    b.ioa = 1002;
    b.kind = InformationObject::Boolean;
    b.setBool(true);
    b.qualifier = 0x80;
    // The expected lines show 0x88 logged as "J8", cause 20 as INTERROGATE, and the type's
    // description in brackets.
    AppLog::iec60870.asduReceived(QStringLiteral("dev1"), AsduInfo(13), 0x88, 20, {a, b});
    QCOMPARE(log->take(), (QStringList{QStringLiteral("dev1 --> asdu:M_ME_NC(13) J8 INTERROGATE [IJ float OK]:"),
                                       QStringLiteral("\t$1001=12.5 OV|BL 14/12/26 10:05:10 020"),
                                       QStringLiteral("\t$1002=true IV 14/12/26 10:05:10 020")}));
    // Without objects the header line has no trailing colon and no object lines follow.
    AppLog::iec60870.asduReceived(QStringLiteral("dev1"), AsduInfo(100), 0x01, 7, {});
    QCOMPARE(log->take(), QStringList{QStringLiteral("dev1 --> asdu:C_IC_NA(100) I1 ACTIVATION_CONFIRM [interrogation]")});
    // The name of a cause byte with its P/N or test bit stays "UNCKNOWN"; the cause follows in words.
    AppLog::iec60870.asduReceived(QStringLiteral("dev%1"), AsduInfo(50), 0x01, 0x47, {});
    // Cause 0x87 is logged as "(ACTIVATION_CONFIRM test)" and 0x47 in the previous call as
    // "negative". The name "dev%1" appears unchanged.
    AppLog::iec60870.asduReceived(QStringLiteral("dev%1"), AsduInfo(45), 0x01, 0x87, {a});
    QCOMPARE(log->take(), (QStringList{QStringLiteral("dev%1 --> asdu:C_SE_NC(50) I1 UNCKNOWN [float] (ACTIVATION_CONFIRM negative)"),
                                       QStringLiteral("dev%1 --> asdu:C_SC_NA(45) I1 UNCKNOWN [single-point] (ACTIVATION_CONFIRM test):"),
                                       QStringLiteral("\t$1001=12.5 OV|BL 14/12/26 10:05:10 020")}));
}

void TestIecAsdu::linkLinesFollowTheirSwitch()
{
    // With only Application enabled, linkMessage and staleFrameDropped write nothing while
    // commandSent still logs. init restores the mask afterwards.
    AppLog::iec60870.mask = Iec60870LogEntity::Application;
    AppLog::iec60870.linkMessage(QStringLiteral("dev1"), QStringLiteral("T3 timeout"));
    AppLog::iec60870.staleFrameDropped(QStringLiteral("dev1"), 0, 6);
    AppLog::iec60870.commandSent(QStringLiteral("dev1"), 105, 6);
    QCOMPARE(log->take(), QStringList{QStringLiteral("dev1 <-- asdu:C_RP_NA(105) ACTIVATION [reset process]")});
}

void TestIecAsdu::valueConversions()
{
    // 50 is half of the range 0..100, and 16384 is half of 32768.
    QCOMPARE(toNormalized(50, 0, 100), 16384);
    QCOMPARE(toScaled(12.345f, 0, 100), 1235);
    // Without a range the raw value is sent, held to the 16-bit field instead of wrapping.
    QCOMPARE(toNormalized(1234.7f, 0, 0), 1234);
    QCOMPARE(toNormalized(40000, 0, 0), 32767);
    QCOMPARE(toScaled(-70000, 0, 0), -32768);
    // 3.7 gives 3, and 1234.7 above gives 1234: without a range the fraction is dropped, not
    // rounded.
    QCOMPARE(toScaled(3.7f, 0, 0), 3);
}

// Creates a QCoreApplication without a GUI and runs the test object's slots.
QTEST_GUILESS_MAIN(TestIecAsdu)
#include "tst_iecasdu.moc"
