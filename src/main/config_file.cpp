#include "main/config_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/logger.h"

namespace velmorastride {

namespace {

constexpr const char* APP_FOLDER = "velmorastride";

std::string replace_all(std::string_view text, std::string_view placeholder,
                        std::string_view value) {
    std::string out;
    out.reserve(text.size() + value.size());
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(placeholder, from)) != std::string_view::npos;
         from = at + placeholder.size()) {
        out.append(text.substr(from, at - from));
        out.append(value);
    }
    out.append(text.substr(from));
    return out;
}

std::string os_error(int code) {
    return std::strerror(code);
}

const char* env_path(const char* name) {
    const char* value = std::getenv(name);
    return (value && *value) ? value : nullptr;
}

std::filesystem::path home_folder() {
    if (const char* home = env_path("HOME")) return home;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir)
        return pw->pw_dir;
    return {};
}

// Missing parents are made private, as the state folder should be.
std::expected<void, std::string> make_folders(const std::filesystem::path& folder) {
    if (folder.empty() || !folder.is_absolute())
        return std::unexpected(std::string("no home folder for the configuration"));
    std::filesystem::path made;
    for (const auto& part : folder) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(os_error(errno));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
    if (auto made = make_folders(folder); !made) return made;
    // Opened without following a link, so that the checks and the mode change below all concern
    // the one folder that is then used.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno == ELOOP ? ENOTDIR : errno));
    struct stat st {};
    int failed = ::fstat(fd, &st) != 0 ? errno : 0;
    if (!failed && st.st_uid != ::geteuid()) {
        VLOG_WARN("velmorastride", "refusing the folder {}: it belongs to user {}, not to us ({})",
                  folder.string(), st.st_uid, ::geteuid());
        failed = EACCES;
    }
    // The folder is ours (an older version, an archive or a umask may have left it open): close it
    // up rather than refuse every node the page sends.
    if (!failed && (st.st_mode & 077) != 0) {
        if (::fchmod(fd, 0700) == 0)
            VLOG_INFO("velmorastride", "closed the folder {} to other users (it was {:o})",
                      folder.string(), st.st_mode & 0777);
        else
            failed = errno;
    }
    ::close(fd);
    if (failed) return std::unexpected(os_error(failed));
    return {};
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view text) {
    // What stands at the path now: never a link, a folder or a device, never a file someone else
    // placed while the folder was open to them. The new file replaces it by name, so a link
    // planted after this look is replaced, never followed.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return std::unexpected(os_error(ELOOP));
        if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(EINVAL));
        if (st.st_uid != ::geteuid()) return std::unexpected(os_error(EACCES));
    } else if (errno != ENOENT) {
        return std::unexpected(os_error(errno));
    }
    // Written whole beside it, synced, then renamed over it: a crash or a power loss at any
    // moment leaves the old file or the new one, never a cut one (the engine would read a cut
    // configuration, and the repair a cut setting).
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    auto fail = [&](int code) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(os_error(code));
    };
    // mkostemp makes it 0600 already; said again, so that no umask or library change opens it.
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    const int closed = ::close(fd);
    const int close_error = errno;
    if (closed != 0) {
        ::unlink(temp.c_str());
        return std::unexpected(os_error(close_error));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        return std::unexpected(os_error(code));
    }
    // The rename itself outlives a power loss once the folder is synced.
    if (const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

std::expected<std::string, std::string> read_private_file(const std::filesystem::path& path,
                                                          std::size_t max_size) {
    // Without blocking (a FIFO in its place waits for no writer) and without following a link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(os_error(errno == ELOOP ? EINVAL : errno));
    auto fail = [fd](std::string why) {
        ::close(fd);
        return std::unexpected(std::move(why));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(os_error(errno));
    if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file");
    const auto too_large = [&] {
        return fail(path.string() + " is larger than " + std::to_string(max_size) + " bytes");
    };
    if (static_cast<std::uintmax_t>(st.st_size) > max_size) return too_large();
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error(errno));
        if (n == 0) break;
        // A file that grows while it is read is held to the same cap.
        if (text.size() + static_cast<std::size_t>(n) > max_size) return too_large();
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string render_config(std::string_view remote_config) {
    return replace_all(replace_all(CONF_TEMPLATE, REMOTE_CONFIG, remote_config), PRIVOXY_HTTP_PORT,
                       LOCAL_HTTP_PORT);
}

std::filesystem::path config_folder() {
    // A relative $XDG_STATE_HOME is invalid and ignored, as the base-directory rules say.
    if (const char* state = env_path("XDG_STATE_HOME"); state && *state == '/')
        return std::filesystem::path(state) / APP_FOLDER;
    const auto home = home_folder();
    if (home.empty()) return {};
    return home / ".local" / "state" / APP_FOLDER;
}

std::filesystem::path config_file_path() {
    return config_folder() / CONFIG_FILE_NAME;
}

std::expected<void, std::string> write_config_file(const std::filesystem::path& path,
                                                   std::string_view remote_config) {
    if (remote_config.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return std::unexpected(
            std::string("the proxy line must be one line without CR, LF or NUL"));
    // The file holds the node password in plain text.
    return write_private_file(path, render_config(remote_config));
}

std::expected<void, std::string> set_config(std::string_view remote_config) {
    const auto folder = config_folder();
    if (auto ok = ensure_private_folder(folder); !ok) return ok;
    return write_config_file(folder / CONFIG_FILE_NAME, remote_config);
}

namespace {

class StateFile : public system_proxy::SavedSetting {
public:
    explicit StateFile(std::string_view name) : name_(name) {}

    std::optional<std::string> load() override {
        const auto folder = config_folder();
        if (folder.empty()) return std::nullopt;
        auto text = read_private_file(folder / name_, MAX_STATE_FILE_SIZE);
        if (!text) {
            if (text.error() != os_error(ENOENT))
                VLOG_WARN("velmorastride", "reading {} failed: {}", name_, text.error());
            return std::nullopt;
        }
        return std::move(*text);
    }
    std::expected<void, std::string> save(std::string_view text) override {
        const auto folder = config_folder();
        if (auto ok = ensure_private_folder(folder); !ok) return ok;
        return write_private_file(folder / name_, text);
    }
    void remove() override {
        if (const auto folder = config_folder(); !folder.empty())
            ::unlink((folder / name_).c_str());
    }

private:
    std::string name_;
};

}  // namespace

std::shared_ptr<system_proxy::SavedSetting> saved_proxy_setting() {
    return std::make_shared<StateFile>(SAVED_PROXY_FILE_NAME);
}

}  // namespace velmorastride
