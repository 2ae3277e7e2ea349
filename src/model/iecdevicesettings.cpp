/*
 * Reads and writes the IEC parameter records as JSON and loads the per-type defaults from
 * description files. Each read goes through jsonvalue::Fields with a Range per key, so an unusable
 * value leaves its field as it was and is reported to a sink. Without a caller's sink, the report
 * goes to the debug output. DeviceSettings::read puts its own sink in front of the caller's and
 * stores each refused value in asRead. toJson then writes those values back over the fields, so a
 * load followed by a save keeps what the file held.
 */
#include "model/iecdevicesettings.h"

#include "core/jsonhelpers.h"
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

using Range = jsonvalue::Range;
using Outside = jsonvalue::Outside;
using jsonvalue::intHighest;

// The sizes of an ASDU's fields and of a link address: 1 to 4 bytes, 0 meaning 4.
constexpr Range fieldSize{0, AppLayerSettings::maxFieldSize, Outside::Default};
// Write type codes must fit one byte; an entry outside 0..255 leaves the field at its current
// value.
constexpr Range byte{0, 255, Outside::Default};
// A positive duration: 0 or below would leave a timer that fires at every step or never.
constexpr Range positive{1, intHighest, Outside::Default};

// Where a description's values that are not used are told: the diagnostic output.
const jsonvalue::Sink &diagnostic()
{
    // Built once and shared by every read that has no sink of its own; only Replaced entries are
    // printed, so unknown keys and unreadable values stay silent here.
    static const jsonvalue::Sink sink = [](jsonvalue::NotTaken &&entry) {
        if (entry.what != jsonvalue::NotTaken::Replaced)
            return;
        qDebug().noquote() << QStringLiteral("IEC setting '%1' refused: %2 cannot be used; %3 is used")
                                  .arg(entry.key, JsonHelpers::compactText(entry.value),
                                       JsonHelpers::compactText(entry.used));
    };
    return sink;
}

const jsonvalue::Sink &orDiagnostic(const jsonvalue::Sink &sink)
{
    // An empty sink falls back to the diagnostic one, so a refused value is never dropped
    // unreported.
    return sink ? sink : diagnostic();
}

// Used by DeviceSettings::read to report layer objects of a non-IEC device, and by toJson to drop
// their kept entries.
const std::initializer_list<const char *> layerKeys = {"app-layer", "channel-layer", "transport-layer"};

// A layer object of a device's record: read when it is a non-empty object.
template <typename Block>
void readBlock(jsonvalue::Fields &fields, const char *key, Block &block)
{
    const QJsonValue value = fields.value(key);
    // An absent key leaves the block untouched.
    if (value.isUndefined())
        return;
    // A non-object is noted as Unreadable with the block's current JSON as the value used; an
    // empty object is skipped without a note. The prefixed sink gives nested keys such as
    // "transport-layer/k", which toJson later splits at the slash.
    if (!value.isObject())
        fields.note(jsonvalue::NotTaken::Unreadable, QLatin1String(key), value, block.toJson());
    else if (!value.toObject().isEmpty())
        block.read(value.toObject(), jsonvalue::prefixed(fields.sink(), QLatin1String(key)));
}

} // namespace

// ---- Application layer

