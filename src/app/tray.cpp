#include "app/tray.h"

#include "app/application.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QIcon>
#include <QMenu>

Tray::Tray(QObject *parent)
    : QSystemTrayIcon(parent)
{
    setIcon(QIcon(QStringLiteral(":/png/app-16.png")));
    setToolTip(QCoreApplication::applicationName());
    openAction = new QAction(this);
    connect(openAction, &QAction::triggered, this, &Tray::open);
    exitAction = new QAction(this);
    connect(exitAction, &QAction::triggered, this, &Tray::close);
    m_menu = new QMenu();
    m_menu->addAction(openAction);
    m_menu->addAction(exitAction);
    setContextMenu(m_menu);
    // The icon is made before the catalogues are installed; its menu, a top-level widget, is told
    // when they come and names the entries again.
    m_menu->installEventFilter(this);
    retranslate();
    connect(this, &QSystemTrayIcon::activated, this, &Tray::onActivated);
}

Tray::~Tray()
{
    // The platform tray does not own its menu.
    delete m_menu;
}

void Tray::retranslate()
{
    openAction->setText(tr("Open"));
    exitAction->setText(tr("Exit"));
}

bool Tray::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_menu && event->type() == QEvent::LanguageChange)
        retranslate();
    return QSystemTrayIcon::eventFilter(watched, event);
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
