#include "proxy/vmess/stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/worker_pool.h"

namespace vintrel::proxy::vmess {

using common::kAeadTagLen;
namespace crypto = common::crypto;

namespace {

constexpr std::size_t kResponseHeaderLen = 4;
// A batch of chunks at least this large has its decryption shared with a worker thread.
constexpr std::size_t kHelpFrom = 16 * 1024;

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
                         ShakeSizeParser read_sizes, const VMessSessionKeys& keys, bool padded)
    : inner_(std::move(inner)),
      decryptor_(std::move(decryptor)),
      read_sizes_(std::move(read_sizes)),
      response_header_(keys.response_header),
      in_(2 + VMESS_MAX_CHUNK),
      encryptor_(std::move(encryptor)),
      write_sizes_(std::move(write_sizes)) {
    padded_ = padded;
    // A failed context set-up shows at the first read as "crypto error".
    if (auto c = crypto::Aes128Cfb::create(keys.response_body_key, keys.response_body_iv,
                                           crypto::Aes128Cfb::Direction::Decrypt)) {
        response_cfb_ = std::move(*c);
    }
}

// ---- Read side -------------------------------------------------------------------------------

// Complete chunks taken from the input together with the buffer they lie in, so their bytes stay
// put while another thread opens some of them in place. Chunks are claimed in order through
// `next`, by the reader when it reaches one nobody has claimed and by the helper running ahead of
// it; a chunk's state, stored with release, tells the reader it is done.
struct VMessStream::Batch {
    struct Chunk {
        std::uint32_t at;       // payload offset in the block; the tag follows it
        std::uint16_t payload;  // payload bytes
        std::array<std::uint8_t, common::kAeadNonceLen> nonce;
    };
    enum : std::uint8_t { kWaiting, kOpened, kFailed };

    ChunkInput::Block block;
    std::vector<Chunk> chunks;
    std::unique_ptr<std::atomic<std::uint8_t>[]> state;
    std::atomic<std::size_t> next{0};
    std::size_t bytes = 0;  // of the chunks, padding included

    // Claims and opens the next chunk; false once none is left (or one failed).
    bool open_next(crypto::AeadKey& key) {
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= chunks.size()) return false;
        return open(i, key);
    }
    bool open(std::size_t i, crypto::AeadKey& key) {
        const Chunk& c = chunks[i];
        std::uint8_t* p = block.buf.get() + c.at;
        const bool ok =
            key.open(c.nonce, {}, std::span(p, c.payload),
                     std::span<const std::uint8_t, kAeadTagLen>(p + c.payload, kAeadTagLen));
        state[i].store(ok ? kOpened : kFailed, std::memory_order_release);
        return ok;
    }
    // Chunk i opened, by whoever claimed it. While the helper is at it, the reader opens the next
    // chunks nobody has claimed yet (they are handed out after it anyway), and waits only when
    // none is left: the two never take turns chunk by chunk.
    bool opened(std::size_t i, crypto::AeadKey& key) {
        for (unsigned spins = 0;; ++spins) {
            const auto s = state[i].load(std::memory_order_acquire);
            if (s != kWaiting) return s == kOpened;
            std::size_t n = next.load(std::memory_order_relaxed);
            if (n < chunks.size()) {
                if (next.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) open(n, key);
                continue;
            }
            if (spins < 64) {
                cpu_relax();
            } else {
                std::this_thread::yield();  // the helper's thread may have been preempted
            }
        }
    }
    // Whatever the helper has not claimed yet is left alone.
    void abandon() { next.store(chunks.size(), std::memory_order_relaxed); }

    static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
};

// Runs on a worker thread: opens the chunks of the batches queued for it, in order, with its own
// context, as far as it gets before the reader claims them.
struct VMessStream::Helper {
    explicit Helper(crypto::AeadKey k) : key(std::move(k)) {}

    crypto::AeadKey key;  // used only by the one running job
    std::mutex mutex;
    std::deque<std::shared_ptr<Batch>> queue;
    bool running = false;

    static void give(const std::shared_ptr<Helper>& self, std::shared_ptr<Batch> b) {
        {
            std::lock_guard lk(self->mutex);
            self->queue.push_back(std::move(b));
            if (self->running) return;
            self->running = true;
        }
        common::run_on_worker([self] { self->run(); });
    }

    void run() {
        for (;;) {
            std::shared_ptr<Batch> b;
            {
                std::lock_guard lk(mutex);
                if (queue.empty()) {
                    running = false;
                    return;
                }
                b = std::move(queue.front());
                queue.pop_front();
            }
            while (b->open_next(key)) {
            }
        }
    }
};

VMessStream::~VMessStream() {
    if (cur_) cur_->abandon();
    if (next_) next_->abandon();
}

std::size_t VMessStream::read_need() const {
    switch (read_state_) {
        case ReadState::ResponseHeader: return kResponseHeaderLen;
        case ReadState::ResponseCommand: return command_len_;
        case ReadState::Length: return 2;
        case ReadState::Chunk: return chunk_len_;
        default: break;  // not reached: these read nothing
    }
    return 1;
}

