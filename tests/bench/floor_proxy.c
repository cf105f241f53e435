/*
 * floor_proxy: the least kernel work a tunnel needs, as a yardstick for the helper's CPU per new
 * tunnel. Not part of the product and not a usable proxy: no logging, no timeouts, no limits
 * beyond fixed buffers.
 *
 * Inbound on 127.0.0.1:PORT, told apart by the first byte: SOCKS5 (0x05; CONNECT only) or HTTP
 * CONNECT. Outbound to one upstream, SOCKS5 with its login pipelined into one write, or HTTP
 * CONNECT with Basic. Then a plain recv/send relay with half-closes until both sides are done.
 * One thread, one epoll set; each socket is added once, edge-triggered, and never modified, so a
 * tunnel costs two epoll_ctl calls; the upstream handshake is written right after connect() so
 * a loopback connect needs no completion wait.
 *
 *   FLOOR_UP_USER=u FLOOR_UP_PASS=p [FLOOR_USER=a FLOOR_PASS=b] \
 *       floor_proxy PORT socks5|http UPSTREAM_HOST UPSTREAM_PORT
 *
 * With FLOOR_USER set, clients must log in (RFC 1929 / Proxy-Authorization Basic), so the
 * exchange is the same one the harness has with the helper. Secrets come from the environment,
 * not the command line, where any local user could read them.
 *
 * Side by side with the helper and tinyproxy in the benchmark harness (../shared/bench):
 *
 *   cd ../shared/bench && BENCH_PUT_BIN=<helper release build> ./bench.py --no-far \
 *       --systems direct,tinyproxy --put project=adapters/helper.sh \
 *       --put floor=<repository>/tests/bench/floor_adapter.sh
 *
 * and read cpu-conn-http / cpu-conn-socks5. The same load with CPU split into user and system
 * time, and system calls per tunnel from strace (BENCH_DIR names the harness if it is not
 * ../shared/bench beside the repository):
 *
 *   BENCH_PUT_BIN=<helper> tests/bench/tunnel_cpu.py --strace floor=tests/bench/floor_adapter.sh \
 *       project=<harness>/adapters/helper.sh tinyproxy=<harness>/adapters/tinyproxy.sh:http
 *
 * tests/bench/floor_check.py checks this proxy itself: both protocols each way, byte counts,
 * half-close, and bad input turned away.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { BUF = 16384, HEAD_MAX = 8192, ADDR_MAX = 1 + 1 + 255 + 2 };

/* Tunnel phases. The client's handshake bytes and the upstream's replies are parsed from the
 * relay buffers themselves; what is left in them after a handshake is tunnel data. */
enum phase { P_FIRST, P_SOCKS_LOGIN, P_SOCKS_REQUEST, P_HTTP_HEAD, P_UP_REPLY, P_RELAY };

struct dir { /* bytes read from one socket, waiting to be sent to the other */
    unsigned char buf[BUF];
    size_t len, off;
    int eof;      /* recv returned 0 */
    int shut;     /* FIN passed on to the other side */
    int readable; /* edge seen and not yet drained */
    int fin_seen; /* the peer's FIN is queued: a short read no longer means drained */
};

struct tunnel;
struct end {
    struct tunnel *t;
    int side; /* 0 client, 1 upstream */
};

struct tunnel {
    int fd[2];
    struct end ends[2];
    struct dir d[2]; /* d[0]: client -> upstream, d[1]: upstream -> client */
    int writable[2];
    enum phase phase;
    int socks;              /* client spoke SOCKS5 */
    int up_step;            /* SOCKS5 upstream replies seen so far */
    unsigned char hs[1024]; /* the upstream handshake, sent before any tunnel data */
    size_t hs_len, hs_off;
    unsigned char target[ADDR_MAX]; /* SOCKS5 form: ATYP, address, port */
    size_t target_len;
    int dead;
    struct tunnel *next_dead;
};

static struct {
    int ep, lfd;
    int up_socks;
    struct sockaddr_storage up;
    socklen_t up_len;
    const char *up_user, *up_pass;
    const char *user, *pass; /* inbound login; NULL = none */
    char up_basic[512];      /* base64 of up_user:up_pass */
    char basic[512];         /* base64 of user:pass */
    struct tunnel *dead;     /* freed after the current batch of events */
} G;

