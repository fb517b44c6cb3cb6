/*
 * Reads turn a domain into a path and ask the process-wide cache, which hands back its copy while
 * the file's stamp still matches and otherwise reads the file again. Writes all go through modify,
 * which takes the domain's lock, reads the file itself rather than the cache, lets a callback edit
 * a copy of the dictionary, replaces the file and puts the result in the cache. The public setters
 * differ in that callback; when it answers false, nothing is written and the call still succeeds.
 * After a change the local count moves first and the notification follows.
 */
#include "platform/prefs/prefs.h"
#include "platform/prefs/duration.h"
#include "platform/prefs/prefs_multiple.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/paths/file_stamp.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::prefs {
namespace {

// Preference files are small; anything this large is not one of ours.
constexpr off_t kMaxFileSize = 64 * 1024 * 1024;
constexpr mode_t kFileMode = 0600;

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "prefs");
    return h;
}

Error ioError(const std::string &what, const std::string &path, int err) {
    Error e = Error::make(kErrorDomain, kErrorIO, what + " " + path + ": " + std::strerror(err));
    e.userInfo()["errno"] = err;
    return e;
}

using Stamp = paths::FileStamp;

Stamp stampOf(const std::string &path) { return Stamp::ofPath(path); }

// One read of a domain file.
struct Contents {
    Stamp stamp;
    // Never null, so readers can search it without a check even after an error. It is shared and
    // const, so handing Contents out of the cache does not copy the dictionary.
    std::shared_ptr<const Value::Dictionary> values = std::make_shared<const Value::Dictionary>();
    std::optional<Error> error;  // kErrorIO or kErrorCorrupt; values are empty then
};

Contents readDomainFile(const std::string &path) {
    Contents c;
    // Without waiting: a pipe or device put where the file should be is
    // refused below, not opened until something writes into it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A missing file is a domain with no values yet, not an error, which lets the first write
        // create it.
        if (errno != ENOENT) c.error = ioError("Cannot open", path, errno);
        return c;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        c.error = ioError("Cannot stat", path, errno);
        close(fd);
        return c;
    }
    c.stamp = Stamp::of(st);
    if (!S_ISREG(st.st_mode)) {
        c.error = ioError("Not a file:", path, EINVAL);
        close(fd);
        return c;
    }
    if (st.st_size > kMaxFileSize) {
        c.error = ioError("Too large:", path, EFBIG);
        close(fd);
        return c;
    }
    Bytes bytes(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // A read may return less than was asked, so the loop goes on until the size fstat gave is
    // reached. If the file shrank meanwhile, read gives 0 and the buffer is cut: 100 bytes
    // expected and 60 read leaves 60 to parse.
    while (got < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            c.error = ioError("Cannot read", path, errno);
            close(fd);
            return c;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    bytes.resize(got);

    Error parseError;
    std::optional<Value> v = plist::parse(bytes, &parseError);
    if (v && v->isDictionary()) {
        c.values = std::make_shared<const Value::Dictionary>(std::move(*v->asDictionary()));
    } else {
        c.error = v ? Error::make(kErrorDomain, kErrorCorrupt, "Not a dictionary: " + path)
                    : Error::make(kErrorDomain, kErrorCorrupt, "Cannot parse " + path, parseError);
    }
    return c;
}

// This process's copies of the domains it has read, each valid while its
// file's stamp is unchanged.
class Cache {
  public:
    // The file is read outside the mutex, so a slow read does not hold up other domains. Two
    // threads may therefore read one file at once and the older result may be stored last; its
    // stamp then differs from the file's, and the next call reads again.
    Contents current(const std::string &path) {
        Stamp stamp = stampOf(path);
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(path);
            if (it != entries_.end() && it->second.stamp == stamp) return it->second;
        }
        Contents fresh = readDomainFile(path);
        if (fresh.error) logger().error("Preferences read as empty: %@", *fresh.error);
        std::lock_guard lock(mutex_);
        // Failed reads are kept too: while a file that does not parse is unchanged, later calls
        // return its error from here without parsing or logging it again.
        entries_[path] = fresh;
        return fresh;
    }

    void store(const std::string &path, Contents contents) {
        std::lock_guard lock(mutex_);
        entries_[path] = std::move(contents);
    }

    void forget(const std::string &path) {
        std::lock_guard lock(mutex_);
        entries_.erase(path);
    }

  private:
    std::mutex mutex_;
    std::map<std::string, Contents> entries_;
};

