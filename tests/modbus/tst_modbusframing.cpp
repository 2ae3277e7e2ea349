// The RTU and TCP framings at the byte level: checksums, request frames, frame completeness and
// the reply checks, over a scripted connection. RTU frames are also exchanged with pymodbus's RTU
// framer and server decoder, so the bytes are checked by an independent implementation.

#include "modbus/crc.h"
#include "modbus/modbusrtu.h"
#include "modbus/modbustcp.h"
#include "modbustestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

using namespace mbtest;

namespace {

// Turns bytes into upper-case hex pairs split by spaces, so a failing comparison prints the frames
// byte by byte: 0x01 0x0a becomes "01 0A". Comparing the strings also compares the bytes.
QString spaced(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' ')).toUpper();
}

} // namespace

// QtTest runs the private slots in the order they are declared. initTestCase starts one pymodbus
// RTU slave process that the pymodbus exchanges share, and cleanupTestCase stops it. Every other
// test builds its own ScriptRig over a scripted connection and checks the written bytes, reports,
// protocol errors and exceptions it records.
class TestModbusFraming : public TestCase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void crc16Vectors_data();
    void crc16Vectors();
    void otherCrcs();
    void crc16MatchesPymodbus();

    void rtuRequestFrames_data();
    void rtuRequestFrames();
    void rtuFrameLength_data();
    void rtuFrameLength();
    void rtuAgainstPymodbus_data();
    void rtuAgainstPymodbus();
    void rtuReplyChecks_data();
    void rtuReplyChecks();
    void rtuReplyInPieces();
    void rtuEndlessBytes();

    void tcpRequestFrames();
    void tcpTransactionIdWraps();
    void tcpFrameLength_data();
    void tcpFrameLength();
    void tcpReplyMatching_data();
    void tcpReplyMatching();
    void tcpFrameChecks_data();
    void tcpFrameChecks();

    void startersRefuse_data();
    void startersRefuse();
    void attempts_data();
    void attempts();
    void writeDataKeptForRepeats();
    void abortEndsRequest();
    void nextRequestFromReport();
    void bytesWhileIdleAreDropped();
    void parsersRejectShortInput_data();
    void parsersRejectShortInput();

private:
    // One request frame to the pymodbus RTU slave; its reply frame, empty when it stays silent.
    QByteArray askPymodbus(const QByteArray &request);

    // Created in initTestCase and kept alive for the whole run.
    std::unique_ptr<TestEnvironment> env;
    // Speaks a line protocol through askPymodbus: one hex request line in, and one line back that
    // is either the reply in hex or "-" when the slave stays silent.
    QProcess rtuSlave;
};

void TestModbusFraming::initTestCase()
{
    TestCase::initTestCase();
    env = std::make_unique<TestEnvironment>();
    // Unit 1 matches the 01 address byte that the RTU request frames in this file carry.
    rtuSlave.setProgram(QStringLiteral("/usr/bin/python3"));
    rtuSlave.setArguments({peersDir() + QStringLiteral("/pymodbus_rtu_slave.py"), QStringLiteral("--unit"),
                           QStringLiteral("1")});
    rtuSlave.start();
    // This only proves that the process was launched. askPymodbus still waits for each answer
    // line, so a slow script start is covered there.
    QVERIFY(rtuSlave.waitForStarted(10000));
}

void TestModbusFraming::cleanupTestCase()
{
    // Closing stdin gives the script end of input so it can exit by itself. It is killed only if
    // it has not finished within 5 s.
    rtuSlave.closeWriteChannel();
    if (!rtuSlave.waitForFinished(5000)) {
        rtuSlave.kill();
        rtuSlave.waitForFinished(5000);
    }
    TestCase::cleanupTestCase();
}

QByteArray TestModbusFraming::askPymodbus(const QByteArray &request)
{
    // One request per line, as hex text; the slave answers each line with one line.
    rtuSlave.write(request.toHex() + '\n');
    rtuSlave.waitForBytesWritten(5000);
    // One 20 s deadline covers every wait in the loop, so repeated partial reads cannot stretch
    // it.
    QDeadlineTimer deadline(20000);
    while (!rtuSlave.canReadLine() && !deadline.hasExpired())
        rtuSlave.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    // After a timeout the line can be empty. That decodes to an empty reply, which the caller
    // treats as a rejected request.
    const QByteArray line = rtuSlave.readLine().trimmed();
    return line == "-" ? QByteArray() : QByteArray::fromHex(line);
}

// ---------------------------------------------------------------------------------------------
// Checksums

void TestModbusFraming::crc16Vectors_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("crcBytes"); // as sent: low byte first, written as one 16-bit number

    // The expected value is written in wire order: a computed crc of 0x5749 is sent as 0x49 then
    // 0x57, which reads as 0x4957.
    QTest::newRow("abc") << QByteArray("abc") << 0x4957;
    QTest::newRow("check string") << QByteArray("123456789") << 0x374B;
    QTest::newRow("read 10 holding") << hex("01 03 00 00 00 0A") << 0xC5CD;
    QTest::newRow("read 2 holding") << hex("01 03 00 00 00 02") << 0xC40B;
    // On empty input the start value comes back unchanged, and 0xFFFF is the same after the byte
    // swap.
    QTest::newRow("empty") << QByteArray() << 0xFFFF;
}

void TestModbusFraming::crc16Vectors()
{
    QFETCH(QByteArray, data);
    QFETCH(int, crcBytes);
    const quint16 crc = crc16(data.constData(), unsigned(data.size()), 0xFFFF);
    // Swaps the two bytes so the number reads in the order they are sent: 0x5749 becomes (0x49 <<
    // 8) | 0x57 = 0x4957.
    QCOMPARE(int(((crc & 0xFF) << 8) | (crc >> 8)), crcBytes);
    // A frame with its CRC appended checks to 0.
    const QByteArray framed = withCrc(data);
    // For this to hold, withCrc must append the low byte first, so the check also covers the byte
    // order used in frames.
    QCOMPARE(int(crc16(framed.constData(), unsigned(framed.size()), 0xFFFF)), 0);
}

