// The server's side of a VMess connection for tests: encodes the response header and chunks the
// way a standard server does and decodes what the client wrote (its header skipped by length).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "proxy/vmess/header.h"
#include "proxy/vmess/stream.h"

namespace vintrel::proxy::vmess::test {

// A clock and a random source that hand out what the test scripted, in order.
struct Scripted {
    // Handed out unchanged on each call, so time stands still until the test assigns another
    // value; an unset one is passed on as unset.
    std::optional<std::uint64_t> now;
    std::deque<std::uint8_t> bytes;
    // Makes each fill fail even when enough bytes are queued.
    bool broken = false;

    // Both callbacks hold `this`, so this object must stay in place and outlive the returned
    // entropy; bytes added or flags set later still take effect.
    VMessEntropy entropy() {
        return VMessEntropy{[this] { return now; },
                            [this](ByteSpan out) -> Result<void> {
                                // The size is checked before anything is popped, so a failed
                                // request uses up nothing: asking for 4 bytes with 3 queued fails
                                // and leaves all 3.
                                if (broken || bytes.size() < out.size())
                                    return fail_other("no entropy");
                                for (auto& b : out) {
                                    b = bytes.front();
                                    bytes.pop_front();
                                }
                                return Result<void>{};
                            }};
    }
    // Braces matter: add({3, 7}) queues the bytes 3 and 7, while add(3, 7) queues 7 three times.
    void add(std::initializer_list<std::uint8_t> b) { bytes.insert(bytes.end(), b); }
    void add(std::size_t n, std::uint8_t v) { bytes.insert(bytes.end(), n, v); }
};

// A fixed session: request key 0..15, request IV 16..31, response byte 32.
inline VMessSessionKeys fixed_keys(std::uint8_t iv_fill = 0) {
    VMessSessionKeys k;
    for (std::uint8_t i = 0; i < 16; ++i) {
        k.request_body_key[i] = i;
        // Zero selects the counting IV, so an all-zero IV cannot be requested; any other value
        // fills all 16 bytes.
        k.request_body_iv[i] = iv_fill ? iv_fill : static_cast<std::uint8_t>(16 + i);
    }
    k.response_header = 32;
    // The response pair is derived from the request pair, so the loop must have finished; a
    // different `iv_fill` therefore changes the response IV too.
    k.response_body_key = common::crypto::md5(k.request_body_key);
    k.response_body_iv = common::crypto::md5(k.request_body_iv);
    return k;
}

// Writes run under the request pair and reads under the response pair, the mirror of
// ServerPeer::create. `security` must be a name the cipher lookup accepts, since the check below
// does not stop the function.
inline std::unique_ptr<VMessStream> client_stream(ProxyStreamPtr inner,
                                                  const VMessSessionKeys& keys,
                                                  std::string_view security = "aes-128-gcm") {
    auto enc = vmess_cipher_by_name(security, keys.request_body_key, keys.request_body_iv);
    auto dec = vmess_cipher_by_name(security, keys.response_body_key, keys.response_body_iv);
    EXPECT_TRUE(enc && dec);
    return std::make_unique<VMessStream>(std::move(inner), std::move(*enc), std::move(*dec),
                                         ShakeSizeParser(keys.request_body_iv),
                                         ShakeSizeParser(keys.response_body_iv), keys);
}

struct DecodedChunk {
    Bytes payload;
    // Covers payload, 16-byte tag and padding, but not the 2 length bytes: 50 payload bytes with
    // padding 10 give 76.
    std::size_t length = 0;  // L as declared
    std::size_t padding = 0;
};

// Sending (`enc`, `write_sizes`, `cfb`, `wire`) and receiving (`dec`, `read_sizes`) advance
// separately, each in step with the client. Use one peer per connection, and call response_header
// before the first chunk, because calls append to `wire` in order.
struct ServerPeer {
    VMessSessionKeys keys;
    common::AeadCipher enc, dec;
    ShakeSizeParser write_sizes, read_sizes;
    common::crypto::Aes128Cfb cfb;
    Bytes wire;          // what the server sends
    bool padded = true;  // chunk padding (option 0x08): a datagram association has none

