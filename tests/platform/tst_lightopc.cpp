/*
 * Exercises the lightopc service: creation and destruction, including how calls on a destroyed or
 * null service are refused, and branch-separator widening. It also covers tag registration and
 * lookup under case-sensitive and case-insensitive flags, cache updates with their size limit and
 * statistics, and the copying of text values. Service is a scoped wrapper that destroys its
 * service even when a check returns early; add records the status of the last registration in
 * last. record builds cache update records with a 64-bit stamp split into a FILETIME. The final
 * test publishes from one thread while others read and register, and looks for torn copies.
 */
#include "platform/lightopc.h"
#include "testcase.h"

#include "testsupport.h"
#include "varianttestsupport.h"

#include <QtTest>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <thread>
#include <vector>

namespace {

loDriver driverRecord(unsigned flags, char separator = '/')
{
    // Zeroing leaves every unset field and callback zero or null. The refresh rate of 100 is what
    // createAndDestroy reads back.
    loDriver d;
    std::memset(&d, 0, sizeof d);
    d.ldRefreshRate = 100;
    d.ldFlags = flags;
    d.ldBranchSep = separator;
    return d;
}

// A service that goes when the test ends, also when a check fails halfway.
struct Service
{
    // With the default flags 0x8C, item ids compare ignoring case, as the itemIdCase rows show;
    // with 0x0C or 0 they compare exactly.
    explicit Service(unsigned flags = 0x8C, char separator = '/')
    {
        const loDriver d = driverRecord(flags, separator);
        result = loServiceCreate(&se, &d, 4);
    }
    ~Service()
    {
        // Only a created service is destroyed, so a failed creation leaves nothing to free.
        if (se)
            loServiceDestroy(se);
    }
    loTagId add(const char *id, LONG value = 0, unsigned rights = OPC_READABLE | OPC_WRITEABLE, void *rt = nullptr)
    {
        VARIANT v = i4(value);
        // Preset to a nonzero value, so a refused registration is seen to zero it; add returns 0
        // in that case.
        loTagId ti = 12345;
        last = loAddRealTag(se, &ti, rt, id, 0, rights, &v, 0, nullptr);
        return ti;
    }
    loService *se = nullptr;
    int result = -1;
    int last = -1;
};

loTagValue record(loTagId ti, LONG value, WORD quality, qint64 stamp)
{
    loTagValue r;
    r.tvValue = i4(value);
    // Splits the stamp into low and high words; for example, a stamp of 1000 gives low 1000 and
    // high 0.
    r.tvState.tsTime = FILETIME{DWORD(stamp), DWORD(quint64(stamp) >> 32)};
    r.tvState.tsError = S_OK;
    r.tvState.tsQuality = quality;
    r.tvTi = ti;
    return r;
}

} // namespace

class TestLightOpc : public TestCase
{
    Q_OBJECT
    TestEnvironment environment;

private slots:
    void initTestCase()
    {
        TestCase::initTestCase();
        // Item ids come in the locale's 8-bit encoding, as the program passes them.
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }

    void createAndDestroy()
    {
        loService *se = nullptr;
        const loDriver d = driverRecord(0x8C);
        QCOMPARE(loServiceCreate(&se, &d, 10), 0);
        QVERIFY(se);
        loDriver back;
        QCOMPARE(loGetDriver(se, &back), 0);
        QCOMPARE(back.ldRefreshRate, 100u);
        QCOMPARE(back.ldFlags, 0x8Cu);
        QCOMPARE(loBranchSeparator(se), wchar_t(L'/'));
        // A new service has no items and a bandwidth of 0, while a bad service gives -1 below.
        QCOMPARE(loGetBandwidth(se, nullptr), 0);
        QCOMPARE(loItemCount(se), 0u);
        QCOMPARE(loServiceDestroy(se), 0);

        // The pointer is no service any more: every operation refuses it.
        QCOMPARE(loServiceDestroy(se), EBADF);
        QCOMPARE(loGetBandwidth(se, nullptr), -1);
        QCOMPARE(loGetBandwidth(nullptr, nullptr), -1);
        loTagValue one = record(1, 1, OPC_QUALITY_GOOD, 0);
        QCOMPARE(loCacheUpdate(se, 1, &one, nullptr), EBADF);
        loTagId ti = 7;
        VARIANT v = i4(1);
        QCOMPARE(loAddRealTag(se, &ti, nullptr, "a", 0, OPC_READABLE, &v, 0, nullptr), EBADF);
        // The output tag id is zeroed even when the service itself is refused.
        QCOMPARE(ti, 0u);
        QCOMPARE(loFindItem(se, "a"), 0u);
        // A null output pointer or a null driver record gives EINVAL.
        QCOMPARE(loServiceCreate(nullptr, &d, 1), EINVAL);
        QCOMPARE(loServiceCreate(&se, nullptr, 1), EINVAL);
    }

