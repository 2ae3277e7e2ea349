#pragma once

// Where the device model hands its tags to the OPC side: the registration of a tag as an item and
// the publication of changed tags. The OPC driver implements it and the process's wiring installs
// it at start-up; while no sink is installed (a model used on its own) tags are neither registered
// nor published.

#include "platform/lightopc.h"

#include <QList>
#include <QtGlobal>
#include <QString>

class Tag;

class TagSink
{
public:
    // Registers a tag as an item with its id, rights and first value; the sink writes the item's
    // tag id into *tagId (0 when refused). False when the item was not registered.
    virtual bool addTag(const QString &itemId, Tag *tag, loTagId *tagId, VARIANT *value, bool writable) = 0;
    // Takes tags back before the model deletes them: once it returns, no call from the OPC side
    // uses any of them any more, and none will. Node's destructors call it (Node::withdrawTags).
    virtual void withdraw(const QList<Tag *> &tags) { Q_UNUSED(tags) }
    // Whether any tag is published at all: when none is, the model collects none to withdraw.
    virtual bool holdsTags() const { return false; }
    // Publishes changed tags.
    virtual void update(const QList<Tag *> &tags) = 0;
    // The same for the tags of a reply, as they lie in their range, without building a list.
    virtual void update(Tag *const *tags, int count) { update(QList<Tag *>(tags, tags + count)); }

    static TagSink *instance() { return s_instance; }
    static void setInstance(TagSink *sink) { s_instance = sink; }

protected:
    ~TagSink() = default;

private:
    static inline TagSink *s_instance = nullptr;
};

// The installed sink's operations; nothing happens without a sink.
inline bool publishItem(const QString &itemId, Tag *tag, loTagId *tagId, VARIANT *value, bool writable)
{
    TagSink *sink = TagSink::instance();
    return sink && sink->addTag(itemId, tag, tagId, value, writable);
}

inline void publishTags(const QList<Tag *> &tags)
{
    if (TagSink *sink = TagSink::instance())
        sink->update(tags);
}

inline void publishTags(Tag *const *tags, int count)
{
    if (TagSink *sink = TagSink::instance())
        sink->update(tags, count);
}
