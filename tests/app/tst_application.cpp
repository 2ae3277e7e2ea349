// The application object in the test's own process: the server start and its failure, the update
// timer, the shut-down of the devices and the quit rules of the main window and the tray.

#include "../testsupport.h"
#include "model/modeltestsupport.h"
#include "testapplication.h"
#include "testcase.h"

#include "app/application.h"
#include "app/nuvexopcapplication.h"
#include "app/tray.h"
#include "app/wiring.h"
#include "core/portssettings.h"
#include "core/settings.h"
#include "log/applog.h"
#include "model/appdevices.h"
#include "model/devicefactory.h"
#include "model/harddevice.h"
#include "opc/server.h"
#include "platform/registry.h"

#include <QAction>
#include <QFile>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// A device of the example Modbus type aimed at a closed loopback port, so it only tries to connect.
UserDevice *addDemoDevice(const QString &name)
{
    UserDevice *device = DeviceFactory::instance()->create(QStringLiteral("Demo Modbus device"));
    device->setName(name);
    device->reload(false);
    device->setEnabled(true);
    device->setConnectionText(QStringLiteral("tcp://127.0.0.1:1"));
    appDevices.append(device);
    return device;
}

QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Runs the whole start-up, event loop and shut-down; the action runs once the loop is up. A run
// that does not end by itself is ended after a generous bound with code 99.
int runExec(bool daemon, std::function<void()> action)
{
    QTimer::singleShot(200, app(), action);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, app(), [] { QCoreApplication::exit(99); });
    guard.start(20000);
    return Application::exec(daemon);
}

} // namespace

class TstApplication : public TestCase
{
    Q_OBJECT

public:
    explicit TstApplication(TestEnvironment *environment)
        : env(environment)
    {
    }

private:
    TestEnvironment *env;
    QString logDir() const { return env->path(QStringLiteral("log")); }

private slots:
    void initTestCase()
    {
        TestCase::initTestCase();
        // As main links the layers before it builds the application object.
        connectLayers();
        QVERIFY(QDir().mkpath(logDir()));
        sets::mainSettings.log.setDirPath(logDir());
        sets::mainSettings.log.setEnable(true);
        sets::mainSettings.save();
    }

    void cleanup()
    {
        if (Server::isRunning())
            app()->stopServer();
        app()->failStart = false;
        appDevices.clear();
        nuvexOpcServer.unregisterServer(0);
        TestCase::cleanup();
    }

    void names()
    {
        QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Velmora"));
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Ostrivo"));
        QCOMPARE(QGuiApplication::applicationDisplayName(), QStringLiteral("Ostrivo 1.5.4 build 90"));
        QCOMPARE(Application::version(), QStringLiteral("1.5.4 build 90"));
        QVERIFY(app()->deviceFactory());
        QCOMPARE(DeviceFactory::instance(), app()->deviceFactory());
        // Made before the product name was set, with its English texts.
        QCOMPARE(app()->tray->openAction->text(), QStringLiteral("Open"));
        QCOMPARE(app()->tray->exitAction->text(), QStringLiteral("Exit"));
        QVERIFY(app()->tray->toolTip() != QStringLiteral("Ostrivo"));
    }

