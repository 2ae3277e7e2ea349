#pragma once

// The element of the device tree. Devices, folders, tags and command tags are all nodes; most
// operations are virtual and a folder simply forwards them to its children, so one call on a
// device (or on the root) walks the whole subtree.

#include "model/jsonvalue.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1String>
#include <QList>
#include <QObject>
#include <QString>
#include <QVarLengthArray>

#include <atomic>
#include <limits>

class PollRanges;
class Tag;
struct InformationObject;

// The keys of one element of the JSON form, without its "elements". Each class adds its own after
// those of its base; the JSON object and the text writer of the device list are both built from
// them, so the two always agree.
class JsonKeys
{
public:
    enum Kind : quint8 { Text, Bool, Integer, Double, Json };
    struct Entry
    {
        QLatin1String key;
        Kind kind;
        QJsonValue value;
    };

    void addText(QLatin1String key, const QString &text) { entries.append({key, Text, QJsonValue(text)}); }
    void addBool(QLatin1String key, bool on) { entries.append({key, Bool, QJsonValue(on)}); }
    void addInteger(QLatin1String key, qint64 n) { entries.append({key, Integer, QJsonValue(n)}); }
    void addDouble(QLatin1String key, double d) { entries.append({key, Double, QJsonValue(d)}); }
    // Arrays and objects.
    void addJson(QLatin1String key, const QJsonValue &value) { entries.append({key, Json, value}); }

    QVarLengthArray<Entry, 24> entries;
};

class Node : public QObject
{
public:
    // The multiplicity keys of an element ("count", "first-index"), handed to the element factory.
    struct Multiplicity
    {
        int count = 0;
        int firstIndex = 1;
    };

    // The parent is both the QObject parent and, when it is a node, the tree parent.
    explicit Node(QObject *parent = nullptr);
    ~Node() override;

    virtual bool isTag() const { return false; }
    virtual bool isDevice() const { return false; }

    virtual bool fromJson(const QJsonObject &object, Multiplicity *out);
    virtual bool parseElements(const QJsonArray &elements);
    // The element's object: the keys of jsonKeys plus "elements".
    virtual QJsonObject toJson() const;
    // Adds the element's own keys (each class after its base's).
    virtual void jsonKeys(JsonKeys &keys) const;
    virtual Node *clone(Node *into) const;

    virtual bool isActive();
    virtual bool resetRequests();
    // Read schedules are kept in microseconds of the poll clock, the clock of the poll loop that
    // runs the device (DeviceInterface::clock), which hands the time in: a read must never leave a
    // fraction of a millisecond before its update rate has passed, which a schedule in whole
    // milliseconds allows. Whether this node or one below it is due for reading at nowUs:
    virtual bool isReadDue(qint64 nowUs) const;
    // The earliest time at which this node or one below it is due for reading: readDueNow when
    // one is due whatever the time, noReadDue when nothing is active.
    virtual qint64 nextReadDue() const;
    // Tells the poll loops that an update rate, an active or enable flag or a re-read request
    // changed: their cached next-due times are recomputed. Safe from any thread.
    static void touchSchedule()
    {
        s_scheduleEpoch.fetch_add(1, std::memory_order_release);
        if (ScheduleListener listener = s_scheduleListener.load(std::memory_order_acquire))
            listener();
    }
    // Called by every touchSchedule, on whatever thread touched it (poll loops that sleep until
    // their next due time are woken through it).
    using ScheduleListener = void (*)();
    static void setScheduleListener(ScheduleListener listener)
    {
        s_scheduleListener.store(listener, std::memory_order_release);
    }
    static unsigned scheduleEpoch() { return s_scheduleEpoch.load(std::memory_order_acquire); }
    static constexpr qint64 noReadDue = std::numeric_limits<qint64>::max();
    static constexpr qint64 readDueNow = std::numeric_limits<qint64>::min();
    virtual void appendReadRanges(PollRanges &ranges);
    virtual void appendGroupRanges(int group, PollRanges &ranges);
    virtual int groupIndex(const QString &name);
    virtual QString groupName(int index) const;
    virtual QList<Tag *> applyValues(const QList<InformationObject> &objects);
    virtual int tagCount() const;
    virtual QList<Tag *> tags() const;
    virtual void setQuality(quint16 quality);
    virtual bool replaceQuality(quint16 newQuality, quint16 oldQuality);
    virtual void setIndex(int index, int firstIndex);
    virtual void updateItemId(const QString &prefix);
    // Called when the children of this node or of one below it, or the IEC addresses of a tag
    // below it, changed; passed up to the device, which keeps an index of them.
    virtual void treeChanged();

