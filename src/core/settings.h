#pragma once

// The program's settings in the machine-wide store (the registry key
// HKEY_LOCAL_MACHINE\Software\<organization>\<application>), held in memory as a small tree of
// groups. Each group knows whether it changed since it was last loaded or saved, so a save writes
// only the changed branches.

#include <QHash>
#include <QList>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>

// The machine-wide settings store of the running application (system scope, native format, for
// the application's organization and application names). Created on the stack for one load or
// save; the settings tree, the dialog folders and the window geometry share it.
class AppSettings : public QSettings
{
public:
    // The product's names, which the application object sets as its organization and application
    // names; they select the store.
    static constexpr const char *productOrganization = "Velmora";
    static constexpr const char *productApplication = "Ostrivo";

    explicit AppSettings(QObject *parent = nullptr);
    // The store of an explicitly named application; used where the application's names may not be
    // set yet.
    AppSettings(const QString &organization, const QString &application, QObject *parent = nullptr);
};

namespace sets {

// One settings group. Children are members of their parent object, so they are not owned here.
class Abstract
{
public:
    Abstract(const QString &name, Abstract *parent);
    virtual ~Abstract();

    Abstract(const Abstract &) = delete;
    Abstract &operator=(const Abstract &) = delete;

    // Loads the group and its children from the application's store. A group below the root first
    // enters the subkeys of its ancestors, so it is read where the tree keeps it. A stored text
    // that cannot be read as its key's type gives the key's default; one line per such key, naming
    // the key and the text, is appended to problems for the caller to report, or without a list
    // written to the diagnostic output. The text stays in the store until the value is changed.
    void load(QStringList *problems = nullptr);
    // Enters this group's subkey of the settings' current group, reads every key with its default,
    // loads every child and leaves the subkey. Afterwards no group of the branch is modified.
    void load(QSettings &s, QStringList *problems = nullptr);

    // Saves through the application's store (a group below the root enters its ancestors' subkeys
    // first). Returns false, and leaves the groups marked modified, when the store refused the write.
    bool save() const;
    // Writes this group's own keys and then only its modified children, flushes the store and
    // checks that it took the write. Only then do the written groups count as saved; a refused
    // write is reported as a warning and returns false.
    bool save(QSettings &s) const;

    // Marks this group and every ancestor as changed.
    void setModified() const;

    // The direct child called name, or null.
    Abstract *child(const QString &name) const;

    QList<Abstract *> children;
    QString name;
    Abstract *parent = nullptr;
    mutable bool modified = true;

protected:
    virtual void writeValues(QSettings &s) const = 0;
    virtual void readValues(QSettings &s) = 0;

    // Readers of one key of the current group: a missing key gives the default quietly; a stored
    // value that is not of the key's type gives the default and is reported (see load).
    // Booleans are true, false or a whole number (0 false); numbers are decimal.
    bool readBool(QSettings &s, const QString &key, bool defaultValue);
    // A whole number from minimum to maximum; message is the warning for any other stored value
    // (see reportUnreadable).
    qint64 readWholeNumber(QSettings &s, const QString &key, qint64 defaultValue, qint64 minimum, qint64 maximum,
                           const char *message);
    QString readText(QSettings &s, const QString &key, const QString &defaultValue);

    // Writes a key, unless its stored text could not be read and the value is still the default
    // taken for it: the operator's text then stays as it is.
    void writeValue(QSettings &s, const QString &key, const QVariant &value) const;
    // True when the key's stored text is to stay (see writeValue); a changed value forgets that
    // the text could not be read.
    bool keepsStoredText(const QString &key, const QVariant &value) const;

private:
    void writeBranch(QSettings &s, QList<const Abstract *> &written) const;
    void enterAncestors(QSettings &s) const;
    // "settings/log/size-limit".
    QString keyPath(const QString &key) const;
    // message: the English source of the warning (context "Abstract"), with the key's path, the
    // stored text and the default for %1, %2 and %3.
    void reportUnreadable(const QString &key, const QVariant &stored, const char *message, const QVariant &defaultValue);

    // Where a load reports, while it runs.
    QStringList *loadProblems = nullptr;
    // The keys whose stored text could not be read, with the default each was given.
    mutable QHash<QString, QVariant> unreadable;
};

class ServerLog : public Abstract
{
public:
    explicit ServerLog(Abstract *parent);

