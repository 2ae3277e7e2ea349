// Feeds arbitrary reply bytes to both Modbus framings: the frame length and completeness test, the
// frame check, the pdu parser of every function code, and the whole receive path with its repeats.
//
// Input: byte 0 selects the framing (bit 0) and the pending function (bits 1-3); bytes 1-5 give
// the unit id, start and count; the rest is the reply. The connection is never open, so repeats
// end at once as refused and nothing leaves the process.

#include "connections/clientipconnection.h"
#include "modbus/modbusrtu.h"
#include "modbus/modbustcp.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &)
{
}

struct Engines
{
    Engines()
    {
        connection = std::make_unique<TcpIpConnection>(QStringLiteral("127.0.0.1"), 502, nullptr);
        rtu = std::make_unique<ModbusRtu>(connection.get(), nullptr);
        tcp = std::make_unique<ModbusTcp>(connection.get(), nullptr);
        for (Modbus *m : {static_cast<Modbus *>(rtu.get()), static_cast<Modbus *>(tcp.get())}) {
            m->setAttempts(3);
            m->setTimeout(100);
        }
    }

    std::unique_ptr<TcpIpConnection> connection;
    std::unique_ptr<ModbusRtu> rtu;
    std::unique_ptr<ModbusTcp> tcp;
};

const quint8 functions[] = {1, 2, 3, 4, 15, 16, 17, 0};

Engines *engines = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qInstallMessageHandler(quiet);
    static QCoreApplication app(*argc, *argv);
    engines = new Engines;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 6)
        return 0;
    Modbus *m = (data[0] & 1) ? static_cast<Modbus *>(engines->tcp.get()) : static_cast<Modbus *>(engines->rtu.get());
    const quint8 fc = functions[(data[0] >> 1) & 7];
    m->setUnitId(data[1]);
    const quint16 start = quint16((data[2] << 8) | data[3]);
    // Counts mostly inside the function's limits, sometimes outside.
    const quint16 count = quint16((data[4] & 0x80) ? ((data[4] << 8) | data[5]) : (data[5] | ((data[4] & 7) << 8)));
    const char *reply = reinterpret_cast<const char *>(data + 6);
    const int n = int(size - 6);

    // Frame tests on the bytes as they stand.
    m->prepareRequest(fc, start, count);
    const int held = m->setReceived(reply, n);
    const int length = m->frameLength(held);
    (void)m->isFrameComplete(held);
    if (length > 0)
        (void)m->checkFrame(length);
    (void)m->checkFrame(held);

    // Every pdu parser on the whole input, whatever the pending function.
    const auto *frame = reinterpret_cast<const uchar *>(reply);
    std::unique_ptr<char[]> out(new char[256]);
    const char *identity = nullptr;
    int identityLength = 0;
    (void)m->parseReadBitsResponse(frame, n, out.get());
    (void)m->parseReadRegistersResponse(frame, n, out.get());
    (void)m->parseWriteCoilsResponse(frame, n);
    (void)m->parseWriteRegistersResponse(frame, n);
    if (m->parseIdentifyResponse(frame, n, &identity, &identityLength) && identityLength > 0) {
        // The data handed out lies inside the frame.
        volatile char first = identity[0];
        volatile char last = identity[identityLength - 1];
        (void)first;
        (void)last;
    }

    // The receive path: whole, then in two pieces.
    if (m->prepareRequest(fc, start, count)) {
        m->receiveBytes(reply, n);
        m->clearRequest();
    }
    if (m->prepareRequest(fc, start, count)) {
        const int cut = n / 2;
        m->receiveBytes(reply, cut);
        m->receiveBytes(reply + cut, n - cut);
        m->clearRequest();
    }
    return 0;
}
