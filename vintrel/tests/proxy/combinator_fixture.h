// The ground the combinators' session tests (try-all, failover) stand on: a loop, a DNS client of
// loopback only, a session, and the call that tells which scripted actor a stream handler picked.
#pragma once

#include "proxy/dial_fixtures.h"
#include "proxy/scripted_actors.h"
#include "session.h"
#include "support/run_task.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>

namespace vintrel::test {

class CombinatorSessions : public ::testing::Test {
protected:
    boost::asio::io_context io;
    app::SharedDnsClient dns = loopback_dns();
    Session session = new_default_session();

    // The name of the actor whose stream `h` handed back for `s`, or the failure's text.
    std::string run_stream(const proxy::OutboundStreamHandler& h, const Session& s) {
        auto r = run_task(io, h.handle(s, nullptr, nullptr));
        return r ? name_of(*r) : r.error().message;
    }
    std::string run_stream(const proxy::OutboundStreamHandler& h) { return run_stream(h, session); }
};

}  // namespace vintrel::test
