#pragma once

// The IEC 60870-5-101/104 parameter records: the settings of the three protocol layers, the
// per-device record a HardDevice holds, and the per-type defaults of a device description, with
// their JSON object "iec-60870-5-101_4".
//
// The layer records are plain value types here so that the device model can hold them before the
// layers exist; each layer class names its record `Settings` (`using Settings = AppLayerSettings;`
// in AppLayer, likewise LinkLayer and TransportLayer).
//
// Every value is checked when it is read: a value that would let a frame overrun its buffer or its
// 8-bit length, or stall a link, is not used and the field keeps its value. A device's record keeps
// such a value as its file holds it and writes it back (DeviceSettings::asRead).

#include "model/jsonvalue.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

namespace iec60870_5_10x {

// ASDU sizes and the types of the write commands.
struct AppLayerSettings
{
    static constexpr int maxFieldSize = 4;

    quint8 addressSize = 1;       // "address-size"; 0 means 4
    quint8 cotSize = 1;           // "cot-size"; 0 means 4 when built, 2 when decoded
    quint8 objectAddressSize = 2; // "object-address-size"; 0 means 4
    quint8 bitWriteType = 45;     // "bit-write-value": 45 single, 46 double command
    quint8 valueWriteType = 50;   // "value-write-value": 48 normalized, 49 scaled, else float
    int synchPeriod = 168;        // "synch", hours; 0 switches the clock synchronisation off

    // Each key present with a readable, acceptable value replaces its field. What is not taken as
    // written goes to notTaken; without one, what is refused goes to the diagnostic output.
    void read(const QJsonObject &object, const jsonvalue::Sink &notTaken = jsonvalue::Sink());
    QJsonObject toJson() const;

    // The defaults of an IEC 60870-5-104 device description.
    static AppLayerSettings defaults104();

    bool operator==(const AppLayerSettings &other) const;
    bool operator!=(const AppLayerSettings &other) const { return !(*this == other); }
};

// The command that carries a client's write to a tag of an IEC device.
enum class WriteCommand {
    None,        // none: the write is refused
    Counter,     // "uint32": the private 32-bit write (type 52)
    RawSetpoint, // "int16": its raw value as a normalized (48) or scaled (49) set point
    Setpoint,    // "float32": a set point of the value-write type
    Bit,         // "bit": a command of the bit-write type
};

// The one rule of what an IEC device writes, by the tag's type (a Tag::Type) and the device's
// application settings: the client's call is answered by it, and the command is built by it.
WriteCommand writeCommand(int tagType, const AppLayerSettings &settings);

// The FT1.2 link of IEC 60870-5-101.
struct LinkLayerSettings
{
    quint8 linkAddressSize = 1; // "link-address-size"; 0 means 4
    int updatePeriod = 1000;    // "update-period", ms; at least 1

    void read(const QJsonObject &object, const jsonvalue::Sink &notTaken = jsonvalue::Sink());
    QJsonObject toJson() const;

    bool operator==(const LinkLayerSettings &other) const;
    bool operator!=(const LinkLayerSettings &other) const { return !(*this == other); }
};

// The APCI of IEC 60870-5-104.
struct TransportLayerSettings
{
    // Sequence numbers count modulo 32768, so more outstanding frames could not be told apart.
    static constexpr int maxK = 32767;

    quint16 k = 12; // "k": I-frames sent and not yet acknowledged, 1..32767
    quint16 w = 8;  // "w": I-frames received before an S-frame, at least 1
    int t0 = 30;    // "t0", s; stored and written back only
    int t1 = 15;    // "t1", s; at least 1
    int t2 = 10;    // "t2", s; at least 1
    int t3 = 18;    // "t3", s; at least 1

    void read(const QJsonObject &object, const jsonvalue::Sink &notTaken = jsonvalue::Sink());
    QJsonObject toJson() const;

    bool operator==(const TransportLayerSettings &other) const;
    bool operator!=(const TransportLayerSettings &other) const { return !(*this == other); }
};

// The parameter record of one IEC-capable device.
struct DeviceSettings
{
    int group = 8;                     // interrogation groups offered (command tags up to 16)
    int writeAddressOffset = 0x8000;   // added to a tag's first IEC address for its commands
    AppLayerSettings appSettings;      // "app-layer"
    LinkLayerSettings linkSettings;    // "channel-layer"
    TransportLayerSettings transportSettings; // "transport-layer"

    // The values of the device's object that the device does not run on as written (out of their
    // range, a fraction, unreadable), as the object holds them, by key ("transport-layer/k"). The
    // fields hold the values the device runs on instead; toJson writes these back in their place,
    // so that a save keeps the operator's setting.
    QJsonObject asRead;

    // The device's object "iec-60870-5-101_4": "group" and "write-address-offset" always; the
    // three layer objects only for an IEC device (iec true) and only when present and not empty;
    // another device does not use them (they are told, and not kept). What is not taken as written
    // goes to notTaken.
    void read(const QJsonObject &object, bool iec, const jsonvalue::Sink &notTaken = jsonvalue::Sink());
    // "group" and "write-address-offset", and for an IEC device the three layer objects, with the
    // values kept as read in place of those the device runs on.
    QJsonObject toJson(bool iec) const;

    bool operator==(const DeviceSettings &other) const;
    bool operator!=(const DeviceSettings &other) const { return !(*this == other); }
};

// The IEC defaults of one device type, taken from its description file.
struct DeviceDescription
{
    QString name;
    QString filePath;
    int typeId = -1;
    AppLayerSettings app101;              // for IEC 60870-5-101 devices
    LinkLayerSettings linkSettings;
    AppLayerSettings app104 = AppLayerSettings::defaults104(); // for every other protocol
    TransportLayerSettings transportSettings;
};

// The JSON keys of the records.
namespace keys {
constexpr const char *object = "iec-60870-5-101_4";
constexpr const char *defaults = "defaults";
constexpr const char *defaults101 = "defaults-101";
constexpr const char *defaults104 = "defaults-104";
} // namespace keys

// Reads the name and the IEC defaults of a description file into the record (which the caller
// has set to its initial values) and registers the name with the device factory. True when the
// file gave a type name. A file that does not parse is reported as a configuration error.
bool loadDescription(DeviceDescription &description, const QString &path);

} // namespace iec60870_5_10x
