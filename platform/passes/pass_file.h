#pragma once
// Pass files: a zip archive holding the pass dictionary ("pass.plist", a
// property list) and the pass's images ("logo.png" among them). Read from
// outside: the archive, each entry, the number of entries and every image
// are bounded, and a malformed dictionary value is an error, not a guess.
//
// Dictionary keys: "uniqueID" (required, a string), "description",
// "logoText", "passTypeIdentifier" (strings), "style" (an integer),
// "foregroundColor" and "backgroundColor" ("r,g,b" with 0-255), "barcode"
// (its message), "relevantDate" (a date), "enroute" (a boolean),
// "locations" (an array of {"latitude", "longitude"}).

#include <memory>
#include <string>
#include <vector>

#include "platform/passes/passes.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::passes {

inline constexpr size_t kPassFileMax = 8 << 20;
inline constexpr size_t kPassFileEntryMax = 2 << 20;
inline constexpr size_t kPassFileEntriesMax = 64;
inline constexpr const char *kPassFileErrorDomain = "com.ovrin.passes.file";

// What a pass file holds: the description it gives and its images by name.
struct TTKPassFile {
    PassRecord record;
    // PNG bytes by entry name ("logo.png", "icon.png", ...).
    std::vector<std::pair<std::string, Value::Bytes>> images;
};

// Null (with the error) for bytes that are no pass file.
std::shared_ptr<TTKPassFile> TTKPassFileCreateWithData(const Value::Bytes &data, Error *error);
// The same from a file, opened without following a link; warnings get the
// entries that were passed over.
std::shared_ptr<TTKPassFile> TTKPassFileCreateWithPath(const std::string &path, std::vector<std::string> *warnings,
                                                       Error *error);
// The same from a file already open (read from its start, not closed);
// name stands for it in errors.
std::shared_ptr<TTKPassFile> TTKPassFileCreateWithDescriptor(int fd, const std::string &name,
                                                             std::vector<std::string> *warnings, Error *error);

}  // namespace platform::passes