Cache &cache() {
    static Cache *c = new Cache;  // used by writers that run during exit
    return *c;
}

std::atomic<uint64_t> localChanges{0};

// The domain's file: the ordinary preferences without a container, else
// the container's own preferences folder.
bool checkDomain(std::string_view domain, std::string_view container, std::string *path, Error *error) {
    *path = container.empty() ? pathForDomain(domain) : pathForDomainInContainer(domain, container);
    if (!path->empty()) return true;
    setError(error, Error::make(kErrorDomain, kErrorInvalidDomain,
                                "Invalid preference domain \"" + std::string(domain) + "\""));
    return false;
}

bool checkKey(std::string_view key, Error *error) {
    if (!key.empty()) return true;
    setError(error, Error::make(kErrorDomain, kErrorInvalidKey, "Empty preference key"));
    return false;
}

// A failed post does not fail the write, which is already on disk. The exchange lets one thread
// alone log the first failure as an error; later ones go to the debug level, so repeated writes do
// not fill the log.
void postChanged(std::string_view domain) {
    static std::atomic<bool> reported{false};
    std::string name = changedNotificationName(domain);
    uint32_t status = notify::post(name);
    if (status == notify::kStatusOK) return;
    if (!reported.exchange(true))
        logger().error("Cannot post %s (status %u); other processes will not hear of the change",
                       name, status);
    else
        logger().debug("Cannot post %s (status %u)", name, status);
}

// Reads, changes and writes the domain under its lock. `change` returns
// whether it changed anything; nothing is written or posted otherwise.
bool modify(std::string_view domain, std::string_view container,
            const std::function<bool(Value::Dictionary &)> &change, Error *error) {
    std::string path;
    if (!checkDomain(domain, container, &path, error)) return false;
    std::string folder = path.substr(0, path.find_last_of('/'));
    if (!paths::makeDirectories(folder)) {
        setError(error, ioError("Cannot create", folder, errno ? errno : EIO));
        return false;
    }
    // The lock is a file of its own because each write puts a new file in place of the domain's: a
    // lock on the old one would not keep out a writer that opens the new one.
    std::string lockPath = path + ".lock";
    // Not through a link: one put here would have any writer make a file where it leads.
    int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (lockFd < 0) {
        setError(error, ioError("Cannot open", lockPath, errno));
        return false;
    }
    int rc;
    // Waits without a time limit, and a signal only restarts the wait. Each call has its own
    // descriptor, so threads of one process exclude each other as well, and a `change` that wrote
    // to the same domain would wait here for itself.
    do rc = flock(lockFd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        setError(error, ioError("Cannot lock", lockPath, errno));
        close(lockFd);
        return false;
    }

    bool ok = false;
    bool changed = false;
    Contents current = readDomainFile(path);
    if (current.error && current.error->code() == kErrorIO) {
        // Writing now could replace values we merely failed to read.
        logger().error("Preferences not written: %@", *current.error);
        setError(error, *current.error);
    } else {
        if (current.error) logger().error("Replacing unreadable preferences: %@", *current.error);
        Value::Dictionary values = *current.values;
        changed = change(values);
        if (!changed) {
            ok = true;
        } else {
            Value whole(std::move(values));
            Error writeError;
            if (plist::writeFileAtomically(path, whole, plist::Format::Binary, &writeError, kFileMode)) {
                // Stamped while the lock is still held, so no other writer using the lock can have
                // replaced the file in between and had its stamp paired with our values. The
                // dictionary is moved back out of `whole`, which is not used again.
                cache().store(path, Contents{stampOf(path),
                                             std::make_shared<const Value::Dictionary>(
                                                 std::move(*whole.asDictionary())),
                                             {}});
                ok = true;
            } else {
                bool badValue = writeError.domain() == plist::kErrorDomain &&
                                writeError.code() == plist::kErrorUnsupported;
                setError(error, Error::make(kErrorDomain, badValue ? kErrorInvalidValue : kErrorIO,
                                            "Cannot write preferences " + path, writeError));
                if (!badValue) logger().error("Cannot write preferences: %@", writeError);
            }
        }
    }
    close(lockFd);  // releases the lock
    if (ok && changed) {
        // The count moves after the cache has been given the new values, so a reader that sees it
        // move and reads again does not get the old ones. The lock is already released, so a
        // process woken by the notification can write without waiting for this one.
        localChanges.fetch_add(1, std::memory_order_release);
        postChanged(domain);
    }
    return ok;
}

}  // namespace

