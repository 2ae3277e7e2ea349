/*
 * Table-driven Qt tests for the OPC helpers: quality codes turned into text, VARIANT values turned
 * into text and compared, and conversion between QDateTime and FILETIME tick counts, including how
 * the 64-bit count is packed into a FILETIME record. Each _data slot adds rows that its paired
 * slot fetches and checks. The local builders fill a VARIANT's 64-bit payload directly, so rows
 * can put chosen bytes above a type's own width and show that they are ignored. toFileTime also
 * checks the way back through fromFileTime, so every row there is a round trip.
 */
#include "core/opchelpers.h"
#include "testcase.h"

#include "testsupport.h"

#include <QtTest>

#include <limits>

namespace {

// Sets the first eight bytes of the value union through ullVal after VariantInit, so a row
// controls bits beyond the width of vt as well as the value itself.
VARIANT variant(VARTYPE vt, quint64 payload)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    v.ullVal = payload;
    return v;
}

// Starts from a zero payload, so the four bytes of fltVal are the only nonzero ones and the upper
// bytes cannot affect a comparison.
VARIANT real4(float f)
{
    VARIANT v = variant(VT_R4, 0);
    v.fltVal = f;
    return v;
}

VARIANT real8(double d)
{
    VARIANT v = variant(VT_R8, 0);
    v.dblVal = d;
    return v;
}

// Every expected time is built in UTC, because fromFileTime is checked to return a UTC spec.
QDateTime utc(int y, int mo, int d, int h, int mi, int s, int ms)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

} // namespace


class TestOpcHelpers : public TestCase
{
    Q_OBJECT
    TestEnvironment environment;

private slots:
    // Listed codes map to their text. Everything else gives the fallback text: limit bits in the
    // low two bits (193 is 192 plus 1, 3 is 0 plus 3), an unlisted status (36), and any bit above
    // the low byte (0x1C0 has 0xC0 in its low byte).
    void qualityText_data()
    {
        QTest::addColumn<int>("quality");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "BAD";
        QTest::newRow("4") << 4 << "CONFIG ERROR";
        QTest::newRow("8") << 8 << "NOT CONNECTED";
        QTest::newRow("12") << 12 << "DEVICE FAILURE";
        QTest::newRow("16") << 16 << "SENSOR FAILURE";
        QTest::newRow("20") << 20 << "LAST KNOWN";
        QTest::newRow("24") << 24 << "COMM FAILURE";
        QTest::newRow("28") << 28 << "OUT OF SERVICE";
        QTest::newRow("32") << 32 << "WAITING FOR INITIAL DATA";
        QTest::newRow("64") << 64 << "UNCERTAIN";
        QTest::newRow("68") << 68 << "LAST USABLE";
        QTest::newRow("80") << 80 << "SENSOR CAL";
        QTest::newRow("84") << 84 << "EGU EXCEEDED ";
        QTest::newRow("88") << 88 << "SUB NORMAL";
        QTest::newRow("192") << 192 << "GOOD";
        QTest::newRow("216") << 216 << "LOCAL OVERRIDE ";
        QTest::newRow("good with low limit") << 193 << "UNCKNOWN";
        QTest::newRow("bad with constant limit") << 3 << "UNCKNOWN";
        QTest::newRow("36") << 36 << "UNCKNOWN";
        QTest::newRow("high byte set") << 0x1C0 << "UNCKNOWN";
        QTest::newRow("max") << 0xFFFF << "UNCKNOWN";
    }

    void qualityText()
    {
        QFETCH(int, quality);
        QFETCH(QString, text);
        // The cast keeps every row in range, since the largest code is 0xFFFF.
        QCOMPARE(opc::qualityText(quint16(quality)), text);
    }

