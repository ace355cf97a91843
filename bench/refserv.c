/*
 * refserv.c - the reference points MoxFServ's figures are read against: the
 * same protocol, one blocking thread per connection, and nothing else. Not a
 * product: no passwords (every login is accepted), no settings, no log.
 *
 *   no -d/-U/-r     the protocol's limit: login prompt, login, uploads that
 *                   are thrown away, an outbox of -n files of -s bytes held
 *                   in memory (per connection); no file work at all.
 *   -d DIR          the file floor for delivery: the outbox is the regular
 *                   files in DIR, shared by every connection;
 *   -U DIR          ... or DIR/<account>/, each account's own outbox, laid
 *                   out like the server's users directory. Per delivered file:
 *                   open, fstat, pread, unlink (once confirmed), close.
 *   -r DIR          the file floor for uploads: each one is written to
 *                   NAME.rcv, then fdatasync, rename to SEQ_account_name and
 *                   an fsync of DIR before it is acknowledged.
 *   -l              with -d/-U, the checks a delivery needs so that a file
 *                   still being written never goes and is never deleted
 *                   under its writer: a read lease while the file is read
 *                   (two fcntl), a stat of its name and a lease again
 *                   before the unlink (one fstatat, one fcntl).
 *
 * The work is done in the plainest way, blocking calls on the connection's
 * own thread, so its figures are what the work itself costs on this machine
 * and storage. Frames: see src/protocol/Frames.h; the window of delivered
 * blocks is 8 beyond the last DataAck.
 *
 * Build: part of the project's build (build/bench/tools/refserv), or alone:
 *        cc -O2 -pthread -o refserv bench/refserv.c
 * Run:   refserv [-b ADDR] [-p PORT] [-o PORTFILE] [-n FILES -s SIZE]
 *                [-d DIR | -U DIR] [-l] [-r DIR] [-m MAXLIST] [-T SECONDS]
 * Binds to loopback by default; -p 0 takes a free port, written to PORTFILE.
 * Stops by itself after -T seconds (default 3600) or on SIGTERM/SIGINT and
 * prints a one-line summary on stderr.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define RXCAP (65536 + 64)
#define TXCAP (256 * 1024)
#define TX_RESERVE (96 * 1024) /* free room needed before one frame is handled */
#define WINDOW 8               /* data blocks sent beyond the last DataAck */

static char g_bind[64] = "127.0.0.1";
static int g_port = 2066;
static const char *g_portfile;
static long g_out_files = 0;
static long long g_out_size = 65536;
static int g_max_list = 32;
static double g_life = 3600.0;
static volatile sig_atomic_t g_stop = 0;
static uint8_t *g_data; /* what the in-memory outbox files are made of */
static int g_outdfd = -1;   /* -d: the shared outbox */
static int g_usersdfd = -1; /* -U: the users directory */
static int g_rcvdfd = -1;   /* -r: the receive directory */
static int g_leases = 0;    /* -l: the writer checks of a delivery */
static unsigned long g_upseq; /* names of stored uploads; guarded by g_seq_mx */
static pthread_mutex_t g_seq_mx = PTHREAD_MUTEX_INITIALIZER;
static int64_t g_end;

/* totals of closed connections; guarded by st_mx */
static unsigned long long st_conns, st_up_bytes, st_up_files, st_dn_bytes, st_dn_files, st_failed;
static pthread_mutex_t st_mx = PTHREAD_MUTEX_INITIALIZER;

typedef struct conn {
    int fd;
    uint8_t *rx;
    size_t rlen;
    uint8_t *tx;
    size_t tlen, toff;
    int logged_in, bs, upload_only;
    char account[128];
    /* upload */
    int uploading;
    uint32_t ublock;
    int64_t ubytes;
    int ufd;
    char uname[400], utmp[410];
    /* delivery */
    long files_left; /* in-memory outbox */
    int delivering, list_n, file_idx, sending, last_ack;
    uint32_t dblock;
    int64_t dbytes, dsize;
    int odfd;       /* the outbox directory of this delivery (-d or -U) */
    int own_odfd;   /* odfd is this connection's to close (-U) */
    int dfd;        /* the file being delivered */
    char (*names)[256];
    unsigned long long up_bytes, up_files, dn_bytes, dn_files;
    int dead;
} conn_t;

