#include "model/iecdevicesettings.h"

#include "model/device.h"
#include "model/devicefactory.h"
#include "model/jsonvalue.h"
#include "model/tag.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>

#include <initializer_list>
#include <limits>

namespace iec60870_5_10x {

namespace {

constexpr qint64 anyInt = std::numeric_limits<qint64>::max();

QString valueText(const QJsonValue &value)
{
    if (value.isString())
        return QLatin1Char('"') + value.toString() + QLatin1Char('"');
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 17);
    return QString();
}

// Reads one field with the given reader (which gives the JSON forms the field accepts). When a
// range is given, the whole value is checked before the reader narrows it, so that 260 is not
// taken for 4; a value outside the range is refused and the field keeps its value.
template <typename T, typename Reader>
void readField(const QJsonObject &object, const char *key, T &field, Reader reader, NotReadList *notRead,
               qint64 lowest = -anyInt, qint64 highest = anyInt)
{
    const auto it = object.constFind(QLatin1String(key));
    if (it == object.constEnd())
        return;
    T value = field;
    if (!reader(it.value(), value, field)) {
        if (notRead)
            notRead->append({QLatin1String(key), it.value(), false});
        return;
    }
    if (lowest != -anyInt || highest != anyInt) {
        int whole = 0;
        jsonvalue::readInt(it.value(), whole, 0);
        if (whole < lowest || whole > highest) {
            qDebug().noquote() << QStringLiteral("IEC setting '%1' refused: %2 is outside %3..%4; it stays %5")
                                      .arg(QLatin1String(key), valueText(it.value()), QString::number(lowest),
                                           QString::number(highest), QString::number(qint64(field)));
            return;
        }
    }
    field = value;
}

bool readByte(const QJsonValue &value, quint8 &out, quint8 defaultValue)
{
    return jsonvalue::readUInt8(value, out, defaultValue);
}

bool readWord(const QJsonValue &value, quint16 &out, quint16 defaultValue)
{
    return jsonvalue::readUInt16(value, out, defaultValue);
}

bool readInt(const QJsonValue &value, int &out, int defaultValue)
{
    return jsonvalue::readInt(value, out, defaultValue);
}

// A positive duration: 0 or below would leave a timer that fires at every step or never.
constexpr qint64 positive = 1;
constexpr qint64 intMax = std::numeric_limits<int>::max();

// Adds the keys of the object that are not among the known ones to notRead.
void noteUnknownKeys(const QJsonObject &object, std::initializer_list<const char *> known, NotReadList *notRead)
{
    if (!notRead)
        return;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!jsonvalue::isOneOf(it.key(), known))
            notRead->append({it.key(), it.value(), true});
    }
}

template <typename Block>
void readBlock(const QJsonObject &object, const char *key, Block &block, NotReadList *notRead)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isObject() && !value.toObject().isEmpty()) {
        NotReadList inBlock;
        block.read(value.toObject(), notRead ? &inBlock : nullptr);
        for (NotRead &entry : inBlock) {
            entry.key = QStringLiteral("%1/%2").arg(QLatin1String(key), entry.key);
            notRead->append(entry);
        }
    } else if (notRead && !value.isUndefined() && !value.isObject()) {
        notRead->append({QLatin1String(key), value, false});
    }
}

} // namespace

// ---- Application layer

void AppLayerSettings::read(const QJsonObject &object, NotReadList *notRead)
{
    readField(object, "address-size", addressSize, readByte, notRead, 0, maxFieldSize);
    readField(object, "cot-size", cotSize, readByte, notRead, 0, maxFieldSize);
    readField(object, "object-address-size", objectAddressSize, readByte, notRead, 0, maxFieldSize);
    readField(object, "synch", synchPeriod, readInt, notRead);
    readField(object, "bit-write-value", bitWriteType, readByte, notRead);
    readField(object, "value-write-value", valueWriteType, readByte, notRead);
    noteUnknownKeys(object, {"address-size", "cot-size", "object-address-size", "synch", "bit-write-value", "value-write-value"},
                    notRead);
}

QJsonObject AppLayerSettings::toJson() const
{
    return QJsonObject{
        {QStringLiteral("address-size"), int(addressSize)},
        {QStringLiteral("cot-size"), int(cotSize)},
        {QStringLiteral("object-address-size"), int(objectAddressSize)},
        {QStringLiteral("synch"), synchPeriod},
        {QStringLiteral("bit-write-value"), int(bitWriteType)},
        {QStringLiteral("value-write-value"), int(valueWriteType)},
    };
}

AppLayerSettings AppLayerSettings::defaults104()
{
    AppLayerSettings settings;
    settings.addressSize = 2;
    settings.cotSize = 2;
    settings.objectAddressSize = 3;
    return settings;
}

WriteCommand writeCommand(int tagType, const AppLayerSettings &settings)
{
    switch (tagType) {
    case Tag::UInt32:
        return WriteCommand::Counter;
    case Tag::Int16:
        // Only a normalized or scaled set point carries a raw 16-bit value.
        return settings.valueWriteType == 48 || settings.valueWriteType == 49 ? WriteCommand::RawSetpoint
                                                                              : WriteCommand::None;
    case Tag::Float32:
        return WriteCommand::Setpoint;
    case Tag::Bit:
        return WriteCommand::Bit;
    default:
        return WriteCommand::None;
    }
}

