#pragma once

// The editor of an Ethernet endpoint: Client or Server mode, TCP or UDP, the IPv4 address, the
// port or "Port auto", and in Server mode the client port by which a listening UDP endpoint
// recognises its device.

#include <QWidget>

class IpAddressEdit;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QSpinBox;

class EthernetSettingsWidget : public QWidget
{
    Q_OBJECT
public:
    explicit EthernetSettingsWidget(QWidget *parent = nullptr);

    int endpointKind() const;
    void setEndpointKind(int kind);
    void setServerMode(bool server);
    bool isServerMode() const;
    QString address() const;
    // False when the text is no dotted IPv4 address; the shown address then stays.
    bool setAddress(const QString &address);
    quint16 port() const;
    void setPort(quint16 port);
    bool isAutoPort() const;
    void setAutoPort(bool on);
    quint16 clientPort() const;
    void setClientPort(quint16 port);

    QComboBox *modeBox = nullptr;
    QComboBox *transportBox = nullptr;
    IpAddressEdit *addressEdit = nullptr;
    QSpinBox *portBox = nullptr;
    QCheckBox *portAutoBox = nullptr;
    QSpinBox *clientPortBox = nullptr;
    QGroupBox *clientPortGroup = nullptr;

public slots:
    void onClientServerChanged(int index);
};
