// Serial-port parameters (reading, writing, allowed values, texts, port-name rules) and the
// serial-port table with its file "sps.bin".

#include "core/cryptfile.h"
#include "core/portssettings.h"
#include "testcase.h"
#include "testsupport.h"
#include "unreadablefile.h"

#include <QJsonDocument>
#include <QSettings>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <memory>

Q_DECLARE_METATYPE(SerialPortSettings)

namespace {

QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

void writeScrambled(const QString &path, const QByteArray &plain)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(Scrambler::process(plain));
}

QByteArray readRaw(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

// The files whose names start with the file's name, in the same folder.
QStringList filesBeside(const QString &path)
{
    const QFileInfo info(path);
    return QDir(info.absolutePath()).entryList({info.fileName() + QStringLiteral("*")}, QDir::Files, QDir::Name);
}

QByteArray readPlain(const QString &path)
{
    CryptFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

} // namespace

class TestPortsSettings : public TestCase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void fromJson_data();
    void fromJson();
    void toJsonAndTexts();
    void allowedValues();
    void validation();
    void portNames_data();
    void portNames();
    void portFiles();
    void registryForm();

    void setPortSettings();
    void saveAndLoad();
    void loadEdgeCases();
    void damagedFileIsMovedAside_data();
    void damagedFileIsMovedAside();
    void elementsThatAreNoPortAreKept_data();
    void elementsThatAreNoPortAreKept();
    void unreadableFileIsLeftAlone_data();
    void unreadableFileIsLeftAlone();
    void invalidEntriesAreReported();
    void failedSaveKeepsDirtyAndOldFile_data();
    void failedSaveKeepsDirtyAndOldFile();

private:
    std::unique_ptr<TestEnvironment> env;
    QString file;
};

void TestPortsSettings::initTestCase()
{
    TestCase::initTestCase();
    env.reset(new TestEnvironment);
    QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
    QCoreApplication::setApplicationName(QStringLiteral("Ostrivo"));
    file = sets::PortsSettings::filePath();
    QVERIFY(file.startsWith(env->path()));
    QVERIFY(file.endsWith(QStringLiteral("/sps.bin")));
}

void TestPortsSettings::init()
{
    TestCase::init();
    for (const QString &name : filesBeside(file))
        QFile::remove(QFileInfo(file).absoluteDir().filePath(name));
}

void TestPortsSettings::fromJson_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<SerialPortSettings>("expected");

    QTest::newRow("empty") << "{}" << SerialPortSettings();
    QTest::newRow("parity only") << R"({"parity": 2})" << SerialPortSettings(115200, 2, 1, 8);
    QTest::newRow("all") << R"({"baudrate": 9600, "parity": 3, "stopbits": 2, "databits": 7})"
                         << SerialPortSettings(9600, 3, 2, 7);
    // What is no whole number gives the default (and is told by the table).
    QTest::newRow("fraction") << R"({"baudrate": 9600.5})" << SerialPortSettings();
    QTest::newRow("string") << R"({"baudrate": "9600"})" << SerialPortSettings();
    QTest::newRow("beyond int") << R"({"baudrate": 3000000000})" << SerialPortSettings();
    QTest::newRow("null") << R"({"stopbits": null})" << SerialPortSettings();
    // Read as stored, also outside the allowed lists.
    QTest::newRow("not allowed") << R"({"parity": 1, "baudrate": 12345, "databits": -3})"
                                 << SerialPortSettings(12345, 1, 1, -3);
}

void TestPortsSettings::fromJson()
{
    QFETCH(QString, json);
    QFETCH(SerialPortSettings, expected);
    const SerialPortSettings read = SerialPortSettings::fromJson(object(json.toUtf8().constData()));
    QCOMPARE(read.baudRate, expected.baudRate);
    QCOMPARE(read.parity, expected.parity);
    QCOMPARE(read.stopBits, expected.stopBits);
    QCOMPARE(read.dataBits, expected.dataBits);
}

