// Feeds arbitrary bytes to the FT1.2 frame checker and to the link layer's receive path: the
// completeness rule, the resynchronisation on start characters and the check, then the bytes as
// the answer to each kind of request, whole and in two pieces.
//
// Input: byte 0 selects the link address size (bits 0-2, 0 to 4), the request answered (bits
// 3-4: reset, command, class 1, class 2) and whether the line still holds that request for its
// silence when the bytes come (bit 5; it leaves before the second piece); the rest are the bytes
// as received.

#include "connections/connection.h"
#include "iec/applayer.h"
#include "iec/linklayer.h"
#include "iec/scriptconnection.h"
#include "iec/silentowner.h"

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

using Owner = SilentOwner;

struct Stack
{
    Stack() : connection(0)
    {
        app = std::make_unique<AppLayer>(&connection, &owner, nullptr);
        link = static_cast<LinkLayer *>(app->lowLayer());
    }
    ScriptConnection connection;
    Owner owner;
    std::unique_ptr<AppLayer> app;
    LinkLayer *link = nullptr;
};

Stack *stack = nullptr;

void feed(const QByteArray &bytes)
{
    stack->connection.clear();
    stack->connection.takeBytes();
    stack->connection.feed(bytes);
    stack->link->readData();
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
    if (size < 1)
        return 0;
    const int sizeSetting = data[0] % 5;
    const int request = (data[0] >> 3) & 3;
    const bool held = (data[0] & 0x20) != 0;
    const int bytes = LinkLayer::addressBytes(sizeSetting);
    const int n = int(size - 1);

    // The checker on a copy exactly as long as the input, and on what the completeness rule takes.
    std::unique_ptr<uchar[]> exact(new uchar[size_t(n > 0 ? n : 1)]);
    if (n > 0)
        std::memcpy(exact.get(), data + 1, size_t(n));
    LinkLayer::Frame frame;
    (void)LinkLayer::checkFrame(exact.get(), n, bytes, &frame);
    const int kept = LinkLayer::resynchronise(exact.get(), n);
    const int length = LinkLayer::completeLength(exact.get(), kept, bytes);
    if (length > 0 && length <= kept)
        (void)LinkLayer::checkFrame(exact.get(), length, bytes, &frame);

    LinkLayer &link = *stack->link;
    AppLayer &app = *stack->app;
    LinkLayer::Settings settings;
    settings.linkAddressSize = quint8(sizeSetting);
    link.setSettings(settings);
    link.setAttempts(2);
    app.setCommonAddress(1);
    const QByteArray input(reinterpret_cast<const char *>(data + 1), n);
    for (int split = 0; split < 2; ++split) {
        app.start();
        if (request > 0) {
            // Active, as after an acknowledged reset.
            link.tick();
            char ack[16];
            feed(QByteArray(ack, LinkLayer::buildFixed(ack, 0x00, 1, bytes)));
            if (request == 1)
                app.sendInterrogation(20);
            else if (request == 2)
                feed(QByteArray(ack, LinkLayer::buildFixed(ack, 0x29, 1, bytes)));
        }
        stack->connection.holding = held;
        link.tick();
        if (split == 0) {
            feed(input);
        } else {
            feed(input.left(n / 2));
            stack->connection.holding = false;
            link.recordSendingLeft();
            feed(input.mid(n / 2));
        }
        stack->connection.holding = false;
        app.abort();
        app.connectionLost();
    }
    app.setCommandTimeout(0);
    app.sendResetProcess();
    app.checkCommandTimeout();
    int dummy = 0;
    (void)app.nextCommand(&dummy);
    app.checkCommandTimeout();
    app.stop();
    return 0;
}
