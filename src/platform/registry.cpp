/*
 * Maps Windows registry paths onto INI files in the system-scope settings folder, one file per
 * hive named by its upper-cased hive name. Because setConfigFolder redirects both native and INI
 * system-scope paths, the settings tree and every hive file move together.
 */
#include "platform/registry.h"

#include <QDir>
#include <QFileInfo>

namespace platform {

QString configFolder()
{
    // QSettings knows where its system-scope files live; take the folder from a probe object.
    QSettings probe(QSettings::NativeFormat, QSettings::SystemScope, QStringLiteral("probe"), QStringLiteral("probe"));
    // The probe's file lies in a folder named after its organization, so the probe's folder minus
    // its last component is the system-scope folder itself.
    return QFileInfo(probe.fileName()).dir().absolutePath().section(QLatin1Char('/'), 0, -2);
}

void setConfigFolder(const QString &folder)
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, folder);
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, folder);
}

void applyConfigFolderFromEnvironment()
{
    const QString dir = qEnvironmentVariable("OSTRIVO_CONFIG_DIR");
    if (!dir.isEmpty())
        setConfigFolder(QDir(dir).absolutePath());
}

QString hiveFileName(const QString &hive)
{
    return QDir(configFolder()).filePath(hive.toUpper() + QStringLiteral(".conf"));
}

std::unique_ptr<QSettings> openRegistryKey(const QString &windowsPath)
{
    QString path = windowsPath;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // For "HKEY_LOCAL_MACHINE\SOFTWARE\X" the hive is "HKEY_LOCAL_MACHINE" (file
    // HKEY_LOCAL_MACHINE.conf) and the key is "SOFTWARE/X"; a bare hive leaves the settings at the
    // file's top level.
    const QString hive = path.section(QLatin1Char('/'), 0, 0);
    const QString key = path.section(QLatin1Char('/'), 1);
    auto settings = std::make_unique<QSettings>(hiveFileName(hive), QSettings::IniFormat);
    if (!key.isEmpty())
        settings->beginGroup(key);
    return settings;
}

} // namespace platform
