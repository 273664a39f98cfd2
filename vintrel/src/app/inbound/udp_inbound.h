// The receive loop of a datagram inbound and its downlink: client datagrams go to the NAT manager
// one at a time, in arrival order; the replies of every session of the loop come back through one
// bounded channel to the inbound's send half.
#pragma once

#include "app/nat_manager.h"
#include "proxy/mod.h"
#include "session.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel::app {

// Runs until the receive half fails Fatal; Warn failures skip one datagram. The sessions it made
// live on after it returns, and so does the downlink that serves them. `log_target` names the
// inbound in the loop's log lines.
Task<void> udp_receive_loop(std::optional<Session> session_template, std::string tag,
                            proxy::InboundDatagramPtr datagram,
                            std::shared_ptr<NatManager> nat_manager, std::string_view log_target);

// The loop of a datagram inbound served on its own (a UDP listener, a SOCKS5 UDP association):
// client datagrams of `datagram` to the NAT manager and their replies back.
Task<void> run_udp_inbound(std::optional<Session> session_template, std::string tag,
                           proxy::InboundDatagramPtr datagram,
                           std::shared_ptr<NatManager> nat_manager);

// Sends every reply queued on `replies` through `send` until every sender is gone, then closes it.
// A reply that cannot reach its client (unreachable, refused, too big, not permitted) is dropped
// and the others still go; any other failure ends the downlink.
Task<void> run_udp_downlink(PacketReceiver replies, proxy::InboundDatagramSendHalfPtr send,
                            std::string_view log_target);

}  // namespace vintrel::app
