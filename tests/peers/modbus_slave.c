/*
 * A Modbus slave for the tests, built on libmodbus: Modbus TCP on a loopback port or Modbus RTU
 * on a serial device (for example one end of a socat pseudo-terminal pair).
 *
 *   peer_modbus_slave [options]
 *     --tcp                 Modbus TCP on 127.0.0.1 (the default)
 *     --port N              TCP port; 0 (the default) lets the system pick one
 *     --rtu DEVICE          Modbus RTU on a serial device instead
 *     --baud N              RTU baud rate (default 115200), 8N1
 *     --unit N              RTU slave address (default 1); TCP answers every unit id
 *     --size N              entries in each of the four tables (default 10000)
 *     --holding A=V,V,...   holding registers from address A (values decimal or 0x hex)
 *     --input A=V,V,...     input registers
 *     --coils A=0110...     coils from address A, one digit per coil
 *     --discretes A=01...   discrete inputs
 *     --delay MS            wait MS before each reply
 *     --silent              read requests but never answer
 *     --answer N            answer the first N requests, then stay silent
 *     --drop N              leave every N-th request unanswered (the N-th, the 2N-th, ...)
 *     --exception CODE      answer every request with this exception code
 *     --exception-function FC   only requests of this function get the exception
 *     --log                 print every request received as "REQ <unit> <function> <address> <count>"
 *                           (address and count 0 for function 17), and after every answered write
 *                           the written part of the table as "MEM <function> <address> <values>"
 *                           (registers in decimal separated by commas, coils as 0/1 digits)
 *     --stamp               with --log, each REQ line also tells when the request was received
 *                           (CLOCK_MONOTONIC, microseconds) and whether it is answered (1 or 0)
 *
 * Without --holding etc. the tables hold a pattern the tests can predict: holding register i = i,
 * input register i = 0x8000 + i, coil i = 1 when i % 3 == 0, discrete input i = 1 when i is odd.
 *
 * Once it listens it prints "PORT <n>" (TCP) or "READY" (RTU) on a line of its own and flushes.
 * It runs until killed, or until the process that started it ends. Only the loopback address is
 * ever bound.
 */

#include <modbus/modbus.h>

#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

struct options {
    int rtu;
    const char *device;
    int baud;
    int port;
    int unit;
    int size;
    int delay_ms;
    int silent;
    long answer_limit;
    int exception;
    int exception_function;
    int log;
    int stamp;
    long drop;
};

static void die(const char *what)
{
    fprintf(stderr, "peer_modbus_slave: %s: %s\n", what, modbus_strerror(errno));
    exit(2);
}

static void usage(void)
{
    fprintf(stderr, "peer_modbus_slave: bad arguments (see the comment at the top of modbus_slave.c)\n");
    exit(2);
}

static long number(const char *text)
{
    char *end = NULL;
    long v = strtol(text, &end, 0);
    if (!end || end == text)
        usage();
    return v;
}

/* "A=V,V,..." into registers. */
static void set_registers(uint16_t *table, int size, const char *text)
{
    const char *eq = strchr(text, '=');
    if (!eq)
        usage();
    long address = number(text);
    const char *p = eq + 1;
    while (*p) {
        char *end = NULL;
        long v = strtol(p, &end, 0);
        if (end == p)
            usage();
        if (address < 0 || address >= size)
            usage();
        table[address++] = (uint16_t)v;
        p = end;
        if (*p == ',')
            ++p;
    }
}

/* "A=0101..." into bits. */
static void set_bits(uint8_t *table, int size, const char *text)
{
    const char *eq = strchr(text, '=');
    if (!eq)
        usage();
    long address = number(text);
    for (const char *p = eq + 1; *p; ++p) {
        if (*p != '0' && *p != '1')
            usage();
        if (address < 0 || address >= size)
            usage();
        table[address++] = (uint8_t)(*p == '1');
    }
}

static int request_function(modbus_t *ctx, const uint8_t *req)
{
    return req[modbus_get_header_length(ctx)];
}

/* The request is left unanswered. */
static int dropped(const struct options *o, long served)
{
    return o->silent || (o->answer_limit >= 0 && served > o->answer_limit) || (o->drop > 0 && served % o->drop == 0);
}

