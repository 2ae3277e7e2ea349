/*
 * Tests the driver layer that wraps a toolkit service: building it from the main settings,
 * registering tags as items, pushing tag values into the service's cache in chunks, and destroying
 * it. The driver object and the settings are shared by every test, so init resets the settings a
 * test may change, and cleanup destroys the service so each test creates its own. Helpers own
 * short-lived int32 tags, publish values whose time stamp repeats the value, and read back the
 * cache and its statistics of recent update sizes. The last test runs reader and cache-writer
 * threads against the GUI thread's publishing and checks that no record is ever seen half-written.
 */
#include "opc/driver.h"
#include "testcase.h"

#include "app/wiring.h"

#include "core/settings.h"
#include "model/appdevices.h"
#include "model/harddevice.h"
#include "model/tag.h"
#include "testsupport.h"
#include "varianttestsupport.h"

#include <QtTest>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Tags of type int32 that go when the test ends.
struct Tags
{
    // Tags are named t0, t1, …; list holds non-owning pointers in the same order as owned, so
    // tests hand list to the driver while owned deletes the tags at scope end.
    explicit Tags(int n)
    {
        for (int i = 0; i < n; ++i) {
            owned.emplace_back(new Tag(QStringLiteral("t%1").arg(i), nullptr));
            owned.back()->setType(Tag::Int32);
            list.append(owned.back().get());
        }
    }
    std::vector<std::unique_ptr<Tag>> owned;
    QList<Tag *> list;
};

// x goes into both the int32 value and the low DWORD of the FILETIME; the quality 192 and the high
// DWORD 1 are fixed.
void publish(Tag *tag, LONG x)
{
    // Value and time stamp carry the same number, so a reader can tell a torn record.
    tag->setValue(i4(x), 192, FILETIME{DWORD(x), 1});
}

loTagValue cached(loTagId ti)
{
    // The record is zeroed first so that a failed read yields tvTi 0, which no registered item
    // has, letting tests compare tvTi with the expected id.
    loTagValue v;
    std::memset(&v, 0, sizeof v);
    if (loReadCache(driver.service, ti, &v) != 0)
        v.tvTi = 0;
    return v;
}

// Returns the first recentCount entries of the service's statistics, which are the sizes of the
// latest cache updates; if the statistics cannot be read the list is empty. Tests reset the
// statistics first so only their own update is counted.
QList<unsigned> recentUpdates()
{
    loCacheStats st;
    QList<unsigned> out;
    if (loGetCacheStats(driver.service, &st) == 0)
        for (unsigned i = 0; i < st.recentCount; ++i)
            out.append(st.recent[i]);
    return out;
}

} // namespace

class TestDriver : public TestCase
{
    Q_OBJECT
    TestEnvironment environment;

private slots:
    void initTestCase()
    {
        TestCase::initTestCase();
        // The layers linked as the program links them: the tags reach the driver.
        connectLayers();
    }

    // The driver reads these settings in createService, and some tests change them. Refresh rate
    // 100 is the value secondCreateKeepsTheService expects the kept service to report.
    void init()
    {
        TestCase::init();
        sets::mainSettings.refreshRateMin = 100;
        sets::mainSettings.branchStepSymbol = '/';
    }

    void cleanup()
    {
        // Destroying after every test means the next createService builds a fresh service rather
        // than keeping this one.
        driver.destroyService();
        QVERIFY(!driver.service.load());
        TestCase::cleanup();
    }

