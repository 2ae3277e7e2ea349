#pragma once

// The dialog that edits the line parameters of one serial port, opened from the device dialog.

#include "ui/abstractdialog.h"

class SerialPortSettingsWidget;

class PortSettinsDialog : public AbstractDialog
{
    Q_OBJECT
public:
    PortSettinsDialog(const QString &portName, QWidget *parent = nullptr);

    SerialPortSettingsWidget *editor = nullptr;
    const QString portName;

public slots:
    void apply();
};
