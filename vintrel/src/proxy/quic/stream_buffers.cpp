/*
 * Stores stream bytes in blocks that never reallocate once filled.
 */
#include "proxy/quic/stream_buffers.h"

#include <algorithm>

namespace vintrel::proxy::quic {

void append_blocks(std::deque<Bytes>& blocks, const std::uint8_t* data, std::size_t len) {
    while (len > 0) {
        if (blocks.empty() || blocks.back().size() == blocks.back().capacity()) {
            blocks.emplace_back().reserve(kStreamBlock);
        }
        auto& b = blocks.back();
        // Capped at the free capacity: with blocks of 16384, 20000 bytes into an empty queue
        // become 16384 and 3616.
        const std::size_t n = std::min(len, b.capacity() - b.size());
        b.insert(b.end(), data, data + n);
        data += n;
        len -= n;
    }
}

}  // namespace vintrel::proxy::quic
