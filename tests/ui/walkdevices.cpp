// Writes the device list of the desktop walk into the data folder that XDG_DATA_DIRS selects: one
// device of the example Modbus type per argument "name=endpoint", in argument order. With the one
// argument "--list" it prints the devices of the list instead, one "name=endpoint" a line.

#include "core/settings.h"
#include "model/appdevices.h"
#include "model/devicefactory.h"
#include "model/harddevice.h"
#include "model/protocol.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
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
