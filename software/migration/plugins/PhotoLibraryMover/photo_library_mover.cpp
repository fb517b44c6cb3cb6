#include "software/migration/plugins/PhotoLibraryMover/photo_library_mover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/devicefacts/device_facts.h"
#include "platform/keystore/file_protection.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/users/users.h"
#include "platform/value/plist.h"
#include "software/install/bp_file_manager.h"

namespace software {

namespace {

namespace fs = std::filesystem;
namespace photos = platform::medialib;
using platform::Value;

// Complete until the first user authentication.
constexpr int kProtectionClassC = 3;
constexpr int64_t kTokenValidBelow = 10;
constexpr size_t kMaxTokenBytes = 64 << 10;

const platform::log::Handle &photosLog() {
    static auto *h = new platform::log::Handle("com.ovrin.photos", "Migration");
    return *h;
}

bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names in the folder in name order; none (with the error) when it cannot
// be listed.
std::optional<std::vector<std::string>> listNames(const std::string &folder, std::string *error) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        *error = ec.message();
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The protection class given as the library gives it: a missing item is
// no failure worth a line.
void protect(const std::string &path) {
    const int e = platform::keystore::setProtectionClassOfPath(path, kProtectionClassC, false);
    if (e != 0 && e != ENOENT)
        photosLog().error("Unable to assign data protection to \"%@\": %@", path, std::string(std::strerror(e)));
}

// Moves and removals go by directory descriptors without following links:
// the camera folder is the user's.
bool moveItem(const std::string &from, const std::string &to, platform::Error *error) {
    return BPFileManager::defaultManager().moveItemAtURLToURLError(from, to, error);
}
bool removeItem(const std::string &path, platform::Error *error) {
    return BPFileManager::defaultManager().removeItemAtURLError(path, error);
}

std::string mediaPath(const std::string &relative) { return photos::mediaDirectory() + "/" + relative; }
std::string photoDataPath(const std::string &relative) { return photos::photoDataDirectory() + "/" + relative; }

// The token's cached absence, per process.
std::atomic<bool> tokenAbsenceCached{false};

void writeToken(int64_t counter) {
    tokenAbsenceCached = false;
    auto bytes = platform::plist::serialize(Value(counter), platform::plist::Format::Xml);
    if (!bytes) return;
    const std::string path = tokenFullPath();
    photos::createDirectory(fs::path(path).parent_path().string());
    // Replaced whole: the token is never missing or half written, and a
    // failed write keeps the one there.
    if (!platform::paths::writeFileWhole(
            path, std::string_view(reinterpret_cast<const char *>(bytes->data()), bytes->size()), 0644))
        return;
    photos::changeFileOwnerToMobile(path);
}

int64_t tokenCounter() {
    if (!PLIsMigrationPostProcessingTokenSet()) return 0;
    const int fd = ::open(tokenFullPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    platform::Bytes bytes;
    uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || bytes.size() + size_t(n) > kMaxTokenBytes) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return PLMigrationPostProcessingTokenCounterFromBytes(bytes);
}

}  // namespace

std::string tokenFullPath() { return photoDataPath("PostMigrationProcessingNeeded.token"); }

int64_t PLMigrationPostProcessingTokenCounterFromBytes(const platform::Bytes &bytes) {
    if (bytes.empty()) return 0;
    auto parsed = platform::plist::parse(bytes);
    return parsed ? parsed->intValue(0) : 0;
}

void PLSetMigrationPostProcessingToken() { writeToken(0); }

bool PLIsMigrationPostProcessingTokenSet() {
    if (tokenAbsenceCached) return false;
    if (exists(tokenFullPath())) return true;
    tokenAbsenceCached = true;
    return false;
}

bool PLIsMigrationPostProcessingTokenValid() { return tokenCounter() < kTokenValidBelow; }

void PLIncrementMigrationPostProcessingToken() {
    const int64_t counter = tokenCounter();
    // Held at the top instead of wrapping round to valid.
    writeToken(counter == INT64_MAX ? counter : counter + 1);
}

void PLRemoveMigrationPostProcessingToken() { ::unlink(tokenFullPath().c_str()); }

void PLInvalidateCachedMigrationPostProcessingTokenState() { tokenAbsenceCached = false; }

PhotoLibraryMoverUpgradeshiftd::PhotoLibraryMoverUpgradeshiftd() {
    _generateMigrationFilegroupsAndOptions();
    secondsToCleanupModel_ = kPLSecondsNotComputed;
}

std::string PhotoLibraryMoverUpgradeshiftd::cameraFolderForClassification() {
    return platform::paths::resolve("/var/mobile") + "/Media/DCIM";
}

std::string PhotoLibraryMoverUpgradeshiftd::cameraFolder() { return mediaPath("DCIM"); }

void PhotoLibraryMoverUpgradeshiftd::computeSecondsToCleanupModel() const {
    if (secondsToCleanupModel_ == kPLSecondsNotComputed)
        secondsToCleanupModel_ = photos::secondsToMigrateStoreAtPath(photos::photoDatabasePath());
}

float PhotoLibraryMoverUpgradeshiftd::estimatedDuration() const {
    _setOTARestoreTokenIfNeeded();
    computeSecondsToCleanupModel();
    return float(secondsToCleanupModel_);
}

bool PhotoLibraryMoverUpgradeshiftd::performMigration() {
    _setOTARestoreTokenIfNeeded();
    _migratePhotovaultdPrefs();
    const bool cameraRoll = _migrateCameraRollFiles();
    const bool result = cameraRoll ? _migrateMetadatFilesToPhotoData() : false;
    _removeOldLargeThubnails();
    computeSecondsToCleanupModel();
    photos::cleanupModelForDataMigration();
    photos::repairPotentialModelCorruption();
    photos::dataMigrationWillFinish();
    return result;
}

void PhotoLibraryMoverUpgradeshiftd::_generateMigrationFilegroupsAndOptions() {
    const bool tablet = platform::devicefacts::boolAnswer("slatrel").value_or(false);
    if (!fileGroupsToMigrate_) fileGroupsToMigrate_.emplace();
    if (!fileGroupProcessingOptions_) fileGroupProcessingOptions_.emplace();
    if (!strayFileGroups_) strayFileGroups_.emplace();
    const std::string camera = cameraFolderForClassification();
    if (!exists(camera)) return;
    for (auto &folder : photos::PhotoCameraFolder(camera).dcfFolders()) {
        folder.considerInvalidFileGroups();
        for (auto &group : folder.fileGroups()) {
            const bool video = group.hasVideoFile();
            const std::string main = video ? group.pathForVideoFile() : group.pathForFullsizeImageFile();
            const bool obsolete = group.hasObsoleteFiles();
            const bool mainMissing = !exists(main);
            if (!obsolete && mainMissing) {
                strayFileGroups_->push_back(group);
            } else {
                uint32_t bits = 0;
                if (obsolete) bits |= kPLGroupHasObsoleteFiles;
                if (mainMissing) bits |= kPLGroupMainFileMissing;
                const bool preview = video && exists(group.pathForVideoPreviewFile());
                if (preview) bits |= kPLGroupHasVideoPreview;
                if (tablet && !exists(group.pathForPrebakedTabletThumbnailsFile())) bits |= kPLGroupTabletThumbnailsMissing;
                if (!video && !exists(group.pathForPrebakedThumbnail())) bits |= kPLGroupPrebakedThumbnailMissing;
                if (!exists(group.pathForThumbnailFile())) bits |= kPLGroupThumbnailMissing;
                // A video without its preview waits for the library to make one.
                if (!video || preview) {
                    fileGroupsToMigrate_->push_back(group);
                    fileGroupProcessingOptions_->push_back(bits);
                }
            }
            group.setWritePending(true);
        }
    }
}

const std::vector<photos::PhotoFileGroup> &PhotoLibraryMoverUpgradeshiftd::_fileGroupsToMigrate() {
    if (!fileGroupsToMigrate_) _generateMigrationFilegroupsAndOptions();
    return *fileGroupsToMigrate_;
}

const std::vector<uint32_t> &PhotoLibraryMoverUpgradeshiftd::_fileGroupProcessingOptions() {
    if (!fileGroupProcessingOptions_) _generateMigrationFilegroupsAndOptions();
    return *fileGroupProcessingOptions_;
}

const std::vector<photos::PhotoFileGroup> &PhotoLibraryMoverUpgradeshiftd::_strayFileGroups() {
    if (!strayFileGroups_) strayFileGroups_.emplace();
    return *strayFileGroups_;
}

void PhotoLibraryMoverUpgradeshiftd::_setOTARestoreTokenIfNeeded() const {
    if (didSetOTARestoreToken_ || !photos::isRestartingAfterOverTheAirMigration()) return;
    didSetOTARestoreToken_ = true;
    PLSetMigrationPostProcessingToken();
}

void PhotoLibraryMoverUpgradeshiftd::_migratePhotovaultdPrefs() {
    const Value value = platform::prefs::copyValue("photovaultd", "DCFLastDirectoryNumber");
    if (value.isNull()) return;
    // The old domain keeps the folder number until the new one holds it.
    platform::Error error;
    if (!platform::prefs::setValue("com.ovrin.photovaultd", "DCFLastDirectoryNumber", value, &error)) {
        photosLog().error("Failed to move DCFLastDirectoryNumber to com.ovrin.photovaultd: %@", error);
        return;
    }
    platform::prefs::synchronize("com.ovrin.photovaultd");
    platform::prefs::removeValue("photovaultd", "DCFLastDirectoryNumber");
    platform::prefs::synchronize("photovaultd");
}

bool PhotoLibraryMoverUpgradeshiftd::_migrateCameraRollFiles() {
    const auto &groups = _fileGroupsToMigrate();
    const auto &options = _fileGroupProcessingOptions();
    for (size_t i = 0; i < groups.size() && i < options.size(); ++i) {
        const auto &group = groups[i];
        group.createMetadataFolderIfNecessary();
        const std::string oldThumbnail = group.containingFolderPath() + "/" + group.thumbnailFileName();
        protect(oldThumbnail);
        moveItem(oldThumbnail, group.pathForThumbnailFile(), nullptr);
        if (options[i] & kPLGroupHasObsoleteFiles) group.deleteObsoleteFiles();
        if (options[i] & kPLGroupMainFileMissing)
            group.deleteFiles();
        else
            group.setWritePending(false);
    }
    for (const auto &group : _strayFileGroups()) {
        group.deleteFiles();
        group.setWritePending(false);
    }
    return true;
}

bool PhotoLibraryMoverUpgradeshiftd::_migrateMetadatFilesToPhotoData() {
    bool result = true;
    const std::string photoData = photos::photoDataDirectory();
    const std::string camera = cameraFolder();
    const std::string oldMetadata = camera + "/.MISC";
    const std::string newMetadata = photoDataPath("MISC");
    const std::string oldVideos = mediaPath("Photos/Videos");
    const std::string newVideos = photoDataPath("Videos");
    platform::Error error;
    if (!exists(photoData) && !photos::createDirectory(photoData, &error))
        photosLog().error("PhotoLibraryMoverUpgradeshiftd: Unable to create directory: %@, reason: %@", photoData, error);
    if (!exists(oldMetadata) && exists(newVideos)) return true;

    if (exists(oldMetadata)) {
        std::string listError;
        auto names = listNames(oldMetadata, &listError);
        if (!names || names->empty()) {
            if (!names)
                photosLog().error("Failed to enumerate %@. Its files won't be moved to %@. Error %@", oldMetadata,
                                  newMetadata, listError);
        } else {
            if (!photos::createDirectory(newMetadata, &error))
                photosLog().error("Failed to create directory %@ Error: %@", newMetadata, error);
            static const char *const kSkipped[] = {"Incoming", "Timelapse", "LastTimelapse", "Glimmer",
                                                   "framelapsedkeepalive"};
            for (const auto &name : *names) {
                if (name == "Info.plist" && names->size() == 1 && exists(newMetadata + "/Info.plist")) continue;
                bool skipped = false;
                for (const char *s : kSkipped) skipped = skipped || name == s;
                if (skipped) continue;
                const std::string from = oldMetadata + "/" + name, to = newMetadata + "/" + name;
                platform::Error moveError;
                if (!moveItem(from, to, &moveError))
                    photosLog().error("Failed to move %@ to %@ [Migration will continue.] Error: %@", from, to, moveError);
            }
        }
    }

    std::string listError;
    if (auto items = listNames(camera, &listError); !items) {
        photosLog().error("Failed to enumerate %@. No *OVRIN or *IMPRT directories will be migrated.", camera);
    } else {
        for (const auto &item : *items) {
            if (item.find("OVRIN") == std::string::npos && item.find("IMPRT") == std::string::npos) continue;
            const std::string source = camera + "/" + item + "/.MISC";
            const std::string destination = photoData + "/" + item;
            if (!isDirectory(source)) continue;
            std::string ignored;
            auto inside = listNames(source, &ignored);
            if (inside && inside->empty()) {
                platform::Error removeError;
                if (!removeItem(source, &removeError))
                    photosLog().error("Failed to remove empty %@. Error: %@", source, removeError);
                continue;
            }
            if (exists(destination)) {
                platform::Error removeError;
                if (!removeItem(destination, &removeError)) {
                    photosLog().error("Failed to delete existing %@ [Migration will skip %@.] Error: %@", destination,
                                      source, removeError);
                    continue;
                }
            }
            protect(source);
            platform::Error moveError;
            if (!moveItem(source, destination, &moveError)) {
                photosLog().error("Failed to move %@ to %@ [Migration will fail.] Error: %@", source, destination,
                                  moveError);
                result = false;
                break;
            }
        }
    }

    const std::string oldList = newMetadata + "/Info.plist";
    if (exists(oldList)) {
        const std::string newList = newMetadata + "/" + photos::kCameraRollListName;
        // The old list goes only once its converted copy is written: on a
        // full disk it stays for the next run.
        bool keepOld = false;
        if (!exists(newList)) {
            auto old = platform::plist::readFile(oldList);
            auto converted = old && old->isDictionary() ? photos::convertedCameraRollList(*old) : std::nullopt;
            if (converted && !platform::plist::writeFileAtomically(newList, *converted, platform::plist::Format::Xml)) {
                photosLog().error("Failed to write %@; %@ is kept", newList, oldList);
                keepOld = true;
            } else if (converted) {
                platform::keystore::setProtectionClassOfPath(newList, kProtectionClassC, false);
                platform::Error ownerError;
                if (!photos::changeFileOwnerToMobile(newList, &ownerError))
                    photosLog().error("PhotoLibraryMoverUpgradeshiftd: Unable to change owner of file at path: %@, "
                                      "reason: %@",
                                      newList, ownerError);
            }
        }
        if (!keepOld) removeItem(oldList, nullptr);
    }

    if (exists(newVideos)) return result;
    if (!photos::createDirectory(newVideos, &error)) {
        photosLog().error("Failed to create %@ [Migration will fail.] Error: %@", newVideos, error);
        return false;
    }
    if (!result) return false;
    std::vector<std::string> subpaths;
    {
        std::error_code ec;
        fs::recursive_directory_iterator it(oldVideos, ec);
        if (ec) {
            photosLog().error("Failed to enumerate old Melisto videos paths at %@ [Migration will continue.] Error: %@",
                              oldVideos, ec.message());
            return true;
        }
        for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            subpaths.push_back(fs::relative(it->path(), oldVideos, ec).string());
        }
    }
    for (const auto &subpath : subpaths) {
        const std::string source = oldVideos + "/" + subpath;
        if (!isDirectory(source) || fs::path(subpath).extension() != ".MISC") continue;
        const std::string destination = newVideos + "/" + subpath;
        // Only the destination itself is cleared: its parent may hold
        // folders this loop moved already.
        if (exists(destination)) {
            platform::Error removeError;
            if (!removeItem(destination, &removeError)) {
                photosLog().error("Failed to remove %@ to replace it with the current version [Migration will fail.] "
                                  "Error: %@",
                                  destination, removeError);
                return false;
            }
        }
        const std::string parent = fs::path(destination).parent_path().string();
        platform::Error createError;
        if (!photos::createDirectory(parent, &createError)) {
            photosLog().error("Failed to create %@ to hold the video's metadata [Migration will fail.] Error: %@", parent,
                              createError);
            return false;
        }
        protect(source);
        platform::Error moveError;
        if (!moveItem(source, destination, &moveError))
            photosLog().error("Failed to move %@ to %@ [Migration will continue.] Error: %@", source, destination,
                              moveError);
    }
    return result;
}

bool PhotoLibraryMoverUpgradeshiftd::_isDCIMAssetsDirectory(const std::string &url) {
    const std::string name = fs::path(url).filename().string();
    size_t i = 0;
    int value = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
        if (value < 100000) value = value * 10 + (name[i] - '0');
        ++i;
    }
    if (i == 0 || value < 100 || value > 999) return false;
    const std::string rest = name.substr(i);
    if (rest.empty()) return false;
    for (char c : rest)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return rest == "OVRIN" || rest == "IMPRT";
}

void PhotoLibraryMoverUpgradeshiftd::_removeOldLargeThubnails() {
    std::string error;
    auto names = listNames(photos::photoDataDirectory(), &error);
    if (!names) return;
    for (const auto &name : *names) {
        const std::string item = photos::photoDataDirectory() + "/" + name;
        if (!_isDCIMAssetsDirectory(item)) continue;
        platform::Error removeError;
        if (!removeItem(item, &removeError))
            photosLog().error("Could not remove the old large thumbnails directory %@. Error: %@", item, removeError);
    }
}

PLATFORM_RUNTIME_REGISTER(PhotoLibraryMoverUpgradeshiftd) {}

}  // namespace software
