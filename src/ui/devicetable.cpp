/*
 * Shows the shared device list as a table whose selection is always whole rows. The view copies
 * the selected rows in selectionChanged, and selectedDevices and removeSelected read that copy.
 * Column widths follow the cell area on every resize until the operator drags a header section;
 * after that they are left alone. A key the table itself does not use becomes an add, edit or
 * remove request when it is released.
 */
#include "ui/devicetable.h"

#include "model/appdevices.h"
#include "model/harddevice.h"
#include "opc/server.h"
#include "ui/devicetablemodel.h"
#include "ui/messagehelpers.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QStyle>

#include <algorithm>

DeviceTable::DeviceTable(QWidget *parent)
    : QTableView(parent)
{
    m_model = new DeviceTableModel(this);
    setModel(m_model);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // Tab leaves the table for the next widget; the arrow keys walk the rows.
    setTabKeyNavigation(false);
    connect(m_model, &QAbstractItemModel::rowsInserted, this, &DeviceTable::wasInserted);
    connect(horizontalHeader(), &QHeaderView::sectionResized, this, &DeviceTable::resizeHorisontalHeader);
    connect(this, &QAbstractItemView::doubleClicked, this, &DeviceTable::editRequest);
}

HardDevice *DeviceTable::currentDevice() const
{
    const QModelIndex current = currentIndex();
    return current.isValid() ? appDevices.deviceAt(current.row()) : nullptr;
}

QList<HardDevice *> DeviceTable::selectedDevices() const
{
    QList<HardDevice *> devices;
    for (const QModelIndex &index : m_selectedRows) {
        if (HardDevice *device = appDevices.deviceAt(index.row()))
            devices.append(device);
    }
    return devices;
}

// As w shrinks, fixed widths give way to a sixth of w, and the last column takes whatever is left.
// For w = 1000, s = 166 and the widths are {166, 150, 166, 150, 50}, which leaves 318 for the
// sixth column.
QList<int> DeviceTable::columnWidths(int w)
{
    const int s = w / 6;
    QList<int> widths;
    if (w >= 1500)
        widths = {250, 150, 200, 150, 50};
    else if (w >= 1200)
        widths = {s, 150, 200, 150, 50};
    else if (w >= 900)
        widths = {s, 150, s, 150, 50};
    else if (w >= 300)
        widths = {s, s, s, s, 50};
    else
        widths = {s, s, s, s, s};
    int rest = w;
    for (int width : widths)
        rest -= width;
    widths.append(rest);
    return widths;
}

int DeviceTable::widthForCellArea(int w) const
{
    // The scroll bar extent is added whether or not the bar is shown, and the frame is counted on
    // both sides.
    return w + 2 * frameWidth() + verticalHeader()->sizeHint().width() + style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
}

void DeviceTable::sizeColumns(int w)
{
    // The flag tells resizeHorisontalHeader that the sectionResized signals below come from here
    // and not from the operator. Without it, the first automatic sizing would switch automatic
    // widths off.
    m_sizingColumns = true;
    const QList<int> widths = columnWidths(w);
    for (int column = 0; column < widths.size(); ++column)
        horizontalHeader()->resizeSection(column, widths.at(column));
    // Row heights are fitted again to their contents at the new column widths.
    verticalHeader()->resizeSections(QHeaderView::ResizeToContents);
    m_sizingColumns = false;
}

void DeviceTable::resizeEvent(QResizeEvent *event)
{
    QTableView::resizeEvent(event);
    // Once the operator has sized a column, resizes no longer touch the widths.
    if (!m_automaticWidths)
        return;
    // The widget's own resize and its cell area's both arrive here; the cell area decides.
    sizeColumns(viewport()->width());
}

void DeviceTable::resizeHorisontalHeader(int, int, int)
{
    if (!m_sizingColumns)
        m_automaticWidths = false;
}

void DeviceTable::keyPressEvent(QKeyEvent *event)
{
    QTableView::keyPressEvent(event);
    // Only a key the view did not use is remembered. An accepted key resets the record to -1.
    m_pressedKey = event->isAccepted() ? -1 : event->key();
}

void DeviceTable::keyReleaseEvent(QKeyEvent *event)
{
    QWidget::keyReleaseEvent(event);
    const int pressed = m_pressedKey;
    m_pressedKey = -1;
    // A release whose press did not reach this table unhandled does nothing. So a key pressed
    // elsewhere and released here triggers no request.
    if (event->isAccepted() || event->key() != pressed)
        return;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        emit editRequest();
        break;
    case Qt::Key_Insert:
        emit addRequest();
        break;
    case Qt::Key_Delete:
        emit removeRequest();
        break;
    default:
        return;
    }
    event->accept();
}

void DeviceTable::selectionChanged(const QItemSelection &selected, const QItemSelection &deselected)
{
    QTableView::selectionChanged(selected, deselected);
    // With row selection, selectedRows(0) lists every fully selected row once.
    m_selectedRows = selectionModel() ? selectionModel()->selectedRows(0) : QModelIndexList();
    emit wasSelectionChange(!m_selectedRows.isEmpty());
}

void DeviceTable::wasInserted(const QModelIndex &, int first, int last)
{
    for (int row = first; row <= last; ++row)
        resizeRowToContents(row);
    // The first row of the inserted block becomes the selection.
    selectRow(first);
}

// Rows go highest first, so the lower ones keep their numbers; the row that takes the place of
// the removed block becomes current, and the list is written once.
bool DeviceTable::removeSelected()
{
    // While the server is registered, or when nothing is selected, the list is left unchanged and
    // the result is still true. Declining the question also returns true.
    if ((Server::instance() && Server::instance()->isRegistered()) || m_selectedRows.isEmpty())
        return true;
    if (!MessageHelpers::question(tr("Remove selected devices?")))
        return true;
    QList<int> rows;
    for (const QModelIndex &index : qAsConst(m_selectedRows)) {
        if (!rows.contains(index.row()))
            rows.append(index.row());
    }
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    // For selected rows {7, 5, 4}, next = 7 - 3 + 1 = 5, which is where the old row 8 lands after
    // the three removals. It is then clamped to the last row; -1 means the list is now empty and
    // no row is made current.
    int next = rows.first() - rows.size() + 1;
    for (int row : qAsConst(rows))
        appDevices.remove(row);
    const int n = m_model->rowCount();
    if (next >= n)
        next = n - 1;
    if (next >= 0)
        setCurrentIndex(m_model->index(next, 0));
    return appDevices.save(false);
}

void DeviceTable::load(QString filename)
{
    // The model is reset after loading, so its per-row test texts and shown states are rebuilt for
    // the new list.
    appDevices.load(filename);
    m_model->reload();
}

void DeviceTable::save(QString filename)
{
    appDevices.save(true, filename);
}
