/*
 * Implements an in-process OPC DA server toolkit. A service holds a tag cache that the program
 * fills with loAddRealTag and refreshes with loCacheUpdate. Client objects (LightOPCServer) serve
 * groups of those tags to OpcDaClient. Each client has its own worker thread: every OpcDaClient
 * operation is posted to it through call and waited for, so group state needs no lock, and the
 * same thread delivers data changes by comparing per-item serials with the cache. Subscription
 * changes are merged per tag under callbackLock and handed to the driver callbacks. A service is
 * looked up in a process-wide live set and freed only when it is destroyed and has no clients
 * left.
 */
#include "platform/lightopc.h"

#include "platform/opcclient.h"
#include "platform/registry.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// One registered item with its cache entry.
struct Item
{
    QByteArray itemId;   // as registered, local 8-bit
    // The program's own handle for the tag, handed back to it in loTagPair records and loItemInfo.
    void *realTag = nullptr;
    // Only the readable and writeable bits are kept; write refuses items without OPC_WRITEABLE.
    unsigned rights = 0;
    // The variant type of the value given at registration (VT_EMPTY without one); cache updates
    // never change it.
    VARTYPE type = VT_EMPTY;
    loTagValue cached;   // tvTi is the item's own id
    // Raised on every change of the cache entry, so that groups can tell which items changed
    // since they last delivered.
    unsigned long long serial = 0;
};

} // namespace

// One service per loServiceCreate: the driver's callbacks, the item table with its cache, and the
// per-tag subscriptions shared by all its clients.
struct loService
{
    // A copy of the driver taken at creation; later changes to the caller's struct have no effect.
    loDriver driver{};
    // The driver's separator byte in wide form, computed once by widen.
    wchar_t branchSep = 0;
    // When set, key folds case, so ids that differ only in case name the same item.
    bool ignoreCase = false;

    // Guards everything below. Toolkit threads read the cache while the program publishes, and
    // no callback into the program runs while it is held.
    std::mutex lock;
    // Items are only ever appended, so a tag id stays valid for the service's life; push_back may
    // move the vector, so pointers from item() hold only while lock is held.
    std::vector<Item> items;              // tag id n is items[n - 1]
    QHash<QByteArray, loTagId> byItemId;  // lookup key -> tag id
    // Every change takes ++serial, so a group that stored an item's serial sees any later change
    // as a different number.
    unsigned long long serial = 0;        // last serial given to an item
    // Filled by loCacheUpdate, read and zeroed by loGetCacheStats and loResetCacheStats.
    loCacheStats stats{};

    // Client objects still alive, and whether the program has destroyed the service. A destroyed
    // service stays in memory until its last client object has gone, so a client never touches
    // freed memory; it calls no driver callback any more.
    int clients = 0;
    bool destroyed = false;

    // Serialises the driver callbacks of all clients and guards the subscriptions below, so that
    // a subscribe and an unsubscribe of one tag always reach the driver in the order they were
    // decided. Never held together with lock: callbacks may update the cache.
    std::mutex callbackLock;
    // Per subscribed tag: the update rates of the active items that hold it (one entry per item),
    // and the rate last reported to the driver.
    struct Subscription
    {
        // A multiset because several items in different groups or clients may hold the same rate;
        // the smallest is begin().
        std::multiset<unsigned> rates;
        // The rate last passed to ldUpdateRates; 0 before the first report.
        unsigned reported = 0;
    };
    // An entry exists only while its rates are non-empty, since applySubscriptions erases it when
    // the last rate goes.
    std::unordered_map<loTagId, Subscription> subscriptions;

    // Time spent delivering data changes, for the bandwidth figure.
    std::atomic<long long> deliveryNs{0};
    // Zero until the first loGetBandwidth, which then returns 0 and only starts the window.
    std::atomic<long long> windowStartNs{0};

    // The cached variants belong to the service and are cleared with it.
    ~loService()
    {
        for (Item &item : items)
            VariantClear(&item.cached.tvValue);
    }

    // Example: with ignoreCase, "Tank.Level" and "TANK.level" both fold to the same UTF-8 bytes;
    // without it the bytes are used exactly as given.
    QByteArray key(const char *itemId) const
    {
        if (!ignoreCase)
            return QByteArray(itemId);
        return QString::fromLocal8Bit(itemId).toCaseFolded().toUtf8();
    }

    // Ids start at 1 and 0 means none. With three items, ti 3 gives items[2] and ti 4 gives null.
    Item *item(loTagId ti)
    {
        if (ti == 0 || ti > items.size())
            return nullptr;
        return &items[ti - 1];
    }
};

namespace {

// The services alive in the process, so that a destroyed or foreign pointer is refused instead
// of being used. Never destroyed: a global owner may destroy its service during exit.
std::mutex servicesLock;
// Allocated once and never freed, so it still exists for a service destroyed during static
// destruction.
std::unordered_set<loService *> &liveServices()
{
    static auto *services = new std::unordered_set<loService *>;
    return *services;
}

// False for null and for any pointer not currently in the live set.
bool isLive(loService *service)
{
    if (!service)
        return false;
    std::lock_guard<std::mutex> guard(servicesLock);
    return liveServices().count(service) != 0;
}

// Converts one byte with the current C locale's multibyte rules; the zero byte stays 0, meaning no
// separator.
wchar_t widen(char c)
{
    if (c == 0)
        return 0;
    std::mbstate_t state{};
    wchar_t wc = 0;
    const size_t n = std::mbrtowc(&wc, &c, 1, &state);
    // A byte that is no character of its own in the locale (a UTF-8 lead byte) is taken as its
    // Latin-1 code, which is how the program's item ids spell such a separator.
    if (n == size_t(-1) || n == size_t(-2))
        wc = wchar_t(static_cast<unsigned char>(c));
    return wc;
}

} // namespace

