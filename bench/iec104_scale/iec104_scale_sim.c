/* IEC 60870-5-104 station simulator for the scale benchmark: one process serves several stations,
 * each on its own TCP port of 127.0.0.1. A station confirms STARTDT and TESTFR, acknowledges the
 * master's I-frames, answers a station interrogation with its objects as short floats (type 13,
 * cause 20, ten per ASDU) followed by the termination, and sends spontaneous short floats with
 * CP56 time tags (type 36, cause 3, ten objects per ASDU, object addresses cycling over the
 * station's objects) at an even pace. Each value is the send time in microseconds of
 * CLOCK_REALTIME modulo 2^24, exact in a float, so the master's side can time it to the tag.
 * Sending stops while k I-frames wait for their acknowledgement.
 *
 *   iec104_scale_sim --stations N --objects M --rate R [--start-port P]
 *     R: objects per second per station (0: only the interrogation)
 * Prints "PORT p" for each station once it listens, then serves until killed.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* K is the most I-frames a station sends without an acknowledgement. PER_ASDU is the object count
   per ASDU, and MAX_STATIONS bounds the static station table. */
enum { K = 12, PER_ASDU = 10, MAX_STATIONS = 1024 };

struct station {
    int listen_fd;
    int fd;
    int port;
    int active;
    /* vs and vr are the send and receive sequence numbers, and ack is the master's last receive
       number. All three count modulo 2^15. */
    unsigned vs, vr, ack;
    unsigned char in[4096];
    /* The number of bytes in `in`, which may end with a partial frame kept for the next read. */
    int held;
    /* A zero-based index into the station's objects; the object address sent is next_ioa + 1. */
    int next_ioa;
    double next_send; /* seconds, CLOCK_MONOTONIC */
    int gi_pending;   /* objects of a station interrogation still to send; -1 none */
    /* Set while the interrogation's termination is still owed after its objects. */
    int gi_term;
};

static int objects = 1000;
static double rate = 1000.0;

static double now_mono(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* The result is masked to 24 bits so a float's 24-bit mantissa holds it exactly. It wraps every
   2^24 µs, about 16.8 s. */
static uint32_t now_us24(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint32_t)(((uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u) & 0xFFFFFFu);
}

/* Writes seven bytes in local time: the milliseconds within the minute in little-endian order (42
   s 345 ms gives 42345), the minute, the hour, the day of month with the weekday in bits 5–7
   (Sunday as 7), the month 1–12, and the year minus 2000. */
static void put_cp56(unsigned char *p)
{
    struct timespec ts;
    struct tm t;
    clock_gettime(CLOCK_REALTIME, &ts);
    localtime_r(&ts.tv_sec, &t);
    unsigned ms = (unsigned)t.tm_sec * 1000u + (unsigned)(ts.tv_nsec / 1000000);
    p[0] = (unsigned char)(ms & 0xFF);
    p[1] = (unsigned char)(ms >> 8);
    p[2] = (unsigned char)t.tm_min;
    p[3] = (unsigned char)t.tm_hour;
    p[4] = (unsigned char)(t.tm_mday | ((t.tm_wday == 0 ? 7 : t.tm_wday) << 5));
    p[5] = (unsigned char)(t.tm_mon + 1);
    p[6] = (unsigned char)(t.tm_year - 100);
}

/* Keeps the listening socket. Setting gi_pending to -1 stops pump from continuing an interrupted
   interrogation. */
static void drop(struct station *s)
{
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
    s->active = 0;
    s->held = 0;
    s->gi_pending = -1;
}

/* Loops over partial writes. On EAGAIN it waits up to 100 ms for the socket to become writable and
   retries. Any other error drops the station and returns -1. MSG_NOSIGNAL keeps a closed peer from
   raising SIGPIPE. */
static int send_all(struct station *s, const unsigned char *p, int n)
{
    while (n > 0) {
        ssize_t w = send(s->fd, p, (size_t)n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                struct pollfd pf = {s->fd, POLLOUT, 0};
                poll(&pf, 1, 100);
                continue;
            }
            drop(s);
            return -1;
        }
        p += w;
        n -= (int)w;
    }
    return 0;
}

static int outstanding(const struct station *s)
{
    /* Counts sent but unacknowledged frames modulo 2^15. For example, vs = 2 and ack = 32766 gives
       (2 − 32766) & 0x7FFF = 4. */
    return (int)((s->vs - s->ack) & 0x7FFF);
}

/* One I-frame with the ASDU of length n. */
static int send_i(struct station *s, const unsigned char *asdu, int n)
{
    unsigned char f[260];
    f[0] = 0x68;
    /* The length byte counts the four control bytes plus the ASDU. */
    f[1] = (unsigned char)(n + 4);
    /* Each 15-bit sequence number is shifted left by one across two bytes, which leaves bit 0
       clear to mark an I-frame. */
    f[2] = (unsigned char)((s->vs << 1) & 0xFF);
    f[3] = (unsigned char)((s->vs >> 7) & 0xFF);
    f[4] = (unsigned char)((s->vr << 1) & 0xFF);
    f[5] = (unsigned char)((s->vr >> 7) & 0xFF);
    memcpy(f + 6, asdu, (size_t)n);
    /* vs advances only after the frame has taken its number. */
    s->vs = (s->vs + 1) & 0x7FFF;
    return send_all(s, f, n + 6);
}

