// The operator's window in the application object's process: geometry, the enabling rules, Start
// and Stop with the registration refused and with a server that does not start, the connection
// test against libmodbus and pymodbus slaves, and the window the application object shows.

#include "../modbus/interfacetestsupport.h"
#include "../testsupport.h"
#include "../app/testapplication.h"
#include "testcase.h"
#include "uitestsupport.h"

#include "app/desktop.h"
#include "app/nuvexopcapplication.h"
#include "app/tray.h"
#include "app/wiring.h"
#include "core/cryptfile.h"
#include "core/pathhelpers.h"
#include "core/settings.h"
#include "model/appdevices.h"
#include "model/devicefactory.h"
#include "model/harddevice.h"
#include "model/protocol.h"
#include "opc/server.h"
#include "platform/registry.h"
#include "ui/devicetable.h"
#include "ui/dialoghelpers.h"
#include "ui/editdevicedialog.h"
#include "ui/devicetablemodel.h"
#include "ui/nuvexopcmainwidget.h"
#include "ui/widgethelpers.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QLabel>
#include <QHeaderView>
#include <QRegularExpression>
#include <QScreen>
#include <QStatusBar>
#include <QTcpServer>
#include <QToolBar>
#include <QToolButton>
#include <QTranslator>
#include <QtTest>

using namespace mbitest;

namespace {

QImage image(const QIcon &icon)
{
    return icon.pixmap(24, 24).toImage();
}

QString stateText(NuvexOpcMainWidget &window, int row)
{
    DeviceTableModel *model = window.deviceTable->tableModel();
    return model->data(model->index(row, DeviceTableModel::StateColumn)).toString();
}

// The enabled actions, as letters: Start, sTop, sEttings, Add, eDit, Remove, teSt.
QString enabled(const NuvexOpcMainWidget &window)
{
    QString letters;
    const QList<QPair<QAction *, QChar>> actions = {
        {window.startAction, QLatin1Char('S')}, {window.stopAction, QLatin1Char('T')},
        {window.settingsAction, QLatin1Char('E')}, {window.addAction, QLatin1Char('A')},
        {window.editAction, QLatin1Char('D')}, {window.removeAction, QLatin1Char('R')},
        {window.testAction, QLatin1Char('s')}};
    for (const auto &action : actions) {
        if (action.first->isEnabled())
            letters += action.second;
    }
    return letters;
}

// A TCP peer that takes connections and never answers.
class SilentPeer
{
public:
    SilentPeer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection())
                socket->setParent(&server);
        });
    }
    QString endpoint() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort()); }
    QTcpServer server;
};

} // namespace

class TstMainWindow : public TestCase
{
    Q_OBJECT

public:
    explicit TstMainWindow(TestEnvironment *environment) : env(environment) {}

private:
    TestEnvironment *env;

    static void installDialogs(int *deviceDialogRuns, int *settingsRuns)
    {
        NuvexOpcMainWidget::deviceDialog = [deviceDialogRuns](HardDevice *, QWidget *) { ++*deviceDialogRuns; };
        NuvexOpcMainWidget::settingsDialog = [settingsRuns](QWidget *) { ++*settingsRuns; };
    }

private slots:
    void initTestCase()
    {
        TestCase::initTestCase();
        // As main links the layers before it builds the application object.
        connectLayers();
        QVERIFY(driver.createService(0));
    }

    void cleanup()
    {
        NuvexOpcMainWidget::deviceDialog = nullptr;
        NuvexOpcMainWidget::settingsDialog = nullptr;
        platform::setConfigFolder(env->path(QStringLiteral("config")));
        if (Server::isRunning())
            app()->stopServer();
        app()->failStart = false;
        nuvexOpcServer.unregisterServer(0);
        for (int row = 0; row < appDevices.count(); ++row)
            appDevices.deviceAt(row)->stopNow();
        appDevices.clear();
        QFile::remove(AppDevices::defaultFilePath());
        TestCase::cleanup();
    }

