/*
 * Tests the Tag model and the read scheduling of its device with Qt Test. It covers decoding
 * register, discrete and IEC 60870-5 information-object replies into a tag's VARIANT value and
 * quality, converting client writes into the tag's type, building write ranges, and deciding when
 * a tag or device is due. Scheduling tests drive a ManualClock by hand and play a poll cycle
 * through fillPollRanges, rangeSent and onRegisterRangeRead in that order, because the due times
 * checked afterwards come from the send times recorded in between. Helpers in the anonymous
 * namespace build ranges from register lists, read them back, and print a VARIANT's payload so
 * that rows can compare values as text.
 */
#include "core/clock.h"
#include "core/opchelpers.h"
#include "model/appdevices.h"
#include "model/cmdtag.h"
#include "model/harddevice.h"
#include "model/informationobject.h"
#include "model/pollranges.h"
#include "model/tag.h"
#include "model/tagsink.h"
#include "manualclock.h"
#include "modeltestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include <QThread>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

using namespace modeltest;

// Declares the register list to the meta-type system so that addColumn and QFETCH accept it as a
// column type in registerDecoding_data.
Q_DECLARE_METATYPE(QList<quint16>)

namespace {

// The whole of a register range's reply arrives at atUs.
void completeRead(Device *device, RegisterRange &range, qint64 atUs)
{
    // Zeroed data, two bytes per register: the scheduling tests that use this only care that the
    // reply arrived, not what it holds.
    range.data = QByteArray(2 * range.count, '\0');
    // Setting next one past the last register marks every register as received; for example start
    // 0 and count 2 give next 2.
    range.next = quint16(range.start + range.count);
    range.status = AddressRange::Complete;
    // The status is set before the device sees the range, so its tags take the reply as a complete
    // read stamped at atUs.
    device->onRegisterRangeRead(range, atUs);
}

// One poll cycle of the device as its Modbus interface runs it: gathered now, each range's
// request sent gapMs after the previous one's reply, every reply complete at once. Returns the
// number of requests.
int readCycle(Device *device, ManualClock &clock, qint64 gapMs)
{
    PollRanges ranges;
    // The ranges are gathered at the clock's current time, which becomes the gathering time of
    // this cycle.
    device->fillPollRanges(ranges, clock.nowUs());
    int requests = 0;
    const auto read = [&](RegisterRangeList &list) {
        for (RegisterRange &range : list) {
            // The first request leaves at the gathering time and each later one gapMs after it.
            // With two ranges and a gap of 30, the second leaves 30 ms after the first. Because
            // every reply completes at once, the gap counts from the previous reply and the
            // previous request alike.
            if (requests++ > 0)
                clock.advance(gapMs);
            device->rangeSent(range, clock.nowUs());
            // Send and reply share one timestamp, so the reply adds no delay the schedule could
            // see.
            completeRead(device, range, clock.nowUs());
        }
    };
    // Holding ranges are sent before input ranges, so in a cycle with one of each, the input
    // request is the later one. Only these two lists are played; other lists that fillPollRanges
    // fills are left unsent.
    read(ranges.holding);
    read(ranges.input);
    // The request count lets callers check how many ranges the cycle needed, for example 1 for a
    // device with a single tag.
    return requests;
}

// A device whose protocol side only records what reaches it.
class RecordingDevice : public FakeDevice
{
public:
    // The name shows up in warnings as the prefix of the tag's path, as in "Tag Rec/T".
    RecordingDevice() : FakeDevice(QStringLiteral("Rec")) {}
};

// Builds a range at start whose data are the given registers copied two bytes each in host order,
// with the given status and kind. The tests use kind 0 for holding registers and 1 for input
// registers.
RegisterRange registerRange(quint16 start, const QList<quint16> &registers, int status, quint8 kind)
{
    RegisterRange range;
    // init takes the register count from the list size, so the data resized below match count
    // exactly.
    range.init(start, quint16(registers.size()));
    range.kind = kind;
    range.data.resize(2 * registers.size());
    for (int i = 0; i < registers.size(); ++i)
        std::memcpy(range.data.data() + 2 * i, &registers[i], 2);
    range.status = status;
    return range;
}

// The inverse of registerRange: it reads count registers back out of the range's data in host
// order, for comparing what a write range holds.
QList<quint16> registersOf(const RegisterRange &range)
{
    QList<quint16> list;
    for (int i = 0; i < range.count; ++i) {
        quint16 r;
        std::memcpy(&r, range.data.constData() + 2 * i, 2);
        list << r;
    }
    return list;
}

// Prints floats with 9 significant digits and doubles with 17, which is enough to tell
// neighbouring values apart; 12.35 stored as a float prints 12.3500004. VT_BOOL prints the raw
// boolVal, so VARIANT_TRUE shows as -1. Any other vt prints "?", so a result of the wrong type
// fails the text comparison.
QString payloadText(const VARIANT &v)
{
    switch (v.vt) {
    case VT_R4: return QString::number(double(v.fltVal), 'g', 9);
    case VT_R8: return QString::number(v.dblVal, 'g', 17);
    case VT_I2: return QString::number(v.iVal);
    case VT_UI2: return QString::number(v.uiVal);
    case VT_I4: return QString::number(v.lVal);
    case VT_UI4: return QString::number(v.ulVal);
    case VT_I8: return QString::number(v.llVal);
    case VT_UI8: return QString::number(v.ullVal);
    case VT_BOOL: return QString::number(v.boolVal);
    default: return QStringLiteral("?");
    }
}

// A client's text as a row's value. A row holds a plain VARIANT, which frees nothing: the texts
// stay with the program to its end.
VARIANT text(const QString &s)
{
    // A static list keeps every text alive to the end of the run, and a list never moves its
    // elements when one is added.
    static std::list<OwnedVariant> kept;
    VARIANT v = variant(VT_BSTR);
    // The length is passed explicitly, so the BSTR holds exactly the QString's UTF-16 units.
    v.bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR *>(s.utf16()), UINT(s.size()));
    kept.emplace_back(v);
    SysFreeString(v.bstrVal);
    // The row's VARIANT comes from the kept entry, not from v, whose string was freed on the line
    // above.
    return kept.back().get();
}

} // namespace

// Each slot builds its own tags and devices and deletes them itself. Each slot ending in _data
// feeds rows to the slot of the same name.
class TestTag : public TestCase
{
    Q_OBJECT

private slots:
    // Registering VARIANT as a meta type lets writeConversion_data use it as a column type.
    void initTestCase() { TestCase::initTestCase(); platform::registerVariantMetaType(); }

    // Type names are matched as written. "UINT16" in capitals gives Unknown with size 0, while
    // "float64" gives a VT_R8 value of 8 bytes over 4 registers. typeName returns an empty string
    // for -1 and "bit" for 10. The entry at TypeCount is the row after the last real type.
    void typeTable()
    {
        Tag tag;
        tag.setTypeName(QStringLiteral("UINT16"));
        QCOMPARE(tag.type(), int(Tag::Unknown));
        QCOMPARE(tag.size(), quint8(0));
        tag.setTypeName(QStringLiteral("float64"));
        QCOMPARE(tag.type(), int(Tag::Float64));
        QCOMPARE(tag.value().vt, VARTYPE(VT_R8));
        QCOMPARE(tag.size(), quint8(8));
        QCOMPARE(tag.registerCount(), 4);
        QCOMPARE(Tag::typeName(-1), QString());
        QCOMPARE(Tag::typeName(10), QStringLiteral("bit"));
        QCOMPARE(QLatin1String(Tag::typeTable[Tag::TypeCount].name), QLatin1String("uncknown"));
    }

    // A plain tag starts at quality 32 until its first read, while a command tag and a device's
    // not-connect tag start at 192.
    void newTagWaitsForInitialData()
    {
        Tag tag(QStringLiteral("T"), nullptr);
        tag.setTypeName(QStringLiteral("uint16"));
        QCOMPARE(tag.quality(), quint16(32));
        // Tags that are good on purpose keep 192.
        CmdTag command(0, QStringLiteral("update-all-groups"), nullptr);
        QCOMPARE(command.quality(), quint16(192));
        QCOMPARE(command.value().vt, VARTYPE(VT_UI4));
        UserDevice *device = makeDevice(QStringLiteral("Dev"));
        // Turning the not-connect tag on adds one readonly tag to the device, so tagCount becomes
        // 1 on a device without other tags.
        device->setUseNotConnectTag(true);
        QCOMPARE(device->notConnectTag()->quality(), quint16(192));
        QVERIFY(device->notConnectTag()->isReadonly());
        QCOMPARE(device->tagCount(), 1);
        delete device;
    }

