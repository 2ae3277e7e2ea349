/*
 * Lists every port from SerialPortListing beside a settings editor. Choosing a row first parks the
 * shown edit in pendingSettings under the shown port's name, then loads the new port's pending
 * edit or, if there is none, its stored settings. apply() parks the current port, writes every
 * pending edit to sets::portsSettings and empties the queue. Refresh rebuilds the list and keeps
 * the selected port by name.
 */
#include "ui/portssettingswidget.h"

#include "ui/serialportcombobox.h"
#include "ui/serialportsettingswidget.h"
#include "ui/widgethelpers.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

PortsSettingsWidget::PortsSettingsWidget(QWidget *parent) : PropertyWidget(tr("Ports"), parent)
{
    list = new QListWidget(this);
    list->setMaximumWidth(150);
    editor = new SerialPortSettingsWidget(this);
    editor->setPortVisible(false);
    editor->setErrorsVisible(false);
    editor->setTimeoutVisible(false);
    editor->setDataBitsEnabled(false);
    refreshButton = new QPushButton(tr("Refresh"), this);
    defaultButton = new QPushButton(tr("Default"), this);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(refreshButton);
    buttons->addWidget(defaultButton);
    QVBoxLayout *right = WidgetHelpers::vBoxLayout(0, -1);
    right->addWidget(editor);
    right->addStretch();
    right->addLayout(buttons);
    auto *layout = new QHBoxLayout;
    layout->addWidget(list);
    layout->addLayout(right);
    setLayout(layout);

    connect(list, &QListWidget::currentRowChanged, this, &PortsSettingsWidget::onPortChanged);
    connect(refreshButton, &QPushButton::clicked, this, &PortsSettingsWidget::onRefresh);
    connect(defaultButton, &QPushButton::clicked, this, &PortsSettingsWidget::onDefault);

    updatePorts();
    // No row is current on the first fill, so one is chosen here. Row 0 holds no port name only
    // when it is the separator, which happens when no port is present; then row 1, the first
    // absent port, is chosen.
    list->setCurrentRow(portNameAt(0).isEmpty() ? 1 : 0);
}

QString PortsSettingsWidget::portNameAt(int row) const
{
    // Nothing selected gives -1, and a row past the end gives a null item, so both yield an empty
    // name.
    const QListWidgetItem *item = row < 0 ? nullptr : list->item(row);
    return item ? item->data(Qt::UserRole).toString() : QString();
}

void PortsSettingsWidget::get()
{
    updatePorts();
}

void PortsSettingsWidget::updatePorts()
{
    // Rows can change meaning after a rebuild, so the selected port is remembered by name and
    // reselected in the loop.
    const QString remembered = portNameAt(list->currentRow());
    list->clear();
    list->setToolTip(SerialPortListing::folderToolTip());
    const QBrush absent = QApplication::palette().brush(QPalette::Disabled, QPalette::Text);
    bool separated = false;
    // With no flags, the separator row cannot be selected and carries no port name.
    const auto addSeparator = [this] {
        auto *item = new QListWidgetItem(list);
        item->setFlags(Qt::NoItemFlags);
        list->setItemWidget(item, WidgetHelpers::hSeparator());
    };
    for (const SerialPortListing::Entry &entry : SerialPortListing::entries(2)) {
        // Present entries come first, so this puts the separator just before the first absent
        // port.
        if (!entry.present && !separated) {
            addSeparator();
            separated = true;
        }
        auto *item = new QListWidgetItem(entry.text, list);
        item->setData(Qt::UserRole, entry.name);
        if (!entry.present)
            item->setForeground(absent);
        if (entry.name == remembered)
            list->setCurrentItem(item);
    }
    // When no absent port was listed, the separator still closes the list.
    if (!separated)
        addSeparator();
}

void PortsSettingsWidget::keepCurrentPort()
{
    // Until a row has been shown, there is no edit to keep.
    if (shownRow < 0)
        return;
    const SerialPortSettings shown = editor->settings();
    // An edit equal to the stored settings is dropped, so setting a port back to its stored values
    // cancels its pending change.
    if (shown != sets::portsSettings.portSettings(m_shownPort))
        pendingSettings.insert(m_shownPort, shown);
    else
        pendingSettings.remove(m_shownPort);
}

void PortsSettingsWidget::onPortChanged(int indx)
{
    keepCurrentPort();
    shownRow = indx;
    m_shownPort = portNameAt(indx);
    // A port edited earlier but not yet applied shows its pending values, not the stored ones.
    const auto pending = pendingSettings.constFind(m_shownPort);
    editor->setSettings(pending != pendingSettings.constEnd() ? *pending : sets::portsSettings.portSettings(m_shownPort));
}

void PortsSettingsWidget::onRefresh()
{
    updatePorts();
    // The editor goes back to the stored values of the current port, so the next time this port is
    // parked its pending entry matches storage and is removed.
    editor->setSettings(sets::portsSettings.portSettings(portNameAt(list->currentRow())));
}

void PortsSettingsWidget::onDefault()
{
    // Defaults become pending only when the port is parked and they differ from what is stored.
    editor->setSettings(SerialPortSettings());
}

void PortsSettingsWidget::apply()
{
    // The shown port is parked first, or its edit would not be written.
    keepCurrentPort();
    for (auto it = pendingSettings.constBegin(); it != pendingSettings.constEnd(); ++it) {
        // An edit parked under an empty name, from the separator row, is skipped.
        if (!it.key().isEmpty())
            sets::portsSettings.setPortSettings(it.key(), it.value());
    }
    // Emptied so that later comparisons are made against the values just stored.
    pendingSettings.clear();
}
