#pragma once

// What the application object needs of the desktop user interface, which stands in the layer
// above it: the main window, the remembered dialog folders, and the look it sets up. The desktop
// layer implements it; the process entry installs it in the application object.

#include <memory>

class QStringList;
class QWidget;

class Desktop
{
public:
    virtual ~Desktop() = default;

    // A new top-level main window without parent; it emits wasClose() when it closes.
    virtual QWidget *createMainWidget() = 0;
    // The remembered dialog folders, loaded at start-up and written at every shut-down.
    virtual void loadSettings() = 0;
    virtual void saveSettings() = 0;
    // The notices of the start (damaged or refused files), told to the operator once the main
    // window is up, without holding anything up.
    virtual void showNotices(QWidget *mainWidget, const QStringList &notices) = 0;
};

// The desktop of the program, defined by the desktop layer that the executable links. Making it
// sets the look of the widgets (the accent colour) before the first window is built.
std::unique_ptr<Desktop> makeDesktop();
