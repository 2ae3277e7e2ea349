/*
 * Checks how a user device matches incoming information objects to its tags by address, applies
 * them, and publishes the changed tags to the OPC driver's cache, whose update and record counters
 * the tests read. The driver service is created once per run, while each test gets a freshly built
 * device: four int16 tags at addresses 1, 2, 3 and 5, a hidden tag at 6, and a not-connect tag.
 * Tests cover batching of queued values, timer-paced batches for tags with history, quality
 * propagation, range reads, group names and cloning. One randomized test checks that the address
 * index agrees with a walk over the tag tree.
 */
#include "app/wiring.h"
#include "core/opchelpers.h"
#include "model/harddevice.h"
#include "model/informationobject.h"
#include "model/pollranges.h"
#include "model/tag.h"
#include "modeltestsupport.h"
#include "opc/driver.h"
#include "testcase.h"
#include "testsupport.h"

#include <QtTest>
#include <QRandomGenerator>

using namespace modeltest;

namespace {

// Quality is left at the object's default; the timestamp is the current time.
InformationObject scaled(int ioa, qint16 value)
{
    InformationObject object;
    object.ioa = ioa;
    object.kind = InformationObject::Scaled;
    object.setInt16(value);
    object.time = QDateTime::currentDateTime();
    return object;
}

// Zeroed first, so any field the driver leaves unwritten reads as zero rather than garbage.
loCacheStats cacheStats()
{
    loCacheStats stats;
    std::memset(&stats, 0, sizeof stats);
    loGetCacheStats(driver.service, &stats);
    return stats;
}

// Reads the cache entry under the tag's id, zeroed first for the same reason as the stats.
loTagValue cached(const Tag *tag)
{
    loTagValue value;
    std::memset(&value, 0, sizeof value);
    loReadCache(driver.service, tag->tagId(), &value);
    return value;
}

} // namespace

class TestDevice : public TestCase
{
    Q_OBJECT

private:
    // Recreated for every test; the tag pointers point into the device's tree, and cleanup deletes
    // only the device.
    TestEnvironment *env = nullptr;
    UserDevice *device = nullptr;
    Tag *t1 = nullptr;
    Tag *t2 = nullptr;
    Tag *t3 = nullptr;
    Tag *t5 = nullptr;
    Tag *hidden = nullptr;

private slots:
    void initTestCase()
    {
        TestCase::initTestCase();
        // The layers linked as the program links them: the OPC driver publishes the tags.
        connectLayers();
        env = new TestEnvironment;
        QVERIFY(driver.createService(0));
    }

    void cleanupTestCase()
    {
        driver.destroyService();
        delete env;
        TestCase::cleanupTestCase();
    }

    void init()
    {
        TestCase::init();
        // A random suffix keeps published item names distinct across tests, because the driver
        // service outlives each device.
        device = makeDevice(QStringLiteral("Dev%1").arg(QRandomGenerator::global()->generate()));
        Node *folder = addFolder(device, QStringLiteral("F"));
        t1 = addTag(folder, QStringLiteral("T1"), QStringLiteral("int16"));
        t1->setIecAddresses({1});
        t2 = addTag(folder, QStringLiteral("T2"), QStringLiteral("int16"));
        t2->setIecAddresses({2});
        t3 = addTag(folder, QStringLiteral("T3"), QStringLiteral("int16"));
        t3->setIecAddresses({3});
        t5 = addTag(folder, QStringLiteral("T5"), QStringLiteral("int16"));
        t5->setIecAddresses({5});
        hidden = addTag(folder, QStringLiteral("Hidden"), QStringLiteral("int16"), 3);
        hidden->setIecAddresses({6});
        hidden->setHidden(true);
        // With the not-connect tag, the device publishes five tags: T1, T2, T3, T5 and this one,
        // but not the hidden tag.
        device->setUseNotConnectTag(true);
        device->updateItemIds();
        // Each test counts only the cache updates it causes itself.
        loResetCacheStats(driver.service);
    }

    void cleanup()
    {
        delete device;
        device = nullptr;
        TestCase::cleanup();
    }

    void oneBatchOneUpdate()
    {
        // Three distinct addresses form a single batch, giving one cache update with three
        // records.
        device->queueValues({scaled(1, 10), scaled(2, 20), scaled(3, 30)});
        QCOMPARE(device->queuedBatchCount(), 0);
        const loCacheStats stats = cacheStats();
        QCOMPARE(stats.updates, 1ull);
        QCOMPARE(stats.records, 3ull);
        QCOMPARE(cached(t2).tvValue.iVal, qint16(20));
        QCOMPARE(cached(t2).tvState.tsQuality, WORD(192));
    }

    void repeatedAddressWithoutHistoryIsAppliedAtOnce()
    {
        // Each repeat of address 5 starts a new batch, giving three updates. Since T5 keeps no
        // history, all three batches run at once and T5 ends at 3.
        device->queueValues({scaled(5, 1), scaled(5, 2), scaled(5, 3)});
        QCOMPARE(device->queuedBatchCount(), 0);
        QCOMPARE(t5->value().iVal, qint16(3));
        QCOMPARE(cacheStats().updates, 3ull);
    }

