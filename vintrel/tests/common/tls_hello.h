// TLS ClientHello bytes for the sniffing tests: a real client's first flight, or a hand-built one.
#pragma once

#include "common/proxy_stream.h"

#include <openssl/ssl.h>

#include <string>

namespace vintrel::testing {

// The first flight of a real TLS client (OpenSSL) asking for `sni` (none when empty).
inline Bytes real_client_hello(const std::string& sni) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, rbio, wbio);
    if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
    SSL_connect(ssl);  // wants to read the server's answer: the hello is in wbio
    Bytes out(static_cast<std::size_t>(BIO_pending(wbio)));
    BIO_read(wbio, out.data(), static_cast<int>(out.size()));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return out;
}

inline void put16(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

struct HelloSpec {
    Bytes name = Bytes{'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'};
    int name_type = 0;
    std::size_t session_id_len = 32;
    bool with_sni = true;
    bool other_extension_first = true;
};

// A hand-built ClientHello record, for the shapes a real client never sends.
inline Bytes build_hello(const HelloSpec& h) {
    Bytes body;
    body.push_back(0x03);
    body.push_back(0x03);
    body.insert(body.end(), 32, 0xAB);  // random
    body.push_back(static_cast<std::uint8_t>(h.session_id_len));
    body.insert(body.end(), h.session_id_len, 0x11);
    put16(body, 4);
    put16(body, 0x1301);
    put16(body, 0x1302);
    body.push_back(1);
    body.push_back(0);
    Bytes ext;
    if (h.other_extension_first) {
        put16(ext, 0x000b);
        put16(ext, 2);
        ext.push_back(1);
        ext.push_back(0);
    }
    if (h.with_sni) {
        Bytes sn;
        put16(sn, h.name.size() + 3);
        sn.push_back(static_cast<std::uint8_t>(h.name_type));
        put16(sn, h.name.size());
        sn.insert(sn.end(), h.name.begin(), h.name.end());
        put16(ext, 0);
        put16(ext, sn.size());
        ext.insert(ext.end(), sn.begin(), sn.end());
    }
    put16(body, ext.size());
    body.insert(body.end(), ext.begin(), ext.end());
    Bytes hs{0x01, 0, static_cast<std::uint8_t>(body.size() >> 8),
             static_cast<std::uint8_t>(body.size())};
    hs.insert(hs.end(), body.begin(), body.end());
    Bytes rec{0x16, 0x03, 0x01};
    put16(rec, hs.size());
    rec.insert(rec.end(), hs.begin(), hs.end());
    return rec;
}

}  // namespace vintrel::testing
