#pragma once

// One field device in the tree, whatever its protocol: the version of its description, the names
// of its tag groups, the queue through which IEC value batches reach the tags, and the one place
// where changed tags are handed to the OPC side.

#include "model/informationobject.h"
#include "model/node.h"
#include "model/pollranges.h"

#include <QHash>
#include <QList>
#include <QStringList>

#include <deque>
#include <vector>

class DiscreteRange;
class RegisterRange;

class Device : public Node
{
public:
    // The parent becomes the QObject parent and the tree parent (used when a device is copied).
    explicit Device(QObject *parent = nullptr);
    ~Device() override;

    bool isDevice() const override { return true; }
    bool fromJson(const QJsonObject &object, Multiplicity *out) override;
    void jsonKeys(JsonKeys &keys) const override;
    Node *clone(Node *into) const override;
    int groupIndex(const QString &name) override;
    QString groupName(int index) const override;
    void setQuality(quint16 quality) override;
    bool replaceQuality(quint16 newQuality, quint16 oldQuality) override;
    // As the walk of the subtree (each tag takes the first object of the batch it accepts, the
    // changed tags in tree order), through an index of the tags by IEC address instead of asking
    // every tag about every object.
    QList<Tag *> applyValues(const QList<InformationObject> &objects) override;
    void treeChanged() override;
    // Builds the IEC address index now rather than with the first batch; it is rebuilt after the
    // tags or their addresses change.
    void buildIecIndex();
    virtual void updateItemIds();

    // Values of one received ASDU: merged into the queue so that a batch never holds two objects
    // of one address; applied at once when the queue was empty.
    void queueValues(const QList<InformationObject> &objects);
    // Applies the oldest batch, and the following ones while no tag with history is involved.
    void deliverQueuedValues();
    int queuedBatchCount() const { return int(m_queue.size()); }

    void notifyTagChanged(Tag *tag);
    void onDiscreteRangeRead(const DiscreteRange &range);
    void onRegisterRangeRead(const RegisterRange &range);
    // Empties the range lists and the gathered groups, then lets every due tag add its range.
    // True when at least one tag is active. When the tags of the device's read plan are due
    // together, and no other, the ranges are the plan's, without asking every tag again.
    bool fillPollRanges(PollRanges &ranges);
    // A request of a range of the current cycle left now, its first or a later chunk (a
    // repetition of a request is part of the same read): its tags count their next read from
    // this moment. Every request after the cycle's first moves all the cycle's tags to it, so
    // that they come due together again, and no request of the next cycle leaves sooner than its
    // rate after its counterpart, however fast the replies before it come next time.
    void rangeSent(const AddressRange &range);
    // The ranges of the current cycle were dropped, answered or not (a lost reply, a lost
    // connection, a stop): the tags whose request left count from it, so that none is read again
    // sooner than its rate after it.
    void dropCycle();
    // Forgets the read plan; the next cycle is gathered tag by tag.
    void invalidateReadPlan()
    {
        dropCycle();
        m_plan.valid = false;
    }
    // Answers from a cached next-due time, recomputed only after a cycle was gathered or a
    // schedule changed, so an idle poll tick does not walk the tags.
    bool isReadDue() const override;
    // When the device's next cycle is due (poll clock, µs), kept until a cycle is gathered or any
    // schedule changes: when the first of its tags is due, or when the last of those due within
    // dueTogetherUs after the first is, so that tags a few microseconds apart (a read-back
    // placed on the device's phase while its other reads came late) are read in one cycle rather
    // than each in its own.
    qint64 cachedNextReadDue() const;
    static constexpr qint64 dueTogetherUs = 1000;

    // Hands changed tags to the OPC driver; tags that are not published (disabled or hidden) are
    // left out.
    void publish(const QList<Tag *> &tags);
    void publish(Tag *const *tags, int count);

