// A QUIC stream's buffers: appended bytes land in blocks of one capacity, in order, and what is
// already in a block never moves (ngtcp2 points into the send side until it is acknowledged).
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "proxy/quic/stream_buffers.h"

namespace vintrel::proxy::quic {
namespace {

TEST(QuicStreamBuffers, AppendsFillBlocksOfOneCapacityWithoutMovingWhatIsThere) {
    struct Case {
        const char* what;
        std::vector<std::size_t> writes;
    } cases[] = {
        {"small writes share a block", {1, 100, 1400}},
        {"a write of exactly one block", {kStreamBlock}},
        {"a write of four blocks and a bit, as a relay hands over", {4 * kStreamBlock + 7}},
        {"a write that crosses into the next block", {kStreamBlock - 3, 10}},
        {"large writes after a small one", {5, 64 * 1024, 64 * 1024, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::deque<Bytes> blocks;
        std::vector<std::uint8_t> all;
        std::vector<std::pair<const std::uint8_t*, std::uint8_t>> firsts;
        for (std::size_t n : c.writes) {
            std::vector<std::uint8_t> data(n);
            for (std::size_t i = 0; i < n; ++i)
                data[i] = static_cast<std::uint8_t>((all.size() + i) * 131 + 7);
            append_blocks(blocks, data.data(), data.size());
            all.insert(all.end(), data.begin(), data.end());
            // Every block's first byte, where it was seen first, stays there with its value.
            for (const auto& [at, value] : firsts) EXPECT_EQ(*at, value);
            for (std::size_t i = firsts.size(); i < blocks.size(); ++i)
                firsts.emplace_back(blocks[i].data(), blocks[i][0]);
        }
        std::vector<std::uint8_t> joined;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            // One allocation size for every block, whatever the writes were: a large write
            // takes several, and the allocator hands the same blocks round again.
            EXPECT_LE(blocks[i].size(), kStreamBlock) << i;
            if (i + 1 < blocks.size()) {
                EXPECT_EQ(blocks[i].size(), blocks[i].capacity()) << i;
            }
            joined.insert(joined.end(), blocks[i].begin(), blocks[i].end());
        }
        EXPECT_TRUE(joined == all);
    }
}

}  // namespace
}  // namespace vintrel::proxy::quic
