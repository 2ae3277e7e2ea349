// Modbus over the shared local UDP port end to end: field devices that call in (pymodbus slaves on
// their own UDP sockets) reach devices listening on one local port, each told apart by the port it
// sends from; the devices learn where their slave is from its first datagram and poll it there.

#include "interfacetestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include "app/wiring.h"
#include "connections/serverudpipconnection.h"

#include <QUdpSocket>
#include <QtTest>

#include <memory>
#include <vector>

using namespace mbitest;

namespace {

// n distinct local UDP ports that are free at the moment of the call.
QList<quint16> freeUdpPorts(int n)
{
    std::vector<std::unique_ptr<QUdpSocket>> probes;
    QList<quint16> ports;
    for (int i = 0; i < n; ++i) {
        probes.push_back(std::make_unique<QUdpSocket>());
        if (!probes.back()->bind(QHostAddress(QHostAddress::LocalHost), 0))
            return {};
        ports << probes.back()->localPort();
    }
    return ports;
}

// The requests a slave answered, as "function address" texts without repeats, in first-seen order.
QStringList requestKinds(const QList<Request> &requests)
{
    QStringList out;
    for (const Request &r : requests) {
        const QString kind = QStringLiteral("fc%1 $%2").arg(r.function).arg(r.address);
        if (!out.contains(kind))
            out << kind;
    }
    return out;
}

} // namespace

class TestModbusUdpE2e : public TestCase
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        TestCase::initTestCase();
        // The layers linked as the program links them: devices run the Modbus interface, the OPC
        // driver publishes their tags.
        connectLayers();
        env = std::make_unique<TestEnvironment>();
    }
    void cleanup();

    void callingSlavesShareOneListeningPort();

private:
    std::unique_ptr<TestEnvironment> env;
};

void TestModbusUdpE2e::cleanup()
{
    removeAllDevices();
    flushDeferredDeletes();
    QVERIFY(UdpServer::servers().isEmpty());
    TestCase::cleanup();
}

void TestModbusUdpE2e::callingSlavesShareOneListeningPort()
{
    const QList<quint16> ports = freeUdpPorts(3);
    QCOMPARE(ports.size(), 3);
    const quint16 local = ports[0];
    const QString listening = QStringLiteral("udp://any:%1").arg(local);

    // Two devices on one local port; each knows only the port its slave sends from.
    UserDevice *a = addDevice(QStringLiteral("a"), listening, 300, 2);
    a->setClientPort(ports[1]);
    Tag *a32 = addTag(a, QStringLiteral("u32"), QStringLiteral("uint32"), 12);
    Tag *aCoil = addTag(a, QStringLiteral("coil"), QStringLiteral("bit"), 3);
    UserDevice *b = addDevice(QStringLiteral("b"), listening, 300, 2);
    b->setClientPort(ports[2]);
    Tag *b16 = addTag(b, QStringLiteral("h20"), QStringLiteral("uint16"), 20);
    Tag *bInput = addTag(b, QStringLiteral("i7"), QStringLiteral("uint16"), 7, true);
    QVERIFY(driver.createService(0));
    a->start();
    b->start();

    // Both wait on the one bound port for their slave to speak first.
    QTRY_COMPARE_WITH_TIMEOUT(a->connectionState(), HardDevice::WaitRemoteConnection, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(b->connectionState(), HardDevice::WaitRemoteConnection, 10000);
    QCOMPARE(UdpServer::servers().size(), 1);
    QCOMPARE(int(UdpServer::servers().first()->port()), int(local));
    QCOMPARE(cachedQuality(a32), Tag::waitingQuality);

    // The slaves call in from their own sockets with a datagram that is no Modbus frame.
    const QStringList call{QStringLiteral("--call"), QString::number(local)};
    Slave slaveA(Slave::PymodbusUdp), slaveB(Slave::PymodbusUdp);
    QVERIFY(slaveA.start(call, ports[1]));
    QVERIFY(slaveB.start(call, ports[2]));

    for (Tag *t : {a32, aCoil, b16, bInput})
        QTRY_COMPARE_WITH_TIMEOUT(cachedQuality(t), quint16(192), 15000);
    QCOMPARE(quint32(cache(a32->itemId()).value.ulVal), quint32(12 + (13u << 16)));
    QCOMPARE(int(cache(aCoil->itemId()).value.boolVal), 1);
    QCOMPARE(int(cache(b16->itemId()).value.uiVal), 20);
    QCOMPARE(int(cache(bInput->itemId()).value.uiVal), 0x8007);
    QCOMPARE(a->interfaceName(), QStringLiteral("127.0.0.1"));
    QCOMPARE(b->interfaceName(), QStringLiteral("127.0.0.1"));

    // The devices keep polling, each only its own slave.
    QVERIFY(slaveA.waitForRequests(slaveA.requests.size() + 4));
    QVERIFY(slaveB.waitForRequests(slaveB.requests.size() + 4));
    QCOMPARE(requestKinds(slaveA.requests), QStringList({QStringLiteral("fc3 $12"), QStringLiteral("fc1 $3")}));
    QCOMPARE(requestKinds(slaveB.requests), QStringList({QStringLiteral("fc3 $20"), QStringLiteral("fc4 $7")}));

    // A write through one device lands in its own slave's memory only, and comes back.
    VARIANT v = makeVariant(VT_I4);
    v.lVal = 4321;
    QCOMPARE(b16->write(v), 0);
    QTRY_COMPARE_WITH_TIMEOUT(slaveB.memory, QStringList{QStringLiteral("16 20 4321")}, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(int(cache(b16->itemId()).value.uiVal), 4321, 10000);
    QVERIFY(slaveA.memory.isEmpty());
    QCOMPARE(a->state(), HardDevice::Good);
    QCOMPARE(b->state(), HardDevice::Good);
}

QTEST_GUILESS_MAIN(TestModbusUdpE2e)
#include "tst_modbusudp_e2e.moc"
