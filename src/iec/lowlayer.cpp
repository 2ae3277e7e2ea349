#include "iec/lowlayer.h"

#include "iec/applayer.h"
#include "iec/iec60870logentity.h"
#include "log/applog.h"

namespace iec60870_5_10x {

LowLayer::LowLayer(Connection *connection, AppLayer *app)
    : Protocol(connection, app)
    , m_app(app)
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
        if (m_stepGate.isValid() && m_stepGate.elapsed() < m_stepPeriod)
            return;
        m_stepGate.start();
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