    void branchSeparator_data()
    {
        QTest::addColumn<int>("separator");
        QTest::addColumn<int>("wide");
        QTest::newRow("slash") << int('/') << int(L'/');
        QTest::newRow("dot") << int('.') << int(L'.');
        QTest::newRow("none") << 0 << 0;
        // Not a character of its own in UTF-8: taken as its Latin-1 code.
        QTest::newRow("middle dot") << 0xB7 << 0xB7;
    }

    void branchSeparator()
    {
        QFETCH(int, separator);
        QFETCH(int, wide);
        // char(0xB7) may be negative where char is signed, yet the wide result must still be 0xB7,
        // not a sign-extended value.
        Service s(0x8C, char(separator));
        QCOMPARE(s.result, 0);
        QCOMPARE(int(loBranchSeparator(s.se)), wide);
    }

    void registration()
    {
        Service s;
        int realTag = 0;
        // Tag ids are handed out from 1 in registration order. Id 0 and ids past the last one are
        // not found, as the ENOENT checks show.
        const loTagId first = s.add("Pump/Speed", 42, OPC_READABLE, &realTag);
        QCOMPARE(s.last, 0);
        QCOMPARE(first, 1u);
        const loTagId second = s.add("Pump/Flow", 7);
        QCOMPARE(second, 2u);
        QCOMPARE(loItemCount(s.se), 2u);

        loItemInfo info;
        QCOMPARE(loGetItemInfo(s.se, first, &info), 0);
        QCOMPARE(info.realTag, static_cast<void *>(&realTag));
        QCOMPARE(info.rights, OPC_READABLE);
        // The item's type comes from the initial VARIANT, here VT_I4.
        QCOMPARE(info.type, VARTYPE(VT_I4));
        QCOMPARE(loGetItemInfo(s.se, 3, &info), ENOENT);
        QCOMPARE(loGetItemInfo(s.se, 0, &info), ENOENT);

        // The first value is cached, waiting for its first update.
        loTagValue cached;
        QCOMPARE(loReadCache(s.se, first, &cached), 0);
        QCOMPARE(cached.tvValue.vt, VARTYPE(VT_I4));
        QCOMPARE(cached.tvValue.lVal, 42);
        QCOMPARE(cached.tvState.tsQuality, OPC_QUALITY_WAITING_FOR_INITIAL_DATA);
        QCOMPARE(cached.tvTi, first);
        // The value read from the cache is the caller's to clear.
        VariantClear(&cached.tvValue);

        // Refused items: the tag id is zeroed, so nothing of an earlier service survives in it.
        QCOMPARE(s.add("Pump/Speed"), 0u);
        QCOMPARE(s.last, EEXIST);
        QCOMPARE(s.add(""), 0u);
        QCOMPARE(s.last, EINVAL);
        QCOMPARE(s.add(nullptr), 0u);
        QCOMPARE(s.last, EINVAL);
        // None of the three refusals added an item.
        QCOMPARE(loItemCount(s.se), 2u);
        // The duplicate did not replace the first registration.
        QCOMPARE(loGetItemInfo(s.se, first, &info), 0);
        QCOMPARE(info.realTag, static_cast<void *>(&realTag));
    }

