#include "model/readschedule.h"

#include <algorithm>

void ReadSchedule::replan(std::vector<Entry> entries, qint64 othersDue, bool grouped, unsigned epoch,
                          bool onSchedule, qint64 gatheredAt)
{
    m_entries = std::move(entries);
    // In address order, so ranges of the plan that are taken together and touch are merged as
    // the tags' ranges of a gathering would be (a range is only merged into one before it).
    std::stable_sort(m_entries.begin(), m_entries.end(), [](const Entry &a, const Entry &b) {
        return a.list != b.list ? a.list < b.list : a.range.start < b.range.start;
    });
    m_othersDue = othersDue;
    m_grouped = grouped;
    m_epoch = epoch;
    m_planned = true;
    beginCycle(false, onSchedule, gatheredAt);
}

void ReadSchedule::forget()
{
    m_entries.clear();
    m_othersDue = never;
    m_planned = false;
    m_grouped = false;
    changed();
}

bool ReadSchedule::usable(unsigned epoch) const
{
    if (!m_planned || epoch != m_epoch || m_entries.empty())
        return false;
    for (const Entry &e : m_entries) {
        if (e.due == unsettled || e.inFlight)
            return false;
    }
    return true;
}

bool ReadSchedule::take(qint64 now, unsigned epoch, PollRanges &ranges)
{
    if (!usable(epoch) || m_othersDue <= now)
        return false;
    qint64 first = never;
    bool all = true;
    for (const Entry &e : m_entries) {
        if (e.due == never)
            continue;
        first = std::min(first, e.due);
        all = all && e.due <= now;
    }
    if (first == never || first > now || (m_grouped && !all))
        return false;
    for (Entry &e : m_entries) {
        // The range due longest and those due with it; a grouped plan whole, ranges of inactive
        // group members included.
        e.inCycle = m_grouped || (e.due != never && e.due <= now && e.due <= first + togetherUs);
        if (!e.inCycle)
            continue;
        switch (e.list) {
        case Holding:
        case Input: {
            RegisterRange r;
            static_cast<AddressRange &>(r) = e.range;
            ranges.addRegisterRange(r);
            break;
        }
        case Coils:
        case Discrete: {
            DiscreteRange r;
            static_cast<AddressRange &>(r) = e.range;
            ranges.addDiscreteRange(r);
            break;
        }
        }
    }
    beginCycle(true, true, now);
    return true;
}

bool ReadSchedule::planDue(unsigned epoch, qint64 &due) const
{
    if (!usable(epoch))
        return false;
    qint64 first = never;
    for (const Entry &e : m_entries)
        first = std::min(first, e.due);
    if (first == never)
        return false;
    qint64 last = first;
    for (const Entry &e : m_entries) {
        if (e.due == never)
            continue;
        if (e.due <= first + togetherUs)
            last = std::max(last, e.due);
        else if (m_grouped)
            return false;
    }
    // Tags outside the plan due with the first: the tags are asked.
    if (m_othersDue <= first + togetherUs)
        return false;
    due = last;
    return true;
}

void ReadSchedule::beginCycle(bool fromPlan, bool onSchedule, qint64 gatheredAt)
{
    m_cycleGathered = gatheredAt;
    m_cycleFromPlan = fromPlan;
    m_cycleOnSchedule = onSchedule;
    m_cycleStart = -1;
    m_sentAt = -1;
    // A read that was neither answered nor given up belonged to a cycle that is gone.
    for (Entry &e : m_entries)
        e.inFlight = false;
    changed();
}

bool ReadSchedule::covers(const Entry &entry, List list, const AddressRange &range) const
{
    // Only the ranges of the cycle: a range kept from an earlier plan may lie on the same
    // addresses with other tags.
    return entry.inCycle && entry.list == list && entry.range.start >= range.start
           && entry.range.end() <= range.end();
}

void ReadSchedule::sent(List list, const AddressRange &range, qint64 at)
{
    for (Entry &e : m_entries) {
        if (covers(e, list, range))
            e.inFlight = true;
    }
    m_sentAt = at;
    if (m_cycleStart < 0) {
        m_cycleStart = at;
        // Where the device's reads on schedule go: reads off it join them there.
        if (m_cycleOnSchedule)
            m_grid = at;
    }
}

void ReadSchedule::repeated(qint64 at)
{
    if (m_sentAt >= 0)
        m_sentAt = at;
}

ReadSchedule::End ReadSchedule::ended(qint64 now)
{
    // A read whose request was not reported (a range handed over outside a cycle) is one of now.
    const qint64 at = m_sentAt >= 0 ? m_sentAt : now;
    m_sentAt = -1;
    if (m_cycleStart < 0) {
        m_cycleStart = at;
        if (m_cycleOnSchedule)
            m_grid = at;
    }
    return End{at, m_cycleStart, m_grid, m_cycleFromPlan, m_cycleGathered};
}

void ReadSchedule::settle(List list, const AddressRange &range, qint64 due)
{
    for (Entry &e : m_entries) {
        if (covers(e, list, range)) {
            e.due = due;
            e.inFlight = false;
        }
    }
    changed();
}

void ReadSchedule::settle(size_t entry, qint64 due)
{
    if (entry < m_entries.size()) {
        m_entries[entry].due = due;
        m_entries[entry].inFlight = false;
    }
    changed();
}

bool ReadSchedule::hasInFlight() const
{
    return std::any_of(m_entries.cbegin(), m_entries.cend(), [](const Entry &e) { return e.inFlight; });
}

bool ReadSchedule::knownTagsDue(unsigned epoch, qint64 &due) const
{
    if (!m_tagsDueKnown || epoch != m_tagsDueEpoch)
        return false;
    due = m_tagsDue;
    return true;
}

void ReadSchedule::rememberTagsDue(unsigned epoch, qint64 due) const
{
    m_tagsDue = due;
    m_tagsDueEpoch = epoch;
    m_tagsDueKnown = true;
}
