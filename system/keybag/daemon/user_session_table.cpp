#include "system/keybag/daemon/user_session_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock/clock.h"
#include "platform/keystore/file_protection.h"
#include "platform/keystore/keystore.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/volume/volume.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/protclassd.h"
#include "system/keybag/daemon/user_directory.h"
#include "system/keybag/daemon/user_volumes.h"

namespace sys {

UserSessionTable gUserSessionTable;
bool gIsOVFS = false;
bool gNativeOVFS = false;

namespace {

namespace plist = platform::plist;
namespace ks = platform::keystore;

constexpr const char *kNumEntries = "NUMENT";
constexpr const char *kBlob = "BLOB";
constexpr const char *kOPNSID = "OPNSID";
constexpr const char *kVolumeType = "VOLUMETYPE";
constexpr const char *kMaxUser = "MAXUSER";
constexpr const char *kMaxUserSize = "MAXUSERSIZE";
constexpr const char *kNetworkBG = "DEVICENETWORKBG";
constexpr const char *kSyncEntries = "SYNCENT";
constexpr const char *kSyncBlob = "SYNCBLOB";
constexpr const char *kLRUEntries = "LRUENT";
constexpr const char *kLRUBlob = "LRUBLOB";
// Far beyond any table a device keeps; a larger file is not read.
constexpr size_t kMaxDictionaryFile = 16 << 20;

std::optional<platform::Bytes> serializeArray(const std::vector<int32_t> &uids) {
    Value::Array array;
    for (int32_t uid : uids) array.emplace_back(int64_t{uid});
    return plist::serialize(Value(std::move(array)), plist::Format::Binary);
}

// The numbers above 501 of a serialised list, the whole array walked.
std::vector<int32_t> parseUIDList(const Value *blob) {
    std::vector<int32_t> uids;
    if (!blob || !blob->isData()) return uids;
    auto parsed = convertBinaryToObject(blob->asData()->data(), blob->asData()->size());
    if (!parsed || !parsed->isArray()) return uids;
    for (const Value &v : *parsed->asArray()) {
        auto n = v.asInt();
        if (n && *n > kMobileUID && *n <= INT32_MAX) uids.push_back(static_cast<int32_t>(*n));
    }
    return uids;
}

std::string describeList(const std::vector<int32_t> &uids) {
    std::string text = "(";
    for (size_t i = 0; i < uids.size(); ++i) text += (i ? ", " : "") + std::to_string(uids[i]);
    return text + ")";
}

void appendOnce(std::vector<int32_t> &list, int32_t uid) {
    auto it = std::find(list.begin(), list.end(), uid);
    if (it != list.end()) list.erase(it);
    list.push_back(uid);
}

void removeFirst(std::vector<int32_t> &list, int32_t uid) {
    auto it = std::find(list.begin(), list.end(), uid);
    if (it != list.end()) list.erase(it);
}

// Reads one optional list of the file: count key, blob key and the logs.
void loadList(const Value &file, const char *countKey, const char *blobKey, std::vector<int32_t> &list,
              const char *none, const char *invalid, const char *found, const char *current, const char *empty) {
    const Value *count = file.get(countKey);
    if (!count) {
        KBLog("diskLoadUserSessions", none, -1);
        return;
    }
    const int64_t n = count->intValue(0);
    if (n <= 0) {
        KBLog("diskLoadUserSessions", invalid, static_cast<int>(n));
        return;
    }
    KBLog("diskLoadUserSessions", found, static_cast<int>(n));
    list = parseUIDList(file.get(blobKey));
    if (!list.empty()) KBLog("diskLoadUserSessions", current, describeList(list));
    else KBLog("diskLoadUserSessions", empty);
}

}  // namespace

void resetUserSessionTable() {
    gUserSessionTable = UserSessionTable{};
    gIsOVFS = false;
    gNativeOVFS = false;
}

// --- dictionary files ---

int store_binary_dict(const Value &dictionary, const std::string &path, unsigned mode) {
    auto bytes = plist::serialize(dictionary, plist::Format::Binary);
    if (!bytes) {
        KBLog(__func__, "Can't serialize dictionary");
        return -1;
    }
    const std::string file = platform::paths::resolve(path);
    const std::string temporary = file + ".tmp";
    ::unlink(temporary.c_str());
    const int fd = ks::openProtected(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                     static_cast<mode_t>(mode), ks::kProtectionClassD);
    if (fd < 0) {
        KBLog(__func__, "Could not create %s: %s", path, std::strerror(errno));
        return -1;
    }
    size_t at = 0;
    while (at < bytes->size()) {
        ssize_t n = ::write(fd, bytes->data() + at, bytes->size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            KBLog(__func__, "Could not write to %s: %s", path, std::strerror(n < 0 ? errno : EIO));
            ::close(fd);
            ::unlink(temporary.c_str());
            return -1;
        }
        at += static_cast<size_t>(n);
    }
    // The umask never widens nor narrows what the caller asked for.
    ::fchmod(fd, static_cast<mode_t>(mode));
    if (::fsync(fd) != 0) {
        KBLog(__func__, "Unable to fsync %s: %s", path, std::strerror(errno));
        ::close(fd);
        ::unlink(temporary.c_str());
        return -1;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        KBLog(__func__, "Could not write to %s: %s", path, std::strerror(errno));
        ::unlink(temporary.c_str());
        return -1;
    }
    // The rename itself reaches stable storage with its folder.
    const size_t slash = file.find_last_of('/');
    const int folder = ::open(slash == std::string::npos ? "." : file.substr(0, std::max<size_t>(slash, 1)).c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return 0;
}

std::optional<Value> load_binary_dict(const std::string &path) {
    const int fd = ::open(platform::paths::resolve(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        KBLog(__func__, "Could not open %s: %s", path, std::strerror(errno));
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        KBLog(__func__, "Could not fstat %s: %s", path, std::strerror(errno));
        ::close(fd);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<size_t>(st.st_size) > kMaxDictionaryFile) {
        KBLog(__func__, "Could not allocate buffer");
        ::close(fd);
        return std::nullopt;
    }
    platform::Bytes bytes(static_cast<size_t>(st.st_size));
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            KBLog(__func__, "Could not read %s: %s", path, std::strerror(errno));
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        at += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes.resize(at);
    auto value = plist::parse(bytes);
    if (!value || !value->isDictionary()) {
        KBLog(__func__, "Could not create dictionary from stream");
        return std::nullopt;
    }
    return value;
}

std::optional<Value> convertBinaryToObject(const uint8_t *bytes, size_t length) {
    if (!bytes && length) return std::nullopt;
    auto value = plist::parse(std::span<const uint8_t>(bytes, length));
    if (!value) KBLog(__func__, "Could not create object from stream");
    return value;
}

// --- persistence ---

int diskSaveUserSessions() {
    UserSessionTable &t = gUserSessionTable;
    if (t.sessions.empty()) {
        KBLog(__func__, "No UserSessions");
        KBLog(__func__, "SaveAllUserSessions failed");
        return 0;
    }
    Value file = Value::dictionary();
    file.set(kNumEntries, Value(int64_t{t.count}));
    Value::Array array;
    for (const auto &s : t.sessions) array.push_back(s ? *s : Value());
    if (auto blob = plist::serialize(Value(std::move(array)), plist::Format::Binary)) {
        KBLog(__func__, "SESSION TABLE TO BLOB");
        file.set(kBlob, Value(std::move(*blob)));
    } else {
        KBLog(__func__, "SESSION TABLE TO BLOB FAILED");
    }
    file.set(kOPNSID, Value(t.opnsCounter));
    if (t.volumeType) {
        file.set(kVolumeType, Value(*t.volumeType));
        KBLog(__func__, "SAVED VOLTYPE to DISk");
    }
    if (t.maxUsers != -1) {
        file.set(kMaxUser, Value(int64_t{t.maxUsers}));
        file.set(kMaxUserSize, Value(t.userVolumeSize));
    }
    if (t.backgroundNetwork > 0) file.set(kNetworkBG, Value(int64_t{t.backgroundNetwork}));
    if (!t.syncBubbles.empty()) {
        file.set(kSyncEntries, Value(static_cast<int64_t>(t.syncBubbles.size())));
        if (auto blob = serializeArray(t.syncBubbles)) file.set(kSyncBlob, Value(std::move(*blob)));
        KBLog(__func__, "SAVED bubble UID with entries %d", static_cast<int>(t.syncBubbles.size()));
    } else {
        KBLog(__func__, "NOTHING TO SAVE FOR SYNC BUBBLE UID LIST");
    }
    if (!t.lru.empty()) {
        KBLog(__func__, "Setting LRU list array length:%d", static_cast<int>(t.lru.size()));
        file.set(kLRUEntries, Value(static_cast<int64_t>(t.lru.size())));
        if (auto blob = serializeArray(t.lru)) file.set(kLRUBlob, Value(std::move(*blob)));
        KBLog(__func__, "SAVED LRU entries %d", static_cast<int>(t.lru.size()));
    } else {
        KBLog(__func__, "NOTHING TO SAVE IN LRU UID LIST");
    }
    if (store_binary_dict(file, kUserSessionFile) != 0) {
        KBLog(__func__, "failed to write diskSaveUserSessions dict");
        return 0;
    }
    KBLog(__func__, "diskSaveUserSessions Success");
    return 1;
}

int diskLoadUserSessions(int addEntries) {
    UserSessionTable &t = gUserSessionTable;
    auto loaded = load_binary_dict(kUserSessionFile);
    if (!loaded) {
        KBLog("LoadAllUserSessions", "diskLoadUserSessions failed");
        return 0;
    }
    const Value &file = *loaded;
    const Value *opns = file.get(kOPNSID);
    t.opnsCounter = opns ? opns->asInt().value_or(-1) : -1;
    KBLog(__func__, "diskLoadUserSessions, OPNSID:, set to %llu", static_cast<unsigned long long>(t.opnsCounter));

    bool readSessions = false;
    const Value *numEntries = file.get(kNumEntries);
    const int64_t count = numEntries ? numEntries->intValue(0) : 0;
    if (count != 0) {
        readSessions = true;
        t.sessions.clear();
        t.count = 0;
        const Value *blob = file.get(kBlob);
        std::optional<Value> array;
        if (blob && blob->isData()) array = convertBinaryToObject(blob->asData()->data(), blob->asData()->size());
        if (array && array->isArray()) {
            // A blob shorter than its count is read as far as it goes.
            const Value::Array &entries = *array->asArray();
            const size_t n = count < 0 ? 0 : std::min(entries.size(), static_cast<size_t>(count));
            for (size_t i = 0; i < n; ++i) {
                const Value &entry = entries[i];
                if (!entry.isDictionary()) {
                    KBLog(__func__, "Found problem with conversion with index %d", static_cast<int>(i));
                    continue;
                }
                if (UserSessionInt(entry, kMKBUserSessionIDKey) <= kMobileUID) continue;
                addUserSessionToTable(std::make_shared<Value>(entry), addEntries);
            }
        }
        Value::Array shown;
        for (const auto &s : t.sessions) shown.push_back(*s);
        KBLog(__func__, "Reloaded _gUserSessionTable %@", Value(std::move(shown)));
    }

    const Value *maxUser = file.get(kMaxUser);
    // A count the field cannot hold is no count: cut to 32 bits it would be another one.
    const std::optional<int64_t> most = maxUser ? maxUser->asInt() : std::nullopt;
    if (most && *most >= INT32_MIN && *most <= INT32_MAX) {
        t.maxUsers = static_cast<int32_t>(*most);
        const Value *size = file.get(kMaxUserSize);
        t.userVolumeSize = size ? size->intValue(0) : 0;
    } else {
        t.maxUsers = -1;
        t.userVolumeSize = 0;
    }
    const Value *bg = file.get(kNetworkBG);
    t.backgroundNetwork = bg && bg->intValue(0) > 0 && bg->intValue(0) <= INT32_MAX ? static_cast<int32_t>(bg->intValue(0)) : 0;

    loadList(file, kSyncEntries, kSyncBlob, t.syncBubbles, "FOUND NO SYNC BUBBLE UIDS:%d", "INVSALID NUMSYNC:%d",
             "LOAD found %d BUBBLE entries", "CURRENT ENTRIES for SYNC BUBBLE TABLE: %@",
             "NO ENTRIES for SYNC BUBBLE TABLE");
    loadList(file, kLRUEntries, kLRUBlob, t.lru, "FOUND NO LRU TABLE UIDS:%d", "INVSALID numLRU:%d",
             "LOAD found %d LRU entries", "CURRENT ENTRIES for LRU TABLE: %@", "NO ENTRIES for LRU TABLE");

    const Value *volumeType = file.get(kVolumeType);
    if (volumeType) {
        KBLog(__func__, "Found VolumeType in saved dictionary");
        const std::string type = volumeType->stringValue();
        if (type == kMKBUserSessionOVFSNativeVolume) {
            gIsOVFS = gNativeOVFS = true;
            t.volumeType = type;
            KBLog(__func__, "VOL:Native");
        } else if (type == kMKBUserSessionOVFSConvertedVolume) {
            gIsOVFS = true;
            gNativeOVFS = false;
            t.volumeType = type;
            KBLog(__func__, "VOL:CONV");
        } else {
            gIsOVFS = gNativeOVFS = false;
            t.volumeType = kMKBUserSessionOLFSPlusVolume;
            KBLog(__func__, "VOL:OLFS");
        }
    } else {
        KBLog(__func__, "FOUND NO VOLUMETYPE, setting up volume type");
        if (IsOVFSDevice()) {
            gIsOVFS = true;
            if (gNativeOVFS) {
                t.volumeType = kMKBUserSessionOVFSNativeVolume;
                KBLog(__func__, "Set the new volume type to OVFSNativeDevice");
            } else {
                t.volumeType = kMKBUserSessionOVFSConvertedVolume;
                KBLog(__func__, "Set the new volume type to OVFSConvertedDevice");
            }
            for (const auto &session : t.sessions) {
                if (!session || !session->isDictionary()) break;
                Value &s = *session;
                if (!s.contains(kMKBUserSessionUserVolumeTypeKey)) s.set(kMKBUserSessionUserVolumeTypeKey, Value(*t.volumeType));
                if (gNativeOVFS) {
                    if (!s.contains(kUserSessionNeedsMountKey))
                        s.set(kUserSessionNeedsMountKey, Value(UserSessionInt(s, kMKBUserSessionIDKey) != kLoginWindowUID));
                    continue;
                }
                if (auto home = UserSessionString(s, kMKBUserSessionHomeDirKey)) {
                    KBLog(__func__, "Setting OVFSIOC_MAINTAIN_DIR_STATS");
                    if (platform::volume::setMaintainDirectoryStatistics(platform::paths::resolve(*home), true) == 0)
                        KBLog(__func__, "OVFSIOC_MAINTAIN_DIR_STATS set on %s", *home);
                    else
                        KBLog(__func__, "Failed to set OVFSIOC_MAINTAIN_DIR_STATS on %s", *home);
                }
                if (!s.contains(kUserSessionNeedsMountKey)) s.set(kUserSessionNeedsMountKey, Value(false));
            }
        } else {
            gIsOVFS = false;
            t.volumeType = kMKBUserSessionOLFSPlusVolume;
        }
        diskSaveUserSessions();
    }

    if (!readSessions) return 0;
    Value::Array shown;
    for (const auto &s : t.sessions) shown.push_back(*s);
    KBLog(__func__, "Read user sessions in _gUserSessionTable %@", Value(std::move(shown)));
    return 1;
}

// --- lookups ---

namespace {

template <class Match>
UserSession findSession(Match match) {
    for (const auto &s : gUserSessionTable.sessions) {
        if (!s || !s->isDictionary()) {
            KBLog("findUsersession", "got NULL dictionary");
            continue;
        }
        if (match(*s)) return s;
    }
    return nullptr;
}

}  // namespace

UserSession findUsersessionByUID(int32_t uid) {
    return findSession([uid](const Value &s) {
        const Value *v = s.get(kMKBUserSessionIDKey);
        return v && v->asInt() && *v->asInt() == uid;
    });
}

UserSession findUsersessionByUUID(const std::string &uuid) {
    return findSession([&](const Value &s) {
        const Value *v = s.get(kMKBUserSessionUUIDKey);
        return v && v->isString() && *v->asString() == uuid;
    });
}

UserSession findUsersessionByName(const std::string &name) {
    return findSession([&](const Value &s) {
        const Value *v = s.get(kMKBUserSessionNameKey);
        return v && v->isString() && *v->asString() == name;
    });
}

UserSession findUsersessionByForeground() {
    KBLog(__func__, "Finding ForeGround session");
    UserSession s = findSession([](const Value &s) { return UserSessionBool(s, kMKBUserSessionForegroundKey); });
    if (s) KBLog(__func__, "FOUND ForeGround session");
    return s;
}

UserSession _copyUserSessionWithOptions(const Value &options) {
    if (const Value *uid = options.get(kMKBUserSessionIDKey)) {
        auto n = uid->isBool() ? std::nullopt : uid->asInt();
        if (!n || *n == -1 || *n < INT32_MIN || *n > INT32_MAX) {
            KBLog(__func__, "Error: USESSION_SET_UID was set but no UserSessionID was given!");
            return nullptr;
        }
        return findUsersessionByUID(static_cast<int32_t>(*n));
    }
    if (const Value *uuid = options.get(kMKBUserSessionUUIDKey)) {
        if (!uuid->isString()) {
            KBLog(__func__, "Error: USESESSION_SET_UUID was set but no UserSessionUUID was given!");
            return nullptr;
        }
        return findUsersessionByUUID(*uuid->asString());
    }
    if (const Value *name = options.get(kMKBUserSessionNameKey)) {
        if (!name->isString()) {
            KBLog(__func__, "Error: USESSION_SET_NAME was set but no UserSessionName was given!");
            return nullptr;
        }
        return findUsersessionByName(*name->asString());
    }
    return nullptr;
}

int32_t findCurrentForegroundID() {
    for (const auto &s : gUserSessionTable.sessions)
        if (s && UserSessionBool(*s, kMKBUserSessionForegroundKey)) return UserSessionInt(*s, kMKBUserSessionIDKey);
    return -1;
}

std::optional<std::vector<int32_t>> findAllUserSessionIDs() {
    std::optional<std::vector<int32_t>> ids;
    KBQueues::shared().userManager->sync([&] {
        if (gUserSessionTable.sessions.empty()) {
            KBLog("findAllUserSessionIDs", "Did not find any session in handle_UserSessionListIDs");
            return;
        }
        ids.emplace();
        for (const auto &s : gUserSessionTable.sessions)
            ids->push_back(s && s->isDictionary() ? UserSessionInt(*s, kMKBUserSessionIDKey) : -1);
    });
    return ids;
}

// --- changes ---

void addUserSessionToTable(const UserSession &session, int addEntry) {
    if (!session) return;
    gUserSessionTable.exists = true;
    gUserSessionTable.sessions.push_back(session);
    gUserSessionTable.count = static_cast<int32_t>(gUserSessionTable.sessions.size());
    if (addEntry == 1) addpasswd_entry(*session);
}

void AppendSyncBubbleSession(int32_t uid) {
    appendOnce(gUserSessionTable.syncBubbles, uid);
    KBLog(__func__, "ADDING UID:%d to BUBBLE TABLE: table %@", uid, describeList(gUserSessionTable.syncBubbles));
}

void RemoveSyncBubbleSession(int32_t uid) {
    removeFirst(gUserSessionTable.syncBubbles, uid);
    KBLog(__func__, "REMOVING UID:%d to BUBBLE TABLE", uid);
}

void AppendLRUSession(int32_t uid) { appendOnce(gUserSessionTable.lru, uid); }

void RemoveLRUSession(int32_t uid) { removeFirst(gUserSessionTable.lru, uid); }

int32_t leastRecentlyUsedUID() { return gUserSessionTable.lru.empty() ? -1 : gUserSessionTable.lru.front(); }

void clearSyncBubbleContent(const UserSession &given, int32_t uid) {
    UserSession session = given ? given : findUsersessionByUID(uid);
    if (!session) return;
    if (auto *d = session->asDictionary()) {
        d->erase(kUserSessionSyncMachServicesKey);
        d->erase(kUserSessionSyncTasksKey);
        if (d->count(kMKBUserSessionDirtyKey)) (*d)[kMKBUserSessionDirtyKey] = Value(false);
    }
    RemoveSyncBubbleSession(uid);
}

int _setUserSessionAttributeOfType(Value &target, const Value &source, const std::string &key, Value::Type type) {
    const Value *v = source.get(key);
    if (!v) {
        KBLog(__func__, "Error: _setAttributeOfType expected key %@ to be present in the source dictionary", key);
        return 0;
    }
    if (v->type() != type) {
        KBLog(__func__, "Error: _setAttributeOfType expected %@ to be of type %lu (was %lu)", key,
              static_cast<unsigned long>(type), static_cast<unsigned long>(v->type()));
        return 0;
    }
    target.set(key, *v);
    return 1;
}

// --- typed readers ---

int32_t UserSessionInt(const Value &session, const char *key) {
    const Value *v = session.get(key);
    auto n = v && !v->isBool() ? v->asInt() : std::nullopt;
    return n && *n >= INT32_MIN && *n <= INT32_MAX ? static_cast<int32_t>(*n) : -1;
}

int64_t UserSessionInt64(const Value &session, const char *key) {
    const Value *v = session.get(key);
    auto n = v && !v->isBool() ? v->asInt() : std::nullopt;
    return n ? *n : -1;
}

bool UserSessionBool(const Value &session, const char *key) {
    const Value *v = session.get(key);
    return v && v->isBool() && v->boolValue();
}

std::optional<std::string> UserSessionString(const Value &session, const char *key) {
    const Value *v = session.get(key);
    if (!v || !v->isString()) return std::nullopt;
    return *v->asString();
}

const platform::Bytes *UserSessionData(const Value &session, const char *key) {
    const Value *v = session.get(key);
    return v ? v->asData() : nullptr;
}

bool UserSessionCString(const Value &session, const char *key, char *buffer, size_t size) {
    auto s = UserSessionString(session, key);
    if (!s || !buffer || s->size() + 1 > size) return false;
    std::memcpy(buffer, s->c_str(), s->size() + 1);
    return true;
}

// --- the user count ---

int32_t limitNumberofUserSession(int32_t count) {
    int32_t result = -1;
    KBQueues::shared().userManager->sync([&] {
        UserSessionTable &t = gUserSessionTable;
        KBLog("limitNumberofUserSession", "Request config is %d, at the moment it is %d", count, t.maxUsers);
        if (count == -1) {
            result = t.maxUsers;
            KBLog("limitNumberofUserSession", "NumUSer Query  returning %d", result);
            return;
        }
        if (count < 1 || count > t.maxUsers) {
            KBLog("limitNumberofUserSession", "FAILED TO SET NumUser config");
            return;
        }
        t.maxUsers = count;
        result = count;
        KBLog("limitNumberofUserSession", "NumUSer config set to is %d", count);
        diskSaveUserSessions();
    });
    return result;
}

// --- the multi-user word ---

bool readMultiUserConfig(uint32_t *word) {
    uint32_t value = 0;
    size_t size = sizeof(value);
    if (platform::clock::sysctlbyname(platform::clock::kMultiUserConfigName, &value, &size, nullptr, 0) != 0)
        return false;
    if (word) *word = value;
    return true;
}

bool writeMultiUserConfig(uint32_t word) {
    return platform::clock::sysctlbyname(platform::clock::kMultiUserConfigName, nullptr, nullptr, &word,
                                         sizeof(word)) == 0;
}

bool isMultiUserMode() {
    uint32_t word = 0;
    return readMultiUserConfig(&word) && (word & platform::clock::kMultiUserModeBit);
}

int32_t kernelForegroundUID() {
    uint32_t word = 0;
    if (!readMultiUserConfig(&word) || !(word & platform::clock::kMultiUserModeBit)) return -1;
    return static_cast<int32_t>(word & ~platform::clock::kMultiUserModeBit);
}

}  // namespace sys
