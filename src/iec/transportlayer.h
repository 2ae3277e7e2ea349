#pragma once

// The IEC 60870-5-104 APCI layer of the controlling station: STARTDT, I-frames numbered modulo
// 32768 under the k and w limits, S-frame acknowledgements, TESTFR, and the timers T1 to T3. It
// runs in steps driven by the interface's poll timer and has no timer of its own.

#include "iec/apdu.h"
#include "iec/lowlayer.h"
#include "model/iecdevicesettings.h"

#include <QElapsedTimer>

namespace iec60870_5_10x {

class TransportLayer : public LowLayer
{
public:
    using Settings = TransportLayerSettings;
    enum { DefaultPort = 2404, Modulo = 0x8000 };

    TransportLayer(Connection *connection, AppLayer *app);

    ProtocolKind protocolKind() const override { return KindIec104; }
    const Settings &settings() const { return m_settings; }
    void setSettings(const Settings &settings) { m_settings = settings; }
    bool isSharedPort() const { return m_sharedPort; }

    void start() override;
    void stop() override;
    void sendPending() override;
    void readData() override;
    void connectionLost() override;
    bool isBusy() const override { return false; }
    void tick() override;

    // State, for tests and diagnostics.
    quint16 sendSequence() const { return m_vs; }
    quint16 acknowledged() const { return m_ack; }
    quint16 receiveSequence() const { return m_vr; }
    quint16 acknowledgementSent() const { return m_ackSent; }
    int heldBytes() const { return m_held; }
    int pendingUFunction() const { return m_pendingU; }
    // Distance from a to b modulo 32768.
    static quint16 distance(quint16 a, quint16 b) { return quint16((a - b) & (Modulo - 1)); }

private:
    void reset();
    // Closes the link (the interface closes the connection and opens it again), with a log line
    // that says why.
    void linkFailure(const QString &reason);
    bool isConnected() const;
    void sendFrame(int length);
    void sendU(quint8 function);
    void sendS();
    void sendIFrame();
    void handle(const Apdu &apdu);
    void handleI(const Apdu &apdu);
    void handleS(const Apdu &apdu);
    void handleU(const Apdu &apdu);
    // An acknowledgement from the peer; false (after a link failure) when it is beyond what was sent.
    bool acknowledge(quint16 nr);
    void failFormat(const QString &reason);

    Settings m_settings;
    int m_pendingU = 0;
    // T1 of a STARTDT or TESTFR activation, and T1 of the oldest unacknowledged I-frame.
    QElapsedTimer m_t1;
    QElapsedTimer m_t1Data;
    QElapsedTimer m_t2;
    QElapsedTimer m_t3;
    qint64 m_t1Timeout = 15000;
    qint64 m_t2Timeout = 10000;
    qint64 m_t3Timeout = 18000;
    quint16 m_vs = 0;
    quint16 m_ack = 0;
    quint16 m_vr = 0;
    quint16 m_ackSent = 0;
    bool m_sharedPort = false;
    int m_held = 0;
    QElapsedTimer m_incomplete;
    qint64 m_incompleteTimeout = 250;
};

} // namespace iec60870_5_10x
