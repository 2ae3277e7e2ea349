#pragma once

// The event log's engine: producers on any thread queue finished lines with the time they were
// taken; a writer thread stamps them in the order of those times, appends them to "current.log" in
// the log folder and rotates the file into "history" when it reaches the size limit.

#include <QDate>
#include <QDeadlineTimer>
#include <QDir>
#include <QIODevice>
#include <QLatin1String>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

#include "core/settings.h"
#include "log/logqueue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QFile;

class Log : public QThread
{
    Q_OBJECT

public:
    // The stamp of the first line of a date, and of every later line of that date.
    static inline const QLatin1String longStampFormat{"[dd.MM.yy hh:mm:ss zzz]"};
    static inline const QLatin1String shortStampFormat{"[hh:mm:ss zzz]"};
    static inline const QLatin1String fileName{"current.log"};
    static inline const QLatin1String historyFolderName{"history"};
    static inline const QLatin1String rotatedNameFormat{"yy-MM-dd_hh-mm-ss"};
    static constexpr qint64 defaultSizeLimit = sets::Log::defaultSizeLimit;
    static constexpr qint64 defaultHistoryLimit = sets::Log::defaultHistoryLimit;
    // Each producing thread queues its lines in a ring of this size (allocated on its first line).
    static constexpr qint64 laneCapacity = 4 * 1024 * 1024;
    // A producing thread waits while this many bytes of its lines are queued and the writer is
    // taking lines, so a writer that falls far behind slows its producers down instead of letting
    // memory grow without bound.
    static constexpr qint64 defaultQueueLimit = laneCapacity;

    explicit Log(QObject *parent = nullptr);
    // Stops and joins the writer when it still runs.
    ~Log() override;

    // Queues the text with the time it is taken; in the file it carries that local time as its
    // stamp: the long stamp on the first line of a date (and of the process, and the first written
    // after a rotation), the short one otherwise. Lines of all threads are written in the order of
    // their stamps. Nothing happens while the writer is off and "show-log" is off.
    void addLine(const QString &text);
    // Queues the text after a TAB, without a stamp.
    void addDetailLine(const QString &text);
    // A line the operator must see whatever the log settings (a damaged or refused file of theirs):
    // written to the diagnostic output at once, and to the log file - queued as any line while the
    // writer runs, otherwise appended to "current.log" in the log folder straight away, with the
    // long stamp. For rare lines only: it opens the file each time while the writer is off.
    void addNotice(const QString &text);
    // While recording is on, the notices' texts (without their labels) are also kept for the
    // operator's window: the application records the notices of its start. Taking them ends the
    // recording.
    void recordNotices();
    void recordNotice(const QString &text);
    QStringList takeRecordedNotices();
    // The recursive line mutex: held around a header line and its detail lines; meanwhile other
    // threads' lines wait, so none falls between them.
    void lock();
    void unlock();

    // on: starts the writer unless it runs; it opens "current.log" in the folder the settings
    // name at this moment, and the call returns once it has tried: false when the file could not
    // be opened (the writer has ended then, and failedFile names the file). off: asks the writer
    // to stop and returns once it has ended, every line queued before the call written (when the
    // file cannot be opened at that moment either, they are lost).
    //
    // A file that cannot be opened again later in the run (after a rotation, the folder gone or
    // refused) does not end the writer: it says so once on the diagnostic output and tries to
    // open the file again (appending) about once every reopenInterval ms, and once more when
    // stopped. Meanwhile lines wait for the next attempt, but each failed attempt, and any
    // producer that waits for room, has the writer drop and count what is queued, so no producer
    // waits for the file. The first line it writes once the file is back tells how many lines
    // were lost, between which times and why; a writer stopped before the file is back tells it
    // on the diagnostic output.
    bool setEnabled(bool on);
    // The log file whose opening failed at the start of the last writer and ended it; empty when
    // that writer ended otherwise or still runs.
    QString failedFile() const;

    // True from setEnabled(true) until the writer has taken its last lines (it ends by itself
    // only when its file cannot be opened at its start). Lines are queued only while this holds.
    bool isWriting() const { return writerRunning.load(std::memory_order_acquire); }

    // Lines waiting for the writer.
    int queuedLines() const;
    // Bytes of one thread's queued lines above which it waits for the writer (at most the lane's
    // size; a thread with nothing queued always queues its line).
    void setQueueLimit(qint64 bytes);

    // The log folder: "dir-path" when set (not created), otherwise the documents folder, then the
    // application name, then "log", each level created when missing.
    static QDir directory();
    static QString directoryPath();
    // The "history" subfolder of the log folder, created when missing; the log folder itself when
    // it cannot be created.
    static QDir historyDirectory();

