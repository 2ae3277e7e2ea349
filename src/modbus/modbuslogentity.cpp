/*
 * Turns each step of a Modbus transaction into one readable line of the Modbus log category,
 * written only while the category's single kind flag Enable is set. The mask is read from and
 * written back to the log settings' modbus enable flag. Request and reply methods get raw byte
 * pointers with counts, wrap them without a copy and pass them to the text helpers as bit strings,
 * hex words or hex bytes. Exception codes map to fixed texts, and entry 0 stands for any code the
 * table lacks.
 */
#include "modbus/modbuslogentity.h"

#include "core/settings.h"
#include "core/texthelpers.h"
#include "log/applog.h"

#include <QByteArray>
#include <QCoreApplication>

namespace {

// Indexed by exception code: entry 0 answers for every code outside the table, so codes 1 to 8
// each have their own text.
const char *const modbusExceptionTexts[] = {
    "uncknown",
    "the code of the function is not supported",
    "the data address specified in the request is not available",
    "the value contained in the data request is not a valid value",
    "nonrecoverable error occurred",
    "need more time for the return request",
    "device busy",
    "the device can not perform the program function specified in the request",
    "when reading the extended memory parity error is detected",
};
// Nine entries, so the codes exceptionText accepts run from 1 to 8.
const int exceptionTextCount = int(sizeof modbusExceptionTexts / sizeof modbusExceptionTexts[0]);

// The caller's bytes without a copy; the texts read no further than the counts given.
QByteArray bytesOf(const char *data, int size)
{
    // A null pointer or a size of zero or below gives an empty array, so the text helpers get
    // nothing to read.
    return data && size > 0 ? QByteArray::fromRawData(data, size) : QByteArray();
}

int bitBytes(int bitCount)
{
    // Rounds up to whole bytes: 1 to 8 bits take 1 byte, 9 take 2, 1920 take 240, and zero or
    // negative counts take none.
    return bitCount > 0 ? (bitCount - 1) / 8 + 1 : 0;
}

QString range(quint16 address, quint16 count)
{
    // Address 100 with count 8 gives "$100[8]".
    return QStringLiteral("$%1[%2]").arg(address).arg(count);
}

} // namespace

// The category of the process's log, reached by the log settings.
ModbusLogEntity AppLog::modbus(&appLog);

// Starts with initialMask, which is Enable.
ModbusLogEntity::ModbusLogEntity(Log *owner)
    : LogEntity(owner, initialMask)
{
}

void ModbusLogEntity::applyMask(const sets::Log &s)
{
    // The settings' one enable flag sets or clears the one bit.
    setBits({{Enable, s.modbus.enable}});
}

void ModbusLogEntity::saveMask(sets::Log &s) const
{
    s.modbus.setEnable(hasBit(Enable));
}

int ModbusLogEntity::kindCount() const
{
    // Only Enable is a kind.
    return 1;
}

// Only the flag 1 itself names the one kind; any other value, even one whose lowest bit is 1,
// gives empty texts.
QString ModbusLogEntity::kindIcon(int kindFlag) const
{
    return kindFlag == Enable ? QStringLiteral(":/png/protocol-16.png") : QString();
}

QString ModbusLogEntity::kindText(int kindFlag) const
{
    return kindFlag == Enable ? QCoreApplication::translate("ModbusLogEntity", "Modbus: enable")
                              : QString();
}

QString ModbusLogEntity::exceptionText(int code)
{
    // Zero, negative codes and codes of 9 and above all fall to entry 0: code 2 gives the data
    // address text, code 12 gives "uncknown".
    return QString::fromLatin1(modbusExceptionTexts[code > 0 && code < exceptionTextCount ? code : 0]);
}

void ModbusLogEntity::readBitsRequested(const QString &name, bool coils, quint16 address, quint16 count) const
{
    if (isEnabled(Enable))
        addLine(QStringLiteral("%1 <-- read %2: %3")
                    .arg(name, coils ? QStringLiteral("coils") : QStringLiteral("discretes"), range(address, count)));
}

void ModbusLogEntity::readRegistersRequested(const QString &name, bool holding, quint16 address,
                                             quint16 count) const
{
    if (isEnabled(Enable))
        addLine(QStringLiteral("%1 << read %2 registers: %3")
                    .arg(name, holding ? QStringLiteral("holding") : QStringLiteral("input"), range(address, count)));
}

