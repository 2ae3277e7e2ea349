// Writes the device list of the desktop walk into the data folder that XDG_DATA_DIRS selects: one
// device of the example Modbus type per argument "name=endpoint", in argument order. With the one
// argument "--list" it prints the devices of the list instead, one "name=endpoint" a line. With
// "--menu FILE TEXT..." it draws a menu of those entries (a text that begins with "-" greyed) into
// the PNG file instead: the tray menu as it must look, drawn by Qt on the walk's own display.

#include "core/settings.h"
#include "model/appdevices.h"
#include "model/devicefactory.h"
#include "model/harddevice.h"
#include "model/protocol.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTextStream>

namespace {

int drawMenu(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QMenu menu;
    for (const QString &text : QCoreApplication::arguments().mid(3)) {
        QAction *action = menu.addAction(text.startsWith(QLatin1Char('-')) ? text.mid(1) : text);
        action->setEnabled(!text.startsWith(QLatin1Char('-')));
    }
    menu.resize(menu.sizeHint());
    return menu.grab().save(QCoreApplication::arguments().value(2), "PNG") ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 2 && qstrcmp(argv[1], "--menu") == 0)
        return drawMenu(argc, argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QString::fromLatin1(AppSettings::productOrganization));
    QCoreApplication::setApplicationName(QString::fromLatin1(AppSettings::productApplication));
    if (QCoreApplication::arguments().value(1) == QLatin1String("--list")) {
        appDevices.load();
        QTextStream out(stdout);
        for (int row = 0; row < appDevices.count(); ++row)
            out << appDevices.deviceAt(row)->name() << "=" << appDevices.deviceAt(row)->connectionText() << "\n";
        appDevices.clear();
        return 0;
    }
    for (const QString &argument : QCoreApplication::arguments().mid(1)) {
        UserDevice *device = DeviceFactory::instance()->create(QStringLiteral("Demo Modbus device"));
        if (!device)
            return 1;
        device->setName(argument.section(QLatin1Char('='), 0, 0));
        device->reload(false);
        device->setEnabled(true);
        device->setConnectionText(argument.section(QLatin1Char('='), 1));
        device->setProtocol(device->isSerial() ? KindModbusRtu : KindModbusTcp);
        device->setTimeout(500);
        device->setErrorCount(1);
        // The connection test asks the slave who it is (function 17).
        device->setTestById(true);
        appDevices.append(device);
    }
    const bool saved = appDevices.save(true);
    QTextStream(stdout) << (saved ? "saved " : "not saved ") << AppDevices::defaultFilePath() << "\n";
    appDevices.clear();
    return saved ? 0 : 1;
}
