// Device description files: the catalogue of device types, building a device from its type's
// description, update files, the configuration-error report and the conversion between plain and
// scrambled description files.

#include "core/cryptfile.h"
#include "core/filehelpers.h"
#include "log/applog.h"
#include "model/appdevices.h"
#include "model/device.h"
#include "model/harddevice.h"
#include "model/iecdevicesettings.h"
#include "model/jsonvalue.h"
#include "model/protocol.h"
#include "model/tag.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

// The descriptions built into the program live in a static library: naming their initialiser here
// keeps the linker from dropping them.
static void initBuiltInDescriptions()
{
    Q_INIT_RESOURCE(devices);
}

namespace {

const QLatin1String plainSuffix("json");
const QLatin1String scrambledSuffix("dev");
const QLatin1String builtInDirectory(":/devices");

QList<iec60870_5_10x::DeviceDescription> &catalogue()
{
    static QList<iec60870_5_10x::DeviceDescription> list;
    return list;
}

bool isIec(int protocol)
{
    return protocol == KindIec101 || protocol == KindIec104;
}

// Only regular files are read: a device file or a pipe given as a path could block forever.
bool isRegularFile(const QString &path)
{
    return QFileInfo(path).isFile();
}

// "remove" entries below a start node.
void removeEntries(Node *start, const QJsonArray &entries)
{
    for (const QJsonValue &entry : entries) {
        if (entry.isObject()) {
            const QJsonObject object = entry.toObject();
            QString name;
            if (!jsonvalue::readString(object.value(QLatin1String("name")), name))
                continue;
            Node *child = start->child(name);
            if (!child)
                continue;
            const QJsonArray elements = object.value(QLatin1String("elements")).toArray();
            if (elements.isEmpty())
                child->removeAndDelete();
            else
                removeEntries(child, elements);
        } else if (entry.isString()) {
            const QString path = entry.toString();
            if (Node *node = start->find(path))
                node->removeAndDelete();
            else
                appLog.base.addLabelled(QLatin1String(LogEntity::messageLabel),
                                        HardDevice::tr("Don't remove: %1").arg(path));
        }
    }
}

// "modify" entries below a start node.
void modifyEntries(Node *start, const QJsonArray &entries)
{
    for (const QJsonValue &entry : entries) {
        if (!entry.isObject())
            continue;
        const QJsonObject object = entry.toObject();
        Node *child = start->child(object.value(QLatin1String("name")).toString());
        if (!child)
            continue;
        if (!child->isTag()) {
            const QJsonArray elements = object.value(QLatin1String("elements")).toArray();
            if (!elements.isEmpty())
                modifyEntries(child, elements);
            continue;
        }
        Tag *tag = static_cast<Tag *>(child);
        if (object.contains(QLatin1String("enable")))
            tag->setEnabled(object.value(QLatin1String("enable")).toBool(false));
        if (object.contains(QLatin1String("readonly")))
            tag->setReadonly(object.value(QLatin1String("readonly")).toBool(false));
        // An empty name would give the tag a broken item id; only a real name renames it.
        const QString newName = object.value(QLatin1String("new-name")).toString();
        if (!newName.isEmpty())
            tag->setName(newName);
        if (object.contains(QLatin1String("min")))
            tag->setRange(object.value(QLatin1String("min")).toDouble(0), tag->maximum());
        if (object.contains(QLatin1String("max")))
            tag->setRange(tag->minimum(), object.value(QLatin1String("max")).toDouble(0));
        if (object.contains(QLatin1String("iec-address"))) {
            QList<int> addresses;
            const QJsonArray list = object.value(QLatin1String("iec-address")).toArray();
            for (const QJsonValue &value : list) {
                int address = 0;
                // 0 is no address here.
                if (jsonvalue::readInt(value, address, 0) && address != 0)
                    addresses.append(address);
            }
            tag->setIecAddresses(addresses);
        }
    }
}

} // namespace

// ---- Catalogue

