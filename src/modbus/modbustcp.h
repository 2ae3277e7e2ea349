#pragma once

// Modbus framing for TCP and UDP: the MBAP header (transaction id, protocol id 0, length), then
// unit id and PDU.

#include "modbus/modbus.h"

class ModbusTcp : public Modbus
{
public:
    enum { HeaderSize = 6, DefaultPort = 502 };

    // A connection without a port gets the Modbus port 502.
    ModbusTcp(Connection *connection, ModbusInterface *interface);

    ProtocolKind protocolKind() const override { return KindModbusTcp; }

    // Id of the last request sent; every request, repeats included, takes the next one.
    quint16 transactionId() const { return m_transactionId; }

    char *buildIdentifyRequest(char *out) override;
    char *buildReadRegistersRequest(char *out) override;
    char *buildReadBitsRequest(char *out) override;
    char *buildWriteRegistersRequest(char *out) override;
    char *buildWriteCoilsRequest(char *out) override;

    // The parsers take a whole frame, MBAP header included.
    bool parseIdentifyResponse(const uchar *frame, int len, const char **data, int *dataLen) override;
    bool parseReadRegistersResponse(const uchar *frame, int len, char *registers) override;
    bool parseReadBitsResponse(const uchar *frame, int len, char *bits) override;
    bool parseWriteRegistersResponse(const uchar *frame, int len) override;
    bool parseWriteCoilsResponse(const uchar *frame, int len) override;

    int frameLength(int received) const override;
    bool checkFrame(int received) override;

    // Takes the next transaction id and writes the header for length bytes of unit id and PDU;
    // returns the end of the header.
    char *writeHeader(char *frame, int length);
    // The frame carries the id of the last request; error 3 when not.
    bool checkTransactionId(const char *frame);

protected:
    bool matchesRequest(int length) const override;
    int pduOffset() const override { return HeaderSize; }

private:
    // The header checked and stripped; false (error 3) otherwise.
    bool stripHeader(const uchar *&frame, int &len);

    quint16 m_transactionId = 0;
};