bool isValidDomain(std::string_view domain) {
    return !domain.empty() && domain.find('/') == std::string_view::npos &&
           domain.find("..") == std::string_view::npos && domain.find('\0') == std::string_view::npos;
}

std::string pathForDomain(std::string_view domain) {
    if (!isValidDomain(domain)) return {};
    return paths::resolve(std::string(kPreferencesFolder) + "/" + std::string(domain) + ".plist");
}

std::string pathForDomainInContainer(std::string_view domain, std::string_view container) {
    if (!isValidDomain(domain) || container.empty() || container[0] != '/') return {};
    // Trailing slashes are dropped, so "/c/app/" and "/c/app" lead to one path and share one cache
    // entry.
    std::string folder = paths::resolve(container);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder + "/Library/Preferences/" + std::string(domain) + ".plist";
}

uint64_t localChangeCount() { return localChanges.load(std::memory_order_acquire); }

std::string changedNotificationName(std::string_view domain) {
    return std::string(domain) + kChangedNotificationSuffix;
}

Value copyValueInContainer(std::string_view domain, std::string_view container, std::string_view key,
                           Error *error) {
    std::string path;
    if (!checkDomain(domain, container, &path, error) || !checkKey(key, error)) return {};
    // On a read error the values are empty, so the lookup gives null, and `error` alone tells a
    // bad file from an absent key.
    Contents c = cache().current(path);
    if (c.error) setError(error, *c.error);
    auto it = c.values->find(key);
    return it == c.values->end() ? Value() : it->second;
}

Value copyValue(std::string_view domain, std::string_view key, Error *error) {
    return copyValueInContainer(domain, {}, key, error);
}

std::chrono::milliseconds copySecondsValue(std::string_view domain, std::string_view key, double fallback,
                                           double ceiling) {
    const Value v = copyValue(domain, key);
    double seconds = fallback;
    if (auto r = v.asReal())
        seconds = *r;
    else if (auto i = v.asInt())
        seconds = double(*i);
    // Written as !(seconds > 0) so that NaN takes the fallback too. With a fallback of 30 and a
    // ceiling of 60, 2.5 gives 2500 ms, while 0, -1 and 90 each give 30000 ms; the fallback itself
    // is not checked.
    if (!(seconds > 0) || seconds > ceiling) seconds = fallback;
    return std::chrono::milliseconds(int64_t(seconds * 1000));
}

std::chrono::milliseconds copyMillisecondsValue(std::string_view domain, std::string_view key,
                                                std::chrono::milliseconds fallback, std::chrono::milliseconds ceiling) {
    const Value v = copyValue(domain, key);
    if (!v.isInt() && !v.isUInt()) return fallback;
    // An unsigned value above every signed one is past any ceiling.
    if (!v.asInt()) return ceiling;
    // A value out of range goes to the nearest bound, not to the fallback: with a ceiling of
    // 60000, 90000 gives 60000 and -5 gives 0. The ceiling must not be negative, since std::clamp
    // needs its lower bound not above its upper.
    return std::chrono::milliseconds(std::clamp<int64_t>(*v.asInt(), 0, ceiling.count()));
}

bool setValueInContainer(std::string_view domain, std::string_view container, std::string_view key, Value value,
                         Error *error) {
    if (!checkKey(key, error)) return false;
    // Null is turned into an erase rather than stored. Removing a key that is not there succeeds
    // without a write or a notification.
    if (value.isNull())
        return modify(
            domain, container,
            [&](Value::Dictionary &values) {
                auto it = values.find(key);
                if (it == values.end()) return false;
                values.erase(it);
                return true;
            },
            error);
    return modify(
        domain, container,
        [&](Value::Dictionary &values) {
            auto it = values.find(key);
            // Storing an equal value leaves the file and its stamp alone and posts nothing.
            if (it != values.end() && it->second == value) return false;
            values[std::string(key)] = value;
            return true;
        },
        error);
}