// *service is nulled before anything can fail, so every error leaves it null. tagCount only
// reserves space; the hash reservation is capped at 1 << 20 entries.
int loServiceCreate(loService **service, const loDriver *driver, unsigned tagCount)
{
    if (!service || !driver)
        return EINVAL;
    *service = nullptr;
    auto *se = new (std::nothrow) loService;
    if (!se)
        return ENOMEM;
    se->driver = *driver;
    se->ignoreCase = (driver->ldFlags & loOPT_CASE_INSENSITIVE_IDS) != 0;
    se->branchSep = widen(driver->ldBranchSep);
    se->items.reserve(tagCount);
    se->byItemId.reserve(int(qMin(tagCount, 1u << 20)));
    {
        std::lock_guard<std::mutex> guard(servicesLock);
        liveServices().insert(se);
    }
    *service = se;
    return 0;
}

// Removing from the live set first makes every later call with this pointer return EBADF. The
// service is freed here only if no client object holds it; otherwise the last client's destructor
// frees it.
int loServiceDestroy(loService *service)
{
    {
        std::lock_guard<std::mutex> guard(servicesLock);
        if (!service || liveServices().erase(service) == 0)
            return EBADF;
    }
    bool last;
    {
        // Taking the callback lock waits for a callback in progress to end.
        std::lock_guard<std::mutex> callbacks(service->callbackLock);
        std::lock_guard<std::mutex> guard(service->lock);
        service->destroyed = true;
        last = service->clients == 0;
    }
    if (last)
        delete service;
    return 0;
}

// flags, euType and euInfo are ignored. A duplicate key, including a case variant when ids ignore
// case, returns EEXIST and registers nothing.
int loAddRealTag(loService *service, loTagId *ti, void *realTag, const char *itemId, int flags,
                 unsigned rights, const VARIANT *value, int euType, const VARIANT *euInfo)
{
    Q_UNUSED(flags)
    Q_UNUSED(euType)
    Q_UNUSED(euInfo)
    // A refused item must not keep an id from an earlier service: its updates would land on
    // whatever item holds that id now.
    if (ti)
        *ti = 0;
    if (!isLive(service))
        return EBADF;
    if (!itemId || !*itemId)
        return EINVAL;

    // The item and its variant copy are built before taking the lock, so the copy does not run
    // under it.
    Item item;
    item.itemId = QByteArray(itemId);
    item.realTag = realTag;
    item.rights = rights & (OPC_READABLE | OPC_WRITEABLE);
    VariantInit(&item.cached.tvValue);
    if (value && VariantCopy(&item.cached.tvValue, value) != S_OK)
        return ENOMEM;
    item.type = item.cached.tvValue.vt;
    // Time zero and waiting quality mark an item that has had no data yet; the first cache update
    // replaces both.
    item.cached.tvState.tsTime = FILETIME{0, 0};
    item.cached.tvState.tsError = S_OK;
    item.cached.tvState.tsQuality = OPC_QUALITY_WAITING_FOR_INITIAL_DATA;

    const QByteArray key = service->key(itemId);
    std::lock_guard<std::mutex> guard(service->lock);
    if (service->byItemId.contains(key)) {
        VariantClear(&item.cached.tvValue);
        return EEXIST;
    }
    // Ids are consecutive: the first item gets 1, the second 2.
    const loTagId id = loTagId(service->items.size() + 1);
    item.cached.tvTi = id;
    // A fresh serial makes groups that already hold this id see a change.
    item.serial = ++service->serial;
    service->items.push_back(item);
    service->byItemId.insert(key, id);
    if (ti)
        *ti = id;
    return 0;
}

// Records with tvTi 0 are skipped. An unknown id gives ENOENT and a failed copy gives ENOMEM, but
// the loop goes on, so later records still land and the result is the last error seen. A non-null
// timestamp replaces each record's own time.
int loCacheUpdate(loService *service, unsigned count, const loTagValue *values, const FILETIME *timestamp)
{
    if (!isLive(service))
        return EBADF;
    // Writers with more records must split them, as write does.
    if (count > loCACHE_UPDATE_MAX)
        return E2BIG;
    if (count && !values)
        return EINVAL;

    int result = 0;
    std::lock_guard<std::mutex> guard(service->lock);
    for (unsigned i = 0; i < count; ++i) {
        const loTagValue &v = values[i];
        if (v.tvTi == 0)
            continue;
        Item *item = service->item(v.tvTi);
        if (!item) {
            result = ENOENT;
            continue;
        }
        if (VariantCopy(&item->cached.tvValue, &v.tvValue) != S_OK) {
            result = ENOMEM;
            continue;
        }
        item->cached.tvState = v.tvState;
        if (timestamp)
            item->cached.tvState.tsTime = *timestamp;
        // The serial rises even when the value is unchanged; deliver then uses sameRecord to drop
        // the repeat.
        item->serial = ++service->serial;
    }

    // Every call counts, including empty ones and ones with errors.
    loCacheStats &st = service->stats;
    ++st.updates;
    st.records += count;
    // recent keeps the record counts of the latest calls, oldest first. Example with room for 4:
    // [1,2,3,4] then a call of 5 shifts to [2,3,4,5].
    if (st.recentCount == loCACHE_STATS_RECENT) {
        std::memmove(st.recent, st.recent + 1, sizeof st.recent - sizeof st.recent[0]);
        --st.recentCount;
    }
    st.recent[st.recentCount++] = count;
    return result;
}

namespace {
// The steady clock, so wall-clock changes do not distort delivery times.
long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}

// Returns -1 for a dead service. The figure covers all clients of the service. Example: 250 ms
// spent delivering in a 1 s window gives 25; the result is clamped to 0..100.
int loGetBandwidth(loService *service, void *client)
{
    Q_UNUSED(client)
    if (!isLive(service))
        return -1;
    // The share of the time since the last question that went into delivering data changes.
    const long long now = nowNs();
    // Both counters are swapped out at once, so each window's time is counted in exactly one
    // answer.
    const long long start = service->windowStartNs.exchange(now);
    const long long spent = service->deliveryNs.exchange(0);
    if (start == 0 || now <= start)
        return 0;
    return int(qBound(0LL, spent * 100 / (now - start), 100LL));
}

