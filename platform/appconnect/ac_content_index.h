#pragma once
// The content index of one folder: the identifiers of the items that wait
// there for the app. Each change is written through to the index file in
// the folder (kACContentIndexFileName, a binary property list of an array
// of strings) by an atomic rename, so a crash leaves the last whole list and
// an index opened again lists what was added and not removed.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::appconnect {

inline constexpr const char *kACContentIndexFileName = ".contentIndex.plist";
// An index file larger than this is refused, as is one holding more entries.
inline constexpr size_t kACContentIndexMaxFileSize = 4u << 20;
inline constexpr size_t kACContentIndexMaxEntries = 65536;

class ACContentIndex {
  public:
    explicit ACContentIndex(std::string folder);  // initWithContainingFolder:

    const std::string &folder() const { return folder_; }
    // Both false once invalidated, or when the index cannot be written.
    bool addContentIdentifier(const std::string &identifier);
    bool removeContentIdentifier(const std::string &identifier);
    std::vector<std::string> contentIdentifiers() const;
    bool containsContentIdentifier(const std::string &identifier) const;
    void invalidate();
    bool isValid() const;

    // The identifiers an index file holds, in the order added; none for a
    // file that is not a list of strings (a missing file is an empty list).
    static std::optional<std::vector<std::string>> readIdentifiersFromData(const Bytes &data);
    static std::vector<std::string> identifiersInFolder(const std::string &folder);

  private:
    bool write(const std::vector<std::string> &ids);

    const std::string folder_;
    mutable std::mutex mutex_;
    std::vector<std::string> ids_;
    bool valid_ = true;
};

}  // namespace platform::appconnect
