// The desktop program: builds the shell (two windows, the tray, the command bridge, the shared
// state), runs its event loop on the main thread, and ends only through the tray's quit.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "app/logger.h"
#include "main/assets.h"
#include "main/commands.h"
#include "main/config_file.h"
#include "main/connection.h"
#include "shell/control_socket.h"
#include "shell/gtk_shell.h"
#include "vintrel_version.h"

namespace velmorastride {

namespace {

constexpr const char* APP_ID = "com.soft.velmorastride";
constexpr const char* MAIN_TITLE = "Quennvale加速器";

constexpr const char* USAGE =
    "usage: velmorastride [--help | --version]\n"
    "\n"
    "The desktop client: a window to log in and pick a node, and an icon in the tray. One copy\n"
    "runs per user; launching it again shows the running copy's window (from another log-in\n"
    "session of the same user it only ends).\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";

// The built-in application icon (PNG), for the tray and the windows.
std::string app_icon_png() {
    const AssetTable assets(embedded_assets());
    const auto* icon = assets.find("/app-icon.png");
    auto png = icon ? brotli_decompress(icon->brotli, icon->size) : std::nullopt;
    if (!png) {
        std::fprintf(stderr, "velmorastride: the built-in icon is missing\n");
        std::exit(1);
    }
    return std::string(png->begin(), png->end());
}

// AppIndicator takes its image from a file: the built-in icon goes into a private run-time folder.
std::string write_tray_icon(const std::string& png) {
    const std::string folder = std::string(g_get_user_runtime_dir()) + "/velmorastride";
    g_mkdir_with_parents(folder.c_str(), 0700);
    const std::string path = folder + "/tray-icon.png";
    GError* error = nullptr;
    if (!g_file_set_contents_full(path.c_str(), png.data(), static_cast<gssize>(png.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
        std::fprintf(stderr, "velmorastride: cannot write the tray icon: %s\n", error->message);
        std::exit(1);
    }
    return path;
}

// Every window shows the application icon (docks and window lists read it from the window).
void set_window_icon(const std::string& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
        gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
        std::fprintf(stderr, "velmorastride: the window icon cannot be read: %s\n",
                     error ? error->message : "unknown error");
        g_clear_error(&error);
    }
    g_object_unref(loader);
}

// One copy per user, not only per D-Bus session: two log-ins of one user may each have a bus, and
// two copies would switch the one proxy setting of the user's home under each other. The lock is
// held (its descriptor open) for the life of the process. Answers the process id of the copy that
// holds it, or nothing when this copy is the one.
std::optional<long> lock_one_copy_per_user() {
    const std::string folder = std::string(g_get_user_runtime_dir()) + "/velmorastride";
    g_mkdir_with_parents(folder.c_str(), 0700);
    const std::string path = folder + "/instance.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "velmorastride: cannot open %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return std::nullopt;  // no lock to be had: run as before, one copy per bus
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char text[32] = {};
        const auto n = ::pread(fd, text, sizeof text - 1, 0);
        ::close(fd);
        return n > 0 ? std::strtol(text, nullptr, 10) : 0;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0)
        std::fprintf(stderr, "velmorastride: cannot write %s\n", path.c_str());
    return std::nullopt;
}

std::shared_ptr<ConnectionControl> connection(AppHandle& app) {
    return app.registry().get<ConnectionControl>();
}

void setup_app(shell::GtkShell& shell) {
    shell.registry().get<VintrelProxy>()->set(ConnectionState::Disconnected);
    auto main = shell.get_window("main");
    if (!main) throw ShellError("no window main");
    update_state(ConnectionState::Disconnected, *main);
}

// Closing any window only hides main; the program lives on in the tray.
bool handle_run_event(shell::GtkShell& shell, shell::ShellWindow&) {
    auto main = shell.get_window("main");
    if (!main) throw ShellError("no window main");
    main->hide();
    return true;
}

void handle_tray_event(shell::GtkShell& shell, std::string_view item) {
    auto main = [&] {
        auto window = shell.get_window("main");
        if (!window) throw ShellError("no window main");
        return window;
    };
    if (item == "activate") {  // stands for the double click AppIndicator does not have
        main()->show();
        main()->set_focus();
    } else if (item == "hide") {
        main()->hide();
    } else if (item == "show") {
        main()->show();
    } else if (item == "quit") {
        connection(shell)->quit();
        // No window is closed first; the lines logged so far go out before the process ends.
        vintrel::log::flush();
        std::fflush(nullptr);
        ::_exit(0);
    }
}

// A log-out or shutdown (SIGTERM), Ctrl-C (SIGINT) or a closed terminal (SIGHUP) ends the program
// as the tray's quit does: an engine ended by the signal alone would leave every application that
// honours the system proxy pointed at a dead port. Run from the main loop, like the tray.
void quit_on_signals(shell::GtkShell& shell) {
    struct Quit {
        shell::GtkShell* shell;
        const char* name;
    };
    static Quit quits[] = {{&shell, "SIGTERM"}, {&shell, "SIGINT"}, {&shell, "SIGHUP"}};
    const int numbers[] = {SIGTERM, SIGINT, SIGHUP};
    for (std::size_t i = 0; i < std::size(quits); ++i) {
        g_unix_signal_add(
            numbers[i],
            [](gpointer data) -> gboolean {
                const auto& quit = *static_cast<Quit*>(data);
                VLOG_INFO("velmorastride", "{} received: quitting", quit.name);
                handle_tray_event(*quit.shell, "quit");
                return G_SOURCE_REMOVE;
            },
            &quits[i]);
    }
}

int app_main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("velmorastride %s\n", VINTREL_VERSION);
            return 0;
        }
        std::fprintf(stderr, "velmorastride: unknown argument %s\n%s", argv[i], USAGE);
        return 2;
    }
    // The windows' class and the Wayland application id are the menu entry's name, so that docks
    // and window lists tie the windows to the entry (and its icon). The class goes in as GTK's own
    // option: otherwise GTK derives it from the name, with a capital letter.
    g_set_prgname(APP_ID);
    g_set_application_name(MAIN_TITLE);
    std::string class_option = std::string("--class=") + APP_ID;
    char* gtk_args[] = {argv[0], class_option.data(), nullptr};
    int gtk_argc = 2;
    char** gtk_argv = gtk_args;
    gtk_init(&gtk_argc, &gtk_argv);
    // Before anything of this copy's own: a second copy only shows the first one's window.
    bool another_copy = false;
    GtkApplication* application = shell::claim_single_instance(APP_ID, &another_copy);
    if (another_copy) return 0;
    // A copy on another bus of the same user cannot be shown from here; it runs on, untouched.
    if (const auto holder = lock_one_copy_per_user()) {
        std::fprintf(stderr,
                     "velmorastride: another copy runs for this user (process %ld), in another "
                     "session: this one ends\n",
                     *holder);
        return 0;
    }

    // The program's own lines (an engine that could not start, and why) must not wait for the
    // engine to install the log output: an engine that fails before that would fail unseen. The
    // engine's start replaces this set-up with its configuration's.
    if (auto installed = vintrel::log::install_logger({}); !installed)
        std::fprintf(stderr, "velmorastride: no log output: %s\n",
                     installed.error().to_string().c_str());
    const std::string png = app_icon_png();
    set_window_icon(png);
    const std::string icon = write_tray_icon(png);

    shell::ShellConfig config{
        .app_id = APP_ID,
        .tray_icon = icon,
        .tray_items = {{"hide", "隐藏"}, {"show", "显示"}, {"", ""}, {"quit", "退出"}},
        .windows =
            {
                {.label = "main",
                 .page = "index.html",
                 .title = MAIN_TITLE,
                 .resizable = false,
                 .visible = false},
                {.label = "splashscreen",
                 .page = "splashscreen.html",
                 .title = "Velmorastride",
                 .resizable = true,
                 .visible = true,
                 .decorations = false},
            },
        .application = application,
    };
    shell::GtkShell shell(std::move(config), {
                                                 .on_close_request = handle_run_event,
                                                 .on_tray_event = handle_tray_event,
                                                 .setup =
                                                     [](shell::GtkShell& s) {
                                                         if (const char* path = std::getenv(
                                                                 "VELMORASTRIDE_CONTROL_SOCKET"))
                                                             shell::start_control_socket(s, path);
                                                         setup_app(s);
                                                     },
                                                 .on_launched_again =
                                                     [](shell::GtkShell& s) {
                                                         // As the tray's "show", focused.
                                                         handle_tray_event(s, "activate");
                                                     },
                                             });

    quit_on_signals(shell);

    // Before any engine of ours: a setting left on by a run that was killed is put right.
    auto proxy_switch = std::make_shared<system_proxy::SystemProxy>(
        system_proxy::default_proxy_backend(saved_proxy_setting()));
    proxy_switch->recover_system_proxy();

    auto proxy = std::make_shared<VintrelProxy>();
    proxy->icon_a = TrayIcon{icon};
    proxy->icon_b = TrayIcon{icon};
    shell.registry().manage(proxy);
    shell.registry().manage(std::make_shared<ConnectionControl>(ConnectionControl::Deps{
        .engine = embedded_engine(),
        .system_proxy = proxy_switch,
        .spawn_thread = nullptr,
        .config_path = config_file_path,
    }));
    return shell.run();
}

}  // namespace

}  // namespace velmorastride

int main(int argc, char** argv) {
    return velmorastride::app_main(argc, argv);
}
