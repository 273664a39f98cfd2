/*
 * Checks that Boost.Asio error codes become IoError values of the matching kind, including the
 * library's own end-of-file code.
 */
#include "common/error.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace vintrel {
namespace {

TEST(IoError, MapsSystemCodes) {
    auto e = IoError::from_code(boost::asio::error::connection_refused);
    EXPECT_EQ(e.kind, ErrorKind::ConnectionRefused);
    EXPECT_TRUE(e.os);
    EXPECT_EQ(IoError::from_code(boost::asio::error::eof).kind, ErrorKind::UnexpectedEof);
}

}  // namespace
}  // namespace vintrel
