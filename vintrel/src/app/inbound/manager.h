// The inbound listeners built once per engine start from the configuration's inbounds.
//
// To add an inbound protocol, add ONE line to the table of inbound_protocols() in manager.cpp: a
// plain protocol to `plain`, a composite one (built over other inbounds' handlers) to `composite`.
#pragma once

#include "app/dispatcher.h"
#include "app/inbound/network_listener.h"
#include "app/nat_manager.h"
#include "app/runner.h"
#include "common/error.h"
#include "config/internal_config.h"
#include "proxy/builder.h"
#include "proxy/mod.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel::app {

// The builders' contract, named here as the manager and its callers always have.
using proxy::find_inbound_actors;
using proxy::InboundHandlerMap;
using proxy::InboundSides;
using proxy::invalid_inbound_settings;
using proxy::warn_if_open_to_others;

// A plain protocol: built from the inbound's own settings.
using PlainInboundBuilder = std::function<Result<InboundSides>(const config::InternalInbound&)>;
// A composite protocol: built over the handlers found under its actor tags in `built` at this
// moment. Nothing means "insert nothing for this inbound in this sweep".
using CompositeInboundBuilder = std::function<Result<std::optional<InboundSides>>(
    const config::InternalInbound&, const InboundHandlerMap& built)>;

struct PlainInboundProtocol {
    std::string_view name;  // compared exactly (case matters)
    PlainInboundBuilder build;
};
struct CompositeInboundProtocol {
    std::string_view name;
    CompositeInboundBuilder build;
};
struct InboundProtocols {
    std::vector<PlainInboundProtocol> plain;
    std::vector<CompositeInboundProtocol> composite;
};
// The engine's protocol table (manager.cpp). Any other protocol gets no handler and no error.
const InboundProtocols& inbound_protocols();

// The standard-input inbound; its listener arrives with the cat issue.
struct CatInboundListener {
    config::InternalInbound inbound;
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<NatManager> nat_manager;
};

class InboundManager {
public:
    std::map<std::string, NetworkInboundListener> network_listeners;
    std::optional<CatInboundListener> cat_listener;
};

// Opens no socket; a settings or constructor failure ends the build.
Result<std::unique_ptr<InboundManager>> new_inbound_manager(
    const std::vector<config::InternalInbound>& inbounds, std::shared_ptr<Dispatcher> dispatcher,
    std::shared_ptr<NatManager> nat_manager,
    const InboundProtocols& protocols = inbound_protocols());

// The runners of every network listener; the first listener whose address is not an IP literal
// fails the call.
Result<Runners> network_runners(InboundManager& manager);
// Fails with "no cat inbound" without one.
Result<Runner> cat_runner(InboundManager& manager);

}  // namespace vintrel::app
