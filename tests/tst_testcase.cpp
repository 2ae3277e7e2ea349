// The warning guard of TestCase: a warning that the test did not declare fails the test function
// during which it came, from whatever thread; a declared warning, debug output and the notes of
// the test platform do not. The guarded test class runs in a child process whose report is read.
// Run in parts, a test runs each of its functions once.

#include "testcase.h"

#include <QProcess>
#include <QtTest>

#include <thread>

class Guarded : public TestCase
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        TestCase::initTestCase();
        qWarning("a warning of initTestCase");
    }
    void afterInitTestCase() {}
    void unexpectedWarning() { qWarning("an unexpected warning"); }
    void unexpectedCritical() { qCritical("an unexpected critical message"); }
    void warningOfAnotherThread()
    {
        std::thread([] { qWarning("a warning of another thread"); }).join();
    }
    void declaredWarning()
    {
        QTest::ignoreMessage(QtWarningMsg, "a declared warning");
        std::thread([] { qWarning("a declared warning"); }).join();
    }
    void debugOutput()
    {
        qDebug("debug output");
        qInfo("information");
    }
    void testPlatformNote() { qWarning("This plugin does not support raise()"); }
    void cleanup()
    {
        // A class with its own cleanup calls the base's last.
        TestCase::cleanup();
    }
};

class TestTestCase : public TestCase
{
    Q_OBJECT

    QString report;

    // Runs the guarded class in a child process with the given environment added; its report.
    static QString runGuarded(const QList<QPair<QString, QString>> &added, int *exitCode = nullptr)
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("OSTRIVO_GUARDED_CHILD"), QStringLiteral("1"));
        for (const auto &variable : added)
            environment.insert(variable.first, variable.second);
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        if (!child.waitForFinished(120000))
            return QString();
        if (exitCode)
            *exitCode = child.exitCode();
        return QString::fromUtf8(child.readAllStandardOutput());
    }

private slots:
    void initTestCase()
    {
        TestCase::initTestCase();
        report = runGuarded({});
        QVERIFY(!report.isEmpty());
    }

    void outcome_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("failure"); // empty: passes

        QTest::newRow("warning of initTestCase") << "afterInitTestCase"
                                                 << "Unexpected Qt warnings before this test function (in "
                                                    "initTestCase or after the last cleanup):\nwarning: a warning "
                                                    "of initTestCase";
        QTest::newRow("warning") << "unexpectedWarning" << "Unexpected Qt warnings:\nwarning: an unexpected warning";
        QTest::newRow("critical") << "unexpectedCritical"
                                  << "Unexpected Qt warnings:\ncritical: an unexpected critical message";
        QTest::newRow("another thread") << "warningOfAnotherThread"
                                        << "Unexpected Qt warnings:\nwarning: a warning of another thread";
        QTest::newRow("declared") << "declaredWarning" << "";
        QTest::newRow("debug output") << "debugOutput" << "";
        QTest::newRow("test platform") << "testPlatformNote" << "";
    }

    void outcome()
    {
        QFETCH(QString, function);
        QFETCH(QString, failure);
        const QString expected = failure.isEmpty() ? QStringLiteral("PASS   : Guarded::%1()").arg(function)
                                                   : QStringLiteral("FAIL!  : Guarded::%1() %2").arg(function, failure);
        QVERIFY2(report.contains(expected), qPrintable(report));
    }

    // A test run in parts (OSTRIVO_TEST_PART=i/n) runs each of its functions in exactly one part.
    void partsRunEveryFunctionOnce()
    {
        const QRegularExpression result(QStringLiteral("^(?:PASS   |FAIL!  ): Guarded::(\\w+)\\(\\)"),
                                        QRegularExpression::MultilineOption);
        QStringList ran;
        for (int part = 1; part <= 3; ++part) {
            const QString partReport = runGuarded({{QStringLiteral("OSTRIVO_TEST_PART"), QStringLiteral("%1/3").arg(part)}});
            QStringList names;
            for (auto match = result.globalMatch(partReport); match.hasNext();) {
                const QString name = match.next().captured(1);
                if (name != QLatin1String("initTestCase") && name != QLatin1String("cleanupTestCase"))
                    names.append(name);
            }
            QVERIFY2(!names.isEmpty(), qPrintable(partReport));
            ran += names;
        }
        ran.sort();
        QStringList all{QStringLiteral("afterInitTestCase"), QStringLiteral("unexpectedWarning"),
                        QStringLiteral("unexpectedCritical"), QStringLiteral("warningOfAnotherThread"),
                        QStringLiteral("declaredWarning"), QStringLiteral("debugOutput"), QStringLiteral("testPlatformNote")};
        all.sort();
        QCOMPARE(ran, all);

        int exitCode = 0;
        runGuarded({{QStringLiteral("OSTRIVO_TEST_PART"), QStringLiteral("3/2")}}, &exitCode);
        QCOMPARE(exitCode, 2);
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("OSTRIVO_GUARDED_CHILD")) {
        Guarded guarded;
        return execTestParts(&guarded, argc, argv);
    }
    TestTestCase test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_testcase.moc"
