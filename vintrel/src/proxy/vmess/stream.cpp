#include "proxy/vmess/stream.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace vintrel::proxy::vmess {

using common::kAeadTagLen;
namespace crypto = common::crypto;

namespace {

constexpr std::size_t kResponseHeaderLen = 4;

IoError crypto_error() {
    return IoError::other("crypto error");
}
IoError early_eof() {
    return IoError::unexpected_eof("early eof");
}

std::size_t max_payload(std::size_t padding) {
    return VMESS_MAX_CHUNK - kAeadTagLen - padding;
}

common::VMessNonce& nonce_of(common::AeadCipher& c) {
    return std::get<common::VMessNonce>(c.nonce);
}

}  // namespace

std::array<std::uint8_t, 32> expand_chacha_key(ConstByteSpan key) {
    const auto first = crypto::md5(key);
    const auto second = crypto::md5(first);
    std::array<std::uint8_t, 32> out{};
    std::copy(first.begin(), first.end(), out.begin());
    std::copy(second.begin(), second.end(), out.begin() + 16);
    return out;
}

Result<common::AeadCipher> vmess_cipher_by_name(std::string_view security, ConstByteSpan key,
                                                ConstByteSpan iv) {
    auto alg = common::lookup_aead_algorithm(security);
    if (!alg) return fail(std::move(alg.error()));
    if (iv.size() < common::kAeadNonceLen) return fail_other("iv shorter than a nonce");
    common::VMessNonce nonce;
    std::copy_n(iv.begin(), std::min(iv.size(), nonce.iv.size()), nonce.iv.begin());
    if (security == "aes-128-gcm") return common::new_vmess_aead_cipher(*alg, key, nonce);
    if (security == "chacha20-poly1305" || security == "chacha20-ietf-poly1305") {
        auto expanded = expand_chacha_key(key);
        auto c = common::new_vmess_aead_cipher(*alg, expanded, nonce);
        std::fill(expanded.begin(), expanded.end(), 0);
        return c;
    }
    return fail_other("unsupported cipher: " + std::string(security));
}

