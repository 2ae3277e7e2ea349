#pragma once

// Reading and writing the program's own files ("devices.bin", "sps.bin", device descriptions): a
// scrambled file is read whole in one read, and written so that a power cut leaves either the old
// file or the new one, whole, under its name.

#include <QByteArray>
#include <QString>

namespace FileHelpers {

// The call that flushes an open descriptor to the disk: the system's fsync in the program. Whoever
// saves files is handed one when it is made, so a test can hand in one that records the flushes.
using SyncFunction = int (*)(int fd);
int systemSync(int fd);

// The call that removes a file: the system's unlink in the program (0 on success, else -1 with
// errno set). Handed in the same way, so that a test can make a removal fail.
using RemoveFunction = int (*)(const char *path);
int systemRemove(const char *path);

// Replaces the file at path by bytes: they go to a temporary file beside it, which is flushed to
// the disk and renamed over the file, and then the folder itself is flushed through sync, so that
// the new name survives too. On failure the old file is left as it was (unless only the last
// flush failed) and error, when given, says why.
bool writeFile(const QString &path, const QByteArray &bytes, QString *error = nullptr, SyncFunction sync = &systemSync);

// Flushes the folder's entries (the names of its files) to the disk through sync.
bool syncFolder(const QString &folder, QString *error = nullptr, SyncFunction sync = &systemSync);

// A free name beside a file: "<file>.<what>-<yyyyMMdd-hhmmss>", with "-2", "-3" ... when taken.
QString asideName(const QString &file, const QString &what);

// Keeps a byte-identical copy of a file beside it under asideName, before the program writes over
// a file that holds more than it could read. Returns the copy's name; empty when it could not be
// made, and error, when given, says why.
QString copyAside(const QString &file, const QString &what, QString *error = nullptr);

// Reads a scrambled data file whole, unscrambled, in one read (the key restarts with every read).
// False when it cannot be opened or read (missing, no permission, a folder under its name, an I/O
// error): content is then empty and error, when given, says why in the system's words.
bool readScrambled(const QString &path, QByteArray *content, QString *error = nullptr);

// Why a file that is there cannot be read (no permission, a folder under its name, an I/O error),
// in the system's words; empty when nothing is there or it opens for reading.
QString readError(const QString &path);

// "<file> could not be read (<reason>); it is left as it is.": why a save does not replace a file
// that was not read. Translated for the operator, in English for the diagnostic output.
QString unreadRefusal(const QString &file, const QString &reason, bool translate = true);

// Moves a file that the program cannot read (or will not write over) aside under asideName, so
// that the operator's only copy is never replaced or removed. Returns the new name; empty when
// the file could not be moved, and error, when given, says why.
QString moveAside(const QString &file, const QString &what, QString *error = nullptr);

} // namespace FileHelpers
