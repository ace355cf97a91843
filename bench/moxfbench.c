/*
 * moxfbench.c - load client for the file-exchange protocol (src/protocol/
 * Frames.h), one thread per connection, for MoxFServ and for refserv alike.
 *
 *   upload  C connections each log in and store N files of S bytes
 *           (stop-and-wait: 'L' size+name -> 'G', blocks 'G' -> 'Y', the
 *           short last block -> 'C' count and 'L'); with -D SECS each keeps
 *           uploading until SECS have passed instead.
 *   fetch   C connections collect their outboxes: 'L' -> 'L' size+name,
 *           'P' blocks answered with 'Z', 'C' count after the short block,
 *           'X' at the end; a new request after each 'X' until N files came.
 *   rush    N handhelds (-c), one sync cycle each: connect, prompt, login,
 *           upload one file, ask the outbox, take what is there, close; all
 *           at once, or their starts spread evenly over -S SECS.
 *   probe   a new connection every -P MS for -D SECS; the time from the
 *           connect to the login prompt, the connection closed once it came
 *           (no login, so no account is needed).
 *   idle    C connections log in and are held open for -t SECS.
 *
 * Prints one line of key=value pairs on stdout. MBps is 10^6 bytes/s of file
 * data; secs is the wall time from the first connect to the end of the last
 * connection. Times are in microseconds (_us). With -r DIR (upload, rush)
 * every upload the server acknowledged is looked for in its receive
 * directory DIR, stored as SEQ_ACCOUNT_NAME: lost= counts the missing ones.
 * With -L FILE (upload, probe) one line per event goes to FILE for scripts
 * that split a run in phases: "EPOCH_MS ACCOUNT NAME" per acknowledged
 * upload, "EPOCH_MS MICROSECONDS" per probe (-1: no prompt came).
 * Every loop is bounded by the time limit (-T) and by socket timeouts.
 *
 * Only meant to be pointed at servers on this machine (127.0.0.1 / ::1).
 * Build: part of the project's build (build/bench/tools/moxfbench), or alone:
 *        cc -O2 -pthread -o moxfbench bench/moxfbench.c
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define RXCAP (65536 + 64)
#define TXCAP (65536 + 64)
#define MAXFRAME (3 + 32767)
#define SAMPLE_CAP (1u << 22) /* per sample kind per connection */

enum { M_UPLOAD, M_FETCH, M_IDLE, M_RUSH, M_PROBE };

/* ---- configuration ---- */
static int g_mode;
static char g_host[256] = "127.0.0.1";
static char g_port[16] = "2066";
static int g_conns = 1;
static long g_files = -1;          /* upload: files per connection; fetch: files to expect (0 = one request) */
static long long g_size = 65536;   /* upload file size */
static char g_variant = 'D';
static char g_account[128] = "bench";
static char g_password[128] = "bench";
static char g_prefix[64] = "f";
static double g_hold = 10.0;       /* idle hold seconds */
static double g_limit = 120.0;     /* overall time limit seconds */
static int g_blocksize = 8192;
static int g_verbose = 0;
static int g_max_requests = 1000;  /* fetch: OutboxRequests per connection at most */
static int g_ack_each = 0;         /* fetch: every DataAck in its own write */
static double g_duration = 0;      /* upload: keep uploading this long; probe: probe this long */
static double g_spread = 0;        /* rush: starts spread over this many seconds */
static int g_probe_ms = 20;        /* probe: a new connection this often */
static const char *g_recvdir;      /* the server's receive directory, to look for acknowledged uploads */
static const char *g_logfile;      /* one line per acknowledged upload or probe */

static int64_t g_t0, g_deadline;
static uint8_t *g_pattern;

/* idle-mode coordination */
static volatile int g_login_done = 0;  /* logged in or failed */
static volatile int64_t g_hold_until = 0;
static pthread_mutex_t g_mx = PTHREAD_MUTEX_INITIALIZER;
static int g_errprinted = 0;

typedef struct {
    uint32_t *v;
    size_t n, cap;
} samples_t;

typedef struct {
    int idx;
    char account[160];
    uint64_t bytes, files, blocks, requests, size_mismatch;
    int errors, timedout, logged_in, dropped;
    samples_t blk, file, login, prompt;
    /* acknowledged uploads: the index i of PREFIX<conn>_<i>.dat and when */
    struct acked { long i; int64_t epoch_ms; } *acked;
    size_t nacked, capacked;
} worker_t;

typedef struct {
    int fd;
    worker_t *w;
    uint8_t *rx;
    size_t rlen, roff;
    uint8_t *tx;
    size_t tlen;
} conn_t;

static int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int64_t epoch_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void ack_add(worker_t *w, long i)
{
    if (w->nacked == w->capacked) {
        size_t nc = w->capacked ? w->capacked * 2 : 64;
        struct acked *na = realloc(w->acked, nc * sizeof *na);
        if (!na)
            return;
        w->acked = na;
        w->capacked = nc;
    }
    w->acked[w->nacked].i = i;
    w->acked[w->nacked].epoch_ms = epoch_ms();
    w->nacked++;
}

static void sample_add(samples_t *s, int64_t ns)
{
    if (s->n >= SAMPLE_CAP)
        return;
    if (s->n == s->cap) {
        size_t nc = s->cap ? s->cap * 2 : 1024;
        uint32_t *nv = realloc(s->v, nc * sizeof *nv);
        if (!nv)
            return;
        s->v = nv;
        s->cap = nc;
    }
    int64_t us = (ns + 500) / 1000;
    if (us > 0xffffffffLL)
        us = 0xffffffffLL;
    s->v[s->n++] = (uint32_t)us;
}

