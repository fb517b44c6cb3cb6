/*
 * Turns a list of entries into a zip or gzip-compressed cpio archive through libarchive, either in
 * a file or in memory. Both ways make a configured writer, open it on their target and hand it to
 * one shared routine together with the result of the open. That routine closes and frees the
 * writer even when the open failed, so its callers never free it. A failure on the way comes out
 * as false or as an empty vector.
 */
#include "tests/support/archive_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace corvel::testing {

namespace {

struct archive *newWriter(ArchiveKind kind) {
    struct archive *a = archive_write_new();
    if (kind == ArchiveKind::kZip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_cpio_newc(a);
        archive_write_add_filter_gzip(a);
    }
    return a;
}

// Writes the entries to an opened writer, closes and frees it.
bool writeEntries(struct archive *a, bool ok, const std::vector<ArchiveEntry> &entries) {
    for (const auto &e : entries) {
        if (!ok) break;
        struct archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
            case ArchiveEntry::Kind::kFile:
                archive_entry_set_filetype(entry, AE_IFREG);
                // A declaredSize of 0 or more goes into the header in place of the content's
                // length; only a negative one means the true size.
                archive_entry_set_size(entry, e.declaredSize >= 0 ? e.declaredSize : int64_t(e.content.size()));
                break;
            case ArchiveEntry::Kind::kDirectory:
                archive_entry_set_filetype(entry, AE_IFDIR);
                archive_entry_set_size(entry, 0);
                break;
            case ArchiveEntry::Kind::kSymlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content.c_str());
                archive_entry_set_size(entry, 0);
                break;
            case ArchiveEntry::Kind::kHardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                // A hard link keeps the regular file type; the link target set here is what makes
                // it one.
                archive_entry_set_hardlink(entry, e.content.c_str());
                archive_entry_set_size(entry, 0);
                break;
            case ArchiveEntry::Kind::kDevice:
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdev(entry, makedev(1, 3));
                archive_entry_set_size(entry, 0);
                break;
        }
        // Only ARCHIVE_OK passes, so even a warning from libarchive counts as failure and stops
        // the loop.
        ok = archive_write_header(a, entry) == ARCHIVE_OK;
        if (ok && e.kind == ArchiveEntry::Kind::kFile && !e.content.empty())
            ok = archive_write_data(a, e.content.data(), e.content.size()) == la_ssize_t(e.content.size());
        archive_entry_free(entry);
    }
    // The close stands left of the && so that it runs after an earlier failure too. It also writes
    // the archive's end, so it can itself fail.
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok;
}

la_ssize_t appendTo(struct archive *, void *bytes, const void *buffer, size_t length) {
    auto *out = static_cast<std::vector<uint8_t> *>(bytes);
    const auto *p = static_cast<const uint8_t *>(buffer);
    out->insert(out->end(), p, p + length);
    return la_ssize_t(length);
}

}  // namespace

bool writeArchive(const std::string &path, ArchiveKind kind, const std::vector<ArchiveEntry> &entries) {
    struct archive *a = newWriter(kind);
    return writeEntries(a, archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK, entries);
}

std::vector<uint8_t> archiveBytes(ArchiveKind kind, const std::vector<ArchiveEntry> &entries) {
    std::vector<uint8_t> bytes;
    struct archive *a = newWriter(kind);
    // Unpadded, as an archive in memory is.
    archive_write_set_bytes_in_last_block(a, 1);
    // The bytes are complete only after the close inside writeEntries; what a failed run had
    // gathered is dropped.
    if (!writeEntries(a, archive_write_open(a, &bytes, nullptr, appendTo, nullptr) == ARCHIVE_OK, entries)) return {};
    return bytes;
}

}  // namespace corvel::testing
