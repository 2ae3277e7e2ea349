#include "connections/serialportconnection.h"

#include "connections/endpoint.h"
#include "core/texthelpers.h"
#include "log/applog.h"

#include <QDebug>
#include <QPointer>
#include <QTimerEvent>

#include <algorithm>

#include <sys/ioctl.h>

// ---------------------------------------------------------------------------------------------
// SerialPort

SerialPort::SerialPort(const QString &portName, Connection *owner)
    : QIODevice(owner), m_owner(owner), m_portName(portName)
{
}

SerialPort::~SerialPort()
{
    detach();
}

void SerialPort::attachServer()
{
    if (!m_server && !m_detached)
        m_server = SerialPortServer::instance(this);
}

void SerialPort::detach()
{
    if (m_detached)
        return;
    m_detached = true;
    // From here on nothing reaches the owner, which may be half destroyed.
    m_owner = nullptr;
    if (m_server) {
        SerialPortServer *server = m_server;
        m_server = nullptr;
        server->detach(this);
    }
    if (isOpen())
        QIODevice::close();
}

bool SerialPort::isActive() const
{
    return m_server && m_server->activeClient() == this;
}

bool SerialPort::acquire()
{
    attachServer();
    return m_server && m_server->acquire(this);
}

void SerialPort::release()
{
    attachServer();
    if (m_server)
        m_server->release(this);
}

bool SerialPort::reopen()
{
    attachServer();
    return m_server && m_server->reopen(this);
}

bool SerialPort::isPortOpen()
{
    attachServer();
    return m_server && m_server->isOpenFor(this);
}

bool SerialPort::openPort()
{
    attachServer();
    if (!m_server || !m_server->openFor(this))
        return false;
    // Unbuffered: the bytes stay in the shared port until the device that holds the line reads
    // them, so nothing is kept here for a device that lost its turn.
    if (!isOpen())
        QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    return true;
}

void SerialPort::closePort()
{
    attachServer();
    if (m_server)
        m_server->closeFor(this);
    if (isOpen())
        QIODevice::close();
}

int SerialPort::frameTimeout()
{
    attachServer();
    const int baud = m_server ? int(m_server->baudRate()) : SerialPortSettings::defaultBaudRate;
    // Bytes per second; the port never runs below the smallest allowed rate, but a rate that
    // could not be read must not end in a division by zero.
    const int bytesPerSecond = baud / 8;
    if (bytesPerSecond <= 0)
        return 50;
    return std::max(50, 50000 / bytesPerSecond);
}

void SerialPort::clearPort()
{
    attachServer();
    // Clearing the shared port while another device holds the line would throw away that
    // device's answer.
    if (m_server && m_server->isOpen() && (!m_server->activeClient() || isActive())) {
        // What the system received and is thrown away here was heard all the same.
        m_server->noteWaitingInput();
        m_server->clear(QSerialPort::AllDirections);
        m_server->dropHeld(this, SerialPortServer::lineCleared);
    }
}

void SerialPort::keepSilent(int ms)
{
    attachServer();
    if (m_server && m_server->isOpen())
        m_server->keepSilent(ms);
}

int SerialPort::sendDelay() const
{
    return m_server ? m_server->sendDelay() : 0;
}

int SerialPort::dropHeld(const char *reason)
{
    return m_server ? int(m_server->dropHeld(this, reason)) : 0;
}

bool SerialPort::holdsUnsent() const
{
    return m_server && m_server->holdsUnsentOf(this);
}

void SerialPort::clearOutput()
{
    attachServer();
    if (m_server && m_server->isOpen()) {
        m_server->clear(QSerialPort::Output);
        m_server->dropHeld(nullptr, SerialPortServer::lineCleared);
    }
}

void SerialPort::notifyCanActive()
{
    if (m_owner)
        m_owner->onCanActive();
}

void SerialPort::notifyBytesSent()
{
    if (m_owner)
        m_owner->onBytesSent();
}

