/*
 * Tests the OPC server object and its class factory: identity data, the text form of GUIDs, the
 * factory's COM methods, client counting, start and stop of the driver's service and class object,
 * client connections and their names, and registration in a classes-root store backed by a hive
 * file. The server is a global; start creates the driver service and stop destroys it. Cleanup
 * stops the server, waits for the client count to reach zero and removes the hive file, so each
 * test begins unregistered and with no clients. Counts change on threads other than the GUI thread
 * and are observed through clientCountChanged with a queued receiver.
 */
#include "opc/server.h"
#include "testcase.h"

#include "core/settings.h"
#include "model/appdevices.h"
#include "opc/driver.h"
#include "platform/opcclient.h"
#include "platform/registry.h"
#include "testsupport.h"

#include <QtTest>

#include <cstring>
#include <memory>
#include <thread>

namespace {

// Records the client counts on the thread that owns it (the GUI thread).
class CountReceiver : public QObject
{
    Q_OBJECT
public:
    // counts holds each signalled count in arrival order; threads holds the thread each delivery
    // ran on, so tests can check it was the receiver's own thread.
    QList<int> counts;
    QList<QThread *> threads;
public slots:
    void onCount(int count)
    {
        counts << count;
        threads << QThread::currentThread();
    }
};

// An outer object for aggregation; it only counts references.
class Outer : public IUnknown
{
public:
    // Refuses every interface; the object exists only to be passed as a non-null outer, and refs
    // starts at 1 as for a live object.
    HRESULT QueryInterface(REFIID, void **ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    ULONG refs = 1;
};

// Runs a factory call on a thread of its own, as COM would for an incoming activation.
HRESULT createOnComThread(IUnknown *outer, REFIID riid, void **ppv, const wchar_t *identity = nullptr)
{
    HRESULT hr = E_FAIL;
    // The lambda captures by reference and the thread is joined before returning, so hr and *ppv
    // are written before the caller reads them. The scope sets the client identity, or none when
    // null, for the duration of the call only.
    std::thread t([&] {
        platform::ClientCallScope scope(identity);
        hr = classFactory.CreateInstance(outer, riid, ppv);
    });
    t.join();
    return hr;
}

// Tests release the returned object before the server checks the registration again.
std::unique_ptr<QSettings> classesRoot()
{
    return platform::openRegistryKey(QStringLiteral("HKEY_CLASSES_ROOT"));
}

QString clsidText()
{
    // Braced, uppercase, zero-padded text, in the form the guidText rows fix.
    return guidToString(nuvexOpcServer.serverInfo()->clsid);
}

} // namespace

class TestServer : public TestCase
{
    Q_OBJECT
    TestEnvironment environment;

private slots:
    void init()
    {
        TestCase::init();
        // Keeps the service that start creates free of the bandwidth item; the zero count relies
        // on the previous test's cleanup.
        sets::mainSettings.useBandwidthTag = false;
        QCOMPARE(Server::clientCount(), 0);
    }

    void cleanup()
    {
        nuvexOpcServer.stop();
        // Client releases may finish on other threads, so the count is polled for up to 10 s.
        // Removing the hive file means every test starts with nothing registered.
        QTRY_COMPARE_WITH_TIMEOUT(Server::clientCount(), 0, 10000);
        QFile::remove(platform::hiveFileName(QStringLiteral("HKEY_CLASSES_ROOT")));
        TestCase::cleanup();
    }

    void identity()
    {
        const ServerInfo *info = nuvexOpcServer.serverInfo();
        // Server::instance() must return the same global object that the tests use.
        QCOMPARE(Server::instance(), static_cast<Server *>(&nuvexOpcServer));
        QCOMPARE(QString::fromLatin1(info->name), QStringLiteral("Velmora OPC Server"));
        QCOMPARE(QString::fromLatin1(info->progId), QStringLiteral("OPC.Velmora"));
        QCOMPARE(info->vendor.lviMajor, WORD(1));
        QCOMPARE(info->vendor.lviMinor, WORD(5));
        QCOMPARE(info->vendor.lviBuild, WORD(90));
        QCOMPARE(info->vendor.lviReserved, WORD(4));
        QCOMPARE(QString::fromLatin1(info->vendor.lviInfo), QStringLiteral("Velmora"));
    }

