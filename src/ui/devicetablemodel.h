#pragma once

// The rows of the device table: one per device of the device list, in list order, following the
// list through its signals, with the result of each row's last connection test.

#include <QAbstractTableModel>
#include <QIcon>
#include <QStringList>

class HardDevice;

class DeviceTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { NameColumn, TypeColumn, InterfaceColumn, ProtocolColumn, AddressColumn, StateColumn, ColumnCount };

    explicit DeviceTableModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    void setTestResult(int row, const QString &text);
    void clearTestResults();
    void reload();

    // The texts and icons of a device, as the columns show them.
    QString interfaceText(const HardDevice *device) const;
    QString protocolText(const HardDevice *device) const;
    QString toolTip(const HardDevice *device) const;
    QIcon stateIcon(const HardDevice *device) const;
    QIcon interfaceIcon(const HardDevice *device) const;
    // The port a protocol takes when the endpoint names none: 502 Modbus TCP, 2404 IEC 104.
    static quint16 portOrDefault(quint16 port, int protocolKind);

public slots:
    void willAppend(int indx);
    void wasAppend(int indx);
    void willRemove(int indx);
    void wasRemove(int indx);
    void wasEdit(int indx);

private:
    QIcon m_noStateIcon;
    QIcon m_okIcon;
    QIcon m_warningIcon;
    QIcon m_badIcon;
    QIcon m_serialIcon;
    QIcon m_serverIcon;
    QIcon m_clientIcon;
    QStringList m_testTexts;
};