    void createService_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<uint>("refresh");
        QTest::addColumn<char>("symbol");
        QTest::addColumn<uint>("expectedFlags");
        // Only the flags column changes the expected result: 0 gives 0x8C and 0x01 gives 0x8D, so
        // the argument is ORed into the same base. The refresh rate and separator do not affect
        // the flags.
        QTest::newRow("defaults") << 0 << 100u << '/' << 0x8Cu;
        QTest::newRow("dot, slower") << 0 << 2500u << '.' << 0x8Cu;
        QTest::newRow("extra flag") << 0x01 << 100u << '/' << 0x8Du;
    }

    void createService()
    {
        QFETCH(int, flags);
        QFETCH(uint, refresh);
        QFETCH(char, symbol);
        QFETCH(uint, expectedFlags);
        sets::mainSettings.refreshRateMin = refresh;
        sets::mainSettings.branchStepSymbol = symbol;
        // The service record must echo the settings as they were at creation; loBranchSeparator
        // returns the same symbol widened to wchar_t.
        QVERIFY(driver.createService(flags));
        QVERIFY(driver.service.load());
        loDriver record;
        QCOMPARE(loGetDriver(driver.service, &record), 0);
        QCOMPARE(record.ldRefreshRate, refresh);
        QCOMPARE(record.ldFlags, expectedFlags);
        QCOMPARE(record.ldBranchSep, symbol);
        QCOMPARE(loBranchSeparator(driver.service), wchar_t(symbol));
    }

    void secondCreateKeepsTheService()
    {
        QVERIFY(driver.createService(0));
        loService *first = driver.service;
        Tags tags(1);
        loTagId id = 0;
        VARIANT v = i4(1);
        QVERIFY(driver.addTag(QStringLiteral("a"), tags.list[0], &id, &v, true));
        // createService returns true while a service exists but builds nothing new, so the new
        // refresh rate 999 is ignored and the first service keeps its item and rate 100.
        sets::mainSettings.refreshRateMin = 999;
        QVERIFY(driver.createService(0));
        QCOMPARE(driver.service.load(), first);
        QCOMPARE(loItemCount(driver.service), 1u);
        loDriver record;
        QCOMPARE(loGetDriver(driver.service, &record), 0);
        QCOMPARE(record.ldRefreshRate, 100u);
    }

    void registersTheDeviceTree()
    {
        // Builds one device with three tags in the global appDevices, which createService walks to
        // register every enabled tag as "Device/Tag" using the '/' separator set in init.
        auto *device = new UserDevice(100000);
        device->setName(QStringLiteral("Boiler"));
        auto *pressure = new Tag(QStringLiteral("Pressure"), nullptr);
        pressure->setType(Tag::Float32);
        pressure->setReadonly(true);
        device->appendChild(pressure);
        auto *setpoint = new Tag(QStringLiteral("Setpoint"), nullptr);
        setpoint->setType(Tag::Int16);
        device->appendChild(setpoint);
        auto *disabled = new Tag(QStringLiteral("Spare"), nullptr);
        disabled->setEnabled(false);
        device->appendChild(disabled);
        appDevices.append(device);

        QVERIFY(driver.createService(0));
        const loTagId p = loFindItem(driver.service, "Boiler/Pressure");
        // A lowercase path still finds the item, because item ids are matched without regard to
        // case.
        const loTagId s = loFindItem(driver.service, "boiler/setpoint");
        QVERIFY(p != 0);
        QVERIFY(s != 0);
        QCOMPARE(pressure->tagId(), p);
        QCOMPARE(setpoint->tagId(), s);
        // The disabled tag is not registered at all, so the lookup returns 0.
        QCOMPARE(loFindItem(driver.service, "Boiler/Spare"), 0u);
        loItemInfo info;
        QCOMPARE(loGetItemInfo(driver.service, p, &info), 0);
        // The read-only float32 tag gets rights 1 and VT_R4; the writable int16 tag below gets
        // rights 3 and VT_I2.
        QCOMPARE(info.rights, 1u);
        QCOMPARE(info.type, VARTYPE(VT_R4));
        QCOMPARE(loGetItemInfo(driver.service, s, &info), 0);
        QCOMPARE(info.rights, 3u);
        QCOMPARE(info.type, VARTYPE(VT_I2));

        // A second creation keeps the service and registers nothing again.
        const unsigned items = loItemCount(driver.service);
        QVERIFY(driver.createService(0));
        QCOMPARE(loItemCount(driver.service), items);
        // Emptied so that createService in later tests finds no device tree to register.
        appDevices.clear();
    }

    void bandwidthItem_data()
    {
        QTest::addColumn<bool>("use");
        QTest::newRow("off") << false;
        QTest::newRow("on") << true;
    }

    void bandwidthItem()
    {
        QFETCH(bool, use);
        sets::mainSettings.useBandwidthTag = use;
        QVERIFY(driver.createService(0));
        // The setting is read only during creation, so it is turned off at once to keep later
        // tests free of the bandwidth item.
        sets::mainSettings.useBandwidthTag = false;
        const loTagId id = loFindItem(driver.service, "bandwidth");
        QCOMPARE(id != 0, use);
        if (!use)
            return;
        // When enabled, the item is bound to the global bandwidthTag as a read-only int16, with
        // the tag as its realTag.
        QCOMPARE(bandwidthTag.tagId(), id);
        loItemInfo info;
        QCOMPARE(loGetItemInfo(driver.service, id, &info), 0);
        QCOMPARE(info.rights, 1u);
        QCOMPARE(info.type, VARTYPE(VT_I2));
        QCOMPARE(info.realTag, static_cast<void *>(&bandwidthTag));
    }

    void addTag_data()
    {
        QTest::addColumn<QString>("itemId");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<uint>("rights");
        // Rights follow the writable flag (3 writable, 1 read-only); the last row checks that a
        // non-ASCII path survives the conversion to local 8-bit text.
        QTest::newRow("writable") << "Dev/Tag" << true << 3u;
        QTest::newRow("read only") << "Dev/Folder/Tag" << false << 1u;
        QTest::newRow("cyrillic") << QString::fromUtf8("Котёл/Давление") << true << 3u;
    }

    void addTag()
    {
        QFETCH(QString, itemId);
        QFETCH(bool, writable);
        QFETCH(uint, rights);
        QVERIFY(driver.createService(0));
        Tags tags(2);
        loTagId id = 0;
        VARIANT v = i4(17);
        QVERIFY(driver.addTag(itemId, tags.list[0], &id, &v, writable));
        QVERIFY(id != 0);

        loItemInfo info;
        QCOMPARE(loGetItemInfo(driver.service, id, &info), 0);
        QCOMPARE(info.realTag, static_cast<void *>(tags.list[0]));
        QCOMPARE(info.rights, rights);
        QCOMPARE(info.type, VARTYPE(VT_I4));
        // The initial value handed to addTag is already in the cache before any update.
        QCOMPARE(cached(id).tvValue.lVal, 17);

        // Item ids are compared without regard to case.
        QCOMPARE(loFindItem(driver.service, itemId.toLocal8Bit().constData()), id);
        QCOMPARE(loFindItem(driver.service, itemId.toUpper().toLocal8Bit().constData()), id);
        QCOMPARE(loFindItem(driver.service, itemId.toLower().toLocal8Bit().constData()), id);

        // The same item id again, in other case: refused, and the tag id says so.
        loTagId again = 55;
        QVERIFY(!driver.addTag(itemId.toLower(), tags.list[1], &again, &v, writable));
        QCOMPARE(again, 0u);
        QCOMPARE(loItemCount(driver.service), 1u);
    }

    void addTagWithoutService()
    {
        Tags tags(1);
        // Without a service, addTag fails and still clears the out id, preset here to 9.
        loTagId id = 9;
        VARIANT v = i4(1);
        QVERIFY(!driver.addTag(QStringLiteral("x"), tags.list[0], &id, &v, true));
        QCOMPARE(id, 0u);
    }

    void tagRegistersItself()
    {
        // With '.' as separator, a tag that is enabled and given its parent path registers itself
        // through the layers joined in initTestCase and stores its own id. Lookup by "boiler.T0"
        // also shows case-insensitive matching against the name t0.
        sets::mainSettings.branchStepSymbol = '.';
        QVERIFY(driver.createService(0));
        Tags tags(1);
        Tag *tag = tags.list[0];
        tag->setEnabled(true);
        tag->updateItemId(QStringLiteral("Boiler"));
        QVERIFY(tag->tagId() != 0);
        QCOMPARE(loFindItem(driver.service, "boiler.T0"), tag->tagId());
    }

    void cacheUpdatesInChunks_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QList<unsigned>>("updates");
        // update sends at most 64 records per cache update, so 130 tags give 64, 64 and 2, 65 give
        // 64 and 1, and no tags give no update.
        QTest::newRow("130") << 130 << QList<unsigned>{64, 64, 2};
        QTest::newRow("64") << 64 << QList<unsigned>{64};
        QTest::newRow("65") << 65 << QList<unsigned>{64, 1};
        QTest::newRow("1") << 1 << QList<unsigned>{1};
        QTest::newRow("none") << 0 << QList<unsigned>{};
    }

    void cacheUpdatesInChunks()
    {
        QFETCH(int, count);
        QFETCH(QList<unsigned>, updates);
        QVERIFY(driver.createService(0));
        Tags tags(count);
        for (int i = 0; i < count; ++i) {
            loTagId id = 0;
            VARIANT v = tags.list[i]->value();
            QVERIFY(driver.addTag(QStringLiteral("item%1").arg(i), tags.list[i], &id, &v, true));
            // The id is stored on the tag before publishing, and the new value is kept only on the
            // tag, so the cache still holds the initial value until update runs.
            tags.list[i]->setTagId(id);
            publish(tags.list[i], 1000 + i);
        }
        QCOMPARE(loResetCacheStats(driver.service), 0);

        driver.update(tags.list);
        QCOMPARE(recentUpdates(), updates);
        for (int i = 0; i < count; ++i) {
            const loTagValue v = cached(tags.list[i]->tagId());
            QCOMPARE(v.tvTi, tags.list[i]->tagId());
            QCOMPARE(v.tvValue.lVal, 1000 + i);
            QCOMPARE(v.tvState.tsQuality, WORD(192));
            // After update every record carries the published value 1000+i, quality 192 and the
            // matching time stamp.
            QCOMPARE(v.tvState.tsTime.dwLowDateTime, DWORD(1000 + i));
        }
    }

    void updateWithoutServiceDoesNothing()
    {
        Tags tags(3);
        // With no service both calls return without creating one.
        driver.updateCache(tags.list);
        driver.update(tags.list);
        QVERIFY(!driver.service.load());
    }

    void destroyAndCreateAgain()
    {
        QVERIFY(driver.createService(0));
        Tags tags(2);
        loTagId id = 0;
        VARIANT v = i4(1);
        QVERIFY(driver.addTag(QStringLiteral("a"), tags.list[0], &id, &v, true));
        driver.destroyService();
        QVERIFY(!driver.service.load());
        // A second destroy on a destroyed service is harmless.
        driver.destroyService();
        // A new service starts with no items.
        QVERIFY(driver.createService(0));
        QCOMPARE(loItemCount(driver.service), 0u);
    }

    // The GUI thread publishes while toolkit threads read the cache and, as the read callback
    // does, push the current records of the tags themselves.
    void concurrentPublishAndRead()
    {
        QVERIFY(driver.createService(0));
        constexpr int count = 100;
        Tags tags(count);
        std::vector<loTagId> ids;
        for (int i = 0; i < count; ++i) {
            loTagId id = 0;
            VARIANT v = tags.list[i]->value();
            QVERIFY(driver.addTag(QStringLiteral("item%1").arg(i), tags.list[i], &id, &v, true));
            tags.list[i]->setTagId(id);
            ids.push_back(id);
            publish(tags.list[i], 1);
        }
        // The cache is primed with round 1 before any reader starts, so the first reads already
        // find consistent records.
        driver.updateCache(tags.list);

        std::atomic<bool> stop{false};
        std::atomic<int> torn{0};
        std::atomic<long> reads{0};
        std::vector<std::thread> threads;
        for (int r = 0; r < 3; ++r) {
            // Three readers walk the ids round-robin from different starting points; a failed
            // read, or a value that differs from the time stamp's low word, counts as torn.
            threads.emplace_back([&, r] {
                int k = r;
                while (!stop.load()) {
                    loTagValue v;
                    if (loReadCache(driver.service, ids[size_t(k++ % count)], &v) != 0
                        || DWORD(v.tvValue.lVal) != v.tvState.tsTime.dwLowDateTime)
                        ++torn;
                    // Releases whatever the read copied into the variant before the record is
                    // reused.
                    VariantClear(&v.tvValue);
                    ++reads;
                }
            });
        }
        for (int r = 0; r < 2; ++r) {
            // Two writers each push one half of the tags (0–49 and 50–99) through updateCache, the
            // same path the read callback uses, while the GUI thread runs update.
            threads.emplace_back([&, r] {
                const QList<Tag *> half = tags.list.mid(r * count / 2, count / 2);
                while (!stop.load())
                    driver.updateCache(half);
            });
        }

        QElapsedTimer clock;
        clock.start();
        LONG round = 1;
        // round starts at 1 and is incremented before the test, so at least rounds 2 to 300 are
        // published; after that the loop continues until 20000 reads or 30 s. On exit round is one
        // past the last published value, hence round - 1 below.
        while (++round <= 300 || (reads.load() < 20000 && clock.elapsed() < 30000)) {
            for (Tag *tag : tags.list)
                publish(tag, round);
            driver.update(tags.list);
        }
        stop = true;
        for (auto &t : threads)
            t.join();
        QCOMPARE(torn.load(), 0);
        QVERIFY(reads.load() >= 20000);
        // Run after the writers have stopped, so every record ends up with the last published
        // round.
        driver.updateCache(tags.list);
        for (loTagId id : ids)
            QCOMPARE(cached(id).tvValue.lVal, round - 1);
    }
};

QTEST_GUILESS_MAIN(TestDriver)
#include "tst_driver.moc"
