// Record guard benchmark: what the guard of a tag's value record costs in the pattern of a
// 1,000-device Modbus run, as a std::mutex (what a Tag holds) and as a spin-and-yield flag (the
// guard it held before), beside the CPU of the process's reply path that the guard is part of.
//
//   record_guard [--devices N] [--tags M] [--passes P] [--rounds R]
//     --devices N   devices (default 1000)
//     --tags M      tags per device (default 100): a uint32 clock tag at registers 0-1, then
//                   M - 1 uint16 tags at 2, 3, ..., as modbus_scale lays them out
//     --passes P    replies per device in one measurement (default 10)
//     --rounds R    measurements of each kind, taken in turn; the median is printed (default 5)
//
// Figures, all CPU time of the measuring thread per tag and reply:
// - reply_path_ns_per_tag: what the process does with a Modbus reply besides the line itself: the
//   device gathers its cycle (Device::fillPollRanges), learns that the request left
//   (Device::rangeSent), takes the complete range (its tags decode their values and store their
//   records, Device::onRegisterRangeRead) and publishes its tags to the OPC driver, which copies
//   their records into the toolkit's cache. The product's own code with its own guard; devices and
//   tags built as modbus_scale builds them, every tag active.
// - unguarded_ns_per_tag, spin_ns_per_tag, mutex_ns_per_tag: the record traffic of that path on
//   its own, one record per tag in an object of a tag's size: per reply each record of the device
//   is stored under its guard, then copied out under it in chunks of 64, as Tag::storeRangeRead and
//   Driver::updateCache do (two lock and unlock pairs per tag and reply); without a guard, with
//   the spin flag, with std::mutex.
// - spin_saving_ns_per_tag: mutex minus spin; spin_saving_percent_of_reply_path: that saving as a
//   share of the reply path; spin_saving_us_per_transaction: the saving for the tags of one reply,
//   to set beside modbus_scale's cpu_us_per_transaction at the same number of tags per device,
//   which is the CPU of a whole run per reply (it also pays the sockets, the framing and the
//   event loop).
// - spin_contended_ns_per_tag, mutex_contended_ns_per_tag: the record traffic while another thread
//   copies records under their guards all the while, as the toolkit's read callback does for
//   clients that read from the device; reader_copies_per_s: how many records that thread copied.

#include "benchsupport.h"

#include "app/wiring.h"
#include "model/appdevices.h"
#include "model/devicefactory.h"
#include "model/harddevice.h"
#include "model/pollranges.h"
#include "model/protocol.h"
#include "model/tag.h"
#include "opc/driver.h"
#include "platform/lightopc.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

struct Options
{
    int devices = 1000;
    int tags = 100;
    int passes = 10;
    int rounds = 5;
};

[[noreturn]] void fail(const char *why)
{
    std::fprintf(stderr, "record_guard: %s\n", why);
    std::exit(2);
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        auto value = [&](int min, int max) {
            if (i + 1 >= argc)
                fail("an option lacks its value");
            const int n = std::atoi(argv[++i]);
            if (n < min || n > max)
                fail("an option's value is out of range");
            return n;
        };
        if (std::strcmp(argv[i], "--devices") == 0)
            o.devices = value(1, 100000);
        else if (std::strcmp(argv[i], "--tags") == 0)
            o.tags = value(2, 120);
        else if (std::strcmp(argv[i], "--passes") == 0)
            o.passes = value(1, 10000);
        else if (std::strcmp(argv[i], "--rounds") == 0)
            o.rounds = value(1, 100);
        else
            fail("unknown option");
    }
    return o;
}

double threadCpuNs()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// ---- The reply path of the product

struct Model
{
    std::vector<UserDevice *> devices;
    std::vector<char> registers; // one reply's register table, host order
    quint64 tagsRead = 0;
    qint64 nowUs = 0; // the model's time, handed in as a poll loop does
};

void buildModel(const Options &o, Model &m)
{
    for (int d = 0; d < o.devices; ++d) {
        UserDevice *device = DeviceFactory::instance()->create(QStringLiteral("Record guard device"));
        device->setName(QStringLiteral("dev%1").arg(d, 5, 10, QLatin1Char('0')));
        device->setEnabled(true);
        device->setConnectionText(QStringLiteral("tcp://127.0.0.1:502"));
        device->setProtocol(KindModbusTcp);
        for (int t = 0; t < o.tags; ++t) {
            Tag *tag = new Tag(t == 0 ? QStringLiteral("clock") : QStringLiteral("t%1").arg(t, 4, 10, QLatin1Char('0')),
                               device);
            tag->setTypeName(t == 0 ? QStringLiteral("uint32") : QStringLiteral("uint16"));
            tag->setAddress(quint16(t == 0 ? 0 : t + 1));
            device->appendChild(tag);
        }
        appDevices.append(device);
        m.devices.push_back(device);
    }
    if (!driver.createService(0))
        fail("the OPC service could not be created");
    driver.start();
    for (UserDevice *device : m.devices) {
        for (Tag *tag : device->tags()) {
            // Due again at every pass: a pass over all devices takes longer than this.
            tag->setUpdateRate(1);
            tag->setActive(true);
        }
    }
    m.registers.assign(size_t(o.tags + 1) * 2, 0);
}