void TestPortsSettings::toJsonAndTexts()
{
    const SerialPortSettings defaults;
    QVERIFY(defaults.isDefault());
    QCOMPARE(defaults.toJson(), object(R"({"baudrate": 115200, "parity": 0, "stopbits": 1, "databits": 8})"));
    QCOMPARE(defaults.toString(), QStringLiteral("115200, 8N1"));
    QCOMPARE(SerialPortSettings::shortForm(2, 3, 7), QStringLiteral("7E1.5"));
    QCOMPARE(SerialPortSettings::shortForm(5, 2, 8), QStringLiteral("8M2"));
    QCOMPARE(SerialPortSettings::shortForm(1, 9, 8), QStringLiteral("8U "));
    QVERIFY(!SerialPortSettings(9600, 0, 1, 8).isDefault());
    QVERIFY(SerialPortSettings(9600, 0, 1, 8) != defaults);

    QCOMPARE(SerialPortSettings::parityName(0), QStringLiteral("None"));
    QCOMPARE(SerialPortSettings::parityName(4), QStringLiteral("Space"));
    QCOMPARE(SerialPortSettings::parityName(1), QString());
    QCOMPARE(SerialPortSettings::stopBitsName(3), QStringLiteral("1.5"));
    QCOMPARE(SerialPortSettings::stopBitsName(0), QString());
    QCOMPARE(SerialPortSettings::baudRateName(123), QStringLiteral("123"));
    QCOMPARE(SerialPortSettings::dataBitsName(7), QStringLiteral("7"));
    QCOMPARE(SerialPortSettings::dataBitsName(9), QString());
    QCOMPARE(SerialPortSettings::baudRateLabel(), QStringLiteral("Baudrate"));
    QCOMPARE(SerialPortSettings::dataBitsLabel(), QStringLiteral("Data Bits"));
}

void TestPortsSettings::allowedValues()
{
    QCOMPARE(SerialPortSettings::baudRates(), (QList<int>{1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}));
    QCOMPARE(SerialPortSettings::parities(), (QList<int>{0, 2, 3, 4, 5}));
    QCOMPARE(SerialPortSettings::stopBitsValues(), (QList<int>{1, 3, 2}));
    QCOMPARE(SerialPortSettings::dataBitsValues(), (QList<int>{5, 6, 7, 8}));
}

void TestPortsSettings::validation()
{
    const SerialPortSettings bad(12345, 7, 9, 4);
    QVERIFY(!bad.isValid());
    const SerialPortSettings fixed = bad.validated();
    QCOMPARE(fixed, SerialPortSettings());
    QCOMPARE(bad.invalidFieldTexts(),
             QStringList({QStringLiteral("baud rate 12345 (default 115200 used)"),
                          QStringLiteral("parity 7 (default 0 used)"),
                          QStringLiteral("stop bits 9 (default 1 used)")}));
    // Valid fields are kept.
    QCOMPARE(SerialPortSettings(0, 2, 2, 7).validated(), SerialPortSettings(115200, 2, 2, 7));
    QVERIFY(SerialPortSettings(1200, 5, 3, 5).isValid());
    QVERIFY(SerialPortSettings(1200, 5, 3, 5).invalidFieldTexts().isEmpty());
}

void TestPortsSettings::portNames_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("serial");
    QTest::addColumn<uint>("number");
    QTest::addColumn<bool>("portName");

    QTest::newRow("COM3") << "COM3" << true << 3u << true;
    QTest::newRow("COM12") << "COM12" << true << 12u << true;
    QTest::newRow("com3") << "com3" << false << 3u << true;
    QTest::newRow("Com5") << "Com5" << false << 5u << true;
    QTest::newRow("COM") << "COM" << false << 0u << false;
    QTest::newRow("COM0") << "COM0" << false << 0u << true;
    QTest::newRow("COMx") << "COMx" << false << 0u << false;
    QTest::newRow("COM-1") << "COM-1" << false << 0u << false;
    QTest::newRow("COM+1") << "COM+1" << false << 0u << false;
    QTest::newRow("COM 1") << "COM 1" << false << 0u << false;
    QTest::newRow("COM1/..") << "COM1/.." << false << 0u << false;
    QTest::newRow("32 bits") << "COM4294967295" << true << 4294967295u << true;
    QTest::newRow("beyond 32 bits") << "COM4294967296" << false << 0u << false;
    QTest::newRow("empty") << "" << false << 0u << false;
}

