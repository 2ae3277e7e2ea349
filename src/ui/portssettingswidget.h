#pragma once

// The "Ports" page of the settings dialog: every port, present or not, beside the editor of its
// line parameters. Edits wait, by port name, until the page is applied.

#include "core/portssettings.h"
#include "ui/propertywidget.h"

#include <QHash>

class QListWidget;
class QPushButton;
class SerialPortSettingsWidget;

class PortsSettingsWidget : public PropertyWidget
{
    Q_OBJECT
public:
    explicit PortsSettingsWidget(QWidget *parent = nullptr);

    QString portNameAt(int row) const;

    QListWidget *list = nullptr;
    SerialPortSettingsWidget *editor = nullptr;
    QPushButton *refreshButton = nullptr;
    QPushButton *defaultButton = nullptr;

    // Kept by port name, so that a refreshed list, in which rows may hold other ports, never hands
    // an edit to another port.
    QHash<QString, SerialPortSettings> pendingSettings;
    int shownRow = -1;

public slots:
    void apply();
    void get();
    void updatePorts();
    void onPortChanged(int indx);
    void onRefresh();
    void onDefault();

private:
    void keepCurrentPort();
    QString m_shownPort;
};
