// The dialogs on a real desktop: an X display of 1024 x 768 with a window manager that frames and
// places windows (run through scripts/with-display). A first opening is centred on the main window
// and wholly on the screen; fifty openings and closings leave a dialog where it was; a dialog or
// main window left on a larger screen comes back wholly on this one. A message box's title bar
// shows its title as given, without the display name that Qt's platform adds to other titles.

#include "../testsupport.h"
#include "testcase.h"

#include "core/settings.h"
#include "model/appdevices.h"
#include "model/devicefactory.h"
#include "ui/editdevicedialog.h"
#include "ui/mainsettingsdialog.h"
#include "ui/mainwidget.h"
#include "ui/messagehelpers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QProcess>
#include <QScreen>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

// The X libraries keep caches to the end of the process; they are no leaks of ours.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libxcb\nleak:libX11\nleak:libfontconfig\nleak:libQt5XcbQpa\nleak:libdbus\n";
}

namespace {

using DialogMaker = std::function<QDialog *(QWidget *parent)>;

// The window's place and size without its frame, as the X server has it (xwininfo).
QRect shownClient(const QWidget *widget)
{
    QProcess info;
    info.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(widget->winId())});
    info.waitForFinished(10000);
    QRect client(-100000, -100000, 0, 0);
    for (const QString &line : QString::fromLocal8Bit(info.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const int value = line.section(QLatin1Char(':'), 1).trimmed().toInt();
        if (line.contains(QLatin1String("Absolute upper-left X:")))
            client.moveLeft(value);
        else if (line.contains(QLatin1String("Absolute upper-left Y:")))
            client.moveTop(value);
        else if (line.startsWith(QLatin1String("  Width:")))
            client.setWidth(value);
        else if (line.startsWith(QLatin1String("  Height:")))
            client.setHeight(value);
    }
    return client;
}

// Where the dialog is with its frame, as the X server has it: the dialog's own idea of its place
// may be off; the frame's margins are the window manager's.
QRect shownFrame(const QWidget *widget)
{
    const QRect frame = widget->frameGeometry();
    const QRect inner = widget->geometry();
    return shownClient(widget).marginsAdded(QMargins(inner.left() - frame.left(), inner.top() - frame.top(),
                                                     frame.right() - inner.right(), frame.bottom() - inner.bottom()));
}

// The window's frame all as the X server has it, with the frame extents the window manager gives
// it (_NET_FRAME_EXTENTS): Qt learns of them late at times, and its frame stays without them. An
// empty rectangle before the manager has framed the window.
QRect serverFrame(const QWidget *widget)
{
    QProcess prop;
    prop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(widget->winId()), QStringLiteral("_NET_FRAME_EXTENTS")});
    prop.waitForFinished(10000);
    // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom"
    const QStringList extents = QString::fromLocal8Bit(prop.readAllStandardOutput()).section(QLatin1Char('='), 1).split(QLatin1Char(','));
    if (extents.size() != 4)
        return QRect();
    return shownClient(widget).marginsAdded(QMargins(extents.at(0).trimmed().toInt(), extents.at(2).trimmed().toInt(),
                                                     extents.at(1).trimmed().toInt(), extents.at(3).trimmed().toInt()));
}

// The window is up once the window manager has framed it and the frame holds still, as the X
// server has it.
QRect waitServerFrame(QWidget *window)
{
    if (!QTest::qWaitForWindowExposed(window, 10000))
        return QRect();
    QRect last;
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        QTest::qWait(20);
        const QRect frame = serverFrame(window);
        if (!frame.isEmpty() && frame == last)
            return frame;
        last = frame;
    }
    return QRect();
}

// The window is up once the window manager has framed it and its place holds still.
bool waitPlaced(QWidget *window)
{
    if (!QTest::qWaitForWindowExposed(window, 10000))
        return false;
    QRect last;
    for (int i = 0; i < 500; ++i) {
        QTest::qWait(20);
        const QRect frame = window->frameGeometry();
        if (frame != window->geometry() && frame == last)
            return true;
        last = frame;
    }
    return false;
}

// Runs the dialog as the program does (modal, closed, then destroyed) and gives the place where
// the window manager showed it (asked of the X server when wanted, else as the dialog has it); an
// empty rectangle when it did not come up.
QRect runDialog(const DialogMaker &make, QWidget *parent, bool askServer = true)
{
    std::unique_ptr<QDialog> dialog(make(parent));
    QRect placed;
    QTimer::singleShot(0, dialog.get(), [&placed, &dialog, askServer] {
        if (waitPlaced(dialog.get()))
            placed = askServer ? shownFrame(dialog.get()) : dialog->frameGeometry();
        dialog->reject();
    });
    dialog->exec();
    return placed;
}

