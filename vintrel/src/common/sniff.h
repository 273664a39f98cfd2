// Reading the TLS server name from the first bytes a client sends, without losing those bytes.
#pragma once

#include "common/proxy_stream.h"

#include <optional>
#include <string>

namespace vintrel::common {

struct ClientHelloParse {
    enum class Kind : std::uint8_t {
        Name,  // a server name was found
        Stop,  // there is no name to find
        More,  // more bytes are wanted
    };
    Kind kind = Kind::More;
    std::string name;  // Kind::Name only; invalid UTF-8 sequences become U+FFFD
};

// Looks for the host name of the server_name extension of a TLS ClientHello at the start of data.
ClientHelloParse parse_client_hello(ConstByteSpan data);

// The client's stream with the bytes read while sniffing put back in front of it: reads hand out
// those bytes first (never mixed with fresh ones in one read); writes go straight through.
class SniffingStream final : public ForwardingStream {
public:
    explicit SniffingStream(ProxyStreamPtr inner) : ForwardingStream(std::move(inner)) {}

    // At most two reads of at most 2048 bytes, each under its own 100 ms deadline. Gives the server
    // name, nothing (deadline, not TLS, no usable name), or the inner stream's read error. A read
    // that completes just after its deadline still keeps its bytes.
    Task<Result<std::optional<std::string>>> sniff_domain();

    Task<Result<std::size_t>> read(ByteSpan buf) override;
    // The bytes put back first, then the inner stream's own fast path.
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override;
    // The read side once the bytes put back have been handed out.
    boost::asio::ip::tcp::socket* splice_socket(SpliceSide side) override {
        return side == SpliceSide::Read && pending_size() > 0 ? nullptr
                                                              : inner_->splice_socket(side);
    }
    Task<Result<std::size_t>> write_vectored(std::span<const ConstByteSpan> bufs) override;
    bool is_write_vectored() const override { return false; }

    std::size_t pending_size() const { return pending_.size() - pending_pos_; }

private:
    std::size_t take_pending(ByteSpan buf);

    Bytes pending_;
    std::size_t pending_pos_ = 0;
};

}  // namespace vintrel::common
