// Shared serial ports against socat pseudo-terminal pairs: opening and closing for several
// devices, the line parameters the terminal really holds, turn-taking on the line, devices that
// go away while they hold or wait for it, a line that disappears and comes back, and the silence
// a line keeps before every frame.

#include "connections/connection.h"
#include "connections/serialportconnection.h"
#include "core/portssettings.h"
#include "fakeowner.h"
#include "logcapture.h"
#include "socatpair.h"
#include "testcase.h"
#include "testsupport.h"

#include <QtTest>

#include <chrono>
#include <functional>
#include <memory>

#include <poll.h>
#include <unistd.h>

namespace {

// One device on the line: an owner that records its connection's calls, and the connection.
struct Device
{
    explicit Device(const QString &port, const QString &name)
        : owner(new FakeOwner(name))
    {
        connection = static_cast<SerialPortConnection *>(Connection::create(port, owner.get()));
    }

    std::unique_ptr<FakeOwner> owner;
    SerialPortConnection *connection = nullptr;
};

void flushDeferredDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

using Clock = std::chrono::steady_clock;

// Bytes that reached the peer end, with the moment each read of them returned.
struct Arrivals
{
    QByteArray bytes;
    QList<QPair<int, Clock::time_point>> reads; // offset of the read's first byte, its moment

    // When the byte at offset arrived.
    Clock::time_point at(int offset) const
    {
        Clock::time_point t;
        for (const auto &r : reads) {
            if (r.first <= offset)
                t = r.second;
        }
        return t;
    }
};

// Reads the peer end until count bytes came or ms passed. The event loop runs between reads
// without naps, so that a stamp is late by one pass at most.
Arrivals peerArrivals(int fd, int count, int ms)
{
    Arrivals out;
    QDeadlineTimer deadline(ms);
    while (out.bytes.size() < count && !deadline.hasExpired()) {
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.reads.append({out.bytes.size(), Clock::now()});
            out.bytes.append(buf, int(n));
            continue;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    return out;
}

// Frames of the two protocols of a line: a Modbus RTU read of holding register 10 from unit 1, and
// an FT1.2 reset of the remote link of station 5.
const QByteArray modbusRead = QByteArray::fromHex("0103000a0001a408");
const QByteArray linkReset = QByteArray::fromHex("1040054516");

qint64 micros(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

SerialPortServer *serverOf(const QString &name)
{
    for (SerialPortServer *s : SerialPortServer::servers()) {
        if (s->name() == name)
            return s;
    }
    return nullptr;
}

} // namespace

class TestSerialPortConnection : public TestCase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void createFromEndpoint();
    void openCloseForSeveralDevices();
    void missingPortFailsOnlyTheOpen();
    void lineParameters_data();
    void lineParameters();
    void invalidTableValuesUseDefaults();
    void bytesFlowOnlyForTheHolder();
    void turnTaking();
    void destroyedWhileHolding();
    void destroyedWhileWaiting();
    void reopenDoesNotCutAnotherHolder();
    void reopenByHolderReopensForAll();
    void portDisappearsAndComesBack();
    void unsentBacklogBounded();
    void silenceBeforeEveryFrame_data();
    void silenceBeforeEveryFrame();
    void bytesWaitingAtThePortPutTheFrameOff_data();
    void bytesWaitingAtThePortPutTheFrameOff();
    void keepSilent();
    void heldFrameGoesWithItsDevice_data();
    void heldFrameGoesWithItsDevice();
    void heldFramesLeaveOneByOne();

private:
    // Opens each device on the line and drops what the opening recorded; false when one fails.
    bool openQuietly(std::initializer_list<Device *> devices);
    // The same, and from then on the device log writes only errors (a traffic line for every
    // frame would take its time in the middle of what the test times, or fill its log); returns
    // the line's server, null when an open failed.
    SerialPortServer *openLoggingErrors(std::initializer_list<Device *> devices);

    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<LogCapture> log;
    std::unique_ptr<SocatPair> line;
};

void TestSerialPortConnection::initTestCase()
{
    TestCase::initTestCase();
    env.reset(new TestEnvironment);
    log.reset(new LogCapture);
}

void TestSerialPortConnection::init()
{
    TestCase::init();
    line.reset(new SocatPair(env->path(QStringLiteral("serial")), env->path(), SocatPair::randomPortNumber()));
    QVERIFY(line->start());
    log->take();
}

void TestSerialPortConnection::cleanup()
{
    line.reset();
    flushDeferredDeletes();
    // Every device of a test is gone, so every shared port must be too.
    QVERIFY(SerialPortServer::servers().isEmpty());
    for (const QString &name : sets::portsSettings.ports().keys())
        sets::portsSettings.setPortSettings(name, SerialPortSettings());
    TestCase::cleanup();
}

void TestSerialPortConnection::cleanupTestCase()
{
    sets::portsSettings.save();
    TestCase::cleanupTestCase();
}

bool TestSerialPortConnection::openQuietly(std::initializer_list<Device *> devices)
{
    for (Device *d : devices) {
        if (!d->connection->open())
            return false;
        d->owner->take();
    }
    log->take();
    return true;
}

SerialPortServer *TestSerialPortConnection::openLoggingErrors(std::initializer_list<Device *> devices)
{
    if (!openQuietly(devices))
        return nullptr;
    appLog.device.mask = DeviceLogEntity::Error;
    return serverOf(line->portName());
}

void TestSerialPortConnection::createFromEndpoint()
{
    FakeOwner owner;
    Connection *c = Connection::create(QStringLiteral("COM7"), &owner);
    QVERIFY(c);
    QVERIFY(dynamic_cast<SerialPortConnection *>(c));
    QCOMPARE(c->kind(), 0);
    QCOMPARE(c->parent(), &owner);
    QCOMPARE(c->description(), QStringLiteral("COM7"));
    QCOMPARE(c->frameTimeout(), 0);
    QCOMPARE(c->state(), Connection::NotConnected);
    QVERIFY(!c->isServer());
    QVERIFY(dynamic_cast<SerialPort *>(c->device()));
    QCOMPARE(c->device()->parent(), c);
}

void TestSerialPortConnection::openCloseForSeveralDevices()
{
    const QString port = line->portName();
    Device a(port, QStringLiteral("a"));
    Device b(port, QStringLiteral("b"));

    QVERIFY(a.connection->open());
    QCOMPARE(a.connection->state(), Connection::Connected);
    QCOMPARE(a.owner->take(), QStringList{QStringLiteral("state 0->4")});
    QCOMPARE(log->take(), QStringList({port + QStringLiteral(": opened"), QStringLiteral("a: connected to ") + port}));
    // 50 ms at the default 115200 baud.
    QCOMPARE(a.connection->frameTimeout(), 50);

    // The second device joins the open port.
    QVERIFY(b.connection->open());
    QCOMPARE(log->take(), QStringList{QStringLiteral("b: connected to ") + port});
    // Already open: nothing else happens.
    QVERIFY(b.connection->open());
    QCOMPARE(b.owner->take(), QStringList{QStringLiteral("state 0->4")});
    QCOMPARE(SerialPortServer::servers().size(), 1);

    a.connection->close();
    QCOMPARE(a.connection->state(), Connection::NotConnected);
    QCOMPARE(log->take(), QStringList{QStringLiteral("a: disconnected from ") + port});
    QVERIFY(serverOf(port)->isOpen());

    b.connection->close();
    QCOMPARE(log->take(), QStringList({QStringLiteral("b: disconnected from ") + port, port + QStringLiteral(": closed")}));
    QVERIFY(!serverOf(port)->isOpen());
    // Closing again does nothing.
    b.connection->close();
    QVERIFY(log->take().isEmpty());

    // Opened again after a close.
    QVERIFY(a.connection->open());
    QCOMPARE(log->take(), QStringList({port + QStringLiteral(": opened"), QStringLiteral("a: connected to ") + port}));
}

void TestSerialPortConnection::missingPortFailsOnlyTheOpen()
{
    Device d(QStringLiteral("COM%1").arg(SocatPair::randomPortNumber()), QStringLiteral("d"));
    QVERIFY(!d.connection->open());
    QCOMPARE(d.connection->state(), Connection::NotConnected);
    QCOMPARE(d.owner->take(), QStringList{QStringLiteral("notConnected 1")});
    const QStringList lines = log->take();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.at(0).startsWith(d.connection->portName() + QStringLiteral(": not opened - ")), qPrintable(lines.at(0)));
    QVERIFY(lines.at(0).size() > (d.connection->portName() + QStringLiteral(": not opened - ")).size());
}

