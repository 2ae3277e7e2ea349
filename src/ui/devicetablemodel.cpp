/*
 * Serves the shared device list to a table view, following the list's append, remove, replace and
 * change signals. Appends and removals are bracketed by the model's begin and end calls. In
 * between, a per-row test text and a cached shown state are inserted or erased at the same index,
 * so both stay aligned with the device rows. A state change only marks its row pending and starts
 * a coarse timer. When the timer fires, refreshStates compares each pending row with what data
 * last returned and emits dataChanged only for the cells that differ.
 */
#include "ui/devicetablemodel.h"

#include "model/appdevices.h"
#include "model/harddevice.h"
#include "model/protocol.h"
#include "ui/widgethelpers.h"

#include <QTimerEvent>

namespace {

enum StateIcon { NoStateIcon, OkIcon, WarningIcon, BadIcon };

// A device in the Bad state that is still at least Connected gets the warning icon rather than the
// bad one. Any state not listed gets no state icon.
StateIcon stateIconOf(int state, int connectionState)
{
    switch (state) {
    case HardDevice::Good:
        return OkIcon;
    case HardDevice::Bad:
        return connectionState >= HardDevice::Connected ? WarningIcon : BadIcon;
    case HardDevice::BadNoConnect:
        return BadIcon;
    default:
        return NoStateIcon;
    }
}

} // namespace

DeviceTableModel::DeviceTableModel(QObject *parent)
    : QAbstractTableModel(parent)
    , m_noStateIcon(QStringLiteral(":/png/device-none-16.png"))
    , m_okIcon(QStringLiteral(":/png/device-ok-16.png"))
    , m_warningIcon(QStringLiteral(":/png/device-warning-16.png"))
    , m_badIcon(QStringLiteral(":/png/device-bad-16.png"))
    , m_serialIcon(WidgetHelpers::accentPixmap(QStringLiteral(":/png/com-16.png")))
    , m_serverIcon(WidgetHelpers::accentPixmap(QStringLiteral(":/png/server-16.png")))
    , m_clientIcon(WidgetHelpers::accentPixmap(QStringLiteral(":/png/client-16.png")))
{
    connect(&appDevices, &AppDevices::willAppend, this, &DeviceTableModel::willAppend);
    connect(&appDevices, &AppDevices::wasAppend, this, &DeviceTableModel::wasAppend);
    connect(&appDevices, &AppDevices::willRemove, this, &DeviceTableModel::willRemove);
    connect(&appDevices, &AppDevices::wasRemove, this, &DeviceTableModel::wasRemove);
    connect(&appDevices, &AppDevices::wasReplace, this, &DeviceTableModel::wasEdit);
    // A device changes its connection state twice per transaction, far more often than a person
    // can follow: these changes are gathered and repaint only what they changed.
    connect(&appDevices, &AppDevices::wasChange, this, &DeviceTableModel::wasStateChange);
    // One empty test text per listed device, indexed by row. An empty text means the device's own
    // state text is shown.
    for (int i = 0; i < appDevices.count(); ++i)
        m_testTexts.append(QString());
    resetShownStates();
}

// A table has no children: a valid parent has no rows.
int DeviceTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : appDevices.count();
}

int DeviceTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

// A port of 0 means the protocol's default: 502 for Modbus TCP and 2404 for IEC 104. Other kinds
// stay 0.
quint16 DeviceTableModel::portOrDefault(quint16 port, int protocolKind)
{
    if (port != 0)
        return port;
    if (protocolKind == KindModbusTcp)
        return 502;
    if (protocolKind == KindIec104)
        return 2404;
    return 0;
}

// A listening device with port 0 and no peer shows the default port and "Client", for example
// "Server: 502 - Client: 0" when its client port is 0. A client with port 0 shows only its host
// and does not fill in the default, unlike the tool tip.
QString DeviceTableModel::interfaceText(const HardDevice *device) const
{
    if (device->isSerial())
        return device->connectionText();
    if (device->isListening()) {
        const QString peer = device->interfaceName();
        return tr("Server: %1 - %2: %3")
            .arg(QString::number(portOrDefault(device->port(), device->protocol())),
                 peer.isEmpty() ? tr("Client") : peer, QString::number(device->clientPort()));
    }
    return device->port() != 0 ? QStringLiteral("%1:%2").arg(device->host(), QString::number(device->port()))
                               : device->host();
}

