#pragma once

// The Modbus master engine of one device. It holds at most one outstanding request, builds and
// sends it, collects and checks the reply, repeats a failed request up to the attempts setting
// and reports every request's end to its ModbusInterface. The framings (ModbusRtu, ModbusTcp) add
// only what lies around the pdu: a header or a trailer on every request, and the check of their
// part of every reply.
//
// Here a "pdu" is the unit id followed by the Modbus PDU (function code and data): the RTU frame
// without its CRC, or the TCP frame without the first six MBAP bytes.

#include "model/protocol.h"

#include <QByteArray>
#include <QElapsedTimer>

class ModbusInterface;

class Modbus : public Protocol
{
    Q_OBJECT

public:
    // How a request ended. BadReply: the slave answered, but with an exception, a bad checksum or
    // a malformed frame; only that request failed. NoReply: no answer came in time after the last
    // attempt, or the connection refused the request (lost or not open).
    enum Result { Ok = 0, BadReply = 1, NoReply = 2 };

    enum FunctionCode : quint8 {
        ReadCoils = 1,
        ReadDiscreteInputs = 2,
        ReadHoldingRegisters = 3,
        ReadInputRegisters = 4,
        WriteMultipleCoils = 15,
        WriteMultipleRegisters = 16,
        ReportServerId = 17,
    };

    // Largest quantities one request may carry (Modbus application protocol); a reply to them
    // always fits the receive buffer.
    enum { MaxReadBits = 2000, MaxReadRegisters = 125, MaxWriteCoils = 1968, MaxWriteRegisters = 123 };

    Modbus(Connection *connection, ModbusInterface *interface);
    ~Modbus() override;

    quint8 unitId() const { return m_unitId; }
    void setUnitId(quint8 unitId) { m_unitId = unitId; }
    ModbusInterface *modbusInterface() const { return m_interface; }

    // Pending request; function code 0 when none.
    bool isPending() const { return m_functionCode != 0; }
    quint8 functionCode() const { return m_functionCode; }
    quint16 requestStart() const { return m_start; }
    quint16 requestCount() const { return m_count; }
    int attemptsLeft() const { return m_attemptsLeft; }

    // Request starters. Each returns true after sending, false when refused: a request is
    // pending, the connection is not open, the count lies outside 1 to the function's maximum,
    // or the connection refused the bytes. A refused request leaves nothing pending.
    bool identify();
    bool readBits(bool coils, quint16 address, quint16 count);
    bool readRegisters(bool holding, quint16 address, quint16 count);
    // bits: (count - 1) / 8 + 1 packed bytes, least significant bit first.
    bool writeCoils(quint16 address, quint16 count, const char *bits);
    // registers: count 16-bit values in host byte order.
    bool writeRegisters(quint16 address, quint16 count, const char *registers);

    // Ends the pending request at once and reports it as not answered; for the owner when the
    // connection is lost or closed under a request.
    void abortRequest();

    // Drops the pending request without a report; a sending of it that the line still holds is
    // withdrawn as given up.
    void clearRequest();
    // Sets a pending request without sending it; false (and nothing pending) for a function code
    // the engine does not speak or a count outside its limits.
    bool prepareRequest(quint8 functionCode, quint16 start, quint16 count);
    // Copies n 16-bit values swapping the bytes of each; returns the end of the output.
    static char *copySwapped(char *out, const char *in, int n);

    // Places bytes in the receive buffer as the only bytes held, without handling them (at most
    // the buffer size); returns the count placed. For tests and fuzzing of the frame checks.
    int setReceived(const char *data, int length);
    // Handles bytes that arrived by another route than the connection as if read from it.
    void receiveBytes(const char *data, int length);

    // Request builders: write the pdu of the pending request at out and return its end.
    char *buildIdentifyRequest(char *out);
    char *buildReadRegistersRequest(char *out);
    char *buildReadBitsRequest(char *out);
    char *buildWriteRegistersRequest(char *out);
    char *buildWriteCoilsRequest(char *out);

    // Reply parsers for the pending request, each on a pdu of len bytes. Failures set error 3.
    bool parseIdentifyResponse(const uchar *pdu, int len, const char **data, int *dataLen);
    // registers: room for 2 * count bytes.
    bool parseReadRegistersResponse(const uchar *pdu, int len, char *registers);
    // bits: room for (count - 1) / 8 + 1 bytes.
    bool parseReadBitsResponse(const uchar *pdu, int len, char *bits);
    bool parseWriteRegistersResponse(const uchar *pdu, int len);
    bool parseWriteCoilsResponse(const uchar *pdu, int len);

