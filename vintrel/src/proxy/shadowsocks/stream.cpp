#include "proxy/shadowsocks/stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace vintrel::proxy::shadowsocks {

using common::kAeadNonceLen;
using common::kAeadTagLen;

namespace {

constexpr std::size_t kLengthBlock = 2 + kAeadTagLen;
constexpr std::uint8_t kSubkeyInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
constexpr std::size_t kFullChunk = kLengthBlock + SHADOWSOCKS_MAX_CHUNK + kAeadTagLen;
// Reads from the stream below ask for at least this much, so a socket hands its bytes straight
// into the input buffer instead of through a batch of its own.
constexpr std::size_t kMinInputRoom = 64 * 1024;
// The input buffer: that room beside a part-read chunk as this engine writes them. It also holds
// the largest block a peer can send (65535 + 16 bytes).
constexpr std::size_t kInputBuffer = kMinInputRoom + kFullChunk;
static_assert(kInputBuffer >= 0xFFFF + kAeadTagLen);
// What a read that waits for the peer holds (or the block it needs, when larger).
constexpr std::size_t kWaitingInput = 4096;
// Sealed chunks of `more` writes are handed below together once this many are queued.
constexpr std::size_t kOutputBatch = 64 * 1024;

IoError crypto_error() {
    return IoError::other("crypto error");
}
IoError early_eof() {
    return IoError::unexpected_eof("early eof");
}

}  // namespace

Bytes derive_master_key(std::string_view password, std::size_t key_len) {
    auto pw = common::crypto::text_bytes(password);
    Bytes key;
    key.reserve(key_len + 16);
    common::crypto::Md5Digest d = common::crypto::md5(pw);
    key.insert(key.end(), d.begin(), d.end());
    while (key.size() < key_len) {
        d = common::crypto::md5({ConstByteSpan(d), pw});
        key.insert(key.end(), d.begin(), d.end());
    }
    key.resize(key_len);
    return key;
}

Result<Bytes> hkdf_sha1_subkey(ConstByteSpan master_key, ConstByteSpan salt, ConstByteSpan info,
                               std::size_t out_len) {
    Bytes out(out_len);
    if (auto r = common::crypto::hkdf_sha1(salt, master_key, info, out); !r) {
        return fail(std::move(r.error()));
    }
    return out;
}

Result<common::AeadCipher> shadowsocks_subkey_cipher(common::AeadAlgorithm algorithm,
                                                     ConstByteSpan master_key, ConstByteSpan salt) {
    const std::size_t kl = common::crypto::aead_key_len(algorithm);
    auto subkey = hkdf_sha1_subkey(master_key, salt, kSubkeyInfo, kl);
    if (!subkey) return fail(crypto_error());
    auto c = common::new_aead_cipher(algorithm, *subkey, Bytes(kAeadNonceLen, 0xFF));
    std::fill(subkey->begin(), subkey->end(), 0);
    if (!c) return fail(crypto_error());
    return c;
}

Result<ShadowsocksKey> ShadowsocksKey::create(std::string_view method, std::string_view password) {
    auto alg = common::lookup_aead_algorithm(method);
    if (!alg) return fail_other("create AEAD cipher failed: " + alg.error().message);
    return ShadowsocksKey{*alg, derive_master_key(password, common::crypto::aead_key_len(*alg))};
}

Result<void> check_salt_prefix(std::size_t prefix_len, std::size_t key_len) {
    if (prefix_len > key_len) {
        return fail_other(
            fmt::format("prefix length exceeding cipher key length: {} > {}", prefix_len, key_len));
    }
    // A prefix as long as the key would give every connection the same subkey and nonces.
    if (prefix_len > 0 && key_len - prefix_len < kMinRandomSaltBytes) {
        return fail_other(fmt::format("prefix leaves fewer than 8 random salt bytes: {} of {}",
                                      prefix_len, key_len));
    }
    return Result<void>{};
}

Result<std::unique_ptr<ShadowsocksStream>> new_shadowsocks_stream(ProxyStreamPtr inner,
                                                                  std::string_view method,
                                                                  std::string_view password,
                                                                  ConstByteSpan prefix) {
    auto key = ShadowsocksKey::create(method, password);
    if (!key) return fail(std::move(key.error()));
    if (auto c = check_salt_prefix(prefix.size(), key->key_len()); !c)
        return fail(std::move(c.error()));
    return std::make_unique<ShadowsocksStream>(std::move(inner), std::move(*key),
                                               Bytes(prefix.begin(), prefix.end()));
}

