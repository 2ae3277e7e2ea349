/*
 * Qt Test cases for the register and bit poll ranges. RegisterRangeList and DiscreteRangeList keep
 * ranges ordered by start and merge ranges that overlap or touch, and PollRanges routes ranges by
 * kind into the holding, input, coil or discrete list. Merge cases feed spans through insert or
 * through addRegisterTag/addDiscreteTag and compare the (start, count) pairs that result. Read
 * cases call appendData in chunks, as a reply arrives, then check status, next and the bounded
 * data buffer, and read values back through registerAt and bitAt. Zero counts, overlong replies
 * and the last address, 65535, are exercised throughout.
 */
#include "model/pollranges.h"
#include "testcase.h"

#include "testsupport.h"

#include <QtTest>

#include <cstring>

namespace {

// Ranges as (start, count) pairs, in list order.
typedef QList<QPair<int, int>> Spans;

// The range is built through init, which cuts the count at the end of the address space; kind
// picks the table it belongs to.
RegisterRange registers(int start, int count, int kind = 0)
{
    RegisterRange r;
    r.init(quint16(start), quint16(count));
    r.kind = quint8(kind);
    return r;
}

DiscreteRange bits(int start, int count, int kind = 0)
{
    DiscreteRange r;
    r.init(quint16(start), quint16(count));
    r.kind = quint8(kind);
    return r;
}

// Flattens a list into (start, count) pairs in iteration order, so expected lists compare as plain
// values.
template <class List>
Spans spansOf(const List &list)
{
    Spans out;
    for (const auto &r : list)
        out.append(qMakePair(int(r.start), int(r.count)));
    return out;
}

// Each n gives a distinct non-null pointer value, 16 apart.
Tag *fakeTag(int n)
{
    // Only the address identifies a tag in a range's set; nothing is dereferenced.
    return reinterpret_cast<Tag *>(quintptr(0x1000 + 16 * n));
}

} // namespace

class TestPollRanges : public TestCase
{
    Q_OBJECT
    TestEnvironment environment;

private slots:
    // Each row inserts its spans in order and expects the resulting list. A range merges only into
    // an earlier-starting range that it overlaps or touches, and the merged range then absorbs any
    // following ranges it now reaches. A range starting at or before an existing start is placed
    // before it without merging.
    void insert_data()
    {
        QTest::addColumn<Spans>("inserted");
        QTest::addColumn<Spans>("expected");
        QTest::newRow("adjacent after") << Spans{{10, 2}, {12, 3}} << Spans{{10, 5}};
        QTest::newRow("gap") << Spans{{10, 2}, {20, 1}} << Spans{{10, 2}, {20, 1}};
        QTest::newRow("before") << Spans{{20, 1}, {10, 2}} << Spans{{10, 2}, {20, 1}};
        QTest::newRow("same start not merged") << Spans{{10, 4}, {10, 1}} << Spans{{10, 1}, {10, 4}};
        QTest::newRow("equal not merged") << Spans{{10, 2}, {10, 2}} << Spans{{10, 2}, {10, 2}};
        // 12,8 merges into 10,2, giving 10..19 (count 10); that range touches 20,2, which it
        // absorbs, giving 10,12.
        QTest::newRow("absorbs following") << Spans{{10, 2}, {20, 2}, {12, 8}} << Spans{{10, 12}};
        QTest::newRow("absorbs two following") << Spans{{10, 2}, {14, 2}, {18, 2}, {11, 7}} << Spans{{10, 10}};
        // 11,4 merges into 10,2, giving count 5, then absorbs 14,2, giving 10..15 (count 6); 30
        // lies beyond a gap and stays.
        QTest::newRow("stops at a gap") << Spans{{10, 2}, {14, 2}, {30, 2}, {11, 4}} << Spans{{10, 6}, {30, 2}};
        QTest::newRow("inside") << Spans{{10, 10}, {12, 2}} << Spans{{10, 10}};
        QTest::newRow("overlap tail") << Spans{{10, 4}, {12, 4}} << Spans{{10, 6}};
        QTest::newRow("before but touching is inserted") << Spans{{12, 2}, {10, 2}} << Spans{{10, 2}, {12, 2}};
        QTest::newRow("merges into the one it reaches") << Spans{{0, 1}, {10, 2}, {12, 1}} << Spans{{0, 1}, {10, 3}};
        // Two tags at one address leave two ranges there; the next tag merges into the first,
        // which swallows the second.
        QTest::newRow("two at one address, then the next") << Spans{{0, 1}, {0, 1}, {1, 2}} << Spans{{0, 3}};
        // 6,4 merges into the first 5,1, giving 5..9 (count 5), which swallows the other two 5,1
        // entries; 20,1 stays separate.
        QTest::newRow("three at one address, then a wider one")
            << Spans{{5, 1}, {5, 1}, {5, 1}, {6, 4}, {20, 1}} << Spans{{5, 5}, {20, 1}};
        // 10,2 ends at 11, so 13 leaves address 12 free and the two ranges neither overlap nor
        // touch.
        QTest::newRow("one-apart stays") << Spans{{10, 2}, {13, 1}} << Spans{{10, 2}, {13, 1}};
        QTest::newRow("last address") << Spans{{65534, 1}, {65535, 1}} << Spans{{65534, 2}};
        // A range running past 65535 is cut at the last address, and merging keeps it there.
        QTest::newRow("past the end is clamped") << Spans{{65534, 1}, {65535, 4}} << Spans{{65534, 2}};
        // A zero-count range is dropped rather than stored.
        QTest::newRow("empty is dropped") << Spans{{10, 0}, {20, 1}} << Spans{{20, 1}};
    }

