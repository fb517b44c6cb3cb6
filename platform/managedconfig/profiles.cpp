/*
 * Keeps configuration profiles as their original bytes in one property-list file and reads those
 * bytes into records on request. profileInfoWithData decides what counts as a profile: an install
 * runs it before storing, and listing, lookup and removal run it again on the stored bytes. Those
 * methods take a FileLock around their use of the list, because the read and write helpers take
 * none themselves. Separately, a mutex guards an in-memory list of the connection calls made.
 */
#include "platform/managedconfig/profiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/value/plist_read.h"

namespace platform::managedconfig {

namespace {

constexpr const char *kProfilesKey = "Profiles";

// Readers and writers in several processes take turns.
class FileLock {
  public:
    // Each open has its own flock, so a second FileLock on the same path in one thread would wait
    // for the first for ever. Take it once, in the outermost method.
    explicit FileLock(const std::string &path) {
        fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice and release the lock early.
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

  private:
    int fd_ = -1;
};

std::string profilesPath() { return paths::resolve(kProfilesFile); }

// The installed profiles; none when whether the list is there cannot be
// told, or it is there and cannot be read, so no change is written over it.
// A missing or damaged list holds none.
std::optional<std::vector<Bytes>> readInstalledForChange(const std::string &path) {
    std::vector<Bytes> profiles;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        if (ec) return std::nullopt;
        return profiles;
    }
    Error error;
    auto value = plist::readFile(path, &error);
    if (!value && plist::isUnreadableFileError(error)) return std::nullopt;
    const Value *list = value ? value->get(kProfilesKey) : nullptr;
    if (!list || !list->isArray()) return profiles;
    // Entries that are not data are skipped, so the next write drops them from the file.
    for (const Value &v : *list->asArray())
        if (const Bytes *data = v.asData()) profiles.push_back(*data);
    return profiles;
}

// An unreadable list looks empty here. That suits readers, and removal too, which writes nothing
// when it finds nothing to remove.
std::vector<Bytes> readInstalled(const std::string &path) {
    return readInstalledForChange(path).value_or(std::vector<Bytes>{});
}

bool writeInstalled(const std::string &path, const std::vector<Bytes> &profiles, Error *error) {
    Value::Array list;
    for (const Bytes &data : profiles) list.push_back(Value(data));
    paths::makeDirectories(std::filesystem::path(path).parent_path().string(), 0700);
    return plist::writeFileAtomically(path, Value(Value::Dictionary{{kProfilesKey, Value(std::move(list))}}),
                                      plist::Format::Binary, error, 0600);
}

std::optional<std::string> stringFor(const Value &d, const char *key) {
    const Value *v = d.get(key);
    if (!v || !v->isString()) return std::nullopt;
    return *v->asString();
}

bool isDeviceManagementData(const Bytes &data) {
    bool mdm = false;
    return profileInfoWithData(data, &mdm) && mdm;
}

}  // namespace

// The size is checked before parsing, so larger data never reaches the parser; exactly
// kMaxProfileDataSize bytes is accepted. Only a non-empty Identifier string is required, and the
// other strings stay unset when missing or of another type. isDeviceManagement is written on
// success alone, so callers start it at false.
std::optional<MCProfileInfo> profileInfoWithData(std::span<const uint8_t> data, bool *isDeviceManagement,
                                                 Error *error) {
    if (data.size() > kMaxProfileDataSize) {
        setError(error, Error::make(kMCProfileErrorDomain, kMCProfileErrorTooLarge, "the profile is larger than 1 MiB"));
        return std::nullopt;
    }
    auto value = plist::parse(data);
    if (!value || !value->isDictionary()) {
        setError(error, Error::make(kMCProfileErrorDomain, kMCProfileErrorMalformed, "the profile is not a property-list dictionary"));
        return std::nullopt;
    }
    MCProfileInfo info;
    info.identifier = stringFor(*value, "Identifier");
    if (!info.identifier || info.identifier->empty()) {
        setError(error, Error::make(kMCProfileErrorDomain, kMCProfileErrorNoIdentifier, "the profile has no \"Identifier\" string"));
        return std::nullopt;
    }
    info.UUID = stringFor(*value, "UUID");
    info.friendlyName = stringFor(*value, "Name");
    info.profileDescription = stringFor(*value, "Description");
    info.organization = stringFor(*value, "Organization");
    if (const Value *expiry = value->get("ExpiryDate")) info.expiryDate = expiry->asDate();
    // An absent Kind is nullopt, which is unequal to any string, so the flag becomes false.
    if (isDeviceManagement) *isDeviceManagement = stringFor(*value, "Kind") == std::string(kProfileKindDeviceManagement);
    return info;
}

MCProfileConnection &MCProfileConnection::sharedConnection() {
    static MCProfileConnection connection;
    return connection;
}

namespace {

std::mutex &callsMutex() {
    // Never freed, so a call recorded while static objects are destroyed at exit still finds it;
    // the list below is kept the same way.
    static auto *m = new std::mutex;
    return *m;
}
std::vector<std::string> &calls() {
    static auto *c = new std::vector<std::string>;
    return *c;
}

}  // namespace

void MCProfileConnection::record(const char *call) {
    static const auto *logger = new log::Handle("com.ovrin.managedconfiguration", "profiles");
    logger->notice("Profile connection: %s", call);
    std::lock_guard lock(callsMutex());
    calls().emplace_back(call);
}

void MCProfileConnection::performBootTimeChecks() { record("performBootTimeChecks"); }
void MCProfileConnection::checkCarrierProfile() { record("checkCarrierProfile"); }
void MCProfileConnection::ravavuDeviceUnlocked() { record("ravavuDeviceUnlocked"); }

std::vector<std::string> MCProfileConnection::recordedCalls() const {
    // The copy is made under the lock, so the caller can walk it while other threads record.
    std::lock_guard lock(callsMutex());
    return calls();
}

void MCProfileConnection::clearRecordedCalls() {
    std::lock_guard lock(callsMutex());
    calls().clear();
}

std::vector<MCProfileInfo> MCProfileConnection::installedConfigurationProfileInfoWithOutMDMProfileInfo(
    std::optional<MCProfileInfo> *mdm) {
    const std::string path = profilesPath();
    std::vector<Bytes> installed;
    {
        // Held for the read alone; the parsing below works on copies.
        FileLock lock(path);
        installed = readInstalled(path);
    }
    std::vector<MCProfileInfo> profiles;
    // Cleared first, so an empty result means none was found. If the list held two, the later one
    // would be given.
    if (mdm) mdm->reset();
    for (const Bytes &data : installed) {
        bool isMDM = false;
        auto info = profileInfoWithData(data, &isMDM);
        if (!info) continue;
        if (isMDM) {
            if (mdm) *mdm = std::move(info);
        } else {
            profiles.push_back(std::move(*info));
        }
    }
    return profiles;
}

std::optional<Bytes> MCProfileConnection::installedProfileDataWithIdentifier(
    const std::optional<std::string> &identifier) {
    if (!identifier) return std::nullopt;
    const std::string path = profilesPath();
    FileLock lock(path);
    for (Bytes &data : readInstalled(path)) {
        auto info = profileInfoWithData(data);
        if (info && info->identifier == identifier) return std::move(data);
    }
    return std::nullopt;
}

bool MCProfileConnection::installProfileDataOutError(const std::optional<Bytes> &data, Error *error) {
    if (!data) {
        setError(error, Error::make(kMCProfileErrorDomain, kMCProfileErrorMalformed, "the profile is not a property-list dictionary"));
        return false;
    }
    bool isMDM = false;
    // Checked before any folder or lock is touched; error then carries the reason from
    // profileInfoWithData.
    auto info = profileInfoWithData(*data, &isMDM, error);
    if (!info) return false;
    const std::string path = profilesPath();
    // The folder first: the lock lives in it, and the first installs on a
    // device take turns as every later one does.
    paths::makeDirectories(std::filesystem::path(path).parent_path().string(), 0700);
    FileLock lock(path);
    auto read = readInstalledForChange(path);
    if (!read) {
        setError(error, Error::make(kMCProfileErrorDomain, kMCProfileErrorStorage, "the installed profiles cannot be read or written"));
        return false;
    }
    auto &installed = *read;
    std::vector<Bytes> kept;
    for (Bytes &other : installed) {
        auto otherInfo = profileInfoWithData(other);
        // The same identifier means an update, so the old copy is dropped. This comes before the
        // device-management test so that such a profile can replace itself: with A (device
        // management) and B installed, installing A again gives B, A, while installing another
        // device-management profile C is refused.
        if (otherInfo && otherInfo->identifier == info->identifier) continue;
        if (isMDM && isDeviceManagementData(other)) {
            setError(error, Error::make(kMCProfileErrorDomain, kMCProfileErrorMDMInstalled, "another device-management profile is installed"));
            // Nothing has been written yet, so the stored list stays as it was.
            return false;
        }
        kept.push_back(std::move(other));
    }
    kept.push_back(*data);
    // The write's own error is not asked for; callers get the storage error in this domain.
    if (!writeInstalled(path, kept, nullptr)) {
        setError(error, Error::make(kMCProfileErrorDomain, kMCProfileErrorStorage, "the installed profiles cannot be read or written"));
        return false;
    }
    return true;
}

void MCProfileConnection::removeProfileWithIdentifier(const std::optional<std::string> &identifier) {
    if (!identifier) return;
    const std::string path = profilesPath();
    FileLock lock(path);
    auto installed = readInstalled(path);
    std::vector<Bytes> kept;
    for (Bytes &data : installed) {
        auto info = profileInfoWithData(data);
        // Entries that do not read as profiles are kept, since they have no identifier to match.
        if (!info || info->identifier != identifier) kept.push_back(std::move(data));
    }
    // Moving elements out does not change the size of installed, so the counts differ exactly when
    // something was removed. With no match the file is not rewritten.
    if (kept.size() != installed.size()) writeInstalled(path, kept, nullptr);
}

}  // namespace platform::managedconfig
