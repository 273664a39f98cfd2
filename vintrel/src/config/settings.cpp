#include "config/settings.h"

#include <google/protobuf/stubs/logging.h>

#include <limits>
#include <mutex>

#include "common/log.h"

namespace vintrel::config {

namespace {

// The protobuf runtime reports some decode failures (a string that is not UTF-8) only through its
// own log. While a decode runs on this thread, that text is kept as the failure's reason; anything
// it logs at other times goes to the engine log instead of straight to stderr.
thread_local std::string* capture = nullptr;

void protobuf_log_handler(google::protobuf::LogLevel level, const char*, int,
                          const std::string& message) {
    if (capture) {
        if (capture->empty()) *capture = message;
        return;
    }
    if (level >= google::protobuf::LOGLEVEL_ERROR)
        VLOG_ERROR("vintrel::config", "protobuf: {}", message);
    else
        VLOG_DEBUG("vintrel::config", "protobuf: {}", message);
}

void install_handler_once() {
    static std::once_flag once;
    std::call_once(once, [] { google::protobuf::SetLogHandler(&protobuf_log_handler); });
}

}  // namespace

Result<void> decode_settings_into(std::string_view bytes, google::protobuf::MessageLite& out) {
    install_handler_once();
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return fail(ErrorKind::InvalidInput,
                    "failed to decode " + out.GetTypeName() + ": message too large");
    std::string reason;
    capture = &reason;
    const bool ok = out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    capture = nullptr;
    if (ok) return {};
    if (reason.empty()) reason = "truncated or malformed wire data";
    return fail(ErrorKind::InvalidInput, "failed to decode " + out.GetTypeName() + ": " + reason);
}

}  // namespace vintrel::config
