#include "platform/appconnect/ac_content_index.h"

#include <algorithm>

#include "platform/appconnect/ac_paths.h"
#include "platform/value/plist.h"

namespace platform::appconnect {

namespace {
std::string indexPath(const std::string &folder) {
    return folder + (folder.empty() || folder.back() == '/' ? "" : "/") + kACContentIndexFileName;
}
}  // namespace

ACContentIndex::ACContentIndex(std::string folder) : folder_(std::move(folder)) {
    ids_ = identifiersInFolder(folder_);
}

std::optional<std::vector<std::string>> ACContentIndex::readIdentifiersFromData(const Bytes &data) {
    if (data.empty()) return std::vector<std::string>{};
    auto v = plist::parse(data);
    if (!v || !v->asArray() || v->asArray()->size() > kACContentIndexMaxEntries) return std::nullopt;
    std::vector<std::string> out;
    for (const auto &e : *v->asArray()) {
        if (!e.asString()) return std::nullopt;
        out.push_back(*e.asString());
    }
    return out;
}

std::vector<std::string> ACContentIndex::identifiersInFolder(const std::string &folder) {
    const std::string path = indexPath(folder);
    if (!ACItemExistsAtURL(path)) return {};
    auto data = ACReadDataAtURL(path, kACContentIndexMaxFileSize);
    if (!data) return {};
    return readIdentifiersFromData(*data).value_or(std::vector<std::string>{});
}

bool ACContentIndex::write(const std::vector<std::string> &ids) {
    Value::Array list;
    for (const auto &id : ids) list.emplace_back(id);
    auto data = plist::serialize(Value(std::move(list)), plist::Format::Binary);
    if (!data || !ACCreateDirectoryAtURL(folder_)) return false;
    return ACWriteDataToURLAtomically(indexPath(folder_), *data);
}

bool ACContentIndex::addContentIdentifier(const std::string &identifier) {
    std::lock_guard lock(mutex_);
    if (!valid_) return false;
    if (std::find(ids_.begin(), ids_.end(), identifier) != ids_.end()) return true;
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

void ACContentIndex::invalidate() {
    std::lock_guard lock(mutex_);
    valid_ = false;
}

bool ACContentIndex::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

}  // namespace platform::appconnect
