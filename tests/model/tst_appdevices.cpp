/*
 * Tests the device list held in appDevices: saving it to its scrambled file and loading it back,
 * and what each kind of bad file leads to (damaged, refused from some device on, read only in
 * part, unreadable, or too large to copy), along with the list's signals, start and stop, state
 * reports and lookups. Small helpers write raw or scrambled bytes, read a file back through
 * CryptFile, list the copies kept beside it and walk a path into saved JSON. FileSizeLimit makes
 * the file system refuse large writes, and expectNotice declares each warning a step gives. All
 * tests share one devices.bin path and one collection of event-log lines; init empties both the
 * list and the folder before each test.
 */
#include "core/cryptfile.h"
#include "core/settings.h"
#include "log/applog.h"
#include "model/appdevices.h"
#include "model/harddevice.h"
#include "model/tag.h"
#include "modeltestsupport.h"
#include "testcase.h"
#include "testsupport.h"
#include "unreadablefile.h"

#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>

using namespace modeltest;

namespace {

// Returns an empty array when the file cannot be opened, so for a missing file the caller gets the
// same result as for an empty one.
QByteArray readPlain(const QString &path)
{
    // Reading through CryptFile undoes the scrambling: roundTrip finds JSON here while the raw
    // bytes of the same file do not start with '{'.
    CryptFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Writes the bytes unchanged, with no scrambling. A failed QVERIFY or QCOMPARE here returns from
// this helper only; the test that called it goes on to its next step.
void writeRaw(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// Scrambler::process turns the JSON into the form the program writes. Tests then compare readPlain
// of that file, or of a copy kept from it, with the JSON they started from.
void writeScrambled(const QString &path, const QByteArray &json)
{
    writeRaw(path, Scrambler::process(json));
}

// With tags = 3 the device gets Tag0, Tag1 and Tag2 at addresses 0, 1 and 2, with ids 1, 2 and 3.
// Each device gets the same TCP endpoint, which roundTrip checks after a reload.
UserDevice *deviceWithTags(const QString &name, int tags)
{
    UserDevice *device = makeDevice(name);
    device->setConnectionText(QStringLiteral("tcp://127.0.0.1:1502"));
    for (int i = 0; i < tags; ++i)
        addTag(device, QStringLiteral("Tag%1").arg(i), QStringLiteral("uint16"), quint16(i))->setId(i + 1);
    return device;
}

// While it lives, the file system refuses to write a file beyond the size, as a full disk would.
class FileSizeLimit
{
public:
    // SIGXFSZ is ignored before the limit is lowered. A write past the limit then fails with an
    // error the program can report, where the signal's default action would end the test process.
    // Only the soft limit changes, so the hard limit stays as it was and the destructor may raise
    // the soft one again.
    explicit FileSizeLimit(rlim_t bytes)
        : oldHandler(std::signal(SIGXFSZ, SIG_IGN))
    {
        getrlimit(RLIMIT_FSIZE, &old);
        struct rlimit small = old;
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    // The limit is restored before the signal's old action. So the small limit is never in force
    // while the signal can end the process.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
    }
    // A copy would restore the saved limit and signal action a second time, possibly after another
    // FileSizeLimit had set its own.
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    // The limits found at construction; the destructor puts them back whole.
    struct rlimit old;
    // The previous action of SIGXFSZ, as std::signal returned it.
    void (*oldHandler)(int);
};

// Declares the notice (a warning on the diagnostic output) that the step after it gives on purpose.
void expectNotice(const QString &pattern)
{
    // The pattern is anchored at the start of the message, after the "***MESSAGE*** " prefix the
    // notices carry. It is anchored at the end only where the caller's pattern ends in "$". Each
    // call matches one warning, and the test fails if that warning never comes, so a step that
    // gives a notice twice needs two calls.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^\\*\\*\\*MESSAGE\\*\\*\\* ") + pattern));
}

QStringList filesBeside(const QString &path)
{
    const QFileInfo info(path);
    return QDir(info.absolutePath()).entryList({info.fileName() + QStringLiteral("*")}, QDir::Files, QDir::Name);
}

// The bytes are returned as stored, still scrambled. A missing file gives "(missing)", which
// cannot equal the scrambled bytes a test compares it with, so an absent copy fails the comparison
// instead of matching an empty array.
QByteArray readRaw(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// The value at a "/"-separated path of keys and array indexes; undefined when there is none.
QJsonValue valueAt(QJsonValue value, const QString &path)
{
    // A step that parses as an integer is an array index and any other step is an object key. For
    // example, "elements/0/max" takes key elements, then item 0, then key max. Once a step finds
    // nothing the value is undefined, and the later steps keep it undefined.
    for (const QString &step : path.split(QLatin1Char('/'))) {
        bool index = false;
        const int n = step.toInt(&index);
        value = index ? value.toArray().at(n) : value.toObject().value(step);
    }
    return value;
}

} // namespace

// Each test starts from an empty, unmodified list and a folder without devices.bin or its copies.
// The tests share the folder, the file path and the log-line collection.
class TestAppDevices : public TestCase
{
    Q_OBJECT

private:
    // DeviceListEnvironment clears appDevices in its destructor, before the folders its devices
    // refer to are removed.
    std::unique_ptr<DeviceListEnvironment> env;
    // The default list path. initTestCase checks that it lies inside the test environment's
    // folder.
    QString file;
    // Every event-log line written during the test, with its stamp. init clears it and tests
    // search it for file names and reasons.
    QStringList logLines;

private slots:
    // The environment must exist before defaultFilePath is asked, since the check below expects
    // the path to lie inside it.
    void initTestCase()
    {
        TestCase::initTestCase();
        env = std::make_unique<DeviceListEnvironment>();
        platform::registerVariantMetaType();
        file = AppDevices::defaultFilePath();
        // A failure in initTestCase stops every test of the class, so no test saves to or removes
        // a list outside the environment.
        QVERIFY(file.startsWith(env->path()));
        sets::mainSettings.log.showLog.store(true);
        connect(&appLog, &Log::toLog, this, [this](const QString &line) { logLines << line; });
    }

    // Resetting env clears the list before its folders go, and does so before the base class's own
    // clean-up.
    void cleanupTestCase()
    {
        env.reset();
        TestCase::cleanupTestCase();
    }

    // The list is marked unmodified after clear, so the isModified checks in a test reflect that
    // test's steps alone. Every file beside devices.bin is removed too, so the counts of copies in
    // a test come only from that test.
    void init()
    {
        TestCase::init();
        appDevices.clear();
        appDevices.setModified(false);
        for (const QString &name : filesBeside(file))
            QFile::remove(QFileInfo(file).absoluteDir().filePath(name));
        logLines.clear();
    }

    // load returns false for a missing file but leaves an empty, unmodified list. A save with
    // false then succeeds and creates no file.
    void missingFileGivesAnEmptyList()
    {
        QVERIFY(!appDevices.load());
        QCOMPARE(appDevices.count(), 0);
        QVERIFY(!appDevices.isModified());
        QVERIFY(appDevices.save(false));
        QVERIFY(!QFile::exists(file));
    }

    // The saved plain text is indented JSON that starts with the "elements" array and ends in a
    // newline. After a reload the devices come back in the same order, with their tags, under the
    // list's root. A second save writes the same plain bytes, so saving is stable.
    void roundTrip()
    {
        appDevices.append(deviceWithTags(QStringLiteral("A"), 3));
        appDevices.append(deviceWithTags(QStringLiteral("B"), 1));
        QVERIFY(appDevices.isModified());
        QVERIFY(appDevices.save());
        QVERIFY(!appDevices.isModified());
        QFile raw(file);
        QVERIFY(raw.open(QIODevice::ReadOnly));
        QVERIFY(!raw.readAll().startsWith('{')); // scrambled on disk
        const QByteArray plain = readPlain(file);
        QVERIFY(plain.startsWith("{\n    \"elements\": [\n"));
        QVERIFY(plain.endsWith("}\n"));

        appDevices.clear();
        QVERIFY(appDevices.load());
        QVERIFY(!appDevices.isModified());
        QCOMPARE(appDevices.count(), 2);
        QCOMPARE(appDevices.deviceAt(0)->name(), QStringLiteral("A"));
        QCOMPARE(appDevices.deviceAt(0)->tagCount(), 3);
        QCOMPARE(appDevices.deviceAt(0)->parentNode(), &appDevices.root());
        QCOMPARE(appDevices.deviceAt(1)->connectionText(), QStringLiteral("tcp://127.0.0.1:1502"));
        // Saving again writes the same bytes.
        QVERIFY(appDevices.save(true));
        QCOMPARE(readPlain(file), plain);
    }

    // The JSON is written unscrambled, so reading it as scrambled gives no JSON and the file
    // counts as damaged.
    void damagedFileIsMovedAside()
    {
        writeRaw(file, QByteArray("{\"elements\": []}")); // plain text read as scrambled: not JSON
        expectNotice(QStringLiteral("Device list .*/devices.bin is damaged; it was moved to .*/devices.bin.damaged-"));
        QVERIFY(!appDevices.load());
        QCOMPARE(appDevices.count(), 0);
        // The file is moved rather than copied: devices.bin is gone, and the one file beside it is
        // the damaged copy, which the log names.
        QVERIFY(!QFile::exists(file));
        const QStringList beside = filesBeside(file);
        QCOMPARE(beside.size(), 1);
        QVERIFY(beside.first().startsWith(QStringLiteral("devices.bin.damaged-")));
        // The written text is 16 characters long, so a copy of size 16 holds the damaged bytes as
        // they were.
        QCOMPARE(QFileInfo(QFileInfo(file).absoluteDir().filePath(beside.first())).size(), qint64(16));
        QVERIFY(logLines.join('\n').contains(beside.first()));
    }

    // D3 holds a tag with an unknown type. Loading stops at D3, so D1 and D2 load and D4, after
    // it, is left out too; load returns false with two devices.
    void refusedDevicesKeepTheirFile()
    {
        const QByteArray json = R"({"name": "", "elements": [
            {"name": "D1", "device": "T"}, {"name": "D2", "device": "T"},
            {"name": "D3", "device": "T", "elements": [{"name": "Bad", "type": "nope", "address": 1}]},
            {"name": "D4", "device": "T"}]})";
        writeScrambled(file, json);
        // The capture takes the process's messages in place of the test's handler and passes none
        // on, so the notices of this load need no expectNotice.
        MessageCapture capture;
        QVERIFY(!appDevices.load());
        QCOMPARE(appDevices.count(), 2);
        const QStringList beside = filesBeside(file);
        QCOMPARE(beside.size(), 2);
        const QString kept = QFileInfo(file).absoluteDir().filePath(beside.at(1));
        QVERIFY(kept.contains(QStringLiteral("devices.bin.refused-")));
        // The refused copy holds the JSON as it was, with D3 and D4, while devices.bin is
        // rewritten without them.
        QCOMPARE(readPlain(kept), json);
        const QString log = logLines.join('\n');
        QVERIFY(log.contains(QStringLiteral("Invalid 'type'")));
        QVERIFY(log.contains(beside.at(1)));
        // The shortened list was saved once the whole file was kept, so the next start loads
        // cleanly and keeps no second copy.
        QVERIFY(!appDevices.isModified());
        QVERIFY(!readPlain(file).contains("\"D3\""));
        appDevices.clear();
        QVERIFY(appDevices.load());
        QCOMPARE(appDevices.count(), 2);
        QCOMPARE(appDevices.deviceAt(1)->name(), QStringLiteral("D2"));
        QCOMPARE(filesBeside(file), beside);
        QCOMPARE(readPlain(kept), json);
    }

