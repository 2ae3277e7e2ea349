// The window helpers: the nesting wait cursor, the remembered dialog folders, message boxes, the
// pixmap tint, the widget builders and the geometry of the dialog base.

#include "../testsupport.h"
#include "testcase.h"
#include "uitestsupport.h"

#include "core/settings.h"
#include "platform/registry.h"
#include "ui/abstractdialog.h"
#include "ui/dialoghelpers.h"
#include "ui/imagehelpers.h"
#include "ui/messagehelpers.h"
#include "ui/portsettinsdialog.h"
#include "ui/propertywidget.h"
#include "ui/waitcursorindicator.h"
#include "ui/widgethelpers.h"

#include <QAction>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStyle>
#include <QToolButton>
#include <QTranslator>
#include <QVBoxLayout>
#include <QtTest>
#include <qpa/qwindowsysteminterface.h>

namespace {

bool waitCursorShown()
{
    // Only the topmost override cursor is checked, and only whether it has the wait shape.
    return QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
}

// Counts the override cursors by popping each one and saving it. It then pushes them back from the
// bottom up, so the stack ends as it was. For example, with one wait cursor it pops it, returns 1
// and restores it.
int overrideDepth()
{
    int depth = 0;
    QList<QCursor> stack;
    while (QApplication::overrideCursor()) {
        stack.append(*QApplication::overrideCursor());
        QApplication::restoreOverrideCursor();
        ++depth;
    }
    for (int i = stack.size() - 1; i >= 0; --i)
        QApplication::setOverrideCursor(stack.at(i));
    return depth;
}

} // namespace

class TstUiHelpers : public TestCase
{
    Q_OBJECT

private slots:
    // Must run before anything sets the colour.
    void accentColourBeforeStartUp()
    {
        // The accent is shared by the whole process, and builders later sets it to (0, 36, 105).
        // Qt Test runs the slots in the order they are declared, so this check sees the start-up
        // value, fully opaque.
        QCOMPARE(WidgetHelpers::accentColor(), QColor(97, 163, 117));
        QCOMPARE(WidgetHelpers::accentColor().alpha(), 255);
    }

    void waitCursorNests()
    {
        WaitCursorIndicator indicator;
        QVERIFY(!waitCursorShown());
        indicator.start();
        QVERIFY(waitCursorShown());
        indicator.start();
        // One override for the whole nesting: the cursor changed once.
        QCOMPARE(overrideDepth(), 1);
        indicator.stop();
        QVERIFY(waitCursorShown());
        indicator.stop();
        QVERIFY(!waitCursorShown());
        QCOMPARE(overrideDepth(), 0);
        // A third stop at zero keeps the count at 0 and removes no cursor that belongs to anyone
        // else.
        indicator.stop();
        QCOMPARE(indicator.count(), 0);
        QCOMPARE(overrideDepth(), 0);
    }

    void waitCursorOfConstructorEndsWithObject()
    {
        {
            // Passing true starts the indicator at once, with a count of 1.
            WaitCursorIndicator indicator(true);
            QCOMPARE(indicator.count(), 1);
            QVERIFY(waitCursorShown());
            indicator.start();
        }
        // Leaving the scope with a count of 2 removes the whole override, not just one step of it.
        QCOMPARE(overrideDepth(), 0);
        // instance() returns the same object on each call. That object's count is 0, so it is
        // separate from the local indicator.
        QCOMPARE(WaitCursorIndicator::instance(), WaitCursorIndicator::instance());
        QCOMPARE(WaitCursorIndicator::instance()->count(), 0);
    }

    // A second press that arrives while the first one's action waits under the wait cursor is not
    // run inside it.
    void waitCursorKeepsUserInputOut()
    {
        QPushButton button(QStringLiteral("Start"));
        button.show();
        button.activateWindow();
        button.setFocus();
        QVERIFY(QTest::qWaitForWindowActive(&button));
        int depth = 0;
        int maxDepth = 0;
        int clicks = 0;
        // depth counts handlers that are running at the same moment. If start() or stop() let
        // queued input through, the second press would run inside the first and maxDepth would
        // reach 2.
        connect(&button, &QPushButton::clicked, [&] {
            ++clicks;
            maxDepth = qMax(maxDepth, ++depth);
            WaitCursorIndicator::instance()->start();
            WaitCursorIndicator::instance()->stop();
            --depth;
        });
        // Two presses queued by the window system, as a quick operator's double press arrives.
        for (int i = 0; i < 2; ++i) {
            // Asynchronous delivery queues both key press and release pairs before either is
            // handled, so the second press is already waiting while the first handler runs.
            for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
                QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
                    button.windowHandle(), type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        }
        QTRY_COMPARE_WITH_TIMEOUT(clicks, 2, 10000);
        QCOMPARE(maxDepth, 1);
    }

