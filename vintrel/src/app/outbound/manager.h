// The registry of outbound handler records by tag, built from the configuration's outbounds.
//
// To add an outbound protocol, add ONE line to the table of outbound_protocols() in manager.cpp:
// a plain protocol (built from its own settings) to `plain`, a composed one (built over the
// records of its actors) to `composed`.
#pragma once

#include "app/dns_client.h"
#include "common/abort_handle.h"
#include "common/error.h"
#include "common/locked.h"
#include "config/internal_config.h"
#include "proxy/builder.h"
#include "proxy/mod.h"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vintrel::app {

// The builders' contract, named here as the manager and its callers always have.
using proxy::ComposedOutbound;
using proxy::find_actors;
using proxy::invalid_outbound_settings;
using proxy::OutboundHandlerMap;
using proxy::OutboundSides;
using proxy::TagHash;

// A plain protocol: builds both sides from the outbound's own settings. A settings decoding
// failure is reported with invalid_outbound_settings().
using PlainOutboundBuilder =
    std::function<Result<OutboundSides>(const config::InternalOutbound&, const SharedDnsClient&)>;

// A composed protocol: builds over the records of its actors, found in `built`
// (find_actors()). Nothing means "not yet": an actor is still missing (or the protocol needs at
// least one actor and has none), and a later sweep tries again. A handler with a task of its own
// (a health check) makes it on `executor`, the engine's, and returns its abort handle in `sides`;
// the executor is empty where the manager was built without one.
using ComposedOutboundBuilder = std::function<Result<std::optional<ComposedOutbound>>(
    const config::InternalOutbound&, const SharedDnsClient&, const OutboundHandlerMap& built,
    const boost::asio::any_io_executor& executor)>;

struct PlainOutboundProtocol {
    std::string_view name;  // compared exactly (case matters)
    PlainOutboundBuilder build;
    proxy::LogColor color{5};  // of the tag in session lines: magenta unless said otherwise
};
// Why an outbound can never be built (it has no actors to build over), or nothing.
using NeverBuiltCheck = std::function<std::optional<std::string>(const config::InternalOutbound&)>;
struct ComposedOutboundProtocol {
    std::string_view name;
    ComposedOutboundBuilder build;
    // Asked once per load, before the passes: an outbound it names a reason for is left unbuilt,
    // with a WARN naming its tag, and a session routed to it fails as for any missing handler.
    NeverBuiltCheck never_built = {};
};
struct OutboundProtocols {
    std::vector<PlainOutboundProtocol> plain;
    std::vector<ComposedOutboundProtocol> composed;
};
// The engine's protocol table (manager.cpp). A protocol in neither list is passed over in silence.
const OutboundProtocols& outbound_protocols();

// "no outbound in the configuration": nothing could be built from the outbound list. The engine
// does not start with it, and a reload does not take it (the running handlers stay).
IoError no_outbound_error();

// Records built from an outbound list and not yet in force (a reload builds everything before it
// applies anything). Tasks their handlers started are stopped with discard_outbounds() when the
// set is not taken.
struct BuiltOutbounds {
    OutboundHandlerMap handlers;
    std::optional<std::string> default_tag;
    std::vector<common::AbortHandle> abort_handles;
};

class OutboundManager;
// The two building steps of a reload. The first builds the plain protocols' records, which read
// the files their settings name (certificates); it starts no task and touches nothing shared, so
// it may run on a thread of its own. The second builds the composed records over them, on the
// engine (their tasks run on the manager's executor), and fails with no_outbound_error() when
// nothing at all was built. On failure nothing built is left running.
Result<BuiltOutbounds> build_plain_outbounds(
    const std::vector<config::InternalOutbound>& outbounds, const SharedDnsClient& dns,
    const OutboundProtocols& protocols = outbound_protocols());
Result<void> build_composed_outbounds(const OutboundManager& manager,
                                      const std::vector<config::InternalOutbound>& outbounds,
                                      const SharedDnsClient& dns, BuiltOutbounds& built,
                                      const OutboundProtocols& protocols = outbound_protocols());
// Stops the tasks of a set that is not taken.
void discard_outbounds(BuiltOutbounds& built);
// Puts a built set in force: the old records' tasks stop, the new records serve the sessions
// dispatched from now on. Run under the manager's write lock; cannot fail.
void apply_outbounds(OutboundManager& manager, BuiltOutbounds built);

class OutboundManager {
public:
    OutboundManager() = default;
    OutboundManager(OutboundHandlerMap handlers, std::optional<std::string> default_tag,
                    std::vector<common::AbortHandle> abort_handles,
                    boost::asio::any_io_executor executor = {})
        : handlers_(std::move(handlers)),
          default_tag_(std::move(default_tag)),
          abort_handles_(std::move(abort_handles)),
          executor_(std::move(executor)) {}

    // The tag of the first configured outbound, built or not.
    std::optional<std::string> default_handler() const { return default_tag_; }
    // Null when no record is registered under tag.
    proxy::AnyOutboundHandler get_handler(std::string_view tag) const;
    const OutboundHandlerMap& handlers() const { return handlers_; }
    // Stops the handlers' own tasks (health checks, pool clean-ups): the engine is stopping.
    void abort_tasks() const;

private:
    friend Result<void> build_composed_outbounds(const OutboundManager&,
                                                 const std::vector<config::InternalOutbound>&,
                                                 const SharedDnsClient&, BuiltOutbounds&,
                                                 const OutboundProtocols&);
    friend void apply_outbounds(OutboundManager& manager, BuiltOutbounds built);

    OutboundHandlerMap handlers_;
    std::optional<std::string> default_tag_;
    std::vector<common::AbortHandle> abort_handles_;
    // Where the handlers' tasks run, kept for the handlers that a reload builds.
    boost::asio::any_io_executor executor_;
};

using SharedOutboundManager = common::SharedLocked<OutboundManager>;

// One loading pass: builds what it can that `handlers` does not hold yet, and records the first
// outbound's tag as the default. A composed outbound whose entry in `never_built` (indexed like
// `outbounds`; shorter means false) is set is passed over.
Result<void> load_outbounds(const std::vector<config::InternalOutbound>& outbounds,
                            const SharedDnsClient& dns, OutboundHandlerMap& handlers,
                            std::optional<std::string>& default_tag,
                            std::vector<common::AbortHandle>& abort_handles,
                            const boost::asio::any_io_executor& executor,
                            const OutboundProtocols& protocols = outbound_protocols(),
                            const std::vector<bool>& never_built = {});

// Rebuilds every record from `outbounds` (their tasks on the manager's executor); on success
// aborts the old background tasks and swaps the new records in, on failure keeps everything as it
// was. A list from which nothing is built fails with no_outbound_error(): the handlers that serve
// stay rather than leave every session without one. Run under the manager's write lock. The
// building steps and apply_outbounds() in one.
Result<void> reload_outbounds(OutboundManager& manager,
                              const std::vector<config::InternalOutbound>& outbounds,
                              const SharedDnsClient& dns,
                              const OutboundProtocols& protocols = outbound_protocols());

// `executor` is the engine's, where handlers with a task of their own run it.
Result<SharedOutboundManager> new_outbound_manager(
    const std::vector<config::InternalOutbound>& outbounds, const SharedDnsClient& dns,
    const OutboundProtocols& protocols = outbound_protocols(),
    const boost::asio::any_io_executor& executor = {});

}  // namespace vintrel::app