    // The device matches objects to tags through an address index; what each tag takes, and the
    // order of the changed tags, must be those of the walk over every tag, also after tags are
    // added, deleted, moved or readdressed (a stale index would apply values to a deleted tag or
    // miss a new one).
    void addressIndexMatchesTheWalk()
    {
        // A fixed seed makes any failing sequence of edits reproducible.
        QRandomGenerator random(20261214);
        const QStringList types = {QStringLiteral("int16"), QStringLiteral("float32"), QStringLiteral("bit"),
                                   QStringLiteral("uint32")};
        QList<Node *> folders{device, device->childAt(0), addFolder(device->childAt(0), QStringLiteral("G"))};
        QList<Tag *> tags;
        // From zero to three addresses, each in 0..11, so a tag may have none or duplicates and
        // will often share addresses with the batch below.
        auto randomAddresses = [&] {
            QList<int> addresses;
            for (int n = random.bounded(4); n > 0; --n)
                addresses.append(random.bounded(12));
            return addresses;
        };
        int made = 0;
        auto addRandomTag = [&] {
            Tag *tag = addTag(folders.at(random.bounded(folders.size())), QStringLiteral("R%1").arg(made++),
                              types.at(random.bounded(types.size())));
            tag->setIecAddresses(randomAddresses());
            tags.append(tag);
        };
        for (int i = 0; i < 20; ++i)
            addRandomTag();
        auto walk = [&](const QList<InformationObject> &batch) {
            QList<Tag *> changed;
            for (Node *child : device->children())
                changed += child->applyValues(batch);
            return changed;
        };
        // Each round may add, delete, readdress or move a tag (case 4 changes nothing), then
        // compares the device against the walk.
        for (int round = 0; round < 300; ++round) {
            switch (random.bounded(5)) {
            case 0:
                addRandomTag();
                break;
            case 1:
                if (!tags.isEmpty())
                    delete tags.takeAt(random.bounded(tags.size()));
                break;
            case 2:
                if (!tags.isEmpty())
                    tags.at(random.bounded(tags.size()))->setIecAddresses(randomAddresses());
                break;
            case 3:
                if (!tags.isEmpty()) {
                    Tag *tag = tags.at(random.bounded(tags.size()));
                    Node *parent = tag->parentNode();
                    // Detaches the tag and appends it to a random folder, possibly its old one,
                    // which moves it to the end and so changes the walk order.
                    parent->takeChild(parent->indexOf(tag));
                    folders.at(random.bounded(folders.size()))->appendChild(tag);
                }
                break;
            default:
                break;
            }
            // Several objects per address, of every kind, as a caller other than the queue may hand them.
            QList<InformationObject> batch;
            for (int n = random.bounded(1, 8); n > 0; --n) {
                InformationObject object = scaled(random.bounded(12), qint16(random.bounded(1000)));
                // The kind is overridden after construction, so Scaled is only the starting value.
                object.kind = quint8(random.bounded(5));
                object.quality = random.bounded(2) ? 192 : 64;
                batch.append(object);
            }
            // The walk applies the batch itself. Its results give both the expected order and the
            // values, which a second, identical application must reproduce.
            const QList<Tag *> expected = walk(batch);
            QList<VARIANT> values;
            for (Tag *tag : expected)
                values.append(tag->value());
            // Clearing quality first means afterwards any nonzero quality marks a tag that the
            // device's own application touched.
            for (Tag *tag : tags)
                tag->setQuality(0);
            const QList<Tag *> changed = device->applyValues(batch);
            QCOMPARE(changed, expected);
            for (int i = 0; i < changed.size(); ++i) {
                QVERIFY(opc::variantEquals(changed[i]->value(), values[i]));
            }
            for (Tag *tag : tags)
                QCOMPARE(tag->quality() == 0, !changed.contains(tag));
        }
    }

    void historyPacesTheBatches()
    {
        t5->setHistory(true);
        QElapsedTimer clock;
        clock.start();
        // With history on T5, the first batch holds 5:1 and 1:9 and is applied at once. The
        // objects 5:2 and 5:3 each wait as a separate batch, so two are queued.
        device->queueValues({scaled(5, 1), scaled(1, 9), scaled(5, 2), scaled(5, 3)});
        QCOMPARE(t5->value().iVal, qint16(1));
        QCOMPARE(t1->value().iVal, qint16(9));
        QCOMPARE(device->queuedBatchCount(), 2);
        // Values arriving meanwhile wait for the running chain.
        device->queueValues({scaled(2, 7)});
        // The new object waits in the queue, so T2 shows quality 32 until its batch runs.
        QCOMPARE(t2->quality(), quint16(32));
        QTRY_COMPARE_WITH_TIMEOUT(t5->value().iVal, qint16(2), 5000);
        // The elapsed times of at least 45 and then 95 ms show the queued batches run about 50 ms
        // apart.
        QVERIFY(clock.elapsed() >= 45);
        QCOMPARE(t2->value().iVal, qint16(7)); // it joined the second batch
        QTRY_COMPARE_WITH_TIMEOUT(t5->value().iVal, qint16(3), 5000);
        QVERIFY(clock.elapsed() >= 95);
        QCOMPARE(device->queuedBatchCount(), 0);
        // Three batches lead to three cache updates.
        QCOMPARE(cacheStats().updates, 3ull);
    }

