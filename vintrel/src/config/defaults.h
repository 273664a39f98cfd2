// What each protocol's settings take where the configuration does not say: the one list that the
// conf-text reader and the JSON reader both fill absent keys from.
#pragma once

#include <cstdint>
#include <string_view>

namespace vintrel::config::defaults {

// Shadowsocks, and VMess's security in the conf text.
inline constexpr std::string_view kCipher = "chacha20-ietf-poly1305";

inline constexpr std::string_view kObfsMethod = "http";
inline constexpr std::string_view kStaticMethod = "random";
inline constexpr std::string_view kCatNetwork = "tcp";

// The multiplexer's pool: streams per connection and connections kept open.
inline constexpr std::uint32_t kAmuxMaxAccepts = 8;
inline constexpr std::uint32_t kAmuxConcurrency = 2;

namespace failover {
inline constexpr std::uint32_t kFailTimeout = 4;  // seconds
inline constexpr bool kHealthCheck = true;
inline constexpr std::uint32_t kCheckInterval = 300;  // seconds
inline constexpr bool kFailover = true;
inline constexpr bool kFallbackCache = false;
inline constexpr std::uint32_t kCacheSize = 256;
inline constexpr std::uint32_t kCacheTimeout = 60;        // minutes
inline constexpr std::uint32_t kHealthCheckTimeout = 4;   // seconds
inline constexpr std::uint32_t kHealthCheckDelay = 200;   // milliseconds
inline constexpr std::uint32_t kHealthCheckActive = 900;  // seconds
}  // namespace failover

}  // namespace vintrel::config::defaults
