/*
 * Turns JSON values into strings, booleans and integers, and records in a sink what was not taken
 * as the file holds it. Each integer reader picks an IntegerForm. wholeOf sorts the value into a
 * Whole case. The free readers turn that case into a Taken. Fields::readWhole also checks a Range
 * and notes anything that was replaced or unreadable. Fields holds one object and one sink, and
 * every note goes to that sink, so an empty sink makes every read silent.
 */
#include "model/jsonvalue.h"

#include "core/texthelpers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace jsonvalue {

// How a reader takes an integer: the numbers it takes at all, whether it also reads decimal and
// hexadecimal texts, whether it cuts a fraction off, and how the field narrows the whole value.
struct IntegerForm
{
    // Inclusive bounds on the whole value, compared as a double before any narrowing. The
    // exclusive 2^63 bound of the truncating form is checked on its own in wholeOf.
    double lowest;
    double highest;
    // Used only for JSON strings, and only after the text failed to read as an unsigned decimal.
    quint32 (*hex)(const QString &text, bool *ok); // null: numbers only
    bool truncate;
    // Maps the whole value to what the field holds. When the result differs from the whole value,
    // the read counts as Changed or Replaced.
    qint64 (*narrow)(qint64 whole);
};

namespace {

// Absent is an undefined value. Value is exact. Truncated means a fraction was cut by a truncating
// form. Fraction means a fraction was found in a form that does not truncate. Unreadable covers a
// wrong type, a non-finite number, a value out of bounds or an unparsable text.
enum class Whole { Absent, Value, Truncated, Fraction, Unreadable };

constexpr double intMin = double(std::numeric_limits<qint32>::min());
constexpr double intMax = double(std::numeric_limits<qint32>::max());
// The upper bound of the int-like forms, so that 4294967295 is accepted and then mapped by the
// form's narrow function.
constexpr double uintMax = double(std::numeric_limits<quint32>::max());
// 2^63 itself is not a qint64; the bound is kept exclusive below.
constexpr double int64Bound = 9223372036854775808.0;

// These wrappers give the TextHelpers parsers the one pointer type that IntegerForm stores.
quint32 hex32(const QString &text, bool *ok)
{
    return TextHelpers::hexToUInt32(text, ok);
}

quint32 hex16(const QString &text, bool *ok)
{
    return TextHelpers::hexToUInt16(text, ok);
}

quint32 hex8(const QString &text, bool *ok)
{
    return TextHelpers::hexToUInt8(text, ok);
}

qint64 asIs(qint64 whole)
{
    return whole;
}

// Numbers from -2^31 to 2^32-1 into an int: the upper half keeps its bit pattern, as decimal
// texts do.
qint64 bitPattern(qint64 whole)
{
    // For example, 4294967295 gives -1 and 2147483648 gives -2147483648, both Changed. -5 stays -5
    // and counts as AsWritten.
    return qint32(quint32(whole));
}

qint64 low16(qint64 whole)
{
    // The lower bound of the form is intMin, so a negative number is read and then narrowed: -1
    // becomes 65535 and 70000 becomes 4464, both Changed.
    return quint16(whole);
}

qint64 low8(qint64 whole)
{
    return quint8(whole);
}

const IntegerForm &intForm()
{
    // Texts, numbers from -2^31 to 2^32-1, and no fractions; the upper half maps onto negative
    // ints.
    static const IntegerForm form{intMin, uintMax, &hex32, false, &bitPattern};
    return form;
}
const IntegerForm &uint16Form()
{
    static const IntegerForm form{intMin, uintMax, &hex16, false, &low16};
    return form;
}
const IntegerForm &uint8Form()
{
    static const IntegerForm form{intMin, uintMax, &hex8, false, &low8};
    return form;
}
const IntegerForm &numberForm()
{
    // JSON numbers only, within the int range, kept unchanged.
    static const IntegerForm form{intMin, intMax, nullptr, false, &asIs};
    return form;
}
const IntegerForm &truncatedForm()
{
    // The whole qint64 range with fractions cut, such as 2.7 to 2 and -2.7 to -2.
    static const IntegerForm form{-int64Bound, int64Bound, nullptr, true, &asIs};
    return form;
}

// The whole number a value holds in the form, before the field narrows it.
Whole wholeOf(const QJsonValue &value, const IntegerForm &form, qint64 &out)
{
    if (value.isUndefined())
        return Whole::Absent;
    if (value.isDouble()) {
        const double d = value.toDouble();
        // Infinity and NaN cannot be bounded or cast, so they are rejected before trunc.
        if (!std::isfinite(d))
            return Whole::Unreadable;
        const double whole = std::trunc(d);
        // 2.5 in intForm gives Fraction and leaves out untouched. In truncatedForm it gives 2 as
        // Truncated.
        if (whole != d && !form.truncate)
            return Whole::Fraction;
        // 2^63 is exactly a double and passes whole > highest, yet it is no qint64. The equality
        // check keeps the cast below defined.
        if (whole < form.lowest || whole > form.highest || whole == int64Bound)
            return Whole::Unreadable;
        out = static_cast<qint64>(whole);
        return whole != d ? Whole::Truncated : Whole::Value;
    }
    // Decimal is tried first, so "10" reads as ten and not as sixteen. A decimal text wider than
    // the field, such as "300" for uint8, is narrowed later like a number.
    if (value.isString() && form.hex) {
        const QString text = value.toString();
        bool ok = false;
        const uint decimal = text.toUInt(&ok, 10);
        if (ok) {
            out = decimal;
            return Whole::Value;
        }
        const quint32 hex = form.hex(text, &ok);
        if (ok) {
            out = hex;
            return Whole::Value;
        }
    }
    // Also reached by strings in the number-only forms and by booleans, null, arrays and objects.
    return Whole::Unreadable;
}

// The value-level reader of an integer form: the field narrowed from the whole value.
template <typename T>
bool readWholeValue(const QJsonValue &value, T &out, T defaultValue, Taken *taken, const IntegerForm &form)
{
    qint64 whole = 0;
    Taken how = Taken::Unreadable;
    // Set before the switch, so Absent, Unreadable and Fraction all leave the default in out.
    out = defaultValue;
    switch (wholeOf(value, form, whole)) {
    case Whole::Absent:
        how = Taken::Absent;
        break;
    case Whole::Unreadable:
        break;
    // The header's rule: a fraction counts as read but not as written, and out keeps the default.
    case Whole::Fraction:
        how = Taken::Changed;
        break;
    case Whole::Value:
    case Whole::Truncated: {
        const qint64 narrowed = form.narrow(whole);
        out = static_cast<T>(narrowed);
        // For example, readUInt8 of 300 stores 44 and reports Changed.
        how = narrowed == whole ? Taken::AsWritten : Taken::Changed;
        break;
    }
    }
    if (taken)
        *taken = how;
    // Changed still returns true; only Absent and Unreadable return false.
    return how == Taken::AsWritten || how == Taken::Changed;
}

} // namespace

