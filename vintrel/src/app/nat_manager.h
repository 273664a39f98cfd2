// One outbound datagram session per client source of the UDP inbounds. For now it only holds the
// dispatcher through which those sessions are made.
#pragma once

#include "app/dispatcher.h"

#include <memory>

namespace vintrel::app {

class NatManager {
public:
    explicit NatManager(std::shared_ptr<Dispatcher> dispatcher) : dispatcher(std::move(dispatcher)) {}

    const std::shared_ptr<Dispatcher> dispatcher;
};

std::shared_ptr<NatManager> new_nat_manager(std::shared_ptr<Dispatcher> dispatcher);

}  // namespace vintrel::app
