/*
 * Reads a tree of elements from a device file, writes it back as JSON, and forwards most queries
 * down to the children. fromJson reads one element's keys, and parseElements calls createNodes for
 * each entry. createNodes picks the node type, reads it, charges the element limit and adds
 * numbered copies through clone and setIndex. One file-scope ReadState is shared by all these
 * nested calls: nesting depth, elements created, the first error and the not-taken records.
 * recordNotTaken(true) goes before a read, and takeNotTaken and takeFirstError come after it.
 * toIndentedJson writes keys from jsonKeys in byte order with the children under "elements", and
 * group lookups climb toward the root.
 */
#include "model/node.h"

#include "core/settings.h"
#include "model/cmdtag.h"
#include "model/harddevice.h"
#include "model/informationobject.h"
#include "model/jsonvalue.h"
#include "model/tag.h"
#include "model/tagsink.h"

#include <QDebug>
#include <QJsonDocument>
#include <QStringList>

#include <string_view>

#include <algorithm>
#include <atomic>

namespace {

// State of the JSON read that is running: how deeply "elements" are nested and how many elements
// it has created so far. The tree is read and changed on the GUI thread only.
struct ReadState
{
    // The number of nested ReadScope objects alive, so that only the outermost resets created.
    int scopes = 0;
    // The nesting level of parseElements calls, checked against maxDepth.
    int elementDepth = 0;
    // Elements charged against elementLimit in the current read, counting every copy of a counted
    // subtree.
    qint64 created = 0;
    // Only the first reportError message is kept; it stays until takeFirstError, since ReadScope
    // does not clear it.
    QString firstError;
    bool recordNotTaken = false;
    // Filled only while recordNotTaken is on, and emptied by takeNotTaken.
    QList<Node::NotTaken> notTaken;
};

ReadState readState;

// Marks a running read; the outermost one starts a fresh element count.
struct ReadScope
{
    ReadScope()
    {
        // createNodes, fromJson, parseElements and createNodes again each open a scope. Only the
        // first one resets created, so the count builds up over the whole tree.
        if (readState.scopes++ == 0)
            readState.created = 0;
    }
    ~ReadScope() { --readState.scopes; }
};

// Atomic and process-wide; setElementLimit keeps it at least 1.
std::atomic<qint64> elementLimitValue{2000000};

} // namespace

QChar Node::branchStepSymbol()
{
    return QChar::fromLatin1(sets::mainSettings.branchStepSymbol);
}

Node::Node(QObject *parent)
    : QObject(parent)
    , m_parent(dynamic_cast<Node *>(parent))
{
}

Node::~Node()
{
    // Before the children are touched: the OPC side may still be reading them and their names.
    withdrawTags();
    // Children go first, in order, each told that its parent is going, so that none of them looks
    // at a half-destroyed parent and the QObject child list shrinks from its front.
    const QList<Node *> children = m_children;
    // Iterating a copy with each child's m_parent cleared means a child's destructor skips the
    // removeOne and treeChanged on this node.
    m_children.clear();
    for (Node *child : children) {
        child->m_parent = nullptr;
        delete child;
    }
    // Nodes that are QObject children without being elements (a device's not-connect tag, a copy
    // not yet placed) are deleted by QObject after this; they must not reach back into this node.
    for (QObject *object : QObject::children()) {
        if (Node *node = dynamic_cast<Node *>(object)) {
            if (node->m_parent == this)
                node->m_parent = nullptr;
        }
    }
    // Unlinks this node and tells the parent, which is still whole.
    if (m_parent) {
        m_parent->m_children.removeOne(this);
        m_parent->treeChanged();
    }
}

