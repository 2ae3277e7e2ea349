#pragma once

// Calls handed to the GUI thread (the application's main thread) from any thread, run there from
// its event loop in the order they were posted.
//
// Qt's queued calls would do the same, but they hand their event over under a mutex inside Qt,
// which ThreadSanitizer cannot see in a Qt that was not built for it: every queued call from
// another thread would read to it as a race, and hiding those reports would hide the real races
// in the slots too. Here the calls wait in a list under a std::mutex, and the GUI thread is woken
// through an eventfd that a QSocketNotifier watches: the sanitizer sees both. The wake-up is
// immediate; the GUI thread need not pass through its event loop for another reason first.
//
// The GUI thread's inbox is made with the application object and goes with it.

#include <QObject>
#include <QPointer>
#include <QThread>

#include <deque>
#include <functional>

class QSocketNotifier;

class GuiThread : public QObject
{
    Q_OBJECT

public:
    // Posts a call to the GUI thread. It runs there after the calls posted before it (also when
    // posted on the GUI thread itself: never within post), unless the context object, one of the
    // GUI thread, has been deleted by then. Safe from any thread. False, and the call dropped,
    // when there is no application object.
    //
    // Who keeps the context alive: post makes its guard from the object, so on another thread the
    // caller must hold the context alive until post returns; from then on the guard follows it.
    // A caller that cannot promise that takes a guard where the object is alive and posts with it.
    // The call itself owns what it captures: nothing it reads may be freed by the poster once post
    // returns (a VARIANT's text goes in an OwnedVariant).
    static bool post(QObject *context, std::function<void()> call);
    static bool post(const QPointer<QObject> &context, std::function<void()> call);

    // Connects a signal that is emitted on other threads to a slot of an object of the GUI thread,
    // as Qt's queued (or automatic) connection would, but through the inbox: each emission posts
    // the slot with the signal's arguments. With Qt::AutoConnection an emission on the GUI thread
    // runs the slot at once. The receiver may be deleted on its thread at any time: an emission on
    // another thread never touches it, only a guard and its thread taken here, where it is alive
    // (it stays on that thread). The arguments are copied as they are: none may point to data the
    // emitter frees after the emission.
    //
    // The connection's context is the sender, not the receiver: Qt 5 frees the function of a
    // connection when its context object is destroyed, even while another thread is running it.
    // The receiver's end takes the connection down through QObject::disconnect instead, which
    // leaves the function to the emissions still running.
    template <typename Sender, typename SignalClass, typename Receiver, typename SlotClass, typename... Args>
    static QMetaObject::Connection connect(const Sender *sender, void (SignalClass::*signal)(Args...),
                                           Receiver *receiver, void (SlotClass::*slot)(Args...),
                                           Qt::ConnectionType type = Qt::AutoConnection)
    {
        const QPointer<QObject> guard(receiver);
        QThread *const receiverThread = receiver->thread();
        const QMetaObject::Connection forward = QObject::connect(
            sender, signal, sender,
            [guard, receiverThread, receiver, slot, type](Args... args) {
                if (type != Qt::QueuedConnection && QThread::currentThread() == receiverThread)
                    (receiver->*slot)(args...);
                else
                    post(guard, [receiver, slot, args...] { (receiver->*slot)(args...); });
            },
            Qt::DirectConnection);
        QObject::connect(receiver, &QObject::destroyed, [forward] { QObject::disconnect(forward); });
        return forward;
    }

    // The application object makes the inbox in its constructor; another call does nothing.
    static void makeInbox();

    ~GuiThread() override;

private:
    struct Call
    {
        QPointer<QObject> context;
        bool hasContext = false;
        std::function<void()> run;
    };

    GuiThread(int wakeFd, QObject *parent);
    static bool post(const QPointer<QObject> &context, std::function<void()> call, bool hasContext);
    void runPosted();

    const int m_wakeFd;
    QSocketNotifier *m_notifier = nullptr;
    // Guarded by the inbox lock (guithread.cpp); the eventfd is written exactly when this list
    // stops being empty and read exactly when it is emptied.
    std::deque<Call> m_posted;
    // GUI thread only: calls taken from the list and not yet run. A call that runs an event loop
    // lets later ones run from there, after the ones it came before.
    std::deque<Call> m_running;
};
