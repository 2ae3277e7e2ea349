#pragma once

// Readers of the JSON values of device files and IEC settings. Each stores either the value read
// or the given default and tells whether the value was read. A number counts as read when it is a
// JSON number; its integral part is used only when it has no fraction. Numbers that do not fit
// the integer they are read into are unreadable, so no reader ever converts out of range.

#include <QJsonValue>
#include <QString>

#include <initializer_list>

namespace jsonvalue {

// A JSON string.
bool readString(const QJsonValue &value, QString &out, const QString &defaultValue = QString());

// JSON true or false; a number is true when its integral value is not 0 (a fraction gives the
// default but counts as read).
bool readBool(const QJsonValue &value, bool &out, bool defaultValue = false);

// A JSON number: its integral value (a fraction gives the default but counts as read).
bool readNumber(const QJsonValue &value, int &out, int defaultValue = 0);

// A JSON number (a fraction gives 0 but counts as read), or a text: first an unsigned decimal
// number 0..4294967295 kept as its bit pattern, then hexadecimal with an optional "0x" and at
// most 8 digits.
bool readInt(const QJsonValue &value, int &out, int defaultValue = 0);

// As readInt, with at most 4 hexadecimal digits; the low 16 bits are kept.
bool readUInt16(const QJsonValue &value, quint16 &out, quint16 defaultValue = 0);

// As readInt, with at most 2 hexadecimal digits; the low 8 bits are kept.
bool readUInt8(const QJsonValue &value, quint8 &out, quint8 defaultValue = 0);

// The plain conversions of the device keys: the value for the right JSON type, else the default;
// read, when given, tells which. toInt gives the default also for a number with a fraction or out
// of the int range.
int toInt(const QJsonValue &value, int defaultValue = 0, bool *read = nullptr);
// A number with its fraction cut off; the default for another type, and values outside the range
// of the result are unreadable and give the default as well.
int toTruncatedInt(const QJsonValue &value, int defaultValue = 0, bool *read = nullptr);
qint64 toTruncatedInt64(const QJsonValue &value, qint64 defaultValue = 0, bool *read = nullptr);
// JSON true or false only; a JSON number only; a JSON string only.
bool toBool(const QJsonValue &value, bool defaultValue, bool *read = nullptr);
double toDouble(const QJsonValue &value, double defaultValue = 0.0, bool *read = nullptr);
QString toText(const QJsonValue &value, bool *read = nullptr);

// Whether key is one of keys: the keys an element knows.
bool isOneOf(const QString &key, std::initializer_list<const char *> keys);

// The value as the file holds it, in compact JSON ("7", "\"text\"", "[1,2]"), cut to about
// maxLength characters with "..." so that a long array does not fill a notice.
QString sourceText(const QJsonValue &value, int maxLength = 60);

} // namespace jsonvalue
