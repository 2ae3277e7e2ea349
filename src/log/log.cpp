#include "log/log.h"

#include "core/settings.h"
#include "log/tsanannotations.h"

#include <QCalendar>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QRegularExpression>
#include <QMutexLocker>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <stdio.h>

using logqueue::Lane;
using logqueue::Record;

namespace {

// Changes into a subfolder, creating it when missing. Leaves dir unchanged and returns false when
// the level can be neither entered nor created.
bool enterOrCreate(QDir &dir, const QString &name)
{
    if (name.isEmpty() || dir.cd(name))
        return true;
    return dir.mkpath(name) && dir.cd(name);
}

// How long a writer woken from idle lets lines gather before it writes them.
constexpr unsigned long lingerMs = 2;

// A batch ends near the size limit, so a rotated file is about the limit; within these bounds.
constexpr quint64 minBatch = 64 * 1024;
constexpr quint64 maxBatch = 4 * 1024 * 1024;
// Texts longer than this go to the heap, the lane holding a pointer, so one huge entry does not
// take a lane's whole ring.
constexpr quint64 heapPayload = quint64(Log::laneCapacity) / 8;
constexpr int maxStamp = 64;

std::atomic<quint64> nextLogId{1};

// The lanes of the calling thread, one per log it wrote to. When the thread ends they are handed
// to the writers, which write what is left and then drop them.
struct LaneCache
{
    std::vector<std::pair<quint64, std::shared_ptr<Lane>>> entries;
    ~LaneCache();
};

// The lane of the log the thread wrote to last: the line's only look-up.
thread_local quint64 lastLogId = 0;
thread_local Lane *lastLane = nullptr;
thread_local bool cacheGone = false;
thread_local LaneCache laneCache;

LaneCache::~LaneCache()
{
    lastLogId = 0;
    lastLane = nullptr;
    cacheGone = true;
    for (auto &entry : entries)
        entry.second->orphaned.store(true, std::memory_order_release);
}

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// The clock read before it completes no later load: the writer reads the lanes' busy flags after
// the time up to which it takes lines.
inline void afterClock()
{
#ifndef OSTRIVO_TSAN // the sanitizer does not model fences; the flags are atomics it checks anyway
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_lfence();
#endif
}

void waitIdle(const Lane *lane)
{
    for (int spins = 0; lane->busy.load(std::memory_order_acquire) != 0; ++spins) {
        if (spins < 2000)
            cpuRelax();
        else
            std::this_thread::yield(); // its thread was preempted mid-line
    }
}

} // namespace

constexpr qint64 Log::laneCapacity;
constexpr qint64 Log::defaultQueueLimit;

Log::Log(QObject *parent)
    : QThread(parent)
    , id(nextLogId.fetch_add(1))
{
    setObjectName(QStringLiteral("Log"));
    // Qt 5.15 builds its calendar registry at the first date it formats, with no lock: a thread
    // that formats its first date meanwhile may get an empty text (a file moved aside at start got
    // no time in its name while the writer stamped its first line). The log is made before any
    // thread that formats dates (the global one before main), so the registry is built here.
    static const QCalendar calendar;
    Q_UNUSED(calendar)
}

Log::~Log()
{
    setEnabled(false);
    // A writer that ended by itself may still be finishing.
    join();
    std::lock_guard<std::mutex> guard(laneMutex);
    // Threads may still hold their lanes of this log; the rings go now, the lanes with the threads.
    for (const auto &lane : lanes)
        lane->release();
    lanes.clear();
}

void Log::join()
{
    wait();
    // Pairs with the writer's release at its end; the thread's join is not visible otherwise.
    logsync::acquired(this);
}

void Log::lock()
{
    lineMutex.lock();
    logsync::acquired(&lineMutex);
    if (++sectionDepth == 1) {
        // Other threads' lines now wait for the section's end; those already taking their time
        // are let through first, so every line of the section comes after them.
        sectionOwner.store(QThread::currentThreadId(), std::memory_order_seq_cst);
        waitLanesIdle();
    }
}

void Log::unlock()
{
    if (--sectionDepth == 0)
        sectionOwner.store(nullptr, std::memory_order_seq_cst);
    logsync::releasing(&lineMutex);
    lineMutex.unlock();
}

void Log::waitLanesIdle()
{
    std::lock_guard<std::mutex> guard(laneMutex);
    for (const auto &lane : lanes)
        waitIdle(lane.get());
}

void Log::addLine(const QString &text)
{
    post(text, false);
}

void Log::addDetailLine(const QString &text)
{
    post(text, true);
}

void Log::addNotice(const QString &text)
{
    qWarning().noquote() << text;
    bool appended = false;
    {
        // While the writer is off no other thread writes the file, and none starts meanwhile.
        std::lock_guard<std::mutex> control(controlMutex);
        if (!isWriting()) {
            appendNotice(text);
            appended = true;
        }
    }
    // Outside the control lock: a thread that holds the line mutex may be waiting for it.
    if (!appended)
        post(text, false);
    else if (sets::mainSettings.log.showLog.load(std::memory_order_relaxed))
        postLocked(text, false, false); // shown as any line is while the writer is off
}

