#include "iec/lowlayer.h"

#include "iec/applayer.h"
#include "iec/iec60870logentity.h"
#include "log/applog.h"

namespace iec60870_5_10x {

LowLayer::LowLayer(Connection *connection, AppLayer *app)
    : Protocol(connection, app)
    , m_app(app)
    , m_clock(app->clock())
{
}

void LowLayer::setActive(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    m_app->linkStateChanged(active);
}

void LowLayer::step()
{
    if (m_stepPeriod != 0 && !m_fast) {
        // The poll timer ticks at the step period, or at a part of it, and a tick may come a
        // little early or late. Steps are due on a grid of the period: a tick within a quarter
        // period before its step's time takes it, and the next one is due a period after that
        // time, not after the tick, so an early tick costs no period and a late one is made up.
        const qint64 now = m_clock.nowMs();
        if (m_nextStepMs != noStepDue && now < m_nextStepMs - m_stepPeriod / 4)
            return;
        const bool onGrid = m_nextStepMs != noStepDue && now - m_nextStepMs < m_stepPeriod;
        m_nextStepMs = (onGrid ? m_nextStepMs : now) + m_stepPeriod;
    }
    tick();
}

void LowLayer::reportLinkError(int code)
{
    AppLog::iec60870.linkError(logName(), code);
    m_app->requestRefused();
}

void LowLayer::onError(const Error &error)
{
    m_app->linkError(error.code());
}

} // namespace iec60870_5_10x
