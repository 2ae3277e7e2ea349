#include "modbus/modbustcp.h"

#include "connections/ipconnection.h"

#include <algorithm>

namespace {

// MBAP length field limits: unit id and function code at least, a 260-byte ADU at most.
const int minPduLength = 2;
const int maxPduLength = 254;

quint16 be16(const char *p)
{
    return quint16((quint8(p[0]) << 8) | quint8(p[1]));
}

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

char *ModbusTcp::buildIdentifyRequest(char *out)
{
    char *end = Modbus::buildIdentifyRequest(out + HeaderSize);
    writeHeader(out, int(end - out - HeaderSize));
    return end;
}

char *ModbusTcp::buildReadRegistersRequest(char *out)
{
    char *end = Modbus::buildReadRegistersRequest(out + HeaderSize);
    writeHeader(out, int(end - out - HeaderSize));
    return end;
}

char *ModbusTcp::buildReadBitsRequest(char *out)
{
    char *end = Modbus::buildReadBitsRequest(out + HeaderSize);
    writeHeader(out, int(end - out - HeaderSize));
    return end;
}

char *ModbusTcp::buildWriteRegistersRequest(char *out)
{
    char *end = Modbus::buildWriteRegistersRequest(out + HeaderSize);
    writeHeader(out, int(end - out - HeaderSize));
    return end;
}

char *ModbusTcp::buildWriteCoilsRequest(char *out)
{
    char *end = Modbus::buildWriteCoilsRequest(out + HeaderSize);
    writeHeader(out, int(end - out - HeaderSize));
    return end;
}

bool ModbusTcp::checkTransactionId(const char *frame)
{
    if (!frame || be16(frame) != m_transactionId) {
        setError(FormatError);
        return false;
    }
    return true;
}

bool ModbusTcp::stripHeader(const uchar *&frame, int &len)
{
    if (!frame || len < HeaderSize) {
        setError(FormatError);
        return false;
    }
    if (!checkTransactionId(reinterpret_cast<const char *>(frame)))
        return false;
    frame += HeaderSize;
    len -= HeaderSize;
    return true;
}

bool ModbusTcp::parseIdentifyResponse(const uchar *frame, int len, const char **data, int *dataLen)
{
    return stripHeader(frame, len) && Modbus::parseIdentifyResponse(frame, len, data, dataLen);
}

bool ModbusTcp::parseReadRegistersResponse(const uchar *frame, int len, char *registers)
{
    return stripHeader(frame, len) && Modbus::parseReadRegistersResponse(frame, len, registers);
}

bool ModbusTcp::parseReadBitsResponse(const uchar *frame, int len, char *bits)
{
    return stripHeader(frame, len) && Modbus::parseReadBitsResponse(frame, len, bits);
}

bool ModbusTcp::parseWriteRegistersResponse(const uchar *frame, int len)
{
    return stripHeader(frame, len) && Modbus::parseWriteRegistersResponse(frame, len);
}

bool ModbusTcp::parseWriteCoilsResponse(const uchar *frame, int len)
{
    return stripHeader(frame, len) && Modbus::parseWriteCoilsResponse(frame, len);
}

int ModbusTcp::frameLength(int received) const
{
    const int n = std::min<int>(received, ReceiveBufferSize);
    if (n < HeaderSize)
        return 0;
    const int length = be16(m_receiveBuffer + 4);
    // No Modbus frame has such a length: the stream is out of step or no Modbus at all.
    if (length < minPduLength || length > maxPduLength)
        return -1;
    return n >= HeaderSize + length ? HeaderSize + length : 0;
}

bool ModbusTcp::checkFrame(int received)
{
    if (received < HeaderSize + 2 || received > ReceiveBufferSize) {
        setError(FormatError);
        return false;
    }
    const auto *b = reinterpret_cast<const uchar *>(m_receiveBuffer);
    if ((b[7] & 0x80) && received > 8) {
        onException(b[8]);
        return false;
    }
    return true;
}

bool ModbusTcp::matchesRequest(int length) const
{
    if (length < HeaderSize + 2 || be16(m_receiveBuffer) != m_transactionId)
        return false;
    return Modbus::matchesRequest(length);
}
