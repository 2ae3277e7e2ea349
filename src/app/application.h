#pragma once

// The process's application object: owns the tray icon and the main window, runs the start-up
// and shut-down around the event loop, starts and stops the OPC server, keeps the update and idle
// timers and decides when the process quits by itself.

#include <QApplication>
#include <QPointer>
#include <QStringList>

#include <memory>

class DemoClient;
class Desktop;
class DeviceFactory;
class QWidget;
class Tray;

class Application : public QApplication
{
    Q_OBJECT
public:
    Application(int &argc, char **argv);
    ~Application() override;

    virtual DeviceFactory *deviceFactory() const = 0;
    // A new top-level main window without parent; it emits wasClose() when it closes.
    virtual QWidget *createMainWidget() = 0;

    // The application object of the process, or null when none is an Application.
    static Application *instance();

    // The whole run: loads, event loop, saves. Returns the event loop's exit code.
    static int exec(bool daemon);

    // Starts the OPC server and, only when it started, the devices and the update timer. False
    // when the server could not start (written to the event log). Nothing when it runs already.
    bool startServer();
    // Stops the update timer, the devices (deferred stop) and the OPC server, if the server runs.
    void stopServer();

    // The desktop user interface; without one the process runs with a plain placeholder window and
    // remembers no dialog folders.
    void setDesktop(std::unique_ptr<Desktop> desktop);
    Desktop *desktop() const { return m_desktop.get(); }

    void showMainWidget();
    void closeMainWidget();

    // False when logging is on but its file could not be opened (told to the operator).
    static bool applyLogSettings();
    static void saveLogSettings();
    static QString version();
    static bool runCryptCommand();

    // 30 s; OSTRIVO_IDLE_MS (milliseconds) shortens it for process-level tests.
    static int idlePeriodMs();
    static constexpr int updatePeriodMs = 10;
    static constexpr int defaultIdlePeriodMs = 30000;

    Tray *tray = nullptr;
    QPointer<QWidget> mainWidget;

    static int updateTimerId;
    static int idleTimerId;
    static bool idleOver;

public slots:
    void onTrayOpen();
    void onTrayClose();
    void onWasCloseMainWidget();
    void onClientCountChanged(int count);

protected:
    void timerEvent(QTimerEvent *event) override;
    // Server::start on the process's server object; tests put a failing start in its place.
    virtual bool startOpcServer();

private:
    // The end of the run: every device stops at once and completely, and the device list is saved
    // and emptied while the event loop's objects, the driver and the log still exist.
    void shutDownDevicesAndServer();
    void quitWhenIdle(int clients);
    void releaseDemoClient();

    std::unique_ptr<DemoClient> m_demoClient;
    // The notices of the start, until a main window has shown them.
    QStringList m_startNotices;
    std::unique_ptr<Desktop> m_desktop;
};