bool setValue(std::string_view domain, std::string_view key, Value value, Error *error) {
    return setValueInContainer(domain, {}, key, std::move(value), error);
}

bool removeValue(std::string_view domain, std::string_view key, Error *error) {
    return setValueInContainer(domain, {}, key, Value(), error);
}

Value::Dictionary copyAllInContainer(std::string_view domain, std::string_view container, Error *error) {
    std::string path;
    if (!checkDomain(domain, container, &path, error)) return {};
    Contents c = cache().current(path);
    if (c.error) setError(error, *c.error);
    return *c.values;
}

Value::Dictionary copyAll(std::string_view domain, Error *error) { return copyAllInContainer(domain, {}, error); }

bool synchronizeInContainer(std::string_view domain, std::string_view container, Error *error) {
    std::string path;
    if (!checkDomain(domain, container, &path, error)) return false;
    // Dropped before the count moves, so a reader that sees the new count is not handed the old
    // copy. A missing file reads without error, so the result is then true.
    cache().forget(path);
    localChanges.fetch_add(1, std::memory_order_release);
    Contents c = cache().current(path);
    if (!c.error) return true;
    setError(error, *c.error);
    return false;
}

bool synchronize(std::string_view domain, Error *error) { return synchronizeInContainer(domain, {}, error); }

}  // namespace platform::prefs

namespace platform::prefs {

bool setMultiple(std::string_view domain, const Value::Dictionary &set, const std::vector<std::string> &remove,
                 Error *error) {
    // Checked before the lock is taken, so one empty key in `set` refuses the whole call with
    // nothing written.
    for (const auto &[key, value] : set) {
        if (!checkKey(key, error)) return false;
    }
    return modify(
        domain, {},
        [&](Value::Dictionary &values) {
            bool changed = false;
            for (const auto &key : remove) changed = values.erase(key) > 0 || changed;
            // Compared after the removals, so a key in both lists ends with the value from `set`
            // and counts as changed even if that value was stored before: with a=1 stored,
            // removing a and setting it to 1 writes and posts again.
            for (const auto &[key, value] : set) {
                auto it = values.find(key);
                if (value.isNull()) {
                    if (it != values.end()) {
                        values.erase(it);
                        changed = true;
                    }
                } else if (it == values.end() || !(it->second == value)) {
                    values[key] = value;
                    changed = true;
                }
            }
            return changed;
        },
        error);
}

// `keep` and `make` run with the domain's lock held, so neither may write to this domain, and a
// slow one holds up its other writers. `make` is called only when the key is absent or its value
// refused.
Value copyOrSetValue(std::string_view domain, std::string_view key, const std::function<bool(const Value &)> &keep,
                     const std::function<Value()> &make, Error *error) {
    if (!checkKey(key, error)) return {};
    Value result;
    const bool ok = modify(
        domain, {},
        [&](Value::Dictionary &values) {
            const std::string name(key);
            if (auto it = values.find(name); it != values.end() && keep(it->second)) {
                result = it->second;
                return false;
            }
            result = make();
            values[name] = result;
            return true;
        },
        error);
    // After a failed write `result` may hold a value that was never stored, so null is returned
    // instead.
    return ok ? result : Value();
}

bool changeValue(std::string_view domain, std::string_view key, const std::function<bool(Value &)> &change,
                 Error *error) {
    if (!checkKey(key, error)) return false;
    return modify(
        domain, {},
        [&](Value::Dictionary &values) {
            const std::string name(key);
            const auto it = values.find(name);
            // `change` works on this local value, which is dropped when it answers false. A true
            // answer is not compared with the old value: what it left is written and posted even
            // if equal.
            Value value = it == values.end() ? Value() : it->second;
            if (!change(value)) return false;
            if (!value.isNull()) {
                values[name] = std::move(value);
                return true;
            }
            if (it == values.end()) return false;
            values.erase(it);
            return true;
        },
        error);
}

std::vector<std::string> copyKeyList(std::string_view domain, Error *error) {
    std::vector<std::string> keys;
    for (const auto &[key, value] : copyAll(domain, error)) keys.push_back(key);
    return keys;
}

}  // namespace platform::prefs
