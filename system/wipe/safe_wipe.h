#pragma once
// The safe wipe's own routines, for tests.

#include <optional>
#include <string>
#include <vector>

#include "system/wipe/oblit.h"

namespace sys {

// A device name inside a device path, digit runs compared by value.
bool wipe_name_occurs_in(const std::string &name, const std::string &text);
// The data volume as the file-system table describes it.
DataVolume safe_wipe_description();
std::optional<std::vector<std::string>> findAll_CVFSVolumes_OnDevice();
bool ensure_data_partition_exists(const DataVolume &volume);
bool removeOtherCVFSUserLogicalVolumes();
void safe_setup_datapartition();

}  // namespace sys
