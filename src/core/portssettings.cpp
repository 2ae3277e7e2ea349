/*
 * Implements the parameters of serial ports and the machine's table of ports whose parameters
 * differ from the defaults. SerialPortSettings turns one port's four numbers into and out of JSON
 * and QSettings, checks them against fixed allowed lists, and builds names and texts; the
 * port-name helpers accept "COM" with a decimal number and list such entries in the serial-device
 * folder. PortsSettings maps port names to settings: load reads the scrambled "sps.bin" and fills
 * the map through fromJson, and it records in m_keep and m_unread what the file holds beyond the
 * map. save checks those flags before it writes, moves or copies the file aside, or removes it.
 * The first load or setPortSettings on the global table while an application object exists
 * registers a routine that saves that table at exit.
 */
#include "core/portssettings.h"

#include "core/cryptfile.h"
#include "core/filehelpers.h"
#include "core/jsonhelpers.h"
#include "core/pathhelpers.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSettings>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <iterator>

namespace {

// JSON member names, also used as the QSettings keys by readSettings and writeSettings.
const char *const kBaudRate = "baudrate";
const char *const kParity = "parity";
const char *const kStopBits = "stopbits";
const char *const kDataBits = "databits";
const char *const kName = "name";
// The members of an element of "sps.bin".
const char *const portKeys[] = {kName, kBaudRate, kParity, kStopBits, kDataBits};

// Indexed by the QSerialPort parity number, so index 1 is a placeholder; parityName only indexes
// it after isValidParity, which never accepts 1.
const char *const parityNames[] = {
    QT_TRANSLATE_NOOP("SerialPortSettings", "None"),
    "",
    QT_TRANSLATE_NOOP("SerialPortSettings", "Even"),
    QT_TRANSLATE_NOOP("SerialPortSettings", "Odd"),
    QT_TRANSLATE_NOOP("SerialPortSettings", "Space"),
    QT_TRANSLATE_NOOP("SerialPortSettings", "Mark"),
};
// Indexed like parityNames; parityLetter returns 'U' itself for any invalid number, so the entry
// at index 1 is never reached.
const char parityLetters[] = {'N', 'U', 'E', 'O', 'S', 'M'};

QString tr(const char *text)
{
    return QCoreApplication::translate("SerialPortSettings", text);
}

// A whole number that fits an int.
bool jsonInt(const QJsonValue &value, int &out)
{
    // Only JSON numbers count: a string such as "9600" is refused and not converted.
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    // Examples: 9600.0 passes as 9600; 3.5 fails the floor test; 1e10 is above INT_MAX; NaN and
    // infinity fail isfinite.
    if (!std::isfinite(d) || d != std::floor(d) || d < double(INT_MIN) || d > double(INT_MAX))
        return false;
    out = int(d);
    return true;
}

// All characters decimal digits and the value within 32 bits.
bool readUnsigned(const QStringRef &text, unsigned int &value)
{
    // Cleared first, so a caller sees 0 whenever false is returned.
    value = 0;
    if (text.isEmpty())
        return false;
    quint64 v = 0;
    for (const QChar c : text) {
        if (c.unicode() < '0' || c.unicode() > '9')
            return false;
        v = v * 10 + (c.unicode() - '0');
        // The check runs after every digit, so a long text stops before v itself can overflow:
        // "4294967295" passes, "4294967296" fails.
        if (v > 0xffffffffULL)
            return false;
    }
    value = static_cast<unsigned int>(v);
    return true;
}

// A port's field of the key.
int fieldOf(const SerialPortSettings &settings, const QString &key)
{
    // Only called with keys that SerialPortSettings::fromJson reported, all four of them port
    // fields; anything else falls through to dataBits.
    if (key == QLatin1String(kBaudRate))
        return settings.baudRate;
    if (key == QLatin1String(kParity))
        return settings.parity;
    if (key == QLatin1String(kStopBits))
        return settings.stopBits;
    return settings.dataBits;
}

// The earlier values of a key that a port's element names again (the parser keeps the last), as
// the texts of the load's notice.
QStringList duplicatesIn(const QByteArray &content, const QJsonArray &array)
{
    QStringList texts;
    for (const JsonHelpers::DuplicateKey &duplicate : JsonHelpers::duplicateKeys(content)) {
        // Only entries located one step into the top-level array, by element index, are members of
        // a port's element; other locations are skipped.
        if (duplicate.at.size() != 1 || duplicate.at.first().index < 0)
            continue;
        // An element that names no port is told as such.
        const QString port = array.at(duplicate.at.first().index).toObject().value(QLatin1String(kName)).toString();
        if (!port.isEmpty())
            texts << QCoreApplication::translate("PortsSettings", "%1: \"%2\" is given more than once; %3 is not used")
                             .arg(port, duplicate.key, JsonHelpers::compactText(duplicate.value));
    }
    return texts;
}

// Runs from qAddPostRoutine, which calls it while the QCoreApplication object is being destroyed;
// only a dirty table is written.
void saveGlobalTableAtExit()
{
    // The data folder's path is gone with the other statics by the time the global table is
    // destroyed, so its last-chance save runs while the application object still exists.
    if (sets::portsSettings.isDirty())
        sets::portsSettings.save(false);
}

void registerExitSave(const sets::PortsSettings *table)
{
    // One registration per run: a second qAddPostRoutine would save twice. With no application
    // object yet, nothing is marked and a later call can still register.
    static bool registered = false;
    if (table == &sets::portsSettings && !registered && QCoreApplication::instance()) {
        registered = true;
        qAddPostRoutine(saveGlobalTableAtExit);
    }
}

} // namespace

