/*
 * Collects the addresses that tags need read into sorted lists of ranges, one each for coils,
 * discrete, holding and input, and holds the data each read brings back. PollRanges adds tags by
 * first trying to grow the last range of a list and otherwise inserting, which merges overlapping
 * or touching ranges. A read fills a range in pieces through appendData, which copies bytes at
 * next and moves next on with advance until the range is complete. bitAt and registerAt then find
 * a value inside it, and reset readies every range for a new cycle without dropping any.
 */
#include "model/pollranges.h"

#include <QtDebug>

#include <algorithm>
#include <cstring>

namespace {

// One past the highest 16-bit address; counts are clamped so that no range runs past it.
constexpr int addressSpace = 65536;

} // namespace

// ---- AddressRange

quint16 AddressRange::clampedCount(quint16 start, quint16 count)
{
    // Cuts the count so the range ends at the address space at most: start 65530 with count 10
    // gives 6, and a count of 0 stays 0.
    return quint16(std::min<int>(count, addressSpace - start));
}

void AddressRange::init(quint16 start, quint16 count)
{
    this->start = start;
    this->next = start;
    // A freshly set range counts as Failed until a read advances it.
    this->count = clampedCount(start, count);
    status = Failed;
}

int AddressRange::end() const
{
    return int(start) + clampedCount(start, count);
}

int AddressRange::remaining() const
{
    // next may have wrapped to 0 after the last address 65535; the 16-bit difference is still the
    // number of addresses read.
    const int done = quint16(next - start);
    const int total = clampedCount(start, count);
    return done >= total ? 0 : total - done;
}

bool AddressRange::advance(quint16 n)
{
    const int total = clampedCount(start, count);
    // The addresses read so far plus n, never past the total: with start 100, count 10, next 106
    // and n 8, done is 10, next becomes 110 and the status is Complete.
    const int done = std::min(total, int(quint16(next - start)) + int(n));
    next = quint16(start + done);
    const bool complete = done >= total;
    status = complete ? Complete : Partial;
    return complete;
}

RangeTags::RangeTags(std::initializer_list<Tag *> tags)
{
    for (Tag *tag : tags)
        insert(tag);
}

void RangeTags::insert(Tag *tag)
{
    if (!m_tags.contains(tag))
        m_tags.append(tag);
}

void RangeTags::unite(const RangeTags &other)
{
    if (m_tags.isEmpty()) {
        // An empty set takes the other's list whole, skipping the check for duplicates per tag.
        m_tags = other.m_tags;
        return;
    }
    for (Tag *tag : other.m_tags)
        insert(tag);
}

void AddressRange::united(const AddressRange &a, const AddressRange &b, quint16 &start, quint16 &count)
{
    const int s = std::min(a.start, b.start);
    // Both ends come from clamped counts, so e is at most 65536.
    const int e = std::max(a.end(), b.end());
    start = quint16(s);
    // A range over the whole address space cannot be counted in 16 bits; it stops one short.
    count = quint16(std::min(e - s, addressSpace - 1));
}

void AddressRange::unite(const AddressRange &other)
{
    quint16 s, c;
    united(*this, other, s, c);
    // Merging changes the span, so what was read no longer fits: reading restarts at the new start
    // with no data.
    start = next = s;
    count = c;
    status = Failed;
    data.clear();
    tags.unite(other.tags);
}

bool AddressRange::overlapsOrAdjacent(const AddressRange &other) const
{
    if (kind != other.kind)
        return false;
    // Touching counts as well: [10,12) and [12,14) share no address but meet at 12, so they can be
    // read as one range.
    return start <= other.end() && other.start <= end();
}

bool AddressRange::contains(const AddressRange &other) const
{
    if (kind != other.kind)
        return false;
    // The other's end is taken unclamped: a range that runs past the address space is never
    // inside another one.
    return other.start >= start && int(other.start) + int(other.count) <= end();
}

AddressRange operator|(const AddressRange &a, const AddressRange &b)
{
    AddressRange r;
    // The result takes a's kind and starts unread, carrying the tags of both.
    r.kind = a.kind;
    AddressRange::united(a, b, r.start, r.count);
    r.next = r.start;
    r.status = AddressRange::Failed;
    r.tags = a.tags;
    r.tags.unite(b.tags);
    return r;
}

DiscreteRange operator|(const DiscreteRange &a, const DiscreteRange &b)
{
    DiscreteRange r;
    // Only the AddressRange part is combined; r otherwise keeps what a default DiscreteRange
    // holds.
    static_cast<AddressRange &>(r) = static_cast<const AddressRange &>(a) | static_cast<const AddressRange &>(b);
    return r;
}

RegisterRange operator|(const RegisterRange &a, const RegisterRange &b)
{
    RegisterRange r;
    static_cast<AddressRange &>(r) = static_cast<const AddressRange &>(a) | static_cast<const AddressRange &>(b);
    return r;
}