static int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void put32(uint8_t *p, int32_t v)
{
    uint32_t u = (uint32_t)v;
    p[0] = u & 255; p[1] = (u >> 8) & 255; p[2] = (u >> 16) & 255; p[3] = (u >> 24) & 255;
}

/* one frame appended to the output; process_input keeps TX_RESERVE free */
static uint8_t *out_frame(conn_t *c, uint8_t cmd, int len)
{
    if (c->tlen + 3 + (size_t)len > TXCAP) {
        c->dead = 1;
        return NULL;
    }
    uint8_t *d = c->tx + c->tlen;
    d[0] = cmd;
    d[1] = len & 255;
    d[2] = (len >> 8) & 255;
    c->tlen += 3 + (size_t)len;
    return d + 3;
}

static void out_str(conn_t *c, uint8_t cmd, const void *p, int len)
{
    uint8_t *d = out_frame(c, cmd, len);
    if (d && len)
        memcpy(d, p, (size_t)len);
}

/* blocks sent since the last acknowledged one (sequence bytes wrap at 256) */
static int seq_diff(uint32_t a, int b)
{
    int x = (int)(a & 255);
    if (b > x)
        x += 256;
    return x - b;
}

/* as many data blocks as the window allows */
static void send_blocks(conn_t *c)
{
    if (!c->sending)
        return;
    int n = c->bs;
    while (n == c->bs) {
        if (seq_diff(c->dblock, c->last_ack) > WINDOW)
            return;
        int64_t left = c->dsize - c->dbytes;
        n = left >= c->bs ? c->bs : (int)left;
        uint8_t *d = out_frame(c, 'P', n + 1);
        if (!d)
            return;
        d[0] = (uint8_t)c->dblock;
        if (c->dfd >= 0) {
            if (n > 0 && pread(c->dfd, d + 1, (size_t)n, c->dbytes) != n) {
                c->dead = 1;
                return;
            }
        } else {
            memcpy(d + 1, g_data + (c->dblock * 13u) % 64u, (size_t)n);
        }
        c->dbytes += n;
        c->dblock++;
        c->dn_bytes += (unsigned long long)n;
    }
    if (g_leases && c->dfd >= 0)
        (void)fcntl(c->dfd, F_SETLEASE, F_UNLCK);
    c->sending = 0; /* the short block is out: the file is complete */
}

/* announces the next file of the list; 0 when the list is done */
static int next_file(conn_t *c)
{
    for (;;) {
        c->file_idx++;
        if (c->file_idx >= c->list_n)
            return 0;
        uint8_t ann[4 + 256];
        int nl;
        if (c->odfd >= 0) {
            c->dfd = openat(c->odfd, c->names[c->file_idx], O_RDONLY | O_CLOEXEC);
            struct stat st;
            if (c->dfd < 0)
                continue; /* taken by another connection meanwhile */
            if (fstat(c->dfd, &st) < 0 || st.st_size > 0x7fffffffLL) {
                c->dead = 1;
                return 0;
            }
            c->dsize = st.st_size;
            if (g_leases)
                (void)fcntl(c->dfd, F_SETLEASE, F_RDLCK);
            nl = snprintf((char *)ann + 4, sizeof ann - 4, "%s", c->names[c->file_idx]);
        } else {
            nl = snprintf((char *)ann + 4, sizeof ann - 4, "ref%05d.bin", c->file_idx);
            c->dsize = g_out_size;
        }
        put32(ann, (int32_t)c->dsize);
        out_str(c, 'L', ann, 4 + nl);
        c->dblock = 0;
        c->dbytes = 0;
        c->last_ack = -1;
        c->sending = 1;
        send_blocks(c);
        return 1;
    }
}