std::uint16_t ShakeSizeParser::next_size_mask() {
    std::array<std::uint8_t, 2> b{};
    shake_.squeeze(b);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

void ShakeSizeParser::mask_size(std::size_t size, std::span<std::uint8_t, 2> out) {
    const auto v = static_cast<std::uint16_t>(size ^ next_size_mask());
    out[0] = static_cast<std::uint8_t>(v >> 8);
    out[1] = static_cast<std::uint8_t>(v);
}

VMessStream::VMessStream(ProxyStreamPtr inner, common::AeadCipher encryptor,
                         common::AeadCipher decryptor, ShakeSizeParser write_sizes,
                         ShakeSizeParser read_sizes, const VMessSessionKeys& keys)
    : inner_(std::move(inner)),
      decryptor_(std::move(decryptor)),
      read_sizes_(std::move(read_sizes)),
      response_header_(keys.response_header),
      in_(2 + VMESS_MAX_CHUNK),
      encryptor_(std::move(encryptor)),
      write_sizes_(std::move(write_sizes)) {
    // A failed context set-up shows at the first read as "crypto error".
    if (auto c = crypto::Aes128Cfb::create(keys.response_body_key, keys.response_body_iv,
                                           crypto::Aes128Cfb::Direction::Decrypt)) {
        response_cfb_ = std::move(*c);
    }
}

// ---- Read side -------------------------------------------------------------------------------

std::size_t VMessStream::read_need() const {
    switch (read_state_) {
        case ReadState::ResponseHeader:
            return kResponseHeaderLen;
        case ReadState::ResponseCommand:
            return command_len_;
        case ReadState::Length:
            return 2;
        case ReadState::Chunk:
            return chunk_len_;
        case ReadState::CopyOut:
        case ReadState::Ended:
            break;  // not reached: these need no input
    }
    return 1;
}

std::optional<Result<std::size_t>> VMessStream::read_step(ByteSpan buf) {
    for (;;) {
        ByteSpan at = in_.held();
        const std::size_t avail = at.size();
        switch (read_state_) {
            case ReadState::ResponseHeader: {
                if (avail < kResponseHeaderLen) return std::nullopt;
                if (!response_cfb_ || !response_cfb_->apply(at.first(kResponseHeaderLen)) ||
                    at[0] != response_header_) {
                    return Result<std::size_t>(fail(crypto_error()));
                }
                // Option and command are not acted on; a command's bytes (their length is the
                // fourth byte) go through the same key stream and are dropped, so the chunks
                // after them are read where they start.
                command_len_ = at[3];
                in_.consume(kResponseHeaderLen);
                read_state_ = command_len_ > 0 ? ReadState::ResponseCommand : ReadState::Length;
                break;
            }
            case ReadState::ResponseCommand: {
                if (avail < command_len_) return std::nullopt;
                if (!response_cfb_->apply(at.first(command_len_)))
                    return Result<std::size_t>(fail(crypto_error()));
                in_.consume(command_len_);
                read_state_ = ReadState::Length;
                break;
            }
            case ReadState::Length: {
                if (avail < 2) return std::nullopt;
                read_padding_ = read_sizes_.next_size_mask() & 0x3F;
                chunk_len_ = ((std::size_t{at[0]} << 8) | at[1]) ^ read_sizes_.next_size_mask();
                in_.consume(2);
                if (chunk_len_ < read_padding_ + kAeadTagLen)
                    return Result<std::size_t>(fail(crypto_error()));
                read_state_ = ReadState::Chunk;
                break;
            }
            case ReadState::Chunk: {
                if (avail < chunk_len_) return std::nullopt;
                const std::size_t payload = chunk_len_ - read_padding_ - kAeadTagLen;
                const auto nonce = common::next_vmess_nonce(nonce_of(decryptor_));
                if (!decryptor_.key.open(nonce, {}, at.first(payload),
                                         ConstByteSpan(at).subspan(payload).first<kAeadTagLen>())) {
                    return Result<std::size_t>(fail(crypto_error()));
                }
                if (payload == 0) {
                    // The server's end of the stream.
                    in_.consume(chunk_len_);
                    read_state_ = ReadState::Ended;
                    return Result<std::size_t>(std::size_t{0});
                }
                payload_left_ = payload;
                read_state_ = ReadState::CopyOut;
                break;
            }
            case ReadState::CopyOut: {
                const std::size_t k = std::min(buf.size(), payload_left_);
                std::memcpy(buf.data(), at.data(), k);
                in_.consume(k);
                payload_left_ -= k;
                if (payload_left_ == 0) discard_rest_of_chunk();
                return Result<std::size_t>(k);
            }
            case ReadState::Ended:
                return Result<std::size_t>(std::size_t{0});
        }
    }
}

void VMessStream::discard_rest_of_chunk() {
    if (read_state_ != ReadState::CopyOut) return;
    in_.consume(payload_left_ + kAeadTagLen + read_padding_);
    payload_left_ = 0;
    read_state_ = ReadState::Length;
}

std::optional<Result<std::size_t>> VMessStream::fill_from_held(ByteSpan buf, std::size_t& got,
                                                               bool one_chunk) {
    // Across chunk boundaries: servers send chunks smaller than the relay's buffer, and a read
    // that comes back full lets the relay gather its writes instead of pushing out every chunk.
    while (got < buf.size()) {
        auto r = read_step(buf.subspan(got));
        if (!r) return std::nullopt;
        if (!*r || **r == 0) return answer(got, std::move(*r));
        got += **r;
        if (one_chunk) break;
    }
    return Result<std::size_t>(got);
}

Result<std::size_t> VMessStream::answer(std::size_t got, Result<std::size_t> outcome) {
    if (got == 0) return outcome;
    // The bytes delivered come first; the end or the failure is the next call's answer.
    pending_ = std::move(outcome);
    return got;
}

Task<Result<std::size_t>> VMessStream::read_some(ByteSpan buf, bool one_chunk) {
    for (;;) {
        // What the stream below has at once is taken first, and then after every wait, so a read
        // comes back as full as the bytes already there allow.
        if (auto r = try_read_some(buf, one_chunk)) co_return std::move(*r);
        auto n = co_await inner_->read(in_.room(read_need(), true));
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) co_return fail(early_eof());
        in_.received(*n);
    }
}

std::optional<Result<std::size_t>> VMessStream::try_read_some(ByteSpan buf, bool one_chunk) {
    if (pending_) return std::exchange(pending_, std::nullopt);
    if (buf.empty()) return Result<std::size_t>(std::size_t{0});
    std::size_t got = 0;
    for (;;) {
        if (auto r = fill_from_held(buf, got, one_chunk)) return r;
        auto n = inner_->try_read(in_.room(read_need(), false));
        if (!n) {
            if (got > 0) return Result<std::size_t>(got);
            // Dry for now: an idle stream keeps no buffer.
            in_.release_if_empty();
            return std::nullopt;
        }
        if (!*n) return answer(got, fail(std::move(n->error())));
        if (**n == 0) return answer(got, fail(early_eof()));
        in_.received(**n);
    }
}

Task<Result<std::size_t>> VMessStream::read(ByteSpan buf) {
    return read_some(buf, false);
}

Task<Result<std::size_t>> VMessStream::read_datagram(ByteSpan buf) {
    auto n = co_await read_some(buf, true);
    // One chunk is one datagram: what did not fit is dropped, never handed out as another.
    if (n) discard_rest_of_chunk();
    co_return n;
}

std::optional<Result<std::size_t>> VMessStream::try_read(ByteSpan buf) {
    return try_read_some(buf, false);
}

// ---- Write side ------------------------------------------------------------------------------

std::size_t VMessStream::next_padding() {
    if (!write_padding_) write_padding_ = write_sizes_.next_size_mask() & 0x3F;
    return *write_padding_;
}