bool Node::fromJson(const QJsonObject &object, Multiplicity *out)
{
    ReadScope scope;
    // A missing or non-string name fails the read; an entry that is not an object arrives here
    // empty and fails the same way.
    if (!jsonvalue::readString(object.value(QLatin1String("name")), m_name)) {
        reportError(QStringLiteral("Invalid 'name'"));
        return false;
    }
    // The display name starts equal to the name; setIndex later appends the copy number to both.
    m_displayName = m_name;
    if (readState.recordNotTaken) {
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            // The top-level object has no copies: its "count" and "first-index" are not read.
            const bool copies = jsonvalue::isOneOf(it.key(), {"count", "first-index"});
            if (!knowsJsonKey(it.key()) || (copies && !out))
                noteNotTaken(NotTaken::UnknownKey, it.key(), it.value());
        }
    }
    jsonvalue::Fields fields = jsonFields(object);
    m_description = fields.text("description");
    // A child constructed with a hidden parent is hidden whatever its own key says, and that key
    // is then not read, so a bad "hidden" is not noted.
    if (m_parent && m_parent->isHidden())
        m_hidden = true;
    else
        m_hidden = fields.boolean("hidden", false);
    // The current enable state is the default, so a missing key keeps it.
    m_enabled = fields.boolean("enable", m_enabled);
    if (out) {
        // count 0, the default, means one element with no number appended; first-index defaults to
        // 1.
        out->count = fields.integer("count", 0);
        out->firstIndex = fields.integer("first-index", 1);
    }
    const QString group = fields.text("group");
    // A named group is resolved by groupIndex up the tree. Otherwise the parent's group, if any,
    // is inherited; with neither, m_group stays as it was.
    if (!group.isEmpty())
        m_group = groupIndex(group);
    else if (m_parent && m_parent->m_group >= 0)
        m_group = m_parent->m_group;
    // Read last, so children constructed with this node as parent already see its hidden flag and
    // group.
    return parseElements(fields.array("elements"));
}

bool Node::knowsJsonKey(const QString &key) const
{
    // "count" and "first-index" are not read for the top-level object, which has no copies.
    return jsonvalue::isOneOf(key, {"name", "description", "hidden", "enable", "count", "first-index", "group", "elements"});
}

void Node::recordNotTaken(bool on)
{
    // Turning recording on drops the entries of an earlier read; turning it off keeps them until
    // takeNotTaken.
    if (on)
        readState.notTaken.clear();
    readState.recordNotTaken = on;
}

QList<Node::NotTaken> Node::takeNotTaken()
{
    QList<NotTaken> list;
    // The swap leaves the shared list empty.
    list.swap(readState.notTaken);
    return list;
}

jsonvalue::Sink Node::notTakenSink() const
{
    if (!readState.recordNotTaken)
        return jsonvalue::Sink();
    // The lambda captures this and fills in path() when a note is made, so it must not be called
    // after the node is deleted.
    return [this](NotTaken &&entry) {
        entry.path = path();
        readState.notTaken.append(std::move(entry));
    };
}

void Node::noteNotTaken(NotTaken::What what, const QString &key, const QJsonValue &value) const
{
    if (const jsonvalue::Sink sink = notTakenSink())
        sink(NotTaken{what, QString(), key, value, QJsonValue(QJsonValue::Undefined)});
}

bool Node::parseElements(const QJsonArray &elements)
{
    // An empty or missing array returns before the depth check and opens no scope.
    if (elements.isEmpty())
        return true;
    ReadScope scope;
    // Going past maxDepth fails the whole read here, before any child is created.
    if (readState.elementDepth >= maxDepth) {
        reportError(QStringLiteral("Too deep nesting of 'elements'"));
        return false;
    }
    ++readState.elementDepth;
    bool ok = true;
    for (const QJsonValue &entry : elements) {
        // createNodes gives an empty list for any failure, such as a missing name, an unknown
        // device type or a bad count.
        const QList<Node *> nodes = createNodes(entry.toObject(), this);
        if (nodes.isEmpty()) {
            reportError(QStringLiteral("parse elements"));
            ok = false;
            // Stops at the first bad entry; children appended before it stay, and the depth is
            // still restored below.
            break;
        }
        m_children.reserve(m_children.size() + nodes.size());
        for (Node *node : nodes)
            appendChild(node);
    }
    --readState.elementDepth;
    return ok;
}