SerialPortSettings SerialPortSettings::fromJson(const QJsonObject &object, QStringList *unread)
{
    SerialPortSettings s;
    const QString keys[] = {QLatin1String(kBaudRate), QLatin1String(kParity), QLatin1String(kStopBits),
                            QLatin1String(kDataBits)};
    int *fields[] = {&s.baudRate, &s.parity, &s.stopBits, &s.dataBits};
    // A missing key silently keeps the default and is not added to unread; only a key present with
    // an unusable value is reported.
    for (int i = 0; i < 4; ++i) {
        // A value that is not a whole number keeps the default: 0 would be no setting at all.
        if (object.contains(keys[i]) && !jsonInt(object.value(keys[i]), *fields[i]) && unread)
            *unread << keys[i];
    }
    return s;
}

QJsonObject SerialPortSettings::toJson() const
{
    QJsonObject o;
    o.insert(QLatin1String(kBaudRate), baudRate);
    o.insert(QLatin1String(kParity), parity);
    o.insert(QLatin1String(kStopBits), stopBits);
    o.insert(QLatin1String(kDataBits), dataBits);
    return o;
}

bool SerialPortSettings::isDefault() const
{
    // Compares with a default-constructed value, i.e. 115200, parity 0, 1 stop bit, 8 data bits.
    return *this == SerialPortSettings();
}

bool SerialPortSettings::isValid() const
{
    return isValidBaudRate(baudRate) && isValidParity(parity) && isValidStopBits(stopBits)
            && isValidDataBits(dataBits);
}

SerialPortSettings SerialPortSettings::validated() const
{
    // Fields are replaced one by one: baud 12345 with parity 2 gives 115200 with parity 2.
    return SerialPortSettings(validBaudRate(baudRate), validParity(parity), validStopBits(stopBits),
                              validDataBits(dataBits));
}

QStringList SerialPortSettings::invalidFieldTexts(bool translate) const
{
    const auto text = [translate](const char *source) {
        return translate ? tr(source) : QString::fromLatin1(source);
    };
    QStringList out;
    if (!isValidBaudRate(baudRate))
        out << text(QT_TRANSLATE_NOOP("SerialPortSettings", "baud rate %1 (default %2 used)")).arg(baudRate).arg(defaultBaudRate);
    if (!isValidParity(parity))
        out << text(QT_TRANSLATE_NOOP("SerialPortSettings", "parity %1 (default %2 used)")).arg(parity).arg(defaultParity);
    if (!isValidStopBits(stopBits))
        out << text(QT_TRANSLATE_NOOP("SerialPortSettings", "stop bits %1 (default %2 used)")).arg(stopBits).arg(defaultStopBits);
    return out;
}

QString SerialPortSettings::toString() const
{
    return QStringLiteral("%1, %2").arg(baudRate).arg(shortForm(parity, stopBits, dataBits));
}

QString SerialPortSettings::shortForm(int parity, int stopBits, int dataBits)
{
    // An invalid stop-bit number becomes a space, so 8 data bits with even parity and stop bits 7
    // gives "8E ".
    const QString stop = isValidStopBits(stopBits) ? stopBitsName(stopBits) : QStringLiteral(" ");
    return QStringLiteral("%1%2%3").arg(dataBits).arg(parityLetter(parity)).arg(stop);
}

