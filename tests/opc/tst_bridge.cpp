// End to end: an OPC client (the toolkit's client surface) talks to the server while the device
// model publishes values.

#include "opc/server.h"
#include "testcase.h"

#include "app/wiring.h"
#include "core/opchelpers.h"
#include "core/settings.h"
#include "log/applog.h"
#include "model/appdevices.h"
#include "model/cmdtag.h"
#include "model/modeltestsupport.h"
#include "model/protocol.h"
#include "opc/driver.h"
#include "opc/serverlogentity.h"
#include "platform/opcclient.h"
#include "testsupport.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace modeltest;

namespace {

struct Change
{
    DWORD item;
    VARIANT value;
    WORD quality;
    FILETIME stamp;
    std::thread::id thread;
};

// Collects the data changes that a client receives (on the toolkit's thread).
class Received
{
public:
    OpcDaClient::DataChange callback()
    {
        return [this](DWORD, const std::vector<OpcItemState> &changes) {
            std::lock_guard<std::mutex> guard(lock);
            for (const OpcItemState &s : changes)
                all.push_back({s.item, s.value, s.quality, s.stamp, std::this_thread::get_id()});
        };
    }
    int count(DWORD item) const
    {
        std::lock_guard<std::mutex> guard(lock);
        int n = 0;
        for (const Change &c : all)
            n += c.item == item;
        return n;
    }
    bool has(DWORD item) const { return count(item) > 0; }
    Change last(DWORD item) const
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->item == item)
                return *it;
        return Change{0, VARIANT{}, 0, FILETIME{0, 0}, std::thread::id()};
    }
    std::vector<std::thread::id> threads() const
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::thread::id> out;
        for (const Change &c : all)
            out.push_back(c.thread);
        return out;
    }

private:
    mutable std::mutex lock;
    std::vector<Change> all;
};

FILETIME stampOf(qint64 value)
{
    return opc::makeFileTime(value);
}

std::unique_ptr<OpcDaClient> connectClient(const wchar_t *identity = L"tester")
{
    OpcDaClient *raw = nullptr;
    if (OpcDaClient::connect(nuvexOpcServer.serverInfo()->clsid, identity, &raw) != S_OK)
        return nullptr;
    return std::unique_ptr<OpcDaClient>(raw);
}

// A client with one active group that holds the items.
struct ClientGroup
{
    std::unique_ptr<OpcDaClient> client;
    DWORD group = 0;
    std::vector<DWORD> items;
};

// Without a client when it cannot connect, make the group or add every item.
ClientGroup openGroup(DWORD rate, const std::vector<std::string> &itemIds)
{
    ClientGroup g;
    g.client = connectClient();
    std::vector<HRESULT> errors;
    if (!g.client || g.client->addGroup(true, rate, &g.group) != S_OK
        || g.client->addItems(g.group, itemIds, g.items, errors) != S_OK)
        g.client.reset();
    return g;
}

} // namespace

class TestBridge : public TestCase
{
    Q_OBJECT
    TestEnvironment environment;
    FakeDevice *device = nullptr;
    Tag *t1 = nullptr; // int16, writable
    Tag *t2 = nullptr; // uint16, read only
    Tag *t3 = nullptr; // float32, writable

    void publish(Tag *tag, const VARIANT &value, quint16 quality, qint64 stamp)
    {
        tag->setValue(value, quality, stampOf(stamp));
        device->publish({tag});
    }

private slots:
    void initTestCase()
    {
        TestCase::initTestCase();
        // The layers linked as the program links them: devices run their protocol's interface, the
        // OPC driver publishes their tags.
        connectLayers();
        // The read callback's debug line comes with every read from the device.
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
        platform::registerVariantMetaType();
        sets::mainSettings.refreshRateMin = 20;
        sets::mainSettings.branchStepSymbol = '/';
        sets::mainSettings.log.showLog = false;
    }

