// The engine configuration file: the built-in conf template filled with the chosen node's proxy
// line and the local port, written for the engine to read at every start.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "system_proxy/system_proxy.h"

namespace velmorastride {

inline constexpr std::string_view REMOTE_CONFIG = "{REMOTE_CONFIG}";
inline constexpr std::string_view PRIVOXY_HTTP_PORT = "{PRIVOXY_HTTP_PORT}";
inline constexpr std::string_view LOCAL_HTTP_PORT = "56784";
inline constexpr std::string_view CONFIG_FILE_NAME = "vpn_conf.conf";
// The user's own system proxy setting while ours is in force.
inline constexpr std::string_view SAVED_PROXY_FILE_NAME = "system-proxy.json";

// Eleven lines joined by "\n", no final line feed; the blanks are part of it.
inline constexpr std::string_view CONF_TEMPLATE =
    "[General]\n"
    " loglevel = trace\n"
    " dns-server = 223.5.5.5, 114.114.114.114\n"
    " routing-domain-resolve = true\n"
    " interface = 127.0.0.1\n"
    " port = {PRIVOXY_HTTP_PORT} \n"
    " [Proxy]\n"
    " Direct = direct\n"
    " Proxy = {REMOTE_CONFIG} \n"
    " [Rule]\n"
    " FINAL, Proxy";

// The template with the proxy line put in literally, then every port placeholder (also one that
// came in with the proxy line) replaced by the local port.
std::string render_config(std::string_view remote_config);

// The private per-user folder that holds the file. It must outlive log-out and reboot (the page
// remembers the chosen node and connects with the file written then), so it is the user's state
// folder: $XDG_STATE_HOME/velmorastride when that is an absolute path, else
// ~/.local/state/velmorastride. Empty when there is no home folder to put it in.
std::filesystem::path config_folder();
std::filesystem::path config_file_path();

// Writes the rendered file: created with mode 0600, never through a symbolic link. A proxy line
// holding CR, LF or NUL is refused before the file is touched (a line break would smuggle whole
// sections into the engine's configuration). The error is the text the page is given.
std::expected<void, std::string> write_config_file(const std::filesystem::path& path,
                                                   std::string_view remote_config);

// The folder made when missing (missing parents too, mode 0700) and checked: a real directory,
// never a link. One of ours that is open to others is set to 0700; one that is not ours is
// refused, with a log line that says why.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

// Writes the whole text to the file with mode 0600: into a new file beside it, synced, then
// renamed over it, so that a crash leaves the old file or the new one, never a cut one. Never
// through a symbolic link, never over something that is not a regular file of ours.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view text);

// The most a state file of ours holds; anything larger is not one.
inline constexpr std::size_t MAX_STATE_FILE_SIZE = 64 * 1024;

// The whole file, read as the engine reads the files a configuration names: opened without
// blocking and without following a link, a regular file only, at most max_size bytes.
std::expected<std::string, std::string> read_private_file(const std::filesystem::path& path,
                                                          std::size_t max_size);

// set_config's body: write_config_file at config_file_path(), creating the folder first (missing
// parents too, mode 0700). The folder must be a real directory of ours, closed to everybody else.
std::expected<void, std::string> set_config(std::string_view remote_config);

// The user's own system proxy setting kept in the same folder (file 0600), so that it outlives a
// run that is killed while connected.
std::shared_ptr<system_proxy::SavedSetting> saved_proxy_setting();

}  // namespace velmorastride