QString DeviceTableModel::protocolText(const HardDevice *device) const
{
    const QString kind = Protocol::kindText(device->protocol());
    return device->isUdp() ? QStringLiteral("%1 (UDP)").arg(kind) : kind;
}

// Every name in the rich text is escaped: device names, type names and peers are free text.
QString DeviceTableModel::toolTip(const HardDevice *device) const
{
    // Any device that is not TCP is labelled UDP here.
    const QString transport = device->isTcp() ? QStringLiteral("TCP") : QStringLiteral("UDP");
    const quint16 port = portOrDefault(device->port(), device->protocol());
    QString interfaceType;
    QString addressLabel;
    QString address;
    QString remote;
    if (device->isSerial()) {
        interfaceType = tr("Serial port");
        addressLabel = tr("Port");
        address = device->connectionText();
    } else if (device->isListening()) {
        interfaceType = tr("%1 server").arg(transport);
        addressLabel = tr("Port");
        address = QString::number(port);
        const QString peer = device->interfaceName();
        // Only listening devices get the extra remote row. Without a peer it shows the client port
        // alone; with one, the escaped peer and the port.
        remote = peer.isEmpty()
            ? tr("<tr><td>Remote port</td><td>&nbsp;</td><td><i>%1</i></td></tr>").arg(device->clientPort())
            : tr("<tr><td>Remote connection</td><td>&nbsp;</td><td><i>%1:%2</i></td></tr>")
                  .arg(peer.toHtmlEscaped(), QString::number(device->clientPort()));
    } else {
        interfaceType = tr("%1 client").arg(transport);
        addressLabel = tr("Address");
        address = QStringLiteral("%1:%2").arg(device->host(), QString::number(port));
    }
    // The %4 label and the interface type come from translated strings and are inserted as they
    // are. The name, type name and address are escaped.
    return tr("<table><tr><td colspan=3><b>Device:</b></td></tr>"
              "<tr><td>Name</td><td>&nbsp;</td><td><i>%1</i></td></tr>"
              "<tr><td>Type</td><td>&nbsp;</td><td><i>%2</i></td></tr><tr><td></td></tr>"
              "<tr><td colspan=3><b>Interface:</b></td></tr>"
              "<tr><td>Type</td><td>&nbsp;</td><td><i>%3</i></td></tr>"
              "<tr><td>%4</td><td>&nbsp;</td><td><i>%5</i></td></tr>%6<tr><td></td></tr>"
              "<tr><td colspan=3><b>Protocol:</b></td></tr>"
              "<tr><td>Type</td><td>&nbsp;</td><td><i>%7</i></td></tr>"
              "<tr><td>Network address</td><td>&nbsp;</td><td><i>%8</i></td></tr></table>")
        .arg(device->name().toHtmlEscaped(), device->typeName().toHtmlEscaped(), interfaceType, addressLabel,
             address.toHtmlEscaped(), remote, Protocol::kindText(device->protocol()),
             QString::number(device->networkAddress()));
}

QIcon DeviceTableModel::stateIcon(const HardDevice *device) const
{
    switch (stateIconOf(device->state(), device->connectionState())) {
    case OkIcon:
        return m_okIcon;
    case WarningIcon:
        return m_warningIcon;
    case BadIcon:
        return m_badIcon;
    default:
        return m_noStateIcon;
    }
}

QIcon DeviceTableModel::interfaceIcon(const HardDevice *device) const
{
    if (device->isSerial())
        return m_serialIcon;
    return device->isListening() ? m_serverIcon : m_clientIcon;
}

