// Command-line runner: `vintrel -c FILE [--threads auto|N]` runs the engine until SIGINT, SIGTERM
// or SIGHUP, on the calling thread alone or, with --threads, on one worker per core (auto) or N
// workers, each running an event loop of its own; `vintrel -c FILE --dump` prints the
// configuration record as JSON.
#include "config/dump.h"
#include "config/config.h"
#include "lib.h"
#include "vintrel_version.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The signals the runner acts on or must survive.
constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};

// Blocked before anything else of the program runs (before main, its arguments and any thread),
// so that a stop asked for at any moment of the start is one the watch below takes, never the
// default action that ends the process without a word. Every thread inherits the mask.
[[gnu::constructor(101)]] void block_watched_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kWatchedSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Takes every signal the runner acts on or must survive, through a signal descriptor read by one
// thread, so no engine thread is interrupted by them. It lives until the engine has ended, which
// it learns through a pipe of its own: no signal from outside can end it.
class SignalWatch {
public:
    SignalWatch() {
        sigemptyset(&set_);
        // SIGHUP: the terminal or the session is gone; stop as on SIGTERM. SIGUSR1, SIGUSR2 and
        // SIGALRM mean nothing here; taken and ignored, they can neither kill nor stop the engine.
        for (int sig : kWatchedSignals) sigaddset(&set_, sig);
        // Blocked already (block_watched_signals); again here, as the mask is what the watch needs.
        if (pthread_sigmask(SIG_BLOCK, &set_, nullptr) != 0) return;
        signal_fd_ = signalfd(-1, &set_, SFD_CLOEXEC);
        if (pipe2(end_pipe_, O_CLOEXEC) != 0) end_pipe_[0] = end_pipe_[1] = -1;
    }
    ~SignalWatch() {
        for (int fd : {signal_fd_, end_pipe_[0], end_pipe_[1]})
            if (fd >= 0) close(fd);
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    bool ok() const { return signal_fd_ >= 0 && end_pipe_[0] >= 0; }

    // Called once `start` has returned.
    void engine_ended() { tell(kEnded); }
    // Called when the engine has taken a stop it did not get from here (the control API's
    // shutdown): that stop gets the same bound as a signal's.
    void engine_stopping() { tell(kStopping); }

    void run() {
        // A stop asked for while the instance is not registered yet (still starting) or while it
        // does not take the signal is retried until it is taken or the engine has ended.
        bool stop_pending = false;
        std::optional<Clock::time_point> stop_deadline;
        while (true) {
            int wait_ms = stop_pending ? kRetryMs : -1;
            if (stop_deadline) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*stop_deadline - Clock::now());
                if (left.count() <= 0) give_up();
                wait_ms = wait_ms < 0 ? static_cast<int>(left.count())
                                      : std::min(wait_ms, static_cast<int>(left.count()));
            }
            pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {end_pipe_[0], POLLIN, 0}};
            const int n = poll(fds, 2, wait_ms);
            if (n < 0 && errno != EINTR) return;
            if (n > 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
                char byte = kEnded;
                if (read(end_pipe_[0], &byte, 1) != 1 || byte == kEnded) return;
                if (!stop_deadline) stop_deadline = Clock::now() + kStopBound;
            }
            if (n > 0 && (fds[0].revents & POLLIN)) {
                signalfd_siginfo info{};
                if (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                    const int sig = static_cast<int>(info.ssi_signo);
                    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
                        stop_pending = true;
                        if (!stop_deadline) stop_deadline = Clock::now() + kStopBound;
                    }
                }
            }
            if (stop_pending && vintrel::shutdown(vintrel::ENGINE_RUNTIME_ID)) stop_pending = false;
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr char kEnded = 1;
    static constexpr char kStopping = 2;

    void tell(char byte) {
        while (write(end_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }

    static constexpr int kRetryMs = 50;
    // How long a stop may take before the process ends without the engine: whatever holds the
    // engine up (a file system that stopped answering, a bug), a signal to stop must end it.
    static constexpr auto kStopBound = std::chrono::seconds(5);

    [[noreturn]] static void give_up() {
        static constexpr char kMessage[] =
            "vintrel: the engine did not stop within 5 seconds of being told to; exiting\n";
        (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
        _exit(1);
    }

    sigset_t set_{};
    int signal_fd_ = -1;
    int end_pipe_[2] = {-1, -1};
};

constexpr const char* USAGE = "usage: vintrel -c FILE [--threads auto|N] [--dump]\n";

int usage() {
    std::fputs(USAGE, stderr);
    return 2;
}

// More event loops than this only add threads that wait for each other.
std::size_t max_threads() {
    return std::min<std::size_t>(256, 4 * vintrel::default_worker_count());
}

// "auto" or a worker count, digits only; anything else is no runtime kind. A count is in range
// when it is at least 1 and at most max_threads(); `out_of_range` says which was the case.
std::optional<vintrel::RuntimeKind> parse_threads(std::string_view v, bool& out_of_range) {
    out_of_range = false;
    if (v == "auto") return vintrel::MultiThreadDefault{};
    std::size_t n = 0;
    const auto* end = v.data() + v.size();
    auto [p, ec] = std::from_chars(v.data(), end, n);
    if (v.empty() || p != end || (ec != std::errc{} && ec != std::errc::result_out_of_range))
        return std::nullopt;
    if (ec == std::errc::result_out_of_range || n == 0 || n > max_threads()) {
        out_of_range = true;
        return std::nullopt;
    }
    return vintrel::MultiThreadSized{n};
}

}  // namespace

int main(int argc, char** argv) {
    std::string file;
    bool dump = false;
    vintrel::RuntimeKind runtime = vintrel::CurrentThread{};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf(
                "%s%s", USAGE,
                "\nRuns the proxy engine from a conf-text (.conf) or JSON (.json) file until "
                "SIGINT,\nSIGTERM or SIGHUP.\n\n"
                "  -c, --config FILE  the configuration\n"
                "  --threads auto|N   one worker per core it may run on, or N workers, each\n"
                "                     with an event loop of its own (default: one thread)\n"
                "  --dump             print the configuration as read, as JSON, and exit\n"
                "  --version          print the version and exit\n");
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("vintrel %s\n", VINTREL_VERSION);
            return 0;
        }
        if ((std::strcmp(argv[i], "-c") == 0 || std::strcmp(argv[i], "--config") == 0) &&
            i + 1 < argc) {
            file = argv[++i];
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            bool out_of_range = false;
            auto kind = parse_threads(argv[++i], out_of_range);
            if (out_of_range) {
                std::fprintf(stderr,
                             "vintrel: --threads %s is out of range: from 1 to %zu (4 for each of "
                             "the %zu cores this process may run on, at most 256)\n",
                             argv[i], max_threads(), vintrel::default_worker_count());
                return usage();
            }
            if (!kind) return usage();
            runtime = *kind;
        } else if (std::strcmp(argv[i], "--dump") == 0) {
            dump = true;
        } else {
            return usage();
        }
    }
    if (file.empty()) return usage();

    if (dump) {
        auto cfg = vintrel::config::config_from_file(file);
        if (!cfg) {
            std::fprintf(stderr, "%s\n", cfg.error().to_string().c_str());
            return 1;
        }
        for (const auto& w : cfg->warnings)
            std::fprintf(stderr, "%s: %s\n", file.c_str(), w.c_str());
        std::printf("%s\n", vintrel::config::dump_config_json(*cfg).c_str());
        return 0;
    }

    // A console line written to a closed pipe must fail as a write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    SignalWatch watch;
    if (!watch.ok()) {
        std::fprintf(stderr, "cannot watch signals: %s\n", std::strerror(errno));
        return 1;
    }
    std::thread waiter([&watch] { watch.run(); });

    auto r = vintrel::start(vintrel::ENGINE_RUNTIME_ID,
                            vintrel::LaunchOptions{vintrel::ConfigFile{file}, runtime,
                                                   [&watch] { watch.engine_stopping(); }});
    watch.engine_ended();
    waiter.join();
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
        return 1;
    }
    return 0;
}
