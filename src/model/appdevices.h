#pragma once

// The device list of the process: the configured devices, in the order the operator sees them,
// as the children of an invisible root node. Loads from and saves to the scrambled "devices.bin",
// adds, removes and replaces devices with signals for the views, starts and stops all devices and
// counts the running ones.

#include "core/filehelpers.h"
#include "model/iecdevicesettings.h"
#include "model/node.h"

#include <QObject>
#include <QString>

class HardDevice;

class AppDevices : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *fileName = "devices.bin";

    // Saves flush "devices.bin" to the disk through sync.
    explicit AppDevices(FileHelpers::SyncFunction sync = &FileHelpers::systemSync);
    // Deletes the devices; it saves nothing: the last save belongs to the normal shut-down
    // (shutdown), while the objects a save needs still exist.
    ~AppDevices() override;

    // Replaces the list by the content of a file; an empty path means "devices.bin" in the data
    // folder. An explicit file is parsed first and replaces the list only when it was read; a
    // damaged "devices.bin" is moved aside, and a file whose devices were refused is kept beside
    // it before the shortened list is saved. A "devices.bin" that is there but cannot be read is
    // left as it is (the list is empty) and no save replaces or removes it while the process
    // runs. What the reader does not take as written (unknown keys at any level, values it cannot
    // read or use as written, keys given twice, top-level elements that are no device, records the
    // device's protocol does not use, a protocol that names none) is told in one notice, and
    // "devices.bin" is then copied aside, unchanged, before a save of the list first writes over it
    // (an export to another file is no such save), unless a save keeps all of it: a protocol text
    // and the IEC values a device cannot run on are written back as they were. True when the
    // whole file was read.
    bool load(const QString &path = QString());
    // Writes the list (to "devices.bin" only when forced or modified). The file is replaced only
    // once the new content is completely written; modified is cleared only after success. An
    // empty list removes the file. Refused for "devices.bin" while it is there and was not, or
    // cannot be, read, and while it holds more than was read and cannot be copied aside first.
    // True on success (or when nothing had to be written); otherwise saveError() tells the
    // operator why.
    bool save(bool force = false, const QString &path = QString()) const;
    QString saveError() const { return m_saveError; }

    void append(HardDevice *device);
    void remove(int row);
    void replace(HardDevice *oldDevice, HardDevice *newDevice);
    // Deletes every device without signals (running ones are stopped first).
    void clear();

    void start();
    void stop();
    bool isRunning() const;
    int runningCount() const { return m_running; }

    HardDevice *device(const QString &name) const;
    HardDevice *deviceAt(int row) const;
    int count() const { return m_root.childCount(); }
    // The row of a device; -1 when it is not in the list.
    int rowOf(const HardDevice *device) const;

    void deviceStarted();
    void deviceStopped();
    void deviceChanged(HardDevice *device);
    void updateItemIds();

    bool isModified() const { return m_modified; }
    void setModified(bool modified) { m_modified = modified; }

    Node &root() { return m_root; }
    const Node &root() const { return m_root; }

    // The normal shut-down: saves when changed, then deletes the devices while the log and the
    // driver still exist.
    void shutdown();

    // The full path of "devices.bin" in the data folder.
    static QString defaultFilePath();

    // The catalogue of device descriptions, in load order. While it is empty, each call loads the
    // "devices" folder beside the program and then the descriptions built in (":/devices").
    static const QList<iec60870_5_10x::DeviceDescription> &descriptions();
    // Lists every description file of a folder (ordered by name) whose name is not listed yet.
    static void loadDescriptions(const QString &directory);
    // A description of the same name is listed already (the first file of a name wins).
    static bool containsDescription(const iec60870_5_10x::DeviceDescription &description);
    // The first description of the type; null when none.
    static const iec60870_5_10x::DeviceDescription *description(int typeId);
    // Empties the catalogue (for tests and tools); the next use loads it again.
    static void clearDescriptions();

signals:
    void willAppend(int indx);
    void wasAppend(int indx);
    void willRemove(int indx);
    void wasRemove(int indx);
    void willReplace(int indx);
    void wasReplace(int indx);
    void wasChange(int indx);
    void wasStart();
    void wasStop();

private:
    // Why the list may not be written to file: it is "devices.bin" and was not read at load (the
    // system's reason), or cannot be read now; empty when it may.
    QString unreadReason(const QString &file) const;
    // The notice's list of what a read did not take, for the operator.
    static QString notTakenText(const QList<Node::NotTaken> &notTaken);

    const FileHelpers::SyncFunction m_sync;
    Node m_root;
    mutable bool m_modified = false;
    int m_running = 0;
    // "devices.bin" was there at load but could not be read, for this reason.
    mutable QString m_unreadReason;
    // "devices.bin" holds more than the list (what was not read, a refused device that could not
    // be kept at load): copied aside before a save writes over it or removes it.
    mutable bool m_keepBeforeSave = false;
    mutable QString m_saveError;
};

// The process's one device list.
extern AppDevices appDevices;