Result<void> VMessStream::seal_chunk(ConstByteSpan take) {
    if (out_pos_ == out_.size()) {
        out_.clear();
        out_pos_ = 0;
    }
    const std::size_t padding = next_padding();
    write_padding_.reset();
    const std::size_t n = gather_.size() + take.size();
    const std::size_t base = out_.size();
    out_.resize(base + 2 + n + kAeadTagLen + padding);
    std::uint8_t* p = out_.data() + base;
    write_sizes_.mask_size(n + kAeadTagLen + padding, std::span<std::uint8_t, 2>(p, 2));
    std::uint8_t* payload = p + 2;
    if (!gather_.empty()) std::memcpy(payload, gather_.data(), gather_.size());
    if (!take.empty()) std::memcpy(payload + gather_.size(), take.data(), take.size());
    gather_.clear();
    const auto nonce = common::next_vmess_nonce(nonce_of(encryptor_));
    if (!encryptor_.key.seal(nonce, {}, ByteSpan(payload, n),
                             std::span<std::uint8_t, kAeadTagLen>(payload + n, kAeadTagLen)) ||
        !crypto::random_bytes(ByteSpan(payload + n + kAeadTagLen, padding))) {
        out_.resize(base);
        return fail(crypto_error());
    }
    return Result<void>{};
}

Result<bool> VMessStream::push_queued(bool more) {
    while (out_pos_ < out_.size()) {
        auto w = inner_->try_write(ConstByteSpan(out_).subspan(out_pos_), more);
        if (!w) return false;
        if (!*w) return fail(std::move(w->error()));
        if (**w == 0) return fail(early_eof());
        out_pos_ += **w;
    }
    out_.clear();
    out_pos_ = 0;
    return true;
}

Task<Result<void>> VMessStream::drain_queued() {
    while (out_pos_ < out_.size()) {
        auto w = co_await inner_->write(ConstByteSpan(out_).subspan(out_pos_));
        if (!w) co_return fail(std::move(w.error()));
        if (*w == 0) co_return fail(early_eof());
        out_pos_ += *w;
    }
    out_.clear();
    out_pos_ = 0;
    co_return Result<void>{};
}

std::optional<Result<std::size_t>> VMessStream::try_write(ConstByteSpan buf, bool more) {
    if (buf.empty()) return Result<std::size_t>(std::size_t{0});
    if (unreported_) {
        // The chunk of an earlier unanswered call carried these bytes: finish it first.
        auto p = push_queued(false);
        if (!p) return Result<std::size_t>(fail(std::move(p.error())));
        if (!*p) return std::nullopt;
        return Result<std::size_t>(*std::exchange(unreported_, std::nullopt));
    }
    auto p = push_queued(more);
    if (!p) return Result<std::size_t>(fail(std::move(p.error())));
    if (!*p) return std::nullopt;
    const std::size_t room = max_payload(next_padding()) - gather_.size();
    const std::size_t take = std::min(buf.size(), room);
    if (more && take < room) {
        gather_.insert(gather_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(take));
        return Result<std::size_t>(take);
    }
    if (auto s = seal_chunk(buf.first(take)); !s)
        return Result<std::size_t>(fail(std::move(s.error())));
    p = push_queued(more);
    if (!p) return Result<std::size_t>(fail(std::move(p.error())));
    // With `more` the caller flushes before it waits; without it nothing may stay behind unsaid.
    if (!*p && !more) {
        unreported_ = take;
        return std::nullopt;
    }
    return Result<std::size_t>(take);
}

Task<Result<std::size_t>> VMessStream::write(ConstByteSpan buf) {
    if (unreported_) {
        if (auto d = co_await drain_queued(); !d) co_return fail(std::move(d.error()));
        co_return *std::exchange(unreported_, std::nullopt);
    }
    if (buf.empty()) co_return std::size_t{0};
    if (auto d = co_await drain_queued(); !d) co_return fail(std::move(d.error()));
    const std::size_t take = std::min(buf.size(), max_payload(next_padding()) - gather_.size());
    if (auto s = seal_chunk(buf.first(take)); !s) co_return fail(std::move(s.error()));
    // Should this wait be abandoned, the sealed chunk stays queued and the next call completes it.
    unreported_ = take;
    if (auto d = co_await drain_queued(); !d) co_return fail(std::move(d.error()));
    unreported_.reset();
    co_return take;
}

Task<Result<void>> VMessStream::flush() {
    if (!gather_.empty()) {
        if (auto d = co_await drain_queued(); !d) co_return fail(std::move(d.error()));
        if (auto s = seal_chunk({}); !s) co_return fail(std::move(s.error()));
    }
    if (auto p = push_queued(false); !p) co_return fail(std::move(p.error()));
    if (auto d = co_await drain_queued(); !d) co_return fail(std::move(d.error()));
    // Everything is below: an idle stream keeps no output buffer.
    out_ = Bytes{};
    gather_ = Bytes{};
    co_return co_await inner_->flush();
}

Task<Result<void>> VMessStream::shutdown() {
    if (!gather_.empty() && out_pos_ == out_.size()) (void)seal_chunk({});
    // One attempt: a peer that takes nothing more must not hold the shutdown up.
    (void)push_queued(false);
    out_.clear();
    out_pos_ = 0;
    gather_.clear();
    co_return co_await inner_->shutdown();
}

}  // namespace vintrel::proxy::vmess
