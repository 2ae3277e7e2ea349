// The sorted insert with merge of the range lists against a plain model of its rule, over many
// random insert orders, both through the insert and through the tags' ranges (each takes a
// shortcut for ranges that come in address order).

#include "model/pollranges.h"
#include "testcase.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <vector>

namespace {

struct Plain
{
    int start;
    int count;
    int end() const { return start + count; }
};

// The rule as written: walk from the front; stop before the first element that starts at or after
// the new range; merge into the first earlier element it overlaps or adjoins, which then swallows
// the following elements it reaches.
void plainInsert(std::vector<Plain> &list, Plain r)
{
    r.count = std::min(r.count, 65536 - r.start);
    if (r.count <= 0)
        return;
    auto touches = [](const Plain &a, const Plain &b) { return a.start <= b.end() && b.start <= a.end(); };
    size_t i = 0;
    for (; i < list.size(); ++i) {
        if (r.start <= list[i].start)
            break;
        if (touches(r, list[i])) {
            Plain &t = list[i];
            const int e = std::max(t.end(), r.end());
            t.count = std::min(e - t.start, 65535);
            size_t j = i + 1;
            while (j < list.size() && touches(t, list[j])) {
                const int e2 = std::max(t.end(), list[j].end());
                t.count = std::min(e2 - t.start, 65535);
                list.erase(list.begin() + long(j));
            }
            return;
        }
    }
    list.insert(list.begin() + long(i), r);
}

} // namespace

class TestPollRangesMerge : public TestCase
{
    Q_OBJECT

private slots:
    void matchesThePlainRule_data()
    {
        QTest::addColumn<int>("pattern");
        QTest::newRow("ascending scattered") << 0;
        QTest::newRow("ascending touching") << 1;
        QTest::newRow("random") << 2;
        QTest::newRow("ascending with repeats") << 5;
        QTest::newRow("descending") << 3;
        QTest::newRow("ascending with removals") << 4;
    }

    void matchesThePlainRule()
    {
        QFETCH(int, pattern);
        QRandomGenerator rng(quint32(1234 + pattern));
        for (int round = 0; round < 300; ++round) {
            RegisterRangeList list;
            PollRanges tagRanges;
            std::vector<Plain> plain;
            int address = int(rng.bounded(100));
            const int n = 1 + int(rng.bounded(60));
            for (int k = 0; k < n; ++k) {
                int start;
                const int count = 1 + int(rng.bounded(4));
                switch (pattern) {
                case 0: address += count + 1 + int(rng.bounded(5)); start = address; break;
                case 1: address += int(rng.bounded(3)); start = address; break;
                // Several tags at one address (views of one register) among tags in address order.
                case 5: address += rng.bounded(3) == 0 ? 0 : int(1 + rng.bounded(4)); start = address; break;
                case 3: start = std::max(0, 500 - k * int(1 + rng.bounded(6))); break;
                default: start = int(rng.bounded(200)); break;
                }
                if (pattern == 4) {
                    address += int(rng.bounded(6));
                    start = address;
                    if (rng.bounded(4) == 0 && !plain.empty()) {
                        list.removeFirst();
                        tagRanges.input.removeFirst();
                        plain.erase(plain.begin());
                    }
                }
                start = std::min(start, 65535);
                RegisterRange r;
                r.init(quint16(start), quint16(count));
                list.insert(r);
                // Only the address identifies a tag in a range; nothing is dereferenced.
                tagRanges.addRegisterTag(reinterpret_cast<Tag *>(quintptr(0x1000 + 16 * k)), quint16(start),
                                         quint16(count), 1);
                plainInsert(plain, Plain{start, count});
            }
            QStringList got, gotByTags, want;
            for (const RegisterRange &r : list)
                got << QStringLiteral("%1+%2").arg(r.start).arg(r.count);
            for (const RegisterRange &r : tagRanges.input)
                gotByTags << QStringLiteral("%1+%2").arg(r.start).arg(r.count);
            for (const Plain &p : plain)
                want << QStringLiteral("%1+%2").arg(p.start).arg(p.count);
            QCOMPARE(got, want);
            QCOMPARE(gotByTags, want);
        }
    }
};

QTEST_GUILESS_MAIN(TestPollRangesMerge)
#include "tst_pollrangesmerge.moc"
