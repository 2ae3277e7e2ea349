/*
 * Implements the OPC server's log category: its four kinds map to enable flags in the log
 * settings, to icons and to translatable texts, and each event method writes only when its kind is
 * enabled. The mask starts as initialMask, applyMask takes it from the settings and saveMask
 * writes it back. Methods that write a header and several detail lines take the log's line lock
 * around all of them, so lines from other threads cannot land between them.
 */
#include "opc/serverlogentity.h"

#include "core/opchelpers.h"
#include "core/settings.h"
#include "log/applog.h"
#include "model/tag.h"

#include <QCoreApplication>

namespace {

// Kept in the bit order of Kind (RunStop, Subscribe, UpdateRate, DataChange), the same order as
// kindIcons; QT_TRANSLATE_NOOP only marks each text under the ServerLogEntity context and leaves
// it untranslated in the table.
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

// A null tag gives an empty path, so a list holding a null entry still logs a line instead of
// dereferencing it.
QString pathOf(const Tag *tag)
{
    return tag ? tag->path() : QString();
}

} // namespace

// The category of the process's log, reached by the log settings.
ServerLogEntity AppLog::server(&appLog);

ServerLogEntity::ServerLogEntity(Log *owner)
    : LogEntity(owner, initialMask)
{
}

// Each kind's bit follows the matching enable flag in the settings' server section; saveMask
// writes the same four flags back, so the two must change together.
void ServerLogEntity::applyMask(const sets::Log &s)
{
    setBits({{RunStop, s.server.runStopEnable},
             {Subscribe, s.server.subscribeEnable},
             {UpdateRate, s.server.updateRateEnable},
             {DataChange, s.server.dataChangeEnable}});
}

void ServerLogEntity::saveMask(sets::Log &s) const
{
    s.server.setRunStopEnable(hasBit(RunStop));
    s.server.setSubscribeEnable(hasBit(Subscribe));
    s.server.setUpdateRateEnable(hasBit(UpdateRate));
    s.server.setDataChangeEnable(hasBit(DataChange));
}

// Must equal the length of both tables and the count passed to tableText below.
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

void ServerLogEntity::started() const
{
    if (isEnabled(RunStop))
        addLine(QStringLiteral("Run server"));
}

void ServerLogEntity::stopped() const
{
    if (isEnabled(RunStop))
        addLine(QStringLiteral("Stop server"));
}

// Header and paths are written under one lock so they appear as one block.
void ServerLogEntity::addTagList(const QString &header, const QList<Tag *> &tags) const
{
    lock();
    addLine(header);
    addTagPaths(tags);
    unlock();
}

void ServerLogEntity::subscribed(const QList<Tag *> &tags) const
{
    if (isEnabled(Subscribe))
        addTagList(QStringLiteral("Subscribe to tags:"), tags);
}

void ServerLogEntity::unsubscribed(const QList<Tag *> &tags) const
{
    if (isEnabled(Subscribe))
        addTagList(QStringLiteral("Unsubscribe to tags:"), tags);
}

void ServerLogEntity::updateRateChanged(const QList<Tag *> &tags) const
{
    if (!isEnabled(UpdateRate))
        return;
    lock();
    addLine(QStringLiteral("Update rate for tags:"));
    // A null tag still gets a detail line: an empty path and rate 0.
    for (const Tag *tag : tags)
        addDetailLine(
            QStringLiteral("%1 %2").arg(pathOf(tag), QString::number(tag ? unsigned(tag->updateRate()) : 0u)));
    unlock();
}

void ServerLogEntity::tagRead(Tag *tag) const
{
    if (isEnabled(DataChange))
        addLine(QStringLiteral("Read tag %1").arg(pathOf(tag)));
}

void ServerLogEntity::tagWritten(Tag *tag, const VARIANT &value) const
{
    if (isEnabled(DataChange))
        addLine(QStringLiteral("Write tag %1=%2").arg(pathOf(tag), opc::variantText(value)));
}

void ServerLogEntity::tagWriteRefused(Tag *tag, const VARIANT &value, const QString &reason) const
{
    if (isEnabled(DataChange))
        addLine(QStringLiteral("Write tag %1=%2 refused: %3").arg(pathOf(tag), opc::variantText(value), reason));
}

void ServerLogEntity::cacheUpdated(const QList<Tag *> &tags) const
{
    if (!isEnabled(DataChange))
        return;
    lock();
    // The count is the list's size, null entries included: three tags with one null give "(3)" and
    // two detail lines.
    addLine(QStringLiteral("Update cache for tags(%1):").arg(tags.size()));
    for (const Tag *tag : tags) {
        if (!tag)
            continue;
        // One copy of the record, so value, quality and stamp belong together.
        const loTagValue record = tag->valueRecord();
        // The record's FILETIME becomes a UTC time, so the stamp printed is never local time.
        const QDateTime stamp = opc::fromFileTime(opc::fileTimeValue(record.tvState.tsTime)).toUTC();
        addDetailLine(QStringLiteral("%1=%2 %3 %4")
                          .arg(tag->path(), opc::variantText(record.tvValue), opc::qualityText(record.tvState.tsQuality),
                               stamp.toString(QStringLiteral("hh:mm:ss dd/MM/yy"))));
    }
    unlock();
}

// Takes no lock itself; a caller that needs these lines kept with a header locks around it, as
// addTagList does.
void ServerLogEntity::addTagPaths(const QList<Tag *> &tags) const
{
    for (const Tag *tag : tags)
        addDetailLine(pathOf(tag));
}
