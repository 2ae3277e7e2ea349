// The process's wiring: once the layers are linked as main links them, a device of every protocol
// kind runs its protocol's interface, the log settings reach the switches of every category, and
// the device model's tags become items of the OPC driver.

#include "../testsupport.h"
#include "model/modeltestsupport.h"
#include "testcase.h"

#include "app/wiring.h"
#include "core/settings.h"
#include "iec/iec60870logentity.h"
#include "log/applog.h"
#include "modbus/modbuslogentity.h"
#include "model/appdevices.h"
#include "model/deviceinterface.h"
#include "model/devicefactory.h"
#include "model/harddevice.h"
#include "model/protocol.h"
#include "model/tag.h"
#include "opc/driver.h"
#include "opc/serverlogentity.h"
#include "platform/lightopc.h"

#include <QtTest>

#include <memory>

// initTestCase builds the device-list environment and links the layers once, before any test slot,
// so every slot sees the process already wired.
class TestWiring : public TestCase
{
    Q_OBJECT

    std::unique_ptr<modeltest::DeviceListEnvironment> env;

    // Returns a new enabled device at network address 1 that the caller must own: one test wraps
    // it in a unique_ptr, another appends it to appDevices.
    UserDevice *makeDevice(const QString &name, int protocol, const QString &endpoint)
    {
        UserDevice *device = DeviceFactory::instance()->create(QStringLiteral("Wiring device"));
        device->setName(name);
        device->setEnabled(true);
        device->setProtocol(protocol);
        device->setConnectionText(endpoint);
        device->setNetworkAddress(1);
        return device;
    }

private slots:
    void initTestCase()
    {
        TestCase::initTestCase();
        env = std::make_unique<modeltest::DeviceListEnvironment>();
        connectLayers();
    }

    void cleanupTestCase()
    {
        // The environment goes before the base cleanup, the reverse of the order in initTestCase.
        env.reset();
        TestCase::cleanupTestCase();
    }

    void everyProtocolKindHasItsInterface_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("className");

        QTest::newRow("Modbus RTU") << int(KindModbusRtu) << "COM3" << "ModbusInterface";
        QTest::newRow("Modbus TCP") << int(KindModbusTcp) << "tcp://127.0.0.1:1502" << "ModbusInterface";
        QTest::newRow("IEC 60870-5-101") << int(KindIec101) << "COM3" << "IecInterface";
        QTest::newRow("IEC 60870-5-104") << int(KindIec104) << "tcp://127.0.0.1:2404" << "IecInterface";
        // Kind 7 is not one of the named kinds, yet with a TCP endpoint the test expects a
        // ModbusInterface for it.
        QTest::newRow("kind 7") << 7 << "tcp://127.0.0.1:1502" << "ModbusInterface";
    }

    void everyProtocolKindHasItsInterface()
    {
        QFETCH(int, protocol);
        QFETCH(QString, endpoint);
        QFETCH(QString, className);
        std::unique_ptr<UserDevice> device(makeDevice(QStringLiteral("dev1"), protocol, endpoint));
        std::unique_ptr<DeviceInterface> created(DeviceInterface::create(device.get()));
        QVERIFY(created);
        // inherits takes a Latin-1 class name; on failure the message shows the class that was
        // actually created.
        QVERIFY2(created->inherits(className.toLatin1().constData()), created->metaObject()->className());
        QVERIFY(created->connection());
    }

    void logSettingsReachEveryCategory_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<int>("bit");

        QTest::newRow("server: data change") << "server" << int(ServerLogEntity::DataChange);
        QTest::newRow("IEC 60870-5: link") << "iec60870" << int(Iec60870LogEntity::Link);
        QTest::newRow("Modbus") << "modbus" << int(ModbusLogEntity::Enable);
    }

    void logSettingsReachEveryCategory()
    {
        QFETCH(QString, category);
        QFETCH(int, bit);
        // The Modbus entity and its enable switch are the default; the server and IEC rows swap in
        // their own entity and switch.
        sets::Log settings(nullptr);
        LogEntity *entity = &AppLog::modbus;
        bool *stored = &settings.modbus.enable;
        if (category == QLatin1String("server")) {
            entity = &AppLog::server;
            stored = &settings.server.dataChangeEnable;
        } else if (category == QLatin1String("iec60870")) {
            entity = &AppLog::iec60870;
            stored = &settings.iec60870.lowEnable;
        }
        const int before = entity->mask.load();
        // Applying sets the bit from the switch, saving the switch from the bit.
        for (const bool on : {true, false, true}) {
            *stored = on;
            appLog.applyMasks(settings);
            QCOMPARE(bool(entity->mask.load() & bit), on);
            // The bit is flipped against the switch so that saveMasks has something to show. For
            // on = true, applyMasks sets the bit, it is cleared here, and saving must write false.
            entity->mask = on ? (entity->mask.load() & ~bit) : (entity->mask.load() | bit);
            appLog.saveMasks(settings);
            QCOMPARE(*stored, !on);
        }
        // The shared mask is put back so that later tests see the log as it was.
        entity->mask = before;
    }

    void tagsBecomeItemsOfTheDriver()
    {
        UserDevice *device = makeDevice(QStringLiteral("dev1"), KindModbusTcp, QStringLiteral("tcp://127.0.0.1:1502"));
        Tag *tag = new Tag(QStringLiteral("value"), device);
        tag->setTypeName(QStringLiteral("uint16"));
        device->appendChild(tag);
        appDevices.append(device);
        // After createService(0) the tag carries a nonzero id, and the driver finds the item named
        // device/tag by that same id.
        QVERIFY(driver.createService(0));
        QVERIFY(tag->tagId() != 0);
        QCOMPARE(loFindItem(driver.service, "dev1/value"), tag->tagId());
        // The service is torn down and the list emptied so no later test meets this device.
        driver.destroyService();
        appDevices.clear();
    }
};

QTEST_GUILESS_MAIN(TestWiring)

#include "tst_wiring.moc"