void Log::recordNotices()
{
    std::lock_guard<std::mutex> guard(noticeMutex);
    recordingNotices = true;
    recordedNotices.clear();
}

void Log::recordNotice(const QString &text)
{
    std::lock_guard<std::mutex> guard(noticeMutex);
    if (recordingNotices)
        recordedNotices << text;
}

QStringList Log::takeRecordedNotices()
{
    std::lock_guard<std::mutex> guard(noticeMutex);
    recordingNotices = false;
    QStringList notices;
    notices.swap(recordedNotices);
    return notices;
}

void Log::appendNotice(const QString &text)
{
    QFile file(directory().filePath(fileName));
    if (!openLogFile(&file, QIODevice::Append | QIODevice::Unbuffered))
        return;
    // The long stamp: the lines around it may be of any date.
    logqueue::StampCache stamps;
    const qint64 wallMs = logqueue::now().wallMs;
    stamps.load(wallMs);
    char stamp[maxStamp];
    QByteArray line(stamp, stamps.format(stamp, wallMs, true));
    line += text.toUtf8();
    line += "\r\n";
    file.write(line);
}

void Log::post(const QString &text, bool detail)
{
    const bool writing = isWriting();
    if (!writing) {
        if (sets::mainSettings.log.showLog.load(std::memory_order_relaxed))
            postLocked(text, detail, false);
        return;
    }
    if (toLogReceivers.load(std::memory_order_acquire) > 0) {
        postLocked(text, detail, true);
        return;
    }

    // The usual path: the line goes into this thread's lane with the time it was taken; the
    // writer stamps it. Nothing here is written by another producer.
    Lane *lane = threadLane();
    const quint64 payloadMax = quint64(text.size()) * 3;
    const bool onHeap = payloadMax > heapPayload;
    quint64 start = 0;
    if (!reserve(lane, onHeap ? sizeof(QByteArray *) : payloadMax, &start))
        return; // the writer ended while the lane was full: as if it had been off
    char *payload = lane->at(start) + sizeof(Record);
    quint32 size = 0;
    quint32 kind = detail ? logqueue::Detail : logqueue::Stamped;
    if (onHeap) {
        QByteArray *bytes = new QByteArray(text.toUtf8());
        std::memcpy(payload, &bytes, sizeof bytes);
        size = sizeof bytes;
        kind |= logqueue::OnHeap;
    } else {
        size = quint32(logqueue::encodeUtf8(payload, text.constData(), text.size()));
    }

    for (;;) {
        lane->busy.store(1, std::memory_order_seq_cst);
        const Qt::HANDLE owner = sectionOwner.load(std::memory_order_seq_cst);
        if (!owner || owner == QThread::currentThreadId())
            break;
        // Another thread writes a multi-line entry: wait for its end, which releases the mutex.
        lane->busy.store(0, std::memory_order_release);
        lineMutex.lock();
        logsync::acquired(&lineMutex);
        logsync::releasing(&lineMutex);
        lineMutex.unlock();
    }
    const logqueue::Instant taken = logqueue::now();
    publish(lane, start, size, kind, taken.order, taken.wallMs);
    lane->busy.store(0, std::memory_order_release);
    if (cacheGone)
        lane->orphaned.store(true, std::memory_order_release);
    if (writerSleeping.load(std::memory_order_seq_cst))
        wakeWriter();
}

void Log::postLocked(const QString &text, bool detail, bool writing)
{
    lineMutex.lock();
    logsync::acquired(&lineMutex);
    Lane *lane = writing ? threadLane() : nullptr;
    const quint64 payloadMax = maxStamp + quint64(text.size()) * 3;
    const bool onHeap = payloadMax > heapPayload;
    quint64 start = 0;
    const bool queued = lane && reserve(lane, onHeap ? sizeof(QByteArray *) : payloadMax, &start);

    // Stamped and queued together under the mutex: toLog sees the lines in the order of their
    // stamps, as the file does.
    if (queued)
        lane->busy.store(1, std::memory_order_seq_cst);
    const logqueue::Instant taken = logqueue::now();
    const qint64 order = taken.order;
    const qint64 wall = taken.wallMs;
    char prefix[maxStamp];
    int prefixSize = 1;
    prefix[0] = '\t';
    if (!detail) {
        // Read first: an exchange on every line would keep moving the flag between cores.
        if (dateReset.load(std::memory_order_acquire) && dateReset.exchange(false, std::memory_order_acq_rel))
            lastDate = QDate();
        const QDate &date = lineStamps.load(wall);
        const bool sameDate = date == lastDate;
        if (!sameDate)
            lastDate = date;
        prefixSize = lineStamps.format(prefix, wall, !sameDate);
    }
    if (queued) {
        char *payload = lane->at(start) + sizeof(Record);
        quint32 size = 0;
        quint32 kind = detail ? logqueue::VerbatimDetail : logqueue::Verbatim;
        if (onHeap) {
            QByteArray *bytes = new QByteArray(QByteArray(prefix, prefixSize) + text.toUtf8());
            std::memcpy(payload, &bytes, sizeof bytes);
            size = sizeof bytes;
            kind |= logqueue::OnHeap;
        } else {
            std::memcpy(payload, prefix, std::size_t(prefixSize));
            size = quint32(prefixSize + logqueue::encodeUtf8(payload + prefixSize, text.constData(), text.size()));
        }
        publish(lane, start, size, kind, order, wall);
        lane->busy.store(0, std::memory_order_release);
        if (cacheGone)
            lane->orphaned.store(true, std::memory_order_release);
    }
    if (toLogReceivers.load(std::memory_order_acquire) > 0)
        emit toLog(QString::fromLatin1(prefix, prefixSize) + text);
    logsync::releasing(&lineMutex);
    lineMutex.unlock();
    if (queued && writerSleeping.load(std::memory_order_seq_cst))
        wakeWriter();
}