    // A refused file that cannot be kept is the only whole copy: it is not written over, not even
    // to drop a top-level folder, and the next start tries again; so does the next save.
    void refusedFileThatCannotBeKeptStays()
    {
        // Larger than the file system lets the copy grow below.
        const QByteArray json = QByteArray(R"({"name": "", "elements": [
            {"name": "D1", "device": "T", "description": "LONG"}, {"name": "Folder"},
            {"name": "D3", "device": "T", "elements": [{"name": "Bad", "type": "nope", "address": 1}]}]})")
                                    .replace("LONG", QByteArray(5000, 'x'));
        // The 5000-byte description makes the file larger than the 4096-byte limit set below, so
        // no copy of it can be written.
        writeScrambled(file, json);
        bool loaded = true;
        expectNotice(QStringLiteral("Device list .*/devices.bin: devices from the first refused one on were not "
                                    "loaded \\(tag D3/Bad: Invalid 'type'\\); the file could not be kept"));
        expectNotice(QStringLiteral("Device list .*/devices.bin holds what this program does not read: top level: "
                                    "\"elements\" holds \\{\"name\":\"Folder\"\\}, which cannot be used; it is left out; "
                                    "the file is kept aside"));
        {
            // The limit lives only inside this block; the checks after it run with the normal
            // limit.
            FileSizeLimit limit(4096);
            loaded = appDevices.load();
        }
        QVERIFY(!loaded);
        // Only D1 loads: the top-level folder is left out and D3 is refused.
        QCOMPARE(appDevices.count(), 1);
        QVERIFY(!appDevices.isModified());
        // Unlike refusedDevicesKeepTheirFile, the file is not shortened, since no copy of it could
        // be kept.
        QCOMPARE(readPlain(file), json);
        QCOMPARE(filesBeside(file), QStringList{QStringLiteral("devices.bin")});
        QVERIFY(logLines.join('\n').contains(QStringLiteral("the file could not be kept")));

        // A change is not saved over it while it cannot be kept, and is once it can.
        appDevices.append(deviceWithTags(QStringLiteral("New"), 1));
        expectNotice(QStringLiteral("Device list not saved: .*/devices.bin holds what this program does not read and "
                                    "could not be kept aside \\(.*\\); it is left as it is\\.$"));
        bool saved = true;
        {
            FileSizeLimit limit(4096);
            saved = appDevices.save();
        }
        // The save fails, the list stays modified, and devices.bin and its folder are as they
        // were.
        QVERIFY(!saved);
        QVERIFY(appDevices.isModified());
        QCOMPARE(readPlain(file), json);
        QCOMPARE(filesBeside(file), QStringList{QStringLiteral("devices.bin")});
        // Without the limit the same save first keeps the file as a refused copy, then writes the
        // list with the new device.
        expectNotice(QStringLiteral("Device list .*/devices.bin was kept as .*/devices.bin.refused-"));
        QVERIFY(appDevices.save());
        const QStringList beside = filesBeside(file);
        QCOMPARE(beside.size(), 2);
        QCOMPARE(readPlain(QFileInfo(file).absoluteDir().filePath(beside.at(1))), json);
        QVERIFY(readPlain(file).contains("\"New\""));
    }

    // A "devices.bin" that is there but cannot be read may hold the operator's whole list: it is
    // left as it is and told with the system's reason, and no save of this run replaces or
    // removes it (a change, the shut-down, an import's own save, the same file named by its
    // path); an export to another file still works.
    void unreadableFileIsLeftAlone_data()
    {
        // The rows, with their "folder" and "reason" columns, come from UnreadableFile.
        UnreadableFile::addRows();
    }

    void unreadableFileIsLeftAlone()
    {
        QFETCH(bool, folder);
        QFETCH(QString, reason);
        // Where an unreadable file cannot be made for this user, the row is skipped.
        if (!UnreadableFile::canMake(folder))
            QSKIP("the superuser reads every file");
        // Declared before unreadable, the guard's load runs after unreadable is destroyed, and
        // also when a check returns early from the test.
        auto loadAgain = qScopeGuard([] { appDevices.load(); });
        const UnreadableFile unreadable(file, folder,
                                        Scrambler::process(R"({"name": "", "elements": [{"name": "Kept", "device": "T"}]})"));
        QVERIFY(unreadable.isMade());
        // The notice must carry the system's reason that the row expects.
        expectNotice(QStringLiteral("Device list .*/devices.bin cannot be read \\(.*%1.*\\); it is left as it is").arg(reason));
        QVERIFY(!appDevices.load());
        QCOMPARE(appDevices.count(), 0);
        QVERIFY(!appDevices.isModified());
        QVERIFY(logLines.join('\n').contains(reason));

        // Each save of devices.bin in this run gives this notice. It is declared again before
        // every step that gives it, since one declaration matches one warning.
        const QString refused = QStringLiteral("Device list not saved: .*/devices.bin could not be read \\(.*%1.*\\)").arg(reason);
        appDevices.append(deviceWithTags(QStringLiteral("New"), 1));
        expectNotice(refused);
        QVERIFY(!appDevices.save(false));
        QVERIFY2(appDevices.saveError().contains(reason), qPrintable(appDevices.saveError()));
        QVERIFY(appDevices.isModified());
        expectNotice(refused);
        // The same file named through a "/./" path is refused too.
        QVERIFY(!appDevices.save(true, QFileInfo(file).absolutePath() + QStringLiteral("/./devices.bin")));
        QVERIFY(unreadable.untouched());

        const QString other = env->path(QStringLiteral("export.bin"));
        // An export to another path is not refused.
        QVERIFY(appDevices.save(true, other));
        QVERIFY(readPlain(other).contains("\"New\""));
        expectNotice(refused);
        // Loading the export writes devices.bin at once, as explicitLoadParsesFirst shows, and
        // that write is refused, hence the notice.
        QVERIFY(appDevices.load(other));
        QCOMPARE(appDevices.count(), 1);
        expectNotice(refused);
        // shutdown saves the list as well, and that save is refused.
        appDevices.shutdown();
        QVERIFY(unreadable.untouched());
    }

    // With logging off and "show-log" off, what happens to the device list file still reaches the
    // diagnostic output and the event log file.
    void fileNoticesWhateverTheLogSettings()
    {
        // Logging is off here and show-log is off, yet the notices of the two loads below must
        // still reach current.log and the diagnostic output.
        const QString logDir = env->path(QStringLiteral("notices"));
        QVERIFY(QDir().mkpath(logDir));
        sets::mainSettings.log.setDirPath(logDir);
        sets::mainSettings.log.showLog.store(false);
        QVERIFY(!appLog.isWriting());
        const QString logFile = QDir(logDir).filePath(QStringLiteral("current.log"));

        // The first load finds a damaged file and the second a refused device; their notices are
        // the two texts checked below.
        writeRaw(file, QByteArray("{\"elements\": []}"));
        MessageCapture capture;
        QVERIFY(!appDevices.load());
        writeScrambled(file, R"({"name": "", "elements": [{"name": "D1", "device": "T"},
            {"name": "D2", "device": "T", "elements": [{"name": "Bad", "type": "nope", "address": 1}]}]})");
        QVERIFY(!appDevices.load());
        // The settings are restored before the checks, so later tests run with them even if a
        // check fails.
        sets::mainSettings.log.showLog.store(true);
        sets::mainSettings.log.setDirPath(QString());

        QFile log(logFile);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString written = QString::fromUtf8(log.readAll());
        const QString messages = capture.messages().join('\n');
        for (const QString &text : {QStringLiteral("is damaged; it was moved to"), QStringLiteral("the file was kept as")}) {
            QVERIFY2(written.contains(text), qPrintable(written));
            QVERIFY2(messages.contains(text), qPrintable(messages));
        }
    }

    // A protocol text that names no protocol (one flipped byte) is told to the operator whatever
    // the log settings, and the text survives the next save of the list (which needs no copy of
    // the file for it).
    void unknownProtocolIsToldAndKept()
    {
        // show-log is off so the notice must reach the diagnostic output whatever the settings; it
        // is set back on right after the load.
        sets::mainSettings.log.showLog.store(false);
        // One element a line: moc reads a raw text that spans lines as code, and "//" as a comment.
        const QByteArray json = QByteArray(R"({"name": "", "elements": [)")
            + R"({"name": "D1", "device": "T", "connection": "tcp://127.0.0.1:2404", "protocol": "IDC 60870-5-104"},)"
            + R"({"name": "D2", "device": "T", "connection": "tcp://127.0.0.1:2404", "protocol": "IEC 60870-5-104"}]})";
        writeScrambled(file, json);
        expectNotice(QStringLiteral("Device list .*/devices.bin holds what this program does not read: D1: the protocol "
                                    "\"IDC 60870-5-104\" is unknown; the device runs as Modbus$"));
        QVERIFY(appDevices.load());
        sets::mainSettings.log.showLog.store(true);
        QCOMPARE(appDevices.count(), 2);
        // The unknown text loads as protocol -1, and the list is not marked modified.
        QCOMPARE(appDevices.deviceAt(0)->protocol(), -1);
        QVERIFY(!appDevices.isModified());
        appDevices.deviceAt(1)->setName(QStringLiteral("D2 renamed"));
        QVERIFY(appDevices.save(true));
        // The save makes no copy, since the device's record kept the text it could not read.
        QCOMPARE(filesBeside(file), QStringList{QStringLiteral("devices.bin")});
        const QJsonArray devices = QJsonDocument::fromJson(readPlain(file)).object().value(QLatin1String("elements")).toArray();
        // The unknown protocol text is written back as the file held it.
        QCOMPARE(devices.at(0).toObject().value(QLatin1String("protocol")).toString(), QStringLiteral("IDC 60870-5-104"));
        QCOMPARE(devices.at(1).toObject().value(QLatin1String("name")).toString(), QStringLiteral("D2 renamed"));
    }

    // A list the reader takes only in part (a flipped byte, a hand edit, a newer program's key)
    // loads with the stated defaults, as before; but the operator hears what was not taken, with
    // the element, the key and the value as the file holds it, and the file is copied aside, byte
    // for byte, before the first save writes over it: once, and with a refused device still once,
    // and an export before that save does not count. The IEC values a device cannot run on are
    // told too, but the device's record keeps them and the save writes them back: they need no
    // copy.
    void partlyReadListIsToldAndKept_data()
    {
        // The first device's object; the pattern of what the notice tells of it; a path into that
        // device as the save writes it, and what is there (undefined: nothing).
        QTest::addColumn<QByteArray>("device");
        // A pattern for the part of the notice about this device; the notice may tell other
        // findings before and after it.
        QTest::addColumn<QString>("told");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonValue>("saved");
        // A refused device follows it.
        QTest::addColumn<bool>("refused");
        // Keys of the top-level object besides "name" and "elements".
        QTest::addColumn<QByteArray>("top");
        // The file is copied before the save; the list is exported to another file before that.
        QTest::addColumn<bool>("copied");
        // When set, the list is saved to another file first, and the test checks that this makes
        // no copy.
        QTest::addColumn<bool>("exported");

        // The misspelt key is told with its value cut short by "...". The save does not write it
        // back, so the file is copied before that save.
        QTest::newRow("unknown key in a device")
            << QByteArray(R"({"name": "D1", "device": "T", "elelents": [{"name": "F", "elements": [)"
                          R"({"name": "P", "type": "uint16", "address": 3}]}]})")
            << R"(D1: unknown key "elelents" \(\[\{"elements":.*\.\.\.\))" << "elelents" << QJsonValue(QJsonValue::Undefined)
            << false << QByteArray() << true << false;
        // With the type key misspelt, the notice names address as unknown too, and the save writes
        // the object back with its name alone.
        QTest::newRow("a tag's type key hit")
            << QByteArray(R"({"name": "D1", "device": "T", "elements": [{"name": "F", "elements": [)"
                          R"({"name": "Pressure", "typg": "float32", "address": 3, "id": 7, "min": -1, "max": 10, "readonly": true}]}]})")
            << R"(D1/F/Pressure: unknown key "address" \(3\); .*D1/F/Pressure: unknown key "typg" \("float32"\))"
            << "elements/0/elements/0" << QJsonValue(QJsonObject{{"name", "Pressure"}}) << false << QByteArray() << true << false;
        QTest::newRow("newer program's key in a tag")
            << QByteArray(R"({"name": "D1", "device": "T", "elements": [{"name": "F", "elements": [)"
                          R"({"name": "P", "type": "uint16", "address": 3, "units": "bar"}]}]})")
            << R"(D1/F/P: unknown key "units" \("bar"\))" << "elements/0/elements/0/units" << QJsonValue(QJsonValue::Undefined)
            << false << QByteArray() << true << false;
        // A text where a number belongs gives the default, which the save writes as 0.
        QTest::newRow("text where a number belongs")
            << QByteArray(R"({"name": "D1", "device": "T", "clock-synch-point": "1700000000000"})")
            << R"(D1: "clock-synch-point" holds "1700000000000", which cannot be read; the default is used)"
            << "clock-synch-point" << QJsonValue(0) << false << QByteArray() << true << false;
        // The tag's "max" is not written back when its text cannot be read.
        QTest::newRow("text where a tag's number belongs")
            << QByteArray(R"({"name": "D1", "device": "T", "elements": [{"name": "P", "type": "uint16", "address": 3, "max": "100"}]})")
            << R"(D1/P: "max" holds "100", which cannot be read; the default is used)" << "elements/0/max"
            << QJsonValue(QJsonValue::Undefined) << false << QByteArray() << true << false;
        // The misspelt "cot-sise" is told as unknown. The boolean k cannot be used: the device
        // runs with 12, but the list keeps true and the save writes it.
        QTest::newRow("IEC settings")
            << QByteArray(R"({"name": "D1", "device": "T", "protocol": "IEC 60870-5-104", "iec-60870-5-101_4": )"
                          R"({"group": 8, "app-layer": {"cot-sise": 2}, "transport-layer": {"k": true}}})")
            << R"(D1: unknown key "iec-60870-5-101_4/app-layer/cot-sise" \(2\); )"
               R"(D1: "iec-60870-5-101_4/transport-layer/k" holds true, which cannot be used; the device runs with 12, )"
               R"(and the list keeps true)"
            << "iec-60870-5-101_4/transport-layer/k" << QJsonValue(true) << false << QByteArray() << true << false;
        // Protocol 7 is unknown and the save writes "Uncknown", which is Protocol::kindName(7),
        // not 7, so the file is copied first.
        QTest::newRow("numeric protocol")
            << QByteArray(R"({"name": "D1", "device": "T", "protocol": 7})")
            << R"(D1: the protocol 7 is unknown; the device runs as Modbus)" << "protocol" << QJsonValue("Uncknown") << false
            << QByteArray() << true << false;
        // With D2 refused, the load keeps the copy itself, and the notice tells its name rather
        // than a later copy.
        QTest::newRow("beside a refused device")
            << QByteArray(R"({"name": "D1", "device": "T", "protocol": 7})")
            << R"(D1: the protocol 7 is unknown; the device runs as Modbus)" << "protocol" << QJsonValue("Uncknown") << true
            << QByteArray() << true << false;
        // An export before the first save does not count as that save; the copy is still made when
        // devices.bin is written.
        QTest::newRow("exported before the save")
            << QByteArray(R"({"name": "D1", "device": "T", "protocol": 7})")
            << R"(D1: the protocol 7 is unknown; the device runs as Modbus)" << "protocol" << QJsonValue("Uncknown") << false
            << QByteArray() << true << true;
        // One line a key: moc reads a raw text that spans lines as code.
        QTest::newRow("IEC values the device cannot run on")
            << QByteArray(R"({"name": "D1", "device": "T", "protocol": "IEC 60870-5-104", "iec-60870-5-101_4": {)"
                          R"("app-layer": {"address-size": 9, "synch": -5, "bit-write-value": 301},)"
                          R"("transport-layer": {"k": 0}}})")
            << R"(D1: "iec-60870-5-101_4/app-layer/address-size" holds 9, which cannot be used; the device runs with 1, )"
               R"(and the list keeps 9; D1: "iec-60870-5-101_4/app-layer/synch" holds -5, which cannot be used; the device )"
               R"(runs with 0, and the list keeps -5; D1: "iec-60870-5-101_4/app-layer/bit-write-value" holds 301, which )"
               R"(cannot be used; the device runs with 45, and the list keeps 301; D1: )"
               R"("iec-60870-5-101_4/transport-layer/k" holds 0, which cannot be used; the device runs with 12, and the )"
               R"(list keeps 0)"
            << "iec-60870-5-101_4"
            << QJsonValue(QJsonDocument::fromJson(R"({"group": 8, "write-address-offset": 32768, )"
                                                  R"("app-layer": {"address-size": 9, "cot-size": 1, "object-address-size": 2, )"
                                                  R"("synch": -5, "bit-write-value": 301, "value-write-value": 50}, )"
                                                  R"("channel-layer": {"link-address-size": 1, "update-period": 1000}, )"
                                                  R"("transport-layer": {"k": 0, "w": 8, "t0": 30, "t1": 15, "t2": 10, "t3": 18}})")
                              .object())
            << false << QByteArray() << false << false;
        // The fractional id is not written back with the tag.
        QTest::newRow("a fraction where an integer is read")
            << QByteArray(R"({"name": "D1", "device": "T", "elements": [{"name": "P", "type": "uint16", "address": 3, "id": 5.5}]})")
            << R"(D1/P: "id" holds 5.5, which cannot be used; 65536 is used)" << "elements/0/id"
            << QJsonValue(QJsonValue::Undefined) << false << QByteArray() << true << false;
        // 1500.5 is cut to 1500, and the save writes 1500.
        QTest::newRow("a fraction cut off")
            << QByteArray(R"({"name": "D1", "device": "T", "not-connect-delay-tag": 1500.5})")
            << R"(D1: "not-connect-delay-tag" holds 1500.5, which cannot be used; 1500 is used)" << "not-connect-delay-tag"
            << QJsonValue(1500) << false << QByteArray() << true << false;
        // 70000 does not fit the port, so 0 is used and the key is not written back.
        QTest::newRow("wider than its field")
            << QByteArray(R"({"name": "D1", "device": "T", "client-port": 70000})")
            << R"(D1: "client-port" holds 70000, which cannot be used; 0 is used)" << "client-port"
            << QJsonValue(QJsonValue::Undefined) << false << QByteArray() << true << false;
        // Both values are raised to 1; the path checks that the save writes timeout as 1.
        QTest::newRow("below its minimum")
            << QByteArray(R"({"name": "D1", "device": "T", "timeout": 0, "error-count": -1})")
            << R"(D1: "timeout" holds 0, which cannot be used; 1 is used; D1: "error-count" holds -1, which cannot be used; 1 is used)"
            << "timeout" << QJsonValue(1) << false << QByteArray() << true << false;
        // The later value, 700, is the one used and saved; the earlier 500 is told as not used.
        QTest::newRow("a key given twice")
            << QByteArray(R"({"name": "D1", "device": "T", "timeout": 500, "timeout": 700})")
            << R"(D1: "timeout" is given more than once; 500 is not used)" << "timeout" << QJsonValue(700) << false
            << QByteArray() << true << false;
        // The unknown key sits in the top-level object, so the checked path is only the device's
        // name.
        QTest::newRow("unknown key at the top level")
            << QByteArray(R"({"name": "D1", "device": "T"})") << R"(top level: unknown key "count" \(3\))" << "name"
            << QJsonValue("D1") << false << QByteArray(R"("count": 3, )") << true << false;
        // IEC layers under a Modbus protocol are not used; the saved IEC object holds only its
        // group and write-address-offset.
        QTest::newRow("another protocol's layers")
            << QByteArray(R"({"name": "D1", "device": "T", "protocol": "Modbus TCP", "iec-60870-5-101_4": {"app-layer": {"k": 2}}})")
            << R"(D1: "iec-60870-5-101_4/app-layer" is for another protocol and is not used \(\{"k":2\}\))"
            << "iec-60870-5-101_4" << QJsonValue(QJsonObject{{"group", 8}, {"write-address-offset", 32768}}) << false
            << QByteArray() << true << false;
    }

    void partlyReadListIsToldAndKept()
    {
        QFETCH(QByteArray, device);
        QFETCH(QString, told);
        QFETCH(QString, path);
        QFETCH(QJsonValue, saved);
        QFETCH(bool, refused);
        QFETCH(QByteArray, top);
        QFETCH(bool, copied);
        QFETCH(bool, exported);
        // The row's extra top-level keys go between "name" and "elements"; a refused device, when
        // asked for, is appended after D1.
        QByteArray json = R"({"name": "", )" + top + R"("elements": [)" + device;
        if (refused)
            json += R"(, {"name": "D2", "device": "T", "elements": [{"name": "Bad", "type": "nope", "address": 1}]})";
        json += "]}";
        const QByteArray raw = Scrambler::process(json);
        writeRaw(file, raw);
        Tag::resetDefaultIdCounter();
        // A copy's name ends in a stamp of eight digits, a dash and six digits.
        const QString copy = QStringLiteral(".*/devices\\.bin\\.refused-\\d{8}-\\d{6}");
        if (refused)
            expectNotice(QStringLiteral("Device list .*/devices.bin: devices from the first refused one on were not loaded"));
        QString tail;
        if (copied) {
            tail = QStringLiteral("; the file ")
                + (refused ? QStringLiteral("was kept as ") + copy
                           : QStringLiteral("is kept aside, unchanged, before the list is next saved over it"));
        }
        // The told part may be preceded and followed by other findings separated by "; ". The tail
        // about the copy must end the notice.
        expectNotice(QStringLiteral("Device list .*/devices.bin holds what this program does not read: (.*; )?%1(; .*)?%2$")
                         .arg(told, tail));
        // load returns false only when a device is refused. D1 loads either way, since D2 is the
        // refused one.
        QCOMPARE(appDevices.load(), !refused);
        QCOMPARE(appDevices.count(), 1);
        if (!refused) {
            // Nothing is copied while nothing is written, nor by an export.
            if (exported) {
                const QString other = env->path(QStringLiteral("export.bin"));
                QVERIFY(appDevices.save(true, other));
                QVERIFY(readPlain(other).contains("\"D1\""));
            }
            // Before the first save of devices.bin nothing is copied, not even by the export.
            QCOMPARE(filesBeside(file), QStringList{QStringLiteral("devices.bin")});
            if (copied)
                expectNotice(QStringLiteral("Device list .*/devices.bin was kept as %1 before it is written over$").arg(copy));
            // When a copy is due, this save keeps the file aside first and then writes over it.
            QVERIFY(appDevices.save(true));
        }
        const QStringList beside = filesBeside(file);
        // Rows that need no copy, such as the IEC values one, leave devices.bin alone beside it.
        QCOMPARE(beside.size(), copied ? 2 : 1);
        if (copied)
            QCOMPARE(readRaw(QFileInfo(file).absoluteDir().filePath(beside.at(1))), raw);
        // The save writes what was read, defaults and all.
        const QJsonValue written = QJsonDocument::fromJson(readPlain(file)).object().value(QLatin1String("elements")).toArray().at(0);
        QCOMPARE(written.toObject().value(QLatin1String("name")).toString(), QStringLiteral("D1"));
        QCOMPARE(valueAt(written, path), saved);

        // A second save makes no second copy.
        appDevices.deviceAt(0)->setDescription(QStringLiteral("changed"));
        // After a copy has been made once, a later save in this run makes no second one.
        QVERIFY(appDevices.save(true));
        QCOMPARE(filesBeside(file), beside);
    }

    // Only devices belong at the top level: a folder there is dropped and the list written back at
    // once, but the operator hears of it and the file is kept first.
    void topLevelNonDevicesAreDropped()
    {
        // Only devices belong at the top level, so the folder is dropped.
        const QByteArray json = R"({"name": "", "elements": [{"name": "D", "device": "T"}, {"name": "Folder"}]})";
        writeScrambled(file, json);
        expectNotice(QStringLiteral("Device list .*/devices.bin holds what this program does not read: top level: "
                                    "\"elements\" holds \\{\"name\":\"Folder\"\\}, which cannot be used; it is left out; "
                                    "the file is kept aside"));
        expectNotice(QStringLiteral("Device list .*/devices.bin was kept as .*/devices.bin.refused-"));
        // The load writes the list back at once, after keeping the original as a refused copy, so
        // the list is unmodified and the file holds one element.
        QVERIFY(appDevices.load());
        QCOMPARE(appDevices.count(), 1);
        QVERIFY(!appDevices.isModified());
        const QJsonObject written = QJsonDocument::fromJson(readPlain(file)).object();
        QCOMPARE(written.value(QLatin1String("elements")).toArray().size(), 1);
        const QStringList beside = filesBeside(file);
        QCOMPARE(beside.size(), 2);
        QCOMPARE(readPlain(QFileInfo(file).absoluteDir().filePath(beside.at(1))), json);
    }

    // Saving an emptied list removes devices.bin rather than writing an empty list.
    void emptyListRemovesTheFile()
    {
        appDevices.append(deviceWithTags(QStringLiteral("A"), 1));
        QVERIFY(appDevices.save());
        QVERIFY(QFile::exists(file));
        appDevices.remove(0);
        QVERIFY(appDevices.save());
        QVERIFY(!QFile::exists(file));
    }

    // A list marked unmodified is not written by save(false), though it holds a device.
    void unchangedListWritesNothing()
    {
        appDevices.append(deviceWithTags(QStringLiteral("A"), 1));
        appDevices.setModified(false);
        QVERIFY(appDevices.save(false));
        QVERIFY(!QFile::exists(file));
    }

    // The 400 tags make the list larger than the 4096-byte limit below, while the first save of
    // "Old" fits.
    void interruptedSaveKeepsTheOldFile()
    {
        appDevices.append(deviceWithTags(QStringLiteral("Old"), 1));
        QVERIFY(appDevices.save());
        const QByteArray before = readPlain(file);
        appDevices.append(deviceWithTags(QStringLiteral("Big"), 400));

        // The file system refuses the write half way (as a full disk would).
        bool saved = true;
        expectNotice(QStringLiteral("Device list not saved to .*/devices.bin: "));
        {
            FileSizeLimit limit(4096);
            saved = appDevices.save();
        }

        // The failed save leaves the old contents, the modified mark and no other file beside
        // devices.bin.
        QVERIFY(!saved);
        QVERIFY(appDevices.isModified());
        QCOMPARE(readPlain(file), before);
        QCOMPARE(filesBeside(file), QStringList{QStringLiteral("devices.bin")});
        QVERIFY(logLines.join('\n').contains(QStringLiteral("Device list not saved to")));
        // Once the disk has room again the save goes through.
        QVERIFY(appDevices.save());
        QVERIFY(!appDevices.isModified());
        QVERIFY(readPlain(file).contains("\"Big\""));
    }

    // A path in a folder that does not exist fails, is named in the log and leaves the list
    // modified.
    void saveToAnUnwritablePlaceIsReported()
    {
        appDevices.append(deviceWithTags(QStringLiteral("A"), 1));
        expectNotice(QStringLiteral("Device list not saved to .*/no/such/folder/devices.bin: "));
        QVERIFY(!appDevices.save(true, env->path(QStringLiteral("no/such/folder/devices.bin"))));
        QVERIFY(appDevices.isModified());
        QVERIFY(logLines.join('\n').contains(QStringLiteral("no/such/folder/devices.bin")));
    }

    // The import is read in full before the list changes, so garbage leaves the current list in
    // place.
    void explicitLoadParsesFirst()
    {
        appDevices.append(deviceWithTags(QStringLiteral("Keep"), 1));
        appDevices.setModified(false);
        const QString import = env->path(QStringLiteral("import.bin"));
        writeRaw(import, QByteArray("garbage"));
        expectNotice(QStringLiteral("Device list not loaded: .*/import.bin holds no device list"));
        QVERIFY(!appDevices.load(import));
        QCOMPARE(appDevices.count(), 1);
        // An imported file is not moved aside, unlike a damaged devices.bin.
        QVERIFY(QFile::exists(import)); // an explicit file is left alone
        QVERIFY(!appDevices.load(env->path(QStringLiteral("missing.bin"))));
        QCOMPARE(appDevices.count(), 1);

        // A device list that is refused from its first device on imports nothing.
        writeScrambled(import, R"({"name": "", "elements": [{"name": 1, "device": "T"}]})");
        // A name given as a number refuses the first device. Nothing is imported, and devices.bin
        // is not written.
        expectNotice(QStringLiteral("Device list not loaded: .*/import.bin was refused \\(device : Invalid 'name'\\)"));
        QVERIFY(!appDevices.load(import));
        QCOMPARE(appDevices.count(), 1);
        QVERIFY(!QFile::exists(file));

        writeScrambled(import, R"({"name": "", "elements": [{"name": "New", "device": "T"}]})");
        // A good import replaces the whole list, so "Keep" is gone and "New" is the one device.
        QVERIFY(appDevices.load(import));
        QCOMPARE(appDevices.count(), 1);
        QCOMPARE(appDevices.deviceAt(0)->name(), QStringLiteral("New"));
        // Importing writes "devices.bin" at once.
        QVERIFY(!appDevices.isModified());
        QVERIFY(readPlain(file).contains("\"New\""));
    }

    void appendRemoveReplaceSignals()
    {
        QSignalSpy willAppend(&appDevices, &AppDevices::willAppend);
        QSignalSpy wasAppend(&appDevices, &AppDevices::wasAppend);
        QSignalSpy willRemove(&appDevices, &AppDevices::willRemove);
        QSignalSpy wasRemove(&appDevices, &AppDevices::wasRemove);
        QSignalSpy willReplace(&appDevices, &AppDevices::willReplace);
        QSignalSpy wasReplace(&appDevices, &AppDevices::wasReplace);
        appDevices.append(deviceWithTags(QStringLiteral("A"), 0));
        // The will and was signals carry the row the device takes or leaves; the third append
        // reports row 2.
        QCOMPARE(willAppend.takeFirst().at(0).toInt(), 0);
        QCOMPARE(wasAppend.takeFirst().at(0).toInt(), 0);
        appDevices.append(deviceWithTags(QStringLiteral("B"), 0));
        appDevices.append(deviceWithTags(QStringLiteral("C"), 0));
        QCOMPARE(wasAppend.last().at(0).toInt(), 2);

        QPointer<HardDevice> c = appDevices.deviceAt(2);
        appDevices.setModified(false);
        appDevices.remove(2);
        QCOMPARE(willRemove.takeFirst().at(0).toInt(), 2);
        QCOMPARE(wasRemove.takeFirst().at(0).toInt(), 2);
        // Removing a device destroys it, so the guarded pointer becomes null.
        QVERIFY(c.isNull());
        QVERIFY(appDevices.isModified());
        // An out-of-range row emits no signal.
        appDevices.remove(7); // no such row: nothing
        QCOMPARE(willRemove.count(), 0);

        QPointer<HardDevice> a = appDevices.deviceAt(0);
        UserDevice *replacement = deviceWithTags(QStringLiteral("A2"), 0);
        appDevices.setModified(false);
        appDevices.replace(a, replacement);
        QCOMPARE(willReplace.takeFirst().at(0).toInt(), 0);
        QCOMPARE(wasReplace.takeFirst().at(0).toInt(), 0);
        // The replaced device is destroyed. The new one takes its row, with the root as both its
        // node parent and its object parent.
        QVERIFY(a.isNull());
        QCOMPARE(appDevices.deviceAt(0), replacement);
        QCOMPARE(replacement->parentNode(), &appDevices.root());
        QCOMPARE(replacement->parent(), &appDevices.root());
        QVERIFY(appDevices.isModified());

        // The device dialog replaces a device with itself after editing it.
        appDevices.setModified(false);
        // Replacing a device with itself still emits wasReplace and marks the list modified, and
        // the device is kept, since the count stays 2.
        appDevices.replace(appDevices.deviceAt(1), appDevices.deviceAt(1));
        QCOMPARE(wasReplace.takeFirst().at(0).toInt(), 1);
        QVERIFY(appDevices.isModified());
        QCOMPARE(appDevices.count(), 2);
    }

    void startAndStop()
    {
        appDevices.append(new FakeDevice(QStringLiteral("A")));
        appDevices.append(new FakeDevice(QStringLiteral("B")));
        QSignalSpy started(&appDevices, &AppDevices::wasStart);
        QSignalSpy stopped(&appDevices, &AppDevices::wasStop);
        // wasStart is emitted once, when both FakeDevices have started.
        appDevices.start();
        QCOMPARE(started.count(), 1);
        QCOMPARE(appDevices.runningCount(), 2);
        QVERIFY(appDevices.isRunning());
        appDevices.start(); // already running: nothing
        QCOMPARE(appDevices.runningCount(), 2);
        // stop returns while the devices still run, and wasStop comes later, once the last one has
        // stopped.
        appDevices.stop();
        QVERIFY(appDevices.isRunning()); // each device stops 500 ms later
        QVERIFY(stopped.wait(5000));
        QCOMPARE(stopped.count(), 1);
        QCOMPARE(appDevices.runningCount(), 0);
        QVERIFY(!appDevices.isRunning());
    }

    // A running device that is removed is counted down at once, so wasStop comes during remove
    // with no wait.
    void removingARunningDeviceCountsItDown()
    {
        appDevices.append(new FakeDevice(QStringLiteral("A")));
        QSignalSpy stopped(&appDevices, &AppDevices::wasStop);
        appDevices.start();
        appDevices.remove(0);
        QCOMPARE(stopped.count(), 1);
        QCOMPARE(appDevices.runningCount(), 0);
    }

    void stateChangesReportTheRow()
    {
        appDevices.append(deviceWithTags(QStringLiteral("A"), 0));
        appDevices.append(deviceWithTags(QStringLiteral("B"), 0));
        QSignalSpy changed(&appDevices, &AppDevices::wasChange);
        HardDevice *b = appDevices.deviceAt(1);
        QSignalSpy state(b, &HardDevice::stateChanged);
        // Only changes count: the repeated setState and the setStates with values already set emit
        // nothing. That leaves two wasChange and two stateChanged signals, and wasChange carries
        // row 1.
        b->setState(HardDevice::Good);
        b->setState(HardDevice::Good);
        b->setConnectionState(HardDevice::Connected);
        b->setStates(HardDevice::Good, HardDevice::Connected);
        QCOMPARE(changed.count(), 2);
        QCOMPARE(changed.first().at(0).toInt(), 1);
        QCOMPARE(state.count(), 2);
        // A device that is not in the list is reported with row -1.
        UserDevice outside(100000);
        appDevices.deviceChanged(&outside);
        QCOMPARE(changed.last().at(0).toInt(), -1);
    }

    void findByName()
    {
        appDevices.append(deviceWithTags(QStringLiteral("Pump"), 0));
        QVERIFY(appDevices.device(QStringLiteral("Pump")));
        // The lookup by name is case-sensitive.
        QVERIFY(!appDevices.device(QStringLiteral("pump")));
    }

    void clockSynchronisationMarksTheListModified()
    {
        appDevices.append(deviceWithTags(QStringLiteral("A"), 0));
        appDevices.setModified(false);
        // Synchronising a device's clock marks the list modified, so the next save writes it.
        appDevices.deviceAt(0)->setClockSynchronised();
        QVERIFY(appDevices.isModified());
    }

    void shutdownSavesAndEmptiesTheList()
    {
        appDevices.append(deviceWithTags(QStringLiteral("A"), 2));
        // shutdown saves the list before emptying it, so the file holds "A" afterwards.
        appDevices.shutdown();
        QCOMPARE(appDevices.count(), 0);
        QVERIFY(readPlain(file).contains("\"A\""));
    }
};

// A QCoreApplication is enough here: the tests use timers, signals and files but no widgets.
QTEST_GUILESS_MAIN(TestAppDevices)
#include "tst_appdevices.moc"
