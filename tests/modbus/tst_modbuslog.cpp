// The Modbus log messages: each message's text, the gate of the category, and the lines the engine
// writes for its requests, replies and exception replies.

#include "core/texthelpers.h"
#include "modbus/modbuslogentity.h"
#include "modbus/modbusrtu.h"
#include "model/modeltestsupport.h"
#include "modbustestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include <QtTest>

#include <memory>

using namespace mbtest;

// Qt Test calls init() before each test function and each data row, so every row starts with the
// log open and empty. The environment and the line collector are built once and shared by all
// rows.
class TestModbusLog : public TestCase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void messages_data();
    void messages();
    void exceptionTexts_data();
    void exceptionTexts();
    void gate();
    void engineLines_data();
    void engineLines();
    void foreignRepliesGoToTheLogOnly_data();
    void foreignRepliesGoToTheLogOnly();

private:
    // Built once in initTestCase and kept for the whole run.
    std::unique_ptr<TestEnvironment> env;
    // Here take() both reads the collected lines and discards them, so a call with its result
    // ignored clears what came before.
    std::unique_ptr<LogLines> log;
};

void TestModbusLog::initTestCase()
{
    TestCase::initTestCase();
    // The environment is created before the collector, after the base class setup.
    env = std::make_unique<TestEnvironment>();
    log = std::make_unique<LogLines>();
}

// This undoes what gate() and foreignRepliesGoToTheLogOnly() change: show-log on, the Modbus
// category enabled, and device logging at errors only. It then drops any lines left over, so each
// row compares only its own output.
void TestModbusLog::init()
{
    TestCase::init();
    sets::mainSettings.log.showLog = true;
    appLog.modbus.mask = ModbusLogEntity::Enable;
    appLog.device.mask = DeviceLogEntity::Error;
    log->take();
}

// Each op number picks one case of the switch in messages(), so rows and cases must stay paired.
// Requests and replies for bits use "<--" and "-->", and those for registers use "<<" and ">>".
void TestModbusLog::messages_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<QString>("line");

    const QString d = QStringLiteral("dev1 ");
    QTest::newRow("read coils") << 0 << d + "<-- read coils: $16[3]";
    QTest::newRow("read discretes") << 1 << d + "<-- read discretes: $0[2000]";
    QTest::newRow("read holding") << 2 << d + "<< read holding registers: $0[2]";
    QTest::newRow("read input") << 3 << d + "<< read input registers: $65535[1]";
    QTest::newRow("write coils") << 4 << d + "<-- write coils: $7[10] = 1010000011";
    QTest::newRow("write registers") << 5 << d + "<< write registers: $5[2] = 0102, a0b0, ";
    QTest::newRow("identify") << 6 << d + "<< identify request";
    QTest::newRow("bits") << 7 << d + "--> bits: 101";
    QTest::newRow("registers") << 8 << d + ">> registers: 000a, 000b, ";
    QTest::newRow("coils written") << 9 << d + "--> written coils: $16[3]";
    QTest::newRow("registers written") << 10 << d + "--> written registers: $40000[120]";
    QTest::newRow("identify received") << 11 << d + ">> identify: 0a ff 41";
    QTest::newRow("exception") << 12 << d + "modbus error: device busy";
}

void TestModbusLog::messages()
{
    QFETCH(int, op);
    QFETCH(QString, line);

    const QString n = QStringLiteral("dev1");
    // Bits are read low bit first: 05 gives 1,0,1,0,0,0,0,0 and 03 gives 1,1, so ten coils print
    // as 1010000011.
    const QByteArray coils = hex("05 03");
    // Each register prints as four lowercase hex digits followed by ", ", including the last one:
    // 0102, a0b0, .
    const QByteArray regs = registers({0x0102, 0xA0B0});
    const QByteArray id = hex("0A FF 41");
    switch (op) {
    case 0:
        // The flag picks coils when true and discretes when false, as rows 0 and 1 expect.
        appLog.modbus.readBitsRequested(n, true, 16, 3);
        break;
    case 1:
        appLog.modbus.readBitsRequested(n, false, 0, 2000);
        break;
    case 2:
        appLog.modbus.readRegistersRequested(n, true, 0, 2);
        break;
    case 3:
        // Address 65535 is the highest 16-bit address, and it prints unchanged.
        appLog.modbus.readRegistersRequested(n, false, 65535, 1);
        break;
    case 4:
        appLog.modbus.writeCoilsRequested(n, 7, 10, coils.constData());
        break;
    case 5:
        appLog.modbus.writeRegistersRequested(n, 5, 2, regs.constData());
        break;
    case 6:
        appLog.modbus.identifyRequested(n);
        break;
    case 7:
        // Exactly as many digits as bits, not a whole byte.
        appLog.modbus.bitsReceived(n, coils.constData(), 3);
        break;
    case 8: {
        const QByteArray r = registers({10, 11});
        // The values 10 and 11 print as 000a, 000b, .
        appLog.modbus.registersReceived(n, r.constData(), 2);
        break;
    }
    case 9:
        appLog.modbus.coilsWritten(n, 16, 3);
        break;
    case 10:
        appLog.modbus.registersWritten(n, 40000, 120);
        break;
    case 11:
        // The identify bytes print as lowercase hex separated by spaces, with no trailing
        // separator.
        appLog.modbus.identifyReceived(n, id.constData(), id.size());
        break;
    case 12:
        // Code 6 is looked up in the same table that exceptionTexts() checks.
        appLog.modbus.exception(n, 6);
        break;
    }
    // Each call must produce exactly one line.
    QCOMPARE(log->take(), QStringList{line});
}