static void werr(worker_t *w, const char *fmt, ...)
{
    w->errors++;
    pthread_mutex_lock(&g_mx);
    if (g_errprinted < 20) {
        g_errprinted++;
        va_list ap;
        va_start(ap, fmt);
        fprintf(stderr, "moxfbench: conn %d: ", w->idx);
        vfprintf(stderr, fmt, ap);
        fputc('\n', stderr);
        va_end(ap);
    }
    pthread_mutex_unlock(&g_mx);
}

static int block_size_for(char v)
{
    switch (v) {
    case 'O': case 'U': return 512;
    case 'A': case 'E': case 'a': case 'e': return 1456;
    case 'D': case 'N': return 8192;
    }
    return -1;
}

static void put32(uint8_t *p, int32_t v)
{
    uint32_t u = (uint32_t)v;
    p[0] = u & 255; p[1] = (u >> 8) & 255; p[2] = (u >> 16) & 255; p[3] = (u >> 24) & 255;
}

static int32_t get32(const uint8_t *p)
{
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
}

/* ---- socket helpers ---- */

static int tcp_connect(worker_t *w)
{
    struct addrinfo hints, *res = NULL, *ai;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(g_host, g_port, &hints, &res);
    if (rc) {
        werr(w, "getaddrinfo %s: %s", g_host, gai_strerror(rc));
        return -1;
    }
    int fd = -1;
    for (ai = res; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0)
            continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
            break;
        if (errno == EINPROGRESS) {
            struct pollfd pf = { fd, POLLOUT, 0 };
            int left = (int)((g_deadline - now_ns()) / 1000000);
            if (left > 5000)
                left = 5000;
            if (left < 1)
                left = 1;
            if (poll(&pf, 1, left) == 1) {
                int e = 0;
                socklen_t el = sizeof e;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &el);
                if (e == 0)
                    break;
                errno = e;
            } else {
                errno = ETIMEDOUT;
            }
        }
        int e = errno;
        close(fd);
        fd = -1;
        errno = e;
    }
    freeaddrinfo(res);
    if (fd < 0) {
        werr(w, "connect %s:%s: %s", g_host, g_port, strerror(errno));
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    struct timeval tv = { 1, 0 }; /* wake up once a second to check the time limit */
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

/* returns 0 ok, -1 error, -2 time limit */
static int flush_tx(conn_t *c)
{
    size_t off = 0;
    while (off < c->tlen) {
        ssize_t n = send(c->fd, c->tx + off, c->tlen - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (now_ns() > g_deadline)
                return -2;
            continue;
        }
        werr(c->w, "send: %s", n < 0 ? strerror(errno) : "short");
        return -1;
    }
    c->tlen = 0;
    return 0;
}

static int queue_frame(conn_t *c, uint8_t cmd, const void *p, int len)
{
    if (c->tlen + 3 + (size_t)len > TXCAP) {
        int r = flush_tx(c);
        if (r)
            return r;
    }
    uint8_t *d = c->tx + c->tlen;
    d[0] = cmd;
    d[1] = len & 255;
    d[2] = (len >> 8) & 255;
    if (len)
        memcpy(d + 3, p, (size_t)len);
    c->tlen += 3 + (size_t)len;
    return 0;
}

static int send_frame(conn_t *c, uint8_t cmd, const void *p, int len)
{
    int r = queue_frame(c, cmd, p, len);
    return r ? r : flush_tx(c);
}

/* Next frame; flushes queued output before it blocks.  1 ok, 0 closed,
 * -1 error, -2 time limit.  *p stays valid until the next call. */
static int next_frame(conn_t *c, uint8_t *cmd, uint8_t **p, int *len)
{
    for (;;) {
        size_t avail = c->rlen - c->roff;
        if (avail >= 3) {
            uint8_t *f = c->rx + c->roff;
            int L = f[1] | (f[2] << 8);
            if (L & 0x8000) {
                werr(c->w, "frame length with top bit set (%d)", L);
                return -1;
            }
            if (avail >= 3 + (size_t)L) {
                *cmd = f[0];
                *len = L;
                *p = f + 3;
                c->roff += 3 + (size_t)L;
                return 1;
            }
        }
        if (c->tlen) {
            int r = flush_tx(c);
            if (r)
                return r;
        }
        if (c->roff) {
            memmove(c->rx, c->rx + c->roff, c->rlen - c->roff);
            c->rlen -= c->roff;
            c->roff = 0;
        }
        for (;;) {
            ssize_t n = recv(c->fd, c->rx + c->rlen, RXCAP - c->rlen, 0);
            if (n > 0) {
                c->rlen += (size_t)n;
                break;
            }
            if (n == 0)
                return 0;
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (now_ns() > g_deadline)
                    return -2;
                continue;
            }
            werr(c->w, "recv: %s", strerror(errno));
            return -1;
        }
    }
}

