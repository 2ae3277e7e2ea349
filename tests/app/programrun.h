#pragma once

// The built program as the process-level tests run it.

#include "core/settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <signal.h>

namespace ProgramRun {

// The program built beside the tests.
inline QString path()
{
    return QDir(qEnvironmentVariable("OSTRIVO_BINARY_DIR")).filePath(QStringLiteral("src/app/ostrivo"));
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

// Empties the settings, log and data folders below root, for a test that starts afresh.
inline void resetFolders(const QString &root)
{
    for (const char *folder : {"config", "log", "data"}) {
        const QString path = QDir(root).filePath(QLatin1String(folder));
        QDir(path).removeRecursively();
        QDir().mkpath(path);
    }
}

// The test switches of one run. A switch left empty is taken out of the environment that the
// test process passes on, so that no run depends on what the shell or an earlier run set.
struct Options
{
    // OSTRIVO_IDLE_MS: the idle period before an ordinary start quits by itself.
    QByteArray idleMs;
    // OSTRIVO_DEMO_CLIENT: a client inside the process subscribes every item at this rate, so
    // that devices poll.
    QByteArray demoClientRate;
    // NOTIFY_SOCKET: where the program reports, as to a service manager, that it runs.
    QString notifySocket;
    // A sanitizer build takes freed memory again at once, so that the resident size follows what
    // the program holds (it would otherwise keep freed blocks aside).
    bool reuseFreedMemory = false;
};

// The program that every run of a test process starts.
class Program
{
public:
    // Empty once the program is found; otherwise what is missing. The test process takes the
    // program's own names, so that the settings and device list a test writes are the ones the
    // program reads.
    QString setUp()
    {
        QCoreApplication::setOrganizationName(QString::fromLatin1(AppSettings::productOrganization));
        QCoreApplication::setApplicationName(QString::fromLatin1(AppSettings::productApplication));
        m_path = path();
        if (!QFileInfo(m_path).isExecutable())
            return QStringLiteral("no program at %1").arg(m_path);
        return QString();
    }

    const QString &filePath() const { return m_path; }

    // Sets process up to run the program with args, without a display, its errors on the test's
    // own error output; process.start() runs it.
    void prepare(QProcess &process, const QStringList &args, const Options &options = Options()) const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // The leak checker as a person running the program by hand has it: a sanitizer build
        // must end with its own exit code without help from the tests.
        e.remove(QStringLiteral("LSAN_OPTIONS"));
        if (options.reuseFreedMemory)
            e.insert(QStringLiteral("ASAN_OPTIONS"), e.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":quarantine_size_mb=0"));
        const auto setOrRemove = [&e](const QString &name, const QString &value) {
            if (value.isEmpty())
                e.remove(name);
            else
                e.insert(name, value);
        };
        setOrRemove(QStringLiteral("OSTRIVO_IDLE_MS"), QString::fromLatin1(options.idleMs));
        setOrRemove(QStringLiteral("OSTRIVO_DEMO_CLIENT"), QString::fromLatin1(options.demoClientRate));
        setOrRemove(QStringLiteral("NOTIFY_SOCKET"), options.notifySocket);
        process.setProcessEnvironment(e);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setProgram(m_path);
        process.setArguments(args);
    }

private:
    QString m_path;
};

} // namespace ProgramRun