    // The same rows go through both list types, so the merge rules must match. Each surviving
    // register range must have next back at start and stay within the 65536 addresses.
    void insert()
    {
        QFETCH(Spans, inserted);
        QFETCH(Spans, expected);
        RegisterRangeList regs;
        DiscreteRangeList discretes;
        for (const auto &s : inserted) {
            RegisterRange r;
            // Fields set directly, as a tag builds its range, so insert itself must keep ranges in bounds.
            r.start = r.next = quint16(s.first);
            r.count = quint16(s.second);
            regs.insert(r);
            // The discrete side goes through init via bits().
            discretes.insert(bits(s.first, s.second));
        }
        QCOMPARE(spansOf(regs), expected);
        QCOMPARE(spansOf(discretes), expected);
        for (const auto &r : regs) {
            QCOMPARE(r.next, r.start);
            QVERIFY(int(r.start) + int(r.count) <= 65536);
        }
    }

    // A tag's range added through the in-place extension gives the same lists as the full insert,
    // and every tag lands in the range that covers it.
    void tagRangesMatchInsert_data() { insert_data(); }
    // Kind 1 sends every register tag to the input list, so the holding list must stay empty.
    void tagRangesMatchInsert()
    {
        QFETCH(Spans, inserted);
        QFETCH(Spans, expected);
        PollRanges ranges;
        int n = 0;
        for (const auto &s : inserted)
            ranges.addRegisterTag(fakeTag(n++), quint16(s.first), quint16(s.second), 1);
        QCOMPARE(spansOf(ranges.input), expected);
        QVERIFY(ranges.holding.isEmpty());
        n = 0;
        for (const auto &s : inserted) {
            Tag *tag = fakeTag(n++);
            int holders = 0;
            for (const auto &r : ranges.input) {
                if (r.tags.contains(tag)) {
                    ++holders;
                    QVERIFY(s.second == 0 || (r.start <= s.first && s.first < r.end()));
                    QCOMPARE(r.next, r.start);
                }
            }
            // Each tag with a nonzero count is held by exactly one range after all merges, so a
            // tag set moves into the range that survives; zero-count tags are held by none.
            QCOMPARE(holders, s.second == 0 ? 0 : 1);
        }
        // Bits in address order join one range.
        for (int a = 7; a < 12; ++a)
            ranges.addDiscreteTag(fakeTag(100 + a), quint16(a), 0);
        QCOMPARE(spansOf(ranges.coils), (Spans{{7, 5}}));
        QCOMPARE(ranges.coils.first().tags.size(), 5);
    }

