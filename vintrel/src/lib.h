// The engine's two entries: start one instance on the calling thread, stop it from another.
#pragma once

#include "common/error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vintrel {

namespace config {
struct InternalConfig;
}

inline constexpr std::uint16_t ENGINE_RUNTIME_ID = 666;

struct ConfigFile {
    std::string path;
};
struct ConfigText {
    std::string text;
};
struct PrebuiltConfig {
    std::shared_ptr<const config::InternalConfig> config;
};
using ConfigSource = std::variant<ConfigFile, ConfigText, PrebuiltConfig>;

struct CurrentThread {};
// One worker per core the process may run on (its affinity mask, which a cpuset narrows too).
struct MultiThreadDefault {
    std::size_t stack_size = 0;
};
struct MultiThreadSized {
    std::size_t workers = 1;
    std::size_t stack_size = 0;
};
using RuntimeKind = std::variant<CurrentThread, MultiThreadDefault, MultiThreadSized>;

// The worker count of MultiThreadDefault: the cores in the calling thread's affinity mask, at least 1.
std::size_t default_worker_count();

struct LaunchOptions {
    ConfigSource config;
    RuntimeKind runtime = CurrentThread{};
    // Called once, on an engine thread, as soon as the instance has taken its shutdown signal,
    // whoever sent it (shutdown() or the control API): the caller may bound the stop from there.
    std::function<void()> on_stopping;
};

struct EngineError {
    enum class Kind : std::uint8_t {
        Failure,
        NoConfigFile,
        Io,
        ReloadRequestNotSent,
        ReloadResultNotReceived,
        RegistryPoisoned,
        // A reload that never ran: a later one was asked before its turn came.
        Superseded,
    };
    Kind kind = Kind::Failure;
    std::string message;  // the failing step's error text (Failure, Io)

    std::string to_string() const;
};

// Builds and runs one engine instance on the calling thread until it is shut down.
// Must not be called from a thread that drives an asynchronous scheduler.
std::expected<void, EngineError> start(std::uint16_t runtime_id, LaunchOptions options);

// Hands the shutdown signal to the instance registered under runtime_id. Blocking; call it from
// a thread other than the engine's. False when no instance is registered or the signal was refused.
bool shutdown(std::uint16_t runtime_id);

}  // namespace vintrel