static int header(unsigned char *a, int type, int count, int cause)
{
    a[0] = (unsigned char)type;
    a[1] = (unsigned char)count;
    a[2] = (unsigned char)cause;
    a[3] = 0;
    a[4] = 1; /* common address 1 */
    a[5] = 0;
    /* The ASDU header is six bytes: type, count with SQ = 0, cause, originator 0, and common
       address 1. */
    return 6;
}

static void put_ioa(unsigned char *p, int ioa)
{
    p[0] = (unsigned char)(ioa & 0xFF);
    p[1] = (unsigned char)((ioa >> 8) & 0xFF);
    p[2] = (unsigned char)((ioa >> 16) & 0xFF);
}

static void put_float(unsigned char *p, float v)
{
    memcpy(p, &v, 4); /* little-endian host */
}

static int send_spontaneous(struct station *s)
{
    unsigned char a[250];
    /* Each object takes 15 bytes (3 address, 4 float, 1 quality, 7 time), so an ASDU is 6 + 150 =
       156 bytes. */
    int n = header(a, 36, PER_ASDU, 3);
    for (int i = 0; i < PER_ASDU; ++i) {
        put_ioa(a + n, 1 + s->next_ioa);
        /* With 25 objects and next_ioa = 20, one ASDU carries addresses 21..25 and then 1..5. */
        s->next_ioa = (s->next_ioa + 1) % objects;
        put_float(a + n + 3, (float)now_us24());
        a[n + 7] = 0;
        put_cp56(a + n + 8);
        n += 15;
    }
    return send_i(s, a, n);
}

static int send_gi_part(struct station *s)
{
    unsigned char a[250];
    /* The first index comes from what remains. For example, with 25 objects, pending 25 gives
       first 0 and count 10, while pending 5 gives first 20 and count 5 (addresses 21..25). Each
       value is the object's index. */
    int first = objects - s->gi_pending;
    int count = s->gi_pending < PER_ASDU ? s->gi_pending : PER_ASDU;
    int n = header(a, 13, count, 20);
    for (int i = 0; i < count; ++i) {
        put_ioa(a + n, 1 + first + i);
        put_float(a + n + 3, (float)(first + i));
        a[n + 7] = 0;
        n += 8;
    }
    s->gi_pending -= count;
    return send_i(s, a, n);
}

static void on_frame(struct station *s, const unsigned char *f, int n)
{
    unsigned char c = f[2];
    /* Bit 0 clear marks an I-frame; otherwise the low bits 01 mark an S-frame, and the rest are
       U-frames. */
    if ((c & 1) == 0) {
        s->vr = (s->vr + 1) & 0x7FFF;
        /* Takes the master's receive number as the acknowledgement, then confirms every I-frame at
           once with an S-frame. */
        s->ack = (unsigned)((f[4] | (f[5] << 8)) >> 1);
        unsigned char sframe[6] = {0x68, 4, 1, 0, (unsigned char)((s->vr << 1) & 0xFF), (unsigned char)((s->vr >> 7) & 0xFF)};
        if (send_all(s, sframe, 6) < 0)
            return;
        /* A station interrogation (type 100) is mirrored with cause 7, and pump then sends the
           objects. */
        if (n >= 6 + 7 && f[6] == 100) {
            unsigned char a[250];
            memcpy(a, f + 6, (size_t)(n - 6));
            a[2] = 7;
            if (send_i(s, a, n - 6) < 0)
                return;
            /* The objects and then the termination follow as k allows (pump). */
            s->gi_pending = objects;
            s->gi_term = 1;
        } else if (n >= 12) {
            unsigned char a[250];
            memcpy(a, f + 6, (size_t)(n - 6));
            a[2] = 7;
            send_i(s, a, n - 6);
        }
    } else if ((c & 3) == 1) {
        s->ack = (unsigned)((f[4] | (f[5] << 8)) >> 1);
    } else {
        unsigned char u[6] = {0x68, 4, 0, 0, 0, 0};
        if (c & 0x04) {
            /* Confirms STARTDT, resets all sequence numbers, and starts the spontaneous pacing
               from now. */
            u[2] = 0x0B;
            s->vs = s->vr = s->ack = 0;
            s->active = 1;
            s->next_send = now_mono();
        } else if (c & 0x40) {
            u[2] = 0x83;
        } else if (c & 0x10) {
            u[2] = 0x23;
            s->active = 0;
        } else {
            /* Confirmations and other U-frames get no answer. */
            return;
        }
        send_all(s, u, 6);
    }
}

