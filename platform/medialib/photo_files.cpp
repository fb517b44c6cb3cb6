#include "platform/medialib/photo_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/users/users.h"
#include "platform/value/plist.h"

namespace platform::medialib {

namespace fs = std::filesystem;

namespace {

bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

constexpr const char *kObsoleteExtensions[] = {"BTH", "PVW"};
// Extensions that make a stem a group in its DCF folder.
constexpr const char *kGroupExtensions[] = {"JPG", "MOV", "THM", "BTH", "PVW"};

Error posixError(int e, const std::string &what) {
    return Error::make(kPOSIXErrorDomain, e, what + ": " + std::strerror(e));
}

void removeQuietly(const std::string &path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

std::string mediaDirectory() { return paths::resolve(kMediaFolder); }
std::string photoDataDirectory() { return mediaDirectory() + "/PhotoData"; }
std::string photoDatabasePath() { return photoDataDirectory() + "/Photos.sqlite"; }

PhotoFileGroup::PhotoFileGroup(std::string folder, std::string stem, std::string metadataFolder)
    : folder_(std::move(folder)), stem_(std::move(stem)), metadataFolder_(std::move(metadataFolder)) {}

bool PhotoFileGroup::hasVideoFile() const { return exists(pathForVideoFile()); }
std::string PhotoFileGroup::pathForVideoFile() const { return folder_ + "/" + stem_ + ".MOV"; }
std::string PhotoFileGroup::pathForFullsizeImageFile() const { return folder_ + "/" + stem_ + ".JPG"; }
std::string PhotoFileGroup::pathForThumbnailFile() const { return metadataFolder_ + "/" + stem_ + ".THM"; }
std::string PhotoFileGroup::pathForPrebakedThumbnail() const { return metadataFolder_ + "/" + stem_ + ".PBT"; }
std::string PhotoFileGroup::pathForPrebakedTabletThumbnailsFile() const {
    return metadataFolder_ + "/" + stem_ + ".TBT";
}
std::string PhotoFileGroup::pathForVideoPreviewFile() const { return metadataFolder_ + "/" + stem_ + ".JPG"; }

bool PhotoFileGroup::hasObsoleteFiles() const {
    for (const char *ext : kObsoleteExtensions)
        if (exists(folder_ + "/" + stem_ + "." + ext)) return true;
    return false;
}

bool PhotoFileGroup::createMetadataFolderIfNecessary() const { return createDirectory(metadataFolder_); }

void PhotoFileGroup::deleteObsoleteFiles() const {
    for (const char *ext : kObsoleteExtensions) removeQuietly(folder_ + "/" + stem_ + "." + ext);
}

void PhotoFileGroup::deleteFiles() const {
    for (const char *ext : kGroupExtensions) removeQuietly(folder_ + "/" + stem_ + "." + ext);
    for (const std::string &path : {pathForThumbnailFile(), pathForPrebakedThumbnail(),
                                    pathForPrebakedTabletThumbnailsFile(), pathForVideoPreviewFile()})
        removeQuietly(path);
}

bool PhotoFileGroup::setWritePending(bool pending) const {
    const std::string name = kWritePendingAttributePrefix + stem_;
    if (pending) {
        const char one = '1';
        return ::lsetxattr(folder_.c_str(), name.c_str(), &one, 1, 0) == 0;
    }
    return ::lremovexattr(folder_.c_str(), name.c_str()) == 0 || errno == ENODATA;
}

bool PhotoFileGroup::isWritePending() const {
    const std::string name = kWritePendingAttributePrefix + stem_;
    return ::lgetxattr(folder_.c_str(), name.c_str(), nullptr, 0) >= 0;
}

PhotoDCFFolder::PhotoDCFFolder(std::string path) : path_(std::move(path)) {}

std::vector<PhotoFileGroup> PhotoDCFFolder::fileGroups() const {
    const std::string name = fs::path(path_).filename().string();
    const std::string metadata = photoDataDirectory() + "/Metadata/DCIM/" + name;
    std::set<std::string> stems;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(path_, ec)) {
        if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) continue;
        const std::string file = entry.path().filename().string();
        const auto dot = file.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        const std::string ext = upper(file.substr(dot + 1));
        if (std::find(std::begin(kGroupExtensions), std::end(kGroupExtensions), ext) == std::end(kGroupExtensions))
            continue;
        stems.insert(file.substr(0, dot));
    }
    std::vector<PhotoFileGroup> groups;
    for (const auto &stem : stems) {
        PhotoFileGroup group(path_, stem, metadata);
        const std::string main = group.hasVideoFile() ? group.pathForVideoFile() : group.pathForFullsizeImageFile();
        if (!considerInvalid_ && !exists(main)) continue;
        groups.push_back(std::move(group));
    }
    return groups;
}

std::vector<PhotoDCFFolder> PhotoCameraFolder::dcfFolders() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(path_, ec))
        if (!entry.is_symlink(ec) && entry.is_directory(ec) && isDCFFolderName(entry.path().filename().string()))
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<PhotoDCFFolder> folders;
    for (const auto &n : names) folders.emplace_back(path_ + "/" + n);
    return folders;
}