    void init()
    {
        TestCase::init();
        sets::mainSettings.useBandwidthTag = false;
        device = new FakeDevice(QStringLiteral("dev1"));
        t1 = addTag(device, QStringLiteral("t1"), QStringLiteral("int16"), 1);
        t2 = addTag(device, QStringLiteral("t2"), QStringLiteral("uint16"), 2, true);
        t3 = addTag(device, QStringLiteral("t3"), QStringLiteral("float32"), 3);
        appDevices.append(device);
        QVERIFY(nuvexOpcServer.start());
        appDevices.start();
        QVERIFY(device->fakeInterface());
    }

    void cleanup()
    {
        nuvexOpcServer.stop();
        appDevices.clear();
        QTRY_COMPARE_WITH_TIMEOUT(Server::clientCount(), 0, 10000);
        TestCase::cleanup();
    }

    void subscribeAndReceive()
    {
        auto client = connectClient();
        QVERIFY(client);
        DWORD group = 0;
        DWORD revised = 0;
        QCOMPARE(client->addGroup(true, 50, &group, &revised), S_OK);
        QCOMPARE(revised, DWORD(50));
        Received received;
        client->setDataCallback(group, received.callback());
        std::vector<DWORD> items;
        std::vector<HRESULT> errors;
        // Item ids without regard to case; an unknown one fails alone.
        QCOMPARE(client->addItems(group, {"dev1/t1", "DEV1/T3", "dev1/none"}, items, errors), S_FALSE);
        QCOMPARE(errors, (std::vector<HRESULT>{S_OK, S_OK, OPC_E_UNKNOWNITEMID}));
        QTRY_VERIFY_WITH_TIMEOUT(t1->isActive() && t3->isActive(), 10000);
        QVERIFY(!t2->isActive());

        // First the values the cache holds, then each change with quality and time stamp.
        QTRY_VERIFY_WITH_TIMEOUT(received.has(items[0]) && received.has(items[1]), 10000);
        QCOMPARE(received.last(items[0]).quality, WORD(32));
        publish(t1, i2(42), 192, 133500000000000000LL);
        QTRY_COMPARE_WITH_TIMEOUT(received.last(items[0]).value.iVal, SHORT(42), 10000);
        Change c = received.last(items[0]);
        QCOMPARE(c.value.vt, VARTYPE(VT_I2));
        QCOMPARE(c.quality, WORD(192));
        QCOMPARE(opc::fileTimeValue(c.stamp), 133500000000000000LL);
        for (std::thread::id id : received.threads())
            QVERIFY(id != std::this_thread::get_id());

        // A quality change alone is a change; publishing an unchanged record is none.
        const int t1Count = received.count(items[0]);
        t1->setValue(i2(42), 192, stampOf(133500000000000000LL));
        publish(t3, r4(2.5f), 192, 133500000000000001LL);
        QTRY_COMPARE_WITH_TIMEOUT(received.last(items[1]).value.fltVal, 2.5f, 10000);
        device->publish({t1, t3});
        publish(t1, i2(42), 24, 133500000000000000LL);
        QTRY_COMPARE_WITH_TIMEOUT(received.last(items[0]).quality, WORD(24), 10000);
        QCOMPARE(received.count(items[0]), t1Count + 1);
    }

