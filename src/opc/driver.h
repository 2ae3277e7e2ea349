#pragma once

// The one place where the device tree meets the OPC toolkit: the toolkit's service, the items of
// the tags, and the updates of the item cache.

#include "platform/lightopc.h"

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>

class Tag;

class Driver : public QObject
{
    Q_OBJECT
public:
    // Most records that go to the cache in one update.
    static constexpr int cacheChunk = 64;

    Driver();
    ~Driver() override;

    // Creates the toolkit's service from the main settings (minimum update rate, branch-step
    // symbol) with the option flags flags | 0x8C, and registers every enabled tag of the device
    // list and, when the main settings ask for it, the item "bandwidth". True when a service exists
    // afterwards; a service that exists already is kept and its items are not registered again.
    bool createService(int flags);
    // Destroys the service when one exists.
    void destroyService();

    // Registers a tag as an item: item id in local 8-bit text, rights read/write or read only,
    // the value as type and first value. The toolkit writes the tag id into *tagId (0 when it
    // refused the item). False when there is no service or the item was refused.
    bool addTag(const QString &itemId, Tag *tag, loTagId *tagId, VARIANT *value, bool writable);

    // Publishes changed tags: the entry through which the device model hands them over.
    void update(const QList<Tag *> &tags);
    // Copies the tags' value records into the item cache, in chunks of at most 64 in list order.
    // Safe on any thread; does nothing while no service exists.
    void updateCache(const QList<Tag *> &tags);

    // The toolkit's service; null while none exists. Atomic because the toolkit's threads read it
    // in the callbacks while the GUI thread creates and destroys it.
    std::atomic<loService *> service{nullptr};
};

// The process's one driver.
extern Driver driver;

// The built-in item "bandwidth", registered when the main setting "use-bandwidth-tag" is on.
extern Tag bandwidthTag;
