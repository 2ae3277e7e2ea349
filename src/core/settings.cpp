/*
 * Keeps the program's settings as a tree of groups and moves them to and from the machine-wide
 * native store through QSettings. Every setter goes through a compare-then-store step that marks
 * the group and all its ancestors modified. A save writes a group's own keys and then only its
 * modified children, flushes the store, and clears the modified marks only when the store took the
 * write. A load enters the ancestors' subgroups, reads each key with its default, and remembers
 * stored texts it could not read, so that later saves leave them alone until the value is changed.
 * The root also reads and writes the autostart Run value outside the tree, and on its first load
 * registers a save for when the application object is destroyed.
 */
#include "core/settings.h"

#include "platform/registry.h"

#include <QCoreApplication>
#include <QDebug>
#include <QStringList>
#include <QtGlobal>

#include <cmath>
#include <limits>
#include <memory>

// The organization and application names are read when the object is built, so an AppSettings made
// before the application sets them reaches a different store.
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
    // An equal value leaves the modified marks alone, so setting a control to its current value
    // does not cause a save.
    if (field == value)
        return;
    field = value;
    // The marks go up to the root, because writeBranch descends only into modified children; a
    // mark on this group alone would never be reached from the root.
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

// Builds the path root first and leaves out the group's own name, which load(QSettings&) and
// save(QSettings&) enter themselves. For the device group the path is "settings", "log". The
// groups are never left; the store object is discarded right after.
void Abstract::enterAncestors(QSettings &s) const
{
    QStringList path;
    for (const Abstract *p = parent; p; p = p->parent)
        path.prepend(p->name);
    for (const QString &group : qAsConst(path))
        s.beginGroup(group);
}

void Abstract::load(QStringList *problems)
{
    // A fresh store is made for each call, and the groups it enters end with it.
    AppSettings s;
    enterAncestors(s);
    load(s, problems);
}

void Abstract::load(QSettings &s, QStringList *problems)
{
    // Qt's INI reader parses a section such as "[settings/log]" only when a key is looked up in
    // the section that sorts last at or before the key, so "settings/log/enable" finds the section
    // "[settings/log/device]" and misses the keys of "[settings/log]". Listing the keys parses
    // every section first, so hand-written sections read as Qt's own flat layout does.
    s.childKeys();
    s.beginGroup(name);
    // Forgets the unreadable texts of an earlier load, so a key that now reads correctly is
    // written again on save.
    unreadable.clear();
    // The list is held only while this group's own keys are read; the children get it as an
    // argument instead.
    loadProblems = problems;
    readValues(s);
    loadProblems = nullptr;
    for (Abstract *c : qAsConst(children))
        c->load(s, problems);
    s.endGroup();
    // Each group clears only its own mark, after its children have cleared theirs.
    modified = false;
}

// Includes the group's own name and every ancestor's, so "state-enable" of the device group
// becomes "settings/log/device/state-enable".
QString Abstract::keyPath(const QString &key) const
{
    QStringList path{key};
    for (const Abstract *g = this; g; g = g->parent)
        path.prepend(g->name);
    return path.join(QLatin1Char('/'));
}

namespace {

// The stored value as the operator wrote it.
QString storedText(const QVariant &value)
{
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1String(", "));
    return value.toString();
}

// Bool is not listed, so a stored boolean is never taken as a number by toInt64.
bool isIntegral(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

// A whole number within 64 bits: a number stored as such, or a decimal text.
bool toInt64(const QVariant &value, qint64 *out)
{
    bool ok = false;
    // Text is trimmed and parsed in base 10 only, so " 42 " gives 42, while "0x10" or "4.0" fails.
    if (value.userType() == QMetaType::QString) {
        *out = value.toString().trimmed().toLongLong(&ok, 10);
        return ok;
    }
    // A value above the qint64 maximum fails instead of wrapping to a negative number.
    if (value.userType() == QMetaType::ULongLong) {
        const qulonglong v = value.toULongLong();
        *out = qint64(v);
        return v <= qulonglong(std::numeric_limits<qint64>::max());
    }
    if (isIntegral(value)) {
        *out = value.toLongLong(&ok);
        return ok;
    }
    // A double counts only when it is whole and within range; 3.0 gives 3, 3.5 fails, and NaN
    // fails the range comparison. The upper bound is exclusive because 2^63 does not fit in
    // qint64.
    if (value.userType() == QMetaType::Double) {
        const double d = value.toDouble();
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::floor(d))
            return false;
        *out = qint64(d);
        return true;
    }
    return false;
}

