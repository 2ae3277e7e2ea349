// Modbus RTU end to end over socat pseudo-terminal lines: a libmodbus RTU slave, and a pymodbus
// RTU slave answering several unit ids on one line that eight devices poll in turn. The slaves
// are independent of our framing; the pymodbus one also reports every frame that was not exactly
// one request, and every request that arrived while the previous one was still being answered.
// Units on one line leave it silent between frames, as measured by slaves that stamp every byte.

// The TCP slave fixture of the shared support header is not used here, so its program is left
// empty: the libmodbus RTU peer is named by the test's environment, the peer scripts by PEERS_DIR.
#ifndef PEER_MODBUS_SLAVE
#define PEER_MODBUS_SLAVE ""
#endif

#include "interfacetestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include "app/wiring.h"
#include "connections/connection.h"
#include "connections/serialportconnection.h"
#include "connections/socatpair.h"
#include "core/portssettings.h"
#include "modbus/modbusinterface.h"
#include "model/modeltestsupport.h"

#include <QtTest>

#include <poll.h>

#include <algorithm>
#include <memory>

using namespace mbitest;

namespace {

// Serves the units given on the command line on one serial device. A frame is what arrives
// before 10 ms of silence; each must be exactly one read request of a served unit ("BAD"
// otherwise). It answers after a short delay and reports bytes that came meanwhile ("OVERLAP"),
// which only a master that lets two transactions run at once would send.
const char *const pymodbusRtuLine = R"PY(
import logging, os, select, sys, time, tty
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext
from pymodbus.factory import ServerDecoder
from pymodbus.framer.rtu_framer import ModbusRtuFramer

logging.basicConfig(level=logging.CRITICAL)
path, units, delay = sys.argv[1], [int(u) for u in sys.argv[2].split(",")], float(sys.argv[3])
fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
n = 200
stores = {u: ModbusSlaveContext(
    di=ModbusSequentialDataBlock(0, [i % 2 == 1 for i in range(n)]),
    co=ModbusSequentialDataBlock(0, [i % 3 == 0 for i in range(n)]),
    hr=ModbusSequentialDataBlock(0, [(u * 100 + i) & 0xFFFF for i in range(n)]),
    ir=ModbusSequentialDataBlock(0, [(0x8000 + u * 100 + i) & 0xFFFF for i in range(n)]),
    zero_mode=True) for u in units}
print("READY", flush=True)
buf = b""
while True:
    ready, _, _ = select.select([fd], [], [], 0.01 if buf else None)
    if ready:
        buf += os.read(fd, 4096)
        continue
    chunk, buf = buf, b""
    framer = ModbusRtuFramer(ServerDecoder())
    requests = []
    framer.processIncomingPacket(chunk, requests.append, unit=units)
    if len(requests) != 1 or len(chunk) != 8:
        print("BAD", chunk.hex(), flush=True)
        continue
    request = requests[0]
    time.sleep(delay)
    ready, _, _ = select.select([fd], [], [], 0)
    if ready:
        print("OVERLAP", flush=True)
    response = request.execute(stores[request.unit_id])
    response.unit_id = request.unit_id
    response.transaction_id = request.transaction_id
    os.write(fd, framer.buildPacket(response))
    print("REQ", request.unit_id, request.function_code, flush=True)
)PY";

// A slave process on the peer end of a line; prints "READY", then a line per request.
class LinePeer : public QObject
{
public:
    LinePeer()
    {
        connect(&process, &QProcess::readyReadStandardOutput, this, [this] {
            buffer += process.readAllStandardOutput();
            int nl;
            while ((nl = buffer.indexOf('\n')) >= 0) {
                lines << QString::fromLatin1(buffer.left(nl).trimmed());
                buffer.remove(0, nl + 1);
            }
        });
    }
    ~LinePeer() override
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    bool start(const QString &program, const QStringList &args)
    {
        process.setProgram(program);
        process.setArguments(args);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start();
        if (!process.waitForStarted(10000))
            return false;
        QDeadlineTimer deadline(20000);
        while (!lines.contains(QStringLiteral("READY")) && !deadline.hasExpired()
               && process.state() == QProcess::Running)
            QTest::qWait(10);
        return lines.contains(QStringLiteral("READY"));
    }

    QStringList linesStartingWith(const QString &prefix) const
    {
        QStringList out;
        for (const QString &l : lines)
            if (l.startsWith(prefix))
                out << l;
        return out;
    }

