// The device table and its model: the model contract on the live device list, the data of every
// column, the column-width bands, keys and double click, and the removal of selected devices.

#include "../testsupport.h"
#include "testcase.h"
#include "uitestsupport.h"

#include "core/settings.h"
#include "model/appdevices.h"
#include "model/devicefactory.h"
#include "model/harddevice.h"
#include "opc/server.h"
#include "ui/devicetable.h"
#include "ui/devicetablemodel.h"
#include "ui/widgethelpers.h"

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QScopeGuard>
#include <QTranslator>
#include <QtTest>

namespace {

// Builds a device through the factory by type name and sets its name, connection text and
// protocol; with the defaults it is a "Meter" on "COM1" with protocol 0. The device is not listed
// until the caller appends it.
HardDevice *makeDevice(const QString &name, const QString &endpoint = QStringLiteral("COM1"), int protocol = 0,
                       const QString &type = QStringLiteral("Meter"))
{
    HardDevice *device = DeviceFactory::instance()->create(type);
    device->setName(name);
    device->setConnectionText(endpoint);
    device->setProtocol(protocol);
    return device;
}

void fill(int count)
{
    // Row i is named "Di", so D0, D1, D2 for a count of 3; removeSelected builds its expected
    // names from this pattern. A count of zero or less appends nothing.
    for (int i = 0; i < count; ++i)
        appDevices.append(makeDevice(QStringLiteral("D%1").arg(i)));
}

QStringList names()
{
    // Reads the names in row order from the global list, so a comparison checks both which devices
    // remain and their order.
    QStringList list;
    for (int row = 0; row < appDevices.count(); ++row)
        list << appDevices.deviceAt(row)->name();
    return list;
}

QImage iconImage(const QVariant &icon)
{
    // Renders the icon at 16x16 so two icons are compared by their pixels; a variant that holds no
    // icon gives a null image.
    return qvariant_cast<QIcon>(icon).pixmap(16, 16).toImage();
}

// Pairs of device state and connection state.
using States = QList<QPair<int, int>>;

} // namespace

class TstDeviceTable : public TestCase
{
    Q_OBJECT

private slots:
    // Runs after every test function, and after every data row. It empties the shared list,
    // deletes the saved device file (removeRefused relies on that file being absent) and
    // unregisters server 0 so that a registration does not carry into later tests.
    void cleanup()
    {
        appDevices.clear();
        QFile::remove(AppDevices::defaultFilePath());
        nuvexOpcServer.unregisterServer(0);
        TestCase::cleanup();
    }

    // Qt's own checker watches the model while the list changes under it.
    void modelKeepsContract()
    {
        DeviceTable table;
        DeviceTableModel *model = table.tableModel();
        // In QtTest mode the tester turns any breach of the model contract during the calls below
        // into a test failure.
        QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        fill(3);
        QCOMPARE(model->rowCount(), 3);
        // The model is flat: a valid index has no children. The six columns are name, type,
        // interface, protocol, number and state, in the order that columns() checks.
        QCOMPARE(model->rowCount(model->index(0, 0)), 0);
        QCOMPARE(model->columnCount(), 6);
        HardDevice *replacement = makeDevice(QStringLiteral("New"));
        // The list is D0, New, D2 after this; the row is swapped in place rather than removed and
        // inserted again.
        appDevices.replace(appDevices.deviceAt(1), replacement);
        appDevices.deviceAt(0)->setStates(HardDevice::Good, HardDevice::Connected);
        // A device that is not listed reports row -1.
        QScopedPointer<HardDevice> loose(makeDevice(QStringLiteral("Loose")));
        // The tester would flag a signal for an invalid row, so this checks that the model does
        // not emit one for an unlisted device.
        appDevices.deviceChanged(loose.data());
        model->setTestResult(2, QStringLiteral("Connect"));
        // Row 7 lies outside a three-row list; as with the unlisted device, no bad index may reach
        // the tester.
        model->setTestResult(7, QStringLiteral("Connect"));
        appDevices.remove(0);
        model->clearTestResults();
        // Trace: D0, New, D2 becomes New, D2 after remove(0), and then New after remove(1).
        appDevices.remove(1);
        QCOMPARE(names(), QStringList{QStringLiteral("New")});
        QCOMPARE(model->rowCount(), 1);
    }

