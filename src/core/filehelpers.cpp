/*
 * Writes files so that a power cut leaves the old or the new one whole, reads scrambled files
 * through CryptFile in one read, and puts unreadable files aside under free time-stamped names.
 * writeFile goes through QSaveFile and then flushes the containing folder with syncFolder, using
 * the sync function it is handed, so a test can record or fail the flushes. copyAside and
 * moveAside both name their target through asideName and differ only in the QFile member that
 * putAside calls.
 */
#include "core/filehelpers.h"

#include "core/cryptfile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace FileHelpers {

namespace {

// Copies or moves the file to a free name beside it.
QString putAside(const QString &file, const QString &what, QString *error, bool (QFile::*put)(const QString &))
{
    // put is &QFile::copy or &QFile::rename; neither writes over an existing target, which is why
    // asideName first looks for a name that is not taken.
    const QString aside = asideName(file, what);
    QFile original(file);
    if ((original.*put)(aside))
        return aside;
    if (error)
        *error = original.errorString();
    return QString();
}

} // namespace

int systemSync(int fd)
{
    return ::fsync(fd);
}

int systemRemove(const char *path)
{
    return ::unlink(path);
}

bool syncFolder(const QString &folder, QString *error, SyncFunction sync)
{
    const QByteArray name = QFile::encodeName(folder);
    // O_DIRECTORY makes the open fail when the path is not a folder, so a file under that name is
    // reported instead of flushed.
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("cannot open the folder to flush it: %1").arg(qt_error_string(errno));
        return false;
    }
    int result = 0;
    // A flush interrupted by a signal (EINTR) is tried again; any other failure ends the loop.
    do {
        result = sync(fd);
    } while (result != 0 && errno == EINTR);
    // errno is saved before close, which may overwrite it.
    const int syncError = result != 0 ? errno : 0;
    ::close(fd);
    // A file system that cannot flush a folder (EINVAL) has nothing more to offer.
    if (result != 0 && syncError != EINVAL) {
        if (error)
            *error = QStringLiteral("cannot flush the folder: %1").arg(qt_error_string(syncError));
        return false;
    }
    return true;
}

bool writeFile(const QString &path, const QByteArray &bytes, QString *error, SyncFunction sync)
{
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) {
        if (error)
            *error = out.errorString();
        return false;
    }
    // A short write cancels the save, which drops the temporary file and leaves the old file
    // untouched.
    if (out.write(bytes) != bytes.size()) {
        if (error)
            *error = out.errorString();
        out.cancelWriting();
        return false;
    }
    // The temporary file is flushed before it is renamed over the old one.
    if (!out.commit()) {
        if (error)
            *error = out.errorString();
        return false;
    }
    // The rename is an entry of the folder, which a power cut may lose unless it is flushed too.
    return syncFolder(QFileInfo(path).absolutePath(), error, sync);
}

QString asideName(const QString &file, const QString &what)
{
    const QString base = QStringLiteral("%1.%2-%3")
                             .arg(file, what, QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss")));
    QString name = base;
    // The stamp is local time to the second, so a second call within the same second gets
    // "<base>-2", then "<base>-3" and so on.
    for (int i = 2; QFileInfo::exists(name); ++i)
        name = QStringLiteral("%1-%2").arg(base, QString::number(i));
    return name;
}

QString copyAside(const QString &file, const QString &what, QString *error)
{
    return putAside(file, what, error, &QFile::copy);
}

bool readScrambled(const QString &path, QByteArray *content, QString *error)
{
    content->clear();
    CryptFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        // The known size into one buffer, unscrambled in place, spares the copies of a read-all.
        const qint64 size = file.size();
        // An empty size (0) or one too large for a QByteArray falls back to readAll. Otherwise the
        // read goes into a buffer of the known size, which is shrunk to what was read and to empty
        // on failure (-1).
        if (size > 0 && size < std::numeric_limits<int>::max()) {
            content->resize(int(size));
            const qint64 n = file.read(content->data(), size);
            content->resize(int(qMax<qint64>(n, 0)));
        } else {
            *content = file.readAll();
        }
        if (file.error() == QFileDevice::NoError)
            return true;
        content->clear();
    }
    if (error)
        *error = file.errorString();
    return false;
}

QString readError(const QString &path)
{
    // A missing file gives an empty text, the same as a readable one, so only a file that is there
    // but cannot be opened yields a reason.
    if (!QFileInfo::exists(path))
        return QString();
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString() : file.errorString();
}

QString moveAside(const QString &file, const QString &what, QString *error)
{
    return putAside(file, what, error, &QFile::rename);
}

QString unreadRefusal(const QString &file, const QString &reason, bool translate)
{
    // QT_TRANSLATE_NOOP only marks the text for extraction under the "FileHelpers" context.
    // translate looks it up under that context, and the untranslated path uses the English source
    // as it is.
    static const char *const text = QT_TRANSLATE_NOOP("FileHelpers", "%1 could not be read (%2); it is left as it is.");
    return (translate ? QCoreApplication::translate("FileHelpers", text) : QString::fromLatin1(text)).arg(file, reason);
}

} // namespace FileHelpers
