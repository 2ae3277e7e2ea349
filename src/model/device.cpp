#include "model/device.h"

#include "model/jsonvalue.h"
#include "model/pollranges.h"
#include "model/tag.h"
#include "model/tagsink.h"

#include <QTimer>
#include <QVarLengthArray>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <type_traits>

namespace {

// Read phases are spread over this span: any update rate from a poll tick up to it sees the
// devices' reads spread over its whole period, and rates that are multiples of each other keep
// common read times, so a device's tags of different rates still share requests.
constexpr int readPhaseSpanMs = 1000;
// ... in steps of this much: devices of one step come due together and share a wake-up of the
// loop (the replies of their requests mostly come while it is still awake), instead of every
// device taking two of its own each period. Twenty steps a second: a hundred devices share five
// wake-ups per step rather than nearly one each, and a thousand devices' burst of fifty requests
// is served in a few milliseconds.
constexpr int readPhaseStepMs = 50;

std::atomic<unsigned> devicesMade{0};

// The n-th device's phase, the first point of its read grid (ReadSchedule): multiples of the
// golden ratio modulo 1 stay evenly spread for any number of devices.
int nextReadPhaseMs()
{
    const double n = double(devicesMade.fetch_add(1, std::memory_order_relaxed));
    const double fraction = n * 0.6180339887498949 - std::floor(n * 0.6180339887498949);
    return int(fraction * readPhaseSpanMs) / readPhaseStepMs * readPhaseStepMs;
}

} // namespace

Device::Device(QObject *parent)
    : Node(parent)
    , m_schedule(qint64(nextReadPhaseMs()) * 1000)
{
}

Device::~Device() = default;

bool Device::fromJson(const QJsonObject &object, Multiplicity *out)
{
    if (!Node::fromJson(object, out))
        return false;
    jsonvalue::Fields fields = jsonFields(object);
    m_version = fields.text("version");
    m_modbusTcpAddressEnable = fields.flag("modbus-tcp-address-enable", m_modbusTcpAddressEnable);
    return true;
}

bool Device::knowsJsonKey(const QString &key) const
{
    return key == QLatin1String("version") || key == QLatin1String("modbus-tcp-address-enable") || Node::knowsJsonKey(key);
}

void Device::jsonKeys(JsonKeys &keys) const
{
    Node::jsonKeys(keys);
    keys.addText(QLatin1String("version"), m_version);
    keys.addBool(QLatin1String("modbus-tcp-address-enable"), m_modbusTcpAddressEnable);
}

Node *Device::clone(Node *into) const
{
    // A bare device is never copied on its own; the concrete device makes the target.
    if (!into)
        return nullptr;
    Node::clone(into);
    if (Device *copy = dynamic_cast<Device *>(into)) {
        copy->m_version = m_version;
        copy->m_modbusTcpAddressEnable = m_modbusTcpAddressEnable;
    }
    return into;
}

int Device::groupIndex(const QString &name)
{
    const int index = m_groupNames.indexOf(name);
    if (index >= 0)
        return index;
    m_groupNames.append(name);
    return m_groupNames.size() - 1;
}

QString Device::groupName(int index) const
{
    return m_groupNames.value(index);
}

void Device::setQuality(quint16 quality)
{
    Node::setQuality(quality);
    publish(tags());
}

bool Device::replaceQuality(quint16 newQuality, quint16 oldQuality)
{
    const bool changed = Node::replaceQuality(newQuality, oldQuality);
    if (changed)
        publish(tags());
    return changed;
}

void Device::treeChanged()
{
    // The plan's tags may be gone.
    m_schedule.forget();
    m_iecIndexValid = false;
    m_iecIndex.clear();
}

