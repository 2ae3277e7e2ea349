#pragma once

// An event dispatcher for the GUI thread whose cost per wake-up does not grow with the number of
// open sockets or running timers. Qt's own dispatchers hand every socket notifier to poll() on
// each pass of the event loop and keep timers in a sorted list; with a connection and a poll
// timer per device, thousands of devices made that the largest cost of the whole program. Here the
// sockets wait in one epoll set, the timers in a binary heap, and a pass costs in proportion to
// what is ready. It is installed with QCoreApplication::setEventDispatcher before the application
// object exists, and serves one thread.

#include "core/clock.h"

#include <QAbstractEventDispatcher>
#include <QHash>

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

class QSocketNotifier;

class EpollEventDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT

public:
    // The timers run on the clock given: the steady clock, unless a test hands in one that it
    // moves itself.
    explicit EpollEventDispatcher(const Clock &clock = Clock::steady(), QObject *parent = nullptr);
    ~EpollEventDispatcher() override;

    // False when the kernel refused the epoll set or the wake-up descriptor; the dispatcher must
    // not be installed then.
    bool isValid() const { return m_epoll >= 0 && m_wakeFd >= 0; }

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    using QAbstractEventDispatcher::registerTimer;
    void registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;
    void flush() override;

    // Moves the next firing of a running timer to dueUs on the timers' clock, to the
    // microsecond, earlier or later than its interval would; its interval goes on from there.
    // Whoever keeps a schedule finer than Qt's milliseconds (the read schedules) wakes when it is
    // due, neither a fraction of a millisecond before nor after, and a timer moved this way is not
    // killed and started again. noTimerDue parks the timer until it is moved again. False for a
    // timer that is not running.
    bool setTimerDue(int timerId, qint64 dueUs);
    static constexpr qint64 noTimerDue = std::numeric_limits<qint64>::max();

    // Takes the bytes of a readable descriptor straight from the wait. A socket's own read
    // notification costs an event, a query of the bytes waiting (a system call) and a signal
    // before anything is read; a reader that reads the descriptor itself needs none of them.
    class SocketReader
    {
    public:
        virtual void socketReadable() = 0;

    protected:
        ~SocketReader() = default;
    };
    // While a reader is set, a readable descriptor calls it instead of sending its read notifier
    // an event; a hang-up or an error still goes to the notifier. The reader is dropped when the
    // read notifier goes (the descriptor may be closed then). Null removes it. Only a descriptor
    // with a read notifier takes a reader; false otherwise.
    bool setSocketReader(int fd, SocketReader *reader);

    // What the loop did since the dispatcher was made: passes that returned from a wait with
    // something to do, and timer events delivered.
    quint64 wakeUps() const { return m_wakeUps; }
    quint64 timerEvents() const { return m_timerEvents; }

    // The clock the timers run on.
    const Clock &clock() const { return m_clock; }

private:
    struct Timer
    {
        QObject *object = nullptr;
        qint64 dueUs = 0;
        int interval = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        // New at every start and reschedule, unique across timers: timer ids are reused at once,
        // and a heap entry left by a killed timer must never fire the next one of that id.
        quint64 generation = 0;
        // Delivering now: a handler that runs the event loop does not get its own timer again.
        bool inEvent = false;
        // The pass of the loop that last delivered it: a timer fires at most once per pass.
        quint64 firedInPass = 0;
    };
    struct HeapEntry
    {
        qint64 dueUs;
        int timerId;
        quint64 generation;
    };
    struct SocketSlot
    {
        QSocketNotifier *notifiers[3] = {nullptr, nullptr, nullptr}; // read, write, exception
        uint32_t events = 0; // what epoll watches: at least what the notifiers want
        bool dirty = false;  // the write watch is settled before the next wait
        SocketReader *reader = nullptr;
    };

    static bool heapAfter(const HeapEntry &a, const HeapEntry &b);
    void pushTimer(int timerId, const Timer &timer);
    // Microseconds until the first timer is due (0 when one is), -1 without timers.
    qint64 timeToNextTimerUs();
    // Waits for ready descriptors at most timeoutUs (-1: without end).
    int waitForEvents(qint64 timeoutUs);
    bool activateTimers();
    bool activateSockets(int ready);
    static uint32_t wantedEvents(const SocketSlot &slot);
    // Adds what the slot's notifiers want to the watch of the descriptor.
    void updateEpoll(int fd, SocketSlot &slot);
    // Sets the watch of the descriptor to exactly these events.
    void setEpoll(int fd, SocketSlot &slot, uint32_t events);
    void markDirty(int fd, SocketSlot &slot);
    void applyDirty();
    void drainWakeUp();

    const Clock &m_clock;
    int m_epoll = -1;
    int m_wakeFd = -1;
    std::atomic<bool> m_wakeUpPending{false};
    std::atomic<bool> m_interrupted{false};
    // The kernel takes waits in nanoseconds (epoll_pwait2).
    bool m_preciseWait = true;

    QHash<int, Timer> m_timers;
    quint64 m_generation = 0;
    std::vector<HeapEntry> m_heap;
    // Indexed by descriptor: descriptors are small numbers and reused.
    std::vector<SocketSlot> m_sockets;
    std::vector<int> m_dirty;
    std::vector<epoll_event> m_ready;

    // Kept between passes, so a pass allocates nothing.
    std::vector<int> m_due;
    std::vector<HeapEntry> m_deferred;
    std::vector<std::pair<int, quint64>> m_firing;
    quint64 m_timerPass = 0;
    bool m_activatingTimers = false;

    quint64 m_wakeUps = 0;
    quint64 m_timerEvents = 0;
};