    QString path() const;
    Node *child(const QString &name) const;
    Node *find(const QString &path) const;
    Node *device() const;
    Tag *firstTag();
    void setEnabled(bool enabled);
    void setChild(int index, Node *node);
    void removeAndDelete();
    void pruneForIec();
    // Takes this node's published tags (itself when it is one, and every tag below it, also those
    // that are QObject children only) back from the OPC side before they go: that side uses them
    // on its own threads until then, and reads the names of their parents. The destructors of
    // Node, Tag and CmdTag call it first, so a tag is withdrawn before any part of it goes and
    // before the nodes above it lose their names or their children; a node that leaves its tree
    // before it is deleted calls it before that.
    void withdrawTags();
    void reportError(const QString &message) const;

    // The element as a JSON document in the indented layout (four blanks per level, keys in
    // ascending order, a line feed at the end): the same bytes as QJsonDocument(toJson()) writes,
    // made without building the objects first.
    QByteArray toIndentedJson() const;

    // Builds one element of an "elements" array and its counted copies; empty when refused.
    static QList<Node *> createNodes(const QJsonObject &object, QObject *parent);

    // The first refusal reported by a JSON reader since the last call, as "<kind> <path>: <text>";
    // the device list puts it into the event log.
    static QString takeFirstError();

    // What a read did not take as written, so that the device list can tell the operator and keep
    // the file before it is written over (jsonvalue::NotTaken). Only the device list records them;
    // description and update files share the reader and keep their own reports.
    using NotTaken = jsonvalue::NotTaken;
    // Starts recording afresh, or ends it (what was recorded stays until taken).
    static void recordNotTaken(bool on);
    static QList<NotTaken> takeNotTaken();
    // Whether an element of this kind knows the key: one it reads, or one the reader passes over
    // on purpose (such as "type" on a device).
    virtual bool knowsJsonKey(const QString &key) const;

    // Most elements one read of a tree may create, counted copies included. Lowered by tools such
    // as the fuzz target; the default leaves room for very large device lists.
    static void setElementLimit(qint64 limit);
    static qint64 elementLimit();
    // Deepest nesting of "elements" a read accepts.
    static constexpr int maxDepth = 32;

    const QList<Node *> &children() const { return m_children; }
    int childCount() const { return m_children.size(); }
    Node *childAt(int index) const { return m_children.value(index); }
    // Appends a node as the last child and makes this node its tree parent and QObject parent.
    void appendChild(Node *node);
    // Takes a child out of the list without deleting it; it keeps its parents.
    Node *takeChild(int index);
    int indexOf(const Node *node) const { return m_children.indexOf(const_cast<Node *>(node)); }

    Node *parentNode() const { return m_parent; }
    // Sets both the tree parent and the QObject parent (does not touch any child list).
    void setParentNode(Node *parent);

    const QString &name() const { return m_name; }
    // Sets the name and the display name.
    void setName(const QString &name);
    const QString &displayName() const { return m_displayName; }
    void setDisplayName(const QString &name) { m_displayName = name; }
    const QString &description() const { return m_description; }
    void setDescription(const QString &text) { m_description = text; }
    int group() const { return m_group; }
    void setGroup(int group) { m_group = group; }
    bool isHidden() const { return m_hidden; }
    void setHidden(bool hidden) { m_hidden = hidden; }
    bool isEnabled() const { return m_enabled; }

protected:
    // What joins the parts of an item id, as the settings give it.
    static QChar branchStepSymbol();
    // While recording, what the readers of this element do not take goes there, with the
    // element's path; otherwise nowhere.
    jsonvalue::Sink notTakenSink() const;
    // The element's object, read through the field readers into that sink.
    jsonvalue::Fields jsonFields(const QJsonObject &object) const { return jsonvalue::Fields(object, notTakenSink()); }
    void noteNotTaken(NotTaken::What what, const QString &key, const QJsonValue &value) const;

    QList<Node *> m_children;
    QString m_name;
    QString m_displayName;
    QString m_description;
    Node *m_parent = nullptr;
    int m_group = -1;
    bool m_hidden = false;
    bool m_enabled = false;

private:
    static std::atomic<unsigned> s_scheduleEpoch;
    static inline std::atomic<ScheduleListener> s_scheduleListener{nullptr};
};
