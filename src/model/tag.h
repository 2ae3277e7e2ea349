#pragma once

// One OPC item: a value of a field device with its quality and time stamp. A tag decides when it
// is due for reading, adds its address range to a Modbus poll cycle, decodes its value from a
// completed range or an IEC information object, converts client writes to its type, and registers
// itself with the OPC driver.

#include "model/node.h"
#include "model/readschedule.h"
#include "platform/lightopc.h"

#include <QElapsedTimer>
#include <QList>
#include <QMetaType>
#include <QString>

#include <atomic>
#include <mutex>

class DiscreteRange;
class HardDevice;
class RegisterRange;

// The value types of tags: name, VARIANT type and byte size, by type index.
struct TagTypeTable
{
    const char *name;
    VARTYPE vt;
    quint8 size;
};

// When a tag's value was last read from its device, on the clock of its poll loop; invalid before
// the first read. The tags of one reply take one clock reading (Tag::ReplyStamp).
class ReadStamp
{
public:
    bool isValid() const { return m_us >= 0; }
    void invalidate() { m_us = -1; }
    // Microseconds, as the schedules keep them.
    void setUs(qint64 us) { m_us = us; }
    qint64 ms() const { return m_us < 0 ? -1 : m_us / 1000; }

private:
    qint64 m_us = -1;
};

class Tag : public Node
{
    Q_OBJECT

public:
    enum Type {
        UInt16 = 0,
        UInt32,
        UInt64,
        Int16,
        Int32,
        Int64,
        Float32,
        Float64,
        Bool16,
        Bool32,
        Bit,
        TypeCount,
        Unknown = -1,
    };

    // Rows 0 to 10, then the terminator row "uncknown".
    static const TagTypeTable typeTable[TypeCount + 1];

    static constexpr int defaultId = 65536;
    // Quality of a tag that has not been read yet.
    static constexpr quint16 waitingQuality = 32;
    explicit Tag(QObject *parent = nullptr);
    Tag(const QString &name, Node *parent);
    ~Tag() override;

    bool isTag() const override { return true; }
    bool fromJson(const QJsonObject &object, Multiplicity *out) override;
    bool knowsJsonKey(const QString &key) const override;
    void jsonKeys(JsonKeys &keys) const override;
    Node *clone(Node *into) const override;
    bool isActive() override { return m_active.load(std::memory_order_relaxed); }
    bool resetRequests() override;
    bool isReadDue(qint64 nowUs) const override;
    qint64 nextReadDue() const override;
    void appendReadRanges(PollRanges &ranges) override;
    void appendGroupRanges(int group, PollRanges &ranges) override;
    QList<Tag *> applyValues(const QList<InformationObject> &objects) override;
    int tagCount() const override { return 1; }
    void setQuality(quint16 quality) override;
    bool replaceQuality(quint16 newQuality, quint16 oldQuality) override;
    void setIndex(int index, int firstIndex) override;
    void updateItemId(const QString &prefix) override;

    virtual void setActive(bool active);
    virtual bool isCommand() const { return false; }
    virtual void writeValue(const VARIANT &value);

    // The tag-value record. The toolkit's threads read it while the GUI thread changes it, so it
    // is only read and written whole under the tag's guard: value, stamp, error, quality and tag
    // id taken by valueRecord always belong together.
    loTagValue valueRecord() const
    {
        std::lock_guard<std::mutex> lock(m_recordGuard);
        return m_record;
    }
    VARIANT value() const;
    quint16 quality() const;
    FILETIME timeStamp() const;
    loTagId tagId() const;
    void setTagId(loTagId id);

    // Value VT_EMPTY, error 0, quality "waiting for initial data", time stamp now.
    void resetValue();
    void setType(int index);
    void setTypeName(const QString &name);
    static QString typeName(int index);
    int type() const { return m_type; }
    VARTYPE varType() const { return m_type == Unknown ? VARTYPE(VT_EMPTY) : typeTable[m_type].vt; }
    quint8 size() const { return m_size; }
    // 1 for "bit", else size / 2 and at least 1.
    int registerCount() const { return m_type == Bit || m_size < 4 ? 1 : m_size / 2; }

    // Ignored unless the VARIANT type is the tag's; a zero stamp means now.
    void setValue(const VARIANT &value, quint16 quality, FILETIME stamp = FILETIME{0, 0});
    void setQualityKeepStamp(quint16 quality);
    void setQualityFromRange(const RegisterRange &range);
    void touchStamp();

