#pragma once

// A connected channel without a socket: what the caller feeds is what a protocol reads, and what
// it sends is kept for the caller. Shared by the transport tests and the IEC fuzz target.

#include "connections/connection.h"
#include "../heldline.h"

#include <QBuffer>
#include <QByteArray>
#include <QList>
#include <QStringList>

#include <cstring>

class ScriptConnection : public Connection, public HeldLine
{
public:
    // kind: a TCP channel by default; a serial one (0) gets the serial line's lower layer.
    explicit ScriptConnection(int kind = 1) : Connection(kind, nullptr)
    {
        m_sent.open(QIODevice::WriteOnly);
        setDevice(&m_sent);
        setState(Connected);
    }
    bool open() override { return true; }
    void close() override { setState(NotConnected); }
    void clear() override { m_input.clear(); }
    QString description() const override { return QStringLiteral("script"); }
    int frameTimeout() override { return 100; }
    int read(char *data, int maxLen) override
    {
        const int n = qMin(maxLen, m_input.size());
        std::memcpy(data, m_input.constData(), size_t(n));
        m_input.remove(0, n);
        return n;
    }
    void keepSilent(int ms) override { silences << ms; }
    int sendDelay() const override { return delay; }
    // Withdraws what the channel holds; writes after it are held again while holding stays set.
    int dropHeldFrame(const char *reason) override { return withdraw(reason); }
    bool holdsUnsentFrame() const override { return holdsUnsent(); }
    void feed(const QByteArray &bytes) { m_input += bytes; }
    int pending() const { return m_input.size(); }
    // Everything sent since the last call.
    QByteArray takeBytes()
    {
        const QByteArray all = m_sent.buffer();
        m_sent.buffer().clear();
        m_sent.seek(0);
        return all;
    }
    // The APDUs (start byte, length byte, the length's bytes) sent since the last call.
    QList<QByteArray> takeSent()
    {
        QList<QByteArray> out;
        const QByteArray all = m_sent.buffer();
        for (int pos = 0; pos + 1 < all.size();) {
            const int n = quint8(all.at(pos + 1)) + 2;
            out << all.mid(pos, n);
            pos += n;
        }
        m_sent.buffer().clear();
        m_sent.seek(0);
        return out;
    }

    // What keepSilent was asked for, in order.
    QList<int> silences;

protected:
    qint64 sendNow(const char *data, int len) override
    {
        wrote(len);
        return Connection::sendNow(data, len);
    }

private:
    QByteArray m_input;
    QBuffer m_sent;
};