/* expect one frame with the given command; returns 1 ok, <=0 failure (reported) */
static int expect(conn_t *c, uint8_t want, uint8_t **p, int *len, const char *what)
{
    uint8_t cmd;
    int r = next_frame(c, &cmd, p, len);
    if (r == 1 && cmd == want)
        return 1;
    if (r == -2) {
        c->w->timedout = 1;
        return -2;
    }
    if (r == 1)
        werr(c->w, "%s: expected '%c', got '%c' (len %d)", what, want, cmd >= 32 && cmd < 127 ? cmd : '?', *len);
    else if (r == 0)
        werr(c->w, "%s: connection closed by server", what);
    return r == 1 ? -1 : r;
}

/* the prompt and the login; their times count from AStart (rush: before the connect) */
static int do_login(conn_t *c, int64_t t)
{
    uint8_t *p;
    int len;
    if (expect(c, 'O', &p, &len, "login prompt") != 1)
        return -1;
    sample_add(&c->w->prompt, now_ns() - t);
    char buf[300];
    int n = snprintf(buf, sizeof buf, "%s@%s", c->w->account, g_password);
    if (send_frame(c, (uint8_t)g_variant, buf, n))
        return -1;
    uint8_t cmd;
    int r = next_frame(c, &cmd, &p, &len);
    if (r != 1) {
        if (r == -2)
            c->w->timedout = 1;
        else
            werr(c->w, "login: no answer (%s)", r == 0 ? "closed" : "error");
        return -1;
    }
    if (cmd == 'L' || cmd == 'T') {
        sample_add(&c->w->login, now_ns() - t);
        c->w->logged_in = 1;
        return 0;
    }
    werr(c->w, "login refused as '%s' (answer '%c')", c->w->account, cmd >= 32 && cmd < 127 ? cmd : '?');
    return -1;
}

/* ---- modes ---- */

static void run_upload(conn_t *c)
{
    worker_t *w = c->w;
    const int bs = g_blocksize;
    uint8_t *blk = malloc((size_t)bs + 8);
    if (!blk) {
        werr(w, "out of memory");
        return;
    }
    const int64_t until = g_duration > 0 ? g_t0 + (int64_t)(g_duration * 1e9) : 0;
    for (long i = 0; until ? now_ns() < until : i < g_files; i++) {
        if (now_ns() > g_deadline) {
            w->timedout = 1;
            break;
        }
        uint8_t req[300];
        put32(req, (int32_t)g_size);
        int nl = snprintf((char *)req + 4, sizeof req - 4, "%s%d_%ld.dat", g_prefix, w->idx, i);
        int64_t tf = now_ns();
        if (send_frame(c, 'L', req, 4 + nl))
            break;
        uint8_t *p;
        int len;
        if (expect(c, 'G', &p, &len, "upload request") != 1)
            break;
        long long left = g_size;
        unsigned seq = 0;
        int ok = 1, done = 0;
        uint64_t fbytes = 0;
        while (!done) {
            if (now_ns() > g_deadline) {
                w->timedout = 1;
                ok = 0;
                break;
            }
            int n = left >= bs ? bs : (int)left;
            blk[0] = (uint8_t)seq;
            memcpy(blk + 1, g_pattern + (seq * 7u) % 64u, (size_t)n);
            int64_t tb = now_ns();
            if (send_frame(c, 'G', blk, n + 1)) {
                ok = 0;
                break;
            }
            uint8_t cmd;
            int r = next_frame(c, &cmd, &p, &len);
            if (r != 1) {
                if (r == -2)
                    w->timedout = 1;
                else
                    werr(w, "upload block: %s", r == 0 ? "connection closed" : "error");
                ok = 0;
                break;
            }
            sample_add(&w->blk, now_ns() - tb);
            w->blocks++;
            if (n == bs) {
                if (cmd != 'Y' || len < 1 || p[0] != (uint8_t)(seq + 1)) {
                    werr(w, "block %u: expected 'Y' %u, got '%c' len %d", seq, (seq + 1) & 255, cmd, len);
                    ok = 0;
                    break;
                }
                left -= n;
                fbytes += (uint64_t)n;
                w->bytes += (uint64_t)n;
                seq++;
            } else {
                if (cmd != 'C' || len < 4) {
                    werr(w, "last block: expected 'C', got '%c' len %d", cmd, len);
                    ok = 0;
                    break;
                }
                fbytes += (uint64_t)n;
                w->bytes += (uint64_t)n;
                if ((uint64_t)(uint32_t)get32(p) != (fbytes & 0xffffffffu))
                    w->size_mismatch++;
                if (expect(c, 'L', &p, &len, "ready after upload") != 1) {
                    ok = 0;
                    break;
                }
                done = 1;
            }
        }
        if (!ok)
            break;
        ack_add(w, i);
        w->files++;
        sample_add(&w->file, now_ns() - tf);
    }
    free(blk);
}

