/*
 * Modbus TCP slave simulator for the Modbus scale benchmark, built on libmodbus. One process
 * listens on one loopback port and serves many TCP connections at once through poll(), so that a
 * handful of processes carry a thousand polled devices.
 *
 *   modbus_scale_sim [options]
 *     --port N            TCP port on 127.0.0.1; 0 (the default) lets the system pick one
 *     --registers N       holding registers in the table (default 1024)
 *     --clock-address A   first register of the clock pair (default 0)
 *     --drop N            leave one request in N unanswered (the N-th, the 2N-th, ...), as a line
 *                         that loses a reply; 0 (the default) answers every request
 *     --events            keep every request it receives (below)
 *
 * Every reply carries, in the holding registers A and A + 1, the slave's CLOCK_REALTIME in
 * microseconds modulo 2^32, low word at A: it is put in place just before the reply is built, so
 * that it stamps the moment of the answer. The other registers hold i at address i.
 *
 * Once it listens it prints "PORT <n>" on a line of its own. Control on standard input, one
 * letter per line: "c" answers "COUNT <replies sent> <connections open> <shortest read interval>"
 * on standard output; "w" starts a window: from then on every read interval is kept; "i" ends the
 * window and answers "INTERVALS <n>" followed by the n intervals kept (microseconds) on the same
 * line; with --events, "e" answers "EVENTS <n>" followed on the same line by every request received
 * since the start, each as "connection,receipt,function,address,count,answered" (the connection a
 * number of its own, the receipt CLOCK_REALTIME in microseconds, answered 0 for a request left
 * unanswered), in the order received. It ends at end of input, on SIGTERM, or when the process that
 * started it ends.
 *
 * The shortest read interval is in microseconds (-1 before any range was read twice): the least
 * time between two reads of the same range (function, address, count) on one connection. A request
 * that follows an unanswered one of its range is that read repeated, not a new read. The time of a
 * request is when the kernel received its first byte (SO_TIMESTAMPNS, read with a peek before
 * libmodbus takes the request), not when this loop came round to it: the connections are served
 * one after the other, and a stamp taken here would carry the wait of the earlier request in the
 * loop, making the next interval look shorter by as much. Without a kernel stamp the clock is read
 * here instead.
 */

#include <modbus/modbus.h>

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static void die(const char *what)
{
    fprintf(stderr, "modbus_scale_sim: %s: %s\n", what, strerror(errno));
    exit(2);
}

static long number(const char *text, const char *what, long min, long max)
{
    char *end = NULL;
    errno = 0;
    const long value = strtol(text, &end, 0);
    if (errno || !end || *end || value < min || value > max) {
        fprintf(stderr, "modbus_scale_sim: bad %s: %s\n", what, text);
        exit(2);
    }
    return value;
}

static void raise_file_limit(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

/* What a connection asked for lately: the ranges it reads, each with when its last read came. */
#define RANGES_PER_CONNECTION 1024

struct range_seen {
    int function;
    int address;
    int count;
    long long last_us;   /* receipt of the read's first request */
    int unanswered;      /* its last request was left unanswered: the next one repeats it */
};

struct connection_seen {
    struct range_seen *ranges; /* grown as the connection asks for more ranges */
    int used;
    int capacity;
    int serial; /* the connection's number in the events */
};

/* Room for one more element of an array that grows by doubling: the array, moved if need be. */
static void *room_for_one(void *array, size_t used, size_t *capacity, size_t element)
{
    if (used < *capacity)
        return array;
    const size_t more = *capacity ? 2 * *capacity : 4096;
    void *grown = realloc(array, more * element);
    if (!grown)
        die("realloc");
    *capacity = more;
    return grown;
}

/* Every request received, with --events. */
struct request_event {
    long long receipt_us;
    int connection;
    int function;
    int address;
    int count;
    int answered;
};
static struct request_event *events = NULL;
static size_t events_used = 0;
static size_t events_capacity = 0;
static int keep_events = 0;

static void keep_event(int connection, const uint8_t *query, int header, long long receipt_us, int answered)
{
    if (!keep_events)
        return;
    events = room_for_one(events, events_used, &events_capacity, sizeof *events);
    struct request_event *e = &events[events_used++];
    e->receipt_us = receipt_us;
    e->connection = connection;
    const int function = query[header];
    e->function = function;
    e->address = 0;
    e->count = 0;
    if ((function >= 1 && function <= 6) || function == 15 || function == 16) {
        e->address = (query[header + 1] << 8) | query[header + 2];
        /* A single write (5, 6) carries a value where the others carry their count. */
        e->count = function == 5 || function == 6 ? 1 : (query[header + 3] << 8) | query[header + 4];
    }
    e->answered = answered;
}

/* The read intervals of the window (microseconds), while one is open. */
static long long *window_intervals = NULL;
static size_t window_used = 0;
static size_t window_capacity = 0;
static int window_open = 0;

static void keep_interval(long long us)
{
    if (!window_open)
        return;
    window_intervals = room_for_one(window_intervals, window_used, &window_capacity, sizeof *window_intervals);
    window_intervals[window_used++] = us;
}

static long long timespec_us(const struct timespec *t)
{
    return (long long)t->tv_sec * 1000000 + t->tv_nsec / 1000;
}

/* When the kernel received the first byte waiting on the connection (CLOCK_REALTIME, which the
 * kernel's stamps use); the clock now when the kernel gives no stamp. */
static long long received_us(int fd)
{
    char byte;
    char control[CMSG_SPACE(sizeof(struct timespec))];
    struct iovec io = {&byte, 1};
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(fd, &message, MSG_PEEK | MSG_DONTWAIT) > 0) {
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS
                && c->cmsg_len >= CMSG_LEN(sizeof(struct timespec))) {
                struct timespec stamp;
                memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                return timespec_us(&stamp);
            }
        }
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return timespec_us(&now);
}