    void unmatchedBatchesSendNothing()
    {
        // The repeated address 99 still splits the batches, but only the batch containing address
        // 1 matches a tag, so just one update is sent.
        device->queueValues({scaled(99, 1), scaled(99, 2), scaled(1, 5)});
        QCOMPARE(device->queuedBatchCount(), 0);
        QCOMPARE(t1->value().iVal, qint16(5));
        QCOMPARE(cacheStats().updates, 1ull);
    }

    void longQueueIsALoop()
    {
        QList<InformationObject> burst;
        for (int i = 0; i < 50000; ++i)
            burst.append(scaled(5, qint16(i % 30000)));
        device->queueValues(burst);
        // Without history, all 50000 single-object batches are applied before queueValues returns.
        QCOMPARE(device->queuedBatchCount(), 0);
        QCOMPARE(t5->value().iVal, qint16(49999 % 30000));
    }

    void pendingBatchesDieWithTheDevice()
    {
        t5->setHistory(true);
        device->queueValues({scaled(5, 1), scaled(5, 2)});
        // The second value for the history tag waits for the paced timer.
        QCOMPARE(device->queuedBatchCount(), 1);
        delete device;
        device = nullptr;
        QTest::qWait(120); // the timer must not fire into a deleted device
    }

    void hiddenTagsAreNotPublished()
    {
        RegisterRange range;
        range.init(0, 4);
        range.data = QByteArray(8, '\0');
        range.status = AddressRange::Complete;
        range.tags = {hidden};
        // The range carries only the hidden tag.
        device->onRegisterRangeRead(range, 0);
        // Quality 192 shows the hidden tag took the read value.
        QCOMPARE(hidden->quality(), quint16(192));
        // Yet nothing reached the cache, and the driver holds no item under the hidden tag's path.
        QCOMPARE(cacheStats().updates, 0ull);
        QCOMPARE(loFindItem(driver.service, qPrintable(device->name() + "/F/Hidden")), loTagId(0));
        // Queued values for the hidden tag's address are not published either.
        device->queueValues({scaled(6, 1)});
        QCOMPARE(cacheStats().updates, 0ull);
    }

    void qualityChangesArePublished()
    {
        // One quality change produces one record per published tag.
        device->setQuality(8);
        QCOMPARE(cached(t1).tvState.tsQuality, WORD(8));
        // The not-connect tag is published with the others but keeps its own quality.
        QCOMPARE(cacheStats().records, 5ull);
        QCOMPARE(device->notConnectTag()->quality(), quint16(192));
        loResetCacheStats(driver.service);
        // The first argument is the quality written and the second the quality replaced. No tag
        // holds 77, so the call reports false and sends nothing.
        QVERIFY(!device->replaceQuality(0, 77));
        QCOMPARE(cacheStats().updates, 0ull);
        // Every tag now at 8 is set to 0, which the call reports as true.
        QVERIFY(device->replaceQuality(0, 8));
        QCOMPARE(cached(t3).tvState.tsQuality, WORD(0));
    }

    void rangesPublishTheTagsTheyServe()
    {
        Tag *coil = addTag(device, QStringLiteral("Coil"), QStringLiteral("bit"), 2);
        DiscreteRange bits;
        bits.init(0, 8);
        const char byte = 0x04;
        // The byte 0x04 sets only bit 2, and the coil reads it as true.
        bits.appendData(&byte, 8);
        bits.tags = {coil};
        device->onDiscreteRangeRead(bits, 0);
        QCOMPARE(coil->value().boolVal, VARIANT_BOOL(1));
        QCOMPARE(cacheStats().updates, 1ull);
    }

    void groupNames()
    {
        // A new name takes the next index, and a repeated name returns its first index. Indexes
        // outside 0..count-1 give an empty name.
        QCOMPARE(device->groupIndex(QStringLiteral("a")), 0);
        QCOMPARE(device->groupIndex(QStringLiteral("b")), 1);
        QCOMPARE(device->groupIndex(QStringLiteral("a")), 0);
        QCOMPARE(device->groupName(1), QStringLiteral("b"));
        QCOMPARE(device->groupName(2), QString());
        QCOMPARE(device->groupName(-1), QString());
        // A bare device is never copied on its own; a copy takes no group names.
        Device bare;
        QVERIFY(!bare.clone(nullptr));
        UserDevice *copy = static_cast<UserDevice *>(device->clone(nullptr));
        QVERIFY(copy->groupNames().isEmpty());
        QCOMPARE(copy->tagCount(), device->tagCount());
        delete copy;
    }
};

// The Qt Test main runs an event loop without a GUI, which the timer-paced tests and QTRY waits
// depend on.
QTEST_GUILESS_MAIN(TestDevice)
#include "tst_device.moc"
