// The Modbus device interface against real, independent slaves on loopback (libmodbus and pymodbus
// over TCP and UDP), observed the way an OPC client sees it: through the toolkit's item cache.

#include "interfacetestsupport.h"
#include "modbustestsupport.h"
#include "testcase.h"
#include "testsupport.h"
#include "varianttestsupport.h"

#include "app/wiring.h"
#include "connections/connection.h"
#include "modbus/modbusinterface.h"

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

#include <thread>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

using namespace mbitest;

Q_DECLARE_METATYPE(mbitest::Slave::Kind)

namespace {

// Collects the device states while it lives.
class StateLog : public QObject
{
public:
    explicit StateLog(HardDevice *device)
    {
        connect(device, &HardDevice::stateChanged, this,
                [this](HardDevice::State s, HardDevice::ConnState c) { states << qMakePair(int(s), int(c)); });
    }
    bool everHad(int state) const
    {
        for (const auto &p : states)
            if (p.first == state)
                return true;
        return false;
    }
    QList<QPair<int, int>> states;
};

ModbusInterface *modbusOf(HardDevice *device)
{
    return qobject_cast<ModbusInterface *>(device->deviceInterface());
}

} // namespace

class TestModbusInterface : public TestCase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void pollsCoalescedRangesOfAllTables_data();
    void pollsCoalescedRangesOfAllTables();
    void coalescingOfTagsOfMixedSizesInMixedOrder();
    void tagsOfADeviceStayInOneRequestAtTheUpdateRate();
    void noReadBeforeOneUpdateRateAfterTheFirst();
    void idleDeviceSleepsUntilWorkComes();
    void readsNeverComeSoonerThanTheirRate_data();
    void readsNeverComeSoonerThanTheirRate();
    void eachRangeKeepsItsOwnRate_data();
    void eachRangeKeepsItsOwnRate();
    void aRepeatedRequestCountsFromTheRepetition();
    void decodesWidthsInWordOrder();
    void bitsAcrossByteBoundaries();
    void largeRangesAreReadInChunks();
    void writesGoOutAsFunction15And16_data();
    void writesGoOutAsFunction15And16();
    void writeBurstLeavesRoomForReads();
    void failedWriteIsPublishedBad();
    void queuedWritesFailWhenTheLinkIsLost();
    void writesQueuedWhileTheSlaveIsDeadAreDropped();
    void connectionTest_data();
    void connectionTest();
    void exceptionFailsOnlyItsRange_data();
    void exceptionFailsOnlyItsRange();
    void slowSlaveIsPolled();
    void silentSlaveIsNotConnected();
    void liveConnectionWithoutAnswerIsNotGood();
    void killedAndRestartedSlaveRecovers();
    void suspendedSlaveRecovers();
    void connectionThatNeverOpens();
    void listeningUdpDeviceAsksAgainAfterATimeout();
    void malformedReplyFailsOnlyItsRange_data();
    void malformedReplyFailsOnlyItsRange();
    void noValidReplyNeverMakesTheDeviceGood_data();
    void noValidReplyNeverMakesTheDeviceGood();
    void unexpectedCompletionEndsTheTransaction();
    void idleConnectionIsClosedAndReopenedForWork();
    void readRegistersSlotReportsItsResult();
    void stopEndsARunningTest();
    void rtuOverSerialLine_data();
    void rtuOverSerialLine();