static void b64(const char *a, const char *b, char *out, size_t cap) {
    static const char tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char in[512];
    int n = snprintf(in, sizeof in, "%s:%s", a, b);
    if (n < 0 || (size_t)n >= sizeof in || ((size_t)n + 2) / 3 * 4 + 1 > cap) {
        fprintf(stderr, "login too long\n");
        exit(2);
    }
    size_t o = 0;
    for (int i = 0; i < n; i += 3) {
        unsigned v = (unsigned char)in[i] << 16;
        if (i + 1 < n) v |= (unsigned char)in[i + 1] << 8;
        if (i + 2 < n) v |= (unsigned char)in[i + 2];
        out[o++] = tab[v >> 18 & 63];
        out[o++] = tab[v >> 12 & 63];
        out[o++] = i + 1 < n ? tab[v >> 6 & 63] : '=';
        out[o++] = i + 2 < n ? tab[v & 63] : '=';
    }
    out[o] = 0;
}

/* Compares without stopping at the first difference, so timing does not reveal a prefix. */
static int same(const void *a, size_t al, const char *b) {
    size_t bl = strlen(b);
    unsigned char diff = al != bl;
    for (size_t i = 0; i < al && i < bl; i++)
        diff |= ((const unsigned char *)a)[i] ^ (unsigned char)b[i];
    return diff == 0;
}

static void kill_tunnel(struct tunnel *t) {
    if (t->dead) return;
    t->dead = 1;
    for (int i = 0; i < 2; i++)
        if (t->fd[i] >= 0) close(t->fd[i]);
    t->next_dead = G.dead;
    G.dead = t;
}

/* Sends everything or as much as the socket takes; -1 on error. */
static int send_some(int fd, const void *p, size_t n, size_t *sent) {
    ssize_t m = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (m < 0) {
        *sent = 0;
        return errno == EAGAIN ? 0 : -1;
    }
    *sent = (size_t)m;
    return 0;
}

