#pragma once

// A serial line made of a socat pseudo-terminal pair: one end linked as "COMn" in the test's
// serial-device folder (what the program opens), the other end kept by the test as the peer.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

// Runs the event loop a pass at a time, without naps, until the condition holds or ms passed: a
// frame held for a silence of a few milliseconds must not leave while the test sleeps, and a test
// may look at the line between two passes.
inline bool spinUntil(const std::function<bool()> &condition, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    return true;
}

class SocatPair
{
public:
    // number: the port number n of "COMn"; peerDir: where the peer's link goes.
    SocatPair(const QString &serialDir, const QString &peerDir, unsigned int number)
        : m_portName(QStringLiteral("COM%1").arg(number))
        , m_portPath(QDir(serialDir).filePath(m_portName))
        , m_peerPath(QDir(peerDir).filePath(QStringLiteral("peer%1").arg(number)))
    {
    }

    ~SocatPair() { stop(); }

    // A port number no other test run is likely to use at the same moment.
    static unsigned int randomPortNumber() { return 1000 + QRandomGenerator::global()->bounded(900000u); }

    QString portName() const { return m_portName; }
    QString portPath() const { return m_portPath; }
    QString peerPath() const { return m_peerPath; }
    // The peer end, open and non-blocking; -1 before start.
    int peerFd() const { return m_peerFd; }

    // Starts socat and waits for both links; opens the peer end.
    bool start()
    {
        stop();
        m_process.setProgram(QStringLiteral("socat"));
        m_process.setArguments({QStringLiteral("pty,raw,echo=0,link=%1").arg(m_portPath),
                                QStringLiteral("pty,raw,echo=0,link=%1").arg(m_peerPath)});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(5000))
            return false;
        QDeadlineTimer deadline(10000);
        while (!(QFileInfo::exists(m_portPath) && QFileInfo::exists(m_peerPath))) {
            if (deadline.hasExpired() || m_process.state() != QProcess::Running)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            ::usleep(5000);
        }
        m_peerFd = ::open(m_peerPath.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return m_peerFd >= 0;
    }

    // Ends socat (its links go with it); the program's side of the line is gone.
    void stop()
    {
        if (m_peerFd >= 0) {
            ::close(m_peerFd);
            m_peerFd = -1;
        }
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
        QFile::remove(m_portPath);
        QFile::remove(m_peerPath);
    }

    bool peerWrite(const QByteArray &bytes)
    {
        return m_peerFd >= 0 && ::write(m_peerFd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }

    // Reads from the peer end until count bytes arrived or the time is up, running the event loop
    // meanwhile so the program's side can work.
    QByteArray peerRead(int count, int ms = 3000)
    {
        QByteArray out;
        QDeadlineTimer deadline(ms);
        while (out.size() < count && !deadline.hasExpired()) {
            char buf[512];
            const ssize_t n = ::read(m_peerFd, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, int(n));
                continue;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            ::usleep(2000);
        }
        return out;
    }

    // The same without running the event loop: the program's side stays as it is meanwhile.
    QByteArray peerReadWaiting(int count, int ms = 3000)
    {
        QByteArray out;
        QDeadlineTimer deadline(ms);
        while (out.size() < count && !deadline.hasExpired()) {
            pollfd peer{m_peerFd, POLLIN, 0};
            if (::poll(&peer, 1, int(deadline.remainingTime())) <= 0)
                continue;
            char buf[512];
            const ssize_t n = ::read(m_peerFd, buf, size_t(std::min(count - out.size(), int(sizeof buf))));
            if (n > 0)
                out.append(buf, int(n));
        }
        return out;
    }

    // Everything the peer end holds after the event loop ran for ms.
    QByteArray peerDrain(int ms)
    {
        QByteArray out;
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            char buf[512];
            const ssize_t n = ::read(m_peerFd, buf, sizeof buf);
            if (n > 0)
                out.append(buf, int(n));
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            ::usleep(2000);
        }
        return out;
    }

    // The line parameters the program's terminal really holds, read from the kernel.
    bool portTermios(termios &t) const
    {
        const int fd = ::open(m_portPath.toLocal8Bit().constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return false;
        const bool ok = ::tcgetattr(fd, &t) == 0;
        ::close(fd);
        return ok;
    }

private:
    QString m_portName;
    QString m_portPath;
    QString m_peerPath;
    QProcess m_process;
    int m_peerFd = -1;
};