    QProcess process;
    QByteArray buffer;
    QStringList lines;
};

// The libmodbus peer, named by the test's environment.
QString peerModbusSlave()
{
    return qEnvironmentVariable("PEER_MODBUS_SLAVE");
}

} // namespace

class TestModbusRtuE2e : public TestCase, protected SerialLineRig
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void libmodbusRtuSlave();
    void writesLandInTheSlavesMemory();
    void eightUnitsTakeTurnsOnOneLine();
    void deadUnitSlowsButNeverStarves();
    void lineLostAndBack();
    void framesKeepTheLineSilence_data();
    void framesKeepTheLineSilence();
    void readsCountFromWhenTheyLeaveTheLine_data();
    void readsCountFromWhenTheyLeaveTheLine();
    void aReplySentTwiceIsTakenOnce();
    void aBabblingLineFailsTheRequestsAtTheirDeadlines();

private:
    void startAll()
    {
        QVERIFY(driver.createService(0));
        for (int i = 0; i < appDevices.count(); ++i)
            appDevices.deviceAt(i)->start();
    }
    UserDevice *addRtuDevice(const QString &name, int unit)
    {
        UserDevice *d = addDevice(name, line->portName(), 300, 2);
        d->setProtocol(KindModbusRtu);
        d->setNetworkAddress(unit);
        return d;
    }

    // The poll clock of the devices that a test runs on one; it outlives them.
    ManualClock clock;
};

void TestModbusRtuE2e::initTestCase()
{
    TestCase::initTestCase();
    // The layers linked as the program links them: devices run the Modbus interface, the OPC driver
    // publishes their tags.
    connectLayers();
    makeEnvironment();
}

void TestModbusRtuE2e::init()
{
    TestCase::init();
    QVERIFY(startLine());
}

void TestModbusRtuE2e::cleanup()
{
    QVERIFY(endLine());
    TestCase::cleanup();
}

void TestModbusRtuE2e::cleanupTestCase()
{
    // Saved while the test's data folder exists, so nothing is left to save at exit.
    sets::portsSettings.save();
    TestCase::cleanupTestCase();
}

void TestModbusRtuE2e::libmodbusRtuSlave()
{
    // The slave keeps the peer end itself.
    const QString peer = line->peerPath();
    LinePeer slave;
    QVERIFY(slave.start(peerModbusSlave(),
                        {QStringLiteral("--rtu"), peer, QStringLiteral("--unit"), QStringLiteral("5"),
                         QStringLiteral("--baud"), QStringLiteral("9600"), QStringLiteral("--log")}));
    sets::portsSettings.setPortSettings(line->portName(), SerialPortSettings(9600, 0, 1, 8));

    UserDevice *device = addRtuDevice(QStringLiteral("rtu5"), 5);
    Tag *h10 = addTag(device, QStringLiteral("h10"), QStringLiteral("uint16"), 10);
    Tag *h12 = addTag(device, QStringLiteral("h12"), QStringLiteral("uint32"), 12);
    Tag *i5 = addTag(device, QStringLiteral("i5"), QStringLiteral("uint16"), 5, true);
    Tag *c3 = addTag(device, QStringLiteral("c3"), QStringLiteral("bit"), 3);
    Tag *d7 = addTag(device, QStringLiteral("d7"), QStringLiteral("bit"), 7, true);
    startAll();

    for (Tag *t : {h10, h12, i5, c3, d7})
        QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(t), quint16(192), 15000);
    QCOMPARE(device->state(), HardDevice::Good);
    QCOMPARE(int(cache(h10->itemId()).value.uiVal), 10);
    QCOMPARE(quint32(cache(h12->itemId()).value.ulVal), quint32(12 + (13u << 16)));
    QCOMPARE(int(cache(i5->itemId()).value.uiVal), 0x8005);
    QCOMPARE(int(cache(c3->itemId()).value.boolVal), 1);
    QCOMPARE(int(cache(d7->itemId()).value.boolVal), 1);
    // Every request went to unit 5.
    const QStringList requests = slave.linesStartingWith(QStringLiteral("REQ "));
    QVERIFY(!requests.isEmpty());
    for (const QString &r : requests)
        QVERIFY2(r.startsWith(QStringLiteral("REQ 5 ")), qPrintable(r));
    sets::portsSettings.setPortSettings(line->portName(), SerialPortSettings());
}

