/*
 * Implements the IEC 60870-5-10x log category with two bits, Application and Link, which are
 * loaded from and saved to the log settings. Each message method first checks its bit, then builds
 * one line from a fixed template, AsduInfo texts, cause names or the ft12 function name tables,
 * and passes it to the LogEntity output. asduReceived is the one multi-line message: it writes a
 * header line and one detail line per object between lock() and unlock().
 */
#include "iec/iec60870logentity.h"

#include "core/settings.h"
#include "iec/apdu.h"
#include "iec/asdu.h"
#include "log/applog.h"
#include "model/informationobject.h"

#include <QCoreApplication>

namespace {

// Indexed by kind in the same order as kindIcons; both have the two entries that kindCount
// reports.
const char *const kindTexts[] = {
    QT_TRANSLATE_NOOP("Iec60870LogEntity", "IEC 60870-5-10x: application layer"),
    QT_TRANSLATE_NOOP("Iec60870LogEntity", "IEC 60870-5-10x: link or transport layer"),
};

const char *const kindIcons[] = {
    ":/png/protocol-h-16.png",
    ":/png/protocol-l-16.png",
};

} // namespace

// The category of the process's log, reached by the log settings.
Iec60870LogEntity AppLog::iec60870(&appLog);

Iec60870LogEntity::Iec60870LogEntity(Log *owner)
    : LogEntity(owner, initialMask)
{
}

void Iec60870LogEntity::applyMask(const sets::Log &s)
{
    // appEnable controls the Application bit and lowEnable the Link bit; saveMask below writes
    // them back the same way.
    setBits({{Application, s.iec60870.appEnable}, {Link, s.iec60870.lowEnable}});
}

void Iec60870LogEntity::saveMask(sets::Log &s) const
{
    s.iec60870.setAppEnable(hasBit(Application));
    s.iec60870.setLowEnable(hasBit(Link));
}

int Iec60870LogEntity::kindCount() const
{
    return 2;
}

QString Iec60870LogEntity::kindIcon(int kindFlag) const
{
    return tableText("Iec60870LogEntity", kindIcons, 2, kindFlag, false);
}

QString Iec60870LogEntity::kindText(int kindFlag) const
{
    return tableText("Iec60870LogEntity", kindTexts, 2, kindFlag, true);
}

// ---------------------------------------------------------------------------------------------
// Messages

namespace {

// Entry 0 is the fallback that linkErrorText uses for every code other than 1.
const char *const iecLinkErrorTexts[] = {"uncknown", "NACK"};

// Indexed directly by function code 0 to 11; codes without a name hold empty strings.
const char *const ft12PrimaryFunctionNames[] = {
    "reset channel", "reset process", "test", "send data (request/response)",
    "send data (request/no response)", "", "", "",
    "data class 1 availability request", "channel status request", "data class 1 request",
    "data class 2 request",
};

const char *const ft12SecondaryFunctionNames[] = {
    "ACK", "NACK", "", "", "", "", "", "", "data", "no data", "", "channel status",
};

// Shared by received objects and clock sync lines: day first, two-digit year, then milliseconds
// after a space.
const QString timeFormat = QStringLiteral("dd/MM/yy hh:mm:ss zzz");

} // namespace

QString Iec60870LogEntity::linkErrorText(int code)
{
    // Code 1 gives "NACK"; any other code, negative ones included, gives "uncknown".
    return QString::fromLatin1(iecLinkErrorTexts[code == 1 ? 1 : 0]);
}

QString Iec60870LogEntity::ft12PrimaryFunctionName(int code)
{
    // Codes outside 0 to 11 give an empty QString, just as unnamed codes inside that range give an
    // empty text.
    return code >= 0 && code < 12 ? QString::fromLatin1(ft12PrimaryFunctionNames[code]) : QString();
}

QString Iec60870LogEntity::ft12SecondaryFunctionName(int code)
{
    return code >= 0 && code < 12 ? QString::fromLatin1(ft12SecondaryFunctionNames[code]) : QString();
}

// Every text goes in through one arg() call: a chained call would also replace a "%1" that a
// device name (or any text put in before) happens to hold.

QString Iec60870LogEntity::commandHead(const QString &name, int type, int cause)
{
    // Gives the shared head of every sent command; the "<--" marks output and "-->" marks input
    // throughout this file. Example: "dev <-- asdu:C_IC_NA(100) ACTIVATION [interrogation]".
    const iec60870_5_10x::AsduInfo info(type);
    return QStringLiteral("%1 <-- asdu:%2 %3 [%4]")
        .arg(name, info.name(), iec60870_5_10x::causeName(cause), info.description());
}