void TestPortsSettings::portNames()
{
    QFETCH(QString, text);
    QFETCH(bool, serial);
    QFETCH(uint, number);
    QFETCH(bool, portName);
    QCOMPARE(SerialPortSettings::isSerialPortName(text), serial);
    QCOMPARE(SerialPortSettings::portNumber(text), number);
    QCOMPARE(SerialPortSettings::isPortName(text), portName);
    QCOMPARE(SerialPortSettings::validPortName(text), portName ? text : QStringLiteral("COM1"));
    // Only serial port names reach the file system.
    QCOMPARE(SerialPortSettings::deviceFilePath(text).isEmpty(), !serial);
}

void TestPortsSettings::portFiles()
{
    const QString serial = env->path(QStringLiteral("serial"));
    QCOMPARE(SerialPortSettings::serialDeviceFolder(), serial);
    QCOMPARE(SerialPortSettings::deviceFilePath(QStringLiteral("COM5")), serial + QStringLiteral("/COM5"));
    QCOMPARE(SerialPortSettings::portName(7), QStringLiteral("COM7"));
    for (const char *name : {"COM12", "COM3", "COM2", "COMx", "COM0", "ttyS0"}) {
        QFile f(QDir(serial).filePath(QLatin1String(name)));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // A link to a missing device still names a port.
    QVERIFY(QFile::link(QStringLiteral("/nonexistent/tty"), QDir(serial).filePath(QStringLiteral("COM40"))));
    QCOMPARE(SerialPortSettings::availablePortNames(),
             QStringList({QStringLiteral("COM2"), QStringLiteral("COM3"), QStringLiteral("COM12"), QStringLiteral("COM40")}));
}

void TestPortsSettings::registryForm()
{
    QSettings s(env->path(QStringLiteral("ports.ini")), QSettings::IniFormat);
    s.beginGroup(QStringLiteral("COM1"));
    SerialPortSettings::writeSettings(s, SerialPortSettings(9600, 2, 2, 7));
    s.endGroup();
    s.beginGroup(QStringLiteral("COM1"));
    QCOMPARE(SerialPortSettings::readSettings(s), SerialPortSettings(9600, 2, 2, 7));
    s.endGroup();
    // A value not in its allowed list becomes the default; a missing key too.
    s.beginGroup(QStringLiteral("COM2"));
    s.setValue(QStringLiteral("baudrate"), 12345);
    s.setValue(QStringLiteral("parity"), 3);
    QCOMPARE(SerialPortSettings::readSettings(s), SerialPortSettings(115200, 3, 1, 8));
    s.endGroup();
}

void TestPortsSettings::setPortSettings()
{
    sets::PortsSettings table;
    QCOMPARE(&table.portSettings(QStringLiteral("COM1")), &sets::PortsSettings::defaultSettings);
    // Defaults for a port not in the table: no entry, not dirty.
    table.setPortSettings(QStringLiteral("COM1"), SerialPortSettings());
    QVERIFY(!table.isDirty());
    QVERIFY(table.ports().isEmpty());

    table.setPortSettings(QStringLiteral("COM1"), SerialPortSettings(9600, 2, 1, 8));
    QVERIFY(table.isDirty());
    QCOMPARE(table.portSettings(QStringLiteral("COM1")), SerialPortSettings(9600, 2, 1, 8));
    QVERIFY(table.save());
    QVERIFY(!table.isDirty());

    // The value already stored marks nothing, and a save then writes nothing.
    table.setPortSettings(QStringLiteral("COM1"), SerialPortSettings(9600, 2, 1, 8));
    QVERIFY(!table.isDirty());
    QVERIFY(QFile::remove(file));
    QVERIFY(table.save(false));
    QVERIFY(!QFile::exists(file));

    // Back to the defaults: the entry goes; the last one going removes the file at the next save.
    QVERIFY(table.save(true));
    QVERIFY(QFile::exists(file));
    table.setPortSettings(QStringLiteral("COM1"), SerialPortSettings());
    QVERIFY(table.isDirty());
    QVERIFY(table.ports().isEmpty());
    QVERIFY(table.save());
    QVERIFY(!QFile::exists(file));

    // A forced save of an empty table removes the file even when nothing changed.
    writeScrambled(file, "[]");
    QVERIFY(table.save(true));
    QVERIFY(!QFile::exists(file));
}

void TestPortsSettings::saveAndLoad()
{
    {
        sets::PortsSettings table;
        table.setPortSettings(QStringLiteral("COM3"), SerialPortSettings(9600, 2, 2, 8));
        table.setPortSettings(QStringLiteral("COM12"), SerialPortSettings(1200, 0, 1, 7));
        QVERIFY(table.save());
    }
    // Scrambled on disk; the plain text is the indented JSON array with sorted keys.
    QFile raw(file);
    QVERIFY(raw.open(QIODevice::ReadOnly));
    QVERIFY(!raw.readAll().contains("baudrate"));
    const QByteArray plain = readPlain(file);
    QVERIFY(plain.contains("\n    {\n        \"baudrate\": 9600,\n        \"databits\": 8,\n        \"name\": \"COM3\",\n"
                           "        \"parity\": 2,\n        \"stopbits\": 2\n    }"));
    // Nothing is left beside it.
    QCOMPARE(QDir(QFileInfo(file).path()).entryList(QDir::Files), QStringList{QStringLiteral("sps.bin")});

    sets::PortsSettings loaded;
    QVERIFY(loaded.load());
    QVERIFY(!loaded.isDirty());
    QCOMPARE(loaded.ports().size(), 2);
    QCOMPARE(loaded.portSettings(QStringLiteral("COM3")), SerialPortSettings(9600, 2, 2, 8));
    QCOMPARE(loaded.portSettings(QStringLiteral("COM12")), SerialPortSettings(1200, 0, 1, 7));

    // A table destroyed while dirty saves itself.
    {
        sets::PortsSettings table;
        QVERIFY(table.load());
        table.setPortSettings(QStringLiteral("COM3"), SerialPortSettings());
    }
    sets::PortsSettings after;
    QVERIFY(after.load());
    QCOMPARE(after.ports().keys(), QStringList{QStringLiteral("COM12")});
}

void TestPortsSettings::loadEdgeCases()
{
    sets::PortsSettings table;
    // Missing file.
    QVERIFY(!table.load());

    // Without a list, the problems go to the diagnostic output.
    writeScrambled(file, "garbage");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("sps.bin: not a serial-port table; it was moved to ")));
    QVERIFY(!table.load());
    QVERIFY(table.ports().isEmpty());

    // Elements without a name are skipped, the later of two names counts, default elements stay.
    writeScrambled(file, R"([{"baudrate": 2400}, {"name": "", "baudrate": 4800}, 5,
                             {"name": "COM1", "baudrate": 9600}, {"name": "COM1", "baudrate": 19200},
                             {"name": "COM2"}])");
    QStringList problems;
    QVERIFY(!table.load(&problems));
    QCOMPARE(problems.size(), 1);
    QCOMPARE(table.fromJson(QJsonArray{1, 2}), 2);
    QCOMPARE(table.ports().size(), 2);
    QCOMPARE(table.portSettings(QStringLiteral("COM1")).baudRate, 19200);
    QVERIFY(table.ports().contains(QStringLiteral("COM2")));
    QVERIFY(table.portSettings(QStringLiteral("COM2")).isDefault());
    QVERIFY(!table.isDirty());
    // Written back at the next save.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("sps.bin: kept as ")));
    QVERIFY(table.save(true));
    sets::PortsSettings again;
    QVERIFY(again.load());
    QVERIFY(again.ports().contains(QStringLiteral("COM2")));
}