bool isDCFFolderName(const std::string &name) {
    if (name.size() != 8) return false;
    for (size_t i = 0; i < 3; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    if (name[0] == '0') return false;
    for (size_t i = 3; i < 8; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

bool createDirectory(const std::string &path, Error *error) {
    std::error_code ec;
    fs::create_directories(path, ec);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    setError(error, posixError(ec ? ec.value() : ENOTDIR, "cannot create " + path));
    return false;
}

bool changeFileOwnerToMobile(const std::string &path, Error *error) {
    auto mobile = users::accountNamed(users::kMobileUserName);
    if (!mobile) {
        setError(error, posixError(ENOENT, "no mobile user"));
        return false;
    }
    const uid_t uid = users::hostUID(mobile->uid);
    const gid_t gid = users::hostGID(mobile->gid);
    auto failed = [&](int e) {
        setError(error, posixError(e, "cannot change the owner of " + path));
        return false;
    };
    // The media folder is the mobile user's to rearrange while the migrator
    // works: below it the file is reached through folders opened without
    // following links, so a folder swapped for a link hands over nothing
    // outside the tree.
    const std::string media = mediaDirectory();
    if (path.size() <= media.size() + 1 || path.compare(0, media.size(), media) != 0 || path[media.size()] != '/') {
        if (::lchown(path.c_str(), uid, gid) == 0) return true;
        return failed(errno);
    }
    std::vector<std::string> names;
    for (const auto &part : fs::path(path.substr(media.size() + 1)))
        if (!part.empty() && part != ".") names.push_back(part.string());
    if (names.empty()) return failed(EINVAL);
    for (const auto &name : names)
        if (name == "..") return failed(EINVAL);
    int folder = ::open(media.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return failed(errno);
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        const int next = ::openat(folder, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int saved = errno;
        ::close(folder);
        if (next < 0) return failed(saved);
        folder = next;
    }
    const int changed = ::fchownat(folder, names.back().c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    const int saved = errno;
    ::close(folder);
    return changed == 0 || failed(saved);
}

std::optional<Value> convertedCameraRollList(const Value &old) {
    const Value *items = old.get("Items");
    if (!items || !items->asArray()) return std::nullopt;
    Value::Array assets;
    for (const Value &item : *items->asArray())
        if (item.asString()) assets.push_back(item);
    return Value(Value::Dictionary{{"Version", Value(int64_t(2))}, {"Assets", Value(std::move(assets))}});
}

bool isRestartingAfterOverTheAirMigration() { return exists(paths::resolve(kOverTheAirRestoreMarker)); }

uint32_t secondsToMigrateStoreAtPath(const std::string &databasePath) {
    struct stat st {};
    if (::stat(databasePath.c_str(), &st) != 0 || st.st_size <= 0) return 0;
    const uint64_t seconds = uint64_t(st.st_size) / kMigrationBytesPerSecond + 1;
    return seconds > 0x7ffffffe ? 0x7ffffffe : uint32_t(seconds);
}

namespace {

void recordCall(const char *call) {
    const std::string file = paths::resolve(kMigrationCallsFile);
    Value::Array calls;
    if (auto read = plist::readFile(file); read && read->asArray()) calls = *read->asArray();
    calls.push_back(Value(call));
    createDirectory(fs::path(file).parent_path().string());
    plist::writeFileAtomically(file, Value(std::move(calls)), plist::Format::Xml);
}

}  // namespace

void cleanupModelForDataMigration() { recordCall("cleanupModel"); }
void repairPotentialModelCorruption() { recordCall("repairModel"); }
void dataMigrationWillFinish() { recordCall("willFinish"); }

std::vector<std::string> recordedMigrationCalls() {
    std::vector<std::string> out;
    if (auto read = plist::readFile(paths::resolve(kMigrationCallsFile)); read && read->asArray())
        for (const Value &v : *read->asArray())
            if (v.asString()) out.push_back(*v.asString());
    return out;
}

}  // namespace platform::medialib
