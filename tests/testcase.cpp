#include "testcase.h"

#include <QStringList>
#include <QtTest>
#include <QtTest/private/qtestlog_p.h>

#include <mutex>
#include <utility>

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
