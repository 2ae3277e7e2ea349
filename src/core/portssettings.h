#pragma once

// Line parameters of serial ports: the value type of one port, the rules of serial port names
// ("COM" and a number) and the machine's table of ports whose parameters differ from the defaults,
// kept scrambled in "sps.bin" in the data folder.

#include "core/filehelpers.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

class QSettings;

class SerialPortSettings
{
public:
    static constexpr int defaultBaudRate = 115200;
    static constexpr int defaultParity = 0;
    static constexpr int defaultStopBits = 1;
    static constexpr int defaultDataBits = 8;

    constexpr SerialPortSettings() = default;
    constexpr SerialPortSettings(int baud, int par, int stop, int data)
        : baudRate(baud), parity(par), stopBits(stop), dataBits(data)
    {
    }

    // Numbers of QSerialPort: parity 0 none, 2 even, 3 odd, 4 space, 5 mark; stop bits 1 one,
    // 2 two, 3 one and a half.
    int baudRate = defaultBaudRate;
    int parity = defaultParity;
    int stopBits = defaultStopBits;
    int dataBits = defaultDataBits;

    bool operator==(const SerialPortSettings &other) const
    {
        return baudRate == other.baudRate && parity == other.parity && stopBits == other.stopBits
                && dataBits == other.dataBits;
    }
    bool operator!=(const SerialPortSettings &other) const { return !(*this == other); }

    // Each key present is read as an integer; a missing key, or a value that is not a whole number
    // within the int range, gives the default, and the key of such a value is added to unread
    // when given. Values are taken as they are, allowed or not.
    static SerialPortSettings fromJson(const QJsonObject &object, QStringList *unread = nullptr);
    QJsonObject toJson() const;

    bool isDefault() const;
    // Every field is in its allowed list.
    bool isValid() const;
    // Every field outside its allowed list replaced by its default.
    SerialPortSettings validated() const;
    // One text per field outside its allowed list, such as "baud rate 12345 (default 115200 used)".
    // Data bits are left out: a port always runs with 8. Translated for the operator's notices;
    // the English texts for the event log's lines.
    QStringList invalidFieldTexts(bool translate = false) const;

    // "115200, 8N1".
    QString toString() const;
    // "8N1", "7E1.5".
    static QString shortForm(int parity, int stopBits, int dataBits);

    static SerialPortSettings readSettings(QSettings &settings);
    static void writeSettings(QSettings &settings, const SerialPortSettings &value);

    static const QList<int> &baudRates();
    static const QList<int> &parities();
    static const QList<int> &stopBitsValues();
    static const QList<int> &dataBitsValues();

    static bool isValidBaudRate(int value);
    static bool isValidParity(int value);
    static bool isValidStopBits(int value);
    static bool isValidDataBits(int value);
    static int validBaudRate(int value);
    static int validParity(int value);
    static int validStopBits(int value);
    static int validDataBits(int value);

    static QString parityName(int value);
    static QChar parityLetter(int value);
    static QString stopBitsName(int value);
    static QString baudRateName(int value);
    static QString dataBitsName(int value);

    static QString portLabel();
    static QString baudRateLabel();
    static QString parityLabel();
    static QString dataBitsLabel();
    static QString stopBitsLabel();

    // "COM" in upper case followed by a non-zero decimal number: COM3, COM12.
    static bool isSerialPortName(const QString &text);
    // The text after its first three characters as an unsigned decimal number; 0 when it is not.
    static unsigned int portNumber(const QString &text);
    static QString portName(unsigned int number);
    // "com" in any case followed by an unsigned decimal number (0 included).
    static bool isPortName(const QString &text);
    static QString validPortName(const QString &text);
    static QString defaultPortName();

    // The folder whose "COMn" entries are the serial ports: OSTRIVO_SERIAL_DIR when set, else /dev.
    static QString serialDeviceFolder();
    // The device file of a serial port name; empty for a text that is not a serial port name, so
    // no other text ever reaches the file system.
    static QString deviceFilePath(const QString &portName);
    // The serial port names present in the serial-device folder, by number.
    static QStringList availablePortNames();
};

