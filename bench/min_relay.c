/* The least a TLS-style relay road can cost: what the engine pair does to every byte, and nothing
 * else. Two of these run as a pair, like the engine's client and node:
 *
 *   min_relay client LISTEN_PORT NODE_PORT        plain from the listener, records to the node
 *   min_relay node   LISTEN_PORT TARGET_PORT      records from the client, plain to the target
 *
 * (all on 127.0.0.1). Each direction of a connection is one thread with blocking sockets. The
 * sealing side reads once (up to 16 KiB), encrypts in place with AES-256-GCM and writes the record
 * once; the opening side reads as much as the socket has into a buffer of a few records, decrypts
 * each whole record in place and writes its plaintext once. A record is a 2-byte length, the
 * ciphertext and its 16-byte tag; the nonce is a counter per direction, the key fixed: no
 * handshake, no framing beyond the record, no copies. A benchmark reference, not a protocol.
 *
 *   cc -O2 -o min_relay bench/min_relay.c -lcrypto -lpthread
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define PLAIN 16384
#define TAG 16
#define HEAD 2
#define RECORD (HEAD + PLAIN + TAG)
#define AHEAD (4 * RECORD)

static const unsigned char KEY[32] = "min_relay reference key 32 bytes";

struct dir {
    int from, to;
    int seal; /* 1: plain in, records out; 0: records in, plain out */
};

static int connect_port(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
        perror("connect");
        if (fd >= 0) close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

static int write_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

static void nonce_of(unsigned char nonce[12], uint64_t counter) {
    memset(nonce, 0, 12);
    memcpy(nonce, &counter, sizeof counter);
}

static void seal_loop(struct dir* d, EVP_CIPHER_CTX* ctx) {
    static __thread unsigned char rec[RECORD];
    uint64_t counter = 0;
    for (;;) {
        ssize_t n = recv(d->from, rec + HEAD, PLAIN, 0);
        if (n <= 0) return;
        unsigned char nonce[12];
        nonce_of(nonce, counter++);
        int len = 0;
        EVP_EncryptInit_ex(ctx, NULL, NULL, NULL, nonce);
        EVP_EncryptUpdate(ctx, rec + HEAD, &len, rec + HEAD, (int)n);
        EVP_EncryptFinal_ex(ctx, rec + HEAD + n, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG, rec + HEAD + n);
        rec[0] = (unsigned char)(n >> 8);
        rec[1] = (unsigned char)n;
        if (write_all(d->to, rec, HEAD + (size_t)n + TAG) != 0) return;
    }
}

static void open_loop(struct dir* d, EVP_CIPHER_CTX* ctx) {
    static __thread unsigned char buf[AHEAD];
    size_t have = 0;
    uint64_t counter = 0;
    for (;;) {
        ssize_t n = recv(d->from, buf + have, AHEAD - have, 0);
        if (n <= 0) return;
        have += (size_t)n;
        size_t pos = 0;
        while (have - pos >= HEAD) {
            size_t len = ((size_t)buf[pos] << 8) | buf[pos + 1];
            if (have - pos < HEAD + len + TAG) break;
            unsigned char* body = buf + pos + HEAD;
            unsigned char nonce[12];
            nonce_of(nonce, counter++);
            int out = 0;
            EVP_DecryptInit_ex(ctx, NULL, NULL, NULL, nonce);
            EVP_DecryptUpdate(ctx, body, &out, body, (int)len);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG, body + len);
            if (EVP_DecryptFinal_ex(ctx, body + len, &out) != 1) {
                fprintf(stderr, "bad record\n");
                return;
            }
            if (write_all(d->to, body, len) != 0) return;
            pos += HEAD + len + TAG;
        }
        memmove(buf, buf + pos, have - pos);
        have -= pos;
    }
}

static void* run_dir(void* arg) {
    struct dir* d = arg;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (d->seal)
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), NULL, KEY, NULL);
    else
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), NULL, KEY, NULL);
    if (d->seal)
        seal_loop(d, ctx);
    else
        open_loop(d, ctx);
    EVP_CIPHER_CTX_free(ctx);
    shutdown(d->to, SHUT_WR);
    return NULL;
}

struct conn {
    int a, b;
    int client;
};

static void* run_conn(void* arg) {
    struct conn* c = arg;
    /* The client seals what its listener gives and opens what the node answers; the node the
     * other way round. */
    struct dir up = {c->a, c->b, c->client}, down = {c->b, c->a, !c->client};
    pthread_t t;
    pthread_create(&t, NULL, run_dir, &up);
    run_dir(&down);
    pthread_join(t, NULL);
    close(c->a);
    close(c->b);
    free(c);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 4 || (strcmp(argv[1], "client") != 0 && strcmp(argv[1], "node") != 0)) {
        fprintf(stderr, "usage: %s client|node LISTEN_PORT NEXT_PORT\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const int client = strcmp(argv[1], "client") == 0;
    const int next = atoi(argv[3]);
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[2]))};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (struct sockaddr*)&a, sizeof a) != 0 || listen(ls, 128) != 0) {
        perror("listen");
        return 1;
    }
    for (;;) {
        int fd = accept(ls, NULL, NULL);
        if (fd < 0) continue;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int out = connect_port(next);
        if (out < 0) {
            close(fd);
            continue;
        }
        struct conn* c = malloc(sizeof *c);
        c->a = fd;
        c->b = out;
        c->client = client;
        pthread_t t;
        pthread_create(&t, NULL, run_conn, c);
        pthread_detach(t);
    }
}
