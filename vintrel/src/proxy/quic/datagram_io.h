// QUIC's datagrams in batches: many packets per system call both ways. Where the kernel has them,
// a run of equal-sized packets leaves as one buffer cut by the kernel (UDP_SEGMENT) and arrives
// coalesced (UDP_GRO); where it has not, or refuses a segmented send later on, the same batches
// go out and come in one datagram per message of sendmmsg and recvmmsg.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vintrel::proxy::quic {

// The packets of one write-loop pass towards one address, back to back in one buffer.
class SendBatch {
public:
    static constexpr std::size_t kMaxPackets = 64;
    static constexpr std::size_t kPacketRoom = 1500;

    std::uint8_t* tail() { return buf_ + used_; }
    static constexpr std::size_t room() { return kPacketRoom; }
    // The packet just written at tail() has `n` bytes.
    void commit(std::size_t n);
    std::size_t packets() const { return packets_; }
    bool full() const { return packets_ == kMaxPackets; }
    void clear() { used_ = packets_ = runs_ = 0; }

private:
    friend class DatagramSocket;
    // Consecutive packets of one size, the last maybe shorter: what one segmented send carries.
    struct Run {
        std::size_t offset, bytes, segment, count;
        bool closed;
    };
    std::uint8_t buf_[kMaxPackets * kPacketRoom];
    std::size_t used_ = 0, packets_ = 0, runs_ = 0;
    Run run_[kMaxPackets];
};

// One received datagram (a segment of a coalesced one counts as one); valid until the next
// receive on the same thread.
struct Datagram {
    const std::uint8_t* data;
    std::size_t size;
    const sockaddr_storage* from;
    socklen_t from_len;
};

// Counts of what the batching did, for the tests.
struct DatagramCounts {
    std::atomic<std::uint64_t> segmented_sends{0};     // sendmmsg messages cut by the kernel
    std::atomic<std::uint64_t> coalesced_receives{0};  // received buffers of several datagrams
    std::atomic<std::uint64_t> plain_sends{0};         // messages of one datagram each
};
DatagramCounts& datagram_counts();

// For the tests: sockets set up while this is on behave as on a kernel without the offloads: the
// receive option is refused and the first segmented send fails as with EIO.
void refuse_datagram_offloads(bool on);

// The offloads one UDP socket has, found when it is set up and given up when the kernel refuses.
// The socket must be non-blocking. Sending and receiving may run on different threads.
class DatagramSocket {
public:
    DatagramSocket() = default;
    explicit DatagramSocket(int fd);

    // Sends the batch to `to`; what the socket buffer has no room for is dropped (QUIC's loss
    // recovery sends it again).
    void send(const SendBatch& batch, const sockaddr* to, socklen_t to_len);
    // What has queued up, one call's worth, without waiting: empty once the queue is (readiness
    // is reported per arrival, so a caller waits again only after an empty answer).
    std::span<const Datagram> receive();

private:
    bool send_plain(const SendBatch& batch, std::size_t first_run, const sockaddr* to,
                    socklen_t to_len);
    int fd_ = -1;
    std::atomic<bool> gso_{false};
    bool gro_ = false;
    bool refuse_ = false;
};

}  // namespace vintrel::proxy::quic
