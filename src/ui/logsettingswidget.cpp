/*
 * Builds the Log settings page and moves its values between the widgets and
 * sets::mainSettings.log. The constructor lays out the rows and the three category groups, wires
 * the buttons and the enable box, then calls get to fill the widgets from the store. While logging
 * is off, get and the enable toggle grey out the widgets that depend on it. apply writes the
 * widgets back, restarting a running log writer around a folder change, and returns the result of
 * Application::applyLogSettings.
 */
#include "ui/logsettingswidget.h"

#include "app/application.h"
#include "core/settings.h"
#include "log/applog.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The group box owns the layout, and with it each check box, so the caller gets back one widget.
QGroupBox *checkGroup(const QString &title, const QList<QCheckBox *> &boxes)
{
    auto *box = new QGroupBox(title);
    auto *layout = new QVBoxLayout;
    for (QCheckBox *check : boxes)
        layout->addWidget(check);
    box->setLayout(layout);
    return box;
}

} // namespace

LogSettingsWidget::LogSettingsWidget(QWidget *parent) : PropertyWidget(tr("Log"), parent)
{
    enableBox = new QCheckBox(tr("Enable"));
    folderEdit = new QLineEdit;
    folderEdit->setReadOnly(true);
    folderButton = new QToolButton;
    folderButton->setText(QStringLiteral("..."));
    sizeLabel = new QLabel(tr("File size, kB"));
    sizeEdit = new QLineEdit;
    // Only digits pass, so the text can be empty or a number too long for qint64, but never a sign
    // or a letter; apply handles both cases.
    sizeEdit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{1,}")), sizeEdit));
    runStopBox = new QCheckBox(tr("Run/Stop"));
    subscribeBox = new QCheckBox(tr("Subscribe tags"));
    updateRateBox = new QCheckBox(tr("Change update rate for tags"));
    serverDataBox = new QCheckBox(tr("Data manipulation"));
    connectBox = new QCheckBox(tr("Connect/Disconnect"));
    errorBox = new QCheckBox(tr("Errors"));
    deviceDataBox = new QCheckBox(tr("Data manipulation"));
    modbusBox = new QCheckBox(tr("Enable"));
    openFolderButton = new QPushButton(tr("Open log folder"));

    auto *layout = new QVBoxLayout;
    auto *enableRow = new QHBoxLayout;
    enableRow->addWidget(enableBox);
    enableRow->addStretch(1);
    enableRow->addWidget(openFolderButton);
    layout->addLayout(enableRow);
    auto *folderRow = new QHBoxLayout;
    folderRow->addWidget(folderEdit);
    folderRow->addWidget(folderButton);
    layout->addLayout(folderRow);
    auto *sizeRow = new QHBoxLayout;
    sizeRow->addWidget(sizeLabel);
    sizeRow->addWidget(sizeEdit);
    sizeRow->addStretch(1);
    layout->addLayout(sizeRow);
    serverGroup = checkGroup(tr("Server"), {runStopBox, subscribeBox, updateRateBox, serverDataBox});
    deviceGroup = checkGroup(tr("Device"), {connectBox, errorBox, deviceDataBox});
    modbusGroup = checkGroup(tr("Modbus"), {modbusBox});
    layout->addWidget(serverGroup);
    layout->addWidget(deviceGroup);
    layout->addWidget(modbusGroup);
    layout->addStretch(1);
    setLayout(layout);

    connect(enableBox, &QCheckBox::toggled, this, &LogSettingsWidget::setDependentEnabled);
    // Opens the folder Log::directoryPath reports at the moment of the click, not the text in the
    // folder edit.
    connect(openFolderButton, &QPushButton::released, this,
            [] { QDesktopServices::openUrl(QUrl::fromLocalFile(Log::directoryPath())); });
    connect(folderButton, &QToolButton::clicked, this, &LogSettingsWidget::onSelectLogDirectory);
    get();
}

