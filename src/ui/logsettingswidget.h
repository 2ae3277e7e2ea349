#pragma once

// The "Log" page of the settings dialog: logging on or off, the log folder, the size at which the
// file is rotated and the switches of the server, device and Modbus categories.

#include "ui/propertywidget.h"

#include <QtGlobal>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

class LogSettingsWidget : public PropertyWidget
{
    Q_OBJECT
public:
    explicit LogSettingsWidget(QWidget *parent = nullptr);

    // The range of the file size in kB: a smaller file would rotate all the time, a larger one
    // would overflow the byte count.
    static constexpr qint64 minSizeKb = 10;
    static constexpr qint64 maxSizeKb = 100000000;

    QCheckBox *enableBox = nullptr;
    QLineEdit *folderEdit = nullptr;
    QToolButton *folderButton = nullptr;
    QLabel *sizeLabel = nullptr;
    QLineEdit *sizeEdit = nullptr;
    QCheckBox *runStopBox = nullptr;
    QCheckBox *subscribeBox = nullptr;
    QCheckBox *updateRateBox = nullptr;
    QCheckBox *serverDataBox = nullptr;
    QCheckBox *connectBox = nullptr;
    QCheckBox *errorBox = nullptr;
    QCheckBox *deviceDataBox = nullptr;
    QCheckBox *modbusBox = nullptr;
    QGroupBox *serverGroup = nullptr;
    QGroupBox *deviceGroup = nullptr;
    QGroupBox *modbusGroup = nullptr;
    QPushButton *openFolderButton = nullptr;

    QString chosenFolder;

public slots:
    // False when logging is on but its file could not be opened.
    bool apply() const;
    void get();
    void onSelectLogDirectory();

private:
    void setDependentEnabled(bool on);
};
