#pragma once

// A peer script of tests/peers run as a process that reports "PORT n" once it listens and then
// one event per line, and takes commands on its standard input, one per line.

#include <QEventLoop>
#include <QProcess>
#include <QStringList>
#include <QTimer>
#include <QtTest>

class LinePeer : public QObject
{
public:
    explicit LinePeer(const QString &script) : m_script(script)
    {
        connect(&m_process, &QProcess::readyReadStandardOutput, this, [this] { readLines(); });
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    ~LinePeer() override { stop(); }

    // Starts the script with its arguments and waits for its port.
    bool start(const QStringList &args)
    {
        port = 0;
        lines.clear();
        m_process.start(QStringLiteral("/usr/bin/python3"), QStringList{m_script} + args);
        if (!m_process.waitForStarted(10000))
            return false;
        return QTest::qWaitFor([this] { return port != 0 || m_process.state() == QProcess::NotRunning; }, 20000)
            && port != 0;
    }

    void command(const QByteArray &line) { m_process.write(line + '\n'); }

    // Lines (events) so far equal to text, or beginning with it when prefix is set.
    int count(const QString &text, bool prefix = false) const
    {
        int n = 0;
        for (const QString &line : lines)
            n += prefix ? line.startsWith(text) : line == text;
        return n;
    }
    bool waitFor(const QString &text, int ms, int atLeast = 1, bool prefix = false)
    {
        return QTest::qWaitFor([&] { return count(text, prefix) >= atLeast; }, ms);
    }
    // Waits until the process ends by itself, with the event loop running freely meanwhile (a
    // flood wants to be read as fast as the program would read it).
    bool waitForEnd(int ms)
    {
        if (m_process.state() == QProcess::NotRunning)
            return true;
        QEventLoop loop;
        connect(&m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop, &QEventLoop::quit);
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
        return m_process.state() == QProcess::NotRunning;
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        command("quit");
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
        readLines();
    }

    quint16 port = 0;
    QStringList lines;

private:
    void readLines()
    {
        m_buffer += m_process.readAllStandardOutput();
        int nl;
        while ((nl = m_buffer.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(m_buffer.left(nl).trimmed());
            m_buffer.remove(0, nl + 1);
            if (port == 0 && line.startsWith(QLatin1String("PORT ")))
                port = quint16(line.mid(5).toUInt());
            else
                lines << line;
        }
    }

    QString m_script;
    QProcess m_process;
    QByteArray m_buffer;
};
