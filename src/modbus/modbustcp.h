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

    // Takes the next transaction id and writes the header for length bytes of unit id and PDU;
    // returns the end of the header.
    char *writeHeader(char *frame, int length);
    // The frame carries the id of the last request; TransactionError when not.
    bool checkTransactionId(const char *frame);

    int headerLength() const override { return HeaderSize; }
    int trailerLength() const override { return 0; }

protected:
    // The header's length field.
    int statedPduLength() const override;
    int finishFrame(char *frame, int pduLength) override;
    // The transaction of the last request, protocol id 0, and a length field that agrees with the
    // frame and with the pdu's content.
    Error frameError(int length, int pduLength) const override;

private:
    quint16 m_transactionId = 0;
};
