/*
 * Formats the device category's lines: each message tests its kind bit (Connect, Error, Data or
 * State) and, when the bit is on, hands one finished line to addLine; endpointRefused alone skips
 * the test and posts a notice. The kind tables give the settings' list a text and an icon per
 * kind, in the order of the Kind bits, and applyMask and saveMask move the four switches between
 * the settings and the bits. The raw-byte lines of every frame are built by bytesLine in a single
 * pass, without arg.
 */
#include "log/devicelogentity.h"

#include "core/settings.h"
#include "core/texthelpers.h"
#include "log/log.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <cstring>

namespace {

// One entry per kind in the order of the Kind bits; the State kind's text is empty.
// QT_TRANSLATE_NOOP only marks them, so the translation tools collect them in the DeviceLogEntity
// context.
const char *const kindTexts[] = {
    QT_TRANSLATE_NOOP("DeviceLogEntity", "Device: connect/disconnect"),
    QT_TRANSLATE_NOOP("DeviceLogEntity", "Device: errors"),
    QT_TRANSLATE_NOOP("DeviceLogEntity", "Device: data change"),
    "",
};

// Resource paths in the same order as kindTexts; kindIcon passes four as the count, so both tables
// must keep four entries.
const char *const kindIcons[] = {
    ":/png/connected-16.png",
    ":/png/error-16.png",
    ":/png/data-16.png",
    ":/png/device-none-16.png",
};

// Indexed by the device's run state, 0-3, as stateChanged receives it.
const char *const deviceStateNames[] = {"None", "Good", "Bad", "BadNoConnect"};

// Indexed by the connection state, 0-5.
const char *const connectionStateNames[] = {
    "Disconnected", "Disconnecting", "Connecting", "Wait remote connection", "Connected", "Transaction",
};

// Entry 0 also stands for every code or state outside its table.
const char *const protocolErrorTexts[] = {
    "uncknown", "timeout", "invalid checksum", "invalid responce format",
};

// N comes from the array itself, so a table that grows or shrinks needs no change here.
template <std::size_t N>
QString nameOf(const char *const (&table)[N], int index)
{
    // Callers pass only the states the device model knows; any other value is written as
    // "uncknown", like a protocol error code outside its table, rather than read past the table.
    if (index < 0 || index >= int(N))
        return QString::fromLatin1(protocolErrorTexts[0]);
    return QString::fromLatin1(table[index]);
}

QString hexText(const char *data, int length)
{
    // The line's count is printed apart from this, so it still shows the length when no hex text
    // is made.
    if (!data || length <= 0)
        return QString();
    // fromRawData wraps the caller's bytes without copying them; they only need to live until
    // toHexText returns.
    return TextHelpers::toHexText(QByteArray::fromRawData(data, length));
}

// "%1 << %2 [%3]" and its received twin, written in one pass into a string of the final size since
// they run for every frame. The hex text is that of TextHelpers::toHexText.
QString bytesLine(const QString &name, const char *direction, const char *data, int length)
{
    static const char digits[] = "0123456789abcdef";
    // Null data writes no hex digits, yet the bracket still shows max(0, length).
    const int count = data && length > 0 ? length : 0;
    char number[16];
    // 16 chars hold any int with its sign and the terminating zero.
    const int numberSize = std::snprintf(number, sizeof number, "%d", qMax(0, length));
    const int directionSize = int(std::strlen(direction));
    // Two digits per byte and a space between neighbours: 3 bytes give 8 chars.
    const int hexSize = count > 0 ? count * 3 - 1 : 0;
    // The size must be the exact sum of what follows, since the string is uninitialized and every
    // char is written once: name D1, direction <<, 3 bytes and count 3 give 2+1+2+1+8+2+1+1 = 18
    // chars, "D1 << 0a 0b 0c [3]". Any change to the layout must change this sum.
    QString text(name.size() + 1 + directionSize + 1 + hexSize + 2 + numberSize + 1, Qt::Uninitialized);
    QChar *out = text.data();
    // Widens ASCII chars one by one into the UTF-16 buffer.
    auto put = [&out](const char *from, int size) {
        for (int i = 0; i < size; ++i)
            *out++ = QLatin1Char(from[i]);
    };
    // The name is already UTF-16, so its chars are copied as they are.
    std::memcpy(out, name.constData(), std::size_t(name.size()) * sizeof(QChar));
    out += name.size();
    *out++ = QLatin1Char(' ');
    put(direction, directionSize);
    *out++ = QLatin1Char(' ');
    for (int i = 0; i < count; ++i) {
        if (i)
            *out++ = QLatin1Char(' ');
        // Taken as unsigned so a byte above 0x7f indexes the digit table by its high and low
        // nibble: 0xA5 gives a5.
        const uchar b = uchar(data[i]);
        *out++ = QLatin1Char(digits[b >> 4]);
        *out++ = QLatin1Char(digits[b & 0xf]);
    }
    put(" [", 2);
    put(number, numberSize);
    *out++ = QLatin1Char(']');
    return text;
}

} // namespace

