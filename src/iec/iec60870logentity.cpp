#include "iec/iec60870logentity.h"

#include "core/settings.h"
#include "log/applog.h"

#include <QCoreApplication>

namespace {

const char *const kindTexts[] = {
    QT_TRANSLATE_NOOP("Iec60870LogEntity", "IEC 60870-5-10x: application layer"),
    QT_TRANSLATE_NOOP("Iec60870LogEntity", "IEC 60870-5-10x: link or transport layer"),
};

const char *const kindIcons[] = {
    ":/png/protocol-h-16.png",
    ":/png/protocol-l-16.png",
};

} // namespace

// The category of the process's log, reached by the log settings.
Iec60870LogEntity AppLog::iec60870(&appLog);
[[maybe_unused]] static const bool iec60870CategoryAdded = AppLog::addCategory(&AppLog::iec60870);

Iec60870LogEntity::Iec60870LogEntity(Log *owner)
    : LogEntity(owner, initialMask)
{
}

void Iec60870LogEntity::applyMask(const sets::Log &s)
{
    setBits({{Application, s.iec60870.appEnable}, {Link, s.iec60870.lowEnable}});
}

void Iec60870LogEntity::saveMask(sets::Log &s) const
{
    s.iec60870.setAppEnable(hasBit(Application));
    s.iec60870.setLowEnable(hasBit(Link));
}

int Iec60870LogEntity::kindCount() const
{
    return 2;
}

QString Iec60870LogEntity::kindIcon(int kindFlag) const
{
    return tableText("Iec60870LogEntity", kindIcons, 2, kindFlag, false);
}

QString Iec60870LogEntity::kindText(int kindFlag) const
{
    return tableText("Iec60870LogEntity", kindTexts, 2, kindFlag, true);
}
