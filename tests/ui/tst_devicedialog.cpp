// The device dialog and its editors: the address edit's typing and navigation, the Ethernet
// editor's modes, and the dialog filled by keys and accepted or rejected through its buttons,
// with the device list and its signals checked afterwards.

#include "../testsupport.h"
#include "testcase.h"
#include "uitestsupport.h"

#include "model/appdevices.h"
#include "model/devicefactory.h"
#include "model/harddevice.h"
#include "model/tagsink.h"
#include "ui/editdevicedialog.h"
#include "ui/ethernetsettingswidget.h"
#include "ui/ipaddressedit.h"
#include "ui/serialportcombobox.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>
#include <QtTest>

namespace {

// Types the keys into whichever octet edit has the focus: '<' is Backspace, 'L' Left, 'R' Right,
// 'A' Ctrl+A (select the octet) and 'V' Ctrl+V (paste).
void typeInto(IpAddressEdit &edit, const QString &keys)
{
    // The target is looked up again for every key, because the edit moves focus between its octet
    // edits while keys arrive. Sending all keys to the first octet would type later keys into the
    // wrong one.
    for (const QChar key : keys) {
        QWidget *target = edit.window()->focusWidget();
        // Any other character, such as a digit, '.' or ',', is typed as text into the octet that
        // has focus.
        if (key == QLatin1Char('<'))
            QTest::keyClick(target, Qt::Key_Backspace);
        else if (key == QLatin1Char('L'))
            QTest::keyClick(target, Qt::Key_Left);
        else if (key == QLatin1Char('R'))
            QTest::keyClick(target, Qt::Key_Right);
        else if (key == QLatin1Char('A'))
            QTest::keyClick(target, Qt::Key_A, Qt::ControlModifier);
        else if (key == QLatin1Char('V'))
            QTest::keyClick(target, Qt::Key_V, Qt::ControlModifier);
        else
            QTest::keyClicks(target, QString(key));
    }
}

// Returns 0 to 3 for the octet edit holding the window's focus, or -1 when focus is anywhere else,
// so a row can tell that focus left the address edit.
int focusedOctet(const IpAddressEdit &edit)
{
    for (int i = 0; i < 4; ++i) {
        if (edit.window()->focusWidget() == edit.octetEdit(i))
            return i;
    }
    return -1;
}

// Looked up through the dialog's button box each time, so a check sees the button's enabled state
// at that moment.
QPushButton *okButton(EditDeviceDialog &dialog)
{
    return dialog.buttons->button(QDialogButtonBox::Ok);
}

// Builds a device of the first described type, reloads it with false before setting its fields,
// and appends it to the global appDevices list, where it stays until cleanup() clears the list. A
// clientPort of 0 is what serial and client rows use.
HardDevice *addDevice(const QString &name, const QString &endpoint, int protocol, quint16 clientPort = 0)
{
    // Needs a non-empty descriptions list; initTestCase checks for at least two.
    HardDevice *device = HardDevice::create(AppDevices::descriptions().first().typeId);
    device->reload(false);
    device->setName(name);
    device->setConnectionText(endpoint);
    device->setProtocol(protocol);
    device->setClientPort(clientPort);
    appDevices.append(device);
    return device;
}

} // namespace

// Runs against the TestEnvironment made in main(), whose serial folder holds the ports: a file
// created there is a port the dialog can offer.
class TstDeviceDialog : public TestCase
{
    Q_OBJECT

public:
    // Borrows the environment from main(), which must outlive the test object.
    explicit TstDeviceDialog(TestEnvironment *environment) : env(environment) {}

private:
    TestEnvironment *env;