    // What write answers: 0 accepted, 1 read only, and the refusals known at the call.
    enum WriteResult {
        WriteAccepted = 0,
        WriteReadonly = 1,
        // Not a number of the tag's kind (a text that is no number, NaN), or a value that the
        // tag's device has no command for.
        WriteBadType = 2,
        // A number outside the tag type's range, infinities included.
        WriteOutOfRange = 3,
        // The tag's device cannot send it now: it is stopped, or its IEC link is down.
        WriteFailed = 4,
    };

    // Decides the write at the call: a read-only tag, a value that does not convert to the tag's
    // type and one that its device cannot carry are refused (with a diagnostic line) and nothing
    // is emitted; so is one that its device cannot send now, after those. Otherwise emits
    // writeSignal, hands the converted value to onWritePrivate on the GUI thread and returns
    // WriteAccepted; a command tag hands over a copy of the value as written, which only its
    // running device can judge. Any thread, while the tag is kept alive (the OPC driver's
    // callbacks: Driver::withdraw); the caller may free the value once this returns. A refusal
    // puts into reason, when given, the text of its diagnostic line: the value as written and why
    // (for a read-only tag, which has no such line, "value ..., the tag is read-only"), for the
    // event log.
    WriteResult write(const VARIANT &value, QString *reason = nullptr);

    // Decode the tag's value from a finished range and count the read (ReadSchedule, rule 2): the
    // read the reply stamp names, or, outside a device's cycle (no poll loop timed it), one of now
    // on the steady clock.
    void readRegisters(const RegisterRange &range);
    void readDiscretes(const DiscreteRange &range);
    // The read of the tag's range that end names was given up without a reply: it counts all the
    // same (ReadSchedule, rule 1); the value, the read timer and a re-read request stay.
    void countUnansweredRead(const ReadSchedule::End &end);
    // While one lives on a thread, every tag stamped "now" there takes the moment it was made:
    // the tags of one reply share one time stamp and one reading of their poll loop's clock
    // (pollUs), and a reply of a hundred tags asks the clocks once instead of a hundred times.
    // With end, the reply ends a read of its device's cycle, which the tags count.
    class ReplyStamp
    {
    public:
        ReplyStamp(const ReadSchedule::End *end, qint64 pollUs);
        ~ReplyStamp();
        ReplyStamp(const ReplyStamp &) = delete;
        ReplyStamp &operator=(const ReplyStamp &) = delete;

    private:
        const FILETIME m_stamp;
        const qint64 m_pollUs;
        const FILETIME *const m_outer;
        const qint64 *const m_outerPollUs;
        const ReadSchedule::End *const m_outerEnd;
    };
    bool applyInformationObject(const InformationObject &object);

    RegisterRange writeRegisterRange(const VARIANT &value) const;
    RegisterRange writeRegisterRange() const;
    DiscreteRange writeDiscreteRange(const VARIANT &value) const;
    DiscreteRange writeDiscreteRange() const;

    // Converts a client's value to the tag's type by value. False (and a diagnostic line) for a
    // value that has no sound meaning in the tag's type: NaN, infinities, out of range, no number;
    // refusal then tells which (WriteBadType or WriteOutOfRange).
    bool convertForWrite(const VARIANT &source, VARIANT &result, QString *error = nullptr,
                         WriteResult *refusal = nullptr) const;
    // A client's value as a whole number in [lowest, highest], read by value (text and real numbers
    // included). False (with the reason in error) for anything else, a fraction included.
    static bool integerOf(const VARIANT &source, qint64 lowest, qint64 highest, qint64 &out,
                          QString *error = nullptr);

    int iecWriteAddress() const;
    QString iecAddressText(const QString &separator, bool withHex = true) const;
    QString toolTip() const;
    // The value as a Qt number; invalid for "bit" and unknown types.
    QVariant toQVariant() const;