Lane *Log::threadLane()
{
    if (lastLogId == id)
        return lastLane;
    return addLane();
}

Lane *Log::addLane()
{
    if (cacheGone) {
        // A line from the thread's own clean-up after its lanes were handed over: a lane for it
        // alone, handed over once the line is in.
        auto lane = std::make_shared<Lane>(quint64(laneCapacity));
        std::lock_guard<std::mutex> guard(laneMutex);
        lanes.push_back(lane);
        return lane.get();
    }
    auto &entries = laneCache.entries;
    // Lanes of logs that are gone.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const auto &e) { return e.second->released.load(std::memory_order_acquire); }),
                  entries.end());
    for (const auto &entry : entries) {
        if (entry.first == id) {
            lastLogId = id;
            lastLane = entry.second.get();
            return lastLane;
        }
    }
    auto lane = std::make_shared<Lane>(quint64(laneCapacity));
    {
        std::lock_guard<std::mutex> guard(laneMutex);
        lanes.push_back(lane);
    }
    entries.emplace_back(id, lane);
    lastLogId = id;
    lastLane = lane.get();
    return lastLane;
}

namespace {

// Whether a record ending at end fits: never more than the ring, and not over the limit unless
// the lane is empty (one line always goes in) or no writer will make room.
bool fits(const Lane *lane, quint64 head, quint64 tail, quint64 end, quint64 limit, bool writing)
{
    const quint64 used = end - head;
    return used <= lane->capacity && (head == tail || used <= limit || !writing);
}

} // namespace

bool Log::reserve(Lane *lane, quint64 payloadMax, quint64 *start)
{
    const quint64 tail = lane->tail.load(std::memory_order_relaxed);
    const Lane::Place place = lane->placeAfter(tail, payloadMax);
    const quint64 end = place.end;
    const quint64 limit = quint64(qMin(queueLimit.load(std::memory_order_relaxed), laneCapacity));
    if (!fits(lane, lane->knownHead, tail, end, limit, true)) {
        lane->knownHead = lane->head.load(std::memory_order_acquire);
        if (!fits(lane, lane->knownHead, tail, end, limit, true) && !waitForRoom(lane, end))
            return false;
    }
    lane->skipFor(place);
    *start = place.start;
    return true;
}

bool Log::waitForRoom(Lane *lane, quint64 end)
{
    const quint64 tail = lane->tail.load(std::memory_order_relaxed);
    const quint64 limit = quint64(qMin(queueLimit.load(std::memory_order_relaxed), laneCapacity));
    producersWaiting.fetch_add(1, std::memory_order_seq_cst);
    bool room = true;
    {
        QMutexLocker locker(&queueMutex);
        logsync::acquired(&queueMutex);
        for (;;) {
            const bool writing = isWriting();
            lane->knownHead = lane->head.load(std::memory_order_seq_cst);
            if (fits(lane, lane->knownHead, tail, end, limit, writing))
                break;
            if (!writing) {
                room = false;
                break;
            }
            // Cuts a writer's pause for more lines short: this lane is full already.
            queueChanged.wakeAll();
            logsync::releasing(&queueMutex);
            queueDrained.wait(&queueMutex);
            logsync::acquired(&queueMutex);
        }
        logsync::releasing(&queueMutex);
    }
    producersWaiting.fetch_sub(1, std::memory_order_seq_cst);
    return room;
}

