// The trojan inbound: checks the client's key, reads its command and target, and hands the
// connection on as a stream to the target or as a UDP association carried in the stream.
#pragma once

#include <string>
#include <vector>

#include "proxy/mod.h"

namespace vintrel::proxy::trojan {

// The key of every password (see trojan_password_key); passwords with one key give one entry.
std::vector<std::string> trojan_password_keys(const std::vector<std::string>& passwords);

class TrojanInboundStreamHandler final : public InboundStreamHandler {
public:
    explicit TrojanInboundStreamHandler(std::vector<std::string> keys) : keys_(std::move(keys)) {}

    // A bad key, address or command drops the connection without a word to the client.
    Task<Result<InboundTransport>> handle(Session session, ProxyStreamPtr stream) const override;

    // Compares with every key in full, so the time taken tells nothing about how close a guess was.
    bool knows_key(ConstByteSpan key) const;

private:
    std::vector<std::string> keys_;
};

}  // namespace vintrel::proxy::trojan