namespace sets {

// The serial-port table. Only ports whose parameters differ from the defaults are kept.
class PortsSettings
{
public:
    static const SerialPortSettings defaultSettings;

    // Saves flush "sps.bin" to the disk through sync, and remove it through remove.
    explicit PortsSettings(FileHelpers::SyncFunction sync = &FileHelpers::systemSync,
                           FileHelpers::RemoveFunction remove = &FileHelpers::systemRemove);
    virtual ~PortsSettings();

    PortsSettings(const PortsSettings &) = delete;
    PortsSettings &operator=(const PortsSettings &) = delete;

    // "<data folder>/sps.bin".
    static QString filePath();

    // The stored parameters of the port, or the defaults; valid until the table changes.
    const SerialPortSettings &portSettings(const QString &name) const;
    void setPortSettings(const QString &name, const SerialPortSettings &value);

    // Reads "sps.bin" into the table; true when the whole file was read as a table. A file that is
    // there but cannot be read (no permission, a folder under its name, an I/O error) is left as
    // it is, and no save replaces or removes it in this run. A file that holds no table (not
    // descrambled, not JSON, not an array) is moved aside as "sps.bin.damaged-<stamp>", so that no
    // later save replaces or removes the operator's only copy. Elements that are no port (not an
    // object, no name, a name that a later element names again) are not taken, nor are the keys a
    // port does not know, the values that are no whole number (the default stands in) and the
    // earlier values of a key given twice; they are told, and the file is copied aside as
    // "sps.bin.refused-<stamp>" before a save writes over it. Entries holding
    // values outside the allowed lists are kept as read and reported by invalidEntries(). What the
    // operator must know about the file is appended to problems, for the caller to report; without
    // a list it goes to the diagnostic output.
    bool load(QStringList *problems = nullptr);
    // Writes (or, for an empty table, removes) "sps.bin" when forced or dirty, through a temporary
    // file that replaces the old one only once fully written. Refused while the file is there and
    // was not, or cannot be, read. A file holding more than the table (damaged, or with elements
    // that are no port) is moved or copied aside first, and while that fails nothing is written or
    // removed. dirty is cleared only on success; false when the file could not be written or
    // removed, and saveError() then tells the operator why.
    bool save(bool force = false) const;
    QString saveError() const { return m_saveError; }

    // Fills the table from an array; returns the number of elements. What is not taken as the
    // array holds it is told by refusedElements().
    int fromJson(const QJsonArray &array);
    QJsonArray toJson() const;

    bool isDirty() const { return m_dirty; }
    const QHash<QString, SerialPortSettings> &ports() const { return m_ports; }
    // One text per stored port with values outside the allowed lists, translated: they are told
    // to the operator.
    QStringList invalidEntries() const;
    // One text per element of the last array read that was not taken as a port, and per member
    // of a port that was not taken as written, translated.
    const QStringList &refusedElements() const { return m_refusedElements; }

private:
    // What the loaded file holds beyond the table, to be kept before the file is written over.
    enum class Keep { Nothing, Damaged, Refused };

    // Why the file under path may not be written over: it was not read at load, or cannot be
    // read now (the system's reason); empty when it may.
    QString unreadReason(const QString &path) const;

    const FileHelpers::SyncFunction m_sync;
    const FileHelpers::RemoveFunction m_remove;
    QHash<QString, SerialPortSettings> m_ports;
    mutable bool m_dirty = false;
    QStringList m_refusedElements;
    // The loaded file is still under its name and holds what the table does not.
    mutable Keep m_keep = Keep::Nothing;
    // The file was there at load but could not be read, for the system's reason.
    mutable bool m_unread = false;
    QString m_unreadReason;
    mutable QString m_saveError;
};

extern PortsSettings portsSettings;

} // namespace sets