    // An empty file named after the port is enough; newSerialDevice expects the port box to pick
    // COM3 after this.
    void addPort(const QString &name)
    {
        QFile file(env->path(QStringLiteral("serial/") + name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

private slots:
    void initTestCase()
    {
        // The base class's initTestCase comes first, so the warning watch is in place before
        // anything here can warn.
        TestCase::initTestCase();
        // So that QSignalSpy can record IpAddressEdit::changed.
        qRegisterMetaType<uint32_t>("uint32_t");
        // At least two types are needed, because editKeepsStoredLimits and
        // typeChangeReplacesDevice switch the type box to index 1.
        QVERIFY(AppDevices::descriptions().size() >= 2);
    }

    void cleanup()
    {
        // Without this, devices and port files from one function would leak into the next. The
        // dialog lists whatever port files remain, and the tests count appDevices from zero.
        appDevices.clear();
        for (const QString &port : QDir(env->path(QStringLiteral("serial"))).entryList(QDir::Files))
            QFile::remove(env->path(QStringLiteral("serial/") + port));
        // Called last, as the base class requires, so warnings raised while clearing the devices
        // are also caught.
        TestCase::cleanup();
    }

    // Keys typed and text pasted into the address edit, and the address each gives. The cursor
    // is "end" (after the octet's text), a position, or "selected" (the whole text, cursor before it).
    void addressTyping_data()
    {
        // An address of 0 makes the test use the edit's default constructor. startOctet is the
        // octet focused first, and atEnd puts the cursor after its text instead of at 0. keys go
        // through typeInto, and clipboard is set before typing. focus is the octet expected to
        // hold focus at the end, and text is the whole address then.
        QTest::addColumn<uint>("address");
        QTest::addColumn<int>("startOctet");
        QTest::addColumn<bool>("atEnd");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<int>("focus");
        QTest::addColumn<QString>("cursor");
        QTest::addColumn<QString>("text");

        const uint home = 0xC0A801C8u; // 192.168.1.200
        // Typing into the empty default address: a third digit completes an octet and moves on
        // with the next octet selected, and a lone 0 moves on just as three digits do.
        QTest::newRow("three digits move on") << 0u << 0 << false << "192" << "" << 1 << "selected" << "192.0.0.0";
        QTest::newRow("a zero moves on at once") << 0u << 0 << false << "0" << "" << 1 << "selected" << "0.0.0.0";
        QTest::newRow("two digits stay") << 0u << 0 << false << "25" << "" << 0 << "end" << "25.0.0.0";
        QTest::newRow("dots move on") << 0u << 0 << false << "10.1.20.3" << "" << 3 << "end" << "10.1.20.3";
        // The third digit '6' is refused, so "25" is not a full octet and focus stays in octet 0.
        QTest::newRow("above 255 cannot be typed") << 0u << 0 << false << "256" << "" << 0 << "end" << "25.0.0.0";
        // Backspace at position 0 of octet 2 moves to the end of octet 1 and deletes nothing, so
        // the text stays 192.168.1.200.
        QTest::newRow("backspace at the start goes back") << home << 2 << false << "<" << "" << 1 << "end" << "192.168.1.200";
        QTest::newRow("left at the start goes back") << home << 1 << false << "L" << "" << 0 << "end" << "192.168.1.200";
        // Octet 0 has nowhere to go back to, so Left leaves the cursor at 0.
        QTest::newRow("left in the first octet stays") << home << 0 << false << "L" << "" << 0 << "0" << "192.168.1.200";
        // Right moves on only from after the last character; from position 0 of "168" it just
        // steps to position 1, as the next row shows.
        QTest::newRow("right at the end goes on") << home << 1 << true << "R" << "" << 2 << "selected" << "192.168.1.200";
        QTest::newRow("right inside stays") << home << 1 << false << "R" << "" << 1 << "1" << "192.168.1.200";
        // The fourth octet has no next octet, so a dot leaves focus and cursor where they were.
        QTest::newRow("a dot in the fourth stays") << home << 3 << false << "." << "" << 3 << "0" << "192.168.1.200";
        // A comma moves on as a dot does, even with the cursor before the octet's digits, which
        // stay unchanged.
        QTest::newRow("comma moves on") << home << 0 << false << "," << "" << 1 << "selected" << "192.168.1.200";
        // A whole address typed over another: each octet moved into is replaced, and the dot after
        // a full octet does not skip the next one.
        QTest::newRow("an address typed over another") << home << 0 << false << "A127.0.0.1" << "" << 3 << "end" << "127.0.0.1";
        // Each octet is typed full, so the edit has already moved on after "192"; the dot that
        // follows must not skip octet 2 as well.
        QTest::newRow("full octets and their dots") << 0x0A000001u << 0 << false << "A192.168.100.200" << "" << 3 << "end"
                                                    << "192.168.100.200";
        QTest::newRow("short octets and their dots") << home << 0 << false << "A10.1.2.3" << "" << 3 << "end" << "10.1.2.3";
        // After "A127." focus is in octet 1 with 168 selected: the full octet moved focus, and the
        // following dot was absorbed instead of moving again.
        QTest::newRow("a dot after a full octet moves once") << home << 0 << false << "A127." << "" << 1 << "selected"
                                                             << "127.168.1.200";
        // A second dot, with nothing typed into octet 1, does move on, to octet 2.
        QTest::newRow("a second dot moves on") << home << 0 << false << "A127.." << "" << 2 << "selected" << "127.168.1.200";
        // From the end of octet 0 the dot moves into octet 1 with its text selected, so the 7
        // replaces 168.
        QTest::newRow("an octet moved into is replaced") << home << 0 << true << ".7" << "" << 1 << "end" << "192.7.1.200";
        // Backspace on the selected 168 empties the octet, the address reads it as 0, and the
        // cursor sits at 0.
        QTest::newRow("backspace clears an octet moved into") << home << 0 << true << ".<" << "" << 1 << "0" << "192.0.1.200";
        // Pasted text: a dotted address fills the four octets, wherever the cursor stands.
        QTest::newRow("a pasted address") << home << 2 << false << "V" << "10.20.30.40" << 3 << "end" << "10.20.30.40";
        // Leading and trailing whitespace, the newline included, is ignored by the paste.
        QTest::newRow("a pasted address with blanks") << home << 0 << false << "V" << " 127.0.0.1\n" << 3 << "end" << "127.0.0.1";
        // Ctrl+A selects octet 1 first, so the pasted single number replaces 168 instead of being
        // inserted into it.
        QTest::newRow("a pasted octet") << home << 1 << false << "AV" << "7" << 1 << "end" << "192.7.1.200";
        // Text that is not four numeric octets is refused whole: the address stays and the cursor
        // stays at 0.
        QTest::newRow("a pasted host name") << home << 1 << false << "V" << "plc.example.com" << 1 << "0" << "192.168.1.200";
        // One octet out of range refuses the whole paste, not just that octet.
        QTest::newRow("a pasted octet above 255") << home << 1 << false << "V" << "10.0.0.256" << 1 << "0" << "192.168.1.200";
    }

    void addressTyping()
    {
        QFETCH(uint, address);
        QFETCH(int, startOctet);
        QFETCH(bool, atEnd);
        QFETCH(QString, keys);
        QFETCH(QString, clipboard);
        QFETCH(int, focus);
        QFETCH(QString, cursor);
        QFETCH(QString, text);

        QWidget window;
        // Rows with address 0 use the default constructor, which the rows expect to read 0.0.0.0.
        auto *edit = address ? new IpAddressEdit(address, &window) : new IpAddressEdit(&window);
        // Showing and activating the window gives the octet edits real keyboard focus, so the
        // focus moves made by the edit behave as they would for an operator.
        window.show();
        QApplication::setActiveWindow(&window);
        // Set on every row, empty when the row pastes nothing, so an earlier row's clipboard
        // cannot leak into this one.
        QGuiApplication::clipboard()->setText(clipboard);
        QLineEdit *start = edit->octetEdit(startOctet);
        start->setFocus();
        // Placed after setFocus, so the starting position is the one the first key sees.
        start->setCursorPosition(atEnd ? start->text().size() : 0);
        typeInto(*edit, keys);
        QCOMPARE(focusedOctet(*edit), focus);
        QCOMPARE(edit->text(), text);
        QLineEdit *now = edit->octetEdit(focus);
        // Handles the three cursor forms of the data: after the text, the whole text selected with
        // the cursor at 0, or a numeric position.
        if (cursor == QLatin1String("end")) {
            QCOMPARE(now->cursorPosition(), now->text().size());
        } else if (cursor == QLatin1String("selected")) {
            QCOMPARE(now->selectedText(), now->text());
            QCOMPARE(now->cursorPosition(), 0);
        } else {
            QCOMPARE(now->cursorPosition(), cursor.toInt());
        }
    }

    // Paste from an octet's context menu fills the address as Ctrl+V does.
    void addressPastedFromMenu()
    {
        IpAddressEdit edit(0xC0A801C8u);
        edit.show();
        QGuiApplication::clipboard()->setText(QStringLiteral("10.0.0.9"));
        bool pasted = false;
        // The check after sendEvent needs this timer to have run by then, so the test relies on
        // the context menu event showing the menu in its own event loop until the menu closes. The
        // zero-time timer fires inside that loop, finds the menu as the active popup and triggers
        // its paste action.
        QTimer::singleShot(0, [&pasted] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            // If no popup is open, pasted stays false and the QVERIFY below fails.
            if (!menu)
                return;
            for (QAction *action : menu->actions()) {
                // The action is found by its shortcut suffix after the tab, not by its label.
                if (action->text().endsWith(QStringLiteral("\tCtrl+V"))) {
                    pasted = true;
                    action->trigger();
                }
            }
            // Closing the menu ends its loop, so sendEvent can return.
            menu->close();
        });
        // The event goes to octet 1 only, yet the whole address is expected to change, as with
        // Ctrl+V.
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), edit.octetEdit(1)->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(edit.octetEdit(1), &event);
        QVERIFY(pasted);
        QCOMPARE(edit.text(), QStringLiteral("10.0.0.9"));
    }

    void addressText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<uint>("address");

        QTest::newRow("dotted") << "10.0.0.1" << true << 0x0A000001u;
        // The octet "07" is read as 7, giving 0x0A070001.
        QTest::newRow("two-digit zero") << "10.07.0.1" << true << 0x0A070001u;
        QTest::newRow("three parts") << "10.0.0" << false << 0xC0A801C8u;
        QTest::newRow("empty") << "" << false << 0xC0A801C8u;
        QTest::newRow("any") << "any" << false << 0xC0A801C8u;
        // Four dot-separated parts are not enough; each part must be a number.
        QTest::newRow("host name of four parts") << "plc.site.example.com" << false << 0xC0A801C8u;
        // 300 is refused rather than reduced to 44 (300 − 256).
        QTest::newRow("octet above 255 is refused, not wrapped") << "10.0.0.300" << false << 0xC0A801C8u;
        QTest::newRow("empty octet") << "10..0.1" << false << 0xC0A801C8u;
    }

