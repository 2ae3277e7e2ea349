#pragma once

// The event log's queue: one lane per producing thread, a ring of records that only that thread
// writes and only the writer thread reads. A line costs its producer no write to memory that other
// producers touch, so producers on many cores do not wait for each other; the writer merges the
// lanes by the time each line was taken, which keeps the file in the order of the stamps.

#include <QByteArray>
#include <QDate>
#include <QtGlobal>

#include <atomic>
#include <cstring>
#include <memory>

namespace logqueue {

// Monotonic nanoseconds: the order of lines. Unlike the wall clock it never steps back, so a clock
// change cannot hold lines back or reorder them.
qint64 orderNow();

// When a line was taken: its order and the wall-clock milliseconds since the epoch its stamp
// shows, both from one clock reading, so that lines in the order of the first have stamps in
// the same order. The wall clock's distance from the monotonic one changes only when the clock
// is set; it is checked once a second.
struct Instant
{
    qint64 order;
    qint64 wallMs;
};
Instant now();

enum Kind : quint32 {
    Stamped = 0,  // the writer puts the stamp in front
    Detail = 1,   // the writer puts a TAB in front
    Verbatim = 2, // the producer formatted the whole line (a stamped line, its time in wallMs)
    VerbatimDetail = 3,
    Skip = 4,      // the rest of the ring up to its end is unused
    OnHeap = 0x10, // the payload is a pointer to a QByteArray made with new
};

struct Record
{
    qint64 order;
    qint64 wallMs;
    quint32 size; // payload bytes
    quint32 kind;
};
static_assert(sizeof(Record) == 24, "record header layout");

constexpr quint64 recordAlign = 8;
inline quint64 aligned(quint64 n)
{
    return (n + recordAlign - 1) & ~(recordAlign - 1);
}

struct Lane
{
    explicit Lane(quint64 capacity);
    ~Lane();
    Lane(const Lane &) = delete;
    Lane &operator=(const Lane &) = delete;

    // Where the record starting at or after pos begins: a header never straddles the ring's end.
    quint64 recordStart(quint64 pos) const
    {
        const quint64 left = capacity - (pos & mask);
        return left < sizeof(Record) ? pos + left : pos;
    }
    char *at(quint64 pos) const { return ring.get() + (pos & mask); }
    // Where a record of payloadBytes goes when the published records end at tail: from start to
    // end, after the rest of the ring when it does not fit before the ring's end (wraps; that
    // rest begins at skipFrom).
    struct Place
    {
        quint64 start;
        quint64 end;
        quint64 skipFrom;
        bool wraps;
    };
    Place placeAfter(quint64 tail, quint64 payloadBytes) const
    {
        const quint64 record = aligned(sizeof(Record) + payloadBytes);
        const quint64 pos = recordStart(tail);
        const quint64 left = capacity - (pos & mask);
        const bool wraps = left < record;
        const quint64 start = wraps ? pos + left : pos;
        return {start, start + record, pos, wraps};
    }
    // Marks the rest of the ring unused when the record of place does not fit before its end.
    void skipFor(const Place &place) const
    {
        if (!place.wraps)
            return;
        const Record skip{0, 0, 0, Skip};
        std::memcpy(at(place.skipFrom), &skip, sizeof skip);
    }
    // Frees the payloads kept on the heap and the ring; the lane takes no more lines.
    void release();

    // Read-only after construction.
    const quint64 capacity;
    const quint64 mask;
    std::unique_ptr<char[]> ring;

    // Written by the producer on every line.
    alignas(64) std::atomic<quint32> busy{0}; // between taking the time and publishing the line
    std::atomic<quint64> tail{0};             // end of the published records
    std::atomic<quint64> published{0};        // lines
    quint64 knownHead = 0;                    // the producer's last look at head

    // Written by the writer once per batch.
    alignas(64) std::atomic<quint64> head{0};
    std::atomic<quint64> consumed{0};

    alignas(64) std::atomic<bool> orphaned{false}; // its thread has ended
    std::atomic<bool> released{false};             // its log is gone
};

// The stamps of one second, formatted once: the long and short stamp up to the milliseconds and
// what follows them. Not thread-safe; each user keeps its own.
class StampCache
{
public:
    // Prepares the second of msecs; returns its local date.
    const QDate &load(qint64 msecs);
    // Writes the stamp of msecs (loaded before) and one blank; returns the bytes written (< 64).
    int format(char *out, qint64 msecs, bool longStamp) const;

private:
    qint64 second = 0;
    bool valid = false;
    QDate date;
    QByteArray longHead;
    QByteArray shortHead;
};

// UTF-8 of text into out, which has room for 3 bytes per UTF-16 unit; returns the bytes written.
int encodeUtf8(char *out, const QChar *text, int length);

} // namespace logqueue