// Besides answering the view, data records in m_shown the state icon, the state text and a
// listening device's peer as it returns them. refreshStates then compares against what the view
// actually last fetched.
QVariant DeviceTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.parent().isValid())
        return QVariant();
    const HardDevice *device = appDevices.deviceAt(index.row());
    if (!device)
        return QVariant();
    if (role == Qt::ToolTipRole)
        return toolTip(device);
    const int row = index.row();
    // The cache can be shorter than the list; then nothing is recorded, but the cell is still
    // answered.
    ShownState *shown = row < int(m_shown.size()) ? &m_shown[size_t(row)] : nullptr;
    if (role == Qt::DecorationRole) {
        if (index.column() == NameColumn) {
            if (shown)
                shown->icon = stateIconOf(device->state(), device->connectionState());
            return stateIcon(device);
        }
        if (index.column() == InterfaceColumn)
            return interfaceIcon(device);
        return QVariant();
    }
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (index.column()) {
    case NameColumn:
        return device->name();
    case TypeColumn:
        return device->typeName();
    case InterfaceColumn:
        if (shown && device->isListening())
            shown->peer = device->interfaceName();
        return interfaceText(device);
    case ProtocolColumn:
        return protocolText(device);
    case AddressColumn:
        // The network address is returned as a number, not as text.
        return device->networkAddress();
    case StateColumn: {
        QString text = stateColumnText(row, device);
        if (shown)
            shown->text = text;
        return text;
    }
    default:
        return QVariant();
    }
}

QVariant DeviceTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return QVariant();
    // Only the "#" column has a header tool tip.
    if (role == Qt::ToolTipRole)
        return section == AddressColumn ? tr("Network number") : QVariant();
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case NameColumn:
        return tr("Name");
    case TypeColumn:
        return tr("Type");
    case InterfaceColumn:
        return tr("Interface");
    case ProtocolColumn:
        return tr("Protocol");
    case AddressColumn:
        return QStringLiteral("#");
    case StateColumn:
        return tr("State");
    default:
        return QVariant();
    }
}

// Rows out of range are ignored. wasEdit repaints the whole row and refreshes its cached shown
// state.
void DeviceTableModel::setTestResult(int row, const QString &text)
{
    if (row < 0 || row >= m_testTexts.size())
        return;
    m_testTexts[row] = text;
    wasEdit(row);
}

// The State column changes in place: a reset would drop the selection, and with it the cancel of
// the test that is starting.
void DeviceTableModel::clearTestResults()
{
    for (QString &text : m_testTexts)
        text.clear();
    // One dataChanged covers the whole State column, from row 0 to the last.
    if (!m_testTexts.isEmpty())
        emit dataChanged(index(0, StateColumn), index(m_testTexts.size() - 1, StateColumn));
}

// Both per-row lists are rebuilt between the begin and end of the reset, so the view never reads
// them at a different length from the device list.
void DeviceTableModel::reload()
{
    beginResetModel();
    m_testTexts.clear();
    for (int i = 0; i < appDevices.count(); ++i)
        m_testTexts.append(QString());
    resetShownStates();
    endResetModel();
}

void DeviceTableModel::willAppend(int indx)
{
    // The view is told before the device is in the list, so empty slots are inserted at the same
    // index. qBound keeps the insert inside each list even if it is out of step. The real shown
    // state is filled in by wasAppend once the device exists.
    beginInsertRows(QModelIndex(), indx, indx);
    m_testTexts.insert(qBound(0, indx, m_testTexts.size()), QString());
    m_shown.insert(m_shown.begin() + qBound(0, indx, int(m_shown.size())), ShownState());
}

void DeviceTableModel::wasAppend(int indx)
{
    if (indx >= 0 && indx < int(m_shown.size()))
        m_shown[indx] = shownState(indx);
    endInsertRows();
}

void DeviceTableModel::willRemove(int indx)
{
    // Both per-row entries are erased between the begin and end calls; each erase is skipped if
    // its list is already too short.
    beginRemoveRows(QModelIndex(), indx, indx);
    if (indx >= 0 && indx < m_testTexts.size())
        m_testTexts.removeAt(indx);
    if (indx >= 0 && indx < int(m_shown.size()))
        m_shown.erase(m_shown.begin() + indx);
}

