#include "log/modbuslogentity.h"

#include <QCoreApplication>

ModbusLogEntity::ModbusLogEntity(Log *owner)
    : LogEntity(owner, initialMask)
{
}

int ModbusLogEntity::kindCount() const
{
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
