/*
 * SerialPortListing builds the entries that both the settings page and the combo show: present
 * ports first, then the numbers COM1 to COM99 that are absent. SerialPortComboBox fills its combo
 * with them, storing the port name as item data and a normal or greyed text colour as foreground.
 * It keeps the chosen port across refreshes by name. On each change of selection it paints the
 * closed box's text in the chosen item's colour and emits the new name.
 */
#include "ui/serialportcombobox.h"

#include "core/portssettings.h"
#include "ui/widgethelpers.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QSet>
#include <QToolButton>

QList<SerialPortListing::Entry> SerialPortListing::entries(int padding)
{
    // With padding 2, "COM3" becomes "COM3" plus two blanks, while "COM12" is left as it is.
    const auto text = [padding](const QString &name) {
        return name.size() <= 4 ? name + QString(padding, QLatin1Char(' ')) : name;
    };
    QList<Entry> list;
    QSet<unsigned int> numbers;
    for (const QString &name : SerialPortSettings::availablePortNames()) {
        // The numbers of present ports are collected so the absent range skips them; a present
        // COM5 keeps 5 out of that range.
        numbers.insert(SerialPortSettings::portNumber(name));
        list.append({name, text(name), true});
    }
    // Only 1 to 99 are listed as absent; a present port numbered higher appears only among the
    // present ones.
    for (unsigned int number = 1; number < 100; ++number) {
        if (numbers.contains(number))
            continue;
        const QString name = SerialPortSettings::portName(number);
        list.append({name, text(name), false});
    }
    return list;
}

QString SerialPortListing::folderToolTip()
{
    // A Linux machine has no "COMn" device files until they are made; the operator who finds
    // every port greyed learns where they are looked for.
    return QCoreApplication::translate("SerialPortComboBox", "Serial ports are the COMn device files in %1")
            .arg(QDir::toNativeSeparators(SerialPortSettings::serialDeviceFolder()));
}

SerialPortComboBox::SerialPortComboBox(QWidget *parent) : QWidget(parent)
{
    combo = new QComboBox(this);
    refreshButton = WidgetHelpers::toolButton(QStringLiteral(":/png/update-16.png"), tr("Update port list"));
    QHBoxLayout *layout = WidgetHelpers::hBoxLayout(0, -1);
    layout->addWidget(combo);
    layout->addWidget(refreshButton);
    setLayout(layout);
    connect(combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &SerialPortComboBox::onCurrentChanged);
    connect(refreshButton, &QToolButton::clicked, this, &SerialPortComboBox::updatePorts);
    updatePorts();
}

void SerialPortComboBox::setCurrentPortName(const QString &name)
{
    // An empty name, like a name not in the list, leaves the selection as it is.
    if (name.isEmpty())
        return;
    const int index = combo->findData(name);
    if (index >= 0)
        combo->setCurrentIndex(index);
}

QString SerialPortComboBox::currentPortName(int index) const
{
    // An empty combo has no current data, so the name is empty.
    if (combo->count() == 0)
        return QString();
    // The default of -1 reads the current item; onCurrentChanged passes the new index, because the
    // current item may not be updated yet.
    return (index < 0 ? combo->currentData() : combo->itemData(index)).toString();
}

void SerialPortComboBox::updatePorts()
{
    // Remembered by name, because rows shift when ports come or go.
    const QString remembered = currentPortName();
    combo->clear();
    combo->setToolTip(SerialPortListing::folderToolTip());
    const QPalette palette = QApplication::palette();
    bool separated = false;
    for (const SerialPortListing::Entry &entry : SerialPortListing::entries(1)) {
        if (!entry.present && !separated) {
            combo->insertSeparator(combo->count());
            separated = true;
        }
        combo->addItem(entry.text, entry.name);
        // Counted after the append, so the row index already includes any separator inserted
        // before it.
        const int row = combo->count() - 1;
        // The colour is stored on each item so that onCurrentChanged can paint the closed box in
        // it.
        combo->setItemData(row, entry.present ? palette.color(QPalette::Text) : palette.color(QPalette::Disabled, QPalette::Text),
                           Qt::ForegroundRole);
        if (entry.name == remembered)
            combo->setCurrentIndex(row);
    }
    if (!separated)
        combo->insertSeparator(combo->count());
    // When the remembered port is gone, row 0 becomes current.
    if (combo->currentIndex() < 0 && combo->count() > 0)
        combo->setCurrentIndex(0);
}

void SerialPortComboBox::onCurrentChanged(int indx)
{
    QPalette palette = combo->palette();
    // An index without a stored colour, such as -1, gives an invalid colour, and the palette is
    // then left unchanged.
    const QColor color = combo->itemData(indx, Qt::ForegroundRole).value<QColor>();
    if (color.isValid()) {
        // All three groups are set, so the text keeps its colour when the window is inactive or
        // the box is disabled.
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            palette.setColor(group, QPalette::Text, color);
        combo->setPalette(palette);
    }
    // The change is sent twice: once with the name, and once for receivers that read
    // currentPortName themselves.
    emit currentPortNameChanged(currentPortName(indx));
    emit currentPortNameChanged();
}