static void on_readable(struct station *s)
{
    for (;;) {
        ssize_t r = recv(s->fd, s->in + s->held, sizeof s->in - (size_t)s->held, MSG_DONTWAIT);
        if (r == 0) {
            drop(s);
            return;
        }
        if (r < 0) {
            if (errno != EAGAIN && errno != EINTR)
                drop(s);
            return;
        }
        s->held += (int)r;
        int pos = 0;
        /* Every frame must start with 0x68; its length byte plus 2 gives the frame size. */
        while (s->held - pos >= 2) {
            if (s->in[pos] != 0x68) {
                drop(s);
                return;
            }
            int len = s->in[pos + 1] + 2;
            if (s->held - pos < len)
                break;
            on_frame(s, s->in + pos, len);
            /* on_frame may have dropped the station, which resets `held`, so parsing stops here. */
            if (s->fd < 0)
                return;
            pos += len;
        }
        /* Moves an incomplete trailing frame to the buffer's start. */
        memmove(s->in, s->in + pos, (size_t)(s->held - pos));
        s->held -= pos;
    }
}

static void pump(struct station *s, double t)
{
    if (s->fd < 0 || !s->active)
        return;
    /* Interrogation objects go first, then the termination, then spontaneous ASDUs, each limited
       by K. A pending interrogation therefore holds back spontaneous data. */
    while (s->gi_pending > 0 && outstanding(s) < K)
        if (send_gi_part(s) < 0)
            return;
    if (s->gi_pending == 0 && s->gi_term && outstanding(s) < K) {
        unsigned char a[16];
        /* The termination is type 100 with cause 10, and qualifier 20 marks a station
           interrogation. */
        int n = header(a, 100, 1, 10);
        put_ioa(a + n, 0);
        a[n + 3] = 20;
        s->gi_term = 0;
        s->gi_pending = -1;
        if (send_i(s, a, n + 4) < 0)
            return;
    }
    if (rate <= 0)
        return;
    /* For example, rate 1000 gives 10 / 1000 = 0.01 s per ASDU, or 100 ASDUs per second. */
    const double interval = PER_ASDU / rate;
    /* When behind schedule, one call sends several ASDUs to catch up. */
    while (t >= s->next_send && outstanding(s) < K) {
        if (send_spontaneous(s) < 0)
            return;
        s->next_send += interval;
    }
    /* Behind by more than a second (held back by k): resume from now, do not burst. */
    if (t - s->next_send > 1.0)
        s->next_send = t;
}

int main(int argc, char **argv)
{
    int count = 1, start_port = 0;
    /* Options are read in name/value pairs, and unknown names are ignored. */
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--stations"))
            count = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--objects"))
            objects = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--rate"))
            rate = atof(argv[i + 1]);
        else if (!strcmp(argv[i], "--start-port"))
            start_port = atoi(argv[i + 1]);
    }
    if (count < 1 || count > MAX_STATIONS || objects < 1)
        return 2;
    static struct station st[MAX_STATIONS];
    for (int i = 0; i < count; ++i) {
        struct station *s = &st[i];
        memset(s, 0, sizeof *s);
        s->fd = -1;
        s->gi_pending = -1;
        s->listen_fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(s->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        /* A start port of 0 lets the kernel choose each port, which getsockname then reads back. */
        addr.sin_port = htons((uint16_t)(start_port ? start_port + i : 0));
        if (bind(s->listen_fd, (struct sockaddr *)&addr, sizeof addr) < 0 || listen(s->listen_fd, 4) < 0) {
            perror("bind");
            return 1;
        }
        socklen_t len = sizeof addr;
        getsockname(s->listen_fd, (struct sockaddr *)&addr, &len);
        s->port = ntohs(addr.sin_port);
        printf("PORT %d\n", s->port);
    }
    fflush(stdout);
    /* There are two entries per station: the listening socket, then the connection. poll ignores
       an fd of -1. */
    struct pollfd *pf = calloc((size_t)count * 2, sizeof *pf);
    for (;;) {
        int n = 0;
        for (int i = 0; i < count; ++i) {
            pf[n].fd = st[i].listen_fd;
            pf[n].events = POLLIN;
            ++n;
            pf[n].fd = st[i].fd;
            pf[n].events = POLLIN;
            ++n;
        }
        /* The 2 ms timeout sets the pacing granularity, since pump runs every pass even without
           events. */
        poll(pf, (nfds_t)n, 2);
        const double t = now_mono();
        for (int i = 0; i < count; ++i) {
            struct station *s = &st[i];
            if (pf[2 * i].revents & POLLIN) {
                int fd = accept(s->listen_fd, NULL, NULL);
                if (fd >= 0) {
                    /* A new connection replaces the old one. The station stays inactive until the
                       master sends STARTDT. */
                    drop(s);
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    s->fd = fd;
                    s->vs = s->vr = s->ack = 0;
                }
            }
            if (s->fd >= 0 && (pf[2 * i + 1].revents & (POLLIN | POLLHUP | POLLERR)))
                on_readable(s);
            pump(s, t);
        }
    }
}
