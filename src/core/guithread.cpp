#include "core/guithread.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <utility>

namespace {

// Guards the inbox pointer and the inbox's list of posted calls: a call posted while the
// application object goes is either in the list before the inbox goes, or refused.
std::mutex inboxLock;
GuiThread *inbox = nullptr;

void makeInboxWithApplication()
{
    GuiThread::makeInbox();
}

} // namespace

// Runs in the application object's constructor, on its thread, once its event dispatcher exists.
Q_COREAPP_STARTUP_FUNCTION(makeInboxWithApplication)

void GuiThread::makeInbox()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    {
        std::lock_guard<std::mutex> lock(inboxLock);
        if (inbox)
            return;
    }
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        qCritical("GuiThread: no eventfd; calls from other threads cannot reach the GUI thread");
        return;
    }
    auto *made = new GuiThread(fd, app);
    std::lock_guard<std::mutex> lock(inboxLock);
    inbox = made;
}

GuiThread::GuiThread(int wakeFd, QObject *parent)
    : QObject(parent)
    , m_wakeFd(wakeFd)
{
    m_notifier = new QSocketNotifier(m_wakeFd, QSocketNotifier::Read, this);
    QObject::connect(m_notifier, &QSocketNotifier::activated, this, &GuiThread::runPosted);
}

GuiThread::~GuiThread()
{
    {
        std::lock_guard<std::mutex> lock(inboxLock);
        if (inbox == this)
            inbox = nullptr;
        m_posted.clear();
    }
    delete m_notifier;
    ::close(m_wakeFd);
}

bool GuiThread::post(QObject *context, std::function<void()> call)
{
    // Made on the posting thread, from a context its caller holds alive: a context deleted
    // meanwhile is seen as gone when the call is due.
    if (!context)
        return post(QPointer<QObject>(), std::move(call), false);
    return post(QPointer<QObject>(context), std::move(call), true);
}

bool GuiThread::post(const QPointer<QObject> &context, std::function<void()> call)
{
    return post(context, std::move(call), true);
}

bool GuiThread::post(const QPointer<QObject> &context, std::function<void()> call, bool hasContext)
{
    Call posted;
    posted.context = context;
    posted.hasContext = hasContext;
    posted.run = std::move(call);
    std::lock_guard<std::mutex> lock(inboxLock);
    if (!inbox)
        return false;
    const bool wasEmpty = inbox->m_posted.empty();
    inbox->m_posted.push_back(std::move(posted));
    if (wasEmpty) {
        const uint64_t one = 1;
        // Nothing else can go wrong with an eventfd write: the counter cannot fill up, since it
        // is read each time the list is emptied.
        [[maybe_unused]] const ssize_t n = ::write(inbox->m_wakeFd, &one, sizeof one);
    }
    return true;
}

void GuiThread::runPosted()
{
    {
        std::lock_guard<std::mutex> lock(inboxLock);
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
        for (Call &call : m_posted)
            m_running.push_back(std::move(call));
        m_posted.clear();
    }
    while (!m_running.empty()) {
        Call call = std::move(m_running.front());
        m_running.pop_front();
        if (!call.hasContext || call.context)
            call.run();
    }
}
