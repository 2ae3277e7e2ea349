#include "app/application.h"

#include "app/commandline.h"
#include "app/democlient.h"
#include "app/desktop.h"
#include "app/tray.h"
#include "core/guithread.h"
#include "core/portssettings.h"
#include "core/settings.h"
#include "log/applog.h"
#include "model/appdevices.h"
#include "model/harddevice.h"
#include "opc/driver.h"
#include "opc/server.h"
#include "opc/serverlogentity.h"
#include "platform/com.h"
#include "platform/comruntime.h"
#include "platform/servicestatus.h"

#include <QTimer>
#include <QTimerEvent>
#include <QWidget>

int Application::updateTimerId = 0;
int Application::idleTimerId = 0;
bool Application::idleOver = false;

Application::Application(int &argc, char **argv)
    : QApplication(argc, argv)
{
    tray = new Tray(this);
    runCryptCommand();
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        CoUninitialize();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
    setApplicationVersion(version());
    setQuitOnLastWindowClosed(false);
    platform::registerVariantMetaType();

    connect(tray, &Tray::open, this, &Application::onTrayOpen);
    connect(tray, &Tray::close, this, &Application::onTrayClose);
    // The count changes on COM threads.
    if (Server *server = Server::instance())
        GuiThread::connect(server, &Server::clientCountChanged, this, &Application::onClientCountChanged,
                           Qt::QueuedConnection);
}

Application::~Application()
{
    releaseDemoClient();
    // Timers die with the object; only the statics must not name them any more.
    updateTimerId = 0;
    idleTimerId = 0;
    delete mainWidget.data();
    // Where a system tray shows the icon, the icon is a widget of the platform's tray; it must go
    // while the widget application still exists, not among the children its base deletes last.
    delete tray;
    tray = nullptr;
}

void Application::setDesktop(std::unique_ptr<Desktop> desktop)
{
    m_desktop = std::move(desktop);
}

Application *Application::instance()
{
    return qobject_cast<Application *>(QCoreApplication::instance());
}

QString Application::version()
{
    return QStringLiteral("%1.%2.%3 build %5").arg(1).arg(5).arg(4).arg(90);
}

bool Application::runCryptCommand()
{
    return CommandLine::runConversionSwitch(QCoreApplication::arguments());
}

int Application::idlePeriodMs()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("OSTRIVO_IDLE_MS", &ok);
    return ok && ms > 0 ? ms : defaultIdlePeriodMs;
}

bool Application::applyLogSettings()
{
    return appLog.applySettings(sets::mainSettings.log);
}

void Application::saveLogSettings()
{
    appLog.saveSettings(sets::mainSettings.log);
}

int Application::exec(bool daemon)
{
    Application *app = instance();
    // What goes wrong with the operator's files at the start is told in the window too.
    appLog.recordNotices();
    QStringList settingsProblems;
    sets::mainSettings.load(&settingsProblems);
    // A value that could not be read, and the default taken for it.
    for (const QString &problem : qAsConst(settingsProblems))
        appLog.base.addNotice(QString::fromLatin1(LogEntity::warningLabel), problem);
    QStringList portTableProblems;
    sets::portsSettings.load(&portTableProblems);
    // The operator learns of a damaged port table whatever the log settings.
    for (const QString &problem : qAsConst(portTableProblems))
        appLog.base.addNotice(QString::fromLatin1(LogEntity::messageLabel), problem);
    if (app && app->m_desktop)
        app->m_desktop->loadSettings();
    applyLogSettings();
    appLog.base.addLabelled(QString::fromLatin1(LogEntity::messageLabel),
                            QStringLiteral("Run %1 %2").arg(QCoreApplication::applicationName(), QCoreApplication::applicationVersion()));
    appDevices.load();
    const QStringList notices = appLog.takeRecordedNotices();

    if (app) {
        app->m_startNotices = notices;
        // Without a system tray (headless runs) the icon simply stays unseen.
        app->tray->show();
        idleOver = false;
        if (!sets::mainSettings.daemon && !daemon)
            idleTimerId = app->startTimer(idlePeriodMs(), Qt::CoarseTimer);
        if (Server::instance() && Server::instance()->isRegistered())
            app->startServer();
        else
            app->showMainWidget();
    }

    // Loaded and serving (or showing its window) once the loop runs: whoever started the process
    // may rely on it from now on.
    QTimer::singleShot(0, [] { platform::reportServiceStatus("READY=1"); });
    const int rc = QApplication::exec();
    platform::reportServiceStatus("STOPPING=1");

    if (app) {
        if (idleTimerId) {
            app->killTimer(idleTimerId);
            idleTimerId = 0;
        }
        // The window closes as at any end, but the quit rule has nothing left to decide.
        if (QWidget *widget = app->mainWidget.data()) {
            disconnect(widget, SIGNAL(wasClose()), app, SLOT(onWasCloseMainWidget()));
            app->mainWidget = nullptr;
            widget->close();
            delete widget;
        }
        app->shutDownDevicesAndServer();
    } else {
        appDevices.shutdown();
    }
    if (app && app->m_desktop)
        app->m_desktop->saveSettings();
    saveLogSettings();
    sets::portsSettings.save(false);
    if (sets::mainSettings.modified)
        sets::mainSettings.save();
    return rc;
}

