/*
 * Turns a filter such as "site:cn" into conditions on a routing rule. The text is split at its
 * colons into a file and a code; an mmdb filter is stored as just that pair, while a site filter
 * has its file read at once, group by group, until a code matches. Domains are added only after
 * their whole group has been decoded, so a failed read leaves the rule as it was.
 */
#include "config/external_rule.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "common/regular_file.h"
#include "config/internal/site.pb.h"
#include "config/settings.h"
#include "config/text.h"
#include "option/option.h"

namespace vintrel::config {

namespace {

namespace pbio = google::protobuf::io;

IoError os_error() {
    return IoError::from_errno(errno);
}

// Changes only the ASCII letters a to z, whatever the locale; all other bytes, those of UTF-8
// sequences included, pass through.
std::string ascii_upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::optional<InternalDomainType> rule_domain_type(int site_type) {
    switch (site_type) {
        case internal::SiteDomain::Plain: return InternalDomainType::Plain;
        case internal::SiteDomain::Domain: return InternalDomainType::Domain;
        case internal::SiteDomain::Full: return InternalDomainType::Full;
        // Regular expressions are not a rule condition; types from newer lists are skipped alike.
        default: return std::nullopt;
    }
}

// One length-delimited SiteGroup. The length is checked against what is left of the file before
// anything is allocated, so a corrupt length cannot ask for gigabytes.
Result<internal::SiteGroup> read_site_group(pbio::CodedInputStream& in, std::uint64_t file_size) {
    std::uint64_t len = 0;
    if (!in.ReadVarint64(&len)) return fail(ErrorKind::InvalidInput, "truncated site group length");
    // Taken after the length has been read, so this is where the group's bytes begin. In a
    // 100-byte file with the position at 10, a length of 90 passes and 91 fails. Testing pos first
    // keeps the unsigned subtraction from wrapping.
    const auto pos = static_cast<std::uint64_t>(in.CurrentPosition());
    if (pos > file_size || len > file_size - pos)
        return fail(ErrorKind::InvalidInput,
                    fmt::format("site group length {} runs past the end of the file", len));
    std::string bytes;
    if (!in.ReadString(&bytes, static_cast<int>(len)))
        return fail(ErrorKind::UnexpectedEof, "truncated site group");
    return decode_settings<internal::SiteGroup>(bytes);
}

// A site list is read entry by entry, never kept whole: its cap only keeps out what is plainly no
// list, with room for the largest published ones.
constexpr std::size_t kMaxSiteFileSize = 256 * 1024 * 1024;

Result<void> add_site_rule(InternalRule& rule, const ExternalRuleSource& src) {
    auto opened = common::open_regular_file(src.file, kMaxSiteFileSize);
    if (!opened) return fail(std::move(opened.error()));
    const int fd = opened->release();
    pbio::FileInputStream file(fd, 2048);
    // The descriptor now belongs to the stream, which closes it on every return below, a failed
    // fstat included.
    file.SetCloseOnDelete(true);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(os_error());
    const auto file_size = static_cast<std::uint64_t>(st.st_size);

    // Only the wanted code is upper-cased. Codes in the file are compared as they stand, so
    // "site:cn" finds a group "CN" but not one spelt "cn".
    const std::string wanted = ascii_upper(src.code);
    pbio::CodedInputStream in(&file);
    while (true) {
        std::uint8_t tag = 0;  // always field 1, length-delimited; not examined
        // ReadRaw returns false both at the end of the file and on a read error; only the stream's
        // errno tells the two apart.
        if (!in.ReadRaw(&tag, 1)) {
            if (file.GetErrno() != 0) {
                errno = file.GetErrno();
                return fail(os_error());
            }
            return {};  // end of file: no group with that code
        }
        auto group = read_site_group(in, file_size);
        if (!group) {
            // A read error also shows up as a truncated group, so the system's own error is
            // reported in its place when there is one.
            if (file.GetErrno() != 0) {
                errno = file.GetErrno();
                return fail(os_error());
            }
            return fail(std::move(group.error()));
        }
        if (group->code() != wanted) continue;
        for (const auto& d : group->domains())
            if (auto type = rule_domain_type(d.type())) rule.domains.push_back({*type, d.value()});
        std::fputs(fmt::format("loaded {} domain rules from [{}] for tag [{}]\n",
                               rule.domains.size(), src.file, src.code)
                       .c_str(),
                   stdout);
        std::fflush(stdout);
        return {};
    }
}

}  // namespace

Result<ExternalRuleSource> parse_external_rule(std::string_view text,
                                               std::string_view default_file) {
    // "site:cn" gives two parts, "site:my.dat:cn" three, and a text without a colon one. Empty
    // parts count too: "site:" has two, the second being an empty code.
    const auto parts = [&] {
        std::vector<std::string_view> v;
        std::size_t start = 0;
        while (true) {
            const auto pos = text.find(':', start);
            v.push_back(text.substr(
                start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
            if (pos == std::string_view::npos) return v;
            start = pos + 1;
        }
    }();
    const auto& asset = option::asset_location();
    // The first part, the kind, is not looked at here: the caller has already chosen the default
    // file by it.
    if (parts.size() == 2)
        return ExternalRuleSource{join_asset_path(asset, std::string(default_file)),
                                  std::string(parts[1])};
    if (parts.size() == 3)
        return ExternalRuleSource{join_asset_path(asset, std::string(parts[1])),
                                  std::string(parts[2])};
    return fail(ErrorKind::InvalidInput, "invalid external rule: " + std::string(text));
}

Result<void> add_external_rule(InternalRule& rule, std::string_view filter) {
    if (filter.size() < 4) return {};
    const auto kind = filter.substr(0, 4);
    if (kind == "mmdb") {
        auto src = parse_external_rule(filter, "geo.mmdb");
        if (!src)
            return fail(ErrorKind::InvalidInput, "load mmdb rule failed: " + src.error().message);
        rule.mmdbs.push_back({std::move(src->file), std::move(src->code)});
        return {};
    }
    if (kind == "site") {
        auto src = parse_external_rule(filter, "site.dat");
        if (!src)
            return fail(ErrorKind::InvalidInput, "load site rule failed: " + src.error().message);
        // Errors from reading the list go back as they are; only a filter that cannot be split
        // gets the "load site rule failed" prefix.
        return add_site_rule(rule, *src);
    }
    return {};
}

}  // namespace vintrel::config