static void run_fetch(conn_t *c)
{
    worker_t *w = c->w;
    const int bs = g_blocksize;
    long want = g_files > 0 ? g_files : 0;
    for (int rq = 0; rq < g_max_requests; rq++) {
        if (now_ns() > g_deadline) {
            w->timedout = 1;
            return;
        }
        if (send_frame(c, 'L', NULL, 0))
            return;
        w->requests++;
        long got_round = 0;
        int infile = 0;
        unsigned expseq = 0;
        uint64_t fbytes = 0;
        int32_t announced = 0;
        int64_t tf = 0;
        for (;;) {
            uint8_t cmd, *p;
            int len;
            if (now_ns() > g_deadline) {
                w->timedout = 1;
                return;
            }
            int r = next_frame(c, &cmd, &p, &len);
            if (r != 1) {
                if (r == -2)
                    w->timedout = 1;
                else
                    werr(w, "fetch: %s", r == 0 ? "connection closed" : "error");
                return;
            }
            if (cmd == 'X') {
                if (infile)
                    werr(w, "fetch: 'X' in the middle of a file");
                break;
            } else if (cmd == 'L') {
                if (infile) {
                    werr(w, "fetch: announce in the middle of a file");
                    return;
                }
                if (len < 4) {
                    werr(w, "fetch: short announce (%d)", len);
                    return;
                }
                announced = get32(p);
                infile = 1;
                expseq = 0;
                fbytes = 0;
                tf = now_ns();
            } else if (cmd == 'P') {
                if (!infile || len < 1) {
                    werr(w, "fetch: unexpected data block (len %d)", len);
                    return;
                }
                uint8_t seq = p[0];
                if (seq != (uint8_t)expseq) {
                    werr(w, "fetch: block seq %u, expected %u", seq, expseq & 255);
                    return;
                }
                int n = len - 1;
                fbytes += (uint64_t)n;
                w->bytes += (uint64_t)n;
                w->blocks++;
                expseq++;
                if (queue_frame(c, 'Z', &seq, 1) || (g_ack_each && flush_tx(c)))
                    return;
                if (n < bs) {
                    uint8_t cnt[4];
                    put32(cnt, (int32_t)fbytes);
                    if (queue_frame(c, 'C', cnt, 4))
                        return;
                    if ((uint64_t)(uint32_t)announced != (fbytes & 0xffffffffu))
                        w->size_mismatch++;
                    infile = 0;
                    w->files++;
                    got_round++;
                    sample_add(&w->file, now_ns() - tf);
                    /* queued acks go out before the next blocking read (next_frame) */
                }
            } else {
                werr(w, "fetch: unexpected '%c' (len %d)", cmd >= 32 && cmd < 127 ? cmd : '?', len);
                return;
            }
        }
        if (want == 0 || (long)w->files >= want || got_round == 0)
            return;
    }
}

static void run_idle(conn_t *c)
{
    worker_t *w = c->w;
    /* wait for the hold to begin (set by main once every connection is in),
     * then hold until it ends; notice a server close meanwhile */
    for (;;) {
        int64_t t = now_ns();
        if (t > g_deadline) {
            w->timedout = 1;
            return;
        }
        int64_t hu = __atomic_load_n(&g_hold_until, __ATOMIC_ACQUIRE);
        if (hu && t >= hu)
            return;
        struct pollfd pf = { c->fd, POLLIN, 0 };
        if (poll(&pf, 1, 100) == 1) {
            char b[256];
            ssize_t n = recv(c->fd, b, sizeof b, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                w->dropped = 1;
                werr(w, "idle: server closed the connection");
                return;
            }
        }
    }
}

static void *worker_main(void *arg)
{
    worker_t *w = arg;
    conn_t c;
    memset(&c, 0, sizeof c);
    c.w = w;
    c.rx = malloc(RXCAP);
    c.tx = malloc(TXCAP);
    c.fd = -1;
    if (!c.rx || !c.tx) {
        werr(w, "out of memory");
        goto out;
    }
    if (g_mode == M_RUSH && g_spread > 0 && g_conns > 1) {
        int64_t start = g_t0 + (int64_t)(g_spread * 1e9 * w->idx / (g_conns - 1));
        int64_t wait = start - now_ns();
        if (wait > 0) {
            struct timespec ts = { wait / 1000000000LL, wait % 1000000000LL };
            nanosleep(&ts, NULL);
        }
    }
    int64_t t = now_ns();
    c.fd = tcp_connect(w);
    if (c.fd < 0)
        goto out;
    if (do_login(&c, g_mode == M_RUSH ? t : now_ns()) == 0) {
        if (g_mode == M_IDLE) {
            __atomic_add_fetch(&g_login_done, 1, __ATOMIC_ACQ_REL);
            run_idle(&c);
            goto out_closed;
        }
        if (g_mode == M_UPLOAD)
            run_upload(&c);
        else if (g_mode == M_FETCH)
            run_fetch(&c);
        else {
            /* one sync cycle: one file up, then whatever the outbox holds */
            run_upload(&c);
            if (w->files == 1)
                run_fetch(&c);
        }
    }
out:
    if (g_mode == M_IDLE)
        __atomic_add_fetch(&g_login_done, 1, __ATOMIC_ACQ_REL);
out_closed:
    if (c.fd >= 0)
        close(c.fd);
    free(c.rx);
    free(c.tx);
    return NULL;
}

/* ---- summary ---- */

static int cmp_u32(const void *a, const void *b)
{
    uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
    return x < y ? -1 : x > y;
}

static void pct(worker_t *ws, int n, size_t off, char *o50, char *o99, size_t osz)
{
    size_t total = 0;
    for (int i = 0; i < n; i++)
        total += ((samples_t *)((char *)&ws[i] + off))->n;
    if (!total) {
        snprintf(o50, osz, "na");
        snprintf(o99, osz, "na");
        return;
    }
    uint32_t *all = malloc(total * sizeof *all);
    if (!all) {
        snprintf(o50, osz, "na");
        snprintf(o99, osz, "na");
        return;
    }
    size_t k = 0;
    for (int i = 0; i < n; i++) {
        samples_t *s = (samples_t *)((char *)&ws[i] + off);
        memcpy(all + k, s->v, s->n * sizeof *all);
        k += s->n;
    }
    qsort(all, total, sizeof *all, cmp_u32);
    /* nearest rank */
    size_t i50 = (total * 50 + 99) / 100, i99 = (total * 99 + 99) / 100;
    if (i50)
        i50--;
    if (i99)
        i99--;
    snprintf(o50, osz, "%u", all[i50]);
    snprintf(o99, osz, "%u", all[i99]);
    free(all);
}

