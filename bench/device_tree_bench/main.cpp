// Builds a device list of 1,000 devices with 100 tags each, saves it to "devices.bin", loads it
// back and registers every tag with the toolkit stand-in.

#include "app/wiring.h"
#include "model/appdevices.h"
#include "model/devicefactory.h"
#include "model/harddevice.h"
#include "model/tag.h"
#include "opc/driver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace {

// tagCount is 100,000; both the check after loading and the check of registered items compare
// against it.
constexpr int deviceCount = 1000;
constexpr int tagsPerDevice = 100;
constexpr int tagCount = deviceCount * tagsPerDevice;

// Reads /proc/self/statm, whose second field is the resident page count, and multiplies it by the
// page size. Returns 0 if the file cannot be opened or has fewer than two fields.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

// Each device gets four folders, Group0 to Group3, of 25 tags each. For example, tag t = 57 gets
// type types[57 % 8] = "uint32", address 228, id 58, and is read-only because 57 % 3 == 0.
void buildList()
{
    const char *types[] = {"uint16", "uint32", "int16", "float32", "bool16", "bit", "int32", "float64"};
    for (int d = 0; d < deviceCount; ++d) {
        UserDevice *device = DeviceFactory::instance()->create(QStringLiteral("Type%1").arg(d % 10));
        device->setName(QStringLiteral("Device%1").arg(d, 4, 10, QLatin1Char('0')));
        device->setEnabled(true);
        device->setConnectionText(QStringLiteral("tcp://127.0.0.1:%1").arg(1502 + d));
        device->setProtocol(1);
        // Network addresses cycle through 1..247.
        device->setNetworkAddress(d % 247 + 1);
        Node *folder = nullptr;
        for (int t = 0; t < tagsPerDevice; ++t) {
            // At t = 0 this condition holds, so a folder exists before the first tag is created
            // under it.
            if (t % 25 == 0) {
                folder = new Node(device);
                folder->setName(QStringLiteral("Group%1").arg(t / 25));
                folder->setEnabled(true);
                device->appendChild(folder);
            }
            Tag *tag = new Tag(QStringLiteral("Tag%1").arg(t, 3, 10, QLatin1Char('0')), folder);
            tag->setTypeName(QLatin1String(types[t % 8]));
            tag->setAddress(quint16(t * 4));
            tag->setId(t + 1);
            tag->setReadonly(t % 3 == 0);
            folder->appendChild(tag);
        }
        appDevices.append(device);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    connectLayers();
    QTemporaryDir data;
    qputenv("XDG_DATA_DIRS", data.path().toUtf8());
    QTextStream out(stdout);

    buildList();
    QElapsedTimer clock;
    clock.start();
    if (!appDevices.save(true)) {
        std::fprintf(stderr, "save failed\n");
        return 1;
    }
    const qint64 saveMs = clock.elapsed();

    // The list built above is gone; its freed memory goes back before the baseline is taken.
    appDevices.clear();
    malloc_trim(0);
    const qint64 before = residentBytes();

    clock.restart();
    appDevices.load();
    const qint64 loadMs = clock.elapsed();
    // A tag count other than 100,000 after loading ends the run before registration is timed.
    if (appDevices.root().tagCount() != tagCount) {
        std::fprintf(stderr, "loaded %d tags\n", appDevices.root().tagCount());
        return 1;
    }

    clock.restart();
    if (!driver.createService(0))
        return 1;
    // Runs inside the registration timing, so register_ms covers both creating the service and
    // updating the item ids.
    appDevices.updateItemIds();
    const qint64 registerMs = clock.elapsed();
    const qint64 after = residentBytes();
    const unsigned items = loItemCount(driver.service);

    out << "save_ms: " << saveMs << " ms\n";
    out << "load_ms: " << loadMs << " ms\n";
    out << "register_ms: " << registerMs << " ms\n";
    // The growth in resident memory across loading and registration, spread over all tags. For
    // example, a growth of 40,000,000 bytes gives 400 bytes per tag.
    out << "bytes_per_tag: " << (after - before) / tagCount << " bytes\n";
    out.flush();

    driver.destroyService();
    appDevices.clear();
    // Checked only after the figures are printed and the service is destroyed, so a shortfall
    // still leaves the timings on stdout.
    if (items != unsigned(tagCount)) {
        std::fprintf(stderr, "registered %u items\n", items);
        return 1;
    }
    return 0;
}