    void itemIdCase_data()
    {
        QTest::addColumn<uint>("flags");
        QTest::addColumn<QString>("registered");
        QTest::addColumn<QString>("other");
        QTest::addColumn<bool>("same");
        QTest::newRow("ignore case, ascii") << 0x8Cu << "Pump/Speed" << "pump/SPEED" << true;
        QTest::newRow("ignore case, cyrillic") << 0x8Cu << QString::fromUtf8("Насос/Давление") << QString::fromUtf8("НАСОС/давление") << true;
        QTest::newRow("ignore case, different") << 0x8Cu << "Pump/Speed" << "Pump/Speed2" << false;
        QTest::newRow("exact, ascii") << 0x0Cu << "Pump/Speed" << "pump/SPEED" << false;
        QTest::newRow("exact, cyrillic") << 0u << QString::fromUtf8("Насос") << QString::fromUtf8("НАСОС") << false;
        QTest::newRow("exact, equal") << 0u << "Pump/Speed" << "Pump/Speed" << true;
    }

    void itemIdCase()
    {
        QFETCH(uint, flags);
        QFETCH(QString, registered);
        QFETCH(QString, other);
        QFETCH(bool, same);
        Service s(flags);
        // Ids go in as 8-bit local text, which relies on the UTF-8 locale set in initTestCase for
        // the Cyrillic rows.
        const loTagId ti = s.add(registered.toLocal8Bit().constData());
        QCOMPARE(s.last, 0);
        QCOMPARE(loFindItem(s.se, registered.toLocal8Bit().constData()), ti);
        QCOMPARE(loFindItem(s.se, other.toLocal8Bit().constData()), same ? ti : 0u);
        // A second registration under the other spelling is a duplicate exactly when they match.
        const loTagId again = s.add(other.toLocal8Bit().constData());
        QCOMPARE(s.last, same ? EEXIST : 0);
        // A refused duplicate returns id 0; a distinct spelling is registered and gets a nonzero
        // id.
        QCOMPARE(again == 0, same);
    }

    void cacheUpdate()
    {
        Service s;
        const loTagId a = s.add("a");
        const loTagId b = s.add("b");

        // The middle record has tag id 0 and is passed over without error, since the whole call
        // returns 0. Quality 8 for b is stored as given.
        loTagValue values[3] = {record(a, 10, OPC_QUALITY_GOOD, 1000), record(0, 99, OPC_QUALITY_BAD, 5),
                                record(b, 20, 8, 2000)};
        QCOMPARE(loCacheUpdate(s.se, 3, values, nullptr), 0);
        loTagValue cached;
        QCOMPARE(loReadCache(s.se, a, &cached), 0);
        QCOMPARE(cached.tvValue.lVal, 10);
        QCOMPARE(cached.tvState.tsQuality, OPC_QUALITY_GOOD);
        QCOMPARE(cached.tvState.tsTime.dwLowDateTime, 1000u);
        QCOMPARE(loReadCache(s.se, b, &cached), 0);
        QCOMPARE(cached.tvValue.lVal, 20);
        QCOMPARE(cached.tvState.tsQuality, WORD(8));

        // A common time stamp replaces the records' own.
        const FILETIME common{77, 1};
        loTagValue one = record(a, 11, OPC_QUALITY_GOOD, 3000);
        // The record's own stamp 3000 is replaced by {77, 1}.
        QCOMPARE(loCacheUpdate(s.se, 1, &one, &common), 0);
        QCOMPARE(loReadCache(s.se, a, &cached), 0);
        QCOMPARE(cached.tvValue.lVal, 11);
        QCOMPARE(cached.tvState.tsTime.dwLowDateTime, 77u);
        QCOMPARE(cached.tvState.tsTime.dwHighDateTime, 1u);

        // An unknown tag id is reported, the known ones are still stored.
        loTagValue mixed[2] = {record(9, 1, OPC_QUALITY_GOOD, 0), record(b, 21, OPC_QUALITY_GOOD, 0)};
        // Tag 9 was never registered: the call reports ENOENT, but b is still updated to 21.
        QCOMPARE(loCacheUpdate(s.se, 2, mixed, nullptr), ENOENT);
        QCOMPARE(loReadCache(s.se, b, &cached), 0);
        QCOMPARE(cached.tvValue.lVal, 21);
        QCOMPARE(loReadCache(s.se, 9, &cached), ENOENT);
        // A null array with a nonzero count gives EINVAL, while a count of 0 with a null array
        // does nothing and succeeds.
        QCOMPARE(loCacheUpdate(s.se, 1, nullptr, nullptr), EINVAL);
        QCOMPARE(loCacheUpdate(s.se, 0, nullptr, nullptr), 0);
    }