static long long parse_size(const char *s)
{
    char *e;
    double v = strtod(s, &e);
    long long m = 1;
    if (*e == 'k' || *e == 'K')
        m = 1024;
    else if (*e == 'm' || *e == 'M')
        m = 1024 * 1024;
    else if (*e == 'g' || *e == 'G')
        m = 1024LL * 1024 * 1024;
    else if (*e) {
        fprintf(stderr, "moxfbench: bad size '%s'\n", s);
        exit(64);
    }
    return (long long)(v * (double)m);
}

/* ---- probe: time to the login prompt of a new connection every -P ms ---- */

typedef struct {
    int fd;
    int64_t start, epoch_ms;
    int64_t us; /* -1 while waiting; -2 failed */
} probe_t;

static int cmp_i64(const void *a, const void *b)
{
    int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    return x < y ? -1 : x > y;
}

static int run_probe(void)
{
    const int64_t period = (int64_t)g_probe_ms * 1000000LL;
    const int64_t stop_new = g_t0 + (int64_t)(g_duration * 1e9);
    size_t cap = (size_t)(g_duration * 1000 / g_probe_ms) + 2, n = 0;
    probe_t *pr = calloc(cap, sizeof *pr);
    struct pollfd *pf = calloc(cap, sizeof *pf);
    size_t *idx = calloc(cap, sizeof *idx);
    if (!pr || !pf || !idx) {
        fprintf(stderr, "moxfbench: out of memory\n");
        return 1;
    }
    int64_t next = g_t0;
    int errors = 0, unanswered = 0;
    for (;;) {
        int64_t t = now_ns();
        if (t >= next && t < stop_new && n < cap) {
            /* a new connection on time, whatever the earlier ones wait for */
            probe_t *q = &pr[n++];
            q->start = t;
            q->epoch_ms = epoch_ms();
            q->us = -1;
            q->fd = socket(strchr(g_host, ':') ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            struct sockaddr_storage ss;
            memset(&ss, 0, sizeof ss);
            socklen_t sl;
            if (strchr(g_host, ':')) {
                struct sockaddr_in6 *a = (struct sockaddr_in6 *)&ss;
                a->sin6_family = AF_INET6;
                a->sin6_port = htons((uint16_t)atoi(g_port));
                inet_pton(AF_INET6, g_host, &a->sin6_addr);
                sl = sizeof *a;
            } else {
                struct sockaddr_in *a = (struct sockaddr_in *)&ss;
                a->sin_family = AF_INET;
                a->sin_port = htons((uint16_t)atoi(g_port));
                inet_pton(AF_INET, g_host, &a->sin_addr);
                sl = sizeof *a;
            }
            if (q->fd < 0 || (connect(q->fd, (struct sockaddr *)&ss, sl) && errno != EINPROGRESS)) {
                if (errors++ < 5)
                    fprintf(stderr, "moxfbench: probe connect: %s\n", strerror(errno));
                if (q->fd >= 0)
                    close(q->fd);
                q->fd = -1;
                q->us = -2;
            }
            next += period;
            if (next < t - period)
                next = t; /* the probe itself fell behind: no burst to catch up */
            continue;
        }
        int nw = 0;
        for (size_t k = 0; k < n; k++)
            if (pr[k].us == -1) {
                pf[nw].fd = pr[k].fd;
                pf[nw].events = POLLIN;
                pf[nw].revents = 0;
                idx[nw++] = k;
            }
        if (t >= stop_new && nw == 0)
            break;
        if (t > g_deadline) {
            for (int k = 0; k < nw; k++) {
                probe_t *q = &pr[idx[k]];
                q->us = (t - q->start) / 1000; /* no prompt by the end: counted as the time waited */
                close(q->fd);
                q->fd = -1;
                unanswered++;
            }
            break;
        }
        int64_t wake = t < stop_new ? next : t + 100000000LL;
        int ms = (int)((wake - t + 999999) / 1000000);
        if (ms < 0)
            ms = 0;
        if (poll(pf, (nfds_t)nw, ms) <= 0)
            continue;
        int64_t t2 = now_ns();
        for (int k = 0; k < nw; k++) {
            if (!pf[k].revents)
                continue;
            probe_t *q = &pr[idx[k]];
            uint8_t b[3];
            ssize_t r = recv(q->fd, b, sizeof b, MSG_PEEK);
            if (r >= 1 && b[0] == 'O') {
                q->us = (t2 - q->start) / 1000;
            } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            } else {
                if (errors++ < 5)
                    fprintf(stderr, "moxfbench: probe: %s\n", r == 0 ? "closed before the prompt" : r < 0 ? strerror(errno) : "not a prompt");
                q->us = -2;
            }
            close(q->fd);
            q->fd = -1;
        }
    }
    /* the samples, the worst second (by its slowest prompt) and the log */
    int64_t *v = calloc(n + 1, sizeof *v);
    size_t m = 0;
    int64_t worst_us = -1, worst_s = -1;
    size_t secs = (size_t)g_duration + 2;
    int64_t *secmax = calloc(secs, sizeof *secmax);
    FILE *log = g_logfile ? fopen(g_logfile, "w") : NULL;
    if (g_logfile && !log)
        fprintf(stderr, "moxfbench: cannot write %s\n", g_logfile);
    for (size_t k = 0; k < n; k++) {
        if (log)
            fprintf(log, "%lld %lld\n", (long long)pr[k].epoch_ms, (long long)(pr[k].us >= 0 ? pr[k].us : -1));
        if (pr[k].us < 0)
            continue;
        v[m++] = pr[k].us;
        size_t s = (size_t)((pr[k].start - g_t0) / 1000000000LL);
        if (s < secs && pr[k].us > secmax[s])
            secmax[s] = pr[k].us;
    }
    if (log)
        fclose(log);
    for (size_t s = 0; s < secs; s++)
        if (secmax[s] > worst_us) {
            worst_us = secmax[s];
            worst_s = (int64_t)s;
        }
    qsort(v, m, sizeof *v, cmp_i64);
    size_t i50 = m ? (m * 50 + 99) / 100 - 1 : 0, i99 = m ? (m * 99 + 99) / 100 - 1 : 0;
    printf("mode=probe count=%zu answered=%zu every_ms=%d secs=%.3f p50_us=%lld p99_us=%lld max_us=%lld "
           "worst_second=%lld worst_second_max_us=%lld unanswered=%d errors=%d\n",
           n, m - (size_t)unanswered, g_probe_ms, (now_ns() - g_t0) / 1e9, m ? (long long)v[i50] : -1LL,
           m ? (long long)v[i99] : -1LL, m ? (long long)v[m - 1] : -1LL, (long long)worst_s, (long long)worst_us,
           unanswered, errors);
    fflush(stdout);
    free(v);
    free(secmax);
    free(pr);
    free(pf);
    free(idx);
    return errors || unanswered ? 2 : 0;
}

