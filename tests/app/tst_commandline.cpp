/*
 * Tests the command-line conversion switch. The table-driven test checks whether
 * findConversionSwitch finds -c or --crypt after the program name, and which file path it returns.
 * A second test converts a written .json file with runConversionSwitch and reads the resulting
 * .dev back through CryptFile.
 */
#include "app/commandline.h"
#include "core/cryptfile.h"
#include "testcase.h"
#include "testsupport.h"

#include <QtTest>

class TestCommandLine : public TestCase
{
    Q_OBJECT
private slots:
    void conversionSwitch_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("path");
        const QString exe = QStringLiteral("ostrivo");
        QTest::newRow("program name only") << QStringList{exe} << false << QString();
        QTest::newRow("no switch") << QStringList{exe, QStringLiteral("/daemon")} << false << QString();
        // With nothing after -c, or with another switch after it (next row), the path is empty.
        QTest::newRow("-c alone converts the folder") << QStringList{exe, QStringLiteral("-c")} << true << QString();
        QTest::newRow("-c before an option") << QStringList{exe, QStringLiteral("-c"), QStringLiteral("-x")} << true << QString();
        QTest::newRow("-c with a file") << QStringList{exe, QStringLiteral("-c"), QStringLiteral("a.json")} << true << QStringLiteral("a.json");
        QTest::newRow("--crypt with a file") << QStringList{exe, QStringLiteral("--crypt"), QStringLiteral("b.dev")} << true << QStringLiteral("b.dev");
        // When both switches appear, the later one gives the path.
        QTest::newRow("-c wins over an earlier --crypt")
            << QStringList{exe, QStringLiteral("--crypt"), QStringLiteral("b.dev"), QStringLiteral("-c"), QStringLiteral("a.json")}
            << true << QStringLiteral("a.json");
        QTest::newRow("after /r") << QStringList{exe, QStringLiteral("/r"), QStringLiteral("-c")} << true << QString();
        // The first entry is skipped as the program name even when it looks like a switch.
        QTest::newRow("the program name is not a switch") << QStringList{QStringLiteral("-c")} << false << QString();
    }

    void conversionSwitch()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, found);
        QFETCH(QString, path);
        // The marker must be overwritten whenever a switch is found, even by an empty path; when
        // none is found, got is not checked.
        QString got = QStringLiteral("unchanged");
        QCOMPARE(CommandLine::findConversionSwitch(arguments, &got), found);
        if (found)
            QCOMPARE(got, path);
    }

    void convertsTheNamedFile()
    {
        TestEnvironment env;
        const QString plain = env.path("type.json");
        const QByteArray content = "{\n    \"name\": \"t\"\n}\n";
        {
            QFile f(plain);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        QVERIFY(CommandLine::runConversionSwitch({QStringLiteral("ostrivo"), QStringLiteral("-c"), plain}));
        // The output lies beside the input, with .json replaced by .dev (type.json becomes
        // type.dev).
        const QString scrambled = env.path("type.dev");
        QVERIFY(QFile::exists(scrambled));
        CryptFile in(scrambled);
        QVERIFY(in.open(QIODevice::ReadOnly));
        // Reading through CryptFile gives back the plain bytes, so equality shows that the
        // conversion round-trips.
        QCOMPARE(in.readAll(), content);
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