    void columns_data()
    {
        // Each row gives the connection text, the protocol number and the client port, followed by
        // the expected interface text, protocol text, interface icon resource and tooltip
        // fragments.
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<int>("protocol");
        QTest::addColumn<int>("clientPort");
        QTest::addColumn<QString>("interfaceText");
        QTest::addColumn<QString>("protocolText");
        QTest::addColumn<QString>("interfaceIcon");
        QTest::addColumn<QStringList>("tipParts");
        QTest::newRow("serial") << "COM3" << 0 << 0 << "COM3" << "Modbus RTU" << ":/png/com-16.png"
                                << QStringList{"<i>Serial port</i>", "<td>Port</td>", "<i>COM3</i>"};
        QTest::newRow("client without port") << "tcp://10.0.0.5" << 1 << 0 << "10.0.0.5" << "Modbus TCP"
                                             << ":/png/client-16.png"
                                             << QStringList{"<i>TCP client</i>", "<td>Address</td>", "<i>10.0.0.5:502</i>"};
        QTest::newRow("client with port") << "tcp://10.0.0.5:1502" << 1 << 0 << "10.0.0.5:1502" << "Modbus TCP"
                                          << ":/png/client-16.png" << QStringList{"<i>10.0.0.5:1502</i>"};
        // The udp scheme adds "(UDP)" to the protocol name, and the tooltip calls the link a UDP
        // client.
        QTest::newRow("udp client") << "udp://10.0.0.7:2000" << 1 << 0 << "10.0.0.7:2000" << "Modbus TCP (UDP)"
                                    << ":/png/client-16.png" << QStringList{"<i>UDP client</i>", "<i>Modbus TCP</i>"};
        // The host "any" marks a listening device: the interface text joins the server port and
        // the client port. With port 0 in the endpoint, this protocol shows 2404 as the server
        // port.
        QTest::newRow("listening IEC 104") << "udp://any:0" << 3 << 3000 << "Server: 2404 - Client: 3000"
                                           << "IEC 60870-5-104 (UDP)" << ":/png/server-16.png"
                                           << QStringList{"<i>UDP server</i>", "<i>2404</i>", "Remote port", "<i>3000</i>"};
        QTest::newRow("listening Modbus") << "udp://any:5000" << 1 << 49001 << "Server: 5000 - Client: 49001"
                                          << "Modbus TCP (UDP)" << ":/png/server-16.png" << QStringList{"<i>5000</i>"};
    }