/* ---- acknowledged uploads against the receive directory ---- */

static int cmp_str(const void *a, const void *b) { return strcmp(*(char *const *)a, *(char *const *)b); }

/* how many acknowledged uploads have no file in g_recvdir; -1 when it cannot be read.
 * A stored file is SEQ_ACCOUNT_NAME; one still arriving ends in .rcv and does not count. */
static long count_lost(worker_t *ws, int n)
{
    DIR *d = opendir(g_recvdir);
    if (!d) {
        fprintf(stderr, "moxfbench: cannot read %s: %s\n", g_recvdir, strerror(errno));
        return -1;
    }
    size_t cap = 1024, k = 0;
    char **have = malloc(cap * sizeof *have);
    struct dirent *e;
    while (have && (e = readdir(d)) != NULL) {
        size_t l = strlen(e->d_name);
        const char *u = strchr(e->d_name, '_');
        if (!u || (l > 4 && !strcmp(e->d_name + l - 4, ".rcv")))
            continue;
        if (k == cap) {
            cap *= 2;
            char **nh = realloc(have, cap * sizeof *have);
            if (!nh)
                break;
            have = nh;
        }
        have[k++] = strdup(u + 1);
    }
    closedir(d);
    if (!have)
        return -1;
    qsort(have, k, sizeof *have, cmp_str);
    long lost = 0;
    char key[512];
    for (int i = 0; i < n; i++)
        for (size_t a = 0; a < ws[i].nacked; a++) {
            snprintf(key, sizeof key, "%s_%s%d_%ld.dat", ws[i].account, g_prefix, ws[i].idx, ws[i].acked[a].i);
            const char *kp = key;
            if (!bsearch(&kp, have, k, sizeof *have, cmp_str)) {
                if (lost < 5)
                    fprintf(stderr, "moxfbench: acknowledged but not in %s: %s\n", g_recvdir, key);
                lost++;
            }
        }
    for (size_t a = 0; a < k; a++)
        free(have[a]);
    free(have);
    return lost;
}

static void write_ack_log(worker_t *ws, int n)
{
    FILE *f = fopen(g_logfile, "w");
    if (!f) {
        fprintf(stderr, "moxfbench: cannot write %s\n", g_logfile);
        return;
    }
    for (int i = 0; i < n; i++)
        for (size_t a = 0; a < ws[i].nacked; a++)
            fprintf(f, "%lld %s %s%d_%ld.dat\n", (long long)ws[i].acked[a].epoch_ms, ws[i].account, g_prefix,
                    ws[i].idx, ws[i].acked[a].i);
    fclose(f);
}

