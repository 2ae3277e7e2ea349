// The read schedule of a Modbus device on its own: the moments requests leave and replies come,
// and the due times and cycles they give.

#include "model/readschedule.h"
#include "testcase.h"

#include <QRegularExpression>
#include <QtTest>

#include <cmath>

namespace {

qint64 us(double ms)
{
    return qint64(std::llround(ms * 1000.0));
}

QString msText(qint64 t)
{
    if (t == ReadSchedule::unsettled)
        return QStringLiteral("?");
    if (t == ReadSchedule::never)
        return QStringLiteral("never");
    if (t == ReadSchedule::dueNow)
        return QStringLiteral("now");
    return QString::number(double(t) / 1000.0, 'f', 3).remove(QRegularExpression(QStringLiteral("\\.?0+$")));
}

RegisterRange holding(int start)
{
    RegisterRange r;
    r.init(quint16(start), 1);
    return r;
}

// A device with ranges of holding registers at 0, 100, 200, ..., one tag of the given update rate
// in each, driven through its schedule by events as the device and its Modbus interface drive it.
// Times are milliseconds on the poll clock, fractions allowed:
//   walk@T   a cycle gathered from the tags at T: every range, each tag's first read or a read due
//            by its rate
//   take@T   a cycle taken from the plan at T; the ranges it gives are noted ("-" for none)
//   sK@T     the request of range K left at T (a first or a later chunk)
//   x@T      the request in flight was repeated at T
//   bK@T     a cycle gathered at T for the read-back of range K after a write: its tag alone, the
//            plan keeps the other ranges
//   rK@T     the reply for range K came at T: its tag counts the read, the range takes its due time
//   d@T      the cycle was dropped at T: the range in flight is given up
class ScheduleRig
{
public:
    ScheduleRig(int ranges, qint64 rateMs, qint64 gridMs) : schedule(us(double(gridMs))), rateUs(us(double(rateMs)))
    {
        for (int k = 0; k < ranges; ++k)
            tags.push_back(TagState{holding(100 * k)});
    }

    void run(const QString &events)
    {
        for (const QString &event : events.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const int at = event.indexOf(QLatin1Char('@'));
            QVERIFY2(at > 0, qPrintable(event));
            const QString what = event.left(at);
            const qint64 t = us(event.mid(at + 1).toDouble());
            if (what == QLatin1String("walk")) {
                walk(t);
            } else if (what == QLatin1String("take")) {
                PollRanges ranges;
                if (schedule.take(t, 0, ranges)) {
                    QStringList indexes;
                    for (const RegisterRange &r : ranges.holding)
                        indexes << QString::number(r.start / 100);
                    taken << indexes.join(QLatin1Char(' '));
                    // A cycle of the plan counts as one on schedule.
                    for (TagState &tag : tags)
                        tag.reason = ReadSchedule::Outside;
                } else {
                    taken << QStringLiteral("-");
                }
            } else if (what.startsWith(QLatin1Char('b'))) {
                readBack(size_t(what.mid(1).toInt()), t);
            } else if (what.startsWith(QLatin1Char('s'))) {
                schedule.sent(ReadSchedule::Holding, tags.at(size_t(what.mid(1).toInt())).range, t);
            } else if (what == QLatin1String("x")) {
                schedule.repeated(t);
            } else if (what.startsWith(QLatin1Char('r'))) {
                TagState &tag = tags.at(size_t(what.mid(1).toInt()));
                const ReadSchedule::End end = schedule.ended(t);
                schedule.settle(ReadSchedule::Holding, tag.range, count(tag, end));
            } else if (what == QLatin1String("d")) {
                if (!schedule.hasInFlight())
                    continue;
                const ReadSchedule::End end = schedule.ended(t);
                for (size_t i = 0; i < schedule.entries().size(); ++i) {
                    if (schedule.entries()[i].inFlight)
                        schedule.settle(i, count(tags.at(i), end));
                }
            } else {
                QFAIL(qPrintable(QStringLiteral("unknown event %1").arg(event)));
            }
        }
    }

