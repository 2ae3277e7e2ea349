/*
 * The main window of the server program. The start and stop buttons, settings and about are on the
 * left. The device table and its add, remove and test tool bar are on the right, with the client
 * count in a status bar. Every action's enabled state is worked out in updateState, which runs
 * after each change of registration, selection, device run state or test. Registering and starting
 * the server go together, as do unregistering and stopping. A connection test starts the selected
 * devices and collects their results through testCompleate until the last one reports or the
 * operator cancels.
 */
#include "ui/nuvexopcmainwidget.h"

#include "app/application.h"
#include "core/guithread.h"
#include "model/appdevices.h"
#include "model/harddevice.h"
#include "opc/server.h"
#include "ui/devicetable.h"
#include "ui/devicetablemodel.h"
#include "ui/messagehelpers.h"
#include "ui/waitcursorindicator.h"
#include "ui/widgethelpers.h"

#include <QAction>
#include <QBoxLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>

// These are shared by every instance and default-constructed here. updateState keeps the actions
// that need them off while they test false, and the slots check them again before a call.
NuvexOpcMainWidget::DeviceDialog NuvexOpcMainWidget::deviceDialog;
NuvexOpcMainWidget::SettingsDialog NuvexOpcMainWidget::settingsDialog;

NuvexOpcMainWidget::NuvexOpcMainWidget(QWidget *parent)
    : MainWidget(parent)
    , m_testIcon(WidgetHelpers::accentPixmap(QStringLiteral(":/png/test-24.png")))
    , m_cancelTestIcon(WidgetHelpers::accentPixmap(QStringLiteral(":/png/test-cancel-24.png")))
{
    // The name the window showed without a title of its own, now as its title: Qt's X11 platform put
    // the display name only into the name that newer window managers read (_NET_WM_NAME) and left
    // the older one (WM_NAME), which task switchers and other tools read, empty.
    setWindowTitle(QGuiApplication::applicationDisplayName());
    setStyleSheet(QStringLiteral("QToolButton {   text-align: center;   font-size: 14px;}"));
    // The actions come first because the command and device layouts below put them on buttons and
    // the tool bar.
    createActions();

    // createDeviceLayout makes deviceTable, which firstSize and updateState read, so the layouts
    // are built before either runs.
    QBoxLayout *columns = WidgetHelpers::hBoxLayout(0, 0);
    columns->addLayout(createCommandLayout());
    columns->addWidget(WidgetHelpers::vSeparator());
    columns->addLayout(createDeviceLayout());
    QBoxLayout *window = WidgetHelpers::vBoxLayout(0, 0);
    window->addLayout(columns);
    window->addWidget(createStatusBar());
    setLayout(window);

    // Below this size the widgets would overlap: the command column whole, and the table with its
    // headers, one row and its tool bar.
    setMinimumSize(minimumSizeHint().expandedTo(QSize(0, 0)));
    // The first size, until the operator's own is stored; a smaller screen takes it whole, the
    // window manager's frame allowed for.
    QSize first = firstSize();
    if (const QScreen *shown = screen())
        first = first.boundedTo(shown->availableGeometry().size() - QSize(20, 60));
    resize(first.expandedTo(minimumSize()));

    // This sets the initial enabled states directly; the connections made next keep them current
    // afterwards.
    updateState();
    connectActions();
}

NuvexOpcMainWidget::~NuvexOpcMainWidget() = default;

// The table's cell area wide enough for every header and a row of the demo devices, in the band of
// column widths that gives the name and interface columns more than the others.
QSize NuvexOpcMainWidget::firstSize() const
{
    // Worked example: with a window hint 900 wide, a table hint 600 wide and a table that needs
    // 700 for the cell area, the first width is 900 - 600 + 700 = 1000. The height is
    // defaultHeight as it stands.
    const int table = deviceTable->widthForCellArea(defaultCellAreaWidth);
    return QSize(sizeHint().width() - deviceTable->sizeHint().width() + table, defaultHeight);
}