// Codes 1 to 8 have their own texts. Code 0, codes past 8, and the negative code all fall back to
// one shared text.
void TestModbusLog::exceptionTexts_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << 0 << "uncknown";
    QTest::newRow("1") << 1 << "the code of the function is not supported";
    QTest::newRow("2") << 2 << "the data address specified in the request is not available";
    QTest::newRow("3") << 3 << "the value contained in the data request is not a valid value";
    QTest::newRow("4") << 4 << "nonrecoverable error occurred";
    QTest::newRow("5") << 5 << "need more time for the return request";
    QTest::newRow("6") << 6 << "device busy";
    QTest::newRow("7") << 7 << "the device can not perform the program function specified in the request";
    QTest::newRow("8") << 8 << "when reading the extended memory parity error is detected";
    QTest::newRow("9") << 9 << "uncknown";
    QTest::newRow("255") << 255 << "uncknown";
    QTest::newRow("-1") << -1 << "uncknown";
}

void TestModbusLog::exceptionTexts()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    // The line is the device name, a space, then "modbus error: " and the text.
    appLog.modbus.exception(QStringLiteral("d"), code);
    QCOMPARE(log->take(), QStringList{QStringLiteral("d modbus error: ") + text});
}

// The gate is checked three ways, and each way on its own must keep every line out of the log.
void TestModbusLog::gate()
{
    // Mask 0 silences exception replies as well as requests.
    appLog.modbus.mask = 0;
    appLog.modbus.identifyRequested(QStringLiteral("dev1"));
    appLog.modbus.exception(QStringLiteral("dev1"), 2);
    QVERIFY(log->take().isEmpty());

    // Other bits do not open the category.
    appLog.modbus.mask = 2;
    appLog.modbus.coilsWritten(QStringLiteral("dev1"), 1, 1);
    QVERIFY(log->take().isEmpty());

    // No writer and no "show-log": the log is not active.
    appLog.modbus.mask = ModbusLogEntity::Enable;
    sets::mainSettings.log.showLog = false;
    appLog.modbus.coilsWritten(QStringLiteral("dev1"), 1, 1);
    QVERIFY(log->take().isEmpty());
}

// The engine adds the CRC to each reply itself. Example for "discretes": nine bits come from FF
// 01, eight ones then one, giving 111111111. For "exception", 83 is function 3 with the high bit
// set, and 02 selects the text for code 2.
void TestModbusLog::engineLines_data()
{
    QTest::addColumn<int>("fc");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("reply"); // without the CRC; empty: no reply
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("holding") << 3 << 0 << 2 << QByteArray() << hex("01 03 04 00 0A 00 0B")
                             << QStringList{"dev1 << read holding registers: $0[2]", "dev1 >> registers: 000a, 000b, "};
    QTest::newRow("input") << 4 << 16 << 1 << QByteArray() << hex("01 04 02 80 10")
                           << QStringList{"dev1 << read input registers: $16[1]", "dev1 >> registers: 8010, "};
    QTest::newRow("coils") << 1 << 16 << 3 << QByteArray() << hex("01 01 01 05")
                           << QStringList{"dev1 <-- read coils: $16[3]", "dev1 --> bits: 101"};
    QTest::newRow("discretes") << 2 << 0 << 9 << QByteArray() << hex("01 02 02 FF 01")
                               << QStringList{"dev1 <-- read discretes: $0[9]", "dev1 --> bits: 111111111"};
    QTest::newRow("write coils") << 15 << 7 << 3 << hex("05") << hex("01 0F 00 07 00 03")
                                 << QStringList{"dev1 <-- write coils: $7[3] = 101", "dev1 --> written coils: $7[3]"};
    QTest::newRow("write registers") << 16 << 5 << 1 << registers({0xBEEF}) << hex("01 10 00 05 00 01")
                                     << QStringList{"dev1 << write registers: $5[1] = beef, ",
                                                    "dev1 --> written registers: $5[1]"};
    QTest::newRow("identify") << 17 << 0 << 0 << QByteArray() << hex("01 11 03 0A FF 41")
                              << QStringList{"dev1 << identify request", "dev1 >> identify: 0a ff 41"};
    QTest::newRow("exception") << 3 << 0 << 2 << QByteArray() << hex("01 83 02")
                               << QStringList{"dev1 << read holding registers: $0[2]",
                                              "dev1 modbus error: the data address specified in the request is not available"};
    QTest::newRow("checksum") << 3 << 0 << 2 << QByteArray() << hex("01 03 04 00 0A 00 0B FF FF")
                              << QStringList{"dev1 << read holding registers: $0[2]", "dev1 error: invalid checksum"};
    QTest::newRow("no reply") << 3 << 0 << 2 << QByteArray() << QByteArray()
                              << QStringList{"dev1 << read holding registers: $0[2]", "dev1 error: timeout"};
}