void TestModbusFraming::otherCrcs()
{
    // The usual CRC check string, nine bytes, which is why the length 9 is passed directly below.
    const QByteArray check("123456789");
    // Polynomial 0x31 without reflection, initial 0xFF: the catalogued CRC-8/NRSC-5.
    QCOMPARE(int(crc8(check.constData(), 9, 0xFF)), 0xF7);
    // Polynomial 0x04C11DB7 without reflection or final XOR, initial all ones: CRC-32/MPEG-2.
    QCOMPARE(crc32(check.constData(), 9, 0xFFFFFFFFu), 0x0376E6E7u);

    // The bitwise CRC-8 agrees with the table on any data and start value.
    QRandomGenerator rng(17);
    // A fixed seed makes the 200 cases the same on every run. Lengths run from 0 to 39, so empty
    // data is included.
    for (int i = 0; i < 200; ++i) {
        QByteArray data(int(rng.bounded(40)), '\0');
        for (char &c : data)
            c = char(rng.bounded(256));
        const quint8 init = quint8(rng.bounded(256));
        QCOMPARE(crc8Bitwise(data.constData(), unsigned(data.size()), init),
                 crc8(data.constData(), unsigned(data.size()), init));
    }
    // A single step from 0 with data byte 1 yields the polynomial 0x31.
    QCOMPARE(crc8Step(0, 0x01), quint8(0x31));
    // The table entry of index 1 is the polynomial itself.
    QCOMPARE(crc32Step(0, 1), 0x04C11DB7u);
    // With a zero table index the table adds nothing, and the value just moves up one byte: 0x12
    // becomes 0x1200.
    QCOMPARE(crc32Step(0x12, 0), 0x1200u);
}

void TestModbusFraming::crc16MatchesPymodbus()
{
    // A fixed seed makes the frames the same on every run.
    QRandomGenerator rng(2024);
    QList<QByteArray> frames;
    for (int i = 0; i < 64; ++i) {
        // bounded(255) yields 0 to 254, so frames run from 1 to 255 bytes and are never empty.
        QByteArray data(1 + int(rng.bounded(255)), '\0');
        for (char &c : data)
            c = char(rng.bounded(256));
        frames << data;
    }
    // The script prints each CRC packed high byte first. The comparison below needs those two
    // bytes to equal the two that withCrc appends, in the same order.
    QByteArray script = "import sys, struct\nfrom pymodbus.utilities import computeCRC\n"
                        "for line in sys.stdin:\n"
                        "    print(struct.pack('>H', computeCRC(bytes.fromhex(line.strip()))).hex())\n";
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromLatin1(script)});
    QVERIFY(py.waitForStarted(10000));
    for (const QByteArray &f : frames)
        py.write(f.toHex() + '\n');
    // End of input ends the script's loop, so waitForFinished can then collect all the output at
    // once.
    py.closeWriteChannel();
    QVERIFY(py.waitForFinished(30000));
    // trimmed drops the final newline, so the split gives exactly one line per frame.
    const QList<QByteArray> lines = py.readAllStandardOutput().trimmed().split('\n');
    // The counts must match before the lines are indexed by frame.
    QCOMPARE(lines.size(), frames.size());
    for (int i = 0; i < frames.size(); ++i) {
        const QByteArray ours = withCrc(frames[i]).right(2);
        QCOMPARE(ours.toHex(), lines[i].trimmed());
    }
}

// ---------------------------------------------------------------------------------------------
// RTU

void TestModbusFraming::rtuRequestFrames_data()
{
    QTest::addColumn<int>("fc");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("expected"); // without the CRC, which is checked apart

    // The fields are big-endian: unit 01, function 03, start 00 00, count 00 02.
    QTest::newRow("read 2 holding") << 3 << 0 << 2 << QByteArray() << hex("01 03 00 00 00 02");
    QTest::newRow("read 10 holding") << 3 << 0 << 10 << QByteArray() << hex("01 03 00 00 00 0A");
    QTest::newRow("read input") << 4 << 0x1234 << 125 << QByteArray() << hex("01 04 12 34 00 7D");
    QTest::newRow("read coils") << 1 << 16 << 2000 << QByteArray() << hex("01 01 00 10 07 D0");
    // Start 65535, the highest address, must come out as FF FF.
    QTest::newRow("read discretes") << 2 << 65535 << 1 << QByteArray() << hex("01 02 FF FF 00 01");
    // Function 16 adds a byte count: 2 registers times 2 bytes gives 04.
    QTest::newRow("write registers") << 16 << 5 << 2 << registers({0x0102, 0xA0B0})
                                     << hex("01 10 00 05 00 02 04 01 02 A0 B0");
    // Ten coils need two data bytes, so the byte count is 02; start 19 is 00 13.
    QTest::newRow("write 10 coils") << 15 << 19 << 10 << hex("CD 01") << hex("01 0F 00 13 00 0A 02 CD 01");
    QTest::newRow("write 1 coil") << 15 << 7 << 1 << hex("01") << hex("01 0F 00 07 00 01 01 01");
    // Identify sends only the unit and the function code; start and count are not encoded.
    QTest::newRow("identify") << 17 << 0 << 0 << QByteArray() << hex("01 11");
}

void TestModbusFraming::rtuRequestFrames()
{
    QFETCH(int, fc);
    QFETCH(int, start);
    QFETCH(int, count);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, expected);

    // false selects the RTU framing, as the protocolKind of 0 below confirms.
    ScriptRig rig(false);
    QVERIFY(rig.start(fc, start, count, data));
    // takeWritten returns the bytes sent so far and clears them. Later tests depend on that when
    // they expect it to be empty.
    QCOMPARE(spaced(rig.connection->takeWritten()), spaced(withCrc(expected)));
    QCOMPARE(int(rig.engine->protocolKind()), 0);
}

void TestModbusFraming::rtuFrameLength_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("length");

    QTest::newRow("nothing") << QByteArray() << 0;
    QTest::newRow("unit only") << hex("01") << 0;
    QTest::newRow("read, no count yet") << hex("01 03") << 0;
    // Byte count 04 gives 3 header bytes + 4 data bytes + 2 CRC bytes = 9, so 8 bytes are not yet
    // a frame.
    QTest::newRow("read, 8 of 9") << hex("01 03 04 00 0A 00 0B 12") << 0;
    QTest::newRow("read, 9 of 9") << hex("01 03 04 00 0A 00 0B 12 34") << 9;
    // A byte past the frame is not counted; the length stays 9.
    QTest::newRow("read, more than a frame") << hex("01 03 04 00 0A 00 0B 12 34 56") << 9;
    // A byte count of 255 asks for 260 bytes, and only 3 are here.
    QTest::newRow("read 255 bytes, short") << hex("01 03 FF") << 0;
    // Identify is sized by its byte count as well: 4 bytes + 2 CRC bytes = 6.
    QTest::newRow("identify") << hex("01 11 01 AA 00 00") << 6;
    // Write echoes for functions 0F and 10 have a fixed size of 8 (unit, function, address,
    // quantity, CRC), so 7 bytes are short.
    QTest::newRow("write echo 7") << hex("01 10 00 00 00 01 00") << 0;
    QTest::newRow("write echo 8") << hex("01 0F 00 00 00 01 00 00") << 8;
    // An exception reply is a fixed 5 bytes (unit, function with its high bit set, code, CRC), so
    // 4 bytes are short.
    QTest::newRow("exception 4") << hex("01 83 02 00") << 0;
    QTest::newRow("exception 5") << hex("01 83 02 00 00") << 5;
    // Function 0x55 has no known length, so no amount of bytes, even 300, completes a frame.
    QTest::newRow("unknown function") << QByteArray(300, '\x55') << 0;
}

