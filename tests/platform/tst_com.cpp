/*
 * Checks that the platform COM layer keeps the fixed sizes and HRESULT values, copies and frees
 * BSTR text in VARIANTs, and converts between variant types with overflow reporting. It also
 * checks that VARIANT round-trips through QVariant. OwnedVariant is exercised through copy,
 * assignment and move to show each holder owns a separate string.
 */
#include "platform/com.h"
#include "testcase.h"

#include <QtTest>

#include <cmath>
#include <limits>

class TestCom : public TestCase
{
    Q_OBJECT
private slots:
    void layout()
    {
        QCOMPARE(sizeof(LONG), size_t(4));
        QCOMPARE(sizeof(DWORD), size_t(4));
        QCOMPARE(sizeof(HRESULT), size_t(4));
        // These sizes are fixed, so a VARIANT or FILETIME keeps the same layout whatever the
        // native sizes of int and long.
        QCOMPARE(sizeof(VARIANT), size_t(16));
        QCOMPARE(sizeof(FILETIME), size_t(8));
        QCOMPARE(sizeof(GUID), size_t(16));
        // VARIANT_TRUE is all bits set, not 1.
        QCOMPARE(int(VARIANT_TRUE), -1);
        QCOMPARE(quint32(E_FAIL), 0x80004005u);
        QCOMPARE(quint32(E_INVALIDARG), 0x80070057u);
        QVERIFY(FAILED(E_FAIL));
        // S_FALSE is a success code, so SUCCEEDED checks only the sign bit, not equality with
        // S_OK.
        QVERIFY(SUCCEEDED(S_FALSE));
    }

    void bstrCopyAndClear()
    {
        // Non-ASCII letters check that the text survives as UTF-16 and not as bytes.
        const QString text = QStringLiteral("Ostrivo ÄЖ");
        VARIANT a;
        VariantInit(&a);
        a.vt = VT_BSTR;
        a.bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR *>(text.utf16()), UINT(text.size()));
        VARIANT b;
        VariantInit(&b);
        QCOMPARE(VariantCopy(&b, &a), S_OK);
        // VariantCopy allocates a new string, so clearing one VARIANT cannot free the other's
        // text.
        QVERIFY(b.bstrVal != a.bstrVal);
        QCOMPARE(QString::fromUtf16(b.bstrVal, int(SysStringLen(b.bstrVal))), text);
        QCOMPARE(VariantClear(&a), S_OK);
        QCOMPARE(a.vt, VARTYPE(VT_EMPTY));
        QCOMPARE(VariantClear(&b), S_OK);
        // A null BSTR counts as the empty string.
        QCOMPARE(SysStringLen(nullptr), 0u);
    }

    // A holder keeps its own text: it outlives its source, and each copy frees only its own.
    void ownedVariantHoldsItsOwnText()
    {
        const auto textOf = [](const OwnedVariant &v) {
            return QString::fromUtf16(v->bstrVal, int(SysStringLen(v->bstrVal)));
        };
        VARIANT source;
        VariantInit(&source);
        source.vt = VT_BSTR;
        source.bstrVal = SysAllocString(u"-12");
        OwnedVariant held(source);
        QCOMPARE(held.copyResult(), S_OK);
        // Freeing the source's string first proves the holder reads its own copy.
        VariantClear(&source);
        QCOMPARE(textOf(held), QStringLiteral("-12"));

        OwnedVariant copy(held);
        QVERIFY(copy->bstrVal != held->bstrVal);
        OwnedVariant assigned;
        assigned = copy;
        QVERIFY(assigned->bstrVal != copy->bstrVal);
        OwnedVariant moved(std::move(copy));
        // A moved-from holder is left VT_EMPTY, so its destructor has nothing to free.
        QCOMPARE(copy->vt, VARTYPE(VT_EMPTY));
        assigned = std::move(moved);
        QCOMPARE(moved->vt, VARTYPE(VT_EMPTY));
        QCOMPARE(textOf(assigned), QStringLiteral("-12"));
        QCOMPARE(textOf(held), QStringLiteral("-12"));
    }

    void changeType_data()
    {
        QTest::addColumn<int>("fromVt");
        QTest::addColumn<double>("from");
        QTest::addColumn<int>("toVt");
        QTest::addColumn<int>("result");
        QTest::addColumn<double>("expected");
        // 3.6 becomes 4, so the conversion rounds instead of truncating.
        QTest::newRow("r8 to i2 rounds") << int(VT_R8) << 3.6 << int(VT_I2) << int(S_OK) << 4.0;
        // 40000 exceeds the Int16 maximum of 32767, which yields DISP_E_OVERFLOW instead of a
        // wrapped value.
        QTest::newRow("r8 to i2 overflow") << int(VT_R8) << 40000.0 << int(VT_I2) << int(DISP_E_OVERFLOW) << 0.0;
        QTest::newRow("i4 to ui2") << int(VT_I4) << 5.0 << int(VT_UI2) << int(S_OK) << 5.0;
        QTest::newRow("negative to ui4") << int(VT_I4) << -1.0 << int(VT_UI4) << int(DISP_E_OVERFLOW) << 0.0;
        QTest::newRow("nan to i4") << int(VT_R8) << std::nan("") << int(VT_I4) << int(DISP_E_OVERFLOW) << 0.0;
        QTest::newRow("i4 to r4") << int(VT_I4) << 7.0 << int(VT_R4) << int(S_OK) << 7.0;
        QTest::newRow("r8 too big for r4") << int(VT_R8) << 1e300 << int(VT_R4) << int(DISP_E_OVERFLOW) << 0.0;
        // 2^63 is one past the Int64 maximum, so even this exact double overflows.
        QTest::newRow("2^63 to i8") << int(VT_R8) << 9223372036854775808.0 << int(VT_I8) << int(DISP_E_OVERFLOW) << 0.0;
    }

    void changeType()
    {
        QFETCH(int, fromVt);
        QFETCH(double, from);
        QFETCH(int, toVt);
        QFETCH(int, result);
        QFETCH(double, expected);
        VARIANT src, dst;
        VariantInit(&src);
        VariantInit(&dst);
        src.vt = VARTYPE(fromVt);
        // Only VT_R8 sources use dblVal; integer sources are truncated into lVal.
        if (fromVt == VT_R8)
            src.dblVal = from;
        else
            src.lVal = LONG(from);
        QCOMPARE(int(VariantChangeType(&dst, &src, 0, VARTYPE(toVt))), result);
        if (result != S_OK)
            return;
        QCOMPARE(int(dst.vt), toVt);
        double got = 0;
        switch (toVt) {
        case VT_I2: got = dst.iVal; break;
        case VT_UI2: got = dst.uiVal; break;
        case VT_R4: got = dst.fltVal; break;
        // Only target types from succeeding rows have a case here; any other type fails the test.
        default: QFAIL("unexpected type");
        }
        QCOMPARE(got, expected);
    }

    void metaType()
    {
        QVERIFY(platform::registerVariantMetaType() > 0);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = 42;
        const QVariant q = QVariant::fromValue(v);
        QCOMPARE(q.value<VARIANT>().lVal, 42);
    }
};

QTEST_GUILESS_MAIN(TestCom)
#include "tst_com.moc"
