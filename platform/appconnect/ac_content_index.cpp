/*
 * Keeps a list of identifiers in memory and in a property list file inside one folder. The
 * constructor loads the file; each change builds a new list, writes it, and replaces ids_ only if
 * the write succeeded, so memory never runs ahead of the file. The mutex is held across the write
 * as well, which keeps changes made through one object in order. After invalidate, changes are
 * refused but the list can still be read.
 */
#include "platform/appconnect/ac_content_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/appconnect/ac_paths.h"
#include "platform/paths/folder_walk.h"
#include "platform/value/plist.h"

namespace platform::appconnect {

namespace {

// The index folder open by its descriptor, or -1. Its folders inside the
// app's container are the app's to change, so from the container on each
// name is taken without following a link (and made first when `create`);
// the container's own path is the system's and is taken as it is.
int openIndexFolder(const std::string &folder, bool create) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Splits the path where the container ends. For "/c/Library/AppChannel/P/FileTransfers" the
    // match is at 2 and split is 3, so "/c/" is opened directly and the remaining names are walked
    // one at a time. The last match counts if the layout occurs twice.
    const size_t layout = path.rfind("/Library/AppChannel/");
    // Without the layout only the last name is walked. A path with no slash gives npos + 1, which
    // wraps to 0, and the base becomes the current folder.
    size_t split = layout != std::string::npos ? layout + 1 : path.rfind('/') + 1;
    if (split == 0 && path.empty()) return -1;
    const std::string base = split == 0 ? "." : path.substr(0, split);
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 && errno == ENOENT && create && ACCreateDirectoryAtURL(base))
        dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    paths::FolderWalk how;
    if (create) how.makeMode = 0777;
    const int index = paths::openFolderPathBelow(dir, paths::folderNames(std::string_view(path).substr(split)), how);
    ::close(dir);
    return index;
}

}  // namespace

ACContentIndex::ACContentIndex(std::string folder) : folder_(std::move(folder)) {
    ids_ = identifiersInFolder(folder_);
}

std::optional<std::vector<std::string>> ACContentIndex::readIdentifiersFromData(const Bytes &data) {
    if (data.empty()) return std::vector<std::string>{};
    auto v = plist::parse(data);
    // The entry limit is checked before anything is copied, and one entry that is not a string
    // rejects the whole list.
    if (!v || !v->asArray() || v->asArray()->size() > kACContentIndexMaxEntries) return std::nullopt;
    std::vector<std::string> out;
    for (const auto &e : *v->asArray()) {
        if (!e.asString()) return std::nullopt;
        out.push_back(*e.asString());
    }
    return out;
}

// A missing folder, an unreadable or oversized file and a malformed list all give an empty list,
// so a caller cannot tell these cases apart.
std::vector<std::string> ACContentIndex::identifiersInFolder(const std::string &folder) {
    const int dir = openIndexFolder(folder, false);
    if (dir < 0) return {};
    auto data = ACReadDataInFolder(dir, kACContentIndexFileName, kACContentIndexMaxFileSize);
    ::close(dir);
    if (!data) return {};
    return readIdentifiersFromData(*data).value_or(std::vector<std::string>{});
}

// Runs with mutex_ held by the caller, and takes the new list as an argument because ids_ must
// stay as it was if this fails.
bool ACContentIndex::write(const std::vector<std::string> &ids) {
    Value::Array list;
    for (const auto &id : ids) list.emplace_back(id);
    auto data = plist::serialize(Value(std::move(list)), plist::Format::Binary);
    if (!data) return false;
    const int dir = openIndexFolder(folder_, true);
    if (dir < 0) return false;
    const bool written = ACWriteDataAtomicallyInFolder(dir, kACContentIndexFileName, *data);
    ::close(dir);
    return written;
}

bool ACContentIndex::addContentIdentifier(const std::string &identifier) {
    std::lock_guard lock(mutex_);
    if (!valid_) return false;
    // Adding a known identifier succeeds without a write. This comes before the limit check, so it
    // succeeds in a full index too.
    if (std::find(ids_.begin(), ids_.end(), identifier) != ids_.end()) return true;
    // A longer list must not reach the file, since readIdentifiersFromData would then refuse all
    // of it.
    if (ids_.size() >= kACContentIndexMaxEntries) return false;
    auto next = ids_;
    next.push_back(identifier);
    if (!write(next)) return false;
    ids_ = std::move(next);
    return true;
}

bool ACContentIndex::removeContentIdentifier(const std::string &identifier) {
    std::lock_guard lock(mutex_);
    if (!valid_) return false;
    auto it = std::find(ids_.begin(), ids_.end(), identifier);
    if (it == ids_.end()) return true;
    auto next = ids_;
    // The iterator belongs to ids_, so its offset is what carries over to the copy.
    next.erase(next.begin() + (it - ids_.begin()));
    if (!write(next)) return false;
    ids_ = std::move(next);
    return true;
}

std::vector<std::string> ACContentIndex::contentIdentifiers() const {
    std::lock_guard lock(mutex_);
    return ids_;
}

bool ACContentIndex::containsContentIdentifier(const std::string &identifier) const {
    std::lock_guard lock(mutex_);
    return std::find(ids_.begin(), ids_.end(), identifier) != ids_.end();
}

// The file and ids_ stay as they are, and nothing sets valid_ back to true.
void ACContentIndex::invalidate() {
    std::lock_guard lock(mutex_);
    valid_ = false;
}

bool ACContentIndex::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

}  // namespace platform::appconnect