    // The application object shows this window through the desktop; its wasClose ends it.
    void applicationShowsWindow()
    {
        app()->setDesktop(makeDesktop());
        QCOMPARE(WidgetHelpers::accentColor(), QColor(0, 36, 105));
        app()->showMainWidget();
        auto *window = qobject_cast<NuvexOpcMainWidget *>(app()->mainWidget.data());
        QVERIFY(window);
        QVERIFY(window->isVisible());
        // Its own title, the one it shows: tools that read only the older X name (WM_NAME) found none.
        QCOMPARE(window->windowTitle(), QStringLiteral("Ostrivo 1.5.4 build 90"));
        QPointer<QWidget> guard(window);
        window->close();
        QVERIFY(app()->mainWidget.isNull());
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 5000);
        // Without the server the close quit the application; a loop run clears that, so the
        // modal boxes of the later cases run their own loops.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QCoreApplication::exec();
        app()->setDesktop(nullptr);
    }

    // A run with the desktop: the remembered folder is loaded at start-up and written at the end;
    // the window it opens is the operator's window.
    void runLoadsAndSavesDialogFolders()
    {
        {
            AppSettings settings;
            settings.setValue(QStringLiteral("dialogs/user-dir"), QStringLiteral("/remembered"));
        }
        app()->setDesktop(makeDesktop());
        QString loaded;
        bool operatorWindow = false;
        QTimer::singleShot(200, app(), [&] {
            loaded = DialogHelpers::userDir();
            operatorWindow = qobject_cast<NuvexOpcMainWidget *>(app()->mainWidget.data()) != nullptr;
            DialogHelpers::setUserDir(QStringLiteral("/chosen"));
            app()->closeMainWidget();
        });
        const int rc = Application::exec(false);
        app()->setDesktop(nullptr);
        QCOMPARE(rc, 0);
        QCOMPARE(loaded, QStringLiteral("/remembered"));
        QVERIFY(operatorWindow);
        QCOMPARE(AppSettings().value(QStringLiteral("dialogs/user-dir")).toString(), QStringLiteral("/chosen"));
    }

    // What went wrong with the operator's files at the start shows in one box over the window,
    // which does not wait for an answer; a clean start shows none.
    void startNotices_data()
    {
        // A data file, or "settings" for the settings store; "@" in the content stands for the
        // test's folder.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("told");
        QTest::addColumn<QString>("notice");
        const QByteArray unknownProtocol = Scrambler::process(
            R"({"name": "", "elements": [{"name": "D1", "device": "T", "protocol": "IDC 60870-5-104"}]})");
        QTest::newRow("damaged device list") << "devices.bin" << QByteArray("this is no list of mine")
                                             << QStringList{"devices.bin", "damaged"} << "MESSAGE.*devices\\.bin";
        QTest::newRow("damaged port table") << "sps.bin" << QByteArray("this is no list of mine")
                                            << QStringList{"sps.bin", "moved to"} << "MESSAGE.*sps\\.bin";
        QTest::newRow("unknown protocol") << "devices.bin" << unknownProtocol << QStringList{"D1", "IDC 60870-5-104"}
                                          << "MESSAGE.*IDC 60870-5-104";
        QTest::newRow("unreadable setting") << "settings" << QByteArray("[settings]\nlog\\size-limit=abc\n")
                                            << QStringList{"settings/log/size-limit", "abc"} << "WARNING.*size-limit";
        QTest::newRow("missing log folder") << "settings" << QByteArray("[settings]\nlog\\enable=true\nlog\\dir-path=@/absent/log\n")
                                            << QStringList{"absent/log/current.log", "logging is off"} << "ERROR.*absent/log";
        QTest::newRow("clean start") << "" << QByteArray() << QStringList{} << "";
    }

    void startNotices()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QFETCH(QStringList, told);
        QFETCH(QString, notice);
        QStringList boxes;
        bool modal = false;
        runStart(file, content, notice, &boxes, &modal);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(boxes.size() == (told.isEmpty() ? 0 : 1), qPrintable(boxes.join(QLatin1Char('|'))));
        QVERIFY(!modal);
        for (const QString &word : qAsConst(told))
            QVERIFY2(boxes.first().contains(word), qPrintable(boxes.first()));
    }

    // With the program's catalogues installed, as the process entry installs them, the box reads
    // in Russian: only the names of files, keys, devices and protocols and the stored values stay
    // as they are.
    void startNoticesInRussian_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("notice");
        // Regular expressions for what stays as it is, each found in the box; paths are taken
        // from the test's own folders first.
        QTest::addColumn<QStringList>("kept");
        const QByteArray unknownProtocol = Scrambler::process(
            R"({"name": "", "elements": [{"name": "D1", "device": "T", "protocol": "IDC 60870-5-104"}]})");
        const QByteArray invalidPort = Scrambler::process(
            R"([{"name": "COM4", "baudrate": 12345, "parity": 9, "stopbits": 7, "databits": 8}])");
        QTest::newRow("damaged port table") << "sps.bin" << QByteArray("this is no list of mine") << "MESSAGE.*sps\\.bin"
                                            << QStringList{"/sps\\.bin\\.damaged-[0-9-]+", "/sps\\.bin"};
        // Before the row that leaves a port in the table.
        QTest::newRow("port element without a name") << "sps.bin" << Scrambler::process(R"([{"baudrate": 19200}])")
                                                     << "MESSAGE.*sps\\.bin" << QStringList{"/sps\\.bin"};
        QTest::newRow("invalid port entry") << "sps.bin" << invalidPort << "MESSAGE.*COM4"
                                            << QStringList{"/sps\\.bin", "COM4"};
        QTest::newRow("unreadable setting") << "settings" << QByteArray("[settings]\nlog\\size-limit=abc\n")
                                            << "WARNING.*size-limit" << QStringList{"\"settings/log/size-limit\"", "\"abc\""};
        QTest::newRow("unknown protocol") << "devices.bin" << unknownProtocol << "MESSAGE.*IDC 60870-5-104"
                                          << QStringList{"D1", "/devices\\.bin", "\"IDC 60870-5-104\"", "Modbus"};
        QTest::newRow("damaged device list") << "devices.bin" << QByteArray("this is no list of mine")
                                             << "MESSAGE.*devices\\.bin"
                                             << QStringList{"/devices\\.bin\\.damaged-[0-9-]+", "/devices\\.bin"};
        QTest::newRow("missing log folder") << "settings"
                                            << QByteArray("[settings]\nlog\\enable=true\nlog\\dir-path=@/absent/log\n")
                                            << "ERROR.*absent/log" << QStringList{"/absent/log/current\\.log"};
    }

    void startNoticesInRussian()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QFETCH(QString, notice);
        QFETCH(QStringList, kept);
        app()->installTranslations();
        auto uninstall = qScopeGuard([] {
            qDeleteAll(app()->findChildren<QTranslator *>(QString(), Qt::FindDirectChildrenOnly));
        });
        QVERIFY(!app()->findChildren<QTranslator *>(QString(), Qt::FindDirectChildrenOnly).isEmpty());
        QStringList boxes;
        bool modal = false;
        runStart(file, content, notice, &boxes, &modal);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(boxes.size(), 1);
        QString rest = boxes.first();
        rest.remove(QFileInfo(PathHelpers::dataFilePath(QStringLiteral("devices.bin"))).absolutePath());
        rest.remove(env->path());
        for (const QString &pattern : qAsConst(kept)) {
            const QRegularExpression expression(pattern);
            QVERIFY2(rest.contains(expression), qPrintable(pattern + QStringLiteral(" in ") + boxes.first()));
            rest.remove(expression);
        }
        QVERIFY2(!rest.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))), qPrintable(boxes.first()));
        QVERIFY2(rest.contains(QRegularExpression(QStringLiteral("[\\x{0400}-\\x{04FF}]"))), qPrintable(boxes.first()));
    }

    // The tray icon is made before the catalogues are installed; once they are, its menu reads in
    // Russian, and in English again when they go.
    void trayFollowsCatalogues()
    {
        Tray *tray = app()->tray;
        // Catalogues removed by an earlier test are told to the menu through the event loop.
        QTRY_COMPARE_WITH_TIMEOUT(tray->openAction->text(), QStringLiteral("Open"), 5000);
        app()->installTranslations();
        auto uninstall = qScopeGuard([] {
            qDeleteAll(app()->findChildren<QTranslator *>(QString(), Qt::FindDirectChildrenOnly));
        });
        QTRY_COMPARE_WITH_TIMEOUT(tray->openAction->text(), QString::fromUtf8("Открыть"), 5000);
        QCOMPARE(tray->exitAction->text(), QString::fromUtf8("Выход"));
        uninstall.dismiss();
        qDeleteAll(app()->findChildren<QTranslator *>(QString(), Qt::FindDirectChildrenOnly));
        QTRY_COMPARE_WITH_TIMEOUT(tray->exitAction->text(), QStringLiteral("Exit"), 5000);
        QCOMPARE(tray->openAction->text(), QStringLiteral("Open"));
    }

    // The first show restores once, also when nothing was stored; the close saves.
    void geometry()
    {
        AppSettings().remove(QStringLiteral("widgets/main"));
        QRect saved;
        {
            NuvexOpcMainWidget window;
            QVERIFY(!window.isRestored());
            window.show();
            QVERIFY(window.isRestored());
            // Within the test's screen (800 x 600), where it is restored as it was.
            window.setGeometry(140, 150, 600, 400);
            QTRY_COMPARE_WITH_TIMEOUT(window.size(), QSize(600, 400), 5000);
            saved = window.geometry();
            QSignalSpy closed(&window, &MainWidget::wasClose);
            window.close();
            QCOMPARE(closed.count(), 1);
        }
        QVERIFY(AppSettings().contains(QStringLiteral("widgets/main/geometry")));
        NuvexOpcMainWidget again;
        again.show();
        QTRY_COMPARE_WITH_TIMEOUT(again.size(), saved.size(), 5000);
        // Later shows do not restore again.
        again.hide();
        again.resize(700, 400);
        again.show();
        QTRY_COMPARE_WITH_TIMEOUT(again.size(), QSize(700, 400), 5000);
    }

    // The window as it first opens, in the font an X desktop gives and with the Russian texts:
    // every header as wide as its text and the demo device's row whole. At its smallest no widget
    // lies over another.
    void firstSizeAndSmallest()
    {
        AppSettings().remove(QStringLiteral("widgets/main"));
        const QFont font = QApplication::font();
        QApplication::setFont(QFont(QStringLiteral("Sans Serif"), 9));
        QTranslator windows;
        QTranslator shared;
        QVERIFY(windows.load(QStringLiteral(":/ru_ru.qm")));
        QVERIFY(shared.load(QStringLiteral(":/server_ru.qm")));
        QCoreApplication::installTranslator(&windows);
        QCoreApplication::installTranslator(&shared);
        UserDevice *demo = DeviceFactory::instance()->create(QStringLiteral("Demo Modbus device"));
        QVERIFY(demo);
        demo->setName(QStringLiteral("Demo"));
        demo->reload(false);
        demo->setConnectionText(QStringLiteral("tcp://127.0.0.1:1502"));
        demo->setProtocol(KindModbusTcp);
        appDevices.append(demo);
        demo->setStates(HardDevice::Good, HardDevice::Connected);
        {
            NuvexOpcMainWidget window;
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            // Within the screen (the test's screen is smaller than the size the window asks for).
            QVERIFY(window.screen()->availableGeometry().contains(window.frameGeometry()));
            window.resize(window.firstSize());
            DeviceTable *table = window.deviceTable;
            // A scroll bar's width more while no scroll bar is needed.
            QTRY_VERIFY_WITH_TIMEOUT(table->viewport()->width() >= NuvexOpcMainWidget::defaultCellAreaWidth, 5000);
            const QHeaderView *header = table->horizontalHeader();
            const auto *view = static_cast<const QAbstractItemView *>(table);
            for (int column = 0; column < DeviceTableModel::ColumnCount; ++column) {
                const QString what = QStringLiteral("column %1: %2").arg(column).arg(header->sectionSize(column));
                QVERIFY2(header->sectionSize(column) >= header->sectionSizeHint(column), qPrintable(what));
                QVERIFY2(header->sectionSize(column) >= view->sizeHintForColumn(column), qPrintable(what));
            }

            window.resize(200, 100);
            QTRY_COMPARE_WITH_TIMEOUT(window.size(), window.minimumSize(), 5000);
            QVERIFY(window.minimumSize().isValid());
            QList<QWidget *> parts{table, table->viewport()};
            for (QWidget *child : window.findChildren<QWidget *>()) {
                if (qobject_cast<QToolButton *>(child) || qobject_cast<QStatusBar *>(child))
                    parts << child;
            }
            QList<QRect> places;
            for (QWidget *part : qAsConst(parts)) {
                if (!part->isVisibleTo(&window) || part == table->viewport())
                    continue;
                const QRect place(part->mapTo(&window, QPoint(0, 0)), part->size());
                QVERIFY2(window.rect().contains(place), qPrintable(part->metaObject()->className()));
                // Tool buttons inside the tool bar lie within it, not over others.
                if (!qobject_cast<QToolBar *>(part->parentWidget()))
                    places << place;
            }
            for (int i = 0; i < places.size(); ++i) {
                for (int j = i + 1; j < places.size(); ++j)
                    QVERIFY2(!places.at(i).intersects(places.at(j)), qPrintable(QStringLiteral("%1 %2").arg(i).arg(j)));
            }
            // The table shows its headers and a row.
            QVERIFY(table->viewport()->height() >= table->rowHeight(0));
        }
        QCoreApplication::removeTranslator(&shared);
        QCoreApplication::removeTranslator(&windows);
        QApplication::setFont(font);
    }

    // Tab walks the window's buttons and the table, and leaves the table; the button that has the
    // focus shows it.
    void keyboard()
    {
        int dialogs = 0;
        installDialogs(&dialogs, &dialogs);
        makeDevice(QStringLiteral("A"));
        makeDevice(QStringLiteral("B"));
        NuvexOpcMainWidget window;
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        auto buttonOf = [&window](QAction *action) {
            for (QToolButton *button : window.findChildren<QToolButton *>()) {
                if (button->defaultAction() == action)
                    return button;
            }
            return static_cast<QToolButton *>(nullptr);
        };
        QToolButton *start = buttonOf(window.startAction);
        QToolButton *settings = buttonOf(window.settingsAction);
        QToolButton *about = buttonOf(window.aboutAction);
        QVERIFY(start && settings && about);

        window.deviceTable->setFocus(Qt::TabFocusReason);
        window.deviceTable->selectRow(0);
        QCOMPARE(QApplication::focusWidget(), window.deviceTable);
        QTest::keyClick(window.deviceTable, Qt::Key_Tab);
        QWidget *next = QApplication::focusWidget();
        QVERIFY(next && next != window.deviceTable && !window.deviceTable->isAncestorOf(next));
        // From Start: Settings, About, the table (Stop is disabled while unregistered).
        start->setFocus(Qt::TabFocusReason);
        auto name = [&](QWidget *widget) {
            if (auto *button = qobject_cast<QToolButton *>(widget))
                return button->text();
            return widget == window.deviceTable ? QStringLiteral("table") : QStringLiteral("other");
        };
        QStringList walked;
        for (int i = 0; i < 3; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            walked << name(QApplication::focusWidget());
        }
        QCOMPARE(walked, (QStringList{settings->text(), about->text(), QStringLiteral("table")}));

        settings->setFocus(Qt::TabFocusReason);
        const QImage focused = settings->grab().toImage();
        about->setFocus(Qt::TabFocusReason);
        const QImage unfocused = settings->grab().toImage();
        QVERIFY(focused != unfocused);
    }

    void enablingRules_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::addColumn<bool>("select");
        QTest::addColumn<bool>("dialogs");
        QTest::addColumn<QString>("expected");
        QTest::newRow("idle, nothing selected") << false << false << true << "SEA";
        QTest::newRow("idle, a row selected") << false << true << true << "SEADRs";
        QTest::newRow("registered") << true << true << true << "TE";
        QTest::newRow("no dialogs yet") << false << true << false << "SRs";
    }

    void enablingRules()
    {
        QFETCH(bool, registered);
        QFETCH(bool, select);
        QFETCH(bool, dialogs);
        QFETCH(QString, expected);
        int deviceDialogRuns = 0;
        int settingsRuns = 0;
        if (dialogs)
            installDialogs(&deviceDialogRuns, &settingsRuns);
        if (registered)
            QVERIFY(nuvexOpcServer.registerServer(0));
        NuvexOpcMainWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        makeDevice(QStringLiteral("D0"));
        makeDevice(QStringLiteral("D1"));
        if (!select)
            window.deviceTable->clearSelection();
        QCOMPARE(enabled(window), expected);
        QVERIFY(!window.helpAction->isVisible());
        QVERIFY(window.aboutAction->isEnabled());

        // Insert and Return reach the device dialog, and Delete the question, only while not
        // registered.
        window.deviceTable->setFocus();
        bool asked = true;
        whenModal([](QWidget *modal) { modal->close(); }, &asked, select && !registered ? 10000 : 500);
        for (Qt::Key key : {Qt::Key_Insert, Qt::Key_Return, Qt::Key_Delete})
            QTest::keyClick(window.deviceTable, key);
        QTRY_COMPARE_WITH_TIMEOUT(asked, select && !registered, 15000);
        // Return edits the current row, which stays when the selection is cleared.
        QCOMPARE(deviceDialogRuns, registered || !dialogs ? 0 : 2);
        QCOMPARE(appDevices.count(), 2);
        window.settingsAction->trigger();
        QCOMPARE(settingsRuns, dialogs ? 1 : 0);
    }

    // The desktop installs the device dialog: Insert opens it, the typed device is appended and
    // "devices.bin" written; Return edits it. A list that cannot be written is reported.
    void addAndEditThroughDialog()
    {
        app()->setDesktop(makeDesktop());
        NuvexOpcMainWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(enabled(window), QStringLiteral("SEA"));

        const auto fill = [](const QString &name) {
            whenModal([name](QWidget *modal) {
                auto *dialog = qobject_cast<EditDeviceDialog *>(modal);
                if (!dialog) {
                    modal->close();
                    return;
                }
                dialog->ethernetChoice->click();
                dialog->nameEdit->selectAll();
                QTest::keyClicks(dialog->nameEdit, name);
                dialog->buttons->button(QDialogButtonBox::Ok)->click();
            });
        };
        fill(QStringLiteral("Pump"));
        window.deviceTable->setFocus();
        QTest::keyClick(window.deviceTable, Qt::Key_Insert);
        QCOMPARE(appDevices.count(), 1);
        QCOMPARE(appDevices.deviceAt(0)->name(), QStringLiteral("Pump"));
        QVERIFY(QFile::exists(AppDevices::defaultFilePath()));

        // A folder in place of the file: the save fails, and the operator is told.
        QFile::remove(AppDevices::defaultFilePath());
        QVERIFY(QDir().mkpath(AppDevices::defaultFilePath()));
        window.deviceTable->selectRow(0);
        fill(QStringLiteral("Valve"));
        QString text;
        QTimer::singleShot(0, [&text] { answerMessageBox(QMessageBox::Ok, &text); });
        const QRegularExpression refused(QStringLiteral("^\\*\\*\\*MESSAGE\\*\\*\\* Device list not saved: "
                                                        ".*/devices.bin could not be read"));
        QTest::ignoreMessage(QtWarningMsg, refused);
        QTest::keyClick(window.deviceTable, Qt::Key_Return);
        QCOMPARE(appDevices.deviceAt(0)->name(), QStringLiteral("Valve"));
        QTRY_VERIFY_WITH_TIMEOUT(text.contains(AppDevices::defaultFilePath()), 15000);

        // Remove is told of its save as well. The box of the edit goes first, as it does once the
        // event loop is back at its top level.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QString removeText;
        whenModal([&removeText](QWidget *modal) {
            auto *question = qobject_cast<QMessageBox *>(modal);
            if (!question) {
                modal->close();
                return;
            }
            answerMessageBox(QMessageBox::Ok, &removeText);
            question->button(QMessageBox::Yes)->click();
        });
        QTest::ignoreMessage(QtWarningMsg, refused);
        QTest::keyClick(window.deviceTable, Qt::Key_Delete);
        QCOMPARE(appDevices.count(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(removeText.contains(AppDevices::defaultFilePath()), 15000);
        QVERIFY2(removeText.contains(QStringLiteral("could not be read")), qPrintable(removeText));
        QVERIFY(QDir().rmdir(AppDevices::defaultFilePath()));
        app()->setDesktop(nullptr);
    }

    // Edit is offered only for a device that does not run; a request for a running one opens no
    // dialog.
    void editOnlyStoppedDevice()
    {
        int deviceDialogRuns = 0;
        int settingsRuns = 0;
        installDialogs(&deviceDialogRuns, &settingsRuns);
        SilentPeer peer;
        NuvexOpcMainWidget window;
        UserDevice *device = addDevice(QStringLiteral("Silent"), peer.endpoint(), 3000);
        QVERIFY(window.editAction->isEnabled());
        device->start();
        QVERIFY(device->isRunning());
        QVERIFY(!window.editAction->isEnabled());
        QVERIFY(!window.startAction->isEnabled());
        emit window.deviceTable->editRequest();
        QCOMPARE(deviceDialogRuns, 0);
        device->stopNow();
        QTRY_VERIFY_WITH_TIMEOUT(window.editAction->isEnabled(), 5000);
        emit window.deviceTable->editRequest();
        QCOMPARE(deviceDialogRuns, 1);
        // Add runs the dialog and saves the list when it changed.
        window.addAction->trigger();
        QCOMPARE(deviceDialogRuns, 2);
        QVERIFY(QFile::exists(AppDevices::defaultFilePath()));
    }

    // Registration refused (the configuration folder cannot be made): the box comes with the
    // normal cursor and the actions stay as they were.
    void startRefused()
    {
        QFile blocker(env->path(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        platform::setConfigFolder(env->path(QStringLiteral("blocker/config")));
        NuvexOpcMainWidget window;
        const QString before = enabled(window);
        QString text;
        bool normalCursor = false;
        whenModal([&](QWidget *modal) {
            normalCursor = !QApplication::overrideCursor() || QApplication::overrideCursor()->shape() != Qt::WaitCursor;
            auto *box = qobject_cast<QMessageBox *>(modal);
            text = box ? box->text() : QString();
            modal->close();
        });
        window.startAction->trigger();
        QCOMPARE(text, QStringLiteral("The server could not be started. Run the program with administrator rights."));
        QVERIFY(normalCursor);
        QCOMPARE(QApplication::overrideCursor(), nullptr);
        QCOMPARE(enabled(window), before);
        QVERIFY(!Server::isRunning());
    }

    // A server that does not start is not shown as started: the box says so, the registration
    // made for it is taken back and Start is offered again.
    void startFailsAfterRegistration()
    {
        app()->failStart = true;
        NuvexOpcMainWidget window;
        QString text;
        answerMessageBox(QMessageBox::Ok, &text);
        window.startAction->trigger();
        QCOMPARE(text, QStringLiteral("The server could not be started."));
        QVERIFY(!Server::isRunning());
        QVERIFY(!nuvexOpcServer.isRegistered());
        QVERIFY(window.startAction->isEnabled());
        QVERIFY(!window.stopAction->isEnabled());
    }

    void startAndStop()
    {
        NuvexOpcMainWidget window;
        makeDevice(QStringLiteral("D0"), QStringLiteral("tcp://127.0.0.1:1"));
        window.deviceTable->tableModel()->setTestResult(0, QStringLiteral("No connect"));
        window.startAction->trigger();
        QVERIFY(Server::isRunning());
        QVERIFY(nuvexOpcServer.isRegistered());
        QCOMPARE(enabled(window), QStringLiteral("T"));
        QCOMPARE(stateText(window, 0), appDevices.deviceAt(0)->stateText());
        window.stopAction->trigger();
        QVERIFY(!Server::isRunning());
        QVERIFY(!nuvexOpcServer.isRegistered());
        QTRY_VERIFY_WITH_TIMEOUT(window.startAction->isEnabled(), 10000);
        QCOMPARE(QApplication::overrideCursor(), nullptr);
    }

    void clientCount()
    {
        NuvexOpcMainWidget window;
        QCOMPARE(window.clientCountLabel->text(), QStringLiteral("0"));
        QCOMPARE(window.clientCountLabel->toolTip(), QStringLiteral("The number of connected clients"));
        emit nuvexOpcServer.clientCountChanged(3);
        QTRY_COMPARE_WITH_TIMEOUT(window.clientCountLabel->text(), QStringLiteral("3"), 5000);
    }

    // One live slave (libmodbus or pymodbus) and one dead endpoint: each row gets its result, and
    // once both reported every device stops.
    void testLiveAndDead_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("libmodbus") << int(Slave::Libmodbus);
        QTest::newRow("pymodbus") << int(Slave::PymodbusTcp);
    }

    void testLiveAndDead()
    {
        QFETCH(int, kind);
        Slave slave{Slave::Kind(kind)};
        QVERIFY(slave.start());
        NuvexOpcMainWidget window;
        addDevice(QStringLiteral("Live"), slave.endpoint(), 1000);
        addDevice(QStringLiteral("Dead"), QStringLiteral("tcp://127.0.0.1:1"), 300);
        window.deviceTable->selectAll();
        window.testAction->trigger();
        QVERIFY(window.isTesting());
        QCOMPARE(image(window.testAction->icon()), image(window.cancelTestIcon()));
        QVERIFY(!window.startAction->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!window.isTesting(), 20000);
        QCOMPARE(stateText(window, 0), QStringLiteral("Connect"));
        QCOMPARE(stateText(window, 1), QStringLiteral("No connect"));
        QCOMPARE(image(window.testAction->icon()), image(window.testIcon()));
        QTRY_VERIFY_WITH_TIMEOUT(!appDevices.isRunning(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(window.startAction->isEnabled(), 5000);
        QCOMPARE(stateText(window, 1), QStringLiteral("No connect"));
    }

    // Cancel stops every device the test started, also one that reported already; the texts
    // written so far stay.
    void cancelStopsWhatTestStarted()
    {
        Slave slave;
        QVERIFY(slave.start());
        SilentPeer peer;
        NuvexOpcMainWidget window;
        UserDevice *live = addDevice(QStringLiteral("Live"), slave.endpoint(), 1000);
        UserDevice *silent = addDevice(QStringLiteral("Silent"), peer.endpoint(), 20000);
        window.deviceTable->selectAll();
        window.testAction->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(stateText(window, 0), QStringLiteral("Connect"), 20000);
        QVERIFY(window.isTesting());
        window.testAction->trigger();
        QVERIFY(!window.isTesting());
        QCOMPARE(image(window.testAction->icon()), image(window.testIcon()));
        QTRY_VERIFY_WITH_TIMEOUT(!live->isRunning() && !silent->isRunning(), 10000);
        QCOMPARE(stateText(window, 0), QStringLiteral("Connect"));
    }

    // A device removed while under test leaves the test; the test does not wait for it.
    void removedDeviceLeavesTest()
    {
        SilentPeer peer;
        NuvexOpcMainWidget window;
        addDevice(QStringLiteral("Silent"), peer.endpoint(), 20000);
        addDevice(QStringLiteral("Other"), QStringLiteral("COM9"), 300);
        window.deviceTable->selectRow(0);
        window.testAction->trigger();
        QVERIFY(window.isTesting());
        // Starting the test keeps the selection, so the test can be cancelled.
        QVERIFY(window.testAction->isEnabled());
        answerMessageBox(QMessageBox::Yes);
        window.removeAction->trigger();
        QCOMPARE(appDevices.count(), 1);
        QVERIFY(!window.isTesting());
        QCOMPARE(image(window.testAction->icon()), image(window.testIcon()));
        // A report from an object that is no device is ignored.
        window.testCompleate(true);
        QVERIFY(!window.isTesting());
    }

private:
    // Starts the application with the file written ("settings" for the settings store, "@" in the
    // content for the test's folder; none for a clean start) and collects the message boxes shown
    // over the window. notice: the start of the notice on the diagnostic output after its label.
    void runStart(const QString &file, QByteArray content, const QString &notice, QStringList *boxes, bool *modal)
    {
        const QDir data = QFileInfo(PathHelpers::dataFilePath(QStringLiteral("devices.bin"))).absoluteDir();
        const QString store = AppSettings().fileName();
        auto restore = qScopeGuard([store, data] {
            QFile::remove(store);
            sets::mainSettings.load();
            for (const QString &name : data.entryList(QDir::Files))
                QFile::remove(data.filePath(name));
        });
        if (!file.isEmpty()) {
            // The notice also goes to the diagnostic output.
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^\\*\\*\\*") + notice));
            QFile damaged(file == QLatin1String("settings") ? store : PathHelpers::dataFilePath(file));
            QVERIFY(QDir().mkpath(QFileInfo(damaged).absolutePath()));
            QVERIFY(damaged.open(QIODevice::WriteOnly));
            damaged.write(content.replace("@", env->path().toUtf8()));
        }
        app()->setDesktop(makeDesktop());
        QTimer::singleShot(0, app(), [&] {
            auto *window = app()->mainWidget.data();
            QTimer::singleShot(300, window, [&] {
                for (QMessageBox *box : app()->mainWidget->findChildren<QMessageBox *>()) {
                    if (box->isVisible()) {
                        *boxes << box->text();
                        *modal = *modal || box->isModal();
                    }
                }
                app()->closeMainWidget();
            });
        });
        const int rc = Application::exec(false);
        app()->setDesktop(nullptr);
        QCOMPARE(rc, 0);
    }

    static void makeDevice(const QString &name, const QString &endpoint = QStringLiteral("COM1"))
    {
        addDevice(name, endpoint);
    }
};

int main(int argc, char *argv[])
{
    TestEnvironment env;
    platform::applyConfigFolderFromEnvironment();
    TestApplication application(argc, argv);
    TstMainWindow test(&env);
    const int rc = QTest::qExec(&test, argc, argv);
    appDevices.clear();
    return rc;
}

#include "tst_mainwindow.moc"