    void guidText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("leading zeros") << QByteArray::fromHex("0000abcd000100020001020304050aff")
                                       << "{0000ABCD-0001-0002-0001-020304050AFF}";
        QTest::newRow("full") << QByteArray::fromHex("63d5f430cfe411d1b2c80060083ba1fb")
                              << "{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}";
        QTest::newRow("zero") << QByteArray(16, '\0') << "{00000000-0000-0000-0000-000000000000}";
    }

    void guidText()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        // Fields given big-endian in the row.
        const auto *b = reinterpret_cast<const uchar *>(bytes.constData());
        // Data1 comes from bytes 0–3, Data2 from 4–5, Data3 from 6–7, and Data4 is copied
        // unchanged; the "leading zeros" row gives Data1 0x0000ABCD, which must still print as
        // eight digits.
        GUID g;
        g.Data1 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
        g.Data2 = uint16_t((b[4] << 8) | b[5]);
        g.Data3 = uint16_t((b[6] << 8) | b[7]);
        std::memcpy(g.Data4, b + 8, 8);
        QCOMPARE(guidToString(g), text);
    }

    void factoryQueryInterface_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("isFactory");
        QTest::newRow("IUnknown") << 0 << int(S_OK) << true;
        QTest::newRow("IClassFactory") << 1 << int(S_OK) << true;
        QTest::newRow("IDispatch") << 2 << int(E_NOINTERFACE) << false;
    }

    void factoryQueryInterface()
    {
        QFETCH(int, which);
        QFETCH(int, result);
        QFETCH(bool, isFactory);
        const IID *iids[] = {&IID_IUnknown, &IID_IClassFactory, &IID_IDispatch};
        // Preset to a non-null value so a refusal can be seen to write nullptr; a null out pointer
        // is refused with E_INVALIDARG.
        void *ppv = reinterpret_cast<void *>(0x1);
        QCOMPARE(int(classFactory.QueryInterface(*iids[which], &ppv)), result);
        QCOMPARE(ppv == static_cast<IClassFactory *>(&classFactory), isFactory);
        if (!isFactory)
            QVERIFY(!ppv);
        QCOMPARE(classFactory.QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
        // A static object: the counts never change.
        QCOMPARE(classFactory.AddRef(), ULONG(1));
        QCOMPARE(classFactory.Release(), ULONG(1));
    }

    void lockServer()
    {
        const ULONG refs = platform::serverProcessReferences();
        // Unlocking at zero leaves the count at 0. The first lock adds one server-process
        // reference, and two locks followed by three unlocks still end at 0 rather than below.
        QCOMPARE(classFactory.LockServer(FALSE), S_OK);
        QCOMPARE(Server::clientCount(), 0);
        QCOMPARE(classFactory.LockServer(TRUE), S_OK);
        QCOMPARE(Server::clientCount(), 1);
        QCOMPARE(platform::serverProcessReferences(), refs + 1);
        QCOMPARE(classFactory.LockServer(TRUE), S_OK);
        QCOMPARE(Server::clientCount(), 2);
        QCOMPARE(classFactory.LockServer(FALSE), S_OK);
        QCOMPARE(classFactory.LockServer(FALSE), S_OK);
        QCOMPARE(classFactory.LockServer(FALSE), S_OK);
        QCOMPARE(Server::clientCount(), 0);
    }

    void startAndStop()
    {
        const int tables = platform::registeredClassObjectCount();
        QVERIFY(!Server::isRunning());
        // start creates the driver's service and registers one class object; a second start reuses
        // both.
        QVERIFY(nuvexOpcServer.start());
        QVERIFY(Server::isRunning());
        loService *service = driver.service.load();
        QVERIFY(service);
        QCOMPARE(platform::registeredClassObjectCount(), tables + 1);
        // Starting again leaves no second service or class object behind.
        QVERIFY(nuvexOpcServer.start());
        QCOMPARE(driver.service.load(), service);
        QCOMPARE(platform::registeredClassObjectCount(), tables + 1);

        nuvexOpcServer.stop();
        QVERIFY(!Server::isRunning());
        QVERIFY(!driver.service.load());
        QCOMPARE(platform::registeredClassObjectCount(), tables);

        // Stopping a stopped server only releases one server-process reference.
        CoAddRefServerProcess();
        const ULONG refs = platform::serverProcessReferences();
        nuvexOpcServer.stop();
        QCOMPARE(platform::serverProcessReferences(), refs - 1);
        QVERIFY(!driver.service.load());

        // Without the class object, a client finds no server.
        OpcDaClient *client = nullptr;
        QCOMPARE(OpcDaClient::connect(nuvexOpcServer.serverInfo()->clsid, nullptr, &client), REGDB_E_CLASSNOTREG);
        QVERIFY(!client);
    }

    void aggregation()
    {
        QVERIFY(nuvexOpcServer.start());
        Outer outer;
        const LONG before = clientCounter.load();
        void *ppv = reinterpret_cast<void *>(0x1);
        // Asking for anything but IUnknown with an outer object is refused with no client counted,
        // yet clientCounter still advances by one, so the next client number is taken even by a
        // refused creation.
        QCOMPARE(createOnComThread(&outer, IID_IOPCServer, &ppv), CLASS_E_NOAGGREGATION);
        QCOMPARE(Server::clientCount(), 0);
        QCOMPARE(clientCounter.load(), before + 1);

        // Aggregated for IUnknown: the inner object, one client until it is released.
        QCOMPARE(createOnComThread(&outer, IID_IUnknown, &ppv), S_OK);
        QVERIFY(ppv);
        QCOMPARE(Server::clientCount(), 1);
        static_cast<IUnknown *>(ppv)->Release();
        // The count drops when the inner object is released, and the test polls for it.
        QTRY_COMPARE_WITH_TIMEOUT(Server::clientCount(), 0, 10000);
    }

    void failedQueryReleasesTheClient()
    {
        QVERIFY(nuvexOpcServer.start());
        CountReceiver receiver;
        connect(&nuvexOpcServer, &Server::clientCountChanged, &receiver, &CountReceiver::onCount, Qt::QueuedConnection);
        void *ppv = reinterpret_cast<void *>(0x1);
        // The client counted during creation is released again; the receiver ends with a single
        // signal carrying 0.
        QCOMPARE(createOnComThread(nullptr, IID_IDispatch, &ppv), E_NOINTERFACE);
        QVERIFY(!ppv);
        QCOMPARE(Server::clientCount(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(receiver.counts, QList<int>{0}, 10000);
    }

    void clientNames_data()
    {
        QTest::addColumn<QString>("identity");
        QTest::addColumn<bool>("given");
        QTest::addColumn<QString>("shown");
        QTest::newRow("user") << "DOMAIN\\operator" << true << "DOMAIN\\operator";
        // A null identity and an empty one both show as "{unknown}"; a 300-character identity is
        // kept whole.
        QTest::newRow("none") << QString() << false << "{unknown}";
        QTest::newRow("empty") << QString() << true << "{unknown}";
        QTest::newRow("long") << QString(300, QLatin1Char('x')) << true << QString(300, QLatin1Char('x'));
    }

    void clientNames()
    {
        QFETCH(QString, identity);
        QFETCH(bool, given);
        QFETCH(QString, shown);
        QVERIFY(nuvexOpcServer.start());
        const std::wstring id = identity.toStdWString();
        // The connection takes the next client number, which appears in the name as "#number
        // identity".
        const LONG number = clientCounter.load() + 1;
        OpcDaClient *raw = nullptr;
        QCOMPARE(OpcDaClient::connect(nuvexOpcServer.serverInfo()->clsid, given ? id.c_str() : nullptr, &raw), S_OK);
        std::unique_ptr<OpcDaClient> client(raw);
        QCOMPARE(QString::fromStdWString(client->name()), QStringLiteral("#%1 %2").arg(number).arg(shown));
        QCOMPARE(client->serverState(), OPC_STATUS_RUNNING);
        QCOMPARE(QString::fromStdString(client->stateReason()), QStringLiteral("Finished by client"));
        QCOMPARE(Server::clientCount(), 1);
        // After release the count is already 0 without waiting.
        client->release();
        QCOMPARE(Server::clientCount(), 0);
    }

    void formatName()
    {
        // The caller owns the returned wide array, released here through unique_ptr<wchar_t[]>.
        std::unique_ptr<wchar_t[]> name(formatClientName(3, L"{unknown}"));
        QCOMPARE(QString::fromWCharArray(name.get()), QStringLiteral("#3 {unknown}"));
        // The lowest int is written as -2147483647 - 1 because 2147483648 does not fit an int
        // literal; an empty text leaves the trailing space.
        name.reset(formatClientName(-2147483647 - 1, L""));
        QCOMPARE(QString::fromWCharArray(name.get()), QStringLiteral("#-2147483648 "));
    }

    // Counts change on toolkit threads and reach a receiver on the GUI thread queued.
    void clientCountsAcrossThreads()
    {
        QVERIFY(nuvexOpcServer.start());
        CountReceiver receiver;
        connect(&nuvexOpcServer, &Server::clientCountChanged, &receiver, &CountReceiver::onCount, Qt::QueuedConnection);
        REFCLSID clsid = nuvexOpcServer.serverInfo()->clsid;
        OpcDaClient *a = nullptr;
        OpcDaClient *b = nullptr;
        QCOMPARE(OpcDaClient::connect(clsid, L"a", &a), S_OK);
        // Each signal is awaited before the next connection, which fixes the order 1, 2.
        QTRY_COMPARE_WITH_TIMEOUT(receiver.counts.size(), 1, 10000);
        QCOMPARE(OpcDaClient::connect(clsid, L"b", &b), S_OK);
        QTRY_COMPARE_WITH_TIMEOUT(receiver.counts.size(), 2, 10000);
        // Deleting a client releases its connection; the count falls to 1.
        delete a;
        QTRY_COMPARE_WITH_TIMEOUT(receiver.counts, (QList<int>{1, 2, 1}), 10000);
        for (QThread *t : receiver.threads)
            QCOMPARE(t, QThread::currentThread());
        delete b;
        QTRY_COMPARE_WITH_TIMEOUT(receiver.counts, (QList<int>{1, 2, 1, 0}), 10000);
    }

    void stopWithClientConnected()
    {
        QVERIFY(nuvexOpcServer.start());
        OpcDaClient *raw = nullptr;
        QCOMPARE(OpcDaClient::connect(nuvexOpcServer.serverInfo()->clsid, nullptr, &raw), S_OK);
        std::unique_ptr<OpcDaClient> client(raw);
        DWORD group = 0;
        QCOMPARE(client->addGroup(true, 100, &group), S_OK);
        // The service goes while the client still holds its object; the client gets failures, not
        // a crash, and its end is still reported.
        nuvexOpcServer.stop();
        std::vector<DWORD> items;
        std::vector<HRESULT> errors;
        // After stop the group still accepts calls but adds nothing: the call returns S_FALSE and
        // the item's error is OPC_E_UNKNOWNITEMID.
        QCOMPARE(client->addItems(group, {"x"}, items, errors), S_FALSE);
        QCOMPARE(errors[0], OPC_E_UNKNOWNITEMID);
        client.reset();
        QCOMPARE(Server::clientCount(), 0);
    }

    // ---- Registration

    void registerWritesTheKeys()
    {
        // Checks the full key layout: the ProgID key, the AppID and CLSID keys, LocalServer32
        // naming this test executable, and two implemented categories. Unregistering removes them,
        // and a second unregister with nothing left still succeeds.
        QVERIFY(!nuvexOpcServer.isRegistered());
        QVERIFY(nuvexOpcServer.registerServer(0));
        QVERIFY(nuvexOpcServer.isRegistered());
        auto root = classesRoot();
        const QString clsid = clsidText();
        QCOMPARE(root->value("OPC.Velmora/Default").toString(), QStringLiteral("Velmora OPC Server"));
        QCOMPARE(root->value("OPC.Velmora/Vendor").toString(), QStringLiteral("Velmora"));
        QCOMPARE(root->value("OPC.Velmora/CLSID/Default").toString(), clsid);
        QCOMPARE(root->value("AppID/" + clsid + "/Default").toString(), QStringLiteral("Velmora OPC Server"));
        QCOMPARE(root->value("CLSID/" + clsid + "/Default").toString(), QStringLiteral("Velmora OPC Server"));
        QCOMPARE(root->value("CLSID/" + clsid + "/AppID").toString(), clsid);
        QCOMPARE(root->value("CLSID/" + clsid + "/LocalServer32/Default").toString(),
                 QCoreApplication::applicationFilePath());
        QCOMPARE(root->value("CLSID/" + clsid + "/ProgID/Default").toString(), QStringLiteral("OPC.Velmora"));
        root->beginGroup("CLSID/" + clsid + "/Implemented Categories");
        QCOMPARE(root->childGroups(), (QStringList{"{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}",
                                                   "{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}"}));
        root.reset();

        QVERIFY(nuvexOpcServer.unregisterServer(0));
        QVERIFY(!nuvexOpcServer.isRegistered());
        root = classesRoot();
        QVERIFY(!root->childGroups().contains("OPC.Velmora"));
        QVERIFY(!root->contains("AppID/" + clsid + "/Default"));
        QVERIFY(!root->contains("CLSID/" + clsid + "/Default"));
        QVERIFY(!root->contains("CLSID/" + clsid + "/Implemented Categories/{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}/Default"));
        // Removing again, with nothing registered, succeeds.
        QVERIFY(nuvexOpcServer.unregisterServer(2000));
    }

    void eachCheckOfTheRegistration_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("registered");
        const QString c = clsidText();
        // Each numbered row changes one value that isRegistered checks; a different letter case
        // counts as wrong, as do the lowercased CLSID and ProgID. Vendor and categories are not
        // checked.
        QTest::newRow("1 progid name") << "OPC.Velmora/Default" << "Velmora OPC server" << false;
        QTest::newRow("2 progid clsid") << "OPC.Velmora/CLSID/Default" << c.toLower() << false;
        QTest::newRow("3 appid name") << "AppID/" + c + "/Default" << "" << false;
        QTest::newRow("4 class name") << "CLSID/" + c + "/Default" << "Other" << false;
        QTest::newRow("5 class appid") << "CLSID/" + c + "/AppID" << "{00000000-0000-0000-0000-000000000000}" << false;
        QTest::newRow("6 other executable") << "CLSID/" + c + "/LocalServer32/Default" << "/opt/other/ostrivo" << false;
        QTest::newRow("7 class progid") << "CLSID/" + c + "/ProgID/Default" << "opc.velmora" << false;
        QTest::newRow("vendor plays no part") << "OPC.Velmora/Vendor" << "Someone" << true;
        QTest::newRow("categories play no part")
            << "CLSID/" + c + "/Implemented Categories/{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}/Default" << "x" << true;
    }

    void eachCheckOfTheRegistration()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, registered);
        // writeRegistry writes the keys directly; one value is then overwritten, and for rows that
        // break the check, removing the key must fail it too.
        QVERIFY(nuvexOpcServer.writeRegistry());
        QVERIFY(nuvexOpcServer.isRegistered());
        {
            auto root = classesRoot();
            root->setValue(key, value);
        }
        QCOMPARE(nuvexOpcServer.isRegistered(), registered);
        // A missing value fails the same way as a wrong one.
        if (!registered) {
            auto root = classesRoot();
            root->remove(key);
            root.reset();
            QVERIFY(!nuvexOpcServer.isRegistered());
        }
    }

    void registerWithoutRights()
    {
        // A store that cannot be written: the hive's file is a folder.
        const QString hive = platform::hiveFileName(QStringLiteral("HKEY_CLASSES_ROOT"));
        // isRegistrarAvailable is false, registerServer fails within 1.5 s of its 2000 budget, and
        // unregisterServer still reports success. The folder is removed afterwards so cleanup can
        // remove a file again.
        QVERIFY(QDir().mkpath(hive));
        QVERIFY(!nuvexOpcServer.isRegistrarAvailable());
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!nuvexOpcServer.registerServer(2000));
        QVERIFY(clock.elapsed() < 1500);
        QVERIFY(!nuvexOpcServer.isRegistered());
        QVERIFY(nuvexOpcServer.unregisterServer(2000));
        QVERIFY(QDir(hive).removeRecursively());
    }

    void registrarCommandLines()
    {
        const QString c = clsidText();
        // The registrar gets the CLSID, name, ProgID, vendor and executable file name when
        // registering, and only the CLSID and ProgID when unregistering.
        QCOMPARE(nuvexOpcServer.registrarArguments().join(' '),
                 QStringLiteral("-reg -clsid %1 -name Velmora OPC Server -progid OPC.Velmora -vendor Velmora -filename %2")
                     .arg(c, QFileInfo(QCoreApplication::applicationFilePath()).fileName()));
        QCOMPARE(nuvexOpcServer.unregistrarArguments().join(' '),
                 QStringLiteral("-unreg -clsid %1 -progid OPC.Velmora").arg(c));
        // The registrar is expected as reg.exe next to the executable; launchRegistrar returns
        // false in this test.
        QCOMPARE(Server::registrarPath(), QDir(QCoreApplication::applicationDirPath()).filePath("reg.exe"));
        QVERIFY(!nuvexOpcServer.launchRegistrar());
    }
};

QTEST_GUILESS_MAIN(TestServer)
#include "tst_server.moc"
