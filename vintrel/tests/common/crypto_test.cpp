// Known answers computed with Python's hashlib/hmac and the `cryptography` package, and RFC 5869.
#include "common/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <numeric>
#include <string>

#include "common/aead.h"

namespace vintrel::common {
namespace {

// Gives n bytes counting up from first, so iota_bytes(10, 0xf0) is f0 to f9. The byte value wraps
// from 0xff to 0, which the longer inputs further down depend on.
Bytes iota_bytes(std::size_t n, std::uint8_t first = 0) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
std::string hex(ConstByteSpan b) {
    return crypto::to_hex(b);
}

TEST(Crypto, DigestsAndHkdfMatchKnownAnswers) {
    auto abc = text("abc");
    EXPECT_EQ(hex(crypto::md5(abc)), "900150983cd24fb0d6963f7d28e17f72");
    // The list overload hashes its pieces as one message: "a" followed by "bc" must give the
    // digest of "abc".
    EXPECT_EQ(hex(crypto::md5({ConstByteSpan(abc).first(1), ConstByteSpan(abc).subspan(1)})),
              "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex(crypto::sha1(abc)), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(crypto::sha224(abc)), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");

    // RFC 5869, test case 4 (SHA-1).
    Bytes okm(42);
    // The arguments are salt, key material and info, in that order, and the output length is taken
    // from the size of okm. SHA-1 yields 20 bytes per block, so 42 bytes need two full blocks and
    // 2 bytes of a third.
    ASSERT_TRUE(crypto::hkdf_sha1(iota_bytes(13), Bytes(11, 0x0b), iota_bytes(10, 0xf0), okm));
    EXPECT_EQ(
        hex(okm),
        "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");
    // HKDF can expand to 255 hash blocks at most, which is 5100 bytes with SHA-1. This asks for
    // 5101, and the refusal must come back as an error.
    Bytes too_long(255 * 20 + 1);
    auto r = crypto::hkdf_sha1(iota_bytes(13), Bytes(11, 0x0b), {}, too_long);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "hkdf expand failed");
}

TEST(Crypto, RandomBytesDiffer) {
    Bytes a(32), b(32);
    // Both buffers start as zeros, so a call that reported success without filling them would
    // leave them equal and fail the comparison below.
    ASSERT_TRUE(crypto::random_bytes(a));
    ASSERT_TRUE(crypto::random_bytes(b));
    EXPECT_NE(a, b);
}

TEST(Crypto, AeadKeyWithAssociatedDataAndModeSwitch) {
    struct Case {
        crypto::AeadAlgorithm alg;
        std::size_t key_len;
        std::string sealed;
    } cases[] = {
        {crypto::AeadAlgorithm::ChaCha20Poly1305, 32,
         "c59a6c694c648521d9e71fb4fd737a0fac1dd789c426688b43ccf3f6d510f1ce2c4442a9"},
        {crypto::AeadAlgorithm::Aes128Gcm, 16,
         "df0dc3a70368d73525b641cd53cd0464d64b7f8832131cfd38b15e9c595b860f82f2b0cd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(crypto::aead_algorithm_name(c.alg)));
        auto key = crypto::AeadKey::create(c.alg, iota_bytes(c.key_len));
        ASSERT_TRUE(key);
        auto nonce = iota_bytes(12);
        auto aad = text("hdr");
        auto msg = text("Ladies and Gentlemen");
        std::array<std::uint8_t, 16> tag{};
        // The message is encrypted in place and the tag goes to a buffer of its own.
        ASSERT_TRUE(key->seal(nonce, aad, msg, tag));
        // The known answers are ciphertext followed by tag: 20 bytes of text and 16 of tag make
        // the 72 hex digits in the table.
        Bytes both = msg;
        both.insert(both.end(), tag.begin(), tag.end());
        EXPECT_EQ(hex(both), c.sealed);
        // The same key opens what it sealed (a re-key inside), and refuses other associated data.
        Bytes copy = msg;
        // Opening also works in place, hence the copy. It is filled again before the next attempt
        // because nothing here relies on what a failed open leaves in the buffer.
        EXPECT_FALSE(key->open(nonce, text("hdx"), copy, tag));
        copy = msg;
        ASSERT_TRUE(key->open(nonce, aad, copy, tag));
        EXPECT_EQ(copy, text("Ladies and Gentlemen"));
    }
    // AES-256 takes a 32-byte key, so creating one from 16 bytes has to fail here and not at first
    // use.
    EXPECT_FALSE(crypto::AeadKey::create(crypto::AeadAlgorithm::Aes256Gcm, Bytes(16)));
}

TEST(Aead, NameTableIsExact) {
    EXPECT_EQ(*lookup_aead_algorithm("chacha20-poly1305"), AeadAlgorithm::ChaCha20Poly1305);
    // Two spellings lead to the same algorithm.
    EXPECT_EQ(*lookup_aead_algorithm("chacha20-ietf-poly1305"), AeadAlgorithm::ChaCha20Poly1305);
    EXPECT_EQ(*lookup_aead_algorithm("aes-256-gcm"), AeadAlgorithm::Aes256Gcm);
    EXPECT_EQ(*lookup_aead_algorithm("aes-128-gcm"), AeadAlgorithm::Aes128Gcm);
    // Matching is exact: upper case, a trailing space, the empty name and an unlisted key size are
    // all refused, and the message repeats the name just as it was given.
    for (std::string_view bad : {"AES-128-GCM", "aes-128-gcm ", "", "aes-192-gcm"}) {
        auto r = lookup_aead_algorithm(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "unsupported cipher: " + std::string(bad));
    }
}

TEST(Aead, CounterNonceSealsKnownAnswers) {
    struct Case {
        const char* name;
        std::size_t key_len;
        std::string empty;      // seal of nothing with nonce 0
        std::string hello_256;  // "hello" sealed by the 256th operation: nonce ff 00 .. 00
        std::string hello_257;  // and the 257th: 00 01 00 .. 00
    } cases[] = {
        {"aes-128-gcm", 16, "7346139595c0b41e497bbde365f42d0a",
         "3f202eb2b9201b28ff69fcf3c77f573e5fcc4a2e8c",
         "c99f9ff438a50ca8deb78cc73e3f81f9ffb821a3cb"},
        {"aes-256-gcm", 32, "f05d76ae4ab99fe5a6f69b3148c2363d",
         "e54699f9fafa7a254701ae6d3af3da7349ce00cfef",
         "11e9b1919339a5470b7953dd2d72c7209d09540391"},
        {"chacha20-ietf-poly1305", 32, "10324f800a160bd9a1794255be7ec29d",
         "8d9069273ffc06249c75350c85ca1b336fd8c96ae9",
         "9a7956ae51b50fb65b8abc20291e57def6c32ee5e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto alg = lookup_aead_algorithm(c.name);
        ASSERT_TRUE(alg);
        // The nonce is stepped before use, as a little-endian number. Starting from twelve 0xFF
        // bytes, the first step wraps to zero, which is why the first operation uses nonce 0.
        auto sealer = new_aead_cipher(*alg, iota_bytes(c.key_len), Bytes(12, 0xFF));
        // Each side counts for itself, so the opener needs its own cipher with the same key and
        // start, and has to open messages in the order they were sealed.
        auto opener = new_aead_cipher(*alg, iota_bytes(c.key_len), Bytes(12, 0xFF));
        ASSERT_TRUE(sealer && opener);
        Bytes first;
        // Sealing appends the tag to the buffer, so an empty buffer becomes the 16-byte tag alone.
        ASSERT_TRUE(aead_seal(*sealer, first));
        EXPECT_EQ(hex(first), c.empty);
        ASSERT_TRUE(aead_open(*opener, first));
        // Operations 2..255, sealing the same text: every ciphertext differs from the one before.
        Bytes prev;
        // Ends at operation 255, which used nonce 254. The next seal is therefore the 256th, with
        // nonce 255, as the table expects; changing the bounds would break both known answers
        // below.
        for (int op = 2; op <= 255; ++op) {
            Bytes b = text("hello");
            ASSERT_TRUE(aead_seal(*sealer, b));
            EXPECT_NE(b, prev);
            prev = b;
            // This open also keeps the opener's counter level with the sealer's.
            ASSERT_TRUE(aead_open(*opener, b));
            // Comparing the first five bytes makes the check independent of whether the tag is
            // still in the buffer.
            EXPECT_EQ(Bytes(b.begin(), b.begin() + 5), text("hello"));
        }
        Bytes b256 = text("hello"), b257 = text("hello");
        ASSERT_TRUE(aead_seal(*sealer, b256));
        // Here the counter goes from 255 to 256, so this answer proves the carry from the first
        // nonce byte into the second.
        ASSERT_TRUE(aead_seal(*sealer, b257));
        EXPECT_EQ(hex(b256), c.hello_256);
        EXPECT_EQ(hex(b257), c.hello_257);
        // A failed open still uses up its nonce: the opener is now one ahead of b257's.
        Bytes damaged = b256;
        // One flipped ciphertext bit is enough to make the tag check fail.
        damaged[0] ^= 1;
        EXPECT_FALSE(aead_open(*opener, damaged));
        // Had the failed open left the counter alone, this would be tried with nonce 255 and be
        // refused. Message 256 itself is not opened in its intact form.
        EXPECT_TRUE(aead_open(*opener, b257));
    }
}

TEST(Aead, WrongKeyLengthAndBadNonce) {
    // ChaCha20-Poly1305 needs 32 key bytes. A wrong key length is reported when the cipher is
    // made.
    auto r = new_aead_cipher(AeadAlgorithm::ChaCha20Poly1305, Bytes(16), Bytes(12, 0xFF));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("new unbound key failed: ")) << r.error().message;
    // A nonce of 8 bytes passes creation, unlike a bad key, and is reported by the first seal.
    auto c = new_aead_cipher(AeadAlgorithm::Aes128Gcm, Bytes(16), Bytes(8, 0xFF));
    ASSERT_TRUE(c);
    Bytes b = text("x");
    auto s = aead_seal(*c, b);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message.starts_with("encrypt failed: "));
    // After a failed seal the buffer still holds the plaintext, with no tag appended.
    EXPECT_EQ(b, text("x"));
}

TEST(Aead, VMessNonceCountsFromZeroAndWraps) {
    VMessNonce n;
    n.iv = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
            0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    auto first = next_vmess_nonce(n);
    // The 12-byte nonce is the counter as two big-endian bytes followed by iv bytes 2 to 11. The
    // first two iv bytes are replaced and the last four, AC to AF, are not used.
    EXPECT_EQ(hex(first), "0000a2a3a4a5a6a7a8a9aaab");
    EXPECT_EQ(hex(next_vmess_nonce(n)), "0001a2a3a4a5a6a7a8a9aaab");
    // The counter is raised before use: from 0xFFFE the next nonce carries ffff, and the one after
    // it wraps to 0000 without an error.
    n.counter = 0xFFFE;
    EXPECT_EQ(hex(next_vmess_nonce(n)), "ffffa2a3a4a5a6a7a8a9aaab");
    EXPECT_EQ(hex(next_vmess_nonce(n)), "0000a2a3a4a5a6a7a8a9aaab");
    EXPECT_TRUE(new_vmess_aead_cipher(AeadAlgorithm::Aes128Gcm, Bytes(16), n));
}

TEST(Crypto, HmacMd5AndAesCfbKnownAnswers) {
    // RFC 2104's first test case.
    EXPECT_EQ(hex(crypto::hmac_md5(Bytes(16, 0x0b), text("Hi There"))),
              "9294727a3638bb1c13f48ef8158bfc9d");

    // A partial last block takes the leading key-stream bytes, and a stream split over calls
    // goes on where it stopped.
    const std::string want = "07feef74e1d5036e900eee118e94929389cf8408";
    auto whole = crypto::Aes128Cfb::create(iota_bytes(16), iota_bytes(16, 16),
                                           crypto::Aes128Cfb::Direction::Encrypt);
    ASSERT_TRUE(whole);
    // The input is 20 zero bytes, so the ciphertext equals the key stream. It covers one full
    // 16-byte block and 4 bytes of a second.
    Bytes one(20);
    ASSERT_TRUE(whole->apply(one));
    EXPECT_EQ(hex(one), want);
    auto split = crypto::Aes128Cfb::create(iota_bytes(16), iota_bytes(16, 16),
                                           crypto::Aes128Cfb::Direction::Encrypt);
    Bytes pieces(20);
    // Stopping after 3 bytes makes the second call start inside the first block and then cross
    // into the next one, so the position within a block must survive between calls.
    ASSERT_TRUE(split->apply(ByteSpan(pieces).first(3)));
    ASSERT_TRUE(split->apply(ByteSpan(pieces).subspan(3)));
    EXPECT_EQ(hex(pieces), want);
    auto back = crypto::Aes128Cfb::create(iota_bytes(16), iota_bytes(16, 16),
                                          crypto::Aes128Cfb::Direction::Decrypt);
    // The split at 17 falls one byte past the block boundary, so decryption has to resume inside
    // the second block.
    ASSERT_TRUE(back->apply(ByteSpan(one).first(17)));
    ASSERT_TRUE(back->apply(ByteSpan(one).subspan(17)));
    EXPECT_EQ(one, Bytes(20));
    // The key must be exactly 16 bytes; 15 is refused at creation.
    EXPECT_FALSE(crypto::Aes128Cfb::create(iota_bytes(15), iota_bytes(16),
                                           crypto::Aes128Cfb::Direction::Encrypt));
}

// Our sponge against OpenSSL's one-shot SHAKE128, for inputs below, at and above one block and
// an output squeezed in uneven steps across many blocks.
TEST(Crypto, Shake128SqueezedInStepsMatchesOpenSsl) {
    Bytes first(8);
    crypto::Shake128(iota_bytes(16)).squeeze(first);
    EXPECT_EQ(hex(first), "98481946de85c670");
    // A SHAKE128 block is 168 bytes. At 167 the first and last padding bits share one byte, at 168
    // the padding fills a block of its own, and 400 bytes are two full blocks and 64 more.
    for (std::size_t in_len : {0, 16, 167, 168, 169, 400}) {
        const Bytes input = iota_bytes(in_len, 3);
        Bytes want(2000);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestInit_ex2(ctx, EVP_shake128(), nullptr), 1);
        ASSERT_EQ(EVP_DigestUpdate(ctx, input.data(), input.size()), 1);
        ASSERT_EQ(EVP_DigestFinalXOF(ctx, want.data(), want.size()), 1);
        EVP_MD_CTX_free(ctx);

        crypto::Shake128 shake(input);
        Bytes got;
        // The pieces grow by one byte each call: 1, 2, 3 and so on. After 62 calls 1953 bytes are
        // out, so the 63rd piece is cut to the remaining 47. Block boundaries thus fall at varying
        // places within a piece.
        for (std::size_t step = 1; got.size() < want.size(); step = step % 170 + 1) {
            Bytes part(std::min(step, want.size() - got.size()));
            shake.squeeze(part);
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(hex(got), hex(want)) << in_len;
    }
}

}  // namespace
}  // namespace vintrel::common
