#pragma once

// The event log's engine: producers on any thread stamp and queue finished lines; a writer thread
// appends them to "current.log" in the log folder and rotates the file into "history" when it
// reaches the size limit.

#include <QDate>
#include <QDir>
#include <QIODevice>
#include <QLatin1String>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <mutex>
#include <string>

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
    static constexpr qint64 defaultSizeLimit = 1000000;
    // Producers wait while this many bytes are queued and the writer is taking lines, so a writer
    // that falls far behind slows its producers down instead of letting memory grow without bound.
    static constexpr qint64 defaultQueueLimit = 8 * 1024 * 1024;

    explicit Log(QObject *parent = nullptr);
    // Stops and joins the writer when it still runs.
    ~Log() override;

    // Stamps the text with the local time and queues it; the long stamp on the first line of a
    // date (and the first after a rotation), the short one otherwise. Nothing happens while the
    // writer is off and "show-log" is off.
    void addLine(const QString &text);
    // Queues the text after a TAB, without a stamp.
    void addDetailLine(const QString &text);
    // The recursive line mutex: held around a header line and its detail lines.
    void lock();
    void unlock();

    // on: starts the writer unless it runs; it opens "current.log" in the folder the settings
    // name at this moment. off: asks the writer to stop and returns once it has ended, every line
    // queued before the call written.
    void setEnabled(bool on);

    // True from setEnabled(true) until the writer has taken its last lines (it ends by itself
    // when the file cannot be opened). Lines are queued only while this holds.
    bool isWriting() const { return writerRunning.load(std::memory_order_acquire); }

    // Lines waiting for the writer.
    int queuedLines() const;
    // Bytes of queued lines above which producers wait for the writer (at least one line is
    // always taken).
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
    // Asks the writer to end; read by the categories and the application's shut-down.
    std::atomic<bool> stopRequested{false};

signals:
    void toLog(QString msg);

protected:
    void run() override;
    void connectNotify(const QMetaMethod &signal) override;
    void disconnectNotify(const QMetaMethod &signal) override;
    // The writer's file operations; a test double overrides them to simulate a full disk or a
    // folder that refuses the file.
    virtual bool openLogFile(QFile *file, QIODevice::OpenMode mode);
    virtual bool copyLogFile(const QString &from, const QString &to);

private:
    // The start of a queued line: its stamp and a blank, or the TAB of a detail line.
    struct Prefix
    {
        char data[48];
        int size = 0;
    };

    // Both called with the line mutex held.
    Prefix stampPrefix();
    void addEntry(const Prefix &prefix, const QString &text, bool writing);
    // Appends one line to the queue; true when the sleeping writer must be woken.
    bool enqueue(const Prefix &prefix, const QByteArray &text);
    void wakeWriter();
    // Takes every queued line at once, so producers go on filling an empty queue while the writer
    // writes the batch. The batch's buffer is kept for the next swap.
    void takeBatch(std::string &batch);
    void writeBatch(QFile *file, const std::string &batch);
    void checkFileSize(QFile *file);
    bool rotate(QFile *file);
    static QDir historyDirectory(QDir logDir);
    void join();

    // What a producer touches under the line mutex, kept together (and apart from the queue
    // and the flags every producer reads) so a line costs few cache misses when the mutex moves
    // between cores.
    alignas(64) QMutex lineMutex{QMutex::Recursive};
    QDate lastDate;
    bool cacheValid = false;
    // Stamp parts of the current second.
    qint64 cachedSecond = 0;
    QDate cachedDate;
    QByteArray cachedLongHead;
    QByteArray cachedShortHead;

    // The queue: finished lines as the bytes they are written as (UTF-8, each ended by CR LF),
    // oldest first. Compact, and the writer only has to copy it to the file.
    alignas(64) QMutex queueMutex;
    std::string queue;
    int queueLines = 0;
    qint64 queueLimit = defaultQueueLimit;
    bool writerSleeping = false;
    int producersWaiting = 0;
    QWaitCondition queueChanged;
    // Wakes producers that wait for room in the queue.
    QWaitCondition queueDrained;

    alignas(64) std::atomic<bool> writerRunning{false};
    // Set by a rotation; the next stamped line then carries the long stamp. The writer never
    // takes the line mutex, so producers that wait for room in the queue cannot block it.
    std::atomic<bool> dateReset{false};
    // Receivers of toLog: the line text is built for the signal only when someone listens.
    std::atomic<int> toLogReceivers{0};

    // Resolved by setEnabled(true) on the calling thread, read by the writer it starts.
    QDir writerDir;
    // Writer thread only: after a failed copy the next rotation waits until the file has grown
    // by another limit, so an unwritable history does not turn every batch into a full copy.
    qint64 rotationRetrySize = -1;

    // Serialises setEnabled calls.
    std::mutex controlMutex;
};