    // Length of the frame that starts the receive buffer when received bytes are held: 0 while
    // it is incomplete, -1 when the bytes cannot begin a frame of this framing.
    int frameLength(int received) const;
    // A whole frame lies at the start of the receive buffer.
    bool isFrameComplete(int received) const { return frameLength(received) > 0; }
    // Checks the frame of received bytes at the buffer start (the framing's part, then whether it
    // is an exception reply); sets the error or reports the exception and returns false when it
    // is no usable reply.
    bool checkFrame(int received);

    // Length of the pdu that begins at pdu, told by its function code and byte count when
    // available bytes are held: 0 when too few are held to tell, -1 for a function code that
    // tells no length. An exception reply is 3 bytes.
    static int expectedPduLength(const uchar *pdu, int available);

    // The framing. The engine builds every request's pdu at headerLength() and finishes it with
    // finishFrame; it delimits every reply with the lengths below and hands it to frameError
    // before it reads the pdu.
    // Bytes before the unit id, and after the pdu.
    virtual int headerLength() const = 0;
    virtual int trailerLength() const = 0;

public slots:
    // The connection holds bytes.
    void readReady();

protected:
    void onTimeout() override;
    void onError(const Error &error) override;
    void onRequestLeft(bool first) override;
    void onSendingWithdrawn(const QString &reason) override;
    void reportStale() override;
    void onException(int exceptionCode);

    // The rest of the framing.
    // Count of unit id and pdu bytes that the header of the frame at the buffer start states,
    // called once a whole header is held: 0 when the framing states none (the pdu tells it), -1
    // when no Modbus frame can have the stated count.
    virtual int statedPduLength() const { return 0; }
    // Completes the request whose pdu of pduLength bytes was built at headerLength() of frame;
    // returns the frame's length.
    virtual int finishFrame(char *frame, int pduLength) = 0;
    // What is wrong with the framing of the whole frame of length bytes at the buffer start, whose
    // pdu should be pduLength bytes long by its content (expectedPduLength); NoError when nothing.
    // TransactionError marks the reply to another request, which the engine drops.
    virtual Error frameError(int length, int pduLength) const = 0;

    // Whether the whole frame of length n answers the pending request by its unit id and function
    // code (an exception reply carries the function code with bit 7 set).
    bool matchesRequest(int length) const;

    // Unit id and function code of a pdu against the pending request.
    bool checkHeader(const uchar *pdu, int len);
    // A read reply: unit id, function code and a byte count that matches both byteCount and len.
    bool checkDataResponse(const uchar *pdu, int len, int byteCount);
    bool parseWriteEcho(quint8 function, const uchar *pdu, int len);

    // Sends the first length bytes of the transmit buffer as a new attempt.
    bool send(int length);

    // Number of bytes a bit or register request's data takes.
    static int bitBytes(int count) { return (count - 1) / 8 + 1; }

    int m_received = 0;

private:
    bool startRequest(quint8 functionCode, quint16 start, quint16 count, const QByteArray &data);
    // Ends the pending request, its hold with why, without a report.
    void dropRequest(HoldEnd why);
    // Builds and sends the pending request (first try or repeat).
    bool sendPending();
    bool sendIdentify();
    bool sendReadBits();
    bool sendReadRegisters();
    bool sendWriteCoils();
    bool sendWriteRegisters();
    // Finishes the pdu built up to end in the transmit buffer and sends the frame.
    bool sendPdu(const char *end);
    // Start of the pdu in the transmit buffer.
    char *requestPdu() { return m_transmitBuffer + headerLength(); }

    void handleReceived();
    // Reads and drops what came before the pending request left; counted for one line
    // (reportStale).
    void dropStale();
    // The pdu of the frame of length bytes at the buffer start, and its length.
    const uchar *replyPdu(int length, int *pduLength) const;
    // The length that the content of that pdu tells (expectedPduLength).
    int replyPduLength(int length) const;
    // Reports the exception of an exception reply of length bytes; false for any other reply.
    bool takeException(int length);
    bool processResponse(int length);
    // Drops a whole frame at the buffer start that does not answer the pending request.
    void discardFrame(int length);
    void retryOrFail();
    void fail(Result result);
    // Ends the pending request and reports it; the interface may start the next one from the report.
    void finish(Result result, const QByteArray &data);

    quint8 m_unitId = 1;
    quint8 m_functionCode = 0;
    QByteArray m_data;
    int m_attemptsLeft = 0;
    quint16 m_start = 0;
    quint16 m_count = 0;
    ModbusInterface *m_interface;
    // What the last failed attempt met, reported when it was the last.
    Result m_failure = NoReply;
    // Counts the attempts sent, so a receive loop notices that its attempt ended.
    quint32 m_attemptNumber = 0;
    // What came while the latest sending was held: its byte count and the first bytes, shown in
    // the line.
    static constexpr int staleShown = 16;
    int m_staleBytes = 0;
    QByteArray m_staleHead;
};
