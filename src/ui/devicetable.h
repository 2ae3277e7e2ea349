#pragma once

// The device table of the main window: one row per device, columns sized by the available width
// until the operator sizes one, keys and double clicks turned into add, edit and remove requests,
// and the removal of the selected devices after a confirmation.

#include <QModelIndexList>
#include <QTableView>

class DeviceTableModel;
class HardDevice;

class DeviceTable : public QTableView
{
    Q_OBJECT
public:
    explicit DeviceTable(QWidget *parent = nullptr);

    HardDevice *currentDevice() const;
    QList<HardDevice *> selectedDevices() const;
    DeviceTableModel *tableModel() const { return m_model; }

    // The widths of the six columns for a cell area w pixels wide.
    static QList<int> columnWidths(int w);
    // The width of the whole table whose cell area is w pixels wide, a vertical scroll bar
    // included.
    int widthForCellArea(int w) const;
    bool automaticWidths() const { return m_automaticWidths; }

signals:
    void wasSelectionChange(bool select);
    void dropFile(QString filename);
    void addRequest();
    void editRequest();
    void removeRequest();

public slots:
    // False only when devices were removed and the list could not be saved.
    bool removeSelected();
    void load(QString filename);
    void save(QString filename);
    void wasInserted(const QModelIndex &parent, int first, int last);
    void resizeHorisontalHeader(int indx, int old_size, int new_size);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void selectionChanged(const QItemSelection &selected, const QItemSelection &deselected) override;

private:
    void sizeColumns(int w);

    bool m_automaticWidths = true;
    bool m_sizingColumns = false;
    QModelIndexList m_selectedRows;
    int m_pressedKey = -1;
    DeviceTableModel *m_model = nullptr;
};
