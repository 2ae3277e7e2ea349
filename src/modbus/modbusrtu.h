#pragma once

// Modbus framing for serial lines: unit id, PDU, CRC-16/MODBUS (low byte first).

#include "modbus/modbus.h"

class ModbusRtu : public Modbus
{
public:
    // Without a connection it makes its own on the serial port "COM1".
    ModbusRtu(Connection *connection, ModbusInterface *interface);

    ProtocolKind protocolKind() const override { return KindModbusRtu; }

    char *buildIdentifyRequest(char *out) override;
    char *buildReadRegistersRequest(char *out) override;
    char *buildReadBitsRequest(char *out) override;
    char *buildWriteRegistersRequest(char *out) override;
    char *buildWriteCoilsRequest(char *out) override;

    // The parsers take a whole frame, CRC included.
    bool parseIdentifyResponse(const uchar *frame, int len, const char **data, int *dataLen) override;
    bool parseReadRegistersResponse(const uchar *frame, int len, char *registers) override;
    bool parseReadBitsResponse(const uchar *frame, int len, char *bits) override;
    bool parseWriteRegistersResponse(const uchar *frame, int len) override;
    bool parseWriteCoilsResponse(const uchar *frame, int len) override;

    int frameLength(int received) const override;
    bool checkFrame(int received) override;

    // Writes the CRC of the first n bytes after them and returns the end.
    static char *appendCrc(char *frame, int n);

protected:
    bool checkIntegrity(int length) override;
    int pduOffset() const override { return 0; }

private:
    // The frame without its CRC; false (error 3) when too short to hold one.
    bool stripCrc(const uchar *frame, int &len);
};