    // The due time of each range's tag as the plan holds it.
    QString dues() const
    {
        QStringList out;
        for (const ReadSchedule::Entry &e : schedule.entries())
            out << msText(e.due);
        return out.join(QLatin1Char(' '));
    }

    ReadSchedule schedule;
    QStringList taken;

private:
    struct TagState
    {
        RegisterRange range;
        qint64 counted = -1;
        ReadSchedule::Reason reason = ReadSchedule::Outside;
    };

    void walk(qint64 at)
    {
        std::vector<ReadSchedule::Entry> entries;
        for (TagState &tag : tags) {
            tag.reason = tag.counted < 0 ? ReadSchedule::OffSchedule : ReadSchedule::OnSchedule;
            ReadSchedule::Entry e;
            e.range = tag.range;
            e.inCycle = true;
            entries.push_back(e);
        }
        schedule.replan(std::move(entries), ReadSchedule::never, false, 0, tags.front().counted >= 0, at);
    }

    void readBack(size_t k, qint64 at)
    {
        std::vector<ReadSchedule::Entry> entries = schedule.entries();
        for (size_t i = 0; i < entries.size(); ++i)
            entries[i].inCycle = i == k;
        entries[k].due = ReadSchedule::unsettled;
        tags.at(k).reason = ReadSchedule::OffSchedule;
        schedule.replan(std::move(entries), ReadSchedule::never, false, 0, false, at);
    }

    qint64 count(TagState &tag, const ReadSchedule::End &end) const
    {
        tag.counted = ReadSchedule::countFrom(tag.reason, tag.counted, rateUs, end);
        tag.reason = ReadSchedule::Outside;
        return tag.counted + rateUs;
    }

    qint64 rateUs;
    std::vector<TagState> tags;
};

// A plan, made under the schedule epoch 7, of holding ranges at 0, 100, ... with the given due
// times ("never", "now", "?" or ms).
void plan(ReadSchedule &schedule, const QStringList &dues, qint64 othersDue, bool grouped)
{
    std::vector<ReadSchedule::Entry> entries;
    for (int k = 0; k < dues.size(); ++k) {
        ReadSchedule::Entry e;
        e.range = holding(100 * k);
        const QString &d = dues.at(k);
        e.due = d == QLatin1String("never") ? ReadSchedule::never
                : d == QLatin1String("now") ? ReadSchedule::dueNow
                : d == QLatin1String("?")   ? ReadSchedule::unsettled
                                            : us(d.toDouble());
        entries.push_back(e);
    }
    schedule.replan(std::move(entries), othersDue, grouped, 7, true);
}

} // namespace

Q_DECLARE_METATYPE(ReadSchedule::Reason)

