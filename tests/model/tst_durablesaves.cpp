// The program's own files are saved so that a power cut right after a save keeps the new file:
// after the new file has been renamed over the old one, its folder is flushed. The savers are made
// with a flush that records each call, together with what the file held at that moment.

#include "core/cryptfile.h"
#include "core/filehelpers.h"
#include "core/portssettings.h"
#include "model/appdevices.h"
#include "model/device.h"
#include "modeltestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

struct Flush
{
    QString path;      // what the flushed descriptor refers to
    QByteArray target; // the watched file's bytes at that moment
};

QList<Flush> flushes;
QString watched;
int failure = 0;

QByteArray readRaw(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Records the flush, then flushes (or fails as told).
int recordingSync(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target);
    flushes.append({n > 0 ? QFile::decodeName(QByteArray(target, int(n))) : QString(), readRaw(watched)});
    if (failure != 0) {
        errno = failure;
        return -1;
    }
    return ::fsync(fd);
}

} // namespace

class TestDurableSaves : public TestCase
{
    Q_OBJECT

    std::unique_ptr<TestEnvironment> env;

private slots:
    void initTestCase()
    {
        TestCase::initTestCase();
        env.reset(new TestEnvironment);
        QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
        QCoreApplication::setApplicationName(QStringLiteral("Ostrivo"));
    }

    void init()
    {
        TestCase::init();
        flushes.clear();
        failure = 0;
    }

    void folderFlushedAfterRename_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("devices.bin") << QStringLiteral("devices.bin");
        QTest::newRow("sps.bin") << QStringLiteral("sps.bin");
        QTest::newRow("converted description") << QStringLiteral("pump.dev");
    }

    // Each save replaces an older file; when the folder is flushed the new bytes are already under
    // the file's name, and nothing is left beside it.
    void folderFlushedAfterRename()
    {
        QFETCH(QString, file);
        QString path;
        std::function<bool()> save;
        AppDevices devices(&recordingSync);
        sets::PortsSettings ports(&recordingSync);
        if (file == QLatin1String("devices.bin")) {
            path = AppDevices::defaultFilePath();
            devices.append(modeltest::makeDevice(QStringLiteral("d1")));
            save = [&devices] { return devices.save(true); };
        } else if (file == QLatin1String("sps.bin")) {
            path = sets::PortsSettings::filePath();
            SerialPortSettings slow;
            slow.baudRate = 9600;
            ports.setPortSettings(QStringLiteral("COM3"), slow);
            save = [&ports] { return ports.save(true); };
        } else {
            const QString folder = env->path(QStringLiteral("devices"));
            QVERIFY(QDir().mkpath(folder));
            const QString source = QDir(folder).filePath(QStringLiteral("pump.json"));
            QFile plain(source);
            QVERIFY(plain.open(QIODevice::WriteOnly));
            plain.write("{\"name\": \"pump\"}");
            plain.close();
            path = QDir(folder).filePath(file);
            save = [source] { return Device::convertFile(source, &recordingSync); };
        }
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old");
        old.close();
        watched = path;

        QVERIFY(save());
        const QByteArray saved = readRaw(path);
        QVERIFY(saved != "old");
        QCOMPARE(flushes.size(), 1);
        QCOMPARE(flushes[0].path, QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath());
        QCOMPARE(flushes[0].target, saved);
        const QStringList beside = QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files);
        QCOMPARE(beside.filter(file).size(), 1);
    }

    // A folder that cannot be flushed fails the save (the old name may come back after a power
    // cut); a file system that cannot flush folders at all (EINVAL) does not.
    void folderFlushFailure_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("ok");
        QTest::newRow("EIO") << EIO << false;
        QTest::newRow("EINVAL") << EINVAL << true;
    }

    void folderFlushFailure()
    {
        QFETCH(int, error);
        QFETCH(bool, ok);
        failure = error;
        const QString path = env->path(QStringLiteral("data/flush-failure.bin"));
        QString text;
        QCOMPARE(FileHelpers::writeFile(path, "new", &text, &recordingSync), ok);
        QCOMPARE(readRaw(path), QByteArray("new"));
        QCOMPARE(flushes.size(), 1);
        QCOMPARE(text.isEmpty(), ok);
        if (!ok)
            QVERIFY2(text.startsWith(QLatin1String("cannot flush the folder: ")), qPrintable(text));
    }
};

QTEST_GUILESS_MAIN(TestDurableSaves)
#include "tst_durablesaves.moc"