ShadowsocksStream::ShadowsocksStream(ProxyStreamPtr inner, ShadowsocksKey key, Bytes prefix)
    : inner_(std::move(inner)), key_(std::move(key)), prefix_(std::move(prefix)) {}

ShadowsocksStream::~ShadowsocksStream() {
    std::fill(key_.master_key.begin(), key_.master_key.end(), 0);
}

// ---- Read side -------------------------------------------------------------------------------

ByteSpan ShadowsocksStream::input_room(bool waiting) {
    std::size_t need = 0;
    switch (read_state_) {
        case ReadState::AwaitSalt:
            need = key_.key_len();
            break;
        case ReadState::AwaitLength:
            need = kLengthBlock;
            break;
        case ReadState::AwaitPayload:
            need = payload_left_ + kAeadTagLen;
            break;
        case ReadState::CopyPayload:
            need = 1;
            break;  // not reached: copying needs no input
    }
    if (in_pos_ == in_end_) in_pos_ = in_end_ = 0;
    const std::size_t held = in_end_ - in_pos_;
    // A stream that waits for its peer keeps a small buffer only; a streaming one a full one.
    const std::size_t want = waiting ? std::max(need, kWaitingInput) : kInputBuffer;
    if (in_cap_ < want) {
        // Not a vector: what arrives overwrites the buffer, so zeroing it first would be wasted.
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(want);
        if (held > 0) std::memcpy(bigger.get(), in_.get() + in_pos_, held);
        in_ = std::move(bigger);
        in_cap_ = want;
        in_pos_ = 0;
        in_end_ = held;
    } else if (in_pos_ + need > in_cap_ ||
               (!waiting && in_cap_ - in_end_ < std::min(kMinInputRoom, in_cap_ - held))) {
        // The block in progress moves to the front, where even the largest fits.
        std::memmove(in_.get(), in_.get() + in_pos_, held);
        in_end_ = held;
        in_pos_ = 0;
    }
    return ByteSpan(in_.get() + in_end_, in_cap_ - in_end_);
}

void ShadowsocksStream::release_idle_input() {
    if (in_pos_ == in_end_ && in_) {
        in_.reset();
        in_cap_ = 0;
        in_pos_ = in_end_ = 0;
    }
}

std::optional<Result<std::size_t>> ShadowsocksStream::read_step(ByteSpan buf) {
    for (;;) {
        const std::size_t avail = in_end_ - in_pos_;
        ByteSpan at(in_.get() + in_pos_, avail);
        switch (read_state_) {
            case ReadState::AwaitSalt: {
                const std::size_t kl = key_.key_len();
                if (avail < kl) return std::nullopt;
                auto c = shadowsocks_subkey_cipher(key_.algorithm, key_.master_key, at.first(kl));
                if (!c) return Result<std::size_t>(fail(std::move(c.error())));
                decryptor_ = std::move(*c);
                in_pos_ += kl;
                read_state_ = ReadState::AwaitLength;
                break;
            }
            case ReadState::AwaitLength: {
                if (avail < kLengthBlock) return std::nullopt;
                if (!common::aead_open(*decryptor_, at.first(kLengthBlock))) {
                    return Result<std::size_t>(fail(crypto_error()));
                }
                payload_left_ = (std::size_t{at[0]} << 8) | at[1];
                in_pos_ += kLengthBlock;
                read_state_ = ReadState::AwaitPayload;
                break;
            }
            case ReadState::AwaitPayload: {
                const std::size_t block = payload_left_ + kAeadTagLen;
                if (avail < block) return std::nullopt;
                if (!common::aead_open(*decryptor_, at.first(block))) {
                    return Result<std::size_t>(fail(crypto_error()));
                }
                if (payload_left_ == 0) {
                    // An empty chunk carries nothing; it is not an end of the stream.
                    in_pos_ += kAeadTagLen;
                    read_state_ = ReadState::AwaitLength;
                } else {
                    read_state_ = ReadState::CopyPayload;
                }
                break;
            }
            case ReadState::CopyPayload: {
                const std::size_t k = std::min(buf.size(), payload_left_);
                std::memcpy(buf.data(), at.data(), k);
                in_pos_ += k;
                payload_left_ -= k;
                if (payload_left_ == 0) {
                    in_pos_ += kAeadTagLen;
                    read_state_ = ReadState::AwaitLength;
                }
                return Result<std::size_t>(k);
            }
        }
    }
}