    void columns()
    {
        QFETCH(QString, endpoint);
        QFETCH(int, protocol);
        QFETCH(int, clientPort);
        QFETCH(QString, interfaceText);
        QFETCH(QString, protocolText);
        QFETCH(QString, interfaceIcon);
        QFETCH(QStringList, tipParts);
        DeviceTable table;
        DeviceTableModel *model = table.tableModel();
        HardDevice *device = makeDevice(QStringLiteral("Pump"), endpoint, protocol);
        // The data rows hold the port as an int; every value used fits in quint16.
        device->setClientPort(quint16(clientPort));
        // Network number 17 should appear both as the int in column 4 and as "<i>17</i>" in the
        // tooltip.
        device->setNetworkAddress(17);
        appDevices.append(device);
        QCOMPARE(model->data(model->index(0, 0)).toString(), QStringLiteral("Pump"));
        QCOMPARE(model->data(model->index(0, 1)).toString(), QStringLiteral("Meter"));
        QCOMPARE(model->data(model->index(0, 2)).toString(), interfaceText);
        QCOMPARE(model->data(model->index(0, 3)).toString(), protocolText);
        QCOMPARE(model->data(model->index(0, 4)), QVariant(17));
        QCOMPARE(model->data(model->index(0, 5)).toString(), device->stateText());
        // The interface icon is the accent-tinted pixmap of the resource, not the plain file.
        QCOMPARE(iconImage(model->data(model->index(0, 2), Qt::DecorationRole)),
                 WidgetHelpers::accentPixmap(interfaceIcon).toImage());
        // Only the interface column has a decoration among those checked here; the protocol column
        // has none, and the name column returns no EditRole value.
        QVERIFY(!model->data(model->index(0, 3), Qt::DecorationRole).isValid());
        QVERIFY(!model->data(model->index(0, 0), Qt::EditRole).isValid());
        const QString tip = model->data(model->index(0, 0), Qt::ToolTipRole).toString();
        // The tooltip is the same for the whole row, so column 0 and column 4 give the same text.
        QCOMPARE(model->data(model->index(0, 4), Qt::ToolTipRole).toString(), tip);
        QVERIFY(tip.contains(QStringLiteral("<i>17</i>")));
        for (const QString &part : tipParts)
            QVERIFY2(tip.contains(part), qPrintable(part + QStringLiteral(" in ") + tip));
        QCOMPARE(model->headerData(4, Qt::Horizontal).toString(), QStringLiteral("#"));
        QCOMPARE(model->headerData(4, Qt::Horizontal, Qt::ToolTipRole).toString(), QStringLiteral("Network number"));
        QCOMPARE(model->headerData(5, Qt::Horizontal).toString(), QStringLiteral("State"));
        // Rows have no vertical header labels.
        QVERIFY(!model->headerData(0, Qt::Vertical).isValid());
    }

    // With the catalogues installed the protocol column reads in Russian, an unknown protocol too.
    void protocolInRussian()
    {
        QTranslator shared;
        QVERIFY(shared.load(QStringLiteral(":/server_ru.qm")));
        QCoreApplication::installTranslator(&shared);
        // The guard removes the translator even when a failed check returns early, so later tests,
        // which compare English text, do not see Russian text.
        auto uninstall = qScopeGuard([&shared] { QCoreApplication::removeTranslator(&shared); });
        DeviceTable table;
        DeviceTableModel *model = table.tableModel();
        appDevices.append(makeDevice(QStringLiteral("Known"), QStringLiteral("tcp://10.0.0.5"), 3));
        // Protocol -1 matches no known protocol, so its cell shows the translated "unknown" text.
        appDevices.append(makeDevice(QStringLiteral("Unknown"), QStringLiteral("tcp://10.0.0.6"), -1));
        QCOMPARE(model->data(model->index(0, 3)).toString(), QString::fromUtf8("МЭК 60870-5-104"));
        QCOMPARE(model->data(model->index(1, 3)).toString(), QString::fromUtf8("Неизвестно"));
    }

    // Device and type names are free text; in the rich text they stay text.
    void toolTipEscapesNames()
    {
        DeviceTable table;
        // The name holds markup, an ampersand and "%1", and the type holds markup. The expected
        // text keeps "%1" as it is, so no argument substitution runs on it.
        appDevices.append(makeDevice(QStringLiteral("<b>A&B</b> %1"), QStringLiteral("COM2"), 0, QStringLiteral("<i>T</i>")));
        // The tooltip is read from column 1; it is the same for the whole row.
        const QString tip = table.tableModel()->data(table.tableModel()->index(0, 1), Qt::ToolTipRole).toString();
        QVERIFY2(tip.contains(QStringLiteral("<i>&lt;b&gt;A&amp;B&lt;/b&gt; %1</i>")), qPrintable(tip));
        QVERIFY2(tip.contains(QStringLiteral("<i>&lt;i&gt;T&lt;/i&gt;</i>")), qPrintable(tip));
        QVERIFY(tip.contains(QStringLiteral("<i>1</i>")));
    }