void TestPortsSettings::elementsThatAreNoPortAreKept_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("told");
    QTest::addColumn<QStringList>("ports");
    QTest::newRow("no objects") << QByteArray("[1,2,3]")
                                << QStringList{"element 1 is not an object; it was not read",
                                               "element 2 is not an object; it was not read",
                                               "element 3 is not an object; it was not read"}
                                << QStringList();
    QTest::newRow("no name") << QByteArray(R"([{"baudrate":19200,"parity":2}])")
                             << QStringList{"element 1 names no port; it was not read"} << QStringList();
    QTest::newRow("beside valid ports")
            << QByteArray(R"([{"name":"COM1","baudrate":9600}, {"name":"COM2","parity":2}, 42, {"baudrate":1}])")
            << QStringList{"element 3 is not an object; it was not read", "element 4 names no port; it was not read"}
            << QStringList{"COM1", "COM2"};
    QTest::newRow("a name twice") << QByteArray(R"([{"name":"COM1","baudrate":9600}, {"name":"COM1","baudrate":19200}])")
                                  << QStringList{"element 1 (COM1) was replaced by element 2 of the same name"}
                                  << QStringList{"COM1"};
    // The members of a port that are not taken as written.
    QTest::newRow("a misspelt key") << QByteArray(R"([{"name":"COM1","baudrat":9600,"parity":2}])")
                                    << QStringList{R"(COM1: unknown key "baudrat" (9600))"} << QStringList{"COM1"};
    QTest::newRow("an unknown key") << QByteArray(R"([{"name":"COM1","baudrate":9600,"flow":"rtscts"}])")
                                    << QStringList{R"(COM1: unknown key "flow" ("rtscts"))"} << QStringList{"COM1"};
    QTest::newRow("a text where a number belongs")
            << QByteArray(R"([{"name":"COM1","baudrate":"9600","parity":2}])")
            << QStringList{R"(COM1: "baudrate" holds "9600", which cannot be read; the default 115200 is used)"}
            << QStringList{"COM1"};
    QTest::newRow("a key given twice") << QByteArray(R"([{"name":"COM1","baudrate":9600,"parity":2,"baudrate":19200}])")
                                       << QStringList{R"(COM1: "baudrate" is given more than once; 9600 is not used)"}
                                       << QStringList{"COM1"};
}

