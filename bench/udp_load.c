/* UDP through a SOCKS5 proxy's UDP association, for the UDP benchmark.

     udp_load echo PORT                        an echo server on 127.0.0.1:PORT
     udp_load rate PROXY ECHO SIZE INFLIGHT SECONDS
                                               SIZE-byte datagrams, INFLIGHT at a time, to ECHO
                                               through the proxy; prints "datagrams/s MB/s"
     udp_load ping PROXY ECHO SECONDS          one 100-byte datagram at a time; prints "p50 p99"
                                               of the round trips in milliseconds

   Each datagram carries a sequence number: an answer is counted only for a datagram still awaited,
   and one not answered within 200 ms counts as lost and makes room for the next. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define HEAD 10 /* 00 00 00, type 1, IPv4 address, port */
#define MAXSIZE 2048
/* Slots in the table of awaited datagrams. A sequence number picks its slot modulo this, so two
   numbers share a slot only when they are a multiple of 1024 apart. */
#define MAXFLIGHT 1024

/* Read from the monotonic clock, so a change of the wall clock during a run cannot distort rates
   or round trips. */
static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void die(const char *what) {
    perror(what);
    exit(1);
}

static struct sockaddr_in loopback(int port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

/* TCP may hand over a reply in parts, so this loops until all n bytes are in. An end of stream
   counts as a failure too and ends the program. */
static void read_exact(int fd, unsigned char *p, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) die("control read");
        p += r;
        n -= (size_t)r;
    }
}

/* The association: its control connection stays open for the run. Returns the UDP socket,
   connected to the relay. */
static int associate(int proxy_port, int *control) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = loopback(proxy_port);
    if (connect(c, (struct sockaddr *)&a, sizeof a) < 0) die("connect proxy");
    /* SOCKS version 5, one method offered, method 0: no authentication. */
    unsigned char buf[32] = {5, 1, 0};
    if (write(c, buf, 3) != 3) die("greeting");
    read_exact(c, buf, 2);
    /* Command 3 asks for a UDP association, address type 1 is IPv4. The zero address and port
       leave open where our datagrams will come from. */
    unsigned char req[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    if (write(c, req, 10) != 10) die("request");
    read_exact(c, buf, 4);
    /* Byte 1 is the reply code, 0 for success, and byte 3 the address type. Only for IPv4 are the
       bytes still to come exactly six, four of address and two of port, as the next read assumes. */
    if (buf[1] != 0 || buf[3] != 1) {
        fprintf(stderr, "associate refused: %d type %d\n", buf[1], buf[3]);
        exit(1);
    }
    read_exact(c, buf + 4, 6);
    struct sockaddr_in relay;
    memset(&relay, 0, sizeof relay);
    relay.sin_family = AF_INET;
    /* Address and port arrive in network order, which is what sockaddr_in holds, so they are
       copied without conversion. */
    memcpy(&relay.sin_addr, buf + 4, 4);
    memcpy(&relay.sin_port, buf + 8, 2);
    if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in local = loopback(0);
    if (bind(u, (struct sockaddr *)&local, sizeof local) < 0) die("bind");
    /* Connecting a UDP socket fixes its peer: send and recv need no address, and the kernel drops
       datagrams from other senders. */
    if (connect(u, (struct sockaddr *)&relay, sizeof relay) < 0) die("connect relay");
    *control = c;
    return u;
}

/* Builds a whole datagram in out and returns its length: size 100 gives 110. The sequence number
   takes the first four payload bytes, so size must be at least 4. It stays in host order because
   the same process reads it back. */
static size_t frame(unsigned char *out, int echo_port, uint32_t seq, size_t size) {
    memset(out, 0, HEAD);
    out[3] = 1;
    uint32_t lo = htonl(INADDR_LOOPBACK);
    memcpy(out + 4, &lo, 4);
    uint16_t p = htons(echo_port);
    memcpy(out + 8, &p, 2);
    memset(out + HEAD, 'u', size);
    memcpy(out + HEAD, &seq, sizeof seq);
    return HEAD + size;
}

static int echo(int port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = loopback(port);
    int big = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (bind(s, (struct sockaddr *)&a, sizeof a) < 0) die("bind echo");
    enum { BATCH = 64 };
    static unsigned char bufs[BATCH][MAXSIZE];
    struct mmsghdr msgs[BATCH];
    struct iovec iov[BATCH];
    struct sockaddr_in from[BATCH];
    for (;;) {
        /* Set up afresh each round: the kernel overwrites the name lengths, and the buffer lengths
           were cut to the received sizes for sending. */
        for (int i = 0; i < BATCH; i++) {
            iov[i].iov_base = bufs[i];
            iov[i].iov_len = MAXSIZE;
            memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        /* Blocks for the first datagram only, then takes what is already queued. A lone ping is
           answered at once, while a burst is handled up to 64 per call. */
        int n = recvmmsg(s, msgs, BATCH, MSG_WAITFORONE, NULL);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("recvmmsg");
        }
        /* The same headers serve for the answer: msg_name now holds the sender, which becomes the
           destination, and the length shrinks to what came in. */
        for (int i = 0; i < n; i++) iov[i].iov_len = msgs[i].msg_len;
        int sent = 0;
        while (sent < n) {
            int k = sendmmsg(s, msgs + sent, n - sent, 0);
            if (k < 0) {
                if (errno == EINTR) continue;
                break; /* the peer's buffer is full: its datagrams are lost */
            }
            sent += k;
        }
    }
    return 0;
}

