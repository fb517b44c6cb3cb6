// HSMClientConnection's operations on paths a client names inside one of
// its containers: staging shared content in a system group container, the
// user-managed assets directory of an app's data container and its assets,
// and the network agent's view of a VPN plug-in's container. A client's
// path is walked component by component on directory descriptors, never
// through a symbolic link, and the move acts on the descriptors checked, so
// a link swapped in after the check cannot lead it elsewhere.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <random>
#include <utility>

#include "platform/users/users.h"
#include "software/containers/client_connection.h"
#include "software/containers/code_signing_mapping.h"
#include "software/containers/configuration.h"
#include "software/containers/container_cache.h"
#include "software/containers/file_manager.h"
#include "software/containers/locks.h"

namespace software {

namespace {

// The start of an assets directory's name;
// userManagedAssetsPathForUserIdentifierIsRelativeCreateIfNecessaryExistedWithError appends six
// random characters and keeps the result in the container's metadata, so the folder is found by
// the stored name and not by this prefix.
constexpr const char *kAssetsPrefix = "com.ovrin.UserManagedAssets.";
constexpr const char *kTunnelSessionIdentifier = "com.ovrin.tunnelsessiond";
// Unlike its two neighbours this is not compared with the caller: it names the process whose
// sandbox mapping setNetRelayForUserIdentifierContainerClassWithError changes.
constexpr const char *kTunnelAgentIdentifier = "com.ovrin.tunnelagent";
constexpr const char *kInternalTestClientIdentifier = "com.ovrin.homesilod.testclient";

// Sole owner of a descriptor. Move assignment closes the one held before, which lets
// HSMOpenBeneath step down a path with a single variable and no more than two folders open in its
// loop.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd &operator=(Fd &&o) noexcept {
        // Without this test, assigning an object to itself would close the descriptor and then
        // keep its number.
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

// Holds the lock of one container, by its UUID, for as long as the object lives, so each early
// return releases it. Copying is deleted because a copy would unlock the same key a second time.
class UUIDLock {
  public:
    explicit UUIDLock(std::string key) : key_(std::move(key)) { _lock_identifier(key_, true); }
    ~UUIDLock() { unlock_identifier(key_); }
    UUIDLock(const UUIDLock &) = delete;
    UUIDLock &operator=(const UUIDLock &) = delete;

