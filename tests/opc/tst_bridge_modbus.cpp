// End to end against a real Modbus TCP slave (libmodbus): an OPC client subscribes a register,
// sees the slave's value, writes a new one, sees it land in the slave and come back.

#include "opc/server.h"

#include "../modbus/interfacetestsupport.h"
#include "core/opchelpers.h"
#include "core/settings.h"
#include "platform/opcclient.h"
#include "testsupport.h"

#include <QtTest>

#include <memory>
#include <mutex>

class TestBridgeModbus : public QObject
{
    Q_OBJECT
    TestEnvironment environment;

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
        platform::registerVariantMetaType();
        sets::mainSettings.refreshRateMin = 20;
        sets::mainSettings.branchStepSymbol = '/';
    }

    void cleanup()
    {
        nuvexOpcServer.stop();
        appDevices.clear();
    }

    void subscribeWriteAndReadBack()
    {
        mbitest::Slave slave;
        QVERIFY(slave.start({QStringLiteral("--holding"), QStringLiteral("10=1234")}));
        UserDevice *device = mbitest::addDevice(QStringLiteral("mb1"), slave.endpoint(), 300, 2);
        Tag *reg = mbitest::addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 10);
        // Only a client's subscription makes it active.
        reg->setActive(false);
        QVERIFY(nuvexOpcServer.start());
        appDevices.start();

        OpcDaClient *raw = nullptr;
        QCOMPARE(OpcDaClient::connect(nuvexOpcServer.serverInfo()->clsid, L"tester", &raw), S_OK);
        std::unique_ptr<OpcDaClient> client(raw);
        DWORD group = 0;
        QCOMPARE(client->addGroup(true, 50, &group), S_OK);
        std::mutex lock;
        QList<QPair<quint16, WORD>> seen;
        client->setDataCallback(group, [&](DWORD, const std::vector<OpcItemState> &changes) {
            std::lock_guard<std::mutex> guard(lock);
            for (const OpcItemState &s : changes)
                seen.append({s.value.uiVal, s.quality});
        });
        auto last = [&] {
            std::lock_guard<std::mutex> guard(lock);
            return seen.isEmpty() ? qMakePair(quint16(0), WORD(0)) : seen.last();
        };
        std::vector<DWORD> items;
        std::vector<HRESULT> errors;
        QCOMPARE(client->addItems(group, {"MB1/Reg"}, items, errors), S_OK);
        QTRY_VERIFY_WITH_TIMEOUT(reg->isActive(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(last(), qMakePair(quint16(1234), WORD(192)), 15000);

        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = 4321;
        QCOMPARE(client->write(group, items, {v}, errors), S_OK);
        QCOMPARE(errors[0], S_OK);
        // The slave's register changes, and the value comes back through the poll.
        QTRY_VERIFY_WITH_TIMEOUT(slave.memory.join(QLatin1Char('|')).contains(QStringLiteral(" 10 4321")), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(last(), qMakePair(quint16(4321), WORD(192)), 15000);

        client.reset();
        QVERIFY(!reg->isActive());
    }
};

QTEST_GUILESS_MAIN(TestBridgeModbus)
#include "tst_bridge_modbus.moc"
