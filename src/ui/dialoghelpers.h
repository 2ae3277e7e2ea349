#pragma once

// File dialogs that remember the operator's folder and recent files across runs.

#include <QString>
#include <QStringList>

namespace DialogHelpers {

constexpr int maxRecentFiles = 10;

// Group "dialogs": "user-dir" and "recent". An empty or missing folder becomes the home folder.
void loadSettings();
// Writes both keys every time; refusals of the store are not reported.
void saveSettings();

QString userDir();
void setUserDir(const QString &dir);
QStringList recentFiles();
// Moves or puts the path in front and keeps at most ten entries.
void addRecentFile(const QString &path);

// The suffix a dialog filter names: "Files (*.json)" gives "json"; empty without one.
QString extensionFromFilter(const QString &filter);
// The filter text a dialog shows: the filter, with "All files (*.*)" added on request.
QString dialogFilter(const QString &filter, bool addAllFiles);

// The chosen file, or empty when cancelled. Without a folder the dialog opens in the user folder
// and the chosen file's folder becomes the user folder.
QString openFileName(const QString &filter, bool addAllFiles = true, const QString &folder = QString());
QString saveFileName(const QString &filter, bool addAllFiles = true, const QString &folder = QString());

} // namespace DialogHelpers