void TestSerialPortConnection::lineParameters_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("speed");
    QTest::addColumn<int>("frameTimeout");

    QTest::newRow("defaults") << 115200 << 0 << 1 << 8 << int(B115200) << 50;
    QTest::newRow("9600 even 2") << 9600 << 2 << 2 << 8 << int(B9600) << 50;
    QTest::newRow("4800 odd") << 4800 << 3 << 1 << 8 << int(B4800) << 83;
    QTest::newRow("2400 space") << 2400 << 4 << 1 << 8 << int(B2400) << 166;
    QTest::newRow("1200 mark") << 1200 << 5 << 2 << 8 << int(B1200) << 333;
    // The table's data bits are not applied: devices on a line speak 8-bit frames.
    QTest::newRow("7 data bits") << 19200 << 0 << 1 << 7 << int(B19200) << 50;
    // A Linux terminal has no one and a half stop bits: the port opens and sends one.
    QTest::newRow("1.5 stop bits") << 38400 << 0 << 3 << 8 << int(B38400) << 50;
}

void TestSerialPortConnection::lineParameters()
{
    QFETCH(int, baud);
    QFETCH(int, parity);
    QFETCH(int, stopBits);
    QFETCH(int, dataBits);
    QFETCH(int, speed);
    QFETCH(int, frameTimeout);

    const QString port = line->portName();
    sets::portsSettings.setPortSettings(port, SerialPortSettings(baud, parity, stopBits, dataBits));
    Device d(port, QStringLiteral("d"));
    QVERIFY(d.connection->open());
    QCOMPARE(d.connection->frameTimeout(), frameTimeout);

    termios t{};
    QVERIFY(line->portTermios(t));
    QCOMPARE(int(cfgetospeed(&t)), speed);
    QCOMPARE(int(cfgetispeed(&t)), speed);
    QCOMPARE(bool(t.c_cflag & CSTOPB), stopBits == 2);
    // Odd and mark set PARODD; space and mark are "stick" parity. A pseudo-terminal keeps these
    // bits but always clears PARENB and forces CS8, so the enable bit and the character size are
    // read from the port as well.
    QCOMPARE(bool(t.c_cflag & PARODD), parity == 3 || parity == 5);
    QCOMPARE(bool(t.c_cflag & CMSPAR), parity == 4 || parity == 5);
    QCOMPARE(int(t.c_cflag & CSIZE), int(CS8));
    SerialPortServer *server = serverOf(port);
    QCOMPARE(int(server->parity()), parity);
    QCOMPARE(int(server->stopBits()), stopBits);
    QCOMPARE(int(server->dataBits()), 8);
    QCOMPARE(bool(t.c_cflag & CRTSCTS), false);
    QCOMPARE(bool(t.c_iflag & (IXON | IXOFF)), false);
}

