#pragma once

// Reading back what the log wrote: the entries of a log file and the parts of a stamped line.

#include "log/log.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <algorithm>

namespace logtest {

inline QByteArray readBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// The entries of a log file: split at CR LF only, so inner line feeds stay in their entry.
inline QStringList entries(const QByteArray &bytes)
{
    QStringList out;
    int from = 0;
    while (from < bytes.size()) {
        const int end = bytes.indexOf("\r\n", from);
        if (end < 0) {
            out << QString::fromUtf8(bytes.mid(from)) + QStringLiteral("<no CR LF>");
            break;
        }
        out << QString::fromUtf8(bytes.mid(from, end - from));
        from = end + 2;
    }
    return out;
}

inline QStringList fileEntries(const QString &path)
{
    return entries(readBytes(path));
}

enum class Stamp { None, Long, Short, Detail };

inline Stamp stampOf(const QString &line)
{
    static const QRegularExpression longRe(QStringLiteral("^\\[\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d \\d{3}\\] "));
    static const QRegularExpression shortRe(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d \\d{3}\\] "));
    if (line.startsWith(QLatin1Char('\t')))
        return Stamp::Detail;
    if (longRe.match(line).hasMatch())
        return Stamp::Long;
    if (shortRe.match(line).hasMatch())
        return Stamp::Short;
    return Stamp::None;
}

// The text of a stamped line without its stamp, or of a detail line without its TAB.
inline QString textOf(const QString &line)
{
    if (line.startsWith(QLatin1Char('\t')))
        return line.mid(1);
    const int close = line.indexOf(QLatin1String("] "));
    return close < 0 ? line : line.mid(close + 2);
}

// The rotated copies in the history folder in the order they were made.
inline QStringList historyFiles(const QString &logDir)
{
    QDir history(QDir(logDir).filePath(QStringLiteral("history")));
    QStringList names = history.entryList(QStringList() << QStringLiteral("*.log"), QDir::Files, QDir::Name);
    // "yy-MM-dd_hh-mm-ss.log", then "..._1.log", "..._2.log", ... for later copies of that second.
    auto key = [](const QString &name) {
        const QString base = name.left(17);
        const int underscore = name.indexOf(QLatin1Char('_'), 17);
        const int n = underscore < 0 ? 0 : name.mid(underscore + 1).chopped(4).toInt();
        return qMakePair(base, n);
    };
    std::sort(names.begin(), names.end(), [&](const QString &a, const QString &b) { return key(a) < key(b); });
    for (QString &n : names)
        n = history.filePath(n);
    return names;
}

// Every entry the log holds, history first, oldest first.
inline QStringList allEntries(const QString &logDir)
{
    QStringList out;
    for (const QString &file : historyFiles(logDir))
        out << fileEntries(file);
    out << fileEntries(QDir(logDir).filePath(QStringLiteral("current.log")));
    return out;
}

} // namespace logtest
