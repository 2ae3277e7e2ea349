/*
 * Checks the categories of the application log: which bit of a mask names which kind, with its
 * label and icon, the masks a log is built with, how the settings switches become masks and back,
 * how applying and saving settings start and stop the writer, and the exact texts of the device
 * messages. Each test builds its own AppLog, sets masks directly, calls the category methods and
 * reads the stamped lines from the toLog signal through a QSignalSpy, stripping the stamps with
 * textOf. The process-wide settings in sets::mainSettings.log are shared by all tests, so init
 * sets showLog and the folder and cleanup resets both.
 */
#include "app/wiring.h"
#include "core/settings.h"
#include "iec/iec60870logentity.h"
#include "log/applog.h"
#include "logtestsupport.h"
#include "modbus/modbuslogentity.h"
#include "opc/serverlogentity.h"
#include "testcase.h"
#include "testsupport.h"

#include <QSignalSpy>
#include <QtTest>

#include <functional>

using namespace logtest;

class TestLogEntity : public TestCase
{
    Q_OBJECT

private:
    // Gives the paths under which each test's files live; init makes its "log" subfolder and
    // points the settings at it.
    TestEnvironment env;

    // Maps a data row's category name to the member of the given log. Any name other than the four
    // listed, "base" among them, falls through to log.base. The reference points into the log that
    // was passed, so it is valid only while that log lives.
    static const LogEntity &category(const AppLog &log, const QString &name)
    {
        if (name == QLatin1String("device"))
            return log.device;
        if (name == QLatin1String("server"))
            return log.server;
        if (name == QLatin1String("iec60870"))
            return log.iec60870;
        if (name == QLatin1String("modbus"))
            return log.modbus;
        return log.base;
    }

    // The texts the log emitted, without their stamps.
    static QStringList texts(const QSignalSpy &spy)
    {
        QStringList out;
        // Each entry of the spy is the argument list of one toLog emission, and its first argument
        // is the whole stamped line.
        for (const QList<QVariant> &args : spy)
            out << textOf(args.at(0).toString());
        return out;
    }

private slots:
    // Runs once before the first test, so the connection made here holds for every test of the
    // case.
    void initTestCase()
    {
        TestCase::initTestCase();
        // The categories of the subsystems reach the log settings as in the program.
        connectLayers();
    }

    void init()
    {
        TestCase::init();
        // Lines are stamped and emitted without a writer, so the texts can be read from the signal.
        sets::mainSettings.log.setShowLog(true);
        // The folder is made before the settings point at it, because applyWithMissingFolder shows
        // that the log does not create a missing folder itself.
        QVERIFY(QDir().mkpath(env.path(QStringLiteral("log"))));
        sets::mainSettings.log.setDirPath(env.path(QStringLiteral("log")));
    }

    void cleanup()
    {
        // Both values live in the process-wide settings, so leaving them set would change what the
        // next test sees.
        sets::mainSettings.log.setShowLog(false);
        sets::mainSettings.log.setDirPath(QString());
        TestCase::cleanup();
    }

    // The rows show that flagIndex returns the index of the lowest set bit, and -1 when no bit is
    // set. For example, 12 is binary 1100, whose lowest set bit is bit 2. The top bit gives 31
    // even though the value is negative as an int.
    void flagIndex_data()
    {
        QTest::addColumn<int>("flag");
        QTest::addColumn<int>("index");
        QTest::newRow("0") << 0 << -1;
        QTest::newRow("1") << 1 << 0;
        QTest::newRow("8") << 8 << 3;
        QTest::newRow("12 (lowest counts)") << 12 << 2;
        QTest::newRow("top bit") << int(0x80000000u) << 31;
    }

    void flagIndex()
    {
        QFETCH(int, flag);
        QFETCH(int, index);
        QCOMPARE(LogEntity::flagIndex(flag), index);
    }

