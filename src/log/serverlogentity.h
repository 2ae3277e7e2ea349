#pragma once

// The category of the OPC server: start and stop, subscriptions, update rates and data changes.

#include "log/logentity.h"

class ServerLogEntity : public LogEntity
{
public:
    enum Kind { RunStop = 1, Subscribe = 2, UpdateRate = 4, DataChange = 8 };

    static constexpr int initialMask = RunStop | Subscribe | DataChange;

    explicit ServerLogEntity(Log *owner);

    int kindCount() const override;
    QString kindIcon(int kindFlag) const override;
    QString kindText(int kindFlag) const override;
};
