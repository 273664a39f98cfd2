/* A trojan client over TLS 1.3 that asks its node for key updates while the node's write to it
 * waits:
 *
 *   tls_key_update_client NODE_PORT SNI PASSWORD TARGET_PORT UPDATES
 *
 * Connects to 127.0.0.1:NODE_PORT (a small receive buffer, so the node's writes stall soon), runs
 * the handshake (the certificate is not checked), sends the trojan request for
 * 127.0.0.1:TARGET_PORT and one line "GET\n", then stops reading until its receive queue has stayed
 * the same for a while: the node's write to it waits. Then it sends UPDATES KeyUpdate messages
 * that ask the node to update its keys too, a data byte after every 20, and reads the whole answer
 * to the node's close_notify. Prints one line:
 *
 *   bytes N sha256 HEX end close_notify
 *
 * or, when the answer broke off, "end error: <reason>" in place of "end close_notify". Exits 0
 * only for an answer ended by a close_notify.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static void die(const char *what)
{
    fprintf(stderr, "%s: ", what);
    ERR_print_errors_fp(stderr);
    fprintf(stderr, "\n");
    exit(2);
}

static void sleep_ms(long ms)
{
    struct timespec t = {.tv_sec = ms / 1000, .tv_nsec = (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* Waits (at most about 30 s) until the receive queue holds bytes and has not changed for 30 looks
 * 10 ms apart: the window is shut, and the node's send waits on it. */
static void wait_stalled(int fd)
{
    int last = -1, same = 0;
    for (int i = 0; i < 3000 && same < 30; ++i) {
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) != 0)
            die("FIONREAD");
        same = (queued > 0 && queued == last) ? same + 1 : 0;
        last = queued;
        sleep_ms(10);
    }
}

static void write_all(SSL *ssl, const void *data, size_t len)
{
    size_t done = 0;
    if (SSL_write_ex(ssl, data, len, &done) != 1 || done != len)
        die("SSL_write");
}

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s NODE_PORT SNI PASSWORD TARGET_PORT UPDATES\n", argv[0]);
        return 2;
    }
    const int node_port = atoi(argv[1]);
    const char *sni = argv[2];
    const char *password = argv[3];
    const int target_port = atoi(argv[4]);
    const int updates = atoi(argv[5]);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        die("socket");
    int rcvbuf = 32 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct timeval tv = {.tv_sec = 120};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(node_port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0)
        die("connect");

    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        die("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, sni);
    if (SSL_connect(ssl) != 1)
        die("SSL_connect");

    /* The trojan request: hex SHA-224 of the password, CRLF, CONNECT, 127.0.0.1:TARGET_PORT, CRLF. */
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (EVP_Digest(password, strlen(password), digest, &dlen, EVP_sha224(), NULL) != 1)
        die("sha224");
    unsigned char head[128];
    size_t h = 0;
    for (unsigned int i = 0; i < dlen; ++i)
        h += (size_t)sprintf((char *)head + h, "%02x", digest[i]);
    const unsigned char rest[] = {'\r', '\n', 1, 1, 127, 0, 0, 1,
                                  (unsigned char)(target_port >> 8), (unsigned char)target_port,
                                  '\r', '\n', 'G', 'E', 'T', '\n'};
    memcpy(head + h, rest, sizeof rest);
    h += sizeof rest;
    write_all(ssl, head, h);

    wait_stalled(fd);
    for (int i = 0; i < updates; ++i) {
        if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(ssl) != 1)
            die("key update");
        if (i % 20 == 19)
            write_all(ssl, ".", 1);
    }

    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), NULL);
    static unsigned char buf[1 << 16];
    unsigned long long total = 0;
    const char *end = NULL;
    char reason[256];
    for (;;) {
        size_t n = 0;
        if (SSL_read_ex(ssl, buf, sizeof buf, &n) == 1) {
            EVP_DigestUpdate(md, buf, n);
            total += n;
            continue;
        }
        int code = SSL_get_error(ssl, 0);
        if (code == SSL_ERROR_ZERO_RETURN) {
            end = "close_notify";
        } else {
            unsigned long e = ERR_get_error();
            const char *why = e ? ERR_reason_error_string(e) : NULL;
            snprintf(reason, sizeof reason, "error: %s (code %d)",
                     why ? why : "end of stream without close_notify", code);
            end = reason;
        }
        break;
    }
    unsigned char sum[32];
    EVP_DigestFinal_ex(md, sum, NULL);
    printf("bytes %llu sha256 ", total);
    for (int i = 0; i < 32; ++i)
        printf("%02x", sum[i]);
    printf(" end %s\n", end);
    const int ok = strcmp(end, "close_notify") == 0;
    if (ok)
        SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    return ok ? 0 : 1;
}