class TestReadSchedule : public TestCase
{
    Q_OBJECT

private slots:
    // Rule 2 on its own: what one tag's read counts from (times in ms).
    void countFrom_data()
    {
        QTest::addColumn<ReadSchedule::Reason>("reason");
        QTest::addColumn<double>("previous");
        QTest::addColumn<double>("rate");
        QTest::addColumn<double>("gathered"); // -1: when the read left
        QTest::addColumn<double>("at");
        QTest::addColumn<double>("cycleStart");
        QTest::addColumn<double>("grid");
        QTest::addColumn<bool>("fromPlan");
        QTest::addColumn<double>("counted");
        const auto on = ReadSchedule::OnSchedule;
        const auto off = ReadSchedule::OffSchedule;
        QTest::newRow("due by its rate, late") << on << 10000. << 1000. << -1. << 11345. << 11345. << 300. << false
                                               << 11345.;
        QTest::newRow("pulled with its group") << ReadSchedule::WithGroup << 10300. << 1000. << -1. << 10920. << 10900.
                                               << 300. << false << 10920.;
        QTest::newRow("outside a cycle") << ReadSchedule::Outside << -1. << 1000. << -1. << 10920. << 10920. << 300.
                                         << false << 10920.;
        QTest::newRow("in a cycle of the plan") << off << 10000. << 1000. << -1. << 10800. << 10800. << 300. << true
                                                << 10800.;
        // A read-back leaves the tag's schedule where it was: its next read is the one that was
        // due, with the tags it was read with; at once when the read-back waited past it.
        QTest::newRow("read-back between its points") << off << 10000. << 1000. << 10750. << 10800. << 10800. << 300.
                                                      << false << 10000.;
        QTest::newRow("read-back before a first read's point") << off << 10300. << 1000. << 10100. << 10100. << 10100.
                                                               << 300. << false << 10300.;
        QTest::newRow("read-back that waited past its due point") << off << 10000. << 1000. << 10950. << 11050.
                                                                  << 10950. << 300. << false << 10000.;
        // Gathered once its due point had passed, the read-back is that read, late.
        QTest::newRow("read-back on its due point") << off << 10000. << 1000. << 11000. << 11000. << 11000. << 300.
                                                    << false << 11000.;
        QTest::newRow("read-back after its due point") << off << 10000. << 1000. << 11200. << 11210. << 11200. << 300.
                                                       << false << 11210.;
        QTest::newRow("read-back periods later") << off << 10000. << 1000. << -1. << 13500.5 << 13500. << 300. << false
                                                 << 13500.5;
        // A first read joins the device's grid.
        QTest::newRow("first read before the grid's point") << off << -1. << 1000. << -1. << 10000. << 10000. << 300.
                                                            << false << 10300.;
        QTest::newRow("first read after the grid's point") << off << -1. << 1000. << -1. << 10900. << 10900. << 800.
                                                           << false << 11800.;
        QTest::newRow("first read on the grid's point") << off << -1. << 1000. << -1. << 10300. << 10300. << 300.
                                                        << false << 10300.;
        QTest::newRow("grid beyond the clock") << off << -1. << 1000. << -1. << 100. << 100. << 700. << false << 700.;
        QTest::newRow("grid further than a rate") << off << -1. << 1000. << -1. << 10000. << 10000. << 1250. << false
                                                  << 10250.;
        QTest::newRow("second range of a first cycle keeps its spacing") << off << -1. << 1000. << -1. << 10050.
                                                                          << 10000. << 300. << false << 10350.;
        QTest::newRow("rate 0") << off << 10000. << 0. << -1. << 10800. << 10800. << 300. << false << 10800.;
    }

    void countFrom()
    {
        QFETCH(ReadSchedule::Reason, reason);
        QFETCH(double, previous);
        QFETCH(double, rate);
        QFETCH(double, gathered);
        QFETCH(double, at);
        QFETCH(double, cycleStart);
        QFETCH(double, grid);
        QFETCH(bool, fromPlan);
        QFETCH(double, counted);
        const ReadSchedule::End end{us(at), us(cycleStart), us(grid), fromPlan, gathered < 0 ? -1 : us(gathered)};
        const qint64 from = ReadSchedule::countFrom(reason, previous < 0 ? -1 : us(previous), us(rate), end);
        QCOMPARE(msText(from), msText(us(counted)));
        if (rate > 0) {
            // The next read is one of a later cycle, and never sooner than one rate after what
            // the last read counted from.
            QVERIFY(from + us(rate) > (gathered < 0 ? end.at : us(gathered)));
            QVERIFY(previous < 0 || from >= us(previous));
        }
    }