QList<Node *> Node::createNodes(const QJsonObject &object, QObject *parent)
{
    ReadScope scope;
    Node *node = nullptr;
    const QString deviceType = object.value(QLatin1String("device")).toString();
    // A non-empty "device" text wins over "cmd", and "cmd" wins over "type". A null from the
    // device factory counts as failure.
    if (!deviceType.isEmpty())
        node = HardDevice::createByTypeName(deviceType);
    else if (object.contains(QLatin1String("cmd")))
        node = new CmdTag(parent);
    else if (object.contains(QLatin1String("type")))
        node = new Tag(parent);
    else
        node = new Node(parent);
    if (!node)
        return {};

    // fromJson reads the node's children, and they raise created, so the difference is the subtree
    // below this node.
    const qint64 before = readState.created;
    Multiplicity multiplicity;
    if (!node->fromJson(object, &multiplicity)) {
        delete node;
        return {};
    }

    // A counted element costs its subtree once per copy; the whole read stays within the limit.
    const qint64 limit = elementLimit();
    const int count = multiplicity.count;
    // For example, an element with 3 descendants and count 10 has a subtree of 4. It adds 1 + 9 *
    // 4 = 37 to the 3 already counted, 40 in all.
    const qint64 subtree = readState.created - before + 1;
    const qint64 copies = count > 1 ? count - 1 : 0;
    // count is checked against the limit first, which keeps the product small for the default
    // limit. A negative count is rejected.
    if (count < 0 || count > limit || readState.created + 1 + copies * subtree > limit) {
        node->reportError(QStringLiteral("Invalid 'count'"));
        delete node;
        return {};
    }
    readState.created += 1 + copies * subtree;

    QList<Node *> nodes;
    nodes.reserve(count > 0 ? count : 1);
    nodes.append(node);
    // With count 0 the one node keeps its bare name. With count 1 it still gets a number, such as
    // "pump" with first-index 1 becoming "pump1".
    if (count != 0) {
        for (int i = 1; i < count; ++i) {
            // Cloned before the original gets its number, so each copy starts from the bare name.
            // A failed clone ends the list early.
            Node *copy = node->clone(nullptr);
            if (!copy)
                break;
            copy->setIndex(i, multiplicity.firstIndex);
            nodes.append(copy);
        }
        node->setIndex(0, multiplicity.firstIndex);
    }
    return nodes;
}

void Node::jsonKeys(JsonKeys &keys) const
{
    // Only the name is always written; description, hidden, enable and group go out only when set.
    // count and first-index are not written, since copies exist as separate elements.
    keys.addText(QLatin1String("name"), m_name);
    if (!m_description.isEmpty())
        keys.addText(QLatin1String("description"), m_description);
    if (m_hidden)
        keys.addBool(QLatin1String("hidden"), true);
    if (m_enabled)
        keys.addBool(QLatin1String("enable"), true);
    if (m_group >= 0)
        keys.addText(QLatin1String("group"), groupName(m_group));
}

QJsonObject Node::toJson() const
{
    JsonKeys keys;
    jsonKeys(keys);
    QJsonObject object;
    for (const JsonKeys::Entry &entry : keys.entries)
        object.insert(entry.key, entry.value);
    if (!m_children.isEmpty()) {
        QJsonArray elements;
        for (const Node *child : m_children) {
            const QJsonObject element = child->toJson();
            // Children whose JSON object is empty are left out of "elements".
            if (!element.isEmpty())
                elements.append(element);
        }
        object.insert(QLatin1String("elements"), elements);
    }
    return object;
}

