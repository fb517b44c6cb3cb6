#pragma once
// Update checkpoints: what the update machinery left in NVRAM while an
// update or a restore ran (steps, results, codes, battery, retries), read
// back after the restart into the post-update event and then erased so the
// next update starts clean. The class keeps the table from event keys
// ("otaOutcome") to NVRAM variables ("ota-outcome").

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace software::update {

// Errors of kernel returns (a store that cannot be reached, a refused delete).
inline constexpr const char *kKernelReturnErrorDomain = "com.ovrin.error.mach";
inline constexpr const char *kNvramFileCopy = "DiroziDurevivoDerazi/nvram.plist";
inline constexpr const char *kStaleFileOnlyVarsKey = "stavel-stale-file-only-vars";
inline constexpr const char *kFileOnlyVarsKey = "stavel-file-only-vars";

class UMEventCheckpoint {
  public:
    // The one instance of the process (every allocation yields it).
    static UMEventCheckpoint &sharedInstance();
    static UMEventCheckpoint &allocWithZone() { return sharedInstance(); }

    // Live NVRAM or its file copy under the data volume's mount point
    // (none: "/private/var"), whichever was written last.
    static std::optional<platform::Value::Dictionary> lastSyncedNvram(const std::optional<std::string> &mountPoint);

    // Event key → checkpoint text, from the snapshot (none: live NVRAM);
    // values found only in the snapshot's stale file-only variables come
    // under the key with "_s" appended. None when nothing was found.
    std::optional<platform::Value::Dictionary> checkpointNvramInfo(const platform::Value::Dictionary *snapshot);
    // Deletes every checkpoint variable, then writes NVRAM out.
    bool cleanupCheckpointsNvram(platform::Error *error);

    platform::Value::Dictionary nvramMapping() const;
    void setNvramMapping(const platform::Value::Dictionary &mapping);
    // The table in its own order.
    const std::vector<std::pair<std::string, std::string>> &orderedMapping() const { return mapping_; }

  private:
    UMEventCheckpoint() { init(); }
    UMEventCheckpoint &init();

    std::vector<std::pair<std::string, std::string>> mapping_;
};

// Decimal text as raw bytes or a string → its number; 0 for anything else.
int64_t checkpoint_number(const platform::Value *value);
// Whether the bytes are well-formed UTF-8.
bool is_utf8(const platform::Bytes &bytes);

}  // namespace software::update
