// The VMess chunk stream (options 0x01, 0x04 and 0x08): each direction is a sequence of chunks of
// a masked 2-byte length, the AEAD-sealed payload with its tag, and random padding; the length
// masks and padding lengths come from a SHAKE128 stream of the direction's IV. Before the first
// chunk from the server comes its response header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/aead.h"
#include "common/crypto.h"
#include "common/proxy_stream.h"
#include "proxy/chunk_input.h"
#include "proxy/vmess/header.h"

namespace vintrel::proxy::vmess {

// No chunk this engine writes declares more than this length (payload, tag and padding).
inline constexpr std::size_t VMESS_MAX_CHUNK = 0x4000;
inline constexpr std::size_t kVMessMaxPadding = 63;
// The payload every chunk can carry whatever its padding: the largest datagram sent as one chunk.
inline constexpr std::size_t VMESS_MAX_DATAGRAM =
    VMESS_MAX_CHUNK - common::kAeadTagLen - kVMessMaxPadding;

// MD5(key) followed by MD5(MD5(key)).
std::array<std::uint8_t, 32> expand_chacha_key(ConstByteSpan key);

// The body cipher of a direction: "aes-128-gcm" with the key as it is, "chacha20-poly1305" and
// "chacha20-ietf-poly1305" with expand_chacha_key of it; its nonces count from 0 over the IV.
// A name the cipher table knows but VMess does not (aes-256-gcm): "unsupported cipher: " + name.
Result<common::AeadCipher> vmess_cipher_by_name(std::string_view security, ConstByteSpan key,
                                                ConstByteSpan iv);

// The length masks and padding lengths of one direction: 2-byte draws from SHAKE128(IV).
class ShakeSizeParser {
public:
    explicit ShakeSizeParser(ConstByteSpan iv) : shake_(iv) {}
    std::uint16_t next_size_mask();
    // size XOR the next mask, big-endian, into out.
    void mask_size(std::size_t size, std::span<std::uint8_t, 2> out);

private:
    common::crypto::Shake128 shake_;
};

// Concurrency: one task may read while another writes; the two directions share no field.
// Partial progress lives in the object, so a read or write abandoned at a suspension point loses
// nothing. A download that streams has its chunks opened partly on a worker thread, which only
// ever runs ahead of the reader: the reader never waits for it longer than one chunk.
class VMessStream final : public ProxyStream {
public:
    // `padded`: the chunks carry random padding (option 0x08), in both directions.
    VMessStream(ProxyStreamPtr inner, common::AeadCipher encryptor, common::AeadCipher decryptor,
                ShakeSizeParser write_sizes, ShakeSizeParser read_sizes,
                const VMessSessionKeys& keys, bool padded = true);

    // The response header first (a wrong first byte: "crypto error"), then chunk payloads: once
    // it has bytes it waits for no more, but fills buf across the chunks already received. The
    // server's empty chunk is the end, and so is the transport ending between two chunks; the
    // transport ending anywhere else is "early eof".
    Task<Result<std::size_t>> read(ByteSpan buf) override;
    // For datagrams, one chunk each: the payload of one chunk, what does not fit buf dropped.
    // The server's end chunk reads as 0 bytes once; the read after it waits for the connection
    // to end ("early eof"; bytes after the end: "crypto error").
    Task<Result<std::size_t>> read_datagram(ByteSpan buf);
    // One chunk of at most 0x4000 - 16 - padding bytes; reports the count it carried. An empty
    // buf sends nothing: an empty chunk would end the uplink at the server.
    Task<Result<std::size_t>> write(ConstByteSpan buf) override;
    // Seals what `more` writes gathered and sends everything held; an idle stream then keeps no
    // output buffer.
    Task<Result<void>> flush() override;
    // Sends no end chunk. First sends and flushes what is held (waiting for the stream below as
    // needed): those bytes were reported written.
    Task<Result<void>> shutdown() override;

    ~VMessStream() override;