// Returns 0 for a null id, a dead service or no match.
loTagId loFindItem(loService *service, const char *itemId)
{
    if (!itemId || !isLive(service))
        return 0;
    const QByteArray key = service->key(itemId);
    std::lock_guard<std::mutex> guard(service->lock);
    return service->byItemId.value(key, 0);
}

int loGetItemInfo(loService *service, loTagId ti, loItemInfo *info)
{
    if (!info)
        return EINVAL;
    if (!isLive(service))
        return EBADF;
    std::lock_guard<std::mutex> guard(service->lock);
    const Item *item = service->item(ti);
    if (!item)
        return ENOENT;
    info->ti = ti;
    info->realTag = item->realTag;
    info->rights = item->rights;
    info->type = item->type;
    return 0;
}

// On success the caller owns the copied variant in out->tvValue and must clear it.
int loReadCache(loService *service, loTagId ti, loTagValue *out)
{
    if (!out)
        return EINVAL;
    if (!isLive(service))
        return EBADF;
    std::lock_guard<std::mutex> guard(service->lock);
    const Item *item = service->item(ti);
    if (!item)
        return ENOENT;
    // The copy goes into a local first, so out is left untouched when it fails.
    VARIANT value;
    VariantInit(&value);
    if (VariantCopy(&value, &item->cached.tvValue) != S_OK)
        return ENOMEM;
    out->tvValue = value;
    out->tvState = item->cached.tvState;
    out->tvTi = item->cached.tvTi;
    return 0;
}

unsigned loItemCount(loService *service)
{
    if (!isLive(service))
        return 0;
    std::lock_guard<std::mutex> guard(service->lock);
    return unsigned(service->items.size());
}

wchar_t loBranchSeparator(loService *service)
{
    // Set at creation and never changed, so no lock is needed.
    return isLive(service) ? service->branchSep : 0;
}

int loGetDriver(loService *service, loDriver *driver)
{
    if (!driver)
        return EINVAL;
    if (!isLive(service))
        return EBADF;
    *driver = service->driver;
    return 0;
}

int loGetCacheStats(loService *service, loCacheStats *stats)
{
    if (!stats)
        return EINVAL;
    if (!isLive(service))
        return EBADF;
    std::lock_guard<std::mutex> guard(service->lock);
    *stats = service->stats;
    return 0;
}

int loResetCacheStats(loService *service)
{
    if (!isLive(service))
        return EBADF;
    std::lock_guard<std::mutex> guard(service->lock);
    // Zeroes the recent counts as well as the totals.
    service->stats = loCacheStats{};
    return 0;
}

// ---- Client objects