// Elements that are no port, and the members of a port that are not taken as written (a key it
// does not know, a value that is no whole number, a key given twice), are the operator's too: they
// are told with the value as the file holds it, and the file is copied aside, unchanged, before
// the first save writes over it or removes it (what every Apply does).
void TestPortsSettings::elementsThatAreNoPortAreKept()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, told);
    QFETCH(QStringList, ports);
    const QByteArray raw = Scrambler::process(json);
    writeScrambled(file, json);
    sets::PortsSettings table;
    QStringList problems;
    QVERIFY(!table.load(&problems));
    QCOMPARE(problems, QStringList{file + QStringLiteral(": ") + told.join(QStringLiteral("; "))
                                   + QStringLiteral("; the file is copied aside, unchanged, before the serial port "
                                                    "settings are next saved")});
    QStringList held = table.ports().keys();
    held.sort();
    QCOMPARE(held, ports);
    // Nothing happens to the file before a save.
    QCOMPARE(filesBeside(file), QStringList{QStringLiteral("sps.bin")});

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("sps.bin: kept as .*/sps\\.bin\\.refused-\\d{8}-\\d{6} ")));
    QVERIFY(table.save(true));
    const QStringList beside = filesBeside(file);
    QCOMPARE(beside.size(), ports.isEmpty() ? 1 : 2);
    QVERIFY2(beside.last().startsWith(QStringLiteral("sps.bin.refused-")), qPrintable(beside.join(' ')));
    QCOMPARE(readRaw(QFileInfo(file).absoluteDir().filePath(beside.last())), raw);
    QCOMPARE(QFile::exists(file), !ports.isEmpty());
    // Copied once: the file is the table's own now.
    QVERIFY(table.save(true));
    QCOMPARE(filesBeside(file), beside);
}