    void writeReachesTheDevice()
    {
        auto [client, group, items] = openGroup(100, {"dev1/t1", "dev1/t2"});
        QVERIFY(client);
        std::vector<HRESULT> errors;

        // The read-only item is refused with bad rights, and the whole write says so.
        QCOMPARE(client->write(group, items, {i4(7), i4(9)}, errors), S_FALSE);
        QCOMPARE(errors, (std::vector<HRESULT>{S_OK, OPC_E_BADRIGHTS}));
        QTRY_COMPARE_WITH_TIMEOUT(device->fakeInterface()->writes.size(), 1, 10000);
        QCOMPARE(device->fakeInterface()->writes[0].vt, VARTYPE(VT_I2));
        QCOMPARE(device->fakeInterface()->writes[0].iVal, SHORT(7));

        // The written value is not in the cache until the device publishes it.
        std::vector<OpcItemState> states;
        QCOMPARE(client->read(group, false, {items[0]}, states), S_OK);
        QCOMPARE(states[0].quality, WORD(32));
        QVERIFY(states[0].value.iVal != 7);
        OpcDaClient::clear(states);

        // A tag that turned read only after it was published: the driver refuses, and the client
        // hears a failure, never an accepted write.
        t1->setReadonly(true);
        QCOMPARE(client->write(group, {items[0]}, {i4(8)}, errors), S_FALSE);
        QCOMPARE(errors, (std::vector<HRESULT>{OPC_E_BADRIGHTS}));
        QCoreApplication::processEvents();
        QCOMPARE(device->fakeInterface()->writes.size(), 1);
    }

