// The epoll event dispatcher drives a real Qt application: timers of every kind, sockets, child
// processes, posted events and wake-ups from other threads.

#include "core/epolldispatcher.h"
#include "manualclock.h"
#include "testcase.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

namespace {

EpollEventDispatcher *dispatcher()
{
    return qobject_cast<EpollEventDispatcher *>(QAbstractEventDispatcher::instance());
}

// Counts its timer events and can kill its timer, or run a nested loop, from inside one.
class TimerCounter : public QObject
{
public:
    QList<int> fired;
    int killAfter = -1;
    std::function<void()> inEvent;

protected:
    void timerEvent(QTimerEvent *event) override
    {
        fired.append(event->timerId());
        if (inEvent)
            inEvent();
        if (killAfter >= 0 && fired.count(event->timerId()) >= killAfter)
            killTimer(event->timerId());
    }
};

} // namespace

class TestEpollDispatcher : public TestCase
{
    Q_OBJECT

private slots:
    void installed()
    {
        QVERIFY(dispatcher());
        QVERIFY(dispatcher()->isValid());
    }

    void timerTypes_data()
    {
        QTest::addColumn<int>("type");
        QTest::newRow("precise") << int(Qt::PreciseTimer);
        QTest::newRow("coarse") << int(Qt::CoarseTimer);
    }

    // A repeating timer keeps its interval without drifting; killed in its handler, it stops.
    void timerTypes()
    {
        QFETCH(int, type);
        TimerCounter counter;
        counter.killAfter = 10;
        QElapsedTimer clock;
        clock.start();
        const int id = counter.startTimer(20, Qt::TimerType(type));
        QVERIFY(id > 0);
        QTRY_COMPARE_WITH_TIMEOUT(counter.fired.size(), 10, 5000);
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(elapsed >= 195, qPrintable(QString::number(elapsed)));
        QVERIFY2(elapsed < 1500, qPrintable(QString::number(elapsed)));
        QTest::qWait(100);
        QCOMPARE(counter.fired.size(), 10);
        QCOMPARE(dispatcher()->registeredTimers(&counter).size(), 0);
    }

