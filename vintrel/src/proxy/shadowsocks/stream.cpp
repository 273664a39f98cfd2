/*
 * Encrypts and decrypts a byte stream in chunks: a salt once per direction, then for each chunk a
 * sealed two-byte length and a sealed payload. Reading is a state machine over one input buffer,
 * where blocks are opened in place and copied out; try_read drives it without waiting, and read
 * adds the wait. Writing gathers plaintext behind the sealed queue in out_, seals it there and
 * hands it down from out_pos_. The nonce differs for each block under one subkey, so blocks must
 * be opened in exactly the order they were sealed.
 */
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
// Sealed chunks of `more` writes are handed below together once this many are queued.
constexpr std::size_t kOutputBatch = 64 * 1024;

IoError crypto_error() {
    return IoError::other("crypto error");
}
IoError early_eof() {
    return IoError::unexpected_eof("early eof");
}

}  // namespace

// Each further MD5 round hashes the last digest and the password, 16 bytes a round: a 32-byte key
// is two digests, a 24-byte key the same two cut short. The reserve covers that overshoot, so the
// growing key is not moved to a second allocation.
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
    // All 0xFF is the value just before zero: a counter that steps ahead of each use wraps round
    // and gives the first block nonce 0, where the shadowsocks AEAD format starts.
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
    // This test must come first: the subtraction below is unsigned and would wrap to a huge number
    // for a prefix longer than the key. With a 16-byte key, a prefix of 8 leaves 8 random bytes
    // and passes, while 9 leaves 7 and is refused.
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
    // Checked here because append_plain copies the prefix into a key-sized salt without looking at
    // its length.
    if (auto c = check_salt_prefix(prefix.size(), key->key_len()); !c)
        return fail(std::move(c.error()));
    return std::make_unique<ShadowsocksStream>(std::move(inner), std::move(*key),
                                               Bytes(prefix.begin(), prefix.end()));
}

ShadowsocksStream::ShadowsocksStream(ProxyStreamPtr inner, ShadowsocksKey key, Bytes prefix,
                                     bool half_close)
    : inner_(std::move(inner)),
      key_(std::move(key)),
      prefix_(std::move(prefix)),
      half_close_(half_close),
      in_(kFullChunk) {}

ShadowsocksStream::~ShadowsocksStream() {
    std::fill(key_.master_key.begin(), key_.master_key.end(), 0);
}

// ---- Read side -------------------------------------------------------------------------------

std::size_t ShadowsocksStream::read_need() const {
    // What the current state must hold in full before read_step can move on; the tag counts too,
    // as a block opens only as a whole.
    switch (read_state_) {
        case ReadState::AwaitSalt: return key_.key_len();
        case ReadState::AwaitLength: return kLengthBlock;
        case ReadState::AwaitPayload: return payload_left_ + kAeadTagLen;
        case ReadState::CopyPayload: break;  // not reached: copying needs no input
    }
    return 1;
}

std::optional<Result<std::size_t>> ShadowsocksStream::read_step(ByteSpan buf) {
    // Runs through the states until payload bytes are copied. No value means that more input is
    // needed, and the state is kept for the next call. `buf` must not be empty: the copy would
    // then give 0, which a reader takes for the end.
    for (;;) {
        ByteSpan at = in_.held();
        const std::size_t avail = at.size();
        switch (read_state_) {
            case ReadState::AwaitSalt: {
                const std::size_t kl = key_.key_len();
                if (avail < kl) return std::nullopt;
                auto c = shadowsocks_subkey_cipher(key_.algorithm, key_.master_key, at.first(kl));
                if (!c) return Result<std::size_t>(fail(std::move(c.error())));
                decryptor_ = std::move(*c);
                // Saved before the input is consumed: the inbound looks this salt up in its filter
                // once the address has been read.
                peer_salt_.assign(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(kl));
                in_.consume(kl);
                read_state_ = ReadState::AwaitLength;
                break;
            }
            case ReadState::AwaitLength: {
                if (avail < kLengthBlock) return std::nullopt;
                if (!common::aead_open(*decryptor_, at.first(kLengthBlock))) {
                    return Result<std::size_t>(fail(crypto_error()));
                }
                // Opened in place, the first two bytes are now plaintext, high byte first: 0x01
                // 0x2C is a payload of 300.
                payload_left_ = (std::size_t{at[0]} << 8) | at[1];
                in_.consume(kLengthBlock);
                read_state_ = ReadState::AwaitPayload;
                break;
            }
            case ReadState::AwaitPayload: {
                // The whole payload is authenticated before a byte of it is handed out. It then
                // stays in the input buffer, already opened, and CopyPayload takes it from there
                // over as many calls as the reader needs.
                const std::size_t block = payload_left_ + kAeadTagLen;
                if (avail < block) return std::nullopt;
                if (!common::aead_open(*decryptor_, at.first(block))) {
                    return Result<std::size_t>(fail(crypto_error()));
                }
                if (payload_left_ == 0) {
                    // An empty chunk carries nothing; it is not an end of the stream.
                    in_.consume(kAeadTagLen);
                    read_state_ = ReadState::AwaitLength;
                } else {
                    read_state_ = ReadState::CopyPayload;
                }
                break;
            }
            case ReadState::CopyPayload: {
                // A 1000-byte payload read into 600 bytes gives 600 and leaves payload_left_ at
                // 400; a later pass gives the rest. Only then is the tag behind it dropped, so
                // that the next length block is at the front.
                const std::size_t k = std::min(buf.size(), payload_left_);
                std::memcpy(buf.data(), at.data(), k);
                in_.consume(k);
                payload_left_ -= k;
                if (payload_left_ == 0) {
                    in_.consume(kAeadTagLen);
                    read_state_ = ReadState::AwaitLength;
                }
                return Result<std::size_t>(k);
            }
        }
    }
}