SerialPortSettings SerialPortSettings::readSettings(QSettings &settings)
{
    SerialPortSettings s;
    // Each stored value is checked, so a hand-edited setting outside the allowed lists reads back
    // as the default.
    s.baudRate = validBaudRate(settings.value(QLatin1String(kBaudRate), defaultBaudRate).toInt());
    s.parity = validParity(settings.value(QLatin1String(kParity), defaultParity).toInt());
    s.stopBits = validStopBits(settings.value(QLatin1String(kStopBits), defaultStopBits).toInt());
    s.dataBits = validDataBits(settings.value(QLatin1String(kDataBits), defaultDataBits).toInt());
    return s;
}

void SerialPortSettings::writeSettings(QSettings &settings, const SerialPortSettings &value)
{
    // Written unchecked; readSettings replaces any invalid value when it is read again.
    settings.setValue(QLatin1String(kBaudRate), value.baudRate);
    settings.setValue(QLatin1String(kParity), value.parity);
    settings.setValue(QLatin1String(kStopBits), value.stopBits);
    settings.setValue(QLatin1String(kDataBits), value.dataBits);
}

const QList<int> &SerialPortSettings::baudRates()
{
    static const QList<int> list = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    return list;
}

const QList<int> &SerialPortSettings::parities()
{
    // QSerialPort's numbers without 1, which parityNames and parityLetters leave unnamed.
    static const QList<int> list = {0, 2, 3, 4, 5};
    return list;
}

const QList<int> &SerialPortSettings::stopBitsValues()
{
    // Ordered by length as stopBitsName shows them: 1, 1.5, 2.
    static const QList<int> list = {1, 3, 2};
    return list;
}

const QList<int> &SerialPortSettings::dataBitsValues()
{
    static const QList<int> list = {5, 6, 7, 8};
    return list;
}

bool SerialPortSettings::isValidBaudRate(int value)
{
    return baudRates().contains(value);
}

bool SerialPortSettings::isValidParity(int value)
{
    return parities().contains(value);
}

bool SerialPortSettings::isValidStopBits(int value)
{
    return stopBitsValues().contains(value);
}

bool SerialPortSettings::isValidDataBits(int value)
{
    return dataBitsValues().contains(value);
}

int SerialPortSettings::validBaudRate(int value)
{
    return isValidBaudRate(value) ? value : defaultBaudRate;
}

int SerialPortSettings::validParity(int value)
{
    return isValidParity(value) ? value : defaultParity;
}

int SerialPortSettings::validStopBits(int value)
{
    return isValidStopBits(value) ? value : defaultStopBits;
}

int SerialPortSettings::validDataBits(int value)
{
    return isValidDataBits(value) ? value : defaultDataBits;
}

QString SerialPortSettings::parityName(int value)
{
    // Translated through the names marked with QT_TRANSLATE_NOOP; an invalid number gives an empty
    // text rather than an out-of-range index.
    return isValidParity(value) ? tr(parityNames[value]) : QString();
}

QChar SerialPortSettings::parityLetter(int value)
{
    return QLatin1Char(isValidParity(value) ? parityLetters[value] : 'U');
}

QString SerialPortSettings::stopBitsName(int value)
{
    switch (value) {
    case 1:
        return QStringLiteral("1");
    case 2:
        return QStringLiteral("2");
    case 3:
        return QStringLiteral("1.5");
    default:
        return QString();
    }
}

QString SerialPortSettings::baudRateName(int value)
{
    return QString::number(value);
}

QString SerialPortSettings::dataBitsName(int value)
{
    return isValidDataBits(value) ? QString::number(value) : QString();
}

QString SerialPortSettings::portLabel()
{
    return QCoreApplication::translate("SerialPortSettings", "Port");
}

QString SerialPortSettings::baudRateLabel()
{
    return QCoreApplication::translate("SerialPortSettings", "Baudrate");
}

QString SerialPortSettings::parityLabel()
{
    return QCoreApplication::translate("SerialPortSettings", "Parity");
}

QString SerialPortSettings::dataBitsLabel()
{
    return QCoreApplication::translate("SerialPortSettings", "Data Bits");
}

QString SerialPortSettings::stopBitsLabel()
{
    return QCoreApplication::translate("SerialPortSettings", "Stop Bits");
}

