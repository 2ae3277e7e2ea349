/*
 * Gives the IEC 60870-5-10x category its two kinds, application layer and link or transport layer,
 * with their texts and icons for the settings' list, both tables indexed in kind order. kindCount
 * and the count passed to tableText must stay two.
 */
#include "log/iec60870logentity.h"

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

Iec60870LogEntity::Iec60870LogEntity(Log *owner)
    : LogEntity(owner, initialMask)
{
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
