#include "software/install/delta_update.h"

#include <fcntl.h>
#include <fts.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "platform/value/value.h"
#include "software/install/bp_error.h"
#include "software/install/bp_file_manager.h"
#include "software/install/bp_log.h"

namespace software {
namespace {

constexpr size_t kPathField = 1024;
constexpr size_t kPatchBuffer = 65536;

const char *errText(int e) { return std::strerror(e); }

template <class... A>
void logAs(const char *function, std::string_view fmt, const A &...args) {
    BPLog(kBPLogError, function, fmt, args...);
}
template <class... A>
void debugAs(const char *function, std::string_view fmt, const A &...args) {
    BPLog(kBPLogDebug, function, fmt, args...);
}

// realpath, naming on failure the longest part of the path that resolved.
bool resolveWhole(const char *path, char out[kPathField], const char *function) {
    char resolved[PATH_MAX];
    if (::realpath(path, resolved) && std::strlen(resolved) < kPathField) {
        std::strcpy(out, resolved);
        return true;
    }
    const int e = errno != 0 ? errno : ENAMETOOLONG;
    std::string element = "/";
    const std::string whole(path);
    for (size_t at = 1; at <= whole.size(); ++at) {
        if (at != whole.size() && whole[at] != '/') continue;
        if (!::realpath(whole.substr(0, at).c_str(), resolved)) break;
        element = resolved;
    }
    logAs(function, "realpath of '%s' failed at element '%s': %s", path, element, errText(e));
    return false;
}

struct OpenManifest {
    manifest_stream stream;
    void *mapping = nullptr;
    size_t mappedLength = 0;
    ~OpenManifest() {
        if (mapping) ::munmap(mapping, mappedLength);
    }
};

std::unique_ptr<OpenManifest> open_delta_manifest(const char *path, const char *a, const char *b,
                                                  const std::string *hash, const std::vector<std::string> *devices) {
    // The manifest comes with the update: opened without waiting, and only a
    // plain file is mapped, so a pipe put there is not waited on.
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        logAs(__func__, "Could not open %s: %s", path, errText(e));
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        logAs(__func__, "Could not stat %s: %s", path, errText(e));
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        logAs(__func__, "Could not open %s: %s", path, errText(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
        ::close(fd);
        return nullptr;
    }
    if (st.st_size > kDeltaManifestMaxBytes) {
        logAs(__func__, "Manifest file at %s is too big (%lld); refusing to deal with it.", path,
              static_cast<long long>(st.st_size));
        ::close(fd);
        return nullptr;
    }
    void *mapping = st.st_size > 0 ? ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                                   : MAP_FAILED;
    const int mapErrno = st.st_size > 0 ? errno : EINVAL;
    ::close(fd);
    if (mapping == MAP_FAILED) {
        logAs(__func__, "Failed to map file at %s; error %s", path, errText(mapErrno));
        return nullptr;
    }
    if (::madvise(mapping, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL) != 0) {
        const int e = errno;
        logAs(__func__, "madvise failed: %s", errText(e));
    }
    auto manifest = std::make_unique<OpenManifest>();
    manifest->mapping = mapping;
    manifest->mappedLength = static_cast<size_t>(st.st_size);
    manifest->stream.bytes = static_cast<const uint8_t *>(mapping);
    manifest->stream.streamLength = st.st_size;
    if (!validate_stream(&manifest->stream, a, b, hash, devices)) {
        logAs(__func__, "Invalid manifest file at %s", path);
        return nullptr;
    }
    return manifest;
}

bool read_bytes(manifest_stream *stream, void *buffer, int64_t count) {
    // The byte is taken only when at least one more follows it.
    if (stream->currentStreamOffset < 0 || count >= stream->streamLength - stream->currentStreamOffset) {
        logAs(__func__, "Expected to read %ld bytes but stream didn't have that many", static_cast<long>(count));
        return false;
    }
    std::memcpy(buffer, stream->bytes + stream->currentStreamOffset, static_cast<size_t>(count));
    stream->currentStreamOffset += count;
    return true;
}

std::vector<std::string> splitAtSpaces(const std::string &text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t space = text.find(' ', start);
        parts.push_back(text.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos) return parts;
        start = space + 1;
    }
}

platform::Value listValue(const std::vector<std::string> &list) {
    platform::Value::Array array;
    for (const auto &s : list) array.emplace_back(s);
    return platform::Value(std::move(array));
}

bool validate_supported_devices(manifest_stream *stream, const std::vector<std::string> *expected) {
    std::unique_ptr<char[]> line(new (std::nothrow) char[2048]);
    if (!line) {
        logAs(__func__, "Failed to malloc buffer for line");
        return false;
    }
    if (!read_string_to_terminator(stream, false, line.get(), 2048)) {
        logAs(__func__, "Failed to read supported devices from stream");
        return false;
    }
    if (line[0] == '\0') {
        if (!expected) return true;
        logAs(__func__, "Existing app lists supported devices but there were none in the manifest");
        return false;
    }
    const std::vector<std::string> patch = splitAtSpaces(line.get());
    if (patch.empty()) {
        logAs(__func__, "Failed to split patch supported devices string");
        return false;
    }
    if (!expected) {
        logAs(__func__, "Target app had no supported devices but patch did: %@", listValue(patch));
        return false;
    }
    const std::set<std::string> inPatch(patch.begin(), patch.end());
    const std::set<std::string> inExpected(expected->begin(), expected->end());
    std::vector<std::string> notInPatch, notExpected;
    for (const auto &d : inExpected)
        if (!inPatch.count(d)) notInPatch.push_back(d);
    for (const auto &d : inPatch)
        if (!inExpected.count(d)) notExpected.push_back(d);
    if (!notInPatch.empty()) {
        logAs(__func__, "Expected supported devices had devices that were not in patch: %@", listValue(notInPatch));
        return false;
    }
    if (!notExpected.empty()) {
        logAs(__func__, "Patch listed devices that were not in expected supported devices: %@", listValue(notExpected));
        return false;
    }
    return true;
}

int compare_entry_names(const FTSENT **a, const FTSENT **b) { return std::strcmp((*a)->fts_name, (*b)->fts_name); }

bool _copy_symlink(const char *from, const char *to) {
    debugAs(__func__, "Copying symlink %s to %s", from, to);
    char target[kPathField + 1];
    const ssize_t n = ::readlink(from, target, kPathField);
    if (n < 0) {
        const int e = errno;
        logAs(__func__, "Can't read symlink %s: %s", from, errText(e));
        return false;
    }
    target[n] = '\0';
    if (::symlink(target, to) != 0) {
        const int e = errno;
        logAs(__func__, "Can't create symlink %s: %s", to, errText(e));
        return false;
    }
    return true;
}

struct FtsCloser {
    void operator()(FTS *f) const { ::fts_close(f); }
};

// A patched file: the patch lying at dest becomes the new file.
bool applyPatchAt(const char *source, const char *dest, mode_t destMode) {
    constexpr const char *function = "hardlink_copy_hierarchy";
    char temporary[kPathField];
    if (std::snprintf(temporary, sizeof temporary, "%s.XXXXXX", dest) >= static_cast<int>(sizeof temporary)) {
        logAs(function, "failed to make newfile path: %s.XXXXXXX", dest);
        return false;
    }
    const int fd = ::mkstemp(temporary);
    if (fd < 0) {
        const int e = errno;
        logAs(function, "mktemp failed for %s : %s", dest, errText(e));
        return false;
    }
    // A failed patch leaves no temporary file behind.
    auto giveUp = [&] {
        ::close(fd);
        ::unlink(temporary);
        return false;
    };
    if (patch_file(source, dest, fd) != 0) {
        logAs(function, "patch_file failed for:\n\t%s\n\t%s\n\t%s", source, temporary, dest);
        return giveUp();
    }
    if (::fchmod(fd, destMode & 07777) != 0) {
        const int e = errno;
        logAs(function, "chmod failed for %s : %s", temporary, errText(e));
        return giveUp();
    }
    ::close(fd);
    if (::rename(temporary, dest) != 0) {
        const int e = errno;
        logAs(function, "rename of %s to %s failed: %s", temporary, dest, errText(e));
        ::unlink(temporary);
        return false;
    }
    return true;
}

bool linkOrCopy(const char *source, const char *dest) {
    constexpr const char *function = "hardlink_copy_hierarchy";
    debugAs(function, "Hardlinking %s to %s", source, dest);
    if (::link(source, dest) == 0) return true;
    const int e = errno;
    logAs(function, "link of %s to %s failed: %s", source, dest, errText(e));
    Error error;
    if (!BPFileManager::defaultManager().copyItemAtURLToURLError(source, dest, &error)) {
        logAs(function, "copyfile of %s to %s failed: %s", source, dest, error.description());
        return false;
    }
    return true;
}

uint64_t allocatedBytes(const FTSENT *entry) {
    return entry->fts_statp ? static_cast<uint64_t>(entry->fts_statp->st_blocks) * 512 : 0;
}

}  // namespace

bool read_string_to_terminator(manifest_stream *stream, bool tabEndsField, char *buffer, size_t bufferSize) {
    if (stream->currentStreamOffset < 0 || stream->currentStreamOffset >= stream->streamLength || bufferSize == 0)
        return false;
    size_t stored = 0;
    while (stream->currentStreamOffset < stream->streamLength) {
        const char c = static_cast<char>(stream->bytes[stream->currentStreamOffset++]);
        if (c == '\n' || (tabEndsField && c == '\t')) {
            buffer[stored] = '\0';
            return true;
        }
        buffer[stored++] = c;
        if (stored == bufferSize) return false;
    }
    return false;
}

bool read_next_manifest_command(manifest_stream *stream, manifest_command *command) {
    uint8_t byte = 0;
    if (!read_bytes(stream, &byte, 1)) {
        logAs(__func__, "Failed to read command from manifest");
        return false;
    }
    if (byte != '+' && byte != '-' && byte != '=' && byte != '^' && byte != 'x') {
        logAs(__func__, "Stream had invalid command: %hhu", static_cast<unsigned>(byte));
        return false;
    }
    command->command = static_cast<char>(byte);
    command->touchTime = 0;
    if (!read_string_to_terminator(stream, true, command->path, sizeof command->path)) {
        logAs(__func__, "Failed to read arg1 of command %hhu", static_cast<unsigned>(byte));
        return false;
    }
    if (byte == '=') {
        char touch[25];
        if (!read_string_to_terminator(stream, true, touch, sizeof touch)) {
            logAs(__func__, "Failed to read arg2 of command %hhu", static_cast<unsigned>(byte));
            return false;
        }
        command->touchTime = std::strtoll(touch, nullptr, 10);
        if (command->touchTime == 0) {
            logAs(__func__, "Invalid touch time \"%s\" found for path \"%s\"", touch, command->path);
            return false;
        }
    }
    if (byte == 'x' && std::strncmp(command->path, "EOF", 3) != 0) {
        logAs(__func__, "Got malformed EOF marker");
        return false;
    }
    return true;
}

bool validate_stream(manifest_stream *stream, const char *a, const char *b, const std::string *hash,
                     const std::vector<std::string> *devices) {
    char magic[6];
    if (!read_string_to_terminator(stream, false, magic, sizeof magic)) {
        logAs(__func__, "Failed to read magic");
        return false;
    }
    if (std::strcmp(magic, "bndD") != 0) {
        logAs(__func__, "Stream had invalid magic: %s", magic);
        return false;
    }
    char versionText[10];
    if (!read_string_to_terminator(stream, false, versionText, sizeof versionText)) {
        logAs(__func__, "Failed to read version from manifest header");
        return false;
    }
    const long version = std::strtol(versionText, nullptr, 10);
    if (version < 1 || version > 3) {
        logAs(__func__, "Manifest had invalid version: %ld; expected 1, 2, or 3", version);
        return false;
    }
    char sourceVersion[512];
    if (!read_string_to_terminator(stream, false, sourceVersion, sizeof sourceVersion)) {
        logAs(__func__, "Failed to read manifest source version");
        return false;
    }
    const char *partA = a ? a : "0";
    const char *partB = b ? b : "";
    char expected[512];
    if (std::snprintf(expected, sizeof expected, "%s %s", partA, partB) >= static_cast<int>(sizeof expected)) {
        logAs(__func__, "Incoming expected source version string \"%s %s\" was too long", partA, partB);
        return false;
    }
    for (char *p = expected; *p; ++p)
        if (*p == '\n') *p = ' ';
    if (std::strcmp(sourceVersion, expected) != 0) {
        logAs(__func__, "Got manifest for version \"%s\", but expected version \"%s\"", sourceVersion, expected);
        return false;
    }
    if (version >= 2) {
        char field[65] = {};
        if (!read_string_to_terminator(stream, false, field, sizeof field)) {
            logAs(__func__, "Failed to read stream");
            return false;
        }
        if (!hash) {
            logAs(__func__, "expected_infoplisthash is NULL");
            return false;
        }
        // The expected value is the 64-byte text and a zero byte; a longer
        // text has no zero at its end and cannot match.
        char expectedHash[65] = {};
        std::memcpy(expectedHash, hash->data(), std::min(hash->size(), sizeof expectedHash));
        if (std::memcmp(field, expectedHash, sizeof field) != 0) {
            logAs(__func__, "compare of info plist hash failed");
            return false;
        }
    }
    if (version == 3 && !validate_supported_devices(stream, devices)) return false;
    return true;
}

namespace {

// The last parent resolved during one copy: the entries of a directory are
// visited one after another, so each directory is resolved once, not once
// per entry.
struct ParentCache {
    std::string parent, resolved;
};

bool realpathParent(char *path, char outPath[1024], mode_t *outMode, ParentCache *cache) {
    constexpr const char *function = "realpath_parent_no_symlink";
    size_t length = std::strlen(path);
    if (length > 0 && path[length - 1] == '/') path[--length] = '\0';
    char *slash = std::strrchr(path, '/');
    if (!slash) {
        logAs(function, "Failed to find parent of '%s'", path);
        return false;
    }
    char result[kPathField];
    if (slash == path) {
        std::strcpy(result, path);
    } else {
        const std::string parent(path, static_cast<size_t>(slash - path));
        char resolvedParent[kPathField];
        if (cache && cache->parent == parent) {
            std::strcpy(resolvedParent, cache->resolved.c_str());
        } else {
            if (!resolveWhole(parent.c_str(), resolvedParent, function)) return false;
            if (cache) {
                cache->parent = parent;
                cache->resolved = resolvedParent;
            }
        }
        const size_t p = std::strlen(resolvedParent);
        const size_t rest = std::strlen(slash);
        // The root resolves to "/", which the last component's '/' repeats.
        const size_t base = (p == 1 && resolvedParent[0] == '/') ? 0 : p;
        if (base + rest > kPathField - 1) {
            logAs(function, "Path was too long");
            return false;
        }
        std::memcpy(result, resolvedParent, base);
        std::memcpy(result + base, slash, rest + 1);
    }
    struct stat st {};
    mode_t mode = 0;
    if (::lstat(result, &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            logAs(function, "Found symlink at destination path \"%s\"; this is not allowed.", result);
            return false;
        }
        mode = st.st_mode;
    }
    std::strcpy(outPath, result);
    if (outMode) *outMode = mode;
    return true;
}

bool makeAndCheckDestPath(const char *destinationRoot, const char *relativePath, char outPath[1024], mode_t *outMode,
                          ParentCache *cache) {
    constexpr const char *function = "make_and_check_dest_path";
    char joined[kPathField];
    if (std::snprintf(joined, sizeof joined, "%s/%s", destinationRoot, relativePath) >= static_cast<int>(sizeof joined)) {
        logAs(function, "Dest path '%s/%s' was too long", destinationRoot, relativePath);
        return false;
    }
    char resolved[kPathField];
    if (!realpathParent(joined, resolved, outMode, cache)) {
        logAs(function, "Failed to realpath parent of %s", joined);
        return false;
    }
    if (std::strcmp(resolved, joined) != 0) {
        logAs(function, "realpath'd destpath '%s' is different from non-realpath '%s'", resolved, joined);
        return false;
    }
    std::strcpy(outPath, resolved);
    return true;
}

}  // namespace

bool realpath_parent_no_symlink(char *path, char outPath[1024], mode_t *outMode) {
    return realpathParent(path, outPath, outMode, nullptr);
}

bool make_and_check_dest_path(const char *destinationRoot, const char *relativePath, char outPath[1024],
                              mode_t *outMode) {
    return makeAndCheckDestPath(destinationRoot, relativePath, outPath, outMode, nullptr);
}

bool hardlink_copy_hierarchy(const char *sourceRoot, const char *destinationRoot, const char *manifestPath,
                             const char *a, const char *b, const std::string *hash,
                             const std::vector<std::string> *devices, uint64_t *diskUsage) {
    constexpr const char *function = "hardlink_copy_hierarchy";
    char destRoot[kPathField];
    std::unique_ptr<OpenManifest> manifest;
    manifest_command pending;
    bool commandsPending = false;
    if (!manifestPath) {
        char given[kPathField];
        if (std::strlen(destinationRoot) >= sizeof given) {
            logAs(function, "Destination path was too long");
            return false;
        }
        std::strcpy(given, destinationRoot);
        mode_t mode = 0;
        if (!realpath_parent_no_symlink(given, destRoot, &mode)) {
            logAs(function, "Failed to realpath parent of %s", destinationRoot);
            return false;
        }
        if (mode != 0 && !S_ISDIR(mode)) {
            logAs(function, "Entity exists at %s but it's not a directory", destRoot);
            return false;
        }
    } else {
        if (!resolveWhole(destinationRoot, destRoot, function)) return false;
        manifest = open_delta_manifest(manifestPath, a, b, hash, devices);
        if (!manifest) {
            logAs(function, "Failed to open manifest %s", manifestPath);
            return false;
        }
        if (!read_next_manifest_command(&manifest->stream, &pending)) {
            logAs(function, "Failed to read first manifest command");
            return false;
        }
        commandsPending = pending.command != 'x';
    }

    // Opened once the destination is set up: a traversal closed before its
    // first read keeps its root entries.
    char *roots[] = {const_cast<char *>(sourceRoot), nullptr};
    std::unique_ptr<FTS, FtsCloser> fts(
        ::fts_open(roots, FTS_PHYSICAL | FTS_COMFOLLOW | FTS_NOCHDIR | FTS_XDEV, compare_entry_names));
    if (!fts) {
        const int e = errno;
        logAs(function, "fts_open of %s failed: %s", sourceRoot, errText(e));
        return false;
    }
    size_t rootLength = std::strlen(sourceRoot);
    if (rootLength > 1 && sourceRoot[rootLength - 1] == '/') --rootLength;
    uint64_t usage = 0;
    ParentCache parents;
    while (FTSENT *entry = ::fts_read(fts.get())) {
        const char *relative = "";
        if (entry->fts_level > 0) {
            relative = entry->fts_path + std::min<size_t>(rootLength, entry->fts_pathlen);
            if (*relative == '/') ++relative;
        }
        const unsigned short info = entry->fts_info;
        const bool matched = info != FTS_DP && commandsPending && std::strcmp(pending.path, relative) == 0;
        if (matched)
            debugAs(function, "Command '%c' with path %s matched relpath %s", pending.command, pending.path, relative);
        const bool leftOut = matched && (pending.command == '+' || pending.command == '-');
        char dest[kPathField];
        mode_t mode = 0;
        switch (info) {
        case FTS_D:
            if (leftOut) {
                debugAs(function, "Skipping directory %s", entry->fts_path);
                if (::fts_set(fts.get(), entry, FTS_SKIP) != 0) {
                    const int e = errno;
                    logAs(function, "Failed to skip directory %s: %s", entry->fts_path, errText(e));
                    return false;
                }
                break;
            }
            if (!makeAndCheckDestPath(destRoot, relative, dest, &mode, &parents)) {
                logAs(function, "Failed to make dest path for directory %s", entry->fts_path);
                return false;
            }
            {
                const mode_t wanted = (entry->fts_statp->st_mode & 07777) | 0200;
                if (mode != 0 && !S_ISDIR(mode)) {
                    logAs(function, "Non-directory entity with mode 0%o exists at directory location in dest path %s",
                          static_cast<unsigned>(mode), dest);
                    return false;
                }
                if (mode != 0 && (mode & 07777) != wanted) {
                    if (::chmod(dest, wanted) != 0) {
                        const int e = errno;
                        logAs(function, "Failed to make destination directory \"%s\" writable: %s", dest, errText(e));
                        return false;
                    }
                } else if (mode == 0) {
                    debugAs(function, "Making directory %s", dest);
                    if (::mkdir(dest, wanted) != 0) {
                        const int e = errno;
                        logAs(function, "mkdir of '%s' failed: %s", dest, errText(e));
                        return false;
                    }
                }
            }
            break;
        case FTS_DP:
            if (!makeAndCheckDestPath(destRoot, relative, dest, &mode, &parents)) break;
            if (S_ISDIR(mode) && (mode & 07777) != (entry->fts_statp->st_mode & 07777)) {
                const mode_t final = entry->fts_statp->st_mode & 07777;
                debugAs(function, "Setting final perms of %s to 0%o", dest, static_cast<unsigned>(final));
                if (::chmod(dest, final) != 0) {
                    const int e = errno;
                    logAs(function, "chmod of '%s' failed: %s", dest, errText(e));
                    return false;
                }
            } else {
                debugAs(function, "Skipping post-traversal directory fixup for entity type 0%o at path %s",
                        static_cast<unsigned>(mode & S_IFMT), dest);
            }
            break;
        case FTS_F:
        case FTS_DEFAULT:
            if (leftOut) {
                debugAs(function, "Skipping link creation for %s", entry->fts_path);
            } else if (matched && pending.command == '^') {
                if (!makeAndCheckDestPath(destRoot, relative, dest, &mode, &parents)) {
                    logAs(function, "Failed to make dest path for file %s", entry->fts_path);
                    return false;
                }
                if (mode == 0) {
                    logAs(function, "Entity does not exist at file location in dest path %s", dest);
                    return false;
                }
                if (!applyPatchAt(entry->fts_path, dest, mode)) return false;
            } else {
                if (!makeAndCheckDestPath(destRoot, relative, dest, &mode, &parents)) {
                    logAs(function, "Failed to make dest path for file %s", entry->fts_path);
                    return false;
                }
                if (mode != 0) {
                    logAs(function, "Entity with mode 0%o exists at file location in dest path %s",
                          static_cast<unsigned>(mode), dest);
                    return false;
                }
                if (!linkOrCopy(entry->fts_path, dest)) return false;
            }
            usage += allocatedBytes(entry);
            break;
        case FTS_SL:
        case FTS_SLNONE:
            if (!leftOut) {
                if (!makeAndCheckDestPath(destRoot, relative, dest, &mode, &parents)) {
                    logAs(function, "Failed to make dest path for symlink %s", entry->fts_path);
                    return false;
                }
                if (mode != 0) {
                    logAs(function, "Entity with mode 0%o exists at symlink location in dest path %s",
                          static_cast<unsigned>(mode), dest);
                    return false;
                }
                if (!_copy_symlink(entry->fts_path, dest)) {
                    logAs(function, "Failed to copy symlink %s to %s", entry->fts_path, dest);
                    return false;
                }
            }
            usage += allocatedBytes(entry);
            break;
        case FTS_DNR:
        case FTS_NS:
        case FTS_ERR:
            logAs(function, "FTS in %s returned an error %d for path '%s'", function, entry->fts_errno, entry->fts_path);
            return false;
        default:
            break;
        }
        if (matched) {
            if (!read_next_manifest_command(&manifest->stream, &pending)) {
                logAs(function, "Failed to read next manifest command");
                return false;
            }
            if (pending.command == 'x') {
                debugAs(function, "Hit EOF so terminating manifest processing");
                commandsPending = false;
            }
        }
    }
    if (manifest && pending.command != 'x') {
        logAs(function, "Got done processing bundle but there were still commands remaining in manifest.");
        return false;
    }
    if (diskUsage) *diskUsage = usage;
    return true;
}

// Patches.

bz_region *BZOpen(const BPPatchIO *patchReader, int tag, int64_t regionStart) {
    auto *region = new (std::nothrow) bz_region;
    if (!region) {
        const int e = errno;
        logAs(__func__, "malloc of wrapper failed: %s\n", errText(e));
        return nullptr;
    }
    region->tag = tag;
    region->offset = regionStart;
    region->reader = patchReader;
    cookie_io_functions_t io{};
    io.read = [](void *cookie, char *buffer, size_t count) -> ssize_t {
        return bz_region_read(static_cast<bz_region *>(cookie), buffer, count);
    };
    region->stream = ::fopencookie(region, "r", io);
    if (!region->stream) {
        const int e = errno;
        logAs(__func__, "fropen failed: %s\n", errText(e));
        delete region;
        return nullptr;
    }
    int bzError = BZ_OK;
    region->bz = BZ2_bzReadOpen(&bzError, region->stream, 0, 0, nullptr, 0);
    if (!region->bz || bzError != BZ_OK) {
        logAs(__func__, "BZ2_bzReadOpen failed: %d\n", bzError);
        if (region->bz) BZ2_bzReadClose(&bzError, region->bz);
        std::fclose(region->stream);
        delete region;
        return nullptr;
    }
    return region;
}

ssize_t bz_region_read(bz_region *region, char *buffer, size_t count) {
    const ssize_t n = (*region->reader)(region->tag, buffer, count, region->offset);
    if (n == -1) return -1;
    region->offset += n;
    return n;
}

ssize_t BZRead(bz_region *region, void *buffer, size_t count) {
    int bzError = BZ_OK;
    const int n = BZ2_bzRead(&bzError, region->bz, buffer, static_cast<int>(std::min<size_t>(count, INT_MAX)));
    if (bzError != BZ_OK && bzError != BZ_STREAM_END) {
        logAs(__func__, "BZ2_bzRead failed: %d\n", bzError);
        return -1;
    }
    return n;
}

void BZClose(bz_region *region) {
    if (!region) return;
    int bzError = BZ_OK;
    BZ2_bzReadClose(&bzError, region->bz);
    std::fclose(region->stream);
    delete region;
}

namespace {

uint64_t le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

int64_t signMagnitude(uint64_t v) {
    const int64_t magnitude = static_cast<int64_t>(v & ~(uint64_t{1} << 63));
    return (v >> 63) ? -magnitude : magnitude;
}

struct Regions {
    bz_region *control = nullptr, *diff = nullptr, *extra = nullptr;
    ~Regions() {
        BZClose(control);
        BZClose(diff);
        BZClose(extra);
    }
};

}  // namespace

bool patchFile(const BPPatchIO &oldReader, const BPPatchIO &patchReader, int64_t patchSize,
               const BPPatchIO &newWriter) {
    (void)patchSize;
    constexpr const char *function = "patchFile";
    uint8_t header[32];
    const ssize_t got = patchReader(3, header, sizeof header, 0);
    if (got != static_cast<ssize_t>(sizeof header)) {
        logAs(function, "failed to read header: %s\n", got < 0 ? errText(errno) : "short read");
        return false;
    }
    if (std::memcmp(header, "BSDIFF40", 8) != 0) {
        logAs(function, "bad magic\n");
        return false;
    }
    const uint64_t controlLength = le64(header + 8);
    const uint64_t diffLength = le64(header + 16);
    const uint64_t newSize = le64(header + 24);
    Regions regions;
    regions.control = BZOpen(&patchReader, 4, 32);
    if (!regions.control) {
        logAs(function, "failed to open control region: %s\n", errText(errno));
        return false;
    }
    regions.diff = BZOpen(&patchReader, 5, static_cast<int64_t>(32 + controlLength));
    if (!regions.diff) {
        logAs(function, "failed to open diff region: %s\n", errText(errno));
        return false;
    }
    regions.extra = BZOpen(&patchReader, 6, static_cast<int64_t>(32 + controlLength + diffLength));
    if (!regions.extra) {
        logAs(function, "failed to open extra region: %s\n", errText(errno));
        return false;
    }
    std::unique_ptr<uint8_t[]> filebuf(new (std::nothrow) uint8_t[kPatchBuffer]);
    if (!filebuf) {
        logAs(function, "malloc of filebuf failed: %s\n", errText(ENOMEM));
        return false;
    }
    std::unique_ptr<uint8_t[]> patchbuf(new (std::nothrow) uint8_t[kPatchBuffer]);
    if (!patchbuf) {
        logAs(function, "malloc of patchbuf failed: %s\n", errText(ENOMEM));
        return false;
    }
    if (newSize == 0) return true;
    int64_t oldPos = 0;
    uint64_t newPos = 0;
    for (;;) {
        uint8_t triple[24];
        if (BZRead(regions.control, triple, sizeof triple) != static_cast<ssize_t>(sizeof triple)) {
            logAs(function, "failed to read control block\n");
            return false;
        }
        uint64_t add = le64(triple), copy = le64(triple + 8);
        const int64_t seek = signMagnitude(le64(triple + 16));
        // A triple may not write past the size the patch declares.
        if (add > newSize - newPos || copy > newSize - newPos - add) {
            logAs(function, "control block of %llu and %llu bytes at %llu passes the new file size %llu\n",
                  static_cast<unsigned long long>(add), static_cast<unsigned long long>(copy),
                  static_cast<unsigned long long>(newPos), static_cast<unsigned long long>(newSize));
            return false;
        }
        while (add != 0) {
            const size_t n = add < kPatchBuffer ? static_cast<size_t>(add) : kPatchBuffer;
            const ssize_t r = oldReader(1, filebuf.get(), n, oldPos);
            if (r != static_cast<ssize_t>(n)) {
                logAs(function, "read %zd from orig file, expected %d\n", r, static_cast<int>(n));
                return false;
            }
            const ssize_t d = BZRead(regions.diff, patchbuf.get(), n);
            if (d != static_cast<ssize_t>(n)) {
                logAs(function, "read %zd from diff sect, expected %d\n", d, static_cast<int>(n));
                return false;
            }
            for (size_t i = 0; i < n; ++i) patchbuf[i] = static_cast<uint8_t>(patchbuf[i] + filebuf[i]);
            const ssize_t w = newWriter(2, patchbuf.get(), n, static_cast<int64_t>(newPos));
            if (w != static_cast<ssize_t>(n)) {
                logAs(function, "wrote %zd to new file, expected %d\n", w, static_cast<int>(n));
                return false;
            }
            add -= n;
            if (__builtin_add_overflow(oldPos, static_cast<int64_t>(n), &oldPos)) {
                logAs(function, "old file position overflows\n");
                return false;
            }
            newPos += n;
        }
        while (copy != 0) {
            const size_t n = copy < kPatchBuffer ? static_cast<size_t>(copy) : kPatchBuffer;
            const ssize_t r = BZRead(regions.extra, patchbuf.get(), n);
            if (r != static_cast<ssize_t>(n)) {
                logAs(function, "read %zd from extra sect, expected %d\n", r, static_cast<int>(n));
                return false;
            }
            const ssize_t w = newWriter(2, patchbuf.get(), n, static_cast<int64_t>(newPos));
            if (w != static_cast<ssize_t>(n)) {
                logAs(function, "wrote %zd to new file, expected %d\n", w, static_cast<int>(n));
                return false;
            }
            copy -= n;
            newPos += n;
        }
        if (__builtin_add_overflow(oldPos, seek, &oldPos)) {
            logAs(function, "control block seek %lld overflows\n", static_cast<long long>(seek));
            return false;
        }
        if (newPos >= newSize) return true;
    }
}

int patch_file(const char *oldPath, const char *patchPath, int newFd) {
    constexpr const char *function = "patch_file";
    // Both files come from the bundle's maker: opened without waiting, and
    // only plain files are read, so a pipe put there is not waited on. The
    // patch's place was checked to be no link, and is opened as such.
    auto openFile = [&](const char *path, int noFollow, struct stat *st) {
        const int fd = ::open(path, O_RDONLY | noFollow | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            logAs(function, "open(%s): %s\n", path, errText(e));
            return -1;
        }
        if (::fstat(fd, st) != 0) {
            const int e = errno;
            logAs(function, "fstat(%s): %s\n", path, errText(e));
            ::close(fd);
            return -1;
        }
        if (!S_ISREG(st->st_mode)) {
            logAs(function, "open(%s): %s\n", path, errText(S_ISDIR(st->st_mode) ? EISDIR : EINVAL));
            ::close(fd);
            return -1;
        }
        return fd;
    };
    struct stat oldSt {}, patchSt {};
    const int oldFd = openFile(oldPath, 0, &oldSt);
    if (oldFd < 0) return -1;
    const int patchFd = openFile(patchPath, O_NOFOLLOW, &patchSt);
    if (patchFd < 0) {
        ::close(oldFd);
        return -1;
    }
    auto reader = [](int fd) {
        return BPPatchIO([fd](int, void *buffer, size_t count, int64_t offset) -> ssize_t {
            if (offset < 0) {
                errno = EINVAL;
                return -1;
            }
            size_t done = 0;
            while (done < count) {
                const ssize_t n = ::pread(fd, static_cast<char *>(buffer) + done, count - done,
                                          static_cast<off_t>(offset) + static_cast<off_t>(done));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return -1;
                if (n == 0) break;
                done += static_cast<size_t>(n);
            }
            return static_cast<ssize_t>(done);
        });
    };
    const BPPatchIO writer([newFd](int, void *buffer, size_t count, int64_t offset) -> ssize_t {
        if (offset < 0) {
            errno = EINVAL;
            return -1;
        }
        size_t done = 0;
        while (done < count) {
            const ssize_t n = ::pwrite(newFd, static_cast<const char *>(buffer) + done, count - done,
                                       static_cast<off_t>(offset) + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return -1;
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(done);
    });
    const bool ok = patchFile(reader(oldFd), reader(patchFd), patchSt.st_size, writer);
    if (!ok) logAs(function, "patch failed\n");
    ::close(oldFd);
    ::close(patchFd);
    return ok ? 0 : -1;
}

}  // namespace software
