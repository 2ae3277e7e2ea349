#include "platform/lightopc.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

namespace {

// One registered item with its cache entry.
struct Item
{
    QByteArray itemId;   // as registered, local 8-bit
    void *realTag = nullptr;
    unsigned rights = 0;
    VARTYPE type = VT_EMPTY;
    loTagValue cached;   // tvTi is the item's own id
    // Raised on every change of the cache entry, so that groups can tell which items changed
    // since they last delivered.
    unsigned long long serial = 0;
};

} // namespace

struct loService
{
    loDriver driver{};
    wchar_t branchSep = 0;
    bool ignoreCase = false;

    // Guards everything below. Toolkit threads read the cache while the program publishes, and
    // no callback into the program runs while it is held.
    std::mutex lock;
    std::vector<Item> items;              // tag id n is items[n - 1]
    QHash<QByteArray, loTagId> byItemId;  // lookup key -> tag id
    unsigned long long serial = 0;        // last serial given to an item
    loCacheStats stats{};

    ~loService()
    {
        for (Item &item : items)
            VariantClear(&item.cached.tvValue);
    }

    QByteArray key(const char *itemId) const
    {
        if (!ignoreCase)
            return QByteArray(itemId);
        return QString::fromLocal8Bit(itemId).toCaseFolded().toUtf8();
    }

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
std::unordered_set<loService *> &liveServices()
{
    static auto *services = new std::unordered_set<loService *>;
    return *services;
}

bool isLive(loService *service)
{
    if (!service)
        return false;
    std::lock_guard<std::mutex> guard(servicesLock);
    return liveServices().count(service) != 0;
}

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

int loServiceDestroy(loService *service)
{
    {
        std::lock_guard<std::mutex> guard(servicesLock);
        if (!service || liveServices().erase(service) == 0)
            return EBADF;
    }
    delete service;
    return 0;
}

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

    Item item;
    item.itemId = QByteArray(itemId);
    item.realTag = realTag;
    item.rights = rights & (OPC_READABLE | OPC_WRITEABLE);
    VariantInit(&item.cached.tvValue);
    if (value && VariantCopy(&item.cached.tvValue, value) != S_OK)
        return ENOMEM;
    item.type = item.cached.tvValue.vt;
    item.cached.tvState.tsTime = FILETIME{0, 0};
    item.cached.tvState.tsError = S_OK;
    item.cached.tvState.tsQuality = OPC_QUALITY_WAITING_FOR_INITIAL_DATA;

    const QByteArray key = service->key(itemId);
    std::lock_guard<std::mutex> guard(service->lock);
    if (service->byItemId.contains(key)) {
        VariantClear(&item.cached.tvValue);
        return EEXIST;
    }
    const loTagId id = loTagId(service->items.size() + 1);
    item.cached.tvTi = id;
    item.serial = ++service->serial;
    service->items.push_back(item);
    service->byItemId.insert(key, id);
    if (ti)
        *ti = id;
    return 0;
}

int loCacheUpdate(loService *service, unsigned count, const loTagValue *values, const FILETIME *timestamp)
{
    if (!isLive(service))
        return EBADF;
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
        item->serial = ++service->serial;
    }

    loCacheStats &st = service->stats;
    ++st.updates;
    st.records += count;
    if (st.recentCount == loCACHE_STATS_RECENT) {
        std::memmove(st.recent, st.recent + 1, sizeof st.recent - sizeof st.recent[0]);
        --st.recentCount;
    }
    st.recent[st.recentCount++] = count;
    return result;
}

int loGetBandwidth(loService *service, void *client)
{
    Q_UNUSED(client)
    if (!isLive(service))
        return -1;
    // Nothing is delivered to any client, so no time goes into delivery.
    return 0;
}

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
    service->stats = loCacheStats{};
    return 0;
}