private:
    // Queues a write to each tag while the device loses its slave: both fail to their clients,
    // each with a log line, and the queue is empty.
    void queueWritesAndSeeThemDropped(HardDevice *device, Tag *reg, Tag *coil)
    {
        const bool showLog = sets::mainSettings.log.showLog;
        auto restoreLog = qScopeGuard([showLog] { sets::mainSettings.log.showLog = showLog; });
        mbtest::LogLines lines;
        VARIANT v = makeVariant(VT_UI2);
        v.uiVal = 1234;
        device->writeTag(reg, v);
        VARIANT on = makeVariant(VT_BOOL);
        on.boolVal = 1;
        device->writeTag(coil, on);
        QCOMPARE(modbusOf(device)->queuedWriteCount(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(modbusOf(device)->queuedWriteCount(), 0, 10000);
        QCOMPARE(device->state(), HardDevice::BadNoConnect);
        QCOMPARE(cachedQuality(reg), quint16(0));
        QCOMPARE(cachedQuality(coil), quint16(0));
        const QStringList logged = lines.take();
        for (Tag *tag : {reg, coil})
            QCOMPARE(logged.count(QStringLiteral("dev << write of %1 dropped: not connected").arg(tag->path())), 1);
    }

    // Registers the items of the device list and starts the devices.
    void startAll()
    {
        QVERIFY(driver.createService(0));
        for (int i = 0; i < appDevices.count(); ++i)
            appDevices.deviceAt(i)->start();
    }

    // A clock at its start, for the devices of one test; it lives until cleanup() has stopped them.
    ManualClock &testClock()
    {
        m_clock = std::make_unique<ManualClock>();
        return *m_clock;
    }

    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<ManualClock> m_clock;
};

void TestModbusInterface::initTestCase()
{
    TestCase::initTestCase();
    // The layers linked as the program links them: devices run the Modbus interface, the OPC driver
    // publishes their tags.
    connectLayers();
    env = std::make_unique<TestEnvironment>();
}

void TestModbusInterface::cleanup()
{
    for (int i = 0; i < appDevices.count(); ++i)
        appDevices.deviceAt(i)->stopNow();
    driver.destroyService();
    appDevices.clear();
    m_clock.reset();
    TestCase::cleanup();
}

// ---------------------------------------------------------------------------------------------

void TestModbusInterface::pollsCoalescedRangesOfAllTables_data()
{
    QTest::addColumn<Slave::Kind>("kind");
    QTest::addColumn<int>("protocol");
    QTest::newRow("libmodbus tcp") << Slave::Libmodbus << int(KindModbusTcp);
    // The framing follows the connection: an RTU device on a TCP endpoint speaks MBAP.
    QTest::newRow("libmodbus tcp, protocol Modbus RTU") << Slave::Libmodbus << int(KindModbusRtu);
    QTest::newRow("pymodbus tcp") << Slave::PymodbusTcp << int(KindModbusTcp);
    QTest::newRow("pymodbus udp") << Slave::PymodbusUdp << int(KindModbusTcp);
}

void TestModbusInterface::pollsCoalescedRangesOfAllTables()
{
    QFETCH(Slave::Kind, kind);
    QFETCH(int, protocol);
    Slave slave(kind);
    QVERIFY(slave.start());
    // A time-out that no reply meets on a loaded machine: a repeat would change the requests seen.
    UserDevice *device = addDevice(QStringLiteral("dev"), slave.endpoint(), 10000, 2);
    device->setProtocol(protocol);
    // Holding registers: 10, 11 and 12-13 touch (one range); 20 stands alone.
    Tag *h10 = addTag(device, QStringLiteral("h10"), QStringLiteral("uint16"), 10);
    Tag *h11 = addTag(device, QStringLiteral("h11"), QStringLiteral("uint16"), 11);
    Tag *h12 = addTag(device, QStringLiteral("h12"), QStringLiteral("uint32"), 12);
    Tag *h20 = addTag(device, QStringLiteral("h20"), QStringLiteral("int16"), 20);
    // Read-only tags live in the input tables.
    Tag *i5 = addTag(device, QStringLiteral("i5"), QStringLiteral("uint16"), 5, true);
    Tag *c3 = addTag(device, QStringLiteral("c3"), QStringLiteral("bit"), 3);
    Tag *c4 = addTag(device, QStringLiteral("c4"), QStringLiteral("bit"), 4);
    Tag *d7 = addTag(device, QStringLiteral("d7"), QStringLiteral("bit"), 7, true);
    Tag *d9 = addTag(device, QStringLiteral("d9"), QStringLiteral("bit"), 9, true);
    Tag *d8 = addTag(device, QStringLiteral("d8"), QStringLiteral("bit"), 8, true);
    const QList<Tag *> all{h10, h11, h12, h20, i5, c3, c4, d7, d9, d8};
    for (Tag *t : all)
        t->setUpdateRate(300);
    startAll();

    for (Tag *t : all)
        QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(t), quint16(192), 10000);
    QCOMPARE(device->state(), HardDevice::Good);

    // One request per merged range, in the order holding, input, coils, discrete inputs.
    QVERIFY(slave.waitForRequests(5));
    const QList<Request> expected{{1, 3, 10, 4}, {1, 3, 20, 1}, {1, 4, 5, 1}, {1, 1, 3, 2}, {1, 2, 7, 3}};
    QCOMPARE(toStrings(slave.requests.mid(0, 5)), toStrings(expected));

    QCOMPARE(int(cache(h10->itemId()).value.uiVal), 10);
    QCOMPARE(int(cache(h11->itemId()).value.uiVal), 11);
    // The lowest address holds the least significant word.
    QCOMPARE(quint32(cache(h12->itemId()).value.ulVal), quint32(12 + (13u << 16)));
    QCOMPARE(int(cache(h20->itemId()).value.iVal), 20);
    QCOMPARE(int(cache(i5->itemId()).value.uiVal), 0x8005);
    QCOMPARE(cache(h12->itemId()).value.vt, VARTYPE(VT_UI4));
    QCOMPARE(int(cache(c3->itemId()).value.boolVal), 1);
    QCOMPARE(int(cache(c4->itemId()).value.boolVal), 0);
    QCOMPARE(int(cache(d7->itemId()).value.boolVal), 1);
    QCOMPARE(int(cache(d8->itemId()).value.boolVal), 0);
    QCOMPARE(int(cache(d9->itemId()).value.boolVal), 1);

    // The tags are read again every cycle: the same requests come again with fresh stamps. (A
    // range whose request left late in a slow cycle may fall into the next one, so their order is
    // not compared past the first cycle.)
    const quint64 first = cache(h10->itemId()).stampValue();
    const QStringList ranges = toStrings(expected);
    auto readThrice = [&] {
        const QStringList seen = toStrings(slave.requests);
        return std::all_of(ranges.begin(), ranges.end(), [&](const QString &r) { return seen.count(r) >= 3; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(readThrice(), 20000);
    for (const QString &r : toStrings(slave.requests))
        QVERIFY2(ranges.contains(r), qPrintable(r));
    QTRY_VERIFY_WITH_TIMEOUT(cache(h10->itemId()).stampValue() > first, 5000);
    QCOMPARE(device->state(), HardDevice::Good);
}

void TestModbusInterface::coalescingOfTagsOfMixedSizesInMixedOrder()
{
    Slave slave;
    QVERIFY(slave.start());
    UserDevice *device = addDevice(QStringLiteral("dev"), slave.endpoint());
    // Registers 0-11 and 40 in both register tables, in the device's order: views of one
    // register at 0, a wider tag reaching back over them, and tags that close the gaps later.
    struct TagShape
    {
        const char *name;
        const char *type;
        quint16 address;
    };
    const TagShape registerTags[] = {{"u16", "uint16", 0}, {"s16", "int16", 0},  {"u32", "uint32", 1},
                                 {"f64", "float64", 5}, {"far", "uint16", 40}, {"s32", "int32", 3},
                                 {"b16", "bool16", 9},  {"u16b", "uint16", 10}};
    QHash<QString, Tag *> tags;
    for (bool readonly : {false, true}) {
        for (const TagShape &shape : registerTags) {
            const QString name = QLatin1String(readonly ? "i_" : "h_") + QLatin1String(shape.name);
            tags.insert(name, addTag(device, name, QLatin1String(shape.type), shape.address, readonly, 60000));
        }
    }
    // Coils 0-9 and 20 out of order, coil 0 twice; discrete inputs 0-9 in order, input 0 twice.
    QList<Tag *> bits;
    int n = 0;
    for (int address : {3, 0, 0, 1, 2, 9, 20, 4, 5, 6, 7, 8})
        bits << addTag(device, QStringLiteral("c%1").arg(n++), QStringLiteral("bit"), quint16(address), false, 60000);
    for (int address : {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9})
        bits << addTag(device, QStringLiteral("d%1").arg(n++), QStringLiteral("bit"), quint16(address), true, 60000);
    startAll();
    for (Tag *t : tags)
        QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(t), quint16(192), 10000);
    for (Tag *t : bits)
        QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(t), quint16(192), 10000);

    // One request per range that the insert of the ranges leaves.
    QVERIFY(slave.waitForRequests(7));
    QCOMPARE(toStrings(slave.requests),
             toStrings({{1, 3, 0, 11}, {1, 3, 40, 1}, {1, 4, 0, 11}, {1, 4, 40, 1}, {1, 1, 0, 10}, {1, 1, 20, 1},
                        {1, 2, 0, 10}}));
    // Every tag found its value in the merged range.
    QCOMPARE(int(cache(tags.value(QStringLiteral("h_s16"))->itemId()).value.iVal), 0);
    QCOMPARE(quint32(cache(tags.value(QStringLiteral("h_u32"))->itemId()).value.ulVal), quint32(1 + (2u << 16)));
    QCOMPARE(qint32(cache(tags.value(QStringLiteral("h_s32"))->itemId()).value.lVal), qint32(3 + (4 << 16)));
    QCOMPARE(int(cache(tags.value(QStringLiteral("h_b16"))->itemId()).value.boolVal), 1);
    QCOMPARE(int(cache(tags.value(QStringLiteral("h_u16b"))->itemId()).value.uiVal), 10);
    QCOMPARE(int(cache(tags.value(QStringLiteral("h_far"))->itemId()).value.uiVal), 40);
    QCOMPARE(int(cache(tags.value(QStringLiteral("i_u16"))->itemId()).value.uiVal), 0x8000);
    QCOMPARE(int(cache(tags.value(QStringLiteral("i_u16b"))->itemId()).value.uiVal), 0x800A);
    QCOMPARE(int(cache(bits.at(0)->itemId()).value.boolVal), 1);  // coil 3
    QCOMPARE(int(cache(bits.at(6)->itemId()).value.boolVal), 0);  // coil 20
    QCOMPARE(int(cache(bits.at(14)->itemId()).value.boolVal), 1); // discrete input 1
    QCOMPARE(device->state(), HardDevice::Good);
}

void TestModbusInterface::tagsOfADeviceStayInOneRequestAtTheUpdateRate()
{
    ManualClock &clock = testClock();
    Slave slave;
    QVERIFY(slave.start());
    // A time-out that no reply meets on a loaded machine: a repeat would change the requests seen.
    UserDevice *device = addClockedDevice(clock, QStringLiteral("dev"), slave.endpoint(), 10000, 2);
    const int rateMs = 300;
    QList<Tag *> tags;
    for (int i = 0; i < 12; ++i)
        tags << addTag(device, QStringLiteral("t%1").arg(i), QStringLiteral("uint16"), quint16(i), false, rateMs);
    startAll();
    // The first read comes at once; then the test takes the poll steps on the clock.
    QVERIFY(slave.waitForRequests(1));
    QTRY_VERIFY_WITH_TIMEOUT(device->nextReadDue() > clock.nowUs(), 10000);
    device->deviceInterface()->stopPollTimer();

    // Replies take their time (here 40 ms of a 50 ms poll tick) and the tags are decoded one after
    // the other: neither may split the device's read nor stretch the interval beyond the update
    // rate.
    const int tickMs = ModbusInterface::PollIntervalMs;
    const int latencyMs = 40;
    const int cycles = 10;
    QList<qint64> sentAt;
    for (int tick = 0; sentAt.size() < cycles && tick < cycles * rateMs / tickMs * 2; ++tick) {
        const qint64 at = clock.now();
        if (device->isReadDue(clock.nowUs())) {
            QVERIFY(pollDueDevice(device, clock, slave, latencyMs));
            sentAt << at;
            clock.advance(tickMs - latencyMs);
        } else {
            clock.advance(tickMs);
        }
    }
    QCOMPARE(sentAt.size(), cycles);
    const QList<Request> requests = slave.requests.mid(1);
    QCOMPARE(requests.size(), cycles);
    for (const Request &r : requests)
        QCOMPARE(toString(r), toString(Request{1, 3, 0, 12}));
    QStringList intervals;
    for (int i = 1; i < cycles; ++i)
        intervals << QString::number(sentAt.at(i) - sentAt.at(i - 1));
    QCOMPARE(intervals, QStringList(QVector<QString>(cycles - 1, QString::number(rateMs)).toList()));
}

void TestModbusInterface::noReadBeforeOneUpdateRateAfterTheFirst()
{
    // Devices started together, each on its own phase of the period, one slave answering them
    // all by their unit ids.
    ManualClock &clock = testClock();
    Slave slave;
    QVERIFY(slave.start());
    const int devices = 5;
    const int rateMs = 1000;
    QList<UserDevice *> units;
    for (int unit = 1; unit <= devices; ++unit) {
        UserDevice *device = addClockedDevice(clock, QStringLiteral("dev%1").arg(unit), slave.endpoint(), 10000, 2);
        device->setNetworkAddress(unit);
        addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 9, false, rateMs);
        units << device;
    }
    startAll();
    // The first reads come at once, all at the clock's start; then the test takes the poll steps.
    QHash<int, QList<qint64>> seenAt;
    QVERIFY(slave.waitForRequests(devices));
    for (UserDevice *device : units) {
        QTRY_VERIFY_WITH_TIMEOUT(device->nextReadDue() > clock.nowUs(), 10000);
        device->deviceInterface()->stopPollTimer();
    }
    for (const Request &r : qAsConst(slave.requests))
        seenAt[r.unit] << clock.now();

    auto allSeenThrice = [&] {
        for (int unit = 1; unit <= devices; ++unit)
            if (seenAt.value(unit).size() < 3)
                return false;
        return true;
    };
    const int tickMs = ModbusInterface::PollIntervalMs;
    for (int tick = 0; !allSeenThrice() && tick < 3 * rateMs / tickMs * 2; ++tick) {
        for (int unit = 1; unit <= devices; ++unit) {
            UserDevice *device = units.at(unit - 1);
            if (device->isReadDue(clock.nowUs())) {
                seenAt[unit] << clock.now();
                QVERIFY(pollDueDevice(device, clock, slave, 0));
                QCOMPARE(slave.requests.last().unit, unit);
            }
        }
        clock.advance(tickMs);
    }
    QVERIFY(allSeenThrice());
    // After the first reads none before one update rate has passed.
    QSet<qint64> phases;
    for (int unit = 1; unit <= devices; ++unit) {
        const QList<qint64> &times = seenAt.value(unit);
        for (int i = 1; i < 3; ++i)
            QVERIFY2(times.at(i) - times.at(i - 1) >= rateMs,
                     qPrintable(QStringLiteral("unit %1: reads at %2 ms").arg(unit).arg(
                         QStringList({QString::number(times.at(0)), QString::number(times.at(1)),
                                      QString::number(times.at(2))}).join(QStringLiteral(", ")))));
        phases << times.at(1) % rateMs;
    }
    qInfo() << "phases of the second reads:" << phases;
}

