/*
 * Decides which folders code may be loaded from, and opens the plug-in bundles found in them. One
 * process-wide list, guarded by a mutex, holds the allowed folders; setting, adding and copying it
 * hold the lock briefly, and checks then work on a copy. A path counts as inside a folder only
 * after both have been resolved on disk. Listing a directory opens its bundles without loading
 * them; the device-folder loader allows the folder first, then loads each bundle and keeps those
 * that succeed.
 */
#include "platform/bundle/plugin_directory.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace platform::bundle {
namespace {

namespace fs = std::filesystem;

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "bundle");
    return h;
}

struct Allowed {
    std::mutex mutex;
    std::vector<std::string> directories;
};

// Made on first use and left undeleted, so the list and its mutex stay usable while other statics
// are destroyed at exit.
Allowed &allowed() {
    static Allowed *a = new Allowed;
    return *a;
}

std::optional<std::string> resolved(const std::string &path) {
    std::error_code ec;
    // The error_code form reports failure without throwing, and canonical fails on a path that
    // does not exist, so a missing path is inside nothing.
    fs::path p = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return p.string();
}

}  // namespace

void setAllowedDirectories(std::vector<std::string> directories) {
    Allowed &a = allowed();
    std::lock_guard lock(a.mutex);
    a.directories = std::move(directories);
}

void addAllowedDirectory(std::string directory) {
    Allowed &a = allowed();
    std::lock_guard lock(a.mutex);
    a.directories.push_back(std::move(directory));
}

std::vector<std::string> allowedDirectories() {
    Allowed &a = allowed();
    std::lock_guard lock(a.mutex);
    return a.directories;
}

bool isPathInside(const std::string &child, const std::string &parent) {
    std::optional<std::string> c = resolved(child);
    std::optional<std::string> p = resolved(parent);
    if (!c || !p) return false;
    if (*c == *p) return true;
    if (p->back() == '/') return c->starts_with(*p);  // the root folder
    // With parent /plugins, 8 characters long, /plugins/A has '/' at index 8 and passes, while
    // /plugins-evil has '-' there and fails.
    return c->size() > p->size() && c->starts_with(*p) && (*c)[p->size()] == '/';
}

bool isPathAllowed(const std::string &path) {
    std::vector<std::string> folders = allowedDirectories();
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string &folder) { return isPathInside(path, folder); });
}

std::shared_ptr<Bundle> loadBundleAtPath(const std::string &path, const std::string &name, const log::Handle &log,
                                         Error *error) {
    Error why;
    auto bundle = Bundle::bundleWithPath(path, &why);
    if (!bundle || !bundle->loadAndReturnError(&why)) {
        // Logged before the move below, which may leave why without its reason.
        log.error("Cannot load %@: %@", name, why);
        setError(error, std::move(why));
        return nullptr;
    }
    return bundle;
}

std::vector<std::shared_ptr<Bundle>> bundlesInDirectory(const std::string &directory, std::string_view extension,
                                                        Error *error) {
    std::error_code ec;
    std::vector<std::string> names;
    // An error part way ends the loop too, and the names read so far are then dropped.
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) {
        setError(error, Error::make(kErrorDomain, kErrorNoDirectory,
                                    platform::format("cannot list %s: %s", directory, ec.message())));
        return {};
    }
    std::sort(names.begin(), names.end());
    const std::string suffix = "." + std::string(extension);
    std::vector<std::shared_ptr<Bundle>> found;
    for (const std::string &name : names) {
        // For the extension "bundle" the suffix has 7 characters; an entry named just ".bundle" is
        // no longer than that and is skipped.
        if (name.size() <= suffix.size() || !name.ends_with(suffix)) {
            logger().debug("skipping %s/%s: not a .%s bundle", directory, name, std::string(extension));
            continue;
        }
        Error why;
        if (auto bundle = Bundle::bundleWithPath(directory + "/" + name, &why)) found.push_back(std::move(bundle));
        else logger().error("skipping %s/%s: %@", directory, name, why);
    }
    return found;
}

std::vector<std::shared_ptr<Bundle>> loadBundlesInDeviceFolder(const std::string &folder, const log::Handle &log) {
    const std::string resolved = paths::resolve(folder);
    // Must come before the loop, since loading is refused for a folder not on the list.
    addAllowedDirectory(resolved);
    std::vector<std::shared_ptr<Bundle>> loaded;
    for (auto &b : bundlesInDirectory(resolved, "bundle")) {
        Error loadError;
        if (!b->loadAndReturnError(&loadError)) {
            log.error("Cannot load %@: %@", b->bundlePath(), loadError);
            continue;
        }
        loaded.push_back(std::move(b));
    }
    return loaded;
}

}  // namespace platform::bundle