const IID IID_IOPCServer = {0x39C13A4D, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
const GUID CATID_OPCDAServer10 = {0x63D5F430, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
const GUID CATID_OPCDAServer20 = {0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};

namespace {

// Compares quality, error, time stamp and variant type. BSTRs are compared by length and content;
// every other type is compared through the ullVal member of the union.
bool sameRecord(const loTagValue &a, const loTagValue &b)
{
    if (a.tvState.tsQuality != b.tvState.tsQuality || a.tvState.tsError != b.tvState.tsError
        || a.tvState.tsTime.dwLowDateTime != b.tvState.tsTime.dwLowDateTime
        || a.tvState.tsTime.dwHighDateTime != b.tvState.tsTime.dwHighDateTime || a.tvValue.vt != b.tvValue.vt)
        return false;
    if (a.tvValue.vt == VT_BSTR) {
        const UINT n = SysStringLen(a.tvValue.bstrVal);
        return n == SysStringLen(b.tvValue.bstrVal)
            && (n == 0 || std::memcmp(a.tvValue.bstrVal, b.tvValue.bstrVal, n * sizeof(OLECHAR)) == 0);
    }
    return a.tvValue.ullVal == b.tvValue.ullVal;
}

// A change of one item's subscription: the rate it held (0 none) and the rate it holds now.
struct SubscriptionChange
{
    // The tag concerned, and the program's handle for it, passed on to the driver.
    loTagId ti;
    void *realTag;
    // Rates are in milliseconds; 0 on either side means no subscription, so {0, r} subscribes and
    // {r, 0} cancels.
    unsigned oldRate;
    unsigned newRate;
};

// A group's view of one tag: the handle it gave out, the tag's handle and rights copied at add
// time, and what it last delivered.
struct GroupItem
{
    DWORD handle = 0;
    loTagId ti = 0;
    void *realTag = nullptr;
    unsigned rights = 0;
    bool active = true;
    // False until the first delivery after the item was added or its group reactivated, so that
    // delivery goes out even if the value is old.
    bool sent = false;
    // The cache serial last examined, which lets deliver skip unchanged items without comparing
    // values.
    unsigned long long serial = 0;
    // The record last delivered; its variant is owned here and cleared when the item or group
    // goes.
    loTagValue last{};
};

struct Group
{
    DWORD handle = 0;
    bool active = false;
    unsigned rate = 0;
    // The next delivery time; deliver moves it on by the rate each time it runs.
    std::chrono::steady_clock::time_point due;
    std::map<DWORD, GroupItem> items;
    // Item handles start at 1 and are never reused within the group.
    DWORD nextItem = 1;
    OpcDaClient::DataChange callback;

    // The rate an item holds in the subscriptions; 0 when it holds none.
    unsigned heldRate(const GroupItem &item) const { return active && item.active ? rate : 0; }
};

} // namespace

// One client of a service. It supports aggregation: Inner holds the reference count, and the
// object's own IUnknown forwards to the outer object when there is one.
struct LightOPCServer final : public IUnknown
{
    // The non-delegating IUnknown: owns the reference count.
    struct Inner final : public IUnknown
    {
        LightOPCServer *self;
        // IID_IUnknown gives the inner object itself and IID_IOPCServer gives the object; either
        // way one reference is added.
        HRESULT QueryInterface(REFIID riid, void **ppv) override
        {
            if (!ppv)
                return E_POINTER;
            *ppv = nullptr;
            if (riid == IID_IUnknown)
                *ppv = static_cast<IUnknown *>(this);
            else if (riid == IID_IOPCServer)
                *ppv = static_cast<IUnknown *>(self);
            else
                return E_NOINTERFACE;
            AddRef();
            return S_OK;
        }
        ULONG AddRef() override { return ++self->refs; }
        ULONG Release() override
        {
            // Reaching zero finishes the client and, off its thread, deletes it, so self must not
            // be used afterwards.
            const ULONG left = --self->refs;
            if (left == 0)
                self->lastReleased();
            return left;
        }
    };

    // refs starts at 1 for the reference the creator receives.
    LightOPCServer(loService *se, IUnknown *outerObject, const loVendorInfo *vendorInfo, loClientReleaseProc proc,
                   wchar_t *clientName)
        : service(se)
        , outer(outerObject)
        , release(proc)
        , name(clientName)
    {
        inner.self = this;
        if (vendorInfo)
            vendor = *vendorInfo;
        // The thread is started in the body, after every member is constructed, so run finds the
        // queue and groups ready.
        worker = std::thread([this] { run(); });
    }

    // IUnknown of the object: delegates to the outer object when aggregated.
    HRESULT QueryInterface(REFIID riid, void **ppv) override
    {
        return outer ? outer->QueryInterface(riid, ppv) : inner.QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return outer ? outer->AddRef() : inner.AddRef(); }
    ULONG Release() override { return outer ? outer->Release() : inner.Release(); }

    // Runs a task on the client's thread and waits for it.
    HRESULT call(const std::function<HRESULT()> &task)
    {
        if (std::this_thread::get_id() == worker.get_id())
            return task();
        std::mutex doneLock;
        std::condition_variable doneCv;
        bool done = false;
        HRESULT result = E_FAIL;
        {
            std::lock_guard<std::mutex> guard(queueLock);
            if (stopping)
                return E_FAIL;
            tasks.push_back([&] {
                const HRESULT r = task();
                std::lock_guard<std::mutex> g(doneLock);
                result = r;
                done = true;
                doneCv.notify_one();
            });
        }
        wake.notify_one();
        std::unique_lock<std::mutex> wait(doneLock);
        doneCv.wait(wait, [&] { return done; });
        return result;
    }

    // The last reference went. On the client's thread the client finishes at once and the thread
    // ends after the task; the caller of that task joins and deletes. Elsewhere the finish runs on
    // the client's thread and the object is deleted here.
    void lastReleased()
    {
        if (std::this_thread::get_id() == worker.get_id()) {
            finish();
            return;
        }
        call([this] {
            finish();
            return S_OK;
        });
        joinAndDelete();
    }

    // Called off the worker thread once finish has set stopping, so run returns and the join
    // completes.
    void joinAndDelete()
    {
        if (worker.joinable())
            worker.join();
        delete this;
    }

    // Drops the service's client count and frees a destroyed service when this was its last
    // client.
    ~LightOPCServer()
    {
        bool last = false;
        {
            std::lock_guard<std::mutex> guard(service->lock);
            last = --service->clients == 0 && service->destroyed;
        }
        if (last)
            delete service;
    }

    // Ends the client: its subscriptions go, the program gets its name back, the thread stops.
    void finish()
    {
        std::vector<SubscriptionChange> changes;
        for (auto &g : groups)
            for (auto &i : g.second.items)
                if (unsigned rate = g.second.heldRate(i.second))
                    changes.push_back({i.second.ti, i.second.realTag, rate, 0});
        applySubscriptions(changes);
        for (auto &g : groups)
            for (auto &i : g.second.items)
                VariantClear(&i.second.last.tvValue);
        groups.clear();
        if (release)
            release(name, service, this);
        std::lock_guard<std::mutex> guard(queueLock);
        stopping = true;
    }

    // Sleeps until the earliest due time of an active group with a callback, a queued task, or
    // stopping. Queued tasks run before deliveries, and the loop exits only once the queue is
    // empty.
    void run()
    {
        using clock = std::chrono::steady_clock;
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(queueLock);
                clock::time_point due = clock::time_point::max();
                for (const auto &g : groups)
                    if (g.second.active && g.second.callback)
                        due = std::min(due, g.second.due);
                auto ready = [this] { return !tasks.empty() || stopping; };
                if (due == clock::time_point::max())
                    wake.wait(lock, ready);
                else
                    wake.wait_until(lock, due, ready);
                if (!tasks.empty()) {
                    task = std::move(tasks.front());
                    tasks.pop_front();
                } else if (stopping) {
                    return;
                }
            }
            if (task) {
                task();
                continue;
            }
            // Reached when the wait ended with no task, i.e. a due time passed.
            deliver(clock::now());
        }
    }

    // Data changes of every group that is due: the items whose cached value, quality or time
    // stamp changed since the group last reported them.
    void deliver(std::chrono::steady_clock::time_point now)
    {
        for (auto &entry : groups) {
            Group &g = entry.second;
            if (!g.active || !g.callback || g.due > now)
                continue;
            // The next due time is taken from now, not from the old due time, so a late pass does
            // not cause a burst of catch-up deliveries.
            g.due = now + std::chrono::milliseconds(g.rate);
            const long long started = nowNs();
            std::vector<OpcItemState> changes;
            {
                std::lock_guard<std::mutex> guard(service->lock);
                if (service->destroyed)
                    return;
                for (auto &i : g.items) {
                    GroupItem &item = i.second;
                    // Inactive items are skipped without taking the serial; reactivating the group
                    // clears sent, so they are reported again anyway.
                    const Item *cached = item.active ? service->item(item.ti) : nullptr;
                    if (!cached || (item.sent && cached->serial == item.serial))
                        continue;
                    item.serial = cached->serial;
                    // A raised serial with an equal record, e.g. the same value written again, is
                    // noted but not delivered.
                    if (item.sent && sameRecord(item.last, cached->cached))
                        continue;
                    item.sent = true;
                    VariantCopy(&item.last.tvValue, &cached->cached.tvValue);
                    item.last.tvState = cached->cached.tvState;
                    OpcItemState state;
                    VariantInit(&state.value);
                    VariantCopy(&state.value, &cached->cached.tvValue);
                    state.item = item.handle;
                    state.quality = cached->cached.tvState.tsQuality;
                    state.stamp = cached->cached.tvState.tsTime;
                    state.error = cached->cached.tvState.tsError;
                    changes.push_back(state);
                }
            }
            if (!changes.empty())
                g.callback(g.handle, changes);
            OpcDaClient::clear(changes);
            // Includes the callback's own time, which goes into loGetBandwidth.
            service->deliveryNs += nowNs() - started;
        }
    }

    // Hands subscription changes to the driver: update rates first, so that a tag has its rate when
    // it becomes active, then subscriptions, then cancellations.
    void applySubscriptions(const std::vector<SubscriptionChange> &changes)
    {
        if (changes.empty())
            return;
        std::lock_guard<std::mutex> callbacks(service->callbackLock);
        std::vector<loTagPair> rated, subscribed, unsubscribed;
        // Where each tag stands in rated: a client adding a hundred thousand items in one call
        // must not make this quadratic.
        std::unordered_map<loTagId, size_t> ratedAt;
        for (const SubscriptionChange &c : changes) {
            // Creates an empty entry for a tag seen for the first time.
            auto &sub = service->subscriptions[c.ti];
            const bool was = !sub.rates.empty();
            if (c.oldRate) {
                auto it = sub.rates.find(c.oldRate);
                if (it != sub.rates.end())
                    sub.rates.erase(it);
            }
            if (c.newRate)
                sub.rates.insert(c.newRate);
            const bool is = !sub.rates.empty();
            if (!was && is)
                subscribed.push_back({c.ti, c.realTag, *sub.rates.begin()});
            else if (was && !is)
                unsubscribed.push_back({c.ti, c.realTag, sub.reported});
            if (is && *sub.rates.begin() != sub.reported) {
                sub.reported = *sub.rates.begin();
                const auto at = ratedAt.find(c.ti);
                if (at != ratedAt.end()) {
                    // A tag changed several times in one batch keeps a single rated entry with its
                    // final rate.
                    rated[at->second] = {c.ti, c.realTag, sub.reported};
                } else {
                    ratedAt.emplace(c.ti, rated.size());
                    rated.push_back({c.ti, c.realTag, sub.reported});
                }
            }
            // Erasing resets reported to 0, so a later subscription of the tag also reports its
            // rate.
            if (!is)
                service->subscriptions.erase(c.ti);
        }
        if (service->destroyed)
            return;
        const loCaller caller{service, this};
        const loDriver &d = service->driver;
        if (!rated.empty() && d.ldUpdateRates)
            d.ldUpdateRates(&caller, unsigned(rated.size()), rated.data());
        if (!subscribed.empty() && d.ldSubscribe)
            d.ldSubscribe(&caller, int(subscribed.size()), subscribed.data());
        // Cancellations use the same callback with a negative count.
        if (!unsubscribed.empty() && d.ldSubscribe)
            d.ldSubscribe(&caller, -int(unsubscribed.size()), unsubscribed.data());
    }

    Group *group(DWORD handle)
    {
        auto it = groups.find(handle);
        return it == groups.end() ? nullptr : &it->second;
    }

    // Example: with a driver refresh rate of 100, a request of 50 becomes 100 and 300 stays 300;
    // with refresh rate 0 a request of 0 becomes 1.
    unsigned reviseRate(DWORD requested) const
    {
        return std::max<unsigned>(requested, std::max<unsigned>(service->driver.ldRefreshRate, 1));
    }

    loService *service;
    IUnknown *outer;
    loClientReleaseProc release;
    wchar_t *name;
    loVendorInfo vendor{};
    Inner inner;
    std::atomic<ULONG> refs{1};

    // Set by loSetState and read by serverState without a lock.
    std::atomic<int> state{0};
    std::mutex reasonLock;
    // Guarded by reasonLock.
    std::string reason;

    // Owned by the client's thread: only tasks touch them.
    std::map<DWORD, Group> groups;
    DWORD nextGroup = 1;

    std::mutex queueLock;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    // Guarded by queueLock; once set, call refuses new tasks.
    bool stopping = false;
    std::thread worker;
};

