/*
 * Moves single UDP datagrams through a socket and reports socket errors as values, in a waiting
 * form on Asio and a non-waiting one on direct system calls, and wraps both in receive and send
 * halves. Splitting a datagram object moves its socket into shared ownership, so both halves work
 * on one socket, which closes when the last of them goes. On Linux the listener's receiving half
 * adds a batch, which its waiting call must use up before it turns to the socket, or later
 * datagrams would overtake earlier ones. Apart from the socket code, a lifetime object keeps
 * callbacks under a mutex and runs them when it ends.
 */
#include "proxy/datagram.h"

#include "common/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>

#include <sys/socket.h>

namespace vintrel::proxy {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Makes co_await give the error code back beside the result instead of throwing it, which lets the
// functions below turn failures into values.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kTarget = "vintrel::proxy::datagram";

bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// With MSG_TRUNC Linux reports a datagram's full length even when the buffer was too small for
// it; elsewhere a cut datagram shows as the message_size error.
#ifdef __linux__
constexpr asio::socket_base::message_flags kReportFullLength = MSG_TRUNC;
#else
constexpr asio::socket_base::message_flags kReportFullLength = 0;
#endif

class PlainOutboundRecvHalf final : public OutboundDatagramRecvHalf {
public:
    explicit PlainOutboundRecvHalf(SharedUdpSocket s) : socket_(std::move(s)) {}
    Task<Result<std::pair<std::size_t, SocksAddr>>> recv_from(ByteSpan buf) override {
        auto r = co_await udp_receive_from(*socket_, buf);
        if (!r) co_return fail(std::move(r.error()));
        co_return std::pair{r->first, SocksAddr(unmap_ipv4(r->second))};
    }
    std::optional<Result<std::pair<std::size_t, SocksAddr>>> try_recv_from(ByteSpan buf) override {
        // Two layers come back: no value at all means the socket is dry, while a value may still
        // hold an error. Hence the double dereference below.
        auto r = udp_try_receive_from(*socket_, buf);
        if (!r) return std::nullopt;
        if (!*r) return fail(std::move(r->error()));
        return std::pair{(*r)->first, SocksAddr(unmap_ipv4((*r)->second))};
    }

private:
    SharedUdpSocket socket_;
};

class PlainOutboundSendHalf final : public OutboundDatagramSendHalf {
public:
    explicit PlainOutboundSendHalf(SharedUdpSocket s) : socket_(std::move(s)) {}
    Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr& target) override {
        // Its only user sends to the IP addresses of configured servers; a name is refused.
        if (!target.is_ip()) co_return fail(ErrorKind::InvalidInput, "invalid address type");
        co_return co_await udp_send_to(*socket_, buf, target.ip());
    }
    std::optional<Result<std::size_t>> try_send_to(ConstByteSpan buf,
                                                   const SocksAddr& target) override {
        if (!target.is_ip()) return fail(ErrorKind::InvalidInput, "invalid address type");
        return udp_try_send_to(*socket_, buf, target.ip());
    }
    // Nothing to flush, and the socket is left open because the receive half may still be reading
    // from it.
    Task<Result<void>> close() override { co_return Result<void>{}; }

private:
    SharedUdpSocket socket_;
};

// Errors after which the listener's socket still works: the next datagram may well arrive.
bool is_transient_receive_error(const IoError& e) {
    if (e.kind == ErrorKind::Interrupted || e.kind == ErrorKind::WouldBlock ||
        e.kind == ErrorKind::ConnectionRefused)
        return true;
    // The category is tested first, since an errno number means something only within the system
    // category.
    return e.os.category() == std::system_category() &&
           (e.os.value() == ENOBUFS || e.os.value() == EMSGSIZE);
}