/* A reply that ends the tunnel: best effort, then close. */
static void fail(struct tunnel *t, const void *msg, size_t n) {
    (void)send(t->fd[0], msg, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    kill_tunnel(t);
}
#define FAIL_TEXT(t, s) fail(t, s, sizeof(s) - 1)

static void socks_fail(struct tunnel *t, unsigned char code) {
    unsigned char r[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    fail(t, r, sizeof r);
}

/* The upstream could not be reached or refused the tunnel. */
static void refuse(struct tunnel *t) {
    if (t->socks)
        socks_fail(t, 5);
    else
        FAIL_TEXT(t, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

/* Reads what the socket has into d (or nothing if d is full); 1 got bytes or EOF, 0 nothing
 * now, -1 error. A short read means the socket is drained, so no EAGAIN read is spent, unless
 * the FIN is queued behind the bytes: its edge may have come with theirs, so no other follows. */
static int fill(int fd, struct dir *d) {
    if (!d->readable || d->eof || d->len == BUF) return 0;
    ssize_t n = recv(fd, d->buf + d->len, BUF - d->len, MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EAGAIN) return -1;
        d->readable = 0;
        return 0;
    }
    if (n == 0) {
        d->eof = 1;
        d->readable = 0;
        return 1;
    }
    if ((size_t)n < BUF - d->len && !d->fin_seen) d->readable = 0;
    d->len += (size_t)n;
    return 1;
}

static void consume(struct dir *d, size_t n) {
    memmove(d->buf, d->buf + n, d->len - n);
    d->len -= n;
}

static int host_ok(const unsigned char *h, size_t n) {
    if (n == 0) return 0;
    for (size_t i = 0; i < n; i++)
        if (h[i] <= ' ' || h[i] >= 0x7f || h[i] == ':' || h[i] == '/' || h[i] == '[' || h[i] == ']')
            return 0;
    return 1;
}

/* "host:port" / "[v6]:port" into the SOCKS5 address form; 0 on success. */
static int target_from_text(struct tunnel *t, const char *s, size_t n) {
    const char *colon = NULL;
    for (size_t i = n; i > 0; i--)
        if (s[i - 1] == ':') {
            colon = s + i - 1;
            break;
        }
    size_t digits = colon ? (size_t)(s + n - colon - 1) : 0;
    if (!colon || digits == 0 || digits > 5) return -1;
    unsigned port = 0;
    for (const char *p = colon + 1; p < s + n; p++) {
        if (*p < '0' || *p > '9') return -1;
        port = port * 10 + (unsigned)(*p - '0');
    }
    if (port == 0 || port > 65535) return -1;
    char host[256];
    size_t hl = (size_t)(colon - s);
    if (hl >= 2 && s[0] == '[' && s[hl - 1] == ']') {
        s++;
        hl -= 2;
    }
    if (hl == 0 || hl >= sizeof host) return -1;
    memcpy(host, s, hl);
    host[hl] = 0;
    unsigned char *o = t->target;
    if (inet_pton(AF_INET, host, o + 1) == 1) {
        o[0] = 1;
        t->target_len = 1 + 4;
    } else if (inet_pton(AF_INET6, host, o + 1) == 1) {
        o[0] = 4;
        t->target_len = 1 + 16;
    } else {
        if (!host_ok((unsigned char *)host, hl)) return -1;
        o[0] = 3;
        o[1] = (unsigned char)hl;
        memcpy(o + 2, host, hl);
        t->target_len = 2 + hl;
    }
    o[t->target_len++] = (unsigned char)(port >> 8);
    o[t->target_len++] = (unsigned char)port;
    return 0;
}

/* Sends what is left of the upstream handshake; -1 when the tunnel is over. */
static int send_handshake(struct tunnel *t) {
    while (t->hs_off < t->hs_len && t->writable[1]) {
        size_t m;
        if (send_some(t->fd[1], t->hs + t->hs_off, t->hs_len - t->hs_off, &m) < 0) {
            refuse(t);
            return -1;
        }
        if (m < t->hs_len - t->hs_off) t->writable[1] = 0;
        t->hs_off += m;
    }
    return 0;
}

/* Opens the upstream connection and writes its whole handshake at once: on loopback connect()
 * has usually completed by the time it returns, so the send goes out without a wait for
 * writability; otherwise it fails with EAGAIN and the first EPOLLOUT sends it. */
static void dial(struct tunnel *t) {
    unsigned char *out = t->hs;
    size_t n = 0;
    const unsigned char *a = t->target;
    if (G.up_socks) {
        size_t ul = strlen(G.up_user), pl = strlen(G.up_pass);
        out[n++] = 5, out[n++] = 1, out[n++] = 2;
        out[n++] = 1, out[n++] = (unsigned char)ul;
        memcpy(out + n, G.up_user, ul), n += ul;
        out[n++] = (unsigned char)pl;
        memcpy(out + n, G.up_pass, pl), n += pl;
        out[n++] = 5, out[n++] = 1, out[n++] = 0;
        memcpy(out + n, a, t->target_len), n += t->target_len;
    } else {
        char text[INET6_ADDRSTRLEN + 2];
        const char *host = text;
        int hl;
        if (a[0] == 1) {
            inet_ntop(AF_INET, a + 1, text, sizeof text);
        } else if (a[0] == 4) {
            text[0] = '[';
            inet_ntop(AF_INET6, a + 1, text + 1, sizeof text - 2);
            strcat(text, "]");
        }
        if (a[0] == 3) {
            host = (const char *)a + 2;
            hl = a[1];
        } else {
            hl = (int)strlen(text);
        }
        const unsigned char *pb = a + t->target_len - 2;
        unsigned port = (unsigned)pb[0] << 8 | pb[1];
        int m = snprintf((char *)out, sizeof t->hs,
                         "CONNECT %.*s:%u HTTP/1.1\r\nHost: %.*s:%u\r\n"
                         "Proxy-Authorization: Basic %s\r\n\r\n",
                         hl, host, port, hl, host, port, G.up_basic);
        if (m < 0 || (size_t)m >= sizeof t->hs) {
            refuse(t);
            return;
        }
        n = (size_t)m;
    }
    t->hs_len = n;
    t->hs_off = 0;
    t->phase = P_UP_REPLY;
    int fd = socket(G.up.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        refuse(t);
        return;
    }
    t->fd[1] = fd;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                             .data.ptr = &t->ends[1]};
    if ((connect(fd, (struct sockaddr *)&G.up, G.up_len) < 0 && errno != EINPROGRESS) ||
        epoll_ctl(G.ep, EPOLL_CTL_ADD, fd, &ev) < 0) {
        refuse(t);
        return;
    }
    t->writable[1] = 1;
    send_handshake(t);
}

/* Sends pending bytes of direction i (d[0] to the upstream, d[1] to the client); -1 when the
 * tunnel is over. */
static int flush_dir(struct tunnel *t, int i) {
    struct dir *d = &t->d[i];
    int to = 1 - i;
    while (d->off < d->len && t->writable[to]) {
        size_t m;
        if (send_some(t->fd[to], d->buf + d->off, d->len - d->off, &m) < 0) {
            kill_tunnel(t);
            return -1;
        }
        if (m < d->len - d->off) t->writable[to] = 0;
        d->off += m;
    }
    if (d->off == d->len) d->off = d->len = 0;
    return 0;
}

/* Parses the client's handshake in d[0]; returns 1 when the target is known. */
static int client_handshake(struct tunnel *t) {
    struct dir *d = &t->d[0];
    unsigned char *b = d->buf;
    for (;;) {
        switch (t->phase) {
            case P_FIRST:
                if (d->len < 1) return 0;
                t->socks = b[0] == 5;
                if (!t->socks) {
                    if (b[0] < 'A' || b[0] > 'Z') {
                        FAIL_TEXT(t,
                                  "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: "
                                  "close\r\n\r\n");
                        return 0;
                    }
                    t->phase = P_HTTP_HEAD;
                    continue;
                }
                if (d->len < 2 || d->len < 2u + b[1]) return 0;
                {
                    int want = G.user ? 2 : 0, ok = 0;
                    for (int i = 0; i < b[1]; i++) ok |= b[2 + i] == want;
                    unsigned char r[2] = {5, (unsigned char)(ok ? want : 0xff)};
                    size_t m;
                    if (!ok) {
                        fail(t, r, 2);
                        return 0;
                    }
                    send_some(t->fd[0], r, 2, &m);
                    if (m != 2) {
                        kill_tunnel(t);
                        return 0;
                    }
                    consume(d, 2u + b[1]);
                    t->phase = G.user ? P_SOCKS_LOGIN : P_SOCKS_REQUEST;
                }
                continue;
            case P_SOCKS_LOGIN: {
                if (d->len < 2) return 0;
                size_t ul = b[1];
                if (d->len < 3 + ul || d->len < 3 + ul + b[2 + ul]) return 0;
                size_t pl = b[2 + ul];
                int good = b[0] == 1 && same(b + 2, ul, G.user) & same(b + 3 + ul, pl, G.pass);
                unsigned char r[2] = {1, (unsigned char)(good ? 0 : 1)};
                if (!good) {
                    fail(t, r, 2);
                    return 0;
                }
                size_t m;
                send_some(t->fd[0], r, 2, &m);
                if (m != 2) {
                    kill_tunnel(t);
                    return 0;
                }
                consume(d, 3 + ul + pl);
                t->phase = P_SOCKS_REQUEST;
                continue;
            }
            case P_SOCKS_REQUEST: {
                if (d->len < 5) return 0;
                size_t al = b[3] == 1 ? 4 : b[3] == 4 ? 16 : b[3] == 3 ? 1u + b[4] : 0;
                if (b[0] != 5 || al == 0) {
                    socks_fail(t, 8);
                    return 0;
                }
                if (d->len < 4 + al + 2) return 0;
                if (b[1] != 1) {
                    socks_fail(t, 7);
                    return 0;
                }
                if (b[3] == 3 && !host_ok(b + 5, b[4])) {
                    socks_fail(t, 4);
                    return 0;
                }
                memcpy(t->target, b + 3, 1 + al + 2);
                t->target_len = 1 + al + 2;
                consume(d, 4 + al + 2);
                return 1;
            }
            case P_HTTP_HEAD: {
                unsigned char *end = memmem(b, d->len, "\r\n\r\n", 4);
                if (!end) {
                    if (d->len >= HEAD_MAX)
                        FAIL_TEXT(t,
                                  "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: "
                                  "close\r\n\r\n");
                    return 0;
                }
                size_t head = (size_t)(end - b) + 4;
                const char *s = (const char *)b, *eol = memmem(s, head, "\r\n", 2);
                if (head < 9 || strncmp(s, "CONNECT ", 8) != 0) {
                    FAIL_TEXT(
                        t,
                        "HTTP/1.1 405 Method Not Allowed\r\nAllow: CONNECT\r\nContent-Length: 0\r\n"
                        "Connection: close\r\n\r\n");
                    return 0;
                }
                const char *tg = s + 8, *sp = memchr(tg, ' ', (size_t)(eol - tg));
                if (!sp || target_from_text(t, tg, (size_t)(sp - tg)) < 0) {
                    FAIL_TEXT(t,
                              "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: "
                              "close\r\n\r\n");
                    return 0;
                }
                if (G.user) {
                    int ok = 0;
                    for (const char *h = eol + 2; h < (const char *)end;) {
                        const char *e = memmem(h, (size_t)((const char *)end + 2 - h), "\r\n", 2);
                        if (e - h > 20 && strncasecmp(h, "Proxy-Authorization:", 20) == 0) {
                            const char *v = h + 20;
                            while (v < e && *v == ' ') v++;
                            if (e - v > 6 && strncasecmp(v, "Basic ", 6) == 0) {
                                v += 6;
                                while (v < e && *v == ' ') v++;
                                const char *ve = e;
                                while (ve > v && ve[-1] == ' ') ve--;
                                ok |= same(v, (size_t)(ve - v), G.basic);
                            }
                        }
                        h = e + 2;
                    }
                    if (!ok) {
                        FAIL_TEXT(
                            t,
                            "HTTP/1.1 407 Proxy Authentication Required\r\n"
                            "Proxy-Authenticate: Basic realm=\"floor\"\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n");
                        return 0;
                    }
                }
                consume(d, head);
                return 1;
            }
            default:
                return 0;
        }
    }
}

/* Parses the upstream's replies at the front of d[1]; 1 when the tunnel is open, -1 refused. */
static int upstream_reply(struct tunnel *t) {
    struct dir *d = &t->d[1];
    unsigned char *b = d->buf;
    if (!G.up_socks) {
        unsigned char *end = memmem(b, d->len, "\r\n\r\n", 4);
        if (!end) return d->len >= HEAD_MAX || d->eof ? -1 : 0;
        if (end - b < 12 || memcmp(b, "HTTP/1.", 7) != 0 || memcmp(b + 8, " 200", 4) != 0 ||
            (b[12] != ' ' && b[12] != '\r'))
            return -1;
        consume(d, (size_t)(end - b) + 4);
        return 1;
    }
    for (;;) {
        size_t need = t->up_step < 2 ? 2 : 5;
        if (d->len < need) return d->eof ? -1 : 0;
        switch (t->up_step) {
            case 0:
                if (b[0] != 5 || b[1] != 2) return -1;
                break;
            case 1:
                if (b[0] != 1 || b[1] != 0) return -1;
                break;
            default: {
                if (b[0] != 5 || b[1] != 0) return -1;
                need = b[3] == 1 ? 10 : b[3] == 4 ? 22 : b[3] == 3 ? 7u + b[4] : 0;
                if (need == 0) return -1;
                if (d->len < need) return d->eof ? -1 : 0;
                consume(d, need);
                return 1;
            }
        }
        consume(d, need);
        t->up_step++;
    }
}

/* Moves bytes both ways and passes each EOF on; the tunnel ends when both directions have. */
static void relay(struct tunnel *t) {
    for (int progress = 1; progress && !t->dead;) {
        progress = 0;
        for (int i = 0; i < 2 && !t->dead; i++) {
            struct dir *d = &t->d[i];
            int to = 1 - i;
            if (d->len == 0) {
                int r = fill(t->fd[i], d);
                if (r < 0) {
                    kill_tunnel(t);
                    return;
                }
                progress |= r;
            }
            if (d->len) {
                size_t before = d->off;
                if (flush_dir(t, i) < 0) return;
                progress |= d->off != before || d->len == 0;
            }
            if (d->eof && d->len == 0 && !d->shut) {
                d->shut = 1;
                /* Once the other way is done too, close() sends the FIN; a shutdown would be spent.
                 */
                if (!(t->d[to].eof && t->d[to].len == 0)) shutdown(t->fd[to], SHUT_WR);
            }
        }
    }
    if (!t->dead && t->d[0].shut && t->d[1].shut) kill_tunnel(t);
}

static void step(struct tunnel *t) {
    if (t->phase < P_UP_REPLY) {
        int r = fill(t->fd[0], &t->d[0]);
        if (r < 0) {
            kill_tunnel(t);
            return;
        }
        if (client_handshake(t) == 1)
            dial(t);
        else if (!t->dead && t->d[0].eof)
            kill_tunnel(t);
        return;
    }
    if (t->phase == P_UP_REPLY) {
        if (send_handshake(t) < 0 || t->hs_off < t->hs_len) return;
        if (fill(t->fd[1], &t->d[1]) < 0) {
            refuse(t);
            return;
        }
        int r = upstream_reply(t);
        if (r == 0) return;
        if (r < 0) {
            refuse(t);
            return;
        }
        static const unsigned char socks_ok[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
        static const char http_ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
        const void *ok = t->socks ? (const void *)socks_ok : http_ok;
        size_t n = t->socks ? sizeof socks_ok : sizeof http_ok - 1, m;
        /* A fresh socket's buffer always takes a reply this short. */
        if (send_some(t->fd[0], ok, n, &m) < 0 || m != n) {
            kill_tunnel(t);
            return;
        }
        t->phase = P_RELAY;
    }
    relay(t);
}

static void accept_all(void) {
    for (int k = 0; k < 64; k++) {
        int fd = accept4(G.lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        struct tunnel *t = calloc(1, sizeof *t);
        if (!t) {
            close(fd);
            return;
        }
        t->fd[0] = fd;
        t->fd[1] = -1;
        t->writable[0] = 1;
        for (int i = 0; i < 2; i++) t->ends[i] = (struct end){t, i};
        struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                                 .data.ptr = &t->ends[0]};
        if (epoll_ctl(G.ep, EPOLL_CTL_ADD, fd, &ev) < 0) {
            close(fd);
            free(t);
        }
    }
}

int main(int argc, char **argv) {
    if (argc != 5 || (strcmp(argv[2], "socks5") && strcmp(argv[2], "http"))) {
        fprintf(stderr,
                "usage: FLOOR_UP_USER=u FLOOR_UP_PASS=p [FLOOR_USER=a FLOOR_PASS=b] "
                "%s PORT socks5|http UPSTREAM_HOST UPSTREAM_PORT\n",
                argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    G.up_socks = strcmp(argv[2], "socks5") == 0;
    G.up_user = getenv("FLOOR_UP_USER");
    G.up_pass = getenv("FLOOR_UP_PASS");
    G.user = getenv("FLOOR_USER");
    G.pass = getenv("FLOOR_PASS");
    if (!G.up_user || !G.up_pass || strlen(G.up_user) > 255 || strlen(G.up_pass) > 255) {
        fprintf(stderr,
                "FLOOR_UP_USER and FLOOR_UP_PASS must name the upstream login (1-255 bytes)\n");
        return 2;
    }
    if (G.user && *G.user == 0) G.user = NULL;
    if (G.user && !G.pass) G.pass = "";
    if (G.user) b64(G.user, G.pass, G.basic, sizeof G.basic);
    b64(G.up_user, G.up_pass, G.up_basic, sizeof G.up_basic);

    struct addrinfo hints = {.ai_socktype = SOCK_STREAM}, *ai;
    if (getaddrinfo(argv[3], argv[4], &hints, &ai) != 0) {
        fprintf(stderr, "cannot resolve the upstream %s:%s\n", argv[3], argv[4]);
        return 2;
    }
    memcpy(&G.up, ai->ai_addr, ai->ai_addrlen);
    G.up_len = ai->ai_addrlen;
    freeaddrinfo(ai);

    char *e;
    long port = strtol(argv[1], &e, 10);
    struct sockaddr_in la = {.sin_family = AF_INET,
                             .sin_port = htons((uint16_t)port),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    int one = 1;
    G.lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    setsockopt(G.lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    /* Accepted sockets inherit TCP_NODELAY from the listener: one call here saves one per tunnel.
     */
    setsockopt(G.lfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (*e || port < 1 || port > 65535 || bind(G.lfd, (struct sockaddr *)&la, sizeof la) < 0 ||
        listen(G.lfd, 4096) < 0) {
        perror("listen");
        return 1;
    }
    G.ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event lev = {.events = EPOLLIN, .data.ptr = NULL};
    epoll_ctl(G.ep, EPOLL_CTL_ADD, G.lfd, &lev);

    struct epoll_event evs[256];
    for (;;) {
        int n = epoll_wait(G.ep, evs, 256, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            perror("epoll_wait");
            return 1;
        }
        for (int i = 0; i < n; i++) {
            struct end *en = evs[i].data.ptr;
            if (!en) {
                accept_all();
                continue;
            }
            struct tunnel *t = en->t;
            if (t->dead) continue;
            uint32_t ev = evs[i].events;
            if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) t->d[en->side].readable = 1;
            if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) t->d[en->side].fin_seen = 1;
            if (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) t->writable[en->side] = 1;
            step(t);
        }
        while (G.dead) {
            struct tunnel *t = G.dead;
            G.dead = t->next_dead;
            free(t);
        }
    }
}