void TestSerialPortConnection::invalidTableValuesUseDefaults()
{
    // A hand-edited table: a baud rate that no port knows and a parity number that means nothing.
    const QString port = line->portName();
    sets::portsSettings.setPortSettings(port, SerialPortSettings(12345, 7, 2, 8));
    Device d(port, QStringLiteral("d"));
    QVERIFY(d.connection->open());
    QCOMPARE(log->take(),
             QStringList({port + QStringLiteral(": invalid line parameters in sps.bin: baud rate 12345 (default 115200 used), "
                                                "parity 7 (default 0 used)"),
                          port + QStringLiteral(": opened"), QStringLiteral("d: connected to ") + port}));
    QCOMPARE(d.connection->frameTimeout(), 50);
    termios t{};
    QVERIFY(line->portTermios(t));
    QCOMPARE(int(cfgetospeed(&t)), int(B115200));
    QCOMPARE(bool(t.c_cflag & PARENB), false);
    // The valid stop bits are kept.
    QCOMPARE(bool(t.c_cflag & CSTOPB), true);

    // A rate below 8 baud would divide by zero in the frame time-out; it never reaches the port.
    d.connection->close();
    d.owner.reset();
    flushDeferredDeletes();
    sets::portsSettings.setPortSettings(port, SerialPortSettings(0, 0, 1, 8));
    Device e(port, QStringLiteral("e"));
    QVERIFY(e.connection->open());
    QCOMPARE(e.connection->frameTimeout(), 50);
    QVERIFY(line->portTermios(t));
    QCOMPARE(int(cfgetospeed(&t)), int(B115200));
}

void TestSerialPortConnection::bytesFlowOnlyForTheHolder()
{
    const QString port = line->portName();
    Device a(port, QStringLiteral("a"));
    Device b(port, QStringLiteral("b"));
    QVERIFY(openQuietly({&a, &b}));

    QVERIFY(a.connection->acquire());
    QVERIFY(a.connection->isActive());
    QVERIFY(!b.connection->isActive());
    const QByteArray request = QByteArray::fromHex("0103000000020000");
    QCOMPARE(a.connection->write(request.constData(), request.size()), request.size());
    QCOMPARE(line->peerRead(request.size()), request);
    // Refused for a device that does not hold the line: nothing reaches the peer.
    QCOMPARE(b.connection->write("xy", 2), 0);
    QCOMPARE(line->peerDrain(100), QByteArray());

    QVERIFY(line->peerWrite(QByteArray::fromHex("01030400010002")));
    QTRY_COMPARE_WITH_TIMEOUT(a.connection->device()->bytesAvailable(), qint64(7), 3000);
    QVERIFY(a.owner->events.contains(QStringLiteral("readyRead")));
    QVERIFY(!b.owner->events.contains(QStringLiteral("readyRead")));
    QCOMPARE(b.connection->device()->bytesAvailable(), qint64(0));
    char buf[16];
    QCOMPARE(b.connection->read(buf, sizeof buf), 0);
    QCOMPARE(a.connection->read(buf, sizeof buf), 7);
    QCOMPARE(QByteArray(buf, 7), QByteArray::fromHex("01030400010002"));
    QCOMPARE(log->take(), QStringList({QStringLiteral("%1 << 01 03 00 00 00 02 00 00 [8]").arg(port),
                                       QStringLiteral("%1 >> 01 03 04 00 01 00 02 [7]").arg(port)}));

    // Bytes that arrive while nobody holds the line are dropped, so a late answer never reaches
    // the next device's transaction.
    a.connection->release();
    QVERIFY(line->peerWrite(QByteArray::fromHex("0102")));
    QTest::qWait(200);
    QVERIFY(b.connection->acquire());
    QCOMPARE(b.connection->device()->bytesAvailable(), qint64(0));

    // clear drops what the port holds, but not for a device that does not hold the line: the
    // holder's answer stays.
    QVERIFY(line->peerWrite(QByteArray::fromHex("0a0b0c")));
    QTRY_COMPARE_WITH_TIMEOUT(b.connection->device()->bytesAvailable(), qint64(3), 3000);
    a.connection->clear();
    QCOMPARE(b.connection->device()->bytesAvailable(), qint64(3));
    b.connection->clear();
    QCOMPARE(b.connection->device()->bytesAvailable(), qint64(0));
}

