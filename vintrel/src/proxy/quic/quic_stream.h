// One bidirectional QUIC stream as a ProxyStream, on the outbound and the inbound side alike.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/proxy_stream.h"

namespace vintrel::proxy::quic {

class Connection;
struct StreamState;

// One bidirectional QUIC stream; dropping it leaves the connection open.
class QuicStream final : public ProxyStream {
public:
    QuicStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state);
    ~QuicStream() override;

    Task<Result<std::size_t>> read(ByteSpan buf) override;
    Task<Result<std::size_t>> write(ConstByteSpan buf) override;
    Task<Result<void>> flush() override;
    Task<Result<void>> shutdown() override;
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override;
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool more) override;

    // The QUIC stream id.
    std::int64_t id() const;
    // Bytes received and not read yet.
    std::size_t buffered() const;

private:
    std::shared_ptr<Connection> conn_;
    std::shared_ptr<StreamState> state_;
};

}  // namespace vintrel::proxy::quic
