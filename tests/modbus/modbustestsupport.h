#pragma once

// Fixtures of the Modbus engine tests: frame and register byte helpers, an interface that records
// what the engine reports, a byte-script connection for framing tests without a medium, peer
// processes on loopback, and a scripted TCP peer that sends replies no real slave sends.

#include "../heldline.h"
#include "connections/connection.h"
#include "core/settings.h"
#include "log/applog.h"
#include "modbus/modbus.h"
#include "modbus/modbusinterface.h"
#include "modbus/modbuslogentity.h"
#include "modbus/modbusrtu.h"
#include "modbus/modbustcp.h"
#include "pollsidestub.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QIODevice>
#include <QList>
#include <QPointer>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <cstring>
#include <functional>
#include <memory>

namespace mbtest {

// One report of the engine.
struct Report
{
    QString what; // "bits", "registers", "coils", "writeRegisters", "identify"
    int start = 0;
    int count = 0;
    QByteArray data;
    Modbus::Result result = Modbus::Ok;
    qint64 atMs = 0; // since the recorder was made
};

inline const char *resultName(Modbus::Result r)
{
    switch (r) {
    case Modbus::Ok:
        return "Ok";
    case Modbus::BadReply:
        return "BadReply";
    case Modbus::NoReply:
        return "NoReply";
    }
    return "?";
}

// Bytes from hex text; blanks between the bytes are allowed.
inline QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Host-order register bytes, as the engine hands them over and takes them.
inline QByteArray registers(const QList<int> &values)
{
    QByteArray out;
    for (int v : values) {
        const quint16 r = quint16(v);
        out.append(reinterpret_cast<const char *>(&r), 2);
    }
    return out;
}

inline QList<int> toList(const QByteArray &hostRegisters)
{
    QList<int> out;
    for (int i = 0; i + 1 < hostRegisters.size(); i += 2) {
        quint16 v;
        std::memcpy(&v, hostRegisters.constData() + i, 2);
        out << v;
    }
    return out;
}

// An RTU frame with its CRC appended.
inline QByteArray withCrc(const QByteArray &frame)
{
    QByteArray f = frame;
    f.resize(frame.size() + 2);
    ModbusRtu::appendCrc(f.data(), frame.size());
    return f;
}

// Starts the request of Modbus function fc on engine; false when the engine refuses it.
inline bool startRequest(Modbus *engine, int fc, int start, int count, const QByteArray &data = QByteArray())
{
    switch (fc) {
    case 1:
    case 2:
        return engine->readBits(fc == 1, quint16(start), quint16(count));
    case 3:
    case 4:
        return engine->readRegisters(fc == 3, quint16(start), quint16(count));
    case 15:
        return engine->writeCoils(quint16(start), quint16(count), data.constData());
    case 16:
        return engine->writeRegisters(quint16(start), quint16(count), data.constData());
    case 17:
        return engine->identify();
    }
    return false;
}

// The poll side is not exercised by the engine tests.
class RecordingInterface : public PollSideStub<ModbusInterface>
{
public:
    RecordingInterface() : PollSideStub<ModbusInterface>(nullptr) { clock.start(); }

    QString deviceName() const override { return QStringLiteral("dev1"); }
    void pollStep() override {}
    void onReadyRead() override
    {
        if (engine)
            engine->readReady();
    }
    void onNotConnected(bool) override { ++notConnectedCount; }
    void onConnectionStateChanged(int, int newState) override { states << newState; }

    void onBitsRead(quint16 start, quint16 count, const QByteArray &bits, Modbus::Result result) override
    {
        record(QStringLiteral("bits"), start, count, bits, result);
    }
    void onRegistersRead(quint16 start, quint16 count, const QByteArray &registers, Modbus::Result result) override
    {
        record(QStringLiteral("registers"), start, count, registers, result);
    }
    void onCoilsWritten(quint16 start, quint16 count, Modbus::Result result) override
    {
        record(QStringLiteral("coils"), start, count, QByteArray(), result);
    }
    void onRegistersWritten(quint16 start, quint16 count, Modbus::Result result) override
    {
        record(QStringLiteral("writeRegisters"), start, count, QByteArray(), result);
    }
    void identifyCompleted(const QByteArray &data, Modbus::Result result) override
    {
        record(QStringLiteral("identify"), 0, 0, data, result);
    }
    void setProtocolError(const Protocol::Error &error) override { protocolErrors << error.code(); }
    void setExceptionCode(int code) override { exceptions << code; }

    // Reports of e go to this recorder; e runs as the tests' device "dev1".
    void attach(Modbus *e, int attempts, int timeout)
    {
        engine = e;
        e->setAttempts(attempts);
        e->setTimeout(timeout);
        e->setLogName(QStringLiteral("dev1"));
    }

    Modbus *engine = nullptr;
    QList<Report> reports;
    QList<int> protocolErrors;
    QList<int> exceptions;
    QList<int> states;
    int notConnectedCount = 0;
    // Runs after each report is recorded (the engine is idle by then).
    std::function<void(const Report &)> afterReport;
    QElapsedTimer clock;

private:
    void record(const QString &what, int start, int count, const QByteArray &data, Modbus::Result result)
    {
        Report r;
        r.what = what;
        r.start = start;
        r.count = count;
        r.data = data;
        r.result = result;
        r.atMs = clock.elapsed();
        reports << r;
        if (afterReport)
            afterReport(r);
    }
};

// An unbuffered device that keeps what is written and serves scripted input.
class ScriptDevice : public QIODevice
{
public:
    ScriptDevice() { open(QIODevice::ReadWrite | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return incoming.size() + QIODevice::bytesAvailable(); }

    QByteArray written;
    QByteArray incoming;
    int writeCalls = 0;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin<qint64>(maxSize, incoming.size());
        std::memcpy(data, incoming.constData(), size_t(n));
        incoming.remove(0, int(n));
        return n;
    }
    qint64 writeData(const char *data, qint64 size) override
    {
        ++writeCalls;
        written.append(data, int(size));
        return size;
    }
};

// A connection over a ScriptDevice: what the engine sends lands in written(), and feed() hands
// bytes to the engine as if they had arrived.
class ScriptConnection : public Connection, public HeldLine
{
public:
    ScriptConnection(int kind, DeviceInterface *owner) : Connection(kind, owner)
    {
        setDevice(&m_dev);
    }
    ~ScriptConnection() override { setDevice(nullptr); }

