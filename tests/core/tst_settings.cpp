/*
 * Tests the settings tree sets::Main (a root group, a log group and the log group's four children)
 * against a store file. Each case runs in a fresh TestEnvironment made in init() and dropped in
 * cleanup(), and the store's path is derived from the names set once in initTestCase(). Cases
 * drive the tree through load(), the setters, save() and its destructor, then check the result in
 * two ways: through the tree, and through the file itself, read with a separate QSettings or
 * AppSettings. The Run value behind autostart is checked through platform::openRegistryKey, apart
 * from the store.
 */
#include "core/settings.h"
#include "testcase.h"
#include "testsupport.h"

#include <QtTest>

#include <memory>

namespace {

// The autostart command is kept as a value named after the application under this key path, which
// platform::openRegistryKey opens. Tree saves are checked never to touch it.
const QString kRunKey = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");

QStringList rootKeys()
{
    // Every key the root group writes on an explicit save. autostart is absent because it lives in
    // the Run value, not the store. saveWritesOnlyChangedBranches expects these four keys even
    // when nothing was changed.
    return {QStringLiteral("settings/branch-step-symbol"), QStringLiteral("settings/daemon"),
            QStringLiteral("settings/refresh-rate-min"), QStringLiteral("settings/use-bandwidth-tag")};
}

QStringList logKeys()
{
    // dir-path is left out because an empty folder removes its key, and the default folder is
    // empty.
    return {QStringLiteral("settings/log/enable"), QStringLiteral("settings/log/show-log"),
            QStringLiteral("settings/log/size-limit"), QStringLiteral("settings/log/history-limit")};
}

QStringList deviceKeys()
{
    // The device group writes all four of its switches whenever it is saved, even if only one of
    // them changed.
    return {QStringLiteral("settings/log/device/connect-enable"), QStringLiteral("settings/log/device/data-change-enable"),
            QStringLiteral("settings/log/device/error-enable"), QStringLiteral("settings/log/device/state-enable")};
}

// Takes the list by value, so the caller's list is left as it was. Sorting makes key sets
// comparable whatever order allKeys() or the concatenations give.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

QList<const sets::Abstract *> allGroups(const sets::Main &m)
{
    // Six groups: the root, the log group, and the log group's four children. This matches the
    // shape checked in treeShapeAndChildLookup.
    return {&m, &m.log, &m.log.server, &m.log.device, &m.log.iec60870, &m.log.modbus};
}

// Every value of a tree, as "key=value" texts.
QStringList values(const sets::Main &m)
{
    // autostart is left out, because it follows the Run value and not the store.
    const sets::Log &l = m.log;
    QStringList out;
    // QVariant::toString gives "true" or "false" for bools, so readableForms can look up an entry
    // such as "daemon=true" in the result.
    const auto add = [&out](const char *key, const QVariant &value) { out << QStringLiteral("%1=%2").arg(QLatin1String(key), value.toString()); };
    add("daemon", m.daemon);
    add("use-bandwidth-tag", m.useBandwidthTag);
    // Cast through unsigned char so a code above 127 lists as a positive number. For example,
    // char(0xb7) lists as 183, not -73.
    add("branch-step-symbol", int(static_cast<unsigned char>(m.branchStepSymbol)));
    add("refresh-rate-min", m.refreshRateMin);
    add("log/enable", l.enable);
    add("log/show-log", l.showLog.load());
    add("log/size-limit", l.sizeLimit);
    add("log/history-limit", l.historyLimit);
    add("log/dir-path", l.dirPath);
    add("server/run-stop-enable", l.server.runStopEnable);
    add("server/subscribe-enable", l.server.subscribeEnable);
    add("server/update-rate-enable", l.server.updateRateEnable);
    add("server/data-change-enable", l.server.dataChangeEnable);
    add("device/connect-enable", l.device.connectEnable);
    add("device/error-enable", l.device.errorEnable);
    add("device/data-change-enable", l.device.dataChangeEnable);
    add("device/state-enable", l.device.stateEnable);
    add("iec/app-enable", l.iec60870.appEnable);
    add("iec/low-enable", l.iec60870.lowEnable);
    add("modbus/enable", l.modbus.enable);
    return out;
}

} // namespace

