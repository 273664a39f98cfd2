#include "config/config.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "common/regular_file.h"
#include "config/conf/convert.h"
#include "config/convert_common.h"
#include "config/json/config.h"
#include "config/text.h"

namespace vintrel::config {

namespace {

// The text after the last "." of the final path component; a name whose only dot leads it
// (".conf") has none.
std::optional<std::string_view> extension_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// A rule towards a tag that no outbound has would reset every session it matched, at run time:
// it stays, and is named.
void note_missing_rule_targets(InternalConfig& c) {
    if (!c.router) return;
    for (std::size_t i = 0; i < c.router->rules.size(); ++i) {
        const auto& tag = c.router->rules[i].target_tag;
        if (!has_outbound(c.outbounds, tag))
            c.warnings.push_back(
                fmt::format("rule {}: its outbound \"{}\" does not exist", i + 1, tag));
    }
}

Result<InternalConfig> from_json(std::string_view text) {
    json::Warnings warnings;
    auto model = json::parse_json_config(text, &warnings);
    if (!model) return fail(std::move(model.error()));
    auto c = json::json_to_internal(std::move(*model));
    if (!c) return c;
    // The document's own first, then those of the settings values, each in reading order.
    c->warnings.insert(c->warnings.begin(), warnings.begin(), warnings.end());
    note_missing_rule_targets(*c);
    return c;
}

}  // namespace

Result<ConfigFormat> config_format_of(const std::string& path) {
    const auto ext = extension_of(path);
    if (ext && is_valid_utf8(*ext)) {
        if (*ext == "conf") return ConfigFormat::Conf;
        if (*ext == "json") return ConfigFormat::Json;
    }
    return fail(ErrorKind::InvalidInput, "config files use extension .json or .conf");
}

Result<InternalConfig> config_from_content(ConfigFormat format, std::string_view content) {
    if (format == ConfigFormat::Conf) return conf::conf_from_string(content);
    if (!is_valid_utf8(content))
        return fail(ErrorKind::InvalidInput, "stream did not contain valid UTF-8");
    return from_json(content);
}

Result<InternalConfig> config_from_file(const std::string& path) {
    auto format = config_format_of(path);
    if (!format) return fail(std::move(format.error()));
    auto text = common::read_regular_file(path);
    if (!text) return fail(std::move(text.error()));
    return config_from_content(*format, *text);
}

Result<InternalConfig> config_from_string(const std::string& text) {
    // Whatever fails in the JSON reading only means the text is conf text; its error is dropped.
    if (auto c = from_json(text)) return c;
    return conf::conf_from_string(text);
}

}  // namespace vintrel::config