void TestModbusFraming::rtuFrameLength()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, length);
    ScriptRig rig(false);
    // setReceived loads the bytes straight into the engine's receive buffer, without going through
    // the connection.
    rig.engine->setReceived(bytes.constData(), bytes.size());
    // A length of 0 means incomplete, and isFrameComplete must agree with that.
    QCOMPARE(rig.engine->frameLength(bytes.size()), length);
    QCOMPARE(rig.engine->isFrameComplete(bytes.size()), length > 0);
}

void TestModbusFraming::rtuAgainstPymodbus_data()
{
    QTest::addColumn<int>("fc");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QList<int>>("exceptions");

    // Slave pattern: holding i = i, input i = 0x8000 + i, coil i = (i % 3 == 0), discrete i = odd.
    // Coils 5..23: 6, 9, 12, 15, 18, 21 set -> bits 1, 4, 7, 10, 13, 16 of the reply.
    QTest::newRow("coils across bytes") << 1 << 5 << 19 << QByteArray() << int(Modbus::Ok)
                                        << hex("92 24 01") << QList<int>();
    // Discretes 3 to 10 are bits 0 to 7; the odd ones, 3, 5, 7 and 9, set bits 0, 2, 4 and 6,
    // giving 0x55. Discrete 11 is bit 8, giving 0x01, and 12 is clear.
    QTest::newRow("discretes") << 2 << 3 << 10 << QByteArray() << int(Modbus::Ok) << hex("55 01") << QList<int>();
    QTest::newRow("holding") << 3 << 100 << 3 << QByteArray() << int(Modbus::Ok) << registers({100, 101, 102})
                             << QList<int>();
    // Input i reads 0x8000 + i, so inputs 7 and 8 give 0x8007 and 0x8008.
    QTest::newRow("input") << 4 << 7 << 2 << QByteArray() << int(Modbus::Ok) << registers({0x8007, 0x8008})
                           << QList<int>();
    // 125 registers is the largest read count used in these tests; startersRefuse shows that 126
    // is refused.
    QTest::newRow("125 holding") << 3 << 1000 << 125 << QByteArray() << int(Modbus::Ok)
                                 << [] {
                                        QList<int> v;
                                        for (int i = 0; i < 125; ++i)
                                            v << 1000 + i;
                                        return registers(v);
                                    }()
                                 << QList<int>();
    // A write echo carries no values, so the reported data is empty.
    QTest::newRow("write coils") << 15 << 10 << 11 << hex("FF 07") << int(Modbus::Ok) << QByteArray() << QList<int>();
    QTest::newRow("write registers") << 16 << 20 << 3 << registers({1, 2, 3}) << int(Modbus::Ok) << QByteArray()
                                     << QList<int>();
    // pymodbus answers this address with exception code 2. The engine reports it as BadReply and
    // records 2 under exceptions, not as a protocol error.
    QTest::newRow("beyond the table") << 3 << 9999 << 5 << QByteArray() << int(Modbus::BadReply) << QByteArray()
                                      << QList<int>{2};
}

void TestModbusFraming::rtuAgainstPymodbus()
{
    QFETCH(int, fc);
    QFETCH(int, start);
    QFETCH(int, count);
    QFETCH(QByteArray, data);
    QFETCH(int, result);
    QFETCH(QByteArray, expected);
    QFETCH(QList<int>, exceptions);

    ScriptRig rig(false);
    QVERIFY(rig.start(fc, start, count, data));
    // The bytes our engine produced are what pymodbus must parse. An empty answer means it
    // rejected the frame or stayed silent.
    const QByteArray request = rig.connection->takeWritten();
    const QByteArray reply = askPymodbus(request);
    QVERIFY2(!reply.isEmpty(), "pymodbus did not accept the request frame");
    // The report is checked right after the feed with no wait, so feeding a complete reply
    // produces the report within the call.
    rig.connection->feed(reply);

    QCOMPARE(rig.iface.reports.size(), 1);
    QCOMPARE(resultName(rig.iface.reports[0].result), resultName(Modbus::Result(result)));
    // Identify reports start and count as 0, because neither is part of its request.
    QCOMPARE(rig.iface.reports[0].start, fc == 17 ? 0 : start);
    QCOMPARE(rig.iface.reports[0].count, fc == 17 ? 0 : count);
    QCOMPARE(spaced(rig.iface.reports[0].data), spaced(expected));
    QCOMPARE(rig.iface.exceptions, exceptions);
    QVERIFY(!rig.engine->isPending());
}