// Between its reads an idle device takes no poll steps, yet everything that brings work wakes it
// within a poll tick or two: a client's write, and a tag that a client makes active on a toolkit
// thread.
void TestModbusInterface::idleDeviceSleepsUntilWorkComes()
{
    Slave slave;
    QVERIFY(slave.start());
    UserDevice *device = addDevice(QStringLiteral("dev"), slave.endpoint());
    Tag *reg = addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 9, false, 60000);
    Tag *later = addTag(device, QStringLiteral("later"), QStringLiteral("uint16"), 30, false, 60000);
    later->setActive(false);
    startAll();
    QVERIFY(slave.waitForRequests(1));
    QCOMPARE(toStrings(slave.takeRequests()), toStrings({{1, 3, 9, 1}}));
    DeviceInterface *interface = device->deviceInterface();
    QVERIFY(interface);
    QTRY_VERIFY_WITH_TIMEOUT(interface->isSleeping(), 5000);
    QVERIFY(interface->isPollTimerActive());

    QElapsedTimer clock;
    clock.start();
    QCOMPARE(reg->write(i4(77)), 0);
    QTRY_COMPARE_WITH_TIMEOUT(slave.memory, QStringList{QStringLiteral("16 9 77")}, 5000);
    QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));
    // The read-back after the write, then asleep again.
    QVERIFY(slave.waitForRequests(2));
    QCOMPARE(toStrings(slave.takeRequests()), toStrings({{1, 16, 9, 1}, {1, 3, 9, 1}}));
    QTRY_VERIFY_WITH_TIMEOUT(interface->isSleeping(), 5000);

    clock.restart();
    std::thread client([later] { later->setActive(true); });
    client.join();
    QVERIFY(slave.waitForRequests(1, 5000));
    QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(toStrings(slave.takeRequests()), toStrings({{1, 3, 30, 1}}));
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(later), quint16(192), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(interface->isSleeping(), 5000);
    // Nothing more is due for a minute: nothing more is asked (in several poll steps of 50 ms).
    QTest::qWait(200);
    QCOMPARE(slave.requests.size(), 0);
}

void TestModbusInterface::readsNeverComeSoonerThanTheirRate_data()
{
    QTest::addColumn<QStringList>("slaveOptions");
    QTest::addColumn<int>("writes");
    // Every fourth request is lost: the repetition of a lost first range delays the cycle's second
    // range, and the next cycle, where the second range's request is the one lost, does not.
    QTest::newRow("repeated after a lost reply") << QStringList{QStringLiteral("--drop"), QStringLiteral("4")} << 0;
    // Eight writes queued after a cycle's first range: five go out before the second range.
    QTest::newRow("behind a burst of writes") << QStringList{QStringLiteral("--delay"), QStringLiteral("20")} << 8;
}

// A read of a range never leaves sooner than the update rate after the previous read of that
// range left, whatever delayed it: a repetition after a lost reply (part of the same read) or
// writes that went first. Two ranges per cycle, so the second one is what gets delayed. The times
// are the slave's receipts; the margin only covers its own scheduling, and is far below what a
// schedule counted from the gathering loses (a repetition or a burst of writes, 250 ms or more).
void TestModbusInterface::readsNeverComeSoonerThanTheirRate()
{
    QFETCH(QStringList, slaveOptions);
    QFETCH(int, writes);
    constexpr int rateMs = 600;
    constexpr int marginMs = 40;
    Slave slave;
    QVERIFY(slave.start(QStringList{QStringLiteral("--stamp")} + slaveOptions));
    UserDevice *device = addDevice(QStringLiteral("dev"), slave.endpoint(), 250, 2);
    addTag(device, QStringLiteral("holding"), QStringLiteral("uint16"), 0, false, rateMs);
    addTag(device, QStringLiteral("input"), QStringLiteral("uint16"), 100, true, rateMs);
    QList<Tag *> targets;
    for (int i = 0; i < writes; ++i) {
        Tag *target = addTag(device, QStringLiteral("w%1").arg(i), QStringLiteral("uint16"), quint16(200 + i), false, rateMs);
        // Not subscribed: written, never read back.
        target->setActive(false);
        targets << target;
    }
    startAll();
    if (writes > 0) {
        // Right behind the second cycle's first range.
        auto holdingReads = [&] {
            int n = 0;
            for (const Request &r : slave.requests)
                n += r.function == 3 && r.address == 0 ? 1 : 0;
            return n;
        };
        QTRY_VERIFY_WITH_TIMEOUT(holdingReads() >= 2, 10000);
        for (int i = 0; i < writes; ++i)
            QCOMPARE(targets.at(i)->write(i4(i + 1)), 0);
    }
    auto inputReads = [&] {
        int n = 0;
        for (const Request &r : slave.requests)
            n += r.function == 4 && r.answered ? 1 : 0;
        return n;
    };
    QTRY_VERIFY_WITH_TIMEOUT(inputReads() >= 6, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(slave.memory.size(), writes, 10000);

    // Per range, the time between two reads; a request that follows an unanswered one of its
    // range repeats it.
    struct Seen
    {
        qint64 lastUs = -1;
        bool lastAnswered = true;
    };
    QMap<QPair<int, int>, Seen> ranges;
    int measured = 0;
    for (const Request &r : slave.requests) {
        if (r.function != 3 && r.function != 4)
            continue;
        QVERIFY(r.receivedUs >= 0);
        Seen &seen = ranges[qMakePair(r.function, r.address)];
        if (seen.lastUs >= 0 && seen.lastAnswered) {
            const qint64 intervalMs = (r.receivedUs - seen.lastUs) / 1000;
            QVERIFY2(intervalMs >= rateMs - marginMs,
                     qPrintable(QStringLiteral("function %1 address %2 read again after %3 ms")
                                    .arg(r.function).arg(r.address).arg(intervalMs)));
            ++measured;
        }
        if (seen.lastUs < 0 || seen.lastAnswered)
            seen.lastUs = r.receivedUs;
        seen.lastAnswered = r.answered;
    }
    QVERIFY(measured >= 8);
}

void TestModbusInterface::eachRangeKeepsItsOwnRate_data()
{
    QTest::addColumn<int>("ranges");
    QTest::addColumn<int>("rateMs");
    QTest::addColumn<int>("intervalMs");
    // Four ranges at one per poll step of 50 ms fit in 300 ms: each is read every 300 ms, none
    // held back to the last of its cycle (which gave the first one 450 ms).
    QTest::newRow("they fit the rate") << 4 << 300 << 300;
    // Eight ranges take 400 ms: each is read in its turn, every 400 ms.
    QTest::newRow("they do not fit") << 8 << 200 << 400;
}

// Ranges that are not merged, each read in a transaction of its own at the poll steps the test
// takes on the poll clock: no read of a range comes sooner than the rate after the one before,
// and once the first reads (which join the device's phase) are behind, every interval between two
// reads of a range is as asked.
void TestModbusInterface::eachRangeKeepsItsOwnRate()
{
    QFETCH(int, ranges);
    QFETCH(int, rateMs);
    QFETCH(int, intervalMs);
    ManualClock &clock = testClock();
    Slave slave;
    QVERIFY(slave.start());
    // A time-out that no reply meets on a loaded machine: a repeat would change the requests seen.
    UserDevice *device = addClockedDevice(clock, QStringLiteral("dev"), slave.endpoint(), 10000, 2);
    for (int k = 0; k < ranges; ++k)
        addTag(device, QStringLiteral("t%1").arg(k), QStringLiteral("uint16"), quint16(10 * k), false, rateMs);
    startAll();
    DeviceInterface *interface = device->deviceInterface();
    ModbusInterface *modbus = modbusOf(device);
    QVERIFY(modbus);
    // The test takes every poll step; the connection is opened by the first.
    interface->stopPollTimer();
    interface->pollStep();
    QTRY_COMPARE_WITH_TIMEOUT(int(interface->connection()->state()), int(Connection::Connected), 10000);
    interface->stopPollTimer();
    QVERIFY(slave.requests.isEmpty());

    const int tickMs = ModbusInterface::PollIntervalMs;
    QMap<int, QList<qint64>> readAt; // by address, the clock at each request
    for (int tick = 0; tick < 200; ++tick) {
        const int before = slave.requests.size();
        interface->pollStep();
        if (modbus->isGranted()) {
            // One request, answered before the next step.
            QVERIFY(slave.waitForRequests(before + 1));
            QVERIFY(QTest::qWaitFor([modbus] { return !modbus->isGranted(); }, 10000));
            QCOMPARE(slave.requests.size(), before + 1);
            readAt[slave.requests.last().address] << clock.now();
        }
        bool enough = readAt.size() == ranges;
        for (const QList<qint64> &times : qAsConst(readAt))
            enough = enough && times.size() >= 7;
        if (enough)
            break;
        clock.advance(tickMs);
    }
    QCOMPARE(readAt.size(), ranges);
    for (auto it = readAt.cbegin(); it != readAt.cend(); ++it) {
        const QList<qint64> &times = it.value();
        QVERIFY2(times.size() >= 7, qPrintable(QStringLiteral("address %1 read %2 times").arg(it.key()).arg(times.size())));
        QStringList intervals;
        for (int i = 1; i < times.size(); ++i) {
            const qint64 interval = times.at(i) - times.at(i - 1);
            QVERIFY2(interval >= rateMs, qPrintable(QStringLiteral("address %1 read again after %2 ms").arg(it.key()).arg(interval)));
            intervals << QString::number(interval);
        }
        const QString n = QString::number(intervalMs);
        const QString steady = QStringList{n, n, n}.join(QLatin1Char(' '));
        QCOMPARE(intervals.mid(intervals.size() - 3).join(QLatin1Char(' ')), steady);
    }
}

// The slave misses a request (or its reply is lost) and the engine asks again: the slave may have
// received both, so the next read keeps the update rate to the repetition, not to the first.
void TestModbusInterface::aRepeatedRequestCountsFromTheRepetition()
{
    ManualClock &clock = testClock();
    Slave slave;
    // The second request is left unanswered.
    QVERIFY(slave.start({QStringLiteral("--drop"), QStringLiteral("2")}));
    // Long enough that the test has moved the clock before the engine asks again.
    UserDevice *device = addClockedDevice(clock, QStringLiteral("dev"), slave.endpoint(), 1000, 2);
    Tag *tag = addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 9, false, 500);
    startAll();
    QVERIFY(slave.waitForRequests(1));
    QTRY_VERIFY_WITH_TIMEOUT(device->nextReadDue() > clock.nowUs(), 10000);
    device->deviceInterface()->stopPollTimer();

    const qint64 due = device->nextReadDue();
    clock.advance(due / 1000 - clock.now());
    device->deviceInterface()->pollStep();
    QVERIFY(slave.waitForRequests(2));
    clock.advance(100);
    // The engine's time-out ends the first attempt; the repetition is answered.
    QVERIFY(slave.waitForRequests(3));
    QTRY_VERIFY_WITH_TIMEOUT(!modbusOf(device)->isGranted(), 10000);
    QCOMPARE(cachedQuality(tag), quint16(192));
    QCOMPARE(device->nextReadDue(), due + (100 + 500) * 1000);
}

