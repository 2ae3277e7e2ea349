// The settings dialog and its pages: the Main page against the settings tree and the Run value,
// the Log page with its folder dialog, "Open log folder" and the writer restarted in a new folder,
// the Ports page and the port dialog with "COMn" files in a temporary serial folder, and the
// saves of Ok and Apply, refused ones reported to the operator.

#include "../testsupport.h"
#include "testcase.h"
#include "uitestsupport.h"

#include "app/application.h"
#include "core/portssettings.h"
#include "core/settings.h"
#include "log/applog.h"
#include "platform/registry.h"
#include "ui/logsettingswidget.h"
#include "ui/mainsettingsdialog.h"
#include "ui/portsettinsdialog.h"
#include "ui/portssettingswidget.h"
#include "ui/serialportcombobox.h"
#include "ui/serialportsettingswidget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QtTest>

namespace {

// Answers the message boxes that come up, one after the other, collecting their texts.
void answerBoxes(QStringList *texts, int count)
{
    // A count of zero or less arms nothing, so a test that expects no box leaves no handler
    // behind.
    if (count <= 0)
        return;
    // Each handler answers one modal and then arms the next one, so the boxes are answered in the
    // order they appear. A modal that is not a message box is closed and leaves an empty text, so
    // it still uses up one of the count.
    whenModal([texts, count](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        texts->append(box ? box->text() : QString());
        if (box)
            box->button(QMessageBox::Ok)->click();
        else
            modal->close();
        answerBoxes(texts, count - 1);
    });
}

// Looks for a value named after the application under the key path that the Main settings give for
// autostart.
bool runValueExists()
{
    return platform::openRegistryKey(sets::Main::runKeyPath())->contains(QCoreApplication::applicationName());
}

// Receives the file URLs that QDesktopServices would open. It is registered with setUrlHandler by
// the slot name "open", so a click records the URL and opens nothing.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

} // namespace

class TstSettingsDialog : public TestCase
{
    Q_OBJECT

public:
    // The environment must outlive the test object; its paths give the config and "serial" folders
    // used below.
    explicit TstSettingsDialog(TestEnvironment *environment) : env(environment) {}

private:
    TestEnvironment *env;

