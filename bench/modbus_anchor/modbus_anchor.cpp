// The anchor of the Modbus scale benchmark: a plain libmodbus master that keeps N Modbus TCP
// connections and reads, once per device and period, the same holding registers in the same
// requests as the server's poll does (chunks of at most 120 registers). It measures its own CPU
// time per transaction over a window after a warm-up.
//
//   modbus_anchor [options]
//     --ports P1,P2,...   simulator ports on 127.0.0.1; device i uses port i modulo their count.
//                         Without it the anchor starts its own simulators (--sim, --sims)
//     --devices N         connections, one per device (default 1000)
//     --registers R       holding registers read per device and period, from address 0 (default 101)
//     --chunk C           most registers per request (default 120)
//     --period-ms T       one read of every device per period (default 1000)
//     --warmup S          seconds before the window (default 5)
//     --window S          seconds measured (default 20)
//     --timeout-ms T      response time-out (default 1000)
//     --sim PATH          simulator program for a run on its own
//     --sims K            simulators started for a run on its own (default 4)
//
// A shard process of at most 1,000 connections does blocking reads in schedule order on one thread:
// device i is due at i * T / N within each period, and the shard sleeps until the next one is due.
// libmodbus waits for replies with select(), which cannot take descriptors from FD_SETSIZE on, so
// more than 1,000 devices are spread over several shard processes whose figures are added up.
//
// Prints "name: value unit" lines: anchor_devices, anchor_transactions_per_s,
// anchor_cpu_percent_one_core, anchor_cpu_us_per_transaction, anchor_rss_mb, anchor_errors.

#include <modbus/modbus.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef MODBUS_SIM_PATH
#define MODBUS_SIM_PATH "modbus_scale_sim"
#endif

namespace {

constexpr int shardSize = 1000;

struct Options
{
    std::vector<int> ports;
    int devices = 1000;
    int registers = 101;
    int chunk = 120;
    int periodMs = 1000;
    double warmup = 5;
    double window = 20;
    int timeoutMs = 1000;
    std::string sim = MODBUS_SIM_PATH;
    int sims = 4;
};

// What one shard measured over the window.
struct ShardResult
{
    unsigned long long transactions = 0;
    unsigned long long errors = 0;
    double cpuSeconds = 0;
    double elapsedSeconds = 0;
    double rssMb = 0;
};

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr, "modbus_anchor: %s\n", why);
    std::exit(2);
}

long number(const char *text, const char *what, long min, long max)
{
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno || !end || *end || value < min || value > max) {
        std::fprintf(stderr, "modbus_anchor: bad %s: %s\n", what, text);
        std::exit(2);
    }
    return value;
}

double seconds(const char *text, const char *what)
{
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    if (!end || *end || !(value >= 0) || value > 86400) {
        std::fprintf(stderr, "modbus_anchor: bad %s: %s\n", what, text);
        std::exit(2);
    }
    return value;
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                usage(("missing value of " + a).c_str());
            return argv[++i];
        };
        if (a == "--ports") {
            std::string list = value();
            size_t at = 0;
            while (at <= list.size()) {
                const size_t comma = list.find(',', at);
                const std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                o.ports.push_back(int(number(item.c_str(), "port", 1, 65535)));
                if (comma == std::string::npos)
                    break;
                at = comma + 1;
            }
        } else if (a == "--devices") {
            o.devices = int(number(value(), "device count", 1, 100000));
        } else if (a == "--registers") {
            o.registers = int(number(value(), "register count", 1, 65536));
        } else if (a == "--chunk") {
            o.chunk = int(number(value(), "chunk", 1, MODBUS_MAX_READ_REGISTERS));
        } else if (a == "--period-ms") {
            o.periodMs = int(number(value(), "period", 1, 3600000));
        } else if (a == "--warmup") {
            o.warmup = seconds(value(), "warm-up");
        } else if (a == "--window") {
            o.window = seconds(value(), "window");
        } else if (a == "--timeout-ms") {
            o.timeoutMs = int(number(value(), "time-out", 1, 60000));
        } else if (a == "--sim") {
            o.sim = value();
        } else if (a == "--sims") {
            o.sims = int(number(value(), "simulator count", 1, 256));
        } else {
            usage(("unknown option " + a).c_str());
        }
    }
    if (o.window <= 0)
        usage("the window must be longer than 0 s");
    return o;
}

void raiseFileLimit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Children die with the process that started them.
void dieWithParent(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(0);
}

