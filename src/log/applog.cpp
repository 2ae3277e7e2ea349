#include "log/applog.h"

#include "app/settings.h"

#include <initializer_list>
#include <utility>

AppLog appLog;

namespace {

void setBits(std::atomic<int> &mask, std::initializer_list<std::pair<int, bool>> bits)
{
    int value = mask.load(std::memory_order_relaxed);
    for (const auto &bit : bits)
        value = bit.second ? (value | bit.first) : (value & ~bit.first);
    mask.store(value, std::memory_order_relaxed);
}

bool hasBit(const std::atomic<int> &mask, int bit)
{
    return (mask.load(std::memory_order_relaxed) & bit) != 0;
}

} // namespace

AppLog::AppLog()
    : Log(nullptr)
    , base(this)
    , device(this)
    , server(this)
    , iec60870(this)
    , modbus(this)
{
}

void AppLog::applySettings(const sets::Log &settings)
{
    setEnabled(false);
    sizeLimit.store(settings.sizeLimit, std::memory_order_relaxed);
    applyMasks(settings);
    setEnabled(settings.enable);
}

void AppLog::saveSettings(sets::Log &settings)
{
    const bool wasWriting = isWriting() && !stopRequested.load(std::memory_order_acquire);
    // Also joins a writer that is already stopping, so it has ended before the log goes away.
    setEnabled(false);
    settings.setEnable(wasWriting);
    settings.setSizeLimit(sizeLimit.load(std::memory_order_relaxed));
    saveMasks(settings);
}

void AppLog::applyMasks(const sets::Log &s)
{
    setBits(server.mask, {{ServerLogEntity::RunStop, s.server.runStopEnable},
                          {ServerLogEntity::Subscribe, s.server.subscribeEnable},
                          {ServerLogEntity::UpdateRate, s.server.updateRateEnable},
                          {ServerLogEntity::DataChange, s.server.dataChangeEnable}});
    setBits(device.mask, {{DeviceLogEntity::Connect, s.device.connectEnable},
                          {DeviceLogEntity::Error, s.device.errorEnable},
                          {DeviceLogEntity::Data, s.device.dataChangeEnable},
                          {DeviceLogEntity::State, s.device.stateEnable}});
    setBits(iec60870.mask, {{Iec60870LogEntity::Application, s.iec60870.appEnable},
                            {Iec60870LogEntity::Link, s.iec60870.lowEnable}});
    setBits(modbus.mask, {{ModbusLogEntity::Enable, s.modbus.enable}});
}

void AppLog::saveMasks(sets::Log &s) const
{
    s.server.setRunStopEnable(hasBit(server.mask, ServerLogEntity::RunStop));
    s.server.setSubscribeEnable(hasBit(server.mask, ServerLogEntity::Subscribe));
    s.server.setUpdateRateEnable(hasBit(server.mask, ServerLogEntity::UpdateRate));
    s.server.setDataChangeEnable(hasBit(server.mask, ServerLogEntity::DataChange));
    s.device.setConnectEnable(hasBit(device.mask, DeviceLogEntity::Connect));
    s.device.setErrorEnable(hasBit(device.mask, DeviceLogEntity::Error));
    s.device.setDataChangeEnable(hasBit(device.mask, DeviceLogEntity::Data));
    s.device.setStateEnable(hasBit(device.mask, DeviceLogEntity::State));
    s.iec60870.setAppEnable(hasBit(iec60870.mask, Iec60870LogEntity::Application));
    s.iec60870.setLowEnable(hasBit(iec60870.mask, Iec60870LogEntity::Link));
    s.modbus.setEnable(hasBit(modbus.mask, ModbusLogEntity::Enable));
}
