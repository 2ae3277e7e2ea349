// The toolkit's client objects as an OPC client sees them, with a driver that records its
// callbacks.

#include "platform/lightopc.h"
#include "platform/opcclient.h"
#include "testcase.h"

#include "testsupport.h"
#include "varianttestsupport.h"

#include <QtTest>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// One driver callback as recorded: its kind, its count, a copy of the tag pairs and the calling
// thread. For subscriptions the count is negative when they are cancelled.
struct Call
{
    char kind; // 'r'ead, 'w'rite, 'u'pdate rate, 's'ubscribe
    int count;
    std::vector<loTagPair> pairs;
    std::thread::id thread;
};

// Driver callbacks arrive on toolkit threads while the test thread reads the log, so every access
// holds this mutex.
std::mutex callsLock;
std::vector<Call> calls;
// Chooses how onWrite behaves; init resets it to true before each test.
std::atomic<bool> zeroWritten{true};
std::atomic<int> released{0};

void record(char kind, int count, const loTagPair *pairs, unsigned n)
{
    std::lock_guard<std::mutex> guard(callsLock);
    calls.push_back({kind, count, std::vector<loTagPair>(pairs, pairs + n), std::this_thread::get_id()});
}

std::vector<Call> takeCalls()
{
    std::lock_guard<std::mutex> guard(callsLock);
    std::vector<Call> out;
    // Swapping leaves the log empty, so each check sees only the calls made since the previous
    // take.
    out.swap(calls);
    return out;
}

loTagValue recordOf(loTagId ti, LONG v, WORD quality, DWORD stamp)
{
    loTagValue r;
    // Zeroing sets tsError to S_OK. The stamp's high word is 1.
    std::memset(&r, 0, sizeof r);
    r.tvValue = i4(v);
    r.tvState.tsQuality = quality;
    r.tvState.tsTime = FILETIME{stamp, 1};
    r.tvTi = ti;
    return r;
}

int onRead(const loCaller *caller, unsigned count, loTagPair *pairs)
{
    record('r', int(count), pairs, count);
    // A read refreshes the cache from inside the callback: the toolkit holds no lock here.
    for (unsigned i = 0; i < count; ++i) {
        // Each read tag gets 500 + its id, quality 192 and stamp 77, the values readAndWrite
        // expects back.
        const loTagValue v = recordOf(pairs[i].tpTi, 500 + LONG(pairs[i].tpTi), 192, 77);
        loCacheUpdate(caller->caService, 1, &v, nullptr);
    }
    return 1;
}

int onWrite(const loCaller *, unsigned count, loTagPair *pairs, VARIANT *values, HRESULT *errors, HRESULT *master)
{
    record('w', int(count), pairs, count);
    bool refused = false;
    for (unsigned i = 0; i < count; ++i) {
        // Negative values are refused.
        errors[i] = values[i].lVal < 0 ? OPC_E_BADRIGHTS : S_OK;
        refused = refused || values[i].lVal < 0;
        if (zeroWritten)
            pairs[i].tpTi = 0;
    }
    *master = refused ? S_FALSE : S_OK;
    return 1;
}

void onRates(const loCaller *, unsigned count, loTagPair *pairs)
{
    record('u', int(count), pairs, count);
}

void onSubscribe(const loCaller *, int count, loTagPair *pairs)
{
    // A negative count cancels subscriptions, so its absolute value is the number of pairs.
    record('s', count, pairs, unsigned(std::abs(count)));
}

void onReleased(wchar_t *name, loService *, LightOPCServer *)
{
    // Frees the name that CreateInstance allocated and counts the releases. The tests expect one
    // release per client, even after the service has been destroyed.
    delete[] name;
    ++released;
}

// The factory reaches the service only through this global. init sets it and cleanup clears it.
loService *theService = nullptr;

