/*
 * Checks that a SingleInstanceGuard on a key refuses a second guard on that key while the first
 * one lives. It also checks that a guard held by a killed process does not block later guards. The
 * same binary acts as the holding child: when OSTRIVO_GUARD_HOLD is set, main takes the guard on
 * that key, prints whether it got it, and runs an event loop until it is killed.
 */
#include "app/singleinstanceguard.h"
#include "testcase.h"

#include <QtTest>

#include <cstdio>

namespace {
// Each run uses its own key, so parallel test runs and a real instance never meet.
QString testKey()
{
    return QStringLiteral("test.ostrivo.%1").arg(QCoreApplication::applicationPid());
}
}

class TestSingleInstanceGuard : public TestCase
{
    Q_OBJECT
private slots:
    void secondGuardIsRefusedUntilFirstEnds()
    {
        {
            // The inner scope ends both guards before again is built, so the third acquisition
            // shows that destroying the first guard releases the key.
            SingleInstanceGuard first(testKey());
            QVERIFY(first.acquired);
            SingleInstanceGuard second(testKey());
            QVERIFY(!second.acquired);
        }
        SingleInstanceGuard again(testKey());
        QVERIFY(again.acquired);
    }

    void markerOfAKilledProcessDoesNotBlock()
    {
        const QString key = testKey() + QStringLiteral(".killed");
        QProcess holder;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("OSTRIVO_GUARD_HOLD"), key);
        holder.setProcessEnvironment(env);
        holder.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(holder.waitForStarted());
        QByteArray said;
        // Output may come in pieces, so each poll appends to said and the check looks at all of
        // it, waiting up to 10 s for the child's "held".
        QTRY_VERIFY_WITH_TIMEOUT((said += holder.readAllStandardOutput()).contains("held"), 10000);
        {
            SingleInstanceGuard whileHeld(key);
            QVERIFY(!whileHeld.acquired);
        }
        // kill ends the child without running its guard's destructor, so anything the child left
        // behind is still there for the next guard.
        holder.kill();
        QVERIFY(holder.waitForFinished());
        SingleInstanceGuard after(key);
        QVERIFY(after.acquired);
    }
};

int main(int argc, char *argv[])
{
    // As a child of the test: take the guard, say so, and wait to be killed.
    const QByteArray hold = qgetenv("OSTRIVO_GUARD_HOLD");
    if (!hold.isEmpty()) {
        QCoreApplication app(argc, argv);
        SingleInstanceGuard guard(QString::fromUtf8(hold));
        // The flush is needed because stdout into a pipe is buffered and the parent waits for this
        // very line.
        std::printf(guard.acquired ? "held\n" : "refused\n");
        std::fflush(stdout);
        return app.exec();
    }
    QCoreApplication app(argc, argv);
    TestSingleInstanceGuard test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_singleinstanceguard.moc"
