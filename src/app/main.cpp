// Process entry. The full application object (COM registration, OPC server, tray and window)
// grows around this; for now it loads the settings, runs the event log and waits for the
// session to end.

#include "app/commandline.h"
#include "app/settings.h"
#include "log/applog.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/resourcelimits.h"
#include "platform/signals.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // Thousands of devices may each hold a connection of their own.
    platform::raiseOpenFileLimit();
    platform::applyConfigFolderFromEnvironment();
    QApplication app(argc, argv);
    CommandLine::runConversionSwitch(QApplication::arguments());
    QApplication::setOrganizationName(QString::fromLatin1(AppSettings::productOrganization));
    QApplication::setApplicationName(QString::fromLatin1(AppSettings::productApplication));
    QApplication::setApplicationVersion(QStringLiteral("%1.%2.%3 build %5").arg(1).arg(5).arg(4).arg(90));
    QApplication::setQuitOnLastWindowClosed(false);
    platform::registerVariantMetaType();
    platform::quitOnTerminationSignals();

    sets::mainSettings.load();
    appLog.applySettings(sets::mainSettings.log);
    appLog.base.addLabelled(QString::fromLatin1(LogEntity::messageLabel), QStringLiteral("Run %1 %2").arg(QApplication::applicationName(), QApplication::applicationVersion()));

    const int rc = app.exec();

    appLog.saveSettings(sets::mainSettings.log);
    if (sets::mainSettings.modified)
        sets::mainSettings.save();
    return rc;
}