static void usage(void)
{
    fprintf(stderr,
        "usage: moxfbench upload|fetch|rush|probe|idle HOST:PORT [options]\n"
        "  HOST is 127.0.0.1, ::1 or [::1] (loopback only)\n"
        "  -c CONNS   concurrent connections, one thread each; rush: handhelds (default 1)\n"
        "  -n FILES   upload: files per connection (default 1);\n"
        "             fetch: files each connection expects; the client sends a new\n"
        "             OutboxRequest after each 'X' until it has them (default: one request)\n"
        "  -s SIZE    upload file size in bytes, suffix K/M/G = 2^10/2^20/2^30 (default 64K)\n"
        "  -D SECS    upload: keep uploading for SECS instead of -n files; probe: how long\n"
        "             new connections are opened (default 10)\n"
        "  -S SECS    rush: spread the handhelds' starts evenly over SECS (default 0: at once)\n"
        "  -P MS      probe: a new connection every MS milliseconds (default 20)\n"
        "  -r DIR     upload, rush: check that every acknowledged upload is stored in DIR\n"
        "             (the server's receive directory) as SEQ_ACCOUNT_NAME\n"
        "  -L FILE    upload: one line per acknowledged upload (EPOCH_MS ACCOUNT NAME);\n"
        "             probe: one line per connection (EPOCH_MS MICROSECONDS, -1: no prompt)\n"
        "  -v LETTER  login variant: D = 8192-byte blocks (default), U = 512, A = 1456;\n"
        "             also O, E, N (upload only) and a, e (time stamp)\n"
        "  -u ACCOUNT account name; a %%d in it is replaced by the connection number\n"
        "             (acct%%d gives acct0, acct1, ...) (default bench)\n"
        "  -w PASS    password (default bench)\n"
        "  -f PREFIX  prefix of uploaded file names (default f): PREFIX<conn>_<i>.dat\n"
        "  -t SECS    idle: how long to hold the connections once all are in (default 10)\n"
        "  -T SECS    overall time limit; work done until then is reported (default 120)\n"
        "  -Q N       fetch: at most N OutboxRequests per connection (default 1000)\n"
        "  -a         fetch: send every DataAck in its own write (default: the acks for\n"
        "             the blocks of one read leave together, before the next read)\n"
        "  -V         verbose: per-connection lines on stderr\n"
        "Output: one line on stdout, key=value; exit 0 ok, 2 errors or lost uploads, 3 time limit hit.\n"
        "Rush: prompt_ and login_ times count from the connect; upload_ and fetched count files.\n");
    exit(64);
}

