#pragma once

// The category of the OPC server: start and stop, subscriptions, update rates, reads and writes of
// items, and the values pushed into the item cache.

#include "log/logentity.h"
#include "platform/com.h"

#include <QList>

class Tag;

class ServerLogEntity : public LogEntity
{
public:
    enum Kind { RunStop = 1, Subscribe = 2, UpdateRate = 4, DataChange = 8 };

    static constexpr int initialMask = RunStop | Subscribe | DataChange;

    explicit ServerLogEntity(Log *owner);

    void applyMask(const sets::Log &settings) override;
    void saveMask(sets::Log &settings) const override;

    int kindCount() const override;
    QString kindIcon(int kindFlag) const override;
    QString kindText(int kindFlag) const override;

    void started() const;
    void stopped() const;
    void subscribed(const QList<Tag *> &tags) const;
    void unsubscribed(const QList<Tag *> &tags) const;
    void updateRateChanged(const QList<Tag *> &tags) const;
    void tagRead(Tag *tag) const;
    void tagWritten(Tag *tag, const VARIANT &value) const;
    // "Write tag %1=%2 refused: %3", beside the line of tagWritten: the write was refused at the
    // call (reason: the value as written and why) and reaches no device.
    void tagWriteRefused(Tag *tag, const VARIANT &value, const QString &reason) const;
    void cacheUpdated(const QList<Tag *> &tags) const;
    // One detail line per tag with its path.
    void addTagPaths(const QList<Tag *> &tags) const;

private:
    // Header and detail lines kept together under the log's line lock.
    void addTagList(const QString &header, const QList<Tag *> &tags) const;
};