void TestModbusFraming::rtuReplyChecks_data()
{
    QTest::addColumn<int>("fc");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("reply"); // hex frames joined by '|', each framed with its CRC
    QTest::addColumn<bool>("corrupt");     // flip a bit of the first frame after framing
    QTest::addColumn<int>("result");
    QTest::addColumn<QList<int>>("errors");
    QTest::addColumn<QList<int>>("exceptions");
    QTest::addColumn<QByteArray>("data");

    const QList<int> none;
    QTest::newRow("3 holding 1 2 3") << 3 << 0 << 3 << hex("01 03 06 00 01 00 02 00 03") << false << int(Modbus::Ok)
                                     << none << none << registers({1, 2, 3});
    QTest::newRow("2 registers 10 11") << 3 << 0 << 2 << hex("01 03 04 00 0A 00 0B") << false << int(Modbus::Ok)
                                       << none << none << registers({10, 11});
    // Ten coils need two bytes, so a byte count of 1 is a format error (3).
    QTest::newRow("10 coils, byte count 1") << 1 << 0 << 10 << hex("01 01 01 FF") << false
                                            << int(Modbus::BadReply) << QList<int>{3} << none << QByteArray();
    // Two registers were asked for, but the reply holds six bytes of data.
    QTest::newRow("2 registers, 3 sent") << 3 << 0 << 2 << hex("01 03 06 00 01 00 02 00 03") << false
                                         << int(Modbus::BadReply) << QList<int>{3} << none << QByteArray();
    // corrupt flips a bit after the CRC is appended, so the frame arrives whole but fails its
    // checksum, logged as 2.
    QTest::newRow("bad checksum") << 3 << 0 << 2 << hex("01 03 04 00 0A 00 0B") << true << int(Modbus::BadReply)
                                  << QList<int>{2} << none << QByteArray();
    // 0x83 is function 03 with its high bit set. Code 2 goes to exceptions, with no protocol
    // error.
    QTest::newRow("exception") << 3 << 0 << 2 << hex("01 83 02") << false << int(Modbus::BadReply) << none
                               << QList<int>{2} << QByteArray();
    // The echo has to repeat the requested address and quantity. Here the quantity is 3 instead of
    // 2, and in the next row the address is 6 instead of 5.
    QTest::newRow("write echo, other quantity") << 16 << 5 << 2 << hex("01 10 00 05 00 03") << false
                                                << int(Modbus::BadReply) << QList<int>{3} << none << QByteArray();
    QTest::newRow("write echo, other address") << 15 << 5 << 2 << hex("01 0F 00 06 00 02") << false
                                               << int(Modbus::BadReply) << QList<int>{3} << none << QByteArray();
    QTest::newRow("write echo") << 15 << 5 << 2 << hex("01 0F 00 05 00 02") << false << int(Modbus::Ok) << none
                                << none << QByteArray();
    // The identify data is the bytes after the byte count: 0A FF 41.
    QTest::newRow("identify") << 17 << 0 << 0 << hex("01 11 03 0A FF 41") << false << int(Modbus::Ok) << none
                              << none << hex("0A FF 41");

    // Replies that do not answer this request are dropped without using the attempt.
    QTest::newRow("other unit only") << 3 << 0 << 2 << hex("02 03 04 00 0A 00 0B") << false
                                     << int(Modbus::NoReply) << QList<int>{1} << none << QByteArray();
    // Rows with several frames hold hex text split by '|', and the test converts each piece
    // itself. The foreign frame is skipped and ours still answers within the single attempt.
    QTest::newRow("other unit, then ours") << 3 << 0 << 2 << QByteArray("02 03 04 00 0A 00 0B|01 03 04 00 01 00 02")
                                           << false << int(Modbus::Ok) << none << none << registers({1, 2});
    QTest::newRow("other function, then ours") << 3 << 0 << 2 << QByteArray("01 04 04 00 0A 00 0B|01 03 04 00 01 00 02")
                                               << false << int(Modbus::Ok) << none << none << registers({1, 2});
    // An exception from another unit is skipped like any foreign frame, so the attempt runs out
    // into NoReply.
    QTest::newRow("exception of other unit") << 3 << 0 << 2 << hex("02 83 02") << false << int(Modbus::NoReply)
                                             << QList<int>{1} << none << QByteArray();
    QTest::newRow("exception of other function, then ours") << 3 << 0 << 2 << QByteArray("01 84 02|01 03 04 00 01 00 02")
                                                             << false << int(Modbus::Ok) << none << none
                                                             << registers({1, 2});

    // The test appends no CRC for this row, so the frame never completes. The time-out ends the
    // attempt, yet the result is BadReply with error 1, unlike the NoReply of a foreign unit.
    QTest::newRow("truncated, then silence") << 3 << 0 << 2 << hex("01 03 04 00 0A") << false
                                             << int(Modbus::BadReply) << QList<int>{1} << none << QByteArray();
}

void TestModbusFraming::rtuReplyChecks()
{
    QFETCH(int, fc);
    QFETCH(int, start);
    QFETCH(int, count);
    QFETCH(QByteArray, reply);
    QFETCH(bool, corrupt);
    QFETCH(int, result);
    QFETCH(QList<int>, errors);
    QFETCH(QList<int>, exceptions);
    QFETCH(QByteArray, data);

    // One attempt with a 100 ms response time-out, as the arguments run in attempts().
    ScriptRig rig(false, 1, 100);
    // The data only matters for writes: one coil byte for function 15, or two registers otherwise.
    QVERIFY(rig.start(fc, start, count, fc == 15 ? hex("03") : registers({7, 8})));
    rig.connection->takeWritten();

    QByteArray bytes;
    const QList<QByteArray> frames = reply.split('|');
    for (int i = 0; i < frames.size(); ++i) {
        // Rows with one frame already hold bytes from hex(). Pieces split by '|' are still text
        // and need hex() here.
        const QByteArray frame = frames.size() > 1 ? hex(frames[i].constData()) : frames[i];
        QByteArray framed = withCrc(frame);
        if (QTest::currentDataTag() == QByteArray("truncated, then silence"))
            framed = frame; // no CRC: the frame never completes
        if (corrupt && i == 0)
            framed[3] = char(framed[3] ^ 0x10);
        bytes += framed;
    }
    // All frames arrive in one feed, so the engine has to split them by frame length by itself.
    rig.connection->feed(bytes);

    // A retrying wait is needed because the rows that time out report only after 100 ms.
    QTRY_COMPARE_WITH_TIMEOUT(rig.iface.reports.size(), 1, 5000);
    QCOMPARE(resultName(rig.iface.reports[0].result), resultName(Modbus::Result(result)));
    QCOMPARE(spaced(rig.iface.reports[0].data), spaced(data));
    QCOMPARE(rig.iface.protocolErrors, errors);
    QCOMPARE(rig.iface.exceptions, exceptions);
    QVERIFY(!rig.engine->isPending());
    // Only one attempt was made: dropped frames did not cost a repeat, and one attempt was set.
    QCOMPARE(rig.connection->takeWritten().size(), 0);
    // Nothing comes later.
    QTest::qWait(200);
    QCOMPARE(rig.iface.reports.size(), 1);
}

void TestModbusFraming::rtuReplyInPieces()
{
    // Time-outs far longer than the gaps below, however slowly the machine runs them.
    ScriptRig rig(false, 1, 10000);
    // The inter-byte limit of 5 s is far longer than the 10 ms gaps between bytes.
    rig.connection->frameTimeoutMs = 5000;
    QVERIFY(rig.start(3, 0, 2));
    const QByteArray frame = withCrc(hex("01 03 04 00 0A 00 0B"));
    // Gaps shorter than the frame time-out keep the frame together.
    for (int i = 0; i < frame.size(); ++i) {
        // One byte per feed, so the frame is put together across nine separate arrivals.
        rig.connection->feed(frame.mid(i, 1));
        if (i + 1 < frame.size())
            QTest::qWait(10);
    }
    // There is no wait after the last byte: completion comes from the frame length, not from a
    // quiet period after it.
    QCOMPARE(rig.iface.reports.size(), 1);
    QCOMPARE(rig.iface.reports[0].result, Modbus::Ok);
    // Data 00 0A 00 0B decodes to registers 10 and 11.
    QCOMPARE(toList(rig.iface.reports[0].data), (QList<int>{10, 11}));
}

