/*
 * Checks what the server log entity writes for each kind of server event, and that the server mask
 * decides which kinds appear. The Lines helper sets the mask, captures every line appLog emits
 * while it lives, and puts the old mask back when it goes. initTestCase builds one device holding
 * three Int16 tags that every row uses. messages gives those tags update rates and cached values,
 * fires one log call and compares the captured lines. The last test checks that a multi-line entry
 * stays in one piece while other threads log.
 */
#include "log/applog.h"
#include "testcase.h"

#include "core/opchelpers.h"
#include "core/settings.h"
#include "model/node.h"
#include "model/tag.h"
#include "opc/serverlogentity.h"
#include "testsupport.h"
#include "varianttestsupport.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// The lines the log hands to its receivers while it lives, stamps removed; detail lines keep their
// TAB.
class Lines : public QObject
{
public:
    // The mask is set before connecting, so only lines produced under it are captured.
    explicit Lines(int serverMask)
    {
        sets::mainSettings.log.showLog = true;
        previous = appLog.server.mask;
        appLog.server.mask = serverMask;
        // With a direct connection the lambda runs on whichever thread emits, so lines from
        // several threads land here at once; the mutex serializes them.
        connect(&appLog, &Log::toLog, this, [this](const QString &line) {
            QMutexLocker lock(&mutex);
            if (line.startsWith(QLatin1Char('\t'))) {
                lines << line;
                return;
            }
            // Everything up to and including the first "] " is treated as the stamp. A line
            // without that marker is kept whole.
            const int cut = line.indexOf(QLatin1String("] "));
            lines << (cut < 0 ? line : line.mid(cut + 2));
        }, Qt::DirectConnection);
    }
    // Qt drops the connection when this receiver is destroyed, so restoring the mask is the only
    // cleanup needed.
    ~Lines() override { appLog.server.mask = previous; }
    QStringList take()
    {
        QMutexLocker lock(&mutex);
        // Returns a copy made under the lock, so the list is consistent even if other threads are
        // still logging.
        return lines;
    }

    QMutex mutex;
    QStringList lines;
    int previous = 0;
};

} // namespace

class TestServerLog : public TestCase
{
    Q_OBJECT
    TestEnvironment environment;
    Node root;
    Node *device = nullptr;
    QList<Tag *> tags;

private slots:
    void initTestCase()
    {
        TestCase::initTestCase();
        device = new Node(&root);
        device->setName(QStringLiteral("Boiler"));
        root.appendChild(device);
        for (const char *name : {"Pressure", "Level", "Flow"}) {
            auto *tag = new Tag(QString::fromLatin1(name), device);
            tag->setType(Tag::Int16);
            device->appendChild(tag);
            tags << tag;
        }
    }

    void messages_data()
    {
        QTest::addColumn<int>("message");
        QTest::addColumn<int>("mask");
        QTest::addColumn<QStringList>("expected");
        const QString p0 = tags[0]->path();
        const QString p1 = tags[1]->path();
        const QString p2 = tags[2]->path();
        const QStringList three{"\t" + p0, "\t" + p1, "\t" + p2};
        QTest::newRow("started") << 0 << 11 << QStringList{"Run server"};
        QTest::newRow("stopped") << 1 << 11 << QStringList{"Stop server"};
        // Clearing bit 1 from 11 silences start and stop lines. Bit 2 gates subscriptions, bit 4
        // (off in 11) gates update rates, and bit 8 (off in 7) gates writes.
        QTest::newRow("start off") << 0 << (11 & ~1) << QStringList{};
        QTest::newRow("subscribed") << 2 << 11 << QStringList{"Subscribe to tags:"} + three;
        QTest::newRow("unsubscribed") << 3 << 11 << QStringList{"Unsubscribe to tags:"} + three;
        QTest::newRow("subscribe off") << 2 << (11 & ~2) << QStringList{};
        QTest::newRow("update rate, initial mask") << 4 << 11 << QStringList{};
        QTest::newRow("update rate")
            << 4 << 15 << QStringList{"Update rate for tags:", "\t" + p0 + " 250", "\t" + p1 + " 1000", "\t" + p2 + " 4294967295"};
        QTest::newRow("read") << 5 << 11 << QStringList{"Read tag " + p1};
        QTest::newRow("written") << 6 << 11 << QStringList{"Write tag " + p0 + "=-7"};
        QTest::newRow("data change off") << 6 << 7 << QStringList{};
        QTest::newRow("cache")
            << 7 << 11
            << QStringList{"Update cache for tags(2):", "\t" + p0 + "=12 GOOD 13:14:15 16/03/24", "\t" + p2 + "=-3 NOT CONNECTED 00:00:00 01/01/01"};
        QTest::newRow("cache, empty list") << 8 << 11 << QStringList{"Update cache for tags(0):"};
    }

