#pragma once

// The epoll dispatcher for a GUI application on a platform without a display server (offscreen,
// minimal): it also delivers the window-system events that the platform queues. On a display
// server the platform's own dispatcher stays, since it reads that server's connection itself.

#include "core/epolldispatcher.h"

class GuiEpollEventDispatcher : public EpollEventDispatcher
{
    Q_OBJECT

public:
    using EpollEventDispatcher::EpollEventDispatcher;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;

    // Installs one for the application about to be made when the platform that argv or the
    // environment names has no display server; true when installed.
    static bool installFor(int argc, char **argv);
};
