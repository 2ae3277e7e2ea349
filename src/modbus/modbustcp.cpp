#include "modbus/modbustcp.h"

#include "connections/ipconnection.h"

#include <QtEndian>

namespace {

// MBAP length field limits: unit id and function code at least, a 260-byte ADU at most.
const int minPduLength = 2;
const int maxPduLength = 254;

} // namespace

ModbusTcp::ModbusTcp(Connection *connection, ModbusInterface *interface)
    : Modbus(connection, interface)
{
    if (auto *ip = dynamic_cast<IpConnection *>(m_connection)) {
        if (ip->port() == 0)
            ip->setPort(DefaultPort);
    }
}

char *ModbusTcp::writeHeader(char *frame, int length)
{
    ++m_transactionId;
    frame[0] = char(m_transactionId >> 8);
    frame[1] = char(m_transactionId & 0xFF);
    frame[2] = 0;
    frame[3] = 0;
    frame[4] = char((length >> 8) & 0xFF);
    frame[5] = char(length & 0xFF);
    return frame + HeaderSize;
}

int ModbusTcp::finishFrame(char *frame, int pduLength)
{
    writeHeader(frame, pduLength);
    return HeaderSize + pduLength;
}

bool ModbusTcp::checkTransactionId(const char *frame)
{
    if (!frame || qFromBigEndian<quint16>(frame) != m_transactionId) {
        setError(TransactionError);
        return false;
    }
    return true;
}

int ModbusTcp::statedPduLength() const
{
    const int length = qFromBigEndian<quint16>(m_receiveBuffer + 4);
    // No Modbus frame has such a length: the stream is out of step or no Modbus at all.
    return length < minPduLength || length > maxPduLength ? -1 : length;
}

Protocol::Error ModbusTcp::frameError(int length, int pduLength) const
{
    if (length < HeaderSize + minPduLength || length > ReceiveBufferSize)
        return FormatError;
    if (qFromBigEndian<quint16>(m_receiveBuffer) != m_transactionId)
        return TransactionError;
    const int stated = qFromBigEndian<quint16>(m_receiveBuffer + 4);
    // The protocol id is not examined: slaves and gateways are known to echo anything there. A
    // function code that tells no length is no answer to any request; the engine drops it.
    if (stated != length - HeaderSize || (pduLength >= 0 && stated != pduLength))
        return FormatError;
    return NoError;
}