    void messages()
    {
        QFETCH(int, message);
        QFETCH(int, mask);
        QFETCH(QStringList, expected);
        // Rates and values are reset on every row because the tags are shared across rows.
        tags[0]->setUpdateRate(250);
        tags[1]->setUpdateRate(1000);
        tags[2]->setUpdateRate(-1);
        // Stamps in UTC: the line shows the tag's own time, not the time of logging.
        const QDateTime when(QDate(2024, 3, 16), QTime(13, 14, 15, 999), Qt::UTC);
        tags[0]->setValue(i2(12), 192, opc::makeFileTime(opc::toFileTime(when)));
        // 1601-01-01 is the FILETIME epoch, so this stamp sits 5 ms after file time zero.
        tags[2]->setValue(i2(-3), 8, opc::makeFileTime(opc::toFileTime(QDateTime(QDate(1601, 1, 1), QTime(0, 0, 0, 5), Qt::UTC))));

        // Constructed after the setup calls, so only the call under test is captured.
        Lines lines(mask);
        switch (message) {
        case 0: appLog.server.started(); break;
        case 1: appLog.server.stopped(); break;
        case 2: appLog.server.subscribed(tags); break;
        case 3: appLog.server.unsubscribed(tags); break;
        case 4: appLog.server.updateRateChanged(tags); break;
        case 5: appLog.server.tagRead(tags[1]); break;
        case 6: appLog.server.tagWritten(tags[0], i2(-7)); break;
        case 7: appLog.server.cacheUpdated({tags[0], tags[2]}); break;
        case 8: appLog.server.cacheUpdated({}); break;
        }
        QCOMPARE(lines.take(), expected);
    }

    void initialMask()
    {
        QCOMPARE(ServerLogEntity::initialMask, 11);
        QCOMPARE(appLog.server.kindCount(), 4);
    }

    // A subscription's header and detail lines stand together while other threads log.
    void multiLineEntriesStayTogether()
    {
        Lines lines(11);
        std::atomic<bool> stop{false};
        std::vector<std::thread> others;
        // Three threads keep logging single-line "Run server" entries to compete with the
        // subscriptions.
        for (int t = 0; t < 3; ++t)
            others.emplace_back([&] {
                while (!stop.load())
                    appLog.server.started();
            });
        for (int i = 0; i < 200; ++i)
            appLog.server.subscribed(tags);
        stop = true;
        // All threads are joined before take, so no line can arrive after the check.
        for (auto &t : others)
            t.join();
        const QStringList all = lines.take();
        int headers = 0;
        for (int i = 0; i < all.size(); ++i) {
            if (all[i] != QLatin1String("Subscribe to tags:"))
                continue;
            ++headers;
            // Guards the indices below: a header must be followed by at least three more lines.
            QVERIFY(i + 3 < all.size());
            for (int k = 0; k < 3; ++k)
                QCOMPARE(all[i + 1 + k], QStringLiteral("\t") + tags[k]->path());
        }
        QCOMPARE(headers, 200);
    }
};

QTEST_GUILESS_MAIN(TestServerLog)
#include "tst_serverlog.moc"
