/*
 * Formats raw bytes as text for display and parses hexadecimal text back into unsigned integers.
 * Byte text is two lowercase digits per byte separated by spaces, bits come out lowest bit of each
 * byte first, and 16-bit words are four digits each followed by ", ". The parsers share one
 * routine that takes an optional "0x", checks the width by digit count, and masks the result.
 */
#include "core/texthelpers.h"

#include <QtGlobal>

namespace TextHelpers {

namespace {

const char kDigits[] = "0123456789abcdef";

QString wordsText(const QByteArray &bytes, int wordCount, bool firstHigh)
{
    // A count larger than the bytes at hand is cut to them, never read past the end.
    const int n = qBound(0, wordCount, bytes.size() / 2);
    QString text;
    text.reserve(n * 6);
    for (int w = 0; w < n; ++w) {
        const uint a = uchar(bytes.at(2 * w));
        const uint b = uchar(bytes.at(2 * w + 1));
        // With bytes 0x12 0x34, the default order gives "3412, " and the swapped order gives
        // "1234, ".
        const uint value = firstHigh ? (a << 8 | b) : (b << 8 | a);
        text += QLatin1Char(kDigits[(value >> 12) & 0xf]);
        text += QLatin1Char(kDigits[(value >> 8) & 0xf]);
        text += QLatin1Char(kDigits[(value >> 4) & 0xf]);
        text += QLatin1Char(kDigits[value & 0xf]);
        text += QLatin1String(", ");
    }
    return text;
}

quint32 hexToUInt(const QString &text, int maxDigits, quint32 mask, bool *ok)
{
    // Only a lowercase "0x" prefix is stripped; "0X12" fails at the 'X'.
    const QString rest = text.startsWith(QLatin1String("0x")) ? text.mid(2) : text;
    bool read = !rest.isEmpty();
    quint64 value = 0;
    for (const QChar c : rest) {
        const ushort u = c.unicode();
        int digit;
        if (u >= '0' && u <= '9')
            digit = u - '0';
        else if (u >= 'a' && u <= 'f')
            digit = u - 'a' + 10;
        else if (u >= 'A' && u <= 'F')
            digit = u - 'A' + 10;
        else {
            read = false;
            break;
        }
        // Past 16 digits the value no longer fits; such a text is no number of any width here.
        if (value >> 60) {
            read = false;
            break;
        }
        value = value << 4 | quint64(digit);
    }
    if (ok)
        *ok = read && rest.size() <= maxDigits;
    // A text that is too wide still returns its masked value; "1ff" for 8 bits gives 0xff with ok
    // false.
    return read ? quint32(value) & mask : 0;
}

} // namespace

QString toHexText(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size() * 3);
    for (int i = 0; i < bytes.size(); ++i) {
        if (i)
            text += QLatin1Char(' ');
        const uchar b = uchar(bytes.at(i));
        // b >> 4 is at most 15, so the table index is always in range.
        text += QLatin1Char(kDigits[b >> 4]);
        text += QLatin1Char(kDigits[b & 0xf]);
    }
    return text;
}

QString bitsToText(const QByteArray &bytes, int bitCount)
{
    const int n = int(qBound(qint64(0), qint64(bitCount), qint64(bytes.size()) * 8));
    QString text;
    text.reserve(n);
    for (int k = 0; k < n; ++k)
        text += (uchar(bytes.at(k / 8)) >> (k % 8)) & 1 ? QLatin1Char('1') : QLatin1Char('0');
    return text;
}

QString wordsToHexText(const QByteArray &bytes, int wordCount)
{
    // The second byte of each pair is the high one.
    return wordsText(bytes, wordCount, false);
}

QString wordsToHexTextSwapped(const QByteArray &bytes, int wordCount)
{
    return wordsText(bytes, wordCount, true);
}

quint8 hexToUInt8(const QString &text, bool *ok)
{
    return quint8(hexToUInt(text, 2, 0xffu, ok));
}

quint16 hexToUInt16(const QString &text, bool *ok)
{
    return quint16(hexToUInt(text, 4, 0xffffu, ok));
}

quint32 hexToUInt32(const QString &text, bool *ok)
{
    return hexToUInt(text, 8, 0xffffffffu, ok);
}

} // namespace TextHelpers