// One reply per device and pass, as the Modbus interface hands it over once its bytes are in.
double replyPath(const Options &o, Model &m)
{
    const quint64 before = m.tagsRead;
    const double start = threadCpuNs();
    for (int pass = 0; pass < o.passes; ++pass) {
        // Each pass a second after the last, so every tag is due again.
        m.nowUs += 1000000;
        for (UserDevice *device : m.devices) {
            PollRanges ranges;
            device->fillPollRanges(ranges, m.nowUs);
            for (RegisterRange &range : ranges.holding) {
                device->rangeSent(range, m.nowUs);
                // Values that change from reply to reply, as the clock tag's do.
                quint16 word = quint16(pass);
                std::memcpy(m.registers.data(), &word, sizeof word);
                range.appendData(m.registers.data(), range.count);
                device->onRegisterRangeRead(range, m.nowUs);
                m.tagsRead += quint64(range.tags.size());
            }
        }
    }
    const double ns = threadCpuNs() - start;
    if (m.tagsRead - before != quint64(o.passes) * quint64(o.devices) * quint64(o.tags))
        fail("not every tag was read at every pass");
    return ns / double(m.tagsRead - before);
}

// ---- The record traffic alone

// The guard the tag-value record had before std::mutex.
class SpinGuard
{
public:
    void lock()
    {
        while (m_taken.exchange(true, std::memory_order_acquire)) {
            while (m_taken.load(std::memory_order_relaxed))
                std::this_thread::yield();
        }
    }
    void unlock() { m_taken.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_taken{false};
};

struct NoGuard
{
    void lock() {}
    void unlock() {}
};

// A record beside its guard, as in a Tag; the slots lie a tag's size apart.
template <class Guard>
struct Slot
{
    Guard guard;
    loTagValue record;
};

constexpr size_t slotStride()
{
    constexpr size_t size = std::max(sizeof(Tag), sizeof(Slot<std::mutex>));
    return (size + 15) / 16 * 16;
}

template <class Guard>
class Records
{
public:
    Records(std::vector<char> &memory, int count)
        : m_memory(memory)
        , m_count(count)
    {
        for (int i = 0; i < m_count; ++i) {
            Slot<Guard> *slot = new (m_memory.data() + size_t(i) * slotStride()) Slot<Guard>();
            std::memset(&slot->record, 0, sizeof slot->record);
        }
    }
    ~Records()
    {
        for (int i = 0; i < m_count; ++i)
            at(i).~Slot<Guard>();
    }
    Slot<Guard> &at(int i) { return *std::launder(reinterpret_cast<Slot<Guard> *>(m_memory.data() + size_t(i) * slotStride())); }
    int count() const { return m_count; }

private:
    std::vector<char> &m_memory;
    int m_count;
};

// Per device and pass: every record of the device stored under its guard, then copied out under
// it in chunks of 64; the copies are summed so that nothing is left out.
template <class Guard>
double recordTraffic(const Options &o, Records<Guard> &records, quint64 &sum)
{
    loTagValue chunk[Driver::cacheChunk];
    const double start = threadCpuNs();
    for (int pass = 0; pass < o.passes; ++pass) {
        for (int d = 0; d < o.devices; ++d) {
            const int first = d * o.tags;
            const FILETIME stamp{DWORD(pass), DWORD(d)};
            for (int t = 0; t < o.tags; ++t) {
                Slot<Guard> &slot = records.at(first + t);
                std::lock_guard<Guard> lock(slot.guard);
                slot.record.tvValue.vt = VT_UI2;
                slot.record.tvValue.ullVal = quint64(pass + t);
                slot.record.tvState.tsTime = stamp;
                slot.record.tvState.tsError = 0;
                slot.record.tvState.tsQuality = 192;
            }
            int n = 0;
            for (int t = 0; t < o.tags; ++t) {
                Slot<Guard> &slot = records.at(first + t);
                {
                    std::lock_guard<Guard> lock(slot.guard);
                    chunk[n++] = slot.record;
                }
                if (n == Driver::cacheChunk || t == o.tags - 1) {
                    for (int k = 0; k < n; ++k)
                        sum += chunk[k].tvValue.ullVal + chunk[k].tvState.tsQuality;
                    n = 0;
                }
            }
        }
    }
    return (threadCpuNs() - start) / (double(o.passes) * double(o.devices) * double(o.tags));
}

// The same while another thread copies every record in turn under its guard.
template <class Guard>
double contendedTraffic(const Options &o, Records<Guard> &records, quint64 &sum, double &readerCopiesPerS)
{
    std::atomic<bool> stop{false};
    std::atomic<quint64> copies{0};
    std::thread reader([&] {
        quint64 local = 0;
        quint64 n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            for (int i = 0; i < records.count() && !stop.load(std::memory_order_relaxed); ++i) {
                Slot<Guard> &slot = records.at(i);
                std::lock_guard<Guard> lock(slot.guard);
                local += slot.record.tvValue.ullVal;
                ++n;
            }
        }
        copies.store(n + (local & 1));
    });
    const auto wallStart = std::chrono::steady_clock::now();
    const double ns = recordTraffic(o, records, sum);
    stop.store(true);
    reader.join();
    const double wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    readerCopiesPerS = double(copies.load()) / wallS;
    return ns;
}

} // namespace

