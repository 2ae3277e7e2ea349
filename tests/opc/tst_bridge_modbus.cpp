// End to end against a real Modbus TCP slave (libmodbus): an OPC client subscribes a register,
// sees the slave's value, writes a new one, sees it land in the slave and come back; only what
// clients subscribe is asked of the slave, and the server counts its clients. Also run under
// ThreadSanitizer: the clients' toolkit threads work while the device really polls.

#include "opc/server.h"
#include "testcase.h"

#include "../iec/iectestsupport.h"
#include "../modbus/interfacetestsupport.h"
#include "../model/modeltestsupport.h"
#include "app/wiring.h"
#include "core/opchelpers.h"
#include "core/settings.h"
#include "log/applog.h"
#include "model/cmdtag.h"
#include "platform/opcclient.h"
#include "testsupport.h"
#include "varianttestsupport.h"

#include <QTcpServer>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// How a client ends its subscription of an item.
enum class Unsubscribe { GroupInactive, ItemInactive, ItemRemoved, GroupRemoved, ClientReleased };

// One client with one group, and the items it added to it.
struct Subscriber
{
    std::unique_ptr<OpcDaClient> client;
    DWORD group = 0;
    std::vector<DWORD> items;

    bool connect(const wchar_t *identity, int rateMs)
    {
        OpcDaClient *raw = nullptr;
        if (OpcDaClient::connect(nuvexOpcServer.serverInfo()->clsid, identity, &raw) != S_OK)
            return false;
        client.reset(raw);
        return client->addGroup(true, DWORD(rateMs), &group) == S_OK;
    }
    bool subscribe(const std::vector<std::string> &itemIds)
    {
        std::vector<HRESULT> errors;
        return client->addItems(group, itemIds, items, errors) == S_OK;
    }
    bool unsubscribe(Unsubscribe how)
    {
        std::vector<HRESULT> errors;
        switch (how) {
        case Unsubscribe::GroupInactive:
            return client->setGroupActive(group, false) == S_OK;
        case Unsubscribe::ItemInactive:
            return client->setItemsActive(group, items, false, errors) == S_OK;
        case Unsubscribe::ItemRemoved:
            return client->removeItems(group, items, errors) == S_OK;
        case Unsubscribe::GroupRemoved:
            return client->removeGroup(group) == S_OK;
        case Unsubscribe::ClientReleased:
            client->release();
            return true;
        }
        return false;
    }
};

VARIANT r8(double d)
{
    VARIANT r = initializedVariant(VT_R8);
    r.dblVal = d;
    return r;
}

// A client's text; the caller clears it.
VARIANT text(const QString &s)
{
    VARIANT r = initializedVariant(VT_BSTR);
    r.bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR *>(s.utf16()), UINT(s.size()));
    return r;
}

// The clients here ask for 50 ms: 200 ms without a request are several update periods.
constexpr int quietMs = 200;

// No request reaches the slave for ms (those that came before are forgotten).
bool quietFor(mbitest::Slave &slave, int ms)
{
    slave.takeRequests();
    return !slave.waitForRequests(1, ms);
}

// Within timeoutMs there comes a time from which no request reaches the slave for ms.
bool becomesQuiet(mbitest::Slave &slave, int ms, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (quietFor(slave, ms))
            return true;
    }
    return false;
}

} // namespace

Q_DECLARE_METATYPE(Unsubscribe)

class TestBridgeModbus : public TestCase
{
    Q_OBJECT
    TestEnvironment environment;

private slots:
    void initTestCase()
    {
        TestCase::initTestCase();
        // The layers linked as the program links them: devices run the Modbus interface, the OPC
        // driver publishes their tags.
        connectLayers();
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
        platform::registerVariantMetaType();
        sets::mainSettings.refreshRateMin = 20;
        sets::mainSettings.branchStepSymbol = '/';
    }

    void cleanup()
    {
        nuvexOpcServer.stop();
        appDevices.clear();
        TestCase::cleanup();
    }

