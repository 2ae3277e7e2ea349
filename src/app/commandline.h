#pragma once

// The description-file conversion switch: "-c" or "--crypt", optionally followed by a path,
// anywhere after the program name. It runs before the start goes on as usual.

#include <QString>
#include <QStringList>

namespace CommandLine {

// Finds the switch in the argument list (program name first): the first "-c" wins, and only when
// there is none the first "--crypt". The path is the next argument unless it is missing or begins
// with "-". Returns false when the switch is not there.
bool findConversionSwitch(const QStringList &arguments, QString *path);

// Converts the named file, or every description file of the "devices" folder when no path is
// given. Returns false when there was no switch or a conversion failed.
bool runConversionSwitch(const QStringList &arguments);

} // namespace CommandLine