void TestModbusInterface::decodesWidthsInWordOrder()
{
    // Words in address order, least significant first.
    const double f64 = -1234.5678;
    quint64 f64bits;
    std::memcpy(&f64bits, &f64, sizeof f64);
    const float f32 = 3.25f;
    quint32 f32bits;
    std::memcpy(&f32bits, &f32, sizeof f32);
    auto words = [](quint64 v, int n) {
        QStringList out;
        for (int i = 0; i < n; ++i)
            out << QString::number((v >> (16 * i)) & 0xFFFF);
        return out.join(QLatin1Char(','));
    };
    const QString holding = QStringLiteral("100=%1,%2,%3,%4,%5,%6,%7,%8")
                                .arg(QStringLiteral("65535"))                               // 100 uint16
                                .arg(QStringLiteral("65534"))                               // 101 int16 -2
                                .arg(words(0x89ABCDEFu, 2))                                 // 102 uint32
                                .arg(words(quint32(-100000), 2))                            // 104 int32
                                .arg(words(0x0123456789ABCDEFull, 4))                       // 106 uint64
                                .arg(words(quint64(-5000000000LL), 4))                      // 110 int64
                                .arg(words(f32bits, 2))                                     // 114 float32
                                .arg(words(f64bits, 4));                                    // 116 float64
    Slave slave;
    QVERIFY(slave.start({QStringLiteral("--holding"), holding, QStringLiteral("--holding"), QStringLiteral("120=0,1,0x0100")}));
    UserDevice *device = addDevice(QStringLiteral("dev"), slave.endpoint());
    Tag *u16 = addTag(device, QStringLiteral("u16"), QStringLiteral("uint16"), 100);
    Tag *s16 = addTag(device, QStringLiteral("s16"), QStringLiteral("int16"), 101);
    Tag *u32 = addTag(device, QStringLiteral("u32"), QStringLiteral("uint32"), 102);
    Tag *s32 = addTag(device, QStringLiteral("s32"), QStringLiteral("int32"), 104);
    Tag *u64 = addTag(device, QStringLiteral("u64"), QStringLiteral("uint64"), 106);
    Tag *s64 = addTag(device, QStringLiteral("s64"), QStringLiteral("int64"), 110);
    Tag *r4 = addTag(device, QStringLiteral("r4"), QStringLiteral("float32"), 114);
    Tag *r8 = addTag(device, QStringLiteral("r8"), QStringLiteral("float64"), 116);
    Tag *b0 = addTag(device, QStringLiteral("b0"), QStringLiteral("bool16"), 120);
    Tag *b1 = addTag(device, QStringLiteral("b1"), QStringLiteral("bool16"), 121);
    // Only the low-order byte of the first register counts.
    Tag *b2 = addTag(device, QStringLiteral("b2"), QStringLiteral("bool16"), 122);
    startAll();
    for (Tag *t : {u16, s16, u32, s32, u64, s64, r4, r8, b0, b1, b2})
        QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(t), quint16(192), 10000);
    QCOMPARE(toString(slave.requests.first()), toString({1, 3, 100, 23}));
    QCOMPARE(int(cache(u16->itemId()).value.uiVal), 65535);
    QCOMPARE(int(cache(s16->itemId()).value.iVal), -2);
    QCOMPARE(quint32(cache(u32->itemId()).value.ulVal), 0x89ABCDEFu);
    QCOMPARE(qint32(cache(s32->itemId()).value.lVal), -100000);
    QCOMPARE(quint64(cache(u64->itemId()).value.ullVal), 0x0123456789ABCDEFull);
    QCOMPARE(qint64(cache(s64->itemId()).value.llVal), -5000000000LL);
    QCOMPARE(cache(r4->itemId()).value.fltVal, f32);
    QCOMPARE(cache(r8->itemId()).value.dblVal, f64);
    QCOMPARE(cache(r8->itemId()).value.vt, VARTYPE(VT_R8));
    QCOMPARE(int(cache(b0->itemId()).value.boolVal), 0);
    QCOMPARE(int(cache(b1->itemId()).value.boolVal), 1);
    QCOMPARE(int(cache(b2->itemId()).value.boolVal), 0);
}

void TestModbusInterface::bitsAcrossByteBoundaries()
{
    // Coils 5.. and discrete inputs 1.. with patterns that differ on each side of every byte edge.
    const QString coils = QStringLiteral("1011001110001101101");
    const QString discretes = QStringLiteral("0110100111010010011");
    Slave slave(Slave::Libmodbus);
    QVERIFY(slave.start({QStringLiteral("--coils"), QStringLiteral("5=") + coils, QStringLiteral("--discretes"),
                         QStringLiteral("1=") + discretes}));
    UserDevice *device = addDevice(QStringLiteral("dev"), slave.endpoint());
    QList<QPair<Tag *, int>> expected;
    for (int i = 0; i < coils.size(); ++i)
        expected << qMakePair(addTag(device, QStringLiteral("c%1").arg(5 + i), QStringLiteral("bit"), quint16(5 + i)),
                              coils.at(i) == QLatin1Char('1') ? 1 : 0);
    for (int i = 0; i < discretes.size(); ++i)
        expected << qMakePair(addTag(device, QStringLiteral("d%1").arg(1 + i), QStringLiteral("bit"), quint16(1 + i), true),
                              discretes.at(i) == QLatin1Char('1') ? 1 : 0);
    startAll();
    for (const auto &e : expected)
        QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(e.first), quint16(192), 10000);
    for (const auto &e : expected)
        QVERIFY2(int(cache(e.first->itemId()).value.boolVal) == e.second, qPrintable(e.first->name()));
    QCOMPARE(toStrings(slave.requests.mid(0, 2)),
             toStrings({{1, 1, 5, int(coils.size())}, {1, 2, 1, int(discretes.size())}}));
}

