#pragma once

// The address ranges of one Modbus poll cycle. Every due tag contributes its range; ranges of one
// table that overlap or touch are merged as they are inserted, so a cycle needs few requests. A
// range then collects the answers of its requests and hands its data to the tags it serves.
//
// Ranges never run past the last Modbus address 65535: a range is clamped there when it is
// created or inserted, and every append is bounded by the range's data.

#include <QByteArray>
#include <QSet>
#include <QVector>

#include <initializer_list>
#include <list>

class Tag;

// The tags a range serves, each once. A plain array rather than a hash set: every poll cycle
// builds it afresh for each of its tags, and a hash node per tag cost more than the rest of the
// gathering. The gathering adds a tag once per cycle (the tag keeps that flag), so it appends
// without a search; every other addition checks for the tag first.
class RangeTags
{
public:
    RangeTags() = default;
    RangeTags(std::initializer_list<Tag *> tags);

    void insert(Tag *tag);
    // For a tag known not to be in the set yet.
    void append(Tag *tag) { m_tags.append(tag); }
    void unite(const RangeTags &other);
    bool contains(Tag *tag) const { return m_tags.contains(tag); }
    int size() const { return m_tags.size(); }
    bool isEmpty() const { return m_tags.isEmpty(); }
    void clear() { m_tags.clear(); }
    QSet<Tag *> toSet() const { return QSet<Tag *>(m_tags.cbegin(), m_tags.cend()); }
    Tag *const *data() const { return m_tags.constData(); }

    QVector<Tag *>::const_iterator begin() const { return m_tags.cbegin(); }
    QVector<Tag *>::const_iterator end() const { return m_tags.cend(); }

private:
    QVector<Tag *> m_tags;
};

class AddressRange
{
public:
    enum Status { Failed = 0, Partial = 1, Complete = 2, Reset = 3 };

    // start = next = start, count (clamped so the range ends at 65535 at the latest), status 0.
    void init(quint16 start, quint16 count);

    // Grows this range to cover both: status 0, data emptied, the other's tags added.
    void unite(const AddressRange &other);
    // Same kind, and the two overlap or one ends right before the other begins.
    bool overlapsOrAdjacent(const AddressRange &other) const;
    // Same kind, and every address of other lies in this range.
    bool contains(const AddressRange &other) const;

    // One past the last address, at most 65536.
    int end() const;
    // Addresses still to be read (next up to the end).
    int remaining() const;
    bool isComplete() const { return remaining() == 0; }

    QByteArray data;   // received values: bit-packed bits, or one host-order register per address
    RangeTags tags;    // the tags whose values lie in this range (not owned)
    quint16 start = 0;
    quint16 next = 0;  // next address still to be read
    quint16 count = 0; // number of bits or registers
    int status = Failed;
    quint8 kind = 0;   // 0 coils / holding registers, 1 discrete inputs / input registers

protected:
    // Advances next by n addresses without passing the end; true when the range is complete.
    bool advance(quint16 n);
    // Start and count of the union of both ranges (clamped to the address space).
    static void united(const AddressRange &a, const AddressRange &b, quint16 &start, quint16 &count);
    // The count clamped so that start + count does not pass 65536.
    static quint16 clampedCount(quint16 start, quint16 count);
    friend AddressRange operator|(const AddressRange &a, const AddressRange &b);
    template <class Range> friend class RangeList;
};

// A new range: kind of a, covering both, status 0, empty data, the tags of both.
AddressRange operator|(const AddressRange &a, const AddressRange &b);

// A range of bits: coils (kind 0) or discrete inputs (kind 1). Address start + i is bit i % 8,
// least significant first, of byte i / 8 of the data.
class DiscreteRange : public AddressRange
{
public:
    // Bytes the data of count bits takes.
    int dataSize() const { return (count + 7) / 8; }

    // Appends bitCount bits, packed as Modbus sends them, at next. true when the range is complete.
    // The copy is bounded by the data; an offset that is not a multiple of 8 copies nothing.
    bool appendData(const char *bytes, quint16 bitCount);
    // The one bit of a coil write: bit 0 of byte 0.
    void setValue(bool on);
    // The data byte that holds address and, in bit, its bit number; null when the address is not
    // in the range or its data has not arrived.
    const quint8 *bitAt(quint16 address, quint8 &bit) const;
    quint8 *bitAt(quint16 address, quint8 &bit);
};