void TestSerialPortConnection::turnTaking()
{
    const QString port = line->portName();
    Device a(port, QStringLiteral("a"));
    Device b(port, QStringLiteral("b"));
    Device c(port, QStringLiteral("c"));
    QVERIFY(openQuietly({&a, &b, &c}));

    QVERIFY(a.connection->acquire());
    // Asking again while holding: granted, not queued.
    QVERIFY(a.connection->acquire());
    QVERIFY(!b.connection->acquire());
    QVERIFY(!c.connection->acquire());
    // Asking twice while another holds: queued once.
    QVERIFY(!b.connection->acquire());
    SerialPortServer *server = serverOf(port);
    QCOMPARE(server->waiting(), (QList<SerialPort *>{b.connection->port(), c.connection->port()}));

    // A release by a device that does not hold the line changes nothing.
    c.connection->release();
    QVERIFY(a.connection->isActive());
    QCOMPARE(server->waiting().size(), 2);
    QVERIFY(b.owner->take().isEmpty());

    // The holder releases: the head of the queue is woken at once, but still has to ask.
    a.connection->release();
    QCOMPARE(b.owner->take(), QStringList{QStringLiteral("poll")});
    QVERIFY(c.owner->take().isEmpty());
    QCOMPARE(server->activeClient(), nullptr);
    QVERIFY(b.connection->acquire());
    QCOMPARE(server->waiting(), QList<SerialPort *>{c.connection->port()});

    b.connection->release();
    QCOMPARE(c.owner->take(), QStringList{QStringLiteral("poll")});
    QVERIFY(c.connection->acquire());
    c.connection->release();
    QVERIFY(a.owner->take().isEmpty());

    // Without an owner the wake-up is the canActive signal.
    SerialPortConnection orphan(port, nullptr);
    QSignalSpy canActive(&orphan, &Connection::canActive);
    QVERIFY(a.connection->acquire());
    QVERIFY(!orphan.acquire());
    a.connection->release();
    QCOMPARE(canActive.count(), 1);
}

void TestSerialPortConnection::destroyedWhileHolding()
{
    const QString port = line->portName();
    Device a(port, QStringLiteral("a"));
    Device b(port, QStringLiteral("b"));
    QVERIFY(a.connection->open());
    QVERIFY(b.connection->open());
    b.owner->take();
    QVERIFY(a.connection->acquire());
    QVERIFY(!b.connection->acquire());
    log->take();

    // The holder's device goes away in the middle of a transaction.
    a.owner.reset();
    SerialPortServer *server = serverOf(port);
    QVERIFY(server);
    QCOMPARE(server->activeClient(), nullptr);
    QVERIFY(server->waiting().isEmpty() || server->waiting() == QList<SerialPort *>{b.connection->port()});
    // Not woken from inside the destructor ...
    QVERIFY(b.owner->take().isEmpty());
    // ... but from the event loop.
    QTRY_COMPARE_WITH_TIMEOUT(b.owner->events, QStringList{QStringLiteral("poll")}, 3000);
    QVERIFY(b.connection->acquire());
    // The port stays open for the device that remains.
    QVERIFY(server->isOpen());
    QVERIFY(log->take().isEmpty());
    QCOMPARE(b.connection->write("z", 1), 1);
    QCOMPARE(line->peerRead(1), QByteArray("z"));

    // The last device going closes the port and, later, drops the shared server.
    log->take();
    b.owner.reset();
    QCOMPARE(log->take(), QStringList{port + QStringLiteral(": closed")});
    flushDeferredDeletes();
    QCOMPARE(serverOf(port), nullptr);
}

void TestSerialPortConnection::destroyedWhileWaiting()
{
    const QString port = line->portName();
    Device a(port, QStringLiteral("a"));
    Device b(port, QStringLiteral("b"));
    Device c(port, QStringLiteral("c"));
    for (Device *d : {&a, &b, &c})
        QVERIFY(d->connection->open());
    QVERIFY(a.connection->acquire());
    QVERIFY(!b.connection->acquire());
    QVERIFY(!c.connection->acquire());
    c.owner->take();

    SerialPort *waitingPort = b.connection->port();
    b.owner.reset();
    SerialPortServer *server = serverOf(port);
    QCOMPARE(server->waiting(), QList<SerialPort *>{c.connection->port()});
    QVERIFY(!server->waiting().contains(waitingPort));
    QVERIFY(a.connection->isActive());

    // The next release wakes the device behind the one that went away.
    a.connection->release();
    QCOMPARE(c.owner->take(), QStringList{QStringLiteral("poll")});
    QVERIFY(c.connection->acquire());
    QTest::qWait(50);
    QVERIFY(!a.owner->events.contains(QStringLiteral("poll")));
}

void TestSerialPortConnection::reopenDoesNotCutAnotherHolder()
{
    const QString port = line->portName();
    Device a(port, QStringLiteral("a"));
    Device b(port, QStringLiteral("b"));
    QVERIFY(openQuietly({&a, &b}));

    // a is in the middle of a transaction when b asks for a reopen (after its own time-out).
    QVERIFY(a.connection->acquire());
    QCOMPARE(a.connection->write("\x01\x02", 2), 2);
    QVERIFY(b.connection->reopen());
    // The port was not closed under a.
    QCOMPARE(log->take(), QStringList{QStringLiteral("%1 << 01 02 [2]").arg(port)});
    QVERIFY(line->peerWrite(QByteArray("\x05\x06", 2)));
    QTRY_COMPARE_WITH_TIMEOUT(a.connection->device()->bytesAvailable(), qint64(2), 3000);
    QCOMPARE(line->peerRead(2), QByteArray("\x01\x02", 2));
    QCOMPARE(a.connection->state(), Connection::Connected);
    QCOMPARE(b.connection->state(), Connection::Connected);
    QVERIFY(a.owner->take() == QStringList{QStringLiteral("readyRead")});
    QVERIFY(b.owner->take().isEmpty());
}

