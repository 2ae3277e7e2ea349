/*
 * Builds the device dialog's widgets, fills them from the given device (none for a new one) and
 * writes them back in apply once the dialog is accepted. apply creates a new device when the type
 * changed or there was none. validate runs on each edit of the name, type or interface. It enables
 * Ok only when the name is set and not taken by another device, a type is chosen, a serial choice
 * has a port, and an existing device is not held by the OPC side. set records what the editor and
 * the limit boxes showed, so apply can tell an operator's change from a value the widgets could
 * not show.
 */
#include "ui/editdevicedialog.h"

#include "connections/endpoint.h"
#include "model/appdevices.h"
#include "model/harddevice.h"
#include "model/protocol.h"
#include "model/tagsink.h"
#include "ui/ethernetsettingswidget.h"
#include "ui/portsettinsdialog.h"
#include "ui/serialportcombobox.h"
#include "ui/widgethelpers.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <limits>
#include <utility>

namespace {

// While the OPC side holds published tags, its callbacks read their devices' names, protocols and
// IEC settings on their own threads: a device that exists is not changed under them. A device
// added now is published only at the next start.
bool devicesInUse()
{
    const TagSink *sink = TagSink::instance();
    return sink && sink->holdsTags();
}

} // namespace

EditDeviceDialog::EditDeviceDialog(HardDevice *device, QWidget *parent)
    : AbstractDialog(QStringLiteral("device-dialog"), tr("Divice Dialog"), parent), device(device)
{
    nameEdit = WidgetHelpers::nameEdit();
    nameEdit->setPlaceholderText(tr("Name"));
    typeBox = new QComboBox;
    serialChoice = new QRadioButton(tr("Serial port (COM)"));
    serialChoice->setChecked(true);
    ethernetChoice = new QRadioButton(tr("Ethernet"));
    portBox = new SerialPortComboBox;
    ethernetEditor = new EthernetSettingsWidget;
    ethernetEditor->setAutoPort(true);
    errorCountBox = WidgetHelpers::spinBox(2, 1, 999, QString());
    timeoutBox = WidgetHelpers::spinBox(1000, 250, std::numeric_limits<int>::max(), QString());
    timeoutBox->setSingleStep(100);
    networkAddressBox = WidgetHelpers::spinBox(1, 1, 255, QString());
    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);

    auto *layout = new QVBoxLayout;
    // These helpers must run before the connections below: createInterfaceBox creates
    // portSettingsButton, and createNameRow fills the type list that set selects from.
    layout->addLayout(createNameRow());
    layout->addLayout(createInterfaceBox());
    layout->addLayout(createAddressRow());
    layout->addStretch(1);
    QHBoxLayout *buttonRow = WidgetHelpers::hBoxLayout(0, 0);
    buttonRow->addWidget(buttons);
    layout->addLayout(buttonRow);
    setLayout(layout);

    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // apply runs only once the dialog is accepted, and the Ok button stays disabled while validate
    // fails.
    connect(this, &QDialog::accepted, this, &EditDeviceDialog::apply);
    connect(serialChoice, &QRadioButton::clicked, this, &EditDeviceDialog::onSelectInterface);
    connect(ethernetChoice, &QRadioButton::clicked, this, &EditDeviceDialog::onSelectInterface);
    connect(portBox, QOverload<>::of(&SerialPortComboBox::currentPortNameChanged), this, &EditDeviceDialog::onSelectInterface);
    connect(portSettingsButton, &QToolButton::clicked, this, &EditDeviceDialog::onSerialPortEdit);
    connect(nameEdit, &QLineEdit::textChanged, this, &EditDeviceDialog::validate);
    connect(typeBox, &QComboBox::currentTextChanged, this, &EditDeviceDialog::validate);
    connect(serialChoice, &QRadioButton::toggled, this, &EditDeviceDialog::tabToCheckedChoice);
    connect(ethernetChoice, &QRadioButton::toggled, this, &EditDeviceDialog::tabToCheckedChoice);

    set();
    // set must come first, because the tab stop and the Ok button follow the choice and the fields
    // it fills in.
    tabToCheckedChoice();
    validate();
    // An edited device's dialog opens where a new one's does, on the name, held whole so that a
    // typed name replaces it.
    nameEdit->setFocus(Qt::OtherFocusReason);
    nameEdit->selectAll();
}

QHBoxLayout *EditDeviceDialog::createNameRow()
{
    QHBoxLayout *row = WidgetHelpers::hBoxLayout(0, 5);
    row->addWidget(new QLabel(tr("Name")));
    row->addWidget(nameEdit);
    row->addSpacing(10);
    row->addWidget(new QLabel(tr("Type")));
    row->addWidget(typeBox);
    fillTypes();
    return row;
}