bool Application::startServer()
{
    if (Server::isRunning())
        return true;
    if (!startOpcServer()) {
        appLog.server.addLabelled(QString::fromLatin1(LogEntity::errorLabel), QStringLiteral("OPC server start failed"));
        return false;
    }
    appDevices.start();
    // A timer left from an earlier run would tick twice as often.
    if (updateTimerId)
        killTimer(updateTimerId);
    updateTimerId = startTimer(updatePeriodMs, Qt::CoarseTimer);
    if (const int rate = DemoClient::requestedRate()) {
        m_demoClient = std::make_unique<DemoClient>();
        if (!m_demoClient->connect(rate))
            appLog.server.addLabelled(QString::fromLatin1(LogEntity::errorLabel), QStringLiteral("Demo client not connected"));
    }
    return true;
}

bool Application::startOpcServer()
{
    Server *server = Server::instance();
    return server && server->start();
}

void Application::stopServer()
{
    if (!Server::isRunning())
        return;
    if (updateTimerId)
        killTimer(updateTimerId);
    updateTimerId = 0;
    releaseDemoClient();
    appDevices.stop();
    if (Server *server = Server::instance())
        server->stop();
}

void Application::shutDownDevicesAndServer()
{
    if (updateTimerId)
        killTimer(updateTimerId);
    updateTimerId = 0;
    // The deferred stop would need the event loop that has just ended: every device stops now,
    // also the ones still running a test or a deferred stop while the server was stopped.
    for (int row = 0; row < appDevices.count(); ++row) {
        if (HardDevice *device = appDevices.deviceAt(row))
            device->stopNow();
    }
    releaseDemoClient();
    if (Server::isRunning()) {
        if (Server *server = Server::instance())
            server->stop();
    }
    appDevices.shutdown();
}

void Application::releaseDemoClient()
{
    if (m_demoClient) {
        m_demoClient->release();
        m_demoClient.reset();
    }
}

void Application::showMainWidget()
{
    if (mainWidget) {
        mainWidget->setWindowState(mainWidget->windowState() & ~Qt::WindowMinimized);
        mainWidget->raise();
        mainWidget->activateWindow();
        return;
    }
    mainWidget = createMainWidget();
    if (!mainWidget)
        return;
    connect(mainWidget.data(), SIGNAL(wasClose()), this, SLOT(onWasCloseMainWidget()));
    mainWidget->show();
    // The first window of the run, whenever it opens, tells what went wrong at the start.
    if (m_desktop && !m_startNotices.isEmpty()) {
        m_desktop->showNotices(mainWidget.data(), m_startNotices);
        m_startNotices.clear();
    }
}

void Application::closeMainWidget()
{
    if (mainWidget)
        mainWidget->close();
}

void Application::onTrayOpen()
{
    showMainWidget();
}

void Application::onTrayClose()
{
    closeMainWidget();
    quit();
}

void Application::onWasCloseMainWidget()
{
    if (!mainWidget)
        return;
    QWidget *widget = mainWidget.data();
    disconnect(widget, SIGNAL(wasClose()), this, SLOT(onWasCloseMainWidget()));
    mainWidget = nullptr;
    widget->deleteLater();
    if (!Server::isRunning()) {
        quit();
        return;
    }
    if (Server::clientCount() == 0 && idleOver && !sets::mainSettings.daemon)
        quit();
}

void Application::onClientCountChanged(int count)
{
    if (count == 0 && idleOver && !sets::mainSettings.daemon && !mainWidget)
        quit();
}

void Application::timerEvent(QTimerEvent *event)
{
    const int id = event->timerId();
    if (id != 0 && id == updateTimerId) {
        if (Server::isRunning() && Server::clientCount() != 0)
            driver.updateBandwidth();
    } else if (id != 0 && id == idleTimerId) {
        killTimer(idleTimerId);
        idleTimerId = 0;
        idleOver = true;
        quitWhenIdle(Server::clientCount());
    }
}

void Application::quitWhenIdle(int clients)
{
    if (clients == 0 && !sets::mainSettings.daemon && !mainWidget)
        quit();
}