    // An empty file named like a port in the "serial" folder makes that port count as present for
    // the choosers and the Ports page.
    void addPort(const QString &name)
    {
        QFile file(env->path(QStringLiteral("serial/") + name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    // Writes the same base values before and after each test, so a test that reads stored settings
    // never sees another test's values. A failed save fails the current test at once.
    static void resetSettings()
    {
        sets::mainSettings.setAutostart(false);
        sets::mainSettings.setDaemon(false);
        sets::mainSettings.setUseBandwidthTag(false);
        sets::mainSettings.setBranchStepSymbol('/');
        sets::mainSettings.setRefreshRateMin(100);
        sets::Log &log = sets::mainSettings.log;
        log.setEnable(false);
        log.setSizeLimit(1000000);
        log.setDirPath(QString());
        QVERIFY(sets::mainSettings.save());
    }

private slots:
    void init()
    {
        TestCase::init();
        // Points the settings at the environment's config folder first, so that the reset below is
        // saved there and not in the folder another test switched to.
        platform::setConfigFolder(env->path(QStringLiteral("config")));
        resetSettings();
    }

    void cleanup()
    {
        // Logging is switched off first, so the writer is not left running in a folder from the
        // test that just finished.
        appLog.setEnabled(false);
        platform::setConfigFolder(env->path(QStringLiteral("config")));
        resetSettings();
        // Every port file is removed, so the next test starts with no port present.
        for (const QString &port : QDir(env->path(QStringLiteral("serial"))).entryList(QDir::Files))
            QFile::remove(env->path(QStringLiteral("serial/") + port));
        // These are the ports whose settings the tests store; each one is put back to default
        // settings.
        for (const char *port : {"COM2", "COM5", "COM7"})
            sets::portsSettings.setPortSettings(QLatin1String(port), SerialPortSettings());
        // refusedSavesReported makes a folder at the port table's path, so a folder is removed
        // recursively as well as a plain file.
        QDir(sets::PortsSettings::filePath()).removeRecursively();
        QFile::remove(sets::PortsSettings::filePath());
        TestCase::cleanup();
    }

    void mainPage()
    {
        MainSettingsDialog dialog;
        MainSettingsWidget *page = dialog.mainPage;
        // The reset stored 100. One step up gives 200, so the step is 100, and 5 is raised to 10,
        // the box's lowest value.
        QCOMPARE(page->refreshRateBox->value(), 100);
        page->refreshRateBox->stepUp();
        QCOMPARE(page->refreshRateBox->value(), 200);
        page->refreshRateBox->setValue(5);
        QCOMPARE(page->refreshRateBox->value(), 10);
        page->daemonBox->click();
        page->bandwidthBox->click();
        page->branchStepBox->setCurrentText(QStringLiteral("."));
        dialog.buttons->button(QDialogButtonBox::Apply)->click();
        // Apply must leave the dialog open, or at least not finished with Accepted.
        QVERIFY(dialog.isVisible() || dialog.result() == 0);

        // Cancel after Apply: the applied values stay stored.
        page->daemonBox->click();
        dialog.buttons->button(QDialogButtonBox::Cancel)->click();
        // A fresh Main object is loaded from the store, so these checks read what Apply saved and
        // not the live settings.
        sets::Main stored;
        stored.load();
        QCOMPARE(stored.daemon, true);
        QCOMPARE(stored.useBandwidthTag, true);
        // 46 is the character code of the "." chosen above.
        QCOMPARE(int(stored.branchStepSymbol), 46);
        QCOMPARE(stored.refreshRateMin, 10u);

        // A new dialog fills its pages from the stored values, so it shows the applied state and
        // not the Cancel that came after it.
        MainSettingsDialog again;
        QVERIFY(again.mainPage->daemonBox->isChecked());
        QCOMPARE(again.mainPage->branchStepBox->currentText(), QStringLiteral("."));
    }

    void autostart()
    {
        MainSettingsDialog dialog;
        dialog.mainPage->autostartBox->click();
        dialog.buttons->button(QDialogButtonBox::Apply)->click();
        // Checking the box and applying writes the run value; unchecking it and applying again
        // removes it.
        QVERIFY(runValueExists());
        dialog.mainPage->autostartBox->click();
        dialog.buttons->button(QDialogButtonBox::Apply)->click();
        QVERIFY(!runValueExists());
    }

    // Ok without a change still writes the port table.
    void okSavesPortTable()
    {
        sets::portsSettings.setPortSettings(QStringLiteral("COM2"), SerialPortSettings(9600, 2, 1, 8));
        MainSettingsDialog dialog;
        dialog.buttons->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // cleanup removed the table file, so its presence here shows that Ok wrote it although
        // nothing was edited.
        QVERIFY(QFile::exists(sets::PortsSettings::filePath()));
    }

    // A port table that could not be read at start is the operator's only copy: Apply, which
    // saves the (empty) table, neither removes nor replaces it.
    void damagedPortTableSurvivesApply()
    {
        const QString path = sets::PortsSettings::filePath();
        const QByteArray damaged("[{\"name\": \"COM3\", \"baudrate\": 9600}]"); // not scrambled
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(damaged);
        }
        QStringList problems;
        // This plain text fails to load and gives exactly one problem, which is the text checked
        // at the end.
        QVERIFY(!sets::portsSettings.load(&problems));
        QCOMPARE(problems.size(), 1);
        MainSettingsDialog dialog;
        dialog.buttons->button(QDialogButtonBox::Apply)->click();
        // After Apply the table's own path is empty, and exactly one file matching
        // "sps.bin.damaged-*" sits next to it. The first problem ends with that copy's path, and
        // the copy holds the written bytes unchanged.
        QVERIFY(!QFile::exists(path));
        const QDir folder = QFileInfo(path).absoluteDir();
        const QStringList copies = folder.entryList({QStringLiteral("sps.bin.damaged-*")}, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QVERIFY2(problems.first().endsWith(folder.filePath(copies.first())), qPrintable(problems.first()));
        QFile copy(folder.filePath(copies.first()));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), damaged);
        // The copy is removed here, because cleanup deletes only the table's own path.
        copy.remove();
    }

    // A refused autostart change is shown unchecked; every failed save reaches the operator.
    void refusedSavesReported()
    {
        // An ordinary file named "blocker" means nothing can be made below it, so every save under
        // "blocker/config" fails.
        QFile blocker(env->path(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // A folder at the port table's path cannot be read as a table, so the port save fails as
        // well.
        QVERIFY(QDir().mkpath(sets::PortsSettings::filePath()));
        MainSettingsDialog dialog;
        // The folder is switched only after the dialog is built, so the dialog loads its values
        // from the good folder and only its saves fail.
        platform::setConfigFolder(env->path(QStringLiteral("blocker/config")));
        dialog.mainPage->autostartBox->click();
        dialog.mainPage->daemonBox->click();
        QStringList texts;
        // A single box is expected: the autostart, settings and port table failures all reach the
        // operator together in one text, which the three contains checks below look for.
        answerBoxes(&texts, 1);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^The autostart value could not be written")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Settings \"settings\" could not be written")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("sps.bin could not be read")));
        dialog.buttons->button(QDialogButtonBox::Apply)->click();
        // Up to 15 seconds for the box to be answered.
        QTRY_COMPARE_WITH_TIMEOUT(texts.size(), 1, 15000);
        QVERIFY(!dialog.mainPage->autostartBox->isChecked());
        QVERIFY(texts.at(0).contains(QStringLiteral("system startup")));
        QVERIFY(texts.at(0).contains(QStringLiteral("settings could not be saved")));
        QVERIFY(texts.at(0).contains(sets::PortsSettings::filePath() + QStringLiteral(" could not be read")));
        QFile::remove(env->path(QStringLiteral("blocker")));
    }

