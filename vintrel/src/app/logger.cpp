#include "app/logger.h"

#include "common/regular_file.h"
#include "option/option.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace vintrel::log {

namespace detail {

// One writer: a bounded queue drained by its own thread. When the queue is full the oldest line
// is dropped, so a flood of logging never blocks the engine's threads.
class Writer {
public:
    Writer(std::FILE* out, bool owns, bool color) : out_(out), owns_(owns), color_(color) {
        thread_ = std::thread([this] { run(); });
    }
    ~Writer() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        if (owns_) std::fclose(out_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool color() const { return color_; }

    void push(std::string line) {
        {
            std::lock_guard lk(mu_);
            if (queue_.size() >= kQueueCapacity) queue_.pop_front();
            queue_.push_back(std::move(line));
        }
        cv_.notify_all();
    }

    void flush() {
        std::unique_lock lk(mu_);
        done_cv_.wait(lk, [&] { return (queue_.empty() && !writing_) || stop_; });
    }

private:
    void run() {
        std::unique_lock lk(mu_);
        while (true) {
            cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
            std::deque<std::string> batch;
            batch.swap(queue_);
            writing_ = true;
            lk.unlock();
            for (auto& l : batch) std::fwrite(l.data(), 1, l.size(), out_);
            std::fflush(out_);
            lk.lock();
            writing_ = false;
            done_cv_.notify_all();
            if (stop_ && queue_.empty()) return;
        }
    }

    std::FILE* out_;
    bool owns_;
    bool color_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<std::string> queue_;
    bool writing_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace detail

namespace {

using detail::Writer;

std::atomic<bool> g_console_stderr{false};
std::mutex g_state_mu;             // serialises install_logger
std::mutex g_writer_mu;            // guards g_writer for the logging threads
std::shared_ptr<Writer> g_writer;  // absent until the first install

Level level_of(std::uint32_t v) {
    switch (v) {
        case 1: return Level::Trace;
        case 2: return Level::Debug;
        case 3: return Level::Warn;
        case 4: return Level::Error;
        default: return Level::Info;
    }
}

std::string_view level_text(Level l) {
    switch (l) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
        case Level::Off: break;
    }
    return "";
}

std::string_view level_color(Level l) {
    switch (l) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
        case Level::Off: break;
    }
    return "";
}

std::string timestamp() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto secs = time_point_cast<seconds>(now);
    auto micros = duration_cast<microseconds>(now - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[128];  // room for any int the format could print, so -O2 sees no truncation
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long>(micros));
    return buf;
}

// Colour codes only where a person reads them: on a terminal. A pipe or a redirected file (the
// run script's log, a CI capture) would get them as noise. NO_COLOR (the common convention, any
// non-empty value) and LOG_NO_COLOR=true turn every colour off, the sessions' tags included.
bool console_color_wanted(std::FILE* out) {
    if (!::isatty(::fileno(out))) return false;
    const char* nc = std::getenv("NO_COLOR");
    return !(nc && *nc) && !option::log_no_color();
}

// The sink: prefixes the line with time, level and target, and queues it.
void write_line(Level level, std::string_view target, std::string message) {
    std::shared_ptr<Writer> w;
    {
        std::lock_guard lk(g_writer_mu);
        w = g_writer;
    }
    if (!w) return;
    std::string line;
    line.reserve(48 + target.size() + message.size());
    if (w->color()) {
        line += "\x1b[2m";
        line += timestamp();
        line += "\x1b[0m ";
        line += level_color(level);
        line += level_text(level);
        line += "\x1b[0m \x1b[2m";
        line += target;
        line += ":\x1b[0m ";
    } else {
        line += timestamp();
        line += ' ';
        line += level_text(level);
        line += ' ';
        line += target;
        line += ": ";
    }
    line += message;
    line += '\n';
    w->push(std::move(line));
}

}  // namespace

PreparedLogger::PreparedLogger(std::shared_ptr<Writer> writer, Level level)
    : writer_(std::move(writer)), level_(level) {}
PreparedLogger::PreparedLogger(PreparedLogger&&) noexcept = default;
PreparedLogger& PreparedLogger::operator=(PreparedLogger&&) noexcept = default;
PreparedLogger::~PreparedLogger() = default;

Result<PreparedLogger> prepare_logger(const LogSettings& settings) {
    std::FILE* out = nullptr;
    bool owns = false;
    bool color = false;
    if (settings.output == Output::File) {
        auto fd = common::open_append_file(settings.output_file);
        if (!fd) return fail(std::move(fd.error()));
        out = ::fdopen(fd->get(), "a");
        if (!out) return fail(IoError::from_errno(errno));
        fd->release();
        owns = true;
    } else {
        out = g_console_stderr.load() ? stderr : stdout;
        color = console_color_wanted(out);
    }
    return PreparedLogger(std::make_shared<Writer>(out, owns, color), level_of(settings.level));
}

void apply_logger(PreparedLogger prepared) {
    std::shared_ptr<Writer> old;
    {
        std::lock_guard state(g_state_mu);
        set_level(prepared.level_);
        std::lock_guard lk(g_writer_mu);
        old = std::exchange(g_writer, std::move(prepared.writer_));
        set_sink(write_line);
    }
    // Dropping the previous writer flushes what it holds and ends its thread, unless a logging
    // thread still holds it for a moment; then the last holder does that.
    old.reset();
}

Result<void> install_logger(const LogSettings& settings) {
    auto prepared = prepare_logger(settings);
    if (!prepared) return fail(std::move(prepared.error()));
    apply_logger(std::move(*prepared));
    return {};
}

void set_console_to_stderr(bool on) {
    g_console_stderr.store(on);
}

void flush() {
    std::shared_ptr<Writer> w;
    {
        std::lock_guard lk(g_writer_mu);
        w = g_writer;
    }
    if (w) w->flush();
}

bool colored() {
    std::lock_guard lk(g_writer_mu);
    return g_writer && g_writer->color();
}

}  // namespace vintrel::log
