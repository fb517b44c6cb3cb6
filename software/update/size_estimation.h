#pragma once
// Whether the data volume has room for an update's preparation, purging
// purgeable data once when it has not.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace software::update {

inline constexpr const char *kDataVolumePath = "/private/var";
inline constexpr int kPurgeUrgency = 4;
// The device-wipe tool's space reservation on the data volume.
inline constexpr const char *kOverprovisioningFile = "/private/var/.overprovisioning_file";
// Sizes in MiB above this would overflow once shifted to bytes (2^43 MiB
// is 2^63 bytes, one past the largest).
inline constexpr int64_t kMaxMiB = (int64_t(1) << 43) - 1;
inline constexpr int64_t kApplyHeadroom = 104857600;        // 100 MiB
inline constexpr int64_t kConversionFloor = 524288000;      // 500 MiB
inline constexpr int64_t kConversionAllowance = 10485760;   // 10 MiB

// Bytes free for ordinary users on the data volume, or -1 with a POSIX error.
int64_t data_volume_free_space(std::optional<platform::Error> *error);
// Asks the cache-delete service's space sweep to free bytes on the volume
// (a device path) and waits at most 300 s for its answer; true once the
// request was made.
bool purge_space(int64_t bytes, const char *volume, int urgency);
// True when the data volume has `required` bytes free (missing 0); else
// false with the bytes still missing and the error (20 when short).
bool ensure_preparation_space(int64_t required, int64_t *missing, std::optional<platform::Error> *error);

// Whether the space reservation is there: anything but a missing file
// counts as present.
bool overprovisioning_file_present();

// The system partition's padding for this device's capacity ("disk0"'s
// size), from the asset's "SystemPartitionPadding"; 0 when it cannot be
// worked out.
int64_t system_partition_padding(const platform::Value &assetProperties);
// The same for a device of `diskBytes`.
int64_t padding_for_disk_size(const platform::Value &assetProperties, int64_t diskBytes);
// Firmware and extras on the system partition: the asset's
// "SystemFirmwareExtrasSize", else 121 MiB.
bool RCGetSystemPartitionExtrasSizeForDevice(const char *device, const platform::Value &options, int64_t *bytes,
                                             std::string *description);
// Bytes of HFS metadata a conversion must hold (0 on OVFS storage).
bool estimate_conversion_metadata(int64_t *bytes, bool skipSystem);
int64_t conversion_estimate_with_allowance(int64_t metadataBytes);

// What the system volume holds, as the apply size needs it.
struct SystemVolumeFacts {
    bool ovfs = false;
    bool overprovisioned = false;
    uint64_t blockSize = 0, totalBlocks = 0, freeBlocks = 0;
};
// need less what the system volume already uses (OVFS: its used blocks,
// less the padding once the reservation file exists; HFS: the partition's
// size); never below 0.
int64_t apply_size_from(int64_t need, int64_t padding, const SystemVolumeFacts &facts);
// How much more room the system volume needs for the update.
bool calculate_apply_size(const platform::Value *assetProperties, int64_t *applySize,
                          std::optional<platform::Error> *error);
bool ensure_installation_space(const platform::Value *assetProperties, int64_t *missing,
                               std::optional<platform::Error> *error);

}  // namespace software::update
