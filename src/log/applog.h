#pragma once

// The process's one log: the writer of the log file plus the five categories every event goes
// through. The base and device categories live here; the server, IEC 60870-5 and Modbus
// categories live beside the code whose events they format, each defined there as a static member
// of this class, so every call site reads appLog.modbus and the like while the log knows nothing
// of those subsystems. The process's wiring adds them at start-up, so that the log settings reach
// their switches.

#include "log/devicelogentity.h"
#include "log/log.h"
#include "log/logentity.h"

class ServerLogEntity;
class Iec60870LogEntity;
class ModbusLogEntity;

namespace sets {
class Log;
}

class AppLog : public Log
{
public:
    AppLog();

    // Hands the log settings to the log: stops the writer (waiting for it), takes the size and
    // history limits and the category switches, then starts the writer when "enable" is on. False,
    // with a notice (the diagnostic output, the start notices), when the log file could not be
    // opened.
    bool applySettings(const sets::Log &settings);
    // Takes the log's state back into the settings at shut-down: stops and joins the writer;
    // "enable" stays on only when the writer was running with no stop pending; after a writer that
    // ended because its file could not be opened, "enable" stays as the operator set it.
    void saveSettings(sets::Log &settings);

    // The category switches alone, for the device category and every subsystem category: applying
    // sets or clears exactly the switched bits and keeps any other bit; saving sets each switch
    // from its bit.
    void applyMasks(const sets::Log &settings);
    void saveMasks(sets::Log &settings) const;

    BaseLogEntity base;
    DeviceLogEntity device;
    // Defined in src/opc, src/iec and src/modbus.
    static ServerLogEntity server;
    static Iec60870LogEntity iec60870;
    static ModbusLogEntity modbus;

    // Lets the settings reach a subsystem's category (applyMasks, saveMasks). A category added
    // again is kept once. False when there is no room for it.
    static bool addCategory(LogEntity *category);

private:
    static inline LogEntity *s_categories[8] = {};
    static inline int s_categoryCount = 0;
};

extern AppLog appLog;
