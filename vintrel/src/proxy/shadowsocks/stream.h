// The shadowsocks AEAD stream: each direction starts with a random salt, from which the
// direction's subkey is derived from the password's master key, and continues as chunks of a
// sealed 2-byte length and the sealed payload (nonces count from zero per direction).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/aead.h"
#include "common/proxy_stream.h"
#include "proxy/chunk_input.h"

namespace vintrel::proxy::shadowsocks {

// The most payload one written chunk carries; the reader accepts any 16-bit length.
inline constexpr std::size_t SHADOWSOCKS_MAX_CHUNK = 0x3FFF;
// A salt keeps at least this many random bytes after a configured prefix.
inline constexpr std::size_t kMinRandomSaltBytes = 8;

// The password-to-key rule of shadowsocks: MD5(password), then MD5(previous digest + password)
// until key_len bytes are produced.
Bytes derive_master_key(std::string_view password, std::size_t key_len);
// HKDF-SHA1 of the master key under the salt with `info`; above 5100 bytes "hkdf expand failed".
Result<Bytes> hkdf_sha1_subkey(ConstByteSpan master_key, ConstByteSpan salt, ConstByteSpan info,
                               std::size_t out_len);
// The "ss-subkey" subkey of a salt, as a ready cipher whose first nonce is zero. Failure:
// "crypto error".
Result<common::AeadCipher> shadowsocks_subkey_cipher(common::AeadAlgorithm algorithm,
                                                     ConstByteSpan master_key, ConstByteSpan salt);

// A cipher name resolved and a password turned into its master key: what handlers keep instead
// of the password.
struct ShadowsocksKey {
    common::AeadAlgorithm algorithm;
    Bytes master_key;

    std::size_t key_len() const { return common::crypto::aead_key_len(algorithm); }
    // Unknown name: "create AEAD cipher failed: unsupported cipher: <name>" (kind other).
    static Result<ShadowsocksKey> create(std::string_view method, std::string_view password);
};

// A salt prefix must leave kMinRandomSaltBytes random bytes: "prefix length exceeding cipher key
// length: P > K" when longer than the key, else "prefix leaves fewer than 8 random salt bytes:
// P of K" (kind other).
Result<void> check_salt_prefix(std::size_t prefix_len, std::size_t key_len);

// Concurrency: one task may read while another writes; the two directions share no field.
// Partial progress (received bytes, a sealed chunk not yet taken below) lives in the object, so a
// read or write abandoned at a suspension point loses nothing.
class ShadowsocksStream final : public ProxyStream {
public:
    // `half_close`: shutdown() ends the sending direction of the stream below too. A client's
    // stream towards a server does not: ss-server takes a client's end of sending for the end of
    // the whole connection and drops the answer still on its way (it closes inside a chunk, which
    // reads as a broken stream here), so a request whose sender half-closes would lose it.
    ShadowsocksStream(ProxyStreamPtr inner, ShadowsocksKey key, Bytes prefix,
                      bool half_close = true);
    ~ShadowsocksStream() override;

    // Delivers chunk payloads: once it has bytes it waits for no more, but fills buf across the
    // chunks already received. The end of the stream is clean only at a chunk boundary (or inside
    // a length block); within the salt or a payload it is "early eof". A peer's empty chunk is
    // skipped.
    Task<Result<std::size_t>> read(ByteSpan buf) override;
    // Sends one chunk of at most SHADOWSOCKS_MAX_CHUNK bytes (the salt in front of the first one)
    // and reports the count it carried. An empty buf sends nothing: an empty chunk would end the
    // connection at standard servers.
    Task<Result<std::size_t>> write(ConstByteSpan buf) override;
    // Seals what `more` writes gathered and sends everything held; an idle stream then keeps no
    // output buffer.
    Task<Result<void>> flush() override;
    // Sends no closing chunk. First sends and flushes what is held (waiting for the stream below
    // as needed): those bytes were reported written. Without `half_close` that is all: the
    // connection ends when the stream is dropped.
    Task<Result<void>> shutdown() override;

