#pragma once

// The operator's window: Start and Stop of the OPC server, Settings and About in the left column,
// the device table with Add, Remove and Test beside it, and the number of connected clients.

#include "ui/mainwidget.h"

#include <QIcon>
#include <QList>
#include <QPointer>

#include <functional>

class DeviceTable;
class HardDevice;
class QAction;
class QBoxLayout;
class QLabel;
class QStatusBar;
class QToolButton;

class NuvexOpcMainWidget : public MainWidget
{
    Q_OBJECT
public:
    explicit NuvexOpcMainWidget(QWidget *parent = nullptr);

    // The size the window first opens at: the table's cell area this wide, and this tall a window.
    static constexpr int defaultCellAreaWidth = 1000;
    static constexpr int defaultHeight = 480;
    // That size, before a small screen bounds it.
    QSize firstSize() const;
    ~NuvexOpcMainWidget() override;

    // The device dialog (a new device when null) and the settings dialog, run modally with the
    // window as parent. Until they are installed, Add, Edit and Settings stay disabled.
    using DeviceDialog = std::function<void(HardDevice *device, QWidget *parent)>;
    using SettingsDialog = std::function<void(QWidget *parent)>;
    static DeviceDialog deviceDialog;
    static SettingsDialog settingsDialog;

    QAction *startAction = nullptr;
    QAction *stopAction = nullptr;
    QAction *settingsAction = nullptr;
    QAction *addAction = nullptr;
    QAction *editAction = nullptr;
    QAction *removeAction = nullptr;
    QAction *testAction = nullptr;
    QAction *helpAction = nullptr;
    QAction *aboutAction = nullptr;
    QLabel *clientCountLabel = nullptr;
    DeviceTable *deviceTable = nullptr;

    bool isTesting() const { return !m_devicesUnderTest.isEmpty(); }
    QIcon testIcon() const { return m_testIcon; }
    QIcon cancelTestIcon() const { return m_cancelTestIcon; }

public slots:
    void updateState(bool unuse);
    void updateState();
    void onRegisterAndRun();
    void onStopAndUnregister();
    void onSettings();
    void onTestConnection();
    void onHelp();
    void onAbout();
    void onAdd();
    void onEdit();
    void onRemove();
    void onClientCountChanged(int count);
    void testCompleate(bool ok);

private:
    void createActions();
    QBoxLayout *createCommandLayout();
    QBoxLayout *createDeviceLayout();
    QStatusBar *createStatusBar();
    void connectActions();
    QToolButton *createLargeCommandButton(QAction *action);
    QToolButton *createCommandButton(QAction *action);
    // A device leaves the list: it no longer takes part in a test.
    void dropFromTest(int row);
    void finishTest();
    static bool isRegistered();
    // After the device dialog: a list that cannot be written is reported to the operator.
    void saveDevices();
    void warnDevicesNotSaved();

    QList<QPointer<HardDevice>> m_devicesUnderTest;
    // Every device the running test started, also those that reported already.
    QList<QPointer<HardDevice>> m_devicesStartedByTest;
    QIcon m_testIcon;
    QIcon m_cancelTestIcon;
    // The Test action shows the cancel-test icon (it starts with the test icon).
    bool m_showsCancelIcon = false;
};