    void setRunStopEnable(bool on);
    void setSubscribeEnable(bool on);
    void setUpdateRateEnable(bool on);
    void setDataChangeEnable(bool on);

    bool runStopEnable = true;
    bool subscribeEnable = true;
    bool updateRateEnable = false;
    bool dataChangeEnable = true;

protected:
    void writeValues(QSettings &s) const override;
    void readValues(QSettings &s) override;
};

class DeviceLog : public Abstract
{
public:
    explicit DeviceLog(Abstract *parent);

    void setConnectEnable(bool on);
    void setErrorEnable(bool on);
    void setDataChangeEnable(bool on);
    void setStateEnable(bool on);

    bool connectEnable = false;
    bool errorEnable = true;
    bool dataChangeEnable = false;
    bool stateEnable = false;

protected:
    void writeValues(QSettings &s) const override;
    void readValues(QSettings &s) override;
};

class Iec60870Log : public Abstract
{
public:
    explicit Iec60870Log(Abstract *parent);

    void setAppEnable(bool on);
    void setLowEnable(bool on);

    bool appEnable = true;
    bool lowEnable = false;

protected:
    void writeValues(QSettings &s) const override;
    void readValues(QSettings &s) override;
};

class ModbusLog : public Abstract
{
public:
    explicit ModbusLog(Abstract *parent);

    void setEnable(bool on);

    bool enable = true;

protected:
    void writeValues(QSettings &s) const override;
    void readValues(QSettings &s) override;
};

class Log : public Abstract
{
public:
    explicit Log(Abstract *parent);

    void setEnable(bool on);
    void setShowLog(bool on);
    void setSizeLimit(qint64 bytes);
    void setHistoryLimit(qint64 bytes);
    void setDirPath(const QString &path);

    static constexpr qint64 defaultSizeLimit = 1000000;
    // 1 GiB of rotated files.
    static constexpr qint64 defaultHistoryLimit = Q_INT64_C(1073741824);

    // The log folder; empty means the log's default folder. The log's writer thread reads it
    // without a lock, so it may be changed only while no writer thread runs: whoever changes it
    // stops the writer and waits for it to end first.
    QString dirPath;
    bool enable = false;
    // Read by log producers on any thread, hence atomic.
    std::atomic<bool> showLog{false};
    qint64 sizeLimit = defaultSizeLimit;
    // Key "history-limit": the rotated files in the log's "history" folder are kept within this
    // many bytes in all, the oldest removed first; 0 or less keeps them all.
    qint64 historyLimit = defaultHistoryLimit;

    ServerLog server;
    DeviceLog device;
    Iec60870Log iec60870;
    ModbusLog modbus;

protected:
    void writeValues(QSettings &s) const override;
    void readValues(QSettings &s) override;
};

// The root of the tree, group "settings".
class Main : public Abstract
{
public:
    Main();
    // Saves the tree when it is still modified, but only when it was loaded in this run, so a run
    // that never read the settings never replaces them with defaults. Qt's own statics are gone
    // when global destructors run, so for the global tree this last save happens while the
    // application object is destroyed.
    ~Main() override;

    void setDaemon(bool on);
    void setUseBandwidthTag(bool on);
    void setBranchStepSymbol(char symbol);
    // Values below 10 ms become 10 ms.
    void setRefreshRateMin(unsigned int ms);
    // Writes or removes the autostart Run value at once; the tree is not marked modified. Returns
    // false, keeping the previous state, when the store refused the change.
    bool setAutostart(bool on);

    // The Run value of this executable: its path with backslashes, quoted, then " /daemon".
    static QString autostartCommand();
    // The Run key that holds the autostart value.
    static QString runKeyPath();

    bool autostart = false;
    bool daemon = false;
    bool useBandwidthTag = false;
    char branchStepSymbol = '/';
    unsigned int refreshRateMin = 100;

    Log log;

    // Set once the tree has been loaded in this run.
    bool loaded = false;

protected:
    void writeValues(QSettings &s) const override;
    void readValues(QSettings &s) override;
};

// The one settings tree of the process.
extern Main mainSettings;

} // namespace sets