class TestSettings : public TestCase
{
    Q_OBJECT

    std::unique_ptr<TestEnvironment> env;

    // This is the path AppSettings::fileName() reports (storeLiesInTheConfigFolder). It moves with
    // platform::setConfigFolder.
    QString storeFile() const { return env->path(QStringLiteral("config/Velmora/Ostrivo.conf")); }

    // A key's value as the store file holds it.
    QString storedText(const QString &key) const
    {
        // The file is opened directly, so the text is what the file holds and not what the tree
        // made of it.
        QSettings raw(storeFile(), QSettings::IniFormat);
        const QVariant value = raw.value(key);
        // An INI text with a comma reads back as a QStringList. Joining with ", " restores the
        // written text, so "/srv/log, old" comes back whole.
        return value.userType() == QMetaType::QStringList ? value.toStringList().join(QLatin1String(", ")) : value.toString();
    }

    // The keys the store holds, read through a separate object so nothing of the tree is involved.
    QStringList storedKeys() const
    {
        AppSettings s;
        return sorted(s.allKeys());
    }

    // Writes the store file by hand, as an operator would.
    bool writeStore(const QByteArray &content) const
    {
        // An empty environment has no config folder yet, so it is created first. If it cannot be
        // made, the function reports failure without opening the file.
        if (!QDir().mkpath(QFileInfo(storeFile()).path()))
            return false;
        QFile file(storeFile());
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(content);
        return true;
    }

    // "settings/log/enable" and "true" as a hand-written store holds them: "[settings/log]\nenable=true\n".
    static QByteArray storeEntry(const QString &key, const QString &text)
    {
        // For "settings/log/enable", slash is 12, the section is "settings/log" and the entry is
        // "enable".
        const int slash = key.lastIndexOf(QLatin1Char('/'));
        return "[" + key.left(slash).toUtf8() + "]\n" + key.mid(slash + 1).toUtf8() + "=" + text.toUtf8() + "\n";
    }

private slots:
    void initTestCase()
    {
        TestCase::initTestCase();
        // The store's folder and file names come from these two names (see storeFile). AppSettings
        // objects made in any case rely on them being set before the first case.
        QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
        QCoreApplication::setApplicationName(QStringLiteral("Ostrivo"));
    }

    // Each case gets an empty store of its own.
    void init() { TestCase::init(); env = std::make_unique<TestEnvironment>(); }
    void cleanup() { env.reset(); TestCase::cleanup(); }

    void storeLiesInTheConfigFolder()
    {
        // Built with no arguments, AppSettings already points at the case's store, in system
        // scope.
        AppSettings s;
        QCOMPARE(s.fileName(), storeFile());
        QCOMPARE(s.scope(), QSettings::SystemScope);
    }

    void emptyStoreGivesDefaultsAndIsNotWrittenBack()
    {
        {
            sets::Main m;
            // A tree that was never loaded counts every group as modified.
            for (const sets::Abstract *g : allGroups(m))
                QVERIFY2(g->modified, qPrintable(g->name));
            // Loading an empty store clears every modified flag, so the destructor below has
            // nothing to save.
            m.load();
            for (const sets::Abstract *g : allGroups(m))
                QVERIFY2(!g->modified, qPrintable(g->name));
            QVERIFY(m.loaded);
            QCOMPARE(m.autostart, false);
            QCOMPARE(m.daemon, false);
            QCOMPARE(m.useBandwidthTag, false);
            QCOMPARE(m.branchStepSymbol, '/');
            // The refresh rate's default is 100, well above the floor of 10 that the setter
            // enforces.
            QCOMPARE(m.refreshRateMin, 100u);
            QCOMPARE(m.log.enable, false);
            QCOMPARE(m.log.showLog.load(), false);
            QCOMPARE(m.log.sizeLimit, qint64(1000000));
            QCOMPARE(m.log.dirPath, QString());
            QCOMPARE(m.log.server.runStopEnable, true);
            QCOMPARE(m.log.server.subscribeEnable, true);
            QCOMPARE(m.log.server.updateRateEnable, false);
            QCOMPARE(m.log.server.dataChangeEnable, true);
            QCOMPARE(m.log.device.connectEnable, false);
            QCOMPARE(m.log.device.errorEnable, true);
            QCOMPARE(m.log.device.dataChangeEnable, false);
            QCOMPARE(m.log.device.stateEnable, false);
            QCOMPARE(m.log.iec60870.appEnable, true);
            QCOMPARE(m.log.iec60870.lowEnable, false);
            QCOMPARE(m.log.modbus.enable, true);
        }
        // The destructor found nothing to save.
        QVERIFY(!QFile::exists(storeFile()));
    }