bool AppLayerSettings::operator==(const AppLayerSettings &other) const
{
    return addressSize == other.addressSize && cotSize == other.cotSize
        && objectAddressSize == other.objectAddressSize && bitWriteType == other.bitWriteType
        && valueWriteType == other.valueWriteType && synchPeriod == other.synchPeriod;
}

// ---- Link layer

void LinkLayerSettings::read(const QJsonObject &object, NotReadList *notRead)
{
    readField(object, "link-address-size", linkAddressSize, readByte, notRead, 0, AppLayerSettings::maxFieldSize);
    readField(object, "update-period", updatePeriod, readInt, notRead, positive, intMax);
    noteUnknownKeys(object, {"link-address-size", "update-period"}, notRead);
}

QJsonObject LinkLayerSettings::toJson() const
{
    return QJsonObject{
        {QStringLiteral("link-address-size"), int(linkAddressSize)},
        {QStringLiteral("update-period"), updatePeriod},
    };
}

bool LinkLayerSettings::operator==(const LinkLayerSettings &other) const
{
    return linkAddressSize == other.linkAddressSize && updatePeriod == other.updatePeriod;
}

// ---- Transport layer

void TransportLayerSettings::read(const QJsonObject &object, NotReadList *notRead)
{
    readField(object, "k", k, readWord, notRead, 1, maxK);
    readField(object, "w", w, readWord, notRead, 1, std::numeric_limits<quint16>::max());
    readField(object, "t0", t0, readInt, notRead);
    readField(object, "t1", t1, readInt, notRead, positive, intMax);
    readField(object, "t2", t2, readInt, notRead, positive, intMax);
    readField(object, "t3", t3, readInt, notRead, positive, intMax);
    noteUnknownKeys(object, {"k", "w", "t0", "t1", "t2", "t3"}, notRead);
}

QJsonObject TransportLayerSettings::toJson() const
{
    return QJsonObject{
        {QStringLiteral("k"), int(k)},   {QStringLiteral("w"), int(w)},   {QStringLiteral("t0"), t0},
        {QStringLiteral("t1"), t1},      {QStringLiteral("t2"), t2},      {QStringLiteral("t3"), t3},
    };
}

bool TransportLayerSettings::operator==(const TransportLayerSettings &other) const
{
    return k == other.k && w == other.w && t0 == other.t0 && t1 == other.t1 && t2 == other.t2 && t3 == other.t3;
}

// ---- Device record

void DeviceSettings::read(const QJsonObject &object, bool iec, NotReadList *notRead)
{
    readField(object, "group", group, readInt, notRead);
    readField(object, "write-address-offset", writeAddressOffset, readInt, notRead);
    noteUnknownKeys(object, {"group", "write-address-offset", "app-layer", "channel-layer", "transport-layer"}, notRead);
    if (!iec)
        return;
    readBlock(object, "app-layer", appSettings, notRead);
    readBlock(object, "channel-layer", linkSettings, notRead);
    readBlock(object, "transport-layer", transportSettings, notRead);
}

QJsonObject DeviceSettings::toJson(bool iec) const
{
    QJsonObject object{
        {QStringLiteral("group"), group},
        {QStringLiteral("write-address-offset"), writeAddressOffset},
    };
    if (iec) {
        object.insert(QStringLiteral("app-layer"), appSettings.toJson());
        object.insert(QStringLiteral("channel-layer"), linkSettings.toJson());
        object.insert(QStringLiteral("transport-layer"), transportSettings.toJson());
    }
    return object;
}

bool DeviceSettings::operator==(const DeviceSettings &other) const
{
    return group == other.group && writeAddressOffset == other.writeAddressOffset
        && appSettings == other.appSettings && linkSettings == other.linkSettings
        && transportSettings == other.transportSettings;
}

// ---- Description defaults

bool loadDescription(DeviceDescription &description, const QString &path)
{
    const QByteArray content = Device::readFile(path);
    if (content.isEmpty())
        return false;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    if (error.error != QJsonParseError::NoError) {
        int line = 0;
        int column = 0;
        Device::lineColumn(content, error.offset, &line, &column);
        Device::reportConfigError(path, error.errorString(), error.offset, line, column);
    }
    if (!document.isObject())
        return false;
    const QJsonObject root = document.object();
    QString name;
    // An empty name could never be referred to by a device ("device" must name a type), and a
    // device of it would be written back as a plain folder.
    if (!jsonvalue::readString(root.value(QLatin1String("name")), name) || name.isEmpty())
        return false;
    description.name = name;
    description.typeId = DeviceFactory::instance()->typeId(name);
    description.filePath = path;

    const QJsonValue iecValue = root.value(QLatin1String(keys::object));
    if (iecValue.isObject()) {
        const QJsonObject iec = iecValue.toObject();
        const QJsonObject common = iec.value(QLatin1String(keys::defaults)).toObject();
        if (!common.isEmpty()) {
            description.app101.read(common);
            description.app104.read(common);
        }
        const QJsonObject for101 = iec.value(QLatin1String(keys::defaults101)).toObject();
        if (!for101.isEmpty()) {
            description.app101.read(for101);
            description.linkSettings.read(for101);
        }
        const QJsonObject for104 = iec.value(QLatin1String(keys::defaults104)).toObject();
        if (!for104.isEmpty()) {
            description.app104.read(for104);
            description.transportSettings.read(for104);
        }
    }
    return true;
}

} // namespace iec60870_5_10x
