#pragma once

// One field device in the tree, whatever its protocol: the version of its description, the names
// of its tag groups, the queue through which IEC value batches reach the tags, and the one place
// where changed tags are handed to the OPC side.

#include "core/filehelpers.h"
#include "model/informationobject.h"
#include "model/node.h"
#include "model/pollranges.h"
#include "model/readschedule.h"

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
    bool knowsJsonKey(const QString &key) const override;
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

    // The read schedule of a Modbus device. It reads no clock: the poll loop that runs the device
    // hands in every moment (nowUs), in microseconds of its clock (DeviceInterface::clock).
    // A range read at nowUs: its tags take its values.
    void onDiscreteRangeRead(const DiscreteRange &range, qint64 nowUs);
    void onRegisterRangeRead(const RegisterRange &range, qint64 nowUs);
    // Empties the range lists and the gathered groups, then lets every tag due at nowUs add its
    // range. True when at least one tag is active. While the device's read plan can tell which
    // ranges are due, the cycle is those ranges, without asking every tag (ReadSchedule, rule 4).
    bool fillPollRanges(PollRanges &ranges, qint64 nowUs);
    // A request of a range of the current cycle was written at sentUs, its first or a later chunk.
    void rangeSent(const RegisterRange &range, qint64 sentUs);
    void rangeSent(const DiscreteRange &range, qint64 sentUs);
    // The request in flight left (again) at leftUs: the engine repeated it after a lost or
    // unusable reply, or the medium held it for the line's silence and sent it later than it was
    // written. Its read counts from then (ReadSchedule, rule 1).
    void requestLeft(qint64 leftUs);
    // The cycle was dropped at nowUs (a lost reply, a lost connection, a stop): the range whose
    // request left is given up, and counts all the same (ReadSchedule, rule 1).
    void dropCycle(qint64 nowUs);
    // Forgets the read plan; the next cycle is gathered tag by tag.
    void invalidateReadPlan(qint64 nowUs)
    {
        dropCycle(nowUs);
        m_schedule.forget();
    }
    // Answers from the plan or a cached next-due time, so an idle poll tick does not walk the tags.
    bool isReadDue(qint64 nowUs) const override;
    // When the device's next cycle is due (µs; ReadSchedule, rule 3), from the plan, or from the
    // tags, kept until a cycle or a schedule changes.
    qint64 cachedNextReadDue() const;
    const ReadSchedule &readSchedule() const { return m_schedule; }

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
    // Converts a plain description to a scrambled one beside it and back, the folder flushed
    // through sync; true when written.
    static bool convertFile(const QString &path, FileHelpers::SyncFunction sync = &FileHelpers::systemSync);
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
    // The plan of the gathered cycle: its ranges, and those of the plan before that it keeps.
    void replan(const PollRanges &cycle, unsigned epoch);
    // The tags of a range read at nowUs take its values and count the read; then the plan's
    // ranges it covers take their next due time.
    template <class Range>
    void rangeRead(const Range &range, qint64 nowUs);
    ReadSchedule m_schedule;
};