    void kinds_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<int>("flag");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("icon");
        // A null string is the expected answer where a kind has no label or no icon, as for flags
        // above the last kind, flag 0 and the base category.
        const QString none;
        QTest::newRow("device connect") << "device" << 1 << "Device: connect/disconnect" << ":/png/connected-16.png";
        QTest::newRow("device error") << "device" << 2 << "Device: errors" << ":/png/error-16.png";
        QTest::newRow("device data") << "device" << 4 << "Device: data change" << ":/png/data-16.png";
        // Bit 8 of the device has an icon but no label, so the two lookups cannot be assumed to
        // agree.
        QTest::newRow("device state: icon, no label") << "device" << 8 << none << ":/png/device-none-16.png";
        QTest::newRow("device 0") << "device" << 0 << none << none;
        QTest::newRow("device above last") << "device" << 16 << none << none;
        // 6 is 2 | 4; the lowest bit, 2, decides, so the errors text and icon are expected. For
        // modbus, 3 gives nothing even though its lowest bit is the one kind it has.
        QTest::newRow("device several bits") << "device" << 6 << "Device: errors" << ":/png/error-16.png";
        QTest::newRow("server run") << "server" << 1 << "Server: start/stop" << ":/png/start-stop-16.png";
        QTest::newRow("server subscribe") << "server" << 2 << "Server: subscribe to tags" << ":/png/subscribe-16.png";
        QTest::newRow("server rate") << "server" << 4 << "Server: update rate" << ":/png/data-rate-16.png";
        QTest::newRow("server data") << "server" << 8 << "Server: data change" << ":/png/data-16.png";
        QTest::newRow("server above last") << "server" << 16 << none << none;
        QTest::newRow("iec app") << "iec60870" << 1 << "IEC 60870-5-10x: application layer" << ":/png/protocol-h-16.png";
        QTest::newRow("iec link") << "iec60870" << 2 << "IEC 60870-5-10x: link or transport layer" << ":/png/protocol-l-16.png";
        QTest::newRow("iec above last") << "iec60870" << 4 << none << none;
        QTest::newRow("iec several bits") << "iec60870" << 3 << "IEC 60870-5-10x: application layer" << ":/png/protocol-h-16.png";
        QTest::newRow("modbus enable") << "modbus" << 1 << "Modbus: enable" << ":/png/protocol-16.png";
        QTest::newRow("modbus 0") << "modbus" << 0 << none << none;
        QTest::newRow("modbus 2") << "modbus" << 2 << none << none;
        QTest::newRow("modbus 3: only the flag 1 itself") << "modbus" << 3 << none << none;
        QTest::newRow("base") << "base" << 1 << none << none;
    }

    void kinds()
    {
        QFETCH(QString, category);
        QFETCH(int, flag);
        QFETCH(QString, text);
        QFETCH(QString, icon);
        // The row's category is looked up in a new log, so kinds from earlier rows cannot affect
        // the result.
        AppLog log;
        const LogEntity &c = TestLogEntity::category(log, category);
        QCOMPARE(c.kindText(flag), text);
        QCOMPARE(c.kindIcon(flag), icon);
    }

    // These construction values are what the other tests rely on. Device 2 is Error only, server
    // 11 is 1 | 2 | 8 (update rate off), IEC 3 is both layers, modbus 1 and base 0. The log's size
    // limit starts at one million, and each category points back at the log that owns it.
    void countsAndInitialMasks()
    {
        AppLog log;
        QCOMPARE(log.base.kindCount(), 0);
        QCOMPARE(log.device.kindCount(), 4);
        QCOMPARE(log.server.kindCount(), 4);
        QCOMPARE(log.iec60870.kindCount(), 2);
        QCOMPARE(log.modbus.kindCount(), 1);
        QCOMPARE(log.base.mask.load(), 0);
        QCOMPARE(log.device.mask.load(), 2);
        QCOMPARE(log.server.mask.load(), 11);
        QCOMPARE(log.iec60870.mask.load(), 3);
        QCOMPARE(log.modbus.mask.load(), 1);
        QCOMPARE(log.sizeLimit.load(), qint64(1000000));
        QCOMPARE(log.device.log, static_cast<Log *>(&log));
    }

    void settingsToMasks()
    {
        AppLog log;
        // Bits that no switch names survive an apply.
        log.device.mask = 0x30 | DeviceLogEntity::Error;
        // A settings object with no parent, holding its defaults, is applied first to show what a
        // fresh installation turns on.
        sets::Log settings(nullptr);
        log.applyMasks(settings);
        // The defaults of a fresh installation: IEC link lines off, although built with them on.
        QCOMPARE(log.server.mask.load(), 11);
        // The unnamed bits 0x30 stay, and Error (2) comes from the only device switch that is on
        // by default.
        QCOMPARE(log.device.mask.load(), 0x30 | 2);
        // The IEC mask was 3 at construction; the default switches leave only the application
        // layer (1) on.
        QCOMPARE(log.iec60870.mask.load(), 1);
        QCOMPARE(log.modbus.mask.load(), 1);

        settings.server.setRunStopEnable(false);
        settings.server.setUpdateRateEnable(true);
        settings.device.setConnectEnable(true);
        settings.device.setErrorEnable(false);
        settings.device.setDataChangeEnable(true);
        settings.device.setStateEnable(true);
        settings.iec60870.setLowEnable(true);
        settings.iec60870.setAppEnable(false);
        settings.modbus.setEnable(false);
        log.applyMasks(settings);
        // Run/stop (1) is turned off and update rate (4) on, while subscribe (2) and data (8) stay
        // on, so the mask is 14.
        QCOMPARE(log.server.mask.load(), 2 | 4 | 8);
        // Connect 1, data 4 and state 8 are set, Error 2 is cleared, and the unnamed 0x30 is still
        // kept.
        QCOMPARE(log.device.mask.load(), 0x30 | 1 | 4 | 8);
        QCOMPARE(log.iec60870.mask.load(), 2);
        QCOMPARE(log.modbus.mask.load(), 0);

        // Saving writes each switch from its bit.
        log.server.mask = 1;
        // 0x40 names no switch; of this mask only bit 2 reaches a switch, errorEnable.
        log.device.mask = 2 | 0x40;
        // 3 covers both IEC bits, so both the application and the link switch are saved as on.
        log.iec60870.mask = 3;
        log.modbus.mask = 1;
        log.saveMasks(settings);
        QVERIFY(settings.server.runStopEnable);
        QVERIFY(!settings.server.subscribeEnable);
        QVERIFY(!settings.server.updateRateEnable);
        QVERIFY(!settings.server.dataChangeEnable);
        QVERIFY(!settings.device.connectEnable);
        QVERIFY(settings.device.errorEnable);
        QVERIFY(!settings.device.dataChangeEnable);
        QVERIFY(!settings.device.stateEnable);
        QVERIFY(settings.iec60870.appEnable);
        QVERIFY(settings.iec60870.lowEnable);
        QVERIFY(settings.modbus.enable);
    }

    void applyAndSaveSettings()
    {
        AppLog log;
        sets::Log settings(nullptr);
        settings.setSizeLimit(4096);
        settings.setEnable(true);
        // Applying takes the size limit and, with enable on, starts the writer.
        log.applySettings(settings);
        QCOMPARE(log.sizeLimit.load(), qint64(4096));
        QVERIFY(log.isWriting());
        // Error is on in the construction mask, so this line reaches the writer and ends up in
        // current.log.
        log.device.error(QStringLiteral("dev1"), 1);

        // The shut-down: the writer is stopped and joined; enable stays on since it ran.
        settings.setEnable(false);
        log.sizeLimit = 8192;
        // Saving stops the writer and waits for it, so the line is in the file by the time it is
        // read below. The settings take the log's current size limit, 8192, and enable is saved as
        // on because the writer was running when the save began.
        log.saveSettings(settings);
        QVERIFY(!log.isRunning());
        QVERIFY(settings.enable);
        QCOMPARE(settings.sizeLimit, qint64(8192));
        const QStringList e = fileEntries(env.path(QStringLiteral("log/current.log")));
        QCOMPARE(e.size(), 1);
        QCOMPARE(textOf(e[0]), QStringLiteral("dev1 error: timeout"));

        // A writer that is not running saves enable off.
        log.saveSettings(settings);
        QVERIFY(!settings.enable);

        settings.setEnable(false);
        // Applying with enable off leaves the writer stopped.
        log.applySettings(settings);
        QVERIFY(!log.isRunning());
    }

    // Logging on in a folder that does not exist: the folder is not made, the operator is told
    // (the diagnostic output, the start notices), and the shut-down keeps their switch on, so the
    // next start tries and tells again.
    void applyWithMissingFolder()
    {
        const QString missing = env.path(QStringLiteral("missing/log"));
        sets::mainSettings.log.setDirPath(missing);
        AppLog log;
        sets::Log settings(nullptr);
        settings.setEnable(true);
        settings.setHistoryLimit(12345);
        // From here on, start notices are collected, so takeRecordedNotices can return the one the
        // failed start gives.
        log.recordNotices();
        const QString notice = QStringLiteral("Log file %1/current.log cannot be opened; logging is off").arg(missing);
        // The same notice goes to the warning output with the error label in front; ignoreMessage
        // both hides it and makes the test fail if it is missing.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("***ERROR*** ") + notice));
        // The failed start makes applySettings return false, yet the history limit in the settings
        // is still taken over.
        QVERIFY(!log.applySettings(settings));
        QCOMPARE(log.takeRecordedNotices(), QStringList{notice});
        QVERIFY(!log.isWriting());
        QCOMPARE(log.historyLimit.load(), qint64(12345));
        QVERIFY(!QFileInfo::exists(env.path(QStringLiteral("missing"))));

        // Saving after a start that failed keeps enable on.
        log.saveSettings(settings);
        QVERIFY(settings.enable);

        // Once the folder is there, the next apply logs.
        QVERIFY(QDir().mkpath(missing));
        QVERIFY(log.applySettings(settings));
        QVERIFY(log.isWriting());
        log.saveSettings(settings);
        QVERIFY(settings.enable);
    }

    void isActive()
    {
        AppLog log;
        // isActive is true when the log is shown or the writer is running; here neither holds.
        sets::mainSettings.log.setShowLog(false);
        QVERIFY(!log.device.isActive());
        QSignalSpy spy(&log, &Log::toLog);
        // All four device kinds are on, yet nothing is emitted, because the category is not
        // active.
        log.device.mask = 15;
        log.device.connecting(QStringLiteral("dev1"), QStringLiteral("x"));
        log.device.error(QStringLiteral("dev1"), 1);
        QCOMPARE(spy.count(), 0);

        sets::mainSettings.log.setShowLog(true);
        QVERIFY(log.device.isActive());
        sets::mainSettings.log.setShowLog(false);
        // With the writer on, the category is active even though the log is not shown.
        log.setEnabled(true);
        QVERIFY(log.device.isActive());
        QVERIFY(log.device.isEnabled(DeviceLogEntity::Error));
        // stopRequested makes the category inactive while the writer is still enabled.
        log.stopRequested = true; // as while the writer is stopping
        QVERIFY(!log.device.isActive());
        log.setEnabled(false);
        QVERIFY(!log.device.isActive());
    }

    void composers()
    {
        AppLog log;
        QSignalSpy spy(&log, &Log::toLog);
        // The composers test no mask: the base category, mask 0, still writes.
        log.base.addLabelled(QString::fromLatin1(LogEntity::messageLabel), QStringLiteral("Don't remove: t1"));
        // The "%1" in the text comes out unchanged, so the composer does not fill placeholders in
        // its arguments.
        log.base.addColon(QStringLiteral("a"), QStringLiteral("%1 b"));
        log.base.addSpaced3(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"));
        log.base.addColon3(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"));
        // The lock keeps the header and its detail line together; the detail is emitted with a
        // leading tab, which textOf removes, as the raw check below shows.
        log.base.lock();
        log.base.addLine(QStringLiteral("header"));
        log.base.addDetailLine(QStringLiteral("detail"));
        log.base.unlock();
        QCOMPARE(texts(spy), QStringList({"***MESSAGE*** Don't remove: t1", "a: %1 b", "a b c", "a: b : c",
                                          "header", "detail"}));
        QCOMPARE(spy.at(5).at(0).toString(), QStringLiteral("\tdetail"));
        // The labels are fixed byte strings shared by the composers; the message label was used
        // above through addLabelled.
        QCOMPARE(QString::fromLatin1(LogEntity::warningLabel), QStringLiteral("***WARNING***"));
        QCOMPARE(QString::fromLatin1(LogEntity::errorLabel), QStringLiteral("***ERROR***"));
        QCOMPARE(QString::fromLatin1(LogEntity::debugLabel), QStringLiteral("***DEBUG***"));
    }

    void deviceMessages_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        // Each row gives the key of a call in the table in deviceMessages, the kind bit that call
        // needs, and the text it must produce.
        const int c = DeviceLogEntity::Connect, e = DeviceLogEntity::Error, d = DeviceLogEntity::Data,
                  s = DeviceLogEntity::State;
        QTest::newRow("connecting") << "connecting" << c << "dev1: connecting to 127.0.0.1:502";
        QTest::newRow("waitingRemote") << "waitingRemote" << c << "dev1: waiting remote 127.0.0.1:502";
        QTest::newRow("connected") << "connected" << c << "dev1: connected to 127.0.0.1:502";
        QTest::newRow("endWaitingRemote") << "endWaitingRemote" << c << "dev1: end to wait remote 127.0.0.1:502";
        QTest::newRow("disconnected") << "disconnected" << c << "dev1: disconnected from 127.0.0.1:502";
        QTest::newRow("notConnected") << "notConnected" << c << "dev1: not connected to 127.0.0.1:502";
        // The name "d%2v" and the endpoint "%1" appear exactly as given, so the message is not
        // built by substituting one argument into the text of another.
        QTest::newRow("placeholder in a name") << "connecting %" << c << "d%2v: connecting to %1";
        QTest::newRow("writeFailed") << "writeFailed" << c << "dev1: cannot write to 127.0.0.1:502: Connection refused";
        QTest::newRow("opened") << "opened" << c << "COM3: opened";
        QTest::newRow("notOpened") << "notOpened" << c << "COM3: not opened - Permission denied";
        QTest::newRow("closed") << "closed" << c << "COM3: closed";
        QTest::newRow("udpBound") << "udpBound" << c << "Udp server (5020): binded";
        QTest::newRow("udpBindFailed") << "udpBindFailed" << c << "Udp server (5020): cannot bind: The address is protected";
        QTest::newRow("udpUnbound") << "udpUnbound" << c << "Udp server (65535): unbinded";
        // Codes outside 1 to 3, including 0, 4 and -1, all give the same fallback text.
        QTest::newRow("error 0") << "error 0" << e << "dev1 error: uncknown";
        QTest::newRow("error 1") << "error 1" << e << "dev1 error: timeout";
        QTest::newRow("error 2") << "error 2" << e << "dev1 error: invalid checksum";
        QTest::newRow("error 3") << "error 3" << e << "dev1 error: invalid responce format";
        QTest::newRow("error 4") << "error 4" << e << "dev1 error: uncknown";
        QTest::newRow("error -1") << "error -1" << e << "dev1 error: uncknown";
        QTest::newRow("dataSent") << "dataSent" << d << "dev1 << 01 03 00 00 00 02 [6]";
        QTest::newRow("dataReceived") << "dataReceived" << d << "dev1 >> 0a 1b ff [3]";
        // A null buffer of length 0 gives an empty hex part, which leaves two spaces between the
        // arrow and "[0]".
        QTest::newRow("dataSent empty") << "dataSent empty" << d << "dev1 <<  [0]";
        QTest::newRow("datagramReceived") << "datagramReceived" << d
                                          << "udp://127.0.0.1:40001 >> udp://0.0.0.0:5020 : 0a 1b ff [3]";
        // The first number of the key is the state and the second the connection status; each
        // out-of-range value gets the fallback word on its own.
        QTest::newRow("state Bad/Connected") << "state 2 4" << s << "dev1 state: Bad / Connected";
        QTest::newRow("state Good/Transaction") << "state 1 5" << s << "dev1 state: Good / Transaction";
        QTest::newRow("state None/Disconnected") << "state 0 0" << s << "dev1 state: None / Disconnected";
        QTest::newRow("state BadNoConnect/Wait") << "state 3 3" << s << "dev1 state: BadNoConnect / Wait remote connection";
        QTest::newRow("state Good/Disconnecting") << "state 1 1" << s << "dev1 state: Good / Disconnecting";
        QTest::newRow("state Good/Connecting") << "state 1 2" << s << "dev1 state: Good / Connecting";
        QTest::newRow("state out of range") << "state 7 -1" << s << "dev1 state: uncknown / uncknown";
    }

    void deviceMessages()
    {
        QFETCH(QString, op);
        QFETCH(int, kind);
        QFETCH(QString, text);

        const QString dev = QStringLiteral("dev1"), ep = QStringLiteral("127.0.0.1:502"),
                      port = QStringLiteral("COM3");
        const char frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02};
        const char bytes[] = {0x0a, 0x1b, char(0xff)};
        // The lambdas capture the local name, endpoint and buffers by reference, so the table is
        // valid only within this function.
        const QHash<QString, std::function<void(const DeviceLogEntity &)>> ops = {
            {"connecting", [&](const DeviceLogEntity &l) { l.connecting(dev, ep); }},
            {"waitingRemote", [&](const DeviceLogEntity &l) { l.waitingRemote(dev, ep); }},
            {"connected", [&](const DeviceLogEntity &l) { l.connected(dev, ep); }},
            {"endWaitingRemote", [&](const DeviceLogEntity &l) { l.endWaitingRemote(dev, ep); }},
            {"disconnected", [&](const DeviceLogEntity &l) { l.disconnected(dev, ep); }},
            {"notConnected", [&](const DeviceLogEntity &l) { l.notConnected(dev, ep); }},
            {"connecting %", [&](const DeviceLogEntity &l) { l.connecting(QStringLiteral("d%2v"), QStringLiteral("%1")); }},
            {"writeFailed", [&](const DeviceLogEntity &l) { l.writeFailed(dev, ep, QStringLiteral("Connection refused")); }},
            {"opened", [&](const DeviceLogEntity &l) { l.opened(port); }},
            {"notOpened", [&](const DeviceLogEntity &l) { l.notOpened(port, QStringLiteral("Permission denied")); }},
            {"closed", [&](const DeviceLogEntity &l) { l.closed(port); }},
            {"udpBound", [&](const DeviceLogEntity &l) { l.udpBound(5020); }},
            {"udpBindFailed", [&](const DeviceLogEntity &l) { l.udpBindFailed(5020, QStringLiteral("The address is protected")); }},
            {"udpUnbound", [&](const DeviceLogEntity &l) { l.udpUnbound(65535); }},
            {"error 0", [&](const DeviceLogEntity &l) { l.error(dev, 0); }},
            {"error 1", [&](const DeviceLogEntity &l) { l.error(dev, 1); }},
            {"error 2", [&](const DeviceLogEntity &l) { l.error(dev, 2); }},
            {"error 3", [&](const DeviceLogEntity &l) { l.error(dev, 3); }},
            {"error 4", [&](const DeviceLogEntity &l) { l.error(dev, 4); }},
            {"error -1", [&](const DeviceLogEntity &l) { l.error(dev, -1); }},
            {"dataSent", [&](const DeviceLogEntity &l) { l.dataSent(dev, frame, int(sizeof frame)); }},
            {"dataReceived", [&](const DeviceLogEntity &l) { l.dataReceived(dev, bytes, int(sizeof bytes)); }},
            {"dataSent empty", [&](const DeviceLogEntity &l) { l.dataSent(dev, nullptr, 0); }},
            {"datagramReceived", [&](const DeviceLogEntity &l) {
                 l.datagramReceived(QStringLiteral("udp://127.0.0.1:40001"), QStringLiteral("udp://0.0.0.0:5020"),
                                    bytes, int(sizeof bytes));
             }},
            {"state 2 4", [&](const DeviceLogEntity &l) { l.stateChanged(dev, 2, 4); }},
            {"state 1 5", [&](const DeviceLogEntity &l) { l.stateChanged(dev, 1, 5); }},
            {"state 0 0", [&](const DeviceLogEntity &l) { l.stateChanged(dev, 0, 0); }},
            {"state 3 3", [&](const DeviceLogEntity &l) { l.stateChanged(dev, 3, 3); }},
            {"state 1 1", [&](const DeviceLogEntity &l) { l.stateChanged(dev, 1, 1); }},
            {"state 1 2", [&](const DeviceLogEntity &l) { l.stateChanged(dev, 1, 2); }},
            {"state 7 -1", [&](const DeviceLogEntity &l) { l.stateChanged(dev, 7, -1); }},
        };
        // A key missing from the table fails here; looking it up would give an empty function,
        // which throws when called.
        QVERIFY(ops.contains(op));

        AppLog log;
        QSignalSpy spy(&log, &Log::toLog);
        // Every other kind on: nothing.
        log.device.mask = 15 & ~kind;
        ops[op](log.device);
        QCOMPARE(spy.count(), 0);
        // Its own kind on: one stamped line with the text.
        log.device.mask = kind;
        // The same call is made again, now with only its own bit set, and exactly one line must
        // come out.
        ops[op](log.device);
        QCOMPARE(spy.count(), 1);
        const QString line = spy.at(0).at(0).toString();
        // A device message carries the long stamp, which includes the date.
        QCOMPARE(stampOf(line), Stamp::Long);
        QCOMPARE(textOf(line), text);
    }

    // A refused endpoint is a notice: written with every kind off, and shown on the diagnostic
    // output too.
    void endpointRefusedWhateverTheMask()
    {
        AppLog log;
        // The writer is on, so the category is active although its mask is 0.
        log.setEnabled(true);
        QSignalSpy spy(&log, &Log::toLog);
        log.device.mask = 0;
        QTest::ignoreMessage(QtWarningMsg, "dev1: invalid endpoint \"tcp://a b:502\"");
        log.device.endpointRefused(QStringLiteral("dev1"), QStringLiteral("tcp://a b:502"));
        QCOMPARE(texts(spy), QStringList{QStringLiteral("dev1: invalid endpoint \"tcp://a b:502\"")});
        log.setEnabled(false);
    }

    // This relies on the construction mask of the device, Error only, and on init showing the log:
    // of the seven calls, only the error comes out.
    void constructionMaskWritesOnlyErrors()
    {
        AppLog log;
        QSignalSpy spy(&log, &Log::toLog);
        const char frame[] = {0x01};
        log.device.connecting(QStringLiteral("dev1"), QStringLiteral("x"));
        log.device.opened(QStringLiteral("COM1"));
        log.device.udpBound(1);
        log.device.dataSent(QStringLiteral("dev1"), frame, 1);
        log.device.datagramReceived(QStringLiteral("a"), QStringLiteral("b"), frame, 1);
        log.device.stateChanged(QStringLiteral("dev1"), 1, 4);
        log.device.error(QStringLiteral("dev1"), 2);
        QCOMPARE(texts(spy), QStringList{QStringLiteral("dev1 error: invalid checksum")});
    }

    void globalLog()
    {
        // The process's log exists before main and is not running until the settings start it.
        QVERIFY(!appLog.isRunning());
        // The global log's device category points back at the global log, as a locally built log's
        // does.
        QCOMPARE(appLog.device.log, static_cast<Log *>(&appLog));
        // The class name reported is Log's, so AppLog adds no meta-object of its own.
        QCOMPARE(QString::fromLatin1(appLog.metaObject()->className()), QStringLiteral("Log"));
    }
};

// Builds a QCoreApplication without a GUI and runs the private slots in order, each test between
// init and cleanup.
QTEST_GUILESS_MAIN(TestLogEntity)
#include "tst_logentity.moc"