bool readString(const QJsonValue &value, QString &out, const QString &defaultValue)
{
    if (value.isString()) {
        out = value.toString();
        return true;
    }
    // Any non-string, including an absent value, gives the default and false; there is no Taken
    // for strings.
    out = defaultValue;
    return false;
}

bool readBool(const QJsonValue &value, bool &out, bool defaultValue, Taken *taken)
{
    Taken how = Taken::Unreadable;
    out = defaultValue;
    if (value.isBool()) {
        out = value.toBool();
        how = Taken::AsWritten;
    } else if (value.isDouble()) {
        const double d = value.toDouble();
        // A whole number: 0 is false and any other is true. 1.5 keeps the default and counts as
        // Changed, while NaN counts as Unreadable.
        if (std::trunc(d) == d) {
            out = d != 0.0;
            how = Taken::AsWritten;
        } else if (std::isfinite(d)) {
            how = Taken::Changed;
        }
    } else if (value.isUndefined()) {
        how = Taken::Absent;
    }
    if (taken)
        *taken = how;
    return how == Taken::AsWritten || how == Taken::Changed;
}

bool readNumber(const QJsonValue &value, int &out, int defaultValue, Taken *taken)
{
    return readWholeValue(value, out, defaultValue, taken, numberForm());
}

bool readInt(const QJsonValue &value, int &out, int defaultValue, Taken *taken)
{
    return readWholeValue(value, out, defaultValue, taken, intForm());
}

