#include "modbus/modbusinterface.h"

#include "model/harddevice.h"

#include <QDebug>

ModbusInterface *createModbusInterface(HardDevice *device)
{
    // The poll cycle and write queue of the Modbus side are not part of this build yet; the
    // device reports the failed start.
    qWarning().noquote() << QStringLiteral("%1: Modbus interface not available").arg(device ? device->name() : QString());
    return nullptr;
}
