// The IEC parameter records: their JSON keys and readers, the refusal of values that would break a
// frame or stall a link, the device object "iec-60870-5-101_4" and the description defaults.

#include "core/cryptfile.h"
#include "model/devicefactory.h"
#include "model/iecdevicesettings.h"
#include "model/modeltestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QtTest>

using namespace iec60870_5_10x;

namespace {

// Returns an empty object if the text is not valid JSON or is not an object. A typo in a literal
// therefore shows up as a mismatch, not a crash.
QJsonObject parse(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Returns true only if the file opened and every byte was written. Truncate empties a file reused
// under the same name.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// Checks for a substring in any captured message and gives false when the list is empty.
bool anyContains(const QStringList &messages, const QString &text)
{
    for (const QString &message : messages) {
        if (message.contains(text))
            return true;
    }
    return false;
}

} // namespace

class TestDeviceSettings : public TestCase
{
    Q_OBJECT

    TestEnvironment env;

private slots:
    void defaults()
    {
        const AppLayerSettings app;
        QCOMPARE(app.toJson(), parse(R"({"address-size": 1, "cot-size": 1, "object-address-size": 2, "synch": 168,
                                         "bit-write-value": 45, "value-write-value": 50})"));
        QCOMPARE(LinkLayerSettings().toJson(), parse(R"({"link-address-size": 1, "update-period": 1000})"));
        QCOMPARE(TransportLayerSettings().toJson(),
                 parse(R"({"k": 12, "w": 8, "t0": 30, "t1": 15, "t2": 10, "t3": 18})"));
        const DeviceDescription description;
        QCOMPARE(description.app101, AppLayerSettings());
        // The 104 description uses larger address sizes (2, 2, 3) than the 101 defaults of 1, 1,
        // 2.
        QCOMPARE(description.app104.addressSize, quint8(2));
        QCOMPARE(description.app104.cotSize, quint8(2));
        QCOMPARE(description.app104.objectAddressSize, quint8(3));
        QCOMPARE(description.app104.synchPeriod, 168);
    }

    // Each row reads one key into fresh records and compares the written form of the block.
    void readValues_data()
    {
        QTest::addColumn<QString>("block");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("refused");

        // Accepted forms.
        QTest::newRow("number") << "app" << QByteArray(R"({"cot-size": 2})") << "cot-size" << 2 << false;
        // Text is read as decimal here, but rows below read "0x10" as 16 and "1f" as 31, so text
        // with hex digits is taken as hex.
        QTest::newRow("decimal text") << "app" << QByteArray(R"({"address-size": "3"})") << "address-size" << 3 << false;
        QTest::newRow("hex text k") << "transport" << QByteArray(R"({"k": "0x10"})") << "k" << 16 << false;
        QTest::newRow("hex text without 0x") << "app" << QByteArray(R"({"value-write-value": "1f"})") << "value-write-value" << 31 << false;
        // A size of 0 is kept and written back as 0.
        QTest::newRow("size 0 means 4") << "app" << QByteArray(R"({"object-address-size": 0})") << "object-address-size" << 0 << false;
        QTest::newRow("size 4") << "link" << QByteArray(R"({"link-address-size": 4})") << "link-address-size" << 4 << false;
        QTest::newRow("synch 0 is off") << "app" << QByteArray(R"({"synch": 0})") << "synch" << 0 << false;
        // 32767 is the largest k accepted. The refused rows show k must be 1 to 32767, w 1 to
        // 65535, and t1, t2, t3 and the update period positive.
        QTest::newRow("k at most") << "transport" << QByteArray(R"({"k": 32767})") << "k" << 32767 << false;
        QTest::newRow("w large") << "transport" << QByteArray(R"({"w": 65535})") << "w" << 65535 << false;
        QTest::newRow("t0 unchecked") << "transport" << QByteArray(R"({"t0": 0})") << "t0" << 0 << false;
        QTest::newRow("update period 1") << "link" << QByteArray(R"({"update-period": 1})") << "update-period" << 1 << false;

        // Unreadable values leave the field as it was, without a report.
        QTest::newRow("text no number") << "transport" << QByteArray(R"({"k": "twelve"})") << "k" << 12 << false;
        // A boolean or null is treated like unreadable text: the default stays and no diagnostic
        // is logged.
        QTest::newRow("boolean") << "app" << QByteArray(R"({"cot-size": true})") << "cot-size" << 1 << false;
        QTest::newRow("null") << "link" << QByteArray(R"({"update-period": null})") << "update-period" << 1000 << false;

        // Refused: the field keeps its value and a diagnostic names the key.
        QTest::newRow("address size 5") << "app" << QByteArray(R"({"address-size": 5})") << "address-size" << 1 << true;
        // 260 leaves 4 after a one-byte truncation. Its refusal shows the check runs on the full
        // value.
        QTest::newRow("cot size 260 is not 4") << "app" << QByteArray(R"({"cot-size": 260})") << "cot-size" << 1 << true;
        QTest::newRow("object size -1") << "app" << QByteArray(R"({"object-address-size": -1})") << "object-address-size" << 2 << true;
        QTest::newRow("object size hex 0x10") << "app" << QByteArray(R"({"object-address-size": "0x10"})") << "object-address-size" << 2 << true;
        QTest::newRow("link size 255") << "link" << QByteArray(R"({"link-address-size": 255})") << "link-address-size" << 1 << true;
        QTest::newRow("k 0") << "transport" << QByteArray(R"({"k": 0})") << "k" << 12 << true;
        QTest::newRow("k 32768") << "transport" << QByteArray(R"({"k": 32768})") << "k" << 12 << true;
        // 65536 and 98303 would become 0 and 32767 if cut to 16 bits. Both are refused, so no
        // wrapping happens before the range check.
        QTest::newRow("k 65536 is not 0") << "transport" << QByteArray(R"({"k": 65536})") << "k" << 12 << true;
        QTest::newRow("k 98303 is not 32767") << "transport" << QByteArray(R"({"k": 98303})") << "k" << 12 << true;
        // A fraction reads as 0 and is then refused like k 0.
        QTest::newRow("k fraction reads as 0") << "transport" << QByteArray(R"({"k": 0.5})") << "k" << 12 << true;
        QTest::newRow("w 0") << "transport" << QByteArray(R"({"w": "0x0"})") << "w" << 8 << true;
        QTest::newRow("w 65536") << "transport" << QByteArray(R"({"w": 65536})") << "w" << 8 << true;
        QTest::newRow("t1 0") << "transport" << QByteArray(R"({"t1": 0})") << "t1" << 15 << true;
        QTest::newRow("t2 negative") << "transport" << QByteArray(R"({"t2": -3})") << "t2" << 10 << true;
        // This value as text is refused; it does not wrap into the accepted range.
        QTest::newRow("t3 as text of 2^32-1") << "transport" << QByteArray(R"({"t3": "4294967295"})") << "t3" << 18 << true;
        QTest::newRow("update period 0") << "link" << QByteArray(R"({"update-period": 0})") << "update-period" << 1000 << true;
        QTest::newRow("update period negative") << "link" << QByteArray(R"({"update-period": -100})") << "update-period" << 1000 << true;
    }

