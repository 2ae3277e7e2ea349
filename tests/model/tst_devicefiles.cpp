// Device description files: the catalogue, building a device from its description, update files,
// the configuration-error report and the conversion between plain and scrambled files.

#include "core/cryptfile.h"
#include "core/settings.h"
#include "log/applog.h"
#include "model/appdevices.h"
#include "model/cmdtag.h"
#include "model/harddevice.h"
#include "model/iecdevicesettings.h"
#include "model/protocol.h"
#include "model/tag.h"
#include "modeltestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include <QSet>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace modeltest;

namespace {

// Replaces the file's content with the given bytes. The QtTest checks inside a void helper return
// only from the helper, so a failed open or short write is recorded as a failure while the calling
// test carries on.
void writeRaw(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// Returns an empty array when the file cannot be opened. A missing file therefore compares equal
// to an empty one, so callers that need to tell them apart check existence separately.
QByteArray readRaw(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Matches by substring, not whole message, and stops at the first hit. An empty list gives false,
// which lets the refused-update rows expect no report at all.
bool anyContains(const QStringList &messages, const QString &text)
{
    for (const QString &message : messages) {
        if (message.contains(text))
            return true;
    }
    return false;
}

// The event-log lines (stamp removed) while it lives.
class EventLines : public QObject
{
public:
    // Switching showLog on makes appLog emit toLog. The direct connection appends each line in the
    // emitting thread before the call that logged it returns, so a check right after the call
    // already sees it. Everything up to and including the first "] " is cut, so "[stamp] Device
    // config error:" is kept as "Device config error:". A line without "] " is kept whole.
    EventLines()
    {
        sets::mainSettings.log.showLog = true;
        connect(&appLog, &Log::toLog, this, [this](const QString &line) {
            const int cut = line.indexOf(QLatin1String("] "));
            lines << (cut < 0 ? line : line.mid(cut + 2));
        }, Qt::DirectConnection);
    }
    // The setting is global, so destroying any collector switches the event log off for everyone,
    // including a collector that is still alive.
    ~EventLines() override { sets::mainSettings.log.showLog = false; }

    // Lines are kept in the order they were emitted. Tests compare the whole list or clear it
    // before a second pass.
    QStringList lines;
};

// Only direct children are listed, in tree order. The tests compare ordered lists, so a change in
// insertion order shows up as a failure.
QStringList childNames(const Node *node)
{
    QStringList names;
    for (const Node *child : node->children())
        names << child->name();
    return names;
}

// Only direct children count, and a child must be a tag flagged as a command. The isTag() test
// comes first because the static_cast assumes it.
int commandCount(const Node *node)
{
    int count = 0;
    for (const Node *child : node->children()) {
        if (child->isTag() && static_cast<const Tag *>(child)->isCommand())
            ++count;
    }
    return count;
}

// The Modbus fixture. It has a folder with "enable", a folder (Sub2) and a tag (E) without it, and
// device settings 333, 2 and 9 that a reload without keeping must bring back. The update tests
// rely on the names Folder/A, Folder/B, Sub2/C, D and E.
const QByteArray modbusDescription = R"({
    "name": "Files Modbus",
    "version": "2.1",
    "protocol": "Modbus RTU",
    "connection": "COM7",
    "timeout": 333,
    "error-count": 2,
    "network-address": 9,
    "elements": [
        {"name": "Folder", "enable": true, "elements": [
            {"name": "A", "type": "bit", "address": 0, "enable": true},
            {"name": "B", "type": "uint16", "address": 1, "enable": true}]},
        {"name": "Sub2", "elements": [{"name": "C", "type": "int32", "address": 2}]},
        {"name": "D", "type": "float32", "address": 4, "enable": true},
        {"name": "E", "type": "bool16", "address": 6}
    ]
})";

// "\/" in place of "/": moc would read two slashes in a raw string as a comment.
const QByteArray iecDescription = R"({
    "name": "Files IEC",
    "version": "1",
    "protocol": "IEC 60870-5-104",
    "connection": "tcp:\/\/127.0.0.1:2404",
    "iec-60870-5-101_4": {
        "group": 2,
        "defaults": {"cot-size": 2},
        "defaults-104": {"k": 7, "address-size": 1}
    },
    "elements": [
        {"name": "Measured", "type": "float32", "address": 0, "iec-address": [100], "enable": true},
        {"name": "NoAddress", "type": "uint16", "address": 1, "enable": true},
        {"name": "Empty", "elements": [{"name": "Inner", "type": "bit", "address": 0}]}
    ]
})";

} // namespace

// The test slots run in declaration order against one catalogue. Every slot that clears the
// catalogue loads the fixtures folder again at its end, so later slots still find "Files Modbus"
// and "Files IEC".
class TestDeviceFiles : public TestCase
{
    Q_OBJECT

    TestEnvironment env;
    // Empty until initTestCase sets it, so path() must not be used before then.
    QString fixtures;

    // Resolves a bare file name inside the fixtures folder.
    QString path(const QString &name) const { return QDir(fixtures).filePath(name); }