int main(int argc, char **argv)
{
    if (argc < 3)
        usage();
    const char *modes[] = { "upload", "fetch", "idle", "rush", "probe" };
    g_mode = -1;
    for (int i = 0; i < 5; i++)
        if (!strcmp(argv[1], modes[i]))
            g_mode = i;
    if (g_mode < 0)
        usage();
    {
        const char *hp = argv[2];
        const char *colon = strrchr(hp, ':');
        if (!colon)
            usage();
        size_t hl = (size_t)(colon - hp);
        if (hp[0] == '[' && hl >= 2 && hp[hl - 1] == ']') {
            hp++;
            hl -= 2;
        }
        if (hl == 0 || hl >= sizeof g_host || strlen(colon + 1) >= sizeof g_port)
            usage();
        memcpy(g_host, hp, hl);
        g_host[hl] = 0;
        strcpy(g_port, colon + 1);
    }
    optind = 3;
    int opt;
    while ((opt = getopt(argc, argv, "c:n:s:v:u:w:f:t:T:Q:D:S:P:r:L:aVh")) != -1) {
        switch (opt) {
        case 'c': g_conns = atoi(optarg); break;
        case 'n': g_files = atol(optarg); break;
        case 's': g_size = parse_size(optarg); break;
        case 'v': g_variant = optarg[0]; break;
        case 'u': snprintf(g_account, sizeof g_account, "%s", optarg); break;
        case 'w': snprintf(g_password, sizeof g_password, "%s", optarg); break;
        case 'f': snprintf(g_prefix, sizeof g_prefix, "%s", optarg); break;
        case 't': g_hold = atof(optarg); break;
        case 'T': g_limit = atof(optarg); break;
        case 'Q': g_max_requests = atoi(optarg); break;
        case 'D': g_duration = atof(optarg); break;
        case 'S': g_spread = atof(optarg); break;
        case 'P': g_probe_ms = atoi(optarg); break;
        case 'r': g_recvdir = optarg; break;
        case 'L': g_logfile = optarg; break;
        case 'a': g_ack_each = 1; break;
        case 'V': g_verbose = 1; break;
        default: usage();
        }
    }
    g_blocksize = block_size_for(g_variant);
    if (g_blocksize < 0) {
        fprintf(stderr, "moxfbench: unknown login variant '%c'\n", g_variant);
        return 64;
    }
    if (g_conns < 1 || g_conns > 100000 || g_size < 0 || g_size > 0x7fffffffLL || g_limit <= 0 || g_hold < 0 ||
        g_max_requests < 1 || g_duration < 0 || g_spread < 0 || g_probe_ms < 1) {
        fprintf(stderr, "moxfbench: option out of range\n");
        return 64;
    }
    if (g_mode == M_RUSH)
        g_files = 1;
    if (g_files < 0)
        g_files = g_mode == M_UPLOAD ? 1 : 0;
    signal(SIGPIPE, SIG_IGN);

    g_t0 = now_ns();
    g_deadline = g_t0 + (int64_t)(g_limit * 1e9);
    if (g_mode == M_PROBE) {
        if (g_duration <= 0)
            g_duration = 10;
        return run_probe();
    }

    g_pattern = malloc(8192 + 128);
    for (int i = 0; i < 8192 + 128; i++)
        g_pattern[i] = (uint8_t)(i * 31 + 7);

    worker_t *ws = calloc((size_t)g_conns, sizeof *ws);
    pthread_t *th = calloc((size_t)g_conns, sizeof *th);
    if (!ws || !th) {
        fprintf(stderr, "moxfbench: out of memory\n");
        return 1;
    }
    int has_pct = strstr(g_account, "%d") != NULL;
    for (int i = 0; i < g_conns; i++) {
        ws[i].idx = i;
        if (has_pct)
            snprintf(ws[i].account, sizeof ws[i].account, g_account, i);
        else
            snprintf(ws[i].account, sizeof ws[i].account, "%s", g_account);
    }
    pthread_attr_t at;
    pthread_attr_init(&at);
    pthread_attr_setstacksize(&at, 256 * 1024);

    int started = 0;
    for (int i = 0; i < g_conns; i++) {
        if (pthread_create(&th[i], &at, worker_main, &ws[i])) {
            fprintf(stderr, "moxfbench: pthread_create failed after %d threads\n", i);
            break;
        }
        started++;
    }
    if (g_mode == M_IDLE) {
        /* wait (bounded) until every connection is logged in or failed */
        while (__atomic_load_n(&g_login_done, __ATOMIC_ACQUIRE) < started && now_ns() < g_deadline)
            usleep(10000);
        int in = 0;
        for (int i = 0; i < started; i++)
            in += ws[i].logged_in;
        fprintf(stderr, "moxfbench: idle: %d/%d connections logged in after %.3f s, holding %.1f s\n", in, g_conns,
                (now_ns() - g_t0) / 1e9, g_hold);
        fflush(stderr);
        __atomic_store_n(&g_hold_until, now_ns() + (int64_t)(g_hold * 1e9), __ATOMIC_RELEASE);
    }
    for (int i = 0; i < started; i++)
        pthread_join(th[i], NULL);
    int64_t t1 = now_ns();
    double secs = (t1 - g_t0) / 1e9;

    uint64_t bytes = 0, files = 0, blocks = 0, reqs = 0, mism = 0, acked = 0;
    int errors = 0, tmo = 0, inn = 0, dropped = 0;
    for (int i = 0; i < g_conns; i++) {
        bytes += ws[i].bytes;
        files += ws[i].files;
        blocks += ws[i].blocks;
        reqs += ws[i].requests;
        mism += ws[i].size_mismatch;
        acked += ws[i].nacked;
        errors += ws[i].errors;
        tmo |= ws[i].timedout;
        inn += ws[i].logged_in;
        dropped += ws[i].dropped;
        if (g_verbose)
            fprintf(stderr, "conn %d account=%s files=%llu bytes=%llu errors=%d timedout=%d\n", i, ws[i].account,
                    (unsigned long long)ws[i].files, (unsigned long long)ws[i].bytes, ws[i].errors, ws[i].timedout);
    }
    if (started < g_conns)
        errors += g_conns - started;
    long lost = 0;
    if (g_recvdir && (g_mode == M_UPLOAD || g_mode == M_RUSH))
        lost = count_lost(ws, g_conns);
    if (g_logfile && g_mode == M_UPLOAD)
        write_ack_log(ws, g_conns);
    char lost_s[32] = "na";
    if (g_recvdir)
        snprintf(lost_s, sizeof lost_s, "%ld", lost);
    char b50[32], b99[32], f50[32], f99[32], l50[32], l99[32], p50[32], p99[32];
    pct(ws, g_conns, offsetof(worker_t, blk), b50, b99, sizeof b50);
    pct(ws, g_conns, offsetof(worker_t, file), f50, f99, sizeof f50);
    pct(ws, g_conns, offsetof(worker_t, login), l50, l99, sizeof l50);
    pct(ws, g_conns, offsetof(worker_t, prompt), p50, p99, sizeof p50);
    double xsecs = secs > 0 ? secs : 1e-9;
    if (g_mode == M_RUSH) {
        printf("mode=rush handhelds=%d spread_s=%.1f logged_in=%d secs=%.4f prompt_p50_us=%s prompt_p99_us=%s "
               "login_p50_us=%s login_p99_us=%s uploaded=%llu fetched=%llu lost=%s errors=%d timeout=%d\n",
               g_conns, g_spread, inn, secs, p50, p99, l50, l99, (unsigned long long)acked,
               (unsigned long long)(files - acked), lost_s, errors, tmo);
    } else {
        printf("mode=%s conns=%d logged_in=%d files=%llu bytes=%llu secs=%.4f MBps=%.2f files_per_s=%.1f "
               "blk_p50_us=%s blk_p99_us=%s file_p50_us=%s file_p99_us=%s login_p50_us=%s login_p99_us=%s "
               "variant=%c block=%d blocks=%llu requests=%llu size_mismatch=%llu dropped=%d lost=%s errors=%d "
               "timeout=%d\n",
               modes[g_mode], g_conns, inn, (unsigned long long)files, (unsigned long long)bytes, secs,
               bytes / xsecs / 1e6, files / xsecs, g_mode == M_UPLOAD ? b50 : "na", g_mode == M_UPLOAD ? b99 : "na",
               f50, f99, l50, l99, g_variant, g_blocksize, (unsigned long long)blocks, (unsigned long long)reqs,
               (unsigned long long)mism, dropped, lost_s, errors, tmo);
    }
    fflush(stdout);
    for (int i = 0; i < g_conns; i++) {
        free(ws[i].blk.v);
        free(ws[i].file.v);
        free(ws[i].login.v);
        free(ws[i].prompt.v);
        free(ws[i].acked);
    }
    free(ws);
    free(th);
    free(g_pattern);
    return errors || lost ? 2 : tmo ? 3 : 0;
}
