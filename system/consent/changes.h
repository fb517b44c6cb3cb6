#pragma once
// Record changes: access set and reset on request with the clients whose
// access changed terminated, service overrides, the policies an app
// declares for its extensions, and pruning of clients that are gone.
#include <cstdint>
#include <string>

#include "platform/value/value.h"
#include "system/consent/dispatch.h"

namespace sys {

// Removes the rows of clients that are gone: path clients whose file no
// longer exists, bundle clients the app registry no longer holds.
void prune_database();
// The row closure of the pruning query; on the database queue.
void prune_client_if_gone(const std::string &client, int64_t client_type);

}  // namespace sys