/* the regular files of the outbox, at most -m; sets list_n */
static void list_outbox(conn_t *c)
{
    c->list_n = 0;
    if (g_usersdfd >= 0 && c->odfd < 0) {
        c->odfd = openat(g_usersdfd, c->account, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        c->own_odfd = 1;
    }
    if (c->odfd < 0)
        return;
    int lfd = dup(c->odfd);
    DIR *dir = lfd >= 0 ? fdopendir(lfd) : NULL;
    if (!dir) {
        if (lfd >= 0)
            close(lfd);
        return;
    }
    struct dirent *e;
    while (c->list_n < g_max_list && (e = readdir(dir)) != NULL)
        if ((e->d_type == DT_REG || e->d_type == DT_UNKNOWN) && e->d_name[0] != '.')
            snprintf(c->names[c->list_n++], 256, "%s", e->d_name);
    closedir(dir);
}

static void start_upload(conn_t *c, const uint8_t *p, int len)
{
    int nl = 0;
    while (4 + nl < len && nl < 254 && p[4 + nl])
        nl++;
    const char *name = len > 4 ? (const char *)p + 4 : "";
    out_str(c, 'G', name, nl);
    if (g_rcvdfd >= 0) {
        pthread_mutex_lock(&g_seq_mx);
        unsigned long q = ++g_upseq;
        pthread_mutex_unlock(&g_seq_mx);
        snprintf(c->uname, sizeof c->uname, "%lX_%s_%.*s", q, c->account, nl > 200 ? 200 : nl, name);
        for (char *x = c->uname; *x; x++)
            if (*x == '/' || (unsigned char)*x < 32)
                *x = '_';
        snprintf(c->utmp, sizeof c->utmp, "%s.rcv", c->uname);
        if (c->ufd >= 0)
            close(c->ufd);
        c->ufd = openat(g_rcvdfd, c->utmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (c->ufd < 0) {
            c->dead = 1;
            return;
        }
    }
    c->uploading = 1;
    c->ublock = 0;
    c->ubytes = 0;
}

static void upload_block(conn_t *c, const uint8_t *p, int len)
{
    if (len < 1 || !c->uploading)
        return;
    if (p[0] != (uint8_t)c->ublock) {
        out_str(c, 'X', NULL, 0);
        return;
    }
    int n = len - 1;
    if (c->ufd >= 0 && n > 0 && write(c->ufd, p + 1, (size_t)n) != n) {
        c->dead = 1;
        return;
    }
    c->ublock++;
    c->ubytes += n;
    c->up_bytes += (unsigned long long)n;
    if (n >= c->bs) {
        uint8_t s = (uint8_t)c->ublock;
        out_str(c, 'Y', &s, 1);
        return;
    }
    if (c->ufd >= 0) {
        /* acknowledged only once the file and its name are on disk */
        if (fdatasync(c->ufd) || renameat(g_rcvdfd, c->utmp, g_rcvdfd, c->uname) || fsync(g_rcvdfd)) {
            c->dead = 1;
            return;
        }
        close(c->ufd);
        c->ufd = -1;
    }
    uint8_t cnt[4];
    put32(cnt, (int32_t)c->ubytes);
    out_str(c, 'C', cnt, 4);
    out_str(c, 'L', NULL, 0);
    c->uploading = 0;
    c->up_files++;
}

static void login(conn_t *c, uint8_t cmd, const uint8_t *p, int len)
{
    int bs = 0, upload_only = 0, time_variant = 0;
    switch (cmd) {
    case 'O': bs = 512; upload_only = 1; break;
    case 'U': bs = 512; break;
    case 'D': bs = 8192; break;
    case 'N': bs = 8192; upload_only = 1; break;
    case 'A': bs = 1456; break;
    case 'a': bs = 1456; time_variant = 1; break;
    case 'E': bs = 1456; upload_only = 1; break;
    case 'e': bs = 1456; upload_only = 1; time_variant = 1; break;
    }
    c->bs = bs;
    c->upload_only = upload_only;
    c->logged_in = 1;
    int al = 0;
    while (al < len && al < (int)sizeof c->account - 1 && p[al] != '@')
        al++;
    memcpy(c->account, p, (size_t)al);
    c->account[al] = 0;
    /* an account names a directory: nothing that leaves the users directory */
    for (char *x = c->account; *x; x++)
        if (*x == '/' || (unsigned char)*x < 32)
            *x = '_';
    if (!strcmp(c->account, "..") || !strcmp(c->account, ".") || !c->account[0])
        snprintf(c->account, sizeof c->account, "_");
    if (time_variant) {
        char ts[32];
        time_t t = time(NULL);
        struct tm tm;
        localtime_r(&t, &tm);
        int n = (int)strftime(ts, sizeof ts, "%Y%m%d%H%M%S", &tm);
        out_str(c, 'T', ts, n);
    } else {
        out_str(c, 'L', NULL, 0);
    }
}

static void handle_frame(conn_t *c, uint8_t cmd, const uint8_t *p, int len)
{
    if (strchr("OUDNAaEe", cmd) && cmd && !c->logged_in) {
        login(c, cmd, p, len);
        return;
    }
    if (!c->logged_in) {
        out_str(c, 'O', NULL, 0);
        return;
    }
    switch (cmd) {
    case 'L':
        if (len > 0) {
            start_upload(c, p, len);
            return;
        }
        if (c->upload_only) {
            out_str(c, 'X', NULL, 0);
            return;
        }
        if (c->odfd >= 0 || g_usersdfd >= 0)
            list_outbox(c);
        else
            c->list_n = (int)(c->files_left < g_max_list ? c->files_left : g_max_list);
        c->file_idx = -1;
        c->delivering = 1;
        if (!next_file(c)) {
            c->delivering = 0;
            out_str(c, 'X', NULL, 0);
        }
        return;
    case 'G':
        upload_block(c, p, len);
        return;
    case 'Z':
        if (len < 1)
            return;
        c->last_ack = p[0];
        send_blocks(c);
        return;
    case 'C':
        if (len < 2 || !c->delivering)
            return;
        if (!c->sending)
            c->dn_files++;
        if (c->dfd >= 0) {
            if (g_leases) {
                /* the name still names the file sent, and nobody writes it */
                struct stat named;
                (void)fstatat(c->odfd, c->names[c->file_idx], &named, 0);
                (void)fcntl(c->dfd, F_SETLEASE, F_RDLCK);
            }
            unlinkat(c->odfd, c->names[c->file_idx], 0);
            close(c->dfd);
            c->dfd = -1;
        } else if (c->odfd < 0) {
            c->files_left--;
        }
        if (!next_file(c)) {
            c->delivering = 0;
            out_str(c, 'X', NULL, 0);
        }
        return;
    default: /* 'M', 'X' and unknown letters: no answer */
        return;
    }
}

/* handles the complete frames of rx; -1 closes the connection */
static int process_input(conn_t *c)
{
    size_t off = 0;
    int handled = 0;
    for (;;) {
        size_t avail = c->rlen - off;
        if (avail < 3)
            break;
        uint8_t *f = c->rx + off;
        int L = f[1] | (f[2] << 8);
        if (L & 0x8000)
            return -1; /* a length no frame can have */
        if (avail < 3 + (size_t)L)
            break;
        if (c->tlen + TX_RESERVE > TXCAP)
            break; /* the replies leave first */
        handle_frame(c, f[0], f + 3, L);
        off += 3 + (size_t)L;
        handled++;
        if (c->dead)
            return -1;
    }
    if (off) {
        memmove(c->rx, c->rx + off, c->rlen - off);
        c->rlen -= off;
    }
    return handled;
}

static conn_t *conn_new(int fd)
{
    conn_t *c = calloc(1, sizeof *c);
    if (!c)
        return NULL;
    c->rx = malloc(RXCAP);
    c->tx = malloc(TXCAP);
    c->names = calloc((size_t)g_max_list, 256);
    if (!c->rx || !c->tx || !c->names) {
        free(c->rx);
        free(c->tx);
        free(c->names);
        free(c);
        return NULL;
    }
    c->fd = fd;
    c->dfd = c->ufd = -1;
    c->odfd = g_outdfd;
    c->files_left = g_out_files;
    c->last_ack = -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    out_str(c, 'O', NULL, 0); /* LoginPrompt */
    return c;
}

static void conn_free(conn_t *c)
{
    pthread_mutex_lock(&st_mx);
    st_conns++;
    st_up_bytes += c->up_bytes;
    st_up_files += c->up_files;
    st_dn_bytes += c->dn_bytes;
    st_dn_files += c->dn_files;
    st_failed += (unsigned long long)c->dead;
    pthread_mutex_unlock(&st_mx);
    close(c->fd);
    if (c->dfd >= 0)
        close(c->dfd);
    if (c->ufd >= 0)
        close(c->ufd);
    if (c->own_odfd && c->odfd >= 0)
        close(c->odfd);
    free(c->names);
    free(c->rx);
    free(c->tx);
    free(c);
}

static int flush_out(conn_t *c)
{
    while (c->toff < c->tlen) {
        ssize_t n = send(c->fd, c->tx + c->toff, c->tlen - c->toff, MSG_NOSIGNAL);
        if (n > 0) {
            c->toff += (size_t)n;
            continue;
        }
        /* the send timeout wakes the thread to look at the clock */
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) && now_ns() < g_end && !g_stop)
            continue;
        return -1;
    }
    c->toff = c->tlen = 0;
    return 0;
}

