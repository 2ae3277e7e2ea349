#include "model/appdevices.h"

#include "core/cryptfile.h"
#include "core/filehelpers.h"
#include "core/jsonhelpers.h"
#include "core/pathhelpers.h"
#include "log/applog.h"
#include "model/harddevice.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaMethod>

#include <algorithm>

AppDevices appDevices;

namespace {

// What happens to the operator's device list file: to the event log and the diagnostic output,
// whatever the log settings.
void logMessage(const QString &text)
{
    appLog.base.addNotice(QLatin1String(LogEntity::messageLabel), text);
}

// Every earlier value of a key that an object of the list's text names again (the parsed document
// holds only the last), at the element that holds it: the names of the elements from the top
// down, and the steps from there to the key.
QList<Node::NotTaken> duplicatesIn(const QByteArray &content, const QJsonObject &top)
{
    QList<Node::NotTaken> found;
    const QLatin1String elementsKey("elements");
    for (const JsonHelpers::DuplicateKey &duplicate : JsonHelpers::duplicateKeys(content)) {
        QStringList names;
        QJsonObject element = top;
        int step = 0;
        const QVector<JsonHelpers::Step> &at = duplicate.at;
        while (step + 1 < at.size() && at.at(step).key == elementsKey && at.at(step + 1).index >= 0) {
            const QJsonValue entry = element.value(elementsKey).toArray().at(at.at(step + 1).index);
            if (!entry.isObject())
                break;
            element = entry.toObject();
            names << element.value(QLatin1String("name")).toString();
            step += 2;
        }
        QStringList keys;
        for (; step < at.size(); ++step)
            keys << (at.at(step).index >= 0 ? QString::number(at.at(step).index) : at.at(step).key);
        keys << duplicate.key;
        found.append({Node::NotTaken::Duplicate, names.join(QLatin1Char('/')), keys.join(QLatin1Char('/')),
                      duplicate.value, QJsonValue(QJsonValue::Undefined)});
    }
    return found;
}

// The file is "devices.bin", by whatever path it is named.
bool isListFile(const QString &file)
{
    return QFileInfo(file).absoluteFilePath() == QFileInfo(AppDevices::defaultFilePath()).absoluteFilePath();
}

} // namespace

AppDevices::AppDevices(FileHelpers::SyncFunction sync)
    : m_sync(sync)
{
}

AppDevices::~AppDevices()
{
    // Quietly: nobody listens any more.
    blockSignals(true);
    clear();
}

QString AppDevices::defaultFilePath()
{
    return PathHelpers::dataFilePath(QLatin1String(fileName));
}

