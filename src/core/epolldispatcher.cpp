#include "core/epolldispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <sys/eventfd.h>
#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>

// Defined by QtCore: events posted to any thread and not yet delivered.
extern uint qGlobalPostedEventsCount();

namespace {

// The longest a pass keeps delivering timers that come due while it runs.
constexpr qint64 maxTimerPassUs = 2000;

// Interval in microseconds as Qt gives its timer types: very coarse timers count whole seconds.
qint64 intervalUs(int interval, Qt::TimerType type)
{
    if (type == Qt::VeryCoarseTimer)
        return qint64((interval + 500) / 1000) * 1000000;
    return qint64(interval) * 1000;
}

} // namespace

EpollEventDispatcher::EpollEventDispatcher(const Clock &clock, QObject *parent)
    : QAbstractEventDispatcher(parent)
    , m_clock(clock)
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll >= 0 && m_wakeFd >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = m_wakeFd;
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &event) != 0) {
            ::close(m_wakeFd);
            m_wakeFd = -1;
        }
    }
    m_ready.resize(256);
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

// ---- Sockets

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    if (fd < 0 || type < 0 || type > 2)
        return;
    if (size_t(fd) >= m_sockets.size())
        m_sockets.resize(size_t(fd) + 1);
    SocketSlot &slot = m_sockets[size_t(fd)];
    if (slot.notifiers[type] && slot.notifiers[type] != notifier) {
        // The descriptor was closed under the old notifier and its number reused: closing took it
        // out of the epoll set, so it is added afresh.
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        slot.events = 0;
        slot.reader = nullptr;
    }
    slot.notifiers[type] = notifier;
    if (type == QSocketNotifier::Write)
        markDirty(fd, slot);
    else
        updateEpoll(fd, slot);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    if (fd < 0 || size_t(fd) >= m_sockets.size() || type < 0 || type > 2)
        return;
    SocketSlot &slot = m_sockets[size_t(fd)];
    // A descriptor closed and reused may already carry another notifier of this type.
    if (slot.notifiers[type] != notifier)
        return;
    slot.notifiers[type] = nullptr;
    if (type == QSocketNotifier::Read)
        slot.reader = nullptr;
    // A reader that switches its notifier off and on again around a read keeps its watch until
    // data comes that nobody waits for, which saves two system calls a read. A writable socket
    // would report at once, and a descriptor without notifiers may be closed and its number
    // reused unseen: those leave the set now.
    const uint32_t wanted = wantedEvents(slot);
    if (wanted == 0)
        setEpoll(fd, slot, wanted);
    else if (type == QSocketNotifier::Write)
        markDirty(fd, slot);
}

void EpollEventDispatcher::markDirty(int fd, SocketSlot &slot)
{
    // A socket switches its write notifier on when it queues bytes and off once they are written,
    // often within one pass when the bytes are flushed at once: the watch is settled before the
    // next wait, so such a pair costs no system call.
    if (!slot.dirty) {
        slot.dirty = true;
        m_dirty.push_back(fd);
    }
}

void EpollEventDispatcher::applyDirty()
{
    for (int fd : m_dirty) {
        if (size_t(fd) >= m_sockets.size())
            continue;
        SocketSlot &slot = m_sockets[size_t(fd)];
        if (!slot.dirty)
            continue;
        slot.dirty = false;
        const uint32_t wanted = wantedEvents(slot);
        // A kept read watch stays (see unregisterSocketNotifier); writing follows the notifier.
        setEpoll(fd, slot, wanted == 0 ? 0 : wanted | (slot.events & (EPOLLIN | EPOLLPRI)));
    }
    m_dirty.clear();
}

uint32_t EpollEventDispatcher::wantedEvents(const SocketSlot &slot)
{
    uint32_t wanted = 0;
    if (slot.notifiers[QSocketNotifier::Read])
        wanted |= EPOLLIN;
    if (slot.notifiers[QSocketNotifier::Write])
        wanted |= EPOLLOUT;
    if (slot.notifiers[QSocketNotifier::Exception])
        wanted |= EPOLLPRI;
    return wanted;
}

void EpollEventDispatcher::updateEpoll(int fd, SocketSlot &slot)
{
    const uint32_t wanted = wantedEvents(slot);
    // A watch that is kept (see unregisterSocketNotifier) serves a notifier that comes back.
    if ((wanted & ~slot.events) == 0)
        return;
    setEpoll(fd, slot, wanted | (slot.events & (EPOLLIN | EPOLLPRI)));
}

