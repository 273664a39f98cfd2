// Feeds afl-fuzz's coverage map from GCC's -fsanitize-coverage=trace-pc, and runs AFL's fork
// server, so that afl-fuzz can drive the harnesses without its own compiler wrappers (its GCC
// plugin does not build against this GCC, and clang's libFuzzer cannot compile the engine).
//
// GCC calls __sanitizer_cov_trace_pc at the start of every basic block of the code compiled with
// the flag; the block is known by its return address, relative to the start of the program so
// that it is the same in every run. Consecutive blocks make an edge, counted in the map as AFL's
// own instrumentation does. Nothing here is compiled with the flag (no_sanitize_coverage).
#include <sys/shm.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

extern "C" char __executable_start;

namespace {

// AFL's default map size.
constexpr std::size_t kMapSize = std::size_t{1} << 16;
// AFL's fork server reads its orders from this descriptor and answers on the next one.
constexpr int kForkServerFd = 198;

// The fork server's greeting in AFL++'s extended form: "options follow" and the one option given,
// the size of the map. Without it afl-fuzz takes its largest map (8 MiB), and clears and scans
// all of it on every run; plain AFL reads the greeting without looking at it.
constexpr std::uint32_t kOptionsEnabled = 0x80000001;
constexpr std::uint32_t kOptionMapSize = 0x40000000;
constexpr std::uint32_t map_size_option(std::size_t size) {
    return kOptionsEnabled | kOptionMapSize | static_cast<std::uint32_t>((size - 1) << 1);
}
static_assert(map_size_option(kMapSize) == 0xC001FFFF);

// Blocks run before the fork server starts (and every run outside afl-fuzz) count here.
unsigned char unused_map[kMapSize];
unsigned char* coverage_map = unused_map;
thread_local std::uintptr_t previous_block = 0;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
    const auto at = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                    reinterpret_cast<std::uintptr_t>(&__executable_start);
    const std::uintptr_t block = (at * 0x9E3779B97F4A7C15ULL) >> 48;
    ++coverage_map[(block ^ previous_block) & (kMapSize - 1)];
    previous_block = block >> 1;
}

namespace {

// The child that runs the inputs, stopped (SIGSTOP) between two of them in persistent mode.
bool child_stopped = false;
bool served = false;

// Attaches the map afl-fuzz shares (its id is in __AFL_SHM_ID), then serves runs: for each order
// afl-fuzz sends, a child runs the input, and its pid and status are reported. A child that stops
// itself after an input (vintrel_afl_loop) is woken for the next one instead of forking anew; one
// that afl-fuzz killed for taking too long is replaced. The parent never returns; each child goes
// on into main. Without afl-fuzz nothing happens.
__attribute__((constructor, no_sanitize_coverage)) void serve_afl() {
    const char* id = std::getenv("__AFL_SHM_ID");
    if (!id) return;
    void* map = ::shmat(std::atoi(id), nullptr, 0);
    if (map == reinterpret_cast<void*>(-1)) ::_exit(1);
    coverage_map = static_cast<unsigned char*>(map);

    std::uint32_t hello = map_size_option(kMapSize);
    // afl-fuzz without a fork server (AFL_NO_FORKSRV): this process is the one run.
    if (::write(kForkServerFd + 1, &hello, 4) != 4) return;
    served = true;
    pid_t child = -1;
    for (;;) {
        std::uint32_t killed = 0;
        if (::read(kForkServerFd, &killed, 4) != 4) ::_exit(1);
        if (child_stopped && killed) {
            child_stopped = false;
            if (::waitpid(child, nullptr, 0) < 0) ::_exit(1);
        }
        if (child_stopped) {
            child_stopped = false;
            ::kill(child, SIGCONT);
        } else {
            child = ::fork();
            if (child < 0) ::_exit(1);
            if (child == 0) {
                ::close(kForkServerFd);
                ::close(kForkServerFd + 1);
                previous_block = 0;
                return;
            }
        }
        int status = 0;
        if (::write(kForkServerFd + 1, &child, 4) != 4) ::_exit(1);
        if (::waitpid(child, &status, WUNTRACED) < 0) ::_exit(1);
        if (WIFSTOPPED(status)) child_stopped = true;
        if (::write(kForkServerFd + 1, &status, 4) != 4) ::_exit(1);
    }
}

}  // namespace

// afl-fuzz looks for this text in the program to know that it runs many inputs per process.
extern "C" __attribute__((used)) const char vintrel_afl_persistent_signature[] =
    "##SIG_AFL_PERSISTENT##";

// Persistent mode: the driver runs up to `max` inputs in one child, asking before each. Every call
// after the first reports the input before it as done by stopping until the fork server wakes the
// child for the next one. Outside afl-fuzz one input runs.
extern "C" __attribute__((no_sanitize_coverage)) int vintrel_afl_loop(unsigned max) {
    static unsigned runs = 0;
    if (runs == 0) {
        ++runs;
        return 1;
    }
    if (!served || runs >= max) return 0;
    ++runs;
    ::raise(SIGSTOP);
    previous_block = 0;
    return 1;
}