void TestModbusFraming::rtuEndlessBytes()
{
    // A slave that streams bytes of no frame fills the receive buffer; that ends the attempt as a
    // format error at once, whatever the time-outs.
    ScriptRig rig(false, 2, 5000);
    QVERIFY(rig.start(3, 0, 2));
    const QByteArray first = rig.connection->takeWritten();
    QElapsedTimer t;
    t.start();
    // Function 0x55 has no known length, so the 1502 bytes pile up without ever forming a frame.
    rig.connection->feed(hex("01 55") + QByteArray(1500, '\x55'));
    // The error is already recorded when feed returns; no time-out was waited for.
    QCOMPARE(rig.iface.protocolErrors, QList<int>{3});
    // The repeat went out (the same frame), and the same stream ends it too.
    QCOMPARE(spaced(rig.connection->takeWritten()), spaced(first));
    // The second and last attempt is ended by the same flood, and only then does the single report
    // come out.
    rig.connection->feed(QByteArray(4096, '\x01'));
    QCOMPARE(rig.iface.reports.size(), 1);
    QCOMPARE(rig.iface.reports[0].result, Modbus::BadReply);
    // Staying under 4000 ms against 5000 ms time-outs shows that neither attempt waited out its
    // time-out.
    QVERIFY(t.elapsed() < 4000);
}

// ---------------------------------------------------------------------------------------------
// TCP

void TestModbusFraming::tcpRequestFrames()
{
    // true selects TCP, which reports protocol kind 1.
    ScriptRig rig(true);
    QCOMPARE(int(rig.engine->protocolKind()), 1);
    QVERIFY(rig.start(3, 0, 2));
    // MBAP header: transaction 0001, protocol 0000, and length 0006, which counts the unit byte
    // plus 5 PDU bytes. TCP frames carry no CRC.
    QCOMPARE(spaced(rig.connection->takeWritten()), spaced(hex("00 01 00 00 00 06 01 03 00 00 00 02")));
    // Aborting clears the pending request; otherwise the next start would be refused, as
    // startersRefuse shows.
    rig.engine->abortRequest();

    rig.engine->setUnitId(0x11);
    QVERIFY(rig.start(16, 0x0102, 2, registers({0xBEEF, 0x0001})));
    // The transaction id goes up to 0002. The length 0x0B = 11 covers the unit, function, address,
    // count, byte count and 4 data bytes.
    QCOMPARE(spaced(rig.connection->takeWritten()),
             spaced(hex("00 02 00 00 00 0B 11 10 01 02 00 02 04 BE EF 00 01")));
    rig.engine->abortRequest();

    QVERIFY(rig.start(17, 0, 0));
    // Length 2 covers only the unit 0x11 and the function 0x11.
    QCOMPARE(spaced(rig.connection->takeWritten()), spaced(hex("00 03 00 00 00 02 11 11")));
}

void TestModbusFraming::tcpTransactionIdWraps()
{
    ScriptRig rig(true);
    auto *tcp = static_cast<ModbusTcp *>(rig.engine);
    // Only the 6 header bytes are checked. The second argument of writeHeader comes out as the
    // length field 00 02.
    char frame[8];
    // The first request carries id 1 (see tcpRequestFrames), so 65535 calls end on id 65535.
    for (int i = 0; i < 65535; ++i)
        tcp->writeHeader(frame, 2);
    QCOMPARE(int(tcp->transactionId()), 65535);
    QCOMPARE(spaced(QByteArray(frame, 6)), spaced(hex("FF FF 00 00 00 02")));
    // The next call wraps the 16-bit id to 0, and 0 is used rather than skipped.
    tcp->writeHeader(frame, 2);
    QCOMPARE(int(tcp->transactionId()), 0);
    QCOMPARE(spaced(QByteArray(frame, 2)), spaced(hex("00 00")));
}

void TestModbusFraming::tcpFrameLength_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("length");

    QTest::newRow("header incomplete") << hex("00 01 00 00 00") << 0;
    // A frame is 6 header bytes plus the length field. A length of 7 needs 13 bytes, and only the
    // header is here.
    QTest::newRow("header only") << hex("00 01 00 00 00 07") << 0;
    QTest::newRow("one byte short") << hex("00 01 00 00 00 03 01 83") << 0;
    QTest::newRow("exact") << hex("00 01 00 00 00 03 01 83 02") << 9;
    // The bytes after the first frame are not counted.
    QTest::newRow("two frames") << hex("00 01 00 00 00 03 01 83 02 00 02 00") << 9;
    // -1 marks a length no frame can have. 0 and 1 leave no room for unit plus function, and
    // anything above 254 is refused from the header alone, even before the body arrives.
    QTest::newRow("length 0") << hex("00 01 00 00 00 00") << -1;
    QTest::newRow("length 1") << hex("00 01 00 00 00 01 01") << -1;
    QTest::newRow("length 255") << hex("00 01 00 00 00 FF") << -1;
    QTest::newRow("length 65535") << hex("FF FF FF FF FF FF") << -1;
    // 0xFE = 254, the largest length accepted, gives 6 + 254 = 260.
    QTest::newRow("largest") << hex("00 01 00 00 00 FE") + QByteArray(254, '\0') << 260;
}

void TestModbusFraming::tcpFrameLength()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, length);
    ScriptRig rig(true);
    rig.engine->setReceived(bytes.constData(), bytes.size());
    QCOMPARE(rig.engine->frameLength(bytes.size()), length);
}

