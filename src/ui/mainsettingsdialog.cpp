/*
 * Holds the Main page and the dialog that shows the Main, Ports and Log pages as tabs. Each page
 * fills its widgets from the settings when it is made and writes them back in apply. Ok reaches
 * MainSettingsDialog::apply through accept and the accepted signal; Apply calls it directly and
 * leaves the dialog open; Cancel only rejects. apply runs the pages, saves both stores and gathers
 * every failure into one warning.
 */
#include "ui/mainsettingsdialog.h"

#include "core/portssettings.h"
#include "core/settings.h"
#include "log/applog.h"
#include "ui/logsettingswidget.h"
#include "ui/messagehelpers.h"
#include "ui/portssettingswidget.h"
#include "ui/widgethelpers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <limits>

MainSettingsWidget::MainSettingsWidget(QWidget *parent) : PropertyWidget(tr("Main"), parent)
{
    autostartBox = new QCheckBox(tr("Run on system startup"));
    daemonBox = new QCheckBox(tr("Run as 'daemon'"));
    bandwidthBox = new QCheckBox(tr("Add tag 'bandwidth'"));
    branchStepBox = new QComboBox;
    branchStepBox->addItem(QStringLiteral("/"));
    branchStepBox->addItem(QStringLiteral("."));
    refreshRateBox = WidgetHelpers::spinBox(1000, 10, std::numeric_limits<int>::max(), QString());
    refreshRateBox->setSuffix(tr("ms"));
    refreshRateBox->setSingleStep(100);

    auto *layout = new QGridLayout;
    layout->addWidget(autostartBox, 0, 0, 1, 2);
    layout->addWidget(daemonBox, 1, 0, 1, 2);
    layout->addWidget(bandwidthBox, 2, 0, 1, 2);
    layout->addWidget(new QLabel(tr("Branch step symbol")), 3, 0);
    layout->addWidget(branchStepBox, 3, 1);
    layout->addWidget(WidgetHelpers::hSeparator(), 4, 0, 1, 2);
    layout->addWidget(new QLabel(tr("Minimum refresh rate tags")), 5, 0);
    layout->addWidget(refreshRateBox, 5, 1);
    layout->setRowStretch(6, 1);
    setLayout(layout);
    get();
}

void MainSettingsWidget::get()
{
    const sets::Main &main = sets::mainSettings;
    autostartBox->setChecked(main.autostart);
    daemonBox->setChecked(main.daemon);
    bandwidthBox->setChecked(main.useBandwidthTag);
    // The stored symbol is matched as text; one that is neither "/" nor "." leaves the combo at
    // its current item, which is the first one when this is called from the constructor.
    const int index = branchStepBox->findText(QString(QLatin1Char(main.branchStepSymbol)));
    if (index >= 0)
        branchStepBox->setCurrentIndex(index);
    // The stored rate is unsigned and the spin box holds an int, so a value above INT_MAX shows as
    // INT_MAX instead of wrapping to a negative number.
    refreshRateBox->setValue(int(std::min<unsigned int>(main.refreshRateMin, unsigned(std::numeric_limits<int>::max()))));
}

void MainSettingsWidget::apply() const
{
    sets::Main &main = sets::mainSettings;
    main.setDaemon(daemonBox->isChecked());
    main.setUseBandwidthTag(bandwidthBox->isChecked());
    const QString symbol = branchStepBox->currentText();
    // The combo offers only "/" and ".", so the first character fits a char; the '\0' branch
    // covers an empty or wider text.
    main.setBranchStepSymbol(!symbol.isEmpty() && symbol.at(0).unicode() < 256 ? char(symbol.at(0).unicode()) : '\0');
    // apply is const, hence the mutable flag. A refused change puts the box back to the stored
    // value, so the page does not show a state the store did not take.
    autostartRefused = !main.setAutostart(autostartBox->isChecked());
    if (autostartRefused)
        autostartBox->setChecked(main.autostart);
    main.setRefreshRateMin(unsigned(refreshRateBox->value()));
}

MainSettingsDialog::MainSettingsDialog(QWidget *parent)
    : AbstractDialog(QStringLiteral("main-settings"), tr("Main Settings"), parent)
{
    mainPage = new MainSettingsWidget;
    portsPage = new PortsSettingsWidget;
    logPage = new LogSettingsWidget;
    auto *tabs = new QTabWidget;
    for (PropertyWidget *page : std::initializer_list<PropertyWidget *>{mainPage, portsPage, logPage})
        tabs->addTab(page, page->name);
    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply);
    QHBoxLayout *buttonRow = WidgetHelpers::hBoxLayout(10, -1);
    buttonRow->addWidget(buttons);
    QVBoxLayout *layout = WidgetHelpers::vBoxLayout(0, -1);
    layout->addWidget(tabs);
    layout->addLayout(buttonRow);
    setLayout(layout);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, this, &MainSettingsDialog::apply);
    connect(this, &QDialog::accepted, this, &MainSettingsDialog::apply);
}

void MainSettingsDialog::apply()
{
    // The pages write into the stores first so that the saves below include their values; the log
    // page's result is kept for the report.
    mainPage->apply();
    portsPage->apply();
    const bool logging = logPage->apply();
    QStringList failures;
    if (mainPage->autostartRefused)
        failures << tr("The program could not be set to run on system startup.");
    // The log folder is not made for the operator: a missing or refused one leaves logging off.
    if (!logging)
        failures << tr("The log file %1 could not be opened; logging is off.").arg(appLog.failedFile());
    // Each save runs even when the one before it failed, so one failure does not hide another.
    if (!sets::mainSettings.save())
        failures << tr("The settings could not be saved.");
    if (!sets::portsSettings.save(true))
        failures << tr("The serial port settings could not be saved to %1.").arg(sets::PortsSettings::filePath())
                        + QLatin1Char('\n') + sets::portsSettings.saveError();
    if (!failures.isEmpty())
        MessageHelpers::warning(failures.join(QLatin1Char('\n')));
}