    void recentFiles_data()
    {
        QTest::addColumn<QStringList>("added");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("newest first") << QStringList{"/a", "/b"} << QStringList{"/b", "/a"};
        QTest::newRow("again moves to front") << QStringList{"/a", "/b", "/c", "/a"} << QStringList{"/a", "/c", "/b"};
        // Eleven paths from /f0 to /f10, newest first, keep ten; /f0 drops out, leaving /f10 down
        // to /f1.
        QStringList eleven;
        QStringList lastTen;
        for (int i = 0; i < 11; ++i)
            eleven << QStringLiteral("/f%1").arg(i);
        for (int i = 10; i > 0; --i)
            lastTen << QStringLiteral("/f%1").arg(i);
        QTest::newRow("eleventh drops oldest") << eleven << lastTen;
    }

    void recentFiles()
    {
        QFETCH(QStringList, added);
        QFETCH(QStringList, expected);
        // The "dialogs" group is removed before loading, so the list starts empty. The save and
        // load after the additions show that the order survives storage.
        AppSettings().remove(QStringLiteral("dialogs"));
        DialogHelpers::loadSettings();
        QVERIFY(DialogHelpers::recentFiles().isEmpty());
        for (const QString &path : added)
            DialogHelpers::addRecentFile(path);
        QCOMPARE(DialogHelpers::recentFiles(), expected);
        DialogHelpers::saveSettings();
        DialogHelpers::loadSettings();
        QCOMPARE(DialogHelpers::recentFiles(), expected);
    }

    void userDirDefaultsToHome()
    {
        AppSettings().remove(QStringLiteral("dialogs"));
        DialogHelpers::loadSettings();
        QCOMPARE(DialogHelpers::userDir(), QDir::homePath());
        DialogHelpers::setUserDir(QStringLiteral("/tmp/somewhere"));
        DialogHelpers::saveSettings();
        // The folder is cleared before loading, so the value checked next can only come from what
        // was saved.
        DialogHelpers::setUserDir(QString());
        DialogHelpers::loadSettings();
        QCOMPARE(DialogHelpers::userDir(), QStringLiteral("/tmp/somewhere"));
    }

