/*
 * Renders datagram sources and log colours as text, hands out the handlers of an outbound or
 * inbound record, and hashes the NAT session key. A side the record lacks is a null pointer in it.
 * The accessors turn that null into an error, so a caller that gets a value holds a usable
 * handler.
 */
#include "proxy/mod.h"

#include <fmt/format.h>

#include <boost/container_hash/hash.hpp>

namespace vintrel::proxy {

std::string DatagramSource::to_string() const {
    auto s = source_addr.to_string();
    if (stream_id) s += fmt::format("(stream-{})", *stream_id);
    return s;
}

std::string LogColor::ansi_code() const {
    if (kind < 8) return std::to_string(30 + kind);
    // Kind 12 gives 90 + (12 - 8) = 94.
    if (kind < 16) return std::to_string(90 + (kind - 8));
    return fmt::format("38;2;{};{};{}", r, g, b);
}

// The pointer is borrowed and good only while this OutboundHandler lives; the inbound accessors
// hand out a share instead.
Result<const OutboundStreamHandler*> OutboundHandler::stream() const {
    if (!stream_) return fail_other("no tcp handler");
    return stream_.get();
}

Result<const OutboundDatagramHandler*> OutboundHandler::datagram() const {
    if (!datagram_) return fail_other("no udp handler");
    return datagram_.get();
}

Result<std::shared_ptr<const InboundStreamHandler>> InboundHandler::stream() const {
    if (!stream_) return fail_other("no tcp handler");
    return stream_;
}

Result<std::shared_ptr<const InboundDatagramHandler>> InboundHandler::datagram() const {
    if (!datagram_) return fail_other("no udp handler");
    return datagram_;
}

}  // namespace vintrel::proxy

std::size_t std::hash<vintrel::proxy::DatagramSource>::operator()(
    const vintrel::proxy::DatagramSource& s) const noexcept {
    std::size_t h = 0;
    boost::hash_combine(h, s.source_addr.ip.to_string());
    boost::hash_combine(h, s.source_addr.port);
    // Presence is mixed in apart from the value, so "no stream" and stream 0 feed the hash
    // differently.
    boost::hash_combine(h, s.stream_id.has_value());
    boost::hash_combine(h, s.stream_id.value_or(0));
    return h;
}
