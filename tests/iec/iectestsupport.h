#pragma once

// Fixtures of the IEC tests: hex bytes, and an owner of the application layer that records every
// report as a line of text.

#include "iec/applayer.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>

namespace iectest {

inline QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

class RecordingOwner : public iec60870_5_10x::AppLayerOwner
{
public:
    QString deviceName() const override { return QStringLiteral("dev1"); }
    void valuesReceived(const QList<InformationObject> &objects) override
    {
        for (const InformationObject &o : objects)
            events << QStringLiteral("value %1=%2").arg(o.ioa).arg(o.valueText());
    }
    void writeFinished(int ioa, bool failed, QObject *tag) override { outcome("write", ioa, failed, tag); }
    void readFinished(int ioa, bool failed, QObject *tag) override { outcome("read", ioa, failed, tag); }
    void interrogationFinished(int qoi, bool failed) override { outcome("interrogation", qoi, failed, nullptr); }
    void clockSyncFinished(bool failed) override { outcome("clock", 0, failed, nullptr); }
    void testFinished(bool failed) override { outcome("test", 0, failed, nullptr); }
    void resetFinished(bool failed) override { outcome("reset", 0, failed, nullptr); }
    void linkStateChanged(bool active) override { events << QStringLiteral("link %1").arg(active ? "active" : "inactive"); }
    void linkError(int code) override { events << QStringLiteral("error %1").arg(code); }
    void linkLost() override { events << QStringLiteral("lost"); }
    void linkStopped() override { events << QStringLiteral("stopped"); }
    void requestRefused() override { events << QStringLiteral("refused"); }
    void releaseLine() override { events << QStringLiteral("release"); }

    QStringList take()
    {
        const QStringList out = events;
        events.clear();
        return out;
    }
    QStringList events;

private:
    void outcome(const char *what, int key, bool failed, QObject *tag)
    {
        QString line = QStringLiteral("%1 %2 %3").arg(QLatin1String(what)).arg(key).arg(failed ? "failed" : "ok");
        if (tag)
            line += QLatin1Char(' ') + tag->objectName();
        events << line;
    }
};

} // namespace iectest