void EpollEventDispatcher::setEpoll(int fd, SocketSlot &slot, uint32_t wanted)
{
    if (wanted == slot.events)
        return;
    epoll_event event{};
    event.events = wanted;
    event.data.fd = fd;
    if (wanted == 0) {
        // Fails harmlessly when the descriptor was closed first: closing took it out of the set.
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    } else if (slot.events == 0) {
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0 && errno == EEXIST)
            epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
    } else if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT) {
        // The descriptor was closed and reopened under the same number in between.
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    }
    slot.events = wanted;
}

bool EpollEventDispatcher::activateSockets(int ready)
{
    bool activated = false;
    for (int i = 0; i < ready; ++i) {
        const int fd = m_ready[size_t(i)].data.fd;
        const uint32_t events = m_ready[size_t(i)].events;
        if (fd == m_wakeFd || fd < 0 || size_t(fd) >= m_sockets.size())
            continue;
        {
            // What is watched but no longer waited for is dropped now that it came.
            SocketSlot &slot = m_sockets[size_t(fd)];
            const uint32_t wanted = wantedEvents(slot);
            if ((slot.events & ~wanted) & (events | EPOLLHUP | EPOLLERR))
                setEpoll(fd, slot, wanted);
        }
        // As Qt's own dispatcher maps poll() results: a hang-up or an error wakes the reader,
        // an error the writer too.
        const uint32_t masks[3] = {EPOLLIN | EPOLLHUP | EPOLLERR, EPOLLOUT | EPOLLERR, EPOLLPRI};
        for (int type = 0; type < 3; ++type) {
            if (!(events & masks[type]))
                continue;
            // Looked up again each time: an earlier handler may have removed or replaced it.
            if (size_t(fd) >= m_sockets.size())
                break;
            const SocketSlot &slot = m_sockets[size_t(fd)];
            QSocketNotifier *notifier = slot.notifiers[type];
            if (!notifier)
                continue;
            if (type == QSocketNotifier::Read && slot.reader && !(events & (EPOLLHUP | EPOLLERR))) {
                slot.reader->socketReadable();
                activated = true;
                continue;
            }
            if (!notifier->isEnabled())
                continue;
            QEvent event(QEvent::SockAct);
            QCoreApplication::sendEvent(notifier, &event);
            activated = true;
        }
    }
    return activated;
}

bool EpollEventDispatcher::setTimerDue(int timerId, qint64 dueUs)
{
    const auto it = m_timers.find(timerId);
    if (it == m_timers.end())
        return false;
    it->dueUs = dueUs;
    it->generation = ++m_generation;
    // A parked timer needs no heap entry: the next move gives it one.
    if (dueUs != noTimerDue)
        pushTimer(timerId, *it);
    return true;
}

bool EpollEventDispatcher::setSocketReader(int fd, SocketReader *reader)
{
    if (fd < 0 || size_t(fd) >= m_sockets.size())
        return false;
    SocketSlot &slot = m_sockets[size_t(fd)];
    if (reader && !slot.notifiers[QSocketNotifier::Read])
        return false;
    slot.reader = reader;
    return true;
}

// ---- Timers

bool EpollEventDispatcher::heapAfter(const HeapEntry &a, const HeapEntry &b)
{
    // std::push_heap keeps the greatest first: "after" puts the earliest due time on top.
    return a.dueUs > b.dueUs;
}

void EpollEventDispatcher::pushTimer(int timerId, const Timer &timer)
{
    // Killed and restarted timers leave stale entries behind until their time comes; rebuild
    // before they outnumber the live ones, so the heap stays in proportion to the timers.
    if (m_heap.size() > 2 * size_t(m_timers.size()) + 64) {
        m_heap.clear();
        for (auto it = m_timers.cbegin(); it != m_timers.cend(); ++it) {
            if (it.key() != timerId && it->dueUs != noTimerDue)
                m_heap.push_back(HeapEntry{it->dueUs, it.key(), it->generation});
        }
        std::make_heap(m_heap.begin(), m_heap.end(), heapAfter);
    }
    m_heap.push_back(HeapEntry{timer.dueUs, timerId, timer.generation});
    std::push_heap(m_heap.begin(), m_heap.end(), heapAfter);
}