bool AppDevices::load(const QString &path)
{
    // Described types take their ids before the devices that name them are read.
    descriptions();
    const bool explicitPath = !path.isEmpty();
    const QString file = explicitPath ? path : defaultFilePath();

    if (!explicitPath) {
        m_unreadReason.clear();
        m_keepBeforeSave = false;
    }
    if (!QFileInfo::exists(file)) {
        // A missing "devices.bin" is an empty list; a missing import leaves the list as it is.
        if (!explicitPath)
            clear();
        return false;
    }
    QByteArray content;
    QString reason;
    if (!FileHelpers::readScrambled(file, &content, &reason)) {
        // There but not read (no permission, a folder under its name, an I/O error): that is not a
        // damaged list, and it may well be the operator's whole configuration.
        if (explicitPath) {
            logMessage(tr("Device list not loaded: %1 cannot be read (%2)").arg(file, reason));
            return false;
        }
        clear();
        m_modified = false;
        m_unreadReason = reason;
        logMessage(tr("Device list %1 cannot be read (%2); it is left as it is, and no change to the list is saved over it")
                       .arg(file, reason));
        return false;
    }

    QJsonDocument document = QJsonDocument::fromJson(content);
    if (!document.isObject()) {
        if (explicitPath) {
            logMessage(tr("Device list not loaded: %1 holds no device list").arg(file));
            return false;
        }
        clear();
        m_modified = false;
        // Never deleted: a wrong key or a damaged disk must not destroy the configuration.
        const QString aside = FileHelpers::moveAside(file, QStringLiteral("damaged"));
        if (!aside.isEmpty())
            logMessage(tr("Device list %1 is damaged; it was moved to %2").arg(file, aside));
        else
            logMessage(tr("Device list %1 is damaged and could not be moved aside").arg(file));
        return false;
    }

    // Read into a list of its own first: an import that yields nothing leaves the current list.
    Node incoming;
    Node::takeFirstError();
    Node::recordNotTaken(true);
    const bool complete = incoming.fromJson(document.object(), nullptr);
    Node::recordNotTaken(false);
    QList<Node::NotTaken> notTaken = Node::takeNotTaken();
    notTaken += duplicatesIn(content, document.object());
    content.clear();
    document = QJsonDocument();
    const QString refusal = complete ? QString() : Node::takeFirstError();
    if (explicitPath && !complete && incoming.childCount() == 0) {
        logMessage(tr("Device list not loaded: %1 was refused (%2)").arg(file, refusal));
        return false;
    }

    clear();
    m_modified = explicitPath;
    m_root.setName(incoming.name());
    m_root.setDescription(incoming.description());
    m_root.setHidden(incoming.isHidden());
    m_root.setEnabled(incoming.isEnabled());
    while (incoming.childCount() > 0)
        m_root.appendChild(incoming.takeChild(0));

    // True while the file is the only whole copy of a refused list: it is not written over.
    bool fileIsOnlyCopy = false;
    QString kept;
    if (!complete) {
        if (explicitPath) {
            logMessage(tr("Device list %1: devices from the first refused one on were not loaded (%2)")
                           .arg(file, refusal));
        } else {
            // The whole file is kept beside it once; then the shortened list is saved over it, so
            // the next start loads cleanly instead of keeping another copy.
            kept = FileHelpers::copyAside(file, QStringLiteral("refused"));
            if (!kept.isEmpty()) {
                logMessage(tr("Device list %1: devices from the first refused one on were not loaded (%2); "
                              "the file was kept as %3")
                               .arg(file, refusal, kept));
                m_modified = true;
            } else {
                logMessage(tr("Device list %1: devices from the first refused one on were not loaded (%2); "
                              "the file could not be kept")
                               .arg(file, refusal));
                fileIsOnlyCopy = true;
            }
        }
    }

    // Only devices belong at the top level; what else is there is told, and kept with the file.
    QList<Node::NotTaken> dropped;
    for (int row = m_root.childCount() - 1; row >= 0; --row) {
        Node *node = m_root.childAt(row);
        if (!qobject_cast<HardDevice *>(node)) {
            dropped.prepend({Node::NotTaken::Replaced, QString(), QStringLiteral("elements"), node->toJson(),
                             QJsonValue(QJsonValue::Undefined)});
            delete m_root.takeChild(row);
            if (!fileIsOnlyCopy)
                m_modified = true;
        }
    }
    notTaken += dropped;
    if (!notTaken.isEmpty()) {
        // The defaults stand in for what was not read (a flipped byte, a hand edit, a newer
        // program's key), and a save writes only what was read: the operator hears of it, and the
        // file is kept as it is before it is first written over (once, and not again when it was
        // kept already for a refused device). A protocol text that names none, and the IEC values
        // a device cannot run on, are written back as they are: alone they need no copy.
        const bool saveLoses = std::any_of(notTaken.begin(), notTaken.end(), [](const Node::NotTaken &entry) {
            if (entry.what == Node::NotTaken::KeptAsRead)
                return false;
            return entry.what != Node::NotTaken::UnknownProtocol || entry.value.toString().isEmpty();
        });
        const QString items = notTakenText(notTaken);
        if (explicitPath || !saveLoses) {
            logMessage(tr("Device list %1 holds what this program does not read: %2").arg(file, items));
        } else if (!kept.isEmpty()) {
            logMessage(tr("Device list %1 holds what this program does not read: %2; the file was kept as %3")
                           .arg(file, items, kept));
        } else {
            m_keepBeforeSave = true;
            logMessage(tr("Device list %1 holds what this program does not read: %2; the file is kept aside, "
                          "unchanged, before the list is next saved over it")
                           .arg(file, items));
        }
    }
    // A refused list that could not be kept is tried again before a change is saved over it.
    if (fileIsOnlyCopy)
        m_keepBeforeSave = true;
    if (m_modified)
        save(true);
    return complete;
}