bool SerialPortSettings::isSerialPortName(const QString &text)
{
    // Case-sensitive, and portNumber gives 0 both for "COM0" and for a non-numeric tail, so
    // neither is a serial port name.
    return text.startsWith(QLatin1String("COM")) && portNumber(text) != 0;
}

unsigned int SerialPortSettings::portNumber(const QString &text)
{
    unsigned int value = 0;
    // "COM" alone has nothing after the prefix and gives 0; the prefix itself is not checked here.
    if (text.size() <= 3 || !readUnsigned(text.midRef(3), value))
        return 0;
    return value;
}

QString SerialPortSettings::portName(unsigned int number)
{
    return QStringLiteral("COM%1").arg(number);
}

bool SerialPortSettings::isPortName(const QString &text)
{
    unsigned int value = 0;
    // Looser than isSerialPortName: "com0" and "Com7" pass here but not there.
    return text.size() > 3 && text.startsWith(QLatin1String("com"), Qt::CaseInsensitive)
            && readUnsigned(text.midRef(3), value);
}

QString SerialPortSettings::validPortName(const QString &text)
{
    return isPortName(text) ? text : defaultPortName();
}

QString SerialPortSettings::defaultPortName()
{
    return QStringLiteral("COM1");
}

QString SerialPortSettings::serialDeviceFolder()
{
    // An empty variable counts as not set and falls back to /dev.
    const QString folder = qEnvironmentVariable("OSTRIVO_SERIAL_DIR");
    return folder.isEmpty() ? QStringLiteral("/dev") : folder;
}

QString SerialPortSettings::deviceFilePath(const QString &portName)
{
    if (!isSerialPortName(portName))
        return QString();
    return QDir(serialDeviceFolder()).filePath(portName);
}

QStringList SerialPortSettings::availablePortNames()
{
    QStringList names;
    // QDir::System is needed for device nodes, which are not regular files; the wildcard also lets
    // names like "COMx" through, so each entry is checked again.
    const QStringList entries = QDir(serialDeviceFolder())
                                        .entryList({QStringLiteral("COM*")}, QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (isSerialPortName(entry))
            names << entry;
    }
    // Sorted by number rather than text, so COM2 comes before COM10.
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return portNumber(a) < portNumber(b); });
    return names;
}

