#pragma once

// The built program as the process-level tests run it.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

#include <signal.h>

namespace ProgramRun {

// The program built beside the tests.
inline QString path()
{
    return QDir(qEnvironmentVariable("OSTRIVO_BINARY_DIR")).filePath(QStringLiteral("src/app/ostrivo"));
}

// LSAN_OPTIONS for the program, with the suppression file written into folder; empty when it
// cannot be written. Qt's offscreen platform keeps its screen to the end of the process, and the
// leak checker of sanitizer builds must not turn that into the exit code under test.
inline QString leakOptions(const QString &folder)
{
    QFile project(QDir(qEnvironmentVariable("OSTRIVO_SOURCE_DIR")).filePath(QStringLiteral("tests/lsan.supp")));
    const QByteArray suppressions = (project.open(QIODevice::ReadOnly) ? project.readAll() : QByteArray())
        + "\nleak:libqoffscreen.so\n";
    const QString supp = QDir(folder).filePath(QStringLiteral("lsan.supp"));
    QFile file(supp);
    if (!file.open(QIODevice::WriteOnly) || file.write(suppressions) != suppressions.size())
        return QString();
    return QStringLiteral("suppressions=%1:fast_unwind_on_malloc=0:print_suppressions=0").arg(supp);
}

// Ends the program as a service manager does; empty when it ended normally with exit code 0,
// otherwise what went wrong.
inline QString stopWithSigterm(QProcess &process, int timeoutMs)
{
    ::kill(pid_t(process.processId()), SIGTERM);
    if (!process.waitForFinished(timeoutMs))
        return QStringLiteral("the program did not end within %1 ms of SIGTERM").arg(timeoutMs);
    if (process.exitStatus() != QProcess::NormalExit)
        return QStringLiteral("the program crashed");
    if (process.exitCode() != 0)
        return QStringLiteral("the program ended with exit code %1").arg(process.exitCode());
    return QString();
}

} // namespace ProgramRun