void LogSettingsWidget::setDependentEnabled(bool on)
{
    // The folder button is not in this list, so a folder can still be chosen while logging is off.
    for (QWidget *widget : std::initializer_list<QWidget *>{sizeLabel, sizeEdit, serverGroup, deviceGroup, modbusGroup,
                                                            openFolderButton, folderEdit})
        widget->setEnabled(on);
}

void LogSettingsWidget::get()
{
    const sets::Log &log = sets::mainSettings.log;
    enableBox->setChecked(log.enable);
    // The limit is stored in bytes and shown in kB: 50000 bytes shows as 50, and a remainder below
    // 1000 is dropped.
    sizeEdit->setText(QString::number(log.sizeLimit / 1000));
    runStopBox->setChecked(log.server.runStopEnable);
    subscribeBox->setChecked(log.server.subscribeEnable);
    updateRateBox->setChecked(log.server.updateRateEnable);
    serverDataBox->setChecked(log.server.dataChangeEnable);
    connectBox->setChecked(log.device.connectEnable);
    errorBox->setChecked(log.device.errorEnable);
    deviceDataBox->setChecked(log.device.dataChangeEnable);
    modbusBox->setChecked(log.modbus.enable);
    // chosenFolder is set only from a stored folder; with none stored the edit shows the default,
    // but apply does not write that default into the settings.
    if (!log.dirPath.isEmpty()) {
        chosenFolder = log.dirPath;
        folderEdit->setText(log.dirPath);
    } else {
        folderEdit->setText(Log::directoryPath());
    }
    // toggled fires only on a change of state, so without this call an enable box that stays
    // unchecked would leave the dependent widgets enabled.
    setDependentEnabled(enableBox->isChecked());
}

void LogSettingsWidget::onSelectLogDirectory()
{
    const QString folder = QFileDialog::getExistingDirectory(this, tr("Select dirrectory for log"), folderEdit->text(),
                                                             QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    if (folder.isEmpty())
        return;
    chosenFolder = folder;
    folderEdit->setText(folder);
}

bool LogSettingsWidget::apply() const
{
    sets::Log &log = sets::mainSettings.log;
    // The folder is kept whether or not logging is on now, so switching it on later writes
    // where the operator chose. The writer reads the folder without a lock: it changes only
    // while no writer runs.
    if (!chosenFolder.isEmpty()) {
        // The writer is stopped only when it runs and no stop is pending. It is restarted only if
        // the enable box is checked; a writer that was off stays off.
        const bool restart = appLog.isRunning() && !appLog.stopRequested;
        if (restart)
            appLog.setEnabled(false);
        log.setDirPath(chosenFolder);
        if (restart && enableBox->isChecked())
            appLog.setEnabled(true);
    }
    log.setEnable(enableBox->isChecked());
    // An empty or zero size keeps the stored limit; any other is held in a range that neither
    // rotates at every line nor overflows the byte count.
    bool ok = false;
    const QString sizeText = sizeEdit->text();
    qint64 kb = sizeText.toLongLong(&ok);
    // Worked cases: empty text leaves kb at 0 and changes nothing; 99999999999999999999 fails to
    // convert and becomes maxSizeKb; 5 is raised to 10 and stored as 10000 bytes.
    if (!ok && !sizeText.isEmpty())
        kb = maxSizeKb;
    if (kb > 0)
        log.setSizeLimit(std::clamp(kb, minSizeKb, maxSizeKb) * 1000);
    // The operator then sees the clamped value, or the old one when the entry was ignored.
    sizeEdit->setText(QString::number(log.sizeLimit / 1000));
    log.server.setRunStopEnable(runStopBox->isChecked());
    log.server.setSubscribeEnable(subscribeBox->isChecked());
    log.server.setUpdateRateEnable(updateRateBox->isChecked());
    log.server.setDataChangeEnable(serverDataBox->isChecked());
    log.device.setConnectEnable(connectBox->isChecked());
    log.device.setErrorEnable(errorBox->isChecked());
    log.device.setDataChangeEnable(deviceDataBox->isChecked());
    log.modbus.setEnable(modbusBox->isChecked());
    return Application::applyLogSettings();
}
