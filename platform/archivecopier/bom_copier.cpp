/*
 * Pumps cpio entries from a libarchive reader over an in-memory stream to a libarchive disk writer
 * rooted at an existing folder. The copy first checks its options, then resolves the destination,
 * then takes the entries in archive order: name checks, rewriting to a full path, header, data
 * blocks, finish. The first failure sets the result and ends the loop, and both libarchive handles
 * are closed on the one way out. The copier object carries nothing from one call to the next but
 * the text of the last failure.
 */
#include "platform/archivecopier/bom_copier.h"

#include <archive.h>
#include <archive_entry.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/log/log.h"

namespace platform::archivecopier {

struct BOMCopier {
    // Written only on failure, so a later successful copy leaves the old text in place; the return
    // code tells whether a copy worked.
    std::string lastError;
};

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.archivecopier", "copier");
    return h;
}

// A name relative to the destination: not absolute, no ".." component.
bool plainName(const std::string &name) {
    if (name.empty() || name.front() == '/') return false;
    // Whole components are compared: "a..b" passes, "a/../b" is refused.
    for (const auto &part : std::filesystem::path(name))
        if (part == "..") return false;
    return true;
}

// No folder on the way to the entry is a symbolic link.
bool noLinkOnTheWay(const std::string &base, const std::string &name) {
    // For "a/b/c" this looks at base/a and base/a/b, not at c itself. lstat reports the link
    // rather than what it points to.
    std::string at = base;
    const std::filesystem::path parent = std::filesystem::path(name).parent_path();
    for (const auto &part : parent) {
        at += "/" + part.string();
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return true;  // made as a folder from here on
        if (S_ISLNK(st.st_mode)) return false;
    }
    return true;
}

}  // namespace

BOMCopierRef BOMCopierNew() { return new BOMCopier; }

void BOMCopierFree(BOMCopierRef copier) { delete copier; }

std::string BOMCopierLastError(BOMCopierRef copier) { return copier ? copier->lastError : std::string(); }

int BOMCopierCopyWithOptions(BOMCopierRef copier, const char *source, const char *destination, const Value &options) {
    if (!copier || !destination) return 1;
    const Value *stream = options.get("inputStream");
    const Value *extract = options.get("extractCPIO");
    const Value *compress = options.get("compressCPIO");
    // A source path must be null here, and all three options must be present and usable.
    if (source || !stream || !stream->isData() || !extract || !extract->boolValue() || !compress ||
        !compress->boolValue()) {
        copier->lastError = "only a compressed cpio input stream is unpacked";
        return 1;
    }
    char real[PATH_MAX];
    // The destination must exist already. Resolving it first takes the links out of the caller's
    // own path, which the writer's symlink check would otherwise meet in every full entry path.
    if (!::realpath(destination, real)) {
        copier->lastError = std::string("no destination ") + destination;
        return 1;
    }
    const std::string base = real;
    const Bytes &bytes = *stream->asData();
    archive *in = archive_read_new();
    archive_read_support_format_cpio(in);
    archive_read_support_filter_bzip2(in);
    archive *out = archive_write_disk_new();
    // Entry paths are made absolute below, so a flag that refuses absolute paths would refuse
    // every entry.
    archive_write_disk_set_options(out, ARCHIVE_EXTRACT_OWNER | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                            ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    int result = 0;
    if (archive_read_open_memory(in, bytes.data(), bytes.size()) != ARCHIVE_OK) {
        copier->lastError = archive_error_string(in) ? archive_error_string(in) : "cannot open the stream";
        result = 2;
    }
    archive_entry *entry = nullptr;
    while (result == 0) {
        const int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) break;
        // libarchive's codes fall as they get worse (OK 0, WARN -20, FAILED -25, FATAL -30), so a
        // warning still lets the entry through.
        if (r < ARCHIVE_WARN) {
            copier->lastError = archive_error_string(in) ? archive_error_string(in) : "the stream breaks";
            result = 2;
            break;
        }
        const char *p = archive_entry_pathname(entry);
        // A missing name becomes an empty one, which plainName refuses.
        const std::string name = p ? p : "";
        if (!plainName(name)) {
            copier->lastError = "refused entry " + name;
            result = 2;
            break;
        }
        if (!noLinkOnTheWay(base, name)) {
            copier->lastError = "refused entry through a link " + name;
            result = 2;
            break;
        }
        // A hard link's target names another entry of the archive, so it has to pass the same name
        // check and gets the same prefix below. A symbolic link's target is left as it is.
        if (const char *hard = archive_entry_hardlink(entry); hard && !plainName(hard)) {
            copier->lastError = "refused link entry " + name;
            result = 2;
            break;
        }
        archive_entry_set_pathname(entry, (base + "/" + name).c_str());
        if (const char *hard = archive_entry_hardlink(entry))
            archive_entry_set_hardlink(entry, (base + "/" + std::string(hard)).c_str());
        if (archive_write_header(out, entry) < ARCHIVE_WARN) {
            copier->lastError = archive_error_string(out) ? archive_error_string(out) : "cannot write " + name;
            result = 2;
            break;
        }
        const void *block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            const int d = archive_read_data_block(in, &block, &size, &offset);
            if (d == ARCHIVE_EOF) break;
            if (d < ARCHIVE_WARN || archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) {
                copier->lastError = "cannot unpack " + name;
                result = 2;
                break;
            }
        }
        // Skipped when the data loop has failed, so that the first error's text is kept.
        if (result == 0 && archive_write_finish_entry(out) < ARCHIVE_WARN) {
            copier->lastError = archive_error_string(out) ? archive_error_string(out) : "cannot finish " + name;
            result = 2;
        }
    }
    // Closing applies what the writer has put off, such as the modes and times of folders, so it
    // can still fail after every entry went well.
    if (archive_write_close(out) < ARCHIVE_WARN && result == 0) result = 2;
    archive_write_free(out);
    archive_read_free(in);
    if (result) logger().error("copy into %s failed: %s", base, copier->lastError);
    return result;
}

}  // namespace platform::archivecopier
