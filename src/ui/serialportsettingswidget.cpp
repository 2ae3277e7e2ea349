/*
 * A grid editor for one port's baud rate, parity, stop bits and data bits, with a port box, a
 * timeout and an error count that callers may hide or disable. Each combo carries its numeric code
 * as item data. setSettings selects items by those codes and keeps the whole value in m_set.
 * settings() reads the codes back and falls back to m_set for any combo left without a selection.
 * The port box lists only the ports present now, with the name as the item text.
 */
#include "ui/serialportsettingswidget.h"

#include "ui/widgethelpers.h"

#include <QComboBox>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QSpinBox>
#include <QToolButton>

namespace {

// The selection is cleared first, so a value not offered leaves the box with no current item, and
// valueOf then returns the kept value.
void selectByData(QComboBox *box, int value)
{
    box->setCurrentIndex(-1);
    for (int i = 0; i < box->count(); ++i) {
        if (box->itemData(i).toInt() == value) {
            box->setCurrentIndex(i);
            return;
        }
    }
}

int valueOf(const QComboBox *box, int kept)
{
    // For example, a stored baud rate of 300 is not offered, so baudRateBox has no selection and
    // settings() returns 300 unchanged.
    return box->currentIndex() < 0 ? kept : box->currentData().toInt();
}

} // namespace

SerialPortSettingsWidget::SerialPortSettingsWidget(QWidget *parent) : QWidget(parent)
{
    portLabel = new QLabel(SerialPortSettings::portLabel(), this);
    baudRateLabel = new QLabel(SerialPortSettings::baudRateLabel(), this);
    parityLabel = new QLabel(SerialPortSettings::parityLabel(), this);
    stopBitsLabel = new QLabel(SerialPortSettings::stopBitsLabel(), this);
    dataBitsLabel = new QLabel(SerialPortSettings::dataBitsLabel(), this);
    timeoutLabel = new QLabel(tr("Timeout"), this);
    errorsLabel = new QLabel(tr("Errors"), this);
    portBox = new QComboBox(this);
    refreshButton = new QToolButton(this);
    refreshButton->setIcon(QIcon(QStringLiteral(":/png/update-24.png")));
    baudRateBox = new QComboBox(this);
    stopBitsBox = new QComboBox(this);
    timeoutBox = new QSpinBox(this);
    // setSettings and settings() neither set nor read the timeout and error boxes.
    timeoutBox->setRange(1, 10000);
    parityBox = new QComboBox(this);
    dataBitsBox = new QComboBox(this);
    errorsBox = new QSpinBox(this);
    errorsBox->setRange(1, 10);
    // Errors start at 2, within their range of 1 to 10.
    errorsBox->setValue(2);

    QGridLayout *layout = WidgetHelpers::gridLayout(0, -1);
    layout->addWidget(portLabel, 0, 0);
    layout->addWidget(portBox, 0, 1);
    layout->addWidget(refreshButton, 0, 2);
    layout->addWidget(baudRateLabel, 1, 0);
    layout->addWidget(baudRateBox, 1, 1);
    layout->addWidget(stopBitsLabel, 1, 2);
    layout->addWidget(stopBitsBox, 1, 3);
    layout->addWidget(timeoutLabel, 1, 4);
    layout->addWidget(timeoutBox, 1, 5);
    layout->addWidget(parityLabel, 2, 0);
    layout->addWidget(parityBox, 2, 1);
    layout->addWidget(dataBitsLabel, 2, 2);
    layout->addWidget(dataBitsBox, 2, 3);
    layout->addWidget(errorsLabel, 2, 4);
    layout->addWidget(errorsBox, 2, 5);
    setLayout(layout);

    updateAvaiblePorts();
    for (int rate : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200})
        baudRateBox->addItem(QString::number(rate), rate);
    // Each parity is paired with its code as item data, and settings() returns that code
    // unchanged; the order shown does not follow the codes.
    parityBox->addItem(tr("No"), 0);
    parityBox->addItem(tr("Even"), 2);
    parityBox->addItem(tr("Odd"), 3);
    parityBox->addItem(tr("Mark"), 5);
    parityBox->addItem(tr("Space"), 4);
    stopBitsBox->addItem(QStringLiteral("1"), 1);
    stopBitsBox->addItem(QStringLiteral("2"), 2);
    // "1.5" stop bits is carried as code 3, not as a fraction.
    stopBitsBox->addItem(QStringLiteral("1.5"), 3);
    for (int bits : {8, 7, 6, 5})
        dataBitsBox->addItem(QString::number(bits), bits);
    // Selects the values of a default-constructed SerialPortSettings and stores it as the fallback
    // for settings().
    setSettings(SerialPortSettings());

    connect(refreshButton, &QToolButton::clicked, this, &SerialPortSettingsWidget::updateAvaiblePorts);
}

void SerialPortSettingsWidget::setSettings(const SerialPortSettings &settings)
{
    // The whole value is kept, so a field without a matching item survives a round trip through
    // the editor.
    m_set = settings;
    selectByData(baudRateBox, settings.baudRate);
    selectByData(parityBox, settings.parity);
    selectByData(stopBitsBox, settings.stopBits);
    selectByData(dataBitsBox, settings.dataBits);
}

SerialPortSettings SerialPortSettingsWidget::settings() const
{
    return SerialPortSettings(valueOf(baudRateBox, m_set.baudRate), valueOf(parityBox, m_set.parity),
                              valueOf(stopBitsBox, m_set.stopBits), valueOf(dataBitsBox, m_set.dataBits));
}

QString SerialPortSettingsWidget::portName() const
{
    // The text shown, which is empty when no port is selected.
    return portBox->currentText();
}

void SerialPortSettingsWidget::selectPort(const QString &name)
{
    // As with selectByData, an unknown name leaves no port selected.
    portBox->setCurrentIndex(-1);
    const int index = portBox->findText(name);
    if (index >= 0)
        portBox->setCurrentIndex(index);
}

void SerialPortSettingsWidget::updateAvaiblePorts()
{
    // Reselected by text after the reload; if that port has gone, the first listed port stays
    // current, because QComboBox selects it when it refills an empty box.
    const QString remembered = portBox->currentText();
    portBox->clear();
    portBox->addItems(SerialPortSettings::availablePortNames());
    const int index = portBox->findText(remembered);
    if (index >= 0)
        portBox->setCurrentIndex(index);
}

void SerialPortSettingsWidget::setPortEnabled(bool on)
{
    portLabel->setEnabled(on);
    portBox->setEnabled(on);
    refreshButton->setEnabled(on);
    // The refresh button is hidden as well, and setPortVisible checks its enabled state before
    // showing it again.
    refreshButton->setVisible(on);
}

void SerialPortSettingsWidget::setPortVisible(bool on)
{
    portLabel->setVisible(on);
    portBox->setVisible(on);
    // Shown only when it is also enabled, so a port fixed by setPortEnabled(false) does not get
    // its refresh button back.
    refreshButton->setVisible(on && refreshButton->isEnabled());
}

void SerialPortSettingsWidget::setDataBitsEnabled(bool on)
{
    dataBitsLabel->setEnabled(on);
    // Disabled rather than hidden: the value stays visible, and settings() still returns it.
    dataBitsBox->setEnabled(on);
}

void SerialPortSettingsWidget::setTimeoutVisible(bool on)
{
    timeoutLabel->setVisible(on);
    timeoutBox->setVisible(on);
}

void SerialPortSettingsWidget::setErrorsVisible(bool on)
{
    errorsLabel->setVisible(on);
    errorsBox->setVisible(on);
}
