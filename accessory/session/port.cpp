/*
 * Finds the port behind a link through the run loop's context, and answers null when the link, a
 * context or the port is gone.
 */
#include "accessory/session/port.h"

#include "accessory/link/run_loop.h"

namespace accessory {

std::shared_ptr<Acp2Port> Acp2Port::portFromLink(const Acp2Link_st *link) {
    if (!link || !link->context) return nullptr;
    auto *runLoop = static_cast<const Acp2LinkRunLoop_st *>(link->context);
    auto *port = static_cast<Acp2Port *>(runLoop->context);
    return port ? port->weak_from_this().lock() : nullptr;
}

}  // namespace accessory