namespace {

// The cause name stands for the whole byte, so a negative or test confirmation reads "UNCKNOWN";
// such a byte gets its cause and flags in words after the description.
QString causeFlagsText(quint8 cause)
{
    // Plain causes below 0x40 add nothing. Example: 0x47 adds " (ACTIVATION_CONFIRM negative)",
    // while causeName(0x47) alone reads "UNCKNOWN".
    if (cause < 0x40)
        return QString();
    QString text = QStringLiteral(" (") + iec60870_5_10x::causeName(cause & 0x3F);
    if (cause & 0x40)
        text += QLatin1String(" negative");
    if (cause & 0x80)
        text += QLatin1String(" test");
    return text + QLatin1Char(')');
}

} // namespace

void Iec60870LogEntity::asduReceived(const QString &name, const iec60870_5_10x::AsduInfo &info, quint8 vsq,
                                     quint8 cause, const QList<InformationObject> &objects) const
{
    if (!isEnabled(Application))
        return;
    const QString head = QStringLiteral("%1 --> asdu:%2 %3%4 %5 [%6]%7")
                             .arg(name, info.name(), (vsq & 0x80) ? QStringLiteral("J") : QStringLiteral("I"),
                                  QString::number(vsq & 0x7F), iec60870_5_10x::causeName(cause), info.description(),
                                  causeFlagsText(cause));
    // With no decoded objects the head is a single line with no trailing colon, so no locking is
    // needed.
    if (objects.isEmpty()) {
        addLine(head);
        return;
    }
    // Holds the log so that the head and its detail lines are added together.
    lock();
    addLine(head + QLatin1Char(':'));
    // The address is printed as unsigned, so an IOA stored in the int shows its wire value.
    for (const InformationObject &o : objects)
        addDetailLine(QStringLiteral("$%1=%2 %3 %4")
                          .arg(QString::number(quint32(o.ioa)), o.valueText(), o.qualifierText(),
                               o.time.toString(timeFormat)));
    unlock();
}

void Iec60870LogEntity::commandSent(const QString &name, int type, int cause) const
{
    if (isEnabled(Application))
        addLine(commandHead(name, type, cause));
}

void Iec60870LogEntity::interrogationSent(const QString &name, int type, int cause, int qoi) const
{
    // qoi 20 reads "all groups" and any other value reads as group qoi - 20; for example, 25 gives
    // "group5".
    if (isEnabled(Application))
        addLine(QStringLiteral("%1 %2").arg(commandHead(name, type, cause),
                                            qoi == 20 ? QStringLiteral("all groups")
                                                      : QStringLiteral("group%1").arg(qoi - 20)));
}

void Iec60870LogEntity::clockSyncSent(const QString &name, int type, int cause,
                                      const iec60870_5_10x::DateTime &time) const
{
    // The time tag is printed as the local time it decodes to, in timeFormat.
    if (isEnabled(Application))
        addLine(QStringLiteral("%1 %2").arg(commandHead(name, type, cause), time.toDateTime().toString(timeFormat)));
}

void Iec60870LogEntity::readSent(const QString &name, int type, int cause, quint32 ioa) const
{
    if (isEnabled(Application))
        addLine(QStringLiteral("%1 $%2").arg(commandHead(name, type, cause), QString::number(ioa)));
}

void Iec60870LogEntity::boolCommandSent(const QString &name, int type, int cause, quint32 ioa, bool value) const
{
    if (isEnabled(Application))
        addLine(QStringLiteral("%1 $%2=%3")
                    .arg(commandHead(name, type, cause), QString::number(ioa),
                         value ? QStringLiteral("true") : QStringLiteral("false")));
}

void Iec60870LogEntity::floatSetpointSent(const QString &name, int type, int cause, quint32 ioa, float value) const
{
    if (isEnabled(Application))
        addLine(QStringLiteral("%1 $%2=%3")
                    .arg(commandHead(name, type, cause), QString::number(ioa), QString::number(double(value), 'g', 6)));
}

void Iec60870LogEntity::uint32CommandSent(const QString &name, int type, int cause, quint32 ioa,
                                          quint32 value) const
{
    if (isEnabled(Application))
        addLine(QStringLiteral("%1 $%2=%3")
                    .arg(commandHead(name, type, cause), QString::number(ioa), QString::number(value)));
}

void Iec60870LogEntity::int16SetpointSent(const QString &name, int type, int cause, quint32 ioa, qint16 value) const
{
    if (isEnabled(Application))
        addLine(QStringLiteral("%1 $%2=%3")
                    .arg(commandHead(name, type, cause), QString::number(ioa), QString::number(value)));
}

void Iec60870LogEntity::applicationMessage(const QString &name, const QString &text) const
{
    if (isEnabled(Application))
        addColon(name, text);
}

void Iec60870LogEntity::linkFrameSent(const QString &name, int functionCode) const
{
    if (isEnabled(Link))
        addLine(QStringLiteral("%1 <-- FC(%2) %3")
                    .arg(name, QString::number(functionCode), ft12PrimaryFunctionName(functionCode)));
}

void Iec60870LogEntity::linkFrameReceived(const QString &name, int functionCode) const
{
    if (isEnabled(Link))
        addLine(QStringLiteral("%1 --> FC(%2) %3")
                    .arg(name, QString::number(functionCode), ft12SecondaryFunctionName(functionCode)));
}