namespace {

void indent(QByteArray &out, int level)
{
    // Four spaces per level.
    out.append(4 * level, ' ');
}

// A value as Qt's JSON writer formats it, for what the fast paths below do not cover.
QByteArray qtFormatted(const QJsonValue &value, int level)
{
    if (value.isObject() || value.isArray()) {
        const QByteArray text = value.isObject() ? QJsonDocument(value.toObject()).toJson(QJsonDocument::Indented)
                                                 : QJsonDocument(value.toArray()).toJson(QJsonDocument::Indented);
        QByteArray shifted;
        shifted.reserve(text.size() + text.size() / 8);
        const QByteArray pad(4 * level, ' ');
        // Every line after the first moves to this level; the document's closing line feed goes.
        for (int i = 0; i < text.size() - 1; ++i) {
            shifted += text.at(i);
            if (text.at(i) == '\n')
                shifted += pad;
        }
        return shifted;
    }
    // A scalar is written as a one-element compact array and its brackets are cut off: 1.5 gives
    // "[1.5]", then "1.5".
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

bool isPlainText(const QString &text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // Printable ASCII without a quote or backslash needs no escaping, so it is copied
        // directly; any other text goes through Qt.
        if (u < 0x20 || u > 0x7E || u == '"' || u == '\\')
            return false;
    }
    return true;
}

void appendValue(QByteArray &out, const JsonKeys::Entry &entry, int level)
{
    switch (entry.kind) {
    case JsonKeys::Text: {
        const QString text = entry.value.toString();
        if (isPlainText(text)) {
            out += '"';
            out += text.toLatin1();
            out += '"';
        } else {
            out += qtFormatted(entry.value, level);
        }
        break;
    }
    case JsonKeys::Bool:
        out += entry.value.toBool() ? "true" : "false";
        break;
    case JsonKeys::Integer: {
        // Beyond 2^53 Qt's writer passes the number through a double, which not every integer has.
        const qint64 n = entry.value.toVariant().toLongLong();
        // Every integer from -2^53 to 2^53 is exact as a double.
        const qint64 exact = Q_INT64_C(1) << 53;
        if (n >= -exact && n <= exact)
            out += QByteArray::number(n);
        else
            out += qtFormatted(entry.value, level);
        break;
    }
    case JsonKeys::Double:
    case JsonKeys::Json:
        out += qtFormatted(entry.value, level);
        break;
    }
}

void writeIndented(const Node &node, QByteArray &out, int level);

void appendElements(QByteArray &out, const Node &node, int level)
{
    out += "[\n";
    const QList<Node *> &children = node.children();
    for (int i = 0; i < children.size(); ++i) {
        indent(out, level + 1);
        writeIndented(*children.at(i), out, level + 1);
        // A comma follows every child but the last.
        out += i + 1 < children.size() ? ",\n" : "\n";
    }
    indent(out, level);
    out += ']';
}

// Byte order of two keys. Qt's own operator< hands memcmp a signed size, which GCC 12 cannot
// bound and warns about; the keys are short Latin-1 names, so unsigned sizes say the same.
bool keyLess(QLatin1String a, QLatin1String b)
{
    return std::string_view(a.data(), unsigned(a.size())) < std::string_view(b.data(), unsigned(b.size()));
}

// An object at the given level; its opening brace goes where the caller stands.
void writeIndented(const Node &node, QByteArray &out, int level)
{
    JsonKeys keys;
    node.jsonKeys(keys);
    // A placeholder, so that "elements" sorts among the other keys. It is recognised below by its
    // address, not by its key.
    const JsonKeys::Entry elements{QLatin1String("elements"), JsonKeys::Json, QJsonValue()};
    QVarLengthArray<const JsonKeys::Entry *, 24> order;
    for (const JsonKeys::Entry &entry : keys.entries)
        order.append(&entry);
    if (node.childCount() > 0)
        order.append(&elements);
    // Sorting makes the output order independent of the order in which jsonKeys adds its keys.
    std::sort(order.begin(), order.end(),
              [](const JsonKeys::Entry *a, const JsonKeys::Entry *b) { return keyLess(a->key, b->key); });
    out += "{\n";
    for (int i = 0; i < order.size(); ++i) {
        const JsonKeys::Entry *entry = order.at(i);
        indent(out, level + 1);
        out += '"';
        out.append(entry->key.data(), entry->key.size());
        out += "\": ";
        if (entry == &elements)
            appendElements(out, node, level + 1);
        else
            appendValue(out, *entry, level + 1);
        out += i + 1 < order.size() ? ",\n" : "\n";
    }
    indent(out, level);
    out += '}';
}

} // namespace

QByteArray Node::toIndentedJson() const
{
    QByteArray out;
    writeIndented(*this, out, 0);
    // The document ends with a line feed, which writeIndented never adds.
    out += '\n';
    return out;
}

Node *Node::clone(Node *into) const
{
    // A caller passing into fills an object it created; otherwise a plain Node gets the same
    // parent.
    Node *copy = into ? into : new Node(m_parent);
    copy->m_name = m_name;
    copy->m_displayName = m_displayName;
    copy->m_description = m_description;
    copy->m_hidden = m_hidden;
    copy->m_enabled = m_enabled;
    copy->m_children.reserve(copy->m_children.size() + m_children.size());
    for (const Node *child : m_children) {
        // Each child is cloned recursively, and appendChild moves its parent to the copy; a child
        // whose clone is null is left out.
        if (Node *c = child->clone(nullptr))
            copy->appendChild(c);
    }
    return copy;
}