QString AppDevices::notTakenText(const QList<Node::NotTaken> &notTaken)
{
    // Enough to find them in the file; the copy holds them all.
    constexpr int listed = 20;
    QStringList items;
    for (const Node::NotTaken &entry : notTaken) {
        if (items.size() == listed)
            break;
        const QString path = entry.path.isEmpty() ? tr("top level") : entry.path;
        const QString value = JsonHelpers::compactText(entry.value);
        const QString used = JsonHelpers::compactText(entry.used);
        switch (entry.what) {
        case Node::NotTaken::UnknownKey:
            items << tr("%1: unknown key \"%2\" (%3)").arg(path, entry.key, value);
            break;
        case Node::NotTaken::Unreadable:
            items << tr("%1: \"%2\" holds %3, which cannot be read; the default is used").arg(path, entry.key, value);
            break;
        case Node::NotTaken::Replaced:
            if (entry.used.isUndefined())
                items << tr("%1: \"%2\" holds %3, which cannot be used; it is left out").arg(path, entry.key, value);
            else
                items << tr("%1: \"%2\" holds %3, which cannot be used; %4 is used").arg(path, entry.key, value, used);
            break;
        case Node::NotTaken::KeptAsRead:
            items << tr("%1: \"%2\" holds %3, which cannot be used; the device runs with %4, and the list keeps %3")
                         .arg(path, entry.key, value, used);
            break;
        case Node::NotTaken::Duplicate:
            items << tr("%1: \"%2\" is given more than once; %3 is not used").arg(path, entry.key, value);
            break;
        case Node::NotTaken::OtherProtocol:
            items << tr("%1: \"%2\" is for another protocol and is not used (%3)").arg(path, entry.key, value);
            break;
        case Node::NotTaken::UnknownProtocol:
            items << tr("%1: the protocol %2 is unknown; the device runs as Modbus").arg(path, value);
            break;
        }
    }
    if (notTaken.size() > listed)
        items << tr("%1 more").arg(notTaken.size() - listed);
    return items.join(QLatin1String("; "));
}

QString AppDevices::unreadReason(const QString &file) const
{
    // Only "devices.bin" was loaded; an export to another file stays the operator's choice.
    if (!isListFile(file))
        return QString();
    if (!m_unreadReason.isEmpty() && QFileInfo::exists(file))
        return m_unreadReason;
    return FileHelpers::readError(file);
}

bool AppDevices::save(bool force, const QString &path) const
{
    const bool toDefault = path.isEmpty();
    if (toDefault && !force && !m_modified)
        return true;
    const QString file = toDefault ? defaultFilePath() : path;
    m_saveError.clear();

    // A list that was never read is not replaced by the one in memory, nor removed.
    const QString unread = unreadReason(file);
    if (!unread.isEmpty()) {
        m_saveError = FileHelpers::unreadRefusal(file, unread);
        logMessage(tr("Device list not saved: %1").arg(m_saveError));
        return false;
    }

    // What the loaded file holds beyond the list is kept before it is written over or removed; a
    // save to another file (an export) leaves that to the next save of the list.
    if (m_keepBeforeSave && isListFile(file)) {
        if (QFileInfo::exists(file)) {
            QString error;
            const QString kept = FileHelpers::copyAside(file, QStringLiteral("refused"), &error);
            if (kept.isEmpty()) {
                m_saveError = tr("%1 holds what this program does not read and could not be kept aside (%2); "
                                 "it is left as it is.")
                                  .arg(file, error);
                logMessage(tr("Device list not saved: %1").arg(m_saveError));
                return false;
            }
            logMessage(tr("Device list %1 was kept as %2 before it is written over").arg(file, kept));
        }
        m_keepBeforeSave = false;
    }

    bool ok = true;
    if (m_root.childCount() == 0) {
        // No empty document is written; the file goes.
        QFile old(file);
        if (old.exists() && !old.remove()) {
            ok = false;
            m_saveError = old.errorString();
            logMessage(tr("Device list %1 could not be removed").arg(file));
        }
    } else {
        const QByteArray content = m_root.toIndentedJson();
        QString error;
        // In one write, since the key restarts with every call; the old file stays until the new
        // one is whole.
        ok = FileHelpers::writeFile(file, Scrambler::process(content), &error, m_sync);
        if (!ok) {
            m_saveError = error;
            logMessage(tr("Device list not saved to %1: %2").arg(file, error));
        }
    }
    if (ok && toDefault)
        m_modified = false;
    // The file that could not be read was gone, and the list's own file stands in its place.
    if (ok && isListFile(file))
        m_unreadReason.clear();
    return ok;
}