std::optional<Result<std::size_t>> VMessStream::parse_held(bool one_chunk) {
    // The response header, in its own key stream.
    for (;;) {
        ByteSpan at = in_.held();
        if (read_state_ == ReadState::ResponseHeader) {
            if (at.size() < kResponseHeaderLen) return std::nullopt;
            if (!response_cfb_ || !response_cfb_->apply(at.first(kResponseHeaderLen)) ||
                at[0] != response_header_) {
                read_state_ = ReadState::Failed;
                return Result<std::size_t>(fail(crypto_error()));
            }
            // Option and command are not acted on; a command's bytes (their length is the
            // fourth byte) go through the same key stream and are dropped, so the chunks
            // after them are read where they start.
            command_len_ = at[3];
            in_.consume(kResponseHeaderLen);
            read_state_ = command_len_ > 0 ? ReadState::ResponseCommand : ReadState::Length;
        } else if (read_state_ == ReadState::ResponseCommand) {
            if (at.size() < command_len_) return std::nullopt;
            if (!response_cfb_->apply(at.first(command_len_))) {
                read_state_ = ReadState::Failed;
                return Result<std::size_t>(fail(crypto_error()));
            }
            in_.consume(command_len_);
            read_state_ = ReadState::Length;
        } else {
            break;
        }
    }
    if (read_state_ != ReadState::Length && read_state_ != ReadState::Chunk) return std::nullopt;
    // The chunks complete in what is held. Their lengths and nonces are drawn here, in order; the
    // payloads are opened later, where they are handed out or by the helper.
    const ConstByteSpan at = in_.held();
    std::size_t off = 0;
    auto batch = std::make_shared<Batch>();
    for (;;) {
        if (read_state_ == ReadState::Length) {
            if (at.size() - off < 2) break;
            read_padding_ = padded_ ? read_sizes_.next_size_mask() & 0x3F : 0;
            chunk_len_ = ((std::size_t{at[off]} << 8) | at[off + 1]) ^ read_sizes_.next_size_mask();
            off += 2;
            if (chunk_len_ < read_padding_ + kAeadTagLen) {
                // Handed out after the chunks before it.
                read_state_ = ReadState::Failed;
                break;
            }
            read_state_ = ReadState::Chunk;
        }
        if (at.size() - off < chunk_len_) break;
        const std::size_t payload = chunk_len_ - read_padding_ - kAeadTagLen;
        batch->chunks.push_back({static_cast<std::uint32_t>(off),
                                 static_cast<std::uint16_t>(payload),
                                 common::next_vmess_nonce(nonce_of(decryptor_))});
        off += chunk_len_;
        read_state_ = ReadState::Length;
        // The server's end: nothing after it is read. A datagram read takes one chunk at a time.
        if (payload == 0) {
            read_state_ = ReadState::EndSeen;
            break;
        }
        if (one_chunk) break;
    }
    if (batch->chunks.empty()) {
        in_.consume(off);
        return std::nullopt;
    }
    std::size_t base = 0;
    batch->block = in_.take_front(off, base);
    batch->bytes = off;
    for (auto& c : batch->chunks) c.at += static_cast<std::uint32_t>(base);
    const std::size_t n = batch->chunks.size();
    // Value-initialised: every chunk starts as kWaiting (0).
    batch->state = std::make_unique<std::atomic<std::uint8_t>[]>(n);
    // Small batches (a reply, a datagram) are opened where they are read: a worker thread would
    // only add its wake-up to their way.
    if (!one_chunk && n > 1 && off >= kHelpFrom && !helper_failed_) {
        if (!helper_) {
            if (auto k = decryptor_.key.duplicate()) {
                helper_ = std::make_shared<Helper>(std::move(*k));
            } else {
                helper_failed_ = true;
            }
        }
        if (helper_) Helper::give(helper_, batch);
    }
    if (!cur_) {
        cur_ = std::move(batch);
        cur_chunk_ = cur_off_ = 0;
        read_ahead_done_ = false;
    } else {
        next_ = std::move(batch);
    }
    return std::nullopt;
}

void VMessStream::finish_batch() {
    // The block comes back for the next read unless the helper still holds the batch.
    if (cur_.use_count() == 1) in_.give_back(std::move(cur_->block));
    cur_ = std::move(next_);
    cur_chunk_ = cur_off_ = 0;
    read_ahead_done_ = false;
}

void VMessStream::read_ahead() {
    read_ahead_done_ = true;
    if (next_ || below_ || cur_->bytes < kHelpFrom) return;
    if (read_state_ != ReadState::Length && read_state_ != ReadState::Chunk) return;
    if (in_.size() < kHelpFrom) {
        auto n = inner_->try_read(in_.room(read_need(), false));
        if (!n) return;
        if (!*n) {
            below_ = std::move(*n);
            return;
        }
        if (**n == 0) {
            below_ = end_below(false);
            return;
        }
        in_.received(**n);
    }
    (void)parse_held(false);
}