// Starts from initialMask, the Error bit alone, before any settings are applied.
DeviceLogEntity::DeviceLogEntity(Log *owner)
    : LogEntity(owner, initialMask)
{
}

void DeviceLogEntity::applyMask(const sets::Log &s)
{
    // Each of the device group's four switches pairs with one kind bit; all pairs go to setBits in
    // one call.
    setBits({{Connect, s.device.connectEnable},
             {Error, s.device.errorEnable},
             {Data, s.device.dataChangeEnable},
             {State, s.device.stateEnable}});
}

void DeviceLogEntity::saveMask(sets::Log &s) const
{
    // One setting per bit, the reverse of applyMask's pairs.
    s.device.setConnectEnable(hasBit(Connect));
    s.device.setErrorEnable(hasBit(Error));
    s.device.setDataChangeEnable(hasBit(Data));
    s.device.setStateEnable(hasBit(State));
}

int DeviceLogEntity::kindCount() const
{
    // Must match the entries of kindTexts and kindIcons and the four Kind bits.
    return 4;
}

QString DeviceLogEntity::kindIcon(int kindFlag) const
{
    return tableText("DeviceLogEntity", kindIcons, 4, kindFlag, false);
}

QString DeviceLogEntity::kindText(int kindFlag) const
{
    return tableText("DeviceLogEntity", kindTexts, 4, kindFlag, true);
}

QString DeviceLogEntity::deviceStateName(int state)
{
    return nameOf(deviceStateNames, state);
}

QString DeviceLogEntity::connectionStateName(int state)
{
    return nameOf(connectionStateNames, state);
}

QString DeviceLogEntity::protocolErrorText(int code)
{
    // Codes outside 0-3 read entry 0: code 7 gives the same text as code 0.
    return QString::fromLatin1(protocolErrorTexts[code >= 0 && code <= 3 ? code : 0]);
}

void DeviceLogEntity::connecting(const QString &name, const QString &endpoint) const
{
    // Each message tests its bit before building the text, so a kind that is off costs no
    // formatting.
    if (isEnabled(Connect))
        addLine(QStringLiteral("%1: connecting to %2").arg(name, endpoint));
}

void DeviceLogEntity::waitingRemote(const QString &name, const QString &endpoint) const
{
    if (isEnabled(Connect))
        addLine(QStringLiteral("%1: waiting remote %2").arg(name, endpoint));
}

void DeviceLogEntity::connected(const QString &name, const QString &endpoint) const
{
    if (isEnabled(Connect))
        addLine(QStringLiteral("%1: connected to %2").arg(name, endpoint));
}

void DeviceLogEntity::endWaitingRemote(const QString &name, const QString &endpoint) const
{
    if (isEnabled(Connect))
        addLine(QStringLiteral("%1: end to wait remote %2").arg(name, endpoint));
}

void DeviceLogEntity::disconnected(const QString &name, const QString &endpoint) const
{
    if (isEnabled(Connect))
        addLine(QStringLiteral("%1: disconnected from %2").arg(name, endpoint));
}

void DeviceLogEntity::notConnected(const QString &name, const QString &endpoint) const
{
    if (isEnabled(Connect))
        addLine(QStringLiteral("%1: not connected to %2").arg(name, endpoint));
}

void DeviceLogEntity::writeFailed(const QString &name, const QString &endpoint, const QString &errorText) const
{
    // Filed under Connect, not Error, like the other channel events.
    if (isEnabled(Connect))
        addLine(QStringLiteral("%1: cannot write to %2: %3").arg(name, endpoint, errorText));
}

