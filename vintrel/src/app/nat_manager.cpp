#include "app/nat_manager.h"

namespace vintrel::app {

std::shared_ptr<NatManager> new_nat_manager(std::shared_ptr<Dispatcher> dispatcher) {
    return std::make_shared<NatManager>(std::move(dispatcher));
}

}  // namespace vintrel::app
