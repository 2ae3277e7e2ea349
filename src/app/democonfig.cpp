// Writes the demonstration's configuration with the program's own device list code: one device of
// the example type "Demo Modbus device" (Modbus TCP on 127.0.0.1:1502) and, when asked, one of the
// example type "Demo IEC 60870-5-104 device" at the given endpoint, saved as "devices.bin" in the
// data folder that XDG_DATA_DIRS selects.
//
//   ostrivo_democonfig [NAME [IEC_NAME IEC_ENDPOINT]]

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

    const QStringList args = QCoreApplication::arguments();
    struct Wanted
    {
        QString type;
        QString name;
        QString endpoint;
    };
    QList<Wanted> wanted{{QStringLiteral("Demo Modbus device"), args.value(1, QStringLiteral("Demo")), QString()}};
    if (args.size() > 3)
        wanted.append({QStringLiteral("Demo IEC 60870-5-104 device"), args.at(2), args.at(3)});
    QTextStream out(stdout);
    for (const Wanted &one : qAsConst(wanted)) {
        UserDevice *device = DeviceFactory::instance()->create(one.type);
        if (!device) {
            err << "no device type " << one.type << "\n";
            appDevices.clear();
            return 1;
        }
        device->setName(one.name);
        // The description gives the protocol, the tags and the endpoint, which the station's may replace.
        device->reload(false);
        device->setEnabled(true);
        if (!one.endpoint.isEmpty())
            device->setConnectionText(one.endpoint);
        appDevices.append(device);
        out << one.name << ": " << one.type << " at " << device->connectionText() << " (" << device->tags().size()
            << " tags)\n";
    }
    const bool saved = appDevices.save(true);
    out << (saved ? "saved " : "not saved ") << AppDevices::defaultFilePath() << "\n";
    appDevices.clear();
    return saved ? 0 : 1;
}
