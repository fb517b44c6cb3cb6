/*
 * Finds the application bundles on disk, turns them into registry records and refills the registry
 * from them when its database is missing or marked. The folder scan feeds both the records of the
 * system's own apps and the full rebuild. The rebuild installs its records first, then renews the
 * registry and drops the marker last, so a failed renewal leaves the marker in place. A small
 * counter file is kept apart from all this.
 */
#include "platform/appregistry/workspace.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/bundle_folder.h"
#include "platform/base/numeric.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/value/plist_read.h"

namespace platform::appregistry {

namespace fs = std::filesystem;

namespace {

// lstat does not follow a final link, so a dangling link counts as present. A path that cannot be
// examined counts as absent.
bool exists(const char *devicePath) {
    struct stat st {};
    return ::lstat(paths::resolve(devicePath).c_str(), &st) == 0;
}

// Device paths of the ".app" folders directly in folder (depth 1) or in its
// sub-folders (depth 2, bundle containers).
std::vector<std::string> bundlesIn(const std::string &folder, int depth) {
    std::vector<std::string> out;
    std::error_code ec;
    // Given an error code, a folder that cannot be opened yields an empty list instead of an
    // exception.
    for (const auto &entry : fs::directory_iterator(paths::resolve(folder), ec)) {
        // is_directory follows links, so linked folders need their own test to be left out.
        if (entry.is_symlink(ec) || !entry.is_directory(ec)) continue;
        const std::string device = folder + "/" + entry.path().filename().string();
        if (depth == 1) {
            if (entry.path().extension() == ".app") out.push_back(device);
        } else {
            // "/var/containers/Bundle/Application/C1/Notes.app" is found through its container C1,
            // whose own name is not tested.
            for (auto &inner : bundlesIn(device, 1)) out.push_back(std::move(inner));
        }
    }
    return out;
}

}  // namespace

bool privateDatabaseNeedsRebuild() { return !exists(kRegistryFile) || exists(kNeedsRebuildMarker); }

std::vector<ApplicationRecord> systemApplicationRecords() {
    std::vector<ApplicationRecord> out;
    for (const auto &[folder, type] : {std::pair{"/Applications", kBundleTypeSystem},
                                       std::pair{"/OvrinInternal/Applications", kBundleTypeInternal}})
        for (const std::string &bundle : bundlesIn(folder, 1))
            if (auto record = applicationRecordForBundleFolder(bundle, type)) out.push_back(std::move(*record));
    return out;
}

bool rebuildApplicationDatabases(bool systemApps, bool internalApps, bool userApps, Error *error) {
    std::vector<std::pair<std::string, const char *>> found;
    if (systemApps)
        for (auto &b : bundlesIn("/Applications", 1)) found.emplace_back(std::move(b), kBundleTypeSystem);
    if (internalApps)
        for (auto &b : bundlesIn("/OvrinInternal/Applications", 1)) found.emplace_back(std::move(b), kBundleTypeInternal);
    if (userApps)
        for (auto &b : bundlesIn("/var/containers/Bundle/Application", 2)) found.emplace_back(std::move(b), kBundleTypeUser);
    bool ok = true;
    for (const auto &[folder, type] : found) {
        auto made = applicationRecordForBundleFolder(folder, type);
        // A folder that gives no record is passed over and does not make the result false.
        if (!made) continue;
        ApplicationRecord record = *made;
        // What the registry knew of the app (containers, state) stays.
        if (auto known = applicationForBundleID(made->bundleID)) {
            // Starts from the known record and overlays just the folder, type and display name
            // found on disk.
            record = *known;
            record.bundleFolder = made->bundleFolder;
            record.bundleType = made->bundleType;
            record.displayName = made->displayName;
        }
        if (!installApplication(record, error)) ok = false;
    }
    if (!rebuildRegistry(error)) return false;
    std::error_code ec;
    fs::remove(paths::resolve(kNeedsRebuildMarker), ec);
    return ok;
}

bool updateAppRemovalRestrictions(Error *error) {
    const std::string file = paths::resolve(kRemovalRestrictionsFile);
    Error readError;
    auto read = plist::readFile(file, &readError);
    // A count that is there but cannot be read is not started again over it.
    if (!read && plist::isUnreadableFileError(readError)) {
        setError(error, readError);
        return false;
    }
    // Without a stored count this is 0, so the first write holds 1; a stored 41 becomes 42.
    const int64_t count = read && read->get("UpdateCount") ? read->get("UpdateCount")->intValue(0) : 0;
    std::error_code ec;
    fs::create_directories(fs::path(file).parent_path(), ec);
    // A count at the top of its range is held there, not wrapped.
    return plist::writeFileAtomically(file, Value(Value::Dictionary{{"UpdateCount", Value(saturatingAdd(count, 1))}}),
                                      plist::Format::Xml, error);
}

}  // namespace platform::appregistry
