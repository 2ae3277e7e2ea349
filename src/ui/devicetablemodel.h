#pragma once

// The rows of the device table: one per device of the device list, in list order, following the
// list through its signals, with the result of each row's last connection test.

#include <QAbstractTableModel>
#include <QBasicTimer>
#include <QIcon>
#include <QStringList>

#include <vector>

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

    // How long state changes are gathered before their rows are looked at again.
    static constexpr int stateRefreshMs = 250;
    // Repaints the cells of the rows whose state changed since the last look, now.
    void refreshStates();
    bool refreshPending() const { return m_refreshTimer.isActive(); }

public slots:
    void willAppend(int indx);
    void wasAppend(int indx);
    void willRemove(int indx);
    void wasRemove(int indx);
    void wasEdit(int indx);
    // A device's run or connection state changed: its row is looked at again within
    // stateRefreshMs, and only the cells whose shown value differs are repainted.
    void wasStateChange(int indx);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    // What the view last took of a row's state cells, to find the cells a state change repaints.
    // Taken where the view asks (data), not where a change is announced: a repaint of the row for
    // any other reason shows the state of that moment.
    struct ShownState
    {
        int icon = -1;
        QString text;
        QString peer;
        bool pending = false;
    };
    ShownState shownState(int row) const;
    // The State column's text: the connection test's result while there is one.
    QString stateColumnText(int row, const HardDevice *device) const;
    void resetShownStates();

    QIcon m_noStateIcon;
    QIcon m_okIcon;
    QIcon m_warningIcon;
    QIcon m_badIcon;
    QIcon m_serialIcon;
    QIcon m_serverIcon;
    QIcon m_clientIcon;
    QStringList m_testTexts;
    // One per row, in row order, beside the test texts.
    mutable std::vector<ShownState> m_shown;
    QBasicTimer m_refreshTimer;
};
