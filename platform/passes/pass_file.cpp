/*
 * Turns the bytes of a zip archive into a pass record and its images. The path form opens a
 * descriptor and hands it to the descriptor form, which reads a bounded copy into memory and hands
 * that to the data form, where the archive is walked once and the dictionary is checked after the
 * walk. Refusals go through fail with a code: 1 for an archive that cannot be read, 2 for a file
 * or entry outside what is taken, 3 for a dictionary problem, 4 for a path that does not open. A
 * refusal gives null, so a half-filled record does not get out.
 */
#include "platform/passes/pass_file.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "platform/value/plist.h"

namespace platform::passes {
namespace {

// Returns false so that a bool function can return it directly; the pointer functions follow it
// with a comma and nullptr.
bool fail(Error *error, int code, const std::string &why) {
    setError(error, Error::make(kPassFileErrorDomain, code, why));
    return false;
}

// A missing key and a wrong type both give nullopt, but a wrong type also sets ok to false. It is
// not set back to true here, so one flag can gather several calls.
std::optional<std::string> text(const Value &d, const char *key, Error *error, bool *ok) {
    const Value *v = d.get(key);
    if (!v) return std::nullopt;
    if (!v->asString()) {
        *ok = fail(error, 3, std::string("\"") + key + "\" is not a string");
        return std::nullopt;
    }
    return *v->asString();
}

bool readDictionary(const Value &d, PassRecord &r, Error *error) {
    if (!d.isDictionary()) return fail(error, 3, "The pass dictionary is not a dictionary");
    bool ok = true;
    auto id = text(d, "uniqueID", error, &ok);
    // Tested before the missing case below, so that a uniqueID of the wrong type keeps its own
    // error.
    if (!ok) return false;
    if (!id || id->empty()) return fail(error, 3, "The pass has no \"uniqueID\"");
    r.uniqueID = *id;
    r.localizedDescription = text(d, "description", error, &ok).value_or("");
    r.logoText = text(d, "logoText", error, &ok).value_or("");
    r.passTypeIdentifier = text(d, "passTypeIdentifier", error, &ok).value_or("");
    r.barcodeMessage = text(d, "barcode", error, &ok).value_or("");
    for (const char *key : {"foregroundColor", "backgroundColor"}) {
        auto c = text(d, key, error, &ok);
        // This also stops on a wrong type among the strings read above, as they share the flag.
        if (!ok) return false;
        if (!c) continue;
        auto parsed = TTKColor::parse(*c);
        if (!parsed) return fail(error, 3, std::string("\"") + key + "\" is not a colour");
        (std::string(key) == "foregroundColor" ? r.foregroundColor : r.backgroundColor) = parsed;
    }
    if (!ok) return false;
    if (const Value *s = d.get("style")) {
        if (!s->isInt() || s->intValue() < 0 || s->intValue() > 1000) return fail(error, 3, "\"style\" is not a style");
        r.style = s->intValue();
    }
    if (const Value *e = d.get("enroute")) {
        if (!e->isBool()) return fail(error, 3, "\"enroute\" is not a boolean");
        r.enroute = e->boolValue();
    }
    if (const Value *date = d.get("relevantDate")) {
        // An infinite or NaN time is still a date by type, so it needs its own test.
        if (!date->asDate() || !std::isfinite(date->asDate()->secondsSinceReference))
            return fail(error, 3, "\"relevantDate\" is not a date");
        r.relevantDate = *date->asDate();
    }
    if (const Value *l = d.get("locations")) {
        if (!l->asArray() || l->asArray()->size() > 64) return fail(error, 3, "\"locations\" is not a list of places");
        for (const Value &place : *l->asArray()) {
            const Value *lat = place.get("latitude"), *lon = place.get("longitude");
            // Brings the three number kinds to a double, so 48 and 48.5 both serve as a latitude.
            // It is called after the null and isNumber tests have passed.
            auto number = [](const Value *v) {
                return v->isReal() ? v->realValue()
                                   : v->isUInt() ? static_cast<double>(v->uintValue()) : static_cast<double>(v->intValue());
            };
            // Written as a negated comparison so that NaN fails too: a latitude of 90 is taken,
            // 90.5 and NaN are not.
            if (!lat || !lon || !lat->isNumber() || !lon->isNumber() || !(std::fabs(number(lat)) <= 90) ||
                !(std::fabs(number(lon)) <= 180))
                return fail(error, 3, "A place of \"locations\" is not on the globe");
            r.locations.push_back({number(lat), number(lon)});
        }
    }
    return true;
}

}  // namespace

std::shared_ptr<TTKPassFile> TTKPassFileCreateWithData(const Value::Bytes &data, Error *error) {
    if (data.empty()) return fail(error, 1, "No pass data"), nullptr;
    if (data.size() > kPassFileMax) return fail(error, 2, "The pass file is too large"), nullptr;
    struct archive *a = archive_read_new();
    archive_read_support_format_zip(a);
    // Frees the archive on whichever return is taken below.
    std::shared_ptr<archive> guard(a, [](archive *p) { archive_read_free(p); });
    if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK)
        return fail(error, 1, "The pass file is not a zip archive"), nullptr;
    auto file = std::make_shared<TTKPassFile>();
    std::optional<Value> dictionary;
    size_t entries = 0;
    struct archive_entry *entry = nullptr;
    int status;
    while ((status = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        // Directories and unwanted entries count as well, so the walk itself is bounded.
        if (++entries > kPassFileEntriesMax) return fail(error, 2, "The pass file has too many entries"), nullptr;
        const char *name = archive_entry_pathname(entry);
        const std::string entryName = name ? name : "";
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        // Images are taken from the top level: "icon.png" is wanted, "en.lproj/icon.png" is not,
        // nor is a bare ".png".
        const bool wanted = entryName == "pass.plist" || (entryName.size() > 4 && entryName.find('/') == std::string::npos &&
                                                          entryName.compare(entryName.size() - 4, 4, ".png") == 0);
        if (!wanted) continue;
        Value::Bytes bytes;
        char chunk[16384];
        for (;;) {
            const la_ssize_t n = archive_read_data(a, chunk, sizeof chunk);
            if (n < 0) return fail(error, 1, "The pass file's entry " + entryName + " cannot be read"), nullptr;
            if (n == 0) break;
            // Counts unpacked bytes before they are appended, so a small entry that expands past
            // the bound stops within one chunk.
            if (bytes.size() + static_cast<size_t>(n) > kPassFileEntryMax)
                return fail(error, 2, "The pass file's entry " + entryName + " is too large"), nullptr;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        if (entryName == "pass.plist") {
            Error parseError;
            // A second pass.plist replaces the first, while images of the same name are kept side
            // by side.
            dictionary = plist::parse(bytes, &parseError);
            if (!dictionary) return fail(error, 3, "The pass dictionary does not parse: " + parseError.description()), nullptr;
        } else {
            file->images.emplace_back(entryName, std::move(bytes));
        }
    }
    // The loop ends on whatever is not ARCHIVE_OK; of those statuses only the end of the archive
    // is accepted.
    if (status != ARCHIVE_EOF) return fail(error, 1, "The pass file is not a zip archive"), nullptr;
    if (!dictionary) return fail(error, 3, "The pass file has no pass.plist"), nullptr;
    // Done after the walk, since pass.plist may stand anywhere among the entries.
    if (!readDictionary(*dictionary, file->record, error)) return nullptr;
    // A logo over kLogoImageMax stays in images but does not reach the record; of several that
    // fit, the last one wins.
    for (const auto &[name, png] : file->images)
        if (name == "logo.png" && png.size() <= kLogoImageMax) file->record.logoImage = png;
    return file;
}

std::shared_ptr<TTKPassFile> TTKPassFileCreateWithPath(const std::string &path, std::vector<std::string> *warnings,
                                                       Error *error) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the descriptor form then
    // refuses it as no regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return fail(error, 4, "Cannot open " + path), nullptr;
    auto file = TTKPassFileCreateWithDescriptor(fd, path, warnings, error);
    ::close(fd);
    return file;
}

std::shared_ptr<TTKPassFile> TTKPassFileCreateWithDescriptor(int fd, const std::string &name,
                                                             std::vector<std::string> *warnings, Error *error) {
    struct stat st {};
    // A negative size turns huge in the cast and is refused with the oversized ones.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kPassFileMax)
        return fail(error, 2, name + " is no pass file of a size taken"), nullptr;
    // Read at most one byte past the size taken, so a file that grows
    // meanwhile is still bounded.
    Value::Bytes data(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    while (got < data.size()) {
        // pread leaves the descriptor's own offset alone. A read may be short, so it goes on from
        // got until the buffer is full or the file ends.
        const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // With 1000 bytes at fstat the buffer holds 1001, and filling the last one means the file
    // grew. A file that shrank goes on with the bytes it still had.
    if (got > static_cast<size_t>(st.st_size)) return fail(error, 2, name + " changed while it was read"), nullptr;
    data.resize(got);
    auto file = TTKPassFileCreateWithData(data, error);
    if (file && warnings && !file->record.logoImage.size())
        warnings->push_back("The pass has no logo.png");
    return file;
}

}  // namespace platform::passes