    // Rotation threshold in bytes of "current.log"; compared as unsigned, so a negative limit
    // never rotates.
    std::atomic<qint64> sizeLimit{defaultSizeLimit};
    // Bytes the rotated files may take in all: after each rotation the oldest are removed, one log
    // line each, until the rest fit; the newest stays even when it alone is over. 0 or less keeps
    // every file.
    std::atomic<qint64> historyLimit{defaultHistoryLimit};
    // Asks the writer to end; read by the categories and the application's shut-down.
    std::atomic<bool> stopRequested{false};
    // Milliseconds between the writer's attempts to open its file again after it could not; at
    // least minimumReopenInterval, whatever is set.
    std::atomic<int> reopenInterval{1000};
    static constexpr int minimumReopenInterval = 10;

signals:
    void toLog(QString msg);

protected:
    void run() override;
    void connectNotify(const QMetaMethod &signal) override;
    void disconnectNotify(const QMetaMethod &signal) override;
    // The writer's file operations; a test double overrides them to simulate a full disk or a
    // folder that refuses the file.
    virtual bool openLogFile(QFile *file, QIODevice::OpenMode mode);
    // Puts the closed log file's content under the name to, never replacing an existing file.
    // The file is renamed where it can be (no copying, and the content is never in two places or
    // none); across file systems it is copied. The writer then opens the log file anew, truncated.
    virtual bool copyLogFile(const QString &from, const QString &to);

private:
    using Lane = logqueue::Lane;

    void post(const QString &text, bool detail);
    // Appends a notice to "current.log" while the writer is off; the control mutex is held.
    void appendNotice(const QString &text);
    // The path under the line mutex: the producer stamps the line itself, for toLog, and queues it
    // as it stands when the writer runs.
    void postLocked(const QString &text, bool detail, bool writing);
    // The calling thread's lane of this log, made on its first line.
    Lane *threadLane();
    Lane *addLane();
    // Room for a record whose payload takes at most payloadMax bytes: returns where the record
    // starts (after any skip to the ring's start, already marked), or false when the writer ended
    // while the lane was full.
    bool reserve(Lane *lane, quint64 payloadMax, quint64 *start);
    // Waits until the lane has room up to end; false when the writer ended first.
    bool waitForRoom(Lane *lane, quint64 end);
    // Writes the record's header at start and publishes the record; its payload is in place.
    void publish(Lane *lane, quint64 start, quint32 size, quint32 kind, qint64 order, qint64 wallMs);
    // Waits until no thread is between taking its line's time and publishing the line.
    void waitLanesIdle();
    void wakeWriter();

    // Writer thread only.
    // What one collect took: its lines, and the wall-clock time of the first.
    struct Taken
    {
        quint64 lines = 0;
        qint64 firstWallMs = 0;
    };
    // Merges every line taken before until into out, oldest first, with its stamp, up to about cap
    // bytes; true when lines before until remain. taken, when given, counts what it took.
    bool collect(std::string &out, qint64 until, quint64 cap, Taken *taken = nullptr);
    void appendRecord(std::string &out, const logqueue::Record &r, const char *payload);
    // Whether any lane holds lines the writer has not taken.
    bool linesQueued() const;
    // Sleeps until a line is published or a stop is requested.
    void waitForLines();
    void writeBatch(QFile *file, const std::string &batch);
    // While the file cannot be opened: the file is gone since now, told once on the diagnostic
    // output; every line taken before at is dropped and counted; the file is opened again
    // (appending) and the first line written tells what was lost; sleeps until the next attempt
    // is due, a producer waits for room or a stop is requested.
    void beginLoss(const QFile &file);
    void dropLines(const logqueue::Instant &at, std::string &batch);
    bool reopen(QFile *file);
    // What was lost and why, for the first line once the file is back, or for the diagnostic
    // output when the writer ends without it.
    QString lossText(const QString &fileName) const;
    void waitWhileLost();
    // The wait before the next attempt to open the file: reopenInterval, but never so short that
    // the writer would spin on a file that cannot be opened.
    int reopenWait() const;
    void checkFileSize(QFile *file);
    // Puts the closed file into the history; the rotated file's path, or empty when it failed.
    // inHistory tells whether it went into the history folder rather than the log folder itself.
    QString rotate(QFile *file, bool *inHistory);
    static QDir historyDirectory(QDir logDir, bool *entered = nullptr);
    // Counts the file a rotation has just made towards the history limit.
    void countRotated(const QString &path, bool inHistory);
    // Removes the oldest rotated files of the last rotation's tally while they take more than the
    // history limit, all but the newest, and tells what the operator should know about the
    // history. When the writer's own lane cannot take another line, it stops and historyPending
    // asks to go on once the next batch is written.
    void pruneHistory();
    // Queues a line of the writer's own if its lane has room now; false asks to try again later.
    bool tellHistory(const QString &text);
    // Whether the writer's own lane has room for a line of this many bytes now.
    bool writerLineFits(int bytes);
    // Queues a line of the writer's own, stamped now, so it is written in the order of its time;
    // the caller has made sure that it fits.
    void writerLine(const QString &text);
    void setOpenResult(bool opened, const QString &path);
    void join();

