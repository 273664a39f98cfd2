// The conf text reader: sections, "key = value" lines, lists and comments, through to the
// configuration record.
//   input: the text
#include "config/conf/convert.h"
#include "support/harness.h"

using namespace vintrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)config::conf::conf_from_string(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