void NuvexOpcMainWidget::createActions()
{
    startAction = WidgetHelpers::action(tr("Start"), tr("Start OPC server"), QStringLiteral(":/png/start-64.png"), this);
    stopAction = WidgetHelpers::action(tr("Stop"), tr("Stop OPC server"), QStringLiteral(":/png/stop-64.png"), this);
    settingsAction = WidgetHelpers::action(tr("Settings"), tr("OPC server settings"), QStringLiteral(":/png/settings-32.png"), this);
    addAction = WidgetHelpers::action(tr("Add"), tr("Add device"), QStringLiteral(":/png/add-24.png"), this);
    editAction = WidgetHelpers::action(tr("Edit"), tr("Edit device"), QStringLiteral(":/png/edit-24.png"), this);
    removeAction = WidgetHelpers::action(tr("Remove"), tr("Remove device"), QStringLiteral(":/png/remove-24.png"), this);
    testAction = WidgetHelpers::action(tr("Test"), tr("Test connection"), QStringLiteral(":/png/test-24.png"), this);
    helpAction = WidgetHelpers::action(tr("Help"), tr("Help"), QStringLiteral(":/png/help-24.png"), this);
    aboutAction = WidgetHelpers::action(tr("About"), tr("About"), QStringLiteral(":/png/about-32.png"), this);
    // Help stays hidden. The device actions start disabled until updateState turns them on.
    helpAction->setVisible(false);
    for (QAction *action : {addAction, editAction, removeAction, testAction})
        action->setEnabled(false);
}

namespace {

// The style draws no focus on a tool button; the operator who walks the buttons with Tab sees
// which one Space would press by this frame.
const QString focusFrame = QStringLiteral(
    "QToolButton:focus { border: 2px solid palette(highlight); border-radius: 4px; background-color: palette(button); }");

} // namespace

QToolButton *NuvexOpcMainWidget::createLargeCommandButton(QAction *action)
{
    auto *button = new QToolButton();
    button->setStyleSheet(focusFrame);
    button->setDefaultAction(action);
    button->setIconSize(QSize(64, 64));
    button->setFixedSize(64, 64);
    return button;
}

QToolButton *NuvexOpcMainWidget::createCommandButton(QAction *action)
{
    auto *button = new QToolButton();
    button->setStyleSheet(focusFrame);
    button->setDefaultAction(action);
    button->setIconSize(QSize(32, 32));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setFixedWidth(133);
    return button;
}

QBoxLayout *NuvexOpcMainWidget::createCommandLayout()
{
    QBoxLayout *column = WidgetHelpers::vBoxLayout(5, 5);
    QBoxLayout *server = WidgetHelpers::hBoxLayout(0, 5);
    server->addWidget(createLargeCommandButton(startAction));
    server->addWidget(createLargeCommandButton(stopAction));
    column->addLayout(server);
    // The stretch pushes settings and about to the bottom of the column, below the start and stop
    // pair.
    column->addStretch(1);
    column->addWidget(createCommandButton(settingsAction));
    column->addWidget(createCommandButton(aboutAction));
    return column;
}

QBoxLayout *NuvexOpcMainWidget::createDeviceLayout()
{
    QBoxLayout *area = WidgetHelpers::hBoxLayout(5, 0);
    deviceTable = new DeviceTable();
    area->addWidget(deviceTable);
    auto *toolBar = new QToolBar();
    toolBar->setOrientation(Qt::Vertical);
    toolBar->setIconSize(QSize(24, 24));
    toolBar->addAction(addAction);
    toolBar->addAction(removeAction);
    toolBar->addAction(testAction);
    area->addWidget(toolBar);
    // Requests raised by the table reach the same slots as the actions, which is why onAdd and
    // onEdit check registration and idleness themselves.
    connect(deviceTable, &DeviceTable::addRequest, this, &NuvexOpcMainWidget::onAdd);
    connect(deviceTable, &DeviceTable::editRequest, this, &NuvexOpcMainWidget::onEdit);
    connect(deviceTable, &DeviceTable::removeRequest, this, &NuvexOpcMainWidget::onRemove);
    return area;
}

QStatusBar *NuvexOpcMainWidget::createStatusBar()
{
    clientCountLabel = WidgetHelpers::label(50, tr("The number of connected clients"), QString());
    // The count is read once here. If no Server instance exists, no signal is connected and the
    // label keeps this first count.
    clientCountLabel->setText(QString::number(Server::clientCount()));
    // The count changes on COM threads.
    if (Server *server = Server::instance())
        GuiThread::connect(server, &Server::clientCountChanged, this, &NuvexOpcMainWidget::onClientCountChanged);
    auto *bar = new QStatusBar();
    bar->addWidget(clientCountLabel, 0);
    return bar;
}

