// KDE Plasma's proxy settings: the [Proxy Settings] group of kioslaverc, a KConfig ini file.
// The file is read and rewritten here (KConfig is a Qt library; a Qt dependency for three keys
// would outweigh the program): only the keys we own are touched, every other line of the file,
// comments and other groups included, is written back as it was.
#ifndef _WIN32

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "system_proxy/desktop_backends.h"

namespace velmorastride::system_proxy {

namespace {

constexpr std::string_view GROUP = "Proxy Settings";
constexpr const char* KEYS[] = {"ProxyType", "httpProxy", "httpsProxy"};
// Anything bigger is not a settings file written by a desktop.
constexpr std::size_t MAX_FILE_SIZE = 1 << 20;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// KConfig's escapes: \s \t \n \r \\ and \xHH.
std::string unescape(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        const char c = v[++i];
        if (c == 's') {
            out += ' ';
        } else if (c == 't') {
            out += '\t';
        } else if (c == 'n') {
            out += '\n';
        } else if (c == 'r') {
            out += '\r';
        } else if (c == 'x' && i + 2 < v.size() && hex_digit(v[i + 1]) >= 0 &&
                   hex_digit(v[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(v[i + 1]) * 16 + hex_digit(v[i + 2]));
            i += 2;
        } else {
            out += c;  // "\\" and an escape KConfig does not know
        }
    }
    return out;
}

std::string escape(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == ' ' && (i == 0 || i + 1 == v.size())) {
            out += "\\s";  // KConfig trims unescaped blanks at either end
        } else {
            out += c;
        }
    }
    return out;
}

// The file as lines; a missing file is an empty one.
std::expected<std::vector<std::string>, std::string> read_lines(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::vector<std::string>{};
    if (!std::filesystem::is_regular_file(path, ec) ||
        std::filesystem::file_size(path, ec) > MAX_FILE_SIZE)
        return std::unexpected(path.string() + " is not a settings file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + path.string() + ": " + std::strerror(errno));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    return lines;
}

std::optional<std::string_view> group_of(std::string_view line) {
    line = trim(line);
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
    return line.substr(1, line.size() - 2);
}

// The key a line sets, when it is "key=value" with a plain key (not a localised "key[de]" or a
// key with options such as "key[$e]").
std::optional<std::pair<std::string_view, std::string_view>> entry_of(std::string_view line) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto key = trim(line.substr(0, eq));
    if (key.empty() || key.front() == '#' || key.find('[') != std::string_view::npos)
        return std::nullopt;
    return std::pair{key, trim(line.substr(eq + 1))};
}

// "scheme://host port" (Plasma's own form) into host and port; any other text is all host.
std::pair<std::string, int> split_proxy(const std::string& text) {
    const auto space = text.rfind(' ');
    if (space != std::string::npos) {
        int port = 0;
        const auto digits = std::string_view(text).substr(space + 1);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (ec == std::errc() && end == digits.data() + digits.size() && port > 0)
            return {std::string(trim(std::string_view(text).substr(0, space))), port};
    }
    return {text, 0};
}

std::string join_proxy(const std::string& host, int port) {
    return port ? host + " " + std::to_string(port) : host;
}

std::expected<void, std::string> write_whole(const std::filesystem::path& path,
                                             const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::string temp = path.string() + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected("cannot write beside " + path.string() + ": " +
                               std::strerror(errno));
    // The file keeps its mode; a new one is the user's alone.
    struct stat st {};
    ::fchmod(fd, ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600);
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool ok = done == text.size() && ::fsync(fd) == 0;
    const int saved_errno = errno;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = ok ? errno : saved_errno;
        ::unlink(temp.c_str());
        return std::unexpected("cannot write " + path.string() + ": " + std::strerror(error));
    }
    return {};
}

// Running KIO programs re-read their settings on this signal (what Plasma's own settings page
// sends). Only on a bus that exists: GIO would otherwise try to launch one.
void tell_kio() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string bus = std::string(g_get_user_runtime_dir()) + "/bus";
    if (!(address && *address) && ::access(bus.c_str(), F_OK) != 0) return;
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection) {
        g_clear_error(&error);
        return;
    }
    g_dbus_connection_emit_signal(connection, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                  "reparseSlaveConfiguration", g_variant_new("(s)", ""), nullptr);
    // The tray's quit ends the process right after switching off.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
}

}  // namespace