/* one connection: read what comes, handle every complete frame, write the
 * replies of one read in one go */
static void *conn_thread(void *arg)
{
    conn_t *c = arg;
    struct timeval tv = { 1, 0 };
    setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (flush_out(c) < 0)
        goto done;
    while (!g_stop && now_ns() < g_end) {
        ssize_t r = recv(c->fd, c->rx + c->rlen, RXCAP - c->rlen, 0);
        if (r == 0)
            break;
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            break;
        }
        c->rlen += (size_t)r;
        int h = 1, bad = 0;
        /* a frame left over because the output was full is handled once it drained */
        while (h > 0 && !bad) {
            h = process_input(c);
            bad = h < 0 || flush_out(c) < 0;
        }
        if (bad)
            break;
    }
done:
    conn_free(c);
    return NULL;
}

static int make_listener(void)
{
    struct sockaddr_storage ss;
    socklen_t sl;
    memset(&ss, 0, sizeof ss);
    int fam;
    if (strchr(g_bind, ':')) {
        struct sockaddr_in6 *a = (struct sockaddr_in6 *)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((uint16_t)g_port);
        if (inet_pton(AF_INET6, g_bind, &a->sin6_addr) != 1)
            return -1;
        sl = sizeof *a;
        fam = AF_INET6;
    } else {
        struct sockaddr_in *a = (struct sockaddr_in *)&ss;
        a->sin_family = AF_INET;
        a->sin_port = htons((uint16_t)g_port);
        if (inet_pton(AF_INET, g_bind, &a->sin_addr) != 1)
            return -1;
        sl = sizeof *a;
        fam = AF_INET;
    }
    int fd = socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    /* the server asks for the largest backlog too; the kernel clamps both alike */
    if (bind(fd, (struct sockaddr *)&ss, sl) || listen(fd, 65535)) {
        close(fd);
        return -1;
    }
    if (g_port == 0) {
        getsockname(fd, (struct sockaddr *)&ss, &sl);
        g_port = ntohs(fam == AF_INET ? ((struct sockaddr_in *)&ss)->sin_port : ((struct sockaddr_in6 *)&ss)->sin6_port);
    }
    return fd;
}

