#pragma once
// An agent's registry of in-flight work: loaders by unique identifier, on
// the main queue. A loader is anything with uniqueID() and description().

#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/base/format.h"
#include "platform/log/log.h"

namespace messaging {

template <class Loader>
class IMLoaderRegistry {
  public:
    explicit IMLoaderRegistry(platform::log::Handle log) : log_(std::move(log)) {}

    // Ignores an empty loader, an empty identifier and one already
    // registered; true when it was added.
    bool add(const std::shared_ptr<Loader> &loader) {
        if (!loader || loader->uniqueID().empty() || loaders_.count(loader->uniqueID())) return false;
        loaders_[loader->uniqueID()] = loader;
        log_.info("Adding Loader %@", *loader);
        log_.info("New map %@", description());
        return true;
    }
    // The identifiers that were registered and are removed now.
    size_t remove(const std::set<std::string> &uniqueIDs) {
        size_t removed = 0;
        for (const auto &id : uniqueIDs) removed += loaders_.erase(id);
        return removed;
    }
    std::shared_ptr<Loader> find(const std::string &uniqueID) const {
        if (uniqueID.empty()) return nullptr;
        auto it = loaders_.find(uniqueID);
        return it == loaders_.end() ? nullptr : it->second;
    }
    bool empty() const { return loaders_.empty(); }
    size_t size() const { return loaders_.size(); }

    std::string description() const {
        std::string text = "{";
        for (const auto &[id, loader] : loaders_) text += (text.size() > 1 ? ", " : " ") + id;
        return text + (loaders_.empty() ? "}" : " }");
    }

  private:
    platform::log::Handle log_;
    std::map<std::string, std::shared_ptr<Loader>> loaders_;
};

}  // namespace messaging
