#pragma once

// Texts of bytes, bits and 16-bit words for the log messages, and hexadecimal number reading.
// Pure functions, safe on any thread. The counts never reach past the bytes given: callers holding
// a raw pointer wrap it with QByteArray::fromRawData and the length they really have.

#include <QByteArray>
#include <QString>

namespace TextHelpers {

// Two lower-case hex digits per byte, one blank between bytes: "0a 1b ff".
QString toHexText(const QByteArray &bytes);

// One "1" or "0" per bit, least significant bit of each byte first. At most 8 bits per byte given.
QString bitsToText(const QByteArray &bytes, int bitCount);

// "%1, " per 16-bit word (first byte low) in 4 lower-case hex digits. At most size/2 words.
QString wordsToHexText(const QByteArray &bytes, int wordCount);

// The same with the first byte of each word high.
QString wordsToHexTextSwapped(const QByteArray &bytes, int wordCount);

// An optional "0x" then at most 2, 4 or 8 hex digits. ok (when given) tells whether the text was
// such a number; the result is the number read cut to the width, 0 when it was not hexadecimal.
quint8 hexToUInt8(const QString &text, bool *ok = nullptr);
quint16 hexToUInt16(const QString &text, bool *ok = nullptr);
quint32 hexToUInt32(const QString &text, bool *ok = nullptr);

} // namespace TextHelpers