    // Decrypts from what the stream below gives without waiting, chunk after chunk until buf is
    // full.
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override;
    // With `more`, small writes are gathered into full chunks; otherwise a chunk is sealed at
    // once. A chunk the stream below does not take whole at once leaves the call unanswered;
    // the write() that follows with the same bytes completes it.
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool more) override;

private:
    enum class ReadState : std::uint8_t {
        ResponseHeader,
        ResponseCommand,
        Length,   // the next chunk's length is the first byte held
        Chunk,    // its length is taken; its body starts at the first byte held
        EndSeen,  // the end chunk is in a batch: nothing after it is read
        Ended,
        Failed
    };
    struct Batch;
    struct Helper;

    // Hands out the plaintext of the batches in order, opening each chunk unless the helper has
    // (see Batch). A value: buf is full (or one chunk given with `one_chunk`), or an end or error
    // came; nothing: the batches ran out first.
    std::optional<Result<std::size_t>> deliver(ByteSpan buf, std::size_t& got, bool one_chunk);
    // Reads the response header and gathers the complete chunks held into a batch (cur_, or next_
    // while cur_ is handed out). A value: the header was bad.
    std::optional<Result<std::size_t>> parse_held(bool one_chunk);
    // While a large batch is handed out, the next one is read and given to the helper, so its
    // decryption runs beside the copying and the socket calls of this one.
    void read_ahead();
    // The answer once `got` bytes are delivered and `outcome` came after them.
    Result<std::size_t> answer(std::size_t got, Result<std::size_t> outcome);
    Task<Result<std::size_t>> read_some(ByteSpan buf, bool one_chunk);
    std::optional<Result<std::size_t>> try_read_some(ByteSpan buf, bool one_chunk);
    std::size_t read_need() const;
    void finish_batch();

    // What a read answers when the stream below has ended: the end (0) between two chunks of a
    // stream, "early eof" anywhere else.
    Result<std::size_t> end_below(bool one_chunk) const;
    // The padding of the next chunk, drawn once before its payload is taken.
    std::size_t next_padding();
    Result<void> seal_chunk(ConstByteSpan take);
    Result<bool> push_queued(bool more);
    Task<Result<void>> drain_queued();

    ProxyStreamPtr inner_;

    // Read side.
    common::AeadCipher decryptor_;
    ShakeSizeParser read_sizes_;
    std::optional<common::crypto::Aes128Cfb> response_cfb_;
    std::uint8_t response_header_;
    ReadState read_state_ = ReadState::ResponseHeader;
    ChunkInput in_;
    std::size_t command_len_ = 0;   // ResponseCommand: bytes to drop
    std::size_t chunk_len_ = 0;     // Chunk: L
    std::size_t read_padding_ = 0;  // Chunk: its padding
    bool padded_ = true;
    // Chunks gathered and not yet handed out, in order: cur_ first.
    std::shared_ptr<Batch> cur_, next_;
    std::size_t cur_chunk_ = 0;     // in cur_: the chunk being handed out
    std::size_t cur_off_ = 0;       // its payload bytes already handed out
    bool read_ahead_done_ = false;  // for cur_
    // Opens chunks of large batches on a worker thread, with a context of its own.
    std::shared_ptr<Helper> helper_;
    bool helper_failed_ = false;
    // What came from below during a read-ahead (an end, an error): the answer once the batches
    // before it are handed out.
    std::optional<Result<std::size_t>> below_;
    // The end or failure that came after bytes a read delivered: the next read's answer.
    std::optional<Result<std::size_t>> pending_;

    // Write side; its buffers are the writing side's alone: an awaited write below sends from
    // out_, and only that side's next call may grow, clear or free it.
    common::AeadCipher encryptor_;
    ShakeSizeParser write_sizes_;
    std::optional<std::size_t> write_padding_;  // drawn for the chunk being gathered
    Bytes gather_;                              // plaintext held back by `more` writes
    Bytes out_;                                 // sealed, out_[out_pos_, size) not yet below
    std::size_t out_pos_ = 0;
    std::optional<std::size_t> unreported_;  // payload count of a queued chunk not yet reported
};

}  // namespace vintrel::proxy::vmess
