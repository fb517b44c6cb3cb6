#include "software/migration/plugins/AppIndexMover/ls_database_migrator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/workspace.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace software {

namespace {

namespace fs = std::filesystem;

const platform::log::Handle &appIndexLog() {
    static auto *h = new platform::log::Handle("com.ovrin.appindex", "default");
    return *h;
}

// The file manager's code for an item that is not there.
constexpr int kNoSuchFileCode = 4;

struct FileError {
    int code = 0;  // kNoSuchFileCode for ENOENT, else the errno
    std::string text;
    std::string description() const { return "Error Code=" + std::to_string(code) + " \"" + text + "\""; }
};

FileError fileError(int e) { return {e == ENOENT ? kNoSuchFileCode : e, std::strerror(e)}; }

bool itemExists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A plain file copied, not through a link.
bool copyFile(const std::string &from, const std::string &to, FileError *error) {
    std::error_code ec;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
        *error = fileError(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = fileError(EINVAL);
        return false;
    }
    fs::create_directories(fs::path(to).parent_path(), ec);
    if (!fs::copy_file(from, to, fs::copy_options::none, ec)) {
        *error = fileError(ec.value());
        // A part copy would pass for the newer file at the next run.
        if (ec.value() != EEXIST) ::unlink(to.c_str());
        return false;
    }
    return true;
}

bool removeItem(const std::string &path, FileError *error) {
    if (::remove(path.c_str()) == 0) return true;
    *error = fileError(errno);
    return false;
}

// A whole tree.
bool removeTree(const std::string &path, FileError *error) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!ec) return true;
    *error = fileError(ec.value());
    return false;
}

class PlatformWorkspace : public LSMigratorWorkspace {
  public:
    std::optional<std::vector<std::string>> allApplications() override {
        platform::Error error;
        auto apps = platform::appregistry::installedApplications(&error);
        if (apps.empty() && !error.domain().empty()) return std::nullopt;
        std::vector<std::string> ids;
        for (const auto &app : apps)
            if (app.isApplication()) ids.push_back(app.bundleID);
        return ids;
    }
    bool privateDatabaseNeedsRebuild() override { return platform::appregistry::privateDatabaseNeedsRebuild(); }
    void rebuildApplicationDatabases(bool systemApps, bool internalApps, bool userApps) override {
        platform::appregistry::rebuildApplicationDatabases(systemApps, internalApps, userApps);
    }
    void updateAppRemovalRestrictions() override { platform::appregistry::updateAppRemovalRestrictions(); }
    std::string securePreferencesFilePath() override {
        return platform::paths::resolve(platform::appregistry::kSecurePreferencesFile);
    }
    std::string preferencesFilePath() override { return platform::paths::resolve(platform::appregistry::kPreferencesFile); }
};

}  // namespace

std::shared_ptr<LSMigratorWorkspace> makePlatformLSMigratorWorkspace() { return std::make_shared<PlatformWorkspace>(); }

std::shared_ptr<LSMigratorWorkspace> LSDatabaseMigrator::workspace() {
    if (!workspace_) workspace_ = makePlatformLSMigratorWorkspace();
    return workspace_;
}

bool LSDatabaseMigrator::performMigration() {
    const bool moved = migrateFromVersion9_0ToVersionCurrent();
    const bool populated = populateLSDatabase();
    return moved && populated;
}

bool LSDatabaseMigrator::migrateFromVersion9_0ToVersionCurrent() {
    moveItemAtURLDestination(platform::paths::resolve(kLSOldSecurePreferencesFile),
                             workspace()->securePreferencesFilePath());
    moveItemAtURLDestination(platform::paths::resolve(kLSOldPreferencesFile), workspace()->preferencesFilePath());
    return true;
}

bool LSDatabaseMigrator::moveItemAtURLDestination(const std::string &source, const std::string &destination) {
    if (source.empty() || destination.empty()) {
        platform::log::syslog(platform::log::kPriorityError, "AppIndex: failed trying to migrate file %@ to %@",
                              source.empty() ? std::string("(null)") : source,
                              destination.empty() ? std::string("(null)") : destination);
        return true;
    }
    if (!itemExists(source)) {
        appIndexLog().log(platform::log::Level::Default, "AppIndex: No file to migrate at URL %@", source);
        return true;
    }
    FileError copyError, removeError;
    // A file already at the destination is the newer one; an old file not
    // copied stays for the next run.
    const bool copied = itemExists(destination) || copyFile(source, destination, &copyError);
    const bool removed = copied && removeItem(source, &removeError);
    if (!copied || !removed) {
        const FileError &error = !copied ? copyError : removeError;
        if (error.code != kNoSuchFileCode) {
            appIndexLog().log(platform::log::Level::Default, "AppIndex: Migration move item step failed with error: %@",
                              error);
            return false;
        }
    }
    return true;
}

bool LSDatabaseMigrator::populateLSDatabase() {
    bool result = true;
    auto apps = workspace()->allApplications();
    if (!apps || apps->empty()) {
        appIndexLog().log(platform::log::Level::Default,
                          "Returning migration failed. Please include the all of your "
                          "/var/mobile/Library/Caches/com.ovrin.AppIndex-* files, the contents of "
                          "/var/mobile/Library/Logs/BundlePlacement and /var/Mobile/Library/Logs/DataMigration in a "
                          "bug report.");
        result = false;
    }
    if (workspace()->privateDatabaseNeedsRebuild()) {
        appIndexLog().log(platform::log::Level::Default, "_LSPrivateDatabaseNeedsRebuild = YES, Forcing a database rebuild");
        workspace()->rebuildApplicationDatabases(true, true, true);
    }
    workspace()->updateAppRemovalRestrictions();
    return result;
}

std::vector<std::string> LSDatabaseMigrator::ItemsAtURLMatchingPattern(const std::string &folder,
                                                                      const std::string &pattern) {
    std::vector<std::string> out;
    std::regex re;
    try {
        re = std::regex(pattern);
    } catch (const std::regex_error &) {
        return out;
    }
    std::error_code ec;
    std::vector<std::string> items;
    for (const auto &entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.front() == '.') continue;
        items.push_back(entry.path().string());
    }
    std::sort(items.begin(), items.end());
    for (const auto &path : items) {
        try {
            auto begin = std::sregex_iterator(path.begin(), path.end(), re);
            if (std::distance(begin, std::sregex_iterator()) == 1) out.push_back(path);
        } catch (const std::regex_error &) {
            // Too complex to match: not a match.
        }
    }
    return out;
}

bool LSDatabaseMigrator::removeItemAtURLMatchingPattern(const std::string &url, const std::string *pattern) {
    const std::vector<std::string> items = pattern ? ItemsAtURLMatchingPattern(url, *pattern) : std::vector{url};
    bool ok = true;
    for (const auto &item : items) {
        FileError error;
        if (!removeTree(item, &error) && error.code != kNoSuchFileCode) {
            appIndexLog().log(platform::log::Level::Default, "AppIndex: Migration remove item step failed with error: %@",
                              error);
            ok = false;
        }
    }
    return ok;
}

PLATFORM_RUNTIME_REGISTER(LSDatabaseMigrator) {}

}  // namespace software