const QList<iec60870_5_10x::DeviceDescription> &AppDevices::descriptions()
{
    QList<iec60870_5_10x::DeviceDescription> &list = catalogue();
    if (list.isEmpty()) {
        initBuiltInDescriptions();
        const QString directory = Device::descriptionDir();
        // Without an application there is no program folder; the working folder is never taken.
        if (!directory.isEmpty())
            loadDescriptions(directory);
        loadDescriptions(builtInDirectory);
    }
    return list;
}

void AppDevices::loadDescriptions(const QString &directory)
{
    if (directory.isEmpty())
        return;
    const QFileInfoList files =
        QDir(directory).entryInfoList({QStringLiteral("*.*")}, QDir::Files | QDir::Readable, QDir::Name);
    for (const QFileInfo &file : files) {
        iec60870_5_10x::DeviceDescription description;
        if (iec60870_5_10x::loadDescription(description, file.absoluteFilePath()) && !containsDescription(description))
            catalogue().append(description);
    }
}

bool AppDevices::containsDescription(const iec60870_5_10x::DeviceDescription &description)
{
    for (const iec60870_5_10x::DeviceDescription &listed : qAsConst(catalogue())) {
        if (listed.name == description.name)
            return true;
    }
    return false;
}

const iec60870_5_10x::DeviceDescription *AppDevices::description(int typeId)
{
    for (const iec60870_5_10x::DeviceDescription &listed : descriptions()) {
        if (listed.typeId == typeId)
            return &listed;
    }
    return nullptr;
}

void AppDevices::clearDescriptions()
{
    catalogue().clear();
}

// ---- Description files

QString Device::descriptionDir()
{
    if (!QCoreApplication::instance())
        return QString();
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("devices"));
}

QByteArray Device::readFile(const QString &path)
{
    if (!isRegularFile(path))
        return QByteArray();
    if (QFileInfo(path).suffix() == plainSuffix) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray();
        return file.readAll();
    }
    // One read of the whole file: the key position restarts with every call.
    CryptFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool Device::loadFile(const QString &path)
{
    const QByteArray content = readFile(path);
    if (content.isEmpty())
        return false;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    if (!document.isObject()) {
        qDebug().noquote() << "Json parser error:" << error.errorString() << ". Offset :" << error.offset;
        return false;
    }
    // The device takes the type's tags and defaults but keeps the name the operator gave it.
    const QString name = m_name;
    const QString displayName = m_displayName;
    const bool ok = fromJson(document.object(), nullptr);
    m_name = name;
    m_displayName = displayName;
    return ok;
}

void Device::reportConfigError(const QString &file, const QString &error, int offset, int line, int column)
{
    // One substitution pass, so that a "%" in the file name or the error text stays as it is.
    const QString text = QStringLiteral("Device config error:\n\tfile:  %1\n\terror: %2\n\toffset: %3 (Ln: %4, Col: %5)")
                             .arg(file, error, QString::number(offset), QString::number(line), QString::number(column));
    qDebug().noquote() << text;
    appLog.addLine(text);
}

bool Device::lineColumn(const QByteArray &text, int offset, int *line, int *column)
{
    if (text.isEmpty())
        return false;
    const int end = qBound(0, offset, text.size());
    int lines = 0;
    int lineStart = 0;
    for (int i = 0; i < end; ++i) {
        if (text.at(i) == '\n') {
            ++lines;
            lineStart = i + 1;
        }
    }
    if (line)
        *line = lines;
    if (column)
        *column = end - lineStart;
    return true;
}

