#include "testcase.h"

#include <QStringList>
#include <QtTest>
#include <QtTest/private/qtestlog_p.h>

#include <mutex>
#include <utility>
#include <vector>

namespace {

// Held while a message passes through, from whatever thread it comes: Qt Test's list of declared
// messages is read before and after, and no other message may change it in between.
std::mutex guard;
QtMessageHandler qtTestHandler = nullptr;
QStringList unexpected;

// What the platform that the tests run on says about itself rather than about the program: the
// offscreen platform plugin cannot do some of what a window asks of it, and Qt's tray icon looks
// for the signal of the X11 plugin's system tray.
bool fromTestPlatform(const QString &message)
{
    return message.startsWith(QLatin1String("This plugin does not support "))
           || message == QLatin1String("QObject::connect: No such signal "
                                       "QPlatformNativeInterface::systemTrayWindowChanged(QScreen*)");
}

void watch(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    std::lock_guard<std::mutex> lock(guard);
    // Qt Test takes a message that QTest::ignoreMessage declared off its list and prints nothing;
    // a list that did not shrink means the message was not expected.
    const int declared = QTestLog::unhandledIgnoreMessages();
    if (qtTestHandler)
        qtTestHandler(type, context, message);
    if ((type != QtWarningMsg && type != QtCriticalMsg) || QTestLog::unhandledIgnoreMessages() < declared
        || fromTestPlatform(message))
        return;
    QString where;
    if (context.file)
        where = QStringLiteral(" (%1:%2)").arg(QString::fromUtf8(context.file)).arg(context.line);
    unexpected << (type == QtCriticalMsg ? QStringLiteral("critical: ") : QStringLiteral("warning: ")) + message + where;
}

void startWatching()
{
    std::lock_guard<std::mutex> lock(guard);
    if (!qtTestHandler)
        qtTestHandler = qInstallMessageHandler(watch);
}

QString takeUnexpected()
{
    std::lock_guard<std::mutex> lock(guard);
    const QStringList taken = std::exchange(unexpected, QStringList());
    if (taken.isEmpty())
        return QString();
    constexpr int shown = 20;
    QStringList lines = taken.mid(0, shown);
    if (taken.size() > shown)
        lines << QStringLiteral("... and %1 more").arg(taken.size() - shown);
    return lines.join(QLatin1Char('\n'));
}

} // namespace

void TestCase::initTestCase()
{
    startWatching();
}

void TestCase::init()
{
    startWatching();
    const QString warnings = takeUnexpected();
    if (!warnings.isEmpty())
        QFAIL(qPrintable(QStringLiteral("Unexpected Qt warnings before this test function (in initTestCase or "
                                        "after the last cleanup):\n")
                         + warnings));
}

void TestCase::cleanup()
{
    // A test class whose own initTestCase() and init() do not call these is watched from here on.
    startWatching();
    const QString warnings = takeUnexpected();
    if (!warnings.isEmpty())
        QFAIL(qPrintable(QStringLiteral("Unexpected Qt warnings:\n") + warnings));
}

void TestCase::cleanupTestCase()
{
    const QString warnings = takeUnexpected();
    if (!warnings.isEmpty())
        QFAIL(qPrintable(QStringLiteral("Unexpected Qt warnings after the last test function:\n") + warnings));
}

int execTestParts(QObject *test, int argc, char **argv)
{
    const QByteArray part = qgetenv("OSTRIVO_TEST_PART");
    const QList<QByteArray> fields = part.split('/');
    if (part.isEmpty() || argc > 1)
        return QTest::qExec(test, argc, argv);
    bool ok = fields.size() == 2;
    const int index = ok ? fields.at(0).toInt(&ok) : 0;
    const int count = ok ? fields.at(1).toInt(&ok) : 0;
    if (!ok || count < 1 || index < 1 || index > count) {
        qCritical("OSTRIVO_TEST_PART is i/n with 1 <= i <= n, not \"%s\"", part.constData());
        return 2;
    }
    // The test functions as Qt Test finds them: private slots without arguments that are neither
    // data functions nor the set-up and clean-up ones.
    QList<QByteArray> names;
    const QMetaObject *meta = test->metaObject();
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        const QByteArray name = method.name();
        if (method.methodType() != QMetaMethod::Slot || method.access() != QMetaMethod::Private
            || method.parameterCount() != 0 || name.endsWith("_data") || name == "initTestCase"
            || name == "cleanupTestCase" || name == "init" || name == "cleanup")
            continue;
        names.append(name);
    }
    QList<QByteArray> taken;
    for (int i = index - 1; i < names.size(); i += count)
        taken.append(names.at(i));
    if (taken.isEmpty())
        return 0;
    std::vector<char *> args{argv[0]};
    for (QByteArray &name : taken)
        args.push_back(name.data());
    return QTest::qExec(test, int(args.size()), args.data());
}
