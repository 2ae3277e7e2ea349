/*
 * Finds the conversion switch and runs it on either one named file or the whole description
 * folder.
 */
#include "app/commandline.h"

#include "model/device.h"

namespace CommandLine {

bool findConversionSwitch(const QStringList &arguments, QString *path)
{
    if (arguments.size() <= 1)
        return false;
    int at = arguments.indexOf(QStringLiteral("-c"), 1);
    if (at < 0)
        at = arguments.indexOf(QStringLiteral("--crypt"), 1);
    if (at < 0)
        return false;
    // value() gives an empty string past the end, so a trailing "-c", or one followed by another
    // switch, converts the whole folder.
    const QString next = arguments.value(at + 1);
    *path = next.startsWith(QLatin1Char('-')) ? QString() : next;
    return true;
}

bool runConversionSwitch(const QStringList &arguments)
{
    QString path;
    if (!findConversionSwitch(arguments, &path))
        return false;
    if (!path.isEmpty())
        return Device::convertFile(path);
    return Device::convertDirectory(Device::descriptionDir());
}

} // namespace CommandLine