    // A client's text lives only as long as its write call: the client may reuse or free it as
    // soon as the call returns, before the GUI thread takes the write. The write callback is
    // called here as the toolkit calls it, with a string of the test's own that is overwritten
    // and freed right after: a hand-over that kept a pointer to it finds other digits (or freed
    // memory) there, in a plain build too. Through a client the stand-in's own copy would be freed
    // instead, whose old contents a plain build still reads as they were.
    void textWriteOutlivesTheClientsString_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("command"); // -1: a value for the device
        QTest::addColumn<QString>("expected");
        // A value for the device crosses as the number it converts to; a command takes the text
        // as written, so its row is the one that sees a hand-over keeping the client's string.
        QTest::newRow("int16") << "t1" << "-12" << -1 << "-12";
        QTest::newRow("float32") << "t3" << "2.5" << -1 << "2.5";
        QTest::newRow("read by address") << "read-by-address" << "300" << int(CmdTag::ReadByAddress) << "300";
    }

    void textWriteOutlivesTheClientsString()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(int, command);
        QFETCH(QString, expected);
        // The command tag is published with the others at the next start.
        nuvexOpcServer.stop();
        device->appendChild(new CmdTag(CmdTag::ReadByAddress, QStringLiteral("read-by-address"), device));
        QVERIFY(nuvexOpcServer.start());
        Tag *tag = static_cast<Tag *>(device->child(name));
        QVERIFY(tag && tag->tagId() != 0);

        VARIANT written;
        VariantInit(&written);
        written.vt = VT_BSTR;
        written.bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR *>(text.utf16()), UINT(text.size()));
        loTagPair pair{tag->tagId(), tag, 100};
        HRESULT error = E_FAIL;
        HRESULT master = E_FAIL;
        QCOMPARE(writeTags(nullptr, 1, &pair, &written, &error, &master), 1);
        QCOMPARE(error, S_OK);
        QCOMPARE(master, S_OK);
        std::fill_n(written.bstrVal, SysStringLen(written.bstrVal), OLECHAR(u'9'));
        VariantClear(&written);

        FakeInterface *fake = device->fakeInterface();
        if (command < 0) {
            QTRY_COMPARE_WITH_TIMEOUT(fake->writes.size(), 1, 10000);
            QCOMPARE(opc::variantText(fake->writes[0]), expected);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(fake->commands.size(), 1, 10000);
            QCOMPARE(fake->commands[0].first, command);
            const VARIANT &value = fake->commands[0].second.get();
            QCOMPARE(value.vt, VARTYPE(VT_BSTR));
            QCOMPARE(QString::fromUtf16(value.bstrVal, int(SysStringLen(value.bstrVal))), expected);
        }
    }

    // A device removed while clients write to, read and subscribe its items: the callbacks that
    // use its tags end before the tags go, and later ones leave them alone. An IEC device with its
    // own record: the write callback reads the device and that record to judge an int16 write, so
    // a device that took its parts down before its tags were withdrawn is seen by the sanitizers
    // (a call into a half-destroyed device, its freed record, the unordered accesses). Besides the
    // client that does everything, writers that only write the int16 item, each on the toolkit
    // thread of its own client, keep such a call under way while the device goes.
    void deviceRemovedWhileAClientUsesIt()
    {
        device->setProtocol(KindIec104);
        iec60870_5_10x::DeviceSettings settings;
        settings.appSettings.valueWriteType = 49;
        device->setIecSettings(settings);
        t1->setIecAddresses({100});
        t3->setIecAddresses({101});
        auto [client, group, items] = openGroup(20, {"dev1/t1", "dev1/t3"});
        QVERIFY(client);
        constexpr int writerCount = 3;
        std::vector<ClientGroup> writers;
        for (int i = 0; i < writerCount; ++i) {
            writers.push_back(openGroup(20, {"dev1/t1"}));
            QVERIFY(writers.back().client);
        }
        std::vector<HRESULT> errors;
        // The callbacks' log lines name the tags by their paths, so they read the device too.
        sets::mainSettings.log.showLog = true;
        const int mask = appLog.server.mask;
        appLog.server.mask = 15;

        // Between its stop and its removal the device refuses the clients' writes with a line each.
        MessageCapture capture;
        // Put back, and the clients' threads stopped and joined, also when a check below gives up
        // early: a thread still joinable at the return would end the whole program.
        std::atomic<bool> stop{false};
        std::vector<std::thread> users;
        struct Restore
        {
            std::atomic<bool> &stop;
            std::vector<std::thread> &users;
            const int mask;
            void join()
            {
                stop = true;
                for (std::thread &user : users)
                    if (user.joinable())
                        user.join();
            }
            ~Restore()
            {
                join();
                appLog.server.mask = mask;
                sets::mainSettings.log.showLog = false;
            }
        } restore{stop, users, mask};
        std::atomic<int> rounds{0};
        // Structured bindings are captured through init-captures.
        users.emplace_back([&, &client = client, group = group, &items = items] {
            std::vector<HRESULT> errors;
            std::vector<OpcItemState> states;
            for (int round = 0; !stop.load(); ++round) {
                client->write(group, items, {i4(round % 100), r4(float(round))}, errors);
                client->read(group, true, items, states);
                OpcDaClient::clear(states);
                client->setItemsActive(group, {items[round % 2]}, round % 4 < 2, errors);
                client->setUpdateRate(group, DWORD(20 + (round % 3) * 10));
                rounds.fetch_add(1);
            }
        });
        std::vector<std::atomic<int>> written(writers.size());
        for (size_t i = 0; i < writers.size(); ++i) {
            users.emplace_back([&stop, &writer = writers[i], &calls = written[i]] {
                // The item many times in one call: the callback is under way nearly all the time.
                const std::vector<DWORD> many(100, writer.items.front());
                std::vector<HRESULT> errors;
                for (int round = 0; !stop.load(); ++round) {
                    writer.client->write(writer.group, many, std::vector<VARIANT>(many.size(), i4(round % 100)), errors);
                    calls.fetch_add(1);
                }
            });
        }
        // Writes reach the device while it is there, from every client.
        QTRY_VERIFY_WITH_TIMEOUT(rounds.load() > 2 && std::all_of(written.begin(), written.end(), [](const std::atomic<int> &calls) {
                                     return calls.load() > 2;
                                 }),
                                 10000);
        QVERIFY(device->fakeInterface()->writes.size() > 10);
        appDevices.remove(0);
        device = nullptr;
        const int removedAt = rounds.load();
        QTRY_VERIFY_WITH_TIMEOUT(rounds.load() > removedAt + 50, 10000);
        restore.join();

        // Its items stay in the toolkit, but a write to them is refused.
        QCOMPARE(client->write(group, items, {i4(1), r4(1)}, errors), S_FALSE);
        QCOMPARE(errors, (std::vector<HRESULT>{OPC_E_BADRIGHTS, OPC_E_BADRIGHTS}));
        const QRegularExpression stopped(QStringLiteral("^Tag /dev1/t[13]: write refused: value \\d+, the device is stopped$"));
        for (const QString &line : capture.messages())
            QVERIFY2(stopped.match(line).hasMatch(), qPrintable(line));
    }

    void writeCallbackResults()
    {
        t2->setReadonly(true);
        loTagPair pairs[3] = {{t1->tagId(), t1, 100}, {t2->tagId(), t2, 100}, {t3->tagId(), t3, 100}};
        VARIANT values[3] = {i2(1), ui2(2), r4(3)};
        HRESULT errors[3] = {E_FAIL, E_FAIL, E_FAIL};
        HRESULT master = E_FAIL;
        QCOMPARE(writeTags(nullptr, 3, pairs, values, errors, &master), 1);
        QCOMPARE(errors[0], S_OK);
        QCOMPARE(errors[1], OPC_E_BADRIGHTS);
        QCOMPARE(errors[2], S_OK);
        QCOMPARE(master, S_FALSE);
        for (const loTagPair &p : pairs)
            QCOMPARE(p.tpTi, 0u);
        QTRY_COMPARE_WITH_TIMEOUT(device->fakeInterface()->writes.size(), 2, 10000);

        loTagPair good[1] = {{t1->tagId(), t1, 100}};
        QCOMPARE(writeTags(nullptr, 1, good, values, errors, &master), 1);
        QCOMPARE(master, S_OK);
    }

    void readFromDevice()
    {
        auto [client, group, items] = openGroup(100, {"dev1/t3"});
        QVERIFY(client);
        std::vector<HRESULT> errors;
        // The device side has a new value that it has not published yet.
        t3->setValue(r4(1.5f), 192, stampOf(133600000000000000LL));
        std::vector<OpcItemState> states;
        QCOMPARE(client->read(group, false, items, states), S_OK);
        QCOMPARE(states[0].quality, WORD(32));
        sets::mainSettings.log.showLog = true;
        LogLines lines(0);
        QCOMPARE(client->read(group, true, items, states), S_OK);
        sets::mainSettings.log.showLog = false;
        const QString time = opc::fromFileTime(133600000000000000LL).toUTC().toString(QStringLiteral("hh:mm:ss dd/MM/yy"));
        QCOMPARE(lines.take(), (QStringList{"Read tag " + t3->path(), "Update cache for tags(1):",
                                             "\t" + t3->path() + "=1.5 GOOD " + time}));
        QCOMPARE(states[0].value.vt, VARTYPE(VT_R4));
        QCOMPARE(states[0].value.fltVal, 1.5f);
        QCOMPARE(states[0].quality, WORD(192));
        QCOMPARE(opc::fileTimeValue(states[0].stamp), 133600000000000000LL);
        QCOMPARE(client->read(group, true, {999}, states), S_FALSE);
        QCOMPARE(states[0].error, OPC_E_INVALIDHANDLE);
        OpcDaClient::clear(states);
    }

    void updateRates()
    {
        auto client = connectClient();
        QVERIFY(client);
        DWORD slow = 0;
        DWORD fast = 0;
        DWORD revised = 0;
        QCOMPARE(client->addGroup(true, 1000, &slow), S_OK);
        std::vector<DWORD> items;
        std::vector<HRESULT> errors;
        QCOMPARE(client->addItems(slow, {"dev1/t1"}, items, errors), S_OK);
        QTRY_VERIFY_WITH_TIMEOUT(t1->isActive(), 10000);
        QCOMPARE(t1->updateRate(), 1000);

        QCOMPARE(client->setUpdateRate(slow, 200, &revised), S_OK);
        QCOMPARE(revised, DWORD(200));
        QCOMPARE(t1->updateRate(), 200);
        // The fastest group that holds a tag sets its rate; the minimum bounds every group.
        QCOMPARE(client->addGroup(true, 5, &fast, &revised), S_OK);
        QCOMPARE(revised, DWORD(20));
        QCOMPARE(client->addItems(fast, {"dev1/t1"}, items, errors), S_OK);
        QCOMPARE(t1->updateRate(), 20);
        QCOMPARE(client->removeGroup(fast), S_OK);
        QCOMPARE(t1->updateRate(), 200);
        QVERIFY(t1->isActive());

        // The change is logged for the active tags.
        sets::mainSettings.log.showLog = true;
        LogLines lines(0);
        const int mask = appLog.server.mask;
        appLog.server.mask = 15;
        QCOMPARE(client->setUpdateRate(slow, 300, &revised), S_OK);
        appLog.server.mask = mask;
        sets::mainSettings.log.showLog = false;
        QCOMPARE(lines.take(), (QStringList{"Update rate for tags:", "\t" + t1->path() + " 300"}));
    }

    void unsubscribe()
    {
        auto a = connectClient(L"a");
        auto b = connectClient(L"b");
        QVERIFY(a && b);
        DWORD ga = 0;
        DWORD gb = 0;
        QCOMPARE(a->addGroup(true, 100, &ga), S_OK);
        QCOMPARE(b->addGroup(true, 100, &gb), S_OK);
        std::vector<DWORD> ia, ib;
        std::vector<HRESULT> errors;
        QCOMPARE(a->addItems(ga, {"dev1/t1", "dev1/t3"}, ia, errors), S_OK);
        QCOMPARE(b->addItems(gb, {"dev1/t1"}, ib, errors), S_OK);
        QVERIFY(t1->isActive() && t3->isActive());

        sets::mainSettings.log.showLog = true;
        LogLines lines(0);
        // While another client holds a tag, it stays active.
        QCOMPARE(a->setGroupActive(ga, false), S_OK);
        QVERIFY(t1->isActive());
        QVERIFY(!t3->isActive());
        QCOMPARE(b->setItemsActive(gb, ib, false, errors), S_OK);
        QVERIFY(!t1->isActive());
        sets::mainSettings.log.showLog = false;
        QCOMPARE(lines.take(), (QStringList{"Unsubscribe to tags:", "\t" + t3->path(), "Unsubscribe to tags:",
                                             "\t" + t1->path()}));

        // Active again, then the client goes: its tags become inactive and the count falls.
        QCOMPARE(a->setGroupActive(ga, true), S_OK);
        QVERIFY(t1->isActive() && t3->isActive());
        QCOMPARE(Server::clientCount(), 2);
        a->release();
        QVERIFY(!t1->isActive() && !t3->isActive());
        QCOMPARE(Server::clientCount(), 1);
        b.reset();
        QCOMPARE(Server::clientCount(), 0);
    }

    void stopMakesTagsInactive()
    {
        auto [client, group, items] = openGroup(100, {"dev1/t1"});
        QVERIFY(client);
        std::vector<HRESULT> errors;
        QVERIFY(t1->isActive());
        nuvexOpcServer.stop();
        QVERIFY(!t1->isActive());
        client.reset();
        QCOMPARE(Server::clientCount(), 0);
    }

    void bandwidthItem()
    {
        nuvexOpcServer.stop();
        sets::mainSettings.useBandwidthTag = true;
        QVERIFY(nuvexOpcServer.start());
        sets::mainSettings.useBandwidthTag = false;
        QCOMPARE(bandwidthTag.value().iVal, SHORT(255));
        QCOMPARE(bandwidthTag.quality(), quint16(192));
        // Off: nothing happens.
        bandwidthTag.setValue(i2(777), 192);
        driver.updateBandwidth();
        QCOMPARE(bandwidthTag.value().iVal, SHORT(777));
        sets::mainSettings.useBandwidthTag = true;
        auto [client, group, items] = openGroup(100, {"BANDWIDTH"});
        QVERIFY(client);
        std::vector<HRESULT> errors;
        driver.updateBandwidth();
        std::vector<OpcItemState> states;
        QCOMPARE(client->read(group, false, items, states), S_OK);
        QCOMPARE(states[0].value.vt, VARTYPE(VT_I2));
        QVERIFY(states[0].value.iVal >= 0 && states[0].value.iVal <= 100);
        QCOMPARE(states[0].quality, WORD(192));
        sets::mainSettings.useBandwidthTag = false;
        OpcDaClient::clear(states);
    }

    // Several clients read, write, subscribe and change rates while the device publishes.
    void clientsAndDevicesConcurrently()
    {
        constexpr int clientCount = 4;
        std::vector<std::unique_ptr<OpcDaClient>> clients;
        std::vector<std::unique_ptr<Received>> received(clientCount);
        std::vector<DWORD> groups(clientCount);
        std::vector<std::vector<DWORD>> items(clientCount);
        for (int c = 0; c < clientCount; ++c) {
            clients.push_back(connectClient(QStringLiteral("c%1").arg(c).toStdWString().c_str()));
            QVERIFY(clients.back());
            received[c].reset(new Received);
            std::vector<HRESULT> errors;
            QCOMPARE(clients[c]->addGroup(true, 20, &groups[c]), S_OK);
            clients[c]->setDataCallback(groups[c], received[c]->callback());
            QCOMPARE(clients[c]->addItems(groups[c], {"dev1/t1", "dev1/t2", "dev1/t3"}, items[c], errors), S_OK);
        }
        QCOMPARE(Server::clientCount(), clientCount);

        std::atomic<bool> stop{false};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < clientCount; ++c) {
            threads.emplace_back([&, c] {
                OpcDaClient *client = clients[size_t(c)].get();
                const DWORD g = groups[size_t(c)];
                const std::vector<DWORD> &its = items[size_t(c)];
                std::vector<OpcItemState> states;
                std::vector<HRESULT> errors;
                for (int round = 0; !stop.load(); ++round) {
                    if (FAILED(client->read(g, round % 2 == 0, its, states)))
                        ++failures;
                    OpcDaClient::clear(states);
                    if (client->write(g, {its[0], its[1]}, {i4(round % 100), i4(1)}, errors) != S_FALSE
                        || errors[0] != S_OK || errors[1] != OPC_E_BADRIGHTS)
                        ++failures;
                    client->setUpdateRate(g, DWORD(20 + (round % 3) * 10));
                    if (round % 5 == 0) {
                        client->setItemsActive(g, {its[2]}, false, errors);
                        client->setItemsActive(g, {its[2]}, true, errors);
                    }
                }
            });
        }

        QElapsedTimer clock;
        clock.start();
        int round = 0;
        while (clock.elapsed() < 1500) {
            ++round;
            t1->setValue(i2(SHORT(round)), 192, stampOf(133700000000000000LL + round));
            t2->setValue(ui2(quint16(round)), 192, stampOf(133700000000000000LL + round));
            t3->setValue(r4(float(round)), 192, stampOf(133700000000000000LL + round));
            device->publish({t1, t2, t3});
        }
        stop = true;
        for (auto &t : threads)
            t.join();
        // The queued writes are taken on this thread only now: Qt hands them over under its own
        // posted-event lock, which ThreadSanitizer cannot see, while the joins above order them.
        QCOMPARE(failures.load(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(device->fakeInterface()->writes.size() > 0, 10000);

        // Every client ends with the last value.
        publish(t3, r4(-1.0f), 192, 133800000000000000LL);
        for (int c = 0; c < clientCount; ++c)
            QTRY_COMPARE_WITH_TIMEOUT(received[c]->last(items[c][2]).value.fltVal, -1.0f, 10000);
        QVERIFY(t1->isActive() && t2->isActive() && t3->isActive());
        clients.clear();
        QCOMPARE(Server::clientCount(), 0);
        QVERIFY(!t1->isActive() && !t2->isActive() && !t3->isActive());
    }
};

QTEST_GUILESS_MAIN(TestBridge)
#include "tst_bridge.moc"
