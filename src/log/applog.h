#pragma once

// The process's one log: the writer of the log file plus the five categories every event goes
// through.

#include "log/devicelogentity.h"
#include "log/iec60870logentity.h"
#include "log/log.h"
#include "log/logentity.h"
#include "log/modbuslogentity.h"
#include "log/serverlogentity.h"

namespace sets {
class Log;
}

class AppLog : public Log
{
public:
    AppLog();

    // Hands the log settings to the log: stops the writer (waiting for it), takes the size limit
    // and the category switches, then starts the writer when "enable" is on.
    void applySettings(const sets::Log &settings);
    // Takes the log's state back into the settings at shut-down: stops and joins the writer;
    // "enable" stays on only when the writer was running with no stop pending.
    void saveSettings(sets::Log &settings);

    // The category switches alone: applying sets or clears exactly the switched bits and keeps any
    // other bit; saving sets each switch from its bit.
    void applyMasks(const sets::Log &settings);
    void saveMasks(sets::Log &settings) const;

    BaseLogEntity base;
    DeviceLogEntity device;
    ServerLogEntity server;
    Iec60870LogEntity iec60870;
    ModbusLogEntity modbus;
};

extern AppLog appLog;
