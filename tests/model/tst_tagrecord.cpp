#include "model/tag.h"
#include "modeltestsupport.h"
#include "testcase.h"

#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace modeltest;

// The toolkit's threads read tag-value records while the GUI thread changes them.
class TestTagRecord : public TestCase
{
    Q_OBJECT

private slots:
    void readersNeverSeeAMixedRecord()
    {
        Tag tag(QStringLiteral("T"), nullptr);
        tag.setTypeName(QStringLiteral("uint64"));
        std::atomic<bool> done{false};
        std::atomic<int> mixed{0};
        std::atomic<long> reads{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; ++r) {
            readers.emplace_back([&] {
                while (!done.load()) {
                    const loTagValue record = tag.valueRecord();
                    if (record.tvState.tsQuality == 32)
                        continue;
                    // Every write keeps value, stamp and quality in step.
                    const quint64 v = record.tvValue.ullVal;
                    const bool stampMatches = record.tvState.tsTime.dwLowDateTime == DWORD(v + 1);
                    const bool qualityMatches = record.tvState.tsQuality == ((v % 2) ? 192 : 0);
                    if (!stampMatches || !qualityMatches)
                        mixed.fetch_add(1);
                    reads.fetch_add(1);
                }
            });
        }
        // Until the readers have read as well: on a loaded machine they may start after the writes.
        for (quint64 i = 0; i < 200000 || reads.load() == 0; ++i) {
            VARIANT v = variant(VT_UI8);
            v.ullVal = i;
            tag.setValue(v, (i % 2) ? 192 : 0, FILETIME{DWORD(i + 1), 0});
        }
        done.store(true);
        for (std::thread &t : readers)
            t.join();
        QCOMPARE(mixed.load(), 0);
        QVERIFY(reads.load() > 0);
    }

    void writesFromToolkitThreadsArriveQueued()
    {
        platform::registerVariantMetaType();
        Tag tag(QStringLiteral("T"), nullptr);
        tag.setTypeName(QStringLiteral("int32"));
        // Counted where it is emitted: on the writers' threads.
        std::atomic<int> emitted{0};
        connect(&tag, &Tag::writeSignal, &tag, [&emitted](VARIANT) { emitted.fetch_add(1); }, Qt::DirectConnection);
        std::vector<std::thread> writers;
        std::atomic<int> results{0};
        for (int w = 0; w < 4; ++w) {
            writers.emplace_back([&] {
                for (int i = 0; i < 100; ++i)
                    results.fetch_add(tag.write(i4(i)));
                tag.setActive(true);
                tag.setUpdateRate(250);
            });
        }
        for (std::thread &t : writers)
            t.join();
        QCOMPARE(results.load(), 0);
        QCOMPARE(emitted.load(), 400);
        QCOMPARE(tag.updateRate(), 250);
        QVERIFY(tag.isActive());
        QCoreApplication::processEvents(); // the queued hand-overs run here, on the tag's thread
    }
};

QTEST_GUILESS_MAIN(TestTagRecord)
#include "tst_tagrecord.moc"
