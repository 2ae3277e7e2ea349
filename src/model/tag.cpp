#include "model/tag.h"

#include "core/clock.h"
#include "core/guithread.h"
#include "core/opchelpers.h"
#include "core/settings.h"
#include "model/harddevice.h"
#include "model/informationobject.h"
#include "model/jsonvalue.h"
#include "model/pollranges.h"
#include "model/tagsink.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QVariant>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

const TagTypeTable Tag::typeTable[Tag::TypeCount + 1] = {
    {"uint16", VT_UI2, 2},
    {"uint32", VT_UI4, 4},
    {"uint64", VT_UI8, 8},
    {"int16", VT_I2, 2},
    {"int32", VT_I4, 4},
    {"int64", VT_I8, 8},
    {"float32", VT_R4, 4},
    {"float64", VT_R8, 8},
    {"bool16", VT_BOOL, 2},
    {"bool32", VT_BOOL, 4},
    {"bit", VT_BOOL, 1},
    {"uncknown", VT_EMPTY, 0},
};

namespace {

std::atomic<unsigned> defaultIdCounter{Tag::defaultId};

// Milliseconds from 1601-01-01 to 1970-01-01.
constexpr qint64 fileTimeEpochOffsetMs = 11644473600000LL;

// The stamp that the tags of one reply share while the reply is handed to them (see
// Tag::ReplyStamp); null otherwise. Only the thread that owns the tags sets it.
thread_local const FILETIME *replyStamp = nullptr;
// The reading of the poll loop's clock that goes with it.
thread_local const qint64 *replyPollUs = nullptr;
// The end of the read that the reply ends, in its device's cycle (see Tag::ReplyStamp).
thread_local const ReadSchedule::End *replyEnd = nullptr;

// The time stamp of "now"; taken for every tag built, so it avoids building a QDateTime.
FILETIME nowFileTime()
{
    if (replyStamp)
        return *replyStamp;
    return opc::makeFileTime((QDateTime::currentMSecsSinceEpoch() + fileTimeEpochOffsetMs) * 10000);
}

VARIANT emptyVariant(VARTYPE vt)
{
    VARIANT v{};
    std::memset(&v, 0, sizeof v);
    v.vt = vt;
    return v;
}

// The payload of a value as an unsigned number: a boolean takes only its 16 bits, so whatever
// lies in the rest of the union never reaches a device.
quint64 payloadBits(const VARIANT &value)
{
    if (value.vt == VT_BOOL)
        return quint16(value.boolVal);
    return value.ullVal;
}

// A client's value taken by its meaning, before it is fitted to the tag's type.
struct Number
{
    enum Kind { Signed, Unsigned, Real, Boolean } kind = Signed;
    qint64 s = 0;
    quint64 u = 0;
    double d = 0.0;
    bool b = false;
    // A real number written as a decimal text also keeps its whole part exactly, as sign and
    // magnitude (wholeFits false beyond 64 bits): the double holds 53 bits of it, and would round
    // "-9223372036854775809" onto the int64 minimum.
    bool exactWhole = false;
    bool wholeFits = false;
    bool wholeNegative = false;
    quint64 wholeMagnitude = 0;
};

// A number as a decimal text writes it, in the forms Qt's reader takes ("-12.5e3", ".5", "1."),
// ASCII digits only.
struct DecimalText
{
    bool negative = false;
    // The digits without the point and without leading zeros.
    QString digits;
    // How many of them stand before the point, the exponent applied (past their end: zeros).
    qint64 point = 0;
};

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// False for anything that is not a decimal number, whatever its size: Qt's reader gives no number
// both for garbage and for a number too small for a double, which is a number all the same.
bool readDecimal(const QString &text, DecimalText &out)
{
    out = DecimalText();
    const int n = text.size();
    int i = 0;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
        out.negative = text[i++] == QLatin1Char('-');
    QString mantissa;
    qint64 before = 0;
    bool point = false;
    for (; i < n; ++i) {
        if (isDigit(text[i])) {
            mantissa += text[i];
            before += point ? 0 : 1;
        } else if (text[i] == QLatin1Char('.') && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (mantissa.isEmpty())
        return false;
    qint64 exponent = 0;
    if (i < n && (text[i] == QLatin1Char('e') || text[i] == QLatin1Char('E'))) {
        ++i;
        bool negative = false;
        if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
            negative = text[i++] == QLatin1Char('-');
        const int first = i;
        // Held far beyond any double's exponent, so that it cannot overflow.
        for (; i < n && isDigit(text[i]); ++i)
            exponent = qMin<qint64>(exponent * 10 + (text[i].unicode() - '0'), 1000000000);
        if (i == first)
            return false;
        if (negative)
            exponent = -exponent;
    }
    if (i != n)
        return false;
    int zeros = 0;
    while (zeros < mantissa.size() && mantissa[zeros] == QLatin1Char('0'))
        ++zeros;
    out.digits = mantissa.mid(zeros);
    out.point = before - zeros + exponent;
    return true;
}

// The whole part of a decimal text, truncated toward zero; false when it exceeds 64 bits.
bool wholePart(const DecimalText &text, quint64 &magnitude)
{
    magnitude = 0;
    if (text.digits.isEmpty() || text.point <= 0)
        return true;
    // A leading digit that is not zero: 10^20 and more is beyond 64 bits.
    if (text.point > 20)
        return false;
    for (int i = 0; i < int(text.point); ++i) {
        const unsigned digit = i < text.digits.size() ? unsigned(text.digits[i].unicode() - '0') : 0u;
        if (magnitude > (std::numeric_limits<quint64>::max() - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    return true;
}

// "inf" and "infinity" in any case, with an optional sign: all of them the number beyond every
// type's range (Qt's reader takes only the first).
bool readInfinity(const QString &text, double &out)
{
    QStringRef rest(&text);
    const bool negative = rest.startsWith(QLatin1Char('-'));
    if (negative || rest.startsWith(QLatin1Char('+')))
        rest = rest.mid(1);
    if (rest.compare(QLatin1String("inf"), Qt::CaseInsensitive) != 0
        && rest.compare(QLatin1String("infinity"), Qt::CaseInsensitive) != 0)
        return false;
    out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
}

// How much of a client's text a diagnostic line shows: a client may write a megabyte.
constexpr int shownTextLength = 40;

QString bstrText(const VARIANT &v)
{
    return v.bstrVal ? QString::fromUtf16(v.bstrVal, int(SysStringLen(v.bstrVal))) : QString();
}

// A client's value as it wrote it, for the diagnostic lines: a text quoted and cut.
QString writtenText(const VARIANT &v)
{
    if (v.vt == VT_BSTR)
        return QStringLiteral("\"%1\"").arg(bstrText(v).left(shownTextLength));
    return opc::variantText(v);
}

bool numberOf(const VARIANT &v, Number &n, QString &error)
{
    switch (v.vt) {
    case VT_I1: n.kind = Number::Signed; n.s = v.cVal; return true;
    case VT_I2: n.kind = Number::Signed; n.s = v.iVal; return true;
    case VT_I4: n.kind = Number::Signed; n.s = v.lVal; return true;
    case VT_INT: n.kind = Number::Signed; n.s = v.intVal; return true;
    case VT_I8: n.kind = Number::Signed; n.s = v.llVal; return true;
    case VT_UI1: n.kind = Number::Unsigned; n.u = v.bVal; return true;
    case VT_UI2: n.kind = Number::Unsigned; n.u = v.uiVal; return true;
    case VT_UI4: n.kind = Number::Unsigned; n.u = v.ulVal; return true;
    case VT_UINT: n.kind = Number::Unsigned; n.u = v.uintVal; return true;
    case VT_UI8: n.kind = Number::Unsigned; n.u = v.ullVal; return true;
    case VT_R4: n.kind = Number::Real; n.d = v.fltVal; return true;
    case VT_R8: n.kind = Number::Real; n.d = v.dblVal; return true;
    case VT_BOOL: n.kind = Number::Boolean; n.b = v.boolVal != 0; return true;
    case VT_BSTR: {
        // Clients may write numbers as text; they are read as an integer or a decimal number.
        const QString text = bstrText(v).trimmed();
        bool ok = false;
        n.s = text.toLongLong(&ok);
        if (ok) {
            n.kind = Number::Signed;
            return true;
        }
        n.u = text.toULongLong(&ok);
        if (ok) {
            n.kind = Number::Unsigned;
            return true;
        }
        n.kind = Number::Real;
        if (readInfinity(text, n.d))
            return true;
        DecimalText decimal;
        if (readDecimal(text, decimal)) {
            n.d = text.toDouble(&ok);
            // Not read, it lies beyond a double: one too large ("1e400") is the infinity Qt gives
            // for it, refused as out of range; one too small ("1e-400") rounds to 0.
            if (!ok && !std::isinf(n.d))
                n.d = 0.0;
            n.exactWhole = true;
            n.wholeNegative = decimal.negative;
            n.wholeFits = wholePart(decimal, n.wholeMagnitude);
            return true;
        }
        // What else Qt's reader takes: "nan", refused as no finite number.
        n.d = text.toDouble(&ok);
        if (ok)
            return true;
        error = QStringLiteral("text \"%1\" is no number").arg(text.left(shownTextLength));
        return false;
    }
    default:
        error = QStringLiteral("values of VARIANT type %1 cannot be written").arg(v.vt);
        return false;
    }
}

// Fits a number into a signed range; a real number is truncated toward zero first.
bool toSigned(const Number &n, qint64 lowest, qint64 highest, qint64 &out)
{
    switch (n.kind) {
    case Number::Signed:
        out = n.s;
        break;
    case Number::Unsigned:
        if (n.u > quint64(std::numeric_limits<qint64>::max()))
            return false;
        out = qint64(n.u);
        break;
    case Number::Real: {
        if (n.exactWhole) {
            if (!n.wholeFits)
                return false;
            constexpr quint64 lowestMagnitude = quint64(1) << 63;
            if (n.wholeNegative) {
                if (n.wholeMagnitude > lowestMagnitude)
                    return false;
                out = n.wholeMagnitude == lowestMagnitude ? std::numeric_limits<qint64>::min()
                                                          : -qint64(n.wholeMagnitude);
            } else {
                if (n.wholeMagnitude >= lowestMagnitude)
                    return false;
                out = qint64(n.wholeMagnitude);
            }
            break;
        }
        const double t = std::trunc(n.d);
        // Both bounds as doubles: 2^63 is exact, the lower one too.
        if (!(t >= double(lowest) && t < -double(std::numeric_limits<qint64>::min())))
            return false;
        out = qint64(t);
        break;
    }
    case Number::Boolean:
        out = n.b ? 1 : 0;
        break;
    }
    return out >= lowest && out <= highest;
}

bool toUnsigned(const Number &n, quint64 highest, quint64 &out)
{
    switch (n.kind) {
    case Number::Signed:
        if (n.s < 0)
            return false;
        out = quint64(n.s);
        break;
    case Number::Unsigned:
        out = n.u;
        break;
    case Number::Real: {
        if (n.exactWhole) {
            // "-0.5" truncates to 0, which fits.
            if (!n.wholeFits || (n.wholeNegative && n.wholeMagnitude != 0))
                return false;
            out = n.wholeMagnitude;
            break;
        }
        const double t = std::trunc(n.d);
        if (!(t >= 0.0 && t < 18446744073709551616.0))
            return false;
        out = quint64(t);
        break;
    }
    case Number::Boolean:
        out = n.b ? 1 : 0;
        break;
    }
    return out <= highest;
}

double toDouble(const Number &n)
{
    switch (n.kind) {
    case Number::Signed: return double(n.s);
    case Number::Unsigned: return double(n.u);
    case Number::Real: return n.d;
    case Number::Boolean: return n.b ? 1.0 : 0.0;
    }
    return 0.0;
}

bool isNonZero(const Number &n)
{
    switch (n.kind) {
    case Number::Signed: return n.s != 0;
    case Number::Unsigned: return n.u != 0;
    case Number::Real: return n.d != 0.0;
    case Number::Boolean: return n.b;
    }
    return false;
}

} // namespace

Tag::Tag(QObject *parent)
    : Node(parent)
{
    std::memset(&m_record, 0, sizeof m_record);
    resetValue();
}

Tag::Tag(const QString &name, Node *parent)
    : Node(parent)
{
    std::memset(&m_record, 0, sizeof m_record);
    setName(name);
    m_enabled = true;
    resetValue();
}

Tag::~Tag()
{
    // First: the OPC side's threads may be calling this tag until it is withdrawn.
    withdrawTags();
}

// ---- JSON form

bool Tag::fromJson(const QJsonObject &object, Multiplicity *out)
{
    if (!Node::fromJson(object, out))
        return false;
    if (!jsonvalue::readUInt16(object.value(QLatin1String("address")), m_address)) {
        reportError(QStringLiteral("Invalid 'address'"));
        return false;
    }
    jsonvalue::Fields fields = jsonFields(object);
    // Read again to tell an address that is not taken as written (a fraction, beyond 16 bits).
    m_address = fields.uint16("address", 0);
    m_id = fields.integer("id", nextDefaultId());
    setTypeName(object.value(QLatin1String("type")).toString());
    if (m_type == Unknown) {
        reportError(QStringLiteral("Invalid 'type'"));
        return false;
    }
    setReadonly(fields.boolean("readonly", isReadonly()));
    m_min = fields.real("min", 0.0);
    m_max = fields.real("max", 0.0);
    m_history = fields.flag("history", false);
    m_iecAddresses = fields.integers("iec-address");
    treeChanged();
    return true;
}

bool Tag::knowsJsonKey(const QString &key) const
{
    return jsonvalue::isOneOf(key, {"address", "id", "type", "readonly", "min", "max", "history", "iec-address"})
        || Node::knowsJsonKey(key);
}

void Tag::jsonKeys(JsonKeys &keys) const
{
    Node::jsonKeys(keys);
    if (m_id != defaultId)
        keys.addInteger(QLatin1String("id"), m_id);
    keys.addInteger(QLatin1String("address"), m_address);
    keys.addText(QLatin1String("type"), typeName(m_type));
    if (isReadonly())
        keys.addBool(QLatin1String("readonly"), true);
    if (m_min != 0.0)
        keys.addDouble(QLatin1String("min"), m_min);
    if (m_max != 0.0)
        keys.addDouble(QLatin1String("max"), m_max);
    if (m_history)
        keys.addBool(QLatin1String("history"), true);
    if (!m_iecAddresses.isEmpty()) {
        QJsonArray iec;
        for (int ioa : m_iecAddresses)
            iec.append(ioa);
        keys.addJson(QLatin1String("iec-address"), iec);
    }
}

Node *Tag::clone(Node *into) const
{
    Tag *copy = into ? static_cast<Tag *>(into) : new Tag(m_parent);
    Node::clone(copy);
    copy->m_id = m_id;
    copy->m_address = m_address;
    copy->m_type = m_type;
    copy->m_size = m_size;
    copy->setReadonly(isReadonly());
    copy->m_min = m_min;
    copy->m_max = m_max;
    copy->m_history = m_history;
    copy->m_iecAddresses = m_iecAddresses;
    copy->treeChanged();
    const loTagValue record = valueRecord();
    std::lock_guard<std::mutex> lock(copy->m_recordGuard);
    copy->m_record = record;
    return copy;
}

int Tag::nextDefaultId()
{
    return int(defaultIdCounter.fetch_add(1));
}

void Tag::resetDefaultIdCounter(int next)
{
    defaultIdCounter.store(unsigned(next));
}

// ---- Poll cycle

bool Tag::resetRequests()
{
    m_requested = false;
    m_rangeAdded = false;
    m_gathered = ReadSchedule::Outside;
    return isActive();
}

qint64 Tag::nextReadDue() const
{
    if (!m_enabled || !m_active.load(std::memory_order_relaxed))
        return noReadDue;
    if (m_reread || !m_readTimer.isValid() || m_scheduledAt < 0)
        return readDueNow;
    return m_scheduledAt + rateUs();
}

bool Tag::isReadDue(qint64 nowUs) const
{
    const qint64 due = nextReadDue();
    return due == readDueNow || (due != noReadDue && nowUs >= due);
}

void Tag::appendReadRanges(PollRanges &ranges)
{
    if (!m_enabled || m_requested || m_rangeAdded)
        return;
    m_requested = true;
    if (!isActive()) {
        // Once active again it is read at once, and joins its device's reads as a first read.
        m_readTimer.invalidate();
        m_scheduledAt = -1;
        return;
    }
    // Due only once a whole update rate has passed since what its last read counts from.
    const bool own = !m_reread && m_readTimer.isValid() && m_scheduledAt >= 0;
    if (own) {
        const qint64 now = ranges.gatheredAt >= 0 ? ranges.gatheredAt : Clock::steady().nowUs();
        if (now < m_scheduledAt + rateUs())
            return;
        ranges.onSchedule = true;
    }
    m_gathered = own ? ReadSchedule::OnSchedule : ReadSchedule::OffSchedule;
    addOwnRange(ranges);
    // A due tag of a group pulls in the whole group, once per cycle.
    if (m_group >= 0 && !ranges.groups.contains(m_group)) {
        ranges.groups.insert(m_group);
        if (Node *owner = device())
            owner->appendGroupRanges(m_group, ranges);
    }
}

void Tag::appendGroupRanges(int group, PollRanges &ranges)
{
    if (!m_enabled || m_group != group || m_rangeAdded)
        return;
    m_requested = true;
    // Pulled in by its group: it goes with the tag that pulled it.
    m_gathered = ReadSchedule::WithGroup;
    addOwnRange(ranges);
}

void Tag::addOwnRange(PollRanges &ranges)
{
    if (m_type == Unknown)
        return;
    m_rangeAdded = true;
    // A read range carries no data: this runs for every due tag of every gathered cycle, so it
    // takes no copy of the value, and a tag next to the last range only extends it.
    if (m_type == Bit)
        ranges.addDiscreteTag(this, m_address, quint8(isReadonly()));
    else
        ranges.addRegisterTag(this, m_address, quint16(registerCount()), quint8(isReadonly()));
}

void Tag::countUnansweredRead(const ReadSchedule::End &end)
{
    m_scheduledAt = ReadSchedule::countFrom(ReadSchedule::Reason(m_gathered), m_scheduledAt, rateUs(), end);
    m_gathered = ReadSchedule::Outside;
}

// ---- Record

VARIANT Tag::value() const
{
    std::lock_guard<std::mutex> lock(m_recordGuard);
    return m_record.tvValue;
}

quint16 Tag::quality() const
{
    std::lock_guard<std::mutex> lock(m_recordGuard);
    return m_record.tvState.tsQuality;
}

FILETIME Tag::timeStamp() const
{
    std::lock_guard<std::mutex> lock(m_recordGuard);
    return m_record.tvState.tsTime;
}

loTagId Tag::tagId() const
{
    std::lock_guard<std::mutex> lock(m_recordGuard);
    return m_record.tvTi;
}

void Tag::setTagId(loTagId id)
{
    std::lock_guard<std::mutex> lock(m_recordGuard);
    m_record.tvTi = id;
}

void Tag::resetValue()
{
    storeRecord(emptyVariant(varType()), waitingQuality, nowFileTime());
}

void Tag::setType(int index)
{
    m_type = (index >= 0 && index < TypeCount) ? index : int(Unknown);
    m_size = m_type == Unknown ? 0 : typeTable[m_type].size;
    resetValue();
}

void Tag::setTypeName(const QString &name)
{
    for (int i = 0; i < TypeCount; ++i) {
        if (name == QLatin1String(typeTable[i].name)) {
            setType(i);
            return;
        }
    }
    setType(Unknown);
}

QString Tag::typeName(int index)
{
    if (index < 0 || index >= TypeCount)
        return QString();
    return QLatin1String(typeTable[index].name);
}

void Tag::setValue(const VARIANT &value, quint16 quality, FILETIME stamp)
{
    if (value.vt != varType())
        return;
    if (stamp.dwLowDateTime == 0 && stamp.dwHighDateTime == 0)
        stamp = nowFileTime();
    storeRecord(value, quality, stamp);
}

void Tag::setQuality(quint16 quality)
{
    {
        std::lock_guard<std::mutex> lock(m_recordGuard);
        if (!isCommand())
            m_record.tvState.tsQuality = quality;
        m_record.tvState.tsTime = nowFileTime();
    }
    if (quality == 8) {
        m_readTimer.invalidate();
        touchSchedule();
    }
}

void Tag::setQualityKeepStamp(quint16 quality)
{
    if (isCommand())
        return;
    std::lock_guard<std::mutex> lock(m_recordGuard);
    m_record.tvState.tsQuality = quality;
}

bool Tag::replaceQuality(quint16 newQuality, quint16 oldQuality)
{
    if (quality() != oldQuality)
        return false;
    setQuality(newQuality);
    return true;
}

void Tag::setQualityFromRange(const RegisterRange &range)
{
    const quint16 q = range.status == AddressRange::Complete ? 192 : (range.status == AddressRange::Failed ? 0 : 8);
    std::lock_guard<std::mutex> lock(m_recordGuard);
    m_record.tvState.tsQuality = q;
    m_record.tvState.tsTime = nowFileTime();
}

void Tag::touchStamp()
{
    std::lock_guard<std::mutex> lock(m_recordGuard);
    m_record.tvState.tsTime = nowFileTime();
}

void Tag::setIndex(int index, int firstIndex)
{
    Node::setIndex(index, firstIndex);
    // Wrapping arithmetic: identifiers and addresses come from the file and may sit at the limits.
    m_id = int(unsigned(m_id) + unsigned(index));
    const quint32 step = m_type == Bit ? 1u : quint32(m_size / 2);
    m_address = quint16(m_address + quint32(index) * step);
    for (int &ioa : m_iecAddresses)
        ioa = int(unsigned(ioa) + unsigned(index));
    treeChanged();
}

// ---- OPC

void Tag::updateItemId(const QString &prefix)
{
    // Disabled and hidden tags are not published.
    if (!m_enabled || m_hidden)
        return;
    m_itemId = prefix.isEmpty() ? m_displayName : prefix + branchStepSymbol() + m_displayName;
    m_publisher = qobject_cast<HardDevice *>(device());
    loTagId id = 0;
    VARIANT first = value();
    publishItem(m_itemId, this, &id, &first, !isReadonly());
    setTagId(id);
}

void Tag::setActive(bool active)
{
    m_active.store(active, std::memory_order_relaxed);
    touchSchedule();
}

Tag::WriteResult Tag::write(const VARIANT &value, QString *reason)
{
    if (isReadonly()) {
        if (reason)
            *reason = QStringLiteral("value %1, the tag is read-only").arg(writtenText(value));
        return WriteReadonly;
    }
    if (isCommand()) {
        const WriteResult refusal = deviceRefusal(value, reason);
        if (refusal != WriteAccepted)
            return refusal;
        // A command takes the value as written (read-by-address: an address that only the running
        // station can judge). The client's value is valid only for this call (the string of a
        // text is freed when it returns), so the GUI thread gets a copy of its own.
        emit writeSignal(value);
        OwnedVariant copy(value);
        GuiThread::post(this, [this, copy = std::move(copy)] { onWritePrivate(copy.get()); });
        return WriteAccepted;
    }
    // Decided here, where the client still waits for the answer: what the GUI thread would only
    // find later never reaches the client.
    VARIANT converted;
    WriteResult refusal = WriteAccepted;
    if (!convertForWrite(value, converted, reason, &refusal))
        return refusal;
    refusal = deviceRefusal(value, reason);
    if (refusal != WriteAccepted)
        return refusal;
    emit writeSignal(value);
    // Only the converted value crosses, a number of the tag's type that holds no memory of the
    // client's. Queued to the tag's thread, the GUI thread, through its inbox rather than a queued
    // connection: ThreadSanitizer can follow that hand-over (core/guithread.h). It needs no
    // connection per tag either, which would cost every tag memory and load time though most are
    // never written. A tag deleted meanwhile gets nothing. The caller keeps the tag alive until
    // this returns (the OPC driver's callbacks: Driver::withdraw).
    GuiThread::post(this, [this, converted] { onWritePrivate(converted); });
    return WriteAccepted;
}

Tag::WriteResult Tag::deviceRefusal(const VARIANT &value, QString *why) const
{
    if (!m_publisher)
        return WriteAccepted;
    // What the device has no command for answers first, whatever its state.
    WriteResult result = WriteBadType;
    QString reason = isCommand() ? QString() : m_publisher->writeRefusal(*this);
    if (reason.isEmpty()) {
        result = WriteFailed;
        reason = m_publisher->sendRefusal();
    }
    if (reason.isEmpty())
        return WriteAccepted;
    const QString text = QStringLiteral("value %1, %2").arg(writtenText(value), reason);
    qWarning().noquote() << QStringLiteral("Tag %1: write refused: %2").arg(path(), text);
    if (why)
        *why = text;
    return result;
}

void Tag::onWritePrivate(VARIANT value)
{
    writeValue(value);
}

void Tag::writeValue(const VARIANT &value)
{
    VARIANT converted;
    if (!convertForWrite(value, converted))
        return;
    if (HardDevice *owner = qobject_cast<HardDevice *>(device()))
        owner->writeTag(this, converted);
}

bool Tag::convertForWrite(const VARIANT &source, VARIANT &result, QString *errorText, WriteResult *refusal) const
{
    QString error;
    WriteResult why = WriteBadType;
    result = emptyVariant(varType());
    bool ok = false;
    // NaN is no number of any kind; an infinity is a number beyond every type's range.
    auto nonFinite = [&](double d) {
        why = std::isnan(d) ? WriteBadType : WriteOutOfRange;
        error = QStringLiteral("value %1 is not a finite number").arg(writtenText(source));
    };
    if (m_type == Unknown) {
        error = QStringLiteral("the tag has no valid type");
    } else if (source.vt == varType()) {
        result = source;
        ok = true;
        if (source.vt == VT_R4 && !std::isfinite(source.fltVal)) {
            ok = false;
            nonFinite(double(source.fltVal));
        } else if (source.vt == VT_R8 && !std::isfinite(source.dblVal)) {
            ok = false;
            nonFinite(source.dblVal);
        }
    } else {
        Number n;
        if (numberOf(source, n, error)) {
            if (n.kind == Number::Real && !std::isfinite(n.d)) {
                nonFinite(n.d);
            } else {
                qint64 s = 0;
                quint64 u = 0;
                switch (m_type) {
                case UInt16:
                    ok = toUnsigned(n, 0xFFFF, u);
                    result.uiVal = quint16(u);
                    break;
                case UInt32:
                    ok = toUnsigned(n, 0xFFFFFFFFu, u);
                    result.ulVal = quint32(u);
                    break;
                case UInt64:
                    ok = toUnsigned(n, std::numeric_limits<quint64>::max(), u);
                    result.ullVal = u;
                    break;
                case Int16:
                    ok = toSigned(n, -32768, 32767, s);
                    result.iVal = qint16(s);
                    break;
                case Int32:
                    ok = toSigned(n, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max(), s);
                    result.lVal = qint32(s);
                    break;
                case Int64:
                    ok = toSigned(n, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max(), s);
                    result.llVal = s;
                    break;
                case Float32: {
                    const double d = toDouble(n);
                    // Every double that rounds to a finite float: below half a float step over
                    // the largest one (3.4028235e38, as clients print it, lies above it).
                    ok = std::fabs(d) < double(FLT_MAX) + 0x1p103;
                    result.fltVal = ok ? float(d) : 0.0f;
                    break;
                }
                case Float64:
                    result.dblVal = toDouble(n);
                    ok = true;
                    break;
                case Bool16:
                case Bool32:
                case Bit:
                    // Booleans are stored as 1 and 0.
                    result.boolVal = isNonZero(n) ? 1 : 0;
                    ok = true;
                    break;
                default:
                    break;
                }
                if (!ok) {
                    result = emptyVariant(varType());
                    why = WriteOutOfRange;
                    error = QStringLiteral("value %1 is out of the range of %2").arg(writtenText(source), typeName(m_type));
                }
            }
        }
    }
    if (!ok) {
        qWarning().noquote() << QStringLiteral("Tag %1: write refused: %2").arg(path(), error);
        if (errorText)
            *errorText = error;
        if (refusal)
            *refusal = why;
    }
    return ok;
}

bool Tag::integerOf(const VARIANT &source, qint64 lowest, qint64 highest, qint64 &out, QString *errorText)
{
    QString error;
    Number n;
    bool ok = numberOf(source, n, error);
    if (ok && n.kind == Number::Real && !(std::isfinite(n.d) && std::trunc(n.d) == n.d)) {
        ok = false;
        error = QStringLiteral("%1 is not a whole number").arg(writtenText(source));
    }
    if (ok && n.kind == Number::Boolean) {
        ok = false;
        error = QStringLiteral("a boolean is not a number");
    }
    if (ok && !toSigned(n, lowest, highest, out)) {
        ok = false;
        error = QStringLiteral("%1 is outside %2 to %3")
                    .arg(writtenText(source), QString::number(lowest), QString::number(highest));
    }
    if (!ok && errorText)
        *errorText = error;
    return ok;
}

// ---- Decoding

Tag::ReplyStamp::ReplyStamp(const ReadSchedule::End *end, qint64 pollUs)
    : m_stamp(nowFileTime())
    , m_pollUs(pollUs)
    , m_outer(replyStamp)
    , m_outerPollUs(replyPollUs)
    , m_outerEnd(replyEnd)
{
    replyStamp = &m_stamp;
    replyPollUs = &m_pollUs;
    replyEnd = end;
}

Tag::ReplyStamp::~ReplyStamp()
{
    replyStamp = m_outer;
    replyPollUs = m_outerPollUs;
    replyEnd = m_outerEnd;
}

inline void Tag::markRead()
{
    const qint64 now = replyPollUs ? *replyPollUs : Clock::steady().nowUs();
    m_readTimer.setUs(now);
    m_reread = false;
    // Outside a device's cycle the read is one of now, and a cycle of its own.
    const ReadSchedule::End end = replyEnd ? *replyEnd : ReadSchedule::End{now, now, now, false};
    m_scheduledAt = ReadSchedule::countFrom(ReadSchedule::Reason(m_gathered), m_scheduledAt, rateUs(), end);
    m_gathered = ReadSchedule::Outside;
}

inline void Tag::storeRangeRead(const VARIANT &value, bool fresh, int rangeStatus)
{
    const FILETIME stamp = nowFileTime();
    if (fresh) {
        storeRecord(value, 192, stamp);
    } else {
        // Without a fresh value the last one stays: bad when the slave refused the range,
        // uncertain (not connected) when its data never came.
        std::lock_guard<std::mutex> lock(m_recordGuard);
        m_record.tvState.tsTime = stamp;
        m_record.tvState.tsError = 0;
        m_record.tvState.tsQuality = rangeStatus == AddressRange::Failed ? 0 : 8;
    }
    markRead();
}

void Tag::readRegisters(const RegisterRange &range)
{
    if (m_type == Unknown || m_type == Bit || range.kind != quint8(isReadonly()))
        return;
    const int n = registerCount();
    const int offset = quint16(m_address - range.start);
    if (offset + n > range.count)
        return;
    if (range.status != AddressRange::Complete || range.data.size() < 2 * (offset + n)) {
        storeRangeRead(VARIANT{}, false, range.status);
        return;
    }
    // Registers in host order, the lowest address holding the least significant word.
    const char *registers = range.data.constData() + 2 * offset;
    quint64 raw = 0;
    for (int i = 0; i < n; ++i) {
        quint16 reg;
        std::memcpy(&reg, registers + 2 * i, sizeof reg);
        raw |= quint64(reg) << (16 * i);
    }
    VARIANT v;
    v.vt = typeTable[m_type].vt;
    v.wReserved1 = v.wReserved2 = v.wReserved3 = 0;
    v.ullVal = 0;
    switch (m_type) {
    case UInt16: v.uiVal = quint16(raw); break;
    case Int16: v.iVal = qint16(quint16(raw)); break;
    case UInt32: v.ulVal = quint32(raw); break;
    case Int32: v.lVal = qint32(quint32(raw)); break;
    case Float32: {
        const quint32 bits = quint32(raw);
        std::memcpy(&v.fltVal, &bits, sizeof bits);
        break;
    }
    case UInt64: v.ullVal = raw; break;
    case Int64: v.llVal = qint64(raw); break;
    case Float64: std::memcpy(&v.dblVal, &raw, sizeof raw); break;
    case Bool16:
    case Bool32:
        // Only the low-order byte of the first register is tested.
        v.boolVal = (raw & 0xFF) ? 1 : 0;
        break;
    default:
        break;
    }
    storeRangeRead(v, true, range.status);
}

void Tag::readDiscretes(const DiscreteRange &range)
{
    if (m_type != Bit || range.kind != quint8(isReadonly()))
        return;
    const int offset = quint16(m_address - range.start);
    if (offset >= range.count)
        return;
    VARIANT v{};
    quint8 bit = 0;
    const quint8 *byte = range.status == AddressRange::Complete ? range.bitAt(m_address, bit) : nullptr;
    if (byte) {
        v = emptyVariant(VT_BOOL);
        v.boolVal = ((*byte >> bit) & 1) ? 1 : 0;
    }
    storeRangeRead(v, byte != nullptr, range.status);
}

bool Tag::applyInformationObject(const InformationObject &object)
{
    if (!m_iecAddresses.contains(object.ioa))
        return false;
    VARIANT v = emptyVariant(varType());
    switch (object.kind) {
    case InformationObject::Float:
        if (m_type != Float32)
            return false;
        v.fltVal = object.toFloat();
        break;
    case InformationObject::Scaled:
        if (m_type == Float32)
            v.fltVal = iec60870_5_10x::fromScaled(object.toInt16(), float(m_min), float(m_max));
        else if (m_type == Int16)
            v.iVal = object.toInt16();
        else
            return false;
        break;
    case InformationObject::Normalized:
        if (m_type == Float32)
            v.fltVal = iec60870_5_10x::fromNormalized(object.toInt16(), float(m_min), float(m_max));
        else if (m_type == Int16)
            v.iVal = object.toInt16();
        else
            return false;
        break;
    case InformationObject::Counter:
        if (m_type != UInt32 && m_type != Int32)
            return false;
        v.lVal = object.toInt32();
        break;
    case InformationObject::Boolean:
        if (m_type != Bit)
            return false;
        v.boolVal = object.toBool() ? 1 : 0;
        break;
    default:
        return false;
    }
    const FILETIME stamp = object.time.isValid() ? opc::makeFileTime(opc::toFileTime(object.time)) : nowFileTime();
    storeRecord(v, object.quality, stamp);
    return true;
}

QList<Tag *> Tag::applyValues(const QList<InformationObject> &objects)
{
    if (m_iecAddresses.isEmpty())
        return {};
    for (const InformationObject &object : objects) {
        if (applyInformationObject(object))
            return {this};
    }
    return {};
}

// ---- Write ranges

RegisterRange Tag::writeRegisterRange(const VARIANT &value) const
{
    RegisterRange range;
    range.init(m_address, quint16(registerCount()));
    range.kind = quint8(isReadonly());
    const quint64 bits = payloadBits(value);
    range.data.resize(2 * range.count);
    for (int i = 0; i < range.count; ++i) {
        const quint16 reg = i < 4 ? quint16(bits >> (16 * i)) : 0;
        std::memcpy(range.data.data() + 2 * i, &reg, sizeof reg);
    }
    range.tags.insert(const_cast<Tag *>(this));
    return range;
}

RegisterRange Tag::writeRegisterRange() const
{
    return writeRegisterRange(value());
}

DiscreteRange Tag::writeDiscreteRange(const VARIANT &value) const
{
    DiscreteRange range;
    range.init(m_address, 1);
    range.kind = quint8(isReadonly());
    range.setValue(quint16(payloadBits(value)) != 0);
    range.tags.insert(const_cast<Tag *>(this));
    return range;
}

DiscreteRange Tag::writeDiscreteRange() const
{
    return writeDiscreteRange(value());
}

// ---- Texts

int Tag::iecWriteAddress() const
{
    if (m_iecAddresses.isEmpty())
        return -1;
    int offset = HardDevice::defaultWriteAddressOffset;
    if (const HardDevice *owner = qobject_cast<const HardDevice *>(device()))
        offset = owner->iecWriteAddressOffset();
    return int(unsigned(m_iecAddresses.first()) + unsigned(offset));
}

QString Tag::iecAddressText(const QString &separator, bool withHex) const
{
    QStringList parts;
    for (int ioa : m_iecAddresses) {
        if (withHex)
            parts << QStringLiteral("%1(0x%2)").arg(ioa).arg(ioa, 4, 16, QLatin1Char('0'));
        else
            parts << QString::number(ioa);
    }
    return parts.join(separator);
}

QString Tag::toolTip() const
{
    if (isCommand())
        return tr("Command");
    const QString row = QStringLiteral("<tr><td colspan=2 width=150><b>%1</b></td><td>&nbsp;</td><td>%2</td></tr>");
    const QString hexRow =
        QStringLiteral("<tr><td colspan=2 width=150><b>%1</b></td><td>&nbsp;</td><td>%2(0x%3)</td></tr>");
    QString text = QStringLiteral("<table>");
    text += row.arg(tr("Type"), typeName(m_type));
    text += hexRow.arg(tr("Modbus address")).arg(m_address).arg(m_address, 4, 16, QLatin1Char('0'));
    if (!m_iecAddresses.isEmpty())
        text += row.arg(tr("IEC 60870-5-10x address"), iecAddressText(QStringLiteral("\n")));
    text += row.arg(tr("Readonly"), isReadonly() ? tr("true") : tr("false"));
    if (m_min != 0.0 || m_max != 0.0) {
        text += row.arg(tr("Minimun"), QString::number(m_min, 'g', 6));
        text += row.arg(tr("Maximum"), QString::number(m_max, 'g', 6));
    }
    return text;
}

QVariant Tag::toQVariant() const
{
    const VARIANT v = value();
    switch (m_type) {
    case UInt16: return int(v.uiVal);
    case Int16: return int(v.iVal);
    case UInt32: return uint(v.ulVal);
    case Int32: return int(v.lVal);
    case UInt64: return quint64(v.ullVal);
    case Int64: return qint64(v.llVal);
    case Float32: return v.fltVal;
    case Float64: return v.dblVal;
    case Bool16:
    case Bool32: return int(v.boolVal);
    default: return QVariant();
    }
}