    // The tests wrap the result in std::unique_ptr and so own and delete it. The type name picks
    // the description a later reload or update works from.
    UserDevice *deviceOf(const QString &type, const QString &name = QStringLiteral("Dev"))
    {
        UserDevice *device = makeDevice(name, type);
        return device;
    }

private slots:
    // One plain and one scrambled description are written so that the catalogue goes through both
    // reading paths. The catalogue is cleared first, which makes the size of 2 an exact count of
    // these two files.
    void initTestCase()
    {
        TestCase::initTestCase();
        fixtures = env.path(QStringLiteral("devices"));
        QVERIFY(QDir().mkpath(fixtures));
        writeRaw(path(QStringLiteral("modbus.json")), modbusDescription);
        // The ".dev" file holds the Scrambler output, not JSON.
        writeRaw(path(QStringLiteral("iec.dev")), Scrambler::process(iecDescription));
        AppDevices::clearDescriptions();
        AppDevices::loadDescriptions(fixtures);
        QCOMPARE(AppDevices::descriptions().size(), 2);
    }

    // ---- Line and column, configuration-error report

    void lineColumn_data()
    {
        // Line and column are zero-based and count bytes. A line feed is counted only when it
        // stands before the offset.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("offset");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("column");
        // Empty text makes the call return false. The outputs were preset to 0 and are expected to
        // stay 0.
        QTest::newRow("empty text") << QByteArray() << 3 << false << 0 << 0;
        QTest::newRow("first line") << QByteArray("abcdefgh") << 5 << true << 0 << 5;
        // There is one line feed before offset 10, at index 4, so the line is 1 and the column is
        // 10 - 5 = 5.
        QTest::newRow("after one line feed") << QByteArray("abcd\nefghijklmn") << 10 << true << 1 << 5;
        // Line feeds at indexes 2 and 3 both lie before offset 4, so the line is 2 and the column
        // is 4 - 4 = 0.
        QTest::newRow("right after a line feed") << QByteArray("ab\n\ncd") << 4 << true << 2 << 0;
        QTest::newRow("line feed at the offset not counted") << QByteArray("ab\ncd") << 2 << true << 0 << 2;
        QTest::newRow("offset past the end") << QByteArray("a\nb") << 99 << true << 1 << 1;
    }