void Device::buildIecIndex()
{
    m_iecIndex.clear();
    int order = 0;
    // Pre-order, as the walk of Node::applyValues visits the tags (it does not descend into tags).
    std::vector<const Node *> stack{this};
    while (!stack.empty()) {
        const Node *node = stack.back();
        stack.pop_back();
        if (node->isTag()) {
            Tag *tag = const_cast<Tag *>(static_cast<const Tag *>(node));
            for (int ioa : tag->iecAddresses())
                m_iecIndex.push_back({ioa, order, tag});
            ++order;
            continue;
        }
        const QList<Node *> &children = node->children();
        for (auto it = children.crbegin(); it != children.crend(); ++it)
            stack.push_back(*it);
    }
    auto less = [](const IecTarget &a, const IecTarget &b) {
        return a.ioa != b.ioa ? a.ioa < b.ioa : a.order < b.order;
    };
    std::sort(m_iecIndex.begin(), m_iecIndex.end(), less);
    // A tag that lists an address twice is asked once.
    m_iecIndex.erase(std::unique(m_iecIndex.begin(), m_iecIndex.end(),
                                 [](const IecTarget &a, const IecTarget &b) { return a.ioa == b.ioa && a.order == b.order; }),
                     m_iecIndex.end());
    m_iecIndex.shrink_to_fit();
    m_iecIndexValid = true;
}

QList<Tag *> Device::applyValues(const QList<InformationObject> &objects)
{
    if (!m_iecIndexValid)
        buildIecIndex();
    struct Match
    {
        int order;
        int position;
        Tag *tag;
    };
    QVarLengthArray<Match, 64> matches;
    auto byIoa = [](const IecTarget &t, int ioa) { return t.ioa < ioa; };
    for (int i = 0; i < objects.size(); ++i) {
        const int ioa = objects.at(i).ioa;
        for (auto it = std::lower_bound(m_iecIndex.cbegin(), m_iecIndex.cend(), ioa, byIoa);
             it != m_iecIndex.cend() && it->ioa == ioa; ++it)
            matches.append({it->order, i, it->tag});
    }
    // Tag by tag in tree order, each trying its objects in batch order until one is accepted.
    std::sort(matches.begin(), matches.end(), [](const Match &a, const Match &b) {
        return a.order != b.order ? a.order < b.order : a.position < b.position;
    });
    QList<Tag *> changed;
    int applied = -1;
    for (const Match &m : matches) {
        if (m.order == applied)
            continue;
        if (m.tag->applyInformationObject(objects.at(m.position))) {
            changed.append(m.tag);
            applied = m.order;
        }
    }
    return changed;
}

void Device::updateItemIds()
{
    for (Node *child : qAsConst(m_children))
        child->updateItemId(m_name);
}

void Device::queueValues(const QList<InformationObject> &objects)
{
    const bool wasEmpty = m_queue.empty();
    for (const InformationObject &object : objects) {
        int &depth = m_depth[object.ioa];
        if (depth < int(m_queue.size()))
            m_queue[size_t(depth)].append(object);
        else
            m_queue.push_back(QList<InformationObject>{object});
        ++depth;
    }
    if (wasEmpty)
        deliverQueuedValues();
}

void Device::deliverQueuedValues()
{
    // A loop: a long queue without history tags is applied in one go without recursion.
    while (!m_queue.empty()) {
        const QList<InformationObject> batch = std::move(m_queue.front());
        m_queue.pop_front();
        for (const InformationObject &object : batch) {
            auto it = m_depth.find(object.ioa);
            if (it != m_depth.end() && --it.value() <= 0)
                m_depth.erase(it);
        }
        const QList<Tag *> changed = applyValues(batch);
        if (changed.isEmpty())
            continue;
        publish(changed);
        bool history = false;
        for (const Tag *tag : changed)
            history = history || tag->hasHistory();
        if (history) {
            // Each value of a tag with history stays in the cache for a while; the timer dies with
            // the device.
            if (!m_queue.empty())
                QTimer::singleShot(historyPacingMs, Qt::PreciseTimer, this, [this] { deliverQueuedValues(); });
            return;
        }
    }
}

void Device::notifyTagChanged(Tag *tag)
{
    publish({tag});
}

