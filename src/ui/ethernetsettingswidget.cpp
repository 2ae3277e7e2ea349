/*
 * Lays out the Ethernet endpoint editor and converts between its widgets and the values the device
 * dialog stores. These are an endpoint kind number, a dotted address, a port where 0 means Port
 * auto, and a client port. Choosing Server in modeBox refills the transport list with UDP alone,
 * disables the address and shows the client port group. Choosing Client restores TCP and UDP,
 * enables the address and hides the group.
 */
#include "ui/ethernetsettingswidget.h"

#include "ui/ipaddressedit.h"
#include "ui/widgethelpers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpinBox>

namespace {

constexpr quint16 defaultClientPort = 49001;

} // namespace

EthernetSettingsWidget::EthernetSettingsWidget(QWidget *parent) : QWidget(parent)
{
    modeBox = new QComboBox(this);
    modeBox->addItem(tr("Client"), false);
    modeBox->addItem(tr("Server"), true);
    modeBox->setCurrentIndex(0);
    connect(modeBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &EthernetSettingsWidget::onClientServerChanged);

    transportBox = new QComboBox(this);
    transportBox->addItem(QStringLiteral("TCP"), 1);
    transportBox->addItem(QStringLiteral("UDP"), 2);
    transportBox->setCurrentIndex(0);

    addressEdit = new IpAddressEdit(0xC0A801C8u, this);
    portBox = WidgetHelpers::spinBox(502, 1, 65535, QString());
    // Parented at once, so that Tab reaches it after the address and before the check box, as the
    // row reads.
    portBox->setParent(this);
    portAutoBox = new QCheckBox(tr("Port auto"), this);
    clientPortBox = WidgetHelpers::spinBox(defaultClientPort, 1, 65535, QString());

    clientPortGroup = new QGroupBox(tr("Detecting client connection using port"), this);
    auto *groupLayout = new QHBoxLayout;
    groupLayout->addWidget(new QLabel(tr("Client port"), clientPortGroup));
    groupLayout->addWidget(clientPortBox);
    clientPortGroup->setLayout(groupLayout);

    QGridLayout *layout = WidgetHelpers::gridLayout(0, -1);
    layout->addWidget(modeBox, 0, 0);
    layout->addWidget(transportBox, 0, 1);
    layout->addWidget(addressEdit, 0, 2);
    layout->addWidget(portBox, 0, 3);
    layout->addWidget(portAutoBox, 1, 0, 1, 4);
    layout->addWidget(clientPortGroup, 2, 0, 1, 4);
    setLayout(layout);

    // Port auto hides the port box whether the operator ticks it or setAutoPort does.
    connect(portAutoBox, &QCheckBox::toggled, portBox, [this](bool on) { portBox->setVisible(!on); });
    clientPortGroup->hide();
}

void EthernetSettingsWidget::onClientServerChanged(int index)
{
    // clear drops the current transport, so each branch picks one again; in Server mode UDP is the
    // only choice.
    transportBox->clear();
    if (modeBox->itemData(index).toBool()) {
        transportBox->addItem(QStringLiteral("UDP"), 2);
        transportBox->setCurrentIndex(0);
        addressEdit->setEnabled(false);
        clientPortGroup->show();
    } else {
        transportBox->addItem(QStringLiteral("TCP"), 1);
        transportBox->addItem(QStringLiteral("UDP"), 2);
        transportBox->setCurrentIndex(1);
        addressEdit->setEnabled(true);
        clientPortGroup->hide();
    }
}

int EthernetSettingsWidget::endpointKind() const
{
    const int transport = transportBox->currentData().toInt();
    // The transport data are 1 for TCP and 2 for UDP; Server mode turns them into 3 and 4, so a
    // listening UDP endpoint gives 4.
    if (isServerMode())
        return transport == 2 ? 4 : 3;
    return transport;
}

void EthernetSettingsWidget::setEndpointKind(int kind)
{
    // Looked up among the transport items' data, so a kind that no item carries leaves the choice
    // unchanged.
    const int index = transportBox->findData(kind);
    if (index >= 0)
        transportBox->setCurrentIndex(index);
}

void EthernetSettingsWidget::setServerMode(bool server)
{
    const int index = modeBox->findData(server);
    if (index >= 0)
        modeBox->setCurrentIndex(index);
}

bool EthernetSettingsWidget::isServerMode() const
{
    return modeBox->currentData().toBool();
}

QString EthernetSettingsWidget::address() const
{
    return addressEdit->text();
}

bool EthernetSettingsWidget::setAddress(const QString &address)
{
    return addressEdit->setText(address);
}

quint16 EthernetSettingsWidget::port() const
{
    return quint16(portBox->value());
}

void EthernetSettingsWidget::setPort(quint16 port)
{
    // Port 0 names no port: Port auto is turned on and the port box keeps its last value.
    if (port == 0) {
        setAutoPort(true);
        return;
    }
    portBox->setValue(port);
    setAutoPort(false);
}

bool EthernetSettingsWidget::isAutoPort() const
{
    return portAutoBox->isChecked();
}

void EthernetSettingsWidget::setAutoPort(bool on)
{
    // An unchanged state returns early; otherwise the port box is hidden or shown here, just as
    // the toggled handler also does.
    if (on == portAutoBox->isChecked())
        return;
    portAutoBox->setChecked(on);
    portBox->setVisible(!on);
}

quint16 EthernetSettingsWidget::clientPort() const
{
    // Outside Server mode no client port applies, and 0 is returned whatever the hidden box holds.
    return isServerMode() ? quint16(clientPortBox->value()) : 0;
}

void EthernetSettingsWidget::setClientPort(quint16 port)
{
    // A port of 0 shows the default client port, so the box still shows a usable port for a device
    // stored with none.
    clientPortBox->setValue(port ? port : defaultClientPort);
}