    // Sends, repetitions and replies of a device's ranges, and the due times they give.
    void sendsAndReplies_data()
    {
        QTest::addColumn<int>("ranges");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("grid");
        QTest::addColumn<QString>("events");
        QTest::addColumn<QString>("dues");
        QTest::addColumn<QString>("taken");
        const QString fiveRead =
            QStringLiteral("walk@0 s0@0 r0@0.3 s1@50 r1@50.2 s2@100 r2@100.1 s3@150 r3@150.4 s4@200 r4@200.2");
        // One range per poll step: no range waits for the last of its cycle.
        QTest::newRow("ranges of a cycle each count from their own request")
            << 5 << 1000 << 0 << fiveRead << "1000 1050 1100 1150 1200" << "";
        QTest::newRow("and are then taken one by one, each on its time")
            << 5 << 1000 << 0
            << fiveRead + QStringLiteral(" take@999.9 take@1000 s0@1000 r0@1000.3 take@1050 s1@1050 r1@1050.2 take@1070")
            << "2000 2050 1100 1150 1200" << "-|0|1|-";
        QTest::newRow("a range in chunks counts from its last chunk") << 1 << 1000 << 0 << "walk@0 s0@0 s0@2 r0@4"
                                                                      << "1002" << "";
        QTest::newRow("a repetition after a lost reply counts") << 1 << 1000 << 0 << "walk@0 s0@0 x@250 r0@260"
                                                                << "1250" << "";
        QTest::newRow("a late reply leaves it to its request") << 1 << 1000 << 0 << "walk@0 s0@0 r0@900" << "1000" << "";
        QTest::newRow("a request behind a burst of writes") << 1 << 1000 << 0
                                                            << "walk@0 s0@0 r0@0.1 take@1000 s0@1280 r0@1281" << "2280"
                                                            << "0";
        // A read-back after a write leaves its range's schedule: the read that was due comes,
        // whether the range was last read on schedule or from the plan, at once when the
        // read-back waited past it; only a read-back gathered after its due point is that read,
        // late, and counts from itself.
        QTest::newRow("a read-back after a read on schedule")
            << 1 << 1000 << 0 << "walk@0 s0@0 r0@0.1 walk@1000 s0@1000 r0@1000.1 b0@1300 s0@1300 r0@1300.2 take@2000"
            << "2000" << "0";
        QTest::newRow("a read-back after a read from the plan")
            << 2 << 1000 << 0
            << "walk@0 s0@0 r0@0.1 s1@50 r1@50.1 take@1000 s0@1000 r0@1000.1 take@1050 s1@1050 r1@1050.1 b0@1300 "
               "s0@1300 r0@1300.2 take@2000 s0@2000 r0@2000.1 take@2050"
            << "3000 2050" << "0|1|0|1";
        QTest::newRow("a read-back after its range's due point")
            << 1 << 1000 << 0 << "walk@0 s0@0 r0@0.1 b0@1020 s0@1020 r0@1020.1 take@2019.9 take@2020" << "2020"
            << "-|0";
        QTest::newRow("a read-back that waited past its range's due point")
            << 1 << 1000 << 0 << "walk@0 s0@0 r0@0.1 b0@990 s0@1020 r0@1020.1 take@1020.2" << "1000" << "0";
        // The range in flight counts from its last attempt; the one whose request never left
        // has not been read.
        QTest::newRow("given up after its last attempt") << 2 << 1000 << 0 << "walk@0 s0@0 x@250 d@500" << "1250 ?"
                                                          << "";
        QTest::newRow("a cycle of the plan dropped under its request")
            << 5 << 1000 << 0 << fiveRead + QStringLiteral(" take@1000 s0@1000 d@1600")
            << "2000 1050 1100 1150 1200" << "0";
        QTest::newRow("a drop with nothing in flight") << 2 << 1000 << 0 << "walk@0 s0@0 r0@1 d@60" << "1000 ?" << "";
        // Four ranges of 100 ms at one per 50 ms: each in its turn, every 200 ms, rather than the
        // lowest addresses first in every cycle.
        QTest::newRow("ranges that do not fit are taken in the order they came due")
            << 4 << 100 << 0
            << "walk@0 s0@0 r0@0.1 s1@50 r1@50.1 s2@100 r2@100.1 s3@150 r3@150.1 take@200 s0@200 r0@200.1 take@250 "
               "s1@250 r1@250.1 take@300 s2@300 r2@300.1 take@350 s3@350 r3@350.1 take@400"
            << "300 350 400 450" << "0|1|2|3|0";
        QTest::newRow("ranges due a moment apart go together") << 2 << 1000 << 0
                                                               << "walk@0 s0@0 r0@0.1 s1@0.6 r1@0.7 take@1000.6"
                                                               << "1000 1000.6" << "0 1";
        QTest::newRow("ranges due further apart do not") << 2 << 1000 << 0 << "walk@0 s0@0 r0@0.1 s1@3 r1@3.1 take@1003"
                                                         << "1000 1003" << "0";
        // A first cycle on the device's grid at 300 ms: the ranges keep their spacing.
        QTest::newRow("a first cycle joins the device's grid") << 2 << 1000 << 300 << "walk@0 s0@0 r0@0.2 s1@50 r1@50.1"
                                                               << "1300 1350" << "";
    }