    void lineColumn()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, offset);
        QFETCH(bool, ok);
        int line = 0;
        int column = 0;
        // The outputs are passed by pointer and preset so the failing row can check them as well.
        QCOMPARE(Device::lineColumn(text, offset, &line, &column), ok);
        QTEST(line, "line");
        QTEST(column, "column");
    }

    void configErrorReport()
    {
        MessageCapture capture;
        EventLines events;
        // Placeholders in the file name stay as they are.
        Device::reportConfigError(QStringLiteral("/x/%2 odd.json"), QStringLiteral("bad value"), 17, 2, 5);
        // The arguments 17, 2 and 5 appear as offset, Ln and Col in that order. The "%2" in the
        // path must come out literally, which it would not if the report were built by chaining
        // QString::arg on the already substituted text.
        const QString expected =
            QStringLiteral("Device config error:\n\tfile:  /x/%2 odd.json\n\terror: bad value\n\toffset: 17 (Ln: 2, Col: 5)");
        // The same text must reach both the message handler and the event log, exactly once each.
        QCOMPARE(capture.messages(), QStringList{expected});
        QCOMPARE(events.lines, QStringList{expected});
    }

    // ---- Reading files

    void readFile_data()
    {
        // The rows expect only a last suffix of lowercase "json" to be read as plain. ".JSON",
        // ".txt" and no suffix at all are unscrambled first. "r5.a.json" counts as plain because
        // only the last suffix matters.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("scrambled");
        QTest::newRow("json plain") << "r1.json" << false;
        QTest::newRow("JSON scrambled") << "r2.JSON" << true;
        QTest::newRow("txt scrambled") << "r3.txt" << true;
        QTest::newRow("no suffix scrambled") << "r4" << true;
        QTest::newRow("json in a dotted name") << "r5.a.json" << false;
    }

    void readFile()
    {
        QFETCH(QString, name);
        QFETCH(bool, scrambled);
        const QByteArray content = R"({"name": "Read"})";
        const QString file = env.path(name);
        writeRaw(file, scrambled ? Scrambler::process(content) : content);
        // Whichever path the reader takes, the bytes returned must equal the original JSON.
        QCOMPARE(Device::readFile(file), content);
    }

    void readFileRefusesWhatIsNoFile()
    {
        // An absent file and the bare environment path, which is not a regular file, both give
        // empty bytes rather than an error.
        QCOMPARE(Device::readFile(env.path(QStringLiteral("missing.json"))), QByteArray());
        QCOMPARE(Device::readFile(env.path()), QByteArray());
        // A pipe would block the reader forever.
        const QString fifo = env.path(QStringLiteral("pipe.json"));
        // mkfifo returns 0 on success. Mode 0600 gives the owner read and write access.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // Nothing ever writes to the pipe, so the reader has to refuse it without opening it for a
        // read that would never end.
        QCOMPARE(Device::readFile(fifo), QByteArray());
        // Conversion refuses the pipe too, and no ".dev" target may be created beside it.
        QVERIFY(!Device::convertFile(fifo));
        QVERIFY(!QFileInfo::exists(env.path(QStringLiteral("pipe.dev"))));
    }

    // ---- Catalogue

    void catalogueFromFolder()
    {
        // The expected outcome per file: a.json gives Alpha, and b.dev repeats Alpha and is
        // dropped. c.json does not parse and is reported. d.txt gives Delta after unscrambling.
        // e.json has no name and is skipped silently. f.JSON is plain under a scrambled suffix and
        // is reported. nodot and the folder named sub.json add nothing.
        const QString folder = env.path(QStringLiteral("catalogue"));
        QVERIFY(QDir().mkpath(folder));
        // Each call writes either the plain text or its scrambled form, so a file's suffix and the
        // way its content was written can be mismatched on purpose.
        const auto put = [&](const QString &name, const QByteArray &content, bool scramble) {
            writeRaw(QDir(folder).filePath(name), scramble ? Scrambler::process(content) : content);
        };
        put(QStringLiteral("a.json"), R"({"name": "Alpha", "version": "a"})", false);
        put(QStringLiteral("b.dev"), R"({"name": "Alpha", "version": "b"})", true);
        put(QStringLiteral("c.json"), "{\"name\": \"Gamma\",\n  oops}", false);
        put(QStringLiteral("d.txt"), R"({"name": "Delta"})", true);
        put(QStringLiteral("e.json"), R"({"version": "no name"})", false);
        put(QStringLiteral("f.JSON"), R"({"name": "Zeta"})", false); // plain under a scrambled suffix
        put(QStringLiteral("nodot"), R"({"name": "NoDot"})", false);
        // A folder whose name ends in ".json" must be skipped, not read as a description.
        QVERIFY(QDir(folder).mkdir(QStringLiteral("sub.json")));

        AppDevices::clearDescriptions();
        MessageCapture capture;
        AppDevices::loadDescriptions(folder);
        QStringList names;
        for (const auto &description : AppDevices::descriptions())
            names << description.name;
        // Only two names survive out of seven files, in file order.
        QCOMPARE(names, (QStringList{"Alpha", "Delta"}));
        // For a repeated name the first file wins, which is why the entry points at a.json and not
        // b.dev.
        QCOMPARE(AppDevices::descriptions().first().filePath, QDir(folder).filePath(QStringLiteral("a.json")));

        // The broken file and the file read as scrambled are reported; the rest silently skipped.
        const QStringList messages = capture.messages();
        QVERIFY(anyContains(messages, QStringLiteral("\tfile:  %1").arg(QDir(folder).filePath(QStringLiteral("c.json")))));
        QVERIFY(anyContains(messages, QStringLiteral("(Ln: 1, Col: ")));
        QVERIFY(anyContains(messages, QStringLiteral("\tfile:  %1").arg(QDir(folder).filePath(QStringLiteral("f.JSON")))));

        // A later folder adds new names only.
        const QString later = env.path(QStringLiteral("catalogue2"));
        QVERIFY(QDir().mkpath(later));
        writeRaw(QDir(later).filePath(QStringLiteral("x.json")), R"({"name": "Alpha", "version": "later"})");
        writeRaw(QDir(later).filePath(QStringLiteral("y.json")), R"({"name": "Epsilon"})");
        // Loading does not clear the catalogue, and a name already present is ignored. Alpha from
        // the later folder is dropped, so 2 + 1 = 3 entries remain, with Epsilon last.
        AppDevices::loadDescriptions(later);
        QCOMPARE(AppDevices::descriptions().size(), 3);
        QCOMPARE(AppDevices::descriptions().at(2).name, QStringLiteral("Epsilon"));

        // The factory maps a description name to a type id. description() returns null for an id
        // it does not know, as 12345 shows.
        const int deltaId = DeviceFactory::instance()->typeId(QStringLiteral("Delta"));
        QVERIFY(AppDevices::description(deltaId));
        QCOMPARE(AppDevices::description(deltaId)->name, QStringLiteral("Delta"));
        QVERIFY(!AppDevices::description(12345));
        iec60870_5_10x::DeviceDescription probe;
        probe.name = QStringLiteral("Delta");
        // Names are compared case-sensitively, so "delta" is not found.
        QVERIFY(AppDevices::containsDescription(probe));
        probe.name = QStringLiteral("delta");
        QVERIFY(!AppDevices::containsDescription(probe));

        // Restores the fixture catalogue for the slots that follow.
        AppDevices::clearDescriptions();
        AppDevices::loadDescriptions(fixtures);
    }

    void builtInExamples()
    {
        // With no "devices" folder beside the program, the built-in examples make the catalogue.
        AppDevices::clearDescriptions();
        QStringList names;
        for (const auto &description : AppDevices::descriptions()) {
            names << description.name;
            QVERIFY(description.filePath.startsWith(QLatin1String(":/devices/")));
        }
        QVERIFY2(names.contains(QStringLiteral("Demo Modbus device")), qPrintable(names.join(',')));
        QVERIFY(names.contains(QStringLiteral("Demo IEC 60870-5-104 device")));
        QVERIFY(names.contains(QStringLiteral("Demo IEC 60870-5-101 device")));

        // The Modbus example: every kind of Modbus table, the tag types the demo polls.
        std::unique_ptr<UserDevice> modbus(deviceOf(QStringLiteral("Demo Modbus device"), QStringLiteral("Plant")));
        // A reload without keeping takes all settings from the description, while the instance
        // name passed to deviceOf stays.
        modbus->reload(false);
        QCOMPARE(modbus->name(), QStringLiteral("Plant"));
        QCOMPARE(modbus->protocol(), int(KindModbusTcp));
        // The four tables come as top-level folders, in this order.
        QCOMPARE(childNames(modbus.get()), (QStringList{"holding", "input", "coils", "discrete"}));
        QSet<QString> types;
        int readonly = 0;
        for (Tag *tag : modbus->tags()) {
            QVERIFY(tag->isEnabled());
            types.insert(Tag::typeName(tag->type()));
            readonly += tag->isReadonly() ? 1 : 0;
        }
        // 14 tags in all, 7 of them read-only, covering the five type names below. Any edit to the
        // built-in example has to keep these counts.
        QCOMPARE(modbus->tags().size(), 14);
        QCOMPARE(readonly, 7);
        QCOMPARE(types, (QSet<QString>{"uint16", "int32", "float32", "bool16", "bit"}));
        QVERIFY(!modbus->hasIecSettings());

        // The IEC examples: their defaults, and the command tags of the groups.
        std::unique_ptr<UserDevice> iec104(deviceOf(QStringLiteral("Demo IEC 60870-5-104 device")));
        iec104->reload(false);
        QCOMPARE(iec104->protocol(), int(KindIec104));
        QVERIFY(iec104->hasIecSettings());
        // The 104 example gives group 2 and an object address size of 3. With group 2 it yields 5
        // command tags, the same count as the fixture below.
        QCOMPARE(iec104->iecSettings()->group, 2);
        QCOMPARE(iec104->iecSettings()->appSettings.objectAddressSize, quint8(3));
        QCOMPARE(commandCount(iec104.get()), 5);

        std::unique_ptr<UserDevice> iec101(deviceOf(QStringLiteral("Demo IEC 60870-5-101 device")));
        iec101->reload(false);
        QCOMPARE(iec101->protocol(), int(KindIec101));
        // The 101 example carries link- and application-layer values, read here after the reload.
        QCOMPARE(iec101->iecSettings()->linkSettings.updatePeriod, 200);
        QCOMPARE(iec101->iecSettings()->appSettings.synchPeriod, 24);
        QCOMPARE(iec101->iecSettings()->appSettings.addressSize, quint8(1));

        // Puts the fixture catalogue back in place of the built-in examples.
        AppDevices::clearDescriptions();
        AppDevices::loadDescriptions(fixtures);
    }

    // ---- Building a device from its description

    void loadFileKeepsNames()
    {
        // loadFile reads the description into an existing device. The name and display name set on
        // the device must survive, while version and timeout come from the file.
        std::unique_ptr<UserDevice> device(deviceOf(QStringLiteral("Files Modbus"), QStringLiteral("Mine")));
        device->setDisplayName(QStringLiteral("My display"));
        QVERIFY(device->loadFile(path(QStringLiteral("modbus.json"))));
        QCOMPARE(device->name(), QStringLiteral("Mine"));
        QCOMPARE(device->displayName(), QStringLiteral("My display"));
        QCOMPARE(device->version(), QStringLiteral("2.1"));
        QCOMPARE(device->timeout(), 333);

        const QString broken = env.path(QStringLiteral("broken.json"));
        // Truncated JSON. It is reported as a parser error, not in the config-error format.
        writeRaw(broken, "{\"name\": ");
        MessageCapture capture;
        QVERIFY(!device->loadFile(broken));
        QVERIFY(anyContains(capture.messages(), QStringLiteral("Json parser error:")));
        // A file that does not exist also gives false.
        QVERIFY(!device->loadFile(env.path(QStringLiteral("nothing.json"))));
    }

    void reloadKeepingSettings()
    {
        std::unique_ptr<UserDevice> device(deviceOf(QStringLiteral("Files Modbus")));
        // This tag is not in the description, so the reload must drop it. The child list below has
        // no "Old".
        addTag(device.get(), QStringLiteral("Old"), QStringLiteral("uint16"));
        device->setConnectionText(QStringLiteral("tcp://127.0.0.1:1600"));
        device->setProtocol(KindModbusTcp);
        device->setTimeout(2500);
        device->setErrorCount(4);
        device->setNetworkAddress(17);
        device->setClientPort(5);
        device->setNotConnectDelay(700);
        device->setUseNotConnectTag(true);

        // Keeping preserves each connection setting set above while the tag tree is rebuilt from
        // the description.
        device->reload(true);
        QCOMPARE(childNames(device.get()), (QStringList{"Folder", "Sub2", "D", "E"}));
        QCOMPARE(device->connectionText(), QStringLiteral("tcp://127.0.0.1:1600"));
        QCOMPARE(device->protocol(), int(KindModbusTcp));
        QCOMPARE(device->timeout(), 2500);
        QCOMPARE(device->errorCount(), 4);
        QCOMPARE(device->networkAddress(), 17);
        QCOMPARE(device->clientPort(), quint16(5));
        QCOMPARE(device->notConnectDelay(), 700);
        QVERIFY(device->notConnectTag());
        QCOMPARE(device->version(), QStringLiteral("2.1"));
        // The Modbus description adds no command tags.
        QCOMPARE(commandCount(device.get()), 0);

        // Without keeping, the description's settings apply; it has no not-connect tag.
        device->reload(false);
        QCOMPARE(childNames(device.get()), (QStringList{"Folder", "Sub2", "D", "E"}));
        // Each value below is the fixture's own, replacing the kept ones. Since the description
        // has no not-connect tag, that flag is cleared as well.
        QCOMPARE(device->connectionText(), QStringLiteral("COM7"));
        QCOMPARE(device->protocol(), int(KindModbusRtu));
        QCOMPARE(device->timeout(), 333);
        QCOMPARE(device->errorCount(), 2);
        QCOMPARE(device->networkAddress(), 9);
        QVERIFY(!device->notConnectTag());
    }

    void reloadIecDescription()
    {
        std::unique_ptr<UserDevice> device(deviceOf(QStringLiteral("Files IEC")));
        device->reload(false);
        // Tags without IEC addresses and folders left empty go; the command tags come.
        QCOMPARE(device->protocol(), int(KindIec104));
        // The first child is the first tag of the file. Command tags come after the described
        // elements.
        const QStringList names = childNames(device.get());
        QCOMPARE(names.first(), QStringLiteral("Measured"));
        QVERIFY(!names.contains(QStringLiteral("NoAddress")));
        QVERIFY(!names.contains(QStringLiteral("Empty")));
        QCOMPARE(commandCount(device.get()), 5); // time, all groups, groups 1 and 2, read by address
        // The record: the device keys of the file over the type's 104 defaults.
        QVERIFY(device->hasIecSettings());
        const iec60870_5_10x::DeviceSettings *settings = device->iecSettings();
        QCOMPARE(settings->group, 2);
        // 32768 does not appear in the file, so it comes from the type's own defaults.
        QCOMPARE(settings->writeAddressOffset, 32768);
        // The cot-size comes from "defaults". Address-size and k come from "defaults-104", which
        // applies because the protocol is 104.
        QCOMPARE(settings->appSettings.cotSize, quint8(2));
        QCOMPARE(settings->appSettings.addressSize, quint8(1));
        QCOMPARE(settings->transportSettings.k, quint16(7));

        // Reloading again gives the same tree, not a second set of command tags.
        device->reload(false);
        // The names must match the first reload one for one. A second reload must not add a second
        // set of command tags.
        QCOMPARE(childNames(device.get()), names);

        // Kept settings win over the description's.
        device->iecSettings()->transportSettings.k = 3;
        device->iecSettings()->group = 1;
        device->setNetworkAddress(44);
        // Keeping preserves k 3, group 1 and network address 44 over the file's 7 and 2. Lowering
        // the group from 2 to 1 drops one command tag, 5 to 4.
        device->reload(true);
        QCOMPARE(device->iecSettings()->transportSettings.k, quint16(3));
        QCOMPARE(device->iecSettings()->group, 1);
        QCOMPARE(device->networkAddress(), 44);
        QCOMPARE(commandCount(device.get()), 4);
    }

    void reloadWithoutDescription()
    {
        // No description has this type name. Reloading still clears the tags and keeps the
        // timeout, without failing.
        std::unique_ptr<UserDevice> device(deviceOf(QStringLiteral("Undescribed")));
        addTag(device.get(), QStringLiteral("T"), QStringLiteral("uint16"));
        device->setTimeout(1234);
        device->reload(true);
        QCOMPARE(device->childCount(), 0);
        QCOMPARE(device->timeout(), 1234);
    }

    // ---- The IEC record in a device's JSON form

    void deviceRecordTakesDescriptionDefaults_data()
    {
        // The object address size expected from the device's own record, and whether its app-layer
        // block is written back, both depend on the protocol of the record.
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<int>("objectAddressSize");
        QTest::addColumn<bool>("layersWritten");
        // The type's blocks: 101 object size 2, 104 object size 3; the device's own object says 4.
        QTest::newRow("104") << "IEC 60870-5-104" << 4 << true;
        QTest::newRow("101") << "IEC 60870-5-101" << 4 << true;
        QTest::newRow("modbus ignores app-layer, takes the 104 block") << "Modbus TCP" << 3 << false;
    }

    void deviceRecordTakesDescriptionDefaults()
    {
        QFETCH(QString, protocol);
        QFETCH(bool, layersWritten);
        // parseElements builds the device from a record whose "device" key names the "Files IEC"
        // description, instead of going through a reload.
        Node root;
        const QByteArray json = QStringLiteral(R"([{"name": "D", "device": "Files IEC", "protocol": "%1",
                                                  "iec-60870-5-101_4": {"app-layer": {"object-address-size": 4}}}])")
                                    .arg(protocol)
                                    .toUtf8();
        QVERIFY(root.parseElements(QJsonDocument::fromJson(json).array()));
        HardDevice *device = qobject_cast<HardDevice *>(root.childAt(0));
        QVERIFY(device && device->hasIecSettings());
        const iec60870_5_10x::DeviceSettings &settings = *device->iecSettings();
        // The group comes out as 8, not the 2 the description gives a reload, so that top-level
        // key does not reach a record parsed this way.
        QCOMPARE(settings.group, 8);
        QCOMPARE(settings.writeAddressOffset, 32768);
        QCOMPARE(settings.transportSettings.k, quint16(7));
        // "defaults" gave both blocks COT size 2; "defaults-104" gave the 104 block address size 1.
        QCOMPARE(settings.appSettings.cotSize, quint8(2));
        QCOMPARE(settings.appSettings.addressSize, quint8(1));
        QTEST(int(settings.appSettings.objectAddressSize), "objectAddressSize");
        // The IEC record is written back under the same key. It carries "app-layer" only for the
        // IEC protocols, but "group" in every row.
        const QJsonObject written = device->toJson().value(QLatin1String("iec-60870-5-101_4")).toObject();
        QCOMPARE(written.contains(QLatin1String("app-layer")), layersWritten);
        QCOMPARE(written.value(QLatin1String("group")).toInt(), 8);
    }

    // ---- Update files

    void updateFile()
    {
        std::unique_ptr<UserDevice> device(deviceOf(QStringLiteral("Files Modbus")));
        device->reload(false);
        const QString update = env.path(QStringLiteral("update.json"));
        // remove uses a nested object (Folder/B), paths, an unknown path, a number and plain
        // names. modify renames D, sets flags and limits, and gives IEC addresses. add appends F.
        writeRaw(update, R"({
            "name": "Files Modbus", "version": "2.1",
            "remove": [{"name": "Folder", "elements": [{"name": "B"}]}, "Sub2/C", "Nowhere/Tag", 5, {"name": "E"},
                       {"name": "Missing"}],
            "modify": [{"name": "D", "enable": false, "readonly": true, "new-name": "D2", "min": -5, "max": 5,
                        "iec-address": [0, 5, "0x10", "zz"]},
                       {"name": "Folder", "elements": [{"name": "A", "readonly": true}]},
                       {"name": "Nobody", "enable": true}],
            "add": [{"name": "F", "type": "uint16", "address": 9, "enable": true}]
        })");
        EventLines events;
        QVERIFY(device->applyUpdate(update));
        // B, C and E are gone, and D is now D2. Sub2 stays as an empty folder.
        QCOMPARE(childNames(device.get()), (QStringList{"Folder", "Sub2", "D2", "F"}));
        QCOMPARE(childNames(device->child(QStringLiteral("Folder"))), QStringList{"A"});
        QCOMPARE(device->child(QStringLiteral("Sub2"))->childCount(), 0);
        Tag *a = static_cast<Tag *>(device->find(QStringLiteral("Folder/A")));
        QVERIFY(a->isReadonly());
        QVERIFY(a->isEnabled());
        Tag *d = static_cast<Tag *>(device->child(QStringLiteral("D2")));
        QCOMPARE(d->displayName(), QStringLiteral("D2"));
        QVERIFY(!d->isEnabled());
        QVERIFY(d->isReadonly());
        QCOMPARE(d->minimum(), -5.0);
        QCOMPARE(d->maximum(), 5.0);
        // From [0, 5, "0x10", "zz"] only 5 and 16 survive. The 0 and the unparsable string are
        // dropped, and "0x10" is read as hexadecimal 16.
        QCOMPARE(d->iecAddresses(), (QList<int>{5, 16}));
        // Only an unknown path string is reported. The number 5 and the unknown names "Missing"
        // and "Nobody" are passed over silently.
        QCOMPARE(events.lines, QStringList{QStringLiteral("***MESSAGE*** Don't remove: Nowhere/Tag")});
        // Applying the update leaves the device version at the file's 2.1. That is why the same
        // file is accepted a second time.
        QCOMPARE(device->version(), QStringLiteral("2.1"));

        // The version stays, so the same file applies again; now "Sub2/C" is gone as well.
        events.lines.clear();
        QVERIFY(device->applyUpdate(update));
        // The messages follow the order of the remove list. Sub2/C is now reported because the
        // first pass removed it.
        QCOMPARE(events.lines, (QStringList{QStringLiteral("***MESSAGE*** Don't remove: Sub2/C"),
                                         QStringLiteral("***MESSAGE*** Don't remove: Nowhere/Tag")}));
        // add does not check for an existing name, so a second F is appended.
        QCOMPARE(childNames(device.get()), (QStringList{"Folder", "Sub2", "D2", "F", "F"}));
    }

    void updateFileRefused_data()
    {
        // configError is true for input that is not a usable object: an array, a parse error or an
        // empty file. A mismatched name or version, or an empty object, is refused without a
        // report.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("configError");
        QTest::newRow("other version") << QByteArray(R"({"name": "Files Modbus", "version": "2.2", "remove": ["D"]})") << false;
        QTest::newRow("other type") << QByteArray(R"({"name": "Files IEC", "version": "2.1", "remove": ["D"]})") << false;
        QTest::newRow("no version") << QByteArray(R"({"name": "Files Modbus", "remove": ["D"]})") << false;
        QTest::newRow("empty object") << QByteArray("{}") << false;
        QTest::newRow("array") << QByteArray(R"([{"name": "Files Modbus"}])") << true;
        QTest::newRow("parse error") << QByteArray("{\"name\": \"Files Modbus\",\n\"version\": 2.1.1}") << true;
        QTest::newRow("empty file") << QByteArray() << true;
    }

    void updateFileRefused()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, configError);
        std::unique_ptr<UserDevice> device(deviceOf(QStringLiteral("Files Modbus")));
        device->reload(false);
        const QJsonObject before = device->toJson();
        const QString update = env.path(QStringLiteral("refused.json"));
        writeRaw(update, content);
        MessageCapture capture;
        EventLines events;
        QVERIFY(!device->applyUpdate(update));
        // A refused update must leave the whole device exactly as before, compared through its
        // JSON form.
        QCOMPARE(device->toJson(), before);
        QCOMPARE(anyContains(capture.messages(), QStringLiteral("Device config error:")), configError);
        QCOMPARE(anyContains(events.lines, QStringLiteral("Device config error:")), configError);
        // The broken value "2.1.1" stands on the second line, so the report must say "Ln: 1"
        // (zero-based).
        if (QTest::currentDataTag() == QByteArray("parse error"))
            QVERIFY(anyContains(capture.messages(), QStringLiteral("(Ln: 1, Col: ")));
    }

    void updateFileWithRefusedElement()
    {
        std::unique_ptr<UserDevice> device(deviceOf(QStringLiteral("Files Modbus")));
        device->reload(false);
        const QString update = env.path(QStringLiteral("partial.json"));
        writeRaw(update, R"({"name": "Files Modbus", "version": "2.1", "remove": ["E"],
                             "add": [{"name": "G", "type": "uint16", "address": 1}, {"name": "H", "type": "nonsense", "address": 2},
                                     {"name": "I", "type": "uint16", "address": 3}]})");
        MessageCapture capture;
        // Reported as failed; what was done before the refused element stays done.
        QVERIFY(!device->applyUpdate(update));
        QCOMPARE(childNames(device.get()), (QStringList{"Folder", "Sub2", "D", "G"}));
        QVERIFY(anyContains(capture.messages(), QStringLiteral("Invalid 'type'")));
    }

    void updateFileOnIecDevicePrunes()
    {
        std::unique_ptr<UserDevice> device(deviceOf(QStringLiteral("Files IEC")));
        device->reload(false);
        const int before = device->childCount();
        const QString update = env.path(QStringLiteral("iec-update.json"));
        writeRaw(update, R"({"name": "Files IEC", "version": "1",
                             "add": [{"name": "WithAddress", "type": "bit", "address": 0, "iec-address": [7]},
                                     {"name": "Without", "type": "bit", "address": 0}]})");
        // Added tags go through the same pruning as a reload on an IEC device. Only the tag with
        // an IEC address stays, so the count grows by one.
        QVERIFY(device->applyUpdate(update));
        QCOMPARE(device->childCount(), before + 1);
        QVERIFY(device->child(QStringLiteral("WithAddress")));
        QVERIFY(!device->child(QStringLiteral("Without")));
    }

    // ---- Conversion

    void conversionRoundTrip()
    {
        const QString folder = env.path(QStringLiteral("convert"));
        QVERIFY(QDir().mkpath(folder));
        // Bytes of every value, so that a round trip that lost or changed any would show.
        QByteArray plain = modbusDescription;
        for (int i = 0; i < 256; ++i)
            plain.append(char(i));
        // The target of a plain file keeps its name only up to the first dot, so "pump.a.json"
        // becomes "pump.dev".
        const QString source = QDir(folder).filePath(QStringLiteral("pump.a.json"));
        writeRaw(source, plain);

        QVERIFY(Device::convertFile(source));
        const QString scrambled = QDir(folder).filePath(QStringLiteral("pump.dev"));
        QCOMPARE(readRaw(scrambled), Scrambler::process(plain));
        // Conversion writes a new file and must leave its source byte for byte as it was.
        QCOMPARE(readRaw(source), plain);

        QVERIFY(Device::convertFile(scrambled));
        // A scrambled file converts back by appending ".json" to its full name, giving
        // "pump.dev.json".
        const QString back = QDir(folder).filePath(QStringLiteral("pump.dev.json"));
        QCOMPARE(readRaw(back), plain);
        QCOMPARE(readRaw(scrambled), Scrambler::process(plain));

        // And the description reader reads both the same.
        QCOMPARE(Device::readFile(scrambled), plain);
        QCOMPARE(Device::readFile(back), plain);

        // A relative path works from the working folder.
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(folder));
        QVERIFY(Device::convertFile(QStringLiteral("pump.dev.json")));
        QVERIFY(QDir::setCurrent(previous));
        // Converting again overwrites the existing "pump.dev" with the same scrambled bytes.
        QCOMPARE(readRaw(scrambled), Scrambler::process(plain));
    }

    void conversionOfAFolder()
    {
        const QString folder = env.path(QStringLiteral("convert-all"));
        QVERIFY(QDir().mkpath(folder));
        writeRaw(QDir(folder).filePath(QStringLiteral("a.json")), "{\"name\": \"A\"}");
        writeRaw(QDir(folder).filePath(QStringLiteral("b.json")), "{\"name\": \"B\"}");
        writeRaw(QDir(folder).filePath(QStringLiteral("C.JSON")), Scrambler::process("{\"name\": \"C\"}"));
        writeRaw(QDir(folder).filePath(QStringLiteral("d.dev")), Scrambler::process("{\"name\": \"D\"}"));
        QVERIFY(QDir(folder).mkdir(QStringLiteral("e.json")));

        QVERIFY(Device::convertDirectory(folder));
        // Only the lowercase ".json" files are converted. C.JSON and d.dev produce no target, and
        // the folder e.json is skipped.
        QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name),
                 (QStringList{"C.JSON", "a.dev", "a.json", "b.dev", "b.json", "d.dev"}));
        QCOMPARE(Device::readFile(QDir(folder).filePath(QStringLiteral("a.dev"))), QByteArray("{\"name\": \"A\"}"));

        // A missing folder and an empty path both give false.
        QVERIFY(!Device::convertDirectory(env.path(QStringLiteral("no-such-folder"))));
        QVERIFY(!Device::convertDirectory(QString()));
    }

    void conversionIsSafe()
    {
        const QString folder = env.path(QStringLiteral("convert-safe"));
        QVERIFY(QDir().mkpath(folder));
        // Shell characters in a name are only characters.
        const QString odd = QDir(folder).filePath(QStringLiteral("$(touch pwned); `touch pwned2` 'x.json"));
        writeRaw(odd, "{}");
        QVERIFY(Device::convertFile(odd));
        QVERIFY(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("$(touch pwned); `touch pwned2` 'x.dev"))));
        QVERIFY(!QFileInfo::exists(QDir(folder).filePath(QStringLiteral("pwned"))));
        QVERIFY(!QFileInfo::exists(QDir::current().filePath(QStringLiteral("pwned"))));

        // A missing file or a folder converts nothing.
        QVERIFY(!Device::convertFile(QDir(folder).filePath(QStringLiteral("missing.json"))));
        QVERIFY(!QFileInfo::exists(QDir(folder).filePath(QStringLiteral("missing.dev"))));
        QVERIFY(!Device::convertFile(folder));

        // A target that cannot be written leaves the source and whatever stood there untouched.
        const QString source = QDir(folder).filePath(QStringLiteral("keep.dev"));
        writeRaw(source, Scrambler::process("{\"name\": \"Keep\"}"));
        // A folder stands where the target file would go, so the write has to fail. The source and
        // the folder must both be left as they were.
        QVERIFY(QDir(folder).mkdir(QStringLiteral("keep.dev.json")));
        QVERIFY(!Device::convertFile(source));
        QCOMPARE(readRaw(source), Scrambler::process("{\"name\": \"Keep\"}"));
        QVERIFY(QFileInfo(QDir(folder).filePath(QStringLiteral("keep.dev.json"))).isDir());

        // No temporary file is left behind by a failed write.
        const QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
        for (const QString &name : left)
            QVERIFY2(!name.contains(QLatin1String("keep.dev.json.")), qPrintable(name));

        // A read-only folder refuses the target, when the process honours permissions at all.
        if (::geteuid() != 0) {
            const QString locked = env.path(QStringLiteral("locked"));
            QVERIFY(QDir().mkpath(locked));
            const QString plain = QDir(locked).filePath(QStringLiteral("l.json"));
            const QString target = QDir(locked).filePath(QStringLiteral("l.dev"));
            writeRaw(plain, "{\"name\": \"L\"}");
            writeRaw(target, "old");
            // With the write bit removed, the folder cannot take a new entry. The conversion must
            // fail and the existing "l.dev" must keep its "old" content.
            QVERIFY(QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
            QVERIFY(!Device::convertFile(plain));
            // Write permission comes back so that the test environment can delete the folder
            // afterwards.
            QVERIFY(QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
            QCOMPARE(readRaw(target), QByteArray("old"));
        }
    }
};

// Creates a QCoreApplication rather than a GUI application and runs the private slots in
// declaration order. The catalogue restores above depend on that order.
QTEST_GUILESS_MAIN(TestDeviceFiles)
#include "tst_devicefiles.moc"
