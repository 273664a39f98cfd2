// Encoding and decoding of the per-protocol settings messages kept in InternalInbound/Outbound.
//   auto s =
//   config::decode_settings<config::internal::InternalTrojanOutboundSettings>(ob.settings); if (!s)
//   return fail_other(fmt::format("invalid [{}] outbound settings: {}", ob.tag,
//   s.error().message));
#pragma once

#include <google/protobuf/message_lite.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "config/internal/settings.pb.h"

namespace vintrel::config {

namespace settings = vintrel::config::internal;

inline std::string encode_settings(const google::protobuf::MessageLite& message) {
    return message.SerializeAsString();
}

// Decodes `bytes` into `out` (empty bytes give every field its default). On failure the error
// message is the library's reason, without any prefix: callers add their own.
Result<void> decode_settings_into(std::string_view bytes, google::protobuf::MessageLite& out);

template <class M>
Result<M> decode_settings(std::string_view bytes) {
    M m;
    if (auto r = decode_settings_into(bytes, m); !r) return fail(std::move(r.error()));
    return m;
}

}  // namespace vintrel::config
