#include "log/applog.h"

#include "core/settings.h"

#include <QCoreApplication>

#include <iterator>

AppLog appLog;

AppLog::AppLog()
    : Log(nullptr)
    , base(this)
    , device(this)
{
}

bool AppLog::applySettings(const sets::Log &settings)
{
    setEnabled(false);
    sizeLimit.store(settings.sizeLimit, std::memory_order_relaxed);
    historyLimit.store(settings.historyLimit, std::memory_order_relaxed);
    applyMasks(settings);
    if (setEnabled(settings.enable))
        return true;
    // The folder is not created for the operator, but they learn that nothing is logged.
    base.addNotice(QLatin1String(LogEntity::errorLabel),
                   QCoreApplication::translate("AppLog", "Log file %1 cannot be opened; logging is off").arg(failedFile()));
    return false;
}

void AppLog::saveSettings(sets::Log &settings)
{
    const bool wasWriting = isWriting() && !stopRequested.load(std::memory_order_acquire);
    // A writer that ended because its file could not be opened leaves the operator's switch as it
    // is, so the next start tries again and tells them again.
    const bool fileRefused = !wasWriting && !failedFile().isEmpty();
    // Also joins a writer that is already stopping, so it has ended before the log goes away.
    setEnabled(false);
    if (!fileRefused)
        settings.setEnable(wasWriting);
    settings.setSizeLimit(sizeLimit.load(std::memory_order_relaxed));
    saveMasks(settings);
}

bool AppLog::addCategory(LogEntity *category)
{
    if (!category)
        return false;
    for (int i = 0; i < s_categoryCount; ++i) {
        if (s_categories[i] == category)
            return true;
    }
    if (s_categoryCount >= int(std::size(s_categories)))
        return false;
    s_categories[s_categoryCount++] = category;
    return true;
}

void AppLog::applyMasks(const sets::Log &s)
{
    device.applyMask(s);
    for (int i = 0; i < s_categoryCount; ++i)
        s_categories[i]->applyMask(s);
}

void AppLog::saveMasks(sets::Log &s) const
{
    device.saveMask(s);
    for (int i = 0; i < s_categoryCount; ++i)
        s_categories[i]->saveMask(s);
}