static void on_signal(int s)
{
    (void)s;
    g_stop = 1;
}

static void run_threads(int lfd)
{
    pthread_attr_t at;
    pthread_attr_init(&at);
    pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&at, 256 * 1024);
    while (!g_stop && now_ns() < g_end) {
        struct pollfd pf = { lfd, POLLIN, 0 };
        if (poll(&pf, 1, 500) != 1)
            continue;
        int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE)
                usleep(10000); /* out of descriptors: the queue waits */
            continue;
        }
        conn_t *c = conn_new(fd);
        if (!c) {
            close(fd);
            continue;
        }
        pthread_t t;
        if (pthread_create(&t, &at, conn_thread, c))
            conn_free(c);
    }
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
    return (long long)(v * (double)m);
}

static void usage(void)
{
    fprintf(stderr,
        "usage: refserv [-b ADDR] [-p PORT] [-o PORTFILE] [-n FILES] [-s SIZE] [-m MAXLIST]\n"
        "               [-d DIR | -U DIR] [-l] [-r DIR] [-T SECS]\n"
        "  -b ADDR      bind address (default 127.0.0.1; ::1 for IPv6)\n"
        "  -p PORT      port (default 2066; 0: a free one)\n"
        "  -o FILE      write the port to FILE once listening\n"
        "  -n N, -s SZ  without -d/-U: N files of SZ bytes (K/M/G) in each connection's\n"
        "               outbox, made in memory (default 0: the outbox is empty)\n"
        "  -m N         files delivered per OutboxRequest at most (default 32)\n"
        "  -d DIR       the outbox is the regular files in DIR, shared by all connections\n"
        "  -U DIR       each account's outbox is DIR/ACCOUNT/ (as the server's UsersDir)\n"
        "  -l           with -d/-U: a read lease while a file is read, a stat of its name\n"
        "               and a lease again before it is deleted (a delivery's writer checks)\n"
        "  -r DIR       uploads are stored durably in DIR as SEQ_ACCOUNT_NAME\n"
        "  -T SECS      stop by itself after SECS seconds (default 3600)\n");
    exit(64);
}