// flags is ignored. When aggregated, *inner gets the inner object so the outer object controls its
// lifetime; otherwise it gets the object itself.
int loClientCreate_agg(loService *service, LightOPCServer **client, IUnknown *outer, IUnknown **inner, int flags,
                       const loVendorInfo *vendor, loClientReleaseProc release, wchar_t *name)
{
    Q_UNUSED(flags)
    if (client)
        *client = nullptr;
    if (inner)
        *inner = nullptr;
    if (!client || !inner)
        return EINVAL;
    {
        std::lock_guard<std::mutex> guard(servicesLock);
        if (!service || !liveServices().count(service))
            return EBADF;
        // Counted before the services lock is left, so a destroy cannot free the service now.
        std::lock_guard<std::mutex> serviceGuard(service->lock);
        // Counted while servicesLock is held, so a destroy cannot take the service out of the live
        // set and free it in between.
        ++service->clients;
    }
    auto *object = new (std::nothrow) LightOPCServer(service, outer, vendor, release, name);
    // On failure the count is given back, so the service can still be freed later.
    if (!object) {
        std::lock_guard<std::mutex> guard(service->lock);
        --service->clients;
        return ENOMEM;
    }
    *client = object;
    *inner = outer ? static_cast<IUnknown *>(&object->inner) : static_cast<IUnknown *>(object);
    return 0;
}

// Only loOP_OPERATE is accepted, and only for a client of the given service.
int loSetState(loService *service, LightOPCServer *client, int operation, int state, const char *reason)
{
    if (!client || client->service != service)
        return EINVAL;
    if (operation != loOP_OPERATE)
        return EINVAL;
    client->state = state;
    std::lock_guard<std::mutex> guard(client->reasonLock);
    client->reason = reason ? reason : "";
    return 0;
}

