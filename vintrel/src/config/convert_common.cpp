#include "config/convert_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "config/external_rule.h"
#include "config/text.h"
#include "option/option.h"

namespace vintrel::config {

InternalLog internal_log(const std::optional<std::string>& level,
                         const std::optional<std::string>& output) {
    InternalLog log;
    if (level) {
        const auto& l = *level;
        if (l == "info")
            log.level = InternalLogLevel::Info;
        else if (l == "trace")
            log.level = InternalLogLevel::Trace;
        else if (l == "debug")
            log.level = InternalLogLevel::Debug;
        else if (l == "error")
            log.level = InternalLogLevel::Error;
        else
            log.level = InternalLogLevel::Warn;
    }
    if (output && *output != "console") {
        log.output = InternalLogOutput::File;
        log.output_file = *output;
    }
    return log;
}

std::string asset_path(const std::string& path) {
    return join_asset_path(option::asset_location(), path);
}

InternalMmdb geoip_condition(const std::string& country_code) {
    return {asset_path("geo.mmdb"), country_code};
}

void add_external_rule_or_report(InternalRule& rule, std::string_view filter) {
    if (auto added = add_external_rule(rule, filter); !added) {
        std::fputs(fmt::format("load external rule failed: {}\n", added.error().message).c_str(),
                   stdout);
        std::fflush(stdout);
    }
}

Result<std::string> read_whole_file(const std::string& path) {
    // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused just below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fail(IoError::from_errno(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(IoError::from_errno(errno));
    if (!S_ISREG(st.st_mode))
        return fail(ErrorKind::InvalidInput, fmt::format("{} is not a regular file", path));
    const auto too_large = [&] {
        return fail(ErrorKind::InvalidInput, fmt::format("{} is larger than {} MiB", path,
                                                         kMaxConfigFileSize / (1024 * 1024)));
    };
    if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigFileSize) return too_large();
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[8192];
    while (true) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(IoError::from_errno(errno));
        }
        // A file that grows while it is read is held to the same cap.
        if (text.size() + static_cast<std::size_t>(n) > kMaxConfigFileSize) return too_large();
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace vintrel::config