// A file that is there but cannot be read may hold the operator's whole table: it is left as it
// is and told with the system's reason, and no save of the table replaces or removes it, neither
// an Apply nor a change nor the last save of a table that goes.
void TestPortsSettings::unreadableFileIsLeftAlone_data()
{
    UnreadableFile::addRows();
}

void TestPortsSettings::unreadableFileIsLeftAlone()
{
    QFETCH(bool, folder);
    QFETCH(QString, reason);
    if (!UnreadableFile::canMake(folder))
        QSKIP("the superuser reads every file");
    const UnreadableFile unreadable(file, folder, Scrambler::process(R"([{"name": "COM7", "baudrate": 9600}])"));
    QVERIFY(unreadable.isMade());
    const QRegularExpression refused(QStringLiteral("sps.bin could not be read \\(.*%1.*\\); it is left as it is").arg(reason));
    {
        sets::PortsSettings table;
        QStringList problems;
        QVERIFY(!table.load(&problems));
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.first().startsWith(file + QStringLiteral(" cannot be read (")) && problems.first().contains(reason),
                 qPrintable(problems.first()));
        QVERIFY(table.ports().isEmpty());
        QVERIFY(unreadable.untouched());

        QTest::ignoreMessage(QtWarningMsg, refused);
        QVERIFY(!table.save(true));
        QVERIFY2(table.saveError().contains(reason), qPrintable(table.saveError()));
        table.setPortSettings(QStringLiteral("COM1"), SerialPortSettings(9600, 0, 1, 8));
        QTest::ignoreMessage(QtWarningMsg, refused);
        QVERIFY(!table.save());
        QVERIFY(table.isDirty());
        QVERIFY(unreadable.untouched());
        // The table's own last save, as it goes.
        QTest::ignoreMessage(QtWarningMsg, refused);
    }
    QVERIFY(unreadable.untouched());
}

void TestPortsSettings::damagedFileIsMovedAside_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::newRow("object, not an array") << Scrambler::process(R"({"name": "COM1", "baudrate": 9600})");
    QTest::newRow("not JSON") << Scrambler::process("garbage");
    QTest::newRow("not scrambled") << QByteArray(R"([{"name": "COM1", "baudrate": 9600}])");
    QTest::newRow("empty") << QByteArray();
}

// A file that holds no table is the operator's only copy of their port settings: it is moved
// aside, unchanged, before any save could replace or remove it.
void TestPortsSettings::damagedFileIsMovedAside()
{
    QFETCH(QByteArray, raw);
    {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(out.write(raw), qint64(raw.size()));
    }
    sets::PortsSettings table;
    QStringList problems;
    QVERIFY(!table.load(&problems));
    QVERIFY(table.ports().isEmpty());
    QVERIFY(!QFile::exists(file));
    const QStringList beside = filesBeside(file);
    QCOMPARE(beside.size(), 1);
    const QString aside = QFileInfo(file).absoluteDir().filePath(beside.first());
    QVERIFY2(QRegularExpression(QStringLiteral("/sps\\.bin\\.damaged-\\d{8}-\\d{6}$")).match(aside).hasMatch(), qPrintable(aside));
    // Handed a list, the caller gets the problem to report it.
    QCOMPARE(problems, QStringList{file + QStringLiteral(": not a serial-port table; it was moved to ") + aside});

    // A forced save of the empty table (what every Apply of the settings does) leaves the copy.
    QVERIFY(table.save(true));
    QVERIFY(!QFile::exists(file));
    QCOMPARE(readRaw(aside), raw);
    // A real change is written as a new file beside it.
    table.setPortSettings(QStringLiteral("COM2"), SerialPortSettings(9600, 0, 1, 8));
    QVERIFY(table.save());
    QCOMPARE(readRaw(aside), raw);
    sets::PortsSettings again;
    QVERIFY(again.load());
    QCOMPARE(again.portSettings(QStringLiteral("COM2")).baudRate, 9600);
    QCOMPARE(filesBeside(file).size(), 2);
}