    void singleShotsInOrder()
    {
        QStringList order;
        QTimer::singleShot(60, [&] { order << "60"; });
        QTimer::singleShot(20, [&] { order << "20"; });
        QTimer::singleShot(40, [&] { order << "40"; });
        QTimer::singleShot(0, [&] { order << "0"; });
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 4, 5000);
        QCOMPARE(order, QStringList({"0", "20", "40", "60"}));
    }

    // What the dispatcher reports of its timers, and a timer killed before it is due never fires.
    void registeredAndRemaining()
    {
        TimerCounter counter;
        QElapsedTimer clock;
        clock.start();
        const int a = counter.startTimer(150, Qt::PreciseTimer);
        const int b = counter.startTimer(2000, Qt::VeryCoarseTimer);
        const QList<QAbstractEventDispatcher::TimerInfo> timers = dispatcher()->registeredTimers(&counter);
        QCOMPARE(timers.size(), 2);
        const int remaining = dispatcher()->remainingTime(a);
        const int remainingB = dispatcher()->remainingTime(b);
        // Measured against the time that has passed since the starts, however long that took.
        const qint64 passed = clock.elapsed();
        QVERIFY2(remaining >= 150 - passed - 1 && remaining <= 150, qPrintable(QStringLiteral("%1 after %2 ms").arg(remaining).arg(passed)));
        QVERIFY2(remainingB > 1500 - passed, qPrintable(QStringLiteral("%1 after %2 ms").arg(remainingB).arg(passed)));
        counter.killTimer(a);
        QCOMPARE(dispatcher()->remainingTime(a), -1);
        // It was due 150 ms after its start.
        QTest::qWait(200);
        QVERIFY(counter.fired.isEmpty());
        QVERIFY(dispatcher()->unregisterTimers(&counter));
        QCOMPARE(dispatcher()->registeredTimers(&counter).size(), 0);
    }

    // Timer ids are reused as soon as a timer is killed: the new timer of a reused id keeps its own
    // interval, however soon the killed one would have been due.
    void reusedTimerIdKeepsItsInterval()
    {
        TimerCounter counter;
        QElapsedTimer clock;
        clock.start();
        int reused = 0;
        for (int i = 0; i < 20; ++i) {
            const int first = counter.startTimer(30, Qt::PreciseTimer);
            counter.killTimer(first);
            const int second = counter.startTimer(300, Qt::PreciseTimer);
            reused += second == first;
            counter.killTimer(second);
        }
        QVERIFY(reused > 0);
        const int last = counter.startTimer(30, Qt::PreciseTimer);
        counter.killTimer(last);
        const int slow = counter.startTimer(300, Qt::PreciseTimer);
        QTRY_VERIFY_WITH_TIMEOUT(!counter.fired.isEmpty(), 5000);
        QCOMPARE(counter.fired.first(), slow);
        QVERIFY2(clock.elapsed() >= 295, qPrintable(QString::number(clock.elapsed())));
    }

    // A handler that runs a nested loop longer than its interval does not get its own timer again
    // meanwhile; other timers go on firing in the nested loop.
    void noReentryFromNestedLoop()
    {
        TimerCounter slow;
        TimerCounter other;
        int depth = 0;
        int maxDepth = 0;
        slow.inEvent = [&] {
            ++depth;
            maxDepth = qMax(maxDepth, depth);
            if (slow.fired.size() == 1) {
                QEventLoop loop;
                QTimer::singleShot(100, &loop, &QEventLoop::quit);
                loop.exec();
            }
            --depth;
        };
        slow.startTimer(10, Qt::PreciseTimer);
        other.startTimer(10, Qt::PreciseTimer);
        QTRY_VERIFY_WITH_TIMEOUT(slow.fired.size() >= 3, 5000);
        QCOMPARE(maxDepth, 1);
        QVERIFY2(other.fired.size() >= 5, qPrintable(QString::number(other.fired.size())));
    }

    // A running timer moved to a time of the dispatcher's clock fires then, never a microsecond
    // before, and its interval goes on from there; parked, it waits until moved again.
    void timerMovedToItsDueTime()
    {
        TimerCounter counter;
        qint64 firedAt = 0;
        counter.inEvent = [&] { firedAt = dispatcher()->clock().nowUs(); };
        const int id = counter.startTimer(10000, Qt::CoarseTimer);
        const qint64 due = dispatcher()->clock().nowUs() + 30000;
        QVERIFY(dispatcher()->setTimerDue(id, due));
        QTRY_COMPARE_WITH_TIMEOUT(counter.fired.size(), 1, 5000);
        QVERIFY2(firedAt >= due, qPrintable(QStringLiteral("%1 us early").arg(due - firedAt)));
        QVERIFY(dispatcher()->remainingTime(id) > 5000);

        QVERIFY(dispatcher()->setTimerDue(id, EpollEventDispatcher::noTimerDue));
        QCOMPARE(dispatcher()->remainingTime(id), std::numeric_limits<int>::max());
        QTest::qWait(100);
        QCOMPARE(counter.fired.size(), 1);
        QVERIFY(dispatcher()->setTimerDue(id, dispatcher()->clock().nowUs()));
        QTRY_COMPARE_WITH_TIMEOUT(counter.fired.size(), 2, 5000);
        counter.killTimer(id);
        QVERIFY(!dispatcher()->setTimerDue(id, dispatcher()->clock().nowUs()));
    }

    // What comes due while a pass of the loop delivers timers is delivered in the same pass, round
    // after round, rather than after the loop has gone to sleep again for the moment between them;
    // but only for the pass's budget of 2 ms, so sockets are not kept waiting behind a stream of
    // timers: what comes due later is due at once in the next pass.
    void timerPassTakesWhatComesDueWithinItsBudget_data()
    {
        QTest::addColumn<QList<qint64>>("dueUs");  // when each timer is due, from the pass's start
        QTest::addColumn<qint64>("handlerUs");     // how long each handler takes
        QTest::addColumn<int>("inFirstPass");
        QTest::newRow("due while the first runs") << QList<qint64>{0, 500} << qint64(1000) << 2;
        QTest::newRow("a round for each") << QList<qint64>{0, 400, 800, 1200, 1600} << qint64(400) << 5;
        QTest::newRow("due at the end of the budget") << QList<qint64>{0, 2000} << qint64(2000) << 2;
        QTest::newRow("due past the budget") << QList<qint64>{0, 2001} << qint64(2001) << 1;
        QTest::newRow("a round past the budget") << QList<qint64>{0, 1000, 2500} << qint64(1500) << 2;
        // Everything due when a round starts is delivered in it, whatever the handlers take.
        QTest::newRow("due together") << QList<qint64>{0, 0, 0} << qint64(3000) << 3;
    }

    void timerPassTakesWhatComesDueWithinItsBudget()
    {
        QFETCH(QList<qint64>, dueUs);
        QFETCH(qint64, handlerUs);
        QFETCH(int, inFirstPass);
        // A dispatcher of the test's own on the test's clock: nothing else runs through it, its
        // time moves only in the handlers, and one call of processEvents is one pass of its loop.
        ManualClock clock;
        EpollEventDispatcher own(clock);
        QVERIFY(own.isValid());
        TimerCounter counter;
        int pass = 0;
        QList<int> passes;
        counter.inEvent = [&] {
            passes << pass;
            clock.advanceUs(handlerUs);
        };
        const qint64 start = clock.nowUs() + 1000000;
        QList<int> ids;
        for (int i = 0; i < dueUs.size(); ++i) {
            const int id = 1000 + i;
            own.registerTimer(id, 10000, Qt::PreciseTimer, &counter);
            QVERIFY(own.setTimerDue(id, start + dueUs.at(i)));
            ids << id;
        }
        clock.setUs(start);
        pass = 1;
        own.processEvents(QEventLoop::AllEvents);
        // By their due times; those due together in any order.
        QList<int> fired = counter.fired;
        std::sort(fired.begin(), fired.end());
        QCOMPARE(fired, ids.mid(0, inFirstPass));
        // The rest is due already: the next pass takes it without a wait.
        for (int i = inFirstPass; i < ids.size(); ++i)
            QCOMPARE(own.remainingTime(ids.at(i)), 0);
        pass = 2;
        own.processEvents(QEventLoop::AllEvents);
        fired = counter.fired;
        std::sort(fired.begin(), fired.end());
        QCOMPARE(fired, ids);
        QCOMPARE(passes.count(1), inFirstPass);
        QCOMPARE(passes.count(2), ids.size() - inFirstPass);
        QVERIFY(own.unregisterTimers(&counter));
    }

    // A zero timer runs once per pass and never starves sockets or other timers.
    void zeroTimerDoesNotStarve()
    {
        TimerCounter busy;
        const int id = busy.startTimer(0);
        bool later = false;
        QTimer::singleShot(30, [&] { later = true; });
        QTRY_VERIFY_WITH_TIMEOUT(later, 5000);
        QVERIFY(busy.fired.size() > 1);
        busy.killTimer(id);
    }

    // TCP both ways through the dispatcher, with many connections open at once.
    void manyTcpConnections()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        std::vector<std::unique_ptr<QTcpSocket>> served;
        connect(&server, &QTcpServer::newConnection, [&] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [s] { s->write(s->readAll()); });
                served.emplace_back(s);
            }
        });
        const int n = 200;
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        int echoed = 0;
        for (int i = 0; i < n; ++i) {
            auto c = std::make_unique<QTcpSocket>();
            QTcpSocket *raw = c.get();
            connect(raw, &QTcpSocket::connected, raw, [raw, i] { raw->write(QByteArray::number(i)); });
            connect(raw, &QTcpSocket::readyRead, raw, [raw, i, &echoed] {
                if (raw->readAll() == QByteArray::number(i))
                    ++echoed;
            });
            raw->connectToHost(QHostAddress::LocalHost, server.serverPort());
            clients.push_back(std::move(c));
        }
        QTRY_COMPARE_WITH_TIMEOUT(echoed, n, 20000);
        // The peers go away: every client hears of it.
        int closed = 0;
        for (auto &c : clients)
            connect(c.get(), &QTcpSocket::disconnected, [&closed] { ++closed; });
        served.clear();
        QTRY_COMPARE_WITH_TIMEOUT(closed, n, 20000);
    }

    // A descriptor closed under its notifier and reused by a new socket serves the new one.
    void reusedDescriptor()
    {
        int first[2];
        QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, first) == 0);
        auto stale = std::make_unique<QSocketNotifier>(first[0], QSocketNotifier::Read);
        const int number = first[0];
        ::close(first[0]);
        ::close(first[1]);
        int second[2];
        QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, second) == 0);
        if (second[0] != number && second[1] == number)
            std::swap(second[0], second[1]);
        QSocketNotifier fresh(second[0], QSocketNotifier::Read);
        int activated = 0;
        connect(&fresh, &QSocketNotifier::activated, [&] {
            char c;
            if (::read(second[0], &c, 1) == 1)
                ++activated;
        });
        // The stale notifier goes away after the new one took the number.
        stale.reset();
        QCOMPARE(::write(second[1], "x", 1), ssize_t(1));
        QTRY_COMPARE_WITH_TIMEOUT(activated, 1, 5000);
        ::close(second[0]);
        ::close(second[1]);
    }

    void udpAndProcess()
    {
        QUdpSocket receiver;
        QVERIFY(receiver.bind(QHostAddress(QHostAddress::LocalHost), 0));
        QUdpSocket sender;
        QByteArray got;
        connect(&receiver, &QUdpSocket::readyRead, [&] {
            while (receiver.hasPendingDatagrams()) {
                QByteArray d(int(receiver.pendingDatagramSize()), 0);
                receiver.readDatagram(d.data(), d.size());
                got += d;
            }
        });
        sender.writeDatagram("ping", QHostAddress::LocalHost, receiver.localPort());
        QTRY_COMPARE_WITH_TIMEOUT(got, QByteArray("ping"), 5000);

        QProcess process;
        process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo hello; exit 3")});
        qRegisterMetaType<QProcess::ExitStatus>();
        QSignalSpy finished(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        QVERIFY(finished.wait(10000));
        QCOMPARE(process.exitCode(), 3);
        QCOMPARE(process.readAllStandardOutput(), QByteArray("hello\n"));
    }

    // Another thread's posted call wakes a loop that waits with no timer due.
    void wakeUpFromAnotherThread()
    {
        QEventLoop loop;
        QElapsedTimer clock;
        clock.start();
        std::unique_ptr<QThread> thread(QThread::create([&loop] {
            QThread::msleep(50);
            QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
        }));
        thread->start();
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, &loop, [&loop] { loop.exit(1); });
        guard.start(10000);
        QCOMPARE(loop.exec(), 0);
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        thread->wait();
    }

    // The counters the benchmarks print move with the loop.
    void counters()
    {
        const quint64 timers = dispatcher()->timerEvents();
        const quint64 wakeUps = dispatcher()->wakeUps();
        // A loop that waits for the timer, as the application's does.
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
        QVERIFY(dispatcher()->timerEvents() > timers);
        QVERIFY(dispatcher()->wakeUps() > wakeUps);
    }
};

int main(int argc, char *argv[])
{
    // Installed before the application exists, as the program does.
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    TestEpollDispatcher test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_epolldispatcher.moc"