void TestModbusInterface::largeRangesAreReadInChunks()
{
    Slave slave;
    QVERIFY(slave.start());
    UserDevice *device = addDevice(QStringLiteral("dev"), slave.endpoint());
    // 3000 coils and 200 holding registers, each merged into one range.
    QList<Tag *> coilTags, registerTags;
    for (int i = 0; i < 3000; ++i)
        coilTags << addTag(device, QStringLiteral("c%1").arg(i), QStringLiteral("bit"), quint16(i), false, 60000);
    for (int i = 0; i < 200; ++i)
        registerTags << addTag(device, QStringLiteral("h%1").arg(i), QStringLiteral("uint16"), quint16(i), false, 60000);
    startAll();
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(coilTags.last()), quint16(192), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(registerTags.last()), quint16(192), 10000);
    QCOMPARE(toStrings(slave.requests.mid(0, 4)),
             toStrings({{1, 3, 0, 120}, {1, 3, 120, 80}, {1, 1, 0, 1920}, {1, 1, 1920, 1080}}));
    for (int i : {0, 1, 1919, 1920, 1921, 2999})
        QCOMPARE(int(cache(coilTags.at(i)->itemId()).value.boolVal), i % 3 == 0 ? 1 : 0);
    for (int i : {0, 119, 120, 199})
        QCOMPARE(int(cache(registerTags.at(i)->itemId()).value.uiVal), i);
}

void TestModbusInterface::writesGoOutAsFunction15And16_data()
{
    QTest::addColumn<Slave::Kind>("kind");
    QTest::newRow("libmodbus tcp") << Slave::Libmodbus;
    QTest::newRow("pymodbus udp") << Slave::PymodbusUdp;
}

void TestModbusInterface::writesGoOutAsFunction15And16()
{
    QFETCH(Slave::Kind, kind);
    Slave slave(kind);
    QVERIFY(slave.start());
    UserDevice *device = addDevice(QStringLiteral("dev"), slave.endpoint());
    Tag *u32 = addTag(device, QStringLiteral("u32"), QStringLiteral("uint32"), 30, false, 60000);
    Tag *r4 = addTag(device, QStringLiteral("r4"), QStringLiteral("float32"), 40, false, 60000);
    Tag *coil = addTag(device, QStringLiteral("coil"), QStringLiteral("bit"), 12, false, 60000);
    startAll();
    for (Tag *t : {u32, r4, coil})
        QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(t), quint16(192), 10000);
    QCOMPARE(int(cache(coil->itemId()).value.boolVal), 1); // 12 % 3 == 0
    slave.takeRequests();

    // Through the OPC side: the tag converts the client's value and queues it on the GUI thread.
    VARIANT v = makeVariant(VT_I4);
    v.lVal = 0x12345678;
    QCOMPARE(u32->write(v), 0);
    VARIANT f = makeVariant(VT_R8);
    f.dblVal = -2.5;
    QCOMPARE(r4->write(f), 0);
    VARIANT off = makeVariant(VT_BOOL);
    off.boolVal = 0;
    QCOMPARE(coil->write(off), 0);

    QTRY_COMPARE_WITH_TIMEOUT(slave.memory.size(), 3, 10000);
    float minus25 = -2.5f;
    quint32 bits;
    std::memcpy(&bits, &minus25, sizeof bits);
    // What the slave holds now, lowest address least significant word.
    QCOMPARE(slave.memory, QStringList({QStringLiteral("16 30 %1,%2").arg(0x5678).arg(0x1234),
                                         QStringLiteral("16 40 %1,%2").arg(bits & 0xFFFF).arg(bits >> 16),
                                         QStringLiteral("15 12 0")}));
    QVERIFY(slave.waitForRequests(3));
    QCOMPARE(toStrings(slave.requests.mid(0, 3)), toStrings({{1, 16, 30, 2}, {1, 16, 40, 2}, {1, 15, 12, 1}}));

    // Read back at once, whatever the update rate, so the cache shows what the slave holds.
    QTRY_COMPARE_WITH_TIMEOUT(quint32(cache(u32->itemId()).value.ulVal), 0x12345678u, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(cache(r4->itemId()).value.fltVal, -2.5f, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(int(cache(coil->itemId()).value.boolVal), 0, 10000);
    QCOMPARE(cachedQuality(u32), quint16(192));
    QCOMPARE(device->state(), HardDevice::Good);
}

void TestModbusInterface::writeBurstLeavesRoomForReads()
{
    Slave slave;
    QVERIFY(slave.start());
    UserDevice *device = addDevice(QStringLiteral("dev"), slave.endpoint());
    Tag *reg = addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 50, false, 60000);
    Tag *other = addTag(device, QStringLiteral("other"), QStringLiteral("uint16"), 60, false, 60000);
    // Not subscribed: its writes ask for no read-back that would mix into the order below.
    other->setActive(false);
    startAll();
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(192), 10000);
    QVERIFY(slave.waitForRequests(1));
    slave.takeRequests();

    // Seven writes and a due read in the same turn of the event loop.
    reg->setRereadRequest(true);
    for (int i = 0; i < 7; ++i) {
        VARIANT v = makeVariant(VT_UI2);
        v.uiVal = quint16(i);
        device->writeTag(other, v);
    }
    QVERIFY(slave.waitForRequests(8));
    QList<int> functions;
    for (const Request &r : slave.requests.mid(0, 8))
        functions << r.function;
    QCOMPARE(functions, QList<int>({16, 16, 16, 16, 16, 3, 16, 16}));
    QTRY_COMPARE_WITH_TIMEOUT(slave.memory.size(), 7, 5000);
    QCOMPARE(slave.memory.last(), QStringLiteral("16 60 6"));

    // A burst that runs out with nothing to read gives the medium back and goes on writing.
    QTRY_VERIFY_WITH_TIMEOUT(!modbusOf(device)->isGranted(), 5000);
    slave.takeRequests();
    slave.memory.clear();
    for (int i = 10; i < 17; ++i) {
        VARIANT v = makeVariant(VT_UI2);
        v.uiVal = quint16(i);
        device->writeTag(other, v);
    }
    QTRY_COMPARE_WITH_TIMEOUT(slave.memory.size(), 7, 10000);
    QCOMPARE(slave.memory.last(), QStringLiteral("16 60 16"));
    QCOMPARE(modbusOf(device)->queuedWriteCount(), 0);
    QCOMPARE(device->state(), HardDevice::Good);
}

void TestModbusInterface::failedWriteIsPublishedBad()
{
    // Only writes of function 16 are refused, with "illegal data address".
    Slave slave;
    QVERIFY(slave.start({QStringLiteral("--exception"), QStringLiteral("2"), QStringLiteral("--exception-function"),
                         QStringLiteral("16")}));
    UserDevice *device = addDevice(QStringLiteral("dev"), slave.endpoint());
    Tag *reg = addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 5, false, 60000);
    Tag *coil = addTag(device, QStringLiteral("coil"), QStringLiteral("bit"), 5, false, 60000);
    startAll();
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(192), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(coil), quint16(192), 10000);
    // Stop the read-back, so the bad quality stays to be seen.
    reg->setActive(false);

    VARIANT v = makeVariant(VT_UI2);
    v.uiVal = 77;
    device->writeTag(reg, v);
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(0), 10000);
    // The slave answered: the device is still there and the value stays.
    QCOMPARE(int(cache(reg->itemId()).value.uiVal), 5);
    QCOMPARE(device->state(), HardDevice::Good);
    QCOMPARE(cachedQuality(coil), quint16(192));

    // A write that is never answered is published bad too.
    slave.suspend();
    coil->setActive(false);
    VARIANT on = makeVariant(VT_BOOL);
    on.boolVal = 0;
    device->writeTag(coil, on);
    QTRY_COMPARE_WITH_TIMEOUT(device->state(), HardDevice::BadNoConnect, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(coil), quint16(0), 10000);
    slave.resume();
}

void TestModbusInterface::queuedWritesFailWhenTheLinkIsLost()
{
    // A peer that answers reads until it falls silent, and records every request it gets.
    mbtest::ScriptedTcpPeer peer;
    QVERIFY(peer.listen());
    bool silent = false;
    peer.script = [&silent](const QByteArray &request, QTcpSocket *socket, int) {
        const quint16 tid = quint16((quint8(request[0]) << 8) | quint8(request[1]));
        if (silent)
            return;
        if (quint8(request[7]) == 3)
            socket->write(mbtest::tcpFrame(tid, 1, QByteArray::fromHex("03020009")));
        else if (quint8(request[7]) == 1)
            socket->write(mbtest::tcpFrame(tid, 1, QByteArray::fromHex("010101")));
    };
    UserDevice *device = addDevice(QStringLiteral("dev"), QStringLiteral("tcp://127.0.0.1:%1").arg(peer.port()), 200, 1);
    Tag *reg = addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 9);
    Tag *coil = addTag(device, QStringLiteral("coil"), QStringLiteral("bit"), 9);
    startAll();
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(192), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(coil), quint16(192), 10000);
    ModbusInterface *modbus = modbusOf(device);

    // A read that will not be answered is in flight; two writes queue behind it.
    silent = true;
    const int before = peer.requests.size();
    QTRY_VERIFY_WITH_TIMEOUT(peer.requests.size() > before && modbus->protocol()->isPending(), 10000);
    queueWritesAndSeeThemDropped(device, reg, coil);
    if (QTest::currentTestFailed())
        return;

    silent = false;
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(192), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(coil), quint16(192), 5000);
    for (const QByteArray &request : qAsConst(peer.requests))
        QVERIFY2(quint8(request[7]) != 15 && quint8(request[7]) != 16, request.toHex().constData());
}

