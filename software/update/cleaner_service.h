#pragma once
// osrefreshcleaner's work: at each launch it notices a new boot instance
// and saves what the last update left in NVRAM into
// "/var/DiroziDurevivoDerazi/last_update_result.plist"; on request it
// removes staged and downloaded updates nobody wants, gives the data
// partition its space back, restores demoted apps, deletes update snapshots
// and clears the update's NVRAM variables. Its service is
// "com.ovrin.DiroziDurevivoDerazi.osrefreshcleaner".

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/launch/check_in.h"
#include "software/update/update_ipc.h"

namespace software::update {

inline constexpr const char *kCleanerServiceName = "com.ovrin.DiroziDurevivoDerazi.osrefreshcleaner";
inline constexpr const char *kUpdateStagingDirectory = "/var/DiroziDurevivoDerazi/";
inline constexpr const char *kBootUuidFile = "/var/DiroziDurevivoDerazi/boot_uuid";
inline constexpr const char *kTakenBootUuidFile = "/tmp/boot_uuid";
inline constexpr const char *kUpdatePlistPath = "/var/DiroziDurevivoDerazi/Update.plist";
inline constexpr const char *kPreflightPlistPath = "/var/DiroziDurevivoDerazi/Preflight.plist";
inline constexpr const char *kBrainPathPlistPath = "/var/DiroziDurevivoDerazi/brain_path.plist";
inline constexpr const char *kUpdatePartitionMount = "/var/DiroziDurevivoDerazi/mnt2";
inline constexpr const char *kLiveSystemMount = "/var/DiroziDurevivoDerazi/mnt1";
inline constexpr const char *kUpdateDownloadsPath = "/private/var/mobile/DiroziDurevivoDerazi/UpdateDownloads";
inline constexpr const char *kDemotionRecordPath = "/private/var/DiroziDurevivoDerazi/DemotionRecord.plist";
inline constexpr const char *kStagedUpdatePrefix = "zarezirarirude";
inline constexpr const char *kUpdateSnapshotPrefix = "com.ovrin.os.update-";
inline constexpr const char *kMediaStoreDomain = "com.ovrin.melistostored";
// The internal builds' boot-arguments tool, at this device path only.
inline constexpr const char *kBootArgsToolPath = "/usr/local/bin/bootargs_reset";

// The 18 variables "CleanupNVRAM" deletes, in order.
const std::vector<std::string> &cleaner_nvram_variables();
// The 13 staging items of the update partition, in order.
const std::vector<std::string> &cleaner_staging_items();
// The five variables last_update_result.plist keeps.
const std::vector<std::string> &last_update_result_variables();

// Launch steps 2 and 3: the boot-instance check (writing the result file at
// a new instance) and the one-shot boot variable.
void check_boot_instance();
bool write_last_update_result();

// Installs the partition library's hooks as osrefreshcleaner runs them.
void install_cleaner_partition_hooks();

// The commands' work: true, or false with the error.
bool cleanup_prepare_path(bool purge, std::optional<Error> *error);
bool cleanup_nvram(std::optional<Error> *error);
bool release_postponement_ticket(std::optional<Error> *error);
// True when nothing failed (an unreadable record restores nothing and is
// true with its error); restores not done in time fail with 23.
bool restore_demoted_apps(std::optional<Error> *error,
                          std::chrono::milliseconds bound = std::chrono::minutes(2));

const std::vector<UpdateCommand> &cleaner_commands();

class CleanerService {
  public:
    static std::shared_ptr<CleanerService> start(Error *error, std::function<void()> onListenerError = nullptr);
    void cancel();

  private:
    std::shared_ptr<platform::launch::ServiceListener> listener_;
};

}  // namespace software::update