    void subscribeWriteAndReadBack()
    {
        mbitest::Slave slave;
        Tag *reg = startRegisterDevice(slave);
        QVERIFY(reg);

        Subscriber client;
        QVERIFY(client.connect(L"tester", 50));
        std::mutex lock;
        QList<QPair<quint16, WORD>> seen;
        client.client->setDataCallback(client.group, [&](DWORD, const std::vector<OpcItemState> &changes) {
            std::lock_guard<std::mutex> guard(lock);
            for (const OpcItemState &s : changes)
                seen.append({s.value.uiVal, s.quality});
        });
        auto last = [&] {
            std::lock_guard<std::mutex> guard(lock);
            return seen.isEmpty() ? qMakePair(quint16(0), WORD(0)) : seen.last();
        };
        QVERIFY(client.subscribe({"MB1/Reg"}));
        QTRY_VERIFY_WITH_TIMEOUT(reg->isActive(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(last(), qMakePair(quint16(1234), WORD(192)), 15000);

        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = 4321;
        std::vector<HRESULT> errors;
        QCOMPARE(client.client->write(client.group, client.items, {v}, errors), S_OK);
        QCOMPARE(errors[0], S_OK);
        // The slave's register changes, and the value comes back through the poll.
        QTRY_VERIFY_WITH_TIMEOUT(slave.memory.join(QLatin1Char('|')).contains(QStringLiteral(" 10 4321")), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(last(), qMakePair(quint16(4321), WORD(192)), 15000);

        client.client.reset();
        QVERIFY(!reg->isActive());
    }

    // A client hears at once whether the server takes its write: each item's answer and the
    // overall result, for values of every kind against the tag types, a type that the tag's IEC
    // device has no command for, and a device that cannot send now (stopped, or an IEC link that
    // is down; a Modbus device keeps its queue while its connection is down). What is taken
    // reaches the slave (or the IEC station) as the tag's type holds it, what is refused reaches
    // nothing and leaves its line with the value as written, on the diagnostic output and in the
    // event log, where it follows the write's own line.
    void writesAreDecidedAtTheCall()
    {
        mbitest::Slave slave;
        QVERIFY(slave.start());
        UserDevice *mb = mbitest::addDevice(QStringLiteral("mb1"), slave.endpoint(), 300, 2);
        // Never started: a refusal by type comes from its stored settings, before its state.
        UserDevice *mbStopped = mbitest::addDevice(QStringLiteral("mbstopped"), slave.endpoint(), 300, 1);
        UserDevice *iec50 = mbitest::addDevice(QStringLiteral("iec50"), QStringLiteral("tcp://127.0.0.1:2404"), 300, 1);
        iec50->setProtocol(KindIec104);
        iec60870_5_10x::DeviceSettings settings;
        settings.appSettings.valueWriteType = 50;
        iec50->setIecSettings(settings);
        // Running, with no slave at its port.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const QString closedPort = QStringLiteral("tcp://127.0.0.1:%1").arg(probe.serverPort());
        probe.close();
        UserDevice *mbDown = mbitest::addDevice(QStringLiteral("mbdown"), closedPort, 300, 1);
        // Running IEC 104 devices with value-write type 49: one with the project's station, one
        // whose station takes the connection and never starts data transfer, so its link is down.
        iectest::Peer station;
        QVERIFY(station.start());
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        iectest::Options104 o;
        o.valueWriteType = 49;
        UserDevice *iecUp = iectest::addIecDevice(QStringLiteral("iecup"), station.endpoint(), o);
        UserDevice *iecDown = iectest::addIecDevice(
            QStringLiteral("iecdown"), QStringLiteral("tcp://127.0.0.1:%1").arg(silent.serverPort()), o);

        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        const QString megabyte(1 << 20, QLatin1Char('x'));
        const QString shown40 = QString(40, QLatin1Char('x'));
        struct Row
        {
            HardDevice *device;
            const char *type;
            VARIANT value;
            HRESULT error;
            // Accepted: the registers (or the coil) the slave then holds. Refused: the end of its line.
            QString outcome;
            bool iecAddress = true;
        };
        const std::vector<Row> rows{
            {mb, "int16", text("-12"), S_OK, "65524"},
            {mb, "int16", r8(3.9), S_OK, "3"},
            {mb, "int16", i4(-32768), S_OK, "32768"},
            {mb, "int16", text("abc"), OPC_E_BADTYPE, "text \"abc\" is no number"},
            {mb, "int16", text(""), OPC_E_BADTYPE, "text \"\" is no number"},
            {mb, "int16", text("0x10"), OPC_E_BADTYPE, "text \"0x10\" is no number"},
            {mb, "int16", text("true"), OPC_E_BADTYPE, "text \"true\" is no number"},
            {mb, "int16", text(megabyte), OPC_E_BADTYPE, "text \"" + shown40 + "\" is no number"},
            {mb, "int16", text("-32769"), OPC_E_RANGE, "value \"-32769\" is out of the range of int16"},
            {mb, "int16", text("99999"), OPC_E_RANGE, "value \"99999\" is out of the range of int16"},
            {mb, "int16", r8(nan), OPC_E_BADTYPE, "value nan is not a finite number"},
            {mb, "int16", text("nan"), OPC_E_BADTYPE, "value \"nan\" is not a finite number"},
            {mb, "int16", text("inf"), OPC_E_RANGE, "value \"inf\" is not a finite number"},
            {mb, "int16", text("1e400"), OPC_E_RANGE, "value \"1e400\" is not a finite number"},
            {mb, "uint16", i4(65535), S_OK, "65535"},
            {mb, "uint16", text("7"), S_OK, "7"},
            {mb, "uint16", i4(-1), OPC_E_RANGE, "value -1 is out of the range of uint16"},
            {mb, "uint16", text("65536"), OPC_E_RANGE, "value \"65536\" is out of the range of uint16"},
            {mb, "int32", text("-2"), S_OK, "65534,65535"},
            {mb, "int32", r8(3e9), OPC_E_RANGE, "value 3e+09 is out of the range of int32"},
            {mb, "int32", text("2147483648"), OPC_E_RANGE, "value \"2147483648\" is out of the range of int32"},
            {mb, "int32", r8(-inf), OPC_E_RANGE, "value -inf is not a finite number"},
            {mb, "float32", text("2.5"), S_OK, "0,16416"},
            {mb, "float32", text("1e39"), OPC_E_RANGE, "value \"1e39\" is out of the range of float32"},
            {mb, "float32", r8(inf), OPC_E_RANGE, "value inf is not a finite number"},
            {mb, "float32", text("nan"), OPC_E_BADTYPE, "value \"nan\" is not a finite number"},
            {mb, "float32", text("abc"), OPC_E_BADTYPE, "text \"abc\" is no number"},
            {mb, "float64", text("1e39"), S_OK, "18973,62620,33415,18439"},
            {mb, "float64", r8(-2.0), S_OK, "0,0,0,49152"},
            {mb, "float64", r8(nan), OPC_E_BADTYPE, "value nan is not a finite number"},
            {mb, "float64", text("1e400"), OPC_E_RANGE, "value \"1e400\" is not a finite number"},
            {mb, "float64", text("-inf"), OPC_E_RANGE, "value \"-inf\" is not a finite number"},
            {mb, "bit", i4(5), S_OK, "1"},
            {mb, "bit", r8(nan), OPC_E_BADTYPE, "value nan is not a finite number"},
            {mb, "bit", text("abc"), OPC_E_BADTYPE, "text \"abc\" is no number"},
            {iec50, "int16", i4(5), OPC_E_BADTYPE, "value 5, no command for int16 with value-write type 50"},
            {iec50, "uint16", i4(5), OPC_E_BADTYPE, "value 5, no command for type uint16"},
            {iec50, "float32", i4(1), OPC_E_BADTYPE, "value 1, the tag has no IEC address", false},
            {iec50, "float32", text("2.5"), E_FAIL, "value \"2.5\", the device is stopped"},
            {iecUp, "int16", i4(5), S_OK, ""},
            {iecUp, "float32", text("2.5"), S_OK, ""},
            {iecDown, "uint16", i4(5), OPC_E_BADTYPE, "value 5, no command for type uint16"},
            {iecDown, "float32", text("2.5"), E_FAIL, "value \"2.5\", the link is down"},
            {iecDown, "read-by-address", text("300"), E_FAIL, "value \"300\", the link is down"},
            {mbStopped, "int16", text("-32769"), OPC_E_RANGE, "value \"-32769\" is out of the range of int16"},
            {mbStopped, "int16", i4(5), E_FAIL, "value 5, the device is stopped"},
            {mbDown, "int16", i4(5), S_OK, ""},
            // Last: a refused write sent after all would reach the slave before it.
            {mb, "bit", text("0"), S_OK, "0"},
        };
        struct Clear
        {
            const std::vector<Row> &rows;
            ~Clear()
            {
                for (Row r : rows)
                    VariantClear(&r.value);
            }
        } clear{rows};

        std::vector<std::string> itemIds;
        std::vector<VARIANT> values;
        std::vector<HRESULT> expectedErrors;
        QSet<QString> expectedMemory;
        QSet<int> expectedSetpoints;
        QStringList expectedLines;
        // Per row, its write line and, for a refused one, the refusal line of the event log.
        QList<QPair<QString, QString>> expectedLog;
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row &r = rows[i];
            const QString name = QStringLiteral("w%1").arg(i);
            const quint16 address = quint16(100 + 4 * i);
            Tag *tag = nullptr;
            if (QLatin1String(r.type) == QLatin1String("read-by-address")) {
                tag = new CmdTag(CmdTag::ReadByAddress, name, r.device);
                r.device->appendChild(tag);
            } else {
                tag = mbitest::addTag(r.device, name, QString::fromLatin1(r.type), address);
            }
            tag->setActive(false);
            if (r.iecAddress)
                tag->setIecAddresses({int(100 + i)});
            itemIds.push_back((r.device->name() + QLatin1Char('/') + name).toStdString());
            values.push_back(r.value);
            expectedErrors.push_back(r.error);
            const QString written = QStringLiteral("Write tag %1=%2").arg(tag->path(), opc::variantText(r.value));
            expectedLog << qMakePair(written, r.error != S_OK ? QStringLiteral("%1 refused: %2").arg(written, r.outcome) : QString());
            if (r.error != S_OK)
                expectedLines << QStringLiteral("Tag /%1: write refused: %2").arg(tag->path().section(QLatin1Char('/'), 1), r.outcome);
            else if (r.device == mb)
                expectedMemory << QStringLiteral("%1 %2 %3").arg(tag->type() == Tag::Bit ? 15 : 16).arg(address).arg(r.outcome);
            else if (r.device == iecUp)
                expectedSetpoints << tag->iecWriteAddress();
        }
        QVERIFY(nuvexOpcServer.start());
        for (UserDevice *device : {mb, mbDown, iecUp, iecDown})
            device->start();
        QTRY_VERIFY_WITH_TIMEOUT(iecUp->sendRefusal().isEmpty(), 15000);

        Subscriber client;
        QVERIFY(client.connect(L"writer", 1000));
        QVERIFY(client.subscribe(itemIds));
        modeltest::MessageCapture capture;
        modeltest::LogLines log(0);
        std::vector<HRESULT> errors;
        QCOMPARE(client.client->write(client.group, client.items, values, errors), S_FALSE);
        QCOMPARE(errors, expectedErrors);
        QStringList lines = capture.messages().filter(QStringLiteral("write refused"));
        QCOMPARE(lines, expectedLines);
        // The event log tells every refusal beside its write line (other threads' lines may stand
        // between them, never another write's), and no accepted write reads as refused.
        const QStringList logged = log.lines().filter(QRegularExpression(QStringLiteral("^Write tag ")));
        QCOMPARE(logged.filter(QStringLiteral(" refused: ")).size(),
                 int(std::count_if(rows.begin(), rows.end(), [](const Row &r) { return r.error != S_OK; })));
        for (int i = 0, at = 0; i < expectedLog.size(); ++i) {
            const auto &row = expectedLog.at(i);
            // Lines that hold a megabyte are compared by their start.
            const auto same = [](const QString &line, const QString &expected) {
                return line == expected || (expected.size() > 1000 && line.startsWith(expected.left(1000)));
            };
            QVERIFY2(at < logged.size() && same(logged.at(at), row.first), qPrintable(row.first.left(200)));
            ++at;
            if (row.second.isEmpty())
                continue;
            QVERIFY2(at < logged.size() && same(logged.at(at), row.second), qPrintable(row.second.left(200)));
            ++at;
        }

        // Every accepted value reaches the slave as its tag's type holds it, and nothing else does;
        // the running IEC device's reach its station as scaled set points.
        QTRY_COMPARE_WITH_TIMEOUT(QSet<QString>(slave.memory.begin(), slave.memory.end()), expectedMemory, 15000);
        auto setpoints = [&station] {
            QSet<int> ioas;
            for (const QJsonObject &command : station.commands(49))
                ioas << command.value(QLatin1String("ioa")).toInt();
            return ioas;
        };
        QTRY_COMPARE_WITH_TIMEOUT(setpoints(), expectedSetpoints, 15000);

        // All items taken: the whole write succeeds.
        const std::vector<DWORD> accepted{client.items.front()};
        QCOMPARE(client.client->write(client.group, accepted, {rows.front().value}, errors), S_OK);
        QCOMPARE(errors, std::vector<HRESULT>{S_OK});
    }

    void subscriptionsDecideWhatIsPolled_data()
    {
        QTest::addColumn<Unsubscribe>("how");
        QTest::newRow("group deactivated") << Unsubscribe::GroupInactive;
        QTest::newRow("item deactivated") << Unsubscribe::ItemInactive;
        QTest::newRow("item removed") << Unsubscribe::ItemRemoved;
        QTest::newRow("group removed") << Unsubscribe::GroupRemoved;
        QTest::newRow("client released") << Unsubscribe::ClientReleased;
    }

    // Two clients subscribe the same register; the slave is asked for it while either holds it,
    // and not at all once both let go. The client count follows the connects and releases.
    void subscriptionsDecideWhatIsPolled()
    {
        QFETCH(Unsubscribe, how);
        mbitest::Slave slave;
        Tag *reg = startRegisterDevice(slave);
        QVERIFY(reg);
        QSignalSpy counts(&nuvexOpcServer, &Server::clientCountChanged);

        // Nothing subscribed: the slave hears nothing.
        QVERIFY(quietFor(slave, quietMs));

        Subscriber a, b;
        QVERIFY(a.connect(L"a", 50));
        QCOMPARE(Server::clientCount(), 1);
        QVERIFY(b.connect(L"b", 50));
        QCOMPARE(Server::clientCount(), 2);
        QVERIFY(a.subscribe({"MB1/Reg"}));
        QVERIFY(slave.waitForRequests(3));
        QTRY_COMPARE_WITH_TIMEOUT(mbitest::cachedQuality(reg), quint16(192), 10000);
        QCOMPARE(int(mbitest::cache(reg->itemId()).value.uiVal), 1234);
        QVERIFY(b.subscribe({"MB1/Reg"}));

        // One client lets go: the other still holds the register, so it is still read.
        QVERIFY(a.unsubscribe(how));
        QVERIFY(reg->isActive());
        slave.takeRequests();
        QVERIFY(slave.waitForRequests(3));
        for (const mbitest::Request &r : slave.requests)
            QCOMPARE(mbitest::toString(r), mbitest::toString({1, 3, 10, 1}));

        // The last one lets go: the requests stop (one already on its way may still arrive).
        QVERIFY(b.unsubscribe(how));
        QVERIFY(!reg->isActive());
        QVERIFY(becomesQuiet(slave, quietMs));

        if (how == Unsubscribe::GroupInactive || how == Unsubscribe::ItemInactive) {
            // Active again: the polling comes back.
            std::vector<HRESULT> errors;
            if (how == Unsubscribe::GroupInactive)
                QCOMPARE(b.client->setGroupActive(b.group, true), S_OK);
            else
                QCOMPARE(b.client->setItemsActive(b.group, b.items, true, errors), S_OK);
            QVERIFY(slave.waitForRequests(3));
        }

        a.client.reset();
        b.client.reset();
        QVERIFY(!reg->isActive());
        QCOMPARE(Server::clientCount(), 0);
        QVERIFY(becomesQuiet(slave, quietMs));
        QList<int> seen;
        for (const QList<QVariant> &signal : qAsConst(counts))
            seen << signal.at(0).toInt();
        QCOMPARE(seen, QList<int>({1, 2, 1, 0}));
    }

    void clientsWorkWhileTheDevicePolls_data()
    {
        QTest::addColumn<bool>("logging");
        // The log's locks order the threads that write lines, which hides from ThreadSanitizer
        // whatever they would otherwise do unordered: once without the log, once with it.
        QTest::newRow("log off") << false;
        QTest::newRow("every event logged") << true;
    }

    // Clients on their own threads read from the device and the cache, write, change rates and
    // subscriptions, while on this thread the device polls the slave and the toolkit delivers
    // data changes: the run that ThreadSanitizer watches.
    void clientsWorkWhileTheDevicePolls()
    {
        QFETCH(bool, logging);
        mbitest::Slave slave;
        QVERIFY(slave.start());
        UserDevice *device = mbitest::addDevice(QStringLiteral("mb1"), slave.endpoint(), 300, 2);
        Tag *reg = mbitest::addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 10);
        Tag *input = mbitest::addTag(device, QStringLiteral("in"), QStringLiteral("uint16"), 5, true);
        Tag *coil = mbitest::addTag(device, QStringLiteral("coil"), QStringLiteral("bit"), 3);
        Tag *wide = mbitest::addTag(device, QStringLiteral("wide"), QStringLiteral("float64"), 20);
        // A device whose protocol side only records the writes that cross to this thread, so the
        // clients can write often without a Modbus request each.
        auto *fake = new modeltest::FakeDevice(QStringLiteral("fake"));
        appDevices.append(fake);
        Tag *sink = mbitest::addTag(fake, QStringLiteral("sink"), QStringLiteral("uint16"), 40);
        const QList<Tag *> tags{reg, input, coil, wide, sink};
        for (Tag *t : tags)
            t->setActive(false);

        // Every category on, into a file of the test's own when logging; as it was afterwards.
        sets::Log &logSettings = sets::mainSettings.log;
        struct LogRestore
        {
            sets::Log &s;
            const bool updateRate = s.server.updateRateEnable;
            const bool connect = s.device.connectEnable;
            const bool data = s.device.dataChangeEnable;
            const bool state = s.device.stateEnable;
            ~LogRestore()
            {
                s.enable = false;
                appLog.applySettings(s);
                s.dirPath.clear();
                s.server.updateRateEnable = updateRate;
                s.device.connectEnable = connect;
                s.device.dataChangeEnable = data;
                s.device.stateEnable = state;
                appLog.applyMasks(s);
            }
        } restore{logSettings};
        logSettings.dirPath = environment.path(QStringLiteral("log"));
        QVERIFY(QDir().mkpath(logSettings.dirPath));
        logSettings.enable = logging;
        logSettings.server.updateRateEnable = true;
        logSettings.device.connectEnable = logSettings.device.dataChangeEnable = logSettings.device.stateEnable = true;
        appLog.applySettings(logSettings);

        QVERIFY(nuvexOpcServer.start());
        appDevices.start();
        constexpr int clientCount = 3;
        constexpr int rounds = 100;
        std::vector<Subscriber> clients(clientCount);
        std::mutex lock;
        int changes = 0;
        for (int c = 0; c < clientCount; ++c) {
            QVERIFY(clients[c].connect(QStringLiteral("c%1").arg(c).toStdWString().c_str(), 20));
            clients[c].client->setDataCallback(clients[c].group, [&](DWORD, const std::vector<OpcItemState> &seen) {
                std::lock_guard<std::mutex> guard(lock);
                changes += int(seen.size());
            });
            QVERIFY(clients[c].subscribe({"MB1/Reg", "MB1/In", "MB1/Coil", "MB1/Wide", "Fake/Sink"}));
        }
        QTRY_COMPARE_WITH_TIMEOUT(mbitest::cachedQuality(wide), quint16(192), 10000);

        std::atomic<int> failures{0};
        std::atomic<int> finished{0};
        std::vector<std::thread> threads;
        // Joined also when a check below gives up early.
        struct Joiner
        {
            std::vector<std::thread> &threads;
            ~Joiner()
            {
                for (std::thread &t : threads)
                    t.join();
            }
        } joiner{threads};
        for (int c = 0; c < clientCount; ++c) {
            threads.emplace_back([&, c] {
                Subscriber &s = clients[size_t(c)];
                std::vector<OpcItemState> states;
                std::vector<HRESULT> errors;
                for (int round = 0; round < rounds; ++round) {
                    if (FAILED(s.client->read(s.group, round % 2 == 0, s.items, states)))
                        ++failures;
                    OpcDaClient::clear(states);
                    // The input register is read only: refused; the other writes of the polled
                    // device go to the slave, one request a poll step, so only every tenth round.
                    if (round % 10 == 0
                        && (s.client->write(s.group, s.items, {i4(100 * c + round), i4(1), i4(round % 20 == 0), i4(round), i4(round)},
                                            errors)
                                != S_FALSE
                            || errors[0] != S_OK || errors[1] == S_OK))
                        ++failures;
                    // Hand-overs to this thread while it is busy polling.
                    for (int i = 0; i < 10; ++i)
                        if (s.client->write(s.group, {s.items[4]}, {i4(round)}, errors) != S_OK)
                            ++failures;
                    s.client->setUpdateRate(s.group, DWORD(20 + (round % 3) * 10));
                    if (round % 5 == 0) {
                        s.client->setItemsActive(s.group, {s.items[3]}, false, errors);
                        s.client->setItemsActive(s.group, {s.items[3]}, true, errors);
                    }
                }
                ++finished;
            });
        }
        // This thread polls meanwhile.
        QTRY_COMPARE_WITH_TIMEOUT(finished.load(), clientCount, 120000);
        QCOMPARE(failures.load(), 0);

        // Every write reached the slave (a repeated attempt may write twice), and the cache ends
        // with what the slave holds.
        const int writes = clientCount * rounds / 10;
        QTRY_VERIFY_WITH_TIMEOUT(slave.memory.size() >= 3 * writes, 60000);
        auto lastWritten = [&](const QString &prefix) {
            const QStringList lines = slave.memory.filter(QRegularExpression(QLatin1Char('^') + prefix));
            return lines.isEmpty() ? QString() : lines.last().mid(prefix.size());
        };
        QTRY_COMPARE_WITH_TIMEOUT(QString::number(mbitest::cache(reg->itemId()).value.uiVal),
                                  lastWritten(QStringLiteral("16 10 ")), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(QString::number(mbitest::cache(coil->itemId()).value.boolVal),
                                  lastWritten(QStringLiteral("15 3 ")), 10000);
        QCOMPARE(device->state(), HardDevice::Good);
        // Every write of the sink crossed, and none of them reached the slave.
        QTRY_COMPARE_WITH_TIMEOUT(fake->fakeInterface()->writes.size(), clientCount * (rounds / 10 + rounds * 10), 10000);
        QVERIFY(slave.memory.filter(QRegularExpression(QStringLiteral("^16 40 "))).isEmpty());
        {
            std::lock_guard<std::mutex> guard(lock);
            QVERIFY(changes > 0);
        }
        // Each client went round 20, 30 and 40 ms, and the lowest rate of a tag, the one the
        // driver hears of, may have stayed at 20 ms all along when the clients were out of step:
        // once more, all off 20 ms.
        for (Subscriber &s : clients)
            QCOMPARE(s.client->setUpdateRate(s.group, 60), S_OK);
        clients.clear();
        QCOMPARE(Server::clientCount(), 0);
        for (Tag *t : tags)
            QVERIFY(!t->isActive());

        // The clients' threads and the poll both wrote to the log.
        if (!logging)
            return;
        logSettings.enable = false;
        appLog.applySettings(logSettings);
        QString logged;
        for (const QFileInfo &f : QDir(logSettings.dirPath).entryInfoList(QDir::Files)) {
            QFile file(f.filePath());
            QVERIFY(file.open(QIODevice::ReadOnly));
            logged += QString::fromUtf8(file.readAll());
        }
        for (const QString &line : {QStringLiteral("Read tag /mb1/reg"), QStringLiteral("Write tag /mb1/reg="),
                                    QStringLiteral("Update rate for tags:"), QStringLiteral("mb1 << read holding registers: $10[1]")})
            QVERIFY2(logged.contains(line), qPrintable(line));
    }

private:
    // A slave holding 1234 in register 10, and the device "mb1" whose tag "reg" reads it once a
    // client subscribes it (only a subscription makes it active); the server and the device run.
    Tag *startRegisterDevice(mbitest::Slave &slave)
    {
        if (!slave.start({QStringLiteral("--holding"), QStringLiteral("10=1234")}))
            return nullptr;
        UserDevice *device = mbitest::addDevice(QStringLiteral("mb1"), slave.endpoint(), 300, 2);
        Tag *reg = mbitest::addTag(device, QStringLiteral("reg"), QStringLiteral("uint16"), 10);
        reg->setActive(false);
        if (!nuvexOpcServer.start())
            return nullptr;
        appDevices.start();
        return reg;
    }
};

QTEST_GUILESS_MAIN(TestBridgeModbus)
#include "tst_bridge_modbus.moc"
