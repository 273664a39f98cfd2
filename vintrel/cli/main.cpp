// Command-line runner: `vintrel -c FILE` runs the engine until SIGINT/SIGTERM;
// `vintrel -c FILE --dump` prints the configuration record as JSON.
#include "config/dump.h"
#include "config/config.h"
#include "lib.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

int usage() {
    std::fprintf(stderr, "usage: vintrel -c FILE [--dump]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string file;
    bool dump = false;
    for (int i = 1; i < argc; ++i) {
        if ((std::strcmp(argv[i], "-c") == 0 || std::strcmp(argv[i], "--config") == 0) && i + 1 < argc) {
            file = argv[++i];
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
        std::printf("%s\n", vintrel::config::dump_config_json(*cfg).c_str());
        return 0;
    }

    // Signals are taken by one waiting thread, so the engine's threads never see them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread waiter([set] {
        while (true) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (sig == SIGUSR1) return;  // the engine ended by itself
            // The instance may still be starting; keep trying until the signal is taken.
            for (int i = 0; i < 100 && !vintrel::shutdown(vintrel::ENGINE_RUNTIME_ID); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return;
        }
    });

    auto r = vintrel::start(vintrel::ENGINE_RUNTIME_ID,
                            vintrel::LaunchOptions{vintrel::ConfigFile{file}, vintrel::CurrentThread{}});
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
        return 1;
    }
    return 0;
}
