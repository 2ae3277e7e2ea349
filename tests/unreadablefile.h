#pragma once

// A file that is there but cannot be read, for the length of a test: a folder in its place, or a
// file of given bytes without read permission (which the superuser reads all the same, so that
// row is skipped there). The file's name is left free again at the end.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QtTest>

#include <unistd.h>

class UnreadableFile
{
public:
    // The rows of a test that takes both kinds: "folder" and the reason's words the system gives.
    static void addRows()
    {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("reason");
        QTest::newRow("folder in its place") << true << "directory";
        QTest::newRow("no read permission") << false << "Permission denied";
    }

    // Skips the row that the superuser cannot test.
    static bool canMake(bool folder) { return folder || ::geteuid() != 0; }

    UnreadableFile(const QString &path, bool folder, const QByteArray &bytes)
        : m_path(path), m_folder(folder), m_bytes(bytes)
    {
        if (m_folder) {
            m_made = QDir().mkpath(inside());
            return;
        }
        QFile file(m_path);
        m_made = file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(m_bytes) == m_bytes.size();
        file.close();
        m_made = m_made && QFile::setPermissions(m_path, QFileDevice::WriteOwner);
    }

    ~UnreadableFile()
    {
        if (m_folder)
            QDir(m_path).removeRecursively();
        else
            QFile::remove(m_path);
    }

    UnreadableFile(const UnreadableFile &) = delete;
    UnreadableFile &operator=(const UnreadableFile &) = delete;

    bool isMade() const { return m_made; }

    // Still where it was, with the same bytes.
    bool untouched() const
    {
        if (m_folder)
            return QFileInfo::exists(inside());
        QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QFile file(m_path);
        const bool same = file.open(QIODevice::ReadOnly) && file.readAll() == m_bytes;
        file.close();
        QFile::setPermissions(m_path, QFileDevice::WriteOwner);
        return same;
    }

private:
    QString inside() const { return m_path + QStringLiteral("/inside"); }

    const QString m_path;
    const bool m_folder;
    const QByteArray m_bytes;
    bool m_made = false;
};
