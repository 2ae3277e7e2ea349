#pragma once

// Measuring helpers the benchmarks share.

#include <QFile>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace bench {

// User and system CPU time of this process (all its threads), in seconds.
inline std::pair<double, double> cpuSeconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return {double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6,
            double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6};
}

inline double cpuSecondsTotal()
{
    const std::pair<double, double> cpu = cpuSeconds();
    return cpu.first + cpu.second;
}

// The nearest-rank percentile; NaN for no values.
inline double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return std::nan("");
    const double rank = std::ceil(p * double(values.size()));
    const size_t k = std::min(values.size() - 1, size_t(std::max(rank, 1.0)) - 1);
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(k), values.end());
    return values[k];
}

// The middle value, or the mean of the two middle ones for an even count; NaN for no values.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return std::nan("");
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Resident memory of this process in MB.
inline double residentMb()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? double(fields.at(1).toLongLong()) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
}

} // namespace bench
