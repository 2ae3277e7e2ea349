#pragma once

// When a Modbus device reads its ranges, and what each read counts from. The device gathers a
// cycle by asking its tags which are due, or takes it from its plan (below); this type keeps the
// times of both. It reads no clock: every moment is an argument, in microseconds of the clock of
// the poll loop (DeviceInterface::clock).
//
// The rules:
//
// 1. A range's read is the moment its last request left: the request of its last chunk, in its
//    last attempt (a repetition after a lost or unusable reply may reach the slave as much as the
//    first did). It ends with the reply that completes the range, whatever the reply holds
//    (values, an exception, an unusable answer), or unanswered, when the range is given up after
//    its last attempt, the connection goes or the device stops; either way it counts, since the
//    slave may have received it. A range whose request never left has not been read. When the
//    reply comes does not matter: the update rate is kept between the requests, as the slave
//    receives them.
//
// 2. Every tag of the range counts its next read from that moment, by how it came into the cycle:
//    - due by its own update rate, pulled in with its tag group, in a cycle taken from the plan,
//      or read outside any cycle: from the moment itself;
//    - any other read of a tag read before (the read-back after a write, the first after the
//      connection was lost): its schedule stays where it was. When its cycle was gathered before
//      the tag's due point (what its last read counted from, plus a rate), it counts from what its
//      last read counted from: the last point of its grid at or before the gathering, or a point
//      still ahead when a first read counted from there. So its next read is the one that was due
//      anyway, together with the tags it was read with, rather than a whole rate later; when that
//      point passed while the re-read waited behind other ranges of its cycle, the tag is due
//      again at once and read with the rest of its range, which is due too. When its cycle was
//      gathered at or after its due point, the read is the one that was due, late, read together
//      with the tags of its range that came due with it, and counts as they do: from the moment
//      itself;
//    - a first read: from the first point at or after the moment of the device's grid (the first
//      read of the device's latest cycle on schedule, at first a point the device was given to
//      spread the devices over the period), moved on by as much as its read came after the first
//      read of its own cycle, so that its next read joins the reads that come anyway and the
//      ranges of a first cycle keep their spacing.
//    The next read is due one update rate later. So a read that the rate asks for comes no sooner
//    than one rate after the tag's last read other than the re-reads of the second case, whatever
//    was re-read in between; a re-read comes when it is asked for, and the read after it may
//    follow it sooner than a rate. Each range has its own time: the ranges of a cycle, read one
//    per poll step, are not held back to the last of them.
//
// 3. The device's next cycle is due when its first tag is due, or, when others come due within
//    togetherUs after that, when the last of those is: tags a moment apart (ranges read a moment
//    apart, rates that meet) are read in one cycle, not in two.
//
// 4. The plan holds the ranges of the latest cycle gathered from the tags and, of the plan before
//    it, every range none of whose tags that cycle took and whose tags still come due at one time;
//    each range with the time its tags are next due, and the earliest due time of the active tags
//    in none of them. While no schedule changes (the device's schedule epoch stays), every range
//    of the plan has been read and its tags are due at one time, and no tag outside the plan is
//    due, a cycle is taken from the plan without asking the tags: the range that has been due the
//    longest, with those due within togetherUs after it. One range is read per poll step anyway;
//    taken one by one, the ranges are read in the order they came due, so that when they do not
//    all fit in the update rate each still gets its turn, rather than the ones at the lowest
//    addresses coming first in every cycle. A plan that holds a tag group is taken only whole
//    (all its ranges due), since a group is read whole whenever one of its tags is due. Anything
//    else asks the tags.

#include "model/pollranges.h"

#include <QtGlobal>

#include <limits>
#include <vector>

class ReadSchedule
{
public:
    // A due time that never comes (nothing active), and one that has always come (read at once);
    // the values of Node::noReadDue and Node::readDueNow.
    static constexpr qint64 never = std::numeric_limits<qint64>::max();
    static constexpr qint64 dueNow = std::numeric_limits<qint64>::min();
    // A range of the plan whose tags are not (yet) due at one time.
    static constexpr qint64 unsettled = dueNow + 1;
    // Tags due this close after the first one are read in the same cycle (rule 3).
    static constexpr qint64 togetherUs = 1000;

    // The range lists of a cycle (PollRanges).
    enum List { Holding, Input, Coils, Discrete };
    static List listOf(const RegisterRange &range) { return range.kind ? Input : Holding; }
    static List listOf(const DiscreteRange &range) { return range.kind ? Discrete : Coils; }

    // How a tag came into the cycle that read it (rule 2).
    enum Reason : quint8 {
        Outside,     // not gathered: read outside a cycle, or its cycle came from the plan
        OnSchedule,  // its update rate had passed
        WithGroup,   // pulled in with its tag group
        OffSchedule, // a first read, a re-read request, a read after its read timer was dropped
    };

