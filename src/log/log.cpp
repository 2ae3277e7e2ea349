#include "log/log.h"

#include "app/settings.h"
#include "log/tsanannotations.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QMetaMethod>
#include <QMutexLocker>
#include <QStandardPaths>

#include <cstring>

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

// Changes into a subfolder, creating it when missing. Leaves dir unchanged when the level can be
// neither entered nor created.
void enterOrCreate(QDir &dir, const QString &name)
{
    if (name.isEmpty() || dir.cd(name))
        return;
    if (dir.mkpath(name))
        dir.cd(name);
}

// How long a writer woken from idle lets lines gather before it writes them.
constexpr unsigned long lingerMs = 2;

} // namespace


Log::Log(QObject *parent)
    : QThread(parent)
{
    setObjectName(QStringLiteral("Log"));
}

Log::~Log()
{
    setEnabled(false);
    // A writer that ended by itself may still be finishing.
    join();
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
}

void Log::unlock()
{
    logsync::releasing(&lineMutex);
    lineMutex.unlock();
}

Log::Prefix Log::stampPrefix()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    qint64 second = now / 1000;
    int millis = int(now % 1000);
    if (millis < 0) {
        millis += 1000;
        --second;
    }
    // The local date and the second's part of both stamps change at most once a second.
    if (!cacheValid || second != cachedSecond) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(second * 1000);
        cachedSecond = second;
        cachedDate = local.date();
        cachedLongHead = local.toString(longStamp().head).toLatin1();
        cachedShortHead = local.toString(shortStamp().head).toLatin1();
        cacheValid = true;
    }

    // Read first: an exchange on every line would keep moving the flag's cache line between cores.
    if (dateReset.load(std::memory_order_acquire) && dateReset.exchange(false, std::memory_order_acq_rel))
        lastDate = QDate();
    const bool sameDate = cachedDate == lastDate;
    if (!sameDate)
        lastDate = cachedDate;
    const StampFormat &format = sameDate ? shortStamp() : longStamp();
    const QByteArray &head = sameDate ? cachedShortHead : cachedLongHead;

    Prefix p;
    auto put = [&p](const char *data, int size) {
        const int n = qMin(size, int(sizeof p.data) - p.size);
        std::memcpy(p.data + p.size, data, std::size_t(n));
        p.size += n;
    };
    put(head.constData(), head.size());
    if (format.hasMillis) {
        const char digits[3] = {char('0' + millis / 100), char('0' + millis / 10 % 10), char('0' + millis % 10)};
        put(digits, 3);
    }
    put(format.tail.constData(), format.tail.size());
    put(" ", 1);
    return p;
}

void Log::addLine(const QString &text)
{
    const bool writing = isWriting();
    if (!writing && !sets::mainSettings.log.showLog.load(std::memory_order_relaxed))
        return;
    // Encoded before the lock is taken, so producers hold it only to stamp and copy.
    const QByteArray utf8 = writing ? text.toUtf8() : QByteArray();
    lock();
    const Prefix prefix = stampPrefix();
    const bool wake = writing && enqueue(prefix, utf8);
    if (toLogReceivers.load(std::memory_order_acquire) > 0)
        emit toLog(QString::fromLatin1(prefix.data, prefix.size) + text);
    unlock();
    if (wake)
        wakeWriter();
}

void Log::addDetailLine(const QString &text)
{
    const bool writing = isWriting();
    if (!writing && !sets::mainSettings.log.showLog.load(std::memory_order_relaxed))
        return;
    const QByteArray utf8 = writing ? text.toUtf8() : QByteArray();
    Prefix prefix;
    prefix.data[0] = '\t';
    prefix.size = 1;
    lock();
    const bool wake = writing && enqueue(prefix, utf8);
    if (toLogReceivers.load(std::memory_order_acquire) > 0)
        emit toLog(QLatin1Char('\t') + text);
    unlock();
    if (wake)
        wakeWriter();
}