std::filesystem::path KioslavercBackend::default_path() {
    return std::filesystem::path(g_get_user_config_dir()) / "kioslaverc";
}

std::expected<KioslavercBackend::Values, std::string> KioslavercBackend::read_values() {
    const auto lines = read_lines(path_);
    if (!lines) return std::unexpected(lines.error());
    std::string found[3];
    bool in_group = false;
    for (const auto& line : *lines) {
        if (const auto group = group_of(line)) {
            in_group = *group == GROUP;
            continue;
        }
        const auto entry = in_group ? entry_of(line) : std::nullopt;
        if (!entry) continue;
        for (int k = 0; k < 3; ++k)
            if (entry->first == KEYS[k]) found[k] = unescape(entry->second);  // the last one wins
    }
    const auto [http_host, http_port] = split_proxy(found[1]);
    const auto [https_host, https_port] = split_proxy(found[2]);
    return Values{found[0], http_host, http_port, https_host, https_port};
}

std::expected<void, std::string> KioslavercBackend::write_values(const Values& values) {
    auto lines = read_lines(path_);
    if (!lines) return std::unexpected(lines.error());
    const std::string wanted[3] = {values.mode, join_proxy(values.http_host, values.http_port),
                                   join_proxy(values.https_host, values.https_port)};
    bool written[3] = {false, false, false};
    std::vector<std::string> out;
    bool in_group = false;
    bool group_seen = false;
    // Where the keys not yet in the group go: after its last entry.
    std::optional<std::size_t> group_end;
    for (auto& line : *lines) {
        if (const auto group = group_of(line)) {
            in_group = *group == GROUP;
            group_seen = group_seen || in_group;
            out.push_back(std::move(line));
            if (in_group) group_end = out.size();
            continue;
        }
        const auto entry = in_group ? entry_of(line) : std::nullopt;
        int key = -1;
        for (int k = 0; entry && k < 3; ++k)
            if (entry->first == KEYS[k]) key = k;
        if (key < 0) {
            const bool blank = trim(line).empty();
            out.push_back(std::move(line));
            if (in_group && !blank) group_end = out.size();
            continue;
        }
        // The first line of a key takes the new value (a line that already holds it stays as it
        // is written); a repeat of it goes. An empty value is no key at all (KDE's default), as
        // the user's file may have had it.
        if (!written[key] && !wanted[key].empty()) {
            if (unescape(entry->second) == wanted[key])
                out.push_back(std::move(line));
            else
                out.push_back(std::string(KEYS[key]) + "=" + escape(wanted[key]));
            group_end = out.size();
        }
        written[key] = true;
    }
    std::vector<std::string> missing;
    for (int k = 0; k < 3; ++k)
        if (!written[k] && !wanted[k].empty())
            missing.push_back(std::string(KEYS[k]) + "=" + escape(wanted[k]));
    if (!missing.empty()) {
        if (!group_seen) {
            if (!out.empty() && !trim(out.back()).empty()) out.emplace_back();
            out.push_back("[" + std::string(GROUP) + "]");
            group_end = out.size();
        }
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(*group_end), missing.begin(),
                   missing.end());
    }
    std::string text;
    for (const auto& line : out) text += line + "\n";
    if (auto ok = write_whole(path_, text); !ok) return ok;
    tell_kio();
    return {};
}

std::uint32_t KioslavercBackend::flags_of(std::string_view mode) const {
    if (mode == "1") return PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY;
    if (mode == "2") return PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_PROXY_URL;
    if (mode == "3") return PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_DETECT;
    return PROXY_TYPE_DIRECT;  // 0, 4 (the environment's variables), or no key
}

std::string KioslavercBackend::mode_of(std::uint32_t flags) const {
    if (flags & PROXY_TYPE_PROXY) return "1";
    if (flags & PROXY_TYPE_AUTO_PROXY_URL) return "2";
    if (flags & PROXY_TYPE_AUTO_DETECT) return "3";
    return "0";
}

std::pair<std::string, int> KioslavercBackend::server_values(std::string_view server) const {
    auto [host, port] = split_server(server);
    return {"http://" + host, port};
}

}  // namespace velmorastride::system_proxy

#endif