    // Description files (plain for the suffix "json", scrambled otherwise).
    // "devices" in the application's directory.
    static QString descriptionDir();
    // The whole file, unscrambled unless its suffix is "json"; empty when it cannot be read.
    static QByteArray readFile(const QString &path);
    // Takes the type's tags and defaults from a description file, keeping the device's names.
    bool loadFile(const QString &path);
    // "Device config error:" with file, error, offset, line and column, to the diagnostic output
    // and the event log.
    static void reportConfigError(const QString &file, const QString &error, int offset, int line, int column);
    // Line and column (both from 0) of a byte offset; false for an empty text.
    static bool lineColumn(const QByteArray &text, int offset, int *line, int *column);
    // Converts a plain description to a scrambled one beside it and back; true when written.
    static bool convertFile(const QString &path);
    // convertFile on every "*.json" file of the folder; true when all of them were written.
    static bool convertDirectory(const QString &dir);

    const QString &version() const { return m_version; }
    void setVersion(const QString &version) { m_version = version; }
    const QStringList &groupNames() const { return m_groupNames; }
    bool modbusTcpAddressEnable() const { return m_modbusTcpAddressEnable; }
    void setModbusTcpAddressEnable(bool on) { m_modbusTcpAddressEnable = on; }

    // How long a batch with a history tag stays in the cache before the next one, in ms.
    static constexpr int historyPacingMs = 50;

private:
    QString m_version;
    QStringList m_groupNames;
    // Batches, oldest first. m_depth counts, per address, the batches holding it: those are always
    // the oldest ones, so an object joins batch number m_depth[address].
    std::deque<QList<InformationObject>> m_queue;
    QHash<int, int> m_depth;
    // Every (address, tag) pair of the subtree, sorted by address and then by the tag's position
    // in the tree; valid until the tree or an address changes.
    struct IecTarget
    {
        int ioa;
        int order;
        Tag *tag;
    };
    std::vector<IecTarget> m_iecIndex;
    bool m_iecIndexValid = false;
    bool m_modbusTcpAddressEnable = true;
    // The requests of the last cycle gathered tag by tag, kept while only time passes: while the
    // same tags come due together again (and no other), a cycle takes these ranges as they are.
    // Any change of a schedule (an active flag, a rate, a read-back, a lost connection), of the
    // tree or a cycle that was not sent whole makes the next cycle gather again.
    struct ReadPlan
    {
        PollRanges ranges;
        // Earliest and latest due time of the plan's active tags, from the sends of this cycle.
        qint64 firstDue = noReadDue;
        qint64 lastDue = readDueNow;
        // Earliest due time of the active tags outside the plan, as of its gathering.
        qint64 othersDue = noReadDue;
        int unsent = 0;
        unsigned epoch = 0;
        // Least and greatest update rate of the plan's active tags (µs), -1 without one.
        qint64 minRateUs = -1;
        qint64 maxRateUs = -1;
        bool valid = false;
    };
    // The plan may give the cycle due at now (any time when now is readDueNow).
    bool planUsable(qint64 now) const;
    void makePlan(const PollRanges &ranges);
    // Every tag of the plan counts from at (when that is later than what it counts from); the
    // earliest and latest next due times go into first and last when given.
    void countPlanFrom(qint64 at, qint64 *first, qint64 *last);

    // Where in the period this device's reads fall (see PollRanges::phaseUs): first a point of
    // the phase grid, then wherever the device's reads on schedule went last, so that a read off
    // the schedule (a read-back after a write) joins them.
    qint64 m_readPhaseUs = 0;
    ReadPlan m_plan;
    // The ranges of the current cycle came from the plan.
    bool m_cycleFromPlan = false;
    // The current cycle was asked for by a tag's own schedule.
    bool m_cycleOnSchedule = false;
    // When the current cycle's first request left; -1 before.
    qint64 m_cycleSentAt = -1;
    // Requests of the current cycle sent so far.
    int m_cycleRequests = 0;
    // When the last request of a cycle of the plan left, which its tags count from (handed to
    // them with the reply); -1 outside such a cycle.
    qint64 m_planSentAt = -1;
    mutable qint64 m_nextDue = 0;
    mutable unsigned m_dueEpoch = 0;
    mutable bool m_nextDueKnown = false;
};