namespace {
// Example layout: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, with a dash after the second byte of
// Data4.
QString guidText(const GUID &g)
{
    QString text = QString::asprintf("{%08X-%04X-%04X-", g.Data1, g.Data2, g.Data3);
    for (int i = 0; i < 8; ++i) {
        if (i == 2)
            text += QLatin1Char('-');
        text += QString::asprintf("%02X", g.Data4[i]);
    }
    return text + QLatin1Char('}');
}
}

// flags is ignored. One empty default value is written for each of the two category ids under the
// class's Implemented Categories key. Any status other than NoError after sync gives
// E_ACCESSDENIED.
HRESULT loRegisterCategories(REFCLSID clsid, int flags)
{
    Q_UNUSED(flags)
    auto key = platform::openRegistryKey(QStringLiteral("HKEY_CLASSES_ROOT\\CLSID\\") + guidText(clsid)
                                         + QStringLiteral("\\Implemented Categories"));
    // A key without values cannot stand in the store; an empty default value keeps it.
    for (const GUID &catid : {CATID_OPCDAServer10, CATID_OPCDAServer20})
        key->setValue(guidText(catid) + QStringLiteral("/Default"), QString());
    key->sync();
    return key->status() == QSettings::NoError ? S_OK : E_ACCESSDENIED;
}

// ---- The client surface

OpcDaClient::~OpcDaClient()
{
    release();
}

HRESULT OpcDaClient::connect(REFCLSID clsid, const wchar_t *identity, OpcDaClient **client)
{
    if (!client)
        return E_POINTER;
    *client = nullptr;
    HRESULT hr = E_FAIL;
    IUnknown *object = nullptr;
    // The identity is copied so the activation thread sees a stable string; null stays null inside
    // the scope.
    const std::wstring id = identity ? identity : L"";
    // Activation runs on a thread of its own, as an incoming call would.
    std::thread activation([&] {
        platform::ClientCallScope scope(identity ? id.c_str() : nullptr);
        IClassFactory *factory = nullptr;
        hr = CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, reinterpret_cast<void **>(&factory));
        if (FAILED(hr))
            return;
        void *ppv = nullptr;
        hr = factory->CreateInstance(nullptr, IID_IOPCServer, &ppv);
        factory->Release();
        object = static_cast<IUnknown *>(ppv);
    });
    activation.join();
    if (FAILED(hr) || !object)
        return FAILED(hr) ? hr : E_FAIL;
    auto *c = new OpcDaClient;
    c->m_unknown = object;
    // The pointer from CreateInstance is taken as the LightOPCServer itself; m_unknown keeps it
    // for the final Release.
    c->m_object = static_cast<LightOPCServer *>(object);
    *client = c;
    return hr;
}

// Fields are cleared first, so calls after release return E_FAIL. Release runs on the worker
// thread; when it was the last reference, finish has already run there and set stopping, and this
// thread joins and deletes.
void OpcDaClient::release()
{
    LightOPCServer *object = m_object;
    if (!object)
        return;
    m_object = nullptr;
    IUnknown *unknown = m_unknown;
    m_unknown = nullptr;
    ULONG left = 1;
    object->call([&] {
        left = unknown->Release();
        return S_OK;
    });
    // The last release finished the client on its thread; the thread is ending now.
    if (left == 0)
        object->joinAndDelete();
}

std::wstring OpcDaClient::name() const
{
    return m_object && m_object->name ? std::wstring(m_object->name) : std::wstring();
}

int OpcDaClient::serverState() const
{
    return m_object ? m_object->state.load() : 0;
}

std::string OpcDaClient::stateReason() const
{
    if (!m_object)
        return std::string();
    std::lock_guard<std::mutex> guard(m_object->reasonLock);
    return m_object->reason;
}

// The rate is revised before it is returned. due is now, so deliveries start as soon as the group
// has a callback.
HRESULT OpcDaClient::addGroup(bool active, DWORD requestedRate, DWORD *group, DWORD *revisedRate)
{
    if (!m_object)
        return E_FAIL;
    LightOPCServer *o = m_object;
    return o->call([&] {
        Group g;
        g.handle = o->nextGroup++;
        g.active = active;
        g.rate = o->reviseRate(requestedRate);
        g.due = std::chrono::steady_clock::now();
        if (group)
            *group = g.handle;
        if (revisedRate)
            *revisedRate = g.rate;
        o->groups[g.handle] = std::move(g);
        return S_OK;
    });
}

// Rates held by the group's items are withdrawn, and its variants are cleared before the group is
// erased.
HRESULT OpcDaClient::removeGroup(DWORD group)
{
    if (!m_object)
        return E_FAIL;
    LightOPCServer *o = m_object;
    return o->call([&] {
        Group *g = o->group(group);
        if (!g)
            return E_INVALIDARG;
        std::vector<SubscriptionChange> changes;
        for (auto &i : g->items) {
            if (unsigned rate = g->heldRate(i.second))
                changes.push_back({i.second.ti, i.second.realTag, rate, 0});
            VariantClear(&i.second.last.tvValue);
        }
        o->groups.erase(group);
        o->applySubscriptions(changes);
        return S_OK;
    });
}

// g->active is flipped briefly to compute each item's held rate under the new state, then
// restored. Example: an active item in a 500 ms group goes from 0 to 500 on activation.
HRESULT OpcDaClient::setGroupActive(DWORD group, bool active)
{
    if (!m_object)
        return E_FAIL;
    LightOPCServer *o = m_object;
    return o->call([&] {
        Group *g = o->group(group);
        if (!g)
            return E_INVALIDARG;
        if (g->active == active)
            return S_OK;
        std::vector<SubscriptionChange> changes;
        for (auto &i : g->items) {
            const unsigned before = g->heldRate(i.second);
            g->active = active;
            const unsigned after = g->heldRate(i.second);
            g->active = !active;
            if (before != after)
                changes.push_back({i.second.ti, i.second.realTag, before, after});
            // A group made active reports every item afresh.
            i.second.sent = false;
        }
        g->active = active;
        g->due = std::chrono::steady_clock::now();
        o->applySubscriptions(changes);
        return S_OK;
    });
}