    // setValue needs the VARIANT's vt to match the tag's type. An i4 offered to an int16 tag is
    // refused and the quality stays 32. An i2 is stored with its timestamp and quality.
    void setValueNeedsTheTagsType()
    {
        Tag tag(QStringLiteral("T"), nullptr);
        tag.setTypeName(QStringLiteral("int16"));
        tag.setValue(i4(5), 192);
        QCOMPARE(tag.quality(), quint16(32));
        tag.setValue(i2(5), 192, FILETIME{1, 0});
        QCOMPARE(tag.value().iVal, qint16(5));
        QCOMPARE(tag.timeStamp().dwLowDateTime, DWORD(1));
        QCOMPARE(tag.quality(), quint16(192));
    }

    // Each row sets up one tag and states whether isReadDue must hold. The timer column picks how
    // the tag was read: "invalid" means never read, "elapsed" means read with rate 0, "fresh"
    // means read with a 100000 ms rate, and "quality 8" means read fresh but then set to quality
    // 8.
    void dueTest_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("reread");
        QTest::addColumn<QString>("timer");
        QTest::addColumn<bool>("due");
        QTest::newRow("never read") << true << true << false << "invalid" << true;
        QTest::newRow("rate elapsed") << true << true << false << "elapsed" << true;
        QTest::newRow("rate not elapsed") << true << true << false << "fresh" << false;
        QTest::newRow("reread request") << true << true << true << "fresh" << true;
        QTest::newRow("inactive") << true << false << false << "invalid" << false;
        QTest::newRow("disabled") << false << true << false << "invalid" << false;
        // A tag at quality 8 is due although it was read just now and its rate has not elapsed.
        QTest::newRow("not connected") << true << true << false << "quality 8" << true;
    }

    void dueTest()
    {
        QFETCH(bool, enabled);
        QFETCH(bool, active);
        QFETCH(bool, reread);
        QFETCH(QString, timer);
        QFETCH(bool, due);
        Tag tag(QStringLiteral("T"), nullptr);
        tag.setTypeName(QStringLiteral("uint16"));
        tag.setEnabled(enabled);
        tag.setActive(active);
        // A rate of 0 makes a read made a moment ago already elapsed; 100000 ms keeps it fresh for
        // the whole run.
        tag.setUpdateRate(timer == QLatin1String("elapsed") ? 0 : 100000);
        // Only the "invalid" rows skip the read, so only they leave the read timer unset.
        if (timer != QLatin1String("invalid"))
            tag.readRegisters(registerRange(0, {1}, AddressRange::Complete, 0));
        if (timer == QLatin1String("quality 8"))
            tag.setQuality(8);
        tag.setRereadRequest(reread);
        QCOMPARE(tag.isReadDue(Clock::steady().nowUs()), due);
    }

    // Only Due is active, yet gathering it pulls in every enabled tag of its group: Sleeping,
    // which is inactive, and the Coil bit. Other is outside the group and Disabled is switched
    // off, so neither is gathered.
    void pollGatheringPullsInGroups()
    {
        UserDevice *device = makeDevice(QStringLiteral("Dev"));
        Node *folder = addFolder(device, QStringLiteral("F"));
        const int g = device->groupIndex(QStringLiteral("G"));
        Tag *due = addTag(folder, QStringLiteral("Due"), QStringLiteral("uint32"), 10);
        due->setGroup(g);
        due->setActive(true);
        Tag *sleeping = addTag(folder, QStringLiteral("Sleeping"), QStringLiteral("uint16"), 40);
        sleeping->setGroup(g);
        Tag *coil = addTag(folder, QStringLiteral("Coil"), QStringLiteral("bit"), 3, true);
        coil->setGroup(g);
        Tag *other = addTag(folder, QStringLiteral("Other"), QStringLiteral("uint16"), 12);
        Tag *disabled = addTag(folder, QStringLiteral("Disabled"), QStringLiteral("uint16"), 50);
        disabled->setGroup(g);
        disabled->setEnabled(false);

        PollRanges ranges;
        QVERIFY(device->fillPollRanges(ranges, Clock::steady().nowUs()));
        // Due's uint32 at 10 takes registers 10 and 11. Sleeping at 40 lies too far away to share
        // that range, so it gets a second holding range.
        QCOMPARE(ranges.holding.size(), 2);
        QCOMPARE(ranges.holding.first().start, quint16(10));
        QCOMPARE(ranges.holding.first().count, quint16(2));
        QCOMPARE((++ranges.holding.begin())->start, quint16(40));
        QCOMPARE(ranges.discrete.size(), 1);
        QVERIFY(ranges.groups.contains(g));
        QVERIFY(sleeping->isRangeAdded());
        QVERIFY(!other->isRangeAdded());
        QVERIFY(!disabled->isRangeAdded());

        // The tag is read; while its rate has not elapsed nothing is gathered.
        due->setUpdateRate(100000);
        // The read sets Due's timer, and with a 100000 ms rate nothing of the group is due at the
        // next gathering.
        due->readRegisters(registerRange(10, {1, 2}, AddressRange::Complete, 0));
        // The same PollRanges is reused, and the empty lists show that each fill starts it afresh.
        // The call still returns true while nothing is gathered.
        QVERIFY(device->fillPollRanges(ranges, Clock::steady().nowUs()));
        QVERIFY(ranges.holding.isEmpty());
        QVERIFY(ranges.groups.isEmpty());

        // Due again: the group is gathered again in the new cycle.
        due->setRereadRequest(true);
        QVERIFY(device->fillPollRanges(ranges, Clock::steady().nowUs()));
        QCOMPARE(ranges.holding.size(), 2);
        QCOMPARE(ranges.discrete.size(), 1);
        delete device;
    }

    // Each row gives the device's phase in ms, the send times of the tag's reads, whether the last
    // one is a read-back, and when the next read must be due.
    void readsKeepTheDevicesPhase_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<QList<qint64>>("sends"); // each read gathered, sent and answered at once
        QTest::addColumn<bool>("rereadLast");     // the last one is a read-back after a write
        QTest::addColumn<qint64>("nextDue");
        // Rate 1000 ms, times in ms (the schedule keeps microseconds). A first read counts for the
        // next point of the device's phase, so the one after it never comes before an update
        // period has passed; a read-back leaves the tag's schedule where it was.
        QTest::newRow("first read before its point") << 300 << QList<qint64>{10000} << false << qint64(11300);
        // Phase 800 and a first read at 10900: the next grid point is 11800, so the read counts
        // for 11800 and the next is due at 12800.
        QTest::newRow("first read after its point") << 800 << QList<qint64>{10900} << false << qint64(12800);
        QTest::newRow("first read on its point") << 300 << QList<qint64>{10300} << false << qint64(11300);
        QTest::newRow("read-back between points") << 300 << QList<qint64>{10000, 10800} << true << qint64(11300);
        // Phase 700 and a clock at only 100 ms: the first point is 700 itself, so the next read is
        // due at 1700.
        QTest::newRow("phase beyond the clock") << 700 << QList<qint64>{100} << false << qint64(1700);
        // A phase of 1250 against a 1000 ms rate puts grid points at 10250, 11250 and so on; a
        // read at 10000 counts for 10250 and the next is due at 11250.
        QTest::newRow("phase larger than the rate") << 1250 << QList<qint64>{10000} << false << qint64(11250);
        // A read its schedule asked for counts for when it left: on time that is the phase point,
        // so the grid stays; a late one moves the schedule, since the next read must not come
        // sooner than one rate after it.
        QTest::newRow("on its point") << 300 << QList<qint64>{10000, 11300, 12300} << false << qint64(13300);
        // The second read should have left at 11300 but left at 11345, so the next one counts from
        // 11345 and is due at 12345, off the grid.
        QTest::newRow("late read") << 300 << QList<qint64>{10000, 11345} << false << qint64(12345);
        QTest::newRow("far behind its point") << 300 << QList<qint64>{10000, 11700} << false << qint64(12700);
    }

    void readsKeepTheDevicesPhase()
    {
        QFETCH(int, phase);
        QFETCH(QList<qint64>, sends);
        QFETCH(bool, rereadLast);
        QFETCH(qint64, nextDue);
        Tag tag(QStringLiteral("T"), nullptr);
        tag.setTypeName(QStringLiteral("uint16"));
        tag.setUpdateRate(1000);
        tag.setActive(true);
        const qint64 us = 1000;
        // Gathers the lone tag as a cycle at atUs and reports whether the tag joined. Its requests
        // are reset first, so a range added by an earlier call does not count.
        auto gather = [&](qint64 atUs) {
            PollRanges ranges;
            ranges.gatheredAt = atUs;
            tag.resetRequests();
            tag.appendReadRanges(ranges);
            return tag.isRangeAdded();
        };
        for (int i = 0; i < sends.size(); ++i) {
            // Only the last send can be a read-back, set just before it is gathered.
            if (rereadLast && i == sends.size() - 1)
                tag.setRereadRequest(true);
            QVERIFY(gather(sends.at(i) * us));
            // Each read a cycle of its own, on a device whose grid is the phase; the reply comes
            // later and does not matter.
            const ReadSchedule::End end{sends.at(i) * us, sends.at(i) * us, phase * us, false};
            // The stamp stays in scope for the readRegisters call that follows; the test uses it
            // nowhere else.
            const Tag::ReplyStamp stamp(&end, (sends.at(i) + 40) * us);
            tag.readRegisters(registerRange(0, {1}, AddressRange::Complete, 0));
        }
        // The expected time is given in ms and the schedule keeps microseconds, hence the
        // multiplication.
        QCOMPARE(tag.nextReadDue(), nextDue * us);
        // Never sooner than one period after the last read that was not a read-back left, after
        // the read-back, and not a microsecond before it is due.
        const qint64 lastOwn = sends.at(sends.size() - (rereadLast ? 2 : 1));
        QVERIFY(nextDue >= lastOwn + 1000);
        QVERIFY(nextDue > sends.last());
        // Due exactly at nextDue: gathering one microsecond earlier leaves the tag out, and
        // gathering at nextDue takes it in.
        QVERIFY(!gather(nextDue * us - 1));
        QVERIFY(gather(nextDue * us));
    }

    void devicesGatheredTogetherReadApart()
    {
        // Devices started together must not all ask at one moment every period: their next reads
        // spread over the period.
        ManualClock clock;
        // All ten devices are read at the same instant, 50000 ms, because readCycle with a gap of
        // 0 never moves the clock.
        clock.set(50000);
        QList<UserDevice *> devices;
        QList<qint64> due;
        for (int i = 0; i < 10; ++i) {
            UserDevice *device = makeDevice(QStringLiteral("Dev%1").arg(i));
            Tag *tag = addTag(device, QStringLiteral("T"), QStringLiteral("uint16"));
            tag->setUpdateRate(1000);
            tag->setActive(true);
            // Each device has a single tag, so its cycle takes one request.
            QCOMPARE(readCycle(device, clock, 0), 1);
            due << tag->nextReadDue();
            devices << device;
        }
        // After sorting, the first and last due times must lie at least 500 ms apart, and each
        // neighbouring pair at least 20 ms apart.
        std::sort(due.begin(), due.end());
        QVERIFY2(due.last() - due.first() >= 500000,
                 qPrintable(QStringLiteral("spread %1 us").arg(due.last() - due.first())));
        for (int i = 1; i < due.size(); ++i)
            QVERIFY(due.at(i) - due.at(i - 1) >= 20000);
        qDeleteAll(devices);
    }

    // A cycle of two requests, the second one 30 ms after the first: each range counts from its
    // own request, so the first is not held back to the second, and from then on each is read
    // on its own time, one rate after its last read.
    void rangesOfACycleCountFromTheirOwnRequests()
    {
        ManualClock clock;
        UserDevice *device = makeDevice(QStringLiteral("Dev"));
        // Both tags sit at address 0; the readonly one goes to the input registers, so the device
        // has two ranges of one register each.
        Tag *holding = addTag(device, QStringLiteral("H"), QStringLiteral("uint16"), 0, false);
        Tag *input = addTag(device, QStringLiteral("I"), QStringLiteral("uint16"), 0, true);
        for (Tag *tag : {holding, input}) {
            tag->setUpdateRate(1000);
            tag->setActive(true);
        }
        QCOMPARE(readCycle(device, clock, 30), 2);
        // The input request left 30 ms after the holding one, and each counts from its own
        // request, so their due times stay 30000 us apart.
        QCOMPARE(input->nextReadDue() - holding->nextReadDue(), qint64(30000));
        // What each range's last read counts from (its request; the first one on the device's grid).
        QHash<Tag *, qint64> countedFrom{{holding, holding->readCountsFrom()}, {input, input->readCountsFrom()}};
        for (int cycle = 0; cycle < 6; ++cycle) {
            const qint64 due = device->cachedNextReadDue();
            // One ms before the device's earliest due point it has nothing to read; at the point
            // itself it does.
            clock.set(due / 1000 - 1);
            QVERIFY(!device->isReadDue(clock.nowUs()));
            clock.set(due / 1000);
            QVERIFY(device->isReadDue(clock.nowUs()));
            // One range comes due, the other 30 ms later.
            PollRanges ranges;
            QVERIFY(device->fillPollRanges(ranges, clock.nowUs()));
            // At 30 ms apart the device reads each range on its own, unlike the 1 ms of
            // tagsDueAMomentApartAreReadTogether. The holding range, being 30 ms earlier, comes
            // first, and the two alternate from then on.
            QCOMPARE(ranges.rangeCount(), 1);
            RegisterRange &range = ranges.holding.isEmpty() ? ranges.input.first() : ranges.holding.first();
            Tag *tag = *range.tags.begin();
            QCOMPARE(tag, cycle % 2 == 0 ? holding : input);
            // Each range is read exactly 1,000,000 us after its previous request, with no drift
            // from the other range or from reply delays.
            QCOMPARE(clock.nowUs() - countedFrom.value(tag), qint64(1000000));
            countedFrom[tag] = clock.nowUs();
            device->rangeSent(range, clock.nowUs());
            // The reply comes 20 ms later; the next read keeps to the request.
            clock.advance(20);
            completeRead(device, range, clock.nowUs());
            // The reply came 20 ms after the request, yet the next read is due one rate after the
            // request, not after the reply.
            QCOMPARE(tag->nextReadDue(), countedFrom.value(tag) + 1000000);
        }
        delete device;
    }

    // A range read in two requests (chunks) counts from the second, so the first chunk's next
    // request does not come sooner than its rate after the second one left either.
    void rangeInChunksCountsFromItsLastRequest()
    {
        ManualClock clock;
        UserDevice *device = makeDevice(QStringLiteral("Dev"));
        QList<Tag *> tags;
        // 200 consecutive uint16 tags at addresses 0 to 199 make one holding range of 200
        // registers.
        for (int i = 0; i < 200; ++i) {
            Tag *tag = addTag(device, QStringLiteral("T%1").arg(i), QStringLiteral("uint16"), quint16(i));
            tag->setUpdateRate(1000);
            tag->setActive(true);
            tags << tag;
        }
        for (int cycle = 0; cycle < 3; ++cycle) {
            if (cycle > 0)
                clock.set(device->cachedNextReadDue() / 1000);
            PollRanges ranges;
            QVERIFY(device->fillPollRanges(ranges, clock.nowUs()));
            QCOMPARE(ranges.rangeCount(), 1);
            RegisterRange &range = ranges.holding.first();
            device->rangeSent(range, clock.nowUs());
            clock.advance(40);
            // Marks the first 120 registers as received (0 to 119 for a range at 0), so the next
            // rangeSent is the second chunk.
            range.next = quint16(range.start + 120);
            const qint64 secondUs = clock.nowUs();
            device->rangeSent(range, clock.nowUs());
            completeRead(device, range, clock.nowUs());
            // The first tag was requested in the earlier chunk, 40 ms before the second, yet it is
            // due one rate after the second request, just like the last tag.
            QCOMPARE(tags.first()->nextReadDue(), secondUs + 1000000);
            QCOMPARE(tags.last()->nextReadDue(), secondUs + 1000000);
        }
        delete device;
    }

    // A request of the read plan that went unanswered (the cycle dropped for a lost reply or a
    // lost connection) still counts: its tags are not read again sooner than their rate after it.
    void unansweredPlanReadCounts()
    {
        ManualClock clock;
        UserDevice *device = makeDevice(QStringLiteral("Dev"));
        Tag *tag = addTag(device, QStringLiteral("T"), QStringLiteral("uint16"), 0);
        tag->setUpdateRate(1000);
        tag->setActive(true);
        // Two answered cycles come first, so that the third one is taken from the read plan and
        // not gathered.
        readCycle(device, clock, 0);
        clock.set(device->cachedNextReadDue() / 1000);
        QCOMPARE(readCycle(device, clock, 0), 1);
        // The next cycle comes from the plan; its request leaves and no reply comes.
        clock.set(device->cachedNextReadDue() / 1000 + 5);
        PollRanges ranges;
        QVERIFY(device->fillPollRanges(ranges, clock.nowUs()));
        // The plan gave the cycle: its range was read before, a gathered one would not be.
        QVERIFY(device->readSchedule().entries().front().due != ReadSchedule::unsettled);
        const qint64 sentUs = clock.nowUs();
        device->rangeSent(ranges.holding.first(), clock.nowUs());
        clock.advance(600);
        device->dropCycle(clock.nowUs());
        // The dropped request still counts: the tag is due one rate after it left, not at once.
        QCOMPARE(tag->nextReadDue(), sentUs + 1000000);
        QVERIFY(!device->isReadDue(clock.nowUs()));
        PollRanges gathered;
        // Even with the plan thrown away and the tags gathered afresh, nothing is due yet.
        device->invalidateReadPlan(clock.nowUs());
        device->fillPollRanges(gathered, clock.nowUs());
        QVERIFY(gathered.isEmpty());
        delete device;
    }

    // A read-back leaves its tag's schedule: the tag's next read is the one its range was due
    // for, in one request with the others of the range. Gathered after the range's due point,
    // the read-back is that read, late, and all of the range count from it.
    void readBackJoinsItsRangesReads()
    {
        ManualClock clock;
        std::unique_ptr<UserDevice> device(makeDevice(QStringLiteral("Dev")));
        Tag *a = addTag(device.get(), QStringLiteral("A"), QStringLiteral("uint16"), 0);
        Tag *b = addTag(device.get(), QStringLiteral("B"), QStringLiteral("uint16"), 1);
        for (Tag *tag : {a, b}) {
            tag->setUpdateRate(1000);
            tag->setActive(true);
        }
        readCycle(device.get(), clock, 0);
        // On schedule, a millisecond late.
        clock.set(device->cachedNextReadDue() / 1000 + 1);
        QCOMPARE(readCycle(device.get(), clock, 0), 1);
        const qint64 due = b->nextReadDue();
        // Written in between: read back alone, and due again with B.
        clock.advance(400);
        a->setRereadRequest(true);
        QVERIFY(device->isReadDue(clock.nowUs()));
        QCOMPARE(readCycle(device.get(), clock, 0), 1);
        QCOMPARE(a->nextReadDue(), due);
        QCOMPARE(b->nextReadDue(), due);
        clock.setUs(due - 1);
        QVERIFY(!device->isReadDue(clock.nowUs()));
        clock.setUs(due);
        PollRanges ranges;
        QVERIFY(device->fillPollRanges(ranges, clock.nowUs()));
        QCOMPARE(ranges.rangeCount(), 1);
        // At that point A and B are read in one request of two registers.
        QCOMPARE(ranges.holding.first().count, quint16(2));
        device->rangeSent(ranges.holding.first(), clock.nowUs());
        completeRead(device.get(), ranges.holding.first(), clock.nowUs());
        // Written again, read back 5 ms after the next due point: with B, and both go on from it.
        clock.setUs(b->nextReadDue() + 5000);
        a->setRereadRequest(true);
        QCOMPARE(readCycle(device.get(), clock, 0), 1);
        QCOMPARE(a->nextReadDue(), clock.nowUs() + 1000000);
        QCOMPARE(b->nextReadDue(), a->nextReadDue());
        // Written again, read back in a cycle gathered before the next due point, but sent after
        // it (behind other ranges of its cycle): A is due again at once, and read with B.
        const qint64 next = b->nextReadDue();
        // Gathered 10 ms before the next point but sent 20 ms after it, the read-back cannot stand
        // for the range's read. A stays due, and the next gathering takes A and B together in two
        // registers.
        clock.setUs(next - 10000);
        a->setRereadRequest(true);
        PollRanges back;
        QVERIFY(device->fillPollRanges(back, clock.nowUs()));
        QCOMPARE(back.holding.first().count, quint16(1));
        clock.setUs(next + 20000);
        device->rangeSent(back.holding.first(), clock.nowUs());
        completeRead(device.get(), back.holding.first(), clock.nowUs());
        PollRanges both;
        QVERIFY(device->fillPollRanges(both, clock.nowUs()));
        QCOMPARE(both.rangeCount(), 1);
        QCOMPARE(both.holding.first().count, quint16(2));
    }

    // Tags due a moment apart: the device waits for the later one and reads them in one cycle.
    void tagsDueAMomentApartAreReadTogether()
    {
        ManualClock clock;
        std::unique_ptr<UserDevice> device(makeDevice(QStringLiteral("Dev")));
        Tag *holding = addTag(device.get(), QStringLiteral("H"), QStringLiteral("uint16"), 0, false);
        Tag *input = addTag(device.get(), QStringLiteral("I"), QStringLiteral("uint16"), 0, true);
        for (Tag *tag : {holding, input}) {
            tag->setUpdateRate(1000);
            tag->setActive(true);
        }
        // The input range's request leaves a millisecond after the holding one.
        QCOMPARE(readCycle(device.get(), clock, 1), 2);
        QCOMPARE(input->nextReadDue() - holding->nextReadDue(), qint64(1000));
        clock.setUs(holding->nextReadDue());
        // At the holding tag's point the tag itself is due, but the device waits the 1 ms for the
        // input tag. It then reads both ranges in one cycle.
        QVERIFY(holding->isReadDue(clock.nowUs()));
        QVERIFY(!device->isReadDue(clock.nowUs()));
        clock.advance(1);
        QVERIFY(device->isReadDue(clock.nowUs()));
        PollRanges ranges;
        QVERIFY(device->fillPollRanges(ranges, clock.nowUs()));
        QCOMPARE(ranges.rangeCount(), 2);
    }

    void inactiveDeviceGathersNothing()
    {
        UserDevice *device = makeDevice(QStringLiteral("Dev"));
        // The tag is never made active, so the device has nothing to gather even after a read.
        Tag *tag = addTag(device, QStringLiteral("T"), QStringLiteral("uint16"));
        tag->readRegisters(registerRange(0, {1}, AddressRange::Complete, 0));
        PollRanges ranges;
        QVERIFY(!device->fillPollRanges(ranges, Clock::steady().nowUs()));
        QVERIFY(ranges.isEmpty());
        // An inactive tag forgets when it was read, so it is due as soon as it becomes active.
        tag->appendReadRanges(ranges);
        // appendReadRanges on an inactive tag clears its read timer, so it counts as never read.
        QVERIFY(!tag->readTimer().isValid());
        delete device;
    }

    // Registers are listed low word first. For uint32, {1, 2} is 2 × 65536 + 1 = 131073. For
    // uint64, {1, 0, 0, 0x8000} is 2^63 + 1. For bool types only the low byte of the first
    // register counts: 0x0100 gives 0, and 0x0001 or 0x0080 give 1. A second register of a bool32
    // is ignored.
    void registerDecoding_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QList<quint16>>("registers");
        QTest::addColumn<QString>("expected");
        QTest::newRow("uint16") << "uint16" << QList<quint16>{0xFFFF} << "65535";
        QTest::newRow("int16") << "int16" << QList<quint16>{0xFFFF} << "-1";
        QTest::newRow("uint32 low word first") << "uint32" << QList<quint16>{1, 2} << "131073";
        QTest::newRow("int32") << "int32" << QList<quint16>{0xFFFE, 0xFFFF} << "-2";
        QTest::newRow("float32") << "float32" << QList<quint16>{0x0000, 0x3FC0} << "1.5";
        QTest::newRow("uint64") << "uint64" << QList<quint16>{1, 0, 0, 0x8000} << "9223372036854775809";
        QTest::newRow("int64") << "int64" << QList<quint16>{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF} << "-1";
        QTest::newRow("float64") << "float64" << QList<quint16>{0, 0, 0, 0xC000} << "-2";
        QTest::newRow("bool16 high byte only") << "bool16" << QList<quint16>{0x0100} << "0";
        QTest::newRow("bool16 low byte") << "bool16" << QList<quint16>{0x0001} << "1";
        QTest::newRow("bool32 second register ignored") << "bool32" << QList<quint16>{0x0100, 0x0001} << "0";
        QTest::newRow("bool32") << "bool32" << QList<quint16>{0x0080, 0} << "1";
    }

    void registerDecoding()
    {
        QFETCH(QString, type);
        QFETCH(QList<quint16>, registers);
        QFETCH(QString, expected);
        Tag tag(QStringLiteral("T"), nullptr);
        tag.setTypeName(type);
        // Address 101 in a range starting at 100 puts the tag one register in, so the lead
        // register must not reach the value.
        tag.setAddress(101);
        // The tag sits one register into the range.
        QList<quint16> withLead = registers;
        withLead.prepend(0x5555);
        tag.readRegisters(registerRange(100, withLead, AddressRange::Complete, 0));
        QCOMPARE(payloadText(tag.value()), expected);
        QCOMPARE(tag.quality(), quint16(192));
        // A good decode sets quality 192 and starts the read timer.
        QVERIFY(tag.readTimer().isValid());
    }

    // Failed gives quality 0, while Partial and Reset give 8.
    void registerStatusGivesQuality_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("quality");
        QTest::newRow("failed") << int(AddressRange::Failed) << 0;
        QTest::newRow("partial") << int(AddressRange::Partial) << 8;
        QTest::newRow("reset") << int(AddressRange::Reset) << 8;
    }

    void registerStatusGivesQuality()
    {
        QFETCH(int, status);
        QFETCH(int, quality);
        Tag tag(QStringLiteral("T"), nullptr);
        tag.setTypeName(QStringLiteral("uint16"));
        // The tag starts with value 7 at quality 192 and a pending reread request.
        tag.setValue(ui2(7), 192);
        tag.setRereadRequest(true);
        tag.readRegisters(registerRange(0, {9}, status, 0));
        // A reply that is not complete leaves the value at 7 and changes only the quality, yet it
        // still clears the reread request.
        QCOMPARE(tag.value().uiVal, quint16(7));
        QCOMPARE(tag.quality(), quint16(quality));
        QVERIFY(!tag.rereadRequest());
    }

    // A range counts only if its kind matches and it covers both registers of the uint32 at 10.
    // Kind 1, a range starting at 11, and a range ending at 10 all miss, so the tag keeps quality
    // 32 and an unset timer.
    void rangesOfOtherKindOrPlaceAreIgnored()
    {
        Tag tag(QStringLiteral("T"), nullptr);
        tag.setTypeName(QStringLiteral("uint32"));
        tag.setAddress(10);
        tag.readRegisters(registerRange(10, {1, 2}, AddressRange::Complete, 1)); // input registers
        tag.readRegisters(registerRange(11, {1, 2}, AddressRange::Complete, 0)); // starts too late
        tag.readRegisters(registerRange(9, {1, 2}, AddressRange::Complete, 0));  // ends too early
        QCOMPARE(tag.quality(), quint16(32));
        QVERIFY(!tag.readTimer().isValid());
    }

    void bitDecoding()
    {
        Tag tag(QStringLiteral("T"), nullptr);
        tag.setTypeName(QStringLiteral("bit"));
        tag.setAddress(10);
        // A readonly bit is read from ranges of kind 1, matching the range built below.
        tag.setReadonly(true);
        DiscreteRange range;
        range.init(0, 16);
        range.kind = 1;
        // Coils are packed lowest bit first, so address 10 is bit 2 of the second byte, and 0x04
        // sets it.
        const char bytes[2] = {0x00, 0x04};
        QVERIFY(range.appendData(bytes, 16));
        tag.readDiscretes(range);
        QCOMPARE(tag.value().boolVal, VARIANT_BOOL(1));
        QCOMPARE(tag.quality(), quint16(192));
        // A failed range drops the quality to 0 but keeps the last value, 1.
        range.status = AddressRange::Failed;
        tag.readDiscretes(range);
        QCOMPARE(tag.quality(), quint16(0));
        QCOMPARE(tag.value().boolVal, VARIANT_BOOL(1));
    }

    // Kinds 0 to 4 are float, scaled, normalized, counter and boolean, as the row names show; 0xFF
    // is a kind the tag does not decode. With the tag's range 0 to 100, scaled 1235 is divided by
    // the factor 100, giving 12.35, which prints as a float as 12.3500004. Normalized 16384 is
    // 16384 / 32767 × 100, about 50.0015. Integer tags take scaled and normalized raw values as
    // they are.
    void iecAcceptance_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("kind");
        QTest::addColumn<quint64>("raw");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("expected");
        InformationObject f;
        f.setFloat(2.5f);
        QTest::newRow("float to float32") << "float32" << 0 << f.value << true << "2.5";
        QTest::newRow("float to int16") << "int16" << 0 << f.value << false << "";
        QTest::newRow("scaled to float32") << "float32" << 1 << quint64(1235) << true << "12.3500004";
        QTest::newRow("scaled to int16") << "int16" << 1 << quint64(0xFFFE) << true << "-2";
        QTest::newRow("normalized to float32") << "float32" << 2 << quint64(16384) << true << "50.0015259";
        QTest::newRow("normalized to int16") << "int16" << 2 << quint64(100) << true << "100";
        QTest::newRow("counter to uint32") << "uint32" << 3 << quint64(0xFFFFFFFF) << true << "4294967295";
        QTest::newRow("counter to int32") << "int32" << 3 << quint64(0xFFFFFFFF) << true << "-1";
        QTest::newRow("counter to int16") << "int16" << 3 << quint64(1) << false << "";
        QTest::newRow("boolean to bit") << "bit" << 4 << quint64(1) << true << "1";
        QTest::newRow("boolean to int16") << "int16" << 4 << quint64(1) << false << "";
        QTest::newRow("undecoded") << "int16" << 0xFF << quint64(1) << false << "";
    }

    void iecAcceptance()
    {
        QFETCH(QString, type);
        QFETCH(int, kind);
        QFETCH(quint64, raw);
        QFETCH(bool, accepted);
        QFETCH(QString, expected);
        Tag tag(QStringLiteral("T"), nullptr);
        tag.setTypeName(type);
        tag.setRange(0, 100);
        // The tag answers to IEC addresses 7 and 300; the object is sent to 300.
        tag.setIecAddresses({7, 300});
        InformationObject object;
        object.ioa = 300;
        object.kind = quint8(kind);
        object.value = raw;
        object.quality = 64;
        object.time = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 10), Qt::UTC);
        QCOMPARE(tag.applyInformationObject(object), accepted);
        if (accepted) {
            QCOMPARE(payloadText(tag.value()), expected);
            // An accepted object brings its own quality and time into the tag.
            QCOMPARE(tag.quality(), quint16(64));
            const FILETIME stamp = tag.timeStamp();
            QCOMPARE(opc::fileTimeValue(stamp), opc::toFileTime(object.time));
            // An IEC value is not a Modbus read, so the read timer stays unset.
            QVERIFY(!tag.readTimer().isValid());
        } else {
            QCOMPARE(tag.quality(), quint16(32));
        }
        // Address 8 is in neither of the tag's addresses, so the object is refused whatever its
        // kind.
        object.ioa = 8;
        QVERIFY(!tag.applyInformationObject(object));
    }

    void applyValuesTakesTheFirstAccepted()
    {
        Tag tag(QStringLiteral("T"), nullptr);
        tag.setTypeName(QStringLiteral("int16"));
        tag.setIecAddresses({5});
        InformationObject boolean;
        boolean.ioa = 5;
        boolean.kind = InformationObject::Boolean;
        InformationObject first;
        first.ioa = 5;
        first.kind = InformationObject::Scaled;
        first.setInt16(11);
        InformationObject second = first;
        second.setInt16(22);
        // The boolean is refused by an int16 tag and the first scaled object is taken. The second
        // object, at the same address, is ignored, and the changed tag is returned once.
        QCOMPARE(tag.applyValues({boolean, first, second}), QList<Tag *>{&tag});
        QCOMPARE(tag.value().iVal, qint16(11));
        // With no object accepted, the returned list is empty.
        QVERIFY(tag.applyValues({boolean}).isEmpty());
    }

    void iecConversions()
    {
        // 50 on a range of 0 to 100 is half of 32767, rounded to 16384. A value of 200, beyond the
        // range, stops at 32767.
        QCOMPARE(iec60870_5_10x::toNormalized(50, 0, 100), 16384);
        QCOMPARE(iec60870_5_10x::toNormalized(-50, -100, 100), -16383);
        QCOMPARE(iec60870_5_10x::toNormalized(200, 0, 100), 32767);
        // 12.345 × 100 is 1234.5, which becomes 1235; fromScaled divides by the same factor and
        // gives back 12.35.
        QCOMPARE(iec60870_5_10x::toScaled(12.345f, 0, 100), 1235);
        QCOMPARE(iec60870_5_10x::fromScaled(1235, 0, 100), 12.35f);
        // A range of 0 to 0 leaves values unscaled: -5 stays -5, and 3.7 is cut to 3.
        QCOMPARE(iec60870_5_10x::fromNormalized(-5, 0, 0), -5.0f);
        QCOMPARE(iec60870_5_10x::toScaled(3.7f, 0, 0), 3);
        // The factor shrinks as the range grows: 100 up to a maximum of 100, then 10, 1 and 0.1
        // for 1000, 30000 and 100000.
        QCOMPARE(iec60870_5_10x::scaleFactor(0, 100), 100.0f);
        QCOMPARE(iec60870_5_10x::scaleFactor(0, 1000), 10.0f);
        QCOMPARE(iec60870_5_10x::scaleFactor(0, 30000), 1.0f);
        QCOMPARE(iec60870_5_10x::scaleFactor(0, 100000), 0.1f);
    }

    // Doubles going to integer types are cut toward zero: 3.9 gives 3, -3.9 gives -3, and -0.5
    // gives 0, which fits a uint16. 65536 does not fit. NaN is refused as a bad type even for a
    // float64 tag, while infinity is refused as out of range. Nonzero values become 1 for bit and
    // bool types, but VARIANT_TRUE sent to a bool16 keeps its -1 as a same-type value.
    void writeConversion_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<VARIANT>("source");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("refusal"); // what a refused value tells the client
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        QTest::newRow("r8 3.9 to int16") << "int16" << r8(3.9) << true << "3" << int(Tag::WriteAccepted);
        QTest::newRow("r8 -3.9 to int16") << "int16" << r8(-3.9) << true << "-3" << int(Tag::WriteAccepted);
        QTest::newRow("i4 5 to uint16") << "uint16" << i4(5) << true << "5" << int(Tag::WriteAccepted);
        QTest::newRow("i4 5 to float32") << "float32" << i4(5) << true << "5" << int(Tag::WriteAccepted);
        QTest::newRow("i4 7 to float64") << "float64" << i4(7) << true << "7" << int(Tag::WriteAccepted);
        QTest::newRow("r8 2.5 to float32") << "float32" << r8(2.5) << true << "2.5" << int(Tag::WriteAccepted);
        QTest::newRow("r4 to float64") << "float64" << r4(0.5f) << true << "0.5" << int(Tag::WriteAccepted);
        QTest::newRow("r8 9.99 to uint32") << "uint32" << r8(9.99) << true << "9" << int(Tag::WriteAccepted);
        QTest::newRow("r8 to uint64") << "uint64" << r8(1e19) << true << "10000000000000000000" << int(Tag::WriteAccepted);
        QTest::newRow("r8 to int64") << "int64" << r8(-9e18) << true << "-9000000000000000000" << int(Tag::WriteAccepted);
        QTest::newRow("ui8 to int64 too big") << "int64" << ui8(quint64(1) << 63) << false << "" << int(Tag::WriteOutOfRange);
        QTest::newRow("i8 -1 to uint64") << "uint64" << i8(-1) << false << "" << int(Tag::WriteOutOfRange);
        QTest::newRow("i4 40000 to int16") << "int16" << i4(40000) << false << "" << int(Tag::WriteOutOfRange);
        QTest::newRow("i4 -1 to uint16") << "uint16" << i4(-1) << false << "" << int(Tag::WriteOutOfRange);
        QTest::newRow("r8 65536 to uint16") << "uint16" << r8(65536.0) << false << "" << int(Tag::WriteOutOfRange);
        QTest::newRow("r8 -0.5 to uint16") << "uint16" << r8(-0.5) << true << "0" << int(Tag::WriteAccepted);
        QTest::newRow("r8 NaN to int32") << "int32" << r8(nan) << false << "" << int(Tag::WriteBadType);
        QTest::newRow("r8 inf to float64") << "float64" << r8(inf) << false << "" << int(Tag::WriteOutOfRange);
        QTest::newRow("r8 NaN to float64 same type") << "float64" << r8(nan) << false << "" << int(Tag::WriteBadType);
        QTest::newRow("r8 1e39 to float32") << "float32" << r8(1e39) << false << "" << int(Tag::WriteOutOfRange);
        // The largest float as a client prints it: a double a little above it that rounds to it.
        QTest::newRow("r8 3.4028235e38 to float32") << "float32" << r8(3.4028235e38) << true << "3.40282347e+38"
                                                    << int(Tag::WriteAccepted);
        // The largest float is 2^104 below the next power of two it cannot reach, and adding 2^103
        // lands exactly halfway. Rounding to nearest even goes up to infinity, so the value is out
        // of range. 3.4028235e38, above the largest float by less than half a step, rounds down to
        // it and is accepted.
        QTest::newRow("r8 half a step over the largest float") << "float32" << r8(double(std::numeric_limits<float>::max()) + 0x1p103) << false
                                                               << "" << int(Tag::WriteOutOfRange);
        QTest::newRow("i4 5 to bool16") << "bool16" << i4(5) << true << "1" << int(Tag::WriteAccepted);
        QTest::newRow("r8 0 to bit") << "bit" << r8(0.0) << true << "0" << int(Tag::WriteAccepted);
        QTest::newRow("r8 0.25 to bool32") << "bool32" << r8(0.25) << true << "1" << int(Tag::WriteAccepted);
        QTest::newRow("bool true to bool16 unchanged") << "bool16" << boolean(VARIANT_TRUE) << true << "-1" << int(Tag::WriteAccepted);
        QTest::newRow("bool true to int32") << "int32" << boolean(VARIANT_TRUE) << true << "1" << int(Tag::WriteAccepted);
        QTest::newRow("same type unchanged") << "uint16" << ui2(65535) << true << "65535" << int(Tag::WriteAccepted);
        // Texts are read by their exact value: a double would round one below the int64 minimum
        // onto it.
        QTest::newRow("text 2^63 + 1 below zero to int64") << "int64" << text("-9223372036854775809") << false << ""
                                                           << int(Tag::WriteOutOfRange);
        QTest::newRow("text -9223372036854775900 to int64") << "int64" << text("-9223372036854775900") << false << ""
                                                            << int(Tag::WriteOutOfRange);
        QTest::newRow("text -9223372036854775809.0 to int64") << "int64" << text("-9223372036854775809.0") << false << ""
                                                              << int(Tag::WriteOutOfRange);
        // Fractions are cut toward zero, so -9223372036854775808.9 becomes the int64 minimum and
        // 9223372036854775807.5 becomes the maximum.
        QTest::newRow("text int64 minimum with a fraction") << "int64" << text("-9223372036854775808.9") << true
                                                            << "-9223372036854775808" << int(Tag::WriteAccepted);
        QTest::newRow("text int64 maximum with a fraction") << "int64" << text("9223372036854775807.5") << true
                                                            << "9223372036854775807" << int(Tag::WriteAccepted);
        QTest::newRow("text -9.2e18 to int64") << "int64" << text("-9.2e18") << true << "-9200000000000000000"
                                               << int(Tag::WriteAccepted);
        // 2^64 is one past the uint64 maximum, yet it is a plain double, 1.8446744073709552e+19,
        // for a float64 tag.
        QTest::newRow("text 2^64 to uint64") << "uint64" << text("18446744073709551616") << false << ""
                                             << int(Tag::WriteOutOfRange);
        QTest::newRow("text 2^64 to float64") << "float64" << text("18446744073709551616") << true
                                              << "1.8446744073709552e+19" << int(Tag::WriteAccepted);
        QTest::newRow("text -0.5 to uint16") << "uint16" << text("-0.5") << true << "0" << int(Tag::WriteAccepted);
        // A number too small for a double is a number, and rounds to 0.
        QTest::newRow("text 1e-400 to float64") << "float64" << text("1e-400") << true << "0" << int(Tag::WriteAccepted);
        QTest::newRow("text -1e-400 to float32") << "float32" << text("-1e-400") << true << "0" << int(Tag::WriteAccepted);
        QTest::newRow("text 1e-400 to int16") << "int16" << text("1e-400") << true << "0" << int(Tag::WriteAccepted);
        QTest::newRow("text .5e-999999999999 to uint32") << "uint32" << text(".5e-999999999999") << true << "0"
                                                        << int(Tag::WriteAccepted);
        // An exponent too large for a double is out of range; trailing letters, a bare exponent or
        // a lone dot are no number at all.
        QTest::newRow("text 1e999999999999 to float64") << "float64" << text("1e999999999999") << false << ""
                                                        << int(Tag::WriteOutOfRange);
        QTest::newRow("text 1e-400x is no number") << "float64" << text("1e-400x") << false << "" << int(Tag::WriteBadType);
        QTest::newRow("text 1e- is no number") << "float64" << text("1e-") << false << "" << int(Tag::WriteBadType);
        QTest::newRow("text . is no number") << "float64" << text(".") << false << "" << int(Tag::WriteBadType);
        // Every spelling of an infinity is beyond the range, as "inf" is.
        QTest::newRow("text Infinity to float64") << "float64" << text("Infinity") << false << "" << int(Tag::WriteOutOfRange);
        QTest::newRow("text -INFINITY to int32") << "int32" << text("-INFINITY") << false << "" << int(Tag::WriteOutOfRange);
        QTest::newRow("text +iNf to float32") << "float32" << text("+iNf") << false << "" << int(Tag::WriteOutOfRange);
        // "infinit" is no spelling of infinity, so it is refused as no number rather than as out
        // of range.
        QTest::newRow("text infinit is no number") << "float64" << text("infinit") << false << "" << int(Tag::WriteBadType);
        VARIANT date = variant(VT_DATE);
        date.date = 1.0;
        QTest::newRow("date refused") << "int32" << date << false << "" << int(Tag::WriteBadType);
    }

    void writeConversion()
    {
        QFETCH(QString, type);
        QFETCH(VARIANT, source);
        QFETCH(bool, ok);
        QFETCH(QString, expected);
        QFETCH(int, refusal);
        Tag tag(QStringLiteral("T"), nullptr);
        tag.setTypeName(type);
        VARIANT result;
        MessageCapture capture;
        // why starts as WriteAccepted and must stay so on success; on refusal convertForWrite sets
        // the reason the row expects.
        Tag::WriteResult why = Tag::WriteAccepted;
        QCOMPARE(tag.convertForWrite(source, result, nullptr, &why), ok);
        QCOMPARE(int(why), refusal);
        if (ok) {
            // An accepted value always comes back in the tag's own vt.
            QCOMPARE(result.vt, tag.varType());
            QCOMPARE(payloadText(result), expected);
            QVERIFY(capture.messages().isEmpty());
        } else {
            // Each refusal logs exactly one warning naming the tag.
            QCOMPARE(capture.messages().size(), 1);
            QVERIFY(capture.messages().first().startsWith(QStringLiteral("Tag T: write refused")));
        }
    }

    void textIsReadAsANumber()
    {
        Tag tag(QStringLiteral("T"), nullptr);
        tag.setTypeName(QStringLiteral("int16"));
        VARIANT text = variant(VT_BSTR);
        // The test allocates and frees each BSTR itself around the calls.
        text.bstrVal = SysAllocString(u"-12");
        VARIANT result;
        QVERIFY(tag.convertForWrite(text, result));
        QCOMPARE(result.iVal, qint16(-12));
        SysFreeString(text.bstrVal);
        text.bstrVal = SysAllocString(u"twelve");
        // The warning quotes the text that could not be read as a number.
        QTest::ignoreMessage(QtWarningMsg, "Tag T: write refused: text \"twelve\" is no number");
        QVERIFY(!tag.convertForWrite(text, result));
        SysFreeString(text.bstrVal);
    }

    void writeRanges()
    {
        Tag tag(QStringLiteral("T"), nullptr);
        tag.setTypeName(QStringLiteral("uint32"));
        tag.setAddress(20);
        VARIANT v = variant(VT_UI4);
        // 131073 is 2 × 65536 + 1, so the two registers at 20 are written low word first as {1,
        // 2}.
        v.ulVal = 131073;
        RegisterRange range = tag.writeRegisterRange(v);
        QCOMPARE(range.start, quint16(20));
        QCOMPARE(range.count, quint16(2));
        QCOMPARE(range.kind, quint8(0));
        QCOMPARE(registersOf(range), (QList<quint16>{1, 2}));
        QVERIFY(range.tags.contains(&tag));

        Tag flag(QStringLiteral("F"), nullptr);
        flag.setTypeName(QStringLiteral("bool32"));
        flag.setReadonly(true);
        VARIANT on = boolean(VARIANT_TRUE);
        // The top bits set here must not reach the registers: true is written as 0xFFFF in the low
        // register and 0 in the high one.
        on.ullVal |= 0xABCD000000000000ull; // whatever lies past the boolean is not sent
        range = flag.writeRegisterRange(on);
        // The readonly flag gives this range kind 1, as for reads.
        QCOMPARE(range.kind, quint8(1));
        QCOMPARE(registersOf(range), (QList<quint16>{0xFFFF, 0}));

        Tag coil(QStringLiteral("C"), nullptr);
        coil.setTypeName(QStringLiteral("bit"));
        coil.setAddress(5);
        // 0x100 has a zero low byte yet writes 1: the coil gets 1 for any nonzero value and 0 for
        // zero.
        DiscreteRange bit = coil.writeDiscreteRange(i2(0x100));
        QCOMPARE(bit.start, quint16(5));
        QCOMPARE(bit.count, quint16(1));
        QCOMPARE(quint8(bit.data.at(0)), quint8(1));
        bit = coil.writeDiscreteRange(i2(0));
        QCOMPARE(quint8(bit.data.at(0)), quint8(0));
    }

    void countedTagsShiftIdsAndAddresses()
    {
        Tag bit(QStringLiteral("B"), nullptr);
        bit.setTypeName(QStringLiteral("bit"));
        bit.setAddress(10);
        bit.setId(100);
        bit.setIecAddresses({1000, 2000});
        // Index 3 moves each number by 3 for a bit tag: address 13, id 103 and IEC addresses 1003
        // and 2003. The name gets the suffix 4.
        bit.setIndex(3, 1);
        QCOMPARE(bit.name(), QStringLiteral("B4"));
        QCOMPARE(bit.address(), quint16(13));
        QCOMPARE(bit.id(), 103);
        QCOMPARE(bit.iecAddresses(), (QList<int>{1003, 2003}));

        Tag wide(QStringLiteral("W"), nullptr);
        wide.setTypeName(QStringLiteral("float64"));
        wide.setAddress(65530);
        wide.setId(std::numeric_limits<int>::max());
        wide.setIndex(2, 0);
        // A float64 takes 4 registers, so index 2 moves the address by 8: 65530 + 8 wraps past
        // 65535 to 2. The id wraps the same way, from the int maximum plus 2 to the minimum plus
        // 1.
        QCOMPARE(wide.address(), quint16(65530 + 8 - 65536));
        QCOMPARE(wide.id(), std::numeric_limits<int>::min() + 1);
    }

    void cloneCopiesTheRecord()
    {
        Node folder;
        Tag *tag = addTag(&folder, QStringLiteral("T"), QStringLiteral("int16"), 4, true);
        tag->setValue(i2(-7), 64, FILETIME{5, 6});
        tag->setTagId(42);
        tag->setHistory(true);
        tag->setRange(-1, 1);
        tag->setIecAddresses({9});
        tag->setUpdateRate(250);
        tag->setActive(true);
        // The copy keeps the parent, value, quality, tag id, stamp, readonly flag, history, range
        // and IEC addresses. Its update rate comes back as 1000, not 250, and it is not active.
        Tag *copy = static_cast<Tag *>(tag->clone(nullptr));
        QCOMPARE(copy->parentNode(), &folder);
        QCOMPARE(copy->value().iVal, qint16(-7));
        QCOMPARE(copy->quality(), quint16(64));
        QCOMPARE(copy->tagId(), loTagId(42));
        QCOMPARE(copy->timeStamp().dwHighDateTime, DWORD(6));
        QVERIFY(copy->isReadonly());
        QVERIFY(copy->hasHistory());
        QCOMPARE(copy->maximum(), 1.0);
        QCOMPARE(copy->iecAddresses(), QList<int>{9});
        QCOMPARE(copy->updateRate(), 1000);
        QVERIFY(!copy->isActive());
        delete copy;
    }

    void qualityChanges()
    {
        Tag tag(QStringLiteral("T"), nullptr);
        tag.setTypeName(QStringLiteral("uint16"));
        // replaceQuality(0, 8) sets 0 only while the quality is 8. From 32 it returns false; after
        // setQuality(8) it returns true and the quality is 0.
        QVERIFY(!tag.replaceQuality(0, 8));
        tag.setQuality(8);
        QVERIFY(tag.replaceQuality(0, 8));
        QCOMPARE(tag.quality(), quint16(0));
        tag.setQualityKeepStamp(192);
        QCOMPARE(tag.quality(), quint16(192));
        CmdTag command(0, QStringLiteral("c"), nullptr);
        // A command tag ignores both quality setters and stays at 192.
        command.setQuality(8);
        command.setQualityKeepStamp(8);
        QCOMPARE(command.quality(), quint16(192));
    }

    void writesReachTheRunningDevice()
    {
        TestEnvironment env;
        RecordingDevice device;
        Tag *tag = addTag(&device, QStringLiteral("T"), QStringLiteral("int16"));
        Tag *readonly = addTag(&device, QStringLiteral("R"), QStringLiteral("int16"), 0, true);
        CmdTag *command = new CmdTag(CmdTag::ReadByAddress, QStringLiteral("read-by-address"), &device);
        device.appendChild(command);
        QSignalSpy signal(readonly, &Tag::writeSignal);
        // A write to a readonly tag returns 1 and emits no writeSignal.
        QCOMPARE(readonly->write(r8(1.0)), 1);
        QCOMPARE(signal.count(), 0);

        // A stopped device drops writes.
        QCOMPARE(tag->write(r8(3.9)), 0);
        QCoreApplication::processEvents();
        QVERIFY(!device.isRunning());

        device.start();
        QVERIFY(device.isRunning());
        FakeInterface *recorder = device.fakeInterface();
        QVERIFY(recorder->writes.isEmpty());
        // 3.9 is converted to the tag's int16 before it is sent, so the recorder sees VT_I2
        // holding 3.
        QCOMPARE(tag->write(r8(3.9)), 0);
        QTest::ignoreMessage(QtWarningMsg, "Tag Rec/T: write refused: value nan is not a finite number");
        // A NaN is refused inside write itself: the call returns WriteBadType and nothing goes to
        // the interface.
        QCOMPARE(tag->write(r8(std::nan(""))), int(Tag::WriteBadType)); // refused at the call, not sent
        VARIANT five = variant(VT_UI4);
        five.ulVal = 5;
        QCOMPARE(command->write(five), 0);
        // Writes and commands reach the interface later, so the checks poll with QTRY_COMPARE.
        QTRY_COMPARE(recorder->writes.size(), 1);
        QCOMPARE(recorder->writes.first().vt, VARTYPE(VT_I2));
        QCOMPARE(recorder->writes.first().iVal, qint16(3));
        QTRY_COMPARE(recorder->commands.size(), 1);
        // The command tag's write is recorded as a command pair whose first member is 17, and
        // whose value is the 5 written.
        QCOMPARE(recorder->commands.first().first, 17);
        QCOMPARE(recorder->commands.first().second->ulVal, 5u);
        device.stopNow();
        QVERIFY(!device.isRunning());
    }

    void commandTagStaysInactive()
    {
        CmdTag command(0, QStringLiteral("update-all-groups"), nullptr);
        command.setActive(true);
        // setActive(true) has no effect on a command tag, which keeps value 0 and quality 192.
        QVERIFY(!command.isActive());
        QCOMPARE(command.quality(), quint16(192));
        QCOMPARE(command.value().ulVal, 0u);
    }

    void commandTagPublishesOnItsOwnThread()
    {
        // Subscriptions arrive on the toolkit's threads; the tag's device is reached on its own.
        struct Sink : TagSink
        {
            // The sink accepts no tags and only records which thread each update ran on. The mutex
            // guards the list, since update and published may run on different threads.
            bool addTag(const QString &, Tag *, loTagId *, VARIANT *, bool) override { return false; }
            void update(const QList<Tag *> &) override
            {
                std::lock_guard<std::mutex> lock(mutex);
                threads << QThread::currentThread();
            }
            QList<QThread *> published()
            {
                std::lock_guard<std::mutex> lock(mutex);
                return threads;
            }
            std::mutex mutex;
            QList<QThread *> threads;
        } sink;
        TagSink *previous = TagSink::instance();
        // The test sink replaces the global one for this test, and the previous sink is put back
        // at the end.
        TagSink::setInstance(&sink);
        std::unique_ptr<UserDevice> device(makeDevice(QStringLiteral("Dev")));
        auto *command = new CmdTag(0, QStringLiteral("update-all-groups"), device.get());
        command->setEnabled(true);
        device->appendChild(command);
        // A client thread asks the command tag to become active, and the tag itself stays
        // inactive.
        std::thread client([command] { command->setActive(true); });
        client.join();
        QVERIFY(!command->isActive());
        // The update arrives through the event loop, so the test waits for it, and it runs on the
        // test's own thread, not the client's.
        QTRY_COMPARE(sink.published().size(), 1);
        QCOMPARE(sink.published().first(), QThread::currentThread());
        // Called from the test's thread, the second update is recorded at once, without waiting.
        command->setActive(false);
        QCOMPARE(sink.published().size(), 2);
        TagSink::setInstance(previous);
    }

    void toolTip()
    {
        Tag tag(QStringLiteral("T"), nullptr);
        tag.setTypeName(QStringLiteral("float32"));
        tag.setAddress(300);
        tag.setIecAddresses({16, 17});
        tag.setRange(0, 250);
        // The tip is a table of bold labels and values. Addresses are shown in decimal with four
        // hex digits, the IEC addresses one per line, and the table is left unclosed. A command
        // tag's tip is just "Command".
        const QString tip = tag.toolTip();
        QVERIFY(tip.startsWith(QStringLiteral("<table><tr><td colspan=2 width=150><b>Type</b></td><td>&nbsp;</td><td>float32</td></tr>")));
        QVERIFY(tip.contains(QStringLiteral("<b>Modbus address</b></td><td>&nbsp;</td><td>300(0x012c)</td>")));
        QVERIFY(tip.contains(QStringLiteral("<td>16(0x0010)\n17(0x0011)</td>")));
        QVERIFY(tip.contains(QStringLiteral("<b>Readonly</b></td><td>&nbsp;</td><td>false</td>")));
        QVERIFY(tip.contains(QStringLiteral("<b>Minimun</b></td><td>&nbsp;</td><td>0</td>")));
        QVERIFY(tip.contains(QStringLiteral("<b>Maximum</b></td><td>&nbsp;</td><td>250</td>")));
        QVERIFY(!tip.contains(QStringLiteral("</table>")));
        CmdTag command(0, QStringLiteral("c"), nullptr);
        QCOMPARE(command.toolTip(), QStringLiteral("Command"));
    }

    void iecWriteAddress()
    {
        UserDevice *device = makeDevice(QStringLiteral("Dev"));
        Tag *tag = addTag(device, QStringLiteral("T"), QStringLiteral("bit"));
        // A tag without IEC addresses has no write address, -1.
        QCOMPARE(tag->iecWriteAddress(), -1);
        tag->setIecAddresses({10, 20});
        // The write address is the first IEC address plus 32768 when the device sets no offset.
        QCOMPARE(tag->iecWriteAddress(), 10 + 32768);
        // The offset comes from the device's "write-address-offset" setting, where "0x100" is read
        // as hex 256.
        device->setIecSettingsObject(QJsonObject{{QStringLiteral("write-address-offset"), QStringLiteral("0x100")}});
        QCOMPARE(tag->iecWriteAddress(), 10 + 256);
        delete device;
    }
};

// The tests run without a GUI, under a core application whose event loop delivers the queued
// writes and updates the tests wait for.
QTEST_GUILESS_MAIN(TestTag)
#include "tst_tag.moc"