void Log::publish(Lane *lane, quint64 start, quint32 size, quint32 kind, qint64 order, qint64 wallMs)
{
    const Record record{order, wallMs, size, kind};
    std::memcpy(lane->at(start), &record, sizeof record);
    lane->published.store(lane->published.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // Sequentially consistent: a writer going to sleep either sees the line or is seen sleeping.
    lane->tail.store(start + logqueue::aligned(sizeof record + size), std::memory_order_seq_cst);
}

void Log::wakeWriter()
{
    QMutexLocker locker(&queueMutex);
    logsync::acquired(&queueMutex);
    // One wake per sleep.
    if (writerSleeping.load(std::memory_order_relaxed)) {
        writerSleeping.store(false, std::memory_order_relaxed);
        queueChanged.wakeAll();
    }
    logsync::releasing(&queueMutex);
}

int Log::queuedLines() const
{
    std::lock_guard<std::mutex> guard(laneMutex);
    quint64 n = 0;
    for (const auto &lane : lanes)
        n += lane->published.load(std::memory_order_acquire) - lane->consumed.load(std::memory_order_acquire);
    return int(n);
}

void Log::setQueueLimit(qint64 bytes)
{
    queueLimit.store(qMax<qint64>(1, bytes), std::memory_order_relaxed);
    QMutexLocker locker(&queueMutex);
    logsync::acquired(&queueMutex);
    queueDrained.wakeAll();
    logsync::releasing(&queueMutex);
}

void Log::connectNotify(const QMetaMethod &signal)
{
    if (signal == QMetaMethod::fromSignal(&Log::toLog))
        toLogReceivers.fetch_add(1, std::memory_order_acq_rel);
}

void Log::disconnectNotify(const QMetaMethod &signal)
{
    // A disconnection of everything names no signal; the count then stays, which only costs
    // stamping lines under the mutex.
    if (signal == QMetaMethod::fromSignal(&Log::toLog) && toLogReceivers.load() > 0)
        toLogReceivers.fetch_sub(1, std::memory_order_acq_rel);
}

bool Log::collect(std::string &out, qint64 until, quint64 cap, Taken *taken)
{
    out.clear();
    {
        std::lock_guard<std::mutex> guard(laneMutex);
        // The lanes of ended threads go once everything in them is written.
        lanes.erase(std::remove_if(lanes.begin(), lanes.end(),
                                   [](const std::shared_ptr<Lane> &lane) {
                                       return lane->orphaned.load(std::memory_order_acquire)
                                           && lane->head.load(std::memory_order_relaxed)
                                                  == lane->tail.load(std::memory_order_acquire);
                                   }),
                    lanes.end());
        writerLanes.clear();
        for (const auto &lane : lanes)
            writerLanes.push_back(lane.get());
    }
    // A line taken before until is in its lane once its thread is no longer busy: a thread that
    // turns busy later takes a later time.
    for (const Lane *lane : writerLanes)
        waitIdle(lane);

    struct Cursor
    {
        Lane *lane;
        quint64 pos;
        quint64 end;
        quint64 lines;
        Record record;
        bool ready;
    };
    // Positions pos at the next record and tells whether it was taken before until.
    auto peek = [until](Cursor &c) {
        c.ready = false;
        while (c.pos != c.end) {
            c.pos = c.lane->recordStart(c.pos);
            std::memcpy(&c.record, c.lane->at(c.pos), sizeof c.record);
            if (c.record.kind == logqueue::Skip) {
                c.pos += c.lane->capacity - (c.pos & c.lane->mask);
                continue;
            }
            c.ready = c.record.order < until;
            return;
        }
    };
    std::vector<Cursor> cursors;
    cursors.reserve(writerLanes.size());
    for (Lane *lane : writerLanes) {
        Cursor c{lane, lane->head.load(std::memory_order_relaxed), lane->tail.load(std::memory_order_acquire), 0, {}, false};
        peek(c);
        if (c.ready || c.pos != lane->head.load(std::memory_order_relaxed))
            cursors.push_back(c);
    }

    // Oldest first across the lanes; a lane's own lines are in order already.
    while (out.size() < cap) {
        Cursor *next = nullptr;
        for (Cursor &c : cursors)
            if (c.ready && (!next || c.record.order < next->record.order))
                next = &c;
        if (!next)
            break;
        if (taken && taken->lines++ == 0)
            taken->firstWallMs = next->record.wallMs;
        appendRecord(out, next->record, next->lane->at(next->pos) + sizeof(Record));
        next->pos += logqueue::aligned(sizeof(Record) + next->record.size);
        ++next->lines;
        peek(*next);
    }

    bool more = false;
    for (Cursor &c : cursors) {
        // Sequentially consistent: a producer about to wait for room either sees the space or is
        // seen waiting.
        c.lane->head.store(c.pos, std::memory_order_seq_cst);
        if (c.lines)
            c.lane->consumed.store(c.lane->consumed.load(std::memory_order_relaxed) + c.lines, std::memory_order_release);
        more = more || c.ready;
    }
    if (producersWaiting.load(std::memory_order_seq_cst) > 0) {
        QMutexLocker locker(&queueMutex);
        logsync::acquired(&queueMutex);
        queueDrained.wakeAll();
        logsync::releasing(&queueMutex);
    }
    return more;
}

void Log::appendRecord(std::string &out, const Record &r, const char *payload)
{
    const char *text = payload;
    quint32 size = r.size;
    QByteArray *bytes = nullptr;
    if (r.kind & logqueue::OnHeap) {
        std::memcpy(&bytes, payload, sizeof bytes);
        text = bytes->constData();
        size = quint32(bytes->size());
    }
    switch (r.kind & ~quint32(logqueue::OnHeap)) {
    case logqueue::Stamped: {
        // Stamped in the order of the file: the first line of a date, of the process and after a
        // rotation gets the long stamp.
        const QDate &date = writerStamps.load(r.wallMs);
        const bool longStamp = date != writerDate;
        if (longStamp)
            writerDate = date;
        char stamp[maxStamp];
        out.append(stamp, std::size_t(writerStamps.format(stamp, r.wallMs, longStamp)));
        break;
    }
    case logqueue::Detail:
        out.push_back('\t');
        break;
    case logqueue::Verbatim:
        // Stamped by its producer.
        writerDate = writerStamps.load(r.wallMs);
        break;
    default:
        break;
    }
    out.append(text, size);
    out.append("\r\n", 2);
    delete bytes;
}

bool Log::linesQueued() const
{
    std::lock_guard<std::mutex> guard(laneMutex);
    return std::any_of(lanes.begin(), lanes.end(), [](const std::shared_ptr<Lane> &lane) {
        return lane->tail.load(std::memory_order_seq_cst) != lane->head.load(std::memory_order_relaxed);
    });
}

void Log::waitForLines()
{
    QMutexLocker locker(&queueMutex);
    logsync::acquired(&queueMutex);
    bool slept = false;
    while (!stopRequested.load(std::memory_order_acquire)) {
        // Sequentially consistent: a producer publishing now either sees the writer sleeping
        // (and wakes it) or is seen here.
        writerSleeping.store(true, std::memory_order_seq_cst);
        if (linesQueued())
            break;
        logsync::releasing(&queueMutex);
        queueChanged.wait(&queueMutex);
        logsync::acquired(&queueMutex);
        slept = true;
    }
    writerSleeping.store(false, std::memory_order_relaxed);
    // Woken by a line after being idle: give the producers a moment to add more, so a busy log is
    // written in batches rather than a write (and a wake) every few lines. Producers do not wake
    // the writer meanwhile; a stop request and a producer waiting for room do.
    if (slept && !stopRequested.load(std::memory_order_acquire)
        && producersWaiting.load(std::memory_order_acquire) == 0) {
        logsync::releasing(&queueMutex);
        queueChanged.wait(&queueMutex, lingerMs);
        logsync::acquired(&queueMutex);
    }
    logsync::releasing(&queueMutex);
}

void Log::writeBatch(QFile *file, const std::string &batch)
{
    // A write or flush error is not reported; the writer goes on with the next lines.
    if (!batch.empty())
        file->write(batch.data(), qint64(batch.size()));
    file->flush();
}

void Log::run()
{
    QFile file(writerDir.filePath(fileName));
    const QIODevice::OpenMode mode = file.exists() ? QIODevice::Append
                                                   : (QIODevice::WriteOnly | QIODevice::Truncate);
    // The folder of "dir-path" is not created: a missing or refused one ends the writer here, and
    // setEnabled tells its caller.
    const bool opened = openLogFile(&file, mode | QIODevice::Unbuffered);
    setOpenResult(opened, file.fileName());
    rotationRetrySize = -1;
    historyTally.reset(QString());
    pruned = nullptr;
    historyPending = false;
    loss = Loss();

    // One batch per round: the size check, then the lines taken before the round began, oldest
    // first, up to about the size limit. The stop flag is read before the round's time, so once
    // a stop is seen that time is after every line queued before it; those lines are the last.
    // The closing batch is not checked, except when it is the first one (a file over the limit
    // when the run starts is always rotated).
    bool firstRound = true;
    std::string batch;
    batch.reserve(maxBatch + 64 * 1024);
    while (opened) {
        const bool stopping = stopRequested.load(std::memory_order_acquire);
        if (file.isOpen() && (firstRound || !stopping))
            checkFileSize(&file);
        firstRound = false;
        if (!file.isOpen()) {
            // Opened anew after a rotation, the file was refused (its folder gone or replaced).
            // The producers go on queueing, so the writer goes on taking their lines; it tries the
            // file again now and then, and once more before it ends.
            bool dropNow = false;
            if (!loss.active) {
                beginLoss(file);
                dropNow = true;
            } else if (stopping || loss.nextAttempt.hasExpired()) {
                dropNow = !reopen(&file);
            }
            if (!file.isOpen()) {
                // A producer that waits for room gets it; the others' lines wait for the next
                // attempt, so that a file back by then loses none of them.
                if (dropNow || stopping || producersWaiting.load(std::memory_order_acquire) > 0) {
                    const logqueue::Instant at = logqueue::now();
                    afterClock();
                    dropLines(at, batch);
                }
                if (stopping) {
                    // Nothing of the gap reaches the file: the count goes where the gap was told.
                    qWarning().noquote() << lossText(file.fileName());
                    break;
                }
                waitWhileLost();
                continue;
            }
        }
        const qint64 until = logqueue::orderNow();
        afterClock();
        const qint64 limit = sizeLimit.load(std::memory_order_relaxed);
        const quint64 cap = limit < 0 ? maxBatch
                                      : quint64(qBound<qint64>(qint64(minBatch), limit - file.size(), qint64(maxBatch)));
        bool more = collect(batch, until, cap);
        writeBatch(&file, batch);
        if (stopping) {
            while (more) {
                more = collect(batch, until, maxBatch);
                writeBatch(&file, batch);
            }
            break;
        }
        // Removals of old history files that waited for their lines to be taken.
        if (historyPending) {
            pruneHistory();
            more = true;
        }
        if (!more)
            waitForLines();
    }
    file.close();

    QMutexLocker locker(&queueMutex);
    logsync::acquired(&queueMutex);
    writerRunning.store(false, std::memory_order_release);
    if (producersWaiting.load(std::memory_order_acquire) > 0)
        queueDrained.wakeAll();
    // Pairs with the acquire after the thread has been joined.
    logsync::releasing(this);
    logsync::releasing(&queueMutex);
}

namespace {

QString lossTime(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("dd.MM.yy hh:mm:ss.zzz"));
}

} // namespace