void SerialPort::notifyReadyRead()
{
    if (m_owner)
        m_owner->onReadyRead();
    else if (!m_detached)
        emit readyRead();
}

void SerialPort::onPortLost()
{
    if (isOpen())
        QIODevice::close();
    if (m_owner)
        m_owner->onNotConnected();
}

qint64 SerialPort::bytesAvailable() const
{
    return QIODevice::bytesAvailable() + (isActive() ? m_server->bytesAvailable() : 0);
}

qint64 SerialPort::bytesToWrite() const
{
    return m_server && m_server->isOpen() ? m_server->bytesToWrite() + m_server->heldBytes() : 0;
}

qint64 SerialPort::systemBytesToWrite() const
{
    if (!m_server || !m_server->isOpen())
        return 0;
    int queued = 0;
    return ::ioctl(int(m_server->handle()), TIOCOUTQ, &queued) == 0 ? queued : 0;
}

qint64 SerialPort::readData(char *data, qint64 maxSize)
{
    return isActive() ? m_server->read(data, maxSize) : 0;
}

qint64 SerialPort::writeData(const char *data, qint64 maxSize)
{
    return isActive() ? m_server->transmit(this, data, maxSize) : 0;
}

// ---------------------------------------------------------------------------------------------
// SerialPortServer

QList<SerialPortServer *> &SerialPortServer::servers()
{
    static QList<SerialPortServer *> list;
    return list;
}

SerialPortServer *SerialPortServer::instance(SerialPort *client)
{
    SerialPortServer *server = nullptr;
    for (SerialPortServer *s : servers()) {
        if (s->m_name == client->portName()) {
            server = s;
            break;
        }
    }
    if (!server) {
        server = new SerialPortServer(client->portName());
        servers().append(server);
    }
    server->m_registered.insert(client);
    return server;
}

SerialPortServer::SerialPortServer(const QString &name)
    : QSerialPort(nullptr), m_name(name)
{
    // An empty location for a text that is no serial port name: the open fails with a clear error.
    setPortName(SerialPortSettings::deviceFilePath(name));

    // A value outside the allowed lists (a hand-edited or damaged table) is never handed to the
    // port: the default takes its place and the event log says so when the port opens.
    const SerialPortSettings &stored = sets::portsSettings.portSettings(name);
    m_settingsProblems = stored.invalidFieldTexts();
    m_settings = stored.validated();
    // Devices on a line speak 8-bit frames whatever the table holds.
    m_settings.dataBits = 8;

    setBaudRate(m_settings.baudRate, QSerialPort::AllDirections);
    setParity(static_cast<QSerialPort::Parity>(m_settings.parity));
    setStopBits(static_cast<QSerialPort::StopBits>(m_settings.stopBits));
    setDataBits(QSerialPort::Data8);
    setFlowControl(QSerialPort::NoFlowControl);
    setReadBufferSize(maxReadBuffer);

    connect(this, &QIODevice::readyRead, this, &SerialPortServer::onReadyRead);
    connect(this, &QSerialPort::errorOccurred, this, &SerialPortServer::onErrorOccurred);
    connect(this, &QIODevice::bytesWritten, this, &SerialPortServer::onBytesWritten);
}

SerialPortServer::~SerialPortServer()
{
    servers().removeAll(this);
    if (isOpen())
        closeDevice();
    dropHeld(nullptr, portClosed);
}

std::chrono::nanoseconds SerialPortServer::minimumSilence(int baudRate)
{
    if (baudRate <= 0)
        baudRate = SerialPortSettings::defaultBaudRate;
    if (baudRate > 19200)
        return std::chrono::microseconds(1750);
    // 3.5 characters of 11 bits.
    return std::chrono::nanoseconds(38500000000LL / baudRate);
}