namespace {

// When the active tags of a range are next due: their common due time, ReadSchedule::unsettled
// when they differ, never without an active tag.
qint64 commonDue(const RangeTags &tags)
{
    qint64 due = Node::noReadDue;
    for (const Tag *tag : tags) {
        const qint64 next = tag->Tag::nextReadDue();
        if (next == Node::noReadDue)
            continue;
        if (due != Node::noReadDue && next != due)
            return ReadSchedule::unsettled;
        due = next;
    }
    return due;
}

} // namespace

template <class Range>
void Device::rangeRead(const Range &range, qint64 nowUs)
{
    const ReadSchedule::End end = m_schedule.ended(nowUs);
    {
        const Tag::ReplyStamp stamp(&end, nowUs);
        for (Tag *tag : range.tags) {
            if constexpr (std::is_same<Range, RegisterRange>::value)
                tag->readRegisters(range);
            else
                tag->readDiscretes(range);
        }
    }
    m_schedule.settle(ReadSchedule::listOf(range), range, commonDue(range.tags));
}

void Device::onDiscreteRangeRead(const DiscreteRange &range, qint64 nowUs)
{
    rangeRead(range, nowUs);
    publish(range.tags.data(), range.tags.size());
}

void Device::onRegisterRangeRead(const RegisterRange &range, qint64 nowUs)
{
    rangeRead(range, nowUs);
    publish(range.tags.data(), range.tags.size());
}

void Device::rangeSent(const RegisterRange &range, qint64 sentUs)
{
    m_schedule.sent(ReadSchedule::listOf(range), range, sentUs);
}

void Device::rangeSent(const DiscreteRange &range, qint64 sentUs)
{
    m_schedule.sent(ReadSchedule::listOf(range), range, sentUs);
}

void Device::requestLeft(qint64 leftUs)
{
    m_schedule.repeated(leftUs);
}

void Device::dropCycle(qint64 nowUs)
{
    if (!m_schedule.hasInFlight())
        return;
    // Its request went out: whether or not the slave got it, the read counts.
    const ReadSchedule::End end = m_schedule.ended(nowUs);
    const std::vector<ReadSchedule::Entry> &entries = m_schedule.entries();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].inFlight)
            continue;
        const RangeTags &tags = entries[i].range.tags;
        for (Tag *tag : tags)
            tag->countUnansweredRead(end);
        m_schedule.settle(i, commonDue(tags));
    }
}

namespace {

// The earliest due time of the active tags below node that neither the gathering took nor a
// kept range of the plan holds (kept: sorted).
qint64 dueOutsidePlan(const Node *node, const std::vector<const Tag *> &kept)
{
    qint64 due = Node::noReadDue;
    for (const Node *child : node->children()) {
        if (child->isTag()) {
            const Tag *tag = static_cast<const Tag *>(child);
            if (!tag->isRangeAdded() && !std::binary_search(kept.cbegin(), kept.cend(), tag))
                due = std::min(due, tag->nextReadDue());
        } else {
            due = std::min(due, dueOutsidePlan(child, kept));
        }
    }
    return due;
}

template <class List>
void planRanges(std::vector<ReadSchedule::Entry> &entries, const List &list, ReadSchedule::List which,
                bool &grouped)
{
    for (const auto &range : list) {
        ReadSchedule::Entry e;
        e.list = which;
        e.range = range;
        e.range.data.clear();
        e.inCycle = true;
        for (const Tag *tag : range.tags)
            grouped = grouped || tag->group() >= 0;
        entries.push_back(std::move(e));
    }
}

} // namespace