    void stateIcon_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("connection");
        QTest::addColumn<QString>("icon");
        // Bad while connected or in a transaction shows the warning icon. Bad while disconnected,
        // or BadNoConnect, shows the bad icon.
        QTest::newRow("good") << int(HardDevice::Good) << int(HardDevice::Connected) << ":/png/device-ok-16.png";
        QTest::newRow("bad connected") << int(HardDevice::Bad) << int(HardDevice::Connected) << ":/png/device-warning-16.png";
        QTest::newRow("bad in transaction") << int(HardDevice::Bad) << int(HardDevice::Transaction) << ":/png/device-warning-16.png";
        QTest::newRow("bad disconnected") << int(HardDevice::Bad) << int(HardDevice::Disconnected) << ":/png/device-bad-16.png";
        QTest::newRow("no connect") << int(HardDevice::BadNoConnect) << int(HardDevice::Connected) << ":/png/device-bad-16.png";
        QTest::newRow("none") << int(HardDevice::None) << int(HardDevice::Connecting) << ":/png/device-none-16.png";
    }

    void stateIcon()
    {
        QFETCH(int, state);
        QFETCH(int, connection);
        QFETCH(QString, icon);
        DeviceTable table;
        appDevices.append(makeDevice(QStringLiteral("D")));
        appDevices.deviceAt(0)->setStates(state, connection);
        const QImage shown = iconImage(table.tableModel()->data(table.tableModel()->index(0, 0), Qt::DecorationRole));
        // State icons are compared against the plain resource icon, unlike the accent-tinted
        // interface icon.
        QCOMPARE(shown, QIcon(icon).pixmap(16, 16).toImage());
    }

    void testTexts()
    {
        DeviceTable table;
        DeviceTableModel *model = table.tableModel();
        fill(2);
        QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
        // A test result replaces the state text of that row and emits dataChanged once,
        // immediately.
        model->setTestResult(1, QStringLiteral("No connect"));
        QCOMPARE(changed.count(), 1);
        // A later state change leaves the test text in place until clearTestResults.
        appDevices.deviceAt(1)->setStates(HardDevice::Good, HardDevice::Connected);
        QCOMPARE(model->data(model->index(1, 5)).toString(), QStringLiteral("No connect"));
        QCOMPARE(model->data(model->index(0, 5)).toString(), appDevices.deviceAt(0)->stateText());
        model->clearTestResults();
        QCOMPARE(model->data(model->index(1, 5)).toString(), appDevices.deviceAt(1)->stateText());
    }

    // State changes repaint each changed cell once, a little later; a change that comes back to
    // what the row shows repaints nothing. An edit still repaints the whole row at once.
    //
    // The view also paints a row for reasons of its own (a selection, a click, a resize), and then
    // shows the state of that moment: a state that comes back before the refresh (a device
    // restarted by the server's start) must still repaint what the view took in between.
    void stateChangesAreGathered_data()
    {
        QTest::addColumn<States>("changes");
        // After how many of the changes the view paints the row; -1 when it does not.
        QTest::addColumn<int>("paintedAfter");
        QTest::addColumn<QList<int>>("columns");
        const QPair<int, int> good(HardDevice::Good, HardDevice::Connected);
        const QPair<int, int> busy(HardDevice::Good, HardDevice::Transaction);
        const QPair<int, int> connecting(HardDevice::None, HardDevice::Connecting);
        // The list makes 200 changes that alternate between busy and good and end on good, which
        // the row already shows, so nothing is repainted.
        States flips;
        for (int i = 0; i < 100; ++i)
            flips << busy << good;
        QTest::newRow("transactions back and forth") << flips << -1 << QList<int>{};
        // The stream `flips << busy` appends to flips in place, after the row above has already
        // copied it. Ending in busy changes only the state text, because a good device keeps the
        // same icon during a transaction.
        QTest::newRow("ending in a transaction") << (flips << busy) << -1 << QList<int>{5};
        QTest::newRow("connection lost") << States{busy, {HardDevice::BadNoConnect, HardDevice::Connecting}} << -1
                                         << QList<int>{0, 5};
        QTest::newRow("error while connected") << States{{HardDevice::Bad, HardDevice::Connected}} << -1
                                               << QList<int>{0, 5};
        QTest::newRow("waiting for the peer") << States{connecting, {HardDevice::None, HardDevice::WaitRemoteConnection}}
                                              << -1 << QList<int>{0, 5};
        // Connecting and then good again before the refresh, with no paint in between: the row
        // still shows good, so nothing is repainted.
        QTest::newRow("restarted unseen") << States{connecting, good} << -1 << QList<int>{};
        // The view read the row after the connecting change, so the return to good must repaint
        // both cells that it took in.
        QTest::newRow("restart painted in between") << States{connecting, good} << 1 << QList<int>{0, 5};
    }

    void stateChangesAreGathered()
    {
        QFETCH(States, changes);
        QFETCH(int, paintedAfter);
        QFETCH(QList<int>, columns);
        DeviceTable table;
        DeviceTableModel *model = table.tableModel();
        fill(3);
        HardDevice *device = appDevices.deviceAt(2);
        // Together with refreshStates, this sets the shown baseline to good and connected before
        // the spy starts, so only the changes below are counted.
        device->setStates(HardDevice::Good, HardDevice::Connected);
        model->refreshStates();
        QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
        for (int i = 0; i < changes.size(); ++i) {
            // When i equals paintedAfter, the icon and state cells are read as a paint would read
            // them, before change i; with -1 this never happens.
            if (i == paintedAfter) {
                model->data(model->index(2, 0), Qt::DecorationRole);
                model->data(model->index(2, 5));
            }
            device->setStates(changes.at(i).first, changes.at(i).second);
        }
        // A row that goes before the refresh: the change stays with its device's row.
        appDevices.remove(0);
        // Nothing is emitted synchronously; the repaints come only from the delayed refresh.
        QVERIFY(changed.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!model->refreshPending(), 10000);
        QList<int> repainted;
        for (const QList<QVariant> &signal : qAsConst(changed)) {
            const auto from = signal.at(0).value<QModelIndex>();
            // Each gathered signal covers exactly one cell, because its top-left and bottom-right
            // indexes match.
            QCOMPARE(signal.at(1).value<QModelIndex>(), from);
            QCOMPARE(from.row(), 1);
            repainted << from.column();
        }
        QCOMPARE(repainted, columns);
        QCOMPARE(model->data(model->index(1, 5)).toString(), device->stateText());

        changed.clear();
        // Replacing a device with itself counts as an edit: a single signal that spans columns 0
        // to 5 of its row, without delay.
        appDevices.replace(device, device);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).value<QModelIndex>(), model->index(1, 0));
        QCOMPARE(changed.at(0).at(1).value<QModelIndex>(), model->index(1, 5));
    }

    void columnWidths_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QList<int>>("widths");
        // In each row the widths add up to the viewport width; for example, 250+150+200+150+50+800
        // = 1600. At 240 every column gets 40.
        QTest::newRow("1600") << 1600 << QList<int>{250, 150, 200, 150, 50, 800};
        QTest::newRow("1300") << 1300 << QList<int>{216, 150, 200, 150, 50, 534};
        QTest::newRow("1000") << 1000 << QList<int>{166, 150, 166, 150, 50, 318};
        QTest::newRow("600") << 600 << QList<int>{100, 100, 100, 100, 50, 150};
        QTest::newRow("240") << 240 << QList<int>{40, 40, 40, 40, 40, 40};
    }

    void columnWidths()
    {
        QFETCH(int, width);
        QFETCH(QList<int>, widths);
        // The static calculation is checked first, then the header of a live table.
        QCOMPARE(DeviceTable::columnWidths(width), widths);
        DeviceTable table;
        table.show();
        QVERIFY(QTest::qWaitForWindowExposed(&table));
        // The outer width is adjusted by the difference between the target and the current
        // viewport width, so frame and scroll bar space are accounted for.
        table.resize(table.width() + width - table.viewport()->width(), 300);
        QTRY_COMPARE_WITH_TIMEOUT(table.viewport()->width(), width, 5000);
        QList<int> shown;
        for (int column = 0; column < 6; ++column)
            shown << table.horizontalHeader()->sectionSize(column);
        QCOMPARE(shown, widths);
    }

    void operatorSizedColumnStays()
    {
        DeviceTable table;
        table.resize(1000, 300);
        table.show();
        QVERIFY(QTest::qWaitForWindowExposed(&table));
        // Resizing a section by hand turns off automatic widths, so the later resize must leave
        // sections 0 and 1 as they were.
        table.horizontalHeader()->resizeSection(1, 77);
        QVERIFY(!table.automaticWidths());
        const int first = table.horizontalHeader()->sectionSize(0);
        table.resize(1600, 300);
        QTRY_COMPARE_WITH_TIMEOUT(table.width(), 1600, 5000);
        QCOMPARE(table.horizontalHeader()->sectionSize(0), first);
        QCOMPARE(table.horizontalHeader()->sectionSize(1), 77);
    }

    void keys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("request");
        QTest::newRow("return") << int(Qt::Key_Return) << "edit";
        QTest::newRow("enter") << int(Qt::Key_Enter) << "edit";
        QTest::newRow("insert") << int(Qt::Key_Insert) << "add";
        QTest::newRow("delete") << int(Qt::Key_Delete) << "remove";
        // Down is taken by the table without any request; the empty string expects no signal.
        QTest::newRow("arrow consumed") << int(Qt::Key_Down) << "";
    }

    void keys()
    {
        QFETCH(int, key);
        QFETCH(QString, request);
        DeviceTable table;
        fill(3);
        table.show();
        QVERIFY(QTest::qWaitForWindowExposed(&table));
        // The current index is set so that edit and remove have a row to act on.
        table.setCurrentIndex(table.tableModel()->index(0, 0));
        QSignalSpy add(&table, &DeviceTable::addRequest);
        QSignalSpy edit(&table, &DeviceTable::editRequest);
        QSignalSpy remove(&table, &DeviceTable::removeRequest);
        QTest::keyPress(&table, Qt::Key(key));
        // A key press emits nothing; requests come only on release.
        QCOMPARE(add.count() + edit.count() + remove.count(), 0);
        QTest::keyRelease(&table, Qt::Key(key));
        QCOMPARE(add.count(), request == QLatin1String("add") ? 1 : 0);
        QCOMPARE(edit.count(), request == QLatin1String("edit") ? 1 : 0);
        QCOMPARE(remove.count(), request == QLatin1String("remove") ? 1 : 0);
    }

    void doubleClickAsksEdit()
    {
        DeviceTable table;
        fill(2);
        table.show();
        QVERIFY(QTest::qWaitForWindowExposed(&table));
        QSignalSpy edit(&table, &DeviceTable::editRequest);
        const QRect cell = table.visualRect(table.tableModel()->index(1, 3));
        // A double click is a press followed by the double-click event on the same cell.
        QTest::mouseClick(table.viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        QTest::mouseDClick(table.viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        // The click and the double click together must give exactly one editRequest.
        QCOMPARE(edit.count(), 1);
    }

    // A new row is the selected one; the selection reports itself.
    void appendedRowIsSelected()
    {
        DeviceTable table;
        fill(2);
        // The spy is created before the append, so it records the selection change that the new
        // row causes.
        QSignalSpy selection(&table, &DeviceTable::wasSelectionChange);
        appDevices.append(makeDevice(QStringLiteral("Third")));
        QVERIFY(!selection.isEmpty());
        QCOMPARE(selection.last().at(0).toBool(), true);
        QCOMPARE(table.selectedDevices(), QList<HardDevice *>{appDevices.deviceAt(2)});
        QCOMPARE(table.currentDevice(), appDevices.deviceAt(2));
        table.clearSelection();
        // Clearing the selection reports false, meaning nothing is selected.
        QCOMPARE(selection.last().at(0).toBool(), false);
        QVERIFY(table.selectedDevices().isEmpty());
    }

    void removeSelected_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<int>("current");
        // The selected rows are given unsorted. current is the row of the device after the last
        // removed row, or of the one before it when none follows. For eight rows with 2 and 5
        // removed, D0 D1 D3 D4 D6 D7 remain, and D6 is at row 4.
        QTest::newRow("rows 2 and 5 of eight") << 8 << QList<int>{5, 2} << 4;
        // Rows 3 and 4 of five: D0 D1 D2 remain, nothing follows, so D2 at row 2 becomes current.
        // Removing every row leaves no current row (-1).
        QTest::newRow("last two of five") << 5 << QList<int>{3, 4} << 2;
        QTest::newRow("first and last of six") << 6 << QList<int>{0, 5} << 3;
        QTest::newRow("every row") << 3 << QList<int>{0, 1, 2} << -1;
    }

    void removeSelected()
    {
        QFETCH(int, count);
        QFETCH(QList<int>, selected);
        QFETCH(int, current);
        DeviceTable table;
        fill(count);
        // Saving first puts a file on disk, so the check below shows that removeSelected writes
        // the shorter list.
        QVERIFY(appDevices.save(true));
        // Appended rows are selected automatically (see appendedRowIsSelected), so the selection
        // is cleared before choosing rows.
        table.clearSelection();
        QStringList expected = names();
        for (int row : selected) {
            table.selectionModel()->select(table.tableModel()->index(row, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
            expected.removeAll(QStringLiteral("D%1").arg(row));
        }
        QString question;
        // Answers the confirmation box ahead of time with Yes and captures its question text.
        answerMessageBox(QMessageBox::Yes, &question);
        table.removeSelected();
        QCOMPARE(question, QStringLiteral("Remove selected devices?"));
        QCOMPARE(names(), expected);
        QCOMPARE(table.currentIndex().row(), current);
        if (current >= 0)
            QCOMPARE(table.selectedDevices(), QList<HardDevice *>{appDevices.deviceAt(current)});
        // Written: the file holds what is left.
        QVERIFY(!appDevices.isModified());
        // A separate list loaded from the default file must hold exactly the remaining devices; it
        // is emptied before it goes out of scope.
        AppDevices reread;
        reread.load();
        QCOMPARE(reread.count(), expected.size());
        reread.clear();
    }

    void removeRefused()
    {
        DeviceTable table;
        fill(3);
        table.selectRow(1);
        // Answering No keeps all three devices, and no file is written, because cleanup deleted
        // the last one.
        answerMessageBox(QMessageBox::No);
        table.removeSelected();
        QCOMPARE(appDevices.count(), 3);
        QVERIFY(!QFile::exists(AppDevices::defaultFilePath()));

        // Registered: no question, nothing removed.
        QVERIFY(nuvexOpcServer.registerServer(0));
        bool asked = true;
        whenModal([](QWidget *modal) { modal->close(); }, &asked, 1000);
        table.removeSelected();
        QCOMPARE(appDevices.count(), 3);
        // The flag starts true, and the test passes only once whenModal has set it false.
        QTRY_VERIFY_WITH_TIMEOUT(!asked, 20000);
    }
};

int main(int argc, char *argv[])
{
    // The test environment is set up before the application exists, and the factory is built
    // before the tests so that makeDevice can reach it through DeviceFactory::instance().
    TestEnvironment env;
    QApplication app(argc, argv);
    setProductNames();
    DeviceFactory factory;
    TstDeviceTable test;
    const int rc = QTest::qExec(&test, argc, argv);
    // Empties the global list after the tests, while the factory and the application still exist.
    appDevices.clear();
    return rc;
}

#include "tst_devicetable.moc"
