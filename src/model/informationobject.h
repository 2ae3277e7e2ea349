#pragma once

// One decoded IEC 60870-5 information object, and the conversions between engineering values and
// the normalized and scaled values of the standard. Header-only, so that the device model can
// use the record before the protocol library exists.

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstring>

struct InformationObject
{
    enum Kind : quint8 {
        Float = 0,
        Scaled = 1,
        Normalized = 2,
        Counter = 3,
        Boolean = 4,
        None = 0xFF, // the element was not decoded; such objects are not delivered
    };

    int ioa = 0;
    quint8 kind = None;
    quint8 quality = 192;  // OPC quality
    quint8 qualifier = 0;  // the raw quality byte of the element
    QDateTime time;        // local time of the value
    quint64 value = 0;     // the element value in its low bytes

    float toFloat() const
    {
        const quint32 bits = static_cast<quint32>(value);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    qint16 toInt16() const { return static_cast<qint16>(static_cast<quint16>(value)); }
    qint32 toInt32() const { return static_cast<qint32>(static_cast<quint32>(value)); }
    bool toBool() const { return (value & 0xFF) != 0; }

    void setFloat(float f)
    {
        quint32 bits;
        std::memcpy(&bits, &f, sizeof bits);
        value = bits;
    }
    void setInt16(qint16 v) { value = static_cast<quint16>(v); }
    void setInt32(qint32 v) { value = static_cast<quint32>(v); }
    void setBool(bool b) { value = b ? 1 : 0; }

    QString valueText() const
    {
        switch (kind) {
        case Float:
            return QString::number(double(toFloat()), 'g', 6);
        case Scaled:
        case Normalized:
            return QString::number(toInt16());
        case Counter:
            return QString::number(toInt32());
        case Boolean:
            return toBool() ? QStringLiteral("true") : QStringLiteral("false");
        default:
            return QString();
        }
    }

    QString qualifierText() const
    {
        struct Flag { quint8 bit; const char *name; };
        static const Flag measured[] = {{0x01, "OV"}, {0x10, "BL"}, {0x20, "SB"}, {0x40, "NT"}, {0x80, "IV"}};
        static const Flag counter[] = {{0x20, "CY"}, {0x40, "CA"}, {0x80, "IV"}};
        static const Flag point[] = {{0x10, "BL"}, {0x20, "SB"}, {0x40, "NT"}, {0x80, "IV"}};
        const Flag *flags = nullptr;
        int count = 0;
        if (kind <= Normalized) {
            flags = measured;
            count = 5;
        } else if (kind == Counter) {
            flags = counter;
            count = 3;
        } else if (kind == Boolean) {
            flags = point;
            count = 4;
        }
        QStringList names;
        for (int i = 0; i < count; ++i) {
            if (qualifier & flags[i].bit)
                names << QLatin1String(flags[i].name);
        }
        return names.join(QLatin1Char('|'));
    }
};

namespace iec60870_5_10x {

// Rounds to the nearest integer with halves upward, also for negative values.
inline int roundHalfUp(float x)
{
    return static_cast<int>(std::floor(x + 0.5f));
}

inline float rangeMagnitude(float min, float max)
{
    return std::max(std::fabs(min), std::fabs(max));
}

// A value without an engineering range goes out raw, as it is decoded; it is held to the 16-bit
// field rather than wrapped into it.
inline int toRawInt16(float value)
{
    const float t = std::trunc(value);
    if (!(t == t))
        return 0;
    return static_cast<int>(std::clamp(t, -32768.0f, 32767.0f));
}

// Engineering value to normalized value: the value clamped to [min, max], scaled to 32767.
inline int toNormalized(float value, float min, float max)
{
    if (min == 0.0f && max == 0.0f)
        return toRawInt16(value);
    if (value < min)
        value = min;
    if (value > max)
        value = max;
    return roundHalfUp(value * 32767.0f / rangeMagnitude(min, max));
}

inline float fromNormalized(int raw, float min, float max)
{
    const qint16 r = static_cast<qint16>(raw);
    if (min == 0.0f && max == 0.0f)
        return float(r);
    return float(r) * rangeMagnitude(min, max) / 32767.0f;
}

// The power of ten that maps the engineering range onto 16 bits.
inline float scaleFactor(float min, float max)
{
    const float q = 32767.0f / rangeMagnitude(min, max);
    float factor = 1.0f;
    if (q > 1.0f) {
        while (factor < q / 10.0f)
            factor *= 10.0f;
    } else {
        // Bounded, so that a degenerate range cannot loop for ever.
        for (int i = 0; i < 64 && factor > q; ++i)
            factor /= 10.0f;
    }
    return factor;
}

inline int toScaled(float value, float min, float max)
{
    if (min == 0.0f && max == 0.0f)
        return toRawInt16(value);
    if (value < min)
        value = min;
    if (value > max)
        value = max;
    return roundHalfUp(value * scaleFactor(min, max));
}

inline float fromScaled(int raw, float min, float max)
{
    const qint16 r = static_cast<qint16>(raw);
    if (min == 0.0f && max == 0.0f)
        return float(r);
    return float(r) / scaleFactor(min, max);
}

} // namespace iec60870_5_10x