    // A failed start starts no device and no timer and is in the event log; a start that works,
    // made twice, leaves one timer.
    void failedStartStartsNothing()
    {
        Application::applyLogSettings();
        addDemoDevice(QStringLiteral("Dev1"));
        app()->failStart = true;
        QVERIFY(!app()->startServer());
        QCOMPARE(Application::updateTimerId, 0);
        QVERIFY(!appDevices.isRunning());
        QVERIFY(!Server::isRunning());
        app()->stopServer();

        app()->failStart = false;
        QVERIFY(app()->startServer());
        QVERIFY(Server::isRunning());
        QVERIFY(appDevices.isRunning());
        const int timer = Application::updateTimerId;
        QVERIFY(timer != 0);
        QVERIFY(app()->startServer());
        QCOMPARE(Application::updateTimerId, timer);

        app()->stopServer();
        QCOMPARE(Application::updateTimerId, 0);
        QVERIFY(!Server::isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(!appDevices.isRunning(), 10000);

        Application::saveLogSettings();
        const QString log = readAll(QDir(logDir()).filePath(QStringLiteral("current.log")));
        QVERIFY2(log.contains(QStringLiteral("***ERROR*** OPC server start failed")),
                 qPrintable(log + QDir(logDir()).entryList().join(QLatin1Char(','))));
    }

    // Registered: the server and the devices start; at the end of the loop every device is stopped
    // at once, the list saved and emptied, so no deferred stop is left to run afterwards.
    void shutdownStopsDevicesAtOnce()
    {
        QVERIFY(nuvexOpcServer.registerServer(0));
        addDemoDevice(QStringLiteral("Dev1"));
        addDemoDevice(QStringLiteral("Dev2"));
        QVERIFY(appDevices.save(true));
        appDevices.clear();

        bool running = false;
        int timer = 0;
        const int rc = runExec(true, [&] {
            running = appDevices.isRunning() && appDevices.count() == 2;
            timer = Application::updateTimerId;
            QCoreApplication::quit();
        });
        QCOMPARE(rc, 0);
        QVERIFY(running);
        QVERIFY(timer != 0);
        QCOMPARE(Application::updateTimerId, 0);
        QVERIFY(!Server::isRunning());
        QCOMPARE(appDevices.count(), 0);
        QVERIFY(QFile::exists(AppDevices::defaultFilePath()));
        // A deferred stop left behind would now run on deleted devices; give it the time with events
        // running, so the sanitizers see it.
        QTest::qWait(HardDevice::stopDelayMs + 150);
    }

    // Unregistered: the window opens at start; closing it quits at once, also in daemon mode.
    void closingWindowWithoutServerQuits()
    {
        bool hadWindow = false;
        bool openDisabled = false;
        const int rc = runExec(true, [&] {
            hadWindow = !app()->mainWidget.isNull();
            emit app()->tray->activated(QSystemTrayIcon::Context);
            openDisabled = !app()->tray->openAction->isEnabled();
            // A click while the window is open brings up the same one.
            QWidget *before = app()->mainWidget;
            emit app()->tray->activated(QSystemTrayIcon::Trigger);
            if (app()->mainWidget == before && before)
                before->close();
        });
        QCOMPARE(rc, 0);
        QVERIFY(hadWindow);
        QVERIFY(openDisabled);
        QVERIFY(app()->mainWidget.isNull());
    }

    // With logging off, a damaged port table and a damaged device list found at start still reach
    // the diagnostic output and the event log file.
    void damagedFilesAtStartWhateverTheLogSettings()
    {
        sets::mainSettings.log.setEnable(false);
        QVERIFY(sets::mainSettings.save());
        const QString logFile = QDir(logDir()).filePath(QStringLiteral("current.log"));
        QFile::remove(logFile);
        for (const QString &path : {sets::PortsSettings::filePath(), AppDevices::defaultFilePath()}) {
            QFile damaged(path);
            QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
            damaged.write("[{\"name\": \"COM1\"}]"); // plain text read as scrambled: not JSON
        }

        modeltest::MessageCapture capture;
        const int rc = runExec(true, [] { QCoreApplication::quit(); });
        const QString messages = capture.messages().join(QLatin1Char('\n'));
        sets::mainSettings.log.setEnable(true);
        QVERIFY(sets::mainSettings.save());
        const QDir data = QFileInfo(sets::PortsSettings::filePath()).absoluteDir();
        for (const QString &name : data.entryList({QStringLiteral("sps.bin*")}, QDir::Files))
            QFile::remove(data.filePath(name));
        QCOMPARE(rc, 0);

        const QString log = readAll(logFile);
        for (const QString &text : {QStringLiteral("sps.bin: not a serial-port table; it was moved to"),
                                    QStringLiteral("devices.bin is damaged; it was moved to")}) {
            QVERIFY2(log.contains(text), qPrintable(log));
            QVERIFY2(messages.contains(text), qPrintable(messages));
        }
    }

    // A stored value that is not of its key's type: the default is used, the operator is told on
    // the diagnostic output and in the event log, and their text stays in the store when the run
    // writes the settings at its end.
    void unreadableSettingAtStart()
    {
        {
            AppSettings s;
            s.setValue(QStringLiteral("settings/log/size-limit"), QStringLiteral("abc"));
            s.setValue(QStringLiteral("settings/daemon"), QStringLiteral("maybe"));
        }
        auto restore = qScopeGuard([] {
            AppSettings s;
            s.remove(QStringLiteral("settings/log/size-limit"));
            s.remove(QStringLiteral("settings/daemon"));
            s.remove(QStringLiteral("settings/log/history-limit"));
        });
        const QString logFile = QDir(logDir()).filePath(QStringLiteral("current.log"));
        QFile::remove(logFile);
        qint64 limit = -2;
        bool daemon = true;
        modeltest::MessageCapture capture;
        const int rc = runExec(true, [&] {
            limit = appLog.sizeLimit.load();
            daemon = sets::mainSettings.daemon;
            // A change in the same group, so the end of the run writes it.
            sets::mainSettings.log.setHistoryLimit(2000000000);
            QCoreApplication::quit();
        });
        const QString messages = capture.messages().join(QLatin1Char('\n'));
        QCOMPARE(rc, 0);
        QCOMPARE(limit, qint64(1000000));
        QVERIFY(!daemon);
        AppSettings s;
        QCOMPARE(s.value(QStringLiteral("settings/log/history-limit")).toString(), QStringLiteral("2000000000"));
        QCOMPARE(s.value(QStringLiteral("settings/log/size-limit")).toString(), QStringLiteral("abc"));
        QCOMPARE(s.value(QStringLiteral("settings/daemon")).toString(), QStringLiteral("maybe"));
        const QString log = readAll(logFile);
        for (const QString &text :
             {QStringLiteral("***WARNING*** Settings: \"settings/log/size-limit\" holds \"abc\", which is not a whole number; "
                             "the default 1000000 is used"),
              QStringLiteral("***WARNING*** Settings: \"settings/daemon\" holds \"maybe\", which is not true or false; "
                             "the default false is used")}) {
            QCOMPARE(log.count(text), 1);
            QCOMPARE(messages.count(text), 1);
        }
    }

    // Tray "Exit" quits, window open or not, daemon or not.
    void trayExitQuits()
    {
        QVERIFY(nuvexOpcServer.registerServer(0));
        bool noWindow = false;
        const int rc = runExec(true, [&] {
            noWindow = app()->mainWidget.isNull();
            emit app()->tray->activated(QSystemTrayIcon::Context);
            if (app()->tray->openAction->isEnabled())
                app()->tray->exitAction->trigger();
        });
        QCOMPARE(rc, 0);
        QVERIFY(noWindow);
        QVERIFY(!Server::isRunning());
    }

    // The server running: closing the window does not quit in daemon mode; the tray ends it.
    void closingWindowWithServerInDaemonModeStays()
    {
        QVERIFY(nuvexOpcServer.registerServer(0));
        bool stayed = false;
        const int rc = runExec(true, [&] {
            app()->showMainWidget();
            app()->closeMainWidget();
            QTimer::singleShot(300, app(), [&] {
                stayed = app()->mainWidget.isNull() && Server::isRunning();
                emit app()->tray->close();
            });
        });
        QCOMPARE(rc, 0);
        QVERIFY(stayed);
    }
};

int main(int argc, char *argv[])
{
    TestEnvironment env;
    platform::applyConfigFolderFromEnvironment();
    TestApplication application(argc, argv);
    TstApplication test(&env);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_application.moc"