    void mergeKeepsTagsAndDropsData()
    {
        RegisterRangeList list;
        RegisterRange a = registers(10, 2);
        a.tags.insert(fakeTag(1));
        list.insert(a);
        // Half read, then a new range joins: what was received no longer matches the range.
        const quint16 got[2] = {7, 8};
        // One register of a two-register range arrives, which leaves the range Partial.
        list.first().appendData(reinterpret_cast<const char *>(got), 1);
        QCOMPARE(list.first().status, int(AddressRange::Partial));

        RegisterRange b = registers(11, 4);
        b.tags.insert(fakeTag(2));
        // 11,4 overlaps 10,2, giving 10..14 (count 5). The merge resets next to start, marks the
        // range Failed, clears the data and unions the tag sets.
        list.insert(b);
        QCOMPARE(list.size(), 1);
        const RegisterRange &m = list.first();
        QCOMPARE(m.start, quint16(10));
        QCOMPARE(m.count, quint16(5));
        QCOMPARE(m.next, quint16(10));
        QCOMPARE(m.status, int(AddressRange::Failed));
        QVERIFY(m.data.isEmpty());
        QCOMPARE(m.tags.toSet(), (QSet<Tag *>{fakeTag(1), fakeTag(2)}));

        // An inserted copy keeps what the range carried.
        RegisterRange c = registers(40, 1);
        c.tags.insert(fakeTag(3));
        c.appendData(reinterpret_cast<const char *>(got), 1);
        // 40 touches nothing, so c is stored as a copy with its Complete status and its first
        // register, 7.
        list.insert(c);
        QCOMPARE(list.size(), 2);
        auto it = list.begin();
        ++it;
        QCOMPARE(it->status, int(AddressRange::Complete));
        QCOMPARE(*it->registerAt(40), quint16(7));
        QCOMPARE(it->tags.toSet(), QSet<Tag *>{fakeTag(3)});
    }

    void relations_data()
    {
        QTest::addColumn<int>("aStart");
        QTest::addColumn<int>("aCount");
        QTest::addColumn<int>("aKind");
        QTest::addColumn<int>("bStart");
        QTest::addColumn<int>("bCount");
        QTest::addColumn<int>("bKind");
        // touches is overlapsOrAdjacent checked in both directions; contains is a.contains(b).
        QTest::addColumn<bool>("touches");
        QTest::addColumn<bool>("contains");
        QTest::newRow("adjacent after") << 10 << 2 << 0 << 12 << 1 << 0 << true << false;
        QTest::newRow("adjacent before") << 10 << 2 << 0 << 8 << 2 << 0 << true << false;
        QTest::newRow("gap") << 10 << 2 << 0 << 13 << 1 << 0 << false << false;
        QTest::newRow("inside") << 10 << 10 << 0 << 12 << 3 << 0 << true << true;
        QTest::newRow("same") << 10 << 2 << 0 << 10 << 2 << 0 << true << true;
        QTest::newRow("ends past") << 10 << 2 << 0 << 11 << 2 << 0 << true << false;
        // Ranges of different kinds never touch, even at the same addresses.
        QTest::newRow("other kind") << 10 << 2 << 0 << 10 << 2 << 1 << false << false;
        // 65530 with count 6 covers 65530..65535, so 65535,1 lies inside.
        QTest::newRow("at the last address") << 65530 << 6 << 0 << 65535 << 1 << 0 << true << true;
        // A tag's 4 registers from 65535 on do not exist; no range can hold them.
        QTest::newRow("past the address space") << 65530 << 6 << 0 << 65535 << 4 << 0 << true << false;
    }

    void relations()
    {
        QFETCH(int, aStart);
        QFETCH(int, aCount);
        QFETCH(int, aKind);
        QFETCH(int, bStart);
        QFETCH(int, bCount);
        QFETCH(int, bKind);
        QFETCH(bool, touches);
        QFETCH(bool, contains);
        const RegisterRange a = registers(aStart, aCount, aKind);
        RegisterRange b;
        // b is set directly rather than through init, so 65535 with count 4 is not cut.
        b.start = b.next = quint16(bStart);
        b.count = quint16(bCount);
        b.kind = quint8(bKind);
        QCOMPARE(a.overlapsOrAdjacent(b), touches);
        QCOMPARE(b.overlapsOrAdjacent(a), touches);
        QCOMPARE(a.contains(b), contains);
    }