    void cacheUpdateLimit()
    {
        Service s;
        std::vector<loTagValue> values;
        for (int i = 0; i < 65; ++i)
            values.push_back(record(s.add(QByteArray::number(i).constData()), 1000 + i, OPC_QUALITY_GOOD, i));
        // The statistics start from zero here, so the counts below cover only these updates.
        QCOMPARE(loResetCacheStats(s.se), 0);

        // More than 64 records at once is refused whole.
        QCOMPARE(loCacheUpdate(s.se, 65, values.data(), nullptr), E2BIG);
        loTagValue cached;
        // The refused batch left the first tag at its registration value 0.
        QCOMPARE(loReadCache(s.se, values[0].tvTi, &cached), 0);
        QCOMPARE(cached.tvValue.lVal, 0);
        QCOMPARE(loCacheUpdate(s.se, 64, values.data(), nullptr), 0);
        QCOMPARE(loCacheUpdate(s.se, 1, values.data() + 64, nullptr), 0);
        QCOMPARE(loReadCache(s.se, values[64].tvTi, &cached), 0);
        QCOMPARE(cached.tvValue.lVal, 1064);

        loCacheStats st;
        QCOMPARE(loGetCacheStats(s.se, &st), 0);
        // The refused call of 65 is not counted. Two calls went through, 64 + 1 = 65 records, and
        // recent lists their sizes oldest first.
        QCOMPARE(st.updates, 2ull);
        QCOMPARE(st.records, 65ull);
        QCOMPARE(st.recentCount, 2u);
        QCOMPARE(st.recent[0], 64u);
        QCOMPARE(st.recent[1], 1u);
    }

    void recentCountsKeepTheLatest()
    {
        Service s;
        const loTagId a = s.add("a");
        loTagValue values[loCACHE_UPDATE_MAX];
        for (auto &v : values)
            v = record(a, 1, OPC_QUALITY_GOOD, 0);
        // There are RECENT + 5 calls of size n; only the latest RECENT are kept, so the oldest
        // left is the 6th call. The expected values equal n as long as RECENT + 5 stays below the
        // maximum.
        for (unsigned n = 1; n <= loCACHE_STATS_RECENT + 5; ++n)
            QCOMPARE(loCacheUpdate(s.se, n % loCACHE_UPDATE_MAX, values, nullptr), 0);
        loCacheStats st;
        QCOMPARE(loGetCacheStats(s.se, &st), 0);
        QCOMPARE(st.recentCount, loCACHE_STATS_RECENT);
        QCOMPARE(st.recent[0], 6u);
        QCOMPARE(st.recent[loCACHE_STATS_RECENT - 1], loCACHE_STATS_RECENT + 5);
    }

    void textValuesAreCopied()
    {
        Service s;
        const QString text = QStringLiteral("Ostrivo");
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR *>(text.utf16()), UINT(text.size()));
        loTagId ti = 0;
        QCOMPARE(loAddRealTag(s.se, &ti, nullptr, "text", 0, OPC_READABLE, &v, 0, nullptr), 0);

        loTagValue update;
        // update.tvValue shares v's BSTR pointer, so a cache that did not copy it would be left
        // holding freed text.
        update.tvValue = v;
        update.tvState = loTagState{FILETIME{0, 0}, S_OK, OPC_QUALITY_GOOD};
        update.tvTi = ti;
        QCOMPARE(loCacheUpdate(s.se, 1, &update, nullptr), 0);
        // The cache holds its own copy: the caller's text may go.
        VariantClear(&v);

