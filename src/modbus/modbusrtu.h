#pragma once

// Modbus framing for serial lines: unit id, PDU, CRC-16/MODBUS (low byte first).

#include "modbus/modbus.h"

class ModbusRtu : public Modbus
{
public:
    // Without a connection it makes its own on the serial port "COM1".
    ModbusRtu(Connection *connection, ModbusInterface *interface);

    ProtocolKind protocolKind() const override { return KindModbusRtu; }

    // Writes the CRC of the first n bytes after them and returns the end.
    static char *appendCrc(char *frame, int n);

    int headerLength() const override { return 0; }
    int trailerLength() const override { return 2; }

protected:
    int finishFrame(char *frame, int pduLength) override;
    // The CRC over the whole frame, its own two bytes included, is 0.
    Error frameError(int length, int pduLength) const override;
};
