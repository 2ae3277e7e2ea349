#pragma once

// Isolates a test process: settings, data, documents (the default log folder) and serial-device
// folders all live in one temporary directory, so no test touches /etc, /dev or the home folder.

#include "platform/registry.h"

#include <QDir>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

class TestEnvironment
{
public:
    TestEnvironment()
    {
        root.setAutoRemove(true);
        const QString base = root.path();
        for (const char *sub : {"config", "data", "home", "home/Documents", "serial", "xdg-config", "runtime"})
            QDir(base).mkpath(QString::fromLatin1(sub));
        platform::setConfigFolder(path("config"));
        qputenv("XDG_DATA_DIRS", path("data").toUtf8());
        qputenv("HOME", path("home").toUtf8());
        qputenv("XDG_CONFIG_HOME", path("xdg-config").toUtf8());
        qputenv("XDG_DOCUMENTS_DIR", path("home/Documents").toUtf8());
        qputenv("XDG_DATA_HOME", path("home/.local/share").toUtf8());
        qputenv("XDG_RUNTIME_DIR", path("runtime").toUtf8());
        qputenv("OSTRIVO_SERIAL_DIR", path("serial").toUtf8());
        qputenv("OSTRIVO_CONFIG_DIR", path("config").toUtf8());
        QFile::setPermissions(path("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QString path(const QString &sub = QString()) const
    {
        return sub.isEmpty() ? root.path() : QDir(root.path()).filePath(sub);
    }

private:
    QTemporaryDir root;
};