    void sendsAndReplies()
    {
        QFETCH(int, ranges);
        QFETCH(int, rate);
        QFETCH(int, grid);
        QFETCH(QString, events);
        QFETCH(QString, dues);
        QFETCH(QString, taken);
        ScheduleRig rig(ranges, rate, grid);
        rig.run(events);
        QCOMPARE(rig.dues(), dues);
        QCOMPARE(rig.taken.join(QLatin1Char('|')), taken);
    }

    // When the plan says the next cycle is due, and when it leaves that to the tags.
    void planDue_data()
    {
        QTest::addColumn<QStringList>("dues");
        QTest::addColumn<double>("othersDue"); // -1: none
        QTest::addColumn<bool>("grouped");
        QTest::addColumn<bool>("epochChanged");
        QTest::addColumn<QString>("due"); // "-": the tags are asked
        QTest::newRow("the first range") << QStringList{"1050", "1000", "1100"} << -1. << false << false << "1000";
        QTest::newRow("and those a moment after it") << QStringList{"1000", "1000.6", "1100"} << -1. << false << false
                                                     << "1000.6";
        QTest::newRow("not those further on") << QStringList{"1000", "1001.5"} << -1. << false << false << "1000";
        QTest::newRow("a range to read at once") << QStringList{"1000", "now"} << -1. << false << false << "now";
        QTest::newRow("tags outside it later") << QStringList{"1000"} << 1500. << false << false << "1000";
        QTest::newRow("tags outside it due with it") << QStringList{"1000"} << 1000.5 << false << false << "-";
        QTest::newRow("a range not read yet") << QStringList{"1000", "?"} << -1. << false << false << "-";
        QTest::newRow("a schedule changed") << QStringList{"1000"} << -1. << false << true << "-";
        QTest::newRow("a group's ranges apart") << QStringList{"1000", "1050"} << -1. << true << false << "-";
        QTest::newRow("a group's ranges together") << QStringList{"1000", "1000.4", "never"} << -1. << true << false
                                                   << "1000.4";
        QTest::newRow("nothing active") << QStringList{"never"} << -1. << false << false << "-";
    }

    void planDue()
    {
        QFETCH(QStringList, dues);
        QFETCH(double, othersDue);
        QFETCH(bool, grouped);
        QFETCH(bool, epochChanged);
        QFETCH(QString, due);
        ReadSchedule schedule;
        plan(schedule, dues, othersDue < 0 ? ReadSchedule::never : us(othersDue), grouped);
        qint64 next = 0;
        const bool told = schedule.planDue(epochChanged ? 8 : 7, next);
        QCOMPARE(told ? msText(next) : QStringLiteral("-"), due);
    }

    // Which ranges the plan gives as the cycle at a moment, and when it gives none.
    void take_data()
    {
        QTest::addColumn<QStringList>("dues");
        QTest::addColumn<double>("othersDue"); // -1: none
        QTest::addColumn<bool>("grouped");
        QTest::addColumn<double>("now");
        QTest::addColumn<QString>("taken"); // range indexes, "-": the tags are asked
        QTest::newRow("the range due longest") << QStringList{"1050", "1000", "1100"} << -1. << false << 1100. << "1";
        QTest::newRow("with those due a moment after it") << QStringList{"1000.5", "1000", "1100"} << -1. << false
                                                          << 1100. << "0 1";
        QTest::newRow("not one due a moment later still") << QStringList{"1000.5", "1000"} << -1. << false << 1000.2
                                                           << "1";
        QTest::newRow("nothing due") << QStringList{"1000", "1100"} << -1. << false << 999. << "-";
        QTest::newRow("a tag outside it due") << QStringList{"1000"} << 990. << false << 1000. << "-";
        QTest::newRow("tags outside it due later") << QStringList{"1000"} << 1200. << false << 1000. << "0";
        QTest::newRow("a range not read yet") << QStringList{"1000", "?"} << -1. << false << 1000. << "-";
        QTest::newRow("a group whole") << QStringList{"1000", "1000.4", "never"} << -1. << true << 1000.4 << "0 1 2";
        QTest::newRow("a group not all due") << QStringList{"1000", "1050"} << -1. << true << 1000. << "-";
    }