// Marked for translation extraction only; reportUnreadable translates it at run time with the
// context "Abstract".
const char *const wholeNumberMessage =
    QT_TRANSLATE_NOOP("Abstract", "Settings: \"%1\" holds \"%2\", which is not a whole number; the default %3 is used");
// The range in the text matches the bounds readValues passes for refresh-rate-min.
const char *const unsignedNumberMessage =
    QT_TRANSLATE_NOOP("Abstract", "Settings: \"%1\" holds \"%2\", which is not a whole number from 0 to 4294967295; the default %3 is used");
constexpr qint64 int64Min = std::numeric_limits<qint64>::min();
constexpr qint64 int64Max = std::numeric_limits<qint64>::max();

} // namespace

void Abstract::reportUnreadable(const QString &key, const QVariant &stored, const char *message,
                                const QVariant &defaultValue)
{
    // The default is remembered so keepsStoredText can tell later whether the value has been
    // changed since this load.
    unreadable.insert(key, defaultValue);
    // A text default is shown in quotes; numbers and booleans are shown as QVariant prints them,
    // for example true or 1000000.
    const QString shown = defaultValue.userType() == QMetaType::QString
        ? QStringLiteral("\"%1\"").arg(defaultValue.toString())
        : defaultValue.toString();
    // Told to the operator at the start, so in their language.
    const QString text = QCoreApplication::translate("Abstract", message).arg(keyPath(key), storedText(stored), shown);
    // During a load the line goes to the caller's list; outside a load it is written as a warning.
    if (loadProblems)
        *loadProblems << text;
    else
        qWarning().noquote() << text;
}

bool Abstract::readBool(QSettings &s, const QString &key, bool defaultValue)
{
    const QVariant stored = s.value(key);
    // A missing key gives the default without any report.
    if (!stored.isValid())
        return defaultValue;
    if (stored.userType() == QMetaType::Bool)
        return stored.toBool();
    // Only "true" and "false" (any case, trimmed) are taken as text; any other text falls through
    // to the number parse, so "1" gives true, "0" gives false and "yes" is reported.
    if (stored.userType() == QMetaType::QString) {
        const QString text = stored.toString().trimmed();
        if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            return true;
        if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
            return false;
    }
    qint64 number = 0;
    // A double is reported even when it is whole, so 1.0 or 0.5 gives the default.
    if (stored.userType() != QMetaType::Double && toInt64(stored, &number))
        return number != 0;
    reportUnreadable(key, stored,
                     QT_TRANSLATE_NOOP("Abstract", "Settings: \"%1\" holds \"%2\", which is not true or false; the default %3 is used"),
                     QVariant(defaultValue));
    return defaultValue;
}

qint64 Abstract::readWholeNumber(QSettings &s, const QString &key, qint64 defaultValue, qint64 minimum, qint64 maximum,
                                 const char *message)
{
    const QVariant stored = s.value(key);
    if (!stored.isValid())
        return defaultValue;
    qint64 number = 0;
    // Both bounds are inclusive, and a number outside them is reported just like an unparsable
    // text; for example, -5 for refresh-rate-min gives the default 100.
    if (toInt64(stored, &number) && number >= minimum && number <= maximum)
        return number;
    reportUnreadable(key, stored, message, QVariant(defaultValue));
    return defaultValue;
}

QString Abstract::readText(QSettings &s, const QString &key, const QString &defaultValue)
{
    const QVariant stored = s.value(key);
    if (!stored.isValid())
        return defaultValue;
    // Qt's store reads an unquoted text with commas as a list.
    if (stored.userType() == QMetaType::QStringList || !stored.canConvert<QString>()) {
        reportUnreadable(key, stored,
                         QT_TRANSLATE_NOOP("Abstract", "Settings: \"%1\" holds \"%2\", which is not a text; the default %3 is used"),
                         QVariant(defaultValue));
        return defaultValue;
    }
    return stored.toString();
}

// Works on the mutable map, so it can be called from the const write path. For example, if
// size-limit holds "abc", the load gives 1000000; saves with 1000000 leave "abc". Once the value
// is changed to 5, the entry is dropped and 5 is written from then on.
bool Abstract::keepsStoredText(const QString &key, const QVariant &value) const
{
    const auto it = unreadable.find(key);
    if (it == unreadable.end())
        return false;
    if (it.value() == value)
        return true;
    unreadable.erase(it);
    return false;
}

void Abstract::writeValue(QSettings &s, const QString &key, const QVariant &value) const
{
    if (!keepsStoredText(key, value))
        s.setValue(key, value);
}

bool Abstract::save() const
{
    AppSettings s;
    enterAncestors(s);
    return save(s);
}