static int open_dir(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "refserv: cannot open %s: %s\n", path, strerror(errno));
        exit(1);
    }
    return fd;
}

int main(int argc, char **argv)
{
    int opt;
    while ((opt = getopt(argc, argv, "b:p:o:n:s:m:T:d:U:lr:h")) != -1) {
        switch (opt) {
        case 'b': snprintf(g_bind, sizeof g_bind, "%s", optarg); break;
        case 'p': g_port = atoi(optarg); break;
        case 'o': g_portfile = optarg; break;
        case 'n': g_out_files = atol(optarg); break;
        case 's': g_out_size = parse_size(optarg); break;
        case 'm': g_max_list = atoi(optarg); break;
        case 'T': g_life = atof(optarg); break;
        case 'd': g_outdfd = open_dir(optarg); break;
        case 'U': g_usersdfd = open_dir(optarg); break;
        case 'r': g_rcvdfd = open_dir(optarg); break;
        case 'l': g_leases = 1; break;
        default: usage();
        }
    }
    if (g_port < 0 || g_port > 65535 || g_out_size < 0 || g_out_size > 0x7fffffffLL || g_max_list < 1 ||
        g_max_list > 4096 || g_life <= 0 || (g_outdfd >= 0 && g_usersdfd >= 0))
        usage();
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    g_data = malloc(8192 + 128);
    if (!g_data)
        return 1;
    for (int i = 0; i < 8192 + 128; i++)
        g_data[i] = (uint8_t)(i * 17 + 3);
    int lfd = make_listener();
    if (lfd < 0) {
        fprintf(stderr, "refserv: cannot listen on %s port %d: %s\n", g_bind, g_port, strerror(errno));
        return 1;
    }
    if (g_portfile) {
        char tmp[4096];
        snprintf(tmp, sizeof tmp, "%s.tmp", g_portfile);
        FILE *f = fopen(tmp, "w");
        if (!f || fprintf(f, "%d\n", g_port) < 0 || fclose(f) || rename(tmp, g_portfile)) {
            fprintf(stderr, "refserv: cannot write %s\n", g_portfile);
            return 1;
        }
    }
    const int files = g_outdfd >= 0 || g_usersdfd >= 0 || g_rcvdfd >= 0;
    fprintf(stderr, "refserv: listening on %s port %d, %s\n", g_bind, g_port,
            files ? "file floor" : "protocol limit (no file work)");
    g_end = now_ns() + (int64_t)(g_life * 1e9);
    run_threads(lfd);
    close(lfd);
    pthread_mutex_lock(&st_mx);
    fprintf(stderr,
            "refserv: stopped; closed connections=%llu failed=%llu upload_files=%llu upload_bytes=%llu "
            "delivered_files=%llu delivered_bytes=%llu\n",
            st_conns, st_failed, st_up_files, st_up_bytes, st_dn_files, st_dn_bytes);
    pthread_mutex_unlock(&st_mx);
    return 0;
}
