/*
 * Checks HardDevice behaviour through FakeDevice and the process-wide appDevices list: the state
 * and connection texts and name tables, signalling and logging of state changes, the not-connect
 * rule with its delay timer, starting and stopping (including the deferred stop), clamping of
 * unusable settings, due clock synchronisation, IEC command tags, endpoint parsing, removing or
 * replacing a running device, and DeviceFactory. The helpers in the anonymous namespace turn a
 * device's tags into plain values, such as qualities, stamps and the not-connect value, so data
 * rows can state expectations as numbers. cleanup empties appDevices and clears its modified flag
 * after every test, so each test starts from an empty, unmodified list.
 */
#include "log/applog.h"
#include "model/appdevices.h"
#include "model/cmdtag.h"
#include "model/devicefactory.h"
#include "model/deviceinterface.h"
#include "model/harddevice.h"
#include "model/protocol.h"
#include "modeltestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QtTest>

#include <limits>
#include <memory>

using namespace modeltest;

namespace {

// A device with two plain tags, as an OPC client sees it before the first read.
FakeDevice *deviceWithTags(const QString &name = QStringLiteral("dev1"))
{
    // Returned as a raw pointer; callers either wrap it in a unique_ptr or delete it themselves.
    // The two tags are the first two children, in the order A then B.
    FakeDevice *device = new FakeDevice(name);
    addTag(device, QStringLiteral("A"), QStringLiteral("uint16"), 0);
    addTag(device, QStringLiteral("B"), QStringLiteral("uint16"), 1);
    return device;
}

// Walks the children in order and skips any that are not tags, so for a device from deviceWithTags
// the list lines up as A then B.
QList<quint16> qualities(const HardDevice *device)
{
    QList<quint16> list;
    for (const Node *child : device->children()) {
        if (child->isTag())
            list << static_cast<const Tag *>(child)->quality();
    }
    return list;
}

// Joins the two 32-bit halves into one number so stamps can be compared with < and ==; for
// example, high 1 and low 2 give 4294967298.
quint64 fileTimeValue(const FILETIME &t)
{
    return (quint64(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Three-way result so that data rows can hold it in one int: -1 when the device has no not-connect
// tag, otherwise 1 when the tag's boolVal is nonzero and 0 when it is zero.
int notConnectValue(const HardDevice *device)
{
    return device->notConnectTag() ? (device->notConnectTag()->value().boolVal != 0 ? 1 : 0) : -1;
}

// Counts messages, not occurrences: a message that holds the text twice still adds one.
int countContaining(const QStringList &messages, const QString &text)
{
    int n = 0;
    for (const QString &m : messages)
        n += m.contains(text) ? 1 : 0;
    return n;
}

} // namespace

// Holds a DeviceListEnvironment for the whole run, alongside the global appDevices that every test
// shares.
class TestHardDevice : public TestCase
{
    Q_OBJECT

    DeviceListEnvironment env;

private slots:
    // appDevices is global, so without clearing it and resetting modified, devices and the
    // modified flag from one test would leak into the next.
    void cleanup()
    {
        appDevices.clear();
        appDevices.setModified(false);
        TestCase::cleanup();
    }

    // ---- State texts and name tables

    void stateTexts_data()
    {
        // Both states are plain ints, so rows can also probe values outside the enums.
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("connectionState");
        QTest::addColumn<QString>("stateText");
        QTest::addColumn<QString>("connectionText");

        // The rows show the rule: when the connection state is not 4 (Connected), the state text
        // equals the connection text; only at 4 does the device state choose it (1 Connected, 2
        // Error, 0 or 3 Connecting, anything else Uncknown).
        QTest::newRow("no answer while connecting") << 3 << 2 << "Connecteing" << "Connecteing";
        QTest::newRow("error while connected") << 2 << 4 << "Error" << "Connected";
        QTest::newRow("good") << 1 << 4 << "Connected" << "Connected";
        QTest::newRow("no answer while connected") << 3 << 4 << "Connecting" << "Connected";
        QTest::newRow("none while connected") << 0 << 4 << "Connecting" << "Connected";
        QTest::newRow("stopped") << 0 << 0 << "" << "";
        QTest::newRow("closing") << 1 << 1 << "Disconnecting" << "Disconnecting";
        QTest::newRow("waiting") << 1 << 3 << "Waiting remote connection" << "Waiting remote connection";
        QTest::newRow("transaction") << 1 << 5 << "Transaction" << "Transaction";
        QTest::newRow("state above the table") << 4 << 4 << "Uncknown" << "Connected";
        QTest::newRow("negative state") << -1 << 4 << "Uncknown" << "Connected";
        QTest::newRow("connection state above the table") << 1 << 6 << "Uncknown" << "Uncknown";
        QTest::newRow("negative connection state") << 1 << -1 << "Uncknown" << "Uncknown";
        // Both values are below zero, so both lookups fall back to Uncknown rather than indexing a
        // table.
        QTest::newRow("smallest int") << std::numeric_limits<int>::min() << std::numeric_limits<int>::min()
                                       << "Uncknown" << "Uncknown";
    }

    void stateTexts()
    {
        QFETCH(int, state);
        QFETCH(int, connectionState);
        QFETCH(QString, stateText);
        QFETCH(QString, connectionText);
        FakeDevice device;
        // Sets both values in one call, so the texts reflect that pair alone.
        device.setStates(state, connectionState);
        QCOMPARE(device.stateText(), stateText);
        QCOMPARE(device.connectionStateText(), connectionText);
    }

    void nameTablesAnswerUncknown_data()
    {
        // The same int indexes five tables of different lengths, so one row checks every table's
        // bounds at once.
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("kindName");
        QTest::addColumn<QString>("errorText");
        QTest::addColumn<QString>("stateName");
        QTest::addColumn<QString>("connectionName");

        // Kind, error and state tables hold four entries (0 to 3) and the connection table six (0
        // to 5); past an end or below zero, kind gives Uncknown and the others uncknown. Error 0
        // is itself uncknown.
        QTest::newRow("0") << 0 << "Modbus RTU" << "uncknown" << "None" << "Disconnected";
        QTest::newRow("1") << 1 << "Modbus TCP" << "timeout" << "Good" << "Disconnecting";
        QTest::newRow("2") << 2 << "IEC 60870-5-101" << "invalid checksum" << "Bad" << "Connecting";
        QTest::newRow("3") << 3 << "IEC 60870-5-104" << "invalid responce format" << "BadNoConnect"
                           << "Wait remote connection";
        QTest::newRow("4") << 4 << "Uncknown" << "uncknown" << "uncknown" << "Connected";
        QTest::newRow("5") << 5 << "Uncknown" << "uncknown" << "uncknown" << "Transaction";
        QTest::newRow("6") << 6 << "Uncknown" << "uncknown" << "uncknown" << "uncknown";
        QTest::newRow("-1") << -1 << "Uncknown" << "uncknown" << "uncknown" << "uncknown";
        QTest::newRow("int max") << std::numeric_limits<int>::max() << "Uncknown" << "uncknown" << "uncknown"
                                 << "uncknown";
        QTest::newRow("int min") << std::numeric_limits<int>::min() << "Uncknown" << "uncknown" << "uncknown"
                                 << "uncknown";
    }

    void nameTablesAnswerUncknown()
    {
        QFETCH(int, value);
        QFETCH(QString, kindName);
        QFETCH(QString, errorText);
        QFETCH(QString, stateName);
        QFETCH(QString, connectionName);
        // kindName and kindText are expected to agree on every row, out-of-range values included.
        QCOMPARE(Protocol::kindName(value), kindName);
        QCOMPARE(Protocol::kindText(value), kindName);
        QCOMPARE(DeviceLogEntity::protocolErrorText(value), errorText);
        QCOMPARE(DeviceLogEntity::deviceStateName(value), stateName);
        QCOMPARE(DeviceLogEntity::connectionStateName(value), connectionName);
    }

    // ---- States

    void stateChangesAreSignalledAndLogged()
    {
        // Captures only log lines of the State kind, which the mask change near the end turns off.
        LogLines log(DeviceLogEntity::State);
        FakeDevice *device = new FakeDevice;
        // The extra device goes first, so the device under test sits at row 1, which the wasChange
        // rows are checked against.
        appDevices.append(new FakeDevice(QStringLiteral("first")));
        appDevices.append(device);
        QSignalSpy rows(&appDevices, &AppDevices::wasChange);
        QSignalSpy changed(device, &HardDevice::stateChanged);

        // Nine calls but six expected changes: repeating the current value logs and signals
        // nothing, and setStates changing both values logs one line, not two.
        device->setState(HardDevice::Good);
        device->setState(HardDevice::Good);
        device->setConnectionState(HardDevice::Connected);
        device->setConnectionState(HardDevice::Connected);
        device->setStates(HardDevice::Bad, HardDevice::Connected);
        device->setStates(HardDevice::Bad, HardDevice::Connected);
        device->setStates(HardDevice::BadNoConnect, HardDevice::Transaction);
        // Out-of-range values count as a change and are logged as uncknown; the next call then
        // differs from them and logs again.
        device->setStates(7, -1);
        device->setStates(HardDevice::BadNoConnect, HardDevice::Transaction);

        QCOMPARE(log.take(), QStringList({
                                 QStringLiteral("dev1 state: Good / Disconnected"),
                                 QStringLiteral("dev1 state: Good / Connected"),
                                 QStringLiteral("dev1 state: Bad / Connected"),
                                 QStringLiteral("dev1 state: BadNoConnect / Transaction"),
                                 QStringLiteral("dev1 state: uncknown / uncknown"),
                                 QStringLiteral("dev1 state: BadNoConnect / Transaction"),
                             }));
        // One stateChanged per logged line, the last one carrying the final pair.
        QCOMPARE(changed.count(), 6);
        QCOMPARE(changed.last().at(0).value<HardDevice::State>(), HardDevice::BadNoConnect);
        QCOMPARE(changed.last().at(1).value<HardDevice::ConnState>(), HardDevice::Transaction);
        QCOMPARE(rows.count(), 6);
        // Every wasChange carries row 1, the index of the changed device.
        for (const QList<QVariant> &row : qAsConst(rows))
            QCOMPARE(row.at(0).toInt(), 1);

        // Without the State kind nothing is written.
        appLog.device.mask = DeviceLogEntity::Error;
        // This is a real change (from BadNoConnect/Transaction), so the empty log comes from the
        // mask and not from a repeated value.
        device->setStates(HardDevice::Good, HardDevice::Connected);
        QVERIFY(log.take().isEmpty());
    }

    // ---- Not-connect rule

    void notConnectAtOnce_data()
    {
        // tagValue uses notConnectValue's encoding, so -1 stands for a device without the tag.
        QTest::addColumn<bool>("useTag");
        QTest::addColumn<int>("delay");
        QTest::addColumn<int>("tagValue"); // -1: no tag
        QTest::addColumn<quint16>("quality");
        QTest::addColumn<bool>("timer");

        // Without the tag, qualities drop to 8 at once and any delay is ignored; with the tag, a
        // delay of 0 or below sets the tag to 1 at once, while a positive delay leaves it at 0,
        // keeps the waiting quality and starts the timer.
        QTest::newRow("no tag") << false << 0 << -1 << quint16(8) << false;
        QTest::newRow("no tag, a delay is ignored") << false << 5000 << -1 << quint16(8) << false;
        QTest::newRow("delay 0") << true << 0 << 1 << quint16(8) << false;
        QTest::newRow("negative delay") << true << -250 << 1 << quint16(8) << false;
        QTest::newRow("delay running") << true << 5000 << 0 << quint16(Tag::waitingQuality) << true;
    }

    void notConnectAtOnce()
    {
        QFETCH(bool, useTag);
        QFETCH(int, delay);
        QFETCH(int, tagValue);
        QFETCH(quint16, quality);
        QFETCH(bool, timer);

        // Owned here because the device is never put into appDevices.
        std::unique_ptr<FakeDevice> device(deviceWithTags());
        device->setUseNotConnectTag(useTag);
        device->setNotConnectDelay(delay);
        // Before any state change, both tags hold the waiting quality.
        QCOMPARE(qualities(device.get()), QList<quint16>({Tag::waitingQuality, Tag::waitingQuality}));

        // BadNoConnect is what triggers the rule; Connecting alone is only the connection side.
        device->setStates(HardDevice::BadNoConnect, HardDevice::Connecting);
        QCOMPARE(notConnectValue(device.get()), tagValue);
        QCOMPARE(qualities(device.get()), QList<quint16>({quality, quality}));
        QCOMPARE(device->isNotConnectTimerActive(), timer);
        // The tag's own quality is 192 both when it acts at once and while the delay runs.
        if (useTag)
            QCOMPARE(device->notConnectTag()->quality(), quint16(192));

        // An answer clears the tag and stops the delay.
        device->setStates(HardDevice::Good, HardDevice::Connected);
        QCOMPARE(notConnectValue(device.get()), useTag ? 0 : -1);
        // notConnectTimer must be null, not merely inactive: the answer disposes of the timer.
        QVERIFY(!device->notConnectTimer());
    }

    void notConnectQualityIsPublishedOnce_data()
    {
        QTest::addColumn<bool>("useTag");
        // The quality B ends with after the failed write and three reconnect cycles.
        QTest::addColumn<quint16>("failedWriteQuality");
        // Without the tag every attempt applies the rule again, which changes only that tag.
        QTest::newRow("no tag") << false << quint16(8);
        // With the tag the rule acts when the tag's value changes, not again.
        QTest::newRow("tag without delay") << true << quint16(0);
    }

    void notConnectQualityIsPublishedOnce()
    {
        // Every reconnect attempt of a device without answer changes its connection state; the
        // tags keep the quality and the stamp of the moment the link was lost.
        QFETCH(bool, useTag);
        QFETCH(quint16, failedWriteQuality);
        std::unique_ptr<FakeDevice> device(deviceWithTags());
        device->setUseNotConnectTag(useTag);
        device->setStates(HardDevice::BadNoConnect, HardDevice::Connecting);
        // The loss sets both tags to 8 and stamps them with that moment.
        QCOMPARE(qualities(device.get()), QList<quint16>({8, 8}));
        Tag *a = static_cast<Tag *>(device->children().at(0));
        Tag *b = static_cast<Tag *>(device->children().at(1));
        const quint64 lost = fileTimeValue(a->timeStamp());
        // A later stamp would differ.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentMSecsSinceEpoch() > before + 2, 1000);

        // A write failed meanwhile: that tag alone changes again.
        b->setQualityKeepStamp(0);
        // Each cycle changes only the connection state, with BadNoConnect held; three cycles give
        // any re-publishing three chances to show.
        for (int attempt = 0; attempt < 3; ++attempt) {
            device->setStates(HardDevice::BadNoConnect, HardDevice::Disconnected);
            device->setStates(HardDevice::BadNoConnect, HardDevice::Connecting);
        }
        // Without the tag, B's 0 is overwritten with 8 again; with it, the rule does not fire
        // again, so B keeps 0.
        QCOMPARE(qualities(device.get()), QList<quint16>({8, failedWriteQuality}));
        // A already held 8, so applying the same quality again left its stamp at the moment of
        // loss in both rows.
        QCOMPARE(fileTimeValue(a->timeStamp()), lost);
        if (failedWriteQuality == 8)
            QVERIFY(fileTimeValue(b->timeStamp()) > lost);
    }

    void notConnectTagOnADeviceWithoutAnswer()
    {
        // Switching the tag on while the device does not answer takes the state at once,
        // whatever the delay.
        std::unique_ptr<FakeDevice> device(deviceWithTags());
        // The delay is set while the tag is off and the device is already without an answer before
        // the tag is switched on.
        device->setNotConnectDelay(5000);
        device->setStates(HardDevice::BadNoConnect, HardDevice::Connected);
        device->setUseNotConnectTag(true);
        QCOMPARE(notConnectValue(device.get()), 1);
        // No timer is made at all, although the delay is 5000 ms.
        QVERIFY(!device->notConnectTimer());
    }

    void notConnectDelayAnsweredInTime()
    {
        std::unique_ptr<FakeDevice> device(deviceWithTags());
        device->setUseNotConnectTag(true);
        // 300 ms; the timer's interval is expected to equal it.
        device->setNotConnectDelay(300);
        device->setState(HardDevice::BadNoConnect);
        // A QPointer clears itself when the timer object is destroyed, which is how its disposal
        // is observed.
        QPointer<HardDeviceTimer> timer = device->notConnectTimer();
        QVERIFY(timer);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 300);

        // Back in time: the delay is dropped, neither tag nor qualities change.
        device->setStates(HardDevice::Good, HardDevice::Connected);
        // The timer is destroyed right away, not just stopped.
        QVERIFY(timer.isNull());
        QCOMPARE(notConnectValue(device.get()), 0);
        // The rule never fired, so both tags keep the waiting quality.
        QCOMPARE(qualities(device.get()), QList<quint16>({Tag::waitingQuality, Tag::waitingQuality}));
    }

    void notConnectDelayExpires_data()
    {
        // A connection state to set during the delay; only the device state decides the rule.
        QTest::addColumn<int>("connectionStateMeanwhile"); // -1: unchanged

        // Neither Connected nor Transaction on the connection side cancels the delay while the
        // state stays BadNoConnect.
        QTest::newRow("still no answer") << -1;
        QTest::newRow("only the connection is back") << int(HardDevice::Connected);
        QTest::newRow("a transaction, still no answer") << int(HardDevice::Transaction);
    }

    void notConnectDelayExpires()
    {
        QFETCH(int, connectionStateMeanwhile);
        std::unique_ptr<FakeDevice> device(deviceWithTags());
        device->setUseNotConnectTag(true);
        device->setNotConnectDelay(100);
        device->setStates(HardDevice::BadNoConnect, HardDevice::Connecting);
        QVERIFY(device->isNotConnectTimerActive());
        // While the delay runs, the tag still reads 0.
        QCOMPARE(notConnectValue(device.get()), 0);
        if (connectionStateMeanwhile >= 0)
            device->setConnectionState(connectionStateMeanwhile);

        // Polls for up to 5000 ms for a 100 ms delay, so a slow run does not fail.
        QTRY_COMPARE_WITH_TIMEOUT(notConnectValue(device.get()), 1, 5000);
        // On expiry the tags take quality 8 and the not-connect tag 192, as in the immediate case.
        QCOMPARE(qualities(device.get()), QList<quint16>({8, 8}));
        QCOMPARE(device->notConnectTag()->quality(), quint16(192));
        QVERIFY(!device->notConnectTimer());
    }

    void notConnectTimerEndsWithItsUse()
    {
        // Dropping the tag drops its delay.
        std::unique_ptr<FakeDevice> device(deviceWithTags());
        device->setUseNotConnectTag(true);
        device->setNotConnectDelay(5000);
        device->setState(HardDevice::BadNoConnect);
        QPointer<HardDeviceTimer> timer = device->notConnectTimer();
        QVERIFY(timer);
        // Switching the tag off destroys both its timer and the tag itself.
        device->setUseNotConnectTag(false);
        QVERIFY(timer.isNull());
        QVERIFY(!device->notConnectTag());
        // Taking the tag again while there is still no answer acts at once.
        device->setUseNotConnectTag(true);
        QCOMPARE(notConnectValue(device.get()), 1);

        // A device destroyed during the delay takes its timer with it.
        FakeDevice *second = deviceWithTags(QStringLiteral("dev2"));
        second->setUseNotConnectTag(true);
        second->setNotConnectDelay(50);
        second->setState(HardDevice::BadNoConnect);
        timer = second->notConnectTimer();
        QVERIFY(timer);
        // The timer is gone right after the delete, so it dies with the device rather than firing
        // later.
        delete second;
        QVERIFY(timer.isNull());

        // A delay that expires disposes of its own timer.
        std::unique_ptr<FakeDevice> third(deviceWithTags(QStringLiteral("dev3")));
        third->setUseNotConnectTag(true);
        third->setNotConnectDelay(50);
        third->setState(HardDevice::BadNoConnect);
        timer = third->notConnectTimer();
        QTRY_COMPARE_WITH_TIMEOUT(notConnectValue(third.get()), 1, 5000);
        // Polled rather than checked once, so the check also passes if the timer is removed on a
        // later event-loop turn.
        QTRY_VERIFY_WITH_TIMEOUT(timer.isNull(), 5000);
    }

    // ---- Start, stop and the deferred stop

    void startAndStopOnlyOnce()
    {
        // The device is never appended to appDevices, yet runningCount follows it, so the count is
        // kept by start and stop, not by list membership.
        QSignalSpy started(&appDevices, &AppDevices::wasStart);
        QSignalSpy stopped(&appDevices, &AppDevices::wasStop);
        FakeDevice device;
        // Stopping a device that never ran emits nothing.
        device.stopNow();
        QCOMPARE(stopped.count(), 0);

        device.start();
        QVERIFY(device.isRunning());
        // Starting makes an interface parented to the device; the QPointer shows when it is
        // destroyed.
        QPointer<FakeInterface> running = device.fakeInterface();
        QCOMPARE(running->parent(), &device);
        QCOMPARE(running->events, QStringList({QStringLiteral("start")}));
        QCOMPARE(started.count(), 1);
        QCOMPARE(appDevices.runningCount(), 1);

        // Neither a second start nor a test request on a running device makes a new interface or
        // enters test mode.
        device.start();
        device.startTest(100);
        QCOMPARE(device.interfacesMade, 1);
        QVERIFY(!device.isTestMode());
        QCOMPARE(appDevices.runningCount(), 1);

        device.stopNow();
        QVERIFY(!device.isRunning());
        // stopNow destroys the interface at once, not later.
        QVERIFY(running.isNull());
        QCOMPARE(stopped.count(), 1);
        QCOMPARE(appDevices.runningCount(), 0);
        // A second stop emits no second wasStop.
        device.stopNow();
        QCOMPARE(stopped.count(), 1);
    }

    void startWithinTheDeferredStop()
    {
        FakeDevice device;
        device.start();
        QPointer<FakeInterface> running = device.fakeInterface();
        QElapsedTimer clock;
        clock.start();
        // The stop is deferred: the device is still running right after.
        device.stopLater();
        QVERIFY(device.isRunning());
        // The start finds the device running and does nothing; the pending stop then stops it.
        device.start();
        QCOMPARE(device.interfacesMade, 1);
        QCOMPARE(device.fakeInterface(), running.data());
        QTRY_VERIFY_WITH_TIMEOUT(!device.isRunning(), 5000);
        // The deferred stop waits at least 450 ms; the elapsed time is shown if the check fails.
        QVERIFY2(clock.elapsed() >= 450, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(running.isNull());
        QCOMPARE(appDevices.runningCount(), 0);
    }

    void deviceDeletedBeforeItsDeferredStop()
    {
        QSignalSpy stopped(&appDevices, &AppDevices::wasStop);
        FakeDevice *doomed = new FakeDevice(QStringLiteral("doomed"));
        FakeDevice witness(QStringLiteral("witness"));
        doomed->start();
        witness.start();
        QCOMPARE(appDevices.runningCount(), 2);
        doomed->stopLater();
        witness.stopLater();
        // Deleting a running device lowers the running count at once, from 2 to 1.
        delete doomed;
        QCOMPARE(appDevices.runningCount(), 1);
        // The witness's shot comes after the dead device's would have.
        QTRY_VERIFY_WITH_TIMEOUT(!witness.isRunning(), 5000);
        QCOMPARE(appDevices.runningCount(), 0);
        // wasStop comes only when the count reaches zero, at the witness's stop; the deletion that
        // took it from 2 to 1 emitted none.
        QCOMPARE(stopped.count(), 1);
    }

    void startWithoutInterfaceFails()
    {
        LogLines log(DeviceLogEntity::State);
        QSignalSpy started(&appDevices, &AppDevices::wasStart);
        std::unique_ptr<FakeDevice> owned(deviceWithTags());
        FakeDevice &device = *owned;
        // failStart makes the device fail to get an interface, which is the failure path checked
        // here.
        device.failStart = true;
        device.start();
        QVERIFY(!device.isRunning());
        // A failed start leaves the device as if cut off: BadNoConnect/Disconnected, with both
        // tags at quality 8.
        QCOMPARE(device.state(), HardDevice::BadNoConnect);
        QCOMPARE(device.connectionState(), HardDevice::Disconnected);
        QCOMPARE(qualities(&device), QList<quint16>({8, 8}));
        QCOMPARE(started.count(), 0);
        QCOMPARE(appDevices.runningCount(), 0);
        // The error names the protocol kind (Modbus RTU, kind 0, for a device with no protocol
        // set) and comes before the state line.
        QCOMPARE(log.take(), QStringList({
                                 QStringLiteral("***ERROR*** dev1: not started, no Modbus RTU interface"),
                                 QStringLiteral("dev1 state: BadNoConnect / Disconnected"),
                             }));

        // A test that cannot start still reports, once its caller has gone on.
        QSignalSpy done(&device, &HardDevice::testCompleate);
        device.startTest(100);
        QCOMPARE(done.count(), 0);
        QVERIFY(device.isTesting());
        QVERIFY(done.wait(5000));
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.first().at(0).toBool(), false);
        QVERIFY(!device.isTesting());
        QVERIFY(!device.testResult());
    }

    void writesAndCommandsReachOnlyARunningDevice()
    {
        FakeDevice device;
        // An IEC 104 device with an empty settings object, which is enough for buildCommandTags to
        // add read-by-address.
        device.setProtocol(KindIec104);
        device.setIecSettingsObject(QJsonObject());
        device.buildCommandTags();
        CmdTag *read = qobject_cast<CmdTag *>(device.child(QStringLiteral("read-by-address")));
        QVERIFY(read);
        VARIANT five = variant(VT_UI4);
        five.ulVal = 5;
        // The device is not running yet, so this write must not reach any interface; the single
        // command counted below is the later write.
        read->writeValue(five); // stopped: dropped
        device.start();
        read->writeValue(five);
        QCOMPARE(device.fakeInterface()->commands.size(), 1);
        // 17 is the command id of read-by-address, the same as in the commandTags rows.
        QCOMPARE(device.fakeInterface()->commands.first().first, 17);
        QCOMPARE(device.fakeInterface()->commands.first().second->ulVal, 5u);
        device.stopNow();
    }

    // ---- Settings that would make a device hang or spin

    void settingsTakeUsableValues_data()
    {
        QTest::addColumn<int>("timeout");
        QTest::addColumn<int>("errorCount");
        QTest::addColumn<int>("synch");
        QTest::addColumn<int>("usedTimeout");
        QTest::addColumn<int>("usedErrorCount");
        QTest::addColumn<int>("usedSynch");
        // Values the reader tells as not used as written.
        QTest::addColumn<int>("told");

        // Timeout and error count below 1 become 1, and synch below 0 becomes 0; told counts the
        // values the reader reported: 2 for the zero row (synch 0 is usable) and 3 for the
        // negative row.
        QTest::newRow("usable") << 250 << 3 << 24 << 250 << 3 << 24 << 0;
        QTest::newRow("smallest usable") << 1 << 1 << 0 << 1 << 1 << 0 << 0;
        QTest::newRow("zero") << 0 << 0 << 0 << 1 << 1 << 0 << 2;
        QTest::newRow("negative") << -5 << -2 << -1 << 1 << 1 << 0 << 3;
    }

    void settingsTakeUsableValues()
    {
        QFETCH(int, timeout);
        QFETCH(int, errorCount);
        QFETCH(int, synch);
        QFETCH(int, usedTimeout);
        QFETCH(int, usedErrorCount);
        QFETCH(int, usedSynch);
        QFETCH(int, told);

        MessageCapture capture;
        const QJsonObject object{
            {QStringLiteral("name"), QStringLiteral("dev1")},
            {QStringLiteral("device"), QStringLiteral("TestType")},
            {QStringLiteral("protocol"), QStringLiteral("IEC 60870-5-104")},
            {QStringLiteral("timeout"), timeout},
            {QStringLiteral("error-count"), errorCount},
            {QStringLiteral("iec-60870-5-101_4"),
             QJsonObject{{QStringLiteral("app-layer"), QJsonObject{{QStringLiteral("synch"), synch}}}}},
        };
        FakeDevice *device = new FakeDevice(QStringLiteral("unnamed"));
        // Reports are recorded only around fromJson and switched off before takeNotTaken, so no
        // later call adds to them.
        Node::recordNotTaken(true);
        QVERIFY(device->fromJson(object, nullptr));
        Node::recordNotTaken(false);
        QCOMPARE(Node::takeNotTaken().size(), told);
        // Cleared right after appending, so the later check sees only what running and asking
        // mark.
        appDevices.append(device);
        appDevices.setModified(false);

        // Counts diagnostic messages naming any of the three settings, to show the reader reported
        // them elsewhere.
        const auto counted = [&capture] {
            const QStringList all = capture.messages();
            return countContaining(all, QStringLiteral("time-out")) + countContaining(all, QStringLiteral("error count"))
                + countContaining(all, QStringLiteral("synch"));
        };
        // Told by the reader, not on the diagnostic output.
        QCOMPARE(counted(), 0);
        QCOMPARE(device->timeout(), usedTimeout);
        QCOMPARE(device->errorCount(), usedErrorCount);
        QCOMPARE(device->clockSynchPeriod(), usedSynch);

        // Said once: running, copying and asking again add nothing, and nothing marks the list
        // for saving while the clock is not due.
        device->setLastClockSynchronisation(QDateTime::currentDateTime());
        device->start();
        // Waits for at least three interface steps, so the running device has used the settings.
        QTRY_VERIFY_WITH_TIMEOUT(device->fakeInterface()->steps >= 3, 5000);
        for (int i = 0; i < 100; ++i)
            QVERIFY(!device->isClockSynchDue());
        device->stopNow();
        // The copy carries the clamped timeout, not the read one.
        std::unique_ptr<Node> copy(device->clone(nullptr));
        QCOMPARE(static_cast<HardDevice *>(copy.get())->timeout(), usedTimeout);
        QCOMPARE(counted(), 0);
        QVERIFY(!appDevices.isModified());

        // The usable values are what is saved, but for the IEC record, which keeps what it read.
        const QJsonObject saved = device->toJson();
        QCOMPARE(saved.value(QStringLiteral("timeout")).toInt(), usedTimeout);
        QCOMPARE(saved.value(QStringLiteral("error-count")).toInt(), usedErrorCount);
        // The IEC record gives back the value as read, negatives included.
        QCOMPARE(saved.value(QStringLiteral("iec-60870-5-101_4")).toObject().value(QStringLiteral("app-layer"))
                     .toObject().value(QStringLiteral("synch")).toInt(),
                 synch);
    }

    void settersTakeUsableValues()
    {
        // Unlike the reader, the setters report on the diagnostic output, which the capture
        // collects.
        MessageCapture capture;
        FakeDevice device;
        // A name with place markers of its own stays as it is in the warnings.
        device.setName(QStringLiteral("pump%1"));
        device.setTimeout(0);
        device.setErrorCount(0);
        QCOMPARE(device.timeout(), 1);
        QCOMPARE(device.errorCount(), 1);
        // One warning per clamped value, naming the device and both the rejected and the taken
        // value.
        QCOMPARE(capture.messages(), (QStringList{QStringLiteral("pump%1: time-out 0 ms cannot be used, 1 ms is taken"),
                                                  QStringLiteral("pump%1: error count 0 cannot be used, 1 is taken")}));
        device.setTimeout(300);
        device.setErrorCount(4);
        QCOMPARE(device.timeout(), 300);
        QCOMPARE(device.errorCount(), 4);
        // Usable values add no further message.
        QCOMPARE(capture.messages().size(), 2);
    }

    // ---- Clock synchronisation

    void clockSynchronisationDue_data()
    {
        // period is in hours, minutesAgo in minutes; a negative minutesAgo other than -1 puts the
        // stamp in the future.
        QTest::addColumn<int>("period"); // -1: no IEC settings
        QTest::addColumn<int>("minutesAgo"); // -1: never
        QTest::addColumn<bool>("due");

        // Due when at least period hours have passed: 167 h 59 min is not, 168 h is; with no
        // settings or a period of 0 it is never due, and a missing or future stamp is always due.
        QTest::newRow("no IEC settings") << -1 << -1 << false;
        QTest::newRow("period 0") << 0 << -1 << false;
        QTest::newRow("never synchronised") << 168 << -1 << true;
        QTest::newRow("167 h 59 min ago") << 168 << 167 * 60 + 59 << false;
        QTest::newRow("168 h ago") << 168 << 168 * 60 << true;
        QTest::newRow("1 h ago, period 1") << 1 << 61 << true;
        QTest::newRow("stamp in the future") << 168 << -120 << true;
    }

    void clockSynchronisationDue()
    {
        QFETCH(int, period);
        QFETCH(int, minutesAgo);
        QFETCH(bool, due);
        FakeDevice device;
        device.setProtocol(KindIec104);
        if (period >= 0)
            device.setIecSettingsObject(
                QJsonObject{{QStringLiteral("app-layer"), QJsonObject{{QStringLiteral("synch"), period}}}});
        if (minutesAgo == -1)
            device.setLastClockSynchronisation(QDateTime());
        else
            device.setLastClockSynchronisation(QDateTime::currentDateTime().addSecs(-qint64(minutesAgo) * 60));
        QCOMPARE(device.isClockSynchDue(), due);

        appDevices.setModified(false);
        // Marks the global list modified although this device is not in it, and makes the check
        // false afterwards.
        device.setClockSynchronised();
        QVERIFY(appDevices.isModified());
        QVERIFY(!device.isClockSynchDue());
    }

    // ---- Command tags

    void commandTags_data()
    {
        // Expected children in order, with their command ids and whether each is enabled.
        QTest::addColumn<int>("groups");
        QTest::addColumn<int>("synch");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QList<int>>("commands");
        QTest::addColumn<QList<bool>>("enabled");

        // Builds update-group1 to update-group8, with ids 1 to 8, all disabled.
        QStringList eight;
        QList<int> eightIds;
        QList<bool> eightOff;
        for (int g = 1; g <= 8; ++g) {
            eight << QStringLiteral("update-group%1").arg(g);
            eightIds << g;
            eightOff << false;
        }
        // With synch 168, time-synchronisation (18) is disabled; with synch 0 it is enabled.
        // update-all-groups (0) is always enabled and read-by-address (17) never is.
        QTest::newRow("defaults") << 8 << 168
                                  << (QStringList{"time-synchronisation", "update-all-groups"} + eight
                                      + QStringList{"read-by-address"})
                                  << (QList<int>{18, 0} + eightIds + QList<int>{17})
                                  << (QList<bool>{false, true} + eightOff + QList<bool>{false});
        QTest::newRow("no groups, automatic synchronisation off")
            << 0 << 0 << QStringList{"time-synchronisation", "update-all-groups", "read-by-address"}
            << QList<int>{18, 0, 17} << QList<bool>{true, true, false};
    }

    void commandTags()
    {
        QFETCH(int, groups);
        QFETCH(int, synch);
        QFETCH(QStringList, names);
        QFETCH(QList<int>, commands);
        QFETCH(QList<bool>, enabled);
        // The fetched lists are copied aside and cleared so they can collect what the device
        // actually built.
        const QStringList expectedNames = names;
        const QList<int> expectedCommands = commands;
        const QList<bool> expectedEnabled = enabled;
        names.clear();
        commands.clear();
        enabled.clear();
        FakeDevice device;
        device.setProtocol(KindIec101);
        device.setIecSettingsObject(QJsonObject{
            {QStringLiteral("group"), groups},
            {QStringLiteral("app-layer"), QJsonObject{{QStringLiteral("synch"), synch}}},
        });
        device.buildCommandTags();
        // Every child must be a command tag, so building adds nothing else.
        for (Node *child : device.children()) {
            CmdTag *tag = qobject_cast<CmdTag *>(child);
            QVERIFY(tag);
            names << tag->name();
            commands << tag->command();
            enabled << tag->isEnabled();
            QCOMPARE(tag->displayName(), tag->name());
            QCOMPARE(tag->parentNode(), &device);
            QCOMPARE(tag->quality(), quint16(192));
        }
        QCOMPARE(names, expectedNames);
        QCOMPARE(commands, expectedCommands);
        QCOMPARE(enabled, expectedEnabled);
        QCOMPARE(device.child(QStringLiteral("update-all-groups"))->description(), QString::fromUtf8("Опрос всех групп"));
    }

    void commandTagsStopAtSixteenGroups()
    {
        FakeDevice device;
        device.setProtocol(KindIec104);
        device.setIecSettingsObject(QJsonObject{{QStringLiteral("group"), 20}});
        device.buildCommandTags();
        // A group count of 20 is capped at 16: two fixed tags, 16 group tags and read-by-address
        // make 19.
        QCOMPARE(device.childCount(), 2 + 16 + 1);
        QVERIFY(device.child(QStringLiteral("update-group16")));
        QVERIFY(!device.child(QStringLiteral("update-group17")));

        // A device without IEC settings gets none.
        FakeDevice modbus(QStringLiteral("dev2"));
        // Without IEC settings buildCommandTags adds nothing.
        modbus.buildCommandTags();
        QCOMPARE(modbus.childCount(), 0);
    }

    // ---- Endpoint helpers

    void endpointHelpers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("serial");
        QTest::addColumn<bool>("tcp");
        QTest::addColumn<bool>("udp");
        QTest::addColumn<bool>("listening");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");

        // COM names match in any case; a port of -1 skips the host and port checks, and a tcp
        // address without a port gives 0.
        QTest::newRow("serial") << "COM3" << true << false << false << false << QString() << -1;
        QTest::newRow("serial, any case") << "com12" << true << false << false << false << QString() << -1;
        QTest::newRow("tcp") << "tcp://10.0.0.5:502" << false << true << false << false << "10.0.0.5" << 502;
        QTest::newRow("tcp, default port") << "tcp://plc1" << false << true << false << false << "plc1" << 0;
        QTest::newRow("udp") << "udp://127.0.0.1:1001" << false << false << true << false << "127.0.0.1" << 1001;
        // The host any makes the endpoint listening, for udp and tcp alike.
        QTest::newRow("listening udp") << "udp://any:2404" << false << false << true << true << "any" << 2404;
        QTest::newRow("tcp to the host any") << "tcp://any:502" << false << true << false << true << "any" << 502;
    }

    void endpointHelpers()
    {
        QFETCH(QString, text);
        QFETCH(bool, serial);
        QFETCH(bool, tcp);
        QFETCH(bool, udp);
        QFETCH(bool, listening);
        QFETCH(QString, host);
        QFETCH(int, port);
        FakeDevice device;
        device.setConnectionText(text);
        QCOMPARE(device.isSerial(), serial);
        QCOMPARE(device.isTcp(), tcp);
        QCOMPARE(device.isUdp(), udp);
        QCOMPARE(device.isListening(), listening);
        // isClient is expected to be the negation of isListening in every row.
        QCOMPARE(device.isClient(), !listening);
        if (port >= 0) {
            QCOMPARE(device.host(), host);
            QCOMPARE(int(device.port()), port);
        }
        // None of these texts gives an interface name.
        QCOMPARE(device.interfaceName(), QString());
    }

    // ---- The device list and running devices

    void removeOrReplaceARunningDevice_data()
    {
        QTest::addColumn<bool>("replace");
        QTest::addColumn<bool>("otherRuns");
        QTest::addColumn<QStringList>("events");

        // The running device is stopped before it leaves the list, which shows first as a change
        // at row 0, then wasStop only if no other device runs, then the will/was pair.
        QTest::newRow("replace") << true << false
                                 << QStringList{"change 0", "wasStop", "willReplace 0", "wasReplace 0"};
        QTest::newRow("replace while another runs") << true << true
                                                    << QStringList{"change 0", "willReplace 0", "wasReplace 0"};
        QTest::newRow("remove") << false << false
                                << QStringList{"change 0", "wasStop", "willRemove 0", "wasRemove 0"};
        QTest::newRow("remove while another runs") << false << true
                                                   << QStringList{"change 0", "willRemove 0", "wasRemove 0"};
    }

    void removeOrReplaceARunningDevice()
    {
        QFETCH(bool, replace);
        QFETCH(bool, otherRuns);
        QFETCH(QStringList, events);
        const QStringList expected = events;
        events.clear();
        FakeDevice *first = new FakeDevice(QStringLiteral("A"));
        FakeDevice *second = new FakeDevice(QStringLiteral("B"));
        appDevices.append(first);
        appDevices.append(second);
        first->start();
        // Good/Connected, so stopping it changes its state and gives the change event.
        first->setStates(HardDevice::Good, HardDevice::Connected);
        if (otherRuns)
            second->start();
        QPointer<FakeDevice> old = first;

        // The receiver is the context object, so all these connections end when it goes out of
        // scope at the end of the test.
        QObject receiver;
        connect(&appDevices, &AppDevices::wasChange, &receiver, [&events](int row) { events << QStringLiteral("change %1").arg(row); });
        connect(&appDevices, &AppDevices::wasStop, &receiver, [&events] { events << QStringLiteral("wasStop"); });
        connect(&appDevices, &AppDevices::wasStart, &receiver, [&events] { events << QStringLiteral("wasStart"); });
        connect(&appDevices, &AppDevices::willReplace, &receiver, [&events](int row) { events << QStringLiteral("willReplace %1").arg(row); });
        connect(&appDevices, &AppDevices::wasReplace, &receiver, [&events](int row) { events << QStringLiteral("wasReplace %1").arg(row); });
        connect(&appDevices, &AppDevices::willRemove, &receiver, [&events](int row) { events << QStringLiteral("willRemove %1").arg(row); });
        connect(&appDevices, &AppDevices::wasRemove, &receiver, [&events](int row) { events << QStringLiteral("wasRemove %1").arg(row); });

        if (replace)
            appDevices.replace(first, new FakeDevice(QStringLiteral("A2")));
        else
            appDevices.remove(0);

        QCOMPARE(events, expected);
        // Both replace and remove destroy the old device.
        QVERIFY(old.isNull());
        QCOMPARE(appDevices.runningCount(), otherRuns ? 1 : 0);
        QCOMPARE(appDevices.isRunning(), otherRuns);

        // The count stays right for what follows.
        events.clear();
        appDevices.stop();
        if (otherRuns) {
            // Polled, because the other device's stop ends later; wasStop follows when the count
            // reaches zero.
            QTRY_COMPARE_WITH_TIMEOUT(appDevices.runningCount(), 0, 5000);
            QVERIFY(events.contains(QStringLiteral("wasStop")));
        }
        // Starts every listed device and emits wasStart once, whatever the number of devices.
        appDevices.start();
        QCOMPARE(appDevices.runningCount(), appDevices.count());
        QCOMPARE(events.count(QStringLiteral("wasStart")), 1);
    }

    // ---- Device types

    void factoryWithoutTheApplication()
    {
        MessageCapture capture;
        {
            // While alive, the local factory is the instance; ids are handed out from firstTypeId
            // in order of first use and are case-sensitive, so Pump and pump get different ids.
            DeviceFactory factory;
            QCOMPARE(DeviceFactory::instance(), &factory);
            QCOMPARE(factory.typeId(QStringLiteral("Pump")), DeviceFactory::firstTypeId);
            QCOMPARE(factory.typeId(QStringLiteral("Pump")), DeviceFactory::firstTypeId);
            QCOMPARE(factory.typeId(QStringLiteral("pump")), DeviceFactory::firstTypeId + 1);
            QVERIFY(!factory.create(QString()));

            // Unknown ids on either side of the range give Uncknown and one warning each.
            QCOMPARE(factory.typeName(DeviceFactory::firstTypeId - 1), QStringLiteral("Uncknown"));
            QCOMPARE(factory.typeName(DeviceFactory::firstTypeId + 2), QStringLiteral("Uncknown"));
            QCOMPARE(countContaining(capture.messages(), QStringLiteral("Uncknown user type")), 2);

            // create registers Valve as the next id, firstTypeId + 2, and the device has no
            // parent.
            std::unique_ptr<UserDevice> valve(factory.create(QStringLiteral("Valve")));
            QVERIFY(valve);
            QCOMPARE(valve->userType(), DeviceFactory::firstTypeId + 2);
            QCOMPARE(valve->typeName(), QStringLiteral("Valve"));
            QVERIFY(!valve->parent());
            std::unique_ptr<Node> copy(valve->clone(nullptr));
            // A clone keeps the user type id.
            QCOMPARE(static_cast<UserDevice *>(copy.get())->userType(), valve->userType());
        }
        // Back to the process's own factory.
        QVERIFY(DeviceFactory::instance());
        // The process's own factory already knows TestType.
        QVERIFY(DeviceFactory::instance()->typeId(QStringLiteral("TestType")) >= DeviceFactory::firstTypeId);
    }
};

QTEST_GUILESS_MAIN(TestHardDevice)
#include "tst_harddevice.moc"
