/*
 * Logs a start notice, calls backstepdMigrateFS and waits for its result, logs a nonzero one as an
 * error, then logs the end notice; performMigration returns true whatever the result was.
 */
#include "software/migration/plugins/ReplayStateMover/replay_state_mover.h"

#include "platform/log/log.h"
#include "software/migration/plugins/ReplayStateMover/backstepd_client.h"

namespace software {

bool ReplayStateMover::performMigration() {
    const platform::log::Handle console("com.ovrin.ReplayStateMover", "console");
    console.notice("Starting backstepd Migration");
    const int32_t result = backstepdMigrateFS();
    if (result != 0) console.error("backstepd migration answered %d", result);
    console.notice("ENDING backstepd Migration");
    return true;
}

PLATFORM_RUNTIME_REGISTER(ReplayStateMover) {}

}  // namespace software
