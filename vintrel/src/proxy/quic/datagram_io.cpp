#include "proxy/quic/datagram_io.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace vintrel::proxy::quic {

namespace {

// What one segmented send may carry: the kernel takes at most 64 segments, and the whole must fit
// one UDP datagram of the largest size.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;
// Buffers per receive call; each holds one datagram, or up to 64 KiB of coalesced ones.
constexpr std::size_t kReceiveSlots = 8;
constexpr std::size_t kReceiveSlotSize = 65536;
// Each failed call takes one error of an earlier send off the socket, and each batch of truncated
// datagrams is taken too: far fewer than this many calls find the queue empty.
constexpr int kReceiveTries = 64;

std::atomic<bool> g_refuse{false};

// One thread's receive buffers: a receive hands out views into them, used before the next one.
struct ReceiveSlots {
    std::uint8_t buf[kReceiveSlots][kReceiveSlotSize];
    sockaddr_storage from[kReceiveSlots];
    alignas(cmsghdr) char control[kReceiveSlots][CMSG_SPACE(sizeof(int))];
    iovec iov[kReceiveSlots];
    mmsghdr msgs[kReceiveSlots];
    std::vector<Datagram> out;
};

ReceiveSlots& receive_slots() {
    thread_local std::unique_ptr<ReceiveSlots> slots;
    if (!slots) {
        slots = std::make_unique<ReceiveSlots>();
        slots->out.reserve(kReceiveSlots * 128);
    }
    return *slots;
}

// The size of the datagrams a coalesced buffer holds, or 0 when it is one datagram.
std::size_t gro_segment(const msghdr& h) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int seg = 0;
            std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
            return seg > 0 ? static_cast<std::size_t>(seg) : 0;
        }
    }
    return 0;
}

// A message of one buffer to `to`.
msghdr& message(mmsghdr& m, iovec& iov, const std::uint8_t* data, std::size_t len,
                const sockaddr* to, socklen_t to_len) {
    iov = iovec{const_cast<std::uint8_t*>(data), len};
    msghdr& h = m.msg_hdr;
    h = msghdr{};
    h.msg_name = const_cast<sockaddr*>(to);
    h.msg_namelen = to_len;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    return h;
}

// Sends `n` messages from `msgs`; true when the kernel refused a segmented one (EIO, EINVAL)
// before it went, with `*sent` the count of those that went. What the socket buffer has no room
// for is dropped; a message refused for another reason (an error of an earlier datagram reported
// now) is passed over.
bool send_messages(int fd, mmsghdr* msgs, std::size_t n, bool segmented, std::size_t* sent) {
    std::size_t i = 0;
    while (i < n) {
        const int r = ::sendmmsg(fd, msgs + i, static_cast<unsigned>(n - i), MSG_DONTWAIT);
        if (r > 0) {
            i += static_cast<std::size_t>(r);
            continue;
        }
        if (errno == EINTR) continue;
        if (segmented && (errno == EIO || errno == EINVAL)) {
            *sent = i;
            return true;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) break;
        ++i;
    }
    *sent = i;
    return false;
}

}  // namespace

DatagramCounts& datagram_counts() {
    static DatagramCounts counts;
    return counts;
}

void refuse_datagram_offloads(bool on) {
    g_refuse.store(on, std::memory_order_relaxed);
}

void SendBatch::commit(std::size_t n) {
    Run* last = runs_ ? &run_[runs_ - 1] : nullptr;
    if (last && !last->closed && n <= last->segment && last->count < kMaxSegments &&
        last->bytes + n <= kMaxSegmentedBytes) {
        last->bytes += n;
        ++last->count;
        // A shorter packet can only end a run: the kernel cuts at the first one's size.
        last->closed = n < last->segment;
    } else {
        run_[runs_++] = Run{used_, n, n, 1, false};
    }
    used_ += n;
    ++packets_;
}

DatagramSocket::DatagramSocket(int fd) : fd_(fd) {
    refuse_ = g_refuse.load(std::memory_order_relaxed);
    int on = 1;
    gro_ = !refuse_ && ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    int seg = 0;
    socklen_t len = sizeof seg;
    gso_.store(::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &len) == 0, std::memory_order_relaxed);
}