    void readValues()
    {
        QFETCH(QString, block);
        QFETCH(QByteArray, input);
        QFETCH(QString, key);
        QFETCH(int, expected);
        QFETCH(bool, refused);

        modeltest::MessageCapture capture;
        const QJsonObject object = QJsonDocument::fromJson(input).object();
        QJsonObject written;
        if (block == QLatin1String("app")) {
            AppLayerSettings settings;
            settings.read(object);
            written = settings.toJson();
        } else if (block == QLatin1String("link")) {
            LinkLayerSettings settings;
            settings.read(object);
            written = settings.toJson();
        } else {
            TransportLayerSettings settings;
            settings.read(object);
            written = settings.toJson();
        }
        // For accepted rows this is the value read. For the others it is the record's default.
        QCOMPARE(written.value(key).toInt(), expected);
        // A refusal logs a diagnostic naming the key in quotes. Unreadable values log nothing, so
        // the check must also be false for them.
        QCOMPARE(anyContains(capture.messages(), QStringLiteral("'%1' refused").arg(key)), refused);
    }

    void refusalKeepsEarlierValue()
    {
        // A refused value keeps what an earlier section gave, not the layer default.
        TransportLayerSettings settings;
        settings.read(parse(R"({"k": 20})"));
        // A refused k leaves the 20 from the earlier read, and w from the same object is still
        // applied. A refusal affects only its own key.
        settings.read(parse(R"({"k": 0, "w": 5})"));
        QCOMPARE(settings.k, quint16(20));
        QCOMPARE(settings.w, quint16(5));
    }

