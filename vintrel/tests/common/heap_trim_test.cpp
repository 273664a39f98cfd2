#include "common/heap_trim.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace vintrel::common {
namespace {

using namespace std::chrono_literals;

struct Burst {
    boost::asio::io_context io;
    int passes = 0;
    BurstTrim trim{BurstTrim::Options{10ms, 4, [this] { ++passes; }}};

    void open(int n) {
        for (int i = 0; i < n; ++i) trim.opened();
    }
    void close(int n) {
        for (int i = 0; i < n; ++i) trim.closed(io.get_executor());
    }
    // Runs until the armed wait, if any, has ended.
    int settle() {
        io.restart();
        io.run();
        return passes;
    }
};

TEST(BurstTrim, OnePassOnceMostOfABurstHasEnded) {
    Burst b;
    // Tunnels that come and go one at a time are no burst.
    for (int i = 0; i < 5; ++i) {
        b.open(1);
        b.close(1);
    }
    EXPECT_EQ(b.settle(), 0);
    // Ten, then seven of them end: one pass, however many ended.
    b.open(10);
    b.close(7);
    EXPECT_EQ(b.settle(), 1);
    // The last three are fewer than a burst's worth since the pass.
    b.close(3);
    EXPECT_EQ(b.settle(), 1);
}

TEST(BurstTrim, TunnelsComingBackBeforeTheQuietPutThePassOff) {
    Burst b;
    b.open(10);
    b.close(6);  // armed
    b.open(8);   // twelve live: the burst goes on
    EXPECT_EQ(b.settle(), 0);
    b.close(12);
    EXPECT_EQ(b.settle(), 1);
    EXPECT_EQ(b.trim.passes(), 1u);
}

}  // namespace
}  // namespace vintrel::common