void NuvexOpcMainWidget::connectActions()
{
    connect(startAction, SIGNAL(triggered()), this, SLOT(onRegisterAndRun()));
    connect(stopAction, SIGNAL(triggered()), this, SLOT(onStopAndUnregister()));
    connect(settingsAction, SIGNAL(triggered()), this, SLOT(onSettings()));
    connect(addAction, SIGNAL(triggered()), this, SLOT(onAdd()));
    connect(editAction, SIGNAL(triggered()), this, SLOT(onEdit()));
    connect(removeAction, SIGNAL(triggered()), this, SLOT(onRemove()));
    connect(testAction, SIGNAL(triggered()), this, SLOT(onTestConnection()));
    connect(helpAction, SIGNAL(triggered()), this, SLOT(onHelp()));
    connect(aboutAction, SIGNAL(triggered()), this, SLOT(onAbout()));
    // The bool from the table is dropped by the one-argument updateState overload.
    connect(deviceTable, SIGNAL(wasSelectionChange(bool)), this, SLOT(updateState(bool)));
    connect(&appDevices, SIGNAL(wasStart()), this, SLOT(updateState()));
    connect(&appDevices, SIGNAL(wasStop()), this, SLOT(updateState()));
    // Edit follows the run state of the current device; other rows' changes leave it alone.
    connect(&appDevices, &AppDevices::wasChange, this, [this](int row) {
        if (row >= 0 && row == deviceTable->currentIndex().row())
            updateState();
    });
    // These signals come before a device is removed or replaced, so the device at that row is
    // still the one under test when dropFromTest looks it up.
    connect(&appDevices, &AppDevices::willRemove, this, &NuvexOpcMainWidget::dropFromTest);
    connect(&appDevices, &AppDevices::willReplace, this, &NuvexOpcMainWidget::dropFromTest);
}

bool NuvexOpcMainWidget::isRegistered()
{
    return Server::instance() && Server::instance()->isRegistered();
}

void NuvexOpcMainWidget::updateState(bool)
{
    updateState();
}

void NuvexOpcMainWidget::updateState()
{
    const bool registered = isRegistered();
    const bool selected = !deviceTable->selectedDevices().isEmpty();
    const HardDevice *current = deviceTable->currentDevice();
    // A running device (also one under test) is not edited under its own feet.
    const bool currentIdle = current && !current->isRunning() && current->connectionState() == HardDevice::Disconnected;
    // Start stays off while appDevices runs, for example during a connection test, so the server
    // is not started over a test.
    startAction->setEnabled(!registered && !appDevices.isRunning());
    stopAction->setEnabled(registered);
    settingsAction->setEnabled(bool(settingsDialog));
    addAction->setEnabled(!registered && deviceDialog);
    editAction->setEnabled(selected && !registered && currentIdle && deviceDialog);
    removeAction->setEnabled(selected && !registered);
    testAction->setEnabled(selected && !registered);
    // A new icon repaints the tool bar: set only when the test starts or ends.
    const bool testing = !m_devicesUnderTest.isEmpty();
    if (testing != m_showsCancelIcon) {
        testAction->setIcon(testing ? m_cancelTestIcon : m_testIcon);
        m_showsCancelIcon = testing;
    }
}

void NuvexOpcMainWidget::onRegisterAndRun()
{
    WaitCursorIndicator *wait = WaitCursorIndicator::instance();
    // The wait cursor is stopped around each message box so the operator sees the normal cursor
    // while reading. It is then started again so the start and stop calls stay paired.
    wait->start();
    Server *server = Server::instance();
    const bool wasRegistered = server && server->isRegistered();
    if (server && server->registerServer(2000)) {
        // Old test results are cleared once registration succeeds, before the server starts.
        deviceTable->tableModel()->clearTestResults();
        Application *app = Application::instance();
        if (!app || !app->startServer()) {
            // No server runs: the registration made for it goes again, so COM and the buttons
            // show the true state.
            if (!wasRegistered)
                server->unregisterServer(2000);
            wait->stop();
            MessageHelpers::information(tr("The server could not be started."));
            wait->start();
        }
    } else {
        wait->stop();
        MessageHelpers::information(tr("The server could not be started. Run the program with administrator rights."));
        wait->start();
    }
    updateState();
    wait->stop();
}

void NuvexOpcMainWidget::onStopAndUnregister()
{
    WaitCursorIndicator *wait = WaitCursorIndicator::instance();
    wait->start();
    Server *server = Server::instance();
    // The server is stopped only after unregistering succeeds; when unregistering fails it keeps
    // running and the operator is told.
    if (server && server->unregisterServer(2000)) {
        if (Application *app = Application::instance())
            app->stopServer();
    } else {
        wait->stop();
        MessageHelpers::information(tr("The server could not be stopped. Run the program with administrator rights."));
        wait->start();
    }
    updateState();
    wait->stop();
}

void NuvexOpcMainWidget::onSettings()
{
    if (settingsDialog)
        settingsDialog(this);
}