void Log::beginLoss(const QFile &file)
{
    loss = Loss();
    loss.active = true;
    loss.sinceMs = logqueue::now().wallMs;
    loss.reason = file.errorString();
    loss.nextAttempt.setRemainingTime(reopenWait());
    // Once: the operator learns that the log has a gap, and why; the attempts that follow are
    // silent.
    qWarning().noquote() << tr("Log file %1 cannot be opened (%2); log lines are lost until it can be opened again")
                                .arg(file.fileName(), loss.reason);
}

void Log::dropLines(const logqueue::Instant &at, std::string &batch)
{
    // Everything taken before at goes, so that the lines still queued are all later than the
    // time the count line will carry.
    bool more = true;
    while (more) {
        Taken taken;
        more = collect(batch, at.order, maxBatch, &taken);
        if (taken.lines > 0 && loss.lines == 0)
            loss.firstMs = taken.firstWallMs;
        loss.lines += taken.lines;
    }
    batch.clear();
    loss.droppedUntilMs = at.wallMs;
}

QString Log::lossText(const QString &fileName) const
{
    const qint64 from = loss.lines > 0 ? qMin(loss.firstMs, loss.sinceMs) : loss.sinceMs;
    return tr("Log lines lost between %1 and %2: %3; the log file %4 could not be opened (%5)")
        .arg(lossTime(from), lossTime(loss.droppedUntilMs), QString::number(loss.lines), fileName, loss.reason);
}