void TestSerialPortConnection::reopenByHolderReopensForAll()
{
    const QString port = line->portName();
    Device a(port, QStringLiteral("a"));
    Device b(port, QStringLiteral("b"));
    QVERIFY(openQuietly({&a, &b}));

    QVERIFY(a.connection->acquire());
    QVERIFY(a.connection->reopen());
    QCOMPARE(log->take(), QStringList({port + QStringLiteral(": closed"), port + QStringLiteral(": opened")}));
    // The others stay open and keep their state.
    QCOMPARE(b.connection->state(), Connection::Connected);
    QVERIFY(b.owner->take().isEmpty());
    a.connection->release();
    QVERIFY(b.connection->acquire());
    QCOMPARE(b.connection->write("k", 1), 1);
    QCOMPARE(line->peerRead(1), QByteArray("k"));
    b.connection->release();

    // A reopen with nobody on the line, after the line vanished: every device loses the port.
    line->stop();
    QTRY_COMPARE_WITH_TIMEOUT(a.connection->state(), Connection::NotConnected, 5000);
    log->take();
    a.owner->take();
    b.owner->take();
    // A device that lost the port simply tries to open it again.
    QVERIFY(!a.connection->reopen());
    QCOMPARE(a.owner->take(), QStringList{QStringLiteral("notConnected 1")});
}

void TestSerialPortConnection::portDisappearsAndComesBack()
{
    const QString port = line->portName();
    Device a(port, QStringLiteral("a"));
    Device b(port, QStringLiteral("b"));
    QVERIFY(openQuietly({&a, &b}));
    QVERIFY(a.connection->acquire());
    QVERIFY(!b.connection->acquire());
    log->take();

    // The line goes away (a USB adapter pulled): every device of the port is told.
    line->stop();
    QTRY_COMPARE_WITH_TIMEOUT(a.connection->state(), Connection::NotConnected, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(b.connection->state(), Connection::NotConnected, 5000);
    QCOMPARE(a.owner->take(), QStringList({QStringLiteral("state 4->0"), QStringLiteral("notConnected 1")}));
    QCOMPARE(b.owner->take(), QStringList({QStringLiteral("state 4->0"), QStringLiteral("notConnected 1")}));
    const QStringList lines = log->take();
    QVERIFY2(lines.contains(port + QStringLiteral(": closed")), qPrintable(lines.join('\n')));
    QVERIFY(lines.contains(QStringLiteral("a: disconnected from ") + port));
    QVERIFY(lines.contains(QStringLiteral("b: disconnected from ") + port));
    SerialPortServer *server = serverOf(port);
    QVERIFY(!server->isOpen());
    // Nobody holds the line of a lost port.
    QCOMPARE(server->activeClient(), nullptr);

    // While it is gone, opening fails and says why.
    QVERIFY(!a.connection->open());
    QCOMPARE(a.owner->take(), QStringList{QStringLiteral("notConnected 1")});
    QVERIFY(log->take().first().startsWith(port + QStringLiteral(": not opened - ")));

    // The line comes back under the same name.
    QVERIFY(line->start());
    QVERIFY(a.connection->open());
    QVERIFY(b.connection->open());
    QVERIFY(a.connection->acquire());
    QCOMPARE(a.connection->write("ok", 2), 2);
    QCOMPARE(line->peerRead(2), QByteArray("ok"));
}

// A line that does not drain (the peer's terminal is not read, and the port sends only from the
// event loop): what the line holds unsent never passes its limit; the device whose write would
// pass it is closed as failed, and the backlog, worthless to every device, is dropped, while the
// other device on the line keeps its port open.
void TestSerialPortConnection::unsentBacklogBounded()
{
    const QString port = line->portName();
    Device a(port, QStringLiteral("a"));
    Device b(port, QStringLiteral("b"));
    QVERIFY(openLoggingErrors({&a, &b}));
    const qint64 limit = a.connection->unsentLimit();
    QCOMPARE(limit, SerialPortConnection::lineUnsentLimit);

    QVERIFY(a.connection->acquire());
    // Past the silence after the opening, so the first frame leaves with its write.
    QVERIFY(spinUntil([&] { return a.connection->sendDelay() == 0; }, 3000));
    const QByteArray frame(256, '\x55');
    int accepted = 0;
    // The first frame is handed to the system with its write (a pseudo-terminal does not count
    // what its peer has not read); the others wait for the line's silence, and those are bounded.
    while (a.connection->write(frame.constData(), frame.size()) == frame.size()) {
        QVERIFY(a.connection->unsentBytes() <= limit);
        QVERIFY(++accepted <= limit / frame.size() + 1);
    }
    QCOMPARE(accepted, int(limit / frame.size()) + 1);
    // The backlog is the line's, whoever looks.
    QCOMPARE(b.connection->unsentBytes(), limit);

    QTRY_COMPARE_WITH_TIMEOUT(a.connection->state(), Connection::NotConnected, 5000);
    QCOMPARE(a.owner->take(), QStringList({"state 4->0", "notConnected 1"}));
    QCOMPARE(log->take(), QStringList{QStringLiteral("a: %1 does not read, more than 65536 bytes unsent: connection closed").arg(port)});
    QCOMPARE(b.connection->state(), Connection::Connected);
    QVERIFY(b.owner->events.isEmpty());
    QVERIFY(b.connection->port()->isPortOpen());
    QCOMPARE(b.connection->unsentBytes(), qint64(0));

    // The device opens the line again by the ordinary rules and writes.
    QVERIFY(a.connection->open());
    QVERIFY(a.connection->acquire());
    QCOMPARE(a.connection->write(frame.constData(), frame.size()), frame.size());
}

enum SilenceAfter { AfterReply, AfterHandOver, AfterOwnFrame };
Q_DECLARE_METATYPE(SilenceAfter)

void TestSerialPortConnection::silenceBeforeEveryFrame_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<SilenceAfter>("after");
    // The line's silence (three and a half characters of 11 bits, 1.75 ms above 19200 baud) and
    // the time of one character on the wire, in microseconds.
    QTest::addColumn<int>("silenceUs");
    QTest::addColumn<int>("characterUs");
    QTest::newRow("reply, 9600") << 9600 << AfterReply << 4010 << 1145;
    QTest::newRow("reply, 19200") << 19200 << AfterReply << 2005 << 572;
    QTest::newRow("reply, 115200") << 115200 << AfterReply << 1750 << 95;
    QTest::newRow("hand-over, 9600") << 9600 << AfterHandOver << 4010 << 1145;
    QTest::newRow("hand-over, 38400") << 38400 << AfterHandOver << 1750 << 286;
    QTest::newRow("own frame, 9600") << 9600 << AfterOwnFrame << 4010 << 1145;
    QTest::newRow("own frame, 1200") << 1200 << AfterOwnFrame << 32083 << 9166;
}

