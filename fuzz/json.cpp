// The JSON configuration reader: the strict document layer (duplicate keys, depth, integer
// typing), the model with the warnings for what it passes over, and its conversion to the
// configuration record.
//   input: the text
#include "config/json/config.h"
#include "support/harness.h"

using namespace vintrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    config::json::Warnings warnings;
    auto model = config::json::parse_json_config(
        std::string_view(reinterpret_cast<const char*>(data), size), &warnings);
    if (model) (void)config::json::json_to_internal(std::move(*model));
    return 0;
}