    void addressText()
    {
        QFETCH(QString, text);
        QFETCH(bool, taken);
        QFETCH(uint, address);

        IpAddressEdit edit(0xC0A801C8u);
        QCOMPARE(edit.text(), QStringLiteral("192.168.1.200"));
        // The spy is made after construction, so it counts only what setText emits.
        QSignalSpy changed(&edit, &IpAddressEdit::changed);
        QCOMPARE(edit.setText(text), taken);
        QCOMPARE(edit.address(), address);
        // Every octet set recomputes the address.
        QCOMPARE(!changed.isEmpty(), taken);
    }

    // An address the program fills in moves no cursor: the focus stays where the operator is.
    void addressSetByProgramKeepsFocus()
    {
        QWidget window;
        auto *other = new QLineEdit(&window);
        auto *edit = new IpAddressEdit(&window);
        window.show();
        QApplication::setActiveWindow(&window);
        // Focus goes to the other line edit first; neither setText nor setAddress may pull it into
        // an octet.
        other->setFocus();
        QVERIFY(edit->setText(QStringLiteral("127.0.0.1")));
        edit->setAddress(0xC0A80A00u);
        QCOMPARE(QApplication::focusWidget(), other);
        QCOMPARE(edit->text(), QStringLiteral("192.168.10.0"));
    }

