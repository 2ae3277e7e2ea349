/*
 * Edits the line parameters of the one serial port named at construction, and writes them to
 * sets::portsSettings under that name on Apply or on OK.
 */
#include "ui/portsettinsdialog.h"

#include "core/portssettings.h"
#include "ui/serialportsettingswidget.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QVBoxLayout>

PortSettinsDialog::PortSettinsDialog(const QString &portName, QWidget *parent)
    : AbstractDialog(QStringLiteral("serial-port-settings"), tr("Serial port settings"), parent), portName(portName)
{
    editor = new SerialPortSettingsWidget;
    // The port is fixed by the caller, so the port box only shows which port is being edited; if
    // that name is not among the present ports, the box shows none.
    editor->setPortEnabled(false);
    editor->selectPort(portName);
    editor->setErrorsVisible(false);
    editor->setTimeoutVisible(false);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply);
    auto *layout = new QVBoxLayout;
    layout->addWidget(editor);
    layout->addStretch();
    layout->addWidget(buttons);
    setLayout(layout);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, this, &PortSettinsDialog::apply);
    // OK goes through accepted, so it both stores and closes; Apply stores and keeps the dialog
    // open; Cancel undoes nothing Apply already stored.
    connect(this, &QDialog::accepted, this, &PortSettinsDialog::apply);
    // Replaces the defaults the editor set in its own constructor with the stored values for this
    // port.
    editor->setSettings(sets::portsSettings.portSettings(portName));
}

void PortSettinsDialog::apply()
{
    sets::portsSettings.setPortSettings(portName, editor->settings());
}