    // The iec column decides whether the three layer blocks are read and written at all. The
    // default group is 8 and the default write-address-offset is 32768.
    void deviceObject_data()
    {
        QTest::addColumn<bool>("iec");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("written");

        const QByteArray full = R"({"group": 8, "write-address-offset": 32768,
            "app-layer": {"address-size": 2, "cot-size": 2, "object-address-size": 3, "synch": 168, "bit-write-value": 45, "value-write-value": 50},
            "channel-layer": {"link-address-size": 1, "update-period": 1000},
            "transport-layer": {"k": 12, "w": 8, "t0": 30, "t1": 15, "t2": 10, "t3": 18}})";
        QTest::newRow("empty object, modbus") << false << QByteArray("{}")
                                              << QByteArray(R"({"group": 8, "write-address-offset": 32768})");
        // Text numbers are parsed here too: "4" gives 4 and "0x100" gives 256. The app-layer is
        // dropped because the device is not IEC.
        QTest::newRow("layers ignored for modbus")
            << false << QByteArray(R"({"group": "4", "write-address-offset": "0x100", "app-layer": {"cot-size": 2}})")
            << QByteArray(R"({"group": 4, "write-address-offset": 256})");
        QTest::newRow("104 example round trip") << true << full << full;
        // A layer that is no object is written back as it was.
        QTest::newRow("empty layer objects keep the record")
            << true << QByteArray(R"({"app-layer": {}, "channel-layer": [], "transport-layer": {"k": 3}})")
            << QByteArray(R"({"group": 8, "write-address-offset": 32768,
                "app-layer": {"address-size": 1, "cot-size": 1, "object-address-size": 2, "synch": 168, "bit-write-value": 45, "value-write-value": 50},
                "channel-layer": [],
                "transport-layer": {"k": 3, "w": 8, "t0": 30, "t1": 15, "t2": 10, "t3": 18}})");
    }

    void deviceObject()
    {
        QFETCH(bool, iec);
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, written);
        DeviceSettings settings;
        settings.read(QJsonDocument::fromJson(input).object(), iec);
        QCOMPARE(settings.toJson(iec), QJsonDocument::fromJson(written).object());
        // Written and read again, the record is the same.
        DeviceSettings again;
        // Reading the written form again must give an equal record, so toJson and read agree.
        again.read(settings.toJson(iec), iec);
        QCOMPARE(again, settings);
    }

    void descriptionDefaults_data()
    {
        QTest::addColumn<QByteArray>("iec");
        QTest::addColumn<QByteArray>("app101");
        QTest::addColumn<QByteArray>("app104");
        QTest::addColumn<QByteArray>("link");
        QTest::addColumn<QByteArray>("transport");

        const QByteArray app101 = R"({"address-size": 1, "cot-size": 1, "object-address-size": 2, "synch": 168, "bit-write-value": 45, "value-write-value": 50})";
        const QByteArray app104 = R"({"address-size": 2, "cot-size": 2, "object-address-size": 3, "synch": 168, "bit-write-value": 45, "value-write-value": 50})";
        const QByteArray link = R"({"link-address-size": 1, "update-period": 1000})";
        const QByteArray transport = R"({"k": 12, "w": 8, "t0": 30, "t1": 15, "t2": 10, "t3": 18})";

        QTest::newRow("none") << QByteArray() << app101 << app104 << link << transport;
        // Common "defaults" apply to both 101 and 104. Here cot-size 2 changes the 101 block, and
        // 104 already had 2.
        QTest::newRow("defaults to both")
            << QByteArray(R"({"defaults": {"cot-size": 2}})")
            << QByteArray(R"({"address-size": 1, "cot-size": 2, "object-address-size": 2, "synch": 168, "bit-write-value": 45, "value-write-value": 50})")
            << app104 << link << transport;
        // defaults-104 overrides the common address-size for 104 only and sets transport k. Its
        // update-period does not reach the link block, which stays at the default.
        QTest::newRow("104 wins over common")
            << QByteArray(R"({"defaults": {"address-size": 3}, "defaults-104": {"address-size": 1, "k": 7, "update-period": 5}})")
            << QByteArray(R"({"address-size": 3, "cot-size": 1, "object-address-size": 2, "synch": 168, "bit-write-value": 45, "value-write-value": 50})")
            << QByteArray(R"({"address-size": 1, "cot-size": 2, "object-address-size": 3, "synch": 168, "bit-write-value": 45, "value-write-value": 50})")
            << link
            << QByteArray(R"({"k": 7, "w": 8, "t0": 30, "t1": 15, "t2": 10, "t3": 18})");
        // defaults-101 feeds the link block and the 101 app block. Transport keys such as k are
        // ignored there.
        QTest::newRow("101 takes link keys, not transport keys")
            << QByteArray(R"({"defaults-101": {"link-address-size": 2, "update-period": 200, "k": 3, "synch": 0}})")
            << QByteArray(R"({"address-size": 1, "cot-size": 1, "object-address-size": 2, "synch": 0, "bit-write-value": 45, "value-write-value": 50})")
            << app104 << QByteArray(R"({"link-address-size": 2, "update-period": 200})") << transport;
        // Values refused in a defaults block leave every record at its starting value.
        QTest::newRow("refused defaults keep initial values")
            << QByteArray(R"({"defaults": {"address-size": 9}, "defaults-104": {"t1": 0, "k": 40000}})")
            << app101 << app104 << link << transport;
    }

    void descriptionDefaults()
    {
        QFETCH(QByteArray, iec);
        QFETCH(QByteArray, app101);
        QFETCH(QByteArray, app104);
        QFETCH(QByteArray, link);
        QFETCH(QByteArray, transport);

        // The IEC object is added only when the row has one. The "none" row tests a file with just
        // a name.
        QByteArray content = R"({"name": "Defaults type")";
        if (!iec.isEmpty())
            content += R"(, "iec-60870-5-101_4": )" + iec;
        content += "}";
        const QString path = QDir(env.path()).filePath(QStringLiteral("defaults.json"));
        QVERIFY(writeFile(path, content));

        DeviceDescription description;
        QVERIFY(loadDescription(description, path));
        QCOMPARE(description.name, QStringLiteral("Defaults type"));
        QCOMPARE(description.filePath, path);
        // The type id must equal what the factory assigns to the same name.
        QCOMPARE(description.typeId, DeviceFactory::instance()->typeId(QStringLiteral("Defaults type")));
        QCOMPARE(description.app101.toJson(), QJsonDocument::fromJson(app101).object());
        QCOMPARE(description.app104.toJson(), QJsonDocument::fromJson(app104).object());
        QCOMPARE(description.linkSettings.toJson(), QJsonDocument::fromJson(link).object());
        QCOMPARE(description.transportSettings.toJson(), QJsonDocument::fromJson(transport).object());
    }

    void descriptionFiles_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("scramble");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<bool>("configError");

        QTest::newRow("plain") << "a.json" << QByteArray(R"({"name": "Plain"})") << false << true << false;
        // .dev files and any suffix other than lower-case .json are expected to hold scrambled
        // content.
        QTest::newRow("scrambled .dev") << "b.dev" << QByteArray(R"({"name": "Scrambled"})") << true << true << false;
        QTest::newRow("upper-case suffix is scrambled") << "c.JSON" << QByteArray(R"({"name": "Upper"})") << true << true << false;
        // Plain text under .dev does not parse after unscrambling. It is not listed and logs a
        // config error.
        QTest::newRow("plain under .dev is garbage") << "d.dev" << QByteArray(R"({"name": "Wrong"})") << false << false << true;
        // An empty file, a missing or empty name, a non-string name and a top-level array are all
        // rejected without a config error message. Only unreadable JSON produces one.
        QTest::newRow("empty file") << "e.json" << QByteArray() << false << false << false;
        QTest::newRow("no name") << "f.json" << QByteArray(R"({"version": "1"})") << false << false << false;
        QTest::newRow("name not a string") << "g.json" << QByteArray(R"({"name": 5})") << false << false << false;
        QTest::newRow("empty name") << "h.json" << QByteArray(R"({"name": ""})") << false << false << false;
        QTest::newRow("array") << "i.json" << QByteArray(R"([{"name": "x"}])") << false << false << false;
        QTest::newRow("parse error") << "j.json" << QByteArray("{\n  \"name\": \"Broken\",\n  x\n}") << false << false << true;
    }

    void descriptionFiles()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, content);
        QFETCH(bool, scramble);
        QFETCH(bool, listed);
        QFETCH(bool, configError);

        const QString path = QDir(env.path()).filePath(fileName);
        QVERIFY(writeFile(path, scramble ? Scrambler::process(content) : content));
        modeltest::MessageCapture capture;
        DeviceDescription description;
        QCOMPARE(loadDescription(description, path), listed);
        QCOMPARE(anyContains(capture.messages(), QStringLiteral("Device config error:")), configError);
        // Removes the file so each row leaves the directory as it found it.
        QFile::remove(path);
    }

    void parseErrorReportHasLineAndColumn()
    {
        const QString path = QDir(env.path()).filePath(QStringLiteral("broken.json"));
        QVERIFY(writeFile(path, "{\n  \"name\": \"Broken\",\n  x\n}"));
        modeltest::MessageCapture capture;
        DeviceDescription description;
        QVERIFY(!loadDescription(description, path));
        const QStringList messages = capture.messages();
        // Exactly one message is expected: a header, then tab-indented file and error lines.
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages.first().startsWith(QStringLiteral("Device config error:\n\tfile:  %1\n\terror: ").arg(path)),
                 qPrintable(messages.first()));
        // In this text, the stray x is on the third line, and the report gives Ln: 2.
        QVERIFY2(messages.first().contains(QStringLiteral("(Ln: 2, Col: ")), qPrintable(messages.first()));
    }
};

// Runs under QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestDeviceSettings)
#include "tst_devicesettings.moc"
