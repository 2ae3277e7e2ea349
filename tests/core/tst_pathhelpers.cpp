#include "core/pathhelpers.h"
#include "testcase.h"
#include "testsupport.h"

#include <QtTest>

class TestPathHelpers : public TestCase
{
    Q_OBJECT
private slots:
    // One case only: the folder is chosen once per process.
    void dataFolderIsChosenOnceAndCreated()
    {
        TestEnvironment env;
        QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
        QCoreApplication::setApplicationName(QStringLiteral("Ostrivo"));
        // The user's folder comes first in the list; the machine-wide one is the first entry of
        // XDG_DATA_DIRS.
        const QString machine = env.path(QStringLiteral("data/machine"));
        qputenv("XDG_DATA_DIRS", (machine + QStringLiteral(":") + env.path(QStringLiteral("data/other"))).toUtf8());

        const QString folder = machine + QStringLiteral("/Velmora/Ostrivo");
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(PathHelpers::dataFilePath(QStringLiteral("sps.bin")), folder + QStringLiteral("/sps.bin"));
        QVERIFY(QFileInfo(folder).isDir());

        // Later calls keep the folder of the first one, even when it is gone and the environment
        // points elsewhere.
        QVERIFY(QDir(folder).removeRecursively());
        qputenv("XDG_DATA_DIRS", env.path(QStringLiteral("data/other")).toUtf8());
        QCOMPARE(PathHelpers::dataFilePath(QStringLiteral("devices.bin")), folder + QStringLiteral("/devices.bin"));
    }
};

QTEST_GUILESS_MAIN(TestPathHelpers)
#include "tst_pathhelpers.moc"