    static ServerPeer create(const VMessSessionKeys& k, std::string_view security = "aes-128-gcm") {
        auto enc = vmess_cipher_by_name(security, k.response_body_key, k.response_body_iv);
        auto dec = vmess_cipher_by_name(security, k.request_body_key, k.request_body_iv);
        auto cfb = common::crypto::Aes128Cfb::create(k.response_body_key, k.response_body_iv,
                                                     common::crypto::Aes128Cfb::Direction::Encrypt);
        EXPECT_TRUE(enc && dec && cfb);
        // Positional initialisation: the values must follow the member order. Swapping the two
        // ciphers or the two size parsers would still compile.
        return ServerPeer{k,
                          std::move(*enc),
                          std::move(*dec),
                          ShakeSizeParser(k.response_body_iv),
                          ShakeSizeParser(k.request_body_iv),
                          std::move(*cfb),
                          {},
                          true};
    }

    // The 4 header bytes and a command of `command` bytes, all under one key stream.
    void response_header(std::uint8_t first, Bytes command = {}) {
        // The third byte flags a command and the fourth is its length, so a command must fit in
        // 255 bytes; a 5-byte one makes a 9-byte header.
        Bytes h{first, 0, static_cast<std::uint8_t>(command.empty() ? 0 : 1),
                static_cast<std::uint8_t>(command.size())};
        h.insert(h.end(), command.begin(), command.end());
        EXPECT_TRUE(cfb.apply(h));
        wire.insert(wire.end(), h.begin(), h.end());
    }

    // One chunk; `declared` replaces L when set (a damaged length).
    void chunk(ConstByteSpan payload, std::optional<std::size_t> declared = std::nullopt) {
        // The padding draw comes before the length mask, from the same sequence. Draws 0x9848 and
        // 0x1946 give padding 8, so 50 payload bytes make L = 74 (0x004A), sent as 0x190C. Without
        // padding this draw is skipped entirely, and the mask takes it instead.
        const std::size_t padding = padded ? write_sizes.next_size_mask() & 0x3F : 0;
        // An override alters only the length field; the body keeps its real size.
        const std::size_t len = declared.value_or(payload.size() + 16 + padding);
        const std::size_t at = wire.size();
        wire.resize(at + 2);
        write_sizes.mask_size(len, std::span<std::uint8_t, 2>(wire.data() + at, 2));
        Bytes body(payload.begin(), payload.end());
        // Room for the tag; an empty payload leaves a tag-only body, which serves as the end
        // chunk.
        body.resize(payload.size() + 16);
        const auto nonce = common::next_vmess_nonce(std::get<common::VMessNonce>(enc.nonce));
        EXPECT_TRUE(enc.key.seal(nonce, {}, ByteSpan(body).first(payload.size()),
                                 std::span<std::uint8_t, 16>(body.data() + payload.size(), 16)));
        // Padding follows the tag and is not sealed, so its value is never checked.
        body.resize(body.size() + padding, 0x5A);
        wire.insert(wire.end(), body.begin(), body.end());
    }

    // The client's chunks in `data` (after its header); fails the test on a chunk that does not
    // open.
    std::vector<DecodedChunk> decode(ConstByteSpan data) {
        std::vector<DecodedChunk> out;
        std::size_t pos = 0;
        // A single leftover byte ends the loop without a test failure.
        while (pos + 2 <= data.size()) {
            DecodedChunk c;
            c.padding = padded ? read_sizes.next_size_mask() & 0x3F : 0;
            c.length =
                ((std::size_t{data[pos]} << 8) | data[pos + 1]) ^ read_sizes.next_size_mask();
            pos += 2;
            // The second condition also keeps the subtractions below from wrapping; L equal to
            // padding plus 16 is a valid empty chunk.
            if (pos + c.length > data.size() || c.length < c.padding + 16) {
                ADD_FAILURE() << "cut or short chunk at " << pos;
                break;
            }
            // Leaves the padding out: L = 76 with padding 10 copies 66 bytes, of which 50 are
            // payload.
            Bytes body(data.begin() + static_cast<std::ptrdiff_t>(pos),
                       data.begin() + static_cast<std::ptrdiff_t>(pos + c.length - c.padding));
            const std::size_t n = body.size() - 16;
            const auto nonce = common::next_vmess_nonce(std::get<common::VMessNonce>(dec.nonce));
            if (!dec.key.open(nonce, {}, ByteSpan(body).first(n),
                              std::span<const std::uint8_t, 16>(body.data() + n, 16))) {
                ADD_FAILURE() << "chunk " << out.size() << " does not open";
                break;
            }
            body.resize(n);
            c.payload = std::move(body);
            // L includes the padding, so this lands on the next length field.
            pos += c.length;
            out.push_back(std::move(c));
        }
        // After a failure this still holds the chunks opened before it.
        return out;
    }
};

}  // namespace vintrel::proxy::vmess::test
