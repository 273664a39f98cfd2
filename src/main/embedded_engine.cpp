/*
 * Adapts the library's free start and shutdown functions to the Engine interface; a start error is
 * turned into text here, so callers handle a plain string and not the library's error type.
 */
#include "main/connection.h"

namespace velmorastride {

namespace {

class EmbeddedEngine : public Engine {
public:
    std::expected<void, std::string> start(std::uint16_t runtime_id,
                                           vintrel::LaunchOptions options) override {
        auto result = vintrel::start(runtime_id, std::move(options));
        if (!result) return std::unexpected(result.error().to_string());
        return {};
    }
    bool shutdown(std::uint16_t runtime_id) override { return vintrel::shutdown(runtime_id); }
};

}  // namespace

std::shared_ptr<Engine> embedded_engine() {
    return std::make_shared<EmbeddedEngine>();
}

}  // namespace velmorastride