// The name the window manager shows in the window's title bar (_NET_WM_NAME), as the X server has
// it.
QString shownTitle(const QWidget *widget)
{
    QProcess prop;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    prop.setProcessEnvironment(environment);
    prop.start(QStringLiteral("xprop"),
               {QStringLiteral("-id"), QString::number(widget->winId()), QStringLiteral("_NET_WM_NAME")});
    prop.waitForFinished(10000);
    const QString line = QString::fromUtf8(prop.readAllStandardOutput()).trimmed();
    const int quote = line.indexOf(QLatin1Char('"'));
    return quote < 0 || !line.endsWith(QLatin1Char('"')) ? line : line.mid(quote + 1).chopped(1);
}

// Once a message box is up (modal or not), hands it to the function; gives up after ten seconds.
void whenMessageBox(std::function<void(QMessageBox *)> answer)
{
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer, tries = 0, answer]() mutable {
        QMessageBox *box = nullptr;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *candidate = qobject_cast<QMessageBox *>(widget); candidate && candidate->isVisible())
                box = candidate;
        }
        if (box || ++tries > 1000) {
            timer->stop();
            timer->deleteLater();
            if (box)
                answer(box);
        }
    });
    timer->start(10);
}

using MessageCall = std::function<void()>;

// The bytes that QWidget::saveGeometry writes (its version 3) for a window left at that place on a
// screen of that width.
QByteArray savedGeometry(const QRect &frame, const QRect &client, int screenWidth)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_0);
    out << quint32(0x1D9D0CB) << quint16(3) << quint16(0) << frame << client << qint32(0) << quint8(0) << quint8(0)
        << qint32(screenWidth) << client;
    return bytes;
}