bool Log::enqueue(const Prefix &prefix, const QByteArray &text)
{
    QMutexLocker locker(&queueMutex);
    logsync::acquired(&queueMutex);
    // Only a writer that is still taking lines will make room; otherwise the line simply stays
    // queued for the next run.
    while (qint64(queue.size()) >= queueLimit && isWriting()) {
        // Cuts a writer's pause for more lines short: the queue is full already.
        queueChanged.wakeAll();
        ++producersWaiting;
        logsync::releasing(&queueMutex);
        queueDrained.wait(&queueMutex);
        logsync::acquired(&queueMutex);
        --producersWaiting;
    }
    queue.append(prefix.data, std::size_t(prefix.size));
    queue.append(text.constData(), std::size_t(text.size()));
    queue.append("\r\n", 2);
    ++queueLines;
    // One wake per sleep; the wake itself happens after the locks are released.
    const bool wake = writerSleeping;
    writerSleeping = false;
    logsync::releasing(&queueMutex);
    return wake;
}

void Log::wakeWriter()
{
    // The writer marked itself sleeping under the queue mutex and waits on the condition, so a
    // wake after the mutex is released still reaches it.
    queueChanged.wakeAll();
}

void Log::takeBatch(std::string &batch)
{
    batch.clear();
    QMutexLocker locker(&queueMutex);
    logsync::acquired(&queueMutex);
    queue.swap(batch);
    queueLines = 0;
    if (producersWaiting > 0)
        queueDrained.wakeAll();
    logsync::releasing(&queueMutex);
}

int Log::queuedLines() const
{
    QMutexLocker locker(const_cast<QMutex *>(&queueMutex));
    logsync::acquired(&queueMutex);
    const int n = queueLines;
    logsync::releasing(&queueMutex);
    return n;
}

void Log::setQueueLimit(qint64 bytes)
{
    QMutexLocker locker(&queueMutex);
    logsync::acquired(&queueMutex);
    queueLimit = qMax<qint64>(1, bytes);
    if (producersWaiting > 0)
        queueDrained.wakeAll();
    logsync::releasing(&queueMutex);
}

void Log::writeBatch(QFile *file, const std::string &batch)
{
    // A write or flush error is not reported; the writer goes on with the next lines.
    if (!batch.empty())
        file->write(batch.data(), qint64(batch.size()));
    file->flush();
}

void Log::connectNotify(const QMetaMethod &signal)
{
    if (signal == QMetaMethod::fromSignal(&Log::toLog))
        toLogReceivers.fetch_add(1, std::memory_order_acq_rel);
}

void Log::disconnectNotify(const QMetaMethod &signal)
{
    // A disconnection of everything names no signal; the count then stays, which only costs
    // building texts nobody reads.
    if (signal == QMetaMethod::fromSignal(&Log::toLog) && toLogReceivers.load() > 0)
        toLogReceivers.fetch_sub(1, std::memory_order_acq_rel);
}