    void treeShapeAndChildLookup()
    {
        sets::Main m;
        QCOMPARE(m.name, QStringLiteral("settings"));
        QCOMPARE(m.parent, nullptr);
        QCOMPARE(m.children, QList<sets::Abstract *>() << &m.log);
        QCOMPARE(m.log.children, QList<sets::Abstract *>() << &m.log.server << &m.log.device << &m.log.iec60870 << &m.log.modbus);
        // child() looks a group up by its name text. The IEC group's name differs from its member
        // name.
        QCOMPARE(m.child(QStringLiteral("log")), &m.log);
        QCOMPARE(m.log.child(QStringLiteral("iec-60870-5-10x")), &m.log.iec60870);
        QCOMPARE(m.log.child(QStringLiteral("modbus")), &m.log.modbus);
        // Only direct children are searched. "device" is a grandchild of the root, so the lookup
        // gives nullptr.
        QCOMPARE(m.child(QStringLiteral("device")), nullptr);
        QCOMPARE(m.log.device.parent, &m.log);
    }

    void settersRaiseModifiedOnRealChangesOnly()
    {
        sets::Main m;
        m.load();

        // Equal values change nothing.
        m.setDaemon(false);
        m.setRefreshRateMin(100);
        m.log.setSizeLimit(1000000);
        m.log.server.setRunStopEnable(true);
        m.log.setShowLog(false);
        for (const sets::Abstract *g : allGroups(m))
            QVERIFY2(!g->modified, qPrintable(g->name));

        // A change in a leaf group marks it and its ancestors, not its siblings.
        m.log.iec60870.setLowEnable(true);
        QVERIFY(m.log.iec60870.modified);
        QVERIFY(m.log.modified);
        QVERIFY(m.modified);
        QVERIFY(!m.log.server.modified);
        QVERIFY(!m.log.device.modified);
        QVERIFY(!m.log.modbus.modified);
    }

    void refreshRateSetterClampsAtTen_data()
    {
        QTest::addColumn<uint>("set");
        QTest::addColumn<uint>("expected");
        QTest::addColumn<bool>("modified");
        // Values below 10 are raised to 10. Even 10 counts as a change, because the value moves
        // away from the default of 100.
        QTest::newRow("0") << 0u << 10u << true;
        QTest::newRow("5") << 5u << 10u << true;
        QTest::newRow("10") << 10u << 10u << true;
        QTest::newRow("11") << 11u << 11u << true;
        // Setting the current value changes nothing, so the tree stays unmodified.
        QTest::newRow("100 unchanged") << 100u << 100u << false;
    }

    void refreshRateSetterClampsAtTen()
    {
        QFETCH(uint, set);
        QFETCH(uint, expected);
        QFETCH(bool, modified);
        sets::Main m;
        m.load();
        m.setRefreshRateMin(set);
        QCOMPARE(m.refreshRateMin, expected);
        QCOMPARE(m.modified, modified);
    }