// A listener's datagrams taken from its socket a batch at a time, with one system call, and then
// handed out one by one: a listener that many clients share, or one client with many datagrams in
// flight, has many there at once.
class ReceiveBatch {
public:
    // The next datagram that is there, without waiting; none when the socket has none. As
    // udp_try_receive_from, one larger than `buf` is dropped.
    std::optional<Result<std::pair<std::size_t, SocketAddr>>> next(udp::socket& socket,
                                                                   ByteSpan buf) {
        // Goes round again only after dropping an oversized datagram, and refills when that was
        // the last of the batch. It ends with a datagram that fits, an error, or a dry socket.
        for (;;) {
            if (next_ == count_) {
#ifdef __linux__
                // The slots take the size of this call's buffer. After an error the batch is
                // empty, so the next call asks the socket again.
                if (auto r = fill(socket, buf.size()); !r) return fail(std::move(r.error()));
                if (count_ == 0) return std::nullopt;
#else
                return udp_try_receive_from(socket, buf);
#endif
            }
#ifdef __linux__
            const auto& m = msgs_[next_];
            const auto* data = slots_.data() + next_ * slot_size_;
            udp::endpoint from;
            // The kernel's address length is capped at what the endpoint can hold, because the
            // slot it was written to is a larger sockaddr_storage.
            const auto len = std::min<std::size_t>(m.msg_hdr.msg_namelen, from.capacity());
            std::memcpy(from.data(), &addrs_[next_], len);
            from.resize(len);
            // Steps on before the size check, so that a dropped datagram is not met again on the
            // next round.
            ++next_;
            // The flag catches a datagram cut to its slot. The length catches a buffer smaller
            // than the one the batch was filled for: with 2048-byte slots, a datagram of 1500
            // bytes arrives whole, but a later call with 1000 bytes of room must drop it.
            if ((m.msg_hdr.msg_flags & MSG_TRUNC) || m.msg_len > buf.size()) {
                VLOG_DEBUG(kTarget,
                           "dropped a udp datagram of more than {} bytes from {}: larger than the "
                           "receive buffer of {} bytes",
                           buf.size(), SocketAddr(from).to_string(), buf.size());
                continue;
            }
            std::memcpy(buf.data(), data, m.msg_len);
            return std::pair{static_cast<std::size_t>(m.msg_len), SocketAddr(from)};
#endif
        }
    }
    bool empty() const {
        // Without Linux batching both counters stay 0, so this holds at all times and the waiting
        // receive goes straight to the socket.
        return next_ == count_;
    }

private:
#ifdef __linux__
    static constexpr unsigned kSlots = 16;

    // A fresh batch, empty when the socket has nothing.
    Result<void> fill(udp::socket& socket, std::size_t size) {
        // Reset before the system call, so an error or a dry socket leaves an empty batch and not
        // the old slots to be handed out twice.
        next_ = count_ = 0;
        // Reallocates only when the caller's buffer size changes. Nothing unread is lost, as
        // next() refills only once each slot has been handed out. A 2048-byte buffer makes 16 *
        // 2048 = 32768 bytes of slots.
        if (slot_size_ != size || slots_.empty()) {
            slot_size_ = size;
            slots_.assign(kSlots * size, 0);
        }
        // Rebuilt for each call: the kernel overwrites the address lengths and flags, and the slot
        // pointers go stale when slots_ is reallocated.
        for (unsigned i = 0; i < kSlots; ++i) {
            iov_[i] = iovec{slots_.data() + i * slot_size_, slot_size_};
            msgs_[i] = mmsghdr{};
            msgs_[i].msg_hdr.msg_iov = &iov_[i];
            msgs_[i].msg_hdr.msg_iovlen = 1;
            msgs_[i].msg_hdr.msg_name = &addrs_[i];
            msgs_[i].msg_hdr.msg_namelen = sizeof(addrs_[i]);
        }
        for (;;) {
            const int n =
                ::recvmmsg(socket.native_handle(), msgs_.data(), kSlots, MSG_DONTWAIT, nullptr);
            if (n >= 0) {
                // May be fewer than kSlots; the slots past count_ hold nothing from this call.
                count_ = static_cast<unsigned>(n);
                return {};
            }
            const int err = errno;
            if (err == EINTR) continue;
            // Success with count_ still 0, which next() reports as nothing there.
            if (would_block(err)) return {};
            return fail(IoError::from_errno(err));
        }
    }