    void take()
    {
        QFETCH(QStringList, dues);
        QFETCH(double, othersDue);
        QFETCH(bool, grouped);
        QFETCH(double, now);
        QFETCH(QString, taken);
        ReadSchedule schedule;
        plan(schedule, dues, othersDue < 0 ? ReadSchedule::never : us(othersDue), grouped);
        PollRanges ranges;
        QStringList indexes;
        if (schedule.take(us(now), 7, ranges)) {
            for (const RegisterRange &r : ranges.holding)
                indexes << QString::number(r.start / 100);
        } else {
            indexes << QStringLiteral("-");
            QVERIFY(ranges.isEmpty());
        }
        QCOMPARE(indexes.join(QLatin1Char(' ')), taken);
        // A schedule changed since the plan was made: the tags are asked.
        PollRanges none;
        QVERIFY(!schedule.take(us(now), 8, none));
    }

    // A plan range kept from before shares addresses with a range of the cycle, but not its
    // tags: the cycle's request does not settle it.
    void keptRangeOnTheSameAddresses()
    {
        ReadSchedule schedule;
        std::vector<ReadSchedule::Entry> entries(2);
        entries[0].range = holding(10);
        entries[0].inCycle = true;
        entries[1].range = holding(10);
        entries[1].due = us(5000);
        schedule.replan(std::move(entries), ReadSchedule::never, false, 1, false);
        schedule.sent(ReadSchedule::Holding, holding(10), us(100));
        QVERIFY(schedule.entries()[0].inFlight);
        QVERIFY(!schedule.entries()[1].inFlight);
        const ReadSchedule::End end = schedule.ended(us(101));
        QCOMPARE(end.at, us(100));
        schedule.settle(ReadSchedule::Holding, holding(10), us(1100));
        QCOMPARE(schedule.entries()[0].due, us(1100));
        QCOMPARE(schedule.entries()[1].due, us(5000));
    }

    // The device's grid moves to where its reads on schedule go, at the first read of such a
    // cycle; a cycle off schedule (a read-back alone) leaves it.
    void gridFollowsTheReadsOnSchedule()
    {
        ReadSchedule schedule(us(300));
        std::vector<ReadSchedule::Entry> entries(2);
        entries[0].range = holding(0);
        entries[0].inCycle = true;
        entries[1].range = holding(100);
        entries[1].inCycle = true;
        schedule.replan(entries, ReadSchedule::never, false, 1, false);
        schedule.sent(ReadSchedule::Holding, holding(0), us(10000));
        QCOMPARE(schedule.ended(us(10001)).grid, us(300));
        schedule.replan(entries, ReadSchedule::never, false, 1, true);
        schedule.sent(ReadSchedule::Holding, holding(0), us(11300));
        ReadSchedule::End end = schedule.ended(us(11301));
        QCOMPARE(end.grid, us(11300));
        QCOMPARE(end.cycleStart, us(11300));
        schedule.sent(ReadSchedule::Holding, holding(100), us(11350));
        end = schedule.ended(us(11351));
        QCOMPARE(end.at, us(11350));
        QCOMPARE(end.cycleStart, us(11300));
        QCOMPARE(end.grid, us(11300));
        schedule.replan(entries, ReadSchedule::never, false, 1, false);
        schedule.sent(ReadSchedule::Holding, holding(0), us(11800));
        end = schedule.ended(us(11801));
        QCOMPARE(end.grid, us(11300));
        QCOMPARE(end.cycleStart, us(11800));
    }
};

QTEST_GUILESS_MAIN(TestReadSchedule)
#include "tst_readschedule.moc"
