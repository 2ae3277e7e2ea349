#include "app/wiring.h"

#include "iec/iec60870logentity.h"
#include "iec/iecinterface.h"
#include "log/applog.h"
#include "modbus/modbusinterface.h"
#include "modbus/modbuslogentity.h"
#include "model/tagsink.h"
#include "opc/driver.h"
#include "opc/serverlogentity.h"

void connectLayers()
{
    // A device that starts runs the interface of its protocol kind: Modbus for kinds 0 and 1 (and
    // any kind that is not IEC 60870-5), IEC 60870-5 for kinds 2 and 3.
    registerModbusInterface();
    registerIecInterface();

    // The log settings reach the switches of the categories kept beside their subsystems.
    AppLog::addCategory(&AppLog::server);
    AppLog::addCategory(&AppLog::iec60870);
    AppLog::addCategory(&AppLog::modbus);

    // The device model registers its tags as items and publishes their changes through the OPC
    // driver.
    TagSink::setInstance(&driver);
}