void TestModbusRtuE2e::writesLandInTheSlavesMemory()
{
    LinePeer slave;
    QVERIFY(slave.start(peerModbusSlave(), {QStringLiteral("--rtu"), line->peerPath(), QStringLiteral("--unit"),
                                            QStringLiteral("5"), QStringLiteral("--log")}));
    // Slow update rates: after the first read, only the read-backs of the writes ask again.
    UserDevice *device = addRtuDevice(QStringLiteral("rtu5"), 5);
    Tag *u16 = addTag(device, QStringLiteral("u16"), QStringLiteral("uint16"), 10, false, 60000);
    Tag *i32 = addTag(device, QStringLiteral("i32"), QStringLiteral("int32"), 30, false, 60000);
    Tag *r8 = addTag(device, QStringLiteral("r8"), QStringLiteral("float64"), 40, false, 60000);
    Tag *on = addTag(device, QStringLiteral("on"), QStringLiteral("bit"), 5, false, 60000);
    Tag *off = addTag(device, QStringLiteral("off"), QStringLiteral("bit"), 6, false, 60000);
    startAll();
    for (Tag *t : {u16, i32, r8, on, off})
        QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(t), quint16(192), 15000);
    // The pattern: coil 5 is off, coil 6 on.
    QCOMPARE(int(cache(on->itemId()).value.boolVal), 0);
    QCOMPARE(int(cache(off->itemId()).value.boolVal), 1);
    const int readsBefore = slave.linesStartingWith(QStringLiteral("REQ ")).size();

    // As an OPC client writes: values of other types, converted by the tags.
    VARIANT v = makeVariant(VT_R8);
    v.dblVal = 54321;
    QCOMPARE(u16->write(v), 0);
    v = makeVariant(VT_I4);
    v.lVal = -123456;
    QCOMPARE(i32->write(v), 0);
    v = makeVariant(VT_R4);
    v.fltVal = -1234.5f;
    QCOMPARE(r8->write(v), 0);
    v = makeVariant(VT_BOOL);
    v.boolVal = VARIANT_TRUE;
    QCOMPARE(on->write(v), 0);
    v = makeVariant(VT_I2);
    v.iVal = 0;
    QCOMPARE(off->write(v), 0);

    // What the slave holds afterwards, lowest address least significant word: -123456 is
    // 0xFFFE1DC0, -1234.5 as a double 0xC0934A0000000000.
    QTRY_COMPARE_WITH_TIMEOUT(slave.linesStartingWith(QStringLiteral("MEM ")).size(), 5, 15000);
    QCOMPARE(slave.linesStartingWith(QStringLiteral("MEM ")),
             QStringList({QStringLiteral("MEM 16 10 54321"), QStringLiteral("MEM 16 30 7616,65534"),
                          QStringLiteral("MEM 16 40 0,0,18944,49299"), QStringLiteral("MEM 15 5 1"),
                          QStringLiteral("MEM 15 6 0")}));
    QStringList writes = slave.linesStartingWith(QStringLiteral("REQ 5 16 "));
    writes << slave.linesStartingWith(QStringLiteral("REQ 5 15 "));
    QCOMPARE(writes, QStringList({QStringLiteral("REQ 5 16 10 1"), QStringLiteral("REQ 5 16 30 2"),
                                  QStringLiteral("REQ 5 16 40 4"), QStringLiteral("REQ 5 15 5 1"),
                                  QStringLiteral("REQ 5 15 6 1")}));

    // Read back from the slave at once, whatever the update rate.
    QTRY_COMPARE_WITH_TIMEOUT(int(cache(u16->itemId()).value.uiVal), 54321, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(int(cache(i32->itemId()).value.lVal), -123456, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(cache(r8->itemId()).value.dblVal, -1234.5, 10000);
    // Bits decoded from the slave are stored as 1, not VARIANT_TRUE.
    QTRY_COMPARE_WITH_TIMEOUT(int(cache(on->itemId()).value.boolVal), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(int(cache(off->itemId()).value.boolVal), 0, 10000);
    QVERIFY(slave.linesStartingWith(QStringLiteral("REQ ")).size() > readsBefore + 5);
    for (Tag *t : {u16, i32, r8, on, off})
        QCOMPARE(cachedQuality(t), quint16(192));
    QCOMPARE(device->state(), HardDevice::Good);
}

void TestModbusRtuE2e::eightUnitsTakeTurnsOnOneLine()
{
    QStringList unitList;
    for (int u = 1; u <= 8; ++u)
        unitList << QString::number(u * 3);
    LinePeer slave;
    QVERIFY(slave.start(QStringLiteral("/usr/bin/python3"),
                        {QStringLiteral("-c"), QString::fromLatin1(pymodbusRtuLine), line->peerPath(),
                         unitList.join(QLatin1Char(',')), QStringLiteral("0.005")}));

    QList<UserDevice *> devices;
    QList<Tag *> holding, input;
    for (const QString &u : unitList) {
        UserDevice *d = addRtuDevice(QStringLiteral("unit") + u, u.toInt());
        holding << addTag(d, QStringLiteral("h10"), QStringLiteral("uint16"), 10);
        input << addTag(d, QStringLiteral("i4"), QStringLiteral("uint16"), 4, true);
        devices << d;
    }
    startAll();

    // Every device reads its own unit's tables.
    for (int i = 0; i < devices.size(); ++i) {
        const int unit = unitList.at(i).toInt();
        QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(holding.at(i)), quint16(192), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(input.at(i)), quint16(192), 20000);
        QCOMPARE(int(cache(holding.at(i)->itemId()).value.uiVal), unit * 100 + 10);
        QCOMPARE(int(cache(input.at(i)->itemId()).value.uiVal), 0x8000 + unit * 100 + 4);
    }
    // Let them keep polling side by side for a while.
    const int before = slave.linesStartingWith(QStringLiteral("REQ ")).size();
    QTRY_VERIFY_WITH_TIMEOUT(slave.linesStartingWith(QStringLiteral("REQ ")).size() >= before + 48, 20000);

    // Frames never interleaved: every frame was one whole request, none came while another was
    // being answered, and every unit was served.
    QCOMPARE(slave.linesStartingWith(QStringLiteral("BAD")), QStringList());
    QCOMPARE(slave.linesStartingWith(QStringLiteral("OVERLAP")), QStringList());
    for (const QString &u : unitList)
        QVERIFY2(slave.linesStartingWith(QStringLiteral("REQ %1 ").arg(u)).size() >= 4, qPrintable(u));
    for (UserDevice *d : devices)
        QCOMPARE(d->state(), HardDevice::Good);
    // One shared port for all eight.
    QCOMPARE(SerialPortServer::servers().size(), 1);
    QCOMPARE(SerialPortServer::servers().first()->registeredCount(), 8);
}

void TestModbusRtuE2e::deadUnitSlowsButNeverStarves()
{
    // Units 3, 6 and 9 answer; unit 77 is on the line's list of devices but nobody answers it.
    LinePeer slave;
    QVERIFY(slave.start(QStringLiteral("/usr/bin/python3"),
                        {QStringLiteral("-c"), QString::fromLatin1(pymodbusRtuLine), line->peerPath(),
                         QStringLiteral("3,6,9"), QStringLiteral("0.005")}));
    QList<UserDevice *> live;
    QList<Tag *> tags;
    for (int unit : {3, 6, 9}) {
        UserDevice *d = addRtuDevice(QStringLiteral("unit%1").arg(unit), unit);
        tags << addTag(d, QStringLiteral("h10"), QStringLiteral("uint16"), 10);
        live << d;
    }
    UserDevice *dead = addRtuDevice(QStringLiteral("unit77"), 77);
    Tag *deadTag = addTag(dead, QStringLiteral("h10"), QStringLiteral("uint16"), 10);
    startAll();

    QTRY_COMPARE_WITH_TIMEOUT(dead->state(), HardDevice::BadNoConnect, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(deadTag), quint16(8), 20000);
    for (Tag *t : tags)
        QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(t), quint16(192), 20000);

    // While the dead unit keeps timing out, every live unit still gets its turn again and again.
    QMap<int, int> before;
    for (int unit : {3, 6, 9})
        before[unit] = slave.linesStartingWith(QStringLiteral("REQ %1 ").arg(unit)).size();
    for (int unit : {3, 6, 9})
        QTRY_VERIFY_WITH_TIMEOUT(slave.linesStartingWith(QStringLiteral("REQ %1 ").arg(unit)).size() >= before[unit] + 3, 20000);
    for (UserDevice *d : live)
        QCOMPARE(d->state(), HardDevice::Good);
    QCOMPARE(slave.linesStartingWith(QStringLiteral("OVERLAP")), QStringList());
    // The only frames the slave did not serve are the dead unit's requests (unit 77 = 0x4d), and,
    // on a machine slow enough that a live unit's answer missed its time-out, that unit's request
    // and its repetition read together as one frame.
    const QStringList bad = slave.linesStartingWith(QStringLiteral("BAD"));
    QVERIFY(!bad.isEmpty());
    auto repeatedLiveRequest = [](const QString &hex) {
        if (hex.isEmpty() || hex.size() % 16 != 0)
            return false;
        for (int i = 0; i < hex.size(); i += 16) {
            const QString frame = hex.mid(i, 16);
            if (frame != hex.left(16) || !QStringList{"03", "06", "09"}.contains(frame.left(2)))
                return false;
        }
        return true;
    };
    for (const QString &b : bad)
        QVERIFY2(b.startsWith(QStringLiteral("BAD 4d")) || repeatedLiveRequest(b.mid(4).trimmed()), qPrintable(b));
}