    // One range's read, as the tags of the range count it when it ends.
    struct End
    {
        qint64 at = 0;         // the moment of the read (rule 1)
        qint64 cycleStart = 0; // the moment of the first read of its cycle
        qint64 grid = 0;       // the device's grid
        bool fromPlan = false; // the cycle was taken from the plan
        qint64 gathered = -1;  // when its cycle was gathered; -1: at the moment of the read
    };

    // What a tag's read counts from (rule 2). previous is what its last read counted from, -1
    // for none; rateUs its update rate.
    static qint64 countFrom(Reason reason, qint64 previous, qint64 rateUs, const End &end)
    {
        if (end.fromPlan || reason != OffSchedule || rateUs <= 0)
            return end.at;
        if (previous >= 0) {
            const qint64 asked = end.gathered >= 0 ? end.gathered : end.at;
            return asked >= previous + rateUs ? end.at : previous;
        }
        return end.at + (gridPoint(end.grid, rateUs, end.cycleStart) - end.cycleStart);
    }
    // The first of grid + k * rateUs (k any whole number) at or after t.
    static qint64 gridPoint(qint64 grid, qint64 rateUs, qint64 t)
    {
        const qint64 span = t - grid;
        // Division truncates towards zero: the ceiling for spans below zero, one short above.
        qint64 steps = span / rateUs;
        if (span % rateUs > 0)
            ++steps;
        return grid + steps * rateUs;
    }

    // grid: the point of the device's grid before its first cycle on schedule.
    explicit ReadSchedule(qint64 grid = 0) : m_grid(grid) {}

    // ---- The plan (rule 4)

    struct Entry
    {
        List list = Holding;
        AddressRange range; // start, count and tags (no data)
        qint64 due = unsettled;
        // The range is read in the current cycle.
        bool inCycle = false;
        // Its request of the current cycle left, and its read has not ended yet.
        bool inFlight = false;
    };

    // A cycle was gathered from the tags: the new plan, made under the schedule epoch epoch, holds
    // the ranges of the cycle (marked inCycle, due unsettled) and those kept of the plan before
    // (with their due times), the earliest due time of the active tags outside them, and whether
    // it holds a tag group. onSchedule: a tag's own update rate asked for the cycle; gatheredAt:
    // when it was gathered (-1: unknown, each read then counts as gathered when it left).
    void replan(std::vector<Entry> entries, qint64 othersDue, bool grouped, unsigned epoch, bool onSchedule,
                qint64 gatheredAt = -1);
    // Drops the plan: the next cycle asks the tags.
    void forget();
    const std::vector<Entry> &entries() const { return m_entries; }
    // The plan's ranges that are due at now, added to ranges as the cycle; false (nothing added,
    // no cycle) when the plan cannot give the cycle.
    bool take(qint64 now, unsigned epoch, PollRanges &ranges);
    // When the next cycle is due by the plan (rule 3); false when the plan cannot tell.
    bool planDue(unsigned epoch, qint64 &due) const;

    // ---- The cycle

    // A request of a range of the cycle (its first or a later chunk) left at at: the plan's ranges
    // of the cycle that it covers are in flight.
    void sent(List list, const AddressRange &range, qint64 at);
    // The request in flight left again at at: repeated, or held by the medium and sent later than
    // it was written.
    void repeated(qint64 at);
    // The read in flight ended, now, with its reply or unanswered: what its tags count (rule 1).
    End ended(qint64 now);
    // The tags of the plan's ranges that range covers are next due at due (unsettled when they
    // differ); their reads are over.
    void settle(List list, const AddressRange &range, qint64 due);
    void settle(size_t entry, qint64 due);
    bool hasInFlight() const;

    // ---- When the tags are due, as the device last asked them (kept until the plan, a cycle or
    // a schedule changes)

    bool knownTagsDue(unsigned epoch, qint64 &due) const;
    void rememberTagsDue(unsigned epoch, qint64 due) const;

private:
    void beginCycle(bool fromPlan, bool onSchedule, qint64 gatheredAt);
    bool usable(unsigned epoch) const;
    bool covers(const Entry &entry, List list, const AddressRange &range) const;
    void changed() { m_tagsDueKnown = false; }

    std::vector<Entry> m_entries;
    qint64 m_othersDue = never;
    unsigned m_epoch = 0;
    bool m_planned = false;
    bool m_grouped = false;

    qint64 m_grid = 0;
    qint64 m_cycleStart = -1;
    // When the last request of the read in flight left; -1 without one.
    qint64 m_sentAt = -1;
    qint64 m_cycleGathered = -1;
    bool m_cycleFromPlan = false;
    bool m_cycleOnSchedule = false;

    mutable qint64 m_tagsDue = 0;
    mutable unsigned m_tagsDueEpoch = 0;
    mutable bool m_tagsDueKnown = false;
};