    std::vector<std::uint8_t> slots_;
    // The buffer size of the last refill, which may differ from that of the call now being served.
    std::size_t slot_size_ = 0;
    std::array<mmsghdr, kSlots> msgs_{};
    std::array<iovec, kSlots> iov_{};
    std::array<sockaddr_storage, kSlots> addrs_{};
#endif
    // Slots from next_ up to count_ are still to be handed out: with count_ 5 and next_ 2, three
    // remain. No lock guards them, so a batch serves one receiver at a time.
    unsigned count_ = 0;
    unsigned next_ = 0;
};

class PlainInboundRecvHalf final : public InboundDatagramRecvHalf {
public:
    explicit PlainInboundRecvHalf(SharedUdpSocket s) : socket_(std::move(s)) {}
    Task<std::expected<InboundDatagramPacket, DatagramRecvError>> recv_from(ByteSpan buf) override {
        // What a batch holds comes first: it was received before anything still in the socket.
        if (!batch_.empty())
            if (auto r = batch_.next(*socket_, buf)) co_return packet(std::move(*r));
        // Also reached when the batch held only datagrams too large for buf and the socket had no
        // more. This waits for a single datagram; whatever arrives with it is left for a later
        // batch.
        auto r = co_await udp_receive_from(*socket_, buf);
        co_return packet(std::move(r));
    }
    std::optional<std::expected<InboundDatagramPacket, DatagramRecvError>> try_recv_from(
        ByteSpan buf) override {
        auto r = batch_.next(*socket_, buf);
        if (!r) return std::nullopt;
        return packet(std::move(*r));
    }

private:
    static std::expected<InboundDatagramPacket, DatagramRecvError> packet(
        Result<std::pair<std::size_t, SocketAddr>> r) {
        if (!r) {
            // Warn tells the caller that receiving can go on, Fatal that it cannot. ENOBUFS gives
            // Warn, for example, and EBADF gives Fatal.
            const auto kind = is_transient_receive_error(r.error())
                                  ? DatagramRecvError::Kind::Warn
                                  : DatagramRecvError::Kind::Fatal;
            return std::unexpected(DatagramRecvError{kind, std::move(r.error())});
        }
        InboundDatagramPacket p;
        p.len = r->first;
        p.source = DatagramSource{r->second, std::nullopt};
        // A plain datagram names no target of its own, so the unspecified address with port 0
        // fills the field.
        p.destination = SocksAddr(SocketAddr(asio::ip::address_v4::any(), 0));
        return p;
    }

    SharedUdpSocket socket_;
    ReceiveBatch batch_;
};

class PlainInboundSendHalf final : public InboundDatagramSendHalf {
public:
    explicit PlainInboundSendHalf(SharedUdpSocket s) : socket_(std::move(s)) {}
    Task<Result<std::size_t>> send_to(ConstByteSpan buf, const SocksAddr&,
                                      const SocketAddr& client) override {
        // The unnamed SocksAddr, the address the reply comes from, is ignored: without framing
        // there is nowhere to put it, and the client sees the listener's own address.
        co_return co_await udp_send_to(*socket_, buf, client);
    }
    std::optional<Result<std::size_t>> try_send_to(ConstByteSpan buf, const SocksAddr&,
                                                   const SocketAddr& client) override {
        return udp_try_send_to(*socket_, buf, client);
    }
    Task<Result<void>> close() override { co_return Result<void>{}; }

private:
    SharedUdpSocket socket_;
};

}  // namespace