void TestSerialPortConnection::silenceBeforeEveryFrame()
{
    QFETCH(int, baud);
    QFETCH(SilenceAfter, after);
    QFETCH(int, silenceUs);
    QFETCH(int, characterUs);
    using std::chrono::microseconds;
    QCOMPARE(std::chrono::duration_cast<microseconds>(SerialPortServer::minimumSilence(baud)).count(), qint64(silenceUs));
    QCOMPARE(std::chrono::duration_cast<microseconds>(SerialPortServer::characterTime(baud)).count(), qint64(characterUs));
    const microseconds silence(silenceUs);
    const QString port = line->portName();
    sets::portsSettings.setPortSettings(port, SerialPortSettings(baud, 0, 1, 8));
    Device a(port, QStringLiteral("a"));
    Device b(port, QStringLiteral("b"));
    SerialPortServer *server = openLoggingErrors({&a, &b});
    QVERIFY(server);
    const QByteArray &request = modbusRead;
    const QByteArray reply = QByteArray::fromHex("010302007bf867");

    // Only a frame written within the silence shows whether the line waits: one written later
    // leaves at once whatever the line does. A loaded machine may get there too late; the
    // exchange is tried again until one frame is written in time.
    int tries = 0;
    for (bool shown = false; !shown; ++tries) {
        if (tries == 20)
            QSKIP(qPrintable(QStringLiteral("not once in %1 tries was a frame written within the line's silence of %2 us: "
                                            "the machine is too busy to show it").arg(tries).arg(silenceUs)));
        QVERIFY(a.connection->acquire());
        // Past the silence that follows the opening, or the previous try.
        QVERIFY(spinUntil([&] { return a.connection->sendDelay() == 0 && a.connection->unsentBytes() == 0; }, 3000));
        Clock::time_point lineQuietFrom;
        Device *sender = &a;
        if (after == AfterOwnFrame) {
            // No answer in between: the silence counts from when the first frame has left the
            // port, its characters one after the other on the wire at the line's rate.
            const Clock::time_point handedOver = Clock::now();
            QCOMPARE(a.connection->write(request.constData(), request.size()), request.size());
            QCOMPARE(server->heldBytes(), qint64(0));
            lineQuietFrom = handedOver + request.size() * microseconds(characterUs);
        } else {
            lineQuietFrom = Clock::now();
            QVERIFY(line->peerWrite(reply));
            QVERIFY(spinUntil([&] { return a.connection->device()->bytesAvailable() == reply.size(); }, 3000));
            char buf[16];
            QCOMPARE(a.connection->read(buf, sizeof buf), reply.size());
            if (after == AfterHandOver) {
                QVERIFY(!b.connection->acquire());
                a.connection->release();
                QVERIFY(b.connection->acquire());
                sender = &b;
            }
        }
        QCOMPARE(sender->connection->write(request.constData(), request.size()), request.size());
        shown = Clock::now() - lineQuietFrom < silence;
        // Written within the silence: the frame waits in the line, and a response time-out is told
        // how long.
        if (shown) {
            QCOMPARE(server->heldBytes(), qint64(request.size()));
            QVERIFY(sender->connection->sendDelay() > 0);
        }

        const int expected = after == AfterOwnFrame ? 2 * request.size() : request.size();
        const Arrivals arrivals = peerArrivals(line->peerFd(), expected, 3000);
        QCOMPARE(arrivals.bytes, after == AfterOwnFrame ? request + request : request);
        const Clock::duration gap = arrivals.at(expected - request.size()) - lineQuietFrom;
        QVERIFY2(gap >= silence, qPrintable(QStringLiteral("%1 us, the silence is %2 us").arg(micros(gap)).arg(silenceUs)));
        sender->connection->release();
    }
}

void TestSerialPortConnection::bytesWaitingAtThePortPutTheFrameOff_data()
{
    QTest::addColumn<bool>("cleared");
    QTest::newRow("read later") << false;
    // A Modbus master clears the port before each request: what it throws away was heard too.
    QTest::newRow("cleared first") << true;
}