void TestModbusInterface::writesQueuedWhileTheSlaveIsDeadAreDropped()
{
    Slave slave;
    QVERIFY(slave.start());
    const quint16 port = slave.port;
    UserDevice *device = addDevice(QStringLiteral("dev"), slave.endpoint(), 200, 1);
    Tag *reg = addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 9);
    Tag *coil = addTag(device, QStringLiteral("coil"), QStringLiteral("bit"), 9);
    startAll();
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(192), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(coil), quint16(192), 10000);

    slave.stop();
    QTRY_COMPARE_WITH_TIMEOUT(device->state(), HardDevice::BadNoConnect, 10000);
    // The next reconnect attempt finds no slave.
    queueWritesAndSeeThemDropped(device, reg, coil);
    if (QTest::currentTestFailed())
        return;

    // The slave back: the tags are read again, and the commands stay dropped.
    QVERIFY(slave.start({}, port));
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(192), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(coil), quint16(192), 5000);
    QCOMPARE(int(cache(reg->itemId()).value.uiVal), 9);
    QCOMPARE(slave.memory, QStringList());
    for (const Request &r : qAsConst(slave.requests))
        QVERIFY2(r.function != 15 && r.function != 16, qPrintable(toString(r)));
}

void TestModbusInterface::connectionTest_data()
{
    QTest::addColumn<Slave::Kind>("kind");
    QTest::addColumn<QStringList>("slaveArgs");
    QTest::addColumn<bool>("byId");
    QTest::addColumn<bool>("withTag");
    QTest::addColumn<bool>("passed");
    QTest::addColumn<int>("function");

    QTest::newRow("function 17, libmodbus") << Slave::Libmodbus << QStringList() << true << true << true << 17;
    QTest::newRow("function 17, pymodbus") << Slave::PymodbusTcp << QStringList() << true << true << true << 17;
    QTest::newRow("first tag") << Slave::Libmodbus << QStringList() << false << true << true << 3;
    QTest::newRow("silent slave") << Slave::Libmodbus << QStringList({QStringLiteral("--silent")}) << true << true
                                  << false << 17;
    // The slave is there and says so, even when it does not speak function 17.
    QTest::newRow("exception to function 17")
        << Slave::Libmodbus << QStringList({QStringLiteral("--exception"), QStringLiteral("1")}) << true << true
        << true << 17;
    QTest::newRow("no tag to read") << Slave::Libmodbus << QStringList() << false << false << false << 0;
}

void TestModbusInterface::connectionTest()
{
    QFETCH(Slave::Kind, kind);
    QFETCH(QStringList, slaveArgs);
    QFETCH(bool, byId);
    QFETCH(bool, withTag);
    QFETCH(bool, passed);
    QFETCH(int, function);
    Slave slave(kind);
    QVERIFY(slave.start(slaveArgs));
    UserDevice *device = addDevice(QStringLiteral("dev"), slave.endpoint(), 1000);
    device->setTestById(byId);
    if (withTag)
        addTag(device, QStringLiteral("h7"), QStringLiteral("uint16"), 7);
    QVERIFY(driver.createService(0));
    QSignalSpy done(device, &HardDevice::testCompleate);
    device->startTest(200);
    QVERIFY(done.wait(10000));
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first().first().toBool(), passed);
    QVERIFY(!device->isTesting());
    if (function) {
        QVERIFY(slave.waitForRequests(1));
        QCOMPARE(slave.requests.first().function, function);
        if (function == 3)
            QCOMPARE(toString(slave.requests.first()), toString({1, 3, 7, 1}));
    } else {
        QCOMPARE(slave.requests.size(), 0);
    }
    // The medium went back: nothing holds the interface.
    ModbusInterface *modbus = modbusOf(device);
    QVERIFY(modbus);
    QTRY_VERIFY_WITH_TIMEOUT(!modbus->isGranted(), 5000);
    if (passed)
        QCOMPARE(device->state(), HardDevice::Good);
    else if (slaveArgs.contains(QStringLiteral("--silent")))
        QCOMPARE(device->state(), HardDevice::BadNoConnect);
    device->stopNow();
    QVERIFY(!device->isRunning());
}

void TestModbusInterface::exceptionFailsOnlyItsRange_data()
{
    QTest::addColumn<QStringList>("slaveArgs");
    // The ranges that the slave answers with an exception.
    QTest::addColumn<QStringList>("failing");

    const QString registers = toString({1, 3, 5, 1});
    const QString far = toString({1, 3, 5000, 1});
    const QString coils = toString({1, 1, 5, 1});
    // The slave's tables end at 1000: the range at 5000 is answered with "illegal data address".
    QTest::newRow("address beyond the slave's tables")
        << QStringList({QStringLiteral("--size"), QStringLiteral("1000")}) << QStringList{far};
    QTest::newRow("exception to every request")
        << QStringList({QStringLiteral("--exception"), QStringLiteral("4")}) << QStringList{registers, far, coils};
}

// An exception answers the request: the slave is there. Only the tags of the range it answers get
// bad quality, and the device stays Good, polled cycle after cycle.
void TestModbusInterface::exceptionFailsOnlyItsRange()
{
    QFETCH(QStringList, slaveArgs);
    QFETCH(QStringList, failing);
    Slave slave;
    QVERIFY(slave.start(slaveArgs));
    const int attempts = 2;
    UserDevice *device = addDevice(QStringLiteral("dev"), slave.endpoint(), 200, attempts);
    StateLog log(device);
    // Each tag with the one request that reads it.
    const QList<QPair<Tag *, Request>> tags{
        {addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 5), {1, 3, 5, 1}},
        {addTag(device, QStringLiteral("far"), QStringLiteral("uint16"), 5000), {1, 3, 5000, 1}},
        {addTag(device, QStringLiteral("coil"), QStringLiteral("bit"), 5), {1, 1, 5, 1}}};
    const auto quality = [&](const Request &r) { return quint16(failing.contains(toString(r)) ? 0 : 192); };
    startAll();
    for (const auto &tag : tags)
        QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(tag.first), quality(tag.second), 10000);

    // Several cycles: the device keeps answering, the qualities stay.
    QVERIFY(slave.waitForRequests(12));
    QCOMPARE(device->state(), HardDevice::Good);
    for (const auto &tag : tags)
        QCOMPARE(cachedQuality(tag.first), quality(tag.second));
    QVERIFY(!log.everHad(HardDevice::BadNoConnect));

    // The first cycle asks each range once; an exception is repeated like any failure, a range at
    // a time.
    QMap<QString, int> expected;
    for (const auto &tag : tags)
        expected.insert(toString(tag.second), failing.contains(toString(tag.second)) ? attempts : 1);
    const QStringList seen = toStrings(slave.requests);
    QMap<QString, int> firstCycle;
    for (int i = 0; i < seen.size() && firstCycle.size() < expected.size();) {
        int end = i;
        while (end < seen.size() && seen.at(end) == seen.at(i))
            ++end;
        QVERIFY2(!firstCycle.contains(seen.at(i)), qPrintable(seen.join(QStringLiteral(", "))));
        firstCycle.insert(seen.at(i), end - i);
        i = end;
    }
    QCOMPARE(firstCycle, expected);
}

void TestModbusInterface::slowSlaveIsPolled()
{
    Slave slave;
    QVERIFY(slave.start({QStringLiteral("--delay"), QStringLiteral("120")}));
    UserDevice *device = addDevice(QStringLiteral("dev"), slave.endpoint(), 300, 1);
    StateLog log(device);
    Tag *reg = addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 9);
    startAll();
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(192), 10000);
    const quint64 first = cache(reg->itemId()).stampValue();
    QTRY_VERIFY_WITH_TIMEOUT(cache(reg->itemId()).stampValue() > first, 5000);
    QCOMPARE(int(cache(reg->itemId()).value.uiVal), 9);
    QVERIFY(!log.everHad(HardDevice::BadNoConnect));
}

void TestModbusInterface::silentSlaveIsNotConnected()
{
    Slave slave;
    QVERIFY(slave.start({QStringLiteral("--silent")}));
    UserDevice *device = addDevice(QStringLiteral("dev"), slave.endpoint(), 150, 3);
    Tag *reg = addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 9);
    Tag *bit = addTag(device, QStringLiteral("bit"), QStringLiteral("bit"), 9);
    startAll();
    QTRY_COMPARE_WITH_TIMEOUT(device->state(), HardDevice::BadNoConnect, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(8), 5000);
    QCOMPARE(cachedQuality(bit), quint16(8));
    // Three identical requests, then the cycle is dropped (the bit range was never asked for).
    QVERIFY(slave.waitForRequests(3));
    QCOMPARE(toStrings(slave.requests.mid(0, 3)), toStrings({{1, 3, 9, 1}, {1, 3, 9, 1}, {1, 3, 9, 1}}));
}

