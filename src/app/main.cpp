// Process entry: one executable for the registration ("/r", "/u"), the description-file
// conversion ("-c", "--crypt") and the long-running OPC server, with or without "/daemon".

#include "app/desktop.h"
#include "app/guidispatcher.h"
#include "app/nuvexopcapplication.h"
#include "app/singleinstanceguard.h"
#include "app/wiring.h"
#include "opc/server.h"
#include "platform/registry.h"
#include "platform/resourcelimits.h"
#include "platform/signals.h"


int main(int argc, char *argv[])
{
    // Thousands of devices may each hold a connection of their own.
    platform::raiseOpenFileLimit();
    platform::applyConfigFolderFromEnvironment();

    SingleInstanceGuard guard(QString::fromLatin1(SingleInstanceGuard::applicationId));
    if (!guard.acquired)
        return 5;

    // The protocols' interfaces, the log categories and the OPC driver, linked to the layers below
    // them that call them (app/wiring.h tells the whole start-up order).
    connectLayers();

    // Without a display (a server run headless) the loop waits on epoll, whose cost does not grow
    // with the number of devices' sockets and timers.
    GuiEpollEventDispatcher::installFor(argc, argv);

    int rc = 0;
    {
        NuvexOpcApplication app(argc, argv);

        bool daemon = false;
        if (argc > 1 && argv[1]) {
            const QString first = QString::fromUtf8(argv[1]);
            if (first == QLatin1String("/r"))
                return nuvexOpcServer.registerServer(0) ? 0 : 1;
            if (first == QLatin1String("/u"))
                return nuvexOpcServer.unregisterServer(0) ? 0 : 1;
            daemon = first == QLatin1String("/daemon");
        }

        app.setDesktop(makeDesktop());
        app.installTranslations();

        // A session end (SIGTERM, SIGINT) quits the event loop, so the normal shut-down runs.
        platform::quitOnTerminationSignals();
        rc = Application::exec(daemon);
    }
    return rc;
}
