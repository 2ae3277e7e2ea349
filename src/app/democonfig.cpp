// Writes the demonstration's configuration with the program's own device list code: one device of
// the example type "Demo Modbus device" (Modbus TCP on 127.0.0.1:1502) saved as "devices.bin" in
// the data folder that XDG_DATA_DIRS selects.

#include "core/settings.h"
#include "model/appdevices.h"
#include "model/devicefactory.h"
#include "model/harddevice.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QString::fromLatin1(AppSettings::productOrganization));
    QCoreApplication::setApplicationName(QString::fromLatin1(AppSettings::productApplication));
    QTextStream err(stderr);

    const QString type = QStringLiteral("Demo Modbus device");
    UserDevice *device = DeviceFactory::instance()->create(type);
    if (!device) {
        err << "no device type " << type << "\n";
        return 1;
    }
    device->setName(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("Demo"));
    device->reload(false);
    device->setEnabled(true);
    appDevices.append(device);
    const bool saved = appDevices.save(true);
    QTextStream(stdout) << (saved ? "saved " : "not saved ") << AppDevices::defaultFilePath() << " (" << device->tags().size()
                        << " tags)\n";
    appDevices.clear();
    return saved ? 0 : 1;
}
