/*
 * Implements the base log category, which forwards formatted lines to its owning Log and decides
 * which event kinds reach it. A kind is written only when its bit is set in the atomic mask and
 * the category is active: the owner is writing with no stop requested, or the show-log setting is
 * on. The virtual kind-description and mask-settings methods return nothing or do nothing here.
 * tableText turns a single-bit kind flag into a table index through flagIndex.
 */
#include "log/logentity.h"

#include "core/settings.h"
#include "log/log.h"

#include <QCoreApplication>

const char *const LogEntity::messageLabel = "***MESSAGE***";
const char *const LogEntity::warningLabel = "***WARNING***";
const char *const LogEntity::errorLabel = "***ERROR***";
const char *const LogEntity::debugLabel = "***DEBUG***";

LogEntity::LogEntity(Log *owner, int mask)
    : log(owner)
    , mask(mask)
{
}

void LogEntity::applyMask(const sets::Log &)
{
}

void LogEntity::saveMask(sets::Log &) const
{
}

void LogEntity::setBits(std::initializer_list<std::pair<int, bool>> bits)
{
    // Pairs apply in order, so a later pair for the same bit wins; e.g. value 0b0101 with
    // {(0b0010,true),(0b0100,false)} becomes 0b0011.
    int value = mask.load(std::memory_order_relaxed);
    for (const auto &bit : bits)
        value = bit.second ? (value | bit.first) : (value & ~bit.first);
    mask.store(value, std::memory_order_relaxed);
}

int LogEntity::kindCount() const
{
    return 0;
}

QString LogEntity::kindIcon(int) const
{
    return QString();
}

QString LogEntity::kindText(int) const
{
    return QString();
}

bool LogEntity::isActive() const
{
    // While the writer runs, the category is active whatever the show-log setting says.
    if (log->isWriting() && !log->stopRequested.load(std::memory_order_acquire))
        return true;
    return sets::mainSettings.log.showLog.load(std::memory_order_relaxed);
}

bool LogEntity::isEnabled(int kindFlag) const
{
    return (mask.load(std::memory_order_relaxed) & kindFlag) != 0 && isActive();
}

void LogEntity::addLine(const QString &text) const
{
    log->addLine(text);
}

void LogEntity::addDetailLine(const QString &text) const
{
    log->addDetailLine(text);
}

void LogEntity::lock() const
{
    log->lock();
}

void LogEntity::unlock() const
{
    log->unlock();
}

void LogEntity::addLabelled(const QString &label, const QString &text) const
{
    log->addLine(QStringLiteral("%1 %2").arg(label, text));
}

void LogEntity::addNotice(const QString &label, const QString &text) const
{
    log->addNotice(QStringLiteral("%1 %2").arg(label, text));
    // The label goes only into the notice line; the recorded notice keeps the bare text.
    log->recordNotice(text);
}

void LogEntity::addColon(const QString &a, const QString &b) const
{
    log->addLine(QStringLiteral("%1: %2").arg(a, b));
}

void LogEntity::addSpaced3(const QString &a, const QString &b, const QString &c) const
{
    log->addLine(QStringLiteral("%1 %2 %3").arg(a, b, c));
}

void LogEntity::addColon3(const QString &a, const QString &b, const QString &c) const
{
    log->addLine(QStringLiteral("%1: %2 : %3").arg(a, b, c));
}

int LogEntity::flagIndex(int flag)
{
    // Without this guard the shift loop below would never end.
    if (flag == 0)
        return -1;
    int index = 0;
    unsigned int bits = unsigned(flag);
    // Counts trailing zeros: flag 12 (0b1100) stops after two shifts and gives 2.
    while (!(bits & 1u)) {
        bits >>= 1;
        ++index;
    }
    return index;
}

QString LogEntity::tableText(const char *context, const char *const *table, int count, int kindFlag,
                             bool translate)
{
    const int index = flagIndex(kindFlag);
    // An index outside the table, a null entry or an empty entry gives an empty QString.
    if (index < 0 || index >= count || !table[index] || !*table[index])
        return QString();
    return translate ? QCoreApplication::translate(context, table[index])
                     : QString::fromLatin1(table[index]);
}
