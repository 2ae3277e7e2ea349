// Calls posted to the GUI thread from other threads: they run there, in order, once, and wake a
// loop that has nothing else to wake it. Run under ThreadSanitizer, which must see each hand-over.

#include "core/guithread.h"
#include "testcase.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A signal argument whose first copy, the one an emission makes for the function of a connection,
// waits on the emitting thread until the test opens it: the emission stops on its way to the
// receiver.
struct Gate
{
    Gate(std::atomic<bool> *entered, std::atomic<bool> *open)
        : entered(entered)
        , open(open)
    {
    }
    Gate(const Gate &other)
        : entered(other.entered)
        , open(other.open)
    {
        if (!entered->exchange(true)) {
            while (!open->load())
                std::this_thread::yield();
        }
    }
    Gate &operator=(const Gate &) = default;

    std::atomic<bool> *entered;
    std::atomic<bool> *open;
};

class Sender : public QObject
{
    Q_OBJECT
signals:
    void changed(int value);
    void gated(Gate gate);
};

class Receiver : public QObject
{
    Q_OBJECT
public:
    QList<int> values;
    QList<QThread *> threads;
    int *calls = nullptr;
    void onGated(Gate) { ++*calls; }
public slots:
    void onChanged(int value)
    {
        values << value;
        threads << QThread::currentThread();
    }
};

} // namespace

