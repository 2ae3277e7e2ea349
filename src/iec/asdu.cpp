/*
 * Holds the static tables and codecs used to take received ASDUs apart. A per-type flag table
 * drives decodeAsduObjects. That function reads the header fields sized by AsduSizes, then walks
 * the objects either as one address followed by a run of elements (SQ=1) or as address, element
 * and time triples (SQ=0). Time tags go through DateTime, which completes a three-byte tag from a
 * supplied clock; toDateTime passes the result to localDateTime, which caches the zone offset per
 * wall-clock hour in each thread. currentLocalDateTime rereads the zone about once a minute and
 * bumps a per-thread generation that empties that cache. decodeAsduHeader must run first, since
 * decodeAsduObjects takes type, vsq and objectsOffset from the filled DecodedAsdu.
 */
#include "iec/asdu.h"

#include <QCoreApplication>
#include <QDebug>

#include <array>
#include <ctime>
#include <limits>

namespace iec60870_5_10x {

namespace {

// Built at compile time; any type not listed stays 0, so TypeDecoded is clear and
// decodeAsduObjects skips it. Each entry combines AsduTypeFlag bits with an element kind in 0x00F0
// and the time-tag length in the low nibble. For example, 30 is 0xD047: decoded, with quality,
// SQ=0 only, ElementSingle, and a 7-byte tag.
constexpr std::array<quint16, 256> makeTypeFlags()
{
    std::array<quint16, 256> t = {};
    t[1] = 0xF040;
    t[2] = 0xD043;
    t[3] = 0xF050;
    t[4] = 0xD053;
    t[9] = 0xF020;
    t[10] = 0xD023;
    t[11] = 0xF010;
    t[12] = 0xD013;
    t[13] = 0xF000;
    t[14] = 0xD003;
    t[15] = 0xF030;
    t[16] = 0xD033;
    t[21] = 0xB020;
    t[30] = 0xD047;
    t[31] = 0xD057;
    t[34] = 0xD027;
    t[35] = 0xD017;
    t[36] = 0xD007;
    t[37] = 0xD037;
    t[144] = 0xE017;
    t[145] = 0xE007;
    return t;
}

struct TypeText
{
    int type;
    const char *name;
    const char *description;
};

// AsduInfo::build searches this list linearly, so order does not matter. A type may have texts
// here and still have flags 0 (45 is one such type), which means it is named in logs but never
// decoded. Descriptions are only marked for translation here; they are translated when looked up.
const TypeText typeTexts[] = {
    {1, "M_SP_NA(1)", QT_TRANSLATE_NOOP("AsduInfo", "IJ single-point OK")},
    {2, "M_SP_TA(2)", QT_TRANSLATE_NOOP("AsduInfo", "I single-point OK CP24")},
    {3, "M_DP_NA(3)", QT_TRANSLATE_NOOP("AsduInfo", "IJ double-point OK")},
    {4, "M_DP_TA(4)", QT_TRANSLATE_NOOP("AsduInfo", "I double-point OK CP24")},
    {9, "M_ME_NA(9)", QT_TRANSLATE_NOOP("AsduInfo", "IJ normalize OK")},
    {10, "M_ME_TA(10)", QT_TRANSLATE_NOOP("AsduInfo", "I normalize CP24")},
    {11, "M_ME_NB(11)", QT_TRANSLATE_NOOP("AsduInfo", "IJ scale OK")},
    {12, "M_ME_TB(12)", QT_TRANSLATE_NOOP("AsduInfo", "I scale OK CP24")},
    {13, "M_ME_NC(13)", QT_TRANSLATE_NOOP("AsduInfo", "IJ float OK")},
    {14, "M_ME_TC(14)", QT_TRANSLATE_NOOP("AsduInfo", "I float OK CP24")},
    {15, "M_TI_NA(15)", QT_TRANSLATE_NOOP("AsduInfo", "IJ count OK")},
    {16, "M_TI_TA(16)", QT_TRANSLATE_NOOP("AsduInfo", "I count OK CP24")},
    {21, "M_ME_ND(21)", QT_TRANSLATE_NOOP("AsduInfo", "normalize    IJ")},
    {30, "M_SP_TB(30)", QT_TRANSLATE_NOOP("AsduInfo", "I single-point OK CP56")},
    {31, "M_DP_TB(31)", QT_TRANSLATE_NOOP("AsduInfo", "I double-point OK CP56")},
    {34, "M_ME_TD(34)", QT_TRANSLATE_NOOP("AsduInfo", "I normalize OK CP56")},
    {35, "M_ME_TE(35)", QT_TRANSLATE_NOOP("AsduInfo", "I scale OK CP56")},
    {36, "M_ME_TF(36)", QT_TRANSLATE_NOOP("AsduInfo", "I float OK CP56")},
    {37, "M_TI_TB(37)", QT_TRANSLATE_NOOP("AsduInfo", "I count OK CP56")},
    {70, "M_EI_NA(70)", QT_TRANSLATE_NOOP("AsduInfo", "end of initialization")},
    {45, "C_SC_NA(45)", QT_TRANSLATE_NOOP("AsduInfo", "single-point")},
    {46, "C_DC_NA(46)", QT_TRANSLATE_NOOP("AsduInfo", "double-point")},
    {48, "C_SC_NA(48)", QT_TRANSLATE_NOOP("AsduInfo", "normalize")},
    {49, "C_SE_NB(49)", QT_TRANSLATE_NOOP("AsduInfo", "scale")},
    {50, "C_SE_NC(50)", QT_TRANSLATE_NOOP("AsduInfo", "float")},
    {52, "C_IT_NA", QT_TRANSLATE_NOOP("AsduInfo", "count")},
    {100, "C_IC_NA(100)", QT_TRANSLATE_NOOP("AsduInfo", "interrogation")},
    {101, "C_CI_NA(101)", QT_TRANSLATE_NOOP("AsduInfo", "counters interrogation")},
    {102, "C_RD_NA(102)", QT_TRANSLATE_NOOP("AsduInfo", "read")},
    {103, "C_CS_NA(103)", QT_TRANSLATE_NOOP("AsduInfo", "clock synchronization")},
    {104, "C_TS_NA(104)", QT_TRANSLATE_NOOP("AsduInfo", "test")},
    {105, "C_RP_NA(105)", QT_TRANSLATE_NOOP("AsduInfo", "reset process")},
    {144, "M_ME_TI(144)", QT_TRANSLATE_NOOP("AsduInfo", "J scale OK CP56")},
    {145, "M_ME_TJ(145)", QT_TRANSLATE_NOOP("AsduInfo", "J float OK CP56")},
};

// causeName indexes this array directly by the cause value, so each entry's position is its cause
// number; the static_assert below pins the count at 49.
const char *const causeNames[] = {
    "NONE", "PEREODIC", "BACKGROUND", "SPORADIC", "INITIALIZED", "REQUEST_DATA", "ACTIVATION",
    "ACTIVATION_CONFIRM", "DEACTIVATION", "DEACTIVATION_CONFIRM", "ACTIVATION_TERMINATION",
    "RETURN_INFO_REMOTE", "RETURN_INFO_LOCAL", "FILE_TRANSFER", "UNCKNOWN", "UNCKNOWN", "UNCKNOWN",
    "UNCKNOWN", "UNCKNOWN", "UNCKNOWN", "INTERROGATE", "INTERROGATE_GROUP1", "INTERROGATE_GROUP2",
    "INTERROGATE_GROUP3", "INTERROGATE_GROUP4", "INTERROGATE_GROUP5", "INTERROGATE_GROUP6",
    "INTERROGATE_GROUP7", "INTERROGATE_GROUP8", "INTERROGATE_GROUP9", "INTERROGATE_GROUP10",
    "INTERROGATE_GROUP11", "INTERROGATE_GROUP12", "INTERROGATE_GROUP13", "INTERROGATE_GROUP14",
    "INTERROGATE_GROUP15", "INTERROGATE_GROUP16", "INTERROGATE_COUNTS", "INTERROGATE_COUNTS_GROUP1",
    "INTERROGATE_COUNTS_GROUP2", "INTERROGATE_COUNTS_GROUP3", "INTERROGATE_COUNTS_GROUP4", "UNCKNOWN",
    "UNCKNOWN", "UNDEFINED_IDENTY", "UNDEFINED", "UNDEFINED_STATION_ADR", "UNDEFINED_OBJECT_ADR",
    "UNCKNOWN",
};
constexpr int causeNameCount = int(sizeof causeNames / sizeof causeNames[0]);
static_assert(causeNameCount == 49, "causes 0 to 48");

} // namespace

// Filled once at static initialization; every reader indexes it only after checking that the type
// is in 0 to 255.
const std::array<quint16, 256> asduTypeFlags = makeTypeFlags();

// ---------------------------------------------------------------------------------------------
// AsduInfo

AsduInfo::AsduInfo(int type)
    : m_type(type)
    , m_flags(type >= 0 && type < 256 ? asduTypeFlags[type] : 0)
{
}

// Runs the lookup once, on the first call of name() or description(); the mutable members let
// these const getters cache the result.
void AsduInfo::build() const
{
    if (m_built)
        return;
    // Set before the search, so an unlisted type is cached as well and is not searched again.
    m_built = true;
    for (const TypeText &t : typeTexts) {
        if (t.type == m_type) {
            m_name = QString::fromLatin1(t.name);
            m_description = QCoreApplication::translate("AsduInfo", t.description);
            return;
        }
    }
    // An unlisted type gets the translated "Uncknown" name and an empty description.
    m_name = QCoreApplication::translate("AsduInfo", "Uncknown");
    m_description.clear();
}

QString AsduInfo::name() const
{
    build();
    return m_name;
}

QString AsduInfo::description() const
{
    build();
    return m_description;
}

QString causeName(int cause)
{
    // A cause byte with its 0x40 or 0x80 bit set is 64 or more, so it also falls into "UNCKNOWN".
    return QString::fromLatin1(cause >= 0 && cause < causeNameCount ? causeNames[cause] : "UNCKNOWN");
}

// ---------------------------------------------------------------------------------------------
// DateTime

DateTime DateTime::fromDateTime(const QDateTime &local)
{
    // Packs a local time into seven bytes: bytes 0 and 1 hold milliseconds within the minute,
    // least significant first, then come minute, hour, day with ISO day of week (Monday 1 to
    // Sunday 7) in the top three bits, month, and year minus 2000. Example: 14:05:12.345 gives ms
    // 12345 = 0x3039, so byte 0 is 0x39 and byte 1 is 0x30. No flag bits are set.
    DateTime t;
    const QDate d = local.date();
    const QTime c = local.time();
    const int ms = c.second() * 1000 + c.msec();
    t.bytes[0] = quint8(ms & 0xFF);
    t.bytes[1] = quint8(ms >> 8);
    t.bytes[2] = quint8(c.minute() & 0x3F);
    t.bytes[3] = quint8(c.hour() & 0x1F);
    t.bytes[4] = quint8((d.day() & 0x1F) | ((d.dayOfWeek() & 0x07) << 5));
    t.bytes[5] = quint8(d.month());
    t.bytes[6] = quint8((d.year() - 2000) & 0xFF);
    return t;
}

DateTime DateTime::currentDateTime()
{
    return fromDateTime(currentLocalDateTime());
}

void DateTime::assign(const uchar *tag, int length)
{
    assign(tag, length, currentLocalDateTime());
}

void DateTime::assign(const uchar *tag, int length, const QDateTime &now)
{
    // A null or empty tag leaves bytes unchanged.
    if (!tag || length <= 0)
        return;
    const int head = qMin(length, 4);
    for (int i = 0; i < head; ++i)
        bytes[i] = tag[i];
    // Input longer than seven bytes is cut to seven; a full seven-byte tag is taken whole and
    // needs no clock.
    for (int i = 4; i < qMin(length, int(Size)); ++i)
        bytes[i] = tag[i];
    if (length >= Size)
        return;
    // CP24Time2a carries milliseconds and minute only; the rest comes from the clock, moved by an
    // hour when the minutes show the tag was taken on the other side of an hour boundary.
    QDateTime clock = now;
    // Example: clock 10:02 with tag minute 58 gives c=58 and b=2, so the clock moves back to 09:02
    // and the hour becomes 9. Clock 10:58 with tag minute 01 moves forward to 11:58. Minutes that
    // differ by less than this, such as 20 against 30, leave the clock as it is.
    const int c = bytes[2] & 0x3F;
    const int b = clock.time().minute();
    if (c != b) {
        // In local time, so that the hour is right across a change of the offset.
        if (c > 44 && b <= 15)
            clock = clock.toLocalTime().addSecs(-3600);
        else if (b > 44 && c <= 15)
            clock = clock.toLocalTime().addSecs(3600);
    }
    const QDate d = clock.date();
    // Only the low five bits of hour and day are replaced, so the other bits of bytes 3 and 4 keep
    // their previous contents.
    bytes[3] = quint8((bytes[3] & ~0x1F) | (clock.time().hour() & 0x1F));
    bytes[4] = quint8((bytes[4] & ~0x1F) | (d.day() & 0x1F));
    bytes[5] = quint8(d.month());
    bytes[6] = quint8((d.year() - 2000) & 0xFF);
}

QDateTime DateTime::toDateTime() const
{
    // Fields out of range, such as month 0 or a masked minute of 60 to 63, give an invalid QDate
    // or QTime. localDateTime hands those to Qt unchanged, which yields an invalid QDateTime.
    const int ms = bytes[0] | (bytes[1] << 8);
    const QDate date(2000 + bytes[6], bytes[5], bytes[4] & 0x1F);
    const QTime time(bytes[3] & 0x1F, bytes[2] & 0x3F, ms / 1000, ms % 1000);
    return localDateTime(date, time);
}

namespace {

// The offset of local time at an instant, from the zone the C library has loaded (no file is
// read; Qt's conversions and tzset load it).
int localOffsetAt(qint64 secs)
{
    // Returns INT_MIN when localtime_r fails; callers treat that as a sentinel, since no real
    // offset has that value.
    const time_t t = time_t(secs);
    tm broken = {};
    if (!localtime_r(&t, &broken))
        return std::numeric_limits<int>::min();
    return int(broken.tm_gmtoff);
}

// Whether the offset is the same at every instant of [from, to]; offsets change at most once in a
// few months and never twice within half an hour.
bool offsetHolds(qint64 from, qint64 to, int offset)
{
    // Samples every 30 minutes from the start, then checks the end itself. For the seven-hour
    // window of localDateTime, that is 14 samples plus the end.
    for (qint64 t = from; t < to; t += 1800) {
        if (localOffsetAt(t) != offset)
            return false;
    }
    return localOffsetAt(to) == offset;
}

// Counts the reloads of the zone by currentLocalDateTime; offsets found before one are looked up
// again, so that a change of the zone reaches the decoded times as it reaches the clock.
thread_local unsigned zoneGeneration = 0;

} // namespace

QDateTime localDateTime(const QDate &date, const QTime &time)
{
    // Invalid input is left to Qt, which produces an invalid QDateTime.
    if (!date.isValid() || !time.isValid())
        return QDateTime(date, time, Qt::LocalTime);
    struct Hour
    {
        qint64 key = std::numeric_limits<qint64>::min();
        unsigned generation = 0;
        int offset = 0;
        bool fixed = false;
    };
    // A few hours, so that values of the current and the last hour do not displace each other.
    thread_local Hour hours[4];
    // Each wall-clock hour has its own key, and key & 3 places consecutive hours in different
    // slots. Example: Julian day 2460000 at 13 h gives key 59040013, which lands in slot 1.
    const qint64 key = date.toJulianDay() * 24 + time.hour();
    Hour &h = hours[key & 3];
    // A slot is refilled when it holds a different hour or was filled before the last zone reread.
    if (h.key != key || h.generation != zoneGeneration) {
        h.key = key;
        h.generation = zoneGeneration;
        // Qt converts the start of the hour (reading the zone afresh). When the offset it finds
        // holds from three hours before to four hours after, every wall time of the hour exists
        // exactly once and has that offset; otherwise the hour is converted by Qt value by value.
        const QDateTime start(date, QTime(time.hour(), 0), Qt::LocalTime);
        // If Qt cannot form the start of the hour, the whole hour is left to Qt's per-value
        // conversion.
        h.fixed = start.isValid();
        if (h.fixed) {
            h.offset = start.offsetFromUtc();
            const qint64 s = start.toSecsSinceEpoch();
            // A single failed sample in the window, including one where localtime_r fails, is
            // enough to turn the fixed offset off for this hour.
            h.fixed = offsetHolds(s - 3 * 3600, s + 4 * 3600, h.offset);
        }
    }
    if (!h.fixed)
        return QDateTime(date, time, Qt::LocalTime);
    return QDateTime(date, time, Qt::OffsetFromUTC, h.offset);
}

QDateTime currentLocalDateTime()
{
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    // The zone is read again now and then, as Qt would, so that a change of it is seen.
    thread_local qint64 zoneReadAt = 0;
    // Rereads the zone on first use, after more than 60 s, or when the clock has stepped back.
    // Each reread bumps zoneGeneration, so every cached hour in this thread is looked up again.
    if (zoneReadAt == 0 || ms - zoneReadAt > 60000 || ms < zoneReadAt) {
        tzset();
        zoneReadAt = ms;
        ++zoneGeneration;
    }
    // Floors the seconds for instants before 1970, where ms % 1000 is negative. Example: ms -1500
    // gives -1 - 1 = -2.
    const int offset = localOffsetAt(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    // When localtime_r fails, Qt's own zone lookup supplies the result instead.
    if (offset == std::numeric_limits<int>::min())
        return QDateTime::currentDateTime();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, offset);
}

QDebug operator<<(QDebug debug, const DateTime &t)
{
    QDebugStateSaver saver(debug);
    // Prints the raw fields without validating them, with the year as the two-digit byte, so even
    // a corrupt tag can be shown.
    const int ms = t.bytes[0] | (t.bytes[1] << 8);
    debug.noquote().nospace() << "iec60870_5_10x::DateTime "
                              << QStringLiteral("%1.%2.%3 %4:%5:%6 %7")
                                     .arg(t.bytes[6])
                                     .arg(t.bytes[5])
                                     .arg(t.bytes[4] & 0x1F)
                                     .arg(t.bytes[3] & 0x1F)
                                     .arg(t.bytes[2] & 0x3F)
                                     .arg(ms / 1000)
                                     .arg(ms % 1000);
    return debug;
}

// ---------------------------------------------------------------------------------------------
// Sizes, qualities, fields

AsduSizes AsduSizes::of(const AppLayerSettings &s)
{
    AsduSizes z;
    // A setting of 0 means the default (2 bytes for the cause, 4 for each address); any other
    // value is capped at maxFieldSize. The smaller member initializers apply only to a
    // default-constructed AsduSizes.
    z.cot = s.cotSize == 0 ? 2 : qMin<int>(s.cotSize, AppLayerSettings::maxFieldSize);
    z.common = s.addressSize == 0 ? 4 : qMin<int>(s.addressSize, AppLayerSettings::maxFieldSize);
    z.ioa = s.objectAddressSize == 0 ? 4 : qMin<int>(s.objectAddressSize, AppLayerSettings::maxFieldSize);
    return z;
}

quint8 qualityOfSiq(quint8 siq)
{
    // Bit 0x80 gives 0 whatever else is set; otherwise any of bits 0x40, 0x20 or 0x10 gives 64,
    // and a byte with none of them gives 192. Example: 0x31 gives 64, 0x81 gives 0.
    if (siq & 0x80)
        return 0;
    if (siq & 0x70)
        return 64;
    return 192;
}

quint8 qualityOfDiq(quint8 diq)
{
    // An indeterminate position (DPI 0 or 3) is no value at all.
    const int dpi = diq & 0x03;
    // Example: DIQ 0x02 gives 192, while 0x03 gives 0 even when no other bit is set.
    return dpi == 0 || dpi == 3 ? 0 : qualityOfSiq(diq);
}

quint8 qualityOfQds(quint8 qds)
{
    // Overflow (OV) only counts for a value that is otherwise good.
    const quint8 q = qualityOfSiq(qds);
    // Example: QDS 0x01 gives 84, but 0x11 stays at 64 because bit 0x10 already lowers it.
    return q == 192 && (qds & 0x01) ? 84 : q;
}

quint8 qualityOfCounter(quint8 sequence)
{
    // Only the top bit of the counter's sequence byte is considered.
    return (sequence & 0x80) ? 0 : 192;
}

quint32 readField(const uchar *data, int size)
{
    quint32 v = 0;
    // Reads at most four bytes, starting from the last, so byte 0 ends up least significant; a
    // size of 0 or less gives 0. Example: bytes 34 12 01 with size 3 give 0x011234.
    for (int i = qMin(size, 4) - 1; i >= 0; --i)
        v = (v << 8) | data[i];
    return v;
}

void writeField(uchar *data, int size, quint32 value)
{
    // Writes size bytes, least significant first, and zero-fills any bytes past the fourth.
    // Example: 0x011234 with size 2 writes 34 12 and drops the 0x01.
    for (int i = 0; i < size; ++i) {
        data[i] = i < 4 ? uchar(value & 0xFF) : 0;
        value = i < 4 ? value >> 8 : 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Decoding

bool decodeAsduHeader(const uchar *data, int length, const AsduSizes &sizes, DecodedAsdu &out)
{
    // Only the full header must fit; a missing object address is reported through hasFirstIoa
    // instead of failing.
    if (!data || length < sizes.header())
        return false;
    out.type = data[0];
    out.vsq = data[1];
    // Only the first byte of the cause field is kept; the 2 + cot offset below skips any further
    // cause bytes.
    out.cause = data[2];
    out.commonAddress = readField(data + 2 + sizes.cot, sizes.common);
    out.objectsOffset = sizes.header();
    out.hasFirstIoa = length >= out.objectsOffset + sizes.ioa;
    out.firstIoa = out.hasFirstIoa ? readField(data + out.objectsOffset, sizes.ioa) : 0;
    return true;
}

namespace {

int elementSize(int kind)
{
    // Returns -1 for an unknown element kind; decodeAsduObjects checks for it and returns before
    // reading anything.
    switch (kind) {
    case ElementFloat:
    case ElementCounter:
        return 4;
    case ElementScaled:
    case ElementNormalized:
        return 2;
    case ElementSingle:
    case ElementDouble:
        return 1;
    default:
        return -1;
    }
}

// Decodes one element of flags' kind at p; the caller has checked that its bytes are there.
void decodeElement(quint16 flags, const uchar *p, InformationObject &o)
{
    const bool quality = flags & TypeHasQuality;
    const int kind = flags & TypeElementMask;
    const int size = elementSize(kind);
    // Multi-byte kinds only set the kind here and fall through to the shared value read below.
    // Single and double points carry value and qualifier in one byte and return early.
    switch (kind) {
    case ElementFloat:
        o.kind = InformationObject::Float;
        break;
    case ElementScaled:
        o.kind = InformationObject::Scaled;
        break;
    case ElementNormalized:
        o.kind = InformationObject::Normalized;
        break;
    case ElementCounter:
        o.kind = InformationObject::Counter;
        break;
    case ElementSingle:
        o.kind = InformationObject::Boolean;
        o.value = p[0] & 0x01;
        o.qualifier = p[0];
        o.quality = qualityOfSiq(p[0]);
        return;
    case ElementDouble:
        o.kind = InformationObject::Boolean;
        // DPI 2 reads as true and 1 as false; 0 and 3 also read as false, but qualityOfDiq gives
        // them quality 0.
        o.value = (p[0] & 0x03) == 2 ? 1 : 0;
        o.qualifier = p[0];
        o.quality = qualityOfDiq(p[0]);
        return;
    default:
        return;
    }
    // The raw little-endian bits of the element go into value, float included.
    o.value = readField(p, size);
    if (quality) {
        // The qualifier is the byte right after the element, which the caller counted into
        // elementBytes.
        o.qualifier = p[size];
        o.quality = kind == ElementCounter ? qualityOfCounter(p[size]) : qualityOfQds(p[size]);
    }
}

} // namespace

void decodeAsduObjects(const uchar *data, int length, const AsduSizes &sizes, const QDateTime &now,
                       DecodedAsdu &out)
{
    const int type = out.type;
    // Types outside 0 to 255 get no flags and are skipped like undecoded ones.
    const quint16 flags = type >= 0 && type < 256 ? asduTypeFlags[type] : 0;
    if (!(flags & TypeDecoded))
        return;
    // The low seven bits of VSQ give the object count; the top bit chooses between the two layouts
    // below.
    const int n = out.vsq & 0x7F;
    const int size = elementSize(flags & TypeElementMask);
    if (size < 0)
        return;
    // One-byte kinds keep their qualifier inside the element byte, so only wider kinds add a
    // quality byte. For example, a float with quality takes 5 bytes and a single point takes 1.
    const int elementBytes = size + ((flags & TypeHasQuality) && size > 1 ? 1 : 0);
    // The table only uses tag lengths 0, 3 and 7.
    const int timeBytes = flags & TypeTimeMask;
    int pos = out.objectsOffset;
    // A three-byte tag is completed against now, so every time in one ASDU refers to the same
    // clock reading.
    auto timeOf = [&](int at) {
        DateTime t;
        t.assign(data + at, timeBytes, now);
        return t.toDateTime();
    };
    if (out.vsq & 0x80) {
        // SQ=1 requires that the type allows it and that the single shared address fits.
        if (!(flags & TypeSq1) || pos + sizes.ioa > length)
            return;
        const quint32 ioa = readField(data + pos, sizes.ioa);
        pos += sizes.ioa;
        QList<InformationObject> list;
        // Addresses count up from the first (ioa, ioa + 1, and so on); the loop stops at the first
        // element that length cuts off.
        for (int i = 0; i < n && pos + elementBytes <= length; ++i, pos += elementBytes) {
            InformationObject o;
            o.ioa = int(ioa + quint32(i));
            decodeElement(flags, data + pos, o);
            if (o.kind != InformationObject::None)
                list.append(o);
        }
        if (timeBytes > 0) {
            // The one time tag follows the last element; without it the block is incomplete.
            if (list.size() < n || pos + timeBytes > length)
                return;
            const QDateTime t = timeOf(pos);
            for (InformationObject &o : list)
                o.time = t;
        } else {
            for (InformationObject &o : list)
                o.time = now;
        }
        out.objects += list;
        return;
    }
    // SQ=0 requires that the type allows it; a count of 0 yields no objects.
    if (!(flags & TypeSq0) || n == 0)
        return;
    // Example: type 30 with 3-byte addresses takes 3 + 1 + 7 = 11 bytes per object.
    const int objectBytes = sizes.ioa + elementBytes + timeBytes;
    for (int i = 0; i < n && pos + objectBytes <= length; ++i, pos += objectBytes) {
        InformationObject o;
        o.ioa = int(readField(data + pos, sizes.ioa));
        decodeElement(flags, data + pos + sizes.ioa, o);
        // Each SQ=0 object carries its own tag, which sits right after its element.
        o.time = timeBytes > 0 ? timeOf(pos + sizes.ioa + elementBytes) : now;
        if (o.kind != InformationObject::None)
            out.objects.append(o);
    }
}

} // namespace iec60870_5_10x