QLayout *EditDeviceDialog::createInterfaceBox()
{
    auto *box = new QVBoxLayout;
    box->addWidget(WidgetHelpers::hSeparator());
    auto *choices = new QHBoxLayout;
    choices->addWidget(serialChoice);
    choices->addWidget(ethernetChoice);
    choices->addStretch(0);
    box->addLayout(choices);

    auto *serialPage = new QWidget;
    QGridLayout *serialGrid = WidgetHelpers::gridLayout(0, -1);
    serialGrid->addWidget(portBox, 0, 0);
    portSettingsButton = WidgetHelpers::toolButton(QStringLiteral(":/png/edit-24.png"), tr("Edit port settings"));
    serialGrid->addWidget(portSettingsButton, 0, 1);
    serialPage->setLayout(serialGrid);
    auto *ethernetPage = new QWidget;
    QGridLayout *ethernetGrid = WidgetHelpers::gridLayout(0, -1);
    ethernetGrid->addWidget(ethernetEditor, 0, 0);
    ethernetGrid->setColumnStretch(1, 1);
    ethernetPage->setLayout(ethernetGrid);
    interfacePages = new QStackedLayout;
    interfacePages->addWidget(serialPage);
    interfacePages->addWidget(ethernetPage);
    box->addLayout(interfacePages);

    auto *limits = new QHBoxLayout;
    limits->addWidget(new QLabel(tr("Error count")));
    limits->addWidget(errorCountBox);
    limits->addSpacing(10);
    limits->addWidget(new QLabel(tr("Timeout")));
    limits->addWidget(timeoutBox);
    limits->addStretch(0);
    box->addLayout(limits);
    return box;
}

QLayout *EditDeviceDialog::createAddressRow()
{
    auto *box = new QVBoxLayout;
    box->addWidget(WidgetHelpers::hSeparator());
    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(tr("Network address")));
    row->addWidget(networkAddressBox);
    row->addStretch(1);
    box->addLayout(row);
    return box;
}

void EditDeviceDialog::fillTypes()
{
    for (const auto &description : AppDevices::descriptions())
        typeBox->addItem(description.name, description.typeId);
}

void EditDeviceDialog::selectType(int typeId)
{
    const int index = typeBox->findData(typeId);
    if (index >= 0)
        typeBox->setCurrentIndex(index);
}

QString EditDeviceDialog::editorEndpoint() const
{
    return endpoint::toString(ethernetEditor->endpointKind(), ethernetEditor->address(),
                              ethernetEditor->isAutoPort() ? 0 : ethernetEditor->port());
}

void EditDeviceDialog::set()
{
    // A new device keeps the widgets' defaults and leaves the limit list empty, so limitValue
    // returns what each box shows.
    if (!device)
        return;
    nameEdit->setText(device->name());
    selectType(device->userType());
    if (device->isSerial()) {
        serialChoice->setChecked(true);
        portBox->setCurrentPortName(device->connectionText());
    } else {
        ethernetChoice->setChecked(true);
        if (!device->connectionText().isEmpty()) {
            int kind = 0;
            QString host;
            quint16 port = 0;
            endpoint::parse(device->connectionText(), kind, host, port);
            // Server mode is set before the kind, because a mode change refills the transport list
            // that the kind is looked up in.
            ethernetEditor->setServerMode(kind == endpoint::KindTcpServer || kind == endpoint::KindUdpServer);
            ethernetEditor->setEndpointKind(kind);
            ethernetEditor->setAddress(host);
            ethernetEditor->setPort(port);
        }
        ethernetEditor->setClientPort(device->clientPort());
        // Taken after the editor is filled, so apply compares the result with exactly what was
        // shown, whatever the editor made of the stored text.
        m_shownEndpoint = editorEndpoint();
        // Recorded for apply too; outside Server mode clientPort gives 0.
        m_shownClientPort = ethernetEditor->clientPort();
    }
    onSelectInterface();
    m_limits.clear();
    // Each box clamps the stored value to its range, and the stored/shown pair lets limitValue
    // tell that clamp from an edit. An error count stored as 0 shows as 1 and is saved as 0 unless
    // the operator changes the box.
    for (const auto &[box, stored] : {std::pair<QSpinBox *, int>{timeoutBox, device->timeout()},
                                      {errorCountBox, device->errorCount()},
                                      {networkAddressBox, device->networkAddress()}}) {
        box->setValue(stored);
        m_limits.append(Limit{box, stored, box->value()});
    }
}

int EditDeviceDialog::limitValue(const QSpinBox *box) const
{
    for (const Limit &limit : m_limits) {
        // Only the value counts: a box changed and then set back to the shown value gives the
        // stored value again.
        if (limit.box == box && box->value() == limit.shown)
            return limit.stored;
    }
    return box->value();
}