std::chrono::nanoseconds SerialPortServer::characterTime(int baudRate)
{
    if (baudRate <= 0)
        baudRate = SerialPortSettings::defaultBaudRate;
    return std::chrono::nanoseconds(11000000000LL / baudRate);
}

SerialPortServer::Clock::time_point SerialPortServer::firstSendableAt() const
{
    Clock::time_point quietFrom = std::max(m_heardAt, m_sentEndAt);
    // Bytes the port has not handed to the system yet leave at the earliest now.
    const qint64 pending = bytesToWrite();
    if (pending > 0)
        quietFrom = std::max(quietFrom,
                             Clock::now() + std::chrono::nanoseconds::rep(pending) * characterTime(int(baudRate())));
    return std::max(quietFrom + minimumSilence(int(baudRate())), m_silentUntil);
}

SerialPortServer::Clock::time_point SerialPortServer::sendableAt() const
{
    // Each held frame leaves after its silence and takes its time on the wire; a new frame goes
    // behind the last of them, after a silence of its own.
    Clock::time_point at = firstSendableAt();
    const int baud = int(baudRate());
    for (const HeldFrame &frame : m_held)
        at += std::chrono::nanoseconds::rep(frame.bytes.size()) * characterTime(baud) + minimumSilence(baud);
    return at;
}

qint64 SerialPortServer::transmit(SerialPort *client, const char *data, qint64 len)
{
    if (len <= 0)
        return 0;
    // Frames of a device that has given the line up are dropped when it does, so the held frames
    // are all of one device; none of another may ever leave in this one's turn.
    if (!m_held.isEmpty() && m_held.first().client != client)
        dropHeld(nullptr, lineTaken);
    // Frames behind held ones keep their order; nothing overtakes a frame waiting for the
    // silence. The port hands the bytes to the system on its next write notification; the
    // reckoning of their leaving starts from there (onBytesWritten).
    // Bytes that wait unread at the port break the silence as much as bytes read: they were
    // heard now, and the frame waits for a new silence.
    if (m_held.isEmpty() && !noteWaitingInput() && Clock::now() >= sendableAt())
        return handOver(client, data, len);
    m_held.append(HeldFrame{client, QByteArray(data, int(len))});
    // Behind bytes that the port still holds, the wait starts when they have gone.
    if (m_silenceTimerId == 0 && bytesToWrite() == 0)
        armSilenceTimer();
    return len;
}

qint64 SerialPortServer::heldBytes() const
{
    qint64 total = 0;
    for (const HeldFrame &frame : m_held)
        total += frame.bytes.size();
    return total;
}

void SerialPortServer::onBytesWritten(qint64 count)
{
    const Clock::time_point now = Clock::now();
    // The system sends them behind what it still had, one character after the other; what a
    // flush handed over was reckoned then.
    const qint64 known = std::min(count, m_reckonedUnreported);
    m_reckonedUnreported -= known;
    if (count > known)
        m_sentEndAt = std::max(now, m_sentEndAt) + (count - known) * characterTime(int(baudRate()));
    if (!m_held.isEmpty() && m_silenceTimerId == 0 && bytesToWrite() == 0)
        armSilenceTimer();
    // Told to the device that wrote them, if it still holds the line; one that gave it up since
    // waits for nothing.
    if (m_active && m_active == m_writer)
        m_active->notifyBytesSent();
}

void SerialPortServer::keepSilent(int ms)
{
    if (ms <= 0)
        return;
    m_silentUntil = std::max(m_silentUntil, Clock::now() + std::chrono::milliseconds(ms));
}