// Bytes that have reached the port but that the program has not read yet (its read notification
// comes on a later pass of the event loop) break the line's silence as much as bytes read: a
// frame written now is held for a silence counted from the moment they were found, and the
// device that holds the line still gets them.
void TestSerialPortConnection::bytesWaitingAtThePortPutTheFrameOff()
{
    QFETCH(bool, cleared);
    using std::chrono::microseconds;
    const QString port = line->portName();
    sets::portsSettings.setPortSettings(port, SerialPortSettings(9600, 0, 1, 8));
    const microseconds silence(4010);
    Device a(port, QStringLiteral("a"));
    SerialPortServer *server = openLoggingErrors({&a});
    QVERIFY(server);
    QVERIFY(a.connection->acquire());
    // Long past the silence after the opening.
    QVERIFY(spinUntil([&] { return a.connection->sendDelay() == 0 && a.connection->unsentBytes() == 0; }, 3000));
    QTest::qWait(20);
    // A frame written on a silent line goes to the system with its write, not on a later pass of
    // the event loop: the peer has it before any pass runs.
    QCOMPARE(a.connection->write(linkReset.constData(), linkReset.size()), linkReset.size());
    QCOMPARE(server->bytesToWrite(), qint64(0));
    QVERIFY(!a.connection->holdsUnsentFrame());
    pollfd peer{line->peerFd(), POLLIN, 0};
    QCOMPARE(::poll(&peer, 1, 3000), 1);
    QCOMPARE(peerArrivals(line->peerFd(), linkReset.size(), 3000).bytes, linkReset);
    QVERIFY(spinUntil([&] { return a.connection->sendDelay() == 0; }, 3000));
    QTest::qWait(20);
    const QByteArray copy = QByteArray::fromHex("010302007bf867");
    QVERIFY(line->peerWrite(copy));
    // At the port, not read: no pass of the event loop runs until the frame is written.
    pollfd readable{int(server->handle()), POLLIN, 0};
    QCOMPARE(::poll(&readable, 1, 3000), 1);
    if (cleared)
        a.connection->clear();
    const Clock::time_point written = Clock::now();
    const QByteArray &request = modbusRead;
    QCOMPARE(a.connection->write(request.constData(), request.size()), request.size());
    QCOMPARE(server->heldBytes(), qint64(request.size()));
    QVERIFY(a.connection->holdsUnsentFrame());
    QVERIFY(a.connection->sendDelay() > 0);
    const Arrivals arrivals = peerArrivals(line->peerFd(), request.size(), 3000);
    QCOMPARE(arrivals.bytes, request);
    const Clock::duration gap = arrivals.at(0) - written;
    QVERIFY2(gap >= silence, qPrintable(QStringLiteral("%1 us, the silence is %2 us").arg(micros(gap)).arg(silence.count())));
    if (!cleared)
        QTRY_COMPARE_WITH_TIMEOUT(a.connection->device()->bytesAvailable(), qint64(copy.size()), 3000);
    a.connection->release();
    sets::portsSettings.setPortSettings(port, SerialPortSettings());
}

void TestSerialPortConnection::keepSilent()
{
    const QString port = line->portName();
    Device a(port, QStringLiteral("a"));
    Device b(port, QStringLiteral("b"));
    QVERIFY(openLoggingErrors({&a, &b}));
    const QByteArray frame = QByteArray::fromHex("1049014a16");

    // The holder's frame waits for the silence it asked for; what arrives meanwhile is still
    // delivered to it.
    QVERIFY(a.connection->acquire());
    Clock::time_point asked = Clock::now();
    a.connection->keepSilent(300);
    QCOMPARE(a.connection->write(frame.constData(), frame.size()), frame.size());
    // Far above the line's own silence (at most 32 ms, at 1200 baud), with room for a stall.
    QVERIFY(a.connection->sendDelay() > 100);
    // A frame written next waits behind the held one: its 5 characters (0.5 ms at 115200 baud)
    // and a silence of 1.75 ms more.
    QVERIFY(a.connection->sendDelay() <= 303);
    QVERIFY(line->peerWrite(QByteArray::fromHex("e5")));
    QTRY_COMPARE_WITH_TIMEOUT(a.connection->device()->bytesAvailable(), qint64(1), 3000);
    Arrivals arrivals = peerArrivals(line->peerFd(), frame.size(), 3000);
    QCOMPARE(arrivals.bytes, frame);
    QVERIFY2(arrivals.at(0) - asked >= std::chrono::milliseconds(300), qPrintable(QString::number(micros(arrivals.at(0) - asked))));
    QCOMPARE(a.connection->device()->bytesAvailable(), qint64(1));

    // The silence is the line's: another device that takes the line meanwhile waits too.
    asked = Clock::now();
    a.connection->keepSilent(200);
    a.connection->release();
    QVERIFY(b.connection->acquire());
    QCOMPARE(b.connection->write(frame.constData(), frame.size()), frame.size());
    arrivals = peerArrivals(line->peerFd(), frame.size(), 3000);
    QCOMPARE(arrivals.bytes, frame);
    QVERIFY2(arrivals.at(0) - asked >= std::chrono::milliseconds(200), qPrintable(QString::number(micros(arrivals.at(0) - asked))));

    // Clearing the line drops a frame that still waits, as it drops what the port holds unsent.
    b.connection->keepSilent(100);
    QCOMPARE(b.connection->write(frame.constData(), frame.size()), frame.size());
    b.connection->clear();
    QCOMPARE(b.connection->unsentBytes(), qint64(0));
    QCOMPARE(line->peerDrain(300), QByteArray());
}

