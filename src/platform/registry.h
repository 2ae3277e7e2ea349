#pragma once

// The registry stand-in. The settings tree uses QSettings in system scope (an INI file under the
// system configuration folder); other registry keys that the program writes (the classes root of
// the COM registration, the autostart Run key) are INI files in that same folder, one per hive, so
// that redirecting the system-scope path moves all of them together.

#include <QSettings>
#include <QString>

#include <memory>

namespace platform {

// The folder that holds the system-scope settings. Reads OSTRIVO_CONFIG_DIR once when it is set.
QString configFolder();

// Redirects the system-scope settings (and so every registry key) to a folder.
void setConfigFolder(const QString &folder);

// Applies OSTRIVO_CONFIG_DIR when it is set; called at the start of main.
void applyConfigFolderFromEnvironment();

// Opens a registry key given by its Windows path, such as
// "HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Run". The returned settings are
// positioned inside the key, so value names are plain keys. Sub-keys are child groups.
std::unique_ptr<QSettings> openRegistryKey(const QString &windowsPath);

// The file that stores a hive (for tests and diagnostics).
QString hiveFileName(const QString &hive);

} // namespace platform
