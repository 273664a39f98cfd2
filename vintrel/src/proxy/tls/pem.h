// PEM files (RFC 7468) as the TLS layers read them: certificates for trust or for a chain, and
// private keys.
#pragma once

#include "common/error.h"
#include "common/proxy_stream.h"

#include <string>
#include <vector>

namespace vintrel::proxy::tls {

struct PemBlock {
    std::string label;  // "CERTIFICATE", "PRIVATE KEY" ...
    Bytes der;
};

// The whole file, as every file a configuration names is read (common::read_regular_file): a
// regular file of at most 16 MiB, never waited on; its errors name the file.
Result<std::string> read_file(const std::string& path);
// Every block in file order. Text that is not well-formed PEM fails with the OpenSSL reason.
Result<std::vector<PemBlock>> pem_blocks(const std::string& text);

}  // namespace vintrel::proxy::tls