static int rate(int proxy, int echo_port, size_t size, int inflight, double seconds) {
    int control;
    int u = associate(proxy, &control);
    static double sent_at[MAXFLIGHT];
    static uint32_t seq_of[MAXFLIGHT];
    unsigned char out[MAXSIZE + HEAD], in[MAXSIZE + 64];
    /* Numbers start at 1 because 0 in seq_of marks a free slot. */
    uint32_t next = 1;
    long answered = 0;
    double start = now(), end = start + seconds;
    /* Round trips not yet answered, slot by sequence number modulo the flight. */
    int waiting = 0;
    for (int i = 0; i < MAXFLIGHT; i++) seq_of[i] = 0;
    while (now() < end) {
        while (waiting < inflight) {
            uint32_t s = next++;
            int slot = s % MAXFLIGHT;
            /* Keeps waiting equal to the number of occupied slots: number 1025 falls on slot 1,
               and if number 1 is still there, its place is given back before the new one is
               counted. */
            if (seq_of[slot]) waiting--; /* overwritten: long lost */
            seq_of[slot] = s;
            sent_at[slot] = now();
            send(u, out, frame(out, echo_port, s, size), 0);
            waiting++;
        }
        struct pollfd p = {u, POLLIN, 0};
        /* The 50 ms limit lets the loop check for losses and for the end of the run even when
           nothing arrives. */
        int r = poll(&p, 1, 50);
        double t = now();
        if (r > 0) {
            for (;;) {
                ssize_t n = recv(u, in, sizeof in, MSG_DONTWAIT);
                if (n < 0) break;
                if ((size_t)n < HEAD + sizeof(uint32_t)) continue;
                uint32_t s;
                memcpy(&s, in + HEAD, sizeof s);
                int slot = s % MAXFLIGHT;
                /* A duplicate, or an answer that comes after its datagram was given up, finds its
                   slot free or taken by a newer number and is not counted. */
                if (seq_of[slot] != s) continue;
                seq_of[slot] = 0;
                waiting--;
                answered++;
            }
        }
        /* Given up on after 200 ms: room for the next. */
        for (uint32_t s = next - (uint32_t)inflight * 2; s != next; s++) {
            /* Early in the run the start of this range wraps below zero; those huge numbers match
               no slot, so they are passed over. */
            int slot = s % MAXFLIGHT;
            if (seq_of[slot] == s && t - sent_at[slot] > 0.2) {
                seq_of[slot] = 0;
                waiting--;
            }
        }
    }
    double took = now() - start;
    /* Only answered payload counts, one way and without the SOCKS header: 10000 answers of 1000
       bytes in 2 s print "5000 5.00". */
    printf("%.0f %.2f\n", answered / took, answered * (double)size / took / 1e6);
    close(u);
    close(control);
    return 0;
}

static int cmp(const void *a, const void *b) {
    /* Compared rather than subtracted: a difference of 0.3 ms would become 0 as an int. */
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static int ping(int proxy, int echo_port, double seconds) {
    int control;
    int u = associate(proxy, &control);
    unsigned char out[MAXSIZE + HEAD], in[MAXSIZE + 64];
    size_t cap = 1 << 20, count = 0;
    double *rtt = malloc(cap * sizeof *rtt);
    double end = now() + seconds;
    uint32_t seq = 1;
    while (now() < end && count < cap) {
        double t0 = now();
        send(u, out, frame(out, echo_port, seq, 100), 0);
        for (;;) {
            struct pollfd p = {u, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) {
                rtt[count++] = 200.0; /* lost: counted at the give-up time */
                break;
            }
            ssize_t n = recv(u, in, sizeof in, 0);
            /* Stays 0 for a short datagram or a failed recv, which never equals seq at the start
               of the run, so the wait goes on. */
            uint32_t s = 0;
            if (n >= (ssize_t)(HEAD + sizeof s)) memcpy(&s, in + HEAD, sizeof s);
            /* A late answer to an earlier ping carries an older number and is passed over, so it
               cannot pass for a very short round trip. */
            if (s == seq) {
                rtt[count++] = (now() - t0) * 1e3;
                break;
            }
        }
        seq++;
        usleep(2000);
    }
    qsort(rtt, count, sizeof *rtt, cmp);
    /* With 1000 sorted samples these are the entries at index 500 and 990. */
    printf("%.3f %.3f\n", rtt[count / 2], rtt[(size_t)(count * 0.99)]);
    close(u);
    close(control);
    return 0;
}

int main(int argc, char **argv) {
    if (argc >= 3 && !strcmp(argv[1], "echo")) return echo(atoi(argv[2]));
    if (argc >= 7 && !strcmp(argv[1], "rate")) {
        int inflight = atoi(argv[5]);
        /* A value out of range, or text that atoi reads as 0, becomes 64 rather than the nearest
           limit. The cap of 256 keeps the sweep over twice the flight within 512 distinct slots. */
        if (inflight < 1 || inflight > MAXFLIGHT / 4) inflight = 64;
        size_t size = (size_t)atoi(argv[4]);
        /* The upper limit, 2038, leaves room for the header within MAXSIZE; the lower one leaves
           room for the sequence number. */
        if (size < 8 || size > MAXSIZE - HEAD) size = 100;
        return rate(atoi(argv[2]), atoi(argv[3]), size, inflight, atof(argv[6]));
    }
    if (argc >= 5 && !strcmp(argv[1], "ping")) return ping(atoi(argv[2]), atoi(argv[3]), atof(argv[4]));
    fprintf(stderr, "usage: udp_load echo PORT | rate PROXY ECHO SIZE INFLIGHT SECONDS | ping PROXY ECHO SECONDS\n");
    return 2;
}