    // The producers' path under the line mutex: toLog's stamps and the multi-line sections.
    alignas(64) QMutex lineMutex{QMutex::Recursive};
    // Date of the last long stamp given under the line mutex (toLog, and "show-log" without a
    // writer). The writer keeps its own for the lines it stamps.
    QDate lastDate;
    int sectionDepth = 0;
    logqueue::StampCache lineStamps;

    // Read by every producer on every line, written rarely: kept apart from what changes often.
    alignas(64) std::atomic<bool> writerRunning{false};
    // The thread that holds a multi-line section; other threads' lines wait for its end.
    std::atomic<Qt::HANDLE> sectionOwner{nullptr};
    // Receivers of toLog: lines take the line mutex and are stamped by their producer only then.
    std::atomic<int> toLogReceivers{0};
    std::atomic<qint64> queueLimit{defaultQueueLimit};
    const quint64 id;
    // Read by every producer, written by the writer only when it goes to sleep or wakes.
    alignas(64) std::atomic<bool> writerSleeping{false};
    // Written by producers that wait for room.
    alignas(64) std::atomic<int> producersWaiting{0};
    // Set by a rotation; the next line stamped under the line mutex then carries the long stamp.
    std::atomic<bool> dateReset{false};

    // Guards the writer's sleep and the producers' waits for room.
    alignas(64) QMutex queueMutex;
    QWaitCondition queueChanged;
    // Wakes producers that wait for room in their lane.
    QWaitCondition queueDrained;

    // The lanes; only the writer removes one (that of an ended thread, once empty) and the log's
    // destructor, so the writer may use them without this lock between its rounds.
    mutable std::mutex laneMutex;
    std::vector<std::shared_ptr<Lane>> lanes;

    // Resolved by setEnabled(true) on the calling thread, read by the writer it starts.
    QDir writerDir;
    // Writer thread only (its runs follow each other through start and wait).
    std::vector<Lane *> writerLanes;
    logqueue::StampCache writerStamps;
    // Date of the last line written with the long stamp; null after a rotation.
    QDate writerDate;
    // After a failed copy the next rotation waits until the file has grown by another limit, so an
    // unwritable history does not turn every batch into a full copy.
    qint64 rotationRetrySize = -1;
    // The last rotated name and its number, so that many rotations in one second do not test
    // every name taken before.
    QString lastRotationBase;
    int lastRotationNumber = 0;
    // Rotated files of one folder, oldest first, and their bytes in all.
    struct HistoryFile
    {
        QString path;
        qint64 size;
    };
    struct HistoryTally
    {
        QString folder;
        std::deque<HistoryFile> files;
        qint64 bytes = 0;

        void reset(const QString &to);
        void add(const QString &path, qint64 size);
    };
    // The history folder's rotated files: listed at the first rotation of a run into it and kept
    // up to date by the later ones.
    HistoryTally historyTally;
    // The copies this log put into the log folder itself while the history folder could not be
    // used. That folder may be the operator's own, where a file named like a copy is not
    // necessarily ours: these are never listed, only remembered, across runs.
    HistoryTally ownCopies;
    // The tally the last rotation added to, which pruning keeps within the limit.
    HistoryTally *pruned = nullptr;
    bool historyPending = false;
    // Said once: the history folder could not be used (until it can again, or the log folder
    // changes); the history limit is below one rotated file (once per limit).
    enum class FallbackNotice { None, Due, Told };
    FallbackNotice fallbackNotice = FallbackNotice::None;
    qint64 belowOneFileTold = 0;
    // The lane of the writer's own lines; it is never orphaned.
    Lane *ownLane = nullptr;
    // While the file cannot be opened again: since when (wall-clock ms) and why; the lines dropped
    // since, the first one's time, and the time before which every line was dropped (lines taken
    // later are still queued). The next attempt to open it is due at nextAttempt.
    struct Loss
    {
        bool active = false;
        qint64 sinceMs = 0;
        QString reason;
        quint64 lines = 0;
        qint64 firstMs = 0;
        qint64 droppedUntilMs = 0;
        QDeadlineTimer nextAttempt;
    };
    Loss loss;

    // Whether the writer that setEnabled started has opened its file; the file that failed.
    mutable std::mutex openMutex;
    std::condition_variable openChanged;
    int openState = 0;
    QString failedPath;

    // Serialises setEnabled calls, and the notices written while the writer is off with them.
    std::mutex controlMutex;
    std::mutex noticeMutex;
    bool recordingNotices = false;
    QStringList recordedNotices;
};