    bool open() override
    {
        setState(Connected);
        return true;
    }
    void close() override { setState(NotConnected); }
    void clear() override { m_dev.incoming.clear(); }
    QString description() const override { return QStringLiteral("script"); }
    int frameTimeout() override { return frameTimeoutMs; }
    // The silence that ends a frame: short, so that tests of a frame cut off end fast.
    int frameTimeoutMs = 50;

    void feed(const QByteArray &bytes)
    {
        m_dev.incoming += bytes;
        onReadyRead();
    }
    QByteArray takeWritten()
    {
        const QByteArray out = m_dev.written;
        m_dev.written.clear();
        return out;
    }
    void setDeviceState(State s) { setState(s); }

    // A serial line that holds what is written for its silence (HeldLine).
    int sendDelay() const override { return delay; }
    int dropHeldFrame(const char *reason) override { return withdraw(reason); }
    bool holdsUnsentFrame() const override { return holdsUnsent(); }

protected:
    qint64 sendNow(const char *data, int len) override
    {
        wrote(len);
        return Connection::sendNow(data, len);
    }

private:
    ScriptDevice m_dev;
};

// Engine, recorder and scripted connection of one case, RTU or TCP framing.
struct ScriptRig
{
    explicit ScriptRig(bool tcp, int attempts = 1, int timeout = 120)
    {
        connection = new ScriptConnection(tcp ? 1 : 0, &iface);
        if (tcp)
            engine = new ModbusTcp(connection, &iface);
        else
            engine = new ModbusRtu(connection, &iface);
        iface.attach(engine, attempts, timeout);
        connection->open();
    }

    bool start(int fc, int start, int count, const QByteArray &data = QByteArray())
    {
        return startRequest(engine, fc, start, count, data);
    }

    RecordingInterface iface;
    ScriptConnection *connection = nullptr;
    Modbus *engine = nullptr;
};

// A peer program that prints "PORT <n>" (or "READY") once it serves.
class PeerProcess
{
public:
    ~PeerProcess() { stop(); }

    bool start(const QString &program, const QStringList &args)
    {
        m_process.setProgram(program);
        m_process.setArguments(args);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        QByteArray out;
        QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            if (!m_process.canReadLine() && !m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
                break;
            while (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine().trimmed();
                if (line.startsWith("PORT ")) {
                    port = quint16(line.mid(5).toUInt());
                    return port != 0;
                }
                if (line == "READY")
                    return true;
            }
        }
        qWarning() << "peer did not start:" << program << args << m_process.readAllStandardError();
        return false;
    }

    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    quint16 port = 0;

private:
    QProcess m_process;
};

inline QString peerSlaveProgram()
{
    return QStringLiteral(PEER_MODBUS_SLAVE);
}

inline QString peersDir()
{
    return QStringLiteral(PEERS_DIR);
}

// A Modbus TCP frame.
inline QByteArray tcpFrame(quint16 transactionId, quint8 unit, const QByteArray &pdu)
{
    QByteArray f;
    f.append(char(transactionId >> 8)).append(char(transactionId & 0xFF));
    f.append('\0').append('\0');
    const int length = pdu.size() + 1;
    f.append(char(length >> 8)).append(char(length & 0xFF));
    f.append(char(unit));
    f.append(pdu);
    return f;
}

// A loopback TCP peer that hands each received Modbus TCP request to a script.
class ScriptedTcpPeer : public QObject
{
public:
    // request: one whole request frame; index: 0 for the first request of the peer.
    using Script = std::function<void(const QByteArray &request, QTcpSocket *socket, int index)>;

    bool listen()
    {
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            return false;
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                sockets << s;
                connect(s, &QTcpSocket::readyRead, this, [this, s] { onData(s); });
            }
        });
        return true;
    }
    quint16 port() const { return m_server.serverPort(); }

    Script script;
    QList<QByteArray> requests;
    QList<QPointer<QTcpSocket>> sockets;

private:
    void onData(QTcpSocket *s)
    {
        QByteArray &buf = m_pending[s];
        buf += s->readAll();
        while (buf.size() >= 6) {
            const int length = (quint8(buf[4]) << 8) | quint8(buf[5]);
            if (buf.size() < 6 + length)
                break;
            const QByteArray request = buf.left(6 + length);
            buf.remove(0, 6 + length);
            const int index = requests.size();
            requests << request;
            if (script)
                script(request, s, index);
        }
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_pending;
};

// Texts of the log lines (stamp removed) while "show-log" is on.
class LogLines : public QObject
{
public:
    LogLines()
    {
        sets::mainSettings.log.showLog = true;
        appLog.device.mask = DeviceLogEntity::Error;
        appLog.modbus.mask = ModbusLogEntity::Enable;
        connect(&appLog, &Log::toLog, this, [this](const QString &line) {
            const int cut = line.indexOf(QLatin1String("] "));
            lines << (cut < 0 ? line : line.mid(cut + 2));
        }, Qt::DirectConnection);
    }
    QStringList take()
    {
        const QStringList out = lines;
        lines.clear();
        return out;
    }
    QStringList lines;
};

} // namespace mbtest