void EpollEventDispatcher::registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject *object)
{
    if (timerId <= 0 || interval < 0 || !object)
        return;
    Timer &timer = m_timers[timerId];
    timer.object = object;
    timer.interval = interval;
    timer.type = timerType;
    timer.dueUs = m_clock.nowUs() + intervalUs(interval, timerType);
    timer.generation = ++m_generation;
    timer.inEvent = false;
    pushTimer(timerId, timer);
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    // The heap entry stays until it comes up; without its timer it is dropped then.
    return m_timers.remove(timerId) > 0;
}

bool EpollEventDispatcher::unregisterTimers(QObject *object)
{
    bool any = false;
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (it->object == object) {
            it = m_timers.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> list;
    for (auto it = m_timers.cbegin(); it != m_timers.cend(); ++it) {
        if (it->object == object)
            list.append(TimerInfo(it.key(), it->interval, it->type));
    }
    return list;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const auto it = m_timers.constFind(timerId);
    if (it == m_timers.cend())
        return -1;
    if (it->dueUs == noTimerDue)
        return INT_MAX;
    return int(std::min<qint64>(std::max<qint64>(0, (it->dueUs - m_clock.nowUs() + 999) / 1000), INT_MAX));
}

qint64 EpollEventDispatcher::timeToNextTimerUs()
{
    // Stale entries on top are dropped here, so the wait is never cut short by a dead timer.
    while (!m_heap.empty()) {
        const HeapEntry &top = m_heap.front();
        const auto it = m_timers.constFind(top.timerId);
        if (it != m_timers.cend() && it->generation == top.generation)
            break;
        std::pop_heap(m_heap.begin(), m_heap.end(), heapAfter);
        m_heap.pop_back();
    }
    if (m_heap.empty())
        return -1;
    return std::max<qint64>(0, m_heap.front().dueUs - m_clock.nowUs());
}

int EpollEventDispatcher::waitForEvents(qint64 timeoutUs)
{
    // To the microsecond where the kernel can: a wait in whole milliseconds ends up to one late,
    // and a read schedule kept in milliseconds would then move by one now and then.
    if (m_preciseWait) {
        timespec span{};
        if (timeoutUs >= 0) {
            span.tv_sec = time_t(timeoutUs / 1000000);
            span.tv_nsec = long(timeoutUs % 1000000) * 1000;
        }
        const int ready = epoll_pwait2(m_epoll, m_ready.data(), int(m_ready.size()), timeoutUs >= 0 ? &span : nullptr, nullptr);
        if (ready >= 0 || errno != ENOSYS)
            return ready;
        m_preciseWait = false;
    }
    const int timeoutMs = timeoutUs < 0 ? -1 : int(std::min<qint64>((timeoutUs + 999) / 1000, INT_MAX));
    return epoll_wait(m_epoll, m_ready.data(), int(m_ready.size()), timeoutMs);
}

bool EpollEventDispatcher::activateTimers()
{
    // Each timer fires at most once per pass, so a zero-interval timer cannot hold the loop. What
    // comes due while the pass delivers is delivered in it too: timers due a little apart (the
    // devices of one read phase, each counting from its own last request) share one wake-up
    // instead of the loop sleeping again for microseconds.
    const quint64 pass = ++m_timerPass;
    // A handler that runs the event loop comes back here: the outer pass keeps its own list.
    std::vector<std::pair<int, quint64>> nestedFiring;
    std::vector<std::pair<int, quint64>> &firing = m_activatingTimers ? nestedFiring : m_firing;
    const bool outer = !m_activatingTimers;
    m_activatingTimers = true;
    bool fired = false;
    const qint64 passStart = m_clock.nowUs();
    for (qint64 now = passStart;; now = m_clock.nowUs()) {
        // Sockets are not kept waiting behind a stream of timers: past a share of the loop's
        // time, what comes due goes to the next pass, which follows without a wait.
        if (now - passStart > maxTimerPassUs)
            break;
        // Everything due now is taken off first and put back with its next time afterwards.
        m_due.clear();
        while (!m_heap.empty() && m_heap.front().dueUs <= now) {
            const HeapEntry entry = m_heap.front();
            std::pop_heap(m_heap.begin(), m_heap.end(), heapAfter);
            m_heap.pop_back();
            const auto it = m_timers.constFind(entry.timerId);
            if (it == m_timers.cend() || it->generation != entry.generation)
                continue;
            if (it->firedInPass == pass)
                m_deferred.push_back(entry); // due again within this pass: the next one takes it
            else
                m_due.push_back(entry.timerId);
        }
        if (m_due.empty())
            break;
        firing.clear();
        for (int timerId : m_due) {
            Timer &timer = m_timers[timerId];
            const qint64 step = intervalUs(timer.interval, timer.type);
            timer.generation = ++m_generation;
            if (timer.inEvent) {
                // Its handler is still running below us; it is due again once the handler returns.
                timer.dueUs = now + step;
            } else {
                // The next time is counted from when this one was due, as Qt does, unless that
                // already passed: then from now, so a late loop does not fire the timer in bursts.
                timer.dueUs += step;
                if (timer.dueUs <= now && step > 0)
                    timer.dueUs = now + step;
                timer.firedInPass = pass;
                firing.emplace_back(timerId, timer.generation);
            }
            pushTimer(timerId, timer);
        }
        for (const auto &[timerId, generation] : firing) {
            auto it = m_timers.find(timerId);
            // Killed by an earlier handler of this pass, or killed and its id given to a new timer.
            if (it == m_timers.end() || it->generation != generation)
                continue;
            QObject *object = it->object;
            it->inEvent = true;
            QTimerEvent event(timerId);
            ++m_timerEvents;
            fired = true;
            QCoreApplication::sendEvent(object, &event);
            // The handler may have killed the timer, or killed it and got the same id again.
            it = m_timers.find(timerId);
            if (it != m_timers.end())
                it->inEvent = false;
        }
        if (m_interrupted.load(std::memory_order_acquire))
            break;
    }
    if (outer)
        m_activatingTimers = false;
    for (const HeapEntry &entry : m_deferred) {
        m_heap.push_back(entry);
        std::push_heap(m_heap.begin(), m_heap.end(), heapAfter);
    }
    m_deferred.clear();
    return fired;
}

// ---- The loop

void EpollEventDispatcher::wakeUp()
{
    if (m_wakeUpPending.exchange(true, std::memory_order_acq_rel))
        return;
    const uint64_t one = 1;
    // A full counter still wakes the loop; nothing else can go wrong with an eventfd write.
    [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

void EpollEventDispatcher::drainWakeUp()
{
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &value, sizeof value);
    m_wakeUpPending.store(false, std::memory_order_release);
}

void EpollEventDispatcher::interrupt()
{
    m_interrupted.store(true, std::memory_order_release);
    wakeUp();
}

void EpollEventDispatcher::flush()
{
}

bool EpollEventDispatcher::hasPendingEvents()
{
    return qGlobalPostedEventsCount() > 0;
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupted.store(false, std::memory_order_release);
    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool wait = (flags & QEventLoop::WaitForMoreEvents) && !m_interrupted.load(std::memory_order_acquire)
                      && !hasPendingEvents();
    const bool timersIncluded = !(flags & QEventLoop::X11ExcludeTimers);
    qint64 timeoutUs = 0;
    if (wait) {
        timeoutUs = timersIncluded ? timeToNextTimerUs() : -1;
        emit aboutToBlock();
    }

    applyDirty();
    int ready = 0;
    if (flags & QEventLoop::ExcludeSocketNotifiers) {
        // Sockets stay ready in the set; only a wake-up or a timer ends this wait.
        pollfd wake{m_wakeFd, POLLIN, 0};
        // Rounded up: a wake-up before the timer is due would only wait again.
        const int timeout = timeoutUs < 0 ? -1 : int(std::min<qint64>((timeoutUs + 999) / 1000, INT_MAX));
        if (::poll(&wake, 1, timeout) > 0)
            drainWakeUp();
    } else {
        do {
            ready = waitForEvents(timeoutUs);
        } while (ready < 0 && errno == EINTR && wait && !m_interrupted.load(std::memory_order_acquire));
        if (ready < 0)
            ready = 0;
    }
    if (wait) {
        ++m_wakeUps;
        emit awake();
    }

    bool activated = false;
    for (int i = 0; i < ready; ++i) {
        if (m_ready[size_t(i)].data.fd == m_wakeFd) {
            drainWakeUp();
            activated = true;
        }
    }
    if (!(flags & QEventLoop::ExcludeSocketNotifiers) && ready > 0)
        activated = activateSockets(ready) || activated;
    // A full batch hints at more sockets being ready than the buffer holds.
    if (ready == int(m_ready.size()))
        m_ready.resize(m_ready.size() * 2);
    if (timersIncluded && !m_interrupted.load(std::memory_order_acquire))
        activated = activateTimers() || activated;
    return activated;
}