class TestGuiThread : public TestCase
{
    Q_OBJECT

private slots:
    void callsFromOtherThreadsRunInOrderOnTheGuiThread()
    {
        constexpr int threads = 4;
        constexpr int calls = 200;
        // Touched by the calls only, on the GUI thread.
        std::vector<std::vector<int>> seen(threads);
        int offThread = 0;
        std::atomic<int> refused{0};
        QThread *gui = QThread::currentThread();
        std::vector<std::thread> posters;
        for (int t = 0; t < threads; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < calls; ++i) {
                    // Written here, read there: the sanitizer checks that the hand-over orders it.
                    auto payload = std::make_shared<std::vector<int>>(1, i);
                    const bool posted = GuiThread::post(nullptr, [&, t, payload, gui] {
                        if (QThread::currentThread() != gui)
                            ++offThread;
                        seen[size_t(t)].push_back(payload->front());
                    });
                    if (!posted)
                        refused.fetch_add(1);
                }
            });
        }
        for (std::thread &poster : posters)
            poster.join();
        QCOMPARE(refused.load(), 0);
        const auto total = [&seen] {
            size_t n = 0;
            for (const std::vector<int> &s : seen)
                n += s.size();
            return n;
        };
        QTRY_COMPARE_WITH_TIMEOUT(total(), size_t(threads * calls), 10000);
        QCOMPARE(offThread, 0);
        for (const std::vector<int> &s : seen) {
            for (int i = 0; i < calls; ++i)
                QCOMPARE(s[size_t(i)], i);
        }
    }

    // A loop that waits with nothing due is woken by the post itself, not by some later event.
    void postWakesAWaitingLoop()
    {
        QEventLoop loop;
        std::atomic<bool> blocked{false};
        const QMetaObject::Connection watch = connect(QAbstractEventDispatcher::instance(),
                                                      &QAbstractEventDispatcher::aboutToBlock, this,
                                                      [&blocked] { blocked.store(true); });
        bool quitByCall = false;
        std::thread poster([&] {
            while (!blocked.load())
                std::this_thread::yield();
            GuiThread::post(nullptr, [&] {
                quitByCall = true;
                loop.quit();
            });
        });
        // Only a guard: the call ends the loop long before.
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        QElapsedTimer clock;
        clock.start();
        loop.exec();
        poster.join();
        disconnect(watch);
        QVERIFY(quitByCall);
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    }

    void callOfADeletedContextIsDropped()
    {
        auto *context = new QObject;
        bool ranDropped = false;
        bool ranAfter = false;
        std::thread([&] {
            GuiThread::post(context, [&ranDropped] { ranDropped = true; });
            GuiThread::post(nullptr, [&ranAfter] { ranAfter = true; });
        }).join();
        delete context;
        QTRY_VERIFY_WITH_TIMEOUT(ranAfter, 10000);
        QVERIFY(!ranDropped);
    }

    // A signal emitted on other threads reaches its receiver on the GUI thread, in order; emitted
    // on the GUI thread, at once (automatic) or from the event loop (queued); not once it is gone.
    void connectedSignalReachesTheGuiThread()
    {
        Sender sender;
        auto *automatic = new Receiver;
        Receiver queued;
        GuiThread::connect(&sender, &Sender::changed, automatic, &Receiver::onChanged);
        GuiThread::connect(&sender, &Sender::changed, &queued, &Receiver::onChanged, Qt::QueuedConnection);
        std::thread([&sender] {
            for (int i = 1; i <= 3; ++i)
                emit sender.changed(i);
        }).join();
        QTRY_COMPARE_WITH_TIMEOUT(automatic->values, QList<int>({1, 2, 3}), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(queued.values, QList<int>({1, 2, 3}), 10000);

        emit sender.changed(4);
        QCOMPARE(automatic->values.last(), 4);
        QCOMPARE(queued.values.size(), 3);
        QTRY_COMPARE_WITH_TIMEOUT(queued.values.size(), 4, 10000);
        for (const Receiver *receiver : std::initializer_list<const Receiver *>{automatic, &queued}) {
            for (QThread *thread : receiver->threads)
                QCOMPARE(thread, QThread::currentThread());
        }

        // Emitted while the receiver lives, delivered after it went: nothing runs.
        std::thread([&sender] { emit sender.changed(5); }).join();
        delete automatic;
        QTRY_COMPARE_WITH_TIMEOUT(queued.values.size(), 5, 10000);
    }

    // A receiver deleted on its thread while an emission on another thread is on its way to it:
    // the emission touches only the connection's guard, never the receiver, and its call is
    // dropped. Checked under ThreadSanitizer, and under AddressSanitizer for the freed receiver.
    void receiverDeletedWhileAnEmissionRunsForIt_data()
    {
        QTest::addColumn<bool>("queued");
        QTest::newRow("automatic") << false;
        QTest::newRow("queued") << true;
    }

    void receiverDeletedWhileAnEmissionRunsForIt()
    {
        QFETCH(bool, queued);
        Sender sender;
        int calls = 0;
        auto *receiver = new Receiver;
        receiver->calls = &calls;
        GuiThread::connect(&sender, &Sender::gated, receiver, &Receiver::onGated,
                           queued ? Qt::QueuedConnection : Qt::AutoConnection);
        std::atomic<bool> entered{false};
        std::atomic<bool> open{false};
        std::thread emitter([&] { emit sender.gated(Gate(&entered, &open)); });
        while (!entered.load())
            std::this_thread::yield();
        delete receiver;
        open = true;
        emitter.join();
        QCoreApplication::processEvents();
        QCOMPARE(calls, 0);
    }

    // Posted on the GUI thread itself, a call runs later; one that runs an event loop lets the
    // calls after it run from there, in their order.
    void postedCallsKeepTheirOrder()
    {
        QStringList order;
        GuiThread::post(nullptr, [&order] {
            order << QStringLiteral("first begins");
            bool fourthRan = false;
            GuiThread::post(nullptr, [&order, &fourthRan] {
                order << QStringLiteral("fourth");
                fourthRan = true;
            });
            QTRY_VERIFY_WITH_TIMEOUT(fourthRan, 10000);
            order << QStringLiteral("first ends");
        });
        GuiThread::post(nullptr, [&order] { order << QStringLiteral("second"); });
        GuiThread::post(nullptr, [&order] { order << QStringLiteral("third"); });
        QVERIFY(order.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 5, 10000);
        QCOMPARE(order, QStringList({QStringLiteral("first begins"), QStringLiteral("second"), QStringLiteral("third"),
                                     QStringLiteral("fourth"), QStringLiteral("first ends")}));
    }
};

QTEST_GUILESS_MAIN(TestGuiThread)
#include "tst_guithread.moc"
