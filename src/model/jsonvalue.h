#pragma once

// Readers of the JSON values of device files and IEC settings. Each stores either the value read
// or the given default and tells whether the value was read. A number counts as read when it is a
// JSON number; its integral part is used only when it has no fraction (a fraction gives the
// default, and counts as read but not as written). Numbers beyond what a reader takes at all are
// unreadable, so no reader ever converts out of range.
//
// Fields reads the members of one object with the same readers and records, in one place, what
// they do not take as the file holds it, for the device list's notice.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <functional>
#include <initializer_list>
#include <limits>

namespace jsonvalue {

// How a reader took a value.
enum class Taken {
    Absent,     // no value: the default
    AsWritten,  // as the file holds it
    Changed,    // read, but the field holds another value: the default for a fraction, the low bits
                // (or the bit pattern) of a number wider than the field, the nearest allowed value
    Unreadable, // a JSON type, or a text, the reader does not read: the default
};

// A JSON string.
bool readString(const QJsonValue &value, QString &out, const QString &defaultValue = QString());

// JSON true or false; a whole number is true when it is not 0.
bool readBool(const QJsonValue &value, bool &out, bool defaultValue = false, Taken *taken = nullptr);

// A whole JSON number within the int range.
bool readNumber(const QJsonValue &value, int &out, int defaultValue = 0, Taken *taken = nullptr);

// A JSON number from -2^31 to 2^32-1, or a text: first an unsigned decimal number 0..4294967295,
// then hexadecimal with an optional "0x" and at most 8 digits. Numbers above the int range are
// kept as their bit pattern.
bool readInt(const QJsonValue &value, int &out, int defaultValue = 0, Taken *taken = nullptr);

// As readInt, with at most 4 hexadecimal digits; the low 16 bits are kept.
bool readUInt16(const QJsonValue &value, quint16 &out, quint16 defaultValue = 0, Taken *taken = nullptr);

// As readInt, with at most 2 hexadecimal digits; the low 8 bits are kept.
bool readUInt8(const QJsonValue &value, quint8 &out, quint8 defaultValue = 0, Taken *taken = nullptr);

// Whether key is one of keys: the keys an element knows.
bool isOneOf(const QString &key, std::initializer_list<const char *> keys);

// What a read of the device list did not take as the file holds it.
struct NotTaken
{
    enum What {
        UnknownKey,      // a key the element does not know
        Unreadable,      // a JSON type, or a text, the reader does not read: `used` stands in
        Replaced,        // read, but not usable as written (a fraction where an integer is read, a
                         // value outside its range, a number wider than its field): `used` stands
                         // in; an entry of a list is left out when `used` is undefined
        KeptAsRead,      // not usable as written: the device runs on `used`, and the list keeps the
                         // value and writes it back as it was
        Duplicate,       // a key given again: this earlier value is lost
        OtherProtocol,   // a record that the device's protocol does not use
        UnknownProtocol, // a protocol text that names none (written back as it was)
    };
    What what = Unreadable;
    // The element's path as the reader knew it (a device's bare name, the root's empty one).
    QString path;
    // Inside an object of the element, with the object's key before it ("iec-60870-5-101_4/k").
    QString key;
    // As the file holds it.
    QJsonValue value;
    QJsonValue used;
};

// Takes what a read did not take; an empty sink records nothing.
using Sink = std::function<void(NotTaken &&)>;

// The sink with prefix and "/" put before every key it is handed.
Sink prefixed(const Sink &sink, const QString &prefix);

// What a value outside an integer's range gives: the default, or the nearest value in the range.
enum class Outside { Default, Nearest };
struct Range
{
    qint64 lowest = std::numeric_limits<qint64>::min();
    qint64 highest = std::numeric_limits<qint64>::max();
    Outside outside = Outside::Default;
};
// The bounds of an int field, for its range.
constexpr qint64 intLowest = std::numeric_limits<int>::min();
constexpr qint64 intHighest = std::numeric_limits<int>::max();

// How an integer reader takes a value (private to the readers).
struct IntegerForm;

// The members of one object, each read by its key with the readers above, which record in the
// sink what they do not take as the file holds it (the key, the value, and what stands in). The
// range checks of the integer readers run on the whole value, before the field narrows it.
class Fields
{
public:
    Fields(const QJsonObject &object, Sink sink)
        : m_object(object)
        , m_sink(std::move(sink))
    {
    }

    const QJsonObject &object() const { return m_object; }
    bool contains(const char *key) const { return m_object.contains(QLatin1String(key)); }
    QJsonValue value(const char *key) const { return m_object.value(QLatin1String(key)); }
    const Sink &sink() const { return m_sink; }

    // A JSON string; a JSON boolean; readBool; a JSON number.
    QString text(const char *key, const QString &defaultValue = QString());
    bool flag(const char *key, bool defaultValue);
    bool boolean(const char *key, bool defaultValue);
    double real(const char *key, double defaultValue);
    // readInt, readUInt16 and readUInt8, each within the range when one is given.
    int integer(const char *key, int defaultValue, const Range &range = Range());
    quint16 uint16(const char *key, quint16 defaultValue, const Range &range = Range());
    quint8 uint8(const char *key, quint8 defaultValue, const Range &range = Range());
    // readNumber: a whole JSON number within the int range, and within the given one.
    int wholeNumber(const char *key, int defaultValue, const Range &range = Range());
    // A JSON number with its fraction cut off (a fraction is recorded), within the range.
    qint64 truncated(const char *key, qint64 defaultValue, const Range &range = Range());
    // An array or an object; another value gives an empty one.
    QJsonArray array(const char *key);
    QJsonObject object(const char *key);
    // An array of readInt values; the entries that cannot be taken as written are left out.
    QList<int> integers(const char *key);

    // Records every key of the object that is not among the known ones.
    void noteUnknownKeys(std::initializer_list<const char *> known) const;
    void note(NotTaken::What what, const QString &key, const QJsonValue &value,
              const QJsonValue &used = QJsonValue(QJsonValue::Undefined)) const;

private:
    qint64 readWhole(const char *key, qint64 defaultValue, const Range &range, const IntegerForm &form);

    QJsonObject m_object;
    Sink m_sink;
};

} // namespace jsonvalue