bool Log::reopen(QFile *file)
{
    // Appending: what the file holds (the lines before the gap, or what another writer put there
    // meanwhile) stays; the folder is never made.
    if (!openLogFile(file, QIODevice::Append | QIODevice::Unbuffered)) {
        loss.nextAttempt.setRemainingTime(reopenWait());
        return false;
    }
    // The first line after the gap: stamped with the time before which every line was dropped,
    // so the lines still queued, all taken later, follow it in the order of their stamps; with the
    // long stamp, as after a rotation.
    const qint64 at = loss.droppedUntilMs;
    const QString text = lossText(file->fileName());
    writerDate = writerStamps.load(at);
    char stamp[maxStamp];
    const int stampSize = writerStamps.format(stamp, at, true);
    std::string line(stamp, std::size_t(stampSize));
    const QByteArray bytes = text.toUtf8();
    line.append(bytes.constData(), std::size_t(bytes.size()));
    line.append("\r\n", 2);
    writeBatch(file, line);
    loss = Loss();
    // Removals of rotated files that waited for the file (each gets its line in it).
    historyPending = true;
    return true;
}

int Log::reopenWait() const
{
    return std::max(reopenInterval.load(std::memory_order_relaxed), minimumReopenInterval);
}

void Log::waitWhileLost()
{
    QMutexLocker locker(&queueMutex);
    logsync::acquired(&queueMutex);
    // Producers do not wake a writer that is not sleeping for lines; one that waits for room
    // does (and is let through once its lines are taken), and so does a stop request.
    while (!stopRequested.load(std::memory_order_acquire) && !loss.nextAttempt.hasExpired()
           && !(producersWaiting.load(std::memory_order_seq_cst) > 0 && linesQueued())) {
        logsync::releasing(&queueMutex);
        queueChanged.wait(&queueMutex, loss.nextAttempt);
        logsync::acquired(&queueMutex);
    }
    logsync::releasing(&queueMutex);
}