Result<std::size_t> ShadowsocksStream::read_end() {
    // Between chunks (also part-way into a length block) the peer has ended cleanly.
    if (read_state_ == ReadState::AwaitLength) return std::size_t{0};
    return fail(early_eof());
}

Task<Result<std::size_t>> ShadowsocksStream::read(ByteSpan buf) {
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
        if (auto r = read_step(buf)) co_return std::move(*r);
        auto n = co_await inner_->read(input_room(true));
        if (!n) {
            if (read_state_ == ReadState::AwaitLength &&
                n.error().kind == ErrorKind::UnexpectedEof) {
                co_return std::size_t{0};
            }
            co_return fail(std::move(n.error()));
        }
        if (*n == 0) co_return read_end();
        in_end_ += *n;
    }
}

std::optional<Result<std::size_t>> ShadowsocksStream::try_read(ByteSpan buf) {
    if (buf.empty()) return Result<std::size_t>(std::size_t{0});
    for (;;) {
        if (auto r = read_step(buf)) return r;
        auto n = inner_->try_read(input_room(false));
        if (!n) {
            // Dry for now: an idle stream keeps no buffer.
            release_idle_input();
            return std::nullopt;
        }
        if (!*n) {
            if (read_state_ == ReadState::AwaitLength &&
                n->error().kind == ErrorKind::UnexpectedEof) {
                return Result<std::size_t>(std::size_t{0});
            }
            return n;
        }
        if (**n == 0) return read_end();
        in_end_ += **n;
    }
}

// ---- Write side ------------------------------------------------------------------------------

Result<std::size_t> ShadowsocksStream::append_plain(ConstByteSpan buf) {
    if (!open_) {
        if (out_pos_ == sealed_end_) {
            out_.clear();
            out_pos_ = sealed_end_ = 0;
        } else if (out_pos_ >= kOutputBatch) {
            // What the stream below took leaves the front, so the queue stays bounded.
            out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_pos_));
            sealed_end_ -= out_pos_;
            out_pos_ = 0;
        }
        if (!encryptor_) {
            // The salt leads the first chunk, in the same buffer, so both leave in one write.
            const std::size_t kl = key_.key_len();
            Bytes salt(kl);
            std::copy(prefix_.begin(), prefix_.end(), salt.begin());
            if (!common::crypto::random_bytes(ByteSpan(salt).subspan(prefix_.size()))) {
                return fail(crypto_error());
            }
            auto c = shadowsocks_subkey_cipher(key_.algorithm, key_.master_key, salt);
            if (!c) return fail(std::move(c.error()));
            encryptor_ = std::move(*c);
            out_.insert(out_.end(), salt.begin(), salt.end());
            sealed_end_ = out_.size();
        }
        if (out_.capacity() < sealed_end_ + kFullChunk)
            out_.reserve(sealed_end_ + kOutputBatch + kFullChunk);
        out_.resize(sealed_end_ + kLengthBlock);
        open_ = true;
    }
    const std::size_t gathered = out_.size() - sealed_end_ - kLengthBlock;
    const std::size_t take = std::min(buf.size(), SHADOWSOCKS_MAX_CHUNK - gathered);
    out_.insert(out_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(take));
    return take;
}

Result<void> ShadowsocksStream::seal_open_chunk() {
    if (!open_) return Result<void>{};
    open_ = false;
    const std::size_t n = out_.size() - sealed_end_ - kLengthBlock;
    out_.resize(out_.size() + kAeadTagLen);
    std::uint8_t* p = out_.data() + sealed_end_;
    p[0] = static_cast<std::uint8_t>(n >> 8);
    p[1] = static_cast<std::uint8_t>(n);
    if (!common::aead_seal_in_place(*encryptor_, ByteSpan(p, kLengthBlock)) ||
        !common::aead_seal_in_place(*encryptor_, ByteSpan(p + kLengthBlock, n + kAeadTagLen))) {
        out_.resize(sealed_end_);
        return fail(crypto_error());
    }
    sealed_end_ = out_.size();
    return Result<void>{};
}

