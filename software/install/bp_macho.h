#pragma once
// Mach-O slice helpers: whether a file has a slice this device runs, a walk
// over a file's slices handing each one's header and load commands to a
// visitor, and the largest SDK version any slice was linked against.
// The walks report problems to the system log.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "software/install/bp_error.h"

namespace software {

inline constexpr uint32_t kBPMaxFatArchs = 1024;
inline constexpr uint32_t FAT_MAGIC = 0xcafebabe;
inline constexpr uint32_t FAT_CIGAM = 0xbebafeca;
inline constexpr uint32_t MH_MAGIC = 0xfeedface;
inline constexpr uint32_t MH_CIGAM = 0xcefaedfe;
inline constexpr uint32_t MH_MAGIC_64 = 0xfeedfacf;
inline constexpr uint32_t MH_CIGAM_64 = 0xcffaedfe;

// A fat entry, in host order.
struct BPFatArch {
    int32_t cputype = 0;
    int32_t cpusubtype = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t align = 0;
};

// The entry (none for a thin file) and the slice's header followed by its
// load commands, valid during the call; false stops the walk.
using BPMachOSliceVisitor = std::function<bool(const BPFatArch *entry, const Bytes &headerAndCommands)>;

bool BPMachOFileMatchesMyArchitecture(const char *path, Error *error);
bool _isCPUTypeSupported(int32_t cpuType, int32_t cpuSubtype);
bool iterate_macho_slices_at_path(const char *path, const BPMachOSliceVisitor &visitor);
bool iterate_macho_slices(int fd, const char *path, const BPMachOSliceVisitor &visitor);
std::optional<Bytes> copy_mach_header_and_commands(int fd, uint64_t offset, uint64_t fileSize);
// The slice's SDK version from its version command (0 when it has none).
uint32_t BPSDKVersionOfSlice(const Bytes &headerAndCommands);
uint32_t max_linked_sdk_version_of_file(const char *path);

}  // namespace software