int main(int argc, char *argv[])
{
    // Whatever the program may look at lives in a folder of its own.
    QTemporaryDir data;
    qputenv("XDG_DATA_DIRS", data.path().toUtf8());
    qputenv("OSTRIVO_CONFIG_DIR", data.path().toUtf8());
    QCoreApplication app(argc, argv);
    connectLayers();
    const Options o = parse(argc, argv);

    Model model;
    buildModel(o, model);
    std::vector<char> memory(size_t(o.devices) * size_t(o.tags) * slotStride());
    const int count = o.devices * o.tags;

    std::vector<double> reply, unguarded, spin, mutex, spinContended, mutexContended, readerRates;
    quint64 sum = 0;
    // Once before the measurements, so that every kind meets warm code and mapped memory.
    replyPath(o, model);
    {
        Records<NoGuard> records(memory, count);
        recordTraffic(o, records, sum);
    }
    for (int round = 0; round < o.rounds; ++round) {
        reply.push_back(replyPath(o, model));
        {
            Records<NoGuard> records(memory, count);
            unguarded.push_back(recordTraffic(o, records, sum));
        }
        {
            Records<SpinGuard> records(memory, count);
            spin.push_back(recordTraffic(o, records, sum));
        }
        {
            Records<std::mutex> records(memory, count);
            mutex.push_back(recordTraffic(o, records, sum));
        }
        double rate = 0;
        {
            Records<SpinGuard> records(memory, count);
            spinContended.push_back(contendedTraffic(o, records, sum, rate));
            readerRates.push_back(rate);
        }
        {
            Records<std::mutex> records(memory, count);
            mutexContended.push_back(contendedTraffic(o, records, sum, rate));
            readerRates.push_back(rate);
        }
    }

    const double replyNs = bench::median(reply);
    const double spinNs = bench::median(spin);
    const double mutexNs = bench::median(mutex);
    std::printf("tags: %d\n", count);
    std::printf("guard_locks_per_tag_and_reply: 2\n");
    std::printf("reply_path_ns_per_tag: %.1f ns\n", replyNs);
    std::printf("unguarded_ns_per_tag: %.1f ns\n", bench::median(unguarded));
    std::printf("spin_ns_per_tag: %.1f ns\n", spinNs);
    std::printf("mutex_ns_per_tag: %.1f ns\n", mutexNs);
    std::printf("spin_saving_ns_per_tag: %.1f ns\n", mutexNs - spinNs);
    std::printf("spin_saving_percent_of_reply_path: %.1f %%\n", 100.0 * (mutexNs - spinNs) / replyNs);
    std::printf("spin_saving_us_per_transaction: %.2f us\n", (mutexNs - spinNs) * double(o.tags) / 1000.0);
    std::printf("spin_contended_ns_per_tag: %.1f ns\n", bench::median(spinContended));
    std::printf("mutex_contended_ns_per_tag: %.1f ns\n", bench::median(mutexContended));
    std::printf("reader_copies_per_s: %.0f 1/s\n", bench::median(readerRates));
    // Keeps the sums alive.
    if (sum == 1)
        std::printf("\n");

    driver.destroyService();
    appDevices.clear();
    return 0;
}