void NuvexOpcMainWidget::onTestConnection()
{
    // One action both starts and cancels a test: an empty list means no test runs.
    if (m_devicesUnderTest.isEmpty()) {
        deviceTable->tableModel()->clearTestResults();
        const QList<HardDevice *> devices = deviceTable->selectedDevices();
        // Both lists are filled before any test starts. A device that reports at once inside
        // startTest therefore cannot empty m_devicesUnderTest and end the test while others are
        // still to start.
        for (HardDevice *device : devices) {
            m_devicesUnderTest.append(device);
            m_devicesStartedByTest.append(device);
        }
        for (HardDevice *device : devices) {
            connect(device, &HardDevice::testCompleate, this, &NuvexOpcMainWidget::testCompleate);
            device->startTest(0);
        }
    } else {
        // QPointer entries become null when a device is deleted, so each one is checked before
        // use.
        for (const QPointer<HardDevice> &device : qAsConst(m_devicesUnderTest)) {
            if (device)
                disconnect(device, &HardDevice::testCompleate, this, &NuvexOpcMainWidget::testCompleate);
        }
        // Devices that reported already were started by this test too.
        for (const QPointer<HardDevice> &device : qAsConst(m_devicesStartedByTest)) {
            if (device)
                device->stopLater();
        }
        // Cancelling does not go through finishTest: each started device gets stopLater instead of
        // appDevices.stop.
        m_devicesUnderTest.clear();
        m_devicesStartedByTest.clear();
    }
    updateState();
}

void NuvexOpcMainWidget::testCompleate(bool ok)
{
    // sender() is the device whose test ended; a null sender or one that is not a HardDevice is
    // ignored.
    auto *device = qobject_cast<HardDevice *>(sender());
    if (!device)
        return;
    // This is disconnected at once, so a second report from the same device is not counted.
    disconnect(device, &HardDevice::testCompleate, this, &NuvexOpcMainWidget::testCompleate);
    const int row = appDevices.rowOf(device);
    // A device that is no longer in the list has no row, and its result is dropped.
    if (row >= 0)
        deviceTable->tableModel()->setTestResult(row, ok ? tr("Connect") : tr("No connect"));
    m_devicesUnderTest.removeAll(device);
    // The test ends when the last pending device reports; with three devices selected, that is the
    // third report.
    if (m_devicesUnderTest.isEmpty())
        finishTest();
}

void NuvexOpcMainWidget::dropFromTest(int row)
{
    HardDevice *device = appDevices.deviceAt(row);
    // Only devices this test started matter. A device that already reported is still taken off the
    // started list, so a later cancel does not call stopLater on it.
    if (!device || !m_devicesStartedByTest.contains(device))
        return;
    m_devicesStartedByTest.removeAll(device);
    // removeAll returns how many entries it removed. Zero means the device already reported, so
    // there is nothing to disconnect and the test goes on.
    if (!m_devicesUnderTest.removeAll(device))
        return;
    disconnect(device, &HardDevice::testCompleate, this, &NuvexOpcMainWidget::testCompleate);
    if (m_devicesUnderTest.isEmpty())
        finishTest();
}

void NuvexOpcMainWidget::finishTest()
{
    m_devicesUnderTest.clear();
    m_devicesStartedByTest.clear();
    // This ends the run the test started, then recomputes the actions, which also swaps the test
    // icon back.
    appDevices.stop();
    updateState();
}

void NuvexOpcMainWidget::onHelp()
{
}

void NuvexOpcMainWidget::onAbout()
{
}

void NuvexOpcMainWidget::onAdd()
{
    // These are the same rules as in updateState, checked again because the table's request
    // signals reach this slot without the action.
    if (isRegistered() || !deviceDialog)
        return;
    // The dialog is called with no device when adding. The list is saved after the dialog returns,
    // with no check of its outcome.
    deviceDialog(nullptr, this);
    saveDevices();
}

void NuvexOpcMainWidget::onEdit()
{
    if (isRegistered() || !deviceDialog)
        return;
    HardDevice *device = deviceTable->currentDevice();
    // The device must be idle, as in updateState: a running or connecting device is not edited.
    if (!device || device->isRunning() || device->connectionState() != HardDevice::Disconnected)
        return;
    deviceDialog(device, this);
    saveDevices();
}

void NuvexOpcMainWidget::saveDevices()
{
    if (!appDevices.save(false))
        warnDevicesNotSaved();
}

void NuvexOpcMainWidget::warnDevicesNotSaved()
{
    // The warning is modal and parented to this window, with the file path and the store's own
    // error text on a second line.
    MessageHelpers::warning(tr("The device list could not be saved to %1.").arg(AppDevices::defaultFilePath())
                                    + QLatin1Char('\n') + appDevices.saveError(),
                            true, this);
}

void NuvexOpcMainWidget::onRemove()
{
    // The table removes and saves; the operator hears of a list that was not saved, as after an
    // edit.
    if (!deviceTable->removeSelected())
        warnDevicesNotSaved();
}

void NuvexOpcMainWidget::onClientCountChanged(int count)
{
    clientCountLabel->setText(QString::number(count));
}