void Iec60870LogEntity::staleFrameDropped(const QString &name, int functionCode, quint32 address) const
{
    if (isEnabled(Link))
        addLine(QStringLiteral("%1 --> FC(%2) %3 of link address %4 dropped as stale")
                    .arg(name, QString::number(functionCode), ft12SecondaryFunctionName(functionCode),
                         QString::number(address)));
}

void Iec60870LogEntity::staleSingleCharacterDropped(const QString &name) const
{
    if (isEnabled(Link))
        addLine(QStringLiteral("%1 --> single character E5 dropped as stale").arg(name));
}

QString Iec60870LogEntity::staleFrameName(int functionCode, quint32 address)
{
    // A negative function code stands for the single character E5, which has no function code or
    // address.
    if (functionCode < 0)
        return QStringLiteral("single character E5");
    return QStringLiteral("FC(%1) %2 of link address %3")
        .arg(QString::number(functionCode), ft12SecondaryFunctionName(functionCode), QString::number(address));
}

void Iec60870LogEntity::staleBytesDropped(const QString &name, const QStringList &named, int frameCount, int bytes) const
{
    if (!isEnabled(Link))
        return;
    // Example: two named frames with frameCount 5 add " and 3 more frames"; with frameCount 3 they
    // add " and 1 more frame".
    QString what = named.isEmpty() ? QStringLiteral("bytes of no frame") : named.join(QLatin1String(", "));
    const int more = frameCount - int(named.size());
    if (more > 0)
        what += more == 1 ? QStringLiteral(" and 1 more frame") : QStringLiteral(" and %1 more frames").arg(more);
    addLine(QStringLiteral("%1 --> %2 dropped as stale [%3 bytes]").arg(name, what, QString::number(bytes)));
}

void Iec60870LogEntity::linkFrameNotSent(const QString &name, int functionCode, const QString &reason) const
{
    if (isEnabled(Link))
        addLine(QStringLiteral("%1 <-- FC(%2) %3 not sent: %4")
                    .arg(name, QString::number(functionCode), ft12PrimaryFunctionName(functionCode), reason));
}

void Iec60870LogEntity::iFrameSent(const QString &name, const uchar *apdu, int length) const
{
    using iec60870_5_10x::Apdu;
    if (isEnabled(Link))
        addLine(QStringLiteral("%1 <-- I(%2, %3)")
                    .arg(name, QString::number(Apdu::sendNumberOf(apdu, length)),
                         QString::number(Apdu::receiveNumberOf(apdu, length))));
}

void Iec60870LogEntity::iFrameReceived(const QString &name, const uchar *apdu, int length) const
{
    using iec60870_5_10x::Apdu;
    if (isEnabled(Link))
        addLine(QStringLiteral("%1 --> I(%2, %3)")
                    .arg(name, QString::number(Apdu::sendNumberOf(apdu, length)),
                         QString::number(Apdu::receiveNumberOf(apdu, length))));
}

void Iec60870LogEntity::sFrameSent(const QString &name, const uchar *apdu, int length) const
{
    if (isEnabled(Link))
        addLine(QStringLiteral("%1 <-- S(%2)")
                    .arg(name, QString::number(iec60870_5_10x::Apdu::receiveNumberOf(apdu, length))));
}

void Iec60870LogEntity::sFrameReceived(const QString &name, const uchar *apdu, int length) const
{
    if (isEnabled(Link))
        addLine(QStringLiteral("%1 --> S(%2)")
                    .arg(name, QString::number(iec60870_5_10x::Apdu::receiveNumberOf(apdu, length))));
}

void Iec60870LogEntity::uFrameSent(const QString &name, const uchar *apdu, int length) const
{
    // The U function is taken from the third APDU byte; an APDU of two bytes or fewer is named as
    // function 0.
    if (isEnabled(Link))
        addLine(QStringLiteral("%1 <-- U(%2)").arg(name, iec60870_5_10x::Apdu::uFunctionName(length > 2 ? apdu[2] : 0)));
}

void Iec60870LogEntity::uFrameReceived(const QString &name, const uchar *apdu, int length) const
{
    if (isEnabled(Link))
        addLine(QStringLiteral("%1 --> U(%2)").arg(name, iec60870_5_10x::Apdu::uFunctionName(length > 2 ? apdu[2] : 0)));
}

void Iec60870LogEntity::linkMessage(const QString &name, const QString &text) const
{
    if (isEnabled(Link))
        addColon(name, text);
}

void Iec60870LogEntity::linkClosed(const QString &name, const QString &reason) const
{
    // With the application layer: the operator learns why the link went without the frame lines.
    if (isEnabled(Application))
        addColon(name, QStringLiteral("link closed: ") + reason);
}

void Iec60870LogEntity::linkError(const QString &name, int code) const
{
    // The numeric code is reduced to linkErrorText's two texts.
    if (isEnabled(Link))
        addLine(QStringLiteral("%1: error: %2").arg(name, linkErrorText(code)));
}
