#pragma once

// The common base of the lower layers of the IEC stack (the 104 transport layer and the 101 link
// layer): the link's active flag, the gate that paces steps, and the hand-over of errors to the
// application layer above.

#include "core/clock.h"
#include "model/protocol.h"

namespace iec60870_5_10x {

class AppLayer;

class LowLayer : public Protocol
{
    Q_OBJECT

public:
    LowLayer(Connection *connection, AppLayer *app);

    AppLayer *appLayer() const { return m_app; }
    bool isActive() const { return m_active; }
    // Reports a change to the application layer.
    void setActive(bool active);
    int stepPeriod() const { return m_stepPeriod; }
    // The station has more to give (or a command waits): the next step need not wait.
    bool isFast() const { return m_fast; }
    // One step, unless it comes before the next step is due (see step()).
    void step();
    // A refused request: the link error line, then the application layer hears of it.
    void reportLinkError(int code);

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void sendPending() = 0;
    virtual void readData() = 0;
    virtual void connectionLost() = 0;
    virtual bool isBusy() const = 0;
    virtual void tick() = 0;

protected:
    void onError(const Error &error) override;

    AppLayer *const m_app;
    // The application layer's: the clock of the poll loop that takes the steps.
    const Clock &m_clock;
    bool m_active = false;
    // When the next gated step is due, on m_clock (ms); noStepDue before the first one.
    static constexpr qint64 noStepDue = -1;
    qint64 m_nextStepMs = noStepDue;
    int m_stepPeriod = 0;
    bool m_fast = false;
};

} // namespace iec60870_5_10x