void TestModbusRtuE2e::lineLostAndBack()
{
    LinePeer slave;
    QVERIFY(slave.start(peerModbusSlave(),
                        {QStringLiteral("--rtu"), line->peerPath(), QStringLiteral("--unit"), QStringLiteral("1"),
                         QStringLiteral("--log")}));
    UserDevice *device = addRtuDevice(QStringLiteral("dev"), 1);
    Tag *h10 = addTag(device, QStringLiteral("h10"), QStringLiteral("uint16"), 10);
    startAll();
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(h10), quint16(192), 15000);

    // The line goes away: the device is no longer good.
    line->stop();
    QTRY_VERIFY_WITH_TIMEOUT(device->state() != HardDevice::Good, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(cachedQuality(h10) != quint16(192), 10000);

    // It comes back under the same name with a fresh slave: polling resumes.
    QVERIFY(line->start());
    LinePeer again;
    QVERIFY(again.start(peerModbusSlave(),
                        {QStringLiteral("--rtu"), line->peerPath(), QStringLiteral("--unit"), QStringLiteral("1"),
                         QStringLiteral("--log")}));
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(h10), quint16(192), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(device->state(), HardDevice::Good, 10000);
}

void TestModbusRtuE2e::framesKeepTheLineSilence_data()
{
    QTest::addColumn<int>("baud");
    QTest::newRow("9600") << 9600;
    QTest::newRow("115200") << 115200;
}