    void variantText_data()
    {
        QTest::addColumn<VARIANT>("value");
        QTest::addColumn<QString>("text");
        // Signed types read only their own width as two's complement: 0xFF as VT_I1 gives -1, and
        // 0x8000 as VT_I2 gives -32768.
        QTest::newRow("i1 negative") << variant(VT_I1, 0xFF) << "-1";
        QTest::newRow("i2 negative") << variant(VT_I2, 0x8000) << "-32768";
        QTest::newRow("i4") << variant(VT_I4, quint32(-123456)) << "-123456";
        QTest::newRow("int") << variant(VT_INT, 42) << "42";
        QTest::newRow("i8 min") << variant(VT_I8, quint64(std::numeric_limits<qint64>::min())) << "-9223372036854775808";
        QTest::newRow("ui1") << variant(VT_UI1, 0xFF) << "255";
        QTest::newRow("ui2") << variant(VT_UI2, 0xFFFF) << "65535";
        QTest::newRow("ui4") << variant(VT_UI4, 0xFFFFFFFFu) << "4294967295";
        QTest::newRow("uint") << variant(VT_UINT, 7) << "7";
        QTest::newRow("ui8 max") << variant(VT_UI8, ~quint64(0)) << "18446744073709551615";
        // Only the type's own width counts, whatever the rest of the payload holds.
        QTest::newRow("i2 ignores upper bytes") << variant(VT_I2, 0xFFFF0005) << "5";
        // Floating values print with six significant digits, switching to exponent form when
        // needed: 1/3 gives 0.333333, and 123456789 gives 1.23457e+08.
        QTest::newRow("r4") << real4(3.25f) << "3.25";
        QTest::newRow("r4 six digits") << real4(1.0f / 3.0f) << "0.333333";
        QTest::newRow("r8 six digits") << real8(123456789.0) << "1.23457e+08";
        QTest::newRow("r8 small") << real8(0.0001) << "0.0001";
        // For VT_BOOL any nonzero payload, VARIANT_TRUE or 1, reads as true. Empty, date and
        // string variants give empty text.
        QTest::newRow("bool true") << variant(VT_BOOL, quint16(VARIANT_TRUE)) << "true";
        QTest::newRow("bool one") << variant(VT_BOOL, 1) << "true";
        QTest::newRow("bool false") << variant(VT_BOOL, 0) << "false";
        QTest::newRow("empty") << variant(VT_EMPTY, 0) << "";
        QTest::newRow("date") << variant(VT_DATE, 0) << "";
        QTest::newRow("bstr") << variant(VT_BSTR, 0) << "";
    }

    void variantText()
    {
        QFETCH(VARIANT, value);
        QFETCH(QString, text);
        QCOMPARE(opc::variantText(value), text);
    }

    void variantEquals_data()
    {
        QTest::addColumn<VARIANT>("a");
        QTest::addColumn<VARIANT>("b");
        QTest::addColumn<bool>("equal");
        // The types must match first; then only the bytes of the type's width are compared, so
        // 0x10005 and 0x20005 are equal as VT_I2 because both hold 5 in their low 16 bits.
        QTest::newRow("same i4") << variant(VT_I4, 5) << variant(VT_I4, 5) << true;
        QTest::newRow("different type, same payload") << variant(VT_I4, 5) << variant(VT_UI4, 5) << false;
        QTest::newRow("i2 compares 16 bits") << variant(VT_I2, 0x10005) << variant(VT_I2, 0x20005) << true;
        QTest::newRow("i2 differs") << variant(VT_I2, 0x0105) << variant(VT_I2, 0x0005) << false;
        QTest::newRow("ui2 compares 16 bits") << variant(VT_UI2, 0xAAAA0001) << variant(VT_UI2, 1) << true;
        QTest::newRow("i4 compares 32 bits") << variant(VT_I4, 0x100000007) << variant(VT_I4, 7) << true;
        // The low 32 bits of the first payload match those of real4(1.0f); the 0xFF in the top
        // byte lies outside VT_R4's width.
        QTest::newRow("r4 compares 32 bits") << variant(VT_R4, 0xFF0000003F800000) << real4(1.0f) << true;
        QTest::newRow("r4 differs") << real4(1.0f) << real4(2.0f) << false;
        QTest::newRow("uint compares 32 bits") << variant(VT_UINT, 0x900000001) << variant(VT_UINT, 1) << true;
        QTest::newRow("int compares 32 bits") << variant(VT_INT, 0x900000001) << variant(VT_INT, 1) << true;
        QTest::newRow("ui4 compares 32 bits") << variant(VT_UI4, 0x900000001) << variant(VT_UI4, 1) << true;
        // VT_BOOL compares 8 bits of raw payload, so 0x0100 equals 0. VARIANT_TRUE and 1 differ
        // even though variantText reads both as true.
        QTest::newRow("bool compares 8 bits") << variant(VT_BOOL, 0x0100) << variant(VT_BOOL, 0) << true;
        QTest::newRow("bool true forms differ") << variant(VT_BOOL, quint16(VARIANT_TRUE)) << variant(VT_BOOL, 1) << false;
        QTest::newRow("i1 compares 8 bits") << variant(VT_I1, 0x1FF) << variant(VT_I1, 0xFF) << true;
        QTest::newRow("ui1 compares 8 bits") << variant(VT_UI1, 0x102) << variant(VT_UI1, 0x02) << true;
        QTest::newRow("r8 compares 64 bits") << real8(1.5) << real8(1.5) << true;
        QTest::newRow("i8 upper bits count") << variant(VT_I8, 0x100000000) << variant(VT_I8, 0) << false;
        QTest::newRow("ui8 equal") << variant(VT_UI8, ~quint64(0)) << variant(VT_UI8, ~quint64(0)) << true;
        QTest::newRow("empty") << variant(VT_EMPTY, 0) << variant(VT_EMPTY, 0) << true;
    }

