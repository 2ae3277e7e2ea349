#include "opc/driver.h"

#include "core/opchelpers.h"
#include "core/settings.h"
#include "log/applog.h"
#include "model/appdevices.h"
#include "model/tag.h"
#include "opc/serverlogentity.h"

#include <QDebug>

#include <algorithm>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>

Driver driver;
Tag bandwidthTag(QStringLiteral("bandwidth"), nullptr);

namespace {

// Room for items beyond the tags of the device tree (the built-in items).
constexpr unsigned extraItems = 10;

// Option flags always set: among them, item ids compared without regard to case.
constexpr unsigned baseFlags = 0x8C;

} // namespace

Driver::Driver() = default;

Driver::~Driver()
{
    destroyService();
    // A sink that goes is no longer called; the model runs on without publishing.
    if (TagSink::instance() == this)
        TagSink::setInstance(nullptr);
}

bool Driver::createService(int flags)
{
    // The toolkit widens the branch separator with the C library's multibyte rules.
    std::setlocale(LC_CTYPE, "");
    if (service.load())
        return true;

    loDriver record;
    std::memset(&record, 0, sizeof record);
    record.ldRefreshRate = sets::mainSettings.refreshRateMin;
    record.ldFlags = unsigned(flags) | baseFlags;
    record.ldBranchSep = sets::mainSettings.branchStepSymbol;

    record.ldWriteTags = writeTags;
    record.ldReadTags = readTags;
    record.ldUpdateRates = setUpdateRates;
    record.ldSubscribe = subscribeTags;

    const unsigned capacity = unsigned(qMax(0, appDevices.root().tagCount())) + extraItems;
    loService *created = nullptr;
    if (loServiceCreate(&created, &record, capacity) != 0 || !created)
        return false;
    service.store(created);

    // Every enabled tag of the device tree registers itself through addTag.
    appDevices.updateItemIds();

    if (sets::mainSettings.useBandwidthTag) {
        bandwidthTag.setReadonly(true);
        bandwidthTag.setType(Tag::Int16);
        // No prefix: the item id is the tag's name alone.
        bandwidthTag.updateItemId(QString());
    }
    return true;
}

void Driver::destroyService()
{
    loService *old = service.exchange(nullptr);
    // No callback runs once the service is gone, nor is one still running.
    if (old)
        loServiceDestroy(old);
    std::unique_lock<std::shared_mutex> lock(m_tagsLock);
    m_published.clear();
    m_holdsTags.store(false, std::memory_order_release);
}

bool Driver::addTag(const QString &itemId, Tag *tag, loTagId *tagId, VARIANT *value, bool writable)
{
    loService *se = service.load();
    if (!se) {
        if (tagId)
            *tagId = 0;
        return false;
    }
    const QByteArray id = itemId.toLocal8Bit();
    const unsigned rights = writable ? (OPC_READABLE | OPC_WRITEABLE) : OPC_READABLE;
    // Published before the toolkit knows it: a callback may come for it at once.
    {
        std::unique_lock<std::shared_mutex> lock(m_tagsLock);
        m_published.insert(tag);
        m_holdsTags.store(true, std::memory_order_release);
    }
    if (loAddRealTag(se, tagId, tag, id.constData(), 0, rights, value, 0, nullptr) == 0)
        return true;
    withdraw({tag});
    return false;
}

void Driver::withdraw(const QList<Tag *> &tags)
{
    // A deleted subtree withdraws its tags at every level; those already gone need not wait for
    // the callbacks. The set changes only on this thread, so what is seen here stays true.
    {
        std::shared_lock<std::shared_mutex> check(m_tagsLock);
        if (std::none_of(tags.begin(), tags.end(), [this](const Tag *tag) { return m_published.count(tag) != 0; }))
            return;
    }
    // Taken alone: a callback that still uses one of the tags ends first.
    std::unique_lock<std::shared_mutex> lock(m_tagsLock);
    for (const Tag *tag : tags)
        m_published.erase(tag);
    m_holdsTags.store(!m_published.empty(), std::memory_order_release);
}

Tag *Driver::TagAccess::tag(void *realTag) const
{
    if (!realTag || m_owner.m_published.count(realTag) == 0)
        return nullptr;
    return static_cast<Tag *>(realTag);
}

void Driver::update(const QList<Tag *> &tags)
{
    updateCache(tags);
    appLog.server.cacheUpdated(tags);
}

void Driver::update(Tag *const *tags, int count)
{
    updateCache(tags, count);
    // The log line lists the tags; the list is built only when it is written.
    if (appLog.server.isEnabled(ServerLogEntity::DataChange))
        appLog.server.cacheUpdated(QList<Tag *>(tags, tags + count));
}

void Driver::start()
{
    if (sets::mainSettings.useBandwidthTag) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I2;
        v.iVal = 255;
        bandwidthTag.setValue(v, 192, opc::currentFileTime());
    }
    appLog.server.started();
    updateCache(appDevices.root().tags());
}

void Driver::stop()
{
    for (Tag *tag : appDevices.root().tags())
        tag->setActive(false);
    appLog.server.stopped();
}