// A class factory that makes one client object per call.
class TestFactory : public IClassFactory
{
public:
    HRESULT QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The factory is a static object, so reference counting is a no-op.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override
    {
        LightOPCServer *client = nullptr;
        IUnknown *inner = nullptr;
        auto *name = new wchar_t[8];
        std::wcscpy(name, L"test");
        if (loClientCreate_agg(theService, &client, outer, &inner, 0, nullptr, onReleased, name) != 0) {
            // On failure the toolkit never took the name, so the factory frees it itself.
            delete[] name;
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = inner->QueryInterface(riid, ppv);
        // Drops the reference from creation; the interface returned through ppv keeps the object.
        inner->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

TestFactory factory;
const CLSID clsid = {0x5EC0C1A5, 0x1234, 0x4321, {9, 8, 7, 6, 5, 4, 3, 2}};

std::vector<loTagId> idsOf(const Call &c)
{
    std::vector<loTagId> out;
    for (const loTagPair &p : c.pairs)
        out.push_back(p.tpTi);
    return out;
}

} // namespace

class TestOpcClient : public TestCase
{
    Q_OBJECT
    TestEnvironment environment;
    DWORD cookie = 0;
    loTagId a = 0, b = 0, ro = 0;

    std::unique_ptr<OpcDaClient> connect()
    {
        OpcDaClient *raw = nullptr;
        // Returns null on failure, which the tests check before use.
        if (OpcDaClient::connect(clsid, nullptr, &raw) != S_OK)
            return nullptr;
        return std::unique_ptr<OpcDaClient>(raw);
    }

private slots:
    void init()
    {
        TestCase::init();
        loDriver d;
        std::memset(&d, 0, sizeof d);
        // Each test gets a new service with case-insensitive ids and three tags, each tagged with
        // a distinct realTag marker. Rights are 3 for A and B and 1 for RO.
        d.ldRefreshRate = 10;
        d.ldFlags = loOPT_CASE_INSENSITIVE_IDS;
        d.ldReadTags = onRead;
        d.ldWriteTags = onWrite;
        d.ldUpdateRates = onRates;
        d.ldSubscribe = onSubscribe;
        QCOMPARE(loServiceCreate(&theService, &d, 4), 0);
        VARIANT v = i4(0);
        QCOMPARE(loAddRealTag(theService, &a, reinterpret_cast<void *>(0xA), "Dev/A", 0, 3, &v, 0, nullptr), 0);
        QCOMPARE(loAddRealTag(theService, &b, reinterpret_cast<void *>(0xB), "Dev/B", 0, 3, &v, 0, nullptr), 0);
        QCOMPARE(loAddRealTag(theService, &ro, reinterpret_cast<void *>(0xC), "Dev/RO", 0, 1, &v, 0, nullptr), 0);
        QCOMPARE(CoRegisterClassObject(clsid, &factory, CLSCTX_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
        // Clears whatever earlier tests or registration left in the call log.
        takeCalls();
        released = 0;
        zeroWritten = true;
    }

    void cleanup()
    {
        // A test may already have destroyed the service and nulled the pointer, hence the check.
        CoRevokeClassObject(cookie);
        if (theService)
            loServiceDestroy(theService);
        theService = nullptr;
        TestCase::cleanup();
    }

    void subscriptionsCountAcrossGroupsAndClients()
    {
        auto c1 = connect();
        auto c2 = connect();
        QVERIFY(c1 && c2);
        DWORD g1 = 0, g2 = 0, g3 = 0;
        std::vector<DWORD> h1, h2, h3;
        std::vector<HRESULT> errors;
        // g1 is active at 200, g2 is inactive at 50, and g3 is active at 100 on the second client.
        QCOMPARE(c1->addGroup(true, 200, &g1), S_OK);
        QCOMPARE(c1->addGroup(false, 50, &g2), S_OK);
        QCOMPARE(c2->addGroup(true, 100, &g3), S_OK);

        // Ids match ignoring case. The first subscription brings a rate update and then a
        // subscribe for both tags at 200, carrying the realTag markers, on a toolkit thread.
        QCOMPARE(c1->addItems(g1, {"dev/a", "DEV/B"}, h1, errors), S_OK);
        std::vector<Call> calls = takeCalls();
        QCOMPARE(calls.size(), size_t(2));
        QCOMPARE(calls[0].kind, 'u');
        QCOMPARE(calls[1].kind, 's');
        QCOMPARE(calls[1].count, 2);
        QCOMPARE(idsOf(calls[1]), (std::vector<loTagId>{a, b}));
        QCOMPARE(calls[1].pairs[0].tpAP, 200u);
        QCOMPARE(calls[1].pairs[0].tpRt, reinterpret_cast<void *>(0xA));
        QVERIFY(calls[1].thread != std::this_thread::get_id());

        // An inactive group subscribes nothing; a faster active one only changes the rate.
        QCOMPARE(c1->addItems(g2, {"Dev/A"}, h2, errors), S_OK);
        QVERIFY(takeCalls().empty());
        QCOMPARE(c2->addItems(g3, {"Dev/A"}, h3, errors), S_OK);
        calls = takeCalls();
        QCOMPARE(calls.size(), size_t(1));
        QCOMPARE(calls[0].kind, 'u');
        QCOMPARE(idsOf(calls[0]), std::vector<loTagId>{a});
        QCOMPARE(calls[0].pairs[0].tpAP, 100u);
        // Activating g2 adds its rate of 50 to tag a, and a rate update follows.
        QCOMPARE(c1->setGroupActive(g2, true), S_OK);
        calls = takeCalls();
        QCOMPARE(calls.size(), size_t(1));
        QCOMPARE(calls[0].pairs[0].tpAP, 50u);

        // Cancelled only when the last holder lets go.
        QCOMPARE(c1->removeGroup(g2), S_OK);
        QCOMPARE(c1->removeItems(g1, {h1[0]}, errors), S_OK);
        calls = takeCalls();
        QCOMPARE(calls.size(), size_t(1));
        QCOMPARE(calls[0].kind, 'u');
        QCOMPARE(calls[0].pairs[0].tpAP, 100u);
        // Releasing the second client drops the last holder of a, which cancels its subscription
        // and returns the client's name.
        c2.reset();
        QCOMPARE(released.load(), 1);
        calls = takeCalls();
        QCOMPARE(calls.size(), size_t(1));
        QCOMPARE(calls[0].kind, 's');
        QCOMPARE(calls[0].count, -1);
        QCOMPARE(idsOf(calls[0]), std::vector<loTagId>{a});
        // The unknown handle 999 makes the result S_FALSE with a per-item error. b had only g1
        // active, so it is unsubscribed.
        QCOMPARE(c1->setItemsActive(g1, {h1[1], 999}, false, errors), S_FALSE);
        QCOMPARE(errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));
        calls = takeCalls();
        QCOMPARE(calls.size(), size_t(1));
        QCOMPARE(calls[0].count, -1);
        QCOMPARE(idsOf(calls[0]), std::vector<loTagId>{b});
    }

    void readAndWrite()
    {
        auto c = connect();
        DWORD g = 0;
        std::vector<DWORD> h;
        std::vector<HRESULT> errors;
        QCOMPARE(c->addGroup(true, 100, &g), S_OK);
        // An unknown id gives S_FALSE and its own error, while the other three are still added.
        QCOMPARE(c->addItems(g, {"Dev/A", "Dev/B", "Dev/RO", "nope"}, h, errors), S_FALSE);
        QCOMPARE(errors[3], OPC_E_UNKNOWNITEMID);
        takeCalls();

        std::vector<OpcItemState> states;
        // A device read goes through onRead, which refreshes the cache, so the result is 500 + a
        // with quality 192.
        QCOMPARE(c->read(g, true, {h[0], h[1]}, states), S_OK);
        QCOMPARE(takeCalls().at(0).kind, 'r');
        QCOMPARE(states[0].value.lVal, LONG(500 + a));
        QCOMPARE(states[0].quality, WORD(192));

        // The read-only item never reaches the driver; the driver's refusal is an item error.
        QCOMPARE(c->write(g, {h[0], h[1], h[2]}, {i4(1), i4(-1), i4(3)}, errors), S_FALSE);
        QCOMPARE(errors, (std::vector<HRESULT>{S_OK, OPC_E_BADRIGHTS, OPC_E_BADRIGHTS}));
        std::vector<Call> calls = takeCalls();
        QCOMPARE(calls.size(), size_t(1));
        QCOMPARE(idsOf(calls[0]), (std::vector<loTagId>{a, b}));
        // Zeroed tag ids: nothing stored.
        QCOMPARE(c->read(g, false, {h[0]}, states), S_OK);
        QCOMPARE(states[0].value.lVal, LONG(500 + a));

        // A driver that leaves the tag id: the toolkit stores the written value.
        zeroWritten = false;
        QCOMPARE(c->write(g, {h[0]}, {i4(42)}, errors), S_OK);
        QCOMPARE(c->read(g, false, {h[0]}, states), S_OK);
        QCOMPARE(states[0].value.lVal, 42);
        QCOMPARE(states[0].quality, WORD(192));
        // Frees the VARIANTs held in states.
        OpcDaClient::clear(states);
    }

    void dataChanges()
    {
        auto c = connect();
        DWORD g = 0;
        std::vector<DWORD> h;
        std::vector<HRESULT> errors;
        QCOMPARE(c->addGroup(true, 20, &g), S_OK);
        std::mutex lock;
        std::vector<std::pair<DWORD, LONG>> seen;
        // The callback runs on another thread, so seen is guarded by lock.
        c->setDataCallback(g, [&](DWORD, const std::vector<OpcItemState> &changes) {
            std::lock_guard<std::mutex> guard(lock);
            for (const OpcItemState &s : changes)
                seen.push_back({s.item, s.value.lVal});
        });
        auto snapshot = [&] {
            std::lock_guard<std::mutex> guard(lock);
            return seen;
        };
        QCOMPARE(c->addItems(g, {"Dev/A", "Dev/B"}, h, errors), S_OK);
        // Adding items to an active group reports an initial value for each.
        QTRY_COMPARE_WITH_TIMEOUT(snapshot().size(), size_t(2), 10000);
        loTagValue v = recordOf(a, 9, 192, 5);
        QCOMPARE(loCacheUpdate(theService, 1, &v, nullptr), 0);
        QTRY_COMPARE_WITH_TIMEOUT(snapshot().size(), size_t(3), 10000);
        QCOMPARE(snapshot().back(), std::make_pair(h[0], LONG(9)));
        // The same record again is no change; b's new stamp is.
        QCOMPARE(loCacheUpdate(theService, 1, &v, nullptr), 0);
        v = recordOf(b, 0, OPC_QUALITY_WAITING_FOR_INITIAL_DATA, 6);
        QCOMPARE(loCacheUpdate(theService, 1, &v, nullptr), 0);
        QTRY_COMPARE_WITH_TIMEOUT(snapshot().size(), size_t(4), 10000);
        QCOMPARE(snapshot().back().first, h[1]);
        // An inactive group reports nothing.
        QCOMPARE(c->setGroupActive(g, false), S_OK);
        v = recordOf(a, 10, 192, 7);
        QCOMPARE(loCacheUpdate(theService, 1, &v, nullptr), 0);
        QCOMPARE(c->setUpdateRate(g, 20), S_OK); // a round trip through the client's thread
        // The round trip has passed, so an update for a would have been delivered by now.
        QCOMPARE(snapshot().size(), size_t(4));
    }

    void serviceDestroyedUnderAClient()
    {
        auto c = connect();
        DWORD g = 0;
        std::vector<DWORD> h;
        std::vector<HRESULT> errors;
        QCOMPARE(c->addGroup(true, 20, &g), S_OK);
        QCOMPARE(c->addItems(g, {"Dev/A"}, h, errors), S_OK);
        takeCalls();
        // The client still holds its group and item while the service is destroyed.
        QCOMPARE(loServiceDestroy(theService), 0);
        theService = nullptr;
        std::vector<OpcItemState> states;
        // After destruction, a device read gives S_FALSE and a write gives E_FAIL, with no driver
        // calls.
        QCOMPARE(c->read(g, true, h, states), S_FALSE);
        QCOMPARE(c->write(g, h, {i4(1)}, errors), E_FAIL);
        c.reset();
        // No driver call after the destruction, but the program still gets its name back.
        QVERIFY(takeCalls().empty());
        QCOMPARE(released.load(), 1);
        OpcDaClient::clear(states);
    }
};

QTEST_GUILESS_MAIN(TestOpcClient)
#include "tst_opcclient.moc"