void TestModbusInterface::liveConnectionWithoutAnswerIsNotGood()
{
    // A gateway that accepts the connection while the slave behind it is dead.
    mbtest::ScriptedTcpPeer gateway;
    QVERIFY(gateway.listen());
    UserDevice *device = addDevice(QStringLiteral("dev"), QStringLiteral("tcp://127.0.0.1:%1").arg(gateway.port()), 150);
    StateLog log(device);
    Tag *reg = addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 9);
    startAll();
    QTRY_COMPARE_WITH_TIMEOUT(device->state(), HardDevice::BadNoConnect, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(8), 5000);
    // After the unanswered request the connection is opened anew and the cycle starts over.
    QTRY_VERIFY_WITH_TIMEOUT(gateway.sockets.size() >= 2 && gateway.requests.size() >= 2, 10000);
    QCOMPARE(gateway.requests.at(1).mid(7), gateway.requests.at(0).mid(7));
    // Connected, but never answering: never Good.
    bool connected = false;
    for (const auto &p : log.states)
        connected = connected || p.second == HardDevice::Connected;
    QVERIFY(connected);
    QVERIFY(!log.everHad(HardDevice::Good));
}

void TestModbusInterface::killedAndRestartedSlaveRecovers()
{
    Slave slave;
    QVERIFY(slave.start());
    const quint16 port = slave.port;
    UserDevice *device = addDevice(QStringLiteral("dev"), slave.endpoint(), 200);
    Tag *reg = addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 9);
    Tag *bit = addTag(device, QStringLiteral("bit"), QStringLiteral("bit"), 9, true);
    startAll();
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(192), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(bit), quint16(192), 10000);
    QCOMPARE(device->state(), HardDevice::Good);

    slave.stop();
    QTRY_COMPARE_WITH_TIMEOUT(device->state(), HardDevice::BadNoConnect, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(8), 5000);
    QCOMPARE(cachedQuality(bit), quint16(8));
    // While nothing listens, the connection is tried at the slow pace.
    QTRY_COMPARE_WITH_TIMEOUT(modbusOf(device)->pollInterval(), int(ModbusInterface::OpenRetryIntervalMs), 5000);

    QVERIFY(slave.start({}, port));
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(192), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(bit), quint16(192), 5000);
    QCOMPARE(device->state(), HardDevice::Good);
    QCOMPARE(int(cache(reg->itemId()).value.uiVal), 9);
    QTRY_COMPARE_WITH_TIMEOUT(modbusOf(device)->pollInterval(), int(ModbusInterface::PollIntervalMs), 5000);
}

void TestModbusInterface::suspendedSlaveRecovers()
{
    Slave slave;
    QVERIFY(slave.start());
    UserDevice *device = addDevice(QStringLiteral("dev"), slave.endpoint(), 150, 2);
    device->setUseNotConnectTag(true);
    Tag *reg = addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 9);
    startAll();
    const QString notConnectId = device->notConnectTag()->itemId();
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(192), 10000);
    QCOMPARE(int(cache(notConnectId).value.boolVal), 0);

    slave.suspend();
    QTRY_COMPARE_WITH_TIMEOUT(device->state(), HardDevice::BadNoConnect, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(8), 5000);
    QCOMPARE(int(cache(notConnectId).value.boolVal), 1);

    slave.resume();
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(192), 15000);
    QCOMPARE(device->state(), HardDevice::Good);
    QCOMPARE(int(cache(notConnectId).value.boolVal), 0);
}

void TestModbusInterface::connectionThatNeverOpens()
{
    // A port nobody listens on (taken and freed again).
    quint16 port;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    UserDevice *device = addDevice(QStringLiteral("dev"), QStringLiteral("tcp://127.0.0.1:%1").arg(port), 150);
    StateLog log(device);
    Tag *reg = addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 9);
    QVERIFY(driver.createService(0));
    // A value clients saw before.
    VARIANT v = makeVariant(VT_UI2);
    v.uiVal = 3;
    reg->setValue(v, 192);
    driver.update({reg});
    QCOMPARE(cachedQuality(reg), quint16(192));
    device->start();
    QTRY_COMPARE_WITH_TIMEOUT(device->state(), HardDevice::BadNoConnect, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(8), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(modbusOf(device)->pollInterval(), int(ModbusInterface::OpenRetryIntervalMs), 5000);
    QVERIFY(!log.everHad(HardDevice::Good));

    // The attempts go on; the quality change was published once, and its stamp stays the time
    // the link was lost.
    const quint64 lost = cache(reg->itemId()).stampValue();
    loCacheStats before;
    QCOMPARE(loGetCacheStats(driver.service, &before), 0);
    const int changes = log.states.size();
    QTRY_VERIFY_WITH_TIMEOUT(log.states.size() >= changes + 6, 10000);
    loCacheStats after;
    QCOMPARE(loGetCacheStats(driver.service, &after), 0);
    QCOMPARE(after.records, before.records);
    QCOMPARE(cache(reg->itemId()).stampValue(), lost);
    QCOMPARE(cachedQuality(reg), quint16(8));
}

void TestModbusInterface::listeningUdpDeviceAsksAgainAfterATimeout()
{
    // The device's local port, taken and freed again.
    quint16 local = 0;
    {
        QUdpSocket probe;
        QVERIFY(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
        local = probe.localPort();
    }
    // A slave that calls in until it is first asked, then only answers; it misses the two
    // requests after its first answer, one whole cycle of the device.
    Slave slave(Slave::PymodbusUdp);
    QVERIFY(slave.start({QStringLiteral("--hello"), QString::number(local), QStringLiteral("--miss"), QStringLiteral("2")}));
    UserDevice *device = addDevice(QStringLiteral("dev"), QStringLiteral("udp://any:%1").arg(local), 150, 2);
    device->setClientPort(slave.port);
    StateLog log(device);
    Tag *reg = addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 9);
    startAll();
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(192), 10000);
    QVERIFY(slave.waitForRequests(1));
    QTRY_VERIFY_WITH_TIMEOUT(log.everHad(HardDevice::BadNoConnect), 10000);

    // The reopen after the time-out keeps the slave's address, so the device asks again although
    // the slave never speaks first any more.
    const int answeredBefore = slave.requests.size();
    QVERIFY(slave.waitForRequests(answeredBefore + 2));
    QTRY_COMPARE_WITH_TIMEOUT(device->state(), HardDevice::Good, 5000);
    QCOMPARE(cachedQuality(reg), quint16(192));
    QCOMPARE(int(cache(reg->itemId()).value.uiVal), 9);
}

void TestModbusInterface::malformedReplyFailsOnlyItsRange_data()
{
    QTest::addColumn<QByteArray>("pdu");
    // Replies to a read of one holding register at 9 (the other range, at 20, is answered).
    QTest::newRow("byte count too small") << QByteArray::fromHex("030100");
    QTest::newRow("one register too many") << QByteArray::fromHex("030400090009");
    QTest::newRow("exception 2") << QByteArray::fromHex("8302");
}

void TestModbusInterface::malformedReplyFailsOnlyItsRange()
{
    QFETCH(QByteArray, pdu);
    mbtest::ScriptedTcpPeer peer;
    QVERIFY(peer.listen());
    peer.script = [pdu](const QByteArray &request, QTcpSocket *socket, int) {
        const quint16 tid = quint16((quint8(request[0]) << 8) | quint8(request[1]));
        const int address = (quint8(request[8]) << 8) | quint8(request[9]);
        if (address == 9)
            socket->write(mbtest::tcpFrame(tid, 1, pdu));
        else
            socket->write(mbtest::tcpFrame(tid, 1, QByteArray::fromHex("0302002A")));
    };
    UserDevice *device = addDevice(QStringLiteral("dev"), QStringLiteral("tcp://127.0.0.1:%1").arg(peer.port()), 200);
    StateLog log(device);
    Tag *bad = addTag(device, QStringLiteral("bad"), QStringLiteral("uint16"), 9);
    Tag *good = addTag(device, QStringLiteral("good"), QStringLiteral("uint16"), 20);
    startAll();
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(good), quint16(192), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(bad), quint16(0), 10000);
    QCOMPARE(int(cache(good->itemId()).value.uiVal), 42);
    QTRY_VERIFY_WITH_TIMEOUT(peer.requests.size() >= 6, 10000);
    QCOMPARE(device->state(), HardDevice::Good);
    QCOMPARE(cachedQuality(good), quint16(192));
    QVERIFY(!log.everHad(HardDevice::BadNoConnect));
}

void TestModbusInterface::noValidReplyNeverMakesTheDeviceGood_data()
{
    QTest::addColumn<QString>("reply");
    QTest::newRow("bytes of no frame") << "noframe";
    QTest::newRow("a stream of random bytes") << "stream";
    QTest::newRow("a length that lies") << "lyinglength";
    QTest::newRow("a byte count that lies") << "bytecount";
}

