#include "platform/crypto/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/format.h"
#include "platform/base/sibling_temporary.h"
#include "platform/crypto/key.h"
#include "platform/log/log.h"

namespace platform::crypto {

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.crypto", "secret-file");
    return h;
}

Error failure(const std::string &what) { return Error::make(kErrorDomain, kErrorFailed, what); }

std::string errnoText() { return std::strerror(errno); }

bool writeAll(int fd, ByteView bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return ::fsync(fd) == 0;
}

// A temporary of its own beside the file, locked while written: those a
// writer killed midway left go first, instead of piling up by the secrets.
int openTemporary(const std::string &path, std::string *tmp) {
    platform::removeAbandonedSiblingTemporaries(path);
    return platform::createSiblingTemporary(path, tmp);
}

// The folder's entry for a file just renamed or linked into it reaches the
// disk only with the folder: until then a power loss may take the new name
// away (a fresh key made again, a count of failures forgotten).
void syncFolderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) logger().error("cannot sync %s: %s", folder, errnoText());
    if (fd >= 0) ::close(fd);
}

bool makeParents(const std::string &path) {
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        const std::string prefix = path.substr(0, i);
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

bool prepareSecretFolder(const std::string &folder, Error *error) {
    if (!makeParents(folder) || (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)) {
        setError(error, failure(format("cannot make %s: %s", folder, errnoText())));
        return false;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        setError(error, failure("not a folder of this user: " + folder));
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        setError(error, failure(format("cannot restrict %s: %s", folder, errnoText())));
        return false;
    }
    return true;
}

std::optional<SecretBytes> readSecretFile(const std::string &path, Error *error, size_t maxSize) {
    // Without waiting: a pipe put at the name is refused below, not opened
    // until something writes into it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        setError(error, failure(format("cannot open %s: %s", path, errnoText())));
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        static_cast<size_t>(st.st_size) > maxSize) {
        ::close(fd);
        setError(error, failure("not a secret file of this user: " + path));
        return std::nullopt;
    }
    if ((st.st_mode & 077) != 0) {
        logger().error("%s was open to others; now only to its owner", path);
        ::fchmod(fd, 0600);
    }
    Bytes bytes(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != bytes.size()) {
        wipe(bytes);
        setError(error, failure("short read of " + path));
        return std::nullopt;
    }
    return SecretBytes(std::move(bytes));
}

bool writeSecretFile(const std::string &path, ByteView bytes, Error *error) {
    std::string tmp;
    const int fd = openTemporary(path, &tmp);
    if (fd < 0) {
        setError(error, failure(format("cannot write %s: %s", path, errnoText())));
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes);
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        setError(error, failure(format("cannot write %s: %s", path, errnoText())));
        ::unlink(tmp.c_str());
    } else {
        syncFolderOf(path);
    }
    return ok;
}

bool createSecretFileIfAbsent(const std::string &path, ByteView bytes, bool *existed, Error *error) {
    *existed = false;
    std::string tmp;
    const int fd = openTemporary(path, &tmp);
    if (fd < 0) {
        setError(error, failure(format("cannot write %s: %s", path, errnoText())));
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes);
    ok = ::close(fd) == 0 && ok;
    // link() never replaces: the first writer's file stays.
    if (ok && ::link(tmp.c_str(), path.c_str()) != 0) {
        if (errno == EEXIST)
            *existed = true;
        else
            ok = false;
    }
    if (!ok) setError(error, failure(format("cannot write %s: %s", path, errnoText())));
    ::unlink(tmp.c_str());
    if (ok && !*existed) syncFolderOf(path);
    return ok;
}

std::optional<SecretBytes> loadOrCreateRandomSecret(const std::string &path, size_t length, Error *error) {
    if (::access(path.c_str(), F_OK) != 0) {
        SecretBytes fresh(randomBytes(length));
        bool existed = false;
        if (fresh.size() != length || !createSecretFileIfAbsent(path, fresh, &existed, error)) return std::nullopt;
    }
    auto bytes = readSecretFile(path, error);
    if (bytes && bytes->size() != length) {
        setError(error, failure(format("%s does not hold %zu bytes", path, length)));
        return std::nullopt;
    }
    return bytes;
}

}  // namespace platform::crypto