void ModbusLogEntity::writeCoilsRequested(const QString &name, quint16 address, quint16 count,
                                          const char *data) const
{
    // Reads bitBytes(count) bytes of data, so 10 coils read 2 bytes.
    if (isEnabled(Enable))
        addLine(QStringLiteral("%1 <-- write coils: %2 = %3")
                    .arg(name, range(address, count),
                         TextHelpers::bitsToText(bytesOf(data, bitBytes(count)), count)));
}

void ModbusLogEntity::writeRegistersRequested(const QString &name, quint16 address, quint16 count,
                                              const char *data) const
{
    // Reads 2 * count bytes, one 16-bit word per register: 3 registers read 6 bytes.
    if (isEnabled(Enable))
        addLine(QStringLiteral("%1 << write registers: %2 = %3")
                    .arg(name, range(address, count), TextHelpers::wordsToHexText(bytesOf(data, 2 * count), count)));
}

void ModbusLogEntity::identifyRequested(const QString &name) const
{
    if (isEnabled(Enable))
        addLine(QStringLiteral("%1 << identify request").arg(name));
}

void ModbusLogEntity::bitsReceived(const QString &name, const char *data, int count) const
{
    // A negative count reads no bytes and is shown as zero bits.
    if (isEnabled(Enable))
        addLine(QStringLiteral("%1 --> bits: %2")
                    .arg(name, TextHelpers::bitsToText(bytesOf(data, bitBytes(count)), qMax(count, 0))));
}

void ModbusLogEntity::registersReceived(const QString &name, const char *data, int count) const
{
    // A negative count is clamped to zero both for the bytes wrapped and for the words shown.
    if (isEnabled(Enable))
        addLine(QStringLiteral("%1 >> registers: %2")
                    .arg(name, TextHelpers::wordsToHexText(bytesOf(data, 2 * qMax(count, 0)), qMax(count, 0))));
}

void ModbusLogEntity::coilsWritten(const QString &name, quint16 address, quint16 count) const
{
    if (isEnabled(Enable))
        addLine(QStringLiteral("%1 --> written coils: %2").arg(name, range(address, count)));
}

void ModbusLogEntity::registersWritten(const QString &name, quint16 address, quint16 count) const
{
    if (isEnabled(Enable))
        addLine(QStringLiteral("%1 --> written registers: %2").arg(name, range(address, count)));
}

void ModbusLogEntity::identifyReceived(const QString &name, const char *data, int length) const
{
    if (isEnabled(Enable))
        addLine(QStringLiteral("%1 >> identify: %2").arg(name, TextHelpers::toHexText(bytesOf(data, length))));
}

void ModbusLogEntity::exception(const QString &name, int code) const
{
    if (isEnabled(Enable))
        addLine(QStringLiteral("%1 modbus error: %2").arg(name, exceptionText(code)));
}

// The frame's bytes are shown as given, with no cap and no total.
void ModbusLogEntity::replyDropped(const QString &name, const char *data, int length) const
{
    if (isEnabled(Enable))
        addLine(QStringLiteral("%1 >> foreign reply dropped: %2").arg(name, TextHelpers::toHexText(bytesOf(data, length))));
}

void ModbusLogEntity::staleReplyDropped(const QString &name, const char *data, int length, int total) const
{
    if (!isEnabled(Enable))
        return;
    // Only the first length bytes are shown; with length 16 and total 40 the line shows 16 bytes,
    // then " ...", then "[40]".
    QString shown = TextHelpers::toHexText(bytesOf(data, length));
    if (total > length)
        shown += QLatin1String(" ...");
    addLine(QStringLiteral("%1 >> stale reply dropped: %2 [%3]").arg(name, shown, QString::number(total)));
}

void ModbusLogEntity::requestNotSent(const QString &name, const QString &reason) const
{
    if (isEnabled(Enable))
        addLine(QStringLiteral("%1 << request not sent: %2").arg(name, reason));
}

void ModbusLogEntity::writeDropped(const QString &name, const QString &tag) const
{
    if (isEnabled(Enable))
        addLine(QStringLiteral("%1 << write of %2 dropped: not connected").arg(name, tag));
}
