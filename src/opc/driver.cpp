#include "opc/driver.h"

#include "app/settings.h"
#include "model/appdevices.h"
#include "model/tag.h"

#include <clocale>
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

    // No driver callbacks yet: the toolkit calls them only for clients, and none can connect.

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
    if (old)
        loServiceDestroy(old);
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
    return loAddRealTag(se, tagId, tag, id.constData(), 0, rights, value, 0, nullptr) == 0;
}

void Driver::update(const QList<Tag *> &tags)
{
    updateCache(tags);
}

void Driver::updateCache(const QList<Tag *> &tags)
{
    if (tags.isEmpty())
        return;
    loService *se = service.load();
    if (!se)
        return;
    // Built on the stack: this runs for every poll result and must not allocate.
    loTagValue records[cacheChunk];
    unsigned n = 0;
    for (Tag *tag : tags) {
        if (!tag)
            continue;
        records[n++] = tag->valueRecord();
        if (n == cacheChunk) {
            loCacheUpdate(se, n, records, nullptr);
            n = 0;
        }
    }
    if (n)
        loCacheUpdate(se, n, records, nullptr);
}
