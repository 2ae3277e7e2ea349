/*
 * Lets a headless GUI application drain the platform's queued window-system events on each pass,
 * on top of the epoll loop. It installs itself only for the offscreen or minimal platform.
 */
#include "app/guidispatcher.h"

#include <QCoreApplication>
#include <QString>
#include <qpa/qwindowsysteminterface.h>

#include <cstring>

bool GuiEpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    const bool dispatched = EpollEventDispatcher::processEvents(flags);
    // The window-system call stands first in the || so it runs even when the base pass already
    // dispatched something.
    return QWindowSystemInterface::sendWindowSystemEvents(flags) || dispatched;
}

bool GuiEpollEventDispatcher::hasPendingEvents()
{
    return EpollEventDispatcher::hasPendingEvents() || QWindowSystemInterface::windowSystemEventsQueued() > 0;
}

bool GuiEpollEventDispatcher::installFor(int argc, char **argv)
{
    // Qt takes "-platform name" from the command line before QT_QPA_PLATFORM.
    QString platform = QString::fromLocal8Bit(qgetenv("QT_QPA_PLATFORM"));
    // A later "-platform" pair overrides an earlier one and the environment; the bound skips a
    // final "-platform" that has no value.
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] && std::strcmp(argv[i], "-platform") == 0 && argv[i + 1])
            platform = QString::fromLocal8Bit(argv[i + 1]);
    }
    // Plugin options after the first colon are dropped before the name is compared.
    const QString name = platform.section(QLatin1Char(':'), 0, 0);
    if (name != QLatin1String("offscreen") && name != QLatin1String("minimal"))
        return false;
    auto *dispatcher = new GuiEpollEventDispatcher;
    if (!dispatcher->isValid()) {
        delete dispatcher;
        return false;
    }
    // The application takes ownership.
    QCoreApplication::setEventDispatcher(dispatcher);
    return true;
}
