/* A load generator for a trojan node that costs far less a tunnel than the node does, so that the
 * node's own rate on several cores shows (a Python client behind a local proxy spends more a tunnel
 * than the node it measures):
 *
 *   trojan_load NODE_PORT SNI PASSWORD TARGET_PORT PATH THREADS SECONDS
 *
 * Each thread, until SECONDS have passed: connects to 127.0.0.1:NODE_PORT, runs a TLS handshake
 * (the peer's certificate is not checked; the last session it got is offered again, as a client
 * that keeps its sessions does), sends the trojan request for 127.0.0.1:TARGET_PORT with an HTTP
 * GET of PATH on it, reads the answer to its end and closes. Prints one line:
 *
 *   done N failed M seconds S reused R
 *
 * counting the tunnels whose answer began "HTTP/1.1 200" and ended with the connection, and the
 * handshakes that resumed a session. Several of these side by side load a node better than one
 * with many threads: OpenSSL's locks and malloc's are per process.
 *
 *   cc -O2 -o trojan_load bench/trojan_load.c -lssl -lcrypto -lpthread
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static SSL_CTX *ctx;
static const char *sni;
static int node_port;
static char request[1024];
static size_t request_len;
static double deadline;

struct count {
    long done, failed, reused;
};

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

/* One tunnel: 1 if its whole answer came, 0 if not. `sess` is the session to offer, replaced by
 * the one this handshake gave. */
static int one(SSL_SESSION **sess, long *reused)
{
    int ok = 0;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(node_port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one_ = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one_, sizeof one_);
    struct timeval tv = {.tv_sec = 10};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return 0;
    }
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, sni);
    if (*sess)
        SSL_set_session(ssl, *sess);
    int shook = SSL_connect(ssl) == 1;
    if (shook && SSL_session_reused(ssl))
        ++*reused;
    if (shook && SSL_write(ssl, request, (int)request_len) == (int)request_len) {
        char buf[16384];
        size_t got = 0;
        int head_ok = 0;
        for (;;) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) {
                int e = SSL_get_error(ssl, n);
                ok = head_ok && (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL);
                break;
            }
            if (got == 0)
                head_ok = n >= 12 && memcmp(buf, "HTTP/1.1 200", 12) == 0;
            got += (size_t)n;
        }
        /* Our close_notify keeps the session resumable: OpenSSL drops it from a connection freed
         * without one. */
        SSL_shutdown(ssl);
        SSL_SESSION *s = SSL_get1_session(ssl);
        if (s) {
            if (*sess)
                SSL_SESSION_free(*sess);
            *sess = s;
        }
    }
    SSL_free(ssl);
    close(fd);
    return ok;
}

static void *worker(void *arg)
{
    struct count *c = arg;
    SSL_SESSION *sess = NULL;
    while (now() < deadline) {
        if (one(&sess, &c->reused))
            c->done++;
        else
            c->failed++;
    }
    if (sess)
        SSL_SESSION_free(sess);
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 8) {
        fprintf(stderr, "usage: %s NODE_PORT SNI PASSWORD TARGET_PORT PATH THREADS SECONDS\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    node_port = atoi(argv[1]);
    sni = argv[2];
    int target_port = atoi(argv[4]);
    int threads = atoi(argv[6]);
    double seconds = atof(argv[7]);

    unsigned char md[28];
    unsigned int mdlen = 0;
    EVP_Digest(argv[3], strlen(argv[3]), md, &mdlen, EVP_sha224(), NULL);
    char *p = request;
    for (unsigned i = 0; i < mdlen; i++)
        p += sprintf(p, "%02x", md[i]);
    /* CRLF, CONNECT, IPv4 127.0.0.1, the port, CRLF, then the payload. */
    unsigned char head[] = {'\r', '\n', 1, 1, 127, 0, 0, 1, (unsigned char)(target_port >> 8),
                            (unsigned char)target_port, '\r', '\n'};
    memcpy(p, head, sizeof head);
    p += sizeof head;
    p += sprintf(p, "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n", argv[5], target_port);
    request_len = (size_t)(p - request);

    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);

    pthread_t *t = calloc((size_t)threads, sizeof *t);
    struct count *c = calloc((size_t)threads, sizeof *c);
    double start = now();
    deadline = start + seconds;
    for (int i = 0; i < threads; i++)
        pthread_create(&t[i], NULL, worker, &c[i]);
    long done = 0, failed = 0, reused = 0;
    for (int i = 0; i < threads; i++) {
        pthread_join(t[i], NULL);
        done += c[i].done;
        failed += c[i].failed;
        reused += c[i].reused;
    }
    printf("done %ld failed %ld seconds %.3f reused %ld\n", done, failed, now() - start, reused);
    return 0;
}