void TestModbusFraming::tcpReplyMatching_data()
{
    QTest::addColumn<QByteArray>("reply"); // %1 stands for our transaction id's low byte
    QTest::addColumn<int>("result");
    QTest::addColumn<QList<int>>("errors");
    QTest::addColumn<QList<int>>("exceptions");

    const QList<int> none;
    QTest::newRow("ours") << hex("00 01 00 00 00 07 01 03 04 00 01 00 02") << int(Modbus::Ok) << none << none;
    // A reply with another transaction id is skipped, and the lone attempt times out: NoReply with
    // error 1.
    QTest::newRow("other transaction") << hex("00 02 00 00 00 07 01 03 04 00 01 00 02") << int(Modbus::NoReply)
                                       << QList<int>{1} << none;
    QTest::newRow("exception of other transaction") << hex("00 05 00 00 00 03 01 83 02") << int(Modbus::NoReply)
                                                    << QList<int>{1} << none;
    // Two frames back to back: the foreign id 9 frame is skipped and ours, id 1, answers.
    QTest::newRow("other transaction, then ours")
        << hex("00 09 00 00 00 07 01 03 04 00 09 00 09 00 01 00 00 00 07 01 03 04 00 01 00 02") << int(Modbus::Ok)
        << none << none;
    // The right transaction id from the wrong unit is skipped as well.
    QTest::newRow("other unit") << hex("00 01 00 00 00 07 02 03 04 00 01 00 02") << int(Modbus::NoReply)
                                << QList<int>{1} << none;
    QTest::newRow("exception") << hex("00 01 00 00 00 03 01 83 04") << int(Modbus::BadReply) << none << QList<int>{4};
    // A length of 2 leaves no room for the exception code, so it is a format error rather than an
    // exception.
    QTest::newRow("exception without code") << hex("00 01 00 00 00 02 01 83") << int(Modbus::BadReply)
                                            << QList<int>{3} << none;
    // A byte count of 2 cannot hold the 2 registers that were asked for.
    QTest::newRow("byte count too small") << hex("00 01 00 00 00 07 01 03 02 00 01 00 02") << int(Modbus::BadReply)
                                          << QList<int>{3} << none;
    QTest::newRow("more registers than asked") << hex("00 01 00 00 00 09 01 03 06 00 01 00 02 00 03")
                                               << int(Modbus::BadReply) << QList<int>{3} << none;
    // A length field of 0x0100 = 256 is over the 254 limit, so the attempt ends at once with
    // BadReply instead of the frame being skipped.
    QTest::newRow("impossible length") << hex("00 01 00 00 01 00 01 03 04 00 01 00 02") << int(Modbus::BadReply)
                                       << QList<int>{3} << none;
    // More than a receive buffer of foreign frames arrives at once; ours is behind them.
    QTest::newRow("buffers of foreign frames, then ours")
        << hex("00 09 00 00 00 07 01 03 04 00 09 00 09").repeated(200) + hex("00 01 00 00 00 07 01 03 04 00 01 00 02")
        << int(Modbus::Ok) << none << none;
    // The junk after our frame does not spoil the answer that is already complete.
    QTest::newRow("ours, then junk") << hex("00 01 00 00 00 07 01 03 04 00 01 00 02 FF FF FF") << int(Modbus::Ok)
                                     << none << none;
}

void TestModbusFraming::tcpReplyMatching()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, result);
    QFETCH(QList<int>, errors);
    QFETCH(QList<int>, exceptions);

    // One attempt with a 100 ms time-out, so the rows where the frame is skipped end in NoReply
    // quickly.
    ScriptRig rig(true, 1, 100);
    QVERIFY(rig.start(3, 0, 2));
    rig.connection->feed(reply);
    QTRY_COMPARE_WITH_TIMEOUT(rig.iface.reports.size(), 1, 5000);
    QCOMPARE(resultName(rig.iface.reports[0].result), resultName(Modbus::Result(result)));
    QCOMPARE(rig.iface.protocolErrors, errors);
    QCOMPARE(rig.iface.exceptions, exceptions);
    // The data 00 01 00 02 decodes to registers 1 and 2.
    if (result == Modbus::Ok)
        QCOMPARE(toList(rig.iface.reports[0].data), (QList<int>{1, 2}));
    else
        QVERIFY(rig.iface.reports[0].data.isEmpty());
}

void TestModbusFraming::tcpFrameChecks_data()
{
    QTest::addColumn<int>("fc");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("frame"); // our request carries transaction id 1
    QTest::addColumn<int>("error");
    QTest::addColumn<QList<int>>("exceptions");

    const QList<int> none;
    QTest::newRow("ours") << 3 << 2 << hex("00 01 00 00 00 07 01 03 04 00 01 00 02") << 0 << none;
    QTest::newRow("other transaction") << 3 << 2 << hex("00 02 00 00 00 07 01 03 04 00 01 00 02")
                                       << int(Protocol::TransactionError) << none;
    // A write echo is matched by transaction id too.
    QTest::newRow("write echo, other transaction") << 15 << 1 << hex("00 07 00 00 00 06 01 0F 00 00 00 01")
                                                   << int(Protocol::TransactionError) << none;
    // The length 6 ends the frame one byte earlier than the 13 bytes checked, so the byte count no
    // longer fits.
    QTest::newRow("length field short of the frame") << 3 << 2 << hex("00 01 00 00 00 06 01 03 04 00 01 00 02")
                                                     << int(Protocol::FormatError) << none;
    // The length fits the 13 bytes, but the byte count of 2 disagrees with it.
    QTest::newRow("length field against byte count") << 3 << 2 << hex("00 01 00 00 00 07 01 03 02 00 01 00 02")
                                                     << int(Protocol::FormatError) << none;
    // A length of 6 with no PDU bytes present is a format error.
    QTest::newRow("header only") << 3 << 2 << hex("00 01 00 00 00 06") << int(Protocol::FormatError) << none;
    // An exception makes checkFrame fail without any protocol error; the code is only recorded
    // under exceptions.
    QTest::newRow("exception") << 3 << 2 << hex("00 01 00 00 00 03 01 83 02") << 0 << QList<int>{2};
}

void TestModbusFraming::tcpFrameChecks()
{
    QFETCH(int, fc);
    QFETCH(int, count);
    QFETCH(QByteArray, frame);
    QFETCH(int, error);
    QFETCH(QList<int>, exceptions);

    ScriptRig rig(true);
    // hex("01") is used only by the function 15 row, one byte for one coil.
    QVERIFY(rig.start(fc, 0, count, hex("01")));
    rig.connection->takeWritten();
    // setReceived returns how many bytes it took in; here it must take the whole frame.
    QCOMPARE(rig.engine->setReceived(frame.constData(), frame.size()), frame.size());
    // checkFrame passes only when there is neither an error nor an exception.
    QCOMPARE(rig.engine->checkFrame(frame.size()), error == 0 && exceptions.isEmpty());
    QCOMPARE(rig.engine->lastError().code(), error);
    QCOMPARE(rig.iface.protocolErrors, error ? QList<int>{error} : QList<int>());
    QCOMPARE(rig.iface.exceptions, exceptions);

    // The transaction check on its own tells a mismatch by its own code and text.
    auto *tcp = static_cast<ModbusTcp *>(rig.engine);
    // This is the first request of a new rig, so it carries transaction id 1.
    const bool ours = frame.startsWith(hex("00 01"));
    QCOMPARE(tcp->checkTransactionId(frame.constData()), ours);
    if (!ours) {
        QCOMPARE(rig.engine->lastError().code(), int(Protocol::TransactionError));
        QCOMPARE(rig.engine->lastError().text(), QStringLiteral("invalid transaction id"));
    }
}