void Driver::updateBandwidth()
{
    if (!sets::mainSettings.useBandwidthTag)
        return;
    loService *se = service.load();
    if (!se || bandwidthTag.varType() != VT_I2)
        return;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I2;
    v.iVal = SHORT(loGetBandwidth(se, nullptr));
    bandwidthTag.setValue(v, 192, opc::currentFileTime());
    updateCache({&bandwidthTag});
}

namespace {

// The records of the tags go to the cache a chunk at a time, built on the stack: this runs for
// every poll result and must not allocate.
template <class Iterator>
void cacheRecords(loService *se, Iterator first, Iterator last)
{
    loTagValue records[Driver::cacheChunk];
    unsigned n = 0;
    for (; first != last; ++first) {
        Tag *tag = *first;
        if (!tag)
            continue;
        records[n++] = tag->valueRecord();
        if (n == unsigned(Driver::cacheChunk)) {
            loCacheUpdate(se, n, records, nullptr);
            n = 0;
        }
    }
    if (n)
        loCacheUpdate(se, n, records, nullptr);
}

} // namespace

void Driver::updateCache(const QList<Tag *> &tags)
{
    if (loService *se = service.load())
        cacheRecords(se, tags.cbegin(), tags.cend());
}

void Driver::updateCache(Tag *const *tags, int count)
{
    if (count <= 0)
        return;
    if (loService *se = service.load())
        cacheRecords(se, tags, tags + count);
}

// ---- Driver callbacks

namespace {

// What a client hears of a tag's answer to its write. Every answer is listed, so that a new one
// cannot reach a client as another one's code unnoticed (the compiler names a missing one).
HRESULT writeResult(Tag::WriteResult tagResult)
{
    switch (tagResult) {
    case Tag::WriteAccepted:
        return S_OK;
    case Tag::WriteReadonly:
        return OPC_E_BADRIGHTS;
    case Tag::WriteBadType:
        return OPC_E_BADTYPE;
    case Tag::WriteOutOfRange:
        return OPC_E_RANGE;
    case Tag::WriteFailed:
        return E_FAIL;
    }
    return OPC_E_BADRIGHTS;
}

QList<Tag *> tagsOf(const Driver::TagAccess &access, unsigned count, const loTagPair *pairs)
{
    QList<Tag *> tags;
    tags.reserve(int(count));
    for (unsigned i = 0; i < count; ++i)
        if (Tag *tag = access.tag(pairs[i].tpRt))
            tags.append(tag);
    return tags;
}

} // namespace

int readTags(const loCaller *caller, unsigned count, loTagPair *pairs)
{
    Q_UNUSED(caller)
    qDebug("readTags");
    if (!pairs)
        return 1;
    const Driver::TagAccess access(driver);
    const QList<Tag *> tags = tagsOf(access, count, pairs);
    for (Tag *tag : tags)
        appLog.server.tagRead(tag);
    // No device poll: the cache gets the latest values the device side has published.
    driver.updateCache(tags);
    appLog.server.cacheUpdated(tags);
    return 1;
}

int writeTags(const loCaller *caller, unsigned count, loTagPair *pairs, VARIANT *values, HRESULT *errors,
              HRESULT *master)
{
    Q_UNUSED(caller)
    bool refused = false;
    const Driver::TagAccess access(driver);
    for (unsigned i = 0; pairs && values && i < count; ++i) {
        Tag *tag = access.tag(pairs[i].tpRt);
        HRESULT result = OPC_E_BADRIGHTS;
        if (tag) {
            appLog.server.tagWritten(tag, values[i]);
            QString reason;
            const Tag::WriteResult written = tag->write(values[i], &reason);
            // The operator reads in the log whether a write went on to the device: a refused one
            // says so beside its write line.
            if (written != Tag::WriteAccepted)
                appLog.server.tagWriteRefused(tag, values[i], reason);
            result = writeResult(written);
        }
        if (FAILED(result))
            refused = true;
        if (errors)
            errors[i] = result;
        pairs[i].tpTi = 0;
    }
    if (master)
        *master = refused ? S_FALSE : S_OK;
    return 1;
}

void subscribeTags(const loCaller *caller, int count, loTagPair *pairs)
{
    Q_UNUSED(caller)
    const bool active = count > 0;
    const unsigned n = unsigned(std::abs(count));
    const Driver::TagAccess access(driver);
    const QList<Tag *> tags = pairs ? tagsOf(access, n, pairs) : QList<Tag *>();
    for (Tag *tag : tags)
        tag->setActive(active);
    if (active)
        appLog.server.subscribed(tags);
    else
        appLog.server.unsubscribed(tags);
}

void setUpdateRates(const loCaller *caller, unsigned count, loTagPair *pairs)
{
    Q_UNUSED(caller)
    QList<Tag *> active;
    const Driver::TagAccess access(driver);
    for (unsigned i = 0; pairs && i < count; ++i) {
        Tag *tag = access.tag(pairs[i].tpRt);
        if (!tag)
            continue;
        tag->setUpdateRate(int(qMin<unsigned>(pairs[i].tpAP, unsigned(INT_MAX))));
        if (tag->isActive())
            active.append(tag);
    }
    if (!active.isEmpty())
        appLog.server.updateRateChanged(active);
}