void Log::checkFileSize(QFile *file)
{
    const quint64 size = quint64(file->size());
    const quint64 limit = quint64(sizeLimit.load(std::memory_order_relaxed));
    if (size < limit)
        return;
    if (rotationRetrySize >= 0 && size < quint64(rotationRetrySize))
        return;
    file->close();
    bool inHistory = false;
    const QString rotated = rotate(file, &inHistory);
    if (!rotated.isEmpty()) {
        rotationRetrySize = -1;
        countRotated(rotated, inHistory);
        // Only with the log open again: every removal must get its line in the file, and a writer
        // that cannot write any more leaves the history as it is.
        if (openLogFile(file, QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            pruneHistory();
    } else {
        // The content could not be copied: it stays in "current.log" until a later rotation.
        const qint64 step = qMax<qint64>(sizeLimit.load(std::memory_order_relaxed), 64 * 1024);
        rotationRetrySize = qint64(size) + step;
        openLogFile(file, QIODevice::Append | QIODevice::Unbuffered);
    }
}

QString Log::rotate(QFile *file, bool *inHistory)
{
    const QDir history = historyDirectory(writerDir, inHistory);
    const QString base = QDateTime::currentDateTime().toString(rotatedNameFormat);
    // A copy never replaces an existing file; a later rotation within the same second gets a
    // numbered name instead of losing its content. Numbers below the last one used in this
    // second are taken already.
    const int first = base == lastRotationBase ? lastRotationNumber + 1 : 0;
    for (int n = first; n < first + 10000; ++n) {
        const QString name = n == 0 ? base + QLatin1String(".log")
                                    : QStringLiteral("%1_%2.log").arg(base).arg(n);
        const QString target = history.filePath(name);
        if (QFile::exists(target))
            continue;
        if (!copyLogFile(file->fileName(), target))
            return QString();
        lastRotationBase = base;
        lastRotationNumber = n;
        // The first line written after the rotation carries the long stamp, and so does the next
        // one stamped by its producer.
        writerDate = QDate();
        dateReset.store(true, std::memory_order_release);
        return target;
    }
    return QString();
}

namespace {

// A rotated file's name: "yy-MM-dd_hh-mm-ss.log", or with "_<n>" before ".log" for a later one of
// the same second. Other files of the folder are the operator's and never removed.
const QRegularExpression &rotatedName()
{
    static const QRegularExpression pattern(QStringLiteral("^\\d\\d-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d(?:_(\\d+))?\\.log$"));
    return pattern;
}

} // namespace

void Log::HistoryTally::reset(const QString &to)
{
    folder = to;
    files.clear();
    bytes = 0;
}

void Log::HistoryTally::add(const QString &path, qint64 size)
{
    files.push_back({path, size});
    bytes += size;
}

void Log::countRotated(const QString &path, bool inHistory)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    const QString rotated = info.absoluteFilePath();
    const qint64 size = info.size();
    if (!inHistory) {
        // The log folder itself: only what this log put there counts, whatever the limit, so a
        // later run with a limit may remove it.
        if (ownCopies.folder != folder) {
            ownCopies.reset(folder);
            fallbackNotice = FallbackNotice::None;
        }
        if (fallbackNotice == FallbackNotice::None)
            fallbackNotice = FallbackNotice::Due;
        ownCopies.add(rotated, size);
        pruned = &ownCopies;
        return;
    }
    fallbackNotice = FallbackNotice::None;
    pruned = &historyTally;
    if (historyLimit.load(std::memory_order_relaxed) <= 0) {
        historyTally.reset(QString()); // nothing is removed: no need to list the folder
        return;
    }
    if (historyTally.folder == folder) {
        historyTally.add(rotated, size);
        return;
    }
    // The first rotation of this run into this folder: what is there already counts.
    historyTally.reset(folder);
    struct Entry
    {
        qint64 modified;
        QString base;
        qint64 number;
        HistoryFile file;
    };
    std::vector<Entry> entries;
    const QFileInfoList listed = QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot);
    for (const QFileInfo &file : listed) {
        const QRegularExpressionMatch match = rotatedName().match(file.fileName());
        if (!match.hasMatch() || file.absoluteFilePath() == rotated)
            continue;
        // The time of the last write orders the files across a change of the clock (the names
        // are local time); files of one moment by name and number.
        entries.push_back({file.lastModified().toMSecsSinceEpoch(), file.fileName().left(17),
                           match.captured(1).toLongLong(), {file.absoluteFilePath(), file.size()}});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        if (a.modified != b.modified)
            return a.modified < b.modified;
        if (a.base != b.base)
            return a.base < b.base;
        return a.number < b.number;
    });
    for (Entry &e : entries)
        historyTally.add(e.file.path, e.file.size);
    // The file just rotated is the newest, whatever the clock said of the others.
    historyTally.add(rotated, size);
}

void Log::pruneHistory()
{
    historyPending = false;
    if (fallbackNotice == FallbackNotice::Due && !ownCopies.folder.isEmpty()) {
        const QString text = QStringLiteral("Log history folder %1 cannot be used: rotated files go to %2, "
                                            "and only those are removed over the history limit")
                                 .arg(QDir(ownCopies.folder).filePath(historyFolderName), ownCopies.folder);
        if (!tellHistory(text))
            return;
        fallbackNotice = FallbackNotice::Told;
    }
    const qint64 limit = historyLimit.load(std::memory_order_relaxed);
    if (limit <= 0 || !pruned || pruned->folder.isEmpty())
        return;
    HistoryTally &tally = *pruned;
    // The newest stays: a history limit below one file would otherwise empty the history at every
    // rotation.
    while (tally.bytes > limit && tally.files.size() > 1) {
        const QString path = tally.files.front().path;
        const QString removed = QStringLiteral("Log history over %1 bytes: %2 removed").arg(limit).arg(path);
        const QString refused = QStringLiteral("Log history over %1 bytes: %2 could not be removed").arg(limit).arg(path);
        // Every removal is told: once the writer's own lane is full, the rest wait until the next
        // batch has taken its lines.
        if (!writerLineFits(refused.toUtf8().size())) {
            historyPending = true;
            return;
        }
        const HistoryFile oldest = std::move(tally.files.front());
        tally.files.pop_front();
        tally.bytes -= oldest.size;
        // One gone meanwhile (the operator's doing) is only forgotten.
        if (QFile::remove(oldest.path))
            writerLine(removed);
        else if (QFileInfo::exists(oldest.path))
            writerLine(refused);
    }
    if (tally.bytes > limit && belowOneFileTold != limit) {
        const QString text = QStringLiteral("Log history limit of %1 bytes is below one rotated file of %2 bytes: "
                                            "the newest is kept")
                                 .arg(limit)
                                 .arg(tally.bytes);
        if (tellHistory(text))
            belowOneFileTold = limit;
    }
}