    void extensionFromFilter_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("extension");
        // The extension is the first pattern after "*." in the brackets. "*.*" and a filter with
        // no pattern give an empty string.
        QTest::newRow("json") << "Device files (*.json)" << "json";
        QTest::newRow("first of two") << "Lists (*.bin *.txt)" << "bin";
        QTest::newRow("all files") << "All files (*.*)" << "";
        QTest::newRow("none") << "Anything" << "";
    }

    void extensionFromFilter()
    {
        QFETCH(QString, filter);
        QFETCH(QString, extension);
        QCOMPARE(DialogHelpers::extensionFromFilter(filter), extension);
    }

    // The folder a dialog is opened in is remembered only when the caller named none.
    void openDialogRemembersFolder_data()
    {
        QTest::addColumn<bool>("explicitFolder");
        QTest::newRow("user folder") << false;
        QTest::newRow("explicit folder") << true;
    }

    void openDialogRemembersFolder()
    {
        QFETCH(bool, explicitFolder);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("sub")));
        const QString file = QDir(dir.path()).filePath(QStringLiteral("sub/list.json"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        DialogHelpers::setUserDir(QStringLiteral("/before"));
        QString caption;
        QString filter;
        // The handler records the caption and filters, selects the file and accepts. The filter
        // check shows that the helper appends "All files (*.*)" to the filter it is given.
        whenModal([&](QWidget *modal) {
            auto *dialog = qobject_cast<QFileDialog *>(modal);
            QVERIFY(dialog);
            caption = dialog->windowTitle();
            filter = dialog->nameFilters().join(QStringLiteral(";;"));
            dialog->selectFile(file);
            static_cast<QDialog *>(dialog)->accept();
        });
        const QString chosen = DialogHelpers::openFileName(QStringLiteral("Device files (*.json)"), true,
                                                           explicitFolder ? dir.path() : QString());
        QCOMPARE(chosen, file);
        QCOMPARE(caption, QStringLiteral("Open File"));
        QCOMPARE(filter, QStringLiteral("Device files (*.json);;All files (*.*)"));
        // "/before" stays when a folder was passed in. With no folder passed, the user folder
        // becomes the chosen file's folder.
        QCOMPARE(DialogHelpers::userDir(),
                 explicitFolder ? QStringLiteral("/before") : QFileInfo(file).absolutePath());
    }

    void saveDialogFollowsFilter()
    {
        QTemporaryDir dir;
        DialogHelpers::setUserDir(dir.path());
        QString suffix;
        whenModal([&](QWidget *modal) {
            auto *dialog = qobject_cast<QFileDialog *>(modal);
            QVERIFY(dialog);
            // The signal is emitted by hand along with the selection, so the helper reacts to the
            // chosen filter as it would to an operator's choice.
            dialog->selectNameFilter(QStringLiteral("Texts (*.txt)"));
            emit dialog->filterSelected(QStringLiteral("Texts (*.txt)"));
            suffix = dialog->defaultSuffix();
            dialog->selectFile(QDir(dir.path()).filePath(QStringLiteral("out")));
            static_cast<QDialog *>(dialog)->accept();
        });
        const QString chosen = DialogHelpers::saveFileName(QStringLiteral("Lists (*.bin);;Texts (*.txt)"), false);
        QCOMPARE(suffix, QStringLiteral("txt"));
        // The default suffix follows the filter, so the bare name "out" comes back as "out.txt".
        QCOMPARE(chosen, QDir(dir.path()).filePath(QStringLiteral("out.txt")));
    }

    void nonModalBoxDeletesItself()
    {
        MessageHelpers::information(QStringLiteral("Done"), false);
        QMessageBox *box = nullptr;
        // The box is not modal, so it is found among the visible top-level widgets.
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *candidate = qobject_cast<QMessageBox *>(widget); candidate && candidate->isVisible())
                box = candidate;
        }
        QVERIFY(box);
        QCOMPARE(box->windowTitle(), QStringLiteral("Message - Ostrivo"));
        QCOMPARE(box->icon(), QMessageBox::Information);
        // The QPointer becomes null once the box is deleted, which shows that pressing Ok deletes
        // the box.
        QPointer<QMessageBox> guard(box);
        box->button(QMessageBox::Ok)->click();
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 5000);
    }

    void modalBoxes_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("icon");
        QTest::newRow("warning") << 0 << "Warning - Ostrivo" << int(QMessageBox::Warning);
        QTest::newRow("error") << 1 << "Error - Ostrivo" << int(QMessageBox::Critical);
    }

    void modalBoxes()
    {
        QFETCH(int, kind);
        QFETCH(QString, title);
        QFETCH(int, icon);
        QString seenTitle;
        int seenIcon = -1;
        whenModal([&](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            QVERIFY(box);
            seenTitle = box->windowTitle();
            seenIcon = box->icon();
            box->button(QMessageBox::Ok)->click();
        });
        // Row kind 0 opens a warning box, and any other kind opens an error box.
        if (kind == 0)
            MessageHelpers::warning(QStringLiteral("W"));
        else
            MessageHelpers::error(QStringLiteral("E"));
        QCOMPARE(seenTitle, title);
        QCOMPARE(seenIcon, icon);
    }

    void question_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("yes");
        QTest::newRow("yes") << int(QMessageBox::Yes) << true;
        QTest::newRow("no") << int(QMessageBox::No) << false;
    }

    void question()
    {
        QFETCH(int, answer);
        QFETCH(bool, yes);
        QString text;
        // Arms a press of the given button and records the box's text, so the helper's answer can
        // be checked.
        answerMessageBox(QMessageBox::StandardButton(answer), &text);
        QCOMPARE(MessageHelpers::question(QStringLiteral("Remove?")), yes);
        QCOMPARE(text, QStringLiteral("Remove?"));
    }

    void tintKeepsShape()
    {
        QImage image(4, 4, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        image.setPixelColor(1, 1, QColor(255, 255, 255));
        image.setPixelColor(2, 2, QColor(10, 20, 30, 128));
        const QImage tinted = ImageHelpers::tintedPixmap(QPixmap::fromImage(image), QColor(0, 36, 105)).toImage()
                                  .convertToFormat(QImage::Format_ARGB32);
        // The fully transparent pixel stays transparent, and the opaque white one becomes exactly
        // the tint. The half-transparent one keeps its alpha of 128.
        QCOMPARE(tinted.pixelColor(0, 0).alpha(), 0);
        QCOMPARE(tinted.pixelColor(1, 1), QColor(0, 36, 105));
        QCOMPARE(tinted.pixelColor(2, 2).alpha(), 128);
        QVERIFY(ImageHelpers::tintedPixmap(QPixmap(), Qt::red).isNull());
    }

    void boxLayouts_data()
    {
        QTest::addColumn<int>("margin");
        QTest::addColumn<int>("spacing");
        QTest::newRow("zero margin, style spacing") << 0 << -1;
        QTest::newRow("style margin, zero spacing") << -1 << 0;
        QTest::newRow("both set") << 5 << 7;
    }

    void boxLayouts()
    {
        QFETCH(int, margin);
        QFETCH(int, spacing);
        // Freshly made layouts give the style's own margins and spacing, and a value of -1 in a
        // row is expected to give these.
        const QMargins styleMargins = std::unique_ptr<QHBoxLayout>(new QHBoxLayout())->contentsMargins();
        const int styleSpacing = std::unique_ptr<QHBoxLayout>(new QHBoxLayout())->spacing();
        std::unique_ptr<QLayout> layouts[] = {std::unique_ptr<QLayout>(WidgetHelpers::hBoxLayout(margin, spacing)),
                                              std::unique_ptr<QLayout>(WidgetHelpers::vBoxLayout(margin, spacing))};
        for (const auto &layout : layouts) {
            QCOMPARE(layout->contentsMargins(), margin >= 0 ? QMargins(margin, margin, margin, margin) : styleMargins);
            QCOMPARE(layout->spacing(), spacing >= 0 ? spacing : styleSpacing);
        }
        std::unique_ptr<QGridLayout> grid(WidgetHelpers::gridLayout(margin, spacing));
        // The grid's spacings are checked only when a spacing is given.
        if (spacing >= 0) {
            QCOMPARE(grid->horizontalSpacing(), spacing);
            QCOMPARE(grid->verticalSpacing(), spacing);
        }
    }

    void nameEdit_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("text");
        QTest::newRow("allowed characters") << "Pump-1_a.b 2" << "Pump-1_a.b 2";
        QTest::newRow("punctuation") << "[x](y){z}<>,=+~$*%&@#!" << "[x](y){z}<>,=+~$*%&@#!";
        QTest::newRow("slash dropped") << "a/b" << "ab";
        QTest::newRow("non-ASCII letter dropped") << QString::fromUtf8("N\xc3\xa4me") << "Nme";
    }

    void nameEdit()
    {
        QFETCH(QString, typed);
        QFETCH(QString, text);
        std::unique_ptr<QLineEdit> edit(WidgetHelpers::nameEdit());
        // Typed one character at a time, each one through the validator.
        for (const QChar c : typed)
            edit->insert(QString(c));
        // Each character goes through the validator on its own. A slash or a non-ASCII letter is
        // dropped, while the listed punctuation is kept.
        QCOMPARE(edit->text(), text);
        QString empty;
        int pos = 0;
        // An empty name is Intermediate, which does not count as acceptable.
        QCOMPARE(edit->validator()->validate(empty, pos), QValidator::Intermediate);
    }

    void builders()
    {
        // The arguments are value, minimum, maximum and tool tip. A value of 5 below the minimum
        // of 10 is raised to 10.
        std::unique_ptr<QSpinBox> spin(WidgetHelpers::spinBox(1000, 250, 2000, QString()));
        QCOMPARE(spin->value(), 1000);
        QCOMPARE(spin->minimum(), 250);
        QCOMPARE(spin->maximum(), 2000);
        std::unique_ptr<QSpinBox> clamped(WidgetHelpers::spinBox(5, 10, 20, QStringLiteral("tip")));
        QCOMPARE(clamped->value(), 10);
        QCOMPARE(clamped->toolTip(), QStringLiteral("tip"));

        QObject parent;
        // Given no icon and false as the last argument, the action has no icon, is disabled and
        // keeps the tool tip. It is owned by the parent passed in.
        QAction *plain = WidgetHelpers::action(QStringLiteral("Add"), QStringLiteral("Add device"), QString(), &parent, false);
        QVERIFY(plain->icon().isNull());
        QVERIFY(!plain->isEnabled());
        QCOMPARE(plain->toolTip(), QStringLiteral("Add device"));
        QCOMPARE(plain->parent(), &parent);
        // Called with fewer arguments, the action is enabled.
        QAction *missing = WidgetHelpers::action(QStringLiteral("X"), QStringLiteral(":/png/none.png"), &parent);
        QVERIFY(missing->isEnabled());

        // The label is fixed at 50 pixels wide and centred. An empty tip leaves no tool tip.
        std::unique_ptr<QLabel> quiet(WidgetHelpers::label(50, QString(), QStringLiteral("0")));
        QVERIFY(quiet->toolTip().isEmpty());
        QCOMPARE(quiet->minimumWidth(), 50);
        QCOMPARE(quiet->maximumWidth(), 50);
        QCOMPARE(quiet->alignment(), Qt::AlignCenter);
        std::unique_ptr<QLabel> tipped(WidgetHelpers::label(50, QStringLiteral("clients"), QString()));
        QCOMPARE(tipped->toolTip(), QStringLiteral("clients"));

        std::unique_ptr<QFrame> h(WidgetHelpers::hSeparator());
        std::unique_ptr<QFrame> v(WidgetHelpers::vSeparator());
        QCOMPARE(h->frameStyle(), int(QFrame::HLine | QFrame::Sunken));
        QCOMPARE(v->frameStyle(), int(QFrame::VLine | QFrame::Sunken));

        std::unique_ptr<QToolButton> button(WidgetHelpers::toolButton(QStringLiteral(":/png/none.png"), QStringLiteral("Edit")));
        QCOMPARE(button->toolTip(), QStringLiteral("Edit"));

        WidgetHelpers::setAccentColor(QColor(0, 36, 105));
        QCOMPARE(WidgetHelpers::accentColor(), QColor(0, 36, 105));

        PropertyWidget page(QStringLiteral("Main"));
        QCOMPARE(page.name, QStringLiteral("Main"));
        QVERIFY(page.isValid());
        QSignalSpy spy(&page, &PropertyWidget::validateContentChanged);
        // One text change emits exactly one validateContentChanged.
        page.validateTextWasChanged(QStringLiteral("x"));
        QCOMPARE(spy.count(), 1);
    }

    void dialogTitle()
    {
        AbstractDialog untitled(QStringLiteral("t1"), QString());
        QDialog plain;
        // An empty title leaves the title a plain QDialog gets.
        QCOMPARE(untitled.windowTitle(), plain.windowTitle());
        AbstractDialog titled(QStringLiteral("t2"), QStringLiteral("Title"));
        QCOMPARE(titled.windowTitle(), QStringLiteral("Title"));
    }

    // Restored at each show, saved once at destruction, whichever button closed it.
    void dialogGeometry()
    {
        AppSettings().remove(QStringLiteral("widgets"));
        const QRect wanted(120, 130, 333, 222);
        {
            AbstractDialog dialog(QStringLiteral("test-dialog"), QStringLiteral("T"));
            dialog.setGeometry(wanted);
            // The dialog closes through reject. Its geometry is still saved when it is destroyed
            // at the end of the scope.
            whenModal([](QWidget *modal) { static_cast<QDialog *>(modal)->reject(); });
            dialog.exec();
        }
        QVERIFY(AppSettings().contains(QStringLiteral("widgets/test-dialog/geometry")));
        AbstractDialog again(QStringLiteral("test-dialog"), QStringLiteral("T"));
        again.show();
        // The saved size comes back at the first show. A resize made while hidden is overridden
        // again at the next show.
        QTRY_COMPARE_WITH_TIMEOUT(again.size(), wanted.size(), 5000);
        again.hide();
        again.resize(200, 150);
        again.show();
        QTRY_COMPARE_WITH_TIMEOUT(again.size(), wanted.size(), 5000);
    }

    // A dialog opens at least as wide as the title bar needs to show its title whole (as the
    // window manager shows it, the program's name after it) in the program's font, with the
    // stated room for the manager's buttons; a narrower width the operator left is kept.
    void dialogWideAsTitle_data()
    {
        QTest::addColumn<bool>("russian");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("left");

        // Each expected title is the dialog's own title, a space, then the display name that main
        // sets.
        QTest::newRow("port dialog") << false << QString::fromUtf8("Serial port settings \u2014 Ostrivo 1.5.4 build 90") << 0;
        QTest::newRow("port dialog in Russian")
            << true << QString::fromUtf8("Настройки последовательного порта \u2014 Ostrivo 1.5.4 build 90") << 0;
        // A saved geometry 400 pixels wide must be kept as it is, with no widening for the title.
        QTest::newRow("narrower, as the operator left it") << true << QString() << 400;
    }

    void dialogWideAsTitle()
    {
        QFETCH(bool, russian);
        QFETCH(QString, title);
        QFETCH(int, left);
        AppSettings().remove(QStringLiteral("widgets/serial-port-settings"));
        if (left > 0) {
            QWidget operatorsPlace;
            operatorsPlace.setGeometry(100, 100, left, 150);
            AppSettings().setValue(QStringLiteral("widgets/serial-port-settings/geometry"), operatorsPlace.saveGeometry());
        }
        // The font an X desktop gives the program.
        const QFont font = QApplication::font();
        // Sans Serif at 9 points is set before the dialog is built, so its width is measured in
        // that font. The old font is restored at the end.
        QApplication::setFont(QFont(QStringLiteral("Sans Serif"), 9));
        QTranslator windows;
        QTranslator shared;
        if (russian) {
            QVERIFY(windows.load(QStringLiteral(":/ru_ru.qm")));
            QVERIFY(shared.load(QStringLiteral(":/server_ru.qm")));
            // The translators are installed only for the Russian rows, and they are removed before
            // the test ends.
            QCoreApplication::installTranslator(&windows);
            QCoreApplication::installTranslator(&shared);
        }
        {
            QWidget owner;
            owner.resize(460, 250);
            owner.show();
            // The owner is shown first, so the dialog opens with its owner on screen.
            PortSettinsDialog dialog(QStringLiteral("COM1"), &owner);
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            if (left > 0) {
                QCOMPARE(dialog.width(), left);
            } else {
                QVERIFY2(title.startsWith(dialog.windowTitle() + QLatin1Char(' ')), qPrintable(dialog.windowTitle()));
                // The title bar leaves the title the dialog's width less what its buttons, the
                // window menu's icon and the frame take: about 70 pixels of a dialog's under IceWM,
                // 100 here. The title, in the program's font, is not cut there.
                const int room = dialog.width() - 100;
                const QString shown = QFontMetrics(QApplication::font()).elidedText(title, Qt::ElideRight, room);
                QVERIFY2(shown == title, qPrintable(QStringLiteral("%1 in %2 pixels").arg(shown).arg(room)));
                QVERIFY(dialog.screen()->availableGeometry().contains(dialog.geometry()));
            }
        }
        QCoreApplication::removeTranslator(&shared);
        QCoreApplication::removeTranslator(&windows);
        QApplication::setFont(font);
    }

    // A dialog left against the screen's top edge comes back there; one left with its title above
    // the screen comes back 20 pixels below the top, as Qt puts it.
    void dialogAtTopEdge_data()
    {
        QTest::addColumn<int>("top");
        QTest::addColumn<int>("reopened");
        QTest::newRow("at the edge") << 5 << 5;
        QTest::newRow("above the screen") << -50 << 20;
    }

    void dialogAtTopEdge()
    {
        QFETCH(int, top);
        QFETCH(int, reopened);
        QWidget left;
        // The saved geometry is written straight into the store, as a dialog closed at this place
        // would have left it.
        left.setGeometry(120, top, 333, 222);
        AppSettings().setValue(QStringLiteral("widgets/test-dialog/geometry"), left.saveGeometry());
        AbstractDialog again(QStringLiteral("test-dialog"), QStringLiteral("T"));
        again.show();
        // At y 5 the dialog comes back at 5. At y -50 it comes back at 20, always at x 120.
        QTRY_COMPARE_WITH_TIMEOUT(again.geometry().topLeft(), QPoint(120, reopened), 5000);
    }
};

int main(int argc, char *argv[])
{
    TestEnvironment env;
    QApplication app(argc, argv);
    setProductNames();
    // The display name follows the dialog's own title in the window manager's title, and
    // dialogWideAsTitle builds its expected titles from it.
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Ostrivo 1.5.4 build 90"));
    TstUiHelpers test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_uihelpers.moc"