namespace sets {

// Default-constructed; portSettings returns a reference to it for unknown ports, and
// setPortSettings compares against it.
const SerialPortSettings PortsSettings::defaultSettings;

PortsSettings::PortsSettings(FileHelpers::SyncFunction sync, FileHelpers::RemoveFunction remove)
    : m_sync(sync)
    , m_remove(remove)
{
}

// Forced, since m_dirty is already known to be set; the global table is usually destroyed after
// the application object and is then handled by saveGlobalTableAtExit.
PortsSettings::~PortsSettings()
{
    // Without an application object the data folder cannot be reached safely (process exit); the
    // global table is saved by its exit routine instead.
    if (m_dirty && QCoreApplication::instance())
        save(true);
}

QString PortsSettings::filePath()
{
    return PathHelpers::dataFilePath(QStringLiteral("sps.bin"));
}

const SerialPortSettings &PortsSettings::portSettings(const QString &name) const
{
    const auto it = m_ports.constFind(name);
    // The reference points into the hash or at the static default; an insert or erase can
    // invalidate the former.
    return it == m_ports.constEnd() ? defaultSettings : it.value();
}

void PortsSettings::setPortSettings(const QString &name, const SerialPortSettings &value)
{
    registerExitSave(this);
    const auto it = m_ports.find(name);
    // The table holds only non-default ports, so setting a port back to the defaults erases its
    // entry and an unknown port stays out.
    if (value == defaultSettings) {
        if (it != m_ports.end()) {
            m_ports.erase(it);
            m_dirty = true;
        }
        return;
    }
    // An unchanged value leaves m_dirty as it is, so repeated equal calls trigger no save.
    if (it != m_ports.end() && it.value() == value)
        return;
    m_ports.insert(name, value);
    m_dirty = true;
}

bool PortsSettings::load(QStringList *problems)
{
    registerExitSave(this);
    const QString path = filePath();
    // Every load starts from a clean file state; a missing file then returns false with nothing to
    // keep and nothing reported, and the map is not emptied here.
    m_keep = Keep::Nothing;
    m_unread = false;
    m_unreadReason.clear();
    m_refusedElements.clear();
    if (!QFileInfo::exists(path))
        return false;
    QByteArray content;
    m_unread = !FileHelpers::readScrambled(path, &content, &m_unreadReason);
    QStringList found;
    bool table = false;
    if (m_unread) {
        // Not read is not damaged: the file may well hold the operator's table.
        found << QCoreApplication::translate("PortsSettings", "%1 cannot be read (%2); it is left as it is, and the serial "
                                                              "port settings are not saved over it")
                         .arg(path, m_unreadReason);
    } else {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(content, &error);
        // Valid JSON that is an object or a scalar counts as not a table as well.
        table = error.error == QJsonParseError::NoError && doc.isArray();
        if (table) {
            fromJson(doc.array());
            // Must follow fromJson, which clears m_refusedElements before adding its own texts.
            m_refusedElements << duplicatesIn(content, doc.array());
            if (!m_refusedElements.isEmpty()) {
                // The elements not taken are the operator's too: a save would drop them.
                m_keep = Keep::Refused;
                found << QCoreApplication::translate("PortsSettings", "%1: %2; the file is copied aside, unchanged, "
                                                                      "before the serial port settings are next saved")
                                 .arg(path, m_refusedElements.join(QLatin1String("; ")));
            }
            for (const QString &entry : invalidEntries())
                found << QStringLiteral("%1: %2").arg(path, entry);
        } else {
            // The operator's only copy: kept beside, so that the next save neither replaces nor
            // removes it.
            const QString aside = FileHelpers::moveAside(path, QStringLiteral("damaged"));
            if (!aside.isEmpty()) {
                found << QCoreApplication::translate("PortsSettings", "%1: not a serial-port table; it was moved to %2")
                                 .arg(path, aside);
            } else {
                // The damaged file is still under its name, so save must move it aside before
                // writing over it.
                m_keep = Keep::Damaged;
                found << QCoreApplication::translate("PortsSettings", "%1: not a serial-port table, and it could not be moved aside")
                                 .arg(path);
            }
        }
    }
    if (problems) {
        *problems << found;
    } else {
        for (const QString &text : qAsConst(found))
            qWarning().noquote() << text;
    }
    // Unread, damaged, or partly refused files all give false, even though a refused file's ports
    // were taken.
    return table && m_refusedElements.isEmpty();
}

QString PortsSettings::unreadReason(const QString &path) const
{
    // The load's reason stands only while the file it concerned is still there; otherwise the file
    // is checked afresh, and a file that is absent or readable gives an empty reason.
    if (m_unread && QFileInfo::exists(path))
        return m_unreadReason;
    return FileHelpers::readError(path);
}

bool PortsSettings::save(bool force) const
{
    // Unforced saves of an unchanged table do nothing and count as success.
    if (!force && !m_dirty)
        return true;
    m_saveError.clear();
    const QString path = filePath();
    const QString unread = unreadReason(path);
    if (!unread.isEmpty()) {
        qWarning().noquote() << FileHelpers::unreadRefusal(path, unread, false);
        m_saveError = FileHelpers::unreadRefusal(path, unread);
        return false;
    }
    // A file gone since load has nothing to keep, so the step is skipped.
    if (m_keep != Keep::Nothing && QFileInfo::exists(path)) {
        // What the table does not hold is never written over: a damaged file goes aside, one with
        // elements that are no port is copied first.
        const bool damaged = m_keep == Keep::Damaged;
        const QString what = damaged ? QStringLiteral("damaged") : QStringLiteral("refused");
        QString error;
        // A damaged file is moved, since it will be replaced anyway; a refused one is copied,
        // leaving the original in place until the write succeeds.
        const QString aside = damaged ? FileHelpers::moveAside(path, what, &error) : FileHelpers::copyAside(path, what, &error);
        if (aside.isEmpty()) {
            // The English text for the diagnostic output, the translated one for the operator.
            static const char *const text = QT_TRANSLATE_NOOP("PortsSettings", "%1 holds more than the table and could not "
                                                                               "be kept aside (%2); it is left as it is.");
            qWarning().noquote() << QString::fromLatin1(text).arg(path, error);
            m_saveError = QCoreApplication::translate("PortsSettings", text).arg(path, error);
            return false;
        }
        qWarning().noquote() << QStringLiteral("%1: kept as %2 before it is written over").arg(path, aside);
    }
    // Cleared after a successful aside or a vanished file, so a later save does not copy again.
    m_keep = Keep::Nothing;
    if (m_ports.isEmpty()) {
        // m_remove is expected to return 0 on success and set errno on failure, as remove() does;
        // a file already absent counts as removed.
        if (QFile::exists(path) && m_remove(QFile::encodeName(path).constData()) != 0) {
            m_saveError = qt_error_string(errno);
            qWarning().noquote() << QStringLiteral("%1: cannot remove").arg(path);
            return false;
        }
        // The empty table is now on disk as no file, so a later unforced save has nothing to do.
        m_dirty = false;
        m_unread = false;
        return true;
    }

    // The old file stays in place until the new one is complete, so a failed write loses nothing.
    const QByteArray scrambled = Scrambler::process(QJsonDocument(toJson()).toJson(QJsonDocument::Indented));
    QString error;
    if (!FileHelpers::writeFile(path, scrambled, &error, m_sync)) {
        qWarning().noquote() << QStringLiteral("%1: cannot write: %2").arg(path, error);
        m_saveError = error;
        return false;
    }
    m_dirty = false;
    // The file that could not be read was gone; this one is the table's own.
    m_unread = false;
    return true;
}

// Adds to the existing map without clearing it; a name read again replaces the earlier value
// through insert.
int PortsSettings::fromJson(const QJsonArray &array)
{
    m_refusedElements.clear();
    // The element that named each port, counted from 1 as the operator counts.
    QHash<QString, int> named;
    for (int i = 0; i < array.size(); ++i) {
        const int number = i + 1;
        const QJsonValue value = array.at(i);
        if (!value.isObject()) {
            m_refusedElements << QCoreApplication::translate("PortsSettings", "element %1 is not an object; it was not read").arg(number);
            continue;
        }
        const QJsonObject object = value.toObject();
        const QString name = object.value(QLatin1String(kName)).toString();
        if (name.isEmpty()) {
            m_refusedElements << QCoreApplication::translate("PortsSettings", "element %1 names no port; it was not read").arg(number);
            continue;
        }
        // Of two elements of one name the later counts.
        const auto earlier = named.constFind(name);
        // Example: elements 2 and 5 both named "COM3" give "element 2 (COM3) was replaced by
        // element 5 of the same name", and element 5's values are stored.
        if (earlier != named.constEnd())
            m_refusedElements << QCoreApplication::translate("PortsSettings", "element %1 (%2) was replaced by element %3 of the same name")
                                         .arg(earlier.value())
                                         .arg(name)
                                         .arg(number);
        named.insert(name, number);
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            const auto known = [&it](const char *key) { return it.key() == QLatin1String(key); };
            // Unknown keys are reported but do not stop the element from being read.
            if (std::none_of(std::begin(portKeys), std::end(portKeys), known))
                m_refusedElements << QCoreApplication::translate("PortsSettings", "%1: unknown key \"%2\" (%3)")
                                             .arg(name, it.key(), JsonHelpers::compactText(it.value()));
        }
        QStringList unread;
        const SerialPortSettings read = SerialPortSettings::fromJson(object, &unread);
        for (const QString &key : qAsConst(unread))
            m_refusedElements << QCoreApplication::translate("PortsSettings", "%1: \"%2\" holds %3, which cannot be read; "
                                                                              "the default %4 is used")
                                         .arg(name, key, JsonHelpers::compactText(object.value(key)),
                                              QString::number(fieldOf(read, key)));
        m_ports.insert(name, read);
    }
    // Counts every element, including those that were refused.
    return array.size();
}

QJsonArray PortsSettings::toJson() const
{
    QJsonArray array;
    // QHash order is not fixed, so the file's element order can change between saves.
    for (auto it = m_ports.constBegin(); it != m_ports.constEnd(); ++it) {
        QJsonObject object = it.value().toJson();
        object.insert(QLatin1String(kName), it.key());
        array.append(object);
    }
    return array;
}

QStringList PortsSettings::invalidEntries() const
{
    QStringList out;
    for (auto it = m_ports.constBegin(); it != m_ports.constEnd(); ++it) {
        const QStringList fields = it.value().invalidFieldTexts(true);
        if (!fields.isEmpty())
            out << QCoreApplication::translate("PortsSettings", "%1: invalid %2").arg(it.key(), fields.join(QLatin1String(", ")));
    }
    // Sorted so the notices come out in a fixed order despite the hash's iteration order.
    out.sort();
    return out;
}

// A static object, destroyed after main returns and usually after the application object, which is
// why its final save goes through the registered exit routine.
PortsSettings portsSettings;

} // namespace sets