// ---------------------------------------------------------------------------------------------
// Requests, attempts and reports

void TestModbusFraming::startersRefuse_data()
{
    QTest::addColumn<int>("fc");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("nullData");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("pending");

    // 0 and the counts 2001, 126, 1969 and 124 are refused, while 2000 coils and 125 registers are
    // accepted in rtuRequestFrames.
    QTest::newRow("0 coils") << 1 << 0 << false << 4 << false;
    QTest::newRow("2001 coils") << 1 << 2001 << false << 4 << false;
    QTest::newRow("0 registers") << 3 << 0 << false << 4 << false;
    QTest::newRow("126 registers") << 4 << 126 << false << 4 << false;
    QTest::newRow("1969 coils written") << 15 << 1969 << false << 4 << false;
    QTest::newRow("124 registers written") << 16 << 124 << false << 4 << false;
    // A null data pointer is refused even with a valid count.
    QTest::newRow("no coil data") << 15 << 1 << true << 4 << false;
    QTest::newRow("no register data") << 16 << 1 << true << 4 << false;
    // These rows give the connection state by number, as named in each row. The last two also have
    // a request already pending.
    QTest::newRow("not connected") << 3 << 1 << false << 0 << false;
    QTest::newRow("connecting") << 3 << 1 << false << 2 << false;
    QTest::newRow("connecting, pending") << 3 << 1 << false << 2 << true;
    QTest::newRow("connected, pending") << 17 << 0 << false << 4 << true;
}

void TestModbusFraming::startersRefuse()
{
    QFETCH(int, fc);
    QFETCH(int, count);
    QFETCH(bool, nullData);
    QFETCH(int, state);
    QFETCH(bool, pending);

    // A 150 ms time-out lets the pending request in the pending rows end by itself soon.
    ScriptRig rig(true, 1, 150);
    if (pending) {
        // The pending read of 8 coils goes out before the state changes.
        QVERIFY(rig.start(1, 0, 8));
        rig.connection->takeWritten();
    }
    rig.connection->setDeviceState(Connection::State(state));
    // 512 bytes is more than the largest refused write needs (1969 coils fill 247 bytes, 124
    // registers fill 248), so the refusal cannot come from a short buffer.
    const QByteArray data(512, '\x01');
    bool ok = true;
    // Writes call the engine directly so a null pointer can be passed; every other function goes
    // through rig.start.
    switch (fc) {
    case 15:
        ok = rig.engine->writeCoils(0, quint16(count), nullData ? nullptr : data.constData());
        break;
    case 16:
        ok = rig.engine->writeRegisters(0, quint16(count), nullData ? nullptr : data.constData());
        break;
    default:
        ok = rig.start(fc, 0, count);
    }
    QVERIFY(!ok);
    // A refused request sends nothing at all.
    QVERIFY(rig.connection->takeWritten().isEmpty());
    if (pending) {
        // The request already pending goes on untouched and ends with its own report.
        QVERIFY(rig.engine->isPending());
        QCOMPARE(int(rig.engine->functionCode()), 1);
        // The pending read ends on its own 150 ms time-out.
        QTRY_COMPARE_WITH_TIMEOUT(rig.iface.reports.size(), 1, 5000);
        QCOMPARE(rig.iface.reports[0].what, QStringLiteral("bits"));
    } else {
        QVERIFY(!rig.engine->isPending());
        // Waits past the 150 ms time-out to make sure no report appears later.
        QTest::qWait(200);
        QVERIFY(rig.iface.reports.isEmpty());
    }
}

void TestModbusFraming::attempts_data()
{
    QTest::addColumn<int>("attempts");
    QTest::addColumn<int>("sends");
    // Zero attempts still sends once, the same as one attempt.
    QTest::newRow("0") << 0 << 1;
    QTest::newRow("1") << 1 << 1;
    QTest::newRow("2") << 2 << 2;
    QTest::newRow("3") << 3 << 3;
}

void TestModbusFraming::attempts()
{
    QFETCH(int, attempts);
    QFETCH(int, sends);
    const int timeout = 100;
    ScriptRig rig(false, attempts, timeout);
    QVERIFY(rig.start(3, 10, 2));
    const QByteArray first = rig.connection->takeWritten();
    QByteArray all = first;
    // This allows up to 10 s for sends × 100 ms of time-outs.
    QTRY_COMPARE_WITH_TIMEOUT(rig.iface.reports.size(), 1, 10000);
    // These are the repeats sent after the first frame.
    all += rig.connection->takeWritten();
    QCOMPARE(spaced(all), spaced(first.repeated(sends)));
    QCOMPARE(rig.iface.reports[0].result, Modbus::NoReply);
    QList<int> timeouts;
    for (int i = 0; i < sends; ++i)
        timeouts << 1;
    QCOMPARE(rig.iface.protocolErrors, timeouts);
    // Every attempt waited the full response time-out.
    QVERIFY2(rig.iface.reports[0].atMs >= sends * timeout - 10, qPrintable(QString::number(rig.iface.reports[0].atMs)));
    // The last attempt's time-out code stays in lastError after the report.
    QCOMPARE(rig.engine->lastError().code(), 1);
}

void TestModbusFraming::writeDataKeptForRepeats()
{
    // Two attempts with an 80 ms time-out, so a repeat goes out after the buffer has been cleared.
    ScriptRig rig(false, 2, 80);
    QByteArray values = registers({0x1111, 0x2222});
    QVERIFY(rig.start(16, 3, 2, values));
    const QByteArray first = rig.connection->takeWritten();
    values.fill('\0'); // the caller's buffer may change once the request started
    QTRY_COMPARE_WITH_TIMEOUT(rig.iface.reports.size(), 1, 5000);
    // The first frame carries the original values 11 11 22 22.
    QCOMPARE(spaced(first), spaced(withCrc(hex("01 10 00 03 00 02 04 11 11 22 22"))));
    // The repeat, sent after the caller's buffer was zeroed, still holds the same values, so the
    // engine keeps its own copy.
    QCOMPARE(spaced(rig.connection->takeWritten()), spaced(first));
}