/* Notes a read request received at now_us; returns the time since the last read of the same range
 * on the connection, or -1 when there is none or the request repeats an unanswered one. */
static long long note_read(struct connection_seen *seen, const uint8_t *query, int header, long long now_us,
                           int answered)
{
    const int function = query[header];
    if (function < 1 || function > 4)
        return -1;
    const int address = (query[header + 1] << 8) | query[header + 2];
    const int count = (query[header + 3] << 8) | query[header + 4];
    struct range_seen *r = NULL;
    for (int i = 0; i < seen->used; ++i) {
        if (seen->ranges[i].function == function && seen->ranges[i].address == address && seen->ranges[i].count == count)
            r = &seen->ranges[i];
    }
    if (!r) {
        if (seen->used == RANGES_PER_CONNECTION)
            return -1;
        if (seen->used == seen->capacity) {
            const int capacity = seen->capacity ? 2 * seen->capacity : 8;
            struct range_seen *grown = realloc(seen->ranges, (size_t)capacity * sizeof *grown);
            if (!grown)
                die("realloc");
            seen->ranges = grown;
            seen->capacity = capacity;
        }
        r = &seen->ranges[seen->used++];
        r->function = function;
        r->address = address;
        r->count = count;
        r->last_us = now_us;
        r->unanswered = !answered;
        return -1;
    }
    long long interval = -1;
    if (!r->unanswered) {
        interval = now_us - r->last_us;
        r->last_us = now_us;
    }
    r->unanswered = !answered;
    return interval;
}