bool Device::convertFile(const QString &path, FileHelpers::SyncFunction sync)
{
    const QFileInfo source(path);
    if (!source.isFile()) {
        qDebug().noquote() << QStringLiteral("Not converted: %1 is not a file").arg(path);
        return false;
    }
    QFile in(source.absoluteFilePath());
    if (!in.open(QIODevice::ReadOnly)) {
        qDebug().noquote() << QStringLiteral("Not converted: %1: %2").arg(path, in.errorString());
        return false;
    }
    const QByteArray bytes = in.readAll();
    if (in.error() != QFileDevice::NoError) {
        qDebug().noquote() << QStringLiteral("Not converted: %1: %2").arg(path, in.errorString());
        return false;
    }
    in.close();

    // The target's name comes from the source's name alone.
    const QString target = source.suffix() == plainSuffix
        ? source.absoluteDir().filePath(source.baseName() + QLatin1Char('.') + scrambledSuffix)
        : source.absoluteFilePath() + QLatin1Char('.') + plainSuffix;

    // Scrambling from the start of the data in one piece is its own inverse. The target appears
    // only once every byte is written, so a failed write leaves any earlier file (even the source
    // itself, should the target lead back to it) untouched.
    const QByteArray converted = Scrambler::process(bytes);
    QString error;
    if (!FileHelpers::writeFile(target, converted, &error, sync)) {
        qDebug().noquote() << QStringLiteral("Not converted: %1: %2").arg(target, error);
        return false;
    }
    return true;
}

bool Device::convertDirectory(const QString &dir)
{
    const QDir directory(dir);
    if (dir.isEmpty() || !directory.exists())
        return false;
    // Case-sensitive like the suffix test of convertFile: "X.JSON" is a scrambled file.
    const QFileInfoList files = directory.entryInfoList({QStringLiteral("*.%1").arg(plainSuffix)},
                                                        QDir::Files | QDir::CaseSensitive, QDir::Name);
    bool ok = true;
    for (const QFileInfo &file : files)
        ok = convertFile(file.absoluteFilePath()) && ok;
    return ok;
}

// ---- Rebuilding a device

void HardDevice::reload(bool keepSettings)
{
    const QString connection = m_connection;
    const quint16 clientPort = m_clientPort;
    const bool hadNotConnectTag = m_notConnectTag != nullptr;
    const int protocol = m_protocol;
    const int timeout = m_timeout;
    const int errorCount = m_errorCount;
    const int networkAddress = m_networkAddress;
    const int notConnectDelay = m_notConnectDelay;
    const iec60870_5_10x::DeviceSettings iec = m_iecSettings ? *m_iecSettings : iec60870_5_10x::DeviceSettings();

    while (childCount() > 0)
        delete takeChild(childCount() - 1);

    if (const iec60870_5_10x::DeviceDescription *description = AppDevices::description(userType()))
        loadFile(description->filePath);
    if (isIec(m_protocol))
        pruneForIec();

    int deciding = m_protocol;
    if (keepSettings) {
        m_connection = connection;
        m_clientPort = clientPort;
        m_notConnectDelay = notConnectDelay;
        setUseNotConnectTag(hadNotConnectTag);
        m_timeout = timeout;
        m_errorCount = errorCount;
        m_protocol = protocol;
        m_networkAddress = networkAddress;
        if (m_iecSettings)
            *m_iecSettings = iec;
        deciding = protocol;
    }
    if (!isIec(deciding))
        return;
    pruneForIec();
    buildCommandTags();
}

bool HardDevice::applyUpdate(const QString &path)
{
    const QByteArray content = readFile(path);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    if (!document.isObject()) {
        int line = 0;
        int column = 0;
        lineColumn(content, error.offset, &line, &column);
        const QString text = error.error == QJsonParseError::NoError ? QStringLiteral("not a JSON object")
                                                                      : error.errorString();
        reportConfigError(path, text, error.offset, line, column);
        return false;
    }
    const QJsonObject update = document.object();
    if (update.isEmpty() || update.value(QLatin1String("name")).toString() != typeName()
        || update.value(QLatin1String("version")).toString() != version())
        return false;

    removeEntries(this, update.value(QLatin1String("remove")).toArray());
    modifyEntries(this, update.value(QLatin1String("modify")).toArray());
    // Elements refused by the reader are reported by it; the update then counts as failed, while
    // the elements before them and the removals and changes stay applied.
    const bool added = parseElements(update.value(QLatin1String("add")).toArray());
    if (isIec(m_protocol))
        pruneForIec();
    return added;
}