void TestModbusRtuE2e::framesKeepTheLineSilence()
{
    QFETCH(int, baud);
    // Slaves find the end of a frame by a silence of 3.5 characters of 11 bits (1.75 ms above
    // 19200 baud): a request that follows the frame before it sooner is glued to it.
    const int silenceUs = baud > 19200 ? 1750 : int(38500000LL / baud);
    sets::portsSettings.setPortSettings(line->portName(), SerialPortSettings(baud, 0, 1, 8));
    LinePeer slaves;
    QVERIFY(slaves.start(QStringLiteral("/usr/bin/python3"),
                         {QStringLiteral(PEERS_DIR "/rtu_line_stamper.py"), line->peerPath(),
                          QString::number(baud), QStringLiteral("1,2,3"), QStringLiteral("--reply-delay"),
                          QStringLiteral("0.02")}));

    // Three units that want their two ranges read all the time: with slaves that take 20 ms to
    // answer they queue for the line and take it over from each other as soon as it is free.
    QList<UserDevice *> devices;
    QList<Tag *> tags;
    for (int unit = 1; unit <= 3; ++unit) {
        UserDevice *d = addRtuDevice(QStringLiteral("unit%1").arg(unit), unit);
        tags << addTag(d, QStringLiteral("h10"), QStringLiteral("uint16"), 10, false, 10)
             << addTag(d, QStringLiteral("h60"), QStringLiteral("uint16"), 60, false, 10);
        devices << d;
    }
    startAll();

    const auto handOvers = [&] {
        QList<int> gaps;
        for (const QString &l : slaves.linesStartingWith(QStringLiteral("REQ "))) {
            const QStringList f = l.split(QLatin1Char(' '));
            if (f.size() >= 4 && f.at(1) != f.at(2) && f.at(2) != QLatin1String("0"))
                gaps << f.at(3).toInt();
        }
        return gaps;
    };
    {
        // A real event loop: the test's own waits sleep between passes, which would add their naps
        // to the gaps.
        QEventLoop loop;
        connect(&slaves.process, &QProcess::readyReadStandardOutput, &loop, [&] {
            if (handOvers().size() >= 150)
                loop.quit();
        });
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    QVERIFY(handOvers().size() >= 150);
    for (int i = 0; i < tags.size(); ++i) {
        QCOMPARE(cachedQuality(tags.at(i)), quint16(192));
        QCOMPARE(int(cache(tags.at(i)->itemId()).value.uiVal), (i / 2 + 1) * 100 + (i % 2 ? 60 : 10));
    }

    QCOMPARE(slaves.linesStartingWith(QStringLiteral("BAD")), QStringList());
    QList<int> all;
    int shortHandOvers = 0;
    for (const QString &l : slaves.linesStartingWith(QStringLiteral("REQ "))) {
        const int gap = l.section(QLatin1Char(' '), 3, 3).toInt();
        if (gap >= 0)
            all << gap;
    }
    const QList<int> gaps = handOvers();
    for (int gap : gaps)
        shortHandOvers += gap < silenceUs;
    qInfo("%d baud: %d of %d hand-overs shorter than %d us, shortest gap of %d frames %d us", baud,
          shortHandOvers, int(gaps.size()), silenceUs, int(all.size()), *std::min_element(all.begin(), all.end()));
    for (int gap : all)
        QVERIFY2(gap >= silenceUs, qPrintable(QStringLiteral("gap of %1 us").arg(gap)));
    sets::portsSettings.setPortSettings(line->portName(), SerialPortSettings());
}

enum class LeavingKnown { Reported, ByTheReply };
Q_DECLARE_METATYPE(LeavingKnown)

void TestModbusRtuE2e::readsCountFromWhenTheyLeaveTheLine_data()
{
    QTest::addColumn<LeavingKnown>("known");
    QTest::addColumn<int>("countedFromMs");
    // The line tells that the request left: its read counts from then.
    QTest::newRow("reported") << LeavingKnown::Reported << 200;
    // The report comes a pass of the event loop after the port handed the bytes to the system,
    // and the reply may be read first (in one pass the port's read notification comes before its
    // write notification): a machine that holds the program up for that moment is enough. The
    // reply shows that the request left; the read counts from then, the latest moment it can have.
    QTest::newRow("reply read first") << LeavingKnown::ByTheReply << 250;
}

// A request written while the line keeps its silence leaves later, and its read counts from then:
// counted from its writing, the next read would reach the slave that wait sooner than its rate.
// The device runs on the test's poll clock, and the test is the slave at the peer end and takes the
// event loop's passes one by one: the request is held for 200 ms of the poll clock, and the
// slave's reply comes 50 ms after it left, whatever the speed of the machine.
void TestModbusRtuE2e::readsCountFromWhenTheyLeaveTheLine()
{
    QFETCH(LeavingKnown, known);
    QFETCH(int, countedFromMs);
    const int rateMs = 500;
    const QByteArray request = QByteArray::fromHex("0103000a0001a408");
    const QByteArray reply = QByteArray::fromHex("010302006e39a8");
    UserDevice *device = addClockedDevice(clock, QStringLiteral("unit1"), line->portName(), 2000, 1);
    device->setProtocol(KindModbusRtu);
    Tag *tag = addTag(device, QStringLiteral("h10"), QStringLiteral("uint16"), 10, false, rateMs);
    startAll();
    DeviceInterface *interface = device->deviceInterface();
    auto *modbus = qobject_cast<ModbusInterface *>(interface);
    QVERIFY(modbus);
    interface->stopPollTimer();
    Connection *connection = interface->connection();

    // The first read, served as it comes.
    interface->pollStep();
    QCOMPARE(line->peerRead(request.size(), 10000), request);
    QVERIFY(line->peerWrite(reply));
    QVERIFY(spinUntil([&] { return !modbus->isGranted(); }, 10000));
    QCOMPARE(cachedQuality(tag), quint16(192));
    const qint64 due = device->nextReadDue();
    QVERIFY(due > clock.nowUs());

    // The next, due now, is written while the line keeps a silence, and held.
    QCOMPARE(SerialPortServer::servers().size(), 1);
    SerialPortServer *server = SerialPortServer::servers().first();
    // The port's report, heard after the line has told the device that holds it.
    QSignalSpy reported(server, &QIODevice::bytesWritten);
    clock.setUs(due);
    connection->keepSilent(100);
    interface->pollStep();
    QVERIFY(modbus->isGranted());
    QVERIFY(connection->holdsUnsentFrame());
    clock.advance(200);
    // The pass that hands it to the system; the next one reports it.
    QVERIFY(spinUntil([&] { return !connection->holdsUnsentFrame(); }, 10000));
    if (known == LeavingKnown::Reported)
        QVERIFY(spinUntil([&] { return !reported.isEmpty(); }, 10000));
    else
        QVERIFY(reported.isEmpty());
    clock.advance(50);
    // The slave answers, and the reply waits at the program's end before the loop runs again.
    QCOMPARE(line->peerReadWaiting(request.size(), 10000), request);
    QVERIFY(line->peerWrite(reply));
    pollfd port{int(server->handle()), POLLIN, 0};
    QCOMPARE(::poll(&port, 1, 10000), 1);
    QVERIFY(spinUntil([&] { return !modbus->isGranted(); }, 10000));
    QCOMPARE(cachedQuality(tag), quint16(192));
    QCOMPARE((device->nextReadDue() - due) / 1000, qint64(countedFromMs + rateMs));
}

// A slave whose every reply comes twice, 20 ms apart (an echo on the line). A range of 240
// registers is read in two requests of 120, the second written as soon as the first reply is in
// (what came before is dropped then); the line holds it for its silence, and the copy of the
// first reply comes meanwhile, with the byte count that the second request expects. At 1200 baud
// the wait (the request before it takes 73 ms on the wire, and a silence of 32 ms follows) leaves
// tens of milliseconds for a slave that a loaded machine holds up.
void TestModbusRtuE2e::aReplySentTwiceIsTakenOnce()
{
    sets::portsSettings.setPortSettings(line->portName(), SerialPortSettings(1200, 0, 1, 8));
    modeltest::LogLines log(0);
    LinePeer slave;
    QVERIFY(slave.start(QStringLiteral("/usr/bin/python3"),
                        {QStringLiteral(PEERS_DIR "/rtu_line_stamper.py"), line->peerPath(), QStringLiteral("1200"),
                         QStringLiteral("1"), QStringLiteral("--twice"), QStringLiteral("1"),
                         QStringLiteral("--twice-gap-ms"), QStringLiteral("20")}));
    UserDevice *device = addRtuDevice(QStringLiteral("unit1"), 1);
    QList<Tag *> tags;
    for (int address = 0; address < 240; ++address)
        tags << addTag(device, QStringLiteral("h%1").arg(address), QStringLiteral("uint16"), quint16(address));
    startAll();
    // The requests of each half, as the slave received them.
    const auto halves = [&](int start) {
        return int(slave.linesStartingWith(QStringLiteral("REQ ")).filter(QRegularExpression(QStringLiteral("^REQ 1 \\d+ -?\\d+ %1 ").arg(start))).size());
    };
    // Every first half that began a cycle was followed by its second: none was given up unsent for
    // a copy taken as its reply.
    QTRY_VERIFY_WITH_TIMEOUT(halves(0) >= 4, 30000);
    QVERIFY2(halves(120) >= halves(0) - 1, qPrintable(slave.lines.join(QLatin1String(", "))));
    for (int address = 0; address < tags.size(); ++address) {
        QCOMPARE(cachedQuality(tags.at(address)), quint16(192));
        QCOMPARE(int(cache(tags.at(address)->itemId()).value.uiVal), 100 + address);
    }
    QCOMPARE(device->state(), HardDevice::Good);
    QCOMPARE(slave.linesStartingWith(QStringLiteral("BAD")), QStringList());
    // The copies did meet waiting requests.
    QVERIFY(!log.take().filter(QStringLiteral("unit1 >> stale reply dropped: 01 03 f0 00 64")).isEmpty());
    sets::portsSettings.setPortSettings(line->portName(), SerialPortSettings());
}

// A third party writes a byte onto the line every millisecond for 2.5 s, never leaving it silent
// for the 32 ms that 1200 baud needs (a pseudo-terminal's relay leaves gaps of a few milliseconds
// now and then, which would let a request go at 9600 baud): the requests are held for the silence, and each ends
// at its deadline (the time-out, 300 ms, from its writing) as unanswered, withdrawn unsent. After
// the last attempt the device fails as a silent slave does (no answer: BadNoConnect), while the
// babble goes on; once the line is quiet it reads again. The bytes of each hold are told in one
// line, not one per read.
void TestModbusRtuE2e::aBabblingLineFailsTheRequestsAtTheirDeadlines()
{
    sets::portsSettings.setPortSettings(line->portName(), SerialPortSettings(1200, 0, 1, 8));
    modeltest::LogLines log(0);
    LinePeer slave;
    QVERIFY(slave.start(QStringLiteral("/usr/bin/python3"),
                        {QStringLiteral(PEERS_DIR "/rtu_line_stamper.py"), line->peerPath(), QStringLiteral("1200"),
                         QStringLiteral("1")}));
    UserDevice *device = addRtuDevice(QStringLiteral("unit1"), 1);
    Tag *tag = addTag(device, QStringLiteral("h10"), QStringLiteral("uint16"), 10, false, 100);
    startAll();
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(tag), quint16(192), 15000);
    QCOMPARE(device->state(), HardDevice::Good);
    QElapsedTimer babbling;
    QList<QPair<qint64, int>> states;
    // Gone with the list at the end of this function; the device lives until the cleanup.
    QObject recording;
    connect(device, &HardDevice::stateChanged, &recording,
            [&] { states << qMakePair(babbling.isValid() ? babbling.elapsed() : -1, int(device->state())); });
    log.take();
    LinePeer babbler;
    QVERIFY(babbler.start(QStringLiteral("/usr/bin/python3"),
                          {QStringLiteral(PEERS_DIR "/line_babbler.py"), line->peerPath(), QStringLiteral("--every-ms"),
                           QStringLiteral("1"), QStringLiteral("--for-s"), QStringLiteral("2.5")}));
    babbling.start();
    QTRY_VERIFY_WITH_TIMEOUT(!babbler.linesStartingWith(QStringLiteral("DONE")).isEmpty(), 15000);
    const qint64 babbleMs = babbling.elapsed();
    const QStringList during = log.take();
    // Failed while the babble went on: two attempts of 300 ms and their predicted waits (a frame
    // and a silence at 1200 baud), and the time the poll takes to ask, well within it.
    QList<int> stateSeen;
    qint64 failedAt = -1;
    for (const auto &s : states) {
        stateSeen << s.second;
        if (failedAt < 0 && s.second == int(HardDevice::BadNoConnect))
            failedAt = s.first;
    }
    QVERIFY2(failedAt >= 0 && failedAt < babbleMs,
             qPrintable(QStringLiteral("states %1 while babbling for %2 ms; %3")
                            .arg(QString::number(failedAt), QString::number(babbleMs),
                                 babbler.linesStartingWith(QStringLiteral("DONE")).join(QLatin1Char(' ')))));
    qInfo("failed %lld ms into %lld ms of babble; %d state changes", failedAt, babbleMs, int(states.size()));
    // The attempts that the line never let go are withdrawn at their deadlines, each with its line.
    const QStringList withdrawn = during.filter(QStringLiteral("unit1 << request not sent: the line was not silent before the request's time-out"));
    QVERIFY2(withdrawn.size() >= 2, qPrintable(during.join(QLatin1Char('\n'))));
    // At most one stale line per sending, however many reads the babble took.
    const int sendings = int(during.filter(QStringLiteral("unit1 << read holding registers")).size());
    const int stale = int(during.filter(QStringLiteral("stale reply dropped")).size());
    QVERIFY2(stale <= sendings, qPrintable(QStringLiteral("%1 stale lines for %2 sendings").arg(stale).arg(sendings)));
    // Quiet again: the device reads again.
    QTRY_COMPARE_WITH_TIMEOUT(int(device->state()), int(HardDevice::Good), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(tag), quint16(192), 15000);
    QCOMPARE(int(cache(tag->itemId()).value.uiVal), 110);
    sets::portsSettings.setPortSettings(line->portName(), SerialPortSettings());
}

QTEST_GUILESS_MAIN(TestModbusRtuE2e)
#include "tst_modbusrtu_e2e.moc"
