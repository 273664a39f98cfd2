// Scripted outbound actors for the combinator tests (try-all, static, failover): each answers
// after a set delay with a stream (or datagram object) or an error, and counts what happened to it.
#pragma once

#include "common/race.h"
#include "proxy/mod.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vintrel::test {

using namespace vintrel::proxy;  // NOLINT: the fakes speak the handler interfaces throughout

// What one scripted actor does and what happened to it.
struct ActorScript {
    std::chrono::milliseconds delay{0};
    std::optional<std::string> error;  // the handle fails with this text
    ConnectAddress address = ConnectAddress::none();

    int calls = 0;     // handle calls begun
    int dropped = 0;   // handle calls dropped before they finished (a lost race, a deadline)
    int finished = 0;  // handle calls that returned
    bool got_inbound = false;
    bool got_transport = false;
};
using Script = std::shared_ptr<ActorScript>;

inline Script script(std::chrono::milliseconds delay = {}, std::optional<std::string> error = {},
                     ConnectAddress address = ConnectAddress::none()) {
    auto s = std::make_shared<ActorScript>();
    s->delay = delay;
    s->error = std::move(error);
    s->address = std::move(address);
    return s;
}

// A stream that names the actor it came from and keeps the transport it was given alive.
class NamedStream final : public ProxyStream {
public:
    NamedStream(std::string name, ProxyStreamPtr below)
        : name(std::move(name)), below(std::move(below)) {}
    Task<Result<std::size_t>> read(ByteSpan b) override {
        if (below) co_return co_await below->read(b);
        co_return std::size_t{0};
    }
    Task<Result<std::size_t>> write(ConstByteSpan b) override {
        if (below) co_return co_await below->write(b);
        co_return b.size();
    }
    Task<Result<void>> flush() override { co_return Result<void>{}; }
    Task<Result<void>> shutdown() override { co_return Result<void>{}; }
    std::string name;
    ProxyStreamPtr below;
};

class NamedDatagram final : public OutboundDatagram {
public:
    NamedDatagram(std::string name, std::optional<OutboundTransport> below)
        : name(std::move(name)), below(std::move(below)) {}
    std::pair<OutboundDatagramRecvHalfPtr, OutboundDatagramSendHalfPtr> split() override {
        return {};
    }
    std::string name;
    std::optional<OutboundTransport> below;
};

inline std::string name_of(const ProxyStreamPtr& s) {
    auto* n = dynamic_cast<const NamedStream*>(s.get());
    return n ? n->name : "?";
}
inline std::string name_of(const OutboundDatagramPtr& d) {
    auto* n = dynamic_cast<const NamedDatagram*>(d.get());
    return n ? n->name : "?";
}

namespace detail {
// Counts a handle call that was dropped before it returned.
struct CallMark {
    Script s;
    bool done = false;
    ~CallMark() {
        if (done) {
            ++s->finished;
        } else {
            ++s->dropped;
        }
    }
};
}  // namespace detail

class ScriptedStreamHandler final : public OutboundStreamHandler {
public:
    ScriptedStreamHandler(std::string name, Script s) : name_(std::move(name)), s_(std::move(s)) {}
    ConnectAddress connect_address() const override { return s_->address; }
    Task<Result<ProxyStreamPtr>> handle(const Session&, ProxyStream* inbound,
                                        ProxyStreamPtr t) const override {
        ++s_->calls;
        s_->got_inbound = s_->got_inbound || inbound != nullptr;
        s_->got_transport = s_->got_transport || t != nullptr;
        detail::CallMark mark{s_};
        if (s_->delay.count() > 0) co_await common::sleep_for(s_->delay);
        mark.done = true;
        if (s_->error) co_return fail_other(*s_->error);
        co_return std::make_unique<NamedStream>(name_, std::move(t));
    }

private:
    std::string name_;
    Script s_;
};

class ScriptedDatagramHandler final : public OutboundDatagramHandler {
public:
    ScriptedDatagramHandler(std::string name, Script s)
        : name_(std::move(name)), s_(std::move(s)) {}
    ConnectAddress connect_address() const override { return s_->address; }
    DatagramTransportKind transport_kind() const override { return DatagramTransportKind::OverUdp; }
    Task<Result<OutboundDatagramPtr>> handle(const Session&,
                                             std::optional<OutboundTransport> t) const override {
        ++s_->calls;
        s_->got_transport = s_->got_transport || t.has_value();
        detail::CallMark mark{s_};
        if (s_->delay.count() > 0) co_await common::sleep_for(s_->delay);
        mark.done = true;
        if (s_->error) co_return fail_other(*s_->error);
        co_return std::make_unique<NamedDatagram>(name_, std::move(t));
    }

private:
    std::string name_;
    Script s_;
};

// An actor with the sides asked for, both following one script.
inline AnyOutboundHandler scripted_actor(const std::string& name, const Script& s,
                                         bool stream = true, bool datagram = true) {
    return std::make_shared<OutboundHandler>(
        name, LogColor{}, stream ? std::make_unique<ScriptedStreamHandler>(name, s) : nullptr,
        datagram ? std::make_unique<ScriptedDatagramHandler>(name, s) : nullptr);
}

}  // namespace vintrel::test