std::optional<Result<std::size_t>> ShadowsocksStream::fill_from_held(ByteSpan buf,
                                                                     std::size_t& got) {
    // Across chunk boundaries: a read the size of the relay's buffer comes back full when the
    // bytes are there, so the relay gathers its writes instead of pushing out each chunk's tail.
    while (got < buf.size()) {
        // `got` belongs to the caller, so bytes copied before the input ran dry still count when
        // no value is returned.
        auto r = read_step(buf.subspan(got));
        if (!r) return std::nullopt;
        if (!*r) return answer(got, std::move(*r));
        got += **r;
    }
    return Result<std::size_t>(got);
}

Result<std::size_t> ShadowsocksStream::answer(std::size_t got, Result<std::size_t> outcome) {
    // For example, 300 good bytes followed by a block that does not open: this call gives 300, the
    // next one "crypto error".
    if (got == 0) return outcome;
    // The bytes delivered come first; the end or the failure is the next call's answer.
    pending_ = std::move(outcome);
    return got;
}

Result<std::size_t> ShadowsocksStream::read_end() {
    // Between chunks (also part-way into a length block) the peer has ended cleanly.
    if (read_state_ == ReadState::AwaitLength) return std::size_t{0};
    return fail(early_eof());
}

Result<std::size_t> ShadowsocksStream::read_failed(IoError e) {
    // A stream below that reports its end as an error is treated like one that returns 0; other
    // errors pass unchanged.
    if (read_state_ == ReadState::AwaitLength && e.kind == ErrorKind::UnexpectedEof)
        return std::size_t{0};
    return fail(std::move(e));
}

Task<Result<std::size_t>> ShadowsocksStream::read(ByteSpan buf) {
    for (;;) {
        // What the stream below has at once is taken first, and then after every wait, so a read
        // comes back as full as the bytes already there allow.
        if (auto r = try_read(buf)) co_return std::move(*r);
        // try_read gives no value only when nothing was copied, so the outcome of this wait can be
        // returned directly, with no earlier bytes to put first.
        auto n = co_await inner_->read(in_.room(read_need(), true));
        if (!n) co_return read_failed(std::move(n.error()));
        if (*n == 0) co_return read_end();
        in_.received(*n);
    }
}

std::optional<Result<std::size_t>> ShadowsocksStream::try_read(ByteSpan buf) {
    // An outcome held back by answer() is given once, ahead of any new input.
    if (pending_) return std::exchange(pending_, std::nullopt);
    if (buf.empty()) return Result<std::size_t>(std::size_t{0});
    std::size_t got = 0;
    for (;;) {
        if (auto r = fill_from_held(buf, got)) return r;
        auto n = inner_->try_read(in_.room(read_need(), false));
        if (!n) {
            if (got > 0) return Result<std::size_t>(got);
            // Dry for now: an idle stream keeps no buffer.
            in_.release_if_empty();
            return std::nullopt;
        }
        if (!*n) return answer(got, read_failed(std::move(n->error())));
        if (**n == 0) return answer(got, read_end());
        in_.received(**n);
    }
}

// ---- Write side ------------------------------------------------------------------------------

Result<std::size_t> ShadowsocksStream::append_plain(ConstByteSpan buf) {
    // out_ has three parts: up to out_pos_ what the stream below took, up to sealed_end_ the
    // sealed bytes still queued, and behind that the open chunk, if there is one, as an unfilled
    // length block and its plaintext. Old bytes are cleared only while no chunk is open.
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
            // Only the part behind the prefix is random. encryptor_ and out_ change after the salt
            // and its cipher both exist, so a failure here queues no salt and a later call starts
            // afresh.
            if (!common::crypto::random_bytes(ByteSpan(salt).subspan(prefix_.size()))) {
                return fail(crypto_error());
            }
            auto c = shadowsocks_subkey_cipher(key_.algorithm, key_.master_key, salt);
            if (!c) return fail(std::move(c.error()));
            encryptor_ = std::move(*c);
            out_.insert(out_.end(), salt.begin(), salt.end());
            sealed_end_ = out_.size();
        }
        // Room for a full chunk with both tags is secured up front, so gathering and sealing this
        // chunk do not move the buffer. The extra batch spares a new allocation for each following
        // chunk.
        if (out_.capacity() < sealed_end_ + kFullChunk)
            out_.reserve(sealed_end_ + kOutputBatch + kFullChunk);
        out_.resize(sealed_end_ + kLengthBlock);
        open_ = true;
    }
    const std::size_t gathered = out_.size() - sealed_end_ - kLengthBlock;
    // May be less than `buf`: a write never spans two chunks, and the caller must report this
    // count.
    const std::size_t take = std::min(buf.size(), SHADOWSOCKS_MAX_CHUNK - gathered);
    out_.insert(out_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(take));
    return take;
}