// ---- DiscreteRange

bool DiscreteRange::appendData(const char *bytes, quint16 bitCount)
{
    // The buffer is sized once, by dataSize, on the first piece; later pieces land in it at their
    // offset.
    if (data.isEmpty())
        data = QByteArray(dataSize(), '\0');
    const int offset = quint16(next - start);
    // Bits are copied in whole bytes, so a piece must start on a byte boundary of the range;
    // otherwise nothing is copied, yet the range still advances.
    if (offset % 8 != 0) {
        qWarning("DiscreteRange::appendData data offset error");
    } else if (bitCount > 0 && bytes) {
        const int byteOffset = offset / 8;
        // Bytes needed for the bits: 10 bits take 9 / 8 + 1 = 2 bytes.
        const int wanted = (bitCount - 1) / 8 + 1;
        const int room = std::max(0, data.size() - byteOffset);
        if (wanted > room)
            qWarning("DiscreteRange::appendData data overflow: %d bytes, room for %d", wanted, room);
        // A piece larger than the room left is cut, so the copy stays inside the buffer.
        const int n = std::min(wanted, room);
        if (n > 0)
            std::memcpy(data.data() + byteOffset, bytes, size_t(n));
    }
    // True once the range is complete; next moves on by bitCount even when nothing was copied.
    return advance(bitCount);
}

void DiscreteRange::setValue(bool on)
{
    // Only bit 0 of the first byte is set or cleared, with room made for at least one byte.
    if (data.isEmpty())
        data = QByteArray(std::max(1, dataSize()), '\0');
    if (on)
        data[0] = char(data[0] | 0x01);
    else
        data[0] = char(data[0] & ~0x01);
}

const quint8 *DiscreteRange::bitAt(quint16 address, quint8 &bit) const
{
    const int index = int(address) - int(start);
    // An address outside the range, or beyond the bytes held, gives null. Start 100 and address
    // 110 give index 10, byte 1, bit 2.
    if (index < 0 || index >= count || index / 8 >= data.size())
        return nullptr;
    bit = quint8(index % 8);
    return reinterpret_cast<const quint8 *>(data.constData()) + index / 8;
}

quint8 *DiscreteRange::bitAt(quint16 address, quint8 &bit)
{
    const int index = int(address) - int(start);
    if (index < 0 || index >= count || index / 8 >= data.size())
        return nullptr;
    bit = quint8(index % 8);
    return reinterpret_cast<quint8 *>(data.data()) + index / 8;
}

// ---- RegisterRange

bool RegisterRange::appendData(const char *registers, quint16 registerCount)
{
    if (data.isEmpty())
        data = QByteArray(dataSize(), '\0');
    if (registerCount > 0 && registers) {
        // Each register takes two bytes in the buffer, so a piece starting at register offset 3
        // starts at byte 6.
        const int byteOffset = 2 * int(quint16(next - start));
        const int wanted = 2 * int(registerCount);
        const int room = std::max(0, data.size() - byteOffset);
        if (wanted > room)
            qWarning("RegisterRange::appendData data overflow: %d bytes, room for %d", wanted, room);
        const int n = std::min(wanted, room);
        if (n > 0)
            std::memcpy(data.data() + byteOffset, registers, size_t(n));
    }
    return advance(registerCount);
}

const quint16 *RegisterRange::registerAt(quint16 address) const
{
    const int index = int(address) - int(start);
    // Register index 3 needs bytes 6 and 7, so the data must hold at least 8 bytes; a shorter or
    // empty buffer gives null.
    if (index < 0 || index >= count || 2 * index + 2 > data.size())
        return nullptr;
    return reinterpret_cast<const quint16 *>(data.constData() + 2 * index);
}

quint16 *RegisterRange::registerAt(quint16 address)
{
    const int index = int(address) - int(start);
    if (index < 0 || index >= count || 2 * index + 2 > data.size())
        return nullptr;
    return reinterpret_cast<quint16 *>(data.data() + 2 * index);
}

// ---- RangeList

template <class Range>
bool RangeList<Range>::extendLast(quint16 start, quint16 count, quint8 kind, Tag *tag)
{
    // Fast path for tags added in address order: grows the last range over the new addresses
    // instead of walking the list; false leaves the work to insert.
    if (ranges.empty())
        return false;
    Range &last = ranges.back();
    // A range starting where the last one starts is inserted before it, never merged; one that
    // touches an earlier range (two tags at one address left two ranges there) is merged into
    // the first of those by the full insert.
    if (last.kind != kind || int(start) <= endBeforeLast || start <= last.start || int(start) > last.end())
        return false;
    const quint16 c = AddressRange::clampedCount(start, count);
    // The count is 0 only when the tag asked for none; such a tag adds nothing here.
    if (c == 0)
        return false;
    // Last [10,12) and a tag at 12 with count 1 give e 13, so last.count becomes 3.
    const int e = std::max(last.end(), int(start) + int(c));
    last.count = quint16(std::min(e - int(last.start), addressSpace - 1));
    // The grown range is read afresh from its start.
    last.next = last.start;
    last.status = AddressRange::Failed;
    last.data.clear();
    last.tags.append(tag);
    // endBeforeLast stays: the ranges before the last keep their ends.
    maxEnd = std::max(maxEnd, last.end());
    return true;
}