/* Handles one received request; returns 0 to go on. */
static void log_request(modbus_t *ctx, const uint8_t *req, int len, const struct options *o, long served)
{
    int h = modbus_get_header_length(ctx);
    int fc = req[h];
    int address = 0, count = 0;
    if (fc != 17 && len >= h + 5) {
        address = (req[h + 1] << 8) | req[h + 2];
        count = (req[h + 3] << 8) | req[h + 4];
    }
    if (o->stamp) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        printf("REQ %d %d %d %d %lld %d\n", req[h - 1], fc, address, count,
               (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000, dropped(o, served) ? 0 : 1);
    } else {
        printf("REQ %d %d %d %d\n", req[h - 1], fc, address, count);
    }
    fflush(stdout);
}

/* The table part a write just changed, as the slave now holds it. */
static void log_memory(modbus_t *ctx, modbus_mapping_t *map, const uint8_t *req, int size)
{
    int h = modbus_get_header_length(ctx);
    int fc = req[h];
    if (fc != 15 && fc != 16)
        return;
    int address = (req[h + 1] << 8) | req[h + 2];
    int count = (req[h + 3] << 8) | req[h + 4];
    if (count < 1 || address + count > size)
        return;
    printf("MEM %d %d ", fc, address);
    for (int i = 0; i < count; ++i) {
        if (fc == 15)
            printf("%d", map->tab_bits[address + i] ? 1 : 0);
        else
            printf(i ? ",%d" : "%d", map->tab_registers[address + i]);
    }
    printf("\n");
    fflush(stdout);
}

static int serve(modbus_t *ctx, modbus_mapping_t *map, const struct options *o, long *served,
                 const uint8_t *req, int len)
{
    ++*served;
    if (o->log)
        log_request(ctx, req, len, o, *served);
    if (dropped(o, *served))
        return 0;
    if (o->delay_ms > 0)
        usleep((useconds_t)o->delay_ms * 1000);
    if (o->exception > 0
        && (o->exception_function == 0 || o->exception_function == request_function(ctx, req))) {
        modbus_reply_exception(ctx, req, (unsigned)o->exception);
        return 0;
    }
    if (modbus_reply(ctx, req, len, map) >= 0 && o->log)
        log_memory(ctx, map, req, o->size);
    return 0;
}