bool readUInt16(const QJsonValue &value, quint16 &out, quint16 defaultValue, Taken *taken)
{
    return readWholeValue(value, out, defaultValue, taken, uint16Form());
}

bool readUInt8(const QJsonValue &value, quint8 &out, quint8 defaultValue, Taken *taken)
{
    return readWholeValue(value, out, defaultValue, taken, uint8Form());
}

bool isOneOf(const QString &key, std::initializer_list<const char *> keys)
{
    return std::any_of(keys.begin(), keys.end(), [&key](const char *k) { return key == QLatin1String(k); });
}

Sink prefixed(const Sink &sink, const QString &prefix)
{
    // An empty sink stays empty, so callers can still test the result to skip recording.
    if (!sink)
        return Sink();
    return [sink, prefix](NotTaken &&entry) {
        // A key "k" under prefix "iec" reaches the sink as "iec/k".
        entry.key = prefix + QLatin1Char('/') + entry.key;
        sink(std::move(entry));
    };
}

// ---- Fields

void Fields::note(NotTaken::What what, const QString &key, const QJsonValue &value, const QJsonValue &used) const
{
    // With recording off, notes cost nothing.
    if (!m_sink)
        return;
    NotTaken entry;
    entry.what = what;
    entry.key = key;
    entry.value = value;
    entry.used = used;
    m_sink(std::move(entry));
}

void Fields::noteUnknownKeys(std::initializer_list<const char *> known) const
{
    if (!m_sink)
        return;
    // Every key not in known is noted with its value, and used stays undefined.
    for (auto it = m_object.constBegin(); it != m_object.constEnd(); ++it) {
        if (!isOneOf(it.key(), known))
            note(NotTaken::UnknownKey, it.key(), it.value());
    }
}

qint64 Fields::readWhole(const char *key, qint64 defaultValue, const Range &range, const IntegerForm &form)
{
    const QJsonValue value = m_object.value(QLatin1String(key));
    qint64 whole = 0;
    const Whole kind = wholeOf(value, form, whole);
    switch (kind) {
    case Whole::Absent:
        // A missing key is not noted and skips both narrowing and the range check.
        return defaultValue;
    case Whole::Unreadable:
        note(NotTaken::Unreadable, QLatin1String(key), value, defaultValue);
        return defaultValue;
    case Whole::Fraction:
        // A fraction where an integer is read is noted as Replaced, with the default as the value
        // used.
        note(NotTaken::Replaced, QLatin1String(key), value, defaultValue);
        return defaultValue;
    case Whole::Value:
    case Whole::Truncated:
        break;
    }
    // The range is checked on the whole value: 260 is not taken for a size of 4.
    qint64 result = form.narrow(whole);
    if (whole < range.lowest || whole > range.highest)
        result = range.outside == Outside::Nearest ? std::clamp(whole, range.lowest, range.highest) : defaultValue;
    // A cut fraction is told like a narrowed or replaced value.
    if (result != whole || kind == Whole::Truncated)
        note(NotTaken::Replaced, QLatin1String(key), value, result);
    return result;
}

