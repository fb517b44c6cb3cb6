#pragma once
// The wireless account's migration and permission repair, run by
// cellprivtool: old files moved into the wireless home and given to the
// wireless account, unused files deleted, and the owner and mode of the
// paths the telephony daemon relies on put right.
//
// Nothing here follows a symbolic link: the owner and mode changes apply to
// the items themselves, walks do not descend through links, and a link
// found where a repaired path should be is skipped and logged.

#include <sys/types.h>

#include <string>
#include <vector>

namespace telephony {

struct WirelessMove {
    std::string source;
    std::string destination;  // a directory: the source goes inside it
};
struct WirelessRepairEntry {
    std::string suffix;  // after W
    mode_t mode;
};

// The migration's tables, with W, M and every device path resolved under the
// data root; the repair's, its paths after W.
std::vector<WirelessMove> WirelessMigrationMoves();
std::vector<std::string> WirelessMigrationOwnerFixes();
std::string WirelessMigrationModeFix();
std::vector<std::string> WirelessMigrationDeletions();
const std::vector<WirelessRepairEntry> &WirelessRepairTable();

// True when the migration ran to the end.
bool MigrateWirelessFiles();
void RepairWirelessPermissions();

}  // namespace telephony