    // Logging switched on in a folder that is not there: the folder is not made, and Apply tells
    // the operator that nothing is logged.
    void missingLogFolderReportedOnApply()
    {
        const QString missing = env->path(QStringLiteral("gone/log"));
        sets::mainSettings.log.setDirPath(missing);
        MainSettingsDialog dialog;
        dialog.logPage->enableBox->click();
        QStringList texts;
        answerBoxes(&texts, 1);
        // The writer's file in a log folder is "current.log". The same path appears in the warning
        // and in the operator's text.
        const QString file = QDir(missing).filePath(QStringLiteral("current.log"));
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("***ERROR*** Log file %1 cannot be opened; logging is off").arg(file)));
        dialog.buttons->button(QDialogButtonBox::Apply)->click();
        QTRY_COMPARE_WITH_TIMEOUT(texts.size(), 1, 15000);
        QCOMPARE(texts.at(0), QStringLiteral("The log file %1 could not be opened; logging is off.").arg(file));
        // Neither the missing folder nor its parent is created, while the enable switch stays
        // stored as on.
        QVERIFY(!QFileInfo::exists(env->path(QStringLiteral("gone"))));
        QVERIFY(sets::mainSettings.log.enable);
    }

    void logPageShows()
    {
        // A limit of 1500 bytes shows as "1", the whole number of units of 1000 bytes.
        sets::mainSettings.log.setSizeLimit(1500);
        LogSettingsWidget page;
        QCOMPARE(page.sizeEdit->text(), QStringLiteral("1"));
        QCOMPARE(page.folderEdit->text(), Log::directoryPath());
        // The folder field shows the log directory, which exists by this point, while chosenFolder
        // stays empty until the folder dialog is answered.
        QVERIFY(QDir(Log::directoryPath()).exists());
        QVERIFY(page.chosenFolder.isEmpty());
        // Logging off greys everything but the folder button.
        QVERIFY(!page.enableBox->isChecked());
        for (QWidget *widget : std::initializer_list<QWidget *>{page.sizeLabel, page.sizeEdit, page.serverGroup,
                                                                page.deviceGroup, page.modbusGroup, page.openFolderButton,
                                                                page.folderEdit})
            QVERIFY(!widget->isEnabled());
        QVERIFY(page.folderButton->isEnabled());
        page.enableBox->click();
        QVERIFY(page.sizeEdit->isEnabled() && page.serverGroup->isEnabled());

        // Ok without a change keeps every switch and an empty folder.
        page.enableBox->click();
        // apply() is called on the page alone, with no dialog around it.
        page.apply();
        // These values come from the reset and the settings' own defaults: server run and stop on,
        // device connect off, Modbus on.
        QVERIFY(sets::mainSettings.log.dirPath.isEmpty());
        QCOMPARE(sets::mainSettings.log.server.runStopEnable, true);
        QCOMPARE(sets::mainSettings.log.device.connectEnable, false);
        QCOMPARE(sets::mainSettings.log.modbus.enable, true);
    }

    void logSize_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("limit");

        // The text counts units of 1000 bytes, so "250" stores 250000.
        QTest::newRow("250 kB") << "250" << qint64(250000);
        // No silent 1000-byte files: an empty or zero size keeps the stored limit.
        QTest::newRow("empty keeps") << "" << qint64(777000);
        QTest::newRow("zero keeps") << "0" << qint64(777000);
        // Too small a size is raised to minSizeKb units, and too large a size is held at maxSizeKb
        // units. This includes text that does not fit in 64 bits.
        QTest::newRow("tiny is raised") << "3" << LogSettingsWidget::minSizeKb * 1000;
        QTest::newRow("huge is held, not overflowed") << "99999999999999999" << LogSettingsWidget::maxSizeKb * 1000;
        QTest::newRow("beyond 64 bits is held") << "999999999999999999999999" << LogSettingsWidget::maxSizeKb * 1000;
    }

    void logSize()
    {
        QFETCH(QString, text);
        QFETCH(qint64, limit);
        sets::mainSettings.log.setSizeLimit(777000);
        LogSettingsWidget page;
        page.sizeEdit->setText(text);
        // After apply the field is rewritten from the stored limit; for the empty row, 777000
        // shows as "777".
        page.apply();
        QCOMPARE(sets::mainSettings.log.sizeLimit, limit);
        QCOMPARE(page.sizeEdit->text(), QString::number(limit / 1000));
    }

    // The folder dialog answered; the folder is kept even while logging is off.
    void folderChosenWhileOff()
    {
        const QString folder = env->path(QStringLiteral("chosen-log"));
        QVERIFY(QDir().mkpath(folder));
        LogSettingsWidget page;
        // The handler sets both the directory and the selected file to the folder, then invokes
        // accept as a slot, as an operator's Choose would. Any other modal is closed, which leaves
        // the page unchanged.
        whenModal([folder](QWidget *modal) {
            auto *dialog = qobject_cast<QFileDialog *>(modal);
            if (!dialog) {
                modal->close();
                return;
            }
            dialog->setDirectory(folder);
            dialog->selectFile(folder);
            QMetaObject::invokeMethod(dialog, "accept");
        });
        page.folderButton->click();
        QCOMPARE(page.chosenFolder, folder);
        // The choice shows in the field at once and is stored by apply, while logging stays off.
        QCOMPARE(page.folderEdit->text(), folder);
        page.apply();
        QCOMPARE(sets::mainSettings.log.dirPath, folder);
        QCOMPARE(sets::mainSettings.log.enable, false);

        // A cancelled dialog changes nothing.
        whenModal([](QWidget *modal) { modal->close(); });
        page.folderButton->click();
        QCOMPARE(page.chosenFolder, folder);
    }

    void openLogFolder()
    {
        UrlCatcher catcher;
        // The handler must be registered before the click and removed right after it, so no other
        // test's file URLs reach this catcher.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        LogSettingsWidget page;
        // Logging is switched on first, because while it is off the open-folder button is greyed.
        page.enableBox->click();
        QTest::mouseClick(page.openFolderButton, Qt::LeftButton);
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(Log::directoryPath())});
    }

    void writerRestartsInNewFolder()
    {
        const QString oldFolder = env->path(QStringLiteral("log-old"));
        const QString newFolder = env->path(QStringLiteral("log-new"));
        QVERIFY(QDir().mkpath(oldFolder) && QDir().mkpath(newFolder));
        sets::mainSettings.log.setDirPath(oldFolder);
        sets::mainSettings.log.setEnable(true);
        // Starts the writer in the old folder; the wait gives it up to 5 seconds to begin writing.
        Application::applyLogSettings();
        QTRY_VERIFY_WITH_TIMEOUT(appLog.isWriting(), 5000);

        MainSettingsDialog dialog;
        QVERIFY(dialog.logPage->enableBox->isChecked());
        // The folder is set as if the folder dialog had returned it, without opening that dialog.
        dialog.logPage->chosenFolder = newFolder;
        dialog.buttons->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(sets::mainSettings.log.dirPath, newFolder);
        // After Ok the writer is running again, this time in the new folder. A line written then
        // is found in the new folder's "current.log", read after the writer is switched off.
        QVERIFY(appLog.isWriting());
        appLog.addLine(QStringLiteral("after the move"));
        appLog.setEnabled(false);
        QFile file(QDir(newFolder).filePath(QStringLiteral("current.log")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("after the move"));
        sets::Main stored;
        stored.load();
        QCOMPARE(stored.log.dirPath, newFolder);
    }

    void chooserLists()
    {
        SerialPortComboBox box;
        // No port: the separator, then COM1 to COM99 greyed.
        QCOMPARE(box.combo->count(), 100);
        QVERIFY(box.currentPortName(0).isEmpty());
        QCOMPARE(box.currentPortName(1), QStringLiteral("COM1"));
        QCOMPARE(box.combo->itemText(1), QStringLiteral("COM1 "));
        QCOMPARE(box.currentPortName(99), QStringLiteral("COM99"));
        // Where nothing is present, the tool tip says which folder was looked in.
        QVERIFY2(box.combo->toolTip().contains(env->path(QStringLiteral("serial"))), qPrintable(box.combo->toolTip()));

        addPort(QStringLiteral("COM120"));
        addPort(QStringLiteral("COM3"));
        QSignalSpy named(&box, QOverload<const QString &>::of(&SerialPortComboBox::currentPortNameChanged));
        box.refreshButton->click();
        // With COM3 and COM120 present there are 2 present items, 1 separator and the 98 absent
        // names from COM1 to COM99 without COM3. COM120 lies above 99 and so is listed only as a
        // present port.
        QCOMPARE(box.combo->count(), 2 + 1 + 98);
        QCOMPARE(box.currentPortName(0), QStringLiteral("COM3"));
        QCOMPARE(box.currentPortName(1), QStringLiteral("COM120"));
        QCOMPARE(box.combo->itemText(1), QStringLiteral("COM120"));
        QCOMPARE(box.currentPortName(), QStringLiteral("COM3"));
        // The refresh selects the first present port and reports its name through the signal.
        QCOMPARE(named.last().at(0).toString(), QStringLiteral("COM3"));

        // Unplugged, the port stays selected as an absent one.
        QFile::remove(env->path(QStringLiteral("serial/COM3")));
        box.updatePorts();
        QCOMPARE(box.currentPortName(), QStringLiteral("COM3"));
        // The absent port that is still selected is drawn in the palette's disabled text colour.
        QCOMPARE(box.combo->itemData(box.combo->currentIndex(), Qt::ForegroundRole).value<QColor>(),
                 QApplication::palette().color(QPalette::Disabled, QPalette::Text));
        box.setCurrentPortName(QStringLiteral("COM120"));
        QFile::remove(env->path(QStringLiteral("serial/COM120")));
        box.updatePorts();
        // Once COM120, which appears only while present, is removed, the selection falls back to
        // index 0.
        QCOMPARE(box.combo->currentIndex(), 0);
    }

    void portsPageRows()
    {
        PortsSettingsWidget page;
        QCOMPARE(page.list->count(), 100);
        // Row 0 is the separator and cannot be selected, so the first port row, row 1, starts as
        // current. With no port present the editor's data bits box is greyed and its port chooser
        // is hidden.
        QCOMPARE(page.list->item(0)->flags(), Qt::NoItemFlags);
        QCOMPARE(page.list->currentRow(), 1);
        QCOMPARE(page.portNameAt(1), QStringLiteral("COM1"));
        QCOMPARE(page.list->item(1)->text(), QStringLiteral("COM1  "));
        QVERIFY2(page.list->toolTip().contains(env->path(QStringLiteral("serial"))), qPrintable(page.list->toolTip()));
        QVERIFY(!page.editor->dataBitsBox->isEnabled());
        QVERIFY(page.editor->portBox->isHidden());

        // A port edited back to its stored values leaves nothing pending.
        page.editor->baudRateBox->setCurrentText(QStringLiteral("9600"));
        page.editor->baudRateBox->setCurrentText(QStringLiteral("115200"));
        page.list->setCurrentRow(2);
        QVERIFY(page.pendingSettings.isEmpty());
    }

    // Edits follow their port across a refresh that moves the rows.
    void pendingFollowsPort()
    {
        addPort(QStringLiteral("COM5"));
        PortsSettingsWidget page;
        // With only COM5 present the rows are COM5, the separator, then COM1, COM2, COM3, COM4,
        // COM6, COM7. This puts COM7 in row 7.
        QCOMPARE(page.portNameAt(0), QStringLiteral("COM5"));
        page.list->setCurrentRow(0);
        page.editor->baudRateBox->setCurrentText(QStringLiteral("9600"));
        page.list->setCurrentRow(7);
        QCOMPARE(page.portNameAt(7), QStringLiteral("COM7"));
        addPort(QStringLiteral("COM2"));
        // After COM2 is added the refresh moves the rows. COM2 becomes row 0, the current row
        // still names COM7, and COM5's pending baud rate stays with COM5.
        page.refreshButton->click();
        QCOMPARE(page.portNameAt(0), QStringLiteral("COM2"));
        QCOMPARE(page.portNameAt(page.list->currentRow()), QStringLiteral("COM7"));
        page.apply();
        QCOMPARE(sets::portsSettings.portSettings(QStringLiteral("COM5")).baudRate, 9600);
        // COM2 was never edited, so it is stored with 115200, the same baud rate portsPageRows
        // treats as stored.
        QCOMPARE(sets::portsSettings.portSettings(QStringLiteral("COM2")).baudRate, 115200);
        QVERIFY(page.pendingSettings.isEmpty());
    }

    // Values outside the lists that the operator did not change are kept.
    void unlistedValuesKept()
    {
        // In the constructor the second value is the parity. The edit below changes only that
        // value, from 1 to 2.
        const SerialPortSettings odd(250000, 1, 4, 9);
        sets::portsSettings.setPortSettings(QStringLiteral("COM2"), odd);
        addPort(QStringLiteral("COM2"));
        {
            PortsSettingsWidget page;
            QCOMPARE(page.portNameAt(page.list->currentRow()), QStringLiteral("COM2"));
            // A baud rate not in the box's list shows no item, and the index is -1.
            QCOMPARE(page.editor->baudRateBox->currentIndex(), -1);
            // Moving off the row and applying without an edit keeps every odd value.
            page.list->setCurrentRow(5);
            page.apply();
            QVERIFY(sets::portsSettings.portSettings(QStringLiteral("COM2")) == odd);
        }
        PortSettinsDialog dialog(QStringLiteral("COM2"));
        // The port dialog changes only the parity. The other three odd values are stored again as
        // they were.
        dialog.editor->parityBox->setCurrentText(QStringLiteral("Even"));
        dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        QVERIFY(sets::portsSettings.portSettings(QStringLiteral("COM2")) == SerialPortSettings(250000, 2, 4, 9));
    }

    void defaultThenRowChange()
    {
        sets::portsSettings.setPortSettings(QStringLiteral("COM5"), SerialPortSettings(9600, 2, 1, 8));
        PortsSettingsWidget page;
        // With no port present, row 5 is COM5, counting from the separator in row 0.
        page.list->setCurrentRow(5);
        QCOMPARE(page.portNameAt(5), QStringLiteral("COM5"));
        QCOMPARE(page.editor->settings().baudRate, 9600);
        page.defaultButton->click();
        // A Default press counts as an edit; it is held for COM5 once the row changes, and apply
        // then stores the default settings.
        page.list->setCurrentRow(6);
        QVERIFY(page.pendingSettings.contains(QStringLiteral("COM5")));
        page.apply();
        QVERIFY(sets::portsSettings.portSettings(QStringLiteral("COM5")).isDefault());
    }

    void portDialog_data()
    {
        QTest::addColumn<QString>("parity");
        QTest::addColumn<int>("stored");

        // Each parity text is stored as the number given beside it.
        QTest::newRow("Mark") << "Mark" << 5;
        QTest::newRow("Space") << "Space" << 4;
        QTest::newRow("Odd") << "Odd" << 3;
    }

    void portDialog()
    {
        QFETCH(QString, parity);
        QFETCH(int, stored);
        // An absent port: the port row is empty and greyed; Ok stores under the name given.
        PortSettinsDialog dialog(QStringLiteral("COM7"));
        // COM7 is absent, so the port row shows no item and is greyed, while the other fields can
        // still be edited.
        QCOMPARE(dialog.editor->portBox->currentIndex(), -1);
        QVERIFY(!dialog.editor->portBox->isEnabled());
        QVERIFY(dialog.editor->dataBitsBox->isEnabled());
        dialog.editor->parityBox->setCurrentText(parity);
        dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(sets::portsSettings.portSettings(QStringLiteral("COM7")).parity, stored);
    }
};

int main(int argc, char *argv[])
{
    // The environment is made before the application and the first load, so the settings read here
    // come from its folders.
    TestEnvironment env;
    QApplication app(argc, argv);
    setProductNames();
    // Settings are loaded once here, before any test runs; init then puts them back to the base
    // values before each test.
    sets::mainSettings.load();
    TstSettingsDialog test(&env);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settingsdialog.moc"