// The group's own keys are always written, even when it is unmodified; only children are filtered
// by their mark.
void Abstract::writeBranch(QSettings &s, QList<const Abstract *> &written) const
{
    s.beginGroup(name);
    writeValues(s);
    // Every group written here is collected, so save can clear exactly these marks after a
    // successful flush.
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
    // The status is read after sync, because errors are known only once the store has been
    // flushed.
    if (s.status() != QSettings::NoError) {
        qWarning("Settings \"%s\" could not be written to %s (status %d); the changes are kept in memory",
                 qPrintable(name), qPrintable(s.fileName()), int(s.status()));
        return false;
    }
    // Only the groups actually written are cleared. The ancestors of a group saved on its own stay
    // marked, so a later save from the root still writes this branch.
    for (const Abstract *g : qAsConst(written))
        g->modified = false;
    return true;
}

void Abstract::setModified() const
{
    for (const Abstract *g = this; g; g = g->parent)
        g->modified = true;
}

// Linear search that returns the first child with that name.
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
    writeValue(s, QStringLiteral("run-stop-enable"), runStopEnable);
    writeValue(s, QStringLiteral("subscribe-enable"), subscribeEnable);
    writeValue(s, QStringLiteral("update-rate-enable"), updateRateEnable);
    writeValue(s, QStringLiteral("data-change-enable"), dataChangeEnable);
}

void ServerLog::readValues(QSettings &s)
{
    // These defaults match the member initializers, so a missing key gives the same value as a
    // freshly built group. The key strings must match those in writeValues.
    runStopEnable = readBool(s, QStringLiteral("run-stop-enable"), true);
    subscribeEnable = readBool(s, QStringLiteral("subscribe-enable"), true);
    updateRateEnable = readBool(s, QStringLiteral("update-rate-enable"), false);
    dataChangeEnable = readBool(s, QStringLiteral("data-change-enable"), true);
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
    writeValue(s, QStringLiteral("connect-enable"), connectEnable);
    writeValue(s, QStringLiteral("error-enable"), errorEnable);
    writeValue(s, QStringLiteral("data-change-enable"), dataChangeEnable);
    writeValue(s, QStringLiteral("state-enable"), stateEnable);
}

void DeviceLog::readValues(QSettings &s)
{
    connectEnable = readBool(s, QStringLiteral("connect-enable"), false);
    errorEnable = readBool(s, QStringLiteral("error-enable"), true);
    dataChangeEnable = readBool(s, QStringLiteral("data-change-enable"), false);
    stateEnable = readBool(s, QStringLiteral("state-enable"), false);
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
    writeValue(s, QStringLiteral("app-enable"), appEnable);
    writeValue(s, QStringLiteral("low-enable"), lowEnable);
}

void Iec60870Log::readValues(QSettings &s)
{
    appEnable = readBool(s, QStringLiteral("app-enable"), true);
    lowEnable = readBool(s, QStringLiteral("low-enable"), false);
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
    writeValue(s, QStringLiteral("enable"), enable);
}

void ModbusLog::readValues(QSettings &s)
{
    enable = readBool(s, QStringLiteral("enable"), true);
}

// ---------------------------------------------------------------------------------------------
// Log

Log::Log(Abstract *parent)
    : Abstract(QStringLiteral("log"), parent), server(this), device(this), iec60870(this), modbus(this)
{
    // Members are built before the constructor body runs; the order of this list is the order in
    // which children are loaded and saved.
    children << &server << &device << &iec60870 << &modbus;
}

void Log::setEnable(bool on) { assign(this, enable, on); }

// The template assign cannot deduce one T from both std::atomic<bool> and bool, so the same
// compare, store and mark is done by hand with load and store.
void Log::setShowLog(bool on)
{
    if (showLog.load() == on)
        return;
    showLog.store(on);
    setModified();
}

void Log::setSizeLimit(qint64 bytes) { assign(this, sizeLimit, bytes); }
void Log::setHistoryLimit(qint64 bytes) { assign(this, historyLimit, bytes); }
void Log::setDirPath(const QString &path) { assign(this, dirPath, path); }

void Log::writeValues(QSettings &s) const
{
    writeValue(s, QStringLiteral("enable"), enable);
    writeValue(s, QStringLiteral("show-log"), showLog.load());
    writeValue(s, QStringLiteral("size-limit"), sizeLimit);
    writeValue(s, QStringLiteral("history-limit"), historyLimit);
    // An empty folder means the default one and is stored as no value at all.
    if (!keepsStoredText(QStringLiteral("dir-path"), dirPath)) {
        if (!dirPath.isEmpty())
            s.setValue(QStringLiteral("dir-path"), dirPath);
        else if (s.contains(QStringLiteral("dir-path")))
            s.remove(QStringLiteral("dir-path"));
    }
}

