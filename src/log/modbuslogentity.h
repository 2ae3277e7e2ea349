/*
 * The Modbus log category has one kind, Enable, whose flag 1 is also the mask a new entity starts
 * with.
 */
#pragma once

// The category of the Modbus protocol.

#include "log/logentity.h"

class ModbusLogEntity : public LogEntity
{
public:
    enum Kind { Enable = 1 };

    static constexpr int initialMask = Enable;

    explicit ModbusLogEntity(Log *owner);

    int kindCount() const override;
    QString kindIcon(int kindFlag) const override;
    QString kindText(int kindFlag) const override;
};