    void unionOperator()
    {
        DiscreteRange a = bits(20, 4, 1);
        a.tags.insert(fakeTag(1));
        // setValue gives a one byte of data; the check below confirms the union leaves it there.
        a.setValue(true);
        DiscreteRange b = bits(10, 3, 1);
        b.tags.insert(fakeTag(2));
        // The union spans from the lower start to the higher end, 10..23 (count 14), even across
        // the gap 13..19. It comes back with next at start, Failed status, no data, both tags, and
        // the operands' kind.
        const DiscreteRange u = a | b;
        QCOMPARE(u.start, quint16(10));
        QCOMPARE(u.next, quint16(10));
        QCOMPARE(u.count, quint16(14));
        QCOMPARE(u.kind, quint8(1));
        QCOMPARE(u.status, int(AddressRange::Failed));
        QVERIFY(u.data.isEmpty());
        QCOMPARE(u.tags.toSet(), (QSet<Tag *>{fakeTag(1), fakeTag(2)}));
        // The operands are left as they were.
        QCOMPARE(a.count, quint16(4));
        QCOMPARE(a.data.size(), 1);

        // Copies keep the kind as well, so a copied range still names its table.
        RegisterRange r = registers(1, 1, 0);
        // Assignment carries the kind over as well as start and count.
        r = registers(5, 2, 1);
        QCOMPARE(r.kind, quint8(1));
        QCOMPARE(r.count, quint16(2));
    }

    void discreteAppend_data()
    {
        // Each row gives a bit count for a range starting at 100, chunk sizes in bits, the status
        // and next expected after each chunk, and the final data size in bytes.
        QTest::addColumn<int>("count");
        QTest::addColumn<QList<int>>("chunks");
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<QList<int>>("nexts");
        QTest::addColumn<int>("dataSize");
        // After 16 bits next is 116 and the range is Partial; after 4 more it is 120 and Complete.
        // The data holds (20 + 7) / 8 = 3 bytes.
        QTest::newRow("20 bits in 16 and 4") << 20 << QList<int>{16, 4} << QList<int>{1, 2} << QList<int>{116, 120} << 3;
        QTest::newRow("one coil") << 1 << QList<int>{1} << QList<int>{2} << QList<int>{101} << 1;
        QTest::newRow("exactly 8") << 8 << QList<int>{8} << QList<int>{2} << QList<int>{108} << 1;
        QTest::newRow("9 bits") << 9 << QList<int>{8, 1} << QList<int>{1, 2} << QList<int>{108, 109} << 2;
        // More bits than the range holds: the copy stops at the data, next at the end.
        QTest::newRow("overlong reply") << 10 << QList<int>{40} << QList<int>{2} << QList<int>{110} << 2;
        // A zero-bit append leaves next at 100, the status unchanged from a partial read, and the
        // full 2-byte buffer in place.
        QTest::newRow("nothing appended") << 10 << QList<int>{0} << QList<int>{1} << QList<int>{100} << 2;
    }

    void discreteAppend()
    {
        QFETCH(int, count);
        QFETCH(QList<int>, chunks);
        QFETCH(QList<int>, statuses);
        QFETCH(QList<int>, nexts);
        QFETCH(int, dataSize);
        DiscreteRange r = bits(100, count);
        // 16 bytes, each one distinct, give enough source for 128 bits.
        QByteArray source(16, '\0');
        for (int i = 0; i < source.size(); ++i)
            source[i] = char(0xA5 ^ i);
        int sent = 0;
        for (int i = 0; i < chunks.size(); ++i) {
            // A warning is expected once the bytes needed so far exceed the range's bytes: for the
            // overlong row, (0 + 40 + 7) / 8 = 5 > (10 + 7) / 8 = 2.
            if ((sent + chunks[i] + 7) / 8 > (count + 7) / 8)
                QTest::ignoreMessage(QtWarningMsg, QRegularExpression("DiscreteRange::appendData data overflow.*"));
            // The source pointer moves on by whole bytes, sent / 8; in these rows each earlier
            // chunk is a multiple of 8, so the offset lines up.
            const bool complete = r.appendData(source.constData() + sent / 8, quint16(chunks[i]));
            sent += chunks[i];
            QCOMPARE(r.status, statuses[i]);
            QCOMPARE(complete, statuses[i] == int(AddressRange::Complete));
            QCOMPARE(int(r.next), nexts[i]);
        }
        QCOMPARE(r.data.size(), dataSize);
        // Bits are checked only when the whole range was sent; the "nothing appended" row skips
        // this.
        if (sent >= count) {
            // Every bit in the range reads back as sent (LSB first).
            for (int i = 0; i < count; ++i) {
                quint8 bit = 0xFF;
                // bitAt returns the byte holding the address and sets bit to its position within
                // that byte, which is i % 8.
                const quint8 *byte = r.bitAt(quint16(100 + i), bit);
                QVERIFY(byte);
                QCOMPARE(bit, quint8(i % 8));
                QCOMPARE(bool(*byte & (1 << bit)), bool(quint8(source[i / 8]) & (1 << (i % 8))));
            }
        }
        quint8 bit;
        // Addresses one past the end and one before the start both give null.
        QVERIFY(!r.bitAt(quint16(100 + count), bit));
        QVERIFY(!r.bitAt(99, bit));
    }