void DeviceLogEntity::unsentOverflow(const QString &name, const QString &endpoint, qint64 limit) const
{
    // The limit is written in decimal, as the caller passed it.
    if (isEnabled(Error))
        addLine(QStringLiteral("%1: %2 does not read, more than %3 bytes unsent: connection closed")
                    .arg(name, endpoint, QString::number(limit)));
}

void DeviceLogEntity::opened(const QString &portName) const
{
    if (isEnabled(Connect))
        addLine(QStringLiteral("%1: opened").arg(portName));
}

void DeviceLogEntity::notOpened(const QString &portName, const QString &errorText) const
{
    if (isEnabled(Connect))
        addLine(QStringLiteral("%1: not opened - %2").arg(portName, errorText));
}

void DeviceLogEntity::closed(const QString &portName) const
{
    if (isEnabled(Connect))
        addLine(QStringLiteral("%1: closed").arg(portName));
}

void DeviceLogEntity::udpBound(quint16 port) const
{
    // A single argument, so the quint16 port goes to arg as a number.
    if (isEnabled(Connect))
        addLine(QStringLiteral("Udp server (%1): binded").arg(port));
}

void DeviceLogEntity::udpBindFailed(quint16 port, const QString &errorText) const
{
    // The multi-argument arg takes strings only, so the port is turned into text first.
    if (isEnabled(Connect))
        addLine(QStringLiteral("Udp server (%1): cannot bind: %2").arg(QString::number(port), errorText));
}

void DeviceLogEntity::udpUnbound(quint16 port) const
{
    if (isEnabled(Connect))
        addLine(QStringLiteral("Udp server (%1): unbinded").arg(port));
}

void DeviceLogEntity::udpDatagramsDropped(quint16 port, const QList<DroppedDatagrams> &drops) const
{
    // An empty list writes nothing, even with Error on.
    if (!isEnabled(Error) || drops.isEmpty())
        return;
    QStringList parts;
    parts.reserve(drops.size());
    // One part per device: drops of A at x (3) and B at y (1) give "A (x): 3, B (y): 1" after the
    // port's text.
    for (const DroppedDatagrams &d : drops)
        parts << QStringLiteral("%1 (%2): %3").arg(d.name, d.endpoint, QString::number(d.count));
    addLine(QStringLiteral("Udp server (%1): receive buffer full, datagrams dropped: %2")
                .arg(QString::number(port), parts.join(QLatin1String(", "))));
}

// Goes to the owner's addNotice, which writes the text to the diagnostic output and to the log
// file, appended directly while the writer is off and queued as a line while it runs.
void DeviceLogEntity::endpointRefused(const QString &name, const QString &endpointText) const
{
    // The operator must learn of it whatever the log settings: the device can never run so.
    log->addNotice(QCoreApplication::translate("DeviceLogEntity", "%1: invalid endpoint \"%2\"").arg(name, endpointText));
}

void DeviceLogEntity::error(const QString &name, int code) const
{
    // A null text makes the other overload fall back to the code's text.
    error(name, code, nullptr);
}

void DeviceLogEntity::error(const QString &name, int code, const char *text) const
{
    // A given text wins; the code is then not looked up.
    if (isEnabled(Error))
        addLine(QStringLiteral("%1 error: %2").arg(name, text ? QString::fromLatin1(text) : protocolErrorText(code)));
}

void DeviceLogEntity::dataSent(const QString &name, const char *data, int length) const
{
    // bytesLine runs only once the bit is on, since this is called for every frame.
    if (isEnabled(Data))
        addLine(bytesLine(name, "<<", data, length));
}

void DeviceLogEntity::dataReceived(const QString &name, const char *data, int length) const
{
    if (isEnabled(Data))
        addLine(bytesLine(name, ">>", data, length));
}

void DeviceLogEntity::datagramReceived(const QString &sender, const QString &receiver,
                                       const char *data, int length) const
{
    // Unlike dataSent, built with arg and hexText; the count shown is never below zero.
    if (isEnabled(Data))
        addLine(QStringLiteral("%1 >> %2 : %3 [%4]")
                    .arg(sender, receiver, hexText(data, length), QString::number(qMax(0, length))));
}

void DeviceLogEntity::stateChanged(const QString &name, int deviceState, int connectionState) const
{
    // Both values pass through nameOf, so one outside its table prints the first protocol error
    // text instead of reading past it.
    if (isEnabled(State))
        addLine(QStringLiteral("%1 state: %2 / %3")
                    .arg(name, deviceStateName(deviceState), connectionStateName(connectionState)));
}
