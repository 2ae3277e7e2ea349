#include "core/settings.h"
#include "log/log.h"
#include "logtestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

using namespace logtest;

namespace {

// A log whose file operations can be made to fail, as on a full disk or a folder that refuses
// the file (the tests run as root, so permissions cannot make them fail).
class FaultyLog : public Log
{
public:
    ~FaultyLog() override
    {
        // The writer calls the overrides below; it must end before this part of the object goes.
        setEnabled(false);
    }

    std::atomic<bool> failCopy{false};
    std::atomic<bool> failOpen{false};
    std::atomic<int> copies{0};
    std::atomic<int> opens{0};

protected:
    bool openLogFile(QFile *file, QIODevice::OpenMode mode) override
    {
        ++opens;
        return failOpen ? false : Log::openLogFile(file, mode);
    }
    bool copyLogFile(const QString &from, const QString &to) override
    {
        ++copies;
        return failCopy ? false : Log::copyLogFile(from, to);
    }
};

// Sees the messages that pass, for a test that waits on one, and hands each on to the handler
// installed before it, so that the test base still judges every one.
class MessageTap
{
public:
    MessageTap()
    {
        std::lock_guard<std::mutex> lock(mutex());
        previous() = qInstallMessageHandler(&MessageTap::handler);
    }
    ~MessageTap()
    {
        std::lock_guard<std::mutex> lock(mutex());
        qInstallMessageHandler(previous());
        seenMessages().clear();
    }
    MessageTap(const MessageTap &) = delete;
    MessageTap &operator=(const MessageTap &) = delete;

    // The last message that matches; empty when none does.
    static QString last(const QRegularExpression &pattern)
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (int i = seenMessages().size() - 1; i >= 0; --i)
            if (pattern.match(seenMessages().at(i)).hasMatch())
                return seenMessages().at(i);
        return QString();
    }

    static int count(const QRegularExpression &pattern)
    {
        std::lock_guard<std::mutex> lock(mutex());
        int n = 0;
        for (const QString &message : seenMessages())
            n += pattern.match(message).hasMatch() ? 1 : 0;
        return n;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        QtMessageHandler next = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex());
            seenMessages() << message;
            next = previous();
        }
        if (next)
            next(type, context, message);
    }
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static QtMessageHandler &previous()
    {
        static QtMessageHandler h = nullptr;
        return h;
    }
    static QStringList &seenMessages()
    {
        static QStringList list;
        return list;
    }
};

// The line the writer writes first when its file is back: the texts and the number of lines lost.
const QRegularExpression &lossLine()
{
    static const QRegularExpression pattern(QStringLiteral(
        "^Log lines lost between \\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} and "
        "\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}: (\\d+); the log file .*/current\\.log could not be opened \\(.*\\)$"));
    return pattern;
}

QRegularExpression lossTold(const QString &file)
{
    return QRegularExpression(QStringLiteral("^Log file %1 cannot be opened \\(.*\\); log lines are lost until it can be opened again$")
                                  .arg(QRegularExpression::escape(file)));
}

} // namespace

class TestLog : public TestCase
{
    Q_OBJECT

private:
    TestEnvironment env;
    QString dir;
    int folderCount = 0;

    QString currentLog() const { return QDir(dir).filePath(QStringLiteral("current.log")); }

    // Waits until the file holds an entry ending in text.
    bool waitForEntry(const QString &text)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            for (const QString &e : fileEntries(currentLog()))
                if (textOf(e) == text)
                    return true;
            QTest::qWait(5);
        }
        return false;
    }

    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