void Log::run()
{
    QFile file(writerDir.filePath(fileName));
    const QIODevice::OpenMode mode = file.exists() ? QIODevice::Append
                                                   : (QIODevice::WriteOnly | QIODevice::Truncate);
    openLogFile(&file, mode | QIODevice::Unbuffered);
    rotationRetrySize = -1;

    // One batch per round: the size check, then every line queued when the batch began. The
    // stop flag is read before the batch is taken, so once a stop is seen that batch holds every
    // line queued before it, and it is the last. The closing batch is not checked, except when it
    // is the first one (a file over the limit when the run starts is always rotated).
    bool firstRound = true;
    std::string batch;
    while (file.isOpen()) {
        const bool stopping = stopRequested.load(std::memory_order_acquire);
        if (firstRound || !stopping)
            checkFileSize(&file);
        firstRound = false;
        // Reopening after a rotation failed: the lines stay queued for a later run.
        if (!file.isOpen())
            break;
        takeBatch(batch);
        writeBatch(&file, batch);
        if (stopping)
            break;

        QMutexLocker locker(&queueMutex);
        logsync::acquired(&queueMutex);
        bool slept = false;
        while (queue.empty() && !stopRequested.load(std::memory_order_acquire)) {
            writerSleeping = true;
            logsync::releasing(&queueMutex);
            queueChanged.wait(&queueMutex);
            logsync::acquired(&queueMutex);
            writerSleeping = false;
            slept = true;
        }
        // Woken by a line after being idle: give the producers a moment to add more, so a busy
        // log is written in batches rather than a write (and a wake) every few lines. Producers
        // do not wake the writer meanwhile; a stop request does.
        if (slept && !stopRequested.load(std::memory_order_acquire)
            && qint64(queue.size()) < queueLimit / 4) {
            logsync::releasing(&queueMutex);
            queueChanged.wait(&queueMutex, lingerMs);
            logsync::acquired(&queueMutex);
        }
        logsync::releasing(&queueMutex);
    }
    file.close();

    QMutexLocker locker(&queueMutex);
    logsync::acquired(&queueMutex);
    writerRunning.store(false, std::memory_order_release);
    // Nothing accumulates while logging is off, so the queue's buffer is given back.
    if (queue.empty())
        std::string().swap(queue);
    if (producersWaiting > 0)
        queueDrained.wakeAll();
    // Pairs with the acquire after the thread has been joined.
    logsync::releasing(this);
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
    if (rotate(file)) {
        rotationRetrySize = -1;
        openLogFile(file, QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
    } else {
        // The content could not be copied: it stays in "current.log" until a later rotation.
        const qint64 step = qMax<qint64>(sizeLimit.load(std::memory_order_relaxed), 64 * 1024);
        rotationRetrySize = qint64(size) + step;
        openLogFile(file, QIODevice::Append | QIODevice::Unbuffered);
    }
}

bool Log::rotate(QFile *file)
{
    const QDir history = historyDirectory(writerDir);
    const QString base = QDateTime::currentDateTime().toString(rotatedNameFormat);
    // A copy never replaces an existing file; a second rotation within the same second gets a
    // numbered name instead of losing its content.
    for (int n = 0; n < 10000; ++n) {
        const QString name = n == 0 ? base + QLatin1String(".log")
                                    : QStringLiteral("%1_%2.log").arg(base).arg(n);
        const QString target = history.filePath(name);
        if (QFile::exists(target))
            continue;
        if (!copyLogFile(file->fileName(), target))
            return false;
        // The next line stamped after the rotation carries the long stamp.
        dateReset.store(true, std::memory_order_release);
        return true;
    }
    return false;
}

bool Log::openLogFile(QFile *file, QIODevice::OpenMode mode)
{
    return file->open(mode);
}

bool Log::copyLogFile(const QString &from, const QString &to)
{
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

QDir Log::historyDirectory(QDir logDir)
{
    enterOrCreate(logDir, historyFolderName);
    return logDir;
}

void Log::setEnabled(bool on)
{
    std::lock_guard<std::mutex> control(controlMutex);
    if (on) {
        if (isRunning()) {
            if (isWriting())
                return;
            // The writer is ending by itself (its file could not be opened); start anew.
            join();
        }
        writerDir = directory();
        stopRequested.store(false, std::memory_order_release);
        writerRunning.store(true, std::memory_order_release);
        start(QThread::InheritPriority);
        if (!isRunning() && !isFinished())
            writerRunning.store(false, std::memory_order_release); // no thread could be made
        return;
    }

    if (!isRunning())
        return;
    {
        QMutexLocker locker(&queueMutex);
        logsync::acquired(&queueMutex);
        stopRequested.store(true, std::memory_order_release);
        queueChanged.wakeAll();
        logsync::releasing(&queueMutex);
    }
    join();
}