std::optional<Result<std::size_t>> VMessStream::deliver(ByteSpan buf, std::size_t& got,
                                                        bool one_chunk) {
    while (cur_) {
        if (cur_chunk_ == cur_->chunks.size()) {
            finish_batch();
            continue;
        }
        if (got == buf.size()) {
            if (!read_ahead_done_ && !one_chunk) read_ahead();
            return Result<std::size_t>(got);
        }
        const auto& c = cur_->chunks[cur_chunk_];
        if (cur_off_ == 0 && !cur_->opened(cur_chunk_, decryptor_.key)) {
            read_state_ = ReadState::Failed;
            if (cur_) cur_->abandon();
            if (next_) next_->abandon();
            cur_.reset();
            next_.reset();
            return answer(got, fail(crypto_error()));
        }
        if (c.payload == 0) {
            // The server's end of the stream.
            read_state_ = ReadState::Ended;
            cur_.reset();
            next_.reset();
            return answer(got, std::size_t{0});
        }
        const std::size_t k = std::min(buf.size() - got, c.payload - cur_off_);
        std::memcpy(buf.data() + got, cur_->block.buf.get() + c.at + cur_off_, k);
        got += k;
        cur_off_ += k;
        if (cur_off_ == c.payload || one_chunk) {
            // A datagram read drops what did not fit: one chunk is one datagram.
            ++cur_chunk_;
            cur_off_ = 0;
            if (one_chunk) return Result<std::size_t>(got);
        }
    }
    return std::nullopt;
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
        if (*n == 0) co_return end_below(one_chunk);
        in_.received(*n);
    }
}

Result<std::size_t> VMessStream::end_below(bool one_chunk) const {
    // Between two chunks the end of the connection is the server's end as good as an end chunk:
    // v2ray's server ends so when the far side of its own connection failed, and its client takes
    // it for a clean end, as this stream must (the session then ends with a FIN, not a reset).
    // Inside a chunk, before the response header, or on a datagram association it is "early eof".
    if (!one_chunk && read_state_ == ReadState::Length && in_.size() == 0) return std::size_t{0};
    return fail(early_eof());
}

std::optional<Result<std::size_t>> VMessStream::try_read_some(ByteSpan buf, bool one_chunk) {
    if (pending_) return std::exchange(pending_, std::nullopt);
    if (buf.empty()) return Result<std::size_t>(std::size_t{0});
    std::size_t got = 0;
    for (;;) {
        if (auto r = deliver(buf, got, one_chunk)) return r;
        if (got == buf.size()) return Result<std::size_t>(got);
        if (below_) return answer(got, *std::exchange(below_, std::nullopt));
        if (auto bad = parse_held(one_chunk)) return answer(got, std::move(*bad));
        if (cur_) continue;
        switch (read_state_) {
            case ReadState::Ended: return answer(got, std::size_t{0});
            case ReadState::Failed: return answer(got, fail(crypto_error()));
            case ReadState::EndSeen:  // not reached: its batch is cur_
                return answer(got, fail(crypto_error()));
            default: break;
        }
        auto n = inner_->try_read(in_.room(read_need(), false));
        if (!n) {
            if (got > 0) return Result<std::size_t>(got);
            // Dry for now: an idle stream keeps no buffer.
            in_.release_if_empty();
            return std::nullopt;
        }
        if (!*n) return answer(got, fail(std::move(n->error())));
        if (**n == 0) return answer(got, end_below(one_chunk));
        in_.received(**n);
    }
}

Task<Result<std::size_t>> VMessStream::read(ByteSpan buf) {
    return read_some(buf, false);
}

Task<Result<std::size_t>> VMessStream::read_datagram(ByteSpan buf) {
    // One chunk is one datagram: what did not fit is dropped, never handed out as another.
    if (read_state_ != ReadState::Ended || pending_ || buf.empty())
        co_return co_await read_some(buf, true);
    // The server's end chunk has been handed out: no datagram can follow it. Answering the end
    // again at once would have a receive loop spin on it, so the next read waits for the
    // connection to end instead.
    Bytes scratch(64);
    auto n = co_await inner_->read(scratch);
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return fail(early_eof());
    read_state_ = ReadState::Failed;
    co_return fail(crypto_error());
}

std::optional<Result<std::size_t>> VMessStream::try_read(ByteSpan buf) {
    return try_read_some(buf, false);
}

// ---- Write side ------------------------------------------------------------------------------

std::size_t VMessStream::next_padding() {
    if (!write_padding_) write_padding_ = padded_ ? write_sizes_.next_size_mask() & 0x3F : 0;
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
    // What was taken was reported written: it goes before the end, or the shutdown fails.
    if (auto f = co_await flush(); !f) co_return f;
    co_return co_await inner_->shutdown();
}

}  // namespace vintrel::proxy::vmess
