#pragma once

// The serial port chooser: the ports present on the machine, then a separator and the absent
// ports COM1 to COM99 greyed out, with a button that lists them again.

#include <QList>
#include <QString>
#include <QWidget>

class QComboBox;
class QToolButton;

namespace SerialPortListing {

struct Entry
{
    QString name;
    QString text;
    bool present = false;
};

// The present ports in the platform's order, then the absent ones of COM1 to COM99. A name of 4
// characters or fewer is followed by the given number of blanks, so the columns line up.
QList<Entry> entries(int padding);
// The tool tip of a port list: which folder's "COMn" files it shows.
QString folderToolTip();

} // namespace SerialPortListing

class SerialPortComboBox : public QWidget
{
    Q_OBJECT
public:
    explicit SerialPortComboBox(QWidget *parent = nullptr);

    void setCurrentPortName(const QString &name);
    QString currentPortName(int index = -1) const;

    QComboBox *combo = nullptr;
    QToolButton *refreshButton = nullptr;

signals:
    void currentPortNameChanged(const QString &port_name);
    void currentPortNameChanged();

public slots:
    void updatePorts();
    void onCurrentChanged(int indx);
};