void TestPortsSettings::invalidEntriesAreReported()
{
    writeScrambled(file, R"([{"name": "COM4", "baudrate": 12345, "parity": 9},
                             {"name": "COM5", "baudrate": 9600}])");
    sets::PortsSettings table;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
            "sps.bin: COM4: invalid baud rate 12345 \\(default 115200 used\\), parity 9 \\(default 0 used\\)$")));
    QVERIFY(table.load());
    // Kept as read, so the file is not changed behind the operator's back.
    QCOMPARE(table.portSettings(QStringLiteral("COM4")).baudRate, 12345);
    QCOMPARE(table.invalidEntries(),
             QStringList{QStringLiteral("COM4: invalid baud rate 12345 (default 115200 used), parity 9 (default 0 used)")});
}

// A save whose file cannot be written or removed reports why and keeps the table dirty, so the
// change is not lost: the write fails in the flush of the folder (the sync function the table was
// given), the removal of an emptied table's file in the remove function, as a folder that refuses
// it would. Once the cause is gone, the next save writes the change.
void TestPortsSettings::failedSaveKeepsDirtyAndOldFile_data()
{
    QTest::addColumn<bool>("removal");
    QTest::addColumn<QString>("reason");
    QTest::newRow("write: the folder cannot be flushed") << false << "Input/output error";
    QTest::newRow("removal: the folder refuses it") << true << "Permission denied";
}

void TestPortsSettings::failedSaveKeepsDirtyAndOldFile()
{
    QFETCH(bool, removal);
    QFETCH(QString, reason);
    static std::atomic<bool> fail{false};
    fail = false;
    sets::PortsSettings table(
            [](int fd) {
                if (!fail)
                    return FileHelpers::systemSync(fd);
                errno = EIO;
                return -1;
            },
            [](const char *path) {
                if (!fail)
                    return FileHelpers::systemRemove(path);
                errno = EACCES;
                return -1;
            });
    table.setPortSettings(QStringLiteral("COM1"), SerialPortSettings(9600, 0, 1, 8));
    QVERIFY(table.save());
    const QByteArray before = readPlain(file);
    auto restore = qScopeGuard([&] { fail = false; });

    if (removal)
        table.setPortSettings(QStringLiteral("COM1"), SerialPortSettings());
    else
        table.setPortSettings(QStringLiteral("COM1"), SerialPortSettings(4800, 0, 1, 8));
    fail = true;
    const QRegularExpression told(removal ? QStringLiteral("sps.bin: cannot remove$")
                                          : QStringLiteral("sps.bin: cannot write: .*%1").arg(reason));
    for (const bool force : {false, true}) {
        QTest::ignoreMessage(QtWarningMsg, told);
        QVERIFY(!table.save(force));
        QVERIFY(table.isDirty());
        QVERIFY2(table.saveError().contains(reason), qPrintable(table.saveError()));
    }
    if (removal)
        QCOMPARE(readPlain(file), before);
    // Nothing half-written is left beside it.
    QCOMPARE(filesBeside(file), QStringList{QStringLiteral("sps.bin")});

    restore.dismiss();
    fail = false;
    QVERIFY(table.save());
    QVERIFY(!table.isDirty());
    QCOMPARE(QFile::exists(file), !removal);
    if (!removal) {
        sets::PortsSettings loaded;
        QVERIFY(loaded.load());
        QCOMPARE(loaded.portSettings(QStringLiteral("COM1")).baudRate, 4800);
    }
}

QTEST_GUILESS_MAIN(TestPortsSettings)
#include "tst_portssettings.moc"