    void discreteMisalignedAppend()
    {
        DiscreteRange r = bits(0, 20);
        const char first[1] = {char(0x7F)};
        // Three bits land in the first byte and next moves to 3, so the range is not yet complete.
        QVERIFY(!r.appendData(first, 3));
        const char second[2] = {char(0xFF), char(0xFF)};
        QTest::ignoreMessage(QtWarningMsg, "DiscreteRange::appendData data offset error");
        // Only warned: nothing copied, but next and status still move on.
        QVERIFY(r.appendData(second, 17));
        QCOMPARE(r.status, int(AddressRange::Complete));
        QCOMPARE(r.next, quint16(20));
        // The buffer keeps its 3 bytes for 20 bits, with only the first chunk in it.
        QCOMPARE(r.data, QByteArray("\x7F\x00\x00", 3));
    }

    void discreteSetValue()
    {
        // A one-bit range holds its value in one byte, as 1 or 0.
        DiscreteRange r = bits(7, 1);
        r.setValue(true);
        QCOMPARE(r.data, QByteArray("\x01", 1));
        r.setValue(false);
        QCOMPARE(r.data, QByteArray("\x00", 1));
        // An empty range still gets the byte it sets.
        DiscreteRange e;
        e.setValue(true);
        QCOMPARE(e.data.size(), 1);
    }

    void registerAppend_data()
    {
        // Each row gives a register count at 300, chunk sizes in registers, the status after each
        // chunk, and how many registers read back as sent.
        QTest::addColumn<int>("count");
        QTest::addColumn<QList<int>>("chunks");
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<int>("valid");
        QTest::newRow("whole") << 2 << QList<int>{2} << QList<int>{2} << 2;
        QTest::newRow("two chunks") << 5 << QList<int>{3, 2} << QList<int>{1, 2} << 5;
        // Six registers into a range of two: only 2 are kept and an overflow warning is expected.
        QTest::newRow("overlong reply is cut") << 2 << QList<int>{6} << QList<int>{2} << 2;
        // Three, then three more into four: the second chunk runs over by 2 and is cut.
        QTest::newRow("second chunk overlong") << 4 << QList<int>{3, 3} << QList<int>{1, 2} << 4;
    }

    void registerAppend()
    {
        QFETCH(int, count);
        QFETCH(QList<int>, chunks);
        QFETCH(QList<int>, statuses);
        QFETCH(int, valid);
        RegisterRange r = registers(300, count);
        // Distinct values let each register be matched to its source position.
        quint16 source[16];
        for (int i = 0; i < 16; ++i)
            source[i] = quint16(0x1000 + i);
        int sent = 0;
        for (int i = 0; i < chunks.size(); ++i) {
            // A warning is expected once the registers sent so far exceed the range's count.
            if (sent + chunks[i] > count)
                QTest::ignoreMessage(QtWarningMsg, QRegularExpression("RegisterRange::appendData data overflow.*"));
            r.appendData(reinterpret_cast<const char *>(source + sent), quint16(chunks[i]));
            sent += chunks[i];
            QCOMPARE(r.status, statuses[i]);
        }
        // The buffer is 2 bytes per register whatever arrived, and next stops at the range's end.
        QCOMPARE(r.data.size(), 2 * count);
        QCOMPARE(int(r.next), 300 + count);
        for (int i = 0; i < valid; ++i)
            QCOMPARE(*r.registerAt(quint16(300 + i)), quint16(0x1000 + i));
        QVERIFY(!r.registerAt(quint16(300 + count)));
        QVERIFY(!r.registerAt(299));
    }

