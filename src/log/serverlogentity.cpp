/*
 * Names the four server log kinds for the log view: each kind's text and icon path sit at the same
 * index of two tables, in the order of the flags 1, 2, 4 and 8. Both lookups pass the table size
 * 4, the same as kindCount. The texts are only marked for translation here, under the
 * ServerLogEntity context.
 */
#include "log/serverlogentity.h"

#include <QCoreApplication>

namespace {

const char *const kindTexts[] = {
    QT_TRANSLATE_NOOP("ServerLogEntity", "Server: start/stop"),
    QT_TRANSLATE_NOOP("ServerLogEntity", "Server: subscribe to tags"),
    QT_TRANSLATE_NOOP("ServerLogEntity", "Server: update rate"),
    QT_TRANSLATE_NOOP("ServerLogEntity", "Server: data change"),
};

const char *const kindIcons[] = {
    ":/png/start-stop-16.png",
    ":/png/subscribe-16.png",
    ":/png/data-rate-16.png",
    ":/png/data-16.png",
};

} // namespace

ServerLogEntity::ServerLogEntity(Log *owner)
    : LogEntity(owner, initialMask)
{
}

int ServerLogEntity::kindCount() const
{
    return 4;
}

QString ServerLogEntity::kindIcon(int kindFlag) const
{
    return tableText("ServerLogEntity", kindIcons, 4, kindFlag, false);
}

QString ServerLogEntity::kindText(int kindFlag) const
{
    return tableText("ServerLogEntity", kindTexts, 4, kindFlag, true);
}