void EditDeviceDialog::validate()
{
    bool ok = true;
    const QString name = nameEdit->text();
    // An empty name disables Ok without the red mark that a taken name gets.
    if (name.isEmpty()) {
        ok = false;
    } else {
        HardDevice *other = appDevices.device(name);
        // A device may keep its own name; only another device with that name blocks it.
        if (other && other != device) {
            nameEdit->setStyleSheet(QStringLiteral("color: red;"));
            ok = false;
        } else {
            nameEdit->setStyleSheet(QString());
        }
    }
    if (typeBox->currentText().isEmpty())
        ok = false;
    if (serialChoice->isChecked() && portBox->currentPortName().isEmpty())
        ok = false;
    // Only an existing device is refused while tags are held; a new one may still be added.
    if (device && devicesInUse())
        ok = false;
    buttons->button(QDialogButtonBox::Ok)->setEnabled(ok);
}

void EditDeviceDialog::onSelectInterface()
{
    // Page 0 is the serial page and page 1 the Ethernet page, in the order createInterfaceBox adds
    // them. validate runs again because a serial choice needs a port and an Ethernet one does not.
    interfacePages->setCurrentIndex(serialChoice->isChecked() ? 0 : 1);
    validate();
}

// Qt moves the pair's tab stop to a choice only when that choice takes the focus, so a choice the
// program checked left Tab (and Shift+Tab) landing on the other one, where Space switched the
// device's interface. The tab stop follows the check instead; the arrows still reach both.
void EditDeviceDialog::tabToCheckedChoice()
{
    for (QRadioButton *choice : {serialChoice, ethernetChoice}) {
        // Only the TabFocus bit is set or cleared, so the rest of the policy, such as click focus,
        // stays.
        const Qt::FocusPolicy policy = choice->focusPolicy();
        choice->setFocusPolicy(choice->isChecked() ? Qt::FocusPolicy(policy | Qt::TabFocus)
                                                   : Qt::FocusPolicy(policy & ~Qt::TabFocus));
    }
}

void EditDeviceDialog::onSerialPortEdit()
{
    const QString portName = portBox->currentPortName();
    if (portName.isEmpty())
        return;
    PortSettinsDialog dialog(portName, this);
    dialog.exec();
}

void EditDeviceDialog::apply()
{
    // validate runs only on edits, so tags may have been taken since Ok was enabled; in that case
    // nothing is written.
    if (device && devicesInUse())
        return;
    const int typeId = typeBox->currentData().toInt();
    // What the edited device had, before a change of type replaces it.
    const QString oldEndpoint = device && !device->isSerial() ? device->connectionText() : QString();
    if (!device || device->userType() != typeId) {
        // A type with nothing to create leaves everything unchanged, including an edited device.
        HardDevice *created = HardDevice::create(typeId);
        if (!created)
            return;
        created->reload(false);
        // A changed type takes the old device's row; the list deletes the old device.
        if (device)
            appDevices.replace(device, created);
        else
            appDevices.append(created);
        device = created;
    }

    // From here on, device is the one being written: the edited device, or the new one that
    // replaced it or joined the list, with all its fields taken from the widgets.
    device->setName(nameEdit->text());
    device->setDisplayName(nameEdit->text());
    // A protocol that runs on the chosen interface is kept (an IEC device stays IEC); another
    // one falls back to Modbus on that interface.
    if (serialChoice->isChecked()) {
        device->setConnectionText(portBox->currentPortName());
        if (!Protocol::serialKinds(true).contains(device->protocol()))
            device->setProtocol(KindModbusRtu);
    } else {
        const QString shown = editorEndpoint();
        // A serial device, a new device and an empty connection text give no old endpoint, so the
        // editor's endpoint is written. For a device stored with a host name, setAddress kept the
        // editor's own address. As long as the operator changes nothing in the editor, the
        // host-name text is kept rather than that address.
        const bool kept = !oldEndpoint.isEmpty() && shown == m_shownEndpoint;
        device->setConnectionText(kept ? oldEndpoint : shown);
        if (!Protocol::ipKinds(true).contains(device->protocol()))
            device->setProtocol(KindModbusTcp);
        // A listening device recognises its peer by the client port.
        if (ethernetEditor->isServerMode() && (!kept || ethernetEditor->clientPort() != m_shownClientPort))
            device->setClientPort(ethernetEditor->clientPort());
    }
    device->setTimeout(limitValue(timeoutBox));
    device->setErrorCount(limitValue(errorCountBox));
    device->setNetworkAddress(limitValue(networkAddressBox));
    // Called with the device as both arguments after every field is set, so the list receives the
    // finished device.
    appDevices.replace(device, device);
}
