#pragma once

// The dialog in which the operator adds a device or edits one: name, type, interface (a serial
// port or an Ethernet endpoint), error count, response time-out and network address.

#include "ui/abstractdialog.h"

#include <QList>

class EthernetSettingsWidget;
class HardDevice;
class QComboBox;
class QDialogButtonBox;
class QHBoxLayout;
class QLayout;
class QLineEdit;
class QRadioButton;
class QSpinBox;
class QStackedLayout;
class QToolButton;
class SerialPortComboBox;

class EditDeviceDialog : public AbstractDialog
{
    Q_OBJECT
public:
    explicit EditDeviceDialog(HardDevice *device, QWidget *parent = nullptr);

    HardDevice *device = nullptr;
    QLineEdit *nameEdit = nullptr;
    QComboBox *typeBox = nullptr;
    QRadioButton *serialChoice = nullptr;
    QRadioButton *ethernetChoice = nullptr;
    QStackedLayout *interfacePages = nullptr;
    SerialPortComboBox *portBox = nullptr;
    QToolButton *portSettingsButton = nullptr;
    EthernetSettingsWidget *ethernetEditor = nullptr;
    QSpinBox *errorCountBox = nullptr;
    QSpinBox *timeoutBox = nullptr;
    QSpinBox *networkAddressBox = nullptr;
    QDialogButtonBox *buttons = nullptr;

public slots:
    void apply();
    void set();
    void validate();
    void onSelectInterface();
    void onSerialPortEdit();

private:
    QHBoxLayout *createNameRow();
    QLayout *createInterfaceBox();
    QLayout *createAddressRow();
    void fillTypes();
    void selectType(int typeId);
    // Tab enters the Serial/Ethernet pair on the checked choice.
    void tabToCheckedChoice();
    // The endpoint text that the Ethernet editor describes.
    QString editorEndpoint() const;

    // The endpoint as the editor showed it after set: an edited device whose editor still shows
    // it keeps its own endpoint text (a host name, a listening TCP endpoint), which the editor
    // cannot show.
    QString m_shownEndpoint;
    quint16 m_shownClientPort = 0;

    // A box shows a stored value outside its range as the nearest one it takes (a time-out of
    // 100 ms as 250): unless the operator changes what the box showed, the device keeps its own.
    struct Limit
    {
        QSpinBox *box = nullptr;
        int stored = 0;
        int shown = 0;
    };
    QList<Limit> m_limits;
    // The value that the box's limit gives: the stored one while the box shows what it showed.
    int limitValue(const QSpinBox *box) const;
};