int main(int argc, char **argv)
{
    int port = 0;
    int registers = 1024;
    int clock_address = 0;
    long drop = 0;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--port") && i + 1 < argc)
            port = (int)number(argv[++i], "port", 0, 65535);
        else if (!strcmp(argv[i], "--registers") && i + 1 < argc)
            registers = (int)number(argv[++i], "register count", 2, 65536);
        else if (!strcmp(argv[i], "--clock-address") && i + 1 < argc)
            clock_address = (int)number(argv[++i], "clock address", 0, 65534);
        else if (!strcmp(argv[i], "--drop") && i + 1 < argc)
            drop = number(argv[++i], "drop", 0, 1000000);
        else if (!strcmp(argv[i], "--events"))
            keep_events = 1;
        else {
            fprintf(stderr,
                    "usage: modbus_scale_sim [--port N] [--registers N] [--clock-address A] [--drop N] [--events]\n");
            return 2;
        }
    }
    if (clock_address + 2 > registers) {
        fprintf(stderr, "modbus_scale_sim: the clock pair lies outside the table\n");
        return 2;
    }

    /* Never outlive the benchmark that started us. */
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        return 0;
    signal(SIGPIPE, SIG_IGN);
    raise_file_limit();

    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    if (!ctx)
        die("modbus_new_tcp");
    modbus_mapping_t *map = modbus_mapping_new(0, 0, registers, 0);
    if (!map)
        die("modbus_mapping_new");
    for (int i = 0; i < registers; ++i)
        map->tab_registers[i] = (uint16_t)i;

    const int listener = modbus_tcp_listen(ctx, 4096);
    if (listener < 0)
        die("modbus_tcp_listen");
    struct sockaddr_in bound;
    socklen_t length = sizeof bound;
    if (getsockname(listener, (struct sockaddr *)&bound, &length) != 0)
        die("getsockname");
    printf("PORT %d\n", ntohs(bound.sin_port));
    fflush(stdout);

    /* Slot 0 is standard input, slot 1 the listener, then the connections. */
    int capacity = 256;
    struct pollfd *fds = calloc((size_t)capacity, sizeof *fds);
    struct connection_seen *seen = calloc((size_t)capacity, sizeof *seen);
    if (!fds || !seen)
        die("calloc");
    int used = 2;
    int connections = 0;
    fds[0].fd = STDIN_FILENO;
    fds[0].events = POLLIN;
    fds[1].fd = listener;
    fds[1].events = POLLIN;

    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    unsigned long long replies = 0;
    unsigned long long requests = 0;
    long long shortest_us = -1;
    const int header = modbus_get_header_length(ctx);
    char line[64];
    int line_used = 0;

    for (;;) {
        const int ready = poll(fds, (nfds_t)used, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            die("poll");
        }
        if (fds[0].revents) {
            char buffer[64];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0)
                break; /* the benchmark closed our input: done */
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\n') {
                    if (line_used < (int)sizeof line - 1)
                        line[line_used++] = buffer[i];
                    continue;
                }
                line[line_used] = 0;
                if (!strcmp(line, "c")) {
                    printf("COUNT %llu %d %lld\n", replies, used - 2, shortest_us);
                    fflush(stdout);
                } else if (!strcmp(line, "w")) {
                    window_used = 0;
                    window_open = 1;
                } else if (!strcmp(line, "e")) {
                    printf("EVENTS %zu", events_used);
                    for (size_t k = 0; k < events_used; ++k) {
                        const struct request_event *e = &events[k];
                        printf(" %d,%lld,%d,%d,%d,%d", e->connection, e->receipt_us, e->function, e->address,
                               e->count, e->answered);
                    }
                    printf("\n");
                    fflush(stdout);
                } else if (!strcmp(line, "i")) {
                    window_open = 0;
                    printf("INTERVALS %zu", window_used);
                    for (size_t k = 0; k < window_used; ++k)
                        printf(" %lld", window_intervals[k]);
                    printf("\n");
                    fflush(stdout);
                }
                line_used = 0;
            }
        }
        if (fds[1].revents & POLLIN) {
            const int fd = accept(listener, NULL, NULL);
            if (fd >= FD_SETSIZE) {
                /* libmodbus waits for the rest of a request with select(), which cannot take it. */
                fprintf(stderr, "modbus_scale_sim: connection refused, descriptor %d too high for libmodbus\n", fd);
                close(fd);
            } else if (fd >= 0) {
                /* Without the stamps the receipt times fall back to this loop's clock readings. */
                const int on = 1;
                setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
                if (used == capacity) {
                    capacity *= 2;
                    struct pollfd *grown = realloc(fds, (size_t)capacity * sizeof *fds);
                    if (!grown)
                        die("realloc");
                    fds = grown;
                    struct connection_seen *more = realloc(seen, (size_t)capacity * sizeof *seen);
                    if (!more)
                        die("realloc");
                    seen = more;
                }
                fds[used].fd = fd;
                fds[used].events = POLLIN;
                fds[used].revents = 0;
                memset(&seen[used], 0, sizeof seen[used]);
                seen[used].serial = connections++;
                ++used;
            }
        }
        for (int i = 2; i < used; ++i) {
            if (!fds[i].revents)
                continue;
            fds[i].revents = 0;
            modbus_set_socket(ctx, fds[i].fd);
            /* Taken before libmodbus reads the request out of the socket. */
            const long long received_at = received_us(fds[i].fd);
            const int rc = modbus_receive(ctx, query);
            if (rc > 0) {
                ++requests;
                const int answered = drop <= 0 || requests % (unsigned long long)drop != 0;
                keep_event(seen[i].serial, query, header, received_at, answered);
                const long long interval = note_read(&seen[i], query, header, received_at, answered);
                if (interval >= 0 && (shortest_us < 0 || interval < shortest_us))
                    shortest_us = interval;
                if (interval >= 0)
                    keep_interval(interval);
                if (!answered)
                    continue;
                struct timespec now;
                clock_gettime(CLOCK_REALTIME, &now);
                const uint32_t stamp = (uint32_t)((uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u);
                map->tab_registers[clock_address] = (uint16_t)(stamp & 0xFFFF);
                map->tab_registers[clock_address + 1] = (uint16_t)(stamp >> 16);
                if (modbus_reply(ctx, query, rc, map) > 0)
                    ++replies;
            } else if (rc < 0) {
                /* Closed by the master or broken: forget the connection. */
                close(fds[i].fd);
                free(seen[i].ranges);
                fds[i] = fds[used - 1];
                seen[i] = seen[used - 1];
                --used;
                --i;
            }
        }
    }
    for (int i = 2; i < used; ++i) {
        close(fds[i].fd);
        free(seen[i].ranges);
    }
    free(window_intervals);
    free(events);
    free(fds);
    free(seen);
    close(listener);
    modbus_mapping_free(map);
    modbus_free(ctx);
    return 0;
}
