#include "core/pathhelpers.h"

#include <QDir>
#include <QStandardPaths>
#include <QStringList>

namespace PathHelpers {

namespace {

QString chooseDataFolder()
{
    const QStringList locations = QStandardPaths::standardLocations(QStandardPaths::AppLocalDataLocation);
    QString folder;
    for (const QString &location : locations) {
        if (location.contains(QLatin1String("/ProgramData/")) || location.contains(QLatin1String("\\ProgramData\\"))) {
            folder = location;
            break;
        }
    }
    // The first entry is the user's own folder; the second is the first machine-wide one.
    if (folder.isEmpty() && !locations.isEmpty())
        folder = locations.size() >= 2 ? locations.at(1) : locations.at(0);
    // A folder that cannot be made shows up as failing file operations later.
    if (!folder.isEmpty())
        QDir().mkpath(folder);
    return folder;
}

} // namespace

QString dataFilePath(const QString &fileName)
{
    static const QString folder = chooseDataFolder();
    return QStringLiteral("%1/%2").arg(folder, fileName);
}

} // namespace PathHelpers
