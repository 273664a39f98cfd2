// Small fakes for the tests of sessions, dispatch, routing, DNS and statistics.
#pragma once

#include "app/logger.h"
#include "common/proxy_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vintrel::testing {

// Runs a task on io to completion, at most `limit` of wall time (a hang fails the test instead of
// blocking the suite).
template <class T>
T run_task(boost::asio::io_context& io, Task<T> task,
           std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::optional<T> out;
    std::exception_ptr ep;
    bool done = false;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        ep = e;
        if (!e) out.emplace(std::move(v));
        done = true;
    });
    io.restart();
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < until) io.run_one_until(until);
    if (!done) throw std::runtime_error("task did not finish in time");
    if (ep) std::rethrow_exception(ep);
    return std::move(*out);
}

inline void run_void(boost::asio::io_context& io, Task<void> task,
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto wrap = [](Task<void> t) -> Task<int> {
        co_await std::move(t);
        co_return 0;
    };
    run_task(io, wrap(std::move(task)), limit);
}

inline Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
inline std::string text_of(ConstByteSpan b) {
    return std::string(b.begin(), b.end());
}

// A stream that hands out scripted chunks, at most one chunk per read, and then the end (or an
// error); it records the size of every read it was asked for and every byte written to it.
class ScriptedStream : public ProxyStream {
public:
    explicit ScriptedStream(std::vector<Bytes> chunks = {})
        : chunks_(chunks.begin(), chunks.end()) {}

    Task<Result<std::size_t>> read(ByteSpan buf) override {
        read_sizes.push_back(buf.size());
        if (chunks_.empty()) {
            if (read_error) co_return fail(*read_error);
            co_return std::size_t{0};
        }
        auto& c = chunks_.front();
        std::size_t n = std::min(buf.size(), c.size());
        std::copy_n(c.begin(), n, buf.begin());
        c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
        if (c.empty()) chunks_.pop_front();
        co_return n;
    }
    Task<Result<std::size_t>> write(ConstByteSpan buf) override {
        if (write_error) co_return fail(*write_error);
        std::size_t n = max_write ? std::min(buf.size(), *max_write) : buf.size();
        written.insert(written.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }
    Task<Result<void>> flush() override {
        ++flushes;
        co_return Result<void>{};
    }
    Task<Result<void>> shutdown() override {
        if (shutdown_error) co_return fail(*shutdown_error);
        shut_down = true;
        co_return Result<void>{};
    }

    std::size_t unread() const {
        std::size_t n = 0;
        for (auto& c : chunks_) n += c.size();
        return n;
    }

    std::vector<std::size_t> read_sizes;
    Bytes written;
    std::optional<IoError> read_error;
    std::optional<IoError> write_error;
    std::optional<IoError> shutdown_error;
    std::optional<std::size_t> max_write;
    int flushes = 0;
    bool shut_down = false;

private:
    std::deque<Bytes> chunks_;
};

// A stream whose reads wait until the test pushes bytes; an empty push (or close) is the end.
// Reads honour cancellation and lose nothing: undelivered bytes stay in the object.
class GatedStream : public ProxyStream {
public:
    explicit GatedStream(boost::asio::any_io_executor ex)
        : wake_(ex, boost::asio::steady_timer::time_point::max()) {}

    void push(Bytes b) {
        if (b.empty()) eof_ = true;
        rest_.insert(rest_.end(), b.begin(), b.end());
        wake_.cancel();
    }
    void push(std::string_view s) { push(bytes_of(s)); }
    void close() { push(Bytes{}); }

    Task<Result<std::size_t>> read(ByteSpan buf) override {
        ++reads;
        while (rest_.empty() && !eof_) {
            co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            auto cs = co_await boost::asio::this_coro::cancellation_state;
            if (cs.cancelled() != boost::asio::cancellation_type::none)
                co_return fail(ErrorKind::Cancelled, "read cancelled");
        }
        std::size_t n = std::min(buf.size(), rest_.size());
        std::copy_n(rest_.begin(), n, buf.begin());
        rest_.erase(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }
    Task<Result<std::size_t>> write(ConstByteSpan buf) override {
        if (write_error) co_return fail(*write_error);
        std::size_t n = max_write ? std::min(buf.size(), *max_write) : buf.size();
        written.insert(written.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }
    Task<Result<void>> flush() override { co_return Result<void>{}; }
    Task<Result<void>> shutdown() override {
        shut_down = true;
        co_return Result<void>{};
    }

    int reads = 0;
    Bytes written;
    bool shut_down = false;
    std::optional<IoError> write_error;
    std::optional<std::size_t> max_write;

private:
    boost::asio::steady_timer wake_;
    Bytes rest_;
    bool eof_ = false;
};

// Hands a stream the test keeps (shared) to code that takes ownership and destroys what it owns.
class SharedStream final : public ProxyStream {
public:
    explicit SharedStream(std::shared_ptr<ProxyStream> inner) : inner_(std::move(inner)) {}
    Task<Result<std::size_t>> read(ByteSpan buf) override { return inner_->read(buf); }
    Task<Result<std::size_t>> write(ConstByteSpan buf) override { return inner_->write(buf); }
    Task<Result<void>> flush() override { return inner_->flush(); }
    Task<Result<void>> shutdown() override { return inner_->shutdown(); }

private:
    std::shared_ptr<ProxyStream> inner_;
};

template <class S>
ProxyStreamPtr share(const std::shared_ptr<S>& s) {
    return std::make_unique<SharedStream>(s);
}

// Reads everything from s until its end (bounded by `limit` bytes).
// GCC 12 mistakes the coroutine frame's allocator pair for a mismatch in inline coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
inline Task<Result<Bytes>> read_all(ProxyStream& s, std::size_t limit = 1 << 26) {
    Bytes out;
    std::uint8_t buf[4096];
    while (out.size() < limit) {
        auto n = co_await s.read(ByteSpan(buf, sizeof buf));
        if (!n) co_return fail(n.error());
        if (*n == 0) break;
        out.insert(out.end(), buf, buf + *n);
    }
    co_return out;
}
#pragma GCC diagnostic pop

// Sends the process's log, at trace level, to a file of its own for the life of the object, and
// reads back the messages of one target ("TARGET: message" with the time and level cut off).
class LogCapture {
public:
    LogCapture() {
        static int serial = 0;
        path_ = (std::filesystem::temp_directory_path() /
                 ("vintrel-road-log-" + std::to_string(::getpid()) + "-" +
                  std::to_string(++serial) + ".log"))
                    .string();
        std::filesystem::remove(path_);
        if (!log::install_logger({1, log::Output::File, path_}))
            throw std::runtime_error("log set-up failed");
    }
    ~LogCapture() {
        log::install_logger({4, log::Output::Console, ""});  // errors only, as quiet as it gets
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }

    // Messages of `target` in order (the part after "target: ").
    std::vector<std::string> messages(std::string_view target) const {
        log::flush();
        std::ifstream f(path_);
        std::vector<std::string> out;
        std::string line;
        const std::string key = " " + std::string(target) + ": ";
        while (std::getline(f, line)) {
            auto pos = line.find(key);
            if (pos != std::string::npos) out.push_back(line.substr(pos + key.size()));
        }
        return out;
    }
    // Whole lines (level and target included), for level checks.
    std::vector<std::string> lines() const {
        log::flush();
        std::ifstream f(path_);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(f, line)) out.push_back(line);
        return out;
    }

private:
    std::string path_;
};

}  // namespace vintrel::testing