void TestModbusLog::engineLines()
{
    QFETCH(int, fc);
    QFETCH(int, start);
    QFETCH(int, count);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, lines);

    // The first argument is the same tcp flag as in foreignRepliesGoToTheLogOnly, so this rig
    // speaks RTU. The lines produced while building the rig are cleared right after.
    ScriptRig rig(false, 1, 60);
    log->take();

    QVERIFY(rig.start(fc, start, count, data));
    if (!reply.isEmpty()) {
        // A reply that already carries bytes in the CRC's place is sent as it stands.
        rig.connection->feed(QTest::currentDataTag() == QByteArray("checksum") ? reply : withCrc(reply));
    }
    // Exactly one report must arrive within 5000 ms. The "no reply" row depends on the engine
    // giving up and reporting a timeout before then.
    QTRY_COMPARE_WITH_TIMEOUT(rig.iface.reports.size(), 1, 5000);
    QCOMPARE(log->take(), lines);
}

void TestModbusLog::foreignRepliesGoToTheLogOnly_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::newRow("rtu, another unit") << false;
    QTest::newRow("tcp, another transaction") << true;
}

void TestModbusLog::foreignRepliesGoToTheLogOnly()
{
    QFETCH(bool, tcp);
    // The rig is built with the tcp flag from the data row, unit 1 as in engineLines.
    ScriptRig rig(tcp, 1, 2000);
    QVERIFY(rig.start(3, 0, 2));
    // The request bytes are taken so that the next request starts with an empty write buffer.
    const QByteArray request = rig.connection->takeWritten();
    // The first two bytes are read big-endian as the TCP transaction id. Under RTU they are the
    // unit and the function code, and the value is never used.
    const quint16 tid = quint16((quint8(request[0]) << 8) | quint8(request[1]));
    const QByteArray answer = hex("03 04 00 0A 00 0B");
    // A slave that lies about whom it answers: many foreign frames, then the reply.
    const QByteArray foreign = tcp ? tcpFrame(quint16(tid + 1), 1, answer) : withCrc(hex("02") + answer);
    const QByteArray reply = tcp ? tcpFrame(tid, 1, answer) : withCrc(hex("01") + answer);
    // This clears the request line, so only the lines produced by the reply are counted below.
    log->take();
    modeltest::MessageCapture diagnostics;
    // All 50 foreign frames and the real reply arrive in a single feed.
    rig.connection->feed(foreign.repeated(50) + reply);
    QTRY_COMPARE_WITH_TIMEOUT(rig.iface.reports.size(), 1, 5000);
    QCOMPARE(rig.iface.reports.first().result, Modbus::Ok);

    // Nothing per frame on the diagnostic output; every dropped frame in the event log.
    QCOMPARE(diagnostics.messages(), QStringList());
    const QStringList lines = log->take();
    // 51 lines are expected: 50 dropped-frame lines plus the one registers line.
    QCOMPARE(lines.size(), 51);
    // Each dropped frame is logged as its whole bytes in hex, with the CRC or TCP header included.
    const QString dropped = QStringLiteral("dev1 >> foreign reply dropped: ") + TextHelpers::toHexText(foreign);
    QCOMPARE(lines.first(), dropped);
    QCOMPARE(lines.count(dropped), 50);
    QCOMPARE(lines.last(), QStringLiteral("dev1 >> registers: 000a, 000b, "));

    // With the category off, dropped frames leave no trace at all.
    appLog.modbus.mask = 0;
    // With the mask at 0, even the request line stays out of the log.
    QVERIFY(rig.start(3, 0, 2));
    const QByteArray second = rig.connection->takeWritten();
    const quint16 tid2 = quint16((quint8(second[0]) << 8) | quint8(second[1]));
    // Under TCP the transaction id changes for each request, so new frames are built from tid2.
    // Under RTU the earlier frames still fit, because unit addresses do not change.
    rig.connection->feed((tcp ? tcpFrame(quint16(tid2 + 1), 1, answer) : foreign).repeated(20)
                         + (tcp ? tcpFrame(tid2, 1, answer) : reply));
    // The count is cumulative, so 2 means the second request has also finished.
    QTRY_COMPARE_WITH_TIMEOUT(rig.iface.reports.size(), 2, 5000);
    QCOMPARE(diagnostics.messages(), QStringList());
    QCOMPARE(log->take(), QStringList());
}

// This runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestModbusLog)
#include "tst_modbuslog.moc"