int SerialPortServer::sendDelay() const
{
    if (!isOpen())
        return 0;
    const auto wait = sendableAt() - Clock::now();
    if (wait.count() <= 0)
        return 0;
    return int(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

qint64 SerialPortServer::dropHeld(const SerialPort *client, const char *reason)
{
    qint64 dropped = 0;
    const bool logged = appLog.device.isEnabled(DeviceLogEntity::Data);
    for (int i = 0; i < m_held.size();) {
        if (client && m_held.at(i).client != client) {
            ++i;
            continue;
        }
        const QByteArray &bytes = m_held.at(i).bytes;
        dropped += bytes.size();
        // Beside the line of its writing, so that a reader of the log can tell which frames
        // reached the line: those without such a line.
        if (logged)
            appLog.device.addLine(QStringLiteral("%1: not sent: %2 [%3], %4")
                                      .arg(m_name, TextHelpers::toHexText(bytes), QString::number(bytes.size()),
                                           QLatin1String(reason ? reason : "withdrawn")));
        m_held.removeAt(i);
    }
    if (m_held.isEmpty() && m_silenceTimerId != 0) {
        killTimer(m_silenceTimerId);
        m_silenceTimerId = 0;
    }
    return dropped;
}

bool SerialPortServer::holdsUnsentOf(const SerialPort *client) const
{
    for (const HeldFrame &frame : m_held) {
        if (frame.client == client)
            return true;
    }
    // The port hands its buffer to the system on its next write notification.
    return m_writer == client && isOpen() && bytesToWrite() > 0;
}

void SerialPortServer::armSilenceTimer()
{
    if (m_silenceTimerId != 0)
        killTimer(m_silenceTimerId);
    const auto wait = std::max(firstSendableAt() - Clock::now(), Clock::duration::zero());
    // Rounded up: a precise timer never fires before its time, so the silence is never cut short.
    m_silenceTimerId = startTimer(int(std::chrono::ceil<std::chrono::milliseconds>(wait).count()), Qt::PreciseTimer);
}

void SerialPortServer::sendHeld()
{
    // Bytes the port still holds go first; the next write notification brings the held ones back.
    if (m_held.isEmpty() || bytesToWrite() > 0)
        return;
    // Bytes heard meanwhile, or a longer silence asked for, move the moment on.
    if (Clock::now() < firstSendableAt()) {
        armSilenceTimer();
        return;
    }
    // Bytes waiting unread at the port put the frame off again.
    if (noteWaitingInput()) {
        armSilenceTimer();
        return;
    }
    // One frame per write: the next one waits for the write notification of this one, and then
    // for its own silence.
    const HeldFrame frame = m_held.takeFirst();
    handOver(frame.client, frame.bytes.constData(), frame.bytes.size());
}

bool SerialPortServer::noteWaitingInput()
{
    if (!isOpen())
        return false;
    int waiting = 0;
    if (::ioctl(int(handle()), FIONREAD, &waiting) != 0 || waiting <= 0)
        return false;
    m_heardAt = Clock::now();
    return true;
}

qint64 SerialPortServer::handOver(const SerialPort *client, const char *data, qint64 len)
{
    m_writer = client;
    const qint64 before = bytesToWrite();
    const qint64 written = write(data, len);
    if (written <= 0)
        return written;
    flush();
    // What the flush handed to the system goes out from now on, behind what was still going out;
    // its write notification comes a pass of the event loop later and reckons only the rest.
    const qint64 handed = before + written - bytesToWrite();
    if (handed > 0) {
        m_sentEndAt = std::max(Clock::now(), m_sentEndAt) + handed * characterTime(int(baudRate()));
        m_reckonedUnreported += handed;
    }
    return written;
}

void SerialPortServer::timerEvent(QTimerEvent *event)
{
    if (m_silenceTimerId == 0 || event->timerId() != m_silenceTimerId) {
        QSerialPort::timerEvent(event);
        return;
    }
    killTimer(m_silenceTimerId);
    m_silenceTimerId = 0;
    sendHeld();
}

bool SerialPortServer::acquire(SerialPort *client)
{
    if (!m_registered.contains(client))
        return false;
    if (!m_active) {
        m_active = client;
        m_queue.removeAll(client);
        return true;
    }
    if (m_active == client)
        return true;
    if (!m_queue.contains(client))
        m_queue.append(client);
    return false;
}

void SerialPortServer::release(SerialPort *client)
{
    if (m_active == client) {
        // What the device still had waiting for the silence belongs to its turn, which is over.
        dropHeld(client, lineReleased);
        m_active = nullptr;
    } else if (m_active) {
        return;
    }
    if (m_queue.isEmpty())
        return;
    // The woken device still has to ask; it is not handed the line.
    SerialPort *next = m_queue.takeFirst();
    next->notifyCanActive();
}

bool SerialPortServer::isOpenFor(SerialPort *client) const
{
    return isOpen() && m_opened.contains(client);
}

bool SerialPortServer::openFor(SerialPort *client)
{
    if (!isOpen() && !openDevice())
        return false;
    m_opened.insert(client);
    return true;
}

void SerialPortServer::closeFor(SerialPort *client)
{
    m_opened.remove(client);
    // A frame of a device that closed is nobody's to send.
    dropHeld(client, portClosed);
    // A device that closed cannot finish a transaction: it gives the line up and leaves the queue,
    // so the others do not wait for it for ever.
    m_queue.removeAll(client);
    if (m_active == client) {
        m_active = nullptr;
        QMetaObject::invokeMethod(this, [this] { wakeNext(); }, Qt::QueuedConnection);
    }
    if (m_opened.isEmpty() && isOpen())
        closeDevice();
}

bool SerialPortServer::reopen(SerialPort *client)
{
    if (isOpen() && m_active && m_active != client) {
        // Another device is in the middle of a transaction; cutting the line under it would fail
        // that device too. The port is open and working for it, so this device goes on with it.
        qDebug().noquote() << QStringLiteral("%1: reopen skipped while another device holds the line").arg(m_name);
        return true;
    }
    if (isOpen())
        closeDevice();
    if (openDevice())
        return true;
    losePort();
    return false;
}

void SerialPortServer::detach(SerialPort *client)
{
    m_registered.remove(client);
    dropHeld(client, deviceLeft);
    if (m_writer == client)
        m_writer = nullptr;
    m_queue.removeAll(client);
    const bool wasActive = m_active == client;
    if (wasActive)
        m_active = nullptr;
    if (m_opened.remove(client) && m_opened.isEmpty() && isOpen())
        closeDevice();

    if (m_registered.isEmpty()) {
        servers().removeAll(this);
        deleteLater();
        return;
    }
    // The next device is woken from the event loop, never from inside the destructor that led
    // here.
    if (wasActive)
        QMetaObject::invokeMethod(this, [this] { wakeNext(); }, Qt::QueuedConnection);
}

bool SerialPortServer::openDevice()
{
    if (!open(QIODevice::ReadWrite)) {
        appLog.device.notOpened(m_name, errorString());
        clearError();
        return false;
    }
    // What the line carried before is unknown: the first frame waits for a silence of its own.
    m_heardAt = Clock::now();
    m_sentEndAt = Clock::time_point();
    m_reckonedUnreported = 0;
    if (!m_settingsProblems.isEmpty() && appLog.device.isEnabled(DeviceLogEntity::Error)) {
        appLog.device.addLine(QStringLiteral("%1: invalid line parameters in sps.bin: %2")
                                      .arg(m_name, m_settingsProblems.join(QLatin1String(", "))));
    }
    appLog.device.opened(m_name);
    return true;
}

void SerialPortServer::closeDevice()
{
    dropHeld(nullptr, portClosed);
    close();
    appLog.device.closed(m_name);
}

void SerialPortServer::onReadyRead()
{
    // Whoever sent these bytes, the silence before the next frame counts from them.
    m_heardAt = Clock::now();
    if (m_active) {
        m_active->notifyReadyRead();
        return;
    }
    // Nobody waits for these bytes; a late answer must not reach the next device's transaction.
    readAll();
}

void SerialPortServer::onErrorOccurred(QSerialPort::SerialPortError error)
{
    // A terminal that hung up (an adapter pulled, a pseudo-terminal whose other side closed) reads
    // as end of file, which the port reports as a read error; both mean that the device is gone.
    if ((error != QSerialPort::ResourceError && error != QSerialPort::ReadError) || m_goneQueued)
        return;
    // Handled from the event loop: the port is still inside its own notification here.
    m_goneQueued = true;
    QMetaObject::invokeMethod(this, [this] { onPortGone(); }, Qt::QueuedConnection);
}

void SerialPortServer::onPortGone()
{
    m_goneQueued = false;
    if (!isOpen())
        return;
    closeDevice();
    clearError();
    losePort();
}

void SerialPortServer::losePort()
{
    // Nobody can finish a transaction on a lost port; whoever opens it again asks anew.
    m_active = nullptr;
    m_queue.clear();
    const QList<SerialPort *> lost = m_opened.values();
    m_opened.clear();
    QPointer<SerialPortServer> self(this);
    for (SerialPort *client : lost) {
        // A callback may have destroyed other devices of the port meanwhile.
        if (!self)
            return;
        if (m_registered.contains(client))
            client->onPortLost();
    }
}

void SerialPortServer::wakeNext()
{
    if (m_active || m_queue.isEmpty())
        return;
    SerialPort *next = m_queue.takeFirst();
    next->notifyCanActive();
}

// ---------------------------------------------------------------------------------------------
// SerialPortConnection

SerialPortConnection::SerialPortConnection(const QString &portName, QObject *owner)
    : Connection(endpoint::KindSerial, owner), m_port(new SerialPort(portName, this)), m_portName(portName)
{
    setDevice(m_port);
}

SerialPortConnection::~SerialPortConnection()
{
    // Leave the line while this object is whole: the port must not call back into a connection
    // being destroyed, and the next device waits for the event loop to be woken.
    m_port->detach();
}

bool SerialPortConnection::isActive() const
{
    return m_port->isActive();
}

bool SerialPortConnection::acquire()
{
    return m_port->acquire();
}

void SerialPortConnection::release()
{
    m_port->release();
}

bool SerialPortConnection::open()
{
    if (m_port->isPortOpen())
        return true;
    if (m_port->openPort()) {
        m_frameTimeout = m_port->frameTimeout();
        setState(Connected);
        return true;
    }
    onNotConnected();
    return false;
}

bool SerialPortConnection::reopen()
{
    // A device that has not opened the port yet (or lost it) simply opens it, so that its state
    // follows.
    if (!m_port->isPortOpen())
        return open();
    return m_port->reopen();
}

void SerialPortConnection::close()
{
    if (!m_port->isPortOpen())
        return;
    QPointer<SerialPortConnection> self(this);
    setState(NotConnected);
    if (self)
        m_port->closePort();
}

void SerialPortConnection::clear()
{
    m_port->clearPort();
}

QString SerialPortConnection::description() const
{
    return m_portName;
}

int SerialPortConnection::frameTimeout()
{
    return m_frameTimeout;
}

qint64 SerialPortConnection::unsentLimit() const
{
    return lineUnsentLimit;
}

void SerialPortConnection::keepSilent(int ms)
{
    m_port->keepSilent(ms);
}

int SerialPortConnection::sendDelay() const
{
    return m_port->sendDelay();
}

int SerialPortConnection::dropHeldFrame(const char *reason)
{
    return m_port->dropHeld(reason);
}

bool SerialPortConnection::holdsUnsentFrame() const
{
    return m_port->holdsUnsent();
}

qint64 SerialPortConnection::systemUnsentBytes() const
{
    return m_port->systemBytesToWrite();
}

void SerialPortConnection::dropUnsent()
{
    // The backlog is the line's: nothing in it would reach any device on the line in time.
    m_port->clearOutput();
}