Task<Result<std::pair<std::size_t, SocketAddr>>> udp_receive_from(udp::socket& socket,
                                                                  ByteSpan buf) {
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf.data(), buf.size()),
                                                          from, kReportFullLength, kUseTuple);
        // A datagram cut to the buffer would be handed on as if it were whole; it is dropped
        // instead, and the next one is received.
        if (ec == asio::error::message_size || (!ec && n > buf.size())) {
            // On Linux n is the full length and can be logged: 3000 bytes for a 2048-byte buffer,
            // say. With message_size only the lower bound is known.
            VLOG_DEBUG(
                kTarget,
                "dropped a udp datagram of {} bytes from {}: larger than the receive buffer of {} bytes",
                ec ? "more than " + std::to_string(buf.size()) : std::to_string(n),
                SocketAddr(from).to_string(), buf.size());
            continue;
        }
        if (ec) co_return fail(IoError::from_code(ec));
        co_return std::pair{n, SocketAddr(from)};
    }
}

Task<Result<std::size_t>> udp_send_to(udp::socket& socket, ConstByteSpan buf,
                                      const SocketAddr& to) {
    auto [ec, n] =
        co_await socket.async_send_to(asio::buffer(buf.data(), buf.size()), to.udp(), kUseTuple);
    // An IPv6 socket (dual-stack) takes an IPv4 target only at its mapped address; asking the
    // socket's family first would cost every datagram a system call.
    if (ec == asio::error::address_family_not_supported && to.ip.is_v4()) {
        const udp::endpoint mapped(asio::ip::make_address_v6(asio::ip::v4_mapped, to.ip.to_v4()),
                                   to.port);
        // Both variables are overwritten, so the check below judges the second attempt and the
        // first refusal is forgotten.
        std::tie(ec, n) =
            co_await socket.async_send_to(asio::buffer(buf.data(), buf.size()), mapped, kUseTuple);
    }
    if (ec) co_return fail(IoError::from_code(ec));
    co_return n;
}

// Straight system calls with MSG_DONTWAIT: a synchronous Asio operation on a socket that is not
// set non-blocking would wait instead of saying so.
std::optional<Result<std::pair<std::size_t, SocketAddr>>> udp_try_receive_from(udp::socket& socket,
                                                                               ByteSpan buf) {
    for (;;) {
        udp::endpoint from;
        // Goes in as the room for the address and comes out as its real length, so it is set
        // afresh on each round.
        socklen_t len = static_cast<socklen_t>(from.capacity());
        const auto n = ::recvfrom(socket.native_handle(), buf.data(), buf.size(),
                                  MSG_DONTWAIT | kReportFullLength, from.data(), &len);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (would_block(err)) return std::nullopt;
            return fail(IoError::from_errno(err));
        }
        // Gives the endpoint the length the kernel wrote, which differs between IPv4 and IPv6,
        // before the address is read from it.
        from.resize(len);
        if (static_cast<std::size_t>(n) > buf.size()) {
            VLOG_DEBUG(
                kTarget,
                "dropped a udp datagram of {} bytes from {}: larger than the receive buffer of {} bytes",
                n, SocketAddr(from).to_string(), buf.size());
            continue;
        }
        return std::pair{static_cast<std::size_t>(n), SocketAddr(from)};
    }
}

std::optional<Result<std::size_t>> udp_try_send_to(udp::socket& socket, ConstByteSpan buf,
                                                   const SocketAddr& to) {
    auto send = [&](const udp::endpoint& ep) {
        for (;;) {
            // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE, so that it shows only as an
            // errno value.
            const auto n = ::sendto(socket.native_handle(), buf.data(), buf.size(),
                                    MSG_DONTWAIT | MSG_NOSIGNAL, ep.data(), ep.size());
            // errno is copied at once, together with the result, before another call can change
            // it.
            if (n >= 0 || errno != EINTR) return std::pair{n, n < 0 ? errno : 0};
        }
    };
    auto [n, err] = send(to.udp());
    // As in udp_send_to: a dual-stack socket takes an IPv4 target at its mapped address.
    if (n < 0 && err == EAFNOSUPPORT && to.ip.is_v4())
        std::tie(n, err) = send(
            udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.ip.to_v4()), to.port));
    if (n < 0) {
        // None means that nothing was sent, so the caller still has the datagram and can pass it
        // to the waiting send.
        if (would_block(err)) return std::nullopt;
        return fail(IoError::from_errno(err));
    }
    return static_cast<std::size_t>(n);
}

