// Feeds arbitrary bytes to the IEC 60870-5-104 receive path and the ASDU decoder with every size
// setting: the APDU check, the header and object decoder, the confirmation matcher with commands
// of every kind in flight, and the transport layer's receive loop, whole and in two pieces.
//
// Input: byte 0 selects the cause size (bits 0-2, 0 to 4), byte 1 the common address size (bits
// 0-2) and the object address size (bits 3-5), byte 2 the command put in flight; the rest are the
// bytes as received.

#include "connections/connection.h"
#include "iec/apdu.h"
#include "iec/applayer.h"
#include "iec/lowlayer.h"
#include "iec/scriptconnection.h"
#include "iec/silentowner.h"
#include "iec/transportlayer.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

using namespace iec60870_5_10x;

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &)
{
}

// Every decoded object is turned into its texts, so their formatting is exercised too.
class Owner final : public SilentOwner
{
public:
    void valuesReceived(const QList<InformationObject> &objects) override
    {
        for (const InformationObject &o : objects)
            sink += o.valueText().size() + o.qualifierText().size() + int(o.time.isValid());
    }
};

struct Stack
{
    Stack()
    {
        app = std::make_unique<AppLayer>(&connection, &owner, nullptr);
        transport = static_cast<TransportLayer *>(app->lowLayer());
    }
    ScriptConnection connection;
    Owner owner;
    std::unique_ptr<AppLayer> app;
    TransportLayer *transport = nullptr;
};

Stack *stack = nullptr;

// The bytes of the next read; what the layer sent before is dropped.
void feed(const QByteArray &bytes)
{
    stack->connection.clear();
    stack->connection.takeSent();
    stack->connection.feed(bytes);
}

void putInFlight(AppLayer &app, int which)
{
    switch (which % 8) {
    case 0: app.sendInterrogation(20 + which % 17); break;
    case 1: app.sendRead(which * 37); break;
    case 2: app.sendClockSync(); break;
    case 3: app.sendBitWrite(which, true); break;
    case 4: app.sendSetpoint(which, 1.5f, -10, 10); break;
    case 5: app.sendCounterWrite(which, 7); break;
    case 6: app.sendTest(); break;
    default: break;
    }
    int length = 0;
    (void)app.nextCommand(&length);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qInstallMessageHandler(quiet);
    static QCoreApplication app(*argc, *argv);
    stack = new Stack;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    AppLayerSettings settings;
    settings.cotSize = quint8(data[0] % 5);
    settings.addressSize = quint8(data[1] % 5);
    settings.objectAddressSize = quint8((data[1] >> 3) % 5);
    settings.valueWriteType = quint8(48 + data[2] % 3);
    settings.bitWriteType = quint8(45 + (data[2] >> 7));
    const auto *bytes = data + 3;
    const int n = int(size - 3);

    AppLayer &app = *stack->app;
    app.setSettings(settings);
    app.setCommonAddress(1);

    // The ASDU decoder on the bytes as one ASDU, exactly as long as the input.
    std::unique_ptr<char[]> exact(new char[size_t(n > 0 ? n : 1)]);
    if (n > 0)
        std::memcpy(exact.get(), bytes, size_t(n));
    putInFlight(app, data[2]);
    (void)app.processAsdu(exact.get(), n);
    DecodedAsdu decoded;
    if (decodeAsduHeader(reinterpret_cast<const uchar *>(exact.get()), n, AsduSizes::of(settings), decoded))
        decodeAsduObjects(reinterpret_cast<const uchar *>(exact.get()), n, AsduSizes::of(settings),
                          QDateTime::currentDateTime(), decoded);
    app.abort();
    (void)Apdu::check(reinterpret_cast<const uchar *>(exact.get()), n);

    // The transport layer's receive loop, active as after STARTDT, whole and in two pieces.
    TransportLayer *t = stack->transport;
    const QByteArray input(reinterpret_cast<const char *>(bytes), n);
    for (int split = 0; split < 2; ++split) {
        t->start();
        static const char startCon[] = {0x68, 0x04, 0x0B, 0x00, 0x00, 0x00};
        t->tick();
        feed(QByteArray(startCon, 6));
        t->readData();
        putInFlight(app, data[2] + split);
        if (split == 0) {
            feed(input);
            t->readData();
        } else {
            feed(input.left(n / 2));
            t->readData();
            feed(input.mid(n / 2));
            t->readData();
        }
        t->tick();
        app.abort();
        t->connectionLost();
    }
    // Nothing is carried into the next input: the reset flushes the queue, a time-out of 0 ends
    // what is in flight.
    app.setCommandTimeout(0);
    app.sendResetProcess();
    app.checkCommandTimeout();
    int length = 0;
    (void)app.nextCommand(&length);
    app.checkCommandTimeout();
    return 0;
}
