// The front end's files, built into the executable Brotli-compressed, and the answer the app's own
// URL scheme gives for a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmorastride {

struct EmbeddedAsset {
    std::string_view path;  // "/index.html", "/assets/index-1a2b.js"
    std::span<const std::uint8_t> brotli;
    std::size_t size;  // decompressed
};

// The table the build generated (web/dist over the shell's own placeholder pages).
std::span<const EmbeddedAsset> embedded_assets();

// The scheme every window's page is served from, and the origin that gives it.
inline constexpr std::string_view APP_SCHEME = "vintrel";
inline constexpr std::string_view APP_ORIGIN = "vintrel://localhost";

// Scripts from the app only, styles also inline (the component kit sets them), images also as
// data: URLs; the only frame the page may show is the service's own page, and it reaches the
// network only through the shell's HTTP bridge. Without a known service origin no frame at all.
std::string content_security_policy(std::optional<std::string_view> service_origin);

// "serviceOrigin" of the embedded /serverConfig.json when it is a plain http(s)://host[:port].
std::optional<std::string> service_origin_from_config(std::string_view server_config_json);
bool is_bare_origin(std::string_view text);

struct AssetResponse {
    int status = 200;
    std::string mime;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

class AssetTable {
public:
    // The policy names the service origin found in the table's /serverConfig.json. With
    // `service_origin` (test builds pointing the real program at a test service) the served
    // /serverConfig.json and the policy name that origin instead; anything but a bare
    // http(s)://host[:port] throws std::invalid_argument.
    explicit AssetTable(std::span<const EmbeddedAsset> assets,
                        std::optional<std::string> service_origin = std::nullopt);

    const std::string& policy() const { return policy_; }

    const EmbeddedAsset* find(std::string_view path) const;
    // The path as asked, else with ".html" added, else "/index.html" (the single-page app routes
    // everything else itself). Empty only when not even index.html is there.
    const EmbeddedAsset* resolve(std::string_view path) const;
    // The full answer for a request path (query and fragment ignored): decompressed body, type
    // from the resolved name, and the content-security policy.
    AssetResponse serve(std::string_view request_path) const;

private:
    std::span<const EmbeddedAsset> assets_;
    std::string policy_;
    std::optional<std::string> server_config_;  // the settings as served, when an origin was given
};

std::string_view mime_type_for(std::string_view path);
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t size);

}  // namespace velmorastride