    void storedValuesAreReadByTheirRules_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<uint>("refreshRate");
        QTest::addColumn<int>("symbolCode");
        // A stored 5 stays 5. The floor of 10 applies only in the setter, not when reading.
        QTest::newRow("refresh below floor kept") << "refresh-rate-min" << QVariant(5) << 5u << int('/');
        QTest::newRow("symbol dot") << "branch-step-symbol" << QVariant(int('.')) << 100u << int('.');
        QTest::newRow("symbol 200") << "branch-step-symbol" << QVariant(200) << 100u << 200;
        QTest::newRow("symbol 255") << "branch-step-symbol" << QVariant(255) << 100u << 255;
        // Codes outside 0..255 read as 0 and are not wrapped: 65601 would wrap to 65, and -1 to
        // 255, yet both expect 0.
        QTest::newRow("symbol 256") << "branch-step-symbol" << QVariant(256) << 100u << 0;
        QTest::newRow("symbol 65601") << "branch-step-symbol" << QVariant(65601) << 100u << 0;
        QTest::newRow("symbol negative") << "branch-step-symbol" << QVariant(-1) << 100u << 0;
    }

    void storedValuesAreReadByTheirRules()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, stored);
        QFETCH(uint, refreshRate);
        QFETCH(int, symbolCode);
        {
            AppSettings s;
            // Written as a typed number through AppSettings, whereas the unreadable cases write
            // raw text into the file.
            s.setValue(QStringLiteral("settings/") + key, stored);
        }
        sets::Main m;
        m.load();
        QCOMPARE(m.refreshRateMin, refreshRate);
        QCOMPARE(int(static_cast<unsigned char>(m.branchStepSymbol)), symbolCode);
        // A value taken from the store never marks the tree as modified, not even one the setter
        // would have changed.
        QVERIFY(!m.modified);
    }

    // A text that is not of its key's type gives the key's default and one report naming the key
    // and the text; the text stays in the store when the group is written, until the value is
    // changed. Readable values keep their meaning (a size limit of 0 or below is one).
    void unreadableValuesGiveDefaults_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("defaultText");
        QTest::newRow("size limit") << "settings/log/size-limit" << "abc" << "a whole number" << "1000000";
        QTest::newRow("size limit with a unit") << "settings/log/size-limit" << "10 MB" << "a whole number" << "1000000";
        // The default 1073741824 is 2^30. A text with a unit is not a whole number, whatever the
        // number in front of it.
        QTest::newRow("history limit") << "settings/log/history-limit" << "1GiB" << "a whole number" << "1073741824";
        QTest::newRow("daemon") << "settings/daemon" << "maybe" << "true or false" << "false";
        QTest::newRow("server switch") << "settings/log/server/data-change-enable" << "nein" << "true or false" << "true";
        QTest::newRow("device switch") << "settings/log/device/data-change-enable" << "ja" << "true or false" << "false";
        QTest::newRow("show-log") << "settings/log/show-log" << "yes" << "true or false" << "false";
        // 4294967295 is the largest uint, 2^32-1. "-5" lies outside that range, so it counts as
        // unreadable rather than being clamped.
        QTest::newRow("negative refresh rate") << "settings/refresh-rate-min" << "-5" << "a whole number from 0 to 4294967295" << "100";
        QTest::newRow("refresh rate word") << "settings/refresh-rate-min" << "fast" << "a whole number from 0 to 4294967295" << "100";
        // The default symbol is reported by its code: 47 is '/'.
        QTest::newRow("branch step symbol") << "settings/branch-step-symbol" << "slash" << "a whole number" << "47";
        // The comma makes the INI reader return a list, and a list is not a text.
        QTest::newRow("folder read as a list") << "settings/log/dir-path" << "/srv/log, old" << "a text" << "\"\"";
    }

    void unreadableValuesGiveDefaults()
    {
        QFETCH(QString, key);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QFETCH(QString, defaultText);
        QVERIFY(writeStore(storeEntry(key, text)));

        // Never loaded, so it holds the plain defaults to compare against.
        const sets::Main defaults;
        sets::Main m;
        QStringList problems;
        m.load(&problems);
        QCOMPARE(values(m), values(defaults));
        // Exactly one report, built from the key, the raw text, the expected kind and the
        // default's text.
        QCOMPARE(problems, QStringList{QStringLiteral("Settings: \"%1\" holds \"%2\", which is not %3; the default %4 is used")
                                           .arg(key, text, expected, defaultText)});
        // Without a list, the report goes to the diagnostic output.
        {
            sets::Main quiet;
            // ignoreMessage makes the case fail if this exact warning is not emitted, so load()
            // without a list must send the same text to the diagnostic output.
            QTest::ignoreMessage(QtWarningMsg, qPrintable(problems.first()));
            quiet.load();
        }

        // Every group written, values unchanged: the operator's text stays.
        for (const sets::Abstract *g : allGroups(m))
            g->setModified();
        QVERIFY(m.save());
        QCOMPARE(storedText(key), text);
        QVERIFY(storedKeys().contains(key));
        {
            sets::Main again;
            QStringList reported;
            // A second load reporting the same problem shows that the text itself was written
            // back, not the default.
            again.load(&reported);
            QCOMPARE(reported, problems);
        }
    }

    // Once the value is changed, the new one is written in place of the text.
    void changedValueReplacesUnreadableText()
    {
        {
            AppSettings s;
            s.setValue(QStringLiteral("settings/log/size-limit"), QStringLiteral("abc"));
            s.setValue(QStringLiteral("settings/daemon"), QStringLiteral("maybe"));
        }
        sets::Main m;
        QStringList problems;
        m.load(&problems);
        // One report each for size-limit and daemon.
        QCOMPARE(problems.size(), 2);
        m.log.setSizeLimit(5000);
        m.setDaemon(true);
        QVERIFY(m.save());
        QCOMPARE(storedText(QStringLiteral("settings/log/size-limit")), QStringLiteral("5000"));
        QCOMPARE(storedText(QStringLiteral("settings/daemon")), QStringLiteral("true"));
        // The text is gone: the default is now written like any value.
        m.log.setSizeLimit(sets::Log::defaultSizeLimit);
        QVERIFY(m.save());
        QCOMPARE(storedText(QStringLiteral("settings/log/size-limit")), QStringLiteral("1000000"));
        sets::Main again;
        QStringList none;
        again.load(&none);
        // Both keys now hold readable values, so the reload reports nothing.
        QCOMPARE(none, QStringList());
        QCOMPARE(again.daemon, true);
    }

    // What the store may hold for each type that reads as it should, without a report.
    void readableForms_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("value");
        // Bools are read regardless of case, and 1 and 0 are accepted as well.
        QTest::newRow("bool upper case") << "settings/daemon" << "TRUE" << "daemon=true";
        QTest::newRow("bool as 1") << "settings/daemon" << "1" << "daemon=true";
        QTest::newRow("bool as 0") << "settings/log/server/run-stop-enable" << "0" << "server/run-stop-enable=false";
        // Zero and negative size limits are read as they stand and are not replaced by the
        // default.
        QTest::newRow("size limit 0") << "settings/log/size-limit" << "0" << "log/size-limit=0";
        QTest::newRow("size limit negative") << "settings/log/size-limit" << "-1" << "log/size-limit=-1";
        QTest::newRow("history limit 0") << "settings/log/history-limit" << "0" << "log/history-limit=0";
        // 2147483648 is 2^31, one above the int range, so the limit must be read as a 64-bit
        // number.
        QTest::newRow("history limit 2 GiB") << "settings/log/history-limit" << "2147483648" << "log/history-limit=2147483648";
        QTest::newRow("refresh rate") << "settings/refresh-rate-min" << "250" << "refresh-rate-min=250";
    }

    void readableForms()
    {
        QFETCH(QString, key);
        QFETCH(QString, text);
        QFETCH(QString, value);
        QVERIFY(writeStore(storeEntry(key, text)));
        sets::Main m;
        QStringList problems;
        m.load(&problems);
        QCOMPARE(problems, QStringList());
        QVERIFY2(values(m).contains(value), qPrintable(values(m).join(QLatin1Char(' '))));
    }

    // A hand-written store with a section per group reads as Qt's own flat layout does. Qt's
    // reader looks a key up in the section that sorts last at or before it: "settings/log/enable"
    // lands in "[settings/log/device]" (d < e) and once missed the keys of "[settings/log]".
    void handWrittenLayoutsReadAlike_data()
    {
        QTest::addColumn<QByteArray>("content");
        // In Qt's own layout, nested keys sit in a single section and their slashes are written as
        // backslashes.
        QTest::newRow("Qt's flat layout")
            << QByteArray("[settings]\ndaemon=true\nlog\\enable=true\nlog\\dir-path=/srv/log\n"
                          "log\\device\\state-enable=true\nlog\\server\\run-stop-enable=false\n");
        QTest::newRow("a section per group, device before server")
            << QByteArray("[settings]\ndaemon=true\n\n[settings/log]\nenable=true\ndir-path=/srv/log\n\n"
                          "[settings/log/device]\nstate-enable=true\n\n[settings/log/server]\nrun-stop-enable=false\n");
        QTest::newRow("a section per group, as the demo writes it")
            << QByteArray("[settings]\ndaemon=true\n\n[settings/log]\nenable=true\ndir-path=/srv/log\n\n"
                          "[settings/log/server]\nrun-stop-enable=false\n\n[settings/log/device]\nstate-enable=true\n");
        // Section order in the file does not matter: the deepest section first still reads the
        // same.
        QTest::newRow("the deepest section first")
            << QByteArray("[settings/log/device]\nstate-enable=true\n[settings/log]\nenable=true\ndir-path=/srv/log\n"
                          "[settings/log/server]\nrun-stop-enable=false\n[settings]\ndaemon=true\n");
    }

    void handWrittenLayoutsReadAlike()
    {
        QFETCH(QByteArray, content);
        QVERIFY(writeStore(content));

        sets::Main m;
        m.load();
        QCOMPARE(m.daemon, true);
        QCOMPARE(m.log.enable, true);
        QCOMPARE(m.log.dirPath, QStringLiteral("/srv/log"));
        QCOMPARE(m.log.device.stateEnable, true);
        QCOMPARE(m.log.server.runStopEnable, false);
        // Keys the file does not hold keep their defaults.
        QCOMPARE(m.log.sizeLimit, qint64(1000000));
        QCOMPARE(m.log.device.errorEnable, true);
    }

    void everyValueRoundTrips()
    {
        {
            sets::Main m;
            m.load();
            m.setDaemon(true);
            m.setUseBandwidthTag(true);
            // 0xb7 is 183. The file stores the code as a number, and the read goes back through
            // unsigned char to the same char.
            m.setBranchStepSymbol(char(0xb7)); // a code above 127
            m.setRefreshRateMin(250);
            m.log.setEnable(true);
            m.log.setShowLog(true);
            // 5000000000 is above the 32-bit range, so the size limit must round-trip as a 64-bit
            // value.
            m.log.setSizeLimit(Q_INT64_C(5000000000));
            m.log.setDirPath(QStringLiteral("/var/log/ostrivo"));
            m.log.server.setRunStopEnable(false);
            m.log.server.setSubscribeEnable(false);
            m.log.server.setUpdateRateEnable(true);
            m.log.server.setDataChangeEnable(false);
            m.log.device.setConnectEnable(true);
            m.log.device.setErrorEnable(false);
            m.log.device.setDataChangeEnable(true);
            m.log.device.setStateEnable(true);
            m.log.iec60870.setAppEnable(false);
            m.log.iec60870.setLowEnable(true);
            m.log.modbus.setEnable(false);
            QVERIFY(m.save());
            // A successful save clears every flag.
            for (const sets::Abstract *g : allGroups(m))
                QVERIFY2(!g->modified, qPrintable(g->name));
        }
        // The symbol is stored as its numeric code, not as a character.
        QCOMPARE(AppSettings().value(QStringLiteral("settings/branch-step-symbol")).toInt(), 0xb7);

        sets::Main m;
        m.load();
        QCOMPARE(m.daemon, true);
        QCOMPARE(m.useBandwidthTag, true);
        QCOMPARE(m.branchStepSymbol, char(0xb7));
        QCOMPARE(m.refreshRateMin, 250u);
        QCOMPARE(m.log.enable, true);
        QCOMPARE(m.log.showLog.load(), true);
        QCOMPARE(m.log.sizeLimit, Q_INT64_C(5000000000));
        QCOMPARE(m.log.dirPath, QStringLiteral("/var/log/ostrivo"));
        QCOMPARE(m.log.server.runStopEnable, false);
        QCOMPARE(m.log.server.subscribeEnable, false);
        QCOMPARE(m.log.server.updateRateEnable, true);
        QCOMPARE(m.log.server.dataChangeEnable, false);
        QCOMPARE(m.log.device.connectEnable, true);
        QCOMPARE(m.log.device.errorEnable, false);
        QCOMPARE(m.log.device.dataChangeEnable, true);
        QCOMPARE(m.log.device.stateEnable, true);
        QCOMPARE(m.log.iec60870.appEnable, false);
        QCOMPARE(m.log.iec60870.lowEnable, true);
        QCOMPARE(m.log.modbus.enable, false);
    }

    void saveWritesOnlyChangedBranches_data()
    {
        QTest::addColumn<int>("change");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("nothing changed: root keys only") << 0 << rootKeys();
        // A changed group is written with its ancestors. Each group written writes all of its
        // keys, and the other log children stay absent.
        QTest::newRow("one device switch") << 1 << rootKeys() + logKeys() + deviceKeys();
        QTest::newRow("log size limit") << 2 << rootKeys() + logKeys();
        // Only a folder that is not empty adds the dir-path key.
        QTest::newRow("log folder") << 3 << rootKeys() + logKeys() + QStringList{QStringLiteral("settings/log/dir-path")};
        // The modbus group has just one key.
        QTest::newRow("modbus switch") << 4 << rootKeys() + logKeys() + QStringList{QStringLiteral("settings/log/modbus/enable")};
    }

    void saveWritesOnlyChangedBranches()
    {
        QFETCH(int, change);
        QFETCH(QStringList, expected);
        sets::Main m;
        m.load();
        switch (change) {
        case 1: m.log.device.setConnectEnable(true); break;
        case 2: m.log.setSizeLimit(42); break;
        case 3: m.log.setDirPath(QStringLiteral("/tmp/logs")); break;
        case 4: m.log.modbus.setEnable(false); break;
        default: break;
        }
        QVERIFY(m.save());
        QCOMPARE(storedKeys(), sorted(expected));
        // Groups written by the save are no longer marked.
        QVERIFY(!m.modified);
        QVERIFY(!m.log.modified);
    }

    void emptyDirPathRemovesTheKey()
    {
        sets::Main m;
        m.load();
        m.log.setDirPath(QStringLiteral("/srv/log"));
        QVERIFY(m.save());
        QVERIFY(storedKeys().contains(QStringLiteral("settings/log/dir-path")));
        m.log.setDirPath(QString());
        QVERIFY(m.save());
        // Clearing the folder removes only its own key. The rest of the log group is still
        // written.
        QVERIFY(!storedKeys().contains(QStringLiteral("settings/log/dir-path")));
        QVERIFY(storedKeys().contains(QStringLiteral("settings/log/size-limit")));
    }

    void groupSavedAloneLandsInItsPlace()
    {
        sets::Main m;
        m.load();
        m.log.device.setStateEnable(true);
        // Saved alone, the group writes only its own keys, under the full path its parents give
        // it.
        QVERIFY(m.log.device.save());
        QCOMPARE(storedKeys(), sorted(deviceKeys()));
        QVERIFY(!m.log.device.modified);

        sets::Main other;
        // Loading one group of a fresh tree reads only that group's keys.
        other.log.device.load();
        QCOMPARE(other.log.device.stateEnable, true);
    }

    void autostartFollowsTheRunValue()
    {
        const QString command = sets::Main::autostartCommand();
        QVERIFY(command.startsWith(QLatin1Char('"')));
        QVERIFY(command.endsWith(QStringLiteral("\" /daemon")));
        // The program path must contain no forward slash, because every '/' is turned into '\'.
        QCOMPARE(command.count(QLatin1Char('/')), 1); // only the one of "/daemon"
        // 10 is 1 for the opening quote plus 9 for the closing quote, the space and "/daemon". A
        // 30-character command leaves the 20 characters of the path.
        QCOMPARE(command.mid(1, command.size() - 10),
                 QCoreApplication::applicationFilePath().replace(QLatin1Char('/'), QLatin1Char('\\')));

        // Another copy of the program is registered: not ours.
        platform::openRegistryKey(kRunKey)->setValue(QStringLiteral("Ostrivo"), QStringLiteral("\"C:\\Other\\ostrivo.exe\" /daemon"));
        sets::Main m;
        m.load();
        QCOMPARE(m.autostart, false);

        // Returns true once the value is written. The write happens at once and is not left for
        // save().
        QVERIFY(m.setAutostart(true));
        QCOMPARE(m.autostart, true);
        QVERIFY(!m.modified); // the Run value is written at once, not with the tree
        QCOMPARE(platform::openRegistryKey(kRunKey)->value(QStringLiteral("Ostrivo")).toString(), command);
        {
            sets::Main again;
            again.load();
            QCOMPARE(again.autostart, true);
        }

        QVERIFY(m.setAutostart(false));
        QCOMPARE(m.autostart, false);
        // Turning autostart off removes the value rather than storing an empty one.
        QVERIFY(!platform::openRegistryKey(kRunKey)->contains(QStringLiteral("Ostrivo")));
        QVERIFY(!m.modified);
        // The tree's save never touches the Run key.
        m.setDaemon(true);
        QVERIFY(m.save());
        QVERIFY(!platform::openRegistryKey(kRunKey)->contains(QStringLiteral("Ostrivo")));
    }

    void refusedWriteStaysModified()
    {
        sets::Main m;
        m.load();
        m.setDaemon(true);
        m.log.modbus.setEnable(false);

        // A store whose folder cannot exist: its parent is a regular file. (Tests run as root, so
        // file permissions would not stop the write.)
        QFile blocker(env->path(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // The store's folder would sit under a regular file, so opening it for writing fails.
        platform::setConfigFolder(env->path(QStringLiteral("blocker/config")));

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Settings \"settings\" could not be written")));
        // A failed save leaves every changed group and its ancestors marked, so a later save can
        // retry.
        QVERIFY(!m.save());
        QVERIFY(m.modified);
        QVERIFY(m.log.modified);
        QVERIFY(m.log.modbus.modified);

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^The autostart value could not be written")));
        // A failed write leaves autostart at its old value.
        QVERIFY(!m.setAutostart(true));
        QCOMPARE(m.autostart, false);

        // Once the store takes writes again, the kept change is saved.
        platform::setConfigFolder(env->path(QStringLiteral("config")));
        // The change kept from before is written once the folder works again.
        QVERIFY(m.save());
        QVERIFY(!m.modified);
        QVERIFY(!m.log.modbus.modified);
        sets::Main again;
        again.load();
        QCOMPARE(again.daemon, true);
        QCOMPARE(again.log.modbus.enable, false);
    }

    void destructorSavesOnlyALoadedModifiedTree()
    {
        {
            // Never loaded (a run that ends before reading the settings): nothing is written even
            // though every group counts as modified.
            sets::Main m;
            // Setting a value before load() still writes nothing at destruction.
            m.setDaemon(true);
        }
        QVERIFY(!QFile::exists(storeFile()));
        {
            sets::Main m;
            m.load();
            m.log.setEnable(true);
        }
        // A loaded tree that has changes is saved by its destructor.
        QVERIFY(QFile::exists(storeFile()));
        sets::Main m;
        m.load();
        QCOMPARE(m.log.enable, true);
    }

    void globalTreeIsBuiltUnloaded()
    {
        // The global tree starts out unloaded and fully marked, so its destructor writes nothing
        // unless load() ran.
        QCOMPARE(sets::mainSettings.name, QStringLiteral("settings"));
        QVERIFY(sets::mainSettings.modified);
        QVERIFY(!sets::mainSettings.loaded);
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