    const QString &itemId() const { return m_itemId; }
    const QList<int> &iecAddresses() const { return m_iecAddresses; }
    void setIecAddresses(const QList<int> &addresses)
    {
        m_iecAddresses = addresses;
        treeChanged();
    }
    int id() const { return m_id; }
    void setId(int id) { m_id = id; }
    quint16 address() const { return m_address; }
    void setAddress(quint16 address) { m_address = address; }
    bool isReadonly() const { return m_readonly.load(std::memory_order_relaxed); }
    void setReadonly(bool readonly) { m_readonly.store(readonly, std::memory_order_relaxed); }
    bool hasHistory() const { return m_history; }
    void setHistory(bool history) { m_history = history; }
    double minimum() const { return m_min; }
    double maximum() const { return m_max; }
    void setRange(double min, double max)
    {
        m_min = min;
        m_max = max;
    }
    int updateRate() const { return m_updateRate.load(std::memory_order_relaxed); }
    qint64 rateUs() const { return qint64(updateRate()) * 1000; }
    void setUpdateRate(int ms)
    {
        m_updateRate.store(ms, std::memory_order_relaxed);
        touchSchedule();
    }
    bool rereadRequest() const { return m_reread; }
    void setRereadRequest(bool on)
    {
        m_reread = on;
        if (on)
            touchSchedule();
    }
    bool isRequested() const { return m_requested; }
    bool isRangeAdded() const { return m_rangeAdded; }
    // What the tag's last read counts from (poll clock, µs), -1 when none does.
    qint64 readCountsFrom() const { return m_scheduledAt; }
    const ReadStamp &readTimer() const { return m_readTimer; }

    // The process-wide identifier counter of the JSON reader (tags without "id").
    static int nextDefaultId();
    static void resetDefaultIdCounter(int next = defaultId);

signals:
    // Emitted by write on the writing thread with the caller's value, which is valid only during
    // the emission: a receiver that keeps it, or a queued connection, needs its own copy
    // (OwnedVariant), since a plain VARIANT copy of a text shares the caller's string.
    void writeSignal(VARIANT value);

private slots:
    void onWritePrivate(VARIANT value);

private:
    // What the device that published the tag says of a client's write at the call: a type it has
    // no command for (WriteBadType), then a device that cannot send now (WriteFailed), each logged
    // with the value as written; WriteAccepted otherwise, and for a tag not published.
    WriteResult deviceRefusal(const VARIANT &value, QString *why = nullptr) const;

protected:
    // Sets the record under the guard.
    void storeRecord(const VARIANT &value, quint16 quality, const FILETIME &stamp)
    {
        std::lock_guard<std::mutex> lock(m_recordGuard);
        m_record.tvValue = value;
        m_record.tvState.tsTime = stamp;
        m_record.tvState.tsError = 0;
        m_record.tvState.tsQuality = quality;
    }
    // Both run for every tag of every reply: inline where they are used (tag.cpp).
    inline void markRead();
    // Stores what a range read gave this tag and counts it as read.
    inline void storeRangeRead(const VARIANT &value, bool fresh, int rangeStatus);
    void addOwnRange(PollRanges &ranges);

    ReadStamp m_readTimer;
    QList<int> m_iecAddresses;
    // Held only for a copy of a few words, by the GUI thread and the toolkit's threads. A mutex
    // rather than a spin flag: a toolkit thread that meets it taken sleeps instead of spinning
    // against the GUI thread, and a flag would save only about 2 µs of the 40 µs or so of CPU that
    // a Modbus run spends per reply of 100 tags (bench/record_guard beside modbus_scale).
    mutable std::mutex m_recordGuard;
    loTagValue m_record;
    QString m_itemId;
    // The device that published the tag, set on the GUI thread before the OPC side knows the tag:
    // the write callback asks its stored settings whether it can carry a write (HardDevice
    // withdraws its tags before any of its own parts go).
    HardDevice *m_publisher = nullptr;
    double m_min = 0.0;
    double m_max = 0.0;
    std::atomic<int> m_updateRate{1000};
    int m_id = defaultId;
    int m_type = Unknown;
    quint16 m_address = 0;
    quint8 m_size = 0;
    // Read by the write callback on the toolkit's threads.
    std::atomic<bool> m_readonly{false};
    bool m_history = false;
    // Set by the subscription callback on the toolkit's threads, read by the poll cycle.
    std::atomic<bool> m_active{false};
    bool m_reread = false;
    bool m_requested = false;
    bool m_rangeAdded = false;
    // Poll-clock time (µs) that the last read counts from (ReadSchedule::countFrom): the next read
    // is due one update rate later. -1 when never read, or inactive since.
    qint64 m_scheduledAt = -1;
    // How the tag came into the current cycle (a ReadSchedule::Reason), until its read ends.
    quint8 m_gathered = ReadSchedule::Outside;
};
