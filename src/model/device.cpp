#include "model/device.h"

#include "model/pollranges.h"
#include "model/tag.h"
#include "model/tagsink.h"

#include <QTimer>
#include <QVarLengthArray>

#include <algorithm>
#include <atomic>
#include <cmath>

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

// The n-th device's phase: multiples of the golden ratio modulo 1 stay evenly spread for any
// number of devices.
int nextReadPhaseMs()
{
    const double n = double(devicesMade.fetch_add(1, std::memory_order_relaxed));
    const double fraction = n * 0.6180339887498949 - std::floor(n * 0.6180339887498949);
    return int(fraction * readPhaseSpanMs) / readPhaseStepMs * readPhaseStepMs;
}

} // namespace

Device::Device(QObject *parent)
    : Node(parent)
    , m_readPhaseUs(qint64(nextReadPhaseMs()) * 1000)
{
}

Device::~Device() = default;

bool Device::fromJson(const QJsonObject &object, Multiplicity *out)
{
    if (!Node::fromJson(object, out))
        return false;
    m_version = object.value(QLatin1String("version")).toString();
    m_modbusTcpAddressEnable =
        object.value(QLatin1String("modbus-tcp-address-enable")).toBool(m_modbusTcpAddressEnable);
    return true;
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
    m_plan.valid = false;
    m_planSentAt = -1;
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

void Device::onDiscreteRangeRead(const DiscreteRange &range)
{
    const Tag::ReplyStamp stamp(m_planSentAt);
    for (Tag *tag : range.tags)
        tag->readDiscretes(range);
    // The cycle's last reply: every tag of it has taken its schedule.
    if (m_plan.unsent == 0)
        m_planSentAt = -1;
    publish(range.tags.data(), range.tags.size());
}

void Device::onRegisterRangeRead(const RegisterRange &range)
{
    const Tag::ReplyStamp stamp(m_planSentAt);
    for (Tag *tag : range.tags)
        tag->readRegisters(range);
    if (m_plan.unsent == 0)
        m_planSentAt = -1;
    publish(range.tags.data(), range.tags.size());
}

void Device::dropCycle()
{
    // A request of the plan went out: its tags count from it whether an answer came or not.
    if (m_planSentAt >= 0 && m_plan.valid)
        countPlanFrom(m_planSentAt, nullptr, nullptr);
    m_planSentAt = -1;
}

void Device::countPlanFrom(qint64 at, qint64 *first, qint64 *last)
{
    const auto countFrom = [&](const AddressRange &range) {
        for (Tag *tag : range.tags) {
            const qint64 due = tag->countReadFrom(at);
            if (first && due != noReadDue) {
                *first = std::min(*first, due);
                *last = std::max(*last, due);
            }
        }
    };
    for (const RegisterRange &r : m_plan.ranges.holding)
        countFrom(r);
    for (const RegisterRange &r : m_plan.ranges.input)
        countFrom(r);
    for (const DiscreteRange &r : m_plan.ranges.coils)
        countFrom(r);
    for (const DiscreteRange &r : m_plan.ranges.discrete)
        countFrom(r);
}

namespace {

// The earliest due time of the active tags below node that the gathering left out.
qint64 dueOutsideCycle(const Node *node)
{
    qint64 due = Node::noReadDue;
    for (const Node *child : node->children()) {
        if (child->isTag()) {
            const Tag *tag = static_cast<const Tag *>(child);
            if (!tag->isRangeAdded())
                due = std::min(due, tag->nextReadDue());
        } else {
            due = std::min(due, dueOutsideCycle(child));
        }
    }
    return due;
}

} // namespace

bool Device::planUsable(qint64 now) const
{
    // Every tag of the plan was sent in its last cycle and comes due at one time, which has come,
    // while no other active tag is due yet: a gathering would list the same tags again.
    return m_plan.valid && m_plan.unsent == 0 && m_plan.epoch == scheduleEpoch() && m_plan.firstDue == m_plan.lastDue
           && m_plan.firstDue != readDueNow && m_plan.firstDue != noReadDue
           && (now == readDueNow || (now >= m_plan.firstDue && now < m_plan.othersDue));
}

void Device::makePlan(const PollRanges &ranges)
{
    m_plan.valid = !ranges.isEmpty();
    if (!m_plan.valid)
        return;
    m_plan.ranges = ranges;
    m_plan.othersDue = dueOutsideCycle(this);
    m_plan.unsent = ranges.rangeCount();
    m_plan.firstDue = noReadDue;
    m_plan.lastDue = readDueNow;
    // The rates of the tags that a cycle of the plan reads for their schedules.
    m_plan.minRateUs = -1;
    m_plan.maxRateUs = -1;
    const auto rates = [this](const AddressRange &range) {
        for (Tag *tag : range.tags) {
            if (!tag->isEnabled() || !tag->isActive())
                continue;
            const qint64 rate = tag->rateUs();
            m_plan.minRateUs = m_plan.minRateUs < 0 ? rate : std::min(m_plan.minRateUs, rate);
            m_plan.maxRateUs = std::max(m_plan.maxRateUs, rate);
        }
    };
    for (const RegisterRange &r : ranges.holding)
        rates(r);
    for (const RegisterRange &r : ranges.input)
        rates(r);
    for (const DiscreteRange &r : ranges.coils)
        rates(r);
    for (const DiscreteRange &r : ranges.discrete)
        rates(r);
}

bool Device::fillPollRanges(PollRanges &ranges)
{
    dropCycle();
    m_cycleSentAt = -1;
    m_cycleRequests = 0;
    m_nextDueKnown = false;
    const qint64 now = pollClockUs();
    if (planUsable(now)) {
        ranges = m_plan.ranges;
        ranges.gatheredAt = now;
        ranges.fromPlan = m_cycleFromPlan = true;
        ranges.onSchedule = m_cycleOnSchedule = true;
        m_plan.unsent = ranges.rangeCount();
        m_plan.firstDue = noReadDue;
        m_plan.lastDue = readDueNow;
        return true;
    }
    ranges.gatheredAt = now;
    ranges.phaseUs = m_readPhaseUs;
    ranges.holding.clear();
    ranges.input.clear();
    ranges.coils.clear();
    ranges.discrete.clear();
    // Every cycle gathers its groups afresh, so a group is read whole whenever one of its tags is due.
    ranges.groups.clear();
    ranges.fromPlan = m_cycleFromPlan = false;
    ranges.onSchedule = false;
    const unsigned epoch = scheduleEpoch();
    const bool active = resetRequests();
    if (active)
        appendReadRanges(ranges);
    m_cycleOnSchedule = ranges.onSchedule;
    m_plan.epoch = epoch;
    makePlan(ranges);
    return active;
}

void Device::rangeSent(const AddressRange &range)
{
    const qint64 now = pollClockUs();
    if (m_cycleSentAt < 0)
        m_cycleSentAt = now;
    const bool firstOfRange = range.next == range.start;
    const bool laterInCycle = m_cycleRequests++ > 0;
    if (firstOfRange && m_plan.unsent > 0)
        --m_plan.unsent;
    // Reads on schedule set the phase: a read off it in the same cycle (a read-back, a group
    // pulled in) then counts from this moment too, and a later one joins the device's reads.
    if (m_cycleOnSchedule)
        m_readPhaseUs = now;
    if (m_cycleFromPlan) {
        // Every tag of the plan was due by its own schedule and counts from now: the reply hands
        // them this moment with their values (or dropCycle does without one), so the request
        // leaves without a walk over its tags.
        m_planSentAt = now;
        if (laterInCycle)
            countPlanFrom(now, nullptr, nullptr);
        m_plan.firstDue = m_plan.minRateUs >= 0 ? now + m_plan.minRateUs : noReadDue;
        m_plan.lastDue = m_plan.minRateUs >= 0 ? now + m_plan.maxRateUs : readDueNow;
    } else {
        qint64 first = m_plan.firstDue;
        qint64 last = m_plan.lastDue;
        if (firstOfRange) {
            for (Tag *tag : range.tags) {
                const qint64 due = tag->readSent(now, m_readPhaseUs, m_cycleSentAt);
                if (due != noReadDue) {
                    first = std::min(first, due);
                    last = std::max(last, due);
                }
            }
        }
        if (laterInCycle && m_plan.valid) {
            first = noReadDue;
            last = readDueNow;
            countPlanFrom(now, &first, &last);
        }
        m_plan.firstDue = first;
        m_plan.lastDue = last;
    }
    m_nextDueKnown = false;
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

// The latest due time of the tags below node that come due within dueTogetherUs after earliest.
void collectDueTogether(const Node *node, qint64 earliest, qint64 &latest)
{
    for (const Node *child : node->children()) {
        if (child->isTag()) {
            const qint64 due = static_cast<const Tag *>(child)->nextReadDue();
            if (due != Node::noReadDue && due <= earliest + Device::dueTogetherUs)
                latest = std::max(latest, due);
        } else {
            collectDueTogether(child, earliest, latest);
        }
    }
}

} // namespace

qint64 Device::cachedNextReadDue() const
{
    // Nothing outside the plan comes due near it: the plan's time, without a walk of the tags.
    if (planUsable(readDueNow)
        && (m_plan.othersDue == noReadDue || m_plan.othersDue > m_plan.firstDue + dueTogetherUs))
        return m_plan.firstDue;
    const unsigned epoch = scheduleEpoch();
    if (!m_nextDueKnown || epoch != m_dueEpoch) {
        m_dueEpoch = epoch;
        qint64 due = noReadDue;
        collectDue(this, due);
        if (due != noReadDue && due != readDueNow)
            collectDueTogether(this, due, due);
        m_nextDue = due;
        m_nextDueKnown = true;
    }
    return m_nextDue;
}

bool Device::isReadDue() const
{
    const qint64 due = cachedNextReadDue();
    if (due == noReadDue)
        return false;
    return due == readDueNow || pollClockUs() >= due;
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