enum HolderLeaves { Releases, Closes, IsDestroyed, Withdraws };
Q_DECLARE_METATYPE(HolderLeaves)

void TestSerialPortConnection::heldFrameGoesWithItsDevice_data()
{
    QTest::addColumn<HolderLeaves>("leaves");
    QTest::newRow("released") << Releases;
    QTest::newRow("closed") << Closes;
    QTest::newRow("destroyed") << IsDestroyed;
    // The holder keeps the line but takes its frame back (a repetition whose request was answered).
    QTest::newRow("withdrawn") << Withdraws;
}

// A device that gives the line up while its frame waits for the silence takes the frame with it:
// it never leaves in the turn of the device that writes next, nor in one write with that one's.
void TestSerialPortConnection::heldFrameGoesWithItsDevice()
{
    QFETCH(HolderLeaves, leaves);
    const QString port = line->portName();
    Device a(port, QStringLiteral("a"));
    Device b(port, QStringLiteral("b"));
    SerialPortServer *server = openLoggingErrors({&a, &b});
    QVERIFY(server);
    const QByteArray &stale = modbusRead;
    const QByteArray &frame = linkReset;

    QVERIFY(a.connection->acquire());
    const Clock::time_point asked = Clock::now();
    a.connection->keepSilent(200);
    QCOMPARE(a.connection->write(stale.constData(), stale.size()), stale.size());
    QCOMPARE(server->heldBytes(), qint64(stale.size()));
    QVERIFY(!b.connection->acquire());
    // The frame's withdrawal is told beside its data line: it was not sent, and why.
    appLog.device.mask = DeviceLogEntity::Error | DeviceLogEntity::Data;
    log->take();
    Device *next = &b;
    if (leaves == Releases)
        a.connection->release();
    else if (leaves == Closes)
        a.connection->close();
    else if (leaves == IsDestroyed)
        a.owner.reset();
    if (leaves == Withdraws) {
        QCOMPARE(a.connection->dropHeldFrame("test"), stale.size());
        next = &a;
    }
    QCOMPARE(server->heldBytes(), qint64(0));
    const char *why = leaves == Releases ? "the device gave the line back"
                    : leaves == Closes   ? "the port was closed"
                    : leaves == Withdraws ? "test"
                                          : "the device left the line";
    QCOMPARE(log->take().filter(QStringLiteral("not sent")),
             QStringList{QStringLiteral("%1: not sent: 01 03 00 0a 00 01 a4 08 [8], %2").arg(port, QLatin1String(why))});
    appLog.device.mask = DeviceLogEntity::Error;
    QVERIFY(next->connection->acquire());
    // Only the silence the line was asked for holds the next frame back.
    QVERIFY(next->connection->sendDelay() <= 200);
    QCOMPARE(next->connection->write(frame.constData(), frame.size()), frame.size());
    const Arrivals arrivals = peerArrivals(line->peerFd(), frame.size(), 3000);
    QCOMPARE(arrivals.bytes.toHex(' '), frame.toHex(' '));
    QVERIFY2(arrivals.at(0) - asked >= std::chrono::milliseconds(200), qPrintable(QString::number(micros(arrivals.at(0) - asked))));
    QCOMPARE(line->peerDrain(100).toHex(' '), QByteArray());
}

// Two frames of the holder that wait for the silence leave one by one, each after its silence, and
// a frame written behind them is told that it waits for both.
void TestSerialPortConnection::heldFramesLeaveOneByOne()
{
    const QString port = line->portName();
    // 1200 baud: a character takes 9.166 ms, the silence is 32.083 ms.
    sets::portsSettings.setPortSettings(port, SerialPortSettings(1200, 0, 1, 8));
    Device a(port, QStringLiteral("a"));
    QVERIFY(openLoggingErrors({&a}));
    const QByteArray &first = linkReset;
    const QByteArray second = QByteArray::fromHex("107b058016");
    const auto frameAndSilence = std::chrono::microseconds(5 * 9166 + 32083);

    QVERIFY(a.connection->acquire());
    const Clock::time_point asked = Clock::now();
    a.connection->keepSilent(100);
    QCOMPARE(a.connection->write(first.constData(), first.size()), first.size());
    QCOMPARE(a.connection->write(second.constData(), second.size()), second.size());
    // A frame written now would leave behind both, each with its time on the wire and its silence.
    const int delay = a.connection->sendDelay();
    QVERIFY2(Clock::now() + std::chrono::milliseconds(delay) >= asked + std::chrono::milliseconds(100) + 2 * frameAndSilence,
             qPrintable(QString::number(delay)));
    const Arrivals arrivals = peerArrivals(line->peerFd(), 2 * first.size(), 3000);
    QCOMPARE(arrivals.bytes.toHex(' '), (first + second).toHex(' '));
    // The second left once the first had gone out and the line had been silent behind it.
    const Clock::duration secondAt = arrivals.at(first.size()) - asked;
    QVERIFY2(secondAt >= std::chrono::milliseconds(100) + frameAndSilence, qPrintable(QString::number(micros(secondAt))));
}

QTEST_MAIN(TestSerialPortConnection)
#include "tst_serialportconnection.moc"