Result<void> ShadowsocksStream::seal_open_chunk() {
    if (!open_) return Result<void>{};
    open_ = false;
    const std::size_t n = out_.size() - sealed_end_ - kLengthBlock;
    out_.resize(out_.size() + kAeadTagLen);
    // Taken after the resize, which may move the buffer.
    std::uint8_t* p = out_.data() + sealed_end_;
    p[0] = static_cast<std::uint8_t>(n >> 8);
    p[1] = static_cast<std::uint8_t>(n);
    // Length first, then payload: each seal uses the next nonce, and the peer opens them in that
    // order. The length block carries n without the tag, so 300 bytes are announced as 300 and
    // take 316 with a 16-byte tag.
    if (!common::aead_seal_in_place(*encryptor_, ByteSpan(p, kLengthBlock)) ||
        !common::aead_seal_in_place(*encryptor_, ByteSpan(p + kLengthBlock, n + kAeadTagLen))) {
        out_.resize(sealed_end_);
        return fail(crypto_error());
    }
    sealed_end_ = out_.size();
    return Result<void>{};
}

Result<bool> ShadowsocksStream::push_sealed() {
    // True means the queue is empty, false that the stream below takes no more for now. out_pos_
    // keeps the progress either way, so a later push or drain resumes at the first byte not yet
    // taken.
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
        // Zero bytes taken from a non-empty span would make this loop spin without progress, so it
        // counts as an end of the stream below.
        if (*w == 0) co_return fail(early_eof());
        out_pos_ += *w;
    }
    co_return Result<void>{};
}

void ShadowsocksStream::release_idle_output() {
    if (!open_ && out_pos_ == sealed_end_ && out_.capacity() > 0) {
        // A fresh object gives the memory back, where clear() would keep the capacity.
        out_ = Bytes{};
        out_pos_ = sealed_end_ = 0;
    }
}

std::optional<Result<std::size_t>> ShadowsocksStream::try_write(ConstByteSpan buf, bool more) {
    using R = Result<std::size_t>;
    if (buf.empty()) return R(std::size_t{0});
    // `buf` is not looked at here: the caller is expected to offer the same bytes again, and
    // sealing them a second time would duplicate them in the stream. The count returned is the one
    // from the call that sealed them.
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
        // A full chunk is sealed even with `more`, which guarantees that the next append_plain has
        // room and takes at least one byte.
        if (out_.size() - sealed_end_ == kLengthBlock + SHADOWSOCKS_MAX_CHUNK) {
            if (auto s = seal_open_chunk(); !s) return R(fail(std::move(s.error())));
            if (sealed_end_ - out_pos_ >= kOutputBatch) {
                // A refusal is no failure at this point: the bytes are already queued and count as
                // taken.
                if (auto p = push_sealed(); !p) return R(fail(std::move(p.error())));
            }
        }
        return R(*take);
    }
    // Joins a chunk that earlier `more` calls left open, so their bytes go out ahead of these in
    // the same chunk.
    auto take = append_plain(buf);
    if (!take) return R(fail(std::move(take.error())));
    if (auto s = seal_open_chunk(); !s) return R(fail(std::move(s.error())));
    auto p = push_sealed();
    if (!p) return R(fail(std::move(p.error())));
    // Without `more` nothing may stay behind unsaid: the write() that follows completes it.
    if (!*p) {
        // No value tells the caller that nothing was accepted, yet the bytes are sealed and
        // queued. The count kept here lets the repeated call report them without appending them
        // again.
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
    // An open chunk left by `more` writes has to be sealed before the queue is emptied, or its
    // bytes would stay behind. unreported_ is left alone: the next write finds the queue empty and
    // just returns that count.
    if (auto s = seal_open_chunk(); !s) co_return fail(std::move(s.error()));
    if (auto p = push_sealed(); !p) co_return fail(std::move(p.error()));
    if (auto d = co_await drain_sealed(); !d) co_return fail(std::move(d.error()));
    release_idle_output();
    co_return co_await inner_->flush();
}

Task<Result<void>> ShadowsocksStream::shutdown() {
    // What was taken was reported written: it goes before the end, or the shutdown fails.
    if (auto f = co_await flush(); !f) co_return f;
    // Without half_close_ the end is not passed on: the queue has been flushed, and the stream
    // below stays open in both directions.
    if (!half_close_) co_return Result<void>{};
    co_return co_await inner_->shutdown();
}

}  // namespace vintrel::proxy::shadowsocks
