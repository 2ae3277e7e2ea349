#pragma once

// The process's run-time wiring: the links by which lower layers reach the layers above them.
// Each lower layer declares what it calls (the device model a maker of interfaces per protocol kind
// and a tag sink, the log a list of categories whose switches the settings reach); connectLayers
// gives them what serves it, in one place, so that what is connected to what reads from main. The
// process entry calls it, and so does every test and benchmark that runs those layers together.
//
// Start-up order:
// 1. Before main, static initialisers build the global objects, each on its own and linked to
//    none: the OPC server object (Server), the endpoint scheme table, the class factory (Factory),
//    the Driver with its item "bandwidth", the remembered dialog folders, the settings tree
//    (sets::mainSettings) and the serial-port table (sets::portsSettings), the cached data-folder
//    path, AppDevices with its root node, appLog with its five categories, the lists of shared
//    serial ports and of shared local UDP ports; Qt registers the resources.
// 2. main raises the open-file limit, takes the configuration folder from the environment and
//    takes the single-instance lock; when another instance holds it, main returns 5.
// 3. connectLayers, below, before anything runs that goes through these links.
// 4. The event dispatcher (epoll when there is no display), then the application object: tray
//    icon, conversion switch, COM, version, VARIANT meta-type, its connections to the tray and to
//    the server's client count, the DeviceFactory, the organization and application names.
// 5. "/r" and "/u" end here. Otherwise main installs the desktop layer, the translations and the
//    termination signals, and Application::exec runs: settings tree, serial-port table, dialog
//    folders, log settings (reaching the categories linked in 3), device list, tray icon, idle
//    timer, then the OPC server (its devices run the interfaces of the makers linked in 3, their
//    tags reach the OPC cache through the sink linked in 3) or the main window; then the event
//    loop, and the shut-down in the reverse order.
//
// Links that a part makes to itself or to Qt, needing nothing above it, stay with their owner and
// are not made here: the device factory the application creates is the one the model finds
// (DeviceFactory::instance), the GUI thread's inbox is made with the application object
// (GuiThread), the settings tree and the serial-port table, once loaded, save themselves a last
// time when the application object goes, and HardDevice registers its state types with Qt's
// meta-types when the first device is built.
void connectLayers();