void Device::replan(const PollRanges &cycle, unsigned epoch)
{
    std::vector<ReadSchedule::Entry> entries;
    bool grouped = false;
    planRanges(entries, cycle.holding, ReadSchedule::Holding, grouped);
    planRanges(entries, cycle.input, ReadSchedule::Input, grouped);
    planRanges(entries, cycle.coils, ReadSchedule::Coils, grouped);
    planRanges(entries, cycle.discrete, ReadSchedule::Discrete, grouped);
    // The ranges of the plan before none of whose tags came into this cycle, while their tags
    // still come due at one time: a device whose ranges come due apart keeps its plan when a
    // cycle gathered from the tags reads only some of them.
    std::vector<const Tag *> kept;
    for (const ReadSchedule::Entry &old : m_schedule.entries()) {
        const RangeTags &tags = old.range.tags;
        if (std::any_of(tags.begin(), tags.end(), [](const Tag *tag) { return tag->isRangeAdded(); }))
            continue;
        const qint64 due = commonDue(tags);
        if (due == ReadSchedule::unsettled || due == noReadDue)
            continue;
        ReadSchedule::Entry e = old;
        e.due = due;
        e.inCycle = false;
        e.inFlight = false;
        for (const Tag *tag : tags) {
            kept.push_back(tag);
            grouped = grouped || tag->group() >= 0;
        }
        entries.push_back(std::move(e));
    }
    std::sort(kept.begin(), kept.end());
    const qint64 othersDue = dueOutsidePlan(this, kept);
    m_schedule.replan(std::move(entries), othersDue, grouped, epoch, cycle.onSchedule, cycle.gatheredAt);
}

bool Device::fillPollRanges(PollRanges &ranges, qint64 nowUs)
{
    // A cycle dropped without its ranges' tags hearing of it is over.
    dropCycle(nowUs);
    const unsigned epoch = scheduleEpoch();
    ranges.holding.clear();
    ranges.input.clear();
    ranges.coils.clear();
    ranges.discrete.clear();
    // Every cycle gathers its groups afresh, so a group is read whole whenever one of its tags is due.
    ranges.groups.clear();
    ranges.gatheredAt = nowUs;
    ranges.onSchedule = false;
    if (m_schedule.take(nowUs, epoch, ranges)) {
        ranges.onSchedule = true;
        return true;
    }
    const bool active = resetRequests();
    if (active)
        appendReadRanges(ranges);
    replan(ranges, epoch);
    return active;
}

namespace {

// The earliest due time of the tags below node.
void collectDue(const Node *node, qint64 &earliest)
{
    for (const Node *child : node->children()) {
        if (child->isTag())
            earliest = std::min(earliest, static_cast<const Tag *>(child)->nextReadDue());
        else
            collectDue(child, earliest);
    }
}

// The latest due time of the tags below node that come due within togetherUs after earliest.
void collectDueTogether(const Node *node, qint64 earliest, qint64 &latest)
{
    for (const Node *child : node->children()) {
        if (child->isTag()) {
            const qint64 due = static_cast<const Tag *>(child)->nextReadDue();
            if (due != Node::noReadDue && due <= earliest + ReadSchedule::togetherUs)
                latest = std::max(latest, due);
        } else {
            collectDueTogether(child, earliest, latest);
        }
    }
}

} // namespace

qint64 Device::cachedNextReadDue() const
{
    const unsigned epoch = scheduleEpoch();
    qint64 due = noReadDue;
    if (m_schedule.planDue(epoch, due) || m_schedule.knownTagsDue(epoch, due))
        return due;
    due = noReadDue;
    collectDue(this, due);
    if (due != noReadDue && due != readDueNow)
        collectDueTogether(this, due, due);
    m_schedule.rememberTagsDue(epoch, due);
    return due;
}

bool Device::isReadDue(qint64 nowUs) const
{
    const qint64 due = cachedNextReadDue();
    if (due == noReadDue)
        return false;
    return due == readDueNow || nowUs >= due;
}

void Device::publish(Tag *const *tags, int count)
{
    bool all = true;
    for (int i = 0; i < count && all; ++i)
        all = tags[i] && tags[i]->isEnabled() && !tags[i]->isHidden();
    if (all) {
        if (count > 0)
            publishTags(tags, count);
        return;
    }
    publish(QList<Tag *>(tags, tags + count));
}

void Device::publish(const QList<Tag *> &tags)
{
    QList<Tag *> published;
    published.reserve(tags.size());
    for (Tag *tag : tags) {
        if (tag && tag->isEnabled() && !tag->isHidden())
            published.append(tag);
    }
    if (!published.isEmpty())
        publishTags(published);
}