private slots:
    void init()
    {
        TestCase::init();
        dir = env.path(QStringLiteral("log%1").arg(++folderCount));
        QVERIFY(QDir().mkpath(dir));
        sets::mainSettings.log.setDirPath(dir);
        sets::mainSettings.log.setShowLog(false);
    }

    void cleanup()
    {
        sets::mainSettings.log.setDirPath(QString());
        sets::mainSettings.log.setShowLog(false);
        TestCase::cleanup();
    }

    void fileFormat_data()
    {
        // With a receiver of toLog the producer stamps each line; without one the writer does.
        QTest::addColumn<bool>("receiver");
        QTest::newRow("toLog connected") << true;
        QTest::newRow("no receiver") << false;
    }

    void fileFormat()
    {
        QFETCH(bool, receiver);
        Log log;
        std::unique_ptr<QSignalSpy> spy(receiver ? new QSignalSpy(&log, &Log::toLog) : nullptr);
        log.setEnabled(true);
        log.addLine(QStringLiteral("Run server"));
        log.addDetailLine(QStringLiteral("detail text"));
        log.addLine(QStringLiteral("two\nlines"));
        log.addLine(QString::fromUtf8("Пристрій ✓ готовий"));
        log.setEnabled(false);
        QVERIFY(!log.isRunning());

        const QByteArray bytes = readBytes(currentLog());
        QVERIFY(!bytes.startsWith("\xEF\xBB\xBF"));
        QVERIFY(bytes.endsWith("\r\n"));
        QCOMPARE(bytes.count("\r\n"), 4);
        QCOMPARE(bytes.count('\n'), 5); // the inner line feed stays as it is
        QVERIFY(bytes.contains(QString::fromUtf8("Пристрій ✓ готовий").toUtf8()));

        const QStringList e = entries(bytes);
        QCOMPARE(e.size(), 4);
        QCOMPARE(stampOf(e[0]), Stamp::Long);
        QCOMPARE(textOf(e[0]), QStringLiteral("Run server"));
        QCOMPARE(e[1], QStringLiteral("\tdetail text"));
        QCOMPARE(stampOf(e[2]), Stamp::Short);
        QCOMPARE(textOf(e[2]), QStringLiteral("two\nlines"));
        QCOMPARE(stampOf(e[3]), Stamp::Short);
        QCOMPARE(textOf(e[3]), QString::fromUtf8("Пристрій ✓ готовий"));

        // The long stamp is today's local date and a time close to now, in the documented format.
        const QString stamp = e[0].left(e[0].indexOf(QLatin1String("] ")) + 1);
        const QDateTime parsed = QDateTime::fromString(stamp, QString(Log::longStampFormat));
        QVERIFY2(parsed.isValid(), qPrintable(stamp));
        QCOMPARE(stamp.mid(1, 8), QDate::currentDate().toString(QStringLiteral("dd.MM.yy")));
        QVERIFY(qAbs(parsed.time().msecsTo(QTime::currentTime())) < 60000);
        QVERIFY(QTime::fromString(e[2].mid(1, 12), QStringLiteral("hh:mm:ss zzz")).isValid());

        // Every line written was also emitted, exactly as written.
        if (spy) {
            QCOMPARE(spy->count(), 4);
            for (int i = 0; i < 4; ++i)
                QCOMPARE(spy->at(i).at(0).toString(), e[i]);
        }

        // A later run appends; the date is remembered, so its first line gets the short stamp.
        log.setEnabled(true);
        log.addLine(QStringLiteral("Stop server"));
        log.setEnabled(false);
        const QStringList again = fileEntries(currentLog());
        QCOMPARE(again.size(), 5);
        QCOMPARE(again.mid(0, 4), e);
        QCOMPARE(stampOf(again[4]), Stamp::Short);
        QCOMPARE(textOf(again[4]), QStringLiteral("Stop server"));
    }

    void showLogWithoutWriter()
    {
        sets::mainSettings.log.setShowLog(true);
        Log log;
        QSignalSpy spy(&log, &Log::toLog);
        log.addLine(QStringLiteral("shown"));
        log.addDetailLine(QStringLiteral("shown detail"));
        QCOMPARE(spy.count(), 2);
        QCOMPARE(stampOf(spy.at(0).at(0).toString()), Stamp::Long);
        QCOMPARE(spy.at(1).at(0).toString(), QStringLiteral("\tshown detail"));
        QCOMPARE(log.queuedLines(), 0);
        QVERIFY(!QFile::exists(currentLog()));

        // The date advanced although nothing was written: the first written line is short.
        log.setEnabled(true);
        log.addLine(QStringLiteral("written"));
        log.setEnabled(false);
        const QStringList e = fileEntries(currentLog());
        QCOMPARE(e.size(), 1);
        QCOMPARE(stampOf(e[0]), Stamp::Short);

        // With show-log off and the writer off nothing is stamped or emitted.
        sets::mainSettings.log.setShowLog(false);
        spy.clear();
        log.addLine(QStringLiteral("dropped"));
        log.addDetailLine(QStringLiteral("dropped"));
        QCOMPARE(spy.count(), 0);
        QCOMPARE(log.queuedLines(), 0);
    }

    void stopWritesQueuedLines()
    {
        Log log;
        log.setEnabled(true);
        const int n = 20000;
        for (int i = 0; i < n; ++i)
            log.addLine(QStringLiteral("queued line %1").arg(i));
        // Returns only once the writer has ended, every line written.
        log.setEnabled(false);
        QVERIFY(!log.isRunning());
        QVERIFY(!log.isWriting());
        const QStringList e = fileEntries(currentLog());
        QCOMPARE(e.size(), n);
        for (int i = 0; i < n; ++i)
            QCOMPARE(textOf(e[i]), QStringLiteral("queued line %1").arg(i));
        QCOMPARE(log.queuedLines(), 0);
    }

    void longRunThroughOneThread_data()
    {
        fileFormat_data();
    }

    void longRunThroughOneThread()
    {
        // More than a thread's queue holds, in lines of varied length, so its ring wraps around
        // at every offset; with non-ASCII texts, detail lines and an entry too big for the ring.
        QFETCH(bool, receiver);
        Log log;
        int emitted = 0;
        if (receiver)
            connect(&log, &Log::toLog, &log, [&emitted](const QString &) { ++emitted; }, Qt::DirectConnection);
        log.sizeLimit = -1;
        log.setEnabled(true);
        const QString huge = QString(int(Log::laneCapacity), QLatin1Char('h')) + QString::fromUtf8("✓");
        QStringList expected;
        const int n = 60000;
        for (int i = 0; i < n; ++i) {
            QString text = QStringLiteral("line %1 ").arg(i) + QString(i % 97, QLatin1Char('x'));
            if (i % 1000 == 7)
                text += QString::fromUtf8(" ✓ Пристрій");
            if (i == n / 2)
                text = huge;
            if (i % 10 == 3) {
                log.addDetailLine(text);
                expected << QLatin1Char('\t') + text;
            } else {
                log.addLine(text);
                expected << text;
            }
        }
        log.setEnabled(false);
        const QStringList e = fileEntries(currentLog());
        QCOMPARE(e.size(), n);
        for (int i = 0; i < n; ++i) {
            const QString got = stampOf(e[i]) == Stamp::Detail ? e[i] : textOf(e[i]);
            if (got != expected[i])
                QFAIL(qPrintable(QStringLiteral("entry %1 differs: %2").arg(i).arg(got.left(80))));
        }
        QCOMPARE(log.queuedLines(), 0);
        QCOMPARE(emitted, receiver ? n : 0);
    }

    void boundedQueueLosesNothing()
    {
        // With a tiny limit producers wait for the writer instead of dropping lines.
        Log log;
        log.setQueueLimit(64);
        log.setEnabled(true);
        for (int i = 0; i < 3000; ++i)
            log.addLine(QStringLiteral("bounded %1").arg(i));
        log.setEnabled(false);
        const QStringList e = fileEntries(currentLog());
        QCOMPARE(e.size(), 3000);
        QCOMPARE(textOf(e.last()), QStringLiteral("bounded 2999"));
    }

    void rotationThreshold_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("rotates");
        // An existing file of 100 bytes when the run starts.
        QTest::newRow("default limit") << qint64(1000000) << false;
        QTest::newRow("exactly at the limit") << qint64(100) << true;
        QTest::newRow("one byte below the limit") << qint64(101) << false;
        QTest::newRow("over the limit") << qint64(10) << true;
        QTest::newRow("negative never rotates") << qint64(-1) << false;
    }

    void rotationThreshold()
    {
        QFETCH(qint64, limit);
        QFETCH(bool, rotates);
        const QByteArray old = QByteArray(98, 'o') + "\r\n";
        writeFile(currentLog(), old);

        Log log;
        log.sizeLimit = limit;
        log.setEnabled(true);
        log.addLine(QStringLiteral("new"));
        log.setEnabled(false);

        const QStringList history = historyFiles(dir);
        const QStringList current = fileEntries(currentLog());
        if (rotates) {
            QCOMPARE(history.size(), 1);
            QCOMPARE(readBytes(history[0]), old);
            QCOMPARE(current.size(), 1);
            QCOMPARE(textOf(current[0]), QStringLiteral("new"));
        } else {
            QCOMPARE(history.size(), 0);
            QCOMPARE(current.size(), 2);
            QCOMPARE(textOf(current[1]), QStringLiteral("new"));
        }
    }

    void rotationKeepsEveryLine()
    {
        // Lines of 60 bytes and a limit of 150: a rotation before every third batch, several of
        // them within one second, so copies with the same second's name must not replace each other.
        Log log;
        log.sizeLimit = 150;
        log.setEnabled(true);
        QStringList texts;
        for (int i = 0; i < 12; ++i) {
            const QString text = QStringLiteral("entry %1 ").arg(i, 2, 10, QLatin1Char('0')).leftJustified(40, QLatin1Char('.'));
            texts << text;
            log.addLine(text);
            // One line per batch, so the size check runs between the lines.
            QVERIFY(waitForEntry(text));
        }
        log.setEnabled(false);

        const QStringList history = historyFiles(dir);
        QCOMPARE(history.size(), 3); // before entries 3, 6 and 9
        const QRegularExpression name(QStringLiteral("^\\d\\d-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d(_\\d+)?\\.log$"));
        for (const QString &file : history)
            QVERIFY2(name.match(QFileInfo(file).fileName()).hasMatch(), qPrintable(file));

        QStringList all;
        for (const QString &e : allEntries(dir))
            all << textOf(e);
        QCOMPARE(all, texts);

        // The first line written after a rotation carries the long stamp, so every file starts
        // with the date.
        QStringList files = history;
        files << currentLog();
        for (const QString &file : files) {
            const QStringList e = fileEntries(file);
            QCOMPARE(e.size(), 3);
            QCOMPARE(stampOf(e[0]), Stamp::Long);
            QCOMPARE(stampOf(e[1]), Stamp::Short);
            QCOMPARE(stampOf(e[2]), Stamp::Short);
        }
    }

    void rotationNeverReplacesACopy()
    {
        // The names of the next seconds are taken already: the copy goes under a numbered name.
        QDir history(QDir(dir).filePath(QStringLiteral("history")));
        QVERIFY(history.mkpath(QStringLiteral(".")));
        const QDateTime now = QDateTime::currentDateTime();
        QStringList taken;
        for (int s = -1; s <= 15; ++s) {
            const QString base = now.addSecs(s).toString(QStringLiteral("yy-MM-dd_hh-mm-ss"));
            writeFile(history.filePath(base + QLatin1String(".log")), "taken");
            taken << base;
        }
        writeFile(currentLog(), "previous content\r\n");

        Log log;
        log.sizeLimit = 1;
        log.setEnabled(true);
        log.addLine(QStringLiteral("after"));
        log.setEnabled(false);

        const QStringList files = history.entryList(QDir::Files);
        QCOMPARE(files.size(), taken.size() + 1);
        for (const QString &base : taken)
            QCOMPARE(readBytes(history.filePath(base + QLatin1String(".log"))), QByteArray("taken"));
        QString copy;
        for (const QString &f : files)
            if (f.endsWith(QLatin1String("_1.log")))
                copy = f;
        QVERIFY2(!copy.isEmpty(), qPrintable(files.join(QLatin1Char(' '))));
        QVERIFY(taken.contains(copy.chopped(6)));
        QCOMPARE(readBytes(history.filePath(copy)), QByteArray("previous content\r\n"));
        QCOMPARE(textOf(fileEntries(currentLog()).value(0)), QStringLiteral("after"));
    }

    // The rotated files are kept within the history limit: after a rotation the oldest (by the
    // time of their last write) are removed first, one log line each, but never the newest one; a
    // file that is no rotated copy stays. 0 or less keeps them all. When the history folder cannot
    // be used the copies go to the log folder itself, where files named like copies may be the
    // operator's: there only the log's own copies are removed.
    void historyLimit_data()
    {
        QTest::addColumn<bool>("usable"); // the history folder
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QList<int>>("firstRemoved"); // of the files below, by index
        QTest::addColumn<QList<int>>("secondRemoved");
        QTest::addColumn<QStringList>("told"); // the first run's other lines; the second tells none
        // old[0] (100 bytes) and old[1] (100) are there; each run rotates a file of 300 bytes.
        QTest::newRow("400 bytes") << true << qint64(400) << QList<int>{0} << QList<int>{1, 2} << QStringList{};
        QTest::newRow("below one file") << true << qint64(100) << QList<int>{0, 1} << QList<int>{2}
                                        << QStringList{QStringLiteral("limit")};
        QTest::newRow("0 keeps everything") << true << qint64(0) << QList<int>{} << QList<int>{} << QStringList{};
        QTest::newRow("negative keeps everything") << true << qint64(-1) << QList<int>{} << QList<int>{}
                                                   << QStringList{};
        QTest::newRow("no history folder") << false << qint64(400) << QList<int>{} << QList<int>{2}
                                           << QStringList{QStringLiteral("folder")};
    }

    void historyLimit()
    {
        QFETCH(bool, usable);
        QFETCH(qint64, limit);
        QFETCH(QList<int>, firstRemoved);
        QFETCH(QList<int>, secondRemoved);
        QFETCH(QStringList, told);
        const QString historyPath = QDir(dir).filePath(QStringLiteral("history"));
        // A file in its place: the folder can be neither entered nor created, even by root.
        if (!usable)
            writeFile(historyPath, "not a folder");
        QDir copies(usable ? historyPath : dir);
        QVERIFY(copies.mkpath(QStringLiteral(".")));
        const QRegularExpression copyName(QStringLiteral("^\\d\\d-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d(_\\d+)?\\.log$"));
        const auto copiesThere = [&] {
            QStringList out;
            for (const QString &name : copies.entryList(QDir::Files))
                if (copyName.match(name).hasMatch())
                    out << copies.filePath(name);
            return out;
        };
        // Two copies from an earlier run, the first one written first although its name sorts
        // after the second's, and a file of the operator's.
        QStringList files{copies.filePath(QStringLiteral("20-01-01_00-00-01.log")),
                          copies.filePath(QStringLiteral("20-01-01_00-00-00_1.log"))};
        const QDateTime then(QDate(2020, 1, 1), QTime(0, 0));
        for (int i = 0; i < files.size(); ++i) {
            writeFile(files[i], QByteArray(100, 'o'));
            QFile f(files[i]);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(then.addSecs(i), QFileDevice::FileModificationTime));
        }
        const QString notes = copies.filePath(QStringLiteral("notes.txt"));
        writeFile(notes, QByteArray(1000, 'n'));

        const QRegularExpression removal(QStringLiteral("^Log history over (-?\\d+) bytes: (.*) removed$"));
        const QMap<QString, QString> toldTexts{
            {QStringLiteral("limit"), QStringLiteral("Log history limit of %1 bytes is below one rotated file of 300 bytes: "
                                                     "the newest is kept")
                                          .arg(limit)},
            {QStringLiteral("folder"), QStringLiteral("Log history folder %1 cannot be used: rotated files go to %2, "
                                                      "and only those are removed over the history limit")
                                           .arg(historyPath, dir)}};
        Log log;
        log.sizeLimit = 250;
        log.historyLimit = limit;
        for (const QList<int> &expected : {firstRemoved, secondRemoved}) {
            // A run that starts with a file over the size limit rotates it before anything else;
            // stopped at once, it writes only its own lines after that, and checks the size no more.
            const QStringList before = copiesThere();
            writeFile(currentLog(), QByteArray(298, 'c') + "\r\n");
            QVERIFY(log.setEnabled(true));
            QVERIFY(log.setEnabled(false));
            QStringList added = copiesThere();
            for (const QString &file : before)
                added.removeAll(file);
            QCOMPARE(added.size(), 1);
            QCOMPARE(QFileInfo(added.first()).size(), qint64(300));
            files << added.first();

            QStringList removals;
            QStringList others;
            for (const QString &e : fileEntries(currentLog())) {
                const QRegularExpressionMatch m = removal.match(textOf(e));
                if (m.hasMatch()) {
                    QCOMPARE(m.captured(1).toLongLong(), limit);
                    removals << m.captured(2);
                } else if (textOf(e).startsWith(QLatin1String("Log history"))) {
                    others << textOf(e);
                }
            }
            QStringList gone;
            for (int index : expected)
                gone << files.at(index);
            QCOMPARE(removals, gone);
            QStringList expectedOthers;
            for (const QString &kind : told)
                expectedOthers << toldTexts.value(kind);
            QCOMPARE(others, expectedOthers);
            told.clear();
        }
        QStringList kept;
        for (const QString &file : files) {
            if (QFileInfo::exists(file))
                kept << file;
        }
        const QSet<int> removed = QSet<int>(firstRemoved.begin(), firstRemoved.end()) + QSet<int>(secondRemoved.begin(), secondRemoved.end());
        QCOMPARE(kept.size(), files.size() - removed.size());
        for (int i = 0; i < files.size(); ++i)
            QCOMPARE(QFileInfo::exists(files[i]), !removed.contains(i));
        QCOMPARE(readBytes(notes), QByteArray(1000, 'n'));
    }

    // A history far over its limit loses many files in one rotation, more than the writer can
    // queue lines for at once: every removal still gets its line.
    void historyLimitTellsEveryRemoval()
    {
        QDir history(QDir(dir).filePath(QStringLiteral("history")));
        QVERIFY(history.mkpath(QStringLiteral(".")));
        const int count = 1500;
        QStringList old;
        for (int i = 1; i <= count; ++i) {
            old << history.filePath(QStringLiteral("20-01-01_00-00-00_%1.log").arg(i));
            writeFile(old.last(), "o");
        }

        // The file rotated at the start alone fits, and the removals' lines do not fill the next.
        const qint64 limit = 1000000;
        Log log;
        log.sizeLimit = limit;
        log.historyLimit = limit;
        writeFile(currentLog(), QByteArray(limit - 2, 'c') + "\r\n");
        QVERIFY(log.setEnabled(true));
        // The files of one moment go in the order of their numbers, so this line is the last.
        QVERIFY(waitForEntry(QStringLiteral("Log history over %1 bytes: %2 removed").arg(limit).arg(old.last())));
        QVERIFY(log.setEnabled(false));

        const QRegularExpression removal(QStringLiteral("^Log history over %1 bytes: (.*) removed$").arg(limit));
        QStringList told;
        for (const QString &e : fileEntries(currentLog())) {
            const QRegularExpressionMatch m = removal.match(textOf(e));
            if (m.hasMatch())
                told << m.captured(1);
        }
        QCOMPARE(told, old);
        for (const QString &file : old)
            QVERIFY2(!QFileInfo::exists(file), qPrintable(file));
        QCOMPARE(historyFiles(dir).size(), 1);
    }

    void failedCopyKeepsContent()
    {
        FaultyLog log;
        log.sizeLimit = 1;
        log.failCopy = true;
        log.setEnabled(true);
        log.addLine(QStringLiteral("A"));
        QVERIFY(waitForEntry(QStringLiteral("A")));
        log.addLine(QStringLiteral("B"));
        QVERIFY(waitForEntry(QStringLiteral("B")));
        log.setEnabled(false);
        QVERIFY(log.copies >= 1);
        // Nothing was truncated: both lines are still in the file.
        QCOMPARE(fileEntries(currentLog()).size(), 2);
        QCOMPARE(historyFiles(dir).size(), 0);

        // A later run rotates once the copy works again.
        log.failCopy = false;
        log.setEnabled(true);
        log.addLine(QStringLiteral("C"));
        log.setEnabled(false);
        const QStringList history = historyFiles(dir);
        QCOMPARE(history.size(), 1);
        QCOMPARE(fileEntries(history[0]).size(), 2);
        QStringList all;
        for (const QString &e : allEntries(dir))
            all << textOf(e);
        QCOMPARE(all, QStringList() << QStringLiteral("A") << QStringLiteral("B") << QStringLiteral("C"));
    }

    // The log folder is replaced while lines come by something the writer cannot open its file in
    // (a plain file, which the superuser cannot get past either), and a rotation falls into that
    // time, so the file cannot be opened again; then the folder is put back. The writer does not
    // end: it says so once, goes on taking the lines (a producer that waits for room is let
    // through at once), drops and counts them, and once the folder is back it writes again, first
    // the line that counts what was lost. No line is written twice, none is missing uncounted.
    void replacedFolderComesBack()
    {
        Log log;
        log.sizeLimit = 2000;
        log.reopenInterval = 100;
        QVERIFY(log.setEnabled(true));
        int produced = 0;
        const auto next = [&] { log.addLine(QStringLiteral("line %1").arg(produced++)); };
        next();
        QVERIFY(waitForEntry(QStringLiteral("line 0")));

        const QString away = dir + QStringLiteral(".away");
        QVERIFY(QDir().rename(dir, away));
        writeFile(dir, "not a folder");
        MessageTap tap;
        const QRegularExpression told = lossTold(currentLog());
        QTest::ignoreMessage(QtWarningMsg, told);
        // The old file, moved with its folder, grows until it is rotated, which cannot put a new
        // one in its place.
        QElapsedTimer t;
        t.start();
        while (tap.count(told) == 0 && t.elapsed() < 10000) {
            next();
            if (produced % 10 == 0)
                QTest::qWait(1);
        }
        QCOMPARE(tap.count(told), 1);
        QVERIFY(log.isWriting());

        // A producer that must wait for each line to be taken is not kept waiting for the file
        // (not even until the next attempt to open it: that would take 20 s here).
        constexpr int awayProduced = 200;
        log.setQueueLimit(1);
        std::atomic<bool> done{false};
        std::thread producer([&] {
            for (int i = 0; i < awayProduced; ++i)
                log.addLine(QStringLiteral("away %1").arg(i));
            done = true;
        });
        const bool through = QTest::qWaitFor([&] { return done.load(); }, 10000);
        producer.join();
        QVERIFY(through);
        log.setQueueLimit(Log::defaultQueueLimit);
        for (int i = 0; i < 5; ++i)
            next();

        QVERIFY(QFile::remove(dir));
        QVERIFY(QDir().rename(away, dir));
        const int resumed = produced;
        next();
        QVERIFY(waitForEntry(QStringLiteral("line %1").arg(resumed)));
        log.addLine(QStringLiteral("Stop server"));
        log.setEnabled(false);
        QCOMPARE(tap.count(told), 1);

        // The lines of the test thread in order, one gap where the count line stands.
        const QStringList all = allEntries(dir);
        QStringList texts;
        for (const QString &e : all)
            texts << textOf(e);
        QCOMPARE(texts.removeDuplicates(), 0);
        const int at = texts.indexOf(lossLine());
        QVERIFY2(at > 0, qPrintable(texts.join(QLatin1Char('\n'))));
        QCOMPARE(texts.lastIndexOf(lossLine()), at);
        QCOMPARE(stampOf(all.at(at)), Stamp::Long);
        const int lost = lossLine().match(texts.at(at)).captured(1).toInt();
        int before = 0;
        while (before < at && texts.at(before) == QStringLiteral("line %1").arg(before))
            ++before;
        QCOMPARE(before, at);
        QCOMPARE(texts.last(), QStringLiteral("Stop server"));
        // After the gap: the test thread's lines from some line on, and what is left of the
        // other thread's.
        const QStringList after = texts.mid(at + 1, texts.size() - at - 2);
        QVERIFY(!after.isEmpty());
        int mainLines = 0;
        int awayLines = 0;
        const QStringList resumedLines = after.filter(QRegularExpression(QStringLiteral("^line ")));
        QVERIFY(!resumedLines.isEmpty());
        const int first = resumedLines.first().mid(5).toInt();
        for (const QString &text : after) {
            if (text.startsWith(QLatin1String("away ")))
                ++awayLines;
            else
                QCOMPARE(text, QStringLiteral("line %1").arg(first + mainLines++));
        }
        QVERIFY(first > before && first <= resumed);
        QCOMPARE(first + mainLines, produced);
        // Every line was written once or counted as lost.
        QCOMPARE(lost, (first - before) + (awayProduced - awayLines));
    }

    // While the file cannot be opened, old rotated files wait for it (each removal gets its line
    // in the file); the writer tries again now and then, and once more when it is stopped, so the
    // last lines ("Stop server") reach a file that is back by then.
    void refusedFileIsTriedAgain()
    {
        const QString old = QDir(dir).filePath(QStringLiteral("history/20-01-01_00-00-00.log"));
        QVERIFY(QDir(dir).mkpath(QStringLiteral("history")));
        writeFile(old, "o");
        FaultyLog log;
        log.sizeLimit = 1;
        log.historyLimit = 1;
        log.reopenInterval = 50;
        QVERIFY(log.setEnabled(true));
        log.addLine(QStringLiteral("A"));
        QVERIFY(waitForEntry(QStringLiteral("A")));
        MessageTap tap;
        const QRegularExpression told = lossTold(currentLog());
        QTest::ignoreMessage(QtWarningMsg, told);
        // The rotation before "B" moves the file away, then cannot open it again.
        log.failOpen = true;
        log.addLine(QStringLiteral("B"));
        QTRY_COMPARE_WITH_TIMEOUT(tap.count(told), 1, 10000);
        QVERIFY(log.isWriting());
        QCOMPARE(log.failedFile(), QString());
        QCOMPARE(historyFiles(dir).size(), 2);
        QVERIFY(QFileInfo::exists(old));

        // Back at the next attempt: the count line first, then the removal it waited for.
        log.failOpen = false;
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(old), 10000);
        QVERIFY(waitForEntry(QStringLiteral("Log history over 1 bytes: %1 removed").arg(old)));
        // (With a limit of 1 byte every batch rotates, so the count line is in the history now.)
        QStringList e = allEntries(dir);
        QStringList texts;
        for (const QString &entry : e)
            texts << textOf(entry);
        const int at = texts.indexOf(lossLine());
        QVERIFY2(at >= 0, qPrintable(e.join(QLatin1Char('\n'))));
        QCOMPARE(texts.lastIndexOf(lossLine()), at);
        QCOMPARE(lossLine().match(texts.at(at)).captured(1), QStringLiteral("1"));
        QCOMPARE(stampOf(e.at(at)), Stamp::Long);

        // Gone again, with attempts too far apart to come before the stop: the stop tries once more.
        log.reopenInterval = 3600 * 1000;
        log.failOpen = true;
        QTest::ignoreMessage(QtWarningMsg, told);
        log.addLine(QStringLiteral("C"));
        QTRY_COMPARE_WITH_TIMEOUT(tap.count(told), 2, 10000);
        log.addLine(QStringLiteral("Stop server"));
        log.failOpen = false;
        log.setEnabled(false);
        e = fileEntries(currentLog());
        QCOMPARE(e.size(), 2);
        QCOMPARE(lossLine().match(textOf(e[0])).captured(1), QStringLiteral("1"));
        QCOMPARE(textOf(e[1]), QStringLiteral("Stop server"));
        for (const QString &entry : allEntries(dir))
            QVERIFY2(textOf(entry) != QLatin1String("B") && textOf(entry) != QLatin1String("C"), qPrintable(entry));

        // Still gone when stopped: the count goes to the diagnostic output, where the gap was told.
        QVERIFY(log.setEnabled(true));
        log.addLine(QStringLiteral("D"));
        QVERIFY(waitForEntry(QStringLiteral("D")));
        log.failOpen = true;
        QTest::ignoreMessage(QtWarningMsg, told);
        log.addLine(QStringLiteral("E"));
        QTRY_COMPARE_WITH_TIMEOUT(tap.count(told), 3, 10000);
        log.addLine(QStringLiteral("Stop server"));
        QTest::ignoreMessage(QtWarningMsg, lossLine());
        log.setEnabled(false);
        QCOMPARE(tap.count(lossLine()), 1);
        const QRegularExpressionMatch last = lossLine().match(tap.last(lossLine()));
        QCOMPARE(last.captured(1), QStringLiteral("2"));
    }

    void reopenIntervalOfNoTimeDoesNotSpin_data()
    {
        QTest::addColumn<int>("interval");
        QTest::newRow("0") << 0;
        QTest::newRow("negative") << -1000;
    }

    // An interval of 0 or less between the attempts to open the file again would have the writer
    // try without a pause, a core busy for as long as the file stays away: it waits the least
    // interval instead, and still finds the file once it is back.
    void reopenIntervalOfNoTimeDoesNotSpin()
    {
        QFETCH(int, interval);
        FaultyLog log;
        log.sizeLimit = 1;
        log.reopenInterval = interval;
        QVERIFY(log.setEnabled(true));
        log.addLine(QStringLiteral("A"));
        QVERIFY(waitForEntry(QStringLiteral("A")));
        MessageTap tap;
        const QRegularExpression told = lossTold(currentLog());
        QTest::ignoreMessage(QtWarningMsg, told);
        log.failOpen = true;
        log.addLine(QStringLiteral("B"));
        QTRY_COMPARE_WITH_TIMEOUT(tap.count(told), 1, 10000);
        const int before = log.opens;
        QElapsedTimer away;
        away.start();
        QTest::qWait(300);
        const int attempts = log.opens - before;
        const qint64 ms = away.elapsed();
        QVERIFY2(attempts <= ms / Log::minimumReopenInterval + 2,
                 qPrintable(QStringLiteral("%1 attempts in %2 ms").arg(attempts).arg(ms)));
        QVERIFY(attempts >= 1);
        // Back: the next attempt writes again (every batch rotates here, so "C" may be in the
        // history already).
        log.failOpen = false;
        log.addLine(QStringLiteral("C"));
        const auto written = [&] {
            for (const QString &e : allEntries(dir))
                if (textOf(e) == QLatin1String("C"))
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(written(), 10000);
        log.setEnabled(false);
    }

    // A notice reaches the diagnostic output and the file whether the writer runs or not; with
    // the writer off it is appended at once with the long stamp, and a later run appends after it.
    void noticeWhateverTheSettings_data()
    {
        QTest::addColumn<bool>("writing");
        QTest::addColumn<bool>("showLog");
        QTest::newRow("writer off") << false << false;
        QTest::newRow("writer off, show-log on") << false << true;
        QTest::newRow("writer on") << true << false;
    }

    void noticeWhateverTheSettings()
    {
        QFETCH(bool, writing);
        QFETCH(bool, showLog);
        sets::mainSettings.log.setShowLog(showLog);
        writeFile(currentLog(), "[01.01.20 00:00:00 000] earlier\r\n");
        Log log;
        QSignalSpy spy(&log, &Log::toLog);
        log.setEnabled(writing);
        QTest::ignoreMessage(QtWarningMsg, "***WARNING*** devices.bin is damaged");
        log.addNotice(QStringLiteral("***WARNING*** devices.bin is damaged"));
        log.addLine(QStringLiteral("routine"));
        if (!writing) {
            const QStringList now = fileEntries(currentLog());
            QCOMPARE(now.size(), 2);
            QCOMPARE(stampOf(now[1]), Stamp::Long);
            QCOMPARE(textOf(now[1]), QStringLiteral("***WARNING*** devices.bin is damaged"));
        }
        QCOMPARE(spy.count(), writing || showLog ? 2 : 0);
        if (!spy.isEmpty())
            QCOMPARE(textOf(spy.at(0).at(0).toString()), QStringLiteral("***WARNING*** devices.bin is damaged"));

        log.setEnabled(true);
        log.addLine(QStringLiteral("after"));
        log.setEnabled(false);
        QStringList texts;
        for (const QString &e : fileEntries(currentLog()))
            texts << textOf(e);
        QStringList expected{QStringLiteral("earlier"), QStringLiteral("***WARNING*** devices.bin is damaged")};
        if (writing)
            expected << QStringLiteral("routine");
        expected << QStringLiteral("after");
        QCOMPARE(texts, expected);
    }

    // A notice for a folder that does not exist reaches the diagnostic output only; no folder is
    // made.
    void noticeWithoutItsFolder()
    {
        const QString missing = env.path(QStringLiteral("missing"));
        sets::mainSettings.log.setDirPath(QDir(missing).filePath(QStringLiteral("sub")));
        Log log;
        QTest::ignoreMessage(QtWarningMsg, "sps.bin is damaged");
        log.addNotice(QStringLiteral("sps.bin is damaged"));
        QVERIFY(!QFileInfo::exists(missing));
    }

    void missingDirPathLogsNothing()
    {
        const QString missing = env.path(QStringLiteral("missing"));
        sets::mainSettings.log.setDirPath(QDir(missing).filePath(QStringLiteral("sub")));
        Log log;
        // The writer cannot open its file and ends by itself; the caller learns which file.
        QVERIFY(!log.setEnabled(true));
        QCOMPARE(log.failedFile(), QDir(missing).filePath(QStringLiteral("sub/current.log")));
        log.addLine(QStringLiteral("nowhere"));
        QTRY_VERIFY_WITH_TIMEOUT(!log.isRunning(), 10000);
        QVERIFY(!log.isWriting());
        log.addLine(QStringLiteral("not queued"));
        QVERIFY(log.queuedLines() <= 1);
        log.setEnabled(false);
        QVERIFY(!QFileInfo::exists(missing));
    }

    void defaultFolderIsCreated()
    {
        // A fresh account without a documents folder.
        const QString documents = env.path(QStringLiteral("home/Documents"));
        QVERIFY(QDir(documents).removeRecursively());
        sets::mainSettings.log.setDirPath(QString());

        const QString expected = QDir(documents).filePath(QCoreApplication::applicationName() + QLatin1String("/log"));
        QCOMPARE(Log::directoryPath(), expected);
        QVERIFY(QFileInfo(expected).isDir());
        QCOMPARE(Log::historyDirectory().absolutePath(), expected + QLatin1String("/history"));
        QVERIFY(QFileInfo(expected + QLatin1String("/history")).isDir());

        QVERIFY(QDir(documents).removeRecursively());
        Log log;
        log.setEnabled(true);
        log.addLine(QStringLiteral("default folder"));
        log.setEnabled(false);
        const QStringList e = fileEntries(QDir(expected).filePath(QStringLiteral("current.log")));
        QCOMPARE(e.size(), 1);
        QCOMPARE(textOf(e[0]), QStringLiteral("default folder"));
    }

    void enableControl()
    {
        Log log;
        QVERIFY(log.setEnabled(false)); // a stopped writer is left alone
        QVERIFY(!log.isRunning());
        QVERIFY(log.setEnabled(true));
        QVERIFY(log.isWriting());
        QCOMPARE(log.failedFile(), QString());
        QVERIFY(log.setEnabled(true)); // a running writer is left alone
        log.addLine(QStringLiteral("one"));
        // Off then on gives a fresh writer in the folder the settings name now.
        const QString other = env.path(QStringLiteral("other"));
        QVERIFY(QDir().mkpath(other));
        log.setEnabled(false);
        sets::mainSettings.log.setDirPath(other);
        log.setEnabled(true);
        log.addLine(QStringLiteral("two"));
        log.setEnabled(false);
        QCOMPARE(fileEntries(currentLog()).size(), 1);
        const QStringList e = fileEntries(QDir(other).filePath(QStringLiteral("current.log")));
        QCOMPARE(e.size(), 1);
        QCOMPARE(textOf(e[0]), QStringLiteral("two"));
    }

    void destroyedWhileRunning()
    {
        {
            Log log;
            log.setEnabled(true);
            for (int i = 0; i < 100; ++i)
                log.addLine(QStringLiteral("last %1").arg(i));
        }
        QCOMPARE(fileEntries(currentLog()).size(), 100);
    }
};

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