void TestModbusFraming::abortEndsRequest()
{
    // Three attempts with a 100 ms time-out would leave repeats coming if the abort did not stop
    // them.
    ScriptRig rig(true, 3, 100);
    QVERIFY(rig.start(4, 0, 1));
    // The abort reports NoReply at once, within the call.
    rig.engine->abortRequest();
    QCOMPARE(rig.iface.reports.size(), 1);
    QCOMPARE(rig.iface.reports[0].result, Modbus::NoReply);
    QVERIFY(!rig.engine->isPending());
    // No time-out or repeat follows (the time-out is 100 ms).
    rig.connection->takeWritten();
    // 200 ms is longer than the 100 ms time-out.
    QTest::qWait(200);
    QCOMPARE(rig.iface.reports.size(), 1);
    QVERIFY(rig.connection->takeWritten().isEmpty());
    // Nothing pending: nothing to report.
    rig.engine->abortRequest();
    QCOMPARE(rig.iface.reports.size(), 1);
}

void TestModbusFraming::nextRequestFromReport()
{
    ScriptRig rig(false, 1, 100);
    int chained = 0;
    // The callback runs while the report is given, and the new request it starts there must be
    // accepted, so the engine is already idle by then.
    rig.iface.afterReport = [&](const Report &) {
        if (chained < 3) {
            ++chained;
            // Each chained read asks for one register at address chained: 1, then 2, then 3.
            QVERIFY(rig.engine->readRegisters(true, quint16(chained), 1));
        }
    };
    QVERIFY(rig.start(3, 0, 1));
    // Four rounds: the first request and three chained ones.
    for (int i = 0; i < 4; ++i) {
        const QByteArray request = rig.connection->takeWritten();
        // An RTU read request is 6 bytes plus a 2-byte CRC.
        QCOMPARE(request.size(), 8);
        // Feeding the reply produces the report and the chained request within the call, so the
        // next takeWritten finds that request.
        rig.connection->feed(withCrc(hex("01 03 02 00") + QByteArray(1, char(i))));
    }
    QCOMPARE(rig.iface.reports.size(), 4);
    for (int i = 0; i < 4; ++i) {
        // Report i was for start address i, and its register holds i.
        QCOMPARE(rig.iface.reports[i].start, i);
        QCOMPARE(toList(rig.iface.reports[i].data), QList<int>{i});
    }
}

void TestModbusFraming::bytesWhileIdleAreDropped()
{
    ScriptRig rig(false, 1, 100);
    // A late reply while nothing is pending stays unread ...
    rig.connection->feed(withCrc(hex("01 03 04 00 0A 00 0B")));
    // With nothing pending, no report comes from the complete frame.
    QVERIFY(rig.iface.reports.isEmpty());
    // ... and is dropped when the next request goes out, so it cannot answer that one.
    QVERIFY(rig.start(3, 0, 2));
    // An empty feed gives the engine a chance to read with nothing new added. The old frame must
    // not be taken as the answer.
    rig.connection->feed(QByteArray());
    QTRY_COMPARE_WITH_TIMEOUT(rig.iface.reports.size(), 1, 5000);
    // The stale frame is gone and nothing else arrives, so the single attempt times out.
    QCOMPARE(rig.iface.reports[0].result, Modbus::NoReply);
}

void TestModbusFraming::parsersRejectShortInput_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<int>("fc");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("frame");
    QTest::newRow("rtu registers, 1 byte") << false << 3 << 2 << hex("01");
    QTest::newRow("rtu registers, no data") << false << 3 << 2 << hex("01 03 04");
    QTest::newRow("rtu bits, no count") << false << 1 << 9 << hex("01 01");
    QTest::newRow("rtu identify, short") << false << 17 << 0 << hex("01 11 05 00 00");
    QTest::newRow("rtu write, short") << false << 16 << 1 << hex("01 10 00 00");
    // The header alone, with no PDU behind it.
    QTest::newRow("tcp registers, header only") << true << 3 << 2 << hex("00 00 00 00 00 06");
    // The identify byte count FF runs far past the bytes that follow it.
    QTest::newRow("tcp identify, count too big") << true << 17 << 0 << hex("00 00 00 00 00 04 01 11 FF 00");
}

void TestModbusFraming::parsersRejectShortInput()
{
    QFETCH(bool, tcp);
    QFETCH(int, fc);
    QFETCH(int, count);
    QFETCH(QByteArray, frame);

    ScriptRig rig(tcp);
    // prepareRequest sets up the function and count the parsers check against, without leaving the
    // engine pending, as the last check shows.
    QVERIFY(rig.engine->prepareRequest(quint8(fc), 0, quint16(count)));
    // The parsers take the pdu: the frame without the framing's header and trailer.
    const int header = rig.engine->headerLength();
    // qMin keeps the pointer inside the frame when the input is shorter than the header.
    const auto *p = reinterpret_cast<const uchar *>(frame.constData()) + qMin(header, frame.size());
    // The length can come out negative, for example a 1-byte RTU frame, and the parsers must still
    // refuse it.
    const int len = frame.size() - header - rig.engine->trailerLength();
    // 256 bytes is more than any of these parsers could write.
    QByteArray out(256, '\0');
    const char *data = nullptr;
    int dataLen = 0;
    bool ok = true;
    switch (fc) {
    case 1:
        ok = rig.engine->parseReadBitsResponse(p, len, out.data());
        break;
    case 3:
        ok = rig.engine->parseReadRegistersResponse(p, len, out.data());
        break;
    case 15:
        ok = rig.engine->parseWriteCoilsResponse(p, len);
        break;
    case 16:
        ok = rig.engine->parseWriteRegistersResponse(p, len);
        break;
    case 17:
        ok = rig.engine->parseIdentifyResponse(p, len, &data, &dataLen);
        break;
    }
    QVERIFY(!ok);
    // 3 is the format error code, the same as for the flood in rtuEndlessBytes.
    QCOMPARE(rig.engine->lastError().code(), 3);
    // Function 99 is refused, and so are 200 registers, which is over the limit for a read.
    QVERIFY(!rig.engine->prepareRequest(99, 0, 1));
    QVERIFY(!rig.engine->prepareRequest(3, 0, 200));
    QVERIFY(!rig.engine->isPending());
}

// QtTest's main without a GUI. It provides the event loop that the timers and QTRY waits in these
// tests rely on.
QTEST_GUILESS_MAIN(TestModbusFraming)
#include "tst_modbusframing.moc"