bool Node::isActive()
{
    // The base answers from its children: true as soon as one is active.
    for (Node *child : qAsConst(m_children)) {
        if (child->isActive())
            return true;
    }
    return false;
}

bool Node::resetRequests()
{
    bool any = false;
    // The child call comes first, so every child is reset and none is skipped once any is true.
    for (Node *child : qAsConst(m_children))
        any = child->resetRequests() || any;
    return any;
}

std::atomic<unsigned> Node::s_scheduleEpoch{0};

qint64 Node::nextReadDue() const
{
    // noReadDue is the starting value of the minimum, so a node without children returns it.
    qint64 next = noReadDue;
    for (const Node *child : m_children)
        next = std::min(next, child->nextReadDue());
    return next;
}

bool Node::isReadDue(qint64 nowUs) const
{
    for (const Node *child : m_children) {
        if (child->isReadDue(nowUs))
            return true;
    }
    return false;
}

void Node::appendReadRanges(PollRanges &ranges)
{
    for (Node *child : qAsConst(m_children))
        child->appendReadRanges(ranges);
}

void Node::appendGroupRanges(int group, PollRanges &ranges)
{
    for (Node *child : qAsConst(m_children))
        child->appendGroupRanges(group, ranges);
}

int Node::groupIndex(const QString &name)
{
    // The base asks its parent; a base Node at the root answers -1, meaning no group.
    return m_parent ? m_parent->groupIndex(name) : -1;
}

QString Node::groupName(int index) const
{
    return m_parent ? m_parent->groupName(index) : QString();
}

QList<Tag *> Node::applyValues(const QList<InformationObject> &objects)
{
    QList<Tag *> changed;
    for (Node *child : qAsConst(m_children))
        changed += child->applyValues(objects);
    return changed;
}

int Node::tagCount() const
{
    int count = 0;
    for (const Node *child : m_children)
        count += child->tagCount();
    return count;
}

QList<Tag *> Node::tags() const
{
    QList<Tag *> list;
    for (Node *child : m_children) {
        // Non-tag children are searched through whatever their own state. A tag is listed only
        // when it is enabled and not hidden.
        if (!child->isTag())
            list += child->tags();
        else if (child->isEnabled() && !child->isHidden())
            list.append(static_cast<Tag *>(child));
    }
    return list;
}

void Node::setQuality(quint16 quality)
{
    for (Node *child : qAsConst(m_children))
        child->setQuality(quality);
}

bool Node::replaceQuality(quint16 newQuality, quint16 oldQuality)
{
    bool any = false;
    for (Node *child : qAsConst(m_children))
        any = child->replaceQuality(newQuality, oldQuality) || any;
    return any;
}

void Node::setIndex(int index, int firstIndex)
{
    // Computed in 64 bits: index and first index come from the file and may be near the int limits.
    const QString suffix = QString::number(qint64(index) + qint64(firstIndex));
    m_name += suffix;
    m_displayName += suffix;
}

void Node::updateItemId(const QString &prefix)
{
    // The base keeps no id; it passes the extended prefix down to its children.
    const QString itemId = prefix + branchStepSymbol() + m_displayName;
    for (Node *child : qAsConst(m_children))
        child->updateItemId(itemId);
}

QString Node::path() const
{
    QStringList names;
    // The root's own name is included, with names joined by "/".
    for (const Node *node = this; node; node = node->m_parent)
        names.prepend(node->m_name);
    return names.join(QLatin1Char('/'));
}

Node *Node::child(const QString &name) const
{
    for (Node *node : m_children) {
        if (node->m_name == name)
            return node;
    }
    return nullptr;
}

Node *Node::find(const QString &path) const
{
    // A loop, not a recursion: a path of many "/" costs no stack.
    const Node *node = this;
    // An empty segment from a leading or doubled "/" is skipped. A trailing "/" returns the node
    // before it, so "a//b/" finds child b of child a.
    QStringRef rest(&path);
    for (;;) {
        const int slash = rest.indexOf(QLatin1Char('/'));
        if (slash < 0)
            return node->child(rest.toString());
        if (slash == 0) {
            rest = rest.mid(1);
            continue;
        }
        Node *next = node->child(rest.left(slash).toString());
        if (!next || slash == rest.size() - 1)
            return next;
        node = next;
        rest = rest.mid(slash + 1);
    }
}