void Log::readValues(QSettings &s)
{
    enable = readBool(s, QStringLiteral("enable"), false);
    showLog.store(readBool(s, QStringLiteral("show-log"), false));
    // The full qint64 range is allowed, so negative limits are read as they stand.
    sizeLimit = readWholeNumber(s, QStringLiteral("size-limit"), defaultSizeLimit, int64Min, int64Max, wholeNumberMessage);
    historyLimit = readWholeNumber(s, QStringLiteral("history-limit"), defaultHistoryLimit, int64Min, int64Max, wholeNumberMessage);
    dirPath = readText(s, QStringLiteral("dir-path"), QString());
}

// ---------------------------------------------------------------------------------------------
// Main

namespace {

// Key names shared by readValues and writeValues.
const char *const kDaemon = "daemon";
const char *const kUseBandwidthTag = "use-bandwidth-tag";
const char *const kBranchStepSymbol = "branch-step-symbol";
const char *const kRefreshRateMin = "refresh-rate-min";
const unsigned int kRefreshRateFloor = 10;

// Qt's own statics are gone by the time global destructors run, so the global tree's last-chance
// save happens while the application object is being destroyed instead.
void saveMainSettingsAtExit()
{
    // The loaded check keeps a run that never read the settings from overwriting them with
    // defaults.
    if (mainSettings.loaded && mainSettings.modified)
        mainSettings.save();
}

} // namespace

// The root has no parent, so enterAncestors enters nothing and every keyPath starts with
// "settings".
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
    // 5 becomes 10, while 250 stays 250.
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
    // Turns the forward slashes of Qt's path into backslashes before quoting; for example,
    // C:/Apps/x.exe becomes "C:\Apps\x.exe" /daemon.
    return QStringLiteral("\"%1\" /daemon").arg(path);
}

bool Main::setAutostart(bool on)
{
    // An unchanged state returns at once, without touching the Run key.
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
    // The flag changes only after the store has accepted the write or removal.
    autostart = on;
    return true;
}

void Main::writeValues(QSettings &s) const
{
    writeValue(s, QLatin1String(kDaemon), daemon);
    writeValue(s, QLatin1String(kUseBandwidthTag), useBandwidthTag);
    // The symbol is stored as its unsigned code, so codes 128-255 read back unchanged.
    writeValue(s, QLatin1String(kBranchStepSymbol), int(static_cast<unsigned char>(branchStepSymbol)));
    writeValue(s, QLatin1String(kRefreshRateMin), refreshRateMin);
}

void Main::readValues(QSettings &s)
{
    daemon = readBool(s, QLatin1String(kDaemon), false);
    useBandwidthTag = readBool(s, QLatin1String(kUseBandwidthTag), false);
    // Any int is accepted here, but only 0 to 255 becomes a symbol; a stored 300 or -1 silently
    // gives '\0', while a non-number is reported and gives '/'.
    const qint64 code = readWholeNumber(s, QLatin1String(kBranchStepSymbol), int('/'), std::numeric_limits<int>::min(),
                                        std::numeric_limits<int>::max(), wholeNumberMessage);
    branchStepSymbol = (code >= 0 && code <= 255) ? char(static_cast<unsigned char>(code)) : '\0';
    // A stored value below the floor is taken as it is; only the setter raises it.
    refreshRateMin = static_cast<unsigned int>(readWholeNumber(s, QLatin1String(kRefreshRateMin), 100, 0,
                                                               std::numeric_limits<unsigned int>::max(), unsignedNumberMessage));

    // Autostart is read again from the Run key on every load; it is never stored in the tree.
    std::unique_ptr<QSettings> run = platform::openRegistryKey(runKeyPath());
    const QString valueName = QCoreApplication::applicationName();
    // A value that starts another copy of the program does not count as this one's autostart.
    autostart = run->contains(valueName) && run->value(valueName).toString() == autostartCommand();

    loaded = true;
    // The static flag limits the registration to one per process. The routine is registered only
    // for the global tree, and only when an application object exists, so that the post routine
    // runs when that object is destroyed.
    static bool exitSaveRegistered = false;
    if (this == &mainSettings && !exitSaveRegistered && QCoreApplication::instance()) {
        exitSaveRegistered = true;
        qAddPostRoutine(saveMainSettingsAtExit);
    }
}

// Its destructor saves only while an application object still exists; otherwise the saving is left
// to the registered post routine.
Main mainSettings;

} // namespace sets
