#pragma once

// Writing the program's own files ("devices.bin", "sps.bin", device descriptions) so that a power
// cut leaves either the old file or the new one, whole, under its name.

#include <QByteArray>
#include <QString>

namespace FileHelpers {

// Replaces the file at path by bytes: they go to a temporary file beside it, which is flushed to
// the disk and renamed over the file, and then the folder itself is flushed, so that the new name
// survives too. On failure the old file is left as it was (unless only the last flush failed) and
// error, when given, says why.
bool writeFile(const QString &path, const QByteArray &bytes, QString *error = nullptr);

// Flushes the folder's entries (the names of its files) to the disk.
bool syncFolder(const QString &folder, QString *error = nullptr);

// For tests: the call that flushes an open file descriptor (fsync unless replaced); null gives
// fsync back.
using SyncFunction = int (*)(int fd);
void setSyncFunction(SyncFunction function);

} // namespace FileHelpers
