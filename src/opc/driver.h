#pragma once

// The one place where the device tree meets the OPC toolkit: the toolkit's service, the items of
// the tags, and the updates of the item cache.

#include "model/tagsink.h"
#include "platform/lightopc.h"

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <shared_mutex>
#include <unordered_set>

class Tag;

// The device model reaches it as its tag sink, once the process's wiring has installed it.
class Driver : public QObject, public TagSink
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
    bool addTag(const QString &itemId, Tag *tag, loTagId *tagId, VARIANT *value, bool writable) override;

    // The toolkit hands the callbacks the tags registered with it, on its own threads, while the
    // GUI thread may be deleting devices. So a tag is used there only while it is published: the
    // device model withdraws every tag before it deletes it (Node::withdrawTags), which waits for
    // the callbacks that use it to end, and a withdrawn tag is skipped. The service's destruction
    // withdraws them all.
    void withdraw(const QList<Tag *> &tags) override;
    bool holdsTags() const override { return m_holdsTags.load(std::memory_order_acquire); }

    // Held by a driver callback for as long as it uses the tags of its pairs.
    class TagAccess
    {
    public:
        explicit TagAccess(const Driver &owner)
            : m_owner(owner)
            , m_lock(owner.m_tagsLock)
        {
        }
        // The tag of a pair's real-tag pointer; null when there is none, or it was withdrawn.
        Tag *tag(void *realTag) const;

    private:
        const Driver &m_owner;
        std::shared_lock<std::shared_mutex> m_lock;
    };

    // Publishes changed tags: the entry through which the device model hands them over.
    void update(const QList<Tag *> &tags) override;
    void update(Tag *const *tags, int count) override;
    // Copies the tags' value records into the item cache, in chunks of at most 64 in list order.
    // Safe on any thread; does nothing while no service exists.
    void updateCache(const QList<Tag *> &tags);
    void updateCache(Tag *const *tags, int count);

    // Fills the cache with the published tags of the device tree (and readies the bandwidth item);
    // logs the start.
    void start();
    // Makes every published tag inactive; logs the stop.
    void stop();
    // With "use-bandwidth-tag": the bandwidth item gets the toolkit's bandwidth figure over all
    // clients. No log: this runs every 10 ms.
    void updateBandwidth();

    // The toolkit's service; null while none exists. Atomic because the toolkit's threads read it
    // in the callbacks while the GUI thread creates and destroys it.
    std::atomic<loService *> service{nullptr};

private:
    // The published tags (see withdraw). Changed on the GUI thread only, read by the callbacks.
    mutable std::shared_mutex m_tagsLock;
    std::unordered_set<const void *> m_published;
    std::atomic<bool> m_holdsTags{false};
};

// The driver callbacks. They run on the toolkit's threads and touch only what is safe to share
// there: the tags' guarded value records, their atomic flags (active, read only) and update rates,
// the queued write signal, the atomic flags of their devices' write readiness
// (HardDevice::sendRefusal), and what does not change while tags are published: the tags' paths,
// types and IEC addresses, and their devices' protocols and IEC settings (the device dialog edits
// no device meanwhile); and only tags that are published while they run (Driver::TagAccess).
//
// Refreshes the cache with the current records of the tags; 1: answer from the cache.
int readTags(const loCaller *caller, unsigned count, loTagPair *pairs);
// Hands each value to its tag, which decides at the call and queues what it accepts to its own
// thread. A refusal reaches the client and makes the master result S_FALSE, so a client never
// takes a refused write for an accepted one: OPC_E_BADRIGHTS for a read-only tag or one withdrawn
// since the toolkit registered it, OPC_E_BADTYPE for a value that is no number of the tag's kind
// or that its device cannot write, OPC_E_RANGE for one outside the tag type's range, and, after
// those, E_FAIL for one that its device cannot send now (stopped, or an IEC link down: dropped at
// once, it would otherwise be told as done). Every tag id is zeroed: the cache shows a written
// value only once the device side publishes it. Returns 1.
int writeTags(const loCaller *caller, unsigned count, loTagPair *pairs, VARIANT *values, HRESULT *errors,
              HRESULT *master);
// count > 0 makes the first count tags active, count < 0 makes -count tags inactive.
void subscribeTags(const loCaller *caller, int count, loTagPair *pairs);
// Each tag takes its pair's update rate.
void setUpdateRates(const loCaller *caller, unsigned count, loTagPair *pairs);

// The process's one driver.
extern Driver driver;

// The built-in item "bandwidth", registered when the main setting "use-bandwidth-tag" is on.
extern Tag bandwidthTag;
