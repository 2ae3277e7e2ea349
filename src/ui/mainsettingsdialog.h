#pragma once

// The settings dialog of the main window: the Main, Ports and Log pages, applied in that order,
// then the settings tree and the serial-port table saved.

#include "ui/abstractdialog.h"
#include "ui/propertywidget.h"

class LogSettingsWidget;
class PortsSettingsWidget;
class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QSpinBox;

class MainSettingsWidget : public PropertyWidget
{
    Q_OBJECT
public:
    explicit MainSettingsWidget(QWidget *parent = nullptr);

    QCheckBox *autostartBox = nullptr;
    QCheckBox *daemonBox = nullptr;
    QCheckBox *bandwidthBox = nullptr;
    QSpinBox *refreshRateBox = nullptr;
    QComboBox *branchStepBox = nullptr;
    // Set by apply when the store refused the autostart change.
    mutable bool autostartRefused = false;

public slots:
    // A refused autostart change is shown as the store has it.
    void apply() const;
    void get();
};

class MainSettingsDialog : public AbstractDialog
{
    Q_OBJECT
public:
    explicit MainSettingsDialog(QWidget *parent = nullptr);

    MainSettingsWidget *mainPage = nullptr;
    PortsSettingsWidget *portsPage = nullptr;
    LogSettingsWidget *logPage = nullptr;
    QDialogButtonBox *buttons = nullptr;

public slots:
    // Every save that fails is reported to the operator.
    void apply();
};
