#include "model/jsonvalue.h"

#include "core/texthelpers.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

enum class Integral { None, Fraction, Whole };

// Classifies a number: not finite or out of [lowest, highest] is None (unreadable), a fraction
// is Fraction, otherwise Whole with the value in out.
Integral integralOf(double d, double lowest, double highest, qint64 &out)
{
    if (!std::isfinite(d))
        return Integral::None;
    if (std::trunc(d) != d)
        return Integral::Fraction;
    if (d < lowest || d > highest)
        return Integral::None;
    out = static_cast<qint64>(d);
    return Integral::Whole;
}

constexpr double intMin = double(std::numeric_limits<qint32>::min());
constexpr double intMax = double(std::numeric_limits<qint32>::max());
constexpr double uintMax = double(std::numeric_limits<quint32>::max());

// The number or text forms shared by the integer readers; hexadecimal text through hexReader.
template <typename HexReader>
bool readInteger(const QJsonValue &value, quint32 &out, HexReader hexReader)
{
    if (value.isDouble()) {
        qint64 v = 0;
        // Numbers from -2^31 to 2^32-1: the upper half keeps its bit pattern, as decimal texts do.
        switch (integralOf(value.toDouble(), intMin, uintMax, v)) {
        case Integral::None:
            return false;
        case Integral::Fraction:
            out = 0;
            return true;
        case Integral::Whole:
            out = static_cast<quint32>(v);
            return true;
        }
    }
    if (value.isString()) {
        const QString text = value.toString();
        bool ok = false;
        const uint decimal = text.toUInt(&ok, 10);
        if (ok) {
            out = decimal;
            return true;
        }
        const quint32 hex = hexReader(text, &ok);
        if (ok) {
            out = hex;
            return true;
        }
    }
    return false;
}

} // namespace

namespace jsonvalue {

bool readString(const QJsonValue &value, QString &out, const QString &defaultValue)
{
    if (value.isString()) {
        out = value.toString();
        return true;
    }
    out = defaultValue;
    return false;
}

bool readBool(const QJsonValue &value, bool &out, bool defaultValue)
{
    if (value.isBool()) {
        out = value.toBool();
        return true;
    }
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (!std::isfinite(d)) {
            out = defaultValue;
            return false;
        }
        out = std::trunc(d) == d ? d != 0.0 : defaultValue;
        return true;
    }
    out = defaultValue;
    return false;
}

bool readNumber(const QJsonValue &value, int &out, int defaultValue)
{
    if (value.isDouble()) {
        qint64 v = 0;
        switch (integralOf(value.toDouble(), intMin, intMax, v)) {
        case Integral::None:
            break;
        case Integral::Fraction:
            out = defaultValue;
            return true;
        case Integral::Whole:
            out = static_cast<int>(v);
            return true;
        }
    }
    out = defaultValue;
    return false;
}

bool readInt(const QJsonValue &value, int &out, int defaultValue)
{
    quint32 v = 0;
    if (readInteger(value, v, [](const QString &t, bool *ok) { return TextHelpers::hexToUInt32(t, ok); })) {
        out = static_cast<int>(v);
        return true;
    }
    out = defaultValue;
    return false;
}

bool readUInt16(const QJsonValue &value, quint16 &out, quint16 defaultValue)
{
    quint32 v = 0;
    if (readInteger(value, v, [](const QString &t, bool *ok) { return quint32(TextHelpers::hexToUInt16(t, ok)); })) {
        out = static_cast<quint16>(v);
        return true;
    }
    out = defaultValue;
    return false;
}

bool readUInt8(const QJsonValue &value, quint8 &out, quint8 defaultValue)
{
    quint32 v = 0;
    if (readInteger(value, v, [](const QString &t, bool *ok) { return quint32(TextHelpers::hexToUInt8(t, ok)); })) {
        out = static_cast<quint8>(v);
        return true;
    }
    out = defaultValue;
    return false;
}

namespace {

template <typename T>
T told(bool *read, bool ok, T value)
{
    if (read)
        *read = ok;
    return value;
}

} // namespace

int toInt(const QJsonValue &value, int defaultValue, bool *read)
{
    qint64 v = 0;
    if (value.isDouble() && integralOf(value.toDouble(), intMin, intMax, v) == Integral::Whole)
        return told(read, true, static_cast<int>(v));
    return told(read, false, defaultValue);
}

int toTruncatedInt(const QJsonValue &value, int defaultValue, bool *read)
{
    if (!value.isDouble())
        return told(read, false, defaultValue);
    const double d = std::trunc(value.toDouble());
    if (!std::isfinite(d) || d < intMin || d > intMax)
        return told(read, false, defaultValue);
    return told(read, true, static_cast<int>(d));
}

qint64 toTruncatedInt64(const QJsonValue &value, qint64 defaultValue, bool *read)
{
    if (!value.isDouble())
        return told(read, false, defaultValue);
    const double d = std::trunc(value.toDouble());
    // 2^63 itself is not representable as qint64; the bound is exclusive.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return told(read, false, defaultValue);
    return told(read, true, static_cast<qint64>(d));
}

bool toBool(const QJsonValue &value, bool defaultValue, bool *read)
{
    return told(read, value.isBool(), value.toBool(defaultValue));
}

double toDouble(const QJsonValue &value, double defaultValue, bool *read)
{
    return told(read, value.isDouble(), value.toDouble(defaultValue));
}

QString toText(const QJsonValue &value, bool *read)
{
    return told(read, value.isString(), value.toString());
}

bool isOneOf(const QString &key, std::initializer_list<const char *> keys)
{
    return std::any_of(keys.begin(), keys.end(), [&key](const char *k) { return key == QLatin1String(k); });
}

QString sourceText(const QJsonValue &value, int maxLength)
{
    // The value as the only entry of an array, written compactly, without the brackets.
    const QByteArray json = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    QString text = QString::fromUtf8(json.mid(1, json.size() - 2));
    if (value.isUndefined())
        text.clear();
    if (maxLength > 0 && text.size() > maxLength)
        text = text.left(maxLength) + QLatin1String("...");
    return text;
}

} // namespace jsonvalue
