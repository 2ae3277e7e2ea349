/*
 * Checks that, under a TestEnvironment, system-scope QSettings and the registry hives both write
 * under the environment's config folder. It also checks that a value in a registry key can be read
 * back and listed after the key that wrote it is gone.
 */
#include "platform/registry.h"
#include "testcase.h"
#include "testsupport.h"

#include <QtTest>

class TestRegistry : public TestCase
{
    Q_OBJECT
private slots:
    void systemScopeAndHivesShareOneFolder()
    {
        TestEnvironment env;
        QCOMPARE(platform::configFolder(), env.path("config"));
        {
            // The inner scope destroys the QSettings, so its value is on disk before the file
            // check below.
            QSettings s(QSettings::NativeFormat, QSettings::SystemScope, QStringLiteral("Velmora"), QStringLiteral("Ostrivo"));
            s.setValue(QStringLiteral("settings/daemon"), true);
        }
        QVERIFY(QFile::exists(env.path("config/Velmora/Ostrivo.conf")));
        {
            auto run = platform::openRegistryKey(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"));
            run->setValue(QStringLiteral("Ostrivo"), QStringLiteral("\"C:\\x.exe\" /daemon"));
        }
        QCOMPARE(platform::hiveFileName(QStringLiteral("HKEY_LOCAL_MACHINE")), env.path("config/HKEY_LOCAL_MACHINE.conf"));
        // A fresh key object must find what the earlier one, now destroyed, stored.
        auto again = platform::openRegistryKey(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"));
        QCOMPARE(again->value(QStringLiteral("Ostrivo")).toString(), QStringLiteral("\"C:\\x.exe\" /daemon"));
        QVERIFY(again->childKeys().contains(QStringLiteral("Ostrivo")));
    }
};

QTEST_GUILESS_MAIN(TestRegistry)
#include "tst_registry.moc"