std::int64_t monotonicNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void sleepUntil(std::int64_t ns)
{
    timespec t;
    t.tv_sec = time_t(ns / 1000000000);
    t.tv_nsec = long(ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

double cpuSeconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double residentMb()
{
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    long pages = 0, resident = 0;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
}

bool readFull(int fd, void *data, size_t size)
{
    auto *p = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool writeFull(int fd, const void *data, size_t size)
{
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

struct Device
{
    modbus_t *ctx = nullptr;
    int port = 0;
    std::int64_t phaseNs = 0;
};

bool connectDevice(Device &d, const Options &o)
{
    d.ctx = modbus_new_tcp("127.0.0.1", d.port);
    if (!d.ctx)
        return false;
    modbus_set_slave(d.ctx, 1);
    modbus_set_response_timeout(d.ctx, uint32_t(o.timeoutMs / 1000), uint32_t(o.timeoutMs % 1000) * 1000);
    if (modbus_connect(d.ctx) != 0 || modbus_get_socket(d.ctx) >= FD_SETSIZE) {
        modbus_close(d.ctx);
        modbus_free(d.ctx);
        d.ctx = nullptr;
        return false;
    }
    return true;
}

// One shard: devices [first, first + count) of the whole set. Connects, reports ready on the
// pipe, takes the common start time from it, runs warm-up and window and writes its result.
int runShard(const Options &o, int first, int count, int readyFd, int startFd)
{
    std::vector<Device> devices(static_cast<size_t>(count));
    const std::int64_t periodNs = std::int64_t(o.periodMs) * 1000000;
    for (int i = 0; i < count; ++i) {
        Device &d = devices[size_t(i)];
        const int index = first + i;
        d.port = o.ports[size_t(index) % o.ports.size()];
        d.phaseNs = periodNs * index / o.devices;
        if (!connectDevice(d, o)) {
            std::fprintf(stderr, "modbus_anchor: device %d cannot connect to port %d: %s\n", index, d.port,
                         modbus_strerror(errno));
            return 1;
        }
    }
    const char ready = 'r';
    if (!writeFull(readyFd, &ready, 1))
        return 1;
    std::int64_t start = 0;
    if (!readFull(startFd, &start, sizeof start))
        return 1;

    const std::int64_t windowStart = start + std::int64_t(o.warmup * 1e9);
    const std::int64_t windowEnd = windowStart + std::int64_t(o.window * 1e9);
    std::vector<uint16_t> buffer(size_t(o.chunk));
    ShardResult result;
    unsigned long long done = 0, failed = 0;
    unsigned long long doneAtStart = 0, failedAtStart = 0;
    double cpuAtStart = 0;
    std::int64_t measuredFrom = 0;
    bool inWindow = false;

    for (std::int64_t cycle = 0;; ++cycle) {
        bool finished = false;
        for (Device &d : devices) {
            const std::int64_t due = start + cycle * periodNs + d.phaseNs;
            // The window's edges are taken at their own moments, not at the next read.
            if (!inWindow && due >= windowStart) {
                sleepUntil(windowStart);
                inWindow = true;
                measuredFrom = monotonicNs();
                cpuAtStart = cpuSeconds();
                doneAtStart = done;
                failedAtStart = failed;
            }
            if (due >= windowEnd) {
                sleepUntil(windowEnd);
                finished = true;
                break;
            }
            if (due > monotonicNs())
                sleepUntil(due);
            for (int at = 0; at < o.registers; at += o.chunk) {
                const int n = std::min(o.chunk, o.registers - at);
                if (!d.ctx && !connectDevice(d, o)) {
                    ++failed;
                    break;
                }
                if (modbus_read_registers(d.ctx, at, n, buffer.data()) == n) {
                    ++done;
                } else {
                    // A broken connection is opened again at the next read, as a master would.
                    ++failed;
                    modbus_close(d.ctx);
                    modbus_free(d.ctx);
                    d.ctx = nullptr;
                    break;
                }
            }
        }
        if (finished)
            break;
    }
    const std::int64_t measuredTo = monotonicNs();
    result.cpuSeconds = cpuSeconds() - cpuAtStart;
    result.elapsedSeconds = inWindow ? double(measuredTo - measuredFrom) / 1e9 : 0;
    result.transactions = done - doneAtStart;
    result.errors = failed - failedAtStart;
    result.rssMb = residentMb();
    for (Device &d : devices) {
        if (d.ctx) {
            modbus_close(d.ctx);
            modbus_free(d.ctx);
        }
    }
    return writeFull(readyFd, &result, sizeof result) ? 0 : 1;
}

struct Simulator
{
    pid_t pid = -1;
    int in = -1;
    int port = 0;
};

// Starts a simulator and reads the port it listens on.
bool startSimulator(const Options &o, Simulator &s)
{
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
        return false;
    const pid_t parent = getpid();
    const std::string registers = std::to_string(std::max(o.registers, 2));
    s.pid = fork();
    if (s.pid < 0)
        return false;
    if (s.pid == 0) {
        dieWithParent(parent);
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        execl(o.sim.c_str(), o.sim.c_str(), "--registers", registers.c_str(), static_cast<char *>(nullptr));
        std::fprintf(stderr, "modbus_anchor: cannot run %s: %s\n", o.sim.c_str(), std::strerror(errno));
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    s.in = toChild[1];
    FILE *out = fdopen(fromChild[0], "r");
    if (!out)
        return false;
    char line[128];
    const bool ok = std::fgets(line, sizeof line, out) && std::sscanf(line, "PORT %d", &s.port) == 1;
    std::fclose(out);
    return ok && s.port > 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options o = parse(argc, argv);
    raiseFileLimit();
    signal(SIGPIPE, SIG_IGN);
    // Started by the benchmark (or a shell): end with it.
    dieWithParent(getppid());

    std::vector<Simulator> simulators;
    if (o.ports.empty()) {
        const int wanted = std::max(o.sims, (o.devices + shardSize - 1) / shardSize);
        for (int i = 0; i < wanted; ++i) {
            Simulator s;
            if (!startSimulator(o, s)) {
                std::fprintf(stderr, "modbus_anchor: simulator %s did not start\n", o.sim.c_str());
                return 1;
            }
            simulators.push_back(s);
            o.ports.push_back(s.port);
        }
    }

    const int shards = (o.devices + shardSize - 1) / shardSize;
    struct Shard
    {
        pid_t pid;
        int fromChild;
        int toChild;
    };
    std::vector<Shard> running;
    const pid_t parent = getpid();
    for (int s = 0; s < shards; ++s) {
        const int first = s * o.devices / shards;
        const int last = (s + 1) * o.devices / shards;
        int up[2], down[2];
        if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0)
            return 1;
        const pid_t pid = fork();
        if (pid < 0)
            return 1;
        if (pid == 0) {
            dieWithParent(parent);
            close(up[0]);
            close(down[1]);
            _exit(runShard(o, first, last - first, up[1], down[0]));
        }
        close(up[1]);
        close(down[0]);
        running.push_back({pid, up[0], down[1]});
    }

    int status = 0;
    for (const Shard &s : running) {
        char ready = 0;
        if (!readFull(s.fromChild, &ready, 1))
            status = 1;
    }
    if (status == 0) {
        // A common start, a little ahead, so every shard begins its schedule at the same moment.
        const std::int64_t start = monotonicNs() + 100000000;
        for (const Shard &s : running)
            writeFull(s.toChild, &start, sizeof start);
    }
    ShardResult total;
    double maxElapsed = 0;
    for (const Shard &s : running) {
        ShardResult r;
        if (status == 0 && readFull(s.fromChild, &r, sizeof r)) {
            total.transactions += r.transactions;
            total.errors += r.errors;
            total.cpuSeconds += r.cpuSeconds;
            total.rssMb += r.rssMb;
            maxElapsed = std::max(maxElapsed, r.elapsedSeconds);
        } else {
            status = 1;
        }
        close(s.fromChild);
        close(s.toChild);
        int code = 0;
        waitpid(s.pid, &code, 0);
        if (!WIFEXITED(code) || WEXITSTATUS(code) != 0)
            status = 1;
    }
    for (const Simulator &s : simulators) {
        close(s.in); // end of input ends the simulator
        kill(s.pid, SIGTERM);
        waitpid(s.pid, nullptr, 0);
    }
    if (status != 0 || maxElapsed <= 0) {
        std::fprintf(stderr, "modbus_anchor: the run failed\n");
        return 1;
    }
    std::printf("anchor_devices: %d devices\n", o.devices);
    std::printf("anchor_transactions_per_s: %.1f 1/s\n", double(total.transactions) / maxElapsed);
    std::printf("anchor_cpu_percent_one_core: %.2f %%\n", 100.0 * total.cpuSeconds / maxElapsed);
    std::printf("anchor_cpu_us_per_transaction: %.2f us\n",
                total.transactions ? total.cpuSeconds * 1e6 / double(total.transactions) : 0.0);
    std::printf("anchor_rss_mb: %.1f MB\n", total.rssMb);
    std::printf("anchor_errors: %llu requests\n", total.errors);
    std::fflush(stdout);
    return 0;
}