void DatagramSocket::send(const SendBatch& batch, const sockaddr* to, socklen_t to_len) {
    if (batch.packets_ == 0) return;
    if (!gso_.load(std::memory_order_relaxed) || batch.runs_ == batch.packets_) {
        send_plain(batch, 0, to, to_len);
        return;
    }
    mmsghdr msgs[SendBatch::kMaxPackets];
    iovec iov[SendBatch::kMaxPackets];
    alignas(cmsghdr) char control[SendBatch::kMaxPackets][CMSG_SPACE(sizeof(std::uint16_t))];
    for (std::size_t i = 0; i < batch.runs_; ++i) {
        const auto& run = batch.run_[i];
        msghdr& h = message(msgs[i], iov[i], batch.buf_ + run.offset, run.bytes, to, to_len);
        if (run.count > 1) {
            h.msg_control = control[i];
            h.msg_controllen = sizeof control[i];
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto seg = static_cast<std::uint16_t>(run.segment);
            std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        }
    }
    std::size_t sent = 0;
    bool refused = false;
    if (refuse_) {
        errno = EIO;
        refused = true;
    } else {
        refused = send_messages(fd_, msgs, batch.runs_, true, &sent);
    }
    auto& counts = datagram_counts();
    for (std::size_t i = 0; i < sent; ++i)
        (batch.run_[i].count > 1 ? counts.segmented_sends : counts.plain_sends)
            .fetch_add(1, std::memory_order_relaxed);
    if (!refused) return;
    // EIO: the device cannot segment, and never will on this socket. EINVAL: not this batch
    // (too large a segment for the path, say); the next one tries again.
    if (errno == EIO) gso_.store(false, std::memory_order_relaxed);
    send_plain(batch, sent, to, to_len);
}

bool DatagramSocket::send_plain(const SendBatch& batch, std::size_t first_run, const sockaddr* to,
                                socklen_t to_len) {
    mmsghdr msgs[SendBatch::kMaxPackets];
    iovec iov[SendBatch::kMaxPackets];
    std::size_t n = 0;
    for (std::size_t r = first_run; r < batch.runs_; ++r) {
        const auto& run = batch.run_[r];
        for (std::size_t off = 0; off < run.bytes; off += run.segment, ++n)
            message(msgs[n], iov[n], batch.buf_ + run.offset + off,
                    std::min(run.segment, run.bytes - off), to, to_len);
    }
    std::size_t sent = 0;
    (void)send_messages(fd_, msgs, n, false, &sent);
    datagram_counts().plain_sends.fetch_add(sent, std::memory_order_relaxed);
    return sent == n;
}

std::span<const Datagram> DatagramSocket::receive() {
    auto& s = receive_slots();
    s.out.clear();
    for (std::size_t i = 0; i < kReceiveSlots; ++i) {
        msghdr& h = message(s.msgs[i], s.iov[i], s.buf[i], kReceiveSlotSize,
                            reinterpret_cast<const sockaddr*>(&s.from[i]), sizeof s.from[i]);
        if (gro_) {
            h.msg_control = s.control[i];
            h.msg_controllen = sizeof s.control[i];
        }
    }
    for (int tries = 0; tries < kReceiveTries; ++tries) {
        const int n = ::recvmmsg(fd_, s.msgs, kReceiveSlots, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
            continue;  // interrupted, or the error of an earlier datagram: look again
        }
        if (n == 0) return {};
        for (int j = 0; j < n; ++j) {
            const msghdr& h = s.msgs[j].msg_hdr;
            if (h.msg_flags & MSG_TRUNC) continue;  // larger than any packet of ours
            const std::size_t len = s.msgs[j].msg_len;
            std::size_t seg = gro_ ? gro_segment(h) : 0;
            if (seg == 0 || seg > len) seg = std::max<std::size_t>(len, 1);
            if (len > seg)
                datagram_counts().coalesced_receives.fetch_add(1, std::memory_order_relaxed);
            // An empty datagram still counts as one, so that it is seen (and dropped) as such.
            std::size_t off = 0;
            do {
                s.out.push_back(
                    Datagram{s.buf[j] + off, std::min(seg, len - off), &s.from[j], h.msg_namelen});
                off += seg;
            } while (off < len);
        }
        // The socket's readiness is reported once per arrival: nothing may be left behind but an
        // empty queue, so a call that yielded nothing looks again.
        if (!s.out.empty()) return s.out;
    }
    return {};
}

}  // namespace vintrel::proxy::quic