void AppDevices::append(HardDevice *device)
{
    if (!device)
        return;
    const int row = m_root.childCount();
    emit willAppend(row);
    m_root.appendChild(device);
    emit wasAppend(row);
    m_modified = true;
}

void AppDevices::remove(int row)
{
    HardDevice *device = deviceAt(row);
    if (!device)
        return;
    // A running device is stopped first, so the running count stays right; before the signals,
    // so that its last state change still reports its row and no change falls between them.
    device->stopNow();
    emit willRemove(row);
    delete m_root.takeChild(m_root.indexOf(device));
    emit wasRemove(row);
    m_modified = true;
}

void AppDevices::replace(HardDevice *oldDevice, HardDevice *newDevice)
{
    const int row = rowOf(oldDevice);
    if (row < 0 || !newDevice)
        return;
    // A running old device is stopped (and counted down) while it still holds its row, before
    // the signals.
    if (newDevice != oldDevice)
        oldDevice->stopNow();
    emit willReplace(row);
    if (newDevice != oldDevice) {
        // The new device is owned by the list like every other row.
        newDevice->setParentNode(&m_root);
        m_root.setChild(row, newDevice);
        delete oldDevice;
    }
    emit wasReplace(row);
    m_modified = true;
}

void AppDevices::clear()
{
    // Front first: the QObject child list then shrinks from its front, which costs nothing.
    while (m_root.childCount() > 0) {
        Node *node = m_root.takeChild(0);
        if (HardDevice *device = qobject_cast<HardDevice *>(node))
            device->stopNow();
        delete node;
    }
}

void AppDevices::start()
{
    for (Node *node : m_root.children()) {
        if (HardDevice *device = qobject_cast<HardDevice *>(node))
            device->start();
    }
}

void AppDevices::stop()
{
    for (Node *node : m_root.children()) {
        if (HardDevice *device = qobject_cast<HardDevice *>(node))
            device->stopLater();
    }
}

bool AppDevices::isRunning() const
{
    for (Node *node : m_root.children()) {
        const HardDevice *device = qobject_cast<HardDevice *>(node);
        if (device && device->isRunning())
            return true;
    }
    return false;
}

HardDevice *AppDevices::device(const QString &name) const
{
    for (Node *node : m_root.children()) {
        if (node->name() == name)
            return qobject_cast<HardDevice *>(node);
    }
    return nullptr;
}

HardDevice *AppDevices::deviceAt(int row) const
{
    return qobject_cast<HardDevice *>(m_root.childAt(row));
}

int AppDevices::rowOf(const HardDevice *device) const
{
    return device ? m_root.indexOf(device) : -1;
}

void AppDevices::deviceStarted()
{
    if (m_running++ == 0)
        emit wasStart();
}

void AppDevices::deviceStopped()
{
    if (m_running <= 0)
        return;
    if (--m_running == 0)
        emit wasStop();
}

void AppDevices::deviceChanged(HardDevice *device)
{
    // Every transaction of every device passes here twice; the row is looked for only when a
    // view listens.
    static const QMetaMethod changed = QMetaMethod::fromSignal(&AppDevices::wasChange);
    if (isSignalConnected(changed))
        emit wasChange(rowOf(device));
}

void AppDevices::updateItemIds()
{
    for (Node *node : m_root.children()) {
        if (Device *device = dynamic_cast<Device *>(node))
            device->updateItemIds();
    }
}

void AppDevices::shutdown()
{
    save(false);
    clear();
}
