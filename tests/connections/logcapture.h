#pragma once

// Collects the texts of the device log lines (stamp removed) while "show-log" is on, so tests
// compare the exact lines a connection writes without a log file.

#include "core/settings.h"
#include "log/applog.h"

#include <QObject>
#include <QStringList>

class LogCapture : public QObject
{
public:
    LogCapture()
    {
        sets::mainSettings.log.showLog = true;
        appLog.device.mask = DeviceLogEntity::Connect | DeviceLogEntity::Error | DeviceLogEntity::Data
                | DeviceLogEntity::State;
        connect(&appLog, &Log::toLog, this, [this](const QString &line) {
            const int cut = line.indexOf(QLatin1String("] "));
            lines << (cut < 0 ? line : line.mid(cut + 2));
        }, Qt::DirectConnection);
    }

    // The lines so far, emptied.
    QStringList take()
    {
        QStringList out = lines;
        lines.clear();
        return out;
    }

    QStringList lines;
};
