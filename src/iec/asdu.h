#pragma once

// The fixed knowledge about IEC 60870-5-101/104 ASDUs: which monitor-direction types are decoded
// and how, their mnemonics and descriptions, the names of the causes of transmission, the
// CP56Time2a time, the quality mapping to OPC, and the decoder of one received ASDU into
// information objects.

#include "model/iecdevicesettings.h"
#include "model/informationobject.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <array>

class QDebug;

namespace iec60870_5_10x {

// Bits of an asduTypeFlags entry.
enum AsduTypeFlag : quint16 {
    TypeDecoded = 0x8000,
    TypeHasQuality = 0x4000,
    TypeSq1 = 0x2000,
    TypeSq0 = 0x1000,
    TypeElementMask = 0x00F0,
    TypeTimeMask = 0x000F,
};

enum ElementKind {
    ElementFloat = 0x00,
    ElementScaled = 0x10,
    ElementNormalized = 0x20,
    ElementCounter = 0x30,
    ElementSingle = 0x40,
    ElementDouble = 0x50,
};

extern const std::array<quint16, 256> asduTypeFlags;

// The type information of one type identification; the texts are built when first asked for.
class AsduInfo
{
public:
    explicit AsduInfo(int type);

    int type() const { return m_type; }
    quint16 flags() const { return m_flags; }
    QString name() const;
    QString description() const;

private:
    void build() const;

    int m_type;
    quint16 m_flags;
    mutable QString m_name;
    mutable QString m_description;
    mutable bool m_built = false;
};

// The name of a cause of transmission byte; "UNCKNOWN" for anything outside 0 to 48.
QString causeName(int cause);

// CP56Time2a.
struct DateTime
{
    enum { Size = 7 };
    quint8 bytes[Size] = {};

    static DateTime currentDateTime();
    static DateTime fromDateTime(const QDateTime &local);
    // A 7-byte CP56Time2a, or a 3-byte CP24Time2a completed from the clock.
    void assign(const uchar *tag, int length);
    // As assign, with the clock of the completion given.
    void assign(const uchar *tag, int length, const QDateTime &now);
    QDateTime toDateTime() const;
};

QDebug operator<<(QDebug debug, const DateTime &time);

// Local date and time as Qt::LocalTime gives them (the same wall clock and the same instant),
// carried with the zone's offset fixed so that later conversions to UTC are arithmetic. Qt looks
// the zone up afresh for every local time it converts; this looks it up once per hour of wall
// time, and leaves the hours near a change of the offset to Qt.
QDateTime localDateTime(const QDate &date, const QTime &time);
// The clock as local time, in the same form.
QDateTime currentLocalDateTime();

// The field sizes of an ASDU as they are on the wire: a setting of 0 is 4 bytes for the common
// address and the object address and 2 for the cause, when building and when decoding alike.
struct AsduSizes
{
    int cot = 1;
    int common = 1;
    int ioa = 2;

    static AsduSizes of(const AppLayerSettings &settings);
    int header() const { return 2 + cot + common; }
    // The largest value a field of that many bytes holds.
    static quint32 maxValue(int size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }
};

// OPC qualities of the element qualifiers.
quint8 qualityOfSiq(quint8 siq);
quint8 qualityOfDiq(quint8 diq);
quint8 qualityOfQds(quint8 qds);
quint8 qualityOfCounter(quint8 sequence);

// One received ASDU taken apart.
struct DecodedAsdu
{
    int type = 0;
    quint8 vsq = 0;
    quint8 cause = 0;
    quint32 commonAddress = 0;
    // Offset of the first information object, and its address when one fits.
    int objectsOffset = 0;
    bool hasFirstIoa = false;
    quint32 firstIoa = 0;
    QList<InformationObject> objects;
};

// Reads the header; false when the ASDU is shorter than its header and one object address.
bool decodeAsduHeader(const uchar *data, int length, const AsduSizes &sizes, DecodedAsdu &out);
// Decodes the information objects of a decoded header. Objects of types without a time tag get
// now. Decoding stops at the first object whose address, element, quality or time tag is cut off.
void decodeAsduObjects(const uchar *data, int length, const AsduSizes &sizes, const QDateTime &now,
                       DecodedAsdu &out);

// Little-endian field of size bytes.
quint32 readField(const uchar *data, int size);
void writeField(uchar *data, int size, quint32 value);

} // namespace iec60870_5_10x
