#include "log/logqueue.h"

#include "log/log.h"

#include <QDateTime>
#include <QString>

#include <time.h>

#include <atomic>
#include <limits>

namespace logqueue {

namespace {

// A stamp format split around its milliseconds: the part before "zzz" is formatted once per
// second, the milliseconds are put in per line.
struct StampFormat
{
    QString head;
    QByteArray tail;
    bool hasMillis = false;

    explicit StampFormat(const QString &format)
    {
        const int at = format.indexOf(QLatin1String("zzz"));
        hasMillis = at >= 0;
        head = hasMillis ? format.left(at) : format;
        tail = hasMillis ? format.mid(at + 3).toLatin1() : QByteArray();
    }
};

const StampFormat &longStamp()
{
    static const StampFormat f{QString(Log::longStampFormat)};
    return f;
}

const StampFormat &shortStamp()
{
    static const StampFormat f{QString(Log::shortStampFormat)};
    return f;
}

qint64 floorDiv(qint64 a, qint64 b)
{
    const qint64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

} // namespace

qint64 orderNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

constexpr qint64 offsetUnset = std::numeric_limits<qint64>::min();
constexpr qint64 offsetCheckPeriod = 1000000000; // ns
// Smaller differences are the measurement's own jitter; following them could turn the order of
// two stamps around.
constexpr qint64 offsetTolerance = 1000000; // ns

std::atomic<qint64> wallOffset{offsetUnset};
std::atomic<qint64> offsetCheckedAt{std::numeric_limits<qint64>::min() / 2};

qint64 realtimeNs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The wall clock minus the monotonic one, measured between two monotonic readings close together.
qint64 measureOffset()
{
    qint64 best = 0;
    qint64 bestGap = std::numeric_limits<qint64>::max();
    for (int attempt = 0; attempt < 5; ++attempt) {
        const qint64 before = orderNow();
        const qint64 wall = realtimeNs();
        const qint64 after = orderNow();
        if (after - before < bestGap) {
            bestGap = after - before;
            best = wall - (before + (after - before) / 2);
        }
        if (bestGap < 10000)
            break;
    }
    return best;
}

qint64 offsetAt(qint64 order)
{
    qint64 offset = wallOffset.load(std::memory_order_relaxed);
    if (offset != offsetUnset && order - offsetCheckedAt.load(std::memory_order_relaxed) < offsetCheckPeriod)
        return offset;
    // One thread a second measures; the others go on with the offset they have.
    offsetCheckedAt.store(order, std::memory_order_relaxed);
    const qint64 measured = measureOffset();
    if (offset == offsetUnset || qAbs(measured - offset) >= offsetTolerance) {
        qint64 expected = offset;
        if (wallOffset.compare_exchange_strong(expected, measured, std::memory_order_relaxed))
            offset = measured;
        else
            offset = expected;
    }
    return offset;
}

} // namespace

Instant now()
{
    const qint64 order = orderNow();
    return Instant{order, floorDiv(order + offsetAt(order), 1000000)};
}

Lane::Lane(quint64 capacity)
    : capacity(capacity)
    , mask(capacity - 1)
    , ring(new char[capacity])
{
}

Lane::~Lane()
{
    release();
}

void Lane::release()
{
    if (released.exchange(true))
        return;
    if (!ring)
        return;
    quint64 pos = head.load(std::memory_order_acquire);
    const quint64 end = tail.load(std::memory_order_acquire);
    while (pos != end) {
        pos = recordStart(pos);
        Record r;
        std::memcpy(&r, at(pos), sizeof r);
        if (r.kind == Skip) {
            pos += capacity - (pos & mask);
            continue;
        }
        if (r.kind & OnHeap) {
            QByteArray *bytes = nullptr;
            std::memcpy(&bytes, at(pos) + sizeof r, sizeof bytes);
            delete bytes;
        }
        pos += aligned(sizeof r + r.size);
    }
    head.store(end, std::memory_order_release);
    ring.reset();
}

const QDate &StampCache::load(qint64 msecs)
{
    const qint64 s = floorDiv(msecs, 1000);
    // The local date and the second's part of both stamps change at most once a second.
    if (!valid || s != second) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(s * 1000);
        second = s;
        date = local.date();
        longHead = local.toString(longStamp().head).toLatin1();
        shortHead = local.toString(shortStamp().head).toLatin1();
        valid = true;
    }
    return date;
}

int StampCache::format(char *out, qint64 msecs, bool longStamp) const
{
    const StampFormat &f = longStamp ? logqueue::longStamp() : shortStamp();
    const QByteArray &head = longStamp ? longHead : shortHead;
    constexpr int room = 63;
    int n = 0;
    auto put = [&](const char *data, int size) {
        const int k = qMin(size, room - n);
        std::memcpy(out + n, data, std::size_t(k));
        n += k;
    };
    put(head.constData(), head.size());
    if (f.hasMillis) {
        const int millis = int(msecs - floorDiv(msecs, 1000) * 1000);
        const char digits[3] = {char('0' + millis / 100), char('0' + millis / 10 % 10), char('0' + millis % 10)};
        put(digits, 3);
    }
    put(f.tail.constData(), f.tail.size());
    put(" ", 1);
    return n;
}

int encodeUtf8(char *out, const QChar *text, int length)
{
    // Log texts are nearly always ASCII; anything else goes through Qt's encoder, so surrogates and
    // invalid units come out exactly as QString::toUtf8 writes them.
    const ushort *u = reinterpret_cast<const ushort *>(text);
    int i = 0;
    for (; i < length; ++i) {
        if (u[i] >= 0x80)
            break;
        out[i] = char(u[i]);
    }
    if (i == length)
        return length;
    const QByteArray rest = QString::fromRawData(text + i, length - i).toUtf8();
    std::memcpy(out + i, rest.constData(), std::size_t(rest.size()));
    return i + rest.size();
}

} // namespace logqueue