static void run_tcp(const struct options *o, modbus_mapping_t *map)
{
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", o->port);
    if (!ctx)
        die("modbus_new_tcp");
    int server = modbus_tcp_listen(ctx, 8);
    if (server < 0)
        die("modbus_tcp_listen");
    struct sockaddr_in addr;
    socklen_t alen = sizeof addr;
    if (getsockname(server, (struct sockaddr *)&addr, &alen) != 0)
        die("getsockname");
    printf("PORT %d\n", ntohs(addr.sin_port));
    fflush(stdout);

    fd_set all;
    FD_ZERO(&all);
    FD_SET(server, &all);
    int maxfd = server;
    long served = 0;
    uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];

    for (;;) {
        fd_set ready = all;
        if (select(maxfd + 1, &ready, NULL, NULL, NULL) < 0) {
            if (errno == EINTR)
                continue;
            die("select");
        }
        for (int fd = 0; fd <= maxfd; ++fd) {
            if (!FD_ISSET(fd, &ready))
                continue;
            if (fd == server) {
                int client = accept(server, NULL, NULL);
                if (client >= 0 && client < FD_SETSIZE) {
                    FD_SET(client, &all);
                    if (client > maxfd)
                        maxfd = client;
                } else if (client >= 0) {
                    close(client);
                }
                continue;
            }
            modbus_set_socket(ctx, fd);
            int len = modbus_receive(ctx, req);
            if (len > 0) {
                serve(ctx, map, o, &served, req, len);
            } else if (len < 0) {
                /* The master closed the connection or sent something that is no Modbus request. */
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
}

static void run_rtu(const struct options *o, modbus_mapping_t *map)
{
    modbus_t *ctx = modbus_new_rtu(o->device, o->baud, 'N', 8, 1);
    if (!ctx)
        die("modbus_new_rtu");
    if (modbus_set_slave(ctx, o->unit) != 0)
        die("modbus_set_slave");
    if (modbus_connect(ctx) != 0)
        die("modbus_connect");
    printf("READY\n");
    fflush(stdout);
    long served = 0;
    uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
        int len = modbus_receive(ctx, req);
        if (len > 0)
            serve(ctx, map, o, &served, req, len);
        /* len 0: a request for another unit; len < 0: a bad frame, which a slave ignores. */
    }
}

int main(int argc, char **argv)
{
    struct options o = {0, NULL, 115200, 0, 1, 10000, 0, 0, -1, 0, 0, 0, 0, 0};
    const char *holding[32], *input[32], *coils[32], *discretes[32];
    int nh = 0, ni = 0, nc = 0, nd = 0;

    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
#define NEED_VALUE() do { if (!v) usage(); ++i; } while (0)
        if (!strcmp(a, "--tcp")) {
            o.rtu = 0;
        } else if (!strcmp(a, "--rtu")) {
            NEED_VALUE(); o.rtu = 1; o.device = v;
        } else if (!strcmp(a, "--port")) {
            NEED_VALUE(); o.port = (int)number(v);
        } else if (!strcmp(a, "--baud")) {
            NEED_VALUE(); o.baud = (int)number(v);
        } else if (!strcmp(a, "--unit")) {
            NEED_VALUE(); o.unit = (int)number(v);
        } else if (!strcmp(a, "--size")) {
            NEED_VALUE(); o.size = (int)number(v);
        } else if (!strcmp(a, "--delay")) {
            NEED_VALUE(); o.delay_ms = (int)number(v);
        } else if (!strcmp(a, "--log")) {
            o.log = 1;
        } else if (!strcmp(a, "--stamp")) {
            o.stamp = 1;
        } else if (!strcmp(a, "--drop")) {
            NEED_VALUE(); o.drop = number(v);
        } else if (!strcmp(a, "--silent")) {
            o.silent = 1;
        } else if (!strcmp(a, "--answer")) {
            NEED_VALUE(); o.answer_limit = number(v);
        } else if (!strcmp(a, "--exception")) {
            NEED_VALUE(); o.exception = (int)number(v);
        } else if (!strcmp(a, "--exception-function")) {
            NEED_VALUE(); o.exception_function = (int)number(v);
        } else if (!strcmp(a, "--holding") && nh < 32) {
            NEED_VALUE(); holding[nh++] = v;
        } else if (!strcmp(a, "--input") && ni < 32) {
            NEED_VALUE(); input[ni++] = v;
        } else if (!strcmp(a, "--coils") && nc < 32) {
            NEED_VALUE(); coils[nc++] = v;
        } else if (!strcmp(a, "--discretes") && nd < 32) {
            NEED_VALUE(); discretes[nd++] = v;
        } else {
            usage();
        }
#undef NEED_VALUE
    }
    if (o.size < 1 || o.size > 65536)
        usage();

    /* A test that dies without stopping its peer must not leave it running. */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1)
        return 0;
    signal(SIGPIPE, SIG_IGN);
    modbus_mapping_t *map = modbus_mapping_new(o.size, o.size, o.size, o.size);
    if (!map)
        die("modbus_mapping_new");
    for (int i = 0; i < o.size; ++i) {
        map->tab_registers[i] = (uint16_t)i;
        map->tab_input_registers[i] = (uint16_t)(0x8000 + i);
        map->tab_bits[i] = (uint8_t)(i % 3 == 0);
        map->tab_input_bits[i] = (uint8_t)(i % 2 == 1);
    }
    for (int i = 0; i < nh; ++i)
        set_registers(map->tab_registers, o.size, holding[i]);
    for (int i = 0; i < ni; ++i)
        set_registers(map->tab_input_registers, o.size, input[i]);
    for (int i = 0; i < nc; ++i)
        set_bits(map->tab_bits, o.size, coils[i]);
    for (int i = 0; i < nd; ++i)
        set_bits(map->tab_input_bits, o.size, discretes[i]);

    if (o.rtu) {
        if (!o.device)
            usage();
        run_rtu(&o, map);
    } else {
        run_tcp(&o, map);
    }
    return 0;
}
