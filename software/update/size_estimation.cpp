#include "software/update/size_estimation.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdlib>

#include "platform/cachedelete/space_sweep.h"
#include "platform/devreg/devreg.h"
#include "platform/freespace/free_space.h"
#include "platform/paths/paths.h"
#include "platform/volume/user_volumes.h"
#include "software/update/hfs_metadata.h"
#include "software/update/partition.h"
#include "software/update/update_ipc.h"

namespace software::update {

int64_t data_volume_free_space(std::optional<platform::Error> *error) {
    platform::Error failure;
    auto bytes = platform::freespace::availableBytes(platform::paths::resolve(kDataVolumePath), &failure);
    if (!bytes) {
        const Value *number = failure.userInfo().count("errno") ? &failure.userInfo().at("errno") : nullptr;
        const int64_t code = number ? number->intValue(EIO) : EIO;
        if (error)
            *error = make_update_error(platform::kPOSIXErrorDomain, code, nullptr, nullptr, nullptr,
                                       "Failed to get filesystem stats");
        return -1;
    }
    return *bytes > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                  : int64_t(*bytes);
}

bool purge_space(int64_t bytes, const char *volume, int urgency) {
    namespace cd = platform::cachedelete;
    if (bytes <= 0 || !volume) {
        log_update_message(true, "Failed to create info dictionary\n");
        return false;
    }
    const Value request(Value::Dictionary{{cd::kSweepVolumeKey, Value(volume)},
                                          {cd::kSweepAmountKey, Value(bytes)},
                                          {cd::kSweepUrgencyLimitKey, Value(int64_t(urgency))}});
    log_update_message(true, "Triggering SpaceSweep for %lld bytes (urgencyLevel=%d)\n", bytes, urgency);
    const std::optional<Value> answer = cd::spaceSweep(request, std::chrono::seconds(300));
    if (!answer || !answer->isDictionary()) log_update_message(true, "results dictionary is NULL\n");
    else if (const Value *purged = answer->get(cd::kSweepAmountKey))
        log_update_message(true, "Purged %lld bytes\n", purged->intValue());
    return true;
}

bool ensure_preparation_space(int64_t required, int64_t *missing, std::optional<platform::Error> *error) {
    if (!missing) {
        log_update_message(true, "No point in calculating needed size since out param is NULL\n");
        if (error)
            *error = make_update_error(platform::kPOSIXErrorDomain, EINVAL, nullptr, nullptr, nullptr,
                                       "missing prequiredsize parameter");
        return false;
    }
    int64_t free = data_volume_free_space(error);
    if (free < 0) return false;
    if (free < required) {
        log_update_message(true, "sizeNeeded = (%lld - %lld) = %lld\n", required, free, required - free);
        if (!purge_space(required - free, kDataVolumePath, kPurgeUrgency)) {
            if (error)
                *error = make_update_error(kUpdateErrorDomain, kUpdateErrorInternal, nullptr, nullptr, nullptr,
                                           "Space sweep failed");
            return false;
        }
        free = data_volume_free_space(error);
        if (free < 0) return false;
        if (free < required) {
            *missing = required - free;
            log_update_message(true, "prequiredsize = (%lld - %lld) = %lld\n", required, free, *missing);
            const platform::Error shortfall =
                make_update_error(kUpdateErrorDomain, kUpdateErrorNoSpace, nullptr, nullptr, nullptr,
                                  "There is not enough space to proceed with the update. %lld is required", *missing);
            log_update_message(true, "*perrorinfo (%s error)= %@\n", "", shortfall);
            if (error) *error = shortfall;
            return false;
        }
    }
    log_update_message(true, "Required space (%lld) is available (%lld)\n", required, free);
    *missing = 0;
    return true;
}

namespace {

platform::Error posix(int code, std::string text) {
    return make_update_error_text(platform::kPOSIXErrorDomain, code, nullptr, nullptr, nullptr, std::move(text));
}

// A MiB count from the properties, refused when negative or past kMaxMiB.
std::optional<int64_t> mebibytes(const Value &properties, const char *key) {
    const Value *v = properties.get(key);
    if (!v || v->isReal()) return std::nullopt;
    auto n = v->asInt();
    if (!n || *n < 0 || *n > kMaxMiB) return std::nullopt;
    return n;
}

int addInto(int fd, off_t, off_t length, void *userData) {
    (void)fd;
    auto *total = static_cast<int64_t *>(userData);
    if (length > 0 && !__builtin_add_overflow(*total, int64_t(length), total)) return 0;
    return length > 0 ? EOVERFLOW : 0;
}

}  // namespace

bool overprovisioning_file_present() {
    struct stat st;
    if (::lstat(platform::paths::resolve(kOverprovisioningFile).c_str(), &st) == 0) return true;
    return errno != ENOENT;
}

int64_t padding_for_disk_size(const Value &properties, int64_t diskBytes) {
    const int64_t capacity = diskBytes / (int64_t(1) << 30);
    const Value *table = properties.get("SystemPartitionPadding");
    if (!table || !table->asDictionary()) {
        log_update_message(true, "No padding dictionary specified, returning default padding value %llu\n\n", 0ULL);
        return 0;
    }
    if (table->asDictionary()->empty()) {
        log_update_message(true, "No padding entries, returning default padding value %llu\n\n", 0ULL);
        return 0;
    }
    bool found = false;
    int64_t bestCapacity = 0, bestPadding = 0, bestDifference = 0;
    for (const auto &[key, value] : *table->asDictionary()) {
        if (key.size() > 9) {
            log_update_message(true, "Failed to get C string from CFStringRef padding key\n\n");
            continue;
        }
        char *end = nullptr;
        errno = 0;
        const long long entryCapacity = std::strtoll(key.c_str(), &end, 10);
        if (key.empty() || errno != 0 || !end || *end) {
            log_update_message(true, "Failed to parse out padding value from capacity string\n\n");
            continue;
        }
        auto padding = value.isReal() ? std::nullopt : value.asInt();
        if (!padding || *padding < 0 || *padding > kMaxMiB) {
            log_update_message(true, "Failed to convert CFNumberRef value into int\n\n");
            continue;
        }
        const int64_t difference = std::llabs(entryCapacity - capacity);
        if (!found || difference <= bestDifference) {
            found = true;
            bestCapacity = entryCapacity;
            bestPadding = *padding;
            bestDifference = difference;
        }
    }
    if (!found) return 0;
    if (bestDifference > 10)
        log_update_message(true,
                           "Closest marketing capacity entry for padding was %dGB however this device is %dGB, this "
                           "might not be optimal\n\n",
                           int(bestCapacity), int(capacity));
    return bestPadding << 20;
}

int64_t system_partition_padding(const Value &properties) {
    namespace dr = platform::devreg;
    const dr::io_service_t disk = media_with_bsd_name("disk0");
    if (!disk) {
        log_update_message(true, "Could not find service for device with BSD name %s\n", "disk0");
        return 0;
    }
    const Value size = dr::IORegistryEntryCreateCFProperty(disk, "Size");
    dr::IOObjectRelease(disk);
    if (!size.isInt() && !size.isUInt()) {
        log_update_message(true, "Invalid value '%@' for property key '%@'\n", size.description(), "Size");
        return 0;
    }
    auto bytes = size.asInt();
    if (!bytes) {
        log_update_message(true, "Failed to convert '%@' to primitive value\n", size.description());
        return 0;
    }
    return padding_for_disk_size(properties, *bytes);
}

bool RCGetSystemPartitionExtrasSizeForDevice(const char *, const Value &options, int64_t *bytes,
                                             std::string *description) {
    if (!bytes) return false;
    if (options.get("SystemFirmwareExtrasSize")) {
        auto extras = mebibytes(options, "SystemFirmwareExtrasSize");
        if (!extras) return false;  // past what bytes can hold
        *bytes = *extras << 20;
        if (description)
            *description = platform::format(
                "%d Mb as defined by the value of the SystemFirmwareExtrasSize in the options dictionary.",
                int64_t(*extras));
        return true;
    }
    *bytes = int64_t(121) << 20;
    if (description)
        *description = platform::format("%d Mb for OVFS padding + %d Mb for Restore Log + %d Mb for Baseband FW + %d "
                                        "Mb for Calibration Data + %d Mb for KCP FW + 5 MB of wiggle room.",
                                        25, 1, 80, 5, 5);
    return true;
}

int64_t conversion_estimate_with_allowance(int64_t metadataBytes) {
    return metadataBytes < kConversionFloor ? metadataBytes + kConversionAllowance : metadataBytes;
}

bool estimate_conversion_metadata(int64_t *bytes, bool skipSystem) {
    if (!bytes) {
        log_update_message(true, "%s : invalid argument (bytes == NULL)\n", "estimate_conversion_metadata");
        return false;
    }
    if (!_probe_media()) {
        log_update_message(true, "%s : _probe_media() failed\n", "estimate_conversion_metadata");
        *bytes = 0;
        return false;
    }
    const ProbeResults probe = probe_results();
    if (probe.isOvfs) {
        *bytes = 0;
        return true;
    }
    const std::pair<const char *, const std::string *> partitions[] = {
        {"System", &probe.system}, {"Data", &probe.data}, {"Baseband Data", &probe.basebandData},
        {"Update", &probe.update}, {"Scratch", &probe.scratch}};
    int64_t total = 0;
    for (const auto &[name, device] : partitions) {
        if (skipSystem && device == &probe.system) continue;
        if (device->empty()) continue;
        if (iterate_hfs_metadata(device->c_str(), addInto, &total) != 0) {
            log_update_message(true, "%s : failed to iterate through HFS metadata for partition %s\n",
                               "estimate_conversion_metadata", name);
            *bytes = 0;
            return false;
        }
    }
    *bytes = conversion_estimate_with_allowance(total);
    return true;
}

int64_t apply_size_from(int64_t need, int64_t padding, const SystemVolumeFacts &facts) {
    int64_t used = 0;
    if (facts.ovfs) {
        const uint64_t blocks = facts.totalBlocks > facts.freeBlocks ? facts.totalBlocks - facts.freeBlocks : 0;
        used = int64_t(std::min<uint64_t>(facts.blockSize * blocks, uint64_t(INT64_MAX)));
        log_update_message(true, "OVFS system volume is using %llu (%llu MB)\n", uint64_t(used), uint64_t(used) >> 20);
        if (facts.overprovisioned) {
            log_update_message(true, "nand already over-provisioned\n");
            need -= padding;
        } else {
            log_update_message(true, "nand not over-provisioned yet: %d\n", ENOENT);
        }
    } else {
        used = int64_t(std::min<uint64_t>(facts.blockSize * facts.totalBlocks, uint64_t(INT64_MAX)));
        log_update_message(true, "HFS system partition has size of %llu (%llu MB)\n", uint64_t(used),
                           uint64_t(used) >> 20);
    }
    const int64_t apply = need - used;
    if (apply < 0) {
        log_update_message(true, "no additional free space required\n");
        return 0;
    }
    log_update_message(true, "free space required is %lld (%lld MB)\n", apply, apply >> 20);
    return apply;
}

bool calculate_apply_size(const Value *properties, int64_t *applySize, std::optional<platform::Error> *error) {
    if (!properties) {
        log_update_message(true, "Can't calculate apply size with NULL asset properties\n");
        if (error) *error = posix(EINVAL, "missing assetprops dictionary");
        return false;
    }
    if (!applySize) {
        log_update_message(true, "No point in calculating apply size since out param is NULL\n");
        if (error) *error = posix(EINVAL, "missing applysize parameter");
        return false;
    }
    const int64_t padding = system_partition_padding(*properties);
    auto minimum = mebibytes(*properties, "MinimumSystemPartition");
    if (!minimum) {
        log_update_message(true, "Couldn't find MinimumSystemPartition in the asset properties\n");
        if (error) *error = posix(EINVAL, "assetprops dictionary has no MinimumSystemPartition entry");
        return false;
    }
    int64_t extras = 0;
    if (!RCGetSystemPartitionExtrasSizeForDevice(nullptr, *properties, &extras, nullptr)) {
        log_update_message(true, "Failed to get the system partition extras size\n");
        if (error)
            *error = make_update_error(kUpdateErrorDomain, kUpdateErrorInternal, nullptr, nullptr, nullptr,
                                       "failed to query partition sizes");
        return false;
    }
    const int64_t minimumBytes = *minimum << 20;
    log_update_message(true, "Minimum system partition is %llu (%llu MB)\n", minimumBytes, minimumBytes >> 20);
    log_update_message(true, "System partition padding is %llu (%llu MB)\n", padding, padding >> 20);
    log_update_message(true, "System partition firmware is %llu (%llu MB)\n", extras, extras >> 20);
    int64_t need = 0;
    bool overflow = __builtin_add_overflow(minimumBytes, extras, &need) ||
                    __builtin_add_overflow(need, padding, &need) ||
                    __builtin_add_overflow(need, kApplyHeadroom, &need);
    const Value *conversion = properties->get("SUConvMode");
    if (!overflow && conversion && conversion->isBool() && conversion->boolValue()) {
        int64_t metadata = 0;
        if (!estimate_conversion_metadata(&metadata, !properties->get("PrerequisiteBuild"))) {
            log_update_message(true, "Failed to get an estimate of meta-data size\n");
            if (error)
                *error = make_update_error(kUpdateErrorDomain, kUpdateErrorInternal, nullptr, nullptr, nullptr,
                                           "failed to get estimate of meta-data sizes");
            return false;
        }
        log_update_message(true, "Estimated meta-data size is <%lld>\n", metadata);
        overflow = __builtin_add_overflow(need, metadata, &need);
    }
    if (overflow) {
        if (error) *error = posix(EOVERFLOW, "update sizes past what can be counted");
        return false;
    }
    SystemVolumeFacts facts;
    platform::volume::VolumeStatistics stats;
    if (platform::volume::statfsPath("/", &stats) == 0) {
        facts.blockSize = stats.blockSize;
        facts.totalBlocks = stats.totalBlocks;
        facts.freeBlocks = stats.freeBlocks;
    } else {
        struct statvfs st {};
        if (::statvfs(platform::paths::resolve("/").c_str(), &st) != 0) {
            const int e = errno;
            log_update_message(true, "Failed to statfs / to find free filesystem space\n");
            if (error) *error = posix(e, "statfs(\"/\") failed");
            return false;
        }
        facts.blockSize = st.f_frsize;
        facts.totalBlocks = st.f_blocks;
        facts.freeBlocks = st.f_bfree;
    }
    facts.ovfs = is_storage_ovfs();
    facts.overprovisioned = facts.ovfs && overprovisioning_file_present();
    *applySize = apply_size_from(need, padding, facts);
    return true;
}

bool ensure_installation_space(const Value *properties, int64_t *missing, std::optional<platform::Error> *error) {
    if (!properties) {
        if (error)
            *error = make_update_error(kUpdateErrorDomain, kUpdateErrorBadRequest, nullptr, nullptr, nullptr,
                                       "No asset properties provided");
        return false;
    }
    int64_t apply = 0;
    std::optional<platform::Error> cause;
    if (!calculate_apply_size(properties, &apply, &cause)) {
        if (error)
            *error = make_update_error(kUpdateErrorDomain, kUpdateErrorInternal, cause ? &*cause : nullptr, nullptr,
                                       nullptr, "Failed to calculate apply size");
        return false;
    }
    return ensure_preparation_space(apply, missing, error);
}

}  // namespace software::update
