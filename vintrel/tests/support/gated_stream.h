// A stream below that accepts nothing until told: while the gate is shut, non-blocking writes are
// refused and awaited writes, flushes and shutdowns wait at the gate still holding the caller's
// buffer, then go on to the stream inside (which copies from that buffer only then, as a socket's
// pending send does). Reads always pass.
//   auto gate = std::make_unique<GatedStream>(std::move(pipe_end), ex);
//   gate->shut(); ... wait until gate->waiting() ...; gate->open();
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/proxy_stream.h"

namespace vintrel::test {

class GatedStream final : public ProxyStream {
public:
    GatedStream(ProxyStreamPtr inner, const boost::asio::any_io_executor& ex)
        : inner_(std::move(inner)), wake_(ex) {}

    void shut() {
        shut_ = true;
        wake_.expires_at(boost::asio::steady_timer::time_point::max());
    }
    void open() {
        shut_ = false;
        wake_.cancel();
    }
    // Calls waiting at the gate right now.
    int waiting() const { return waiting_; }

    Task<Result<std::size_t>> read(ByteSpan buf) override { return inner_->read(buf); }
    std::optional<Result<std::size_t>> try_read(ByteSpan buf) override {
        return inner_->try_read(buf);
    }
    Task<Result<std::size_t>> write(ConstByteSpan buf) override {
        co_await pass();
        co_return co_await inner_->write(buf);
    }
    std::optional<Result<std::size_t>> try_write(ConstByteSpan buf, bool more) override {
        if (shut_) return std::nullopt;
        return inner_->try_write(buf, more);
    }
    Task<Result<void>> flush() override {
        co_await pass();
        co_return co_await inner_->flush();
    }
    Task<Result<void>> shutdown() override {
        co_await pass();
        co_return co_await inner_->shutdown();
    }

private:
    Task<void> pass() {
        while (shut_) {
            ++waiting_;
            (void)co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            --waiting_;
        }
    }

    ProxyStreamPtr inner_;
    boost::asio::steady_timer wake_;
    bool shut_ = false;
    int waiting_ = 0;
};

}  // namespace vintrel::test
