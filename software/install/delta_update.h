#pragma once
// Copies an installed bundle tree cheaply: hard links to the source files
// (a real copy only where a link cannot be made). With a delta-update
// manifest the copy leaves out the paths the update adds or removes and
// makes each patched file from the source file and the BSDIFF40 patch that
// the update already put at the file's place in the destination.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <bzlib.h>

namespace software {

inline constexpr int64_t kDeltaManifestMaxBytes = 536870912;

// One open manifest: its bytes (mapped read-only by open_delta_manifest, or
// any buffer the caller owns) and the offset of the next byte to read.
struct manifest_stream {
    const uint8_t *bytes = nullptr;
    int64_t streamLength = 0;
    int64_t currentStreamOffset = 0;
};

struct manifest_command {
    char command = 0;
    char path[1024] = {};
    int64_t touchTime = 0;
};

// (tag, buffer, count, offset) -> bytes done or -1. Tag 1 reads the old
// file, 2 writes the new file, 3 to 6 read the patch; the file operations
// ignore the tag.
using BPPatchIO = std::function<ssize_t(int tag, void *buffer, size_t count, int64_t offset)>;

struct bz_region {
    int tag = 0;
    int64_t offset = 0;
    const BPPatchIO *reader = nullptr;
    FILE *stream = nullptr;
    BZFILE *bz = nullptr;
};

// The expected Info.plist hash is the hash text (64 bytes); none when the
// caller has none.
bool hardlink_copy_hierarchy(const char *sourceRoot, const char *destinationRoot, const char *manifestPath,
                             const char *expectedSourceVersionA, const char *expectedSourceVersionB,
                             const std::string *expectedInfoPlistHash,
                             const std::vector<std::string> *expectedSupportedDevices, uint64_t *diskUsage);

int patch_file(const char *oldPath, const char *patchPath, int newFd);
bool patchFile(const BPPatchIO &oldReader, const BPPatchIO &patchReader, int64_t patchSize,
               const BPPatchIO &newWriter);

bz_region *BZOpen(const BPPatchIO *patchReader, int tag, int64_t regionStart);
ssize_t BZRead(bz_region *region, void *buffer, size_t count);
void BZClose(bz_region *region);
ssize_t bz_region_read(bz_region *region, char *buffer, size_t count);

bool make_and_check_dest_path(const char *destinationRoot, const char *relativePath, char outPath[1024],
                              mode_t *outMode);
// path holds at most 1023 bytes and may lose its trailing '/'.
bool realpath_parent_no_symlink(char *path, char outPath[1024], mode_t *outMode);

bool validate_stream(manifest_stream *stream, const char *expectedSourceVersionA,
                     const char *expectedSourceVersionB, const std::string *expectedInfoPlistHash,
                     const std::vector<std::string> *expectedSupportedDevices);
bool read_next_manifest_command(manifest_stream *stream, manifest_command *command);
bool read_string_to_terminator(manifest_stream *stream, bool tabEndsField, char *buffer, size_t bufferSize);

}  // namespace software
