#pragma once

// The running Modbus side of one polled device. The engine (Modbus) reports the end of every
// request here, with a result that tells a slave that did not answer from one that answered
// with an exception or an unusable frame.

#include "model/deviceinterface.h"
#include "modbus/modbus.h"

#include <QByteArray>

class HardDevice;

class ModbusInterface : public DeviceInterface
{
    Q_OBJECT

public:
    using DeviceInterface::DeviceInterface;

    // Completion reports. data is empty unless result is Modbus::Ok. bits: packed, least
    // significant bit first, bit 0 of the first byte at start; registers: host byte order.
    virtual void onBitsRead(quint16 start, quint16 count, const QByteArray &bits, Modbus::Result result) = 0;
    virtual void onRegistersRead(quint16 start, quint16 count, const QByteArray &registers,
                                 Modbus::Result result) = 0;
    virtual void onCoilsWritten(quint16 start, quint16 count, Modbus::Result result) = 0;
    virtual void onRegistersWritten(quint16 start, quint16 count, Modbus::Result result) = 0;
    virtual void identifyCompleted(const QByteArray &data, Modbus::Result result) = 0;

    // Error hooks, called as the errors happen (also on attempts that are repeated): a protocol
    // error (1 timeout, 2 checksum, 3 format) or a Modbus exception code.
    virtual void setProtocolError(int code) = 0;
    virtual void setExceptionCode(int code) = 0;
};

// The Modbus interface of a device, as DeviceInterface::create builds it; null (with a diagnostic)
// while no concrete Modbus interface exists.
ModbusInterface *createModbusInterface(HardDevice *device);
