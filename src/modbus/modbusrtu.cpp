/*
 * Adds RTU framing to the Modbus engine: each outgoing PDU gets its CRC appended, and a received
 * frame passes only when the CRC over all its bytes, its own two included, is zero.
 */
#include "modbus/modbusrtu.h"

#include "connections/connection.h"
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
    // Starts from 0xFFFF; the low byte goes first, so a CRC of 0x1234 writes 0x34 and then 0x12.
    const quint16 crc = crc16(frame, unsigned(n), 0xFFFF);
    frame[n] = char(crc & 0xFF);
    frame[n + 1] = char(crc >> 8);
    return frame + n + 2;
}

int ModbusRtu::finishFrame(char *frame, int pduLength)
{
    // The frame ends two bytes after the PDU, so its length is pduLength + 2.
    return int(appendCrc(frame, pduLength) - frame);
}

Protocol::Error ModbusRtu::frameError(int length, int) const
{
    // A frame shorter than the two CRC bytes or longer than the receive buffer also counts as a
    // checksum error; pduLength plays no part.
    if (length < 2 || length > ReceiveBufferSize || crc16(m_receiveBuffer, unsigned(length), 0xFFFF) != 0)
        return ChecksumError;
    return NoError;
}