void AppLayerSettings::read(const QJsonObject &object, const jsonvalue::Sink &notTaken)
{
    jsonvalue::Fields fields(object, orDiagnostic(notTaken));
    addressSize = fields.uint8("address-size", addressSize, fieldSize);
    cotSize = fields.uint8("cot-size", cotSize, fieldSize);
    objectAddressSize = fields.uint8("object-address-size", objectAddressSize, fieldSize);
    // A negative period would make the clock due at every step: it is off.
    synchPeriod = fields.integer("synch", synchPeriod, Range{0, intHighest, Outside::Nearest});
    bitWriteType = fields.uint8("bit-write-value", bitWriteType, byte);
    valueWriteType = fields.uint8("value-write-value", valueWriteType, byte);
    // Runs after the known keys are read, so every other key of the object is reported as not
    // taken.
    fields.noteUnknownKeys({"address-size", "cot-size", "object-address-size", "synch", "bit-write-value", "value-write-value"});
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

// Only the three sizes differ from the struct defaults; the write types and the synch period stay
// as they are.
AppLayerSettings AppLayerSettings::defaults104()
{
    AppLayerSettings settings;
    settings.addressSize = 2;
    settings.cotSize = 2;
    settings.objectAddressSize = 3;
    return settings;
}

// Example: an Int16 tag with valueWriteType 50 gives None, so that write is refused; with 48 or 49
// it becomes RawSetpoint.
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

void LinkLayerSettings::read(const QJsonObject &object, const jsonvalue::Sink &notTaken)
{
    jsonvalue::Fields fields(object, orDiagnostic(notTaken));
    linkAddressSize = fields.uint8("link-address-size", linkAddressSize, fieldSize);
    // Rejects 0 and negatives; the field keeps its previous period.
    updatePeriod = fields.integer("update-period", updatePeriod, positive);
    fields.noteUnknownKeys({"link-address-size", "update-period"});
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

void TransportLayerSettings::read(const QJsonObject &object, const jsonvalue::Sink &notTaken)
{
    jsonvalue::Fields fields(object, orDiagnostic(notTaken));
    // k is bounded by maxK; w may use the full unsigned 16-bit range except 0.
    k = fields.uint16("k", k, Range{1, maxK, Outside::Default});
    w = fields.uint16("w", w, Range{1, 65535, Outside::Default});
    // No range: any readable integer is taken, since t0 is only stored and written back.
    t0 = fields.integer("t0", t0);
    t1 = fields.integer("t1", t1, positive);
    t2 = fields.integer("t2", t2, positive);
    t3 = fields.integer("t3", t3, positive);
    fields.noteUnknownKeys({"k", "w", "t0", "t1", "t2", "t3"});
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

void DeviceSettings::read(const QJsonObject &object, bool iec, const jsonvalue::Sink &notTaken)
{
    // Cleared first so that re-reading a record does not keep values refused by an earlier read.
    asRead = QJsonObject();
    // A value the device cannot run on as written leaves its field at the value the device runs on
    // safely; the record keeps the value, and the save writes it back.
    const jsonvalue::Sink keep = [this, &notTaken](jsonvalue::NotTaken &&entry) {
        // Unreadable and Replaced entries are stored under their key (prefixed for layer fields)
        // and relabelled KeptAsRead before the caller's sink sees them. Other kinds only pass
        // through.
        if (entry.what == jsonvalue::NotTaken::Unreadable || entry.what == jsonvalue::NotTaken::Replaced) {
            asRead.insert(entry.key, entry.value);
            entry.what = jsonvalue::NotTaken::KeptAsRead;
        }
        if (notTaken)
            notTaken(std::move(entry));
    };
    jsonvalue::Fields fields(object, keep);
    group = fields.integer("group", group);
    writeAddressOffset = fields.integer("write-address-offset", writeAddressOffset);
    // The layer keys are listed as known so they are not reported as unknown. For a non-IEC device
    // they are reported below as OtherProtocol, which keep does not store.
    fields.noteUnknownKeys({"group", "write-address-offset", "app-layer", "channel-layer", "transport-layer"});
    if (!iec) {
        for (const char *key : layerKeys) {
            if (fields.contains(key))
                fields.note(jsonvalue::NotTaken::OtherProtocol, QLatin1String(key), fields.value(key));
        }
        return;
    }
    // Each layer is read into the record's current values, so keys a block omits keep their
    // defaults.
    readBlock(fields, "app-layer", appSettings);
    readBlock(fields, "channel-layer", linkSettings);
    readBlock(fields, "transport-layer", transportSettings);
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
    // Kept values override the written fields. Example: asRead "transport-layer/k" = 40000 gives
    // slash 15, so the "transport-layer" object's "k" becomes 40000. For "group" the slash is -1,
    // left(-1) returns the whole key, and it is inserted at top level.
    for (auto it = asRead.constBegin(); it != asRead.constEnd(); ++it) {
        const int slash = it.key().indexOf(QLatin1Char('/'));
        const QString key = it.key().left(slash);
        // For a non-IEC record the layer objects were not written, so their kept entries are
        // dropped too.
        if (!iec && jsonvalue::isOneOf(key, layerKeys))
            continue;
        if (slash < 0) {
            object.insert(key, it.value());
            continue;
        }
        QJsonObject block = object.value(key).toObject();
        block.insert(it.key().mid(slash + 1), it.value());
        object.insert(key, block);
    }
    return object;
}

bool DeviceSettings::operator==(const DeviceSettings &other) const
{
    // asRead takes part, so two records that run on the same values but keep different file values
    // compare unequal.
    return group == other.group && writeAddressOffset == other.writeAddressOffset
        && appSettings == other.appSettings && linkSettings == other.linkSettings
        && transportSettings == other.transportSettings && asRead == other.asRead;
}

// ---- Description defaults

bool loadDescription(DeviceDescription &description, const QString &path)
{
    const QByteArray content = Device::readFile(path);
    // A missing or empty file yields no description.
    if (content.isEmpty())
        return false;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    // A parse error is reported with its line and column. The document is then not an object, so
    // the next test returns false.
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

    // Common "defaults" feed both app101 and app104 first; then "defaults-101" and "defaults-104"
    // override their own protocol and alone fill the link and transport settings. These reads pass
    // no sink, so refusals go to the diagnostic output.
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
    // True even without an IEC object; the record then keeps the values the caller gave it.
    return true;
}

} // namespace iec60870_5_10x