QString text(const QRect &rect)
{
    return QStringLiteral("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

} // namespace

Q_DECLARE_METATYPE(DialogMaker)
Q_DECLARE_METATYPE(MessageCall)

class TstDialogPlacement : public TestCase
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        TestCase::initTestCase();
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X display with a window manager (scripts/with-display)");
        // Qt asks the X server where a window lies while the window manager takes its frame away
        // (a window closed, or one just framed on a loaded machine); the server answers that the
        // window is gone, which Qt handles and prints. The program prints the same under IceWM.
        static QtMessageHandler passOn = nullptr;
        passOn = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &message) {
            if (!message.contains(QLatin1String("XCB error: 3 (BadWindow)")) || !message.contains(QLatin1String("(TranslateCoords)")))
                passOn(type, context, message);
        });
    }

    void init()
    {
        TestCase::init();
        // The main window of the restored dialogs serves the rows of that test alone.
        if (qstrcmp(QTest::currentTestFunction(), "restoredOntoSmallerScreen") != 0)
            m_owner.reset();
    }

    void reopensWhereItWas_data()
    {
        QTest::addColumn<DialogMaker>("make");
        QTest::addColumn<QString>("name");
        QTest::newRow("device dialog") << DialogMaker([](QWidget *parent) { return new EditDeviceDialog(nullptr, parent); })
                                       << "device-dialog";
        QTest::newRow("settings") << DialogMaker([](QWidget *parent) { return new MainSettingsDialog(parent); })
                                  << "main-settings";
    }

    void reopensWhereItWas()
    {
        QFETCH(DialogMaker, make);
        QFETCH(QString, name);
        {
            AppSettings settings;
            settings.remove(QStringLiteral("widgets/") + name);
        }
        // The main window as the program first shows it: small, at the top left of the screen.
        QWidget window;
        window.resize(460, 250);
        window.move(0, 0);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::qWait(200);
        const QRect screen = window.screen()->availableGeometry();

        const QRect first = runDialog(make, &window);
        QVERIFY(!first.isEmpty());
        const QString firstText = text(first);
        QVERIFY2(screen.contains(first), qPrintable(firstText));
        // Centred on the main window, as far as the screen allows.
        const QPoint centre = shownFrame(&window).center();
        if (first.left() > screen.left())
            QVERIFY2(qAbs(first.center().x() - centre.x()) <= 2, qPrintable(firstText));
        if (first.top() > screen.top() && first.bottom() < screen.bottom())
            QVERIFY2(qAbs(first.center().y() - centre.y()) <= 2, qPrintable(firstText));

        // A dialog that creeps moves on every opening: the X server is asked at every tenth.
        for (int i = 1; i <= 50; ++i) {
            const QRect placed = runDialog(make, &window, i % 10 == 0);
            QVERIFY2(!placed.isEmpty(), qPrintable(QString::number(i)));
            if (i % 10 == 0)
                QCOMPARE(placed, first);
        }
    }

    // A place left on a larger screen, restored on this one (1024 x 768): the window lies wholly
    // within the screen's available area, moved in as far as it must be and made smaller only where
    // it is larger than that area.
    void restoredOntoSmallerScreen_data()
    {
        QTest::addColumn<bool>("mainWindow");
        QTest::addColumn<QRect>("left");
        QTest::addColumn<int>("screenWidth");
        for (const bool mainWindow : {false, true}) {
            const char *kind = mainWindow ? "main window" : "dialog";
            QTest::addRow("%s off the right edge", kind) << mainWindow << QRect(724, 200, 535, 420) << 1280;
            QTest::addRow("%s off the bottom", kind) << mainWindow << QRect(100, 560, 500, 400) << 1280;
            QTest::addRow("%s larger than the screen", kind) << mainWindow << QRect(30, 40, 1200, 900) << 1280;
            QTest::addRow("%s saved on a 1920-wide screen", kind) << mainWindow << QRect(1300, 300, 500, 350) << 1920;
        }
    }

    void restoredOntoSmallerScreen()
    {
        QFETCH(bool, mainWindow);
        QFETCH(QRect, left);
        QFETCH(int, screenWidth);
        // One main window for the dialogs of every row.
        if (!m_owner) {
            m_owner = std::make_unique<QWidget>();
            m_owner->resize(460, 250);
            m_owner->move(0, 0);
            m_owner->show();
            const QRect outer = waitServerFrame(m_owner.get());
            QVERIFY(!outer.isEmpty());
            const QRect inner = shownClient(m_owner.get());
            m_border = QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                                outer.bottom() - inner.bottom());
        }
        const QRect area = m_owner->screen()->availableGeometry();
        QCOMPARE(m_owner->screen()->geometry().size(), QSize(1024, 768));
        // Saved as the program saves it, framed by this window manager.
        const QMargins border = m_border;
        const QRect leftFrame = left.marginsAdded(border);
        AppSettings().setValue(QStringLiteral("widgets/%1/geometry").arg(mainWindow ? "main" : "device-dialog"),
                               savedGeometry(leftFrame, left, screenWidth));

        QRect shown;
        if (mainWindow) {
            MainWidget window;
            window.show();
            shown = waitServerFrame(&window);
        } else {
            shown = runDialog([](QWidget *parent) { return new EditDeviceDialog(nullptr, parent); }, m_owner.get());
        }
        QVERIFY(!shown.isEmpty());
        const QString shownText = text(shown) + QStringLiteral(" on ") + text(area);
        QVERIFY2(area.contains(shown), qPrintable(shownText));
        // The size as left where it fits; the place as left, moved in only as far as it must be.
        QRect expected(QPoint(), leftFrame.size().boundedTo(area.size()));
        expected.moveLeft(qBound(area.left(), leftFrame.left(), area.right() + 1 - expected.width()));
        expected.moveTop(qBound(area.top(), leftFrame.top(), area.bottom() + 1 - expected.height()));
        QVERIFY2(shown == expected, qPrintable(shownText + QStringLiteral(", not ") + text(expected)));
    }

    void messageTitleShownOnce_data()
    {
        QTest::addColumn<MessageCall>("call");
        QTest::addColumn<QString>("title");
        QTest::newRow("information") << MessageCall([] { MessageHelpers::information(QStringLiteral("Done")); })
                                     << "Message - Ostrivo";
        QTest::newRow("information, not modal")
            << MessageCall([] { MessageHelpers::information(QStringLiteral("Done"), false); }) << "Message - Ostrivo";
        QTest::newRow("warning, not modal")
            << MessageCall([] { MessageHelpers::warning(QStringLiteral("Careful"), false); }) << "Warning - Ostrivo";
        QTest::newRow("error") << MessageCall([] { MessageHelpers::error(QStringLiteral("Failed")); })
                               << "Error - Ostrivo";
        QTest::newRow("question") << MessageCall([] { MessageHelpers::question(QStringLiteral("Remove?")); })
                                  << "Message - Ostrivo";
    }

    // With the display name set, as the program sets it: other windows' titles end with it, a
    // message box's title bar shows the box's own title only.
    void messageTitleShownOnce()
    {
        QFETCH(MessageCall, call);
        QFETCH(QString, title);
        QWidget window;
        window.setWindowTitle(QStringLiteral("Window"));
        window.resize(300, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(shownTitle(&window),
                 QStringLiteral("Window \u2014 %1").arg(QGuiApplication::applicationDisplayName()));
        window.activateWindow();

        QString shown;
        bool answered = false;
        whenMessageBox([&shown, &answered](QMessageBox *box) {
            if (QTest::qWaitForWindowExposed(box, 10000))
                shown = shownTitle(box);
            box->buttons().constFirst()->click();
            answered = true;
        });
        call();
        QTRY_VERIFY_WITH_TIMEOUT(answered, 20000);
        QCOMPARE(shown, title);
    }

private:
    std::unique_ptr<QWidget> m_owner;
    // The window manager's frame around a window.
    QMargins m_border;
};

int main(int argc, char *argv[])
{
    TestEnvironment env;
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QString::fromLatin1(AppSettings::productOrganization));
    QCoreApplication::setApplicationName(QString::fromLatin1(AppSettings::productApplication));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Ostrivo 1.5.4 build 90"));
    DeviceFactory factory;
    TstDialogPlacement test;
    const int rc = QTest::qExec(&test, argc, argv);
    appDevices.clear();
    return rc;
}

#include "tst_dialogplacement.moc"