Node *Node::device() const
{
    for (const Node *node = this; node; node = node->m_parent) {
        if (node->isDevice())
            return const_cast<Node *>(node);
    }
    return nullptr;
}

Tag *Node::firstTag()
{
    if (isTag())
        return static_cast<Tag *>(this);
    for (Node *child : qAsConst(m_children)) {
        if (Tag *tag = child->firstTag())
            return tag;
    }
    return nullptr;
}

void Node::setEnabled(bool enabled)
{
    // touchSchedule runs only on a real change, and every descendant takes the same state.
    if (m_enabled != enabled)
        touchSchedule();
    m_enabled = enabled;
    for (Node *child : qAsConst(m_children))
        child->setEnabled(enabled);
}

void Node::setChild(int index, Node *node)
{
    if (index < 0 || index >= m_children.size())
        return;
    // The old pointer is neither deleted nor reparented here, and the new node's parent is not
    // set.
    m_children[index] = node;
    treeChanged();
}

void Node::removeAndDelete()
{
    // A node without a parent, such as the root, is never removed this way.
    if (!m_parent)
        return;
    withdrawTags();
    m_parent->m_children.removeOne(this);
    m_parent->treeChanged();
    // Cleared so that the destructor does not unlink or notify the parent a second time.
    m_parent = nullptr;
    delete this;
}

void Node::pruneForIec()
{
    for (int i = 0; i < m_children.size();) {
        Node *child = m_children.at(i);
        bool keep;
        if (child->isTag()) {
            const Tag *tag = static_cast<const Tag *>(child);
            // Commands and tags with IEC addresses stay. Other nodes are pruned first and stay
            // only if children remain.
            keep = tag->isCommand() || !tag->iecAddresses().isEmpty();
        } else {
            child->pruneForIec();
            keep = !child->m_children.isEmpty();
        }
        if (keep) {
            ++i;
        } else {
            child->withdrawTags();
            // i is not advanced, since the next child moves into this slot.
            m_children.removeAt(i);
            child->m_parent = nullptr;
            delete child;
            treeChanged();
        }
    }
}

void Node::withdrawTags()
{
    TagSink *sink = TagSink::instance();
    // Nothing to withdraw without a sink, or when it holds no tags.
    if (!sink || !sink->holdsTags())
        return;
    // findChildren searches recursively through QObject children, so tags that are not elements
    // are withdrawn too.
    QList<Tag *> tags = findChildren<Tag *>();
    if (isTag())
        tags.prepend(static_cast<Tag *>(this));
    if (!tags.isEmpty())
        sink->withdraw(tags);
}

void Node::reportError(const QString &message) const
{
    const char *kind = isTag() ? "tag" : (isDevice() ? "device" : "node");
    const QString nodePath = path();
    qDebug().noquote() << QStringLiteral("%1 error:\nname: %2\nerror: %3")
                              .arg(QLatin1String(kind), nodePath, message);
    // Later errors of the same read only go to the debug output.
    if (readState.firstError.isEmpty())
        readState.firstError = QStringLiteral("%1 %2: %3").arg(QLatin1String(kind), nodePath, message);
}

QString Node::takeFirstError()
{
    QString error;
    error.swap(readState.firstError);
    return error;
}

void Node::setElementLimit(qint64 limit)
{
    // Zero and negative limits become 1.
    elementLimitValue.store(limit > 0 ? limit : 1);
}

qint64 Node::elementLimit()
{
    return elementLimitValue.load();
}

void Node::appendChild(Node *node)
{
    // Also sets the QObject parent, so deleting this node deletes the child.
    node->setParentNode(this);
    m_children.append(node);
    treeChanged();
}

Node *Node::takeChild(int index)
{
    if (index < 0 || index >= m_children.size())
        return nullptr;
    // The taken node's parent pointers are left unchanged.
    Node *node = m_children.takeAt(index);
    treeChanged();
    return node;
}

void Node::treeChanged()
{
    // The base only passes the notice up to the root.
    if (m_parent)
        m_parent->treeChanged();
}

void Node::setParentNode(Node *parent)
{
    m_parent = parent;
    // setParent is skipped when the QObject parent is already right.
    if (QObject::parent() != parent)
        QObject::setParent(parent);
}

void Node::setName(const QString &name)
{
    m_name = name;
    // The display name is reset with the name, dropping any copy number.
    m_displayName = name;
}