bool Log::tellHistory(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    if (!writerLineFits(bytes.size())) {
        historyPending = true;
        return false;
    }
    writerLine(text);
    return true;
}

bool Log::writerLineFits(int bytes)
{
    if (!ownLane) {
        // The writer's own lane: it takes these lines in its next batch, merged with the
        // producers' lines by their time, and never waits for room (it is the one that makes room).
        auto lane = std::make_shared<Lane>(quint64(64 * 1024));
        std::lock_guard<std::mutex> guard(laneMutex);
        lanes.push_back(lane);
        ownLane = lane.get();
    }
    const Lane::Place place = ownLane->placeAfter(ownLane->tail.load(std::memory_order_relaxed), quint64(bytes));
    return place.end - ownLane->head.load(std::memory_order_relaxed) <= ownLane->capacity;
}

void Log::writerLine(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    if (!writerLineFits(bytes.size()))
        return; // the caller makes sure it fits
    const Lane::Place place = ownLane->placeAfter(ownLane->tail.load(std::memory_order_relaxed), quint64(bytes.size()));
    ownLane->skipFor(place);
    std::memcpy(ownLane->at(place.start) + sizeof(Record), bytes.constData(), std::size_t(bytes.size()));
    const logqueue::Instant taken = logqueue::now();
    publish(ownLane, place.start, quint32(bytes.size()), logqueue::Stamped, taken.order, taken.wallMs);
}

void Log::setOpenResult(bool opened, const QString &path)
{
    std::lock_guard<std::mutex> guard(openMutex);
    openState = opened ? 1 : 2;
    failedPath = opened ? QString() : path;
    openChanged.notify_all();
}

QString Log::failedFile() const
{
    std::lock_guard<std::mutex> guard(openMutex);
    return failedPath;
}

bool Log::openLogFile(QFile *file, QIODevice::OpenMode mode)
{
    return file->open(mode);
}

bool Log::copyLogFile(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    // Another file system, or one without an atomic rename that keeps existing files.
    return QFile::copy(from, to);
}

QDir Log::directory()
{
    const QString dirPath = sets::mainSettings.log.dirPath;
    if (!dirPath.isEmpty())
        return QDir(dirPath);

    // The documents folder itself may be missing (a fresh account on Linux).
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    QDir dir(documents);
    if (!documents.isEmpty() && !dir.exists())
        QDir().mkpath(documents);
    enterOrCreate(dir, QCoreApplication::applicationName());
    enterOrCreate(dir, QStringLiteral("log"));
    return dir;
}

QString Log::directoryPath()
{
    return directory().absolutePath();
}

QDir Log::historyDirectory()
{
    return historyDirectory(directory());
}

QDir Log::historyDirectory(QDir logDir, bool *entered)
{
    const bool in = enterOrCreate(logDir, historyFolderName);
    if (entered)
        *entered = in;
    return logDir;
}

bool Log::setEnabled(bool on)
{
    std::lock_guard<std::mutex> control(controlMutex);
    if (on) {
        if (isRunning()) {
            if (isWriting())
                return true;
            // The writer is ending by itself (its file could not be opened); start anew.
            join();
        }
        writerDir = directory();
        {
            std::lock_guard<std::mutex> guard(openMutex);
            openState = 0;
            failedPath.clear();
        }
        stopRequested.store(false, std::memory_order_release);
        writerRunning.store(true, std::memory_order_release);
        start(QThread::InheritPriority);
        if (!isRunning() && !isFinished()) {
            writerRunning.store(false, std::memory_order_release); // no thread could be made
            return false;
        }
        // Whoever switches logging on learns whether the file could be opened; a writer without
        // its file has ended by the time the call returns, so no line is queued for it.
        bool opened = false;
        {
            std::unique_lock<std::mutex> lock(openMutex);
            openChanged.wait(lock, [this] { return openState != 0; });
            opened = openState == 1;
        }
        if (!opened)
            join();
        return opened;
    }

    if (!isRunning())
        return true;
    {
        QMutexLocker locker(&queueMutex);
        logsync::acquired(&queueMutex);
        stopRequested.store(true, std::memory_order_release);
        queueChanged.wakeAll();
        logsync::releasing(&queueMutex);
    }
    join();
    return true;
}
