#pragma once

// The category of the IEC 60870-5-101/104 protocol: application layer, and link or transport layer.

#include "log/logentity.h"

#include <QList>
#include <QStringList>
#include <QString>

struct InformationObject;

namespace iec60870_5_10x {
class AsduInfo;
struct DateTime;
} // namespace iec60870_5_10x

class Iec60870LogEntity : public LogEntity
{
public:
    enum Kind { Application = 1, Link = 2 };

    // Both layers; the settings applied at start-up turn the link layer off by default.
    static constexpr int initialMask = Application | Link;

    explicit Iec60870LogEntity(Log *owner);

    void applyMask(const sets::Log &settings) override;
    void saveMask(sets::Log &settings) const override;

    int kindCount() const override;
    QString kindIcon(int kindFlag) const override;
    QString kindText(int kindFlag) const override;

    // Name tables; any code outside a table, negative ones included, gives its unknown entry.
    static QString linkErrorText(int code);
    static QString ft12PrimaryFunctionName(int code);
    static QString ft12SecondaryFunctionName(int code);

    // Application layer. name is the device; "-->" marks what it sent, "<--" what was sent to it.
    void asduReceived(const QString &name, const iec60870_5_10x::AsduInfo &info, quint8 vsq, quint8 cause,
                      const QList<InformationObject> &objects) const;
    void commandSent(const QString &name, int type, int cause) const;
    void interrogationSent(const QString &name, int type, int cause, int qoi) const;
    void clockSyncSent(const QString &name, int type, int cause, const iec60870_5_10x::DateTime &time) const;
    void readSent(const QString &name, int type, int cause, quint32 ioa) const;
    void boolCommandSent(const QString &name, int type, int cause, quint32 ioa, bool value) const;
    void floatSetpointSent(const QString &name, int type, int cause, quint32 ioa, float value) const;
    void uint32CommandSent(const QString &name, int type, int cause, quint32 ioa, quint32 value) const;
    void int16SetpointSent(const QString &name, int type, int cause, quint32 ioa, qint16 value) const;
    void applicationMessage(const QString &name, const QString &text) const;
    // "%1: link closed: %2": the 104 link ended (the connection is closed), and why. Written with
    // the application layer's lines, which are on by default.
    void linkClosed(const QString &name, const QString &reason) const;

    // Link or transport layer. apdu points at a whole APDU of length bytes.
    void linkFrameSent(const QString &name, int functionCode) const;
    void linkFrameReceived(const QString &name, int functionCode) const;
    // "%1 --> FC(%2) %3 of link address %4 dropped as stale": a sound FT1.2 frame of another
    // station (a late answer) while this device waits for its own, or any frame that comes before
    // this device's request has left.
    void staleFrameDropped(const QString &name, int functionCode, quint32 address) const;
    // "%1 --> single character E5 dropped as stale": the short acknowledgement, which names no
    // station, came while no answer could be due (the request had not left).
    void staleSingleCharacterDropped(const QString &name) const;
    // How those two lines name a frame after the arrow: "FC(%1) %2 of link address %3", or
    // "single character E5" for the function code -1.
    static QString staleFrameName(int functionCode, quint32 address);
    // "%1 --> %2 dropped as stale [%3 bytes]": what came while this device's request was held for
    // the line's silence, in one line however long the hold: the frames named (the first ones,
    // then "and N more frames"), or "bytes of no frame" when none was sound.
    void staleBytesDropped(const QString &name, const QStringList &named, int frameCount, int bytes) const;
    // "%1 <-- FC(%2) %3 not sent: %4": a sending that the line held for its silence was withdrawn
    // before it left, and why.
    void linkFrameNotSent(const QString &name, int functionCode, const QString &reason) const;
    void iFrameSent(const QString &name, const uchar *apdu, int length) const;
    void iFrameReceived(const QString &name, const uchar *apdu, int length) const;
    void sFrameSent(const QString &name, const uchar *apdu, int length) const;
    void sFrameReceived(const QString &name, const uchar *apdu, int length) const;
    void uFrameSent(const QString &name, const uchar *apdu, int length) const;
    void uFrameReceived(const QString &name, const uchar *apdu, int length) const;
    void linkMessage(const QString &name, const QString &text) const;
    void linkError(const QString &name, int code) const;

private:
    // "%1 <-- asdu:%2 %3 [%4]" with the type's mnemonic, the cause name and the description.
    static QString commandHead(const QString &name, int type, int cause);
};