        loTagValue cached;
        QCOMPARE(loReadCache(s.se, ti, &cached), 0);
        QCOMPARE(cached.tvValue.vt, VARTYPE(VT_BSTR));
        QCOMPARE(QString::fromUtf16(cached.tvValue.bstrVal, int(SysStringLen(cached.tvValue.bstrVal))), text);
        VariantClear(&cached.tvValue);
    }

    // Toolkit threads read the cache and register items while another thread publishes. Each
    // record is published with value, error and time stamp all equal to one number, so a torn
    // copy shows as a mismatch.
    void concurrentReadersAndPublisher()
    {
        Service s;
        // All 40 records are published in one call, within the per-call limit.
        constexpr int items = 40;
        std::vector<loTagId> ids;
        for (int i = 0; i < items; ++i)
            ids.push_back(s.add(QByteArray("item").append(QByteArray::number(i)).constData()));

        std::atomic<bool> stop{false};
        std::atomic<int> torn{0};
        std::atomic<long> reads{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; ++r) {
            readers.emplace_back([&, r] {
                // Each reader starts at a different offset and cycles through the ids.
                int k = r;
                while (!stop.load()) {
                    loTagValue v;
                    // Every id is registered, so a failed read is counted as a fault like a torn
                    // copy.
                    if (loReadCache(s.se, ids[size_t(k++ % items)], &v) != 0) {
                        ++torn;
                        continue;
                    }
                    // Only GOOD records are compared, because those still carrying their
                    // registration quality were never published with matching fields.
                    if (v.tvState.tsQuality == OPC_QUALITY_GOOD
                        && (v.tvValue.lVal != v.tvState.tsError || DWORD(v.tvValue.lVal) != v.tvState.tsTime.dwLowDateTime))
                        ++torn;
                    VariantClear(&v.tvValue);
                    ++reads;
                }
            });
        }
        // Registers 200 more items while reads and publishing go on. Its results are not checked
        // here; the item count after the joins is.
        std::thread adder([&] {
            for (int i = 0; i < 200; ++i) {
                VARIANT v = i4(i);
                loTagId ti = 0;
                loAddRealTag(s.se, &ti, nullptr, QByteArray("extra").append(QByteArray::number(i)).constData(), 0,
                             OPC_READABLE, &v, 0, nullptr);
            }
        });

        // Publish until the readers have really overlapped with the publishing.
        QElapsedTimer clock;
        clock.start();
        LONG round = 0;
        int failedUpdates = 0;
        // Runs at least 2000 rounds, then continues until the readers have made 5000 reads or 30
        // seconds have passed.
        while (++round <= 2000 || (reads.load() < 5000 && clock.elapsed() < 30000)) {
            loTagValue values[loCACHE_UPDATE_MAX];
            unsigned n = 0;
            for (int i = 0; i < items; ++i) {
                // The value is unique per round and item; for example, round 3, item 7 gives 307.
                const LONG x = round * 100 + i;
                values[n] = record(ids[size_t(i)], x, OPC_QUALITY_GOOD, x);
                values[n].tvState.tsError = x;
                ++n;
            }
            // No QCOMPARE while the threads run: an early return would leave them joinable.
            if (loCacheUpdate(s.se, n, values, nullptr) != 0)
                ++failedUpdates;
        }
        // Set before the joins, because the readers loop until they see it.
        stop = true;
        adder.join();
        for (auto &t : readers)
            t.join();
        QCOMPARE(torn.load(), 0);
        QCOMPARE(failedUpdates, 0);
        QCOMPARE(loItemCount(s.se), unsigned(items + 200));

        loTagValue last;
        QCOMPARE(loReadCache(s.se, ids[3], &last), 0);
        // The loop's test increments round once more before it fails, so the last published round
        // is round - 1; item 3 carries (round - 1) * 100 + 3.
        QCOMPARE(last.tvValue.lVal, (round - 1) * 100 + 3);
        // Confirms that the overlap target was reached, not just the time limit.
        QVERIFY(reads.load() >= 5000);
    }
};

QTEST_GUILESS_MAIN(TestLightOpc)
#include "tst_lightopc.moc"
