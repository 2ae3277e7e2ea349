#pragma once

// An owner of the IEC application layer that takes every report and does nothing with it, for
// fuzz targets that drive the layers for their checks alone. It counts what reached it, so the
// decoding is not optimised away.

#include "iec/applayer.h"

class SilentOwner : public iec60870_5_10x::AppLayerOwner
{
public:
    QString deviceName() const override { return QStringLiteral("fuzz"); }
    void valuesReceived(const QList<InformationObject> &objects) override { sink += objects.size(); }
    void writeFinished(int, bool, QObject *) override {}
    void readFinished(int, bool, QObject *) override {}
    void interrogationFinished(int, bool, bool) override {}
    void clockSyncFinished(bool) override {}
    void testFinished(bool) override {}
    void resetFinished(bool) override {}
    void linkStateChanged(bool) override {}
    void linkError(int) override {}
    void linkLost() override {}
    void linkStopped() override {}
    void requestRefused() override {}
    void releaseLine() override {}
    void stationInitialised() override {}

    int sink = 0;
};