namespace {

// A value of one JSON type; another type is told, and the default stands in.
template <typename T, typename Convert>
T ofType(const Fields &fields, const char *key, const T &defaultValue, QJsonValue::Type type, Convert convert)
{
    const QJsonValue value = fields.value(key);
    if (value.type() == type)
        return convert(value);
    // A present value of another type, null included, is noted as Unreadable with the default as
    // the value used; an absent one is silent.
    if (!value.isUndefined())
        fields.note(NotTaken::Unreadable, QLatin1String(key), value, defaultValue);
    return defaultValue;
}

} // namespace

QString Fields::text(const char *key, const QString &defaultValue)
{
    return ofType(*this, key, defaultValue, QJsonValue::String, [](const QJsonValue &v) { return v.toString(); });
}

bool Fields::flag(const char *key, bool defaultValue)
{
    return ofType(*this, key, defaultValue, QJsonValue::Bool, [](const QJsonValue &v) { return v.toBool(); });
}

double Fields::real(const char *key, double defaultValue)
{
    return ofType(*this, key, defaultValue, QJsonValue::Double, [](const QJsonValue &v) { return v.toDouble(); });
}

bool Fields::boolean(const char *key, bool defaultValue)
{
    const QJsonValue value = m_object.value(QLatin1String(key));
    bool out = defaultValue;
    Taken taken = Taken::Absent;
    readBool(value, out, defaultValue, &taken);
    // A fraction gives Changed and is recorded as Replaced with the default; an absent key is
    // silent.
    if (taken == Taken::Unreadable)
        note(NotTaken::Unreadable, QLatin1String(key), value, out);
    else if (taken == Taken::Changed)
        note(NotTaken::Replaced, QLatin1String(key), value, out);
    return out;
}

int Fields::integer(const char *key, int defaultValue, const Range &range)
{
    // Narrowed and range-checked in 64 bits, then cast back to the field's type.
    return int(readWhole(key, defaultValue, range, intForm()));
}

quint16 Fields::uint16(const char *key, quint16 defaultValue, const Range &range)
{
    return quint16(readWhole(key, defaultValue, range, uint16Form()));
}

quint8 Fields::uint8(const char *key, quint8 defaultValue, const Range &range)
{
    return quint8(readWhole(key, defaultValue, range, uint8Form()));
}

int Fields::wholeNumber(const char *key, int defaultValue, const Range &range)
{
    return int(readWhole(key, defaultValue, range, numberForm()));
}

qint64 Fields::truncated(const char *key, qint64 defaultValue, const Range &range)
{
    return readWhole(key, defaultValue, range, truncatedForm());
}

QJsonArray Fields::array(const char *key)
{
    const QJsonValue value = m_object.value(QLatin1String(key));
    // A present non-array is noted with an empty array as the value used; toArray then yields an
    // empty one.
    if (!value.isUndefined() && !value.isArray())
        note(NotTaken::Unreadable, QLatin1String(key), value, QJsonArray());
    return value.toArray();
}

QJsonObject Fields::object(const char *key)
{
    const QJsonValue value = m_object.value(QLatin1String(key));
    if (!value.isUndefined() && !value.isObject())
        note(NotTaken::Unreadable, QLatin1String(key), value, QJsonObject());
    return value.toObject();
}

QList<int> Fields::integers(const char *key)
{
    QList<int> list;
    const QJsonArray entries = array(key);
    list.reserve(entries.size());
    for (const QJsonValue &entry : entries) {
        int n = 0;
        Taken taken = Taken::Absent;
        // Each entry goes through readInt. Only an AsWritten entry is kept. Any other entry, even
        // one readInt changed, is noted as Replaced with an undefined used, which per NotTaken
        // means it was left out.
        readInt(entry, n, 0, &taken);
        if (taken == Taken::AsWritten)
            list.append(n);
        else
            note(NotTaken::Replaced, QLatin1String(key), entry);
    }
    return list;
}

} // namespace jsonvalue