bool is_per_destination_error(const IoError& e) {
    switch (e.kind) {
        case ErrorKind::ConnectionRefused:
        case ErrorKind::PermissionDenied: return true;
        default: break;
    }
    // What is not recognised counts as a failure of the socket itself. ENETUNREACH gives true, for
    // example, while EBADF falls to the default and gives false.
    if (e.os.category() != std::system_category()) return false;
    switch (e.os.value()) {
        case ENETUNREACH:
        case EHOSTUNREACH:
        case EMSGSIZE: return true;
        default: return false;
    }
}

void DatagramLifetime::on_end(std::weak_ptr<const void> owner, std::function<void()> f) {
    {
        // The check of ended_ and the registration share one lock, so end() cannot slip between
        // them and leave a callback waiting for good.
        std::lock_guard lk(mutex_);
        if (!ended_) {
            // Each registration clears out entries whose owner is gone, so a long lifetime with
            // many short-lived owners does not pile up dead callbacks.
            std::erase_if(waiting_, [](const auto& w) { return w.first.expired(); });
            waiting_.emplace_back(std::move(owner), std::move(f));
            return;
        }
    }
    // Already ended: the callback runs here, on the caller's thread and outside the lock, unless
    // its owner is gone.
    if (!owner.expired()) f();
}

void DatagramLifetime::end() {
    std::vector<std::pair<std::weak_ptr<const void>, std::function<void()>>> waiting;
    {
        std::lock_guard lk(mutex_);
        // Only the first call gets past this, so a second end() runs no callback again.
        if (ended_) return;
        ended_ = true;
        // Takes the whole list while locked. A registration that comes later sees ended_ set and
        // runs its callback itself.
        waiting.swap(waiting_);
    }
    // Outside the lock: a callback may well register with another lifetime, or with this one.
    for (auto& [owner, f] : waiting)
        if (!owner.expired()) f();
}

bool DatagramLifetime::ended() const {
    std::lock_guard lk(mutex_);
    return ended_;
}

SocketAddr unmap_ipv4(const SocketAddr& addr) {
    // A dual-stack socket reports IPv4 senders in mapped form. Without this step, one client could
    // appear under two different addresses. Other addresses pass through unchanged.
    if (addr.ip.is_v6() && addr.ip.to_v6().is_v4_mapped())
        return SocketAddr(asio::ip::make_address_v4(asio::ip::v4_mapped, addr.ip.to_v6()),
                          addr.port);
    return addr;
}

std::pair<OutboundDatagramRecvHalfPtr, OutboundDatagramSendHalfPtr> PlainOutboundDatagram::split() {
    // Leaves this object with a closed socket, so split() is good for one call only.
    auto s = std::make_shared<udp::socket>(std::move(socket_));
    return {std::make_unique<PlainOutboundRecvHalf>(s), std::make_unique<PlainOutboundSendHalf>(s)};
}

std::pair<InboundDatagramRecvHalfPtr, InboundDatagramSendHalfPtr> PlainInboundDatagram::split() {
    auto s = std::make_shared<udp::socket>(std::move(socket_));
    return {std::make_unique<PlainInboundRecvHalf>(s), std::make_unique<PlainInboundSendHalf>(s)};
}

Result<udp::socket> PlainInboundDatagram::into_socket() {
    // Also the answer after split() or an earlier into_socket(), since either one moves the socket
    // out and leaves a closed one behind.
    if (!socket_.is_open()) return fail_other("no socket");
    return std::move(socket_);
}

}  // namespace vintrel::proxy