// A range of 16-bit registers: holding registers (kind 0) or input registers (kind 1).
class RegisterRange : public AddressRange
{
public:
    int dataSize() const { return 2 * count; }

    // Appends registerCount host-order registers at next. true when the range is complete. The
    // copy is bounded by the data.
    bool appendData(const char *registers, quint16 registerCount);
    // The register of address; null when the address is not in the range or its data has not
    // arrived.
    const quint16 *registerAt(quint16 address) const;
    quint16 *registerAt(quint16 address);
};

DiscreteRange operator|(const DiscreteRange &a, const DiscreteRange &b);
RegisterRange operator|(const RegisterRange &a, const RegisterRange &b);

// Ranges of one table, sorted by start. The list owns its ranges.
template <class Range>
class RangeList
{
public:
    using iterator = typename std::list<Range>::iterator;
    using const_iterator = typename std::list<Range>::const_iterator;

    // Merges r into the range before it that it overlaps or adjoins (which then absorbs the
    // following ranges it reaches), or inserts a copy in start order. A range that starts at or
    // before an element's start is inserted before it and never merged into it. Empty ranges
    // serve no address and are not inserted.
    void insert(const Range &r);
    // The common case of tags gathered in address order: a one-tag range that begins inside or
    // right after the last range, and that no earlier range reaches, extends the last range in
    // place without a range of its own (what the full insert would do). False when the range
    // needs the full insert.
    bool extendLast(quint16 start, quint16 count, quint8 kind, Tag *tag);
    // Every range: data emptied, status 3, next = start.
    void reset();

    bool isEmpty() const { return ranges.empty(); }
    int size() const { return int(ranges.size()); }
    // The start and count of a listed range must not be changed through these: the insert relies
    // on the highest end listed.
    Range &first() { return ranges.front(); }
    const Range &first() const { return ranges.front(); }
    void removeFirst()
    {
        ranges.pop_front();
        forgetEndsWhenEmpty();
    }
    iterator erase(iterator it)
    {
        it = ranges.erase(it);
        forgetEndsWhenEmpty();
        return it;
    }
    void clear()
    {
        ranges.clear();
        forgetEndsWhenEmpty();
    }

    iterator begin() { return ranges.begin(); }
    iterator end() { return ranges.end(); }
    const_iterator begin() const { return ranges.begin(); }
    const_iterator end() const { return ranges.end(); }

private:
    void forgetEndsWhenEmpty()
    {
        if (ranges.empty())
            maxEnd = endBeforeLast = -1;
    }

    std::list<Range> ranges;
    // The highest end of the ranges inserted since the list was last empty (stale-high after
    // removals, which only costs the shortcuts).
    int maxEnd = -1;
    // The highest end of the ranges before the last one, stale-high in the same way: a range
    // that starts past it touches none of them, so the full insert would merge it into the last.
    int endBeforeLast = -1;
};

class DiscreteRangeList : public RangeList<DiscreteRange>
{
};

class RegisterRangeList : public RangeList<RegisterRange>
{
};

// The ranges of one poll cycle of a Modbus device.
class PollRanges
{
public:
    // Kind 1 into discrete, kind 0 into coils.
    void addDiscreteRange(const DiscreteRange &range);
    // Kind 1 into input, kind 0 into holding.
    void addRegisterRange(const RegisterRange &range);
    // The range of one tag, as addDiscreteRange / addRegisterRange of a one-tag range. The tag
    // must not be in the lists yet (the gathering adds each tag once per cycle).
    void addDiscreteTag(Tag *tag, quint16 address, quint8 kind);
    void addRegisterTag(Tag *tag, quint16 start, quint16 count, quint8 kind);

    // No range left in any list.
    bool isEmpty() const;
    // Ranges in all four lists.
    int rangeCount() const { return holding.size() + input.size() + coils.size() + discrete.size(); }
    // Drops every range and the gathered groups.
    void clear();

    RegisterRangeList holding;
    RegisterRangeList input;
    DiscreteRangeList coils;
    DiscreteRangeList discrete;
    QSet<int> groups; // tag groups already gathered in this cycle
    // Time (µs, the poll loop's clock) of the cycle's gathering, so all tags gathered together
    // are asked at one moment (-1: outside a device's cycle, the tags take the steady clock).
    qint64 gatheredAt = -1;
    // A tag's own update rate (not only a first read, a read-back or a group) asked for the cycle.
    bool onSchedule = false;
};

extern template class RangeList<DiscreteRange>;
extern template class RangeList<RegisterRange>;