    void lastAddressCompletes()
    {
        // The range ends at 65535, so next wraps to 0; the range must still count as complete.
        RegisterRange r = registers(65535, 1);
        const quint16 v = 0xBEEF;
        QVERIFY(r.appendData(reinterpret_cast<const char *>(&v), 1));
        QCOMPARE(r.status, int(AddressRange::Complete));
        QCOMPARE(r.remaining(), 0);
        QCOMPARE(*r.registerAt(65535), quint16(0xBEEF));

        // 65528 with count 8 covers 65528..65535, so bit 7 of 0x81 is address 65535.
        DiscreteRange d = bits(65528, 8);
        const char byte = char(0x81);
        QVERIFY(d.appendData(&byte, 8));
        quint8 bit;
        QCOMPARE(*d.bitAt(65535, bit), quint8(0x81));
        QCOMPARE(bit, quint8(7));

        // A range asked for past the end is cut to what exists.
        RegisterRange cut = registers(65534, 4);
        // 65534 plus 4 would pass 65535, so init keeps only 65534 and 65535.
        QCOMPARE(cut.count, quint16(2));
    }

    void emptyRangeNeverWritesData()
    {
        // A range of count 0 (a tag of unknown type) has no data; an append must not write.
        RegisterRange r;
        // count stays 0 from the default constructor.
        r.start = r.next = 50;
        const quint16 v[2] = {1, 2};
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("RegisterRange::appendData data overflow.*"));
        // With nothing to fill, the append reports complete, but it warns and writes no data.
        QVERIFY(r.appendData(reinterpret_cast<const char *>(v), 2));
        QVERIFY(r.data.isEmpty());
        QVERIFY(!r.registerAt(50));
    }

    void reset()
    {
        RegisterRangeList list;
        list.insert(registers(1, 2));
        list.insert(registers(10, 2));
        const quint16 v[2] = {1, 2};
        list.first().appendData(reinterpret_cast<const char *>(v), 1);
        // The first range holds partial data before the reset, yet every range comes back to Reset
        // with next at start and no data.
        list.reset();
        for (const auto &r : list) {
            QCOMPARE(r.status, int(AddressRange::Reset));
            QCOMPARE(r.next, r.start);
            QVERIFY(r.data.isEmpty());
        }
    }

    void pollRangesRouteByKind()
    {
        PollRanges p;
        QVERIFY(p.isEmpty());
        p.addRegisterRange(registers(10, 1, 0));
        p.addRegisterRange(registers(10, 1, 1));
        p.addRegisterRange(registers(11, 2, 0));
        p.addDiscreteRange(bits(5, 1, 0));
        p.addDiscreteRange(bits(5, 1, 1));
        p.addDiscreteRange(bits(6, 1, 1));
        // Kind 0 registers go to holding and kind 1 to input; kind 0 bits go to coils and kind 1
        // to discrete. Merging happens only within each list: 10,1 and 11,2 become 10,3, and 5,1
        // and 6,1 become 5,2.
        QCOMPARE(spansOf(p.holding), (Spans{{10, 3}}));
        QCOMPARE(spansOf(p.input), (Spans{{10, 1}}));
        QCOMPARE(spansOf(p.coils), (Spans{{5, 1}}));
        QCOMPARE(spansOf(p.discrete), (Spans{{5, 2}}));
        QCOMPARE(p.discrete.first().kind, quint8(1));
        // A group alone makes the ranges non-empty, and clear empties the groups too.
        p.groups.insert(2);
        QVERIFY(!p.isEmpty());
        p.clear();
        QVERIFY(p.isEmpty());
        QVERIFY(p.groups.isEmpty());
    }

    void listOwnsAndErases()
    {
        RegisterRangeList list;
        for (int s : {30, 10, 20})
            list.insert(registers(s, 1));
        // Inserting 30, 10, 20 leaves the list sorted by start, so 10 comes first.
        QCOMPARE(list.first().start, quint16(10));
        list.removeFirst();
        auto it = list.begin();
        // After 10 is removed, erasing 20 returns an iterator to the next range, 30.
        it = list.erase(it);
        QCOMPARE(it->start, quint16(30));
        QCOMPARE(list.size(), 1);
    }
};

// The slots run without a GUI application; the moc include supplies the Q_OBJECT code for a class
// defined in this .cpp.
QTEST_GUILESS_MAIN(TestPollRanges)
#include "tst_pollranges.moc"
