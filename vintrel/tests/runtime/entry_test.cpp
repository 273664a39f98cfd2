#include "runtime/entry.h"

#include <gtest/gtest.h>

namespace vintrel::runtime {
namespace {

std::shared_ptr<RuntimeEntry> entry() {
    auto e = std::make_shared<RuntimeEntry>();
    e->shutdown_tx = std::make_shared<ShutdownQueue>(1);
    return e;
}

// An instance that ends after a newer one took its id leaves the newer one registered.
TEST(Registration, RemovesOnlyItsOwnEntry) {
    auto older = entry();
    auto newer = entry();
    {
        auto first = std::make_unique<Registration>(901, older);
        Registration second(901, newer);
        first.reset();
        ASSERT_TRUE(shutdown_registered(901));
        EXPECT_TRUE(newer->shutdown_tx->try_recv());
        EXPECT_FALSE(older->shutdown_tx->try_recv());
    }
    EXPECT_FALSE(shutdown_registered(901));
}

}  // namespace
}  // namespace vintrel::runtime