template <class Range>
void RangeList<Range>::insert(const Range &r)
{
    Range copy = r;
    // Counts are clamped before any comparison, so end() and maxEnd match what the list holds; a
    // zero count adds nothing.
    copy.count = AddressRange::clampedCount(copy.start, copy.count);
    if (copy.count == 0)
        return;

    // Tags mostly come in address order: a range that starts past every address listed so far,
    // without touching one, would be walked past every element and appended; it is appended at
    // once, so a cycle of scattered tags costs linear time.
    if (int(copy.start) > maxEnd) {
        // A start equal to maxEnd touches a listed range and takes the walk below, where it is
        // merged.
        ranges.push_back(copy);
        // The old last range now lies before the new one, so the highest end so far becomes the
        // bound.
        endBeforeLast = maxEnd;
        maxEnd = copy.end();
        return;
    }

    // The highest end of the elements walked past, for the bound of the ends before the last.
    int walkedEnd = -1;
    auto it = ranges.begin();
    for (; it != ranges.end(); ++it) {
        // The list is sorted by start; the new range goes before the first element starting at or
        // after it, and is not merged with that element even when they overlap.
        if (copy.start <= it->start)
            break;
        if (copy.overlapsOrAdjacent(*it)) {
            // The element starts before the new range, so the union keeps its start and the list
            // stays sorted; it then swallows the following ranges it now reaches.
            it->unite(copy);
            // target is the grown element; the walk moves on, folding in and erasing each
            // following element that target now overlaps or touches.
            auto target = it++;
            while (it != ranges.end() && target->overlapsOrAdjacent(*it)) {
                target->unite(*it);
                it = ranges.erase(it);
            }
            // If target ended up last, the bound is the highest end of the elements before it;
            // otherwise target is itself one before the last.
            endBeforeLast = it == ranges.end() ? walkedEnd : std::max(endBeforeLast, target->end());
            maxEnd = std::max(maxEnd, target->end());
            return;
        }
        walkedEnd = std::max(walkedEnd, it->end());
    }
    // Appended at the end, every earlier range lies before it; inserted in the middle, the new
    // range is itself one before the last.
    endBeforeLast = it == ranges.end() ? maxEnd : std::max(endBeforeLast, copy.end());
    ranges.insert(it, copy);
    maxEnd = std::max(maxEnd, copy.end());
}

template <class Range>
void RangeList<Range>::reset()
{
    for (Range &range : ranges) {
        range.data.clear();
        // Spans and tags stay; only data and progress are dropped, and the range is marked Reset
        // rather than Failed.
        range.status = AddressRange::Reset;
        range.next = range.start;
    }
}

// The member templates are defined only here, so both range types are instantiated for use from
// other files.
template class RangeList<DiscreteRange>;
template class RangeList<RegisterRange>;

// ---- PollRanges

void PollRanges::addDiscreteRange(const DiscreteRange &range)
{
    // A nonzero kind selects the discrete list, zero the coils.
    if (range.kind)
        discrete.insert(range);
    else
        coils.insert(range);
}

void PollRanges::addRegisterRange(const RegisterRange &range)
{
    if (range.kind)
        input.insert(range);
    else
        holding.insert(range);
}

void PollRanges::addDiscreteTag(Tag *tag, quint16 address, quint8 kind)
{
    DiscreteRangeList &list = kind ? discrete : coils;
    // A single address: the last range is grown when it can be, else a one-address range is
    // inserted.
    if (list.extendLast(address, 1, kind, tag))
        return;
    DiscreteRange range;
    range.init(address, 1);
    range.kind = kind;
    range.tags.append(tag);
    list.insert(range);
}

void PollRanges::addRegisterTag(Tag *tag, quint16 start, quint16 count, quint8 kind)
{
    // A nonzero kind selects the input list, zero the holding list.
    RegisterRangeList &list = kind ? input : holding;
    if (list.extendLast(start, count, kind, tag))
        return;
    RegisterRange range;
    range.init(start, count);
    range.kind = kind;
    range.tags.append(tag);
    list.insert(range);
}

bool PollRanges::isEmpty() const
{
    return holding.isEmpty() && input.isEmpty() && coils.isEmpty() && discrete.isEmpty();
}

void PollRanges::clear()
{
    holding.clear();
    input.clear();
    coils.clear();
    discrete.clear();
    // The groups go too, though isEmpty looks only at the four lists.
    groups.clear();
}
