#pragma once

// The editor of one serial port's line parameters: port, baud rate, parity, stop bits and data
// bits, with two further rows (Timeout, Errors) that its users hide.

#include "core/portssettings.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QSpinBox;
class QToolButton;

class SerialPortSettingsWidget : public QWidget
{
    Q_OBJECT
public:
    explicit SerialPortSettingsWidget(QWidget *parent = nullptr);

    void setSettings(const SerialPortSettings &settings);
    // The four shown parameters. A list without a current item gives the value last set, so a
    // stored value outside the lists survives when the operator leaves it alone.
    SerialPortSettings settings() const;
    QString portName() const;
    void selectPort(const QString &name);

    void setPortEnabled(bool on);
    void setPortVisible(bool on);
    void setDataBitsEnabled(bool on);
    void setTimeoutVisible(bool on);
    void setErrorsVisible(bool on);

    QLabel *portLabel = nullptr;
    QLabel *baudRateLabel = nullptr;
    QLabel *parityLabel = nullptr;
    QLabel *stopBitsLabel = nullptr;
    QLabel *dataBitsLabel = nullptr;
    QLabel *timeoutLabel = nullptr;
    QLabel *errorsLabel = nullptr;
    QComboBox *portBox = nullptr;
    QToolButton *refreshButton = nullptr;
    QComboBox *baudRateBox = nullptr;
    QComboBox *stopBitsBox = nullptr;
    QSpinBox *timeoutBox = nullptr;
    QComboBox *parityBox = nullptr;
    QComboBox *dataBitsBox = nullptr;
    QSpinBox *errorsBox = nullptr;

public slots:
    void updateAvaiblePorts();

private:
    SerialPortSettings m_set;
};
