#include "core/settings.h"
#include "platform/registry.h"
#include "testcase.h"
#include "testsupport.h"

#include <QtTest>

// The global tree is saved a last time when it is still modified at exit. That must happen while
// Qt is still alive: a save from the global's own destructor would reach Qt's destroyed statics.
// Each case runs a child process that loads the global tree, changes it and ends without saving.

namespace {

int runChild(int argc, char **argv)
{
    QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
    QCoreApplication::setApplicationName(QStringLiteral("Ostrivo"));
    {
        QCoreApplication app(argc, argv);
        platform::setConfigFolder(QString::fromLocal8Bit(argv[2]));
        sets::mainSettings.load();
        sets::mainSettings.log.device.setStateEnable(true);
    }
    return 0;
}

} // namespace

class TestSettingsExit : public TestCase
{
    Q_OBJECT

    QProcess::ExitStatus runChildWith(const QString &configFolder, int &exitCode, QByteArray &errors)
    {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--exit-child"), configFolder});
        if (!child.waitForFinished(60000))
            return QProcess::CrashExit;
        exitCode = child.exitCode();
        errors = child.readAllStandardError();
        return child.exitStatus();
    }

private slots:
    void changedGlobalTreeIsSavedAtExit()
    {
        TestEnvironment env;
        int code = -1;
        QByteArray errors;
        QCOMPARE(runChildWith(env.path(QStringLiteral("config")), code, errors), QProcess::NormalExit);
        QVERIFY2(code == 0, errors.constData());
        QSettings stored(env.path(QStringLiteral("config/Velmora/Ostrivo.conf")), QSettings::IniFormat);
        QCOMPARE(stored.value(QStringLiteral("settings/log/device/state-enable")).toBool(), true);
    }

    void refusedExitSaveEndsCleanly()
    {
        TestEnvironment env;
        QFile blocker(env.path(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        int code = -1;
        QByteArray errors;
        QCOMPARE(runChildWith(env.path(QStringLiteral("blocker/config")), code, errors), QProcess::NormalExit);
        QVERIFY2(code == 0, errors.constData());
        QVERIFY2(errors.contains("could not be written"), errors.constData());
    }
};

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--exit-child") == 0)
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestSettingsExit test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settings_exit.moc"