    // Decrypts from what the stream below gives without waiting, chunk after chunk until buf is
    // full: a relay that reads as much as its buffer holds takes it for a streaming transfer.
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override;
    // With `more`, writes are gathered into full chunks, and sealed chunks into batches of 64 KiB
    // for the stream below; otherwise a chunk is sealed and handed below at once. A chunk the
    // stream below does not take whole at once leaves the call unanswered; the write() that
    // follows with the same bytes completes it.
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool more) override;
    common::NewTunnel* new_tunnel() override { return inner_->new_tunnel(); }

    // The peer's salt once it has been read (empty before).
    ConstByteSpan peer_salt() const { return peer_salt_; }
    // The stream below, for an owner that gives up on the decoding (what is held here is lost).
    static ProxyStreamPtr into_inner(std::unique_ptr<ShadowsocksStream> s) {
        return std::move(s->inner_);
    }

private:
    enum class ReadState : std::uint8_t { AwaitSalt, AwaitLength, AwaitPayload, CopyPayload };

    // Read side: consumes held input. A value: bytes delivered from one chunk, or an error.
    // Nothing: more input is needed.
    std::optional<Result<std::size_t>> read_step(ByteSpan buf);
    // Adds to `got` what the held input gives, chunk after chunk. A value: buf is full, or an
    // end or error came (see answer). Nothing: more input is needed.
    std::optional<Result<std::size_t>> fill_from_held(ByteSpan buf, std::size_t& got);
    // The answer once `got` bytes are delivered and `outcome` came after them.
    Result<std::size_t> answer(std::size_t got, Result<std::size_t> outcome);
    // The input the current state needs whole.
    std::size_t read_need() const;
    // What the end of the input, or a failed read below, means in the current state.
    Result<std::size_t> read_end();
    Result<std::size_t> read_failed(IoError e);

    // Write side. Appends plaintext to the open chunk (opening one, after the salt on the first),
    // and returns how much it took; seal_open_chunk seals it in place.
    Result<std::size_t> append_plain(ConstByteSpan buf);
    Result<void> seal_open_chunk();
    // Hands sealed bytes below without waiting. true: none are left.
    Result<bool> push_sealed();
    // Hands sealed bytes below, waiting as needed.
    Task<Result<void>> drain_sealed();
    // Releases the write buffer once it holds nothing, so an idle stream keeps none.
    void release_idle_output();

    ProxyStreamPtr inner_;
    ShadowsocksKey key_;
    Bytes prefix_;
    bool half_close_ = true;

    std::optional<common::AeadCipher> decryptor_;
    Bytes peer_salt_;
    ReadState read_state_ = ReadState::AwaitSalt;
    ChunkInput in_;
    std::size_t payload_left_ = 0;  // of the current chunk: to open, then to hand out
    // The end or failure that came after bytes a read delivered: the next read's answer.
    std::optional<Result<std::size_t>> pending_;

    std::optional<common::AeadCipher> encryptor_;
    // out_[out_pos_, sealed_end_) is sealed and not yet below; with open_ set, out_[sealed_end_,
    // size) is the chunk being gathered: the room of its length block, then its plaintext.
    // The writing side's alone: an awaited write below sends from it, and only that side's next
    // call may grow, trim or free it.
    Bytes out_;
    std::size_t out_pos_ = 0, sealed_end_ = 0;
    bool open_ = false;
    std::optional<std::size_t> unreported_;  // payload count of a sealed chunk not yet reported
};

// Builds the stream over `inner` for a cipher name and password; errors as ShadowsocksKey and
// check_salt_prefix report them (an empty prefix is none).
Result<std::unique_ptr<ShadowsocksStream>> new_shadowsocks_stream(ProxyStreamPtr inner,
                                                                  std::string_view method,
                                                                  std::string_view password,
                                                                  ConstByteSpan prefix = {});

}  // namespace vintrel::proxy::shadowsocks
