#pragma once

// Texts of OPC qualities and VARIANT values for the server log, VARIANT comparison, and the
// conversions between Qt time and FILETIME values (100 ns units since 1601-01-01 UTC).

#include "platform/com.h"

#include <QDateTime>
#include <QString>

namespace opc {

// The quality's name, compared by its whole 16-bit value; "UNCKNOWN" for any other value.
QString qualityText(quint16 quality);

// Decimal text of an integer value, 'g' with 6 digits for floating point, "true"/"false" for a
// boolean, an empty text for any other type.
QString variantText(const VARIANT &value);

// Same type, and the payloads equal over the type's width.
bool variantEquals(const VARIANT &a, const VARIANT &b);

// Milliseconds since 1601-01-01 00:00:00 UTC times 10000. Saturates at the limits of qint64.
qint64 toFileTime(const QDateTime &time);

// 1601-01-01 00:00:00 UTC plus value / 10000 milliseconds (truncated).
QDateTime fromFileTime(qint64 value);

// A FILETIME value as one number and back. Negative numbers give the zero FILETIME.
qint64 fileTimeValue(const FILETIME &time);
FILETIME makeFileTime(qint64 value);

// The current time as a FILETIME.
FILETIME currentFileTime();

} // namespace opc