// Each held item moves from its old rate to the new one. due only moves earlier: a group due in 10
// s set to 1 s becomes due within 1 s.
HRESULT OpcDaClient::setUpdateRate(DWORD group, DWORD requestedRate, DWORD *revisedRate)
{
    if (!m_object)
        return E_FAIL;
    LightOPCServer *o = m_object;
    return o->call([&] {
        Group *g = o->group(group);
        if (!g)
            return E_INVALIDARG;
        const unsigned rate = o->reviseRate(requestedRate);
        if (revisedRate)
            *revisedRate = rate;
        std::vector<SubscriptionChange> changes;
        for (auto &i : g->items)
            if (unsigned held = g->heldRate(i.second))
                changes.push_back({i.second.ti, i.second.realTag, held, rate});
        g->rate = rate;
        g->due = std::min(g->due, std::chrono::steady_clock::now() + std::chrono::milliseconds(rate));
        o->applySubscriptions(changes);
        return S_OK;
    });
}

// An unknown group is ignored. The callback is moved inside the task, which is possible because
// call waits.
void OpcDaClient::setDataCallback(DWORD group, DataChange callback)
{
    if (!m_object)
        return;
    LightOPCServer *o = m_object;
    o->call([&] {
        if (Group *g = o->group(group))
            g->callback = std::move(callback);
        return S_OK;
    });
}

// An unknown id, or any id once the service is destroyed, gives OPC_E_UNKNOWNITEMID and makes the
// result S_FALSE. Each found id gets a new handle, even one already in the group.
HRESULT OpcDaClient::addItems(DWORD group, const std::vector<std::string> &itemIds, std::vector<DWORD> &items,
                              std::vector<HRESULT> &errors)
{
    items.assign(itemIds.size(), 0);
    errors.assign(itemIds.size(), E_FAIL);
    if (!m_object)
        return E_FAIL;
    LightOPCServer *o = m_object;
    return o->call([&] {
        Group *g = o->group(group);
        if (!g)
            return E_INVALIDARG;
        HRESULT result = S_OK;
        std::vector<SubscriptionChange> changes;
        for (size_t n = 0; n < itemIds.size(); ++n) {
            GroupItem item;
            {
                const QByteArray key = o->service->key(itemIds[n].c_str());
                std::lock_guard<std::mutex> guard(o->service->lock);
                item.ti = o->service->destroyed ? 0 : o->service->byItemId.value(key, 0);
                if (const Item *found = o->service->item(item.ti)) {
                    item.realTag = found->realTag;
                    item.rights = found->rights;
                }
            }
            if (!item.ti) {
                errors[n] = OPC_E_UNKNOWNITEMID;
                result = S_FALSE;
                continue;
            }
            item.handle = g->nextItem++;
            VariantInit(&item.last.tvValue);
            items[n] = item.handle;
            errors[n] = S_OK;
            if (unsigned rate = g->heldRate(item))
                changes.push_back({item.ti, item.realTag, 0, rate});
            g->items[item.handle] = item;
        }
        // Makes the new items go out on the next pass instead of after a full rate period.
        g->due = std::chrono::steady_clock::now();
        o->applySubscriptions(changes);
        return result;
    });
}

namespace {
// The shape of the item operations of a group: inside the client's call, each handle that the
// group holds goes to fn (which sets its error and may add subscription changes); an unknown
// handle gets OPC_E_INVALIDHANDLE and makes the result S_FALSE.
template <typename Fn>
HRESULT forGroupItems(LightOPCServer *o, DWORD group, const std::vector<DWORD> &items,
                      std::vector<HRESULT> &errors, Fn fn)
{
    // Every slot starts at E_FAIL, so a dead client or unknown group leaves all slots failed.
    errors.assign(items.size(), E_FAIL);
    if (!o)
        return E_FAIL;
    return o->call([&] {
        Group *g = o->group(group);
        if (!g)
            return E_INVALIDARG;
        HRESULT result = S_OK;
        std::vector<SubscriptionChange> changes;
        for (size_t n = 0; n < items.size(); ++n) {
            auto it = g->items.find(items[n]);
            if (it == g->items.end()) {
                errors[n] = OPC_E_INVALIDHANDLE;
                result = S_FALSE;
                continue;
            }
            errors[n] = fn(g, it, changes);
        }
        o->applySubscriptions(changes);
        return result;
    });
}
} // namespace

HRESULT OpcDaClient::removeItems(DWORD group, const std::vector<DWORD> &items, std::vector<HRESULT> &errors)
{
    // Withdraws the item's held rate and clears its last record before erasing it.
    return forGroupItems(m_object, group, items, errors, [](Group *g, auto it, std::vector<SubscriptionChange> &changes) {
        if (unsigned rate = g->heldRate(it->second))
            changes.push_back({it->second.ti, it->second.realTag, rate, 0});
        VariantClear(&it->second.last.tvValue);
        g->items.erase(it);
        return S_OK;
    });
}

HRESULT OpcDaClient::setItemsActive(DWORD group, const std::vector<DWORD> &items, bool active,
                                    std::vector<HRESULT> &errors)
{
    return forGroupItems(m_object, group, items, errors, [active](Group *g, auto it, std::vector<SubscriptionChange> &changes) {
        GroupItem &item = it->second;
        const unsigned before = g->heldRate(item);
        item.active = active;
        // Deactivating clears sent, so on reactivation the current value is delivered again.
        item.sent = item.sent && active;
        const unsigned after = g->heldRate(item);
        if (before != after)
            changes.push_back({item.ti, item.realTag, before, after});
        return S_OK;
    });
}