void TestModbusInterface::noValidReplyNeverMakesTheDeviceGood()
{
    QFETCH(QString, reply);
    mbtest::ScriptedTcpPeer peer;
    QVERIFY(peer.listen());
    QRandomGenerator random(42);
    peer.script = [reply, &random](const QByteArray &request, QTcpSocket *socket, int) {
        const quint16 tid = quint16((quint8(request[0]) << 8) | quint8(request[1]));
        if (reply == QLatin1String("noframe")) {
            socket->write(QByteArray::fromHex("0102030405060708090a"));
        } else if (reply == QLatin1String("stream")) {
            QByteArray bytes(64 * 1024, '\0');
            for (char &c : bytes)
                c = char(random.bounded(256));
            socket->write(bytes);
        } else if (reply == QLatin1String("lyinglength")) {
            // The header promises 100 bytes; six come.
            QByteArray frame = mbtest::tcpFrame(tid, 1, QByteArray::fromHex("0302002A"));
            frame[5] = char(100);
            socket->write(frame);
        } else {
            socket->write(mbtest::tcpFrame(tid, 1, QByteArray::fromHex("0301002A")));
        }
    };
    UserDevice *device = addDevice(QStringLiteral("dev"), QStringLiteral("tcp://127.0.0.1:%1").arg(peer.port()), 200, 2);
    StateLog log(device);
    Tag *reg = addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 9);
    startAll();
    // Several cycles of replies that are none.
    QTRY_VERIFY_WITH_TIMEOUT(peer.requests.size() >= 6, 15000);
    QVERIFY(!log.everHad(HardDevice::Good));
    QVERIFY(device->state() != HardDevice::Good);
    QVERIFY(cachedQuality(reg) != 192);
}

void TestModbusInterface::unexpectedCompletionEndsTheTransaction()
{
    // A peer that takes requests and never answers, so a request stays in flight.
    mbtest::ScriptedTcpPeer peer;
    QVERIFY(peer.listen());
    UserDevice *device = addDevice(QStringLiteral("dev"), QStringLiteral("tcp://127.0.0.1:%1").arg(peer.port()), 5000);
    Tag *reg = addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 9);
    startAll();
    ModbusInterface *modbus = modbusOf(device);
    QVERIFY(modbus);
    QTRY_VERIFY_WITH_TIMEOUT(modbus->isGranted(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(peer.requests.size(), 1, 5000);
    // A completion for an address the cycle does not wait for: dropped, and the medium goes back.
    modbus->protocol()->clearRequest();
    QByteArray data(2, '\0');
    modbus->onRegistersRead(100, 1, data, Modbus::Ok);
    QVERIFY(!modbus->isGranted());
    QCOMPARE(modbus->ranges().holding.size(), 1);
    // The next step asks again for the range and polls on.
    QTRY_COMPARE_WITH_TIMEOUT(peer.requests.size(), 2, 5000);
    QVERIFY(reg->quality() != 192);
}

void TestModbusInterface::idleConnectionIsClosedAndReopenedForWork()
{
    ManualClock &clock = testClock();
    Slave slave;
    QVERIFY(slave.start());
    UserDevice *device = addClockedDevice(clock, QStringLiteral("dev"), slave.endpoint());
    // Read once, then not due again for a minute.
    Tag *reg = addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 9, false, 60000);
    startAll();
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(192), 10000);
    ModbusInterface *modbus = modbusOf(device);
    QCOMPARE(modbus->connection()->state(), Connection::Connected);
    // Ten seconds without work, on the poll clock, close the connection; the values stay.
    clock.advance(ModbusInterface::IdleCloseMs - 100);
    modbus->pollStep();
    QCOMPARE(modbus->connection()->state(), Connection::Connected);
    clock.advance(100);
    modbus->pollStep();
    QTRY_COMPARE_WITH_TIMEOUT(modbus->connection()->state(), Connection::NotConnected, 10000);
    QCOMPARE(cachedQuality(reg), quint16(192));
    QVERIFY(device->state() != HardDevice::BadNoConnect);
    // Work opens it again.
    slave.takeRequests();
    VARIANT v = makeVariant(VT_UI2);
    v.uiVal = 1234;
    device->writeTag(reg, v);
    QTRY_COMPARE_WITH_TIMEOUT(slave.memory.size(), 1, 10000);
    QCOMPARE(slave.memory.first(), QStringLiteral("16 9 1234"));
    QTRY_COMPARE_WITH_TIMEOUT(int(cache(reg->itemId()).value.uiVal), 1234, 10000);
    QCOMPARE(device->state(), HardDevice::Good);
}

void TestModbusInterface::readRegistersSlotReportsItsResult()
{
    Slave slave;
    QVERIFY(slave.start());
    UserDevice *device = addDevice(QStringLiteral("dev"), slave.endpoint());
    Tag *reg = addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 9, false, 60000);
    startAll();
    QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(192), 10000);
    ModbusInterface *modbus = modbusOf(device);
    QTRY_VERIFY_WITH_TIMEOUT(!modbus->isGranted(), 5000);
    QSignalSpy done(modbus, &ModbusInterface::readRegistersCompleate);
    slave.takeRequests();
    QMetaObject::invokeMethod(modbus, "readRegisters", Q_ARG(bool, false), Q_ARG(ushort, 30), Q_ARG(ushort, 2));
    QVERIFY(done.count() == 1 || done.wait(5000));
    QCOMPARE(done.first().at(0).value<ushort>(), ushort(30));
    QCOMPARE(done.first().at(1).value<ushort>(), ushort(2));
    const QByteArray data = done.first().at(2).toByteArray();
    QCOMPARE(data.size(), 4);
    quint16 words[2];
    std::memcpy(words, data.constData(), 4);
    QCOMPARE(int(words[0]), 0x8000 + 30);
    QCOMPARE(int(words[1]), 0x8000 + 31);
    QCOMPARE(done.first().at(3).toBool(), true);
    QCOMPARE(toString(slave.requests.first()), toString({1, 4, 30, 2}));
    QVERIFY(!modbus->isGranted());
    // The cycle is not disturbed by it.
    QCOMPARE(cachedQuality(reg), quint16(192));
}

void TestModbusInterface::stopEndsARunningTest()
{
    Slave slave;
    QVERIFY(slave.start({QStringLiteral("--silent")}));
    UserDevice *device = addDevice(QStringLiteral("dev"), slave.endpoint());
    addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 9);
    QSignalSpy done(device, &HardDevice::testCompleate);
    device->startTest(5000);
    QVERIFY(slave.waitForRequests(1));
    QVERIFY(device->isTesting());
    device->stopNow();
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first().first().toBool(), false);
    QVERIFY(!device->isTesting());
    QCOMPARE(device->state(), HardDevice::None);
}

void TestModbusInterface::rtuOverSerialLine_data()
{
    QTest::addColumn<int>("unit");
    QTest::addColumn<bool>("answers");
    QTest::newRow("slave answers") << 7 << true;
    // The port opens, but no slave has this address.
    QTest::newRow("dead slave behind a live port") << 9 << false;
}

void TestModbusInterface::rtuOverSerialLine()
{
    QFETCH(int, unit);
    QFETCH(bool, answers);
    // A pseudo-terminal pair: the device's "COM7" at one end, the libmodbus RTU slave at the other.
    const QString dir = env->path(QStringLiteral("serial"));
    const QString deviceEnd = dir + QStringLiteral("/COM7");
    const QString slaveEnd = env->path(QStringLiteral("slave-end"));
    QFile::remove(deviceEnd);
    QFile::remove(slaveEnd);
    QProcess socat;
    socat.start(QStringLiteral("socat"), {QStringLiteral("pty,raw,echo=0,link=") + deviceEnd,
                                          QStringLiteral("pty,raw,echo=0,link=") + slaveEnd});
    QVERIFY(socat.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(deviceEnd) && QFile::exists(slaveEnd), 5000);
    QProcess peer;
    peer.start(QStringLiteral(PEER_MODBUS_SLAVE), {QStringLiteral("--rtu"), slaveEnd, QStringLiteral("--unit"),
                                                   QStringLiteral("7"), QStringLiteral("--log")});
    QVERIFY(peer.waitForStarted(5000));
    QByteArray peerOut;
    QTRY_VERIFY2_WITH_TIMEOUT((peerOut += peer.readAllStandardOutput()).contains("READY"),
                              peer.readAllStandardError().constData(), 5000);

    UserDevice *device = addDevice(QStringLiteral("dev"), QStringLiteral("COM7"), 300, 1);
    device->setProtocol(KindModbusRtu);
    device->setNetworkAddress(unit);
    StateLog log(device);
    Tag *reg = addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 21);
    Tag *r8 = addTag(device, QStringLiteral("r8"), QStringLiteral("bit"), 4, true);
    startAll();
    QVERIFY(modbusOf(device)->protocol());
    QCOMPARE(modbusOf(device)->protocol()->protocolKind(), KindModbusRtu);
    if (answers) {
        QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(192), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(r8), quint16(192), 10000);
        QCOMPARE(int(cache(reg->itemId()).value.uiVal), 21);
        QCOMPARE(int(cache(r8->itemId()).value.boolVal), 0);
        QCOMPARE(device->state(), HardDevice::Good);
        QTRY_VERIFY_WITH_TIMEOUT((peerOut += peer.readAllStandardOutput()).contains("REQ 7 3 21 1"), 5000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(device->state(), HardDevice::BadNoConnect, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(reg), quint16(8), 5000);
        QVERIFY(!log.everHad(HardDevice::Good));
    }
    device->stopNow();
    peer.kill();
    peer.waitForFinished(5000);
    socat.kill();
    socat.waitForFinished(5000);
}

OSTRIVO_TEST_GUILESS_MAIN(TestModbusInterface)
#include "tst_modbusinterface.moc"
