#include "core/settings.h"

#include "platform/registry.h"

#include <QCoreApplication>
#include <QStringList>
#include <QtGlobal>

#include <memory>

AppSettings::AppSettings(QObject *parent)
    : QSettings(QSettings::NativeFormat, QSettings::SystemScope, QCoreApplication::organizationName(),
                QCoreApplication::applicationName(), parent)
{
}

AppSettings::AppSettings(const QString &organization, const QString &application, QObject *parent)
    : QSettings(QSettings::NativeFormat, QSettings::SystemScope, organization, application, parent)
{
}

namespace sets {

namespace {

// Stores value into field and marks the group when it really changed.
template <typename T>
void assign(const Abstract *group, T &field, const T &value)
{
    if (field == value)
        return;
    field = value;
    group->setModified();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Abstract

Abstract::Abstract(const QString &name, Abstract *parent)
    : name(name), parent(parent)
{
}

Abstract::~Abstract() = default;

void Abstract::enterAncestors(QSettings &s) const
{
    QStringList path;
    for (const Abstract *p = parent; p; p = p->parent)
        path.prepend(p->name);
    for (const QString &group : qAsConst(path))
        s.beginGroup(group);
}

void Abstract::load()
{
    AppSettings s;
    enterAncestors(s);
    load(s);
}

void Abstract::load(QSettings &s)
{
    // Qt's INI reader parses a section such as "[settings/log]" only when a key is looked up in
    // the section that sorts last at or before the key, so "settings/log/enable" finds the section
    // "[settings/log/device]" and misses the keys of "[settings/log]". Listing the keys parses
    // every section first, so hand-written sections read as Qt's own flat layout does.
    s.childKeys();
    s.beginGroup(name);
    readValues(s);
    for (Abstract *c : qAsConst(children))
        c->load(s);
    s.endGroup();
    modified = false;
}

bool Abstract::save() const
{
    AppSettings s;
    enterAncestors(s);
    return save(s);
}

void Abstract::writeBranch(QSettings &s, QList<const Abstract *> &written) const
{
    s.beginGroup(name);
    writeValues(s);
    written.append(this);
    for (const Abstract *c : qAsConst(children)) {
        if (c->modified)
            c->writeBranch(s, written);
    }
    s.endGroup();
}

bool Abstract::save(QSettings &s) const
{
    QList<const Abstract *> written;
    writeBranch(s, written);
    // The store may refuse the write (no rights, no folder); only a write it took counts as saved,
    // so that the change is kept for a later save instead of being silently lost.
    s.sync();
    if (s.status() != QSettings::NoError) {
        qWarning("Settings \"%s\" could not be written to %s (status %d); the changes are kept in memory",
                 qPrintable(name), qPrintable(s.fileName()), int(s.status()));
        return false;
    }
    for (const Abstract *g : qAsConst(written))
        g->modified = false;
    return true;
}

void Abstract::setModified() const
{
    for (const Abstract *g = this; g; g = g->parent)
        g->modified = true;
}

Abstract *Abstract::child(const QString &childName) const
{
    for (Abstract *c : children) {
        if (c->name == childName)
            return c;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// ServerLog

ServerLog::ServerLog(Abstract *parent)
    : Abstract(QStringLiteral("server"), parent)
{
}

void ServerLog::setRunStopEnable(bool on) { assign(this, runStopEnable, on); }
void ServerLog::setSubscribeEnable(bool on) { assign(this, subscribeEnable, on); }
void ServerLog::setUpdateRateEnable(bool on) { assign(this, updateRateEnable, on); }
void ServerLog::setDataChangeEnable(bool on) { assign(this, dataChangeEnable, on); }

void ServerLog::writeValues(QSettings &s) const
{
    s.setValue(QStringLiteral("run-stop-enable"), runStopEnable);
    s.setValue(QStringLiteral("subscribe-enable"), subscribeEnable);
    s.setValue(QStringLiteral("update-rate-enable"), updateRateEnable);
    s.setValue(QStringLiteral("data-change-enable"), dataChangeEnable);
}

void ServerLog::readValues(QSettings &s)
{
    runStopEnable = s.value(QStringLiteral("run-stop-enable"), true).toBool();
    subscribeEnable = s.value(QStringLiteral("subscribe-enable"), true).toBool();
    updateRateEnable = s.value(QStringLiteral("update-rate-enable"), false).toBool();
    dataChangeEnable = s.value(QStringLiteral("data-change-enable"), true).toBool();
}

// ---------------------------------------------------------------------------------------------
// DeviceLog

DeviceLog::DeviceLog(Abstract *parent)
    : Abstract(QStringLiteral("device"), parent)
{
}

void DeviceLog::setConnectEnable(bool on) { assign(this, connectEnable, on); }
void DeviceLog::setErrorEnable(bool on) { assign(this, errorEnable, on); }
void DeviceLog::setDataChangeEnable(bool on) { assign(this, dataChangeEnable, on); }
void DeviceLog::setStateEnable(bool on) { assign(this, stateEnable, on); }

void DeviceLog::writeValues(QSettings &s) const
{
    s.setValue(QStringLiteral("connect-enable"), connectEnable);
    s.setValue(QStringLiteral("error-enable"), errorEnable);
    s.setValue(QStringLiteral("data-change-enable"), dataChangeEnable);
    s.setValue(QStringLiteral("state-enable"), stateEnable);
}

void DeviceLog::readValues(QSettings &s)
{
    connectEnable = s.value(QStringLiteral("connect-enable"), false).toBool();
    errorEnable = s.value(QStringLiteral("error-enable"), true).toBool();
    dataChangeEnable = s.value(QStringLiteral("data-change-enable"), false).toBool();
    stateEnable = s.value(QStringLiteral("state-enable"), false).toBool();
}

// ---------------------------------------------------------------------------------------------
// Iec60870Log

Iec60870Log::Iec60870Log(Abstract *parent)
    : Abstract(QStringLiteral("iec-60870-5-10x"), parent)
{
}

void Iec60870Log::setAppEnable(bool on) { assign(this, appEnable, on); }
void Iec60870Log::setLowEnable(bool on) { assign(this, lowEnable, on); }

void Iec60870Log::writeValues(QSettings &s) const
{
    s.setValue(QStringLiteral("app-enable"), appEnable);
    s.setValue(QStringLiteral("low-enable"), lowEnable);
}

void Iec60870Log::readValues(QSettings &s)
{
    appEnable = s.value(QStringLiteral("app-enable"), true).toBool();
    lowEnable = s.value(QStringLiteral("low-enable"), false).toBool();
}

// ---------------------------------------------------------------------------------------------
// ModbusLog

ModbusLog::ModbusLog(Abstract *parent)
    : Abstract(QStringLiteral("modbus"), parent)
{
}

void ModbusLog::setEnable(bool on) { assign(this, enable, on); }

void ModbusLog::writeValues(QSettings &s) const
{
    s.setValue(QStringLiteral("enable"), enable);
}

void ModbusLog::readValues(QSettings &s)
{
    enable = s.value(QStringLiteral("enable"), true).toBool();
}

// ---------------------------------------------------------------------------------------------
// Log

Log::Log(Abstract *parent)
    : Abstract(QStringLiteral("log"), parent), server(this), device(this), iec60870(this), modbus(this)
{
    children << &server << &device << &iec60870 << &modbus;
}

void Log::setEnable(bool on) { assign(this, enable, on); }

void Log::setShowLog(bool on)
{
    if (showLog.load() == on)
        return;
    showLog.store(on);
    setModified();
}

void Log::setSizeLimit(qint64 bytes) { assign(this, sizeLimit, bytes); }
void Log::setDirPath(const QString &path) { assign(this, dirPath, path); }

void Log::writeValues(QSettings &s) const
{
    s.setValue(QStringLiteral("enable"), enable);
    s.setValue(QStringLiteral("show-log"), showLog.load());
    s.setValue(QStringLiteral("size-limit"), sizeLimit);
    // An empty folder means the default one and is stored as no value at all.
    if (!dirPath.isEmpty())
        s.setValue(QStringLiteral("dir-path"), dirPath);
    else if (s.contains(QStringLiteral("dir-path")))
        s.remove(QStringLiteral("dir-path"));
}

void Log::readValues(QSettings &s)
{
    enable = s.value(QStringLiteral("enable"), false).toBool();
    showLog.store(s.value(QStringLiteral("show-log"), false).toBool());
    sizeLimit = s.value(QStringLiteral("size-limit"), qint64(1000000)).toLongLong();
    dirPath = s.value(QStringLiteral("dir-path"), QString()).toString();
}

// ---------------------------------------------------------------------------------------------
// Main

namespace {

const char *const kDaemon = "daemon";
const char *const kUseBandwidthTag = "use-bandwidth-tag";
const char *const kBranchStepSymbol = "branch-step-symbol";
const char *const kRefreshRateMin = "refresh-rate-min";
const unsigned int kRefreshRateFloor = 10;

// Qt's own statics are gone by the time global destructors run, so the global tree's last-chance
// save happens while the application object is being destroyed instead.
void saveMainSettingsAtExit()
{
    if (mainSettings.loaded && mainSettings.modified)
        mainSettings.save();
}

} // namespace

Main::Main()
    : Abstract(QStringLiteral("settings"), nullptr), log(this)
{
    children << &log;
}

Main::~Main()
{
    // Without an application object the store cannot be reached safely (process exit).
    if (loaded && modified && QCoreApplication::instance())
        save();
}

void Main::setDaemon(bool on) { assign(this, daemon, on); }
void Main::setUseBandwidthTag(bool on) { assign(this, useBandwidthTag, on); }
void Main::setBranchStepSymbol(char symbol) { assign(this, branchStepSymbol, symbol); }

void Main::setRefreshRateMin(unsigned int ms)
{
    assign(this, refreshRateMin, qMax(ms, kRefreshRateFloor));
}

QString Main::runKeyPath()
{
    return QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
}

QString Main::autostartCommand()
{
    QString path = QCoreApplication::applicationFilePath();
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return QStringLiteral("\"%1\" /daemon").arg(path);
}

bool Main::setAutostart(bool on)
{
    if (on == autostart)
        return true;
    std::unique_ptr<QSettings> run = platform::openRegistryKey(runKeyPath());
    const QString valueName = QCoreApplication::applicationName();
    if (on)
        run->setValue(valueName, autostartCommand());
    else
        run->remove(valueName);
    run->sync();
    if (run->status() != QSettings::NoError) {
        // Keep the switch as the store has it, so the settings page shows what the next start does.
        qWarning("The autostart value could not be %s in %s (status %d)", on ? "written" : "removed",
                 qPrintable(run->fileName()), int(run->status()));
        return false;
    }
    autostart = on;
    return true;
}

void Main::writeValues(QSettings &s) const
{
    s.setValue(QLatin1String(kDaemon), daemon);
    s.setValue(QLatin1String(kUseBandwidthTag), useBandwidthTag);
    // The symbol is stored as its unsigned code, so codes 128-255 read back unchanged.
    s.setValue(QLatin1String(kBranchStepSymbol), int(static_cast<unsigned char>(branchStepSymbol)));
    s.setValue(QLatin1String(kRefreshRateMin), refreshRateMin);
}

void Main::readValues(QSettings &s)
{
    daemon = s.value(QLatin1String(kDaemon), false).toBool();
    useBandwidthTag = s.value(QLatin1String(kUseBandwidthTag), false).toBool();
    const int code = s.value(QLatin1String(kBranchStepSymbol), int('/')).toInt();
    branchStepSymbol = (code >= 0 && code <= 255) ? char(static_cast<unsigned char>(code)) : '\0';
    // A stored value below the floor is taken as it is; only the setter raises it.
    refreshRateMin = s.value(QLatin1String(kRefreshRateMin), 100u).toUInt();

    std::unique_ptr<QSettings> run = platform::openRegistryKey(runKeyPath());
    const QString valueName = QCoreApplication::applicationName();
    // A value that starts another copy of the program does not count as this one's autostart.
    autostart = run->contains(valueName) && run->value(valueName).toString() == autostartCommand();

    loaded = true;
    static bool exitSaveRegistered = false;
    if (this == &mainSettings && !exitSaveRegistered && QCoreApplication::instance()) {
        exitSaveRegistered = true;
        qAddPostRoutine(saveMainSettingsAtExit);
    }
}

Main mainSettings;

} // namespace sets