// With fromDevice the driver's ldReadTags runs first under callbackLock, and that lock is released
// before the cache is read. Each state then takes value, quality, time and error from the cache.
// An item missing from a destroyed service keeps E_FAIL and makes the result S_FALSE.
HRESULT OpcDaClient::read(DWORD group, bool fromDevice, const std::vector<DWORD> &items,
                          std::vector<OpcItemState> &states)
{
    clear(states);
    states.resize(items.size());
    for (OpcItemState &s : states)
        s.error = E_FAIL;
    if (!m_object)
        return E_FAIL;
    LightOPCServer *o = m_object;
    return o->call([&] {
        Group *g = o->group(group);
        if (!g)
            return E_INVALIDARG;
        HRESULT result = S_OK;
        std::vector<loTagPair> pairs;
        for (size_t n = 0; n < items.size(); ++n) {
            auto it = g->items.find(items[n]);
            states[n].item = items[n];
            if (it == g->items.end()) {
                states[n].error = OPC_E_INVALIDHANDLE;
                result = S_FALSE;
                continue;
            }
            pairs.push_back({it->second.ti, it->second.realTag, g->rate});
        }
        if (fromDevice && !pairs.empty()) {
            std::lock_guard<std::mutex> callbacks(o->service->callbackLock);
            const loCaller caller{o->service, o};
            if (!o->service->destroyed && o->service->driver.ldReadTags)
                o->service->driver.ldReadTags(&caller, unsigned(pairs.size()), pairs.data());
        }
        std::lock_guard<std::mutex> guard(o->service->lock);
        for (size_t n = 0; n < items.size(); ++n) {
            if (states[n].error == OPC_E_INVALIDHANDLE)
                continue;
            // The handle is known to exist here, because unknown ones were marked
            // OPC_E_INVALIDHANDLE above.
            const Item *cached = o->service->destroyed ? nullptr : o->service->item(g->items[items[n]].ti);
            if (!cached) {
                result = S_FALSE;
                continue;
            }
            VariantCopy(&states[n].value, &cached->cached.tvValue);
            states[n].quality = cached->cached.tvState.tsQuality;
            states[n].stamp = cached->cached.tvState.tsTime;
            states[n].error = cached->cached.tvState.tsError;
        }
        return result;
    });
}

// Items and values must pair one to one. Unknown handles, missing write rights and values that
// fail to copy are refused per slot, and only the rest reach ldWriteTags.
HRESULT OpcDaClient::write(DWORD group, const std::vector<DWORD> &items, const std::vector<VARIANT> &values,
                           std::vector<HRESULT> &errors)
{
    errors.assign(items.size(), E_FAIL);
    if (!m_object)
        return E_FAIL;
    if (values.size() != items.size())
        return E_INVALIDARG;
    LightOPCServer *o = m_object;
    return o->call([&] {
        Group *g = o->group(group);
        if (!g)
            return E_INVALIDARG;
        HRESULT result = S_OK;
        std::vector<loTagPair> pairs;
        // The driver gets copies of the client's values that live until the call returns, as a
        // server gets the values of a remote client's call: a driver that keeps one beyond the
        // callback must copy it.
        std::vector<OwnedVariant> copies;
        copies.reserve(items.size());
        std::vector<VARIANT> passed;
        std::vector<size_t> index;
        for (size_t n = 0; n < items.size(); ++n) {
            auto it = g->items.find(items[n]);
            if (it == g->items.end()) {
                errors[n] = OPC_E_INVALIDHANDLE;
                result = S_FALSE;
            } else if (!(it->second.rights & OPC_WRITEABLE)) {
                errors[n] = OPC_E_BADRIGHTS;
                result = S_FALSE;
            } else {
                // A failed copy is dropped and its error reported in its slot.
                copies.emplace_back(values[n]);
                if (FAILED(copies.back().copyResult())) {
                    errors[n] = copies.back().copyResult();
                    result = S_FALSE;
                    copies.pop_back();
                    continue;
                }
                pairs.push_back({it->second.ti, it->second.realTag, g->rate});
                passed.push_back(copies.back().get());
                index.push_back(n);
            }
        }
        if (pairs.empty())
            return result;
        // Slots start at S_OK, so items the driver reports nothing for count as written and are
        // stored.
        std::vector<HRESULT> itemErrors(pairs.size(), S_OK);
        HRESULT master = S_OK;
        {
            std::lock_guard<std::mutex> callbacks(o->service->callbackLock);
            const loCaller caller{o->service, o};
            // Nothing is written or stored once the service is destroyed.
            if (o->service->destroyed)
                return E_FAIL;
            if (o->service->driver.ldWriteTags)
                o->service->driver.ldWriteTags(&caller, unsigned(pairs.size()), pairs.data(), passed.data(),
                                               itemErrors.data(), &master);
        }
        // Values the driver did not take over are stored as written.
        std::vector<loTagValue> store;
        // The system clock's time since its epoch is converted to 100-nanosecond ticks and shifted
        // by a fixed offset to form the FILETIME stored as the time stamp.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const unsigned long long ft = 116444736000000000ULL
            + (unsigned long long)(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100);
        for (size_t k = 0; k < pairs.size(); ++k) {
            errors[index[k]] = itemErrors[k];
            if (FAILED(itemErrors[k]))
                result = S_FALSE;
            // A driver that zeroes tpTi keeps that item out of the cache.
            if (pairs[k].tpTi && SUCCEEDED(itemErrors[k])) {
                loTagValue v{};
                v.tvValue = passed[k];
                v.tvState.tsQuality = OPC_QUALITY_GOOD;
                v.tvState.tsTime = FILETIME{DWORD(ft), DWORD(ft >> 32)};
                v.tvTi = pairs[k].tpTi;
                store.push_back(v);
            }
        }
        // Split to stay within loCACHE_UPDATE_MAX: with a limit of 1000, 2500 records go as 1000,
        // 1000 and 500.
        for (size_t from = 0; from < store.size(); from += loCACHE_UPDATE_MAX)
            loCacheUpdate(o->service, unsigned(std::min<size_t>(loCACHE_UPDATE_MAX, store.size() - from)),
                          store.data() + from, nullptr);
        // A driver-level error other than S_OK turns the result into S_FALSE.
        if (master != S_OK)
            result = S_FALSE;
        return result;
    });
}

// Releases each state's variant before emptying the vector.
void OpcDaClient::clear(std::vector<OpcItemState> &states)
{
    for (OpcItemState &s : states)
        VariantClear(&s.value);
    states.clear();
}