    void variantEquals()
    {
        QFETCH(VARIANT, a);
        QFETCH(VARIANT, b);
        QFETCH(bool, equal);
        // Both argument orders are checked, so the relation must be symmetric.
        QCOMPARE(opc::variantEquals(a, b), equal);
        QCOMPARE(opc::variantEquals(b, a), equal);
    }

    void toFileTime_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<qint64>("value");
        // The value counts 100-nanosecond ticks from 1601-01-01 UTC, so one millisecond is 10000
        // ticks.
        QTest::newRow("epoch") << utc(1601, 1, 1, 0, 0, 0, 0) << qint64(0);
        QTest::newRow("one millisecond") << utc(1601, 1, 1, 0, 0, 0, 1) << qint64(10000);
        QTest::newRow("unix epoch") << utc(1970, 1, 1, 0, 0, 0, 0) << qint64(116444736000000000);
        // 116444736000000000 ticks divided by 10^7 gives 11644473600 seconds, the span from 1601
        // to 1970.
        QTest::newRow("2024") << utc(2024, 2, 29, 12, 30, 15, 250) << qint64(133536834152500000);
        // The same instant in another zone gives the same value.
        QTest::newRow("offset zone") << QDateTime(QDate(1970, 1, 1), QTime(3, 0), Qt::OffsetFromUTC, 3 * 3600)
                                     << qint64(116444736000000000);
    }

    void toFileTime()
    {
        QFETCH(QDateTime, time);
        QFETCH(qint64, value);
        QCOMPARE(opc::toFileTime(time), value);
        // QDateTime equality compares instants, so the offset-zone row, 03:00 at UTC+3, also
        // matches the UTC result.
        QCOMPARE(opc::fromFileTime(value), time);
    }

    void fromFileTime_data()
    {
        QTest::addColumn<qint64>("value");
        QTest::addColumn<QDateTime>("time");
        // Ticks are truncated to whole milliseconds, not rounded. 9999 ticks gives 0 ms, and 19999
        // ticks past 1970 give 1 ms, not 2.
        QTest::newRow("below a millisecond") << qint64(9999) << utc(1601, 1, 1, 0, 0, 0, 0);
        QTest::newRow("exactly a millisecond") << qint64(10000) << utc(1601, 1, 1, 0, 0, 0, 1);
        QTest::newRow("truncated") << qint64(116444736000019999) << utc(1970, 1, 1, 0, 0, 0, 1);
    }

    void fromFileTime()
    {
        QFETCH(qint64, value);
        QFETCH(QDateTime, time);
        const QDateTime t = opc::fromFileTime(value);
        QCOMPARE(t, time);
        // The spec is checked on its own, because QCOMPARE of two QDateTimes would pass for any
        // zone showing the same instant.
        QCOMPARE(t.timeSpec(), Qt::UTC);
    }

    // Year 99999 lies past the largest count a qint64 holds, so the result is clamped to the
    // maximum.
    void fileTimeLimits()
    {
        // Far beyond what FILETIME can count: saturated rather than overflowed.
        QCOMPARE(opc::toFileTime(utc(99999, 1, 1, 0, 0, 0, 0)), std::numeric_limits<qint64>::max());
    }

    void fileTimeRecord()
    {
        const qint64 v = 133536834152500000;
        // The count is split into the low 32 bits and the high 32 bits. A negative count gives an
        // all-zero record, and a record with every bit set reads back as the qint64 maximum
        // instead of a negative number.
        const FILETIME ft = opc::makeFileTime(v);
        QCOMPARE(ft.dwLowDateTime, DWORD(v & 0xFFFFFFFF));
        QCOMPARE(ft.dwHighDateTime, DWORD(v >> 32));
        QCOMPARE(opc::fileTimeValue(ft), v);
        const FILETIME zero = opc::makeFileTime(-5);
        QCOMPARE(zero.dwLowDateTime, 0u);
        QCOMPARE(zero.dwHighDateTime, 0u);
        QCOMPARE(opc::fileTimeValue(FILETIME{0xFFFFFFFF, 0xFFFFFFFF}), std::numeric_limits<qint64>::max());

        // now is truncated to milliseconds, so the lower bound allows 1 ms before the first clock
        // read. The upper bound is read afterwards, so it cannot be earlier.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const QDateTime now = opc::fromFileTime(opc::fileTimeValue(opc::currentFileTime()));
        QVERIFY(now >= before.addMSecs(-1));
        QVERIFY(now <= QDateTime::currentDateTimeUtc());
    }
};

// The test runs without a GUI application. The moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(TestOpcHelpers)
#include "tst_opchelpers.moc"
