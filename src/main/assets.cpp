/*
 * Answers page requests from an embedded table of Brotli-compressed assets and attaches a content
 * security policy to each reply. The constructor fixes that policy once, taking the frame origin
 * from its argument or else from the embedded /serverConfig.json. When the argument is given, it
 * also prepares a rewritten copy of that JSON, so page and policy name the same origin. Serving
 * then decodes the path, tries the rewritten copy, resolves an asset, decompresses it and labels
 * its type.
 */
#include "main/assets.h"

#include <brotli/decode.h>
#include <nlohmann/json.hpp>

#include <array>
#include <regex>
#include <stdexcept>

namespace velmorastride {

// The origin is pasted in as it stands, so callers must check it with is_bare_origin first.
// Without one, frame-src becomes 'none' and no frame loads.
std::string content_security_policy(std::optional<std::string_view> service_origin) {
    std::string frames = service_origin ? std::string(*service_origin) : "'none'";
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
           "font-src 'self'; connect-src 'self'; frame-src " +
           frames + "; object-src 'none'; base-uri 'self'; form-action 'none'";
}

std::optional<std::string> service_origin_from_config(std::string_view server_config_json) {
    // With exceptions off, malformed JSON yields a discarded value, which the object test below
    // turns into nullopt.
    const auto config = nlohmann::json::parse(server_config_json, nullptr, false);
    if (!config.is_object()) return std::nullopt;
    const auto it = config.find("serviceOrigin");
    if (it == config.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (!is_bare_origin(text)) return std::nullopt;
    return text;
}

// It goes into a policy header: nothing but scheme, host and port may pass.
bool is_bare_origin(std::string_view text) {
    // The whole text must match, so a trailing slash, a path or a space fails. So does a
    // semicolon, which would start another directive in the policy.
    static const std::regex origin(R"(https?://[A-Za-z0-9.-]+(:[0-9]{1,5})?)");
    return std::regex_match(text.begin(), text.end(), origin);
}

AssetTable::AssetTable(std::span<const EmbeddedAsset> assets,
                       std::optional<std::string> service_origin)
    : assets_(assets) {
    std::optional<std::string> embedded;
    if (const auto* config = find("/serverConfig.json"))
        embedded = brotli_decompress(config->brotli, config->size);
    if (!service_origin) {
        policy_ = content_security_policy(embedded ? service_origin_from_config(*embedded)
                                                   : std::nullopt);
        return;
    }
    // A bad origin from the caller throws, whereas a bad one in the embedded configuration only
    // leaves frames blocked.
    if (!is_bare_origin(*service_origin))
        throw std::invalid_argument("service origin " + *service_origin +
                                    " is not a bare http(s) origin");
    // The other embedded settings survive the override; a missing or malformed configuration
    // starts from an empty object.
    auto settings =
        embedded ? nlohmann::json::parse(*embedded, nullptr, false) : nlohmann::json::object();
    if (!settings.is_object()) settings = nlohmann::json::object();
    settings["serviceOrigin"] = *service_origin;
    server_config_ = settings.dump();
    policy_ = content_security_policy(*service_origin);
}

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
    for (const auto& asset : assets_)
        if (asset.path == path) return &asset;
    return nullptr;
}

// "/about" tries "/about", then "/about.html", then falls back to "/index.html", so null comes
// back only if the table lacks that page too.
const EmbeddedAsset* AssetTable::resolve(std::string_view path) const {
    if (const auto* asset = find(path)) return asset;
    if (const auto* asset = find(std::string(path) + ".html")) return asset;
    return find("/index.html");
}

namespace {

// Gives -1 for a non-digit, since 0 is a valid result.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%E4%B8%AD" back to its bytes; a broken escape stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            // For "%E4" this is 14 * 16 + 4 = 228, the byte 0xE4.
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

AssetResponse AssetTable::serve(std::string_view request_path) const {
    // The query is cut off before decoding, so an escaped "%3F" stays part of the path.
    std::string path = percent_decode(request_path.substr(0, request_path.find_first_of("?#")));
    std::string rooted = path.starts_with('/') ? path : "/" + path;
    AssetResponse response;
    response.headers.emplace_back("Content-Security-Policy", policy_);
    if (server_config_ && rooted == "/serverConfig.json") {
        response.mime = "application/json";
        response.body = *server_config_;
        return response;
    }
    const auto* asset = resolve(rooted);
    std::optional<std::string> body;
    if (asset) body = brotli_decompress(asset->brotli, asset->size);
    if (!body) {
        response.status = asset ? 500 : 404;
        response.mime = "text/plain";
        response.body = asset ? "corrupt asset" : "not found";
        return response;
    }
    // The type follows the asset found, not the request: "/about" answered by "/about.html" is
    // text/html.
    response.mime = std::string(mime_type_for(asset->path));
    response.body = std::move(*body);
    return response;
}

std::string_view mime_type_for(std::string_view path) {
    // The array size must equal the number of rows: a spare entry would have an empty extension,
    // which every path ends with.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain"},
        {".map", "application/json"},
        {".wasm", "application/wasm"},
    }};
    for (const auto& [ext, type] : types)
        if (path.ends_with(ext)) return type;
    return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t size) {
    std::string out(size, '\0');
    // Holds the buffer's capacity going in and the bytes written coming out; output shorter than
    // the declared size counts as failure too.
    std::size_t decoded = size;
    if (BrotliDecoderDecompress(data.size(), data.data(), &decoded,
                                reinterpret_cast<std::uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != size)
        return std::nullopt;
    return out;
}

}  // namespace velmorastride