    // Tab walks the Ethernet editor as its rows read: mode, transport, the four octets, the port,
    // "Port auto", and in Server mode the client port.
    void ethernetTabOrder()
    {
        QWidget window;
        auto *editor = new EthernetSettingsWidget(&window);
        // With a fixed port the port box is shown and takes part in the Tab chain; port 0 would
        // hide it as auto, as ethernetModes shows.
        editor->setPort(1502);
        window.show();
        QApplication::setActiveWindow(&window);
        // The Tab walk reads QApplication::focusWidget(), which follows the active window, so the
        // test waits for activation first.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // This is the Client-mode chain; the client port box is left out because it stays hidden
        // until Server mode.
        const QList<QWidget *> chain{editor->modeBox,
                                     editor->transportBox,
                                     editor->addressEdit->octetEdit(0),
                                     editor->addressEdit->octetEdit(1),
                                     editor->addressEdit->octetEdit(2),
                                     editor->addressEdit->octetEdit(3),
                                     editor->portBox,
                                     editor->portAutoBox};
        editor->modeBox->setFocus();
        for (int i = 1; i < chain.size(); ++i) {
            // Each Tab is sent to whatever has focus now, so the first widget out of order is
            // where the comparison fails.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), chain.at(i));
        }
        // Back from the check box, the port box that it shows.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), editor->portBox);
        // Server mode shows the client port box, which must come right after Port auto.
        editor->setServerMode(true);
        editor->portAutoBox->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), editor->clientPortBox);
    }

    void ethernetModes()
    {
        EthernetSettingsWidget editor;
        editor.show();
        // A new editor starts in Client mode at kind 1, with the default address and client port
        // 0, its group hidden.
        QCOMPARE(editor.endpointKind(), 1);
        QCOMPARE(editor.address(), QStringLiteral("192.168.1.200"));
        QCOMPARE(editor.clientPort(), quint16(0));
        QVERIFY(editor.clientPortGroup->isHidden());

        // Server mode leaves one transport, disables the address edit and shows the client port,
        // whose value is 49001 when none was set.
        editor.setServerMode(true);
        QCOMPARE(editor.transportBox->count(), 1);
        QCOMPARE(editor.endpointKind(), 4);
        QVERIFY(!editor.addressEdit->isEnabled());
        QVERIFY(!editor.clientPortGroup->isHidden());
        QCOMPARE(editor.clientPort(), quint16(49001));
        editor.setClientPort(50000);
        QCOMPARE(editor.clientPort(), quint16(50000));
        // Setting 0 gives back the default 49001, not 0.
        editor.setClientPort(0);
        QCOMPARE(editor.clientPort(), quint16(49001));

        // Back in Client mode UDP stays selected.
        editor.setServerMode(false);
        // Leaving Server mode does not bring back kind 1; it is set again explicitly below.
        QCOMPARE(editor.endpointKind(), 2);
        QVERIFY(editor.addressEdit->isEnabled());
        QVERIFY(editor.clientPortGroup->isHidden());
        // Kind 3 is not taken in Client mode, and the editor stays at 2.
        editor.setEndpointKind(3);
        QCOMPARE(editor.endpointKind(), 2);
        editor.setEndpointKind(1);
        QCOMPARE(editor.endpointKind(), 1);

        // Port 0 means auto: it checks the auto box and hides the port box, and a real port undoes
        // both.
        editor.setPort(0);
        QVERIFY(editor.isAutoPort());
        QVERIFY(editor.portBox->isHidden());
        editor.setPort(1502);
        QVERIFY(!editor.isAutoPort());
        QVERIFY(!editor.portBox->isHidden());
        QCOMPARE(editor.port(), quint16(1502));
        // The operator's check box hides the port too.
        editor.portAutoBox->click();
        QVERIFY(editor.portBox->isHidden());
    }

    void newSerialDevice_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("protocol");

        // protocol is the device's protocol after the dialog accepts it on a serial port: 0 for
        // Modbus, 2 kept for IEC 101, and 0 for IEC 104, whose own protocol does not stay on a
        // serial port.
        QTest::newRow("Modbus") << "Demo Modbus device" << 0;
        // The protocol of the type's description stays when it runs on the interface.
        QTest::newRow("IEC 101") << "Demo IEC 60870-5-101 device" << 2;
        QTest::newRow("IEC 104 falls back") << "Demo IEC 60870-5-104 device" << 0;
    }

    void newSerialDevice()
    {
        QFETCH(QString, type);
        QFETCH(int, protocol);

        // Made before the dialog, so its port box finds COM3 when it is built.
        addPort(QStringLiteral("COM3"));
        // The spies exist before the dialog, so every signal of the accept is counted.
        QSignalSpy appended(&appDevices, &AppDevices::wasAppend);
        QSignalSpy changed(&appDevices, &AppDevices::wasReplace);
        EditDeviceDialog dialog(nullptr);
        // With an empty name OK stays off, even though a port exists.
        QVERIFY(!okButton(dialog)->isEnabled());
        QCOMPARE(dialog.portBox->currentPortName(), QStringLiteral("COM3"));
        QTest::keyClicks(dialog.nameEdit, QStringLiteral("Pump 1"));
        QVERIFY(okButton(dialog)->isEnabled());
        // On a non-editable combo, setCurrentText only picks an existing entry, so the next check
        // confirms that the type name matched one.
        dialog.typeBox->setCurrentText(type);
        QCOMPARE(dialog.typeBox->currentText(), type);
        okButton(dialog)->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));

        // A new device is appended once and is also reported once through wasReplace.
        QCOMPARE(appended.size(), 1);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(appDevices.count(), 1);
        HardDevice *device = appDevices.deviceAt(0);
        // dialog.device points at the device the dialog created, which is now the only entry in
        // appDevices.
        QCOMPARE(dialog.device, device);
        QCOMPARE(device->name(), QStringLiteral("Pump 1"));
        QCOMPARE(device->displayName(), QStringLiteral("Pump 1"));
        QCOMPARE(device->typeName(), type);
        QCOMPARE(device->connectionText(), QStringLiteral("COM3"));
        QCOMPARE(device->protocol(), protocol);
        QCOMPARE(device->errorCount(), 2);
        QCOMPARE(device->timeout(), 1000);
        QCOMPARE(device->networkAddress(), 1);
        // The accepted device must already carry tags.
        QVERIFY(device->tagCount() > 0);
    }

    void newEthernetDevice_data()
    {
        QTest::addColumn<bool>("server");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<int>("clientPort");

        // An empty address leaves the address edit untouched. endpoint is the stored connection
        // text; neither row types a port, and neither stored endpoint has one. The server row ends
        // up listening on any address over udp.
        QTest::newRow("client, port auto") << false << "10.0.0.5" << "tcp://10.0.0.5" << 0;
        // A listening device made here gets a client port, so it can take datagrams.
        QTest::newRow("server") << true << "" << "udp://any" << 49001;
    }

    void newEthernetDevice()
    {
        QFETCH(bool, server);
        QFETCH(QString, address);
        QFETCH(QString, endpoint);
        QFETCH(int, clientPort);

        // No serial port at all: the serial choice keeps OK disabled, Ethernet does not.
        EditDeviceDialog dialog(nullptr);
        dialog.show();
        QTest::keyClicks(dialog.nameEdit, QStringLiteral("Meter"));
        // No port file exists in this function, so with the serial choice a name alone does not
        // enable OK.
        QVERIFY(!okButton(dialog)->isEnabled());
        dialog.ethernetChoice->click();
        QVERIFY(okButton(dialog)->isEnabled());
        if (server)
            dialog.ethernetEditor->setServerMode(true);
        if (!address.isEmpty()) {
            IpAddressEdit *edit = dialog.ethernetEditor->addressEdit;
            for (int i = 0; i < 4; ++i)
                edit->octetEdit(i)->clear();
            edit->octetEdit(0)->setFocus();
            typeInto(*edit, address);
        }
        // Made only now, so filling in the form cannot add to the count.
        QSignalSpy appended(&appDevices, &AppDevices::wasAppend);
        okButton(dialog)->click();
        QCOMPARE(appended.size(), 1);
        HardDevice *device = appDevices.deviceAt(0);
        QCOMPARE(device->connectionText(), endpoint);
        // Every Ethernet row gives protocol 1, client or server.
        QCOMPARE(device->protocol(), 1);
        // 49001 on the server row is the editor's default client port, as in ethernetModes.
        QCOMPARE(int(device->clientPort()), clientPort);
    }

    void nameCheck()
    {
        // B is edited while A exists. A name equal to another device's turns red and keeps OK off,
        // while the device's own name is accepted.
        addPort(QStringLiteral("COM1"));
        addDevice(QStringLiteral("A"), QStringLiteral("COM1"), 0);
        HardDevice *b = addDevice(QStringLiteral("B"), QStringLiteral("COM1"), 0);
        EditDeviceDialog dialog(b);
        QCOMPARE(dialog.nameEdit->text(), QStringLiteral("B"));
        QVERIFY(okButton(dialog)->isEnabled());
        dialog.nameEdit->clear();
        QVERIFY(!okButton(dialog)->isEnabled());
        QTest::keyClicks(dialog.nameEdit, QStringLiteral("A"));
        // After clearing, typing "A" gives the other device's name.
        QCOMPARE(dialog.nameEdit->styleSheet(), QStringLiteral("color: red;"));
        QVERIFY(!okButton(dialog)->isEnabled());
        // Backspace and then "B" restores the device's own name, which is no clash and empties the
        // style sheet.
        QTest::keyClick(dialog.nameEdit, Qt::Key_Backspace);
        QTest::keyClicks(dialog.nameEdit, QStringLiteral("B"));
        QVERIFY(dialog.nameEdit->styleSheet().isEmpty());
        QVERIFY(okButton(dialog)->isEnabled());
    }

    void editKeeps_data()
    {
        // change names the one edit made in the dialog before OK: empty for none, "ethernet" or
        // "serial" to switch the interface, "port" to set port 1503, or "clientport" to set 49600.
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<int>("protocol");
        QTest::addColumn<int>("clientPort");
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("expectedEndpoint");
        QTest::addColumn<int>("expectedProtocol");
        QTest::addColumn<int>("expectedClientPort");

        // Untouched devices must come back with the same endpoint text and protocol, IEC 104 with
        // port 2404 included.
        QTest::newRow("IEC 104 stays IEC 104") << "tcp://127.0.0.1:2404" << 3 << 0 << "" << "tcp://127.0.0.1:2404" << 3 << 0;
        QTest::newRow("IEC 101 stays IEC 101") << "COM1" << 2 << 0 << "" << "COM1" << 2 << 0;
        QTest::newRow("IEC 101 moved to Ethernet") << "COM1" << 2 << 0 << "ethernet" << "tcp://192.168.1.200" << 1 << 0;
        // Moving to a serial port picks COM1, the only port file, and protocol 0.
        QTest::newRow("IEC 104 moved to a serial port") << "tcp://127.0.0.1:2404" << 3 << 0 << "serial" << "COM1" << 0 << 0;
        QTest::newRow("Modbus TCP with a new port") << "tcp://127.0.0.1:502" << 1 << 0 << "port" << "tcp://127.0.0.1:1503" << 1 << 0;
        // Host names and IPv6 literals cannot be held in the address edit's four octets, yet an
        // accept with no change must not rewrite them.
        QTest::newRow("host name kept") << "tcp://plc.local:502" << 1 << 0 << "" << "tcp://plc.local:502" << 1 << 0;
        QTest::newRow("IPv6 host kept") << "udp://[::1]:1502" << 1 << 0 << "" << "udp://[::1]:1502" << 1 << 0;
        QTest::newRow("listening TCP kept") << "tcp://any:502" << 1 << 0 << "" << "tcp://any:502" << 1 << 0;
        // The client port of a listening endpoint must survive an accept that changes nothing.
        QTest::newRow("listening UDP keeps its client port") << "udp://any:5000" << 1 << 49500 << "" << "udp://any:5000" << 1 << 49500;
        QTest::newRow("client port edited") << "udp://any:5000" << 1 << 49500 << "clientport" << "udp://any:5000" << 1 << 49600;
    }

    void editKeeps()
    {
        QFETCH(QString, endpoint);
        QFETCH(int, protocol);
        QFETCH(int, clientPort);
        QFETCH(QString, change);
        QFETCH(QString, expectedEndpoint);
        QFETCH(int, expectedProtocol);
        QFETCH(int, expectedClientPort);

        // COM1 exists on every row, so the switch to serial has a port to pick.
        addPort(QStringLiteral("COM1"));
        HardDevice *device = addDevice(QStringLiteral("D"), endpoint, protocol, quint16(clientPort));
        EditDeviceDialog dialog(device);
        dialog.show();
        // The dialog must open on the choice that matches the device's interface.
        QCOMPARE(dialog.ethernetChoice->isChecked(), !device->isSerial());
        if (change == QLatin1String("ethernet"))
            dialog.ethernetChoice->click();
        else if (change == QLatin1String("serial"))
            dialog.serialChoice->click();
        else if (change == QLatin1String("port"))
            dialog.ethernetEditor->setPort(1503);
        else if (change == QLatin1String("clientport"))
            dialog.ethernetEditor->clientPortBox->setValue(49600);
        // With the type unchanged, each accept reports one replacement, and the same object stays
        // at index 0 with its fields updated.
        QSignalSpy changed(&appDevices, &AppDevices::wasReplace);
        okButton(dialog)->click();
        QCOMPARE(changed.size(), 1);
        QCOMPARE(appDevices.deviceAt(0), device);
        QCOMPARE(device->connectionText(), expectedEndpoint);
        QCOMPARE(device->protocol(), expectedProtocol);
        QCOMPARE(int(device->clientPort()), expectedClientPort);
    }

    // A stored time-out, error count or network address outside its box's range shows as the
    // nearest value the box takes; the device keeps its own unless the operator changes the box.
    void editKeepsStoredLimits_data()
    {
        // shown is what the box displays. typed is -1 for no edit, otherType switches the type box
        // to index 1, and expected is what the device holds afterwards. For example, a time-out of
        // 100 shows as 250 and stays 100 when untouched.
        QTest::addColumn<QString>("box");
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("shown");
        QTest::addColumn<int>("typed");
        QTest::addColumn<bool>("otherType");
        QTest::addColumn<int>("expected");

        QTest::newRow("time-out below the box, untouched") << "timeout" << 100 << 250 << -1 << false << 100;
        QTest::newRow("time-out below the box, changed") << "timeout" << 100 << 250 << 500 << false << 500;
        // A type change, which replaces the device object (see typeChangeReplacesDevice), must
        // still carry the untouched stored value over.
        QTest::newRow("time-out below the box, other type") << "timeout" << 100 << 250 << -1 << true << 100;
        QTest::newRow("error count above the box, untouched") << "errors" << 1500 << 999 << -1 << false << 1500;
        QTest::newRow("network address above the box, untouched") << "address" << 300 << 255 << -1 << false << 300;
        // Network address 0 shows as 1; only typing 7 changes what is stored.
        QTest::newRow("network address 0, untouched") << "address" << 0 << 1 << -1 << false << 0;
        QTest::newRow("network address 0, changed") << "address" << 0 << 1 << 7 << false << 7;
        // In range, the box shows the stored value, and what is typed is kept.
        QTest::newRow("time-out in range, changed") << "timeout" << 3000 << 3000 << 700 << false << 700;
    }

    void editKeepsStoredLimits()
    {
        QFETCH(QString, box);
        QFETCH(int, stored);
        QFETCH(int, shown);
        QFETCH(int, typed);
        QFETCH(bool, otherType);
        QFETCH(int, expected);

        HardDevice *device = addDevice(QStringLiteral("D"), QStringLiteral("tcp://127.0.0.1:502"), 1);
        // Reads the field the row names through the device variable, captured by reference, so it
        // follows the reassignment after the accept.
        const auto value = [&] {
            return box == QLatin1String("timeout") ? device->timeout()
                 : box == QLatin1String("errors")  ? device->errorCount()
                                                   : device->networkAddress();
        };
        if (box == QLatin1String("timeout"))
            device->setTimeout(stored);
        else if (box == QLatin1String("errors"))
            device->setErrorCount(stored);
        else
            device->setNetworkAddress(stored);
        // The device itself must hold the out-of-range value first, or the test would say nothing
        // about the dialog.
        QCOMPARE(value(), stored);
        EditDeviceDialog dialog(device);
        dialog.show();
        QSpinBox *spin = box == QLatin1String("timeout") ? dialog.timeoutBox
                       : box == QLatin1String("errors")  ? dialog.errorCountBox
                                                         : dialog.networkAddressBox;
        QCOMPARE(spin->value(), shown);
        if (typed >= 0)
            spin->setValue(typed);
        if (otherType) {
            QVERIFY(dialog.typeBox->count() > 1);
            dialog.typeBox->setCurrentIndex(1);
        }
        okButton(dialog)->click();
        // Fetched again from the list because a type change replaces the device object.
        device = appDevices.deviceAt(0);
        QCOMPARE(value(), expected);
    }

    // An edited device's dialog opens on its name, held whole: a name typed replaces it, and the
    // address the dialog filled in stays as it was.
    void editOpensOnName()
    {
        HardDevice *device = addDevice(QStringLiteral("Pump station"), QStringLiteral("tcp://127.0.0.1:33513"), 1);
        EditDeviceDialog dialog(device);
        dialog.show();
        QApplication::setActiveWindow(&dialog);
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        // The dialog opens with focus on the name and all of it selected, so typed text replaces
        // "Pump station".
        QCOMPARE(QApplication::focusWidget(), dialog.nameEdit);
        QCOMPARE(dialog.nameEdit->selectedText(), QStringLiteral("Pump station"));
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Pump 2"));
        // Return from the name field accepts the dialog.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(device->name(), QStringLiteral("Pump 2"));
        // After the accept the connection text must still be the original, port 33513 included.
        QCOMPARE(device->connectionText(), QStringLiteral("tcp://127.0.0.1:33513"));
    }

    // The keyboard enters the Serial/Ethernet pair on the choice the program checked for the edited
    // device, by Tab from the type box or by Shift+Tab from what follows the pair; an arrow then
    // moves to the other choice and checks it, and Tab enters on that one.
    void tabLandsOnCheckedChoice_data()
    {
        // back selects Shift+Tab from the widget after the pair, which depends on the choice: the
        // Ethernet editor's mode box or the serial port combo.
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<bool>("back");

        QTest::newRow("Ethernet, Tab") << "tcp://127.0.0.1:502" << false;
        // A listening endpoint also checks Ethernet.
        QTest::newRow("Ethernet server, Tab") << "udp://any:5000" << false;
        QTest::newRow("serial port, Tab") << "COM1" << false;
        QTest::newRow("Ethernet, Shift+Tab") << "tcp://127.0.0.1:502" << true;
        QTest::newRow("serial port, Shift+Tab") << "COM1" << true;
    }

    void tabLandsOnCheckedChoice()
    {
        QFETCH(QString, endpoint);
        QFETCH(bool, back);
        addPort(QStringLiteral("COM1"));
        // In these rows any endpoint other than COM1 is Ethernet and gets protocol 1.
        const bool ethernet = endpoint != QLatin1String("COM1");
        HardDevice *device = addDevice(QStringLiteral("D"), endpoint, ethernet ? 1 : 0);
        EditDeviceDialog dialog(device);
        dialog.show();
        QApplication::setActiveWindow(&dialog);
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QRadioButton *checked = ethernet ? dialog.ethernetChoice : dialog.serialChoice;
        QRadioButton *other = ethernet ? dialog.serialChoice : dialog.ethernetChoice;
        QVERIFY(checked->isChecked());

        QWidget *from = dialog.typeBox;
        if (back)
            from = ethernet ? static_cast<QWidget *>(dialog.ethernetEditor->modeBox) : dialog.portBox->combo;
        from->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(from, back ? Qt::Key_Backtab : Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), checked);

        // The test takes Ethernet to be the right-hand choice, so Left reaches Serial and Right
        // reaches Ethernet; the arrow both moves focus and checks the other button.
        QTest::keyClick(checked, ethernet ? Qt::Key_Left : Qt::Key_Right);
        QCOMPARE(QApplication::focusWidget(), other);
        QVERIFY(other->isChecked());
        // Tab from the type box must now enter on the newly checked button, not the one checked
        // when the dialog opened.
        dialog.typeBox->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(dialog.typeBox, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), other);
    }

    void editShowsDevice()
    {
        HardDevice *device = addDevice(QStringLiteral("D"), QStringLiteral("udp://any:5000"), 1, 49500);
        device->setTimeout(2500);
        device->setErrorCount(7);
        device->setNetworkAddress(17);
        EditDeviceDialog dialog(device);
        QVERIFY(dialog.ethernetEditor->isServerMode());
        QCOMPARE(dialog.ethernetEditor->endpointKind(), 4);
        QCOMPARE(dialog.ethernetEditor->port(), quint16(5000));
        QVERIFY(!dialog.ethernetEditor->isAutoPort());
        QCOMPARE(dialog.ethernetEditor->clientPort(), quint16(49500));
        QCOMPARE(dialog.timeoutBox->value(), 2500);
        QCOMPARE(dialog.errorCountBox->value(), 7);
        QCOMPARE(dialog.networkAddressBox->value(), 17);
        // The ranges hold whatever is typed.
        dialog.timeoutBox->setValue(100);
        // 100 is raised to 250, the time-out box's minimum, and 300 below is cut to 255 for the
        // network address.
        QCOMPARE(dialog.timeoutBox->value(), 250);
        dialog.networkAddressBox->setValue(300);
        QCOMPARE(dialog.networkAddressBox->value(), 255);
    }

    // While the OPC side holds published tags its callbacks read the devices: an existing device
    // is not edited (OK stays off, and an accept changes nothing); a new one may be added.
    void editRefusedWhileTagsArePublished()
    {
        // A sink whose holdsTags() is always true, the state in which editing an existing device
        // is refused.
        struct PublishingSink : TagSink
        {
            bool addTag(const QString &, Tag *, loTagId *, VARIANT *, bool) override { return true; }
            bool holdsTags() const override { return true; }
            void update(const QList<Tag *> &) override {}
        } sink;
        // Restores the previous sink even when a check returns early; without it, the global
        // instance would point at the destroyed local sink.
        struct Restore
        {
            TagSink *previous = TagSink::instance();
            ~Restore() { TagSink::setInstance(previous); }
        } restore;
        TagSink::setInstance(&sink);

        HardDevice *device = addDevice(QStringLiteral("D"), QStringLiteral("tcp://127.0.0.1:502"), 3);
        QSignalSpy changed(&appDevices, &AppDevices::wasReplace);
        EditDeviceDialog edit(device);
        QTest::keyClicks(edit.nameEdit, QStringLiteral("X"));
        QVERIFY(!okButton(edit)->isEnabled());
        // Calling accept() directly goes around the disabled button, and it must still change
        // nothing.
        edit.accept();
        QCOMPARE(changed.size(), 0);
        QCOMPARE(device->name(), QStringLiteral("D"));
        QCOMPARE(device->protocol(), 3);

        // A new device can still be added while the sink holds tags.
        EditDeviceDialog add(nullptr);
        add.nameEdit->setText(QStringLiteral("New"));
        add.ethernetChoice->click();
        QVERIFY(okButton(add)->isEnabled());

        // With the previous sink back, the same device is editable again.
        TagSink::setInstance(restore.previous);
        EditDeviceDialog later(device);
        QVERIFY(okButton(later)->isEnabled());
    }

    void cancelChangesNothing()
    {
        addPort(QStringLiteral("COM1"));
        HardDevice *device = addDevice(QStringLiteral("D"), QStringLiteral("COM1"), 0);
        // A typed change followed by Cancel must emit nothing and leave the name as it was.
        QSignalSpy changed(&appDevices, &AppDevices::wasReplace);
        EditDeviceDialog dialog(device);
        QTest::keyClicks(dialog.nameEdit, QStringLiteral("X"));
        dialog.buttons->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(changed.size(), 0);
        QCOMPARE(device->name(), QStringLiteral("D"));
    }

    void typeChangeReplacesDevice()
    {
        addPort(QStringLiteral("COM1"));
        // Devices on both sides of the edited one check that the replacement keeps its place at
        // index 1.
        addDevice(QStringLiteral("First"), QStringLiteral("COM1"), 0);
        // QPointer becomes null when the old device object is deleted, which the accept is
        // expected to do.
        QPointer<HardDevice> old = addDevice(QStringLiteral("D"), QStringLiteral("COM1"), 0);
        addDevice(QStringLiteral("Last"), QStringLiteral("COM1"), 0);
        EditDeviceDialog dialog(old);
        dialog.typeBox->setCurrentIndex(1);
        // The type id comes from the combo's item data, to compare with the new device's
        // userType().
        const int typeId = dialog.typeBox->currentData().toInt();
        okButton(dialog)->click();
        QVERIFY(old.isNull());
        QCOMPARE(appDevices.count(), 3);
        HardDevice *device = appDevices.deviceAt(1);
        QCOMPARE(dialog.device, device);
        QCOMPARE(device->userType(), typeId);
        QCOMPARE(device->name(), QStringLiteral("D"));
        QCOMPARE(device->connectionText(), QStringLiteral("COM1"));
    }
};

int main(int argc, char *argv[])
{
    // Made first, so its environment variables and config folder are set before QApplication and
    // the factory are created.
    TestEnvironment env;
    QApplication app(argc, argv);
    setProductNames();
    DeviceFactory factory;
    TstDeviceDialog test(&env);
    const int rc = QTest::qExec(&test, argc, argv);
    // Clears the global device list while the factory and the temporary environment still exist;
    // both are destroyed when main returns.
    appDevices.clear();
    return rc;
}

#include "tst_devicedialog.moc"