  private:
    std::string key_;
};

// O_NOFOLLOW guards only the last component of a path, so callers pass a single name and go down
// one level per call.
Fd openDirectoryNoFollow(int at, const char *name) {
    return Fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

// Splits the path, opens each folder on the way and leaves the last component unopened: the caller
// gets the parent's descriptor and the name to use with the *at calls. A last component that does
// not exist is still a success, with exists false, so that a move's destination can be named.
bool HSMOpenBeneath(int baseFd, const std::string &relative, HSMBeneathItem *item) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound includes the size so that the part after the last slash is handled too; start then
    // becomes size plus one and ends the loop. For a//b/./c the parts are a, b and c.
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        std::string part = relative.substr(start, end - start);
        // A parent reference is refused outright and not resolved, even where it would stay
        // inside, as in a/../b.
        if (part == "..") return false;
        if (!part.empty() && part != "." && part.find('\0') == std::string::npos) parts.push_back(std::move(part));
        // A name with a NUL inside would be cut short by c_str, and another entry than the one
        // asked for would be opened.
        if (!part.empty() && part.find('\0') != std::string::npos) return false;
        start = end + 1;
    }
    // An empty path, a lone dot or a lone slash names the base itself, which has no parent or name
    // to hand back below it.
    if (parts.empty()) return false;
    // Works on a duplicate, so that closing the folders on the way does not close the caller's
    // base.
    Fd dir(::fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
    if (!dir) return false;
    // Stops one short of the end: for a/b/c it opens a and then b, and c is left to the fstatat
    // below. A link or a plain file on the way fails the open and with it the call.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        Fd next = openDirectoryNoFollow(dir.get(), parts[i].c_str());
        if (!next) return false;
        dir = std::move(next);
    }
    struct stat st {};
    item->exists = ::fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // Only a missing entry counts as not existing; with other errors nothing is known about it, so
    // the call fails.
    if (!item->exists && errno != ENOENT) return false;
    item->isLink = item->exists && S_ISLNK(st.st_mode);
    item->name = parts.back();
    // An item may be filled twice; the descriptor from the earlier call is closed before it is
    // overwritten.
    if (item->parentFd >= 0) ::close(item->parentFd);
    // dir closes its own descriptor on return, so the item gets a duplicate that lives until its
    // destructor. If duplication fails, parentFd is negative and there is nothing to close.
    item->parentFd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    return item->parentFd >= 0;
}

HSMBeneathItem::~HSMBeneathItem() {
    if (parentFd >= 0) ::close(parentFd);
}

// Input, entitlement and the container's existence are settled first; then, under the container's
// lock, both ends are resolved, the source's ACLs standardized and the item renamed. The result is
// the full path of the destination.
std::optional<std::string> HSMClientConnection::stageSharedContentForIdentifierSourceRelativePathDestRelativePathWithError(
    const Value *group, const Value *source, const Value *dest, uint64_t *error) {
    // Stores the code when the caller gave a place for it and yields the empty result, so each
    // failure below is a single return.
    auto fail = [&](const Error &e) {
        if (error) *error = hsmCode(e);
        return std::nullopt;
    };
    auto shown = [](const Value *v) { return v ? v->description() : std::string("(null)"); };
    if (!group || !group->isString() || !source || !source->isString() || !dest || !dest->isString())
        return fail(HSM_ERROR(kHSMErrorInvalidArgument, true, "Can't act on invalid input: ID: %@, source: %@, dest: %@",
                              shown(group), shown(source), shown(dest)));
    const std::string &g = *group->asString(), &p = *source->asString(), &q = *dest->asString();
    if (containsDotDotPathComponents(p) || containsDotDotPathComponents(q))
        return fail(HSM_ERROR(kHSMErrorInvalidParameter, true, "Paths can't contain dots. source: %@, dest: %@", p, q));
    std::optional<std::vector<std::string>> groups;
    auto mapping = HSMCodeSigningMapping::sharedInstance();
    if (mapping && clientBundleIdentifier_) groups = mapping->systemGroupIdentifiersForIdentifier(*clientBundleIdentifier_);
    // With no mapping, no client identifier or no groups listed for the client, groups stays empty
    // and the request is refused in the same way as one for a group that is not in the list.
    if (!groups || std::find(groups->begin(), groups->end(), g) == groups->end())
        return fail(HSM_ERROR(kHSMErrorNotEntitled, true, "%@ not entitled for system group container %@",
                              clientBundleIdentifier_.value_or("(null)"), g));
    Error lookupError;
    // Looked up in the cache only, as class 13 and not transient; a missing container is an error
    // here and is not created.
    auto m = HSMContainerCache::sharedInstance().containerForUserContentClassIdentifierTransientError(
        kHSMSystemUserId, 13, &g, false, &lookupError);
    if (!m)
        return fail(HSM_ERROR(kHSMErrorNotFound, true, "System group container with identifier %@ not found: %@", g,
                              lookupError.description()));
    // Held until the function returns, so both lookups and the rename happen under one lock. The
    // descriptors below are declared later and so are closed before it is released.
    UUIDLock lock(m->uuid().string());
    const std::string srcUrl = appendingPathComponent(m->url(), p), dstUrl = appendingPathComponent(m->url(), q);
    Fd base(::open(m->url().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    HSMBeneathItem src, dst;
    // The source must exist and must not itself be a link. For the destination below only the last
    // component may be missing: with d absent, d/file fails at opening d, while file in an
    // existing folder is accepted.
    if (!base || !HSMOpenBeneath(base.get(), p, &src) || !src.exists || src.isLink)
        return fail(HSM_ERROR(kHSMErrorInvalidPath, true, "Invalid source URL %@ for %@ at %@", srcUrl, g, m->url()));
    if (!HSMOpenBeneath(base.get(), q, &dst) || dst.isLink)
        return fail(HSM_ERROR(kHSMErrorInvalidPath, true, "Invalid dest URL %@ for %@ at %@", dstUrl, g, m->url()));
    Error aclError;
    // Done before the rename, so the content arrives with its ACLs already in order, and a failure
    // here leaves it at its source.
    if (!HSMFileManager::defaultManager().standardizeACLsAtURLIsSystemContainerError(srcUrl, false, &aclError))
        return fail(HSM_ERROR_U(kHSMErrorACL, &aclError, true, "Failed to standardize ACLs for %@ at %@: %@", g, srcUrl,
                                aclError.description()));
    // Both ends are given as a parent descriptor and a plain name, so no path is resolved again.
    // An existing file at the destination is replaced by a file; a folder with content there makes
    // the rename fail.
    if (::renameat(src.parentFd, src.name.c_str(), dst.parentFd, dst.name.c_str()) != 0) {
        // Saved at once, because building the error below may make calls that change errno.
        const int e = errno;
        return fail(HSM_ERROR(kHSMErrorSharedContentMove, true, "Failed move for %@ from %@ to: %@: %@", g, srcUrl, dstUrl,
                              std::strerror(e)));
    }
    return dstUrl;
}

// Returns the assets directory recorded in the app container's metadata or, when create is set and
// it is not on disk, makes one and records it. The flag concerns that directory alone: the data
// container must already be there.
std::optional<std::string> HSMClientConnection::userManagedAssetsPathForUserIdentifierIsRelativeCreateIfNecessaryExistedWithError(
    uint32_t u, const Value *identifier, bool isRelative, bool create, bool *existed, uint64_t *error) {
    if (existed) *existed = false;
    auto fail = [&](const Error &e) {
        if (error) *error = hsmCode(e);
        return std::nullopt;
    };
    if (!identifier || !identifier->isString())
        return fail(HSM_ERROR(kHSMErrorInvalidArgument, true, "Can't act on invalid input: ID: %@",
                              identifier ? identifier->description() : std::string("(null)")));
    const std::string &id = *identifier->asString();
    // Without the entitlement a client may ask for its own identifier only. A client with no
    // identifier compares unequal to every string and is refused as well.
    if (!entitled_ && clientBundleIdentifier_ != id)
        return fail(HSM_ERROR(kHSMErrorInvalidParameter, true, "%@ trying to retrieve path for identifier: %@ without entitlement",
                              clientBundleIdentifier_.value_or("(null)"), id));
    Error lookupError;
    auto m = HSMContainerCache::sharedInstance().containerForUserContentClassIdentifierTransientError(u, 2, &id, false,
                                                                                                    &lookupError);
    if (!m)
        return fail(HSM_ERROR(kHSMErrorInvalidArgument, true,
                              "Failed to create app data container for user managed assets path for %@: %@", id,
                              lookupError.description()));
    if (m->url().empty())
        return fail(HSM_ERROR(kHSMErrorInvalidArgument, true, "No URL in container metadata object: %@", m->description()));
    // Covers reading the recorded name, making the folder and writing the metadata. Of two
    // requests for the same container the second waits and can then find the first one's folder.
    UUIDLock lock(m->uuid().string());
    const std::string library = appendingPathComponent(m->url(), "Library");
    Fd base(::open(m->url().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd lib = base ? openDirectoryNoFollow(base.get(), "Library") : Fd();
    std::string name;
    bool found = false;
    if (lib && m->userManagedAssetsDirName()) {
        struct stat st {};
        name = *m->userManagedAssetsDirName();
        // The recorded name must be a single component, and what lies there a real folder and not
        // a link. Otherwise it counts as not found, and with create set a new name replaces it.
        found = name.find('/') == std::string::npos &&
                ::fstatat(lib.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!found) {
        if (!create) return fail(HSM_ERROR(kHSMErrorUserManagedPathNotFound, false, "User managed path for %u:%@ Not Found", u, id));
        // Library itself is not created here; a container without one gives an error.
        if (!lib)
            return fail(HSM_ERROR(kHSMErrorCreateSubDir, true, "Failed to create user managed assets dir at %@: %@", library,
                                  std::strerror(errno)));
        static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device rd;
        bool made = false;
        // Another name is tried only when the last one was taken; other errors would come back
        // each time and end the loop at once.
        for (int attempt = 0; attempt < 100 && !made; ++attempt) {
            name = kAssetsPrefix;
            // sizeof counts the closing NUL, 63 in all, so the remainder is taken by 62 and the
            // index runs from 0 to 61. Six such characters allow 62^6, about 57 billion names.
            for (int i = 0; i < 6; ++i) name += kChars[rd() % (sizeof(kChars) - 1)];
            made = ::mkdirat(lib.get(), name.c_str(), 0700) == 0;
            if (!made && errno != EEXIST) break;
        }
        if (!made)
            return fail(HSM_ERROR(kHSMErrorCreateSubDir, true, "Failed to create user managed assets dir at %@: %@", library,
                                  std::strerror(errno)));
        Fd dir = openDirectoryNoFollow(lib.get(), name.c_str());
        const std::string path = appendingPathComponent(library, name);
        // The folder starts closed to others at 0700 and is opened up here. fchmod sets 0755
        // exactly, whereas a mode given to mkdirat is reduced by the umask.
        if (!dir || ::fchmod(dir.get(), 0755) != 0)
            return fail(HSM_ERROR(kHSMErrorCreateSubDir, true, "Failed to chmod user managed assets dir at %@: %s", path,
                                  std::strerror(errno)));
        if (::fchown(dir.get(), platform::users::hostUID(u), platform::users::hostGID(u)) != 0)
            return fail(HSM_ERROR(kHSMErrorCreateSubDir, true, "Failed to chown user managed assets dir at %@: %s", path,
                                  std::strerror(errno)));
        // Kept so that a failed write can be undone in memory: the metadata object would otherwise
        // carry a name that the file on disk does not.
        const auto before = m->userManagedAssetsDirName();
        m->setUserManagedAssetsDirName(name);
        Error writeError;
        if (!m->writeMetadataToDiskWithError(&writeError)) {
            m->setUserManagedAssetsDirName(before);
            return fail(writeError);
        }
        Error addError;
        // The cache is updated after the write has succeeded, so it is not given a name that was
        // never saved.
        if (!HSMContainerCache::sharedInstance().addContainerMetadataForUserUrlTransientUpdateSandboxError(
                m, m->uid(), m->url(), m->transient(), false, &addError))
            return fail(HSM_ERROR_U(kHSMErrorCacheAdd, &addError, true, "Failed to add to cache: %@, url: %@, transient: %d",
                                    m->description(), m->url(), m->transient() ? 1 : 0));
    }
    // found is true only if the folder was there before this call; one just made reports false.
    // Failed calls leave the false set at the top.
    if (existed) *existed = found;
    return isRelative ? "Library/" + name : appendingPathComponent(library, name);
}

// Removes one asset by renaming it into a fresh folder on death row, so the caller does not wait
// for a large tree to be deleted. The call starts no deletion itself; the asset stays there until
// death row is next emptied.
bool HSMClientConnection::deleteUserManagedAssetForUserIdentifierRelativePathWithError(uint32_t u, const Value *identifier,
                                                                                      const Value *relativePath,
                                                                                      uint64_t *error) {
    auto fail = [&](const Error &e) {
        if (error) *error = hsmCode(e);
        return false;
    };
    auto shown = [](const Value *v) { return v ? v->description() : std::string("(null)"); };
    if (!identifier || !identifier->isString() || !relativePath || !relativePath->isString())
        return fail(HSM_ERROR(kHSMErrorInvalidArgument, true, "Can't act on invalid input: ID: %@, Path: %@",
                              shown(identifier), shown(relativePath)));
    const std::string &id = *identifier->asString(), &r = *relativePath->asString();
    Error lookupError;
    auto m = HSMContainerCache::sharedInstance().containerForUserContentClassIdentifierTransientError(u, 2, &id, false,
                                                                                                    &lookupError);
    if (!m)
        return fail(HSM_ERROR(kHSMErrorInvalidArgument, true,
                              "Failed to create app data container for user managed assets path for %@: %@", id,
                              lookupError.description()));
    // The name is read under the lock that a request making it holds.
    UUIDLock lock(m->uuid().string());
    if (m->url().empty() || !m->userManagedAssetsDirName())
        return fail(HSM_ERROR(kHSMErrorInvalidArgument, true, "No userManagedAssetsDirName or URL in container metadata object: %@",
                              m->description()));
    const std::string assets = appendingPathComponent(appendingPathComponent(m->url(), "Library"), *m->userManagedAssetsDirName());
    const std::string x = appendingPathComponent(assets, r);
    // The assets directory itself is no asset.
    bool onlyDots = true;
    // Paths such as ./ or a bare slash consist of nothing but these components and mean the assets
    // directory itself; a path that yields no components is treated alike.
    for (const auto &c : pathComponents(r)) onlyDots = onlyDots && (c == "." || c == "/");
    if (onlyDots)
        return fail(HSM_ERROR(kHSMErrorInvalidPath, true, "Illegal attempt to delete user managed assets directory at %@", assets));
    // HSMOpenBeneath would refuse these paths too; testing here gives the error its own message.
    if (containsDotDotPathComponents(r))
        return fail(HSM_ERROR(kHSMErrorInvalidPath, true,
                              "Illegal attempt to delete asset not residing in user managed assets directory %@", x));
    Fd base(::open(m->url().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd lib = base ? openDirectoryNoFollow(base.get(), "Library") : Fd();
    // The walk goes from the container through Library to the assets directory without following
    // links, and that last descriptor becomes the base below which the client's path is resolved.
    Fd dir = lib ? openDirectoryNoFollow(lib.get(), m->userManagedAssetsDirName()->c_str()) : Fd();
    HSMBeneathItem item;
    // A link as the last component is accepted here, unlike when staging: the rename moves the
    // link itself and leaves its target alone.
    if (!dir || !HSMOpenBeneath(dir.get(), r, &item) || !item.exists)
        return fail(HSM_ERROR(kHSMErrorInvalidPath, true, "Unable to get realpath for resource %@", x));
    Error tempError;
    // A new folder for each call keeps two assets of the same name from meeting on death row.
    auto unique = HSMFileManager::defaultManager().createTemporaryDirectoryInDirectoryURLError(
        HSMGlobalConfiguration::sharedInstance().deathrowDirectory(), &tempError);
    if (!unique ||
        ::renameat(item.parentFd, item.name.c_str(), AT_FDCWD, appendingPathComponent(*unique, item.name).c_str()) != 0)
        return fail(HSM_ERROR(kHSMErrorMoveItem, true, "Failed to remove asset at %@", x));
    return true;
}

// Looks up or creates the plug-in's container, then maps the network agent's sandbox for that
// class to it. The caller is checked before either step, so a refused request changes nothing.
bool HSMClientConnection::setNetRelayForUserIdentifierContainerClassWithError(uint32_t u, const Value *identifier,
                                                                              uint64_t k, uint64_t *error) {
    auto fail = [&](uint64_t code) {
        if (error) *error = code;
        return false;
    };
    if (!identifier || !identifier->isString()) {
        HSM_ERROR(kHSMErrorInvalidArgument, true, "Can't act on invalid input: ID: %@",
                  identifier ? identifier->description() : std::string("(null)"));
        return fail(kHSMErrorInvalidArgument);
    }
    const std::string &id = *identifier->asString();
    if (k != 2 && k != 6) {
        HSM_ERROR(kHSMErrorInvalidArgument, true, "Can't set network extension on container of type: %llu, identifier: %@", k, id);
        return fail(kHSMErrorInvalidArgument);
    }
    const bool tunnel = clientBundleIdentifier_ == std::optional<std::string>(kTunnelSessionIdentifier);
    // The test client is accepted on internal builds only. Both comparisons are between optionals,
    // so a client without an identifier matches neither.
    const bool testClient = isInternalBuild() && clientBundleIdentifier_ == std::optional<std::string>(kInternalTestClientIdentifier);
    if (!tunnel && !testClient) {
        HSM_ERROR(kHSMErrorInvalidCommand, true, "Only tunnelsessiond can make this call");
        return fail(kHSMErrorInvalidCommand);
    }
    // The flag is raised for the one lookup below and put back before the result is examined, so
    // failure and success leave it alike. The earlier value is restored and not simply false,
    // because it may have been set already.
    const bool savedOther = allowOtherIdLookup_;
    allowOtherIdLookup_ = true;
    uint64_t code = kHSMSuccess;
    auto m = createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
        u, &id, true, k, false, true, &code);
    allowOtherIdLookup_ = savedOther;
    if (!m) {
        HSMLOG(3, "Failed to create VPN Plugin container for tunnelsessiond: %llu, ID: %@, class: %llu", code, id, k);
        return fail(code);
    }
    // The mapping is stored under the agent's identifier, not the caller's or the plug-in's, and
    // points at the container's URL. If it fails, a container created above stays in place.
    if (!HSMContainerCache::setSandboxContainerMappingForUserIdentifierContainerClassUrl(u, kTunnelAgentIdentifier, k,
                                                                                        &m->url())) {
        HSM_ERROR(kHSMErrorInvalidCommand, true, "Failed to set sandbox mapping for tunnelagent to %@", m->url());
        return fail(kHSMErrorInvalidCommand);
    }
    return true;
}

}  // namespace software
