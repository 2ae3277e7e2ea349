#include "modbus/modbusrtu.h"

#include "connections/connection.h"

#include <algorithm>
#include "modbus/crc.h"

ModbusRtu::ModbusRtu(Connection *connection, ModbusInterface *interface)
    : Modbus(connection, interface)
{
    if (!m_connection) {
        m_connection = Connection::create(QStringLiteral("COM1"), nullptr);
        // Made here, so it goes with the engine.
        if (m_connection)
            m_connection->setParent(this);
    }
}

char *ModbusRtu::appendCrc(char *frame, int n)
{
    const quint16 crc = crc16(frame, unsigned(n), 0xFFFF);
    frame[n] = char(crc & 0xFF);
    frame[n + 1] = char(crc >> 8);
    return frame + n + 2;
}

char *ModbusRtu::buildIdentifyRequest(char *out)
{
    return appendCrc(out, int(Modbus::buildIdentifyRequest(out) - out));
}

char *ModbusRtu::buildReadRegistersRequest(char *out)
{
    return appendCrc(out, int(Modbus::buildReadRegistersRequest(out) - out));
}

char *ModbusRtu::buildReadBitsRequest(char *out)
{
    return appendCrc(out, int(Modbus::buildReadBitsRequest(out) - out));
}

char *ModbusRtu::buildWriteRegistersRequest(char *out)
{
    return appendCrc(out, int(Modbus::buildWriteRegistersRequest(out) - out));
}

char *ModbusRtu::buildWriteCoilsRequest(char *out)
{
    return appendCrc(out, int(Modbus::buildWriteCoilsRequest(out) - out));
}

bool ModbusRtu::stripCrc(const uchar *frame, int &len)
{
    if (!frame || len < 2) {
        setError(FormatError);
        return false;
    }
    len -= 2;
    return true;
}

bool ModbusRtu::parseIdentifyResponse(const uchar *frame, int len, const char **data, int *dataLen)
{
    return stripCrc(frame, len) && Modbus::parseIdentifyResponse(frame, len, data, dataLen);
}

bool ModbusRtu::parseReadRegistersResponse(const uchar *frame, int len, char *registers)
{
    return stripCrc(frame, len) && Modbus::parseReadRegistersResponse(frame, len, registers);
}

bool ModbusRtu::parseReadBitsResponse(const uchar *frame, int len, char *bits)
{
    return stripCrc(frame, len) && Modbus::parseReadBitsResponse(frame, len, bits);
}

bool ModbusRtu::parseWriteRegistersResponse(const uchar *frame, int len)
{
    return stripCrc(frame, len) && Modbus::parseWriteRegistersResponse(frame, len);
}

bool ModbusRtu::parseWriteCoilsResponse(const uchar *frame, int len)
{
    return stripCrc(frame, len) && Modbus::parseWriteCoilsResponse(frame, len);
}

int ModbusRtu::frameLength(int received) const
{
    const int n = std::min<int>(received, ReceiveBufferSize);
    if (n <= 1)
        return 0;
    const auto *b = reinterpret_cast<const uchar *>(m_receiveBuffer);
    const quint8 functionCode = b[1];
    if (functionCode & 0x80)
        return n >= 5 ? 5 : 0;
    switch (functionCode) {
    case ReadCoils:
    case ReadDiscreteInputs:
    case ReadHoldingRegisters:
    case ReadInputRegisters:
    case ReportServerId: {
        if (n < 3)
            return 0;
        const int length = b[2] + 5;
        return n >= length ? length : 0;
    }
    case WriteMultipleCoils:
    case WriteMultipleRegisters:
        return n >= 8 ? 8 : 0;
    default:
        // No length can be told for an unknown function: the frame time-out or the full buffer
        // ends the attempt.
        return 0;
    }
}

bool ModbusRtu::checkIntegrity(int length)
{
    if (length < 2 || length > ReceiveBufferSize || crc16(m_receiveBuffer, unsigned(length), 0xFFFF) != 0) {
        setError(ChecksumError);
        return false;
    }
    return true;
}

bool ModbusRtu::checkFrame(int received)
{
    if (!checkIntegrity(received))
        return false;
    const auto *b = reinterpret_cast<const uchar *>(m_receiveBuffer);
    if ((b[1] & 0x80) && received > 4) {
        onException(b[2]);
        return false;
    }
    return true;
}