void DeviceTableModel::wasRemove(int)
{
    endRemoveRows();
}

// A device that is not (or no longer) listed reports row -1: there is no row to repaint.
void DeviceTableModel::wasEdit(int indx)
{
    // Out-of-range rows return before the cache is touched; otherwise the row's shown state is
    // refreshed and the whole row is repainted.
    if (indx < 0 || indx >= rowCount())
        return;
    if (indx < int(m_shown.size()))
        m_shown[indx] = shownState(indx);
    emit dataChanged(index(indx, 0), index(indx, ColumnCount - 1));
}

void DeviceTableModel::wasStateChange(int indx)
{
    if (indx < 0 || indx >= int(m_shown.size()))
        return;
    m_shown[indx].pending = true;
    // A running timer is not restarted. Every change within stateRefreshMs of the first lands in
    // one refresh, and a steady stream of changes cannot put the refresh off indefinitely.
    if (!m_refreshTimer.isActive())
        m_refreshTimer.start(stateRefreshMs, Qt::CoarseTimer, this);
}

void DeviceTableModel::timerEvent(QTimerEvent *event)
{
    // Timers other than the refresh timer go to the base class.
    if (event->timerId() != m_refreshTimer.timerId()) {
        QAbstractTableModel::timerEvent(event);
        return;
    }
    // The timer is used as a one-shot: it is stopped before the refresh, and the next change
    // starts it again.
    m_refreshTimer.stop();
    refreshStates();
}

QString DeviceTableModel::stateColumnText(int row, const HardDevice *device) const
{
    // value returns an empty string for a row without a test text, so the device's own state text
    // is used then.
    const QString test = m_testTexts.value(row);
    return test.isEmpty() ? device->stateText() : test;
}

// A row with no device gets a default ShownState.
DeviceTableModel::ShownState DeviceTableModel::shownState(int row) const
{
    ShownState shown;
    const HardDevice *device = appDevices.deviceAt(row);
    if (!device)
        return shown;
    shown.icon = stateIconOf(device->state(), device->connectionState());
    shown.text = stateColumnText(row, device);
    if (device->isListening())
        shown.peer = device->interfaceName();
    return shown;
}

void DeviceTableModel::resetShownStates()
{
    m_shown.clear();
    for (int row = 0; row < appDevices.count(); ++row)
        m_shown.push_back(shownState(row));
}

// A row is compared with what it showed: the icon and the text follow the pair of states, the
// interface text of a listening device its peer. Rows out of view cost only the comparison.
void DeviceTableModel::refreshStates()
{
    m_refreshTimer.stop();
    // Only rows present in both the cache and the list are walked.
    const int rows = qMin(int(m_shown.size()), appDevices.count());
    for (int row = 0; row < rows; ++row) {
        ShownState &shown = m_shown[row];
        if (!shown.pending)
            continue;
        shown.pending = false;
        const HardDevice *device = appDevices.deviceAt(row);
        if (!device)
            continue;
        const int icon = stateIconOf(device->state(), device->connectionState());
        // The icon kind is compared, not the QIcon, so an unchanged kind costs no repaint of the
        // Name cell.
        if (icon != shown.icon) {
            shown.icon = icon;
            const QModelIndex cell = index(row, NameColumn);
            emit dataChanged(cell, cell, {Qt::DecorationRole});
        }
        QString text = stateColumnText(row, device);
        if (text != shown.text) {
            shown.text = std::move(text);
            const QModelIndex cell = index(row, StateColumn);
            emit dataChanged(cell, cell, {Qt::DisplayRole});
        }
        // Only listening devices have their peer compared. Other devices show no peer in the
        // Interface column.
        if (device->isListening()) {
            QString peer = device->interfaceName();
            if (peer != shown.peer) {
                shown.peer = std::move(peer);
                const QModelIndex cell = index(row, InterfaceColumn);
                emit dataChanged(cell, cell, {Qt::DisplayRole});
            }
        }
    }
}
