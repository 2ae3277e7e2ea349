#include "app/tray.h"

#include "app/application.h"

#include <QAction>
#include <QCoreApplication>
#include <QIcon>
#include <QMenu>

Tray::Tray(QObject *parent)
    : QSystemTrayIcon(parent)
{
    setIcon(QIcon(QStringLiteral(":/png/app-16.png")));
    setToolTip(QCoreApplication::applicationName());
    openAction = new QAction(tr("Open"), this);
    connect(openAction, &QAction::triggered, this, &Tray::open);
    exitAction = new QAction(tr("Exit"), this);
    connect(exitAction, &QAction::triggered, this, &Tray::close);
    m_menu = new QMenu();
    m_menu->addAction(openAction);
    m_menu->addAction(exitAction);
    setContextMenu(m_menu);
    connect(this, &QSystemTrayIcon::activated, this, &Tray::onActivated);
}

Tray::~Tray()
{
    // The platform tray does not own its menu.
    delete m_menu;
}

void Tray::onActivated(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::Context: {
        Application *app = Application::instance();
        openAction->setEnabled(!app || !app->mainWidget);
        break;
    }
    case QSystemTrayIcon::Trigger:
        emit open();
        break;
    default:
        break;
    }
}