Result<bool> ShadowsocksStream::push_sealed() {
    while (out_pos_ < sealed_end_) {
        // The stream below need not gather: what it gets here is already batched.
        auto w =
            inner_->try_write(ConstByteSpan(out_).subspan(out_pos_, sealed_end_ - out_pos_), false);
        if (!w) return false;
        if (!*w) return fail(std::move(w->error()));
        if (**w == 0) return fail(early_eof());
        out_pos_ += **w;
    }
    return true;
}

Task<Result<void>> ShadowsocksStream::drain_sealed() {
    while (out_pos_ < sealed_end_) {
        auto w =
            co_await inner_->write(ConstByteSpan(out_).subspan(out_pos_, sealed_end_ - out_pos_));
        if (!w) co_return fail(std::move(w.error()));
        if (*w == 0) co_return fail(early_eof());
        out_pos_ += *w;
    }
    co_return Result<void>{};
}

void ShadowsocksStream::release_idle_output() {
    if (!open_ && out_pos_ == sealed_end_ && out_.capacity() > 0) {
        out_ = Bytes{};
        out_pos_ = sealed_end_ = 0;
    }
}

std::optional<Result<std::size_t>> ShadowsocksStream::try_write(ConstByteSpan buf, bool more) {
    using R = Result<std::size_t>;
    if (buf.empty()) return R(std::size_t{0});
    if (unreported_) {
        // The chunk of an earlier unanswered call carried these bytes: finish it first.
        auto p = push_sealed();
        if (!p) return R(fail(std::move(p.error())));
        if (!*p) return std::nullopt;
        return R(*std::exchange(unreported_, std::nullopt));
    }
    if (more) {
        // Sealed chunks wait for a batch; a full batch the stream below will not take now
        // leaves this call unanswered, so the queue stays bounded.
        if (sealed_end_ - out_pos_ >= kOutputBatch) {
            auto p = push_sealed();
            if (!p) return R(fail(std::move(p.error())));
            if (!*p) return std::nullopt;
        }
        auto take = append_plain(buf);
        if (!take) return R(fail(std::move(take.error())));
        if (out_.size() - sealed_end_ == kLengthBlock + SHADOWSOCKS_MAX_CHUNK) {
            if (auto s = seal_open_chunk(); !s) return R(fail(std::move(s.error())));
            if (sealed_end_ - out_pos_ >= kOutputBatch) {
                if (auto p = push_sealed(); !p) return R(fail(std::move(p.error())));
            }
        }
        return R(*take);
    }
    auto take = append_plain(buf);
    if (!take) return R(fail(std::move(take.error())));
    if (auto s = seal_open_chunk(); !s) return R(fail(std::move(s.error())));
    auto p = push_sealed();
    if (!p) return R(fail(std::move(p.error())));
    // Without `more` nothing may stay behind unsaid: the write() that follows completes it.
    if (!*p) {
        unreported_ = *take;
        return std::nullopt;
    }
    return R(*take);
}

Task<Result<std::size_t>> ShadowsocksStream::write(ConstByteSpan buf) {
    if (unreported_) {
        if (auto d = co_await drain_sealed(); !d) co_return fail(std::move(d.error()));
        co_return *std::exchange(unreported_, std::nullopt);
    }
    if (buf.empty()) co_return std::size_t{0};
    auto take = append_plain(buf);
    if (!take) co_return fail(std::move(take.error()));
    if (auto s = seal_open_chunk(); !s) co_return fail(std::move(s.error()));
    // Should this wait be abandoned, the sealed chunk stays queued and the next call completes it.
    unreported_ = *take;
    if (auto d = co_await drain_sealed(); !d) co_return fail(std::move(d.error()));
    unreported_.reset();
    co_return *take;
}

Task<Result<void>> ShadowsocksStream::flush() {
    if (auto s = seal_open_chunk(); !s) co_return fail(std::move(s.error()));
    if (auto p = push_sealed(); !p) co_return fail(std::move(p.error()));
    if (auto d = co_await drain_sealed(); !d) co_return fail(std::move(d.error()));
    release_idle_output();
    co_return co_await inner_->flush();
}

Task<Result<void>> ShadowsocksStream::shutdown() {
    (void)seal_open_chunk();
    // One attempt: a peer that takes nothing more must not hold the shutdown up.
    (void)push_sealed();
    out_ = Bytes{};
    out_pos_ = sealed_end_ = 0;
    co_return co_await inner_->shutdown();
}

}  // namespace vintrel::proxy::shadowsocks
