#include "platform/log/system_log_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/log/log_store.h"

namespace platform::log {

namespace {

// Where the store's folder is under the data root, whether or not it exists.
std::optional<std::string> storeFolderPath() {
    const char *root = std::getenv("CORVEL_ROOT");
    if (!root || !*root) return std::nullopt;
    std::string folder = root;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    folder += kSystemLogStoreFolder;
    return folder;
}

std::optional<std::string> storeFolder() {
    auto folder = storeFolderPath();
    struct stat st;
    if (!folder || ::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return folder;
}

// A record's time as the clock holds it: a damaged store's time past the
// clock's range is held at the end it passes.
std::chrono::system_clock::time_point timeOf(int64_t micros) {
    using namespace std::chrono;
    constexpr int64_t kLatest = duration_cast<microseconds>(system_clock::duration::max()).count();
    constexpr int64_t kEarliest = duration_cast<microseconds>(system_clock::duration::min()).count();
    return system_clock::time_point(microseconds(std::clamp(micros, kEarliest, kLatest)));
}

void appendEntries(const std::string &path, std::vector<SystemLogEntry> &out) {
    auto records = readLogStore(path);
    if (!records) return;
    for (const LogStoreRecord &r : *records) {
        SystemLogEntry e;
        e.time = timeOf(r.timeMicros);
        e.priority = r.level;
        size_t first = r.text.find('\t');
        size_t second = first == std::string::npos ? std::string::npos : r.text.find('\t', first + 1);
        if (second == std::string::npos) {
            e.message = r.text;
        } else {
            e.sender = r.text.substr(0, first);
            e.pid = static_cast<pid_t>(std::strtol(r.text.c_str() + first + 1, nullptr, 10));
            e.message = r.text.substr(second + 1);
        }
        out.push_back(std::move(e));
    }
}

}  // namespace

std::optional<std::string> systemLogStorePath() {
    auto folder = storeFolder();
    if (!folder) return std::nullopt;
    return *folder + "/system.store";
}

namespace {

// The store file this process appends to, kept open between records while
// the store's path still names it (opening it cost more than the rest of a
// record). Never destroyed: logging may run during exit.
struct OpenStore {
    std::mutex mutex;
    std::string path;
    std::unique_ptr<LogStoreWriter> writer;
    LogStoreWriter::Identity identity;
};
OpenStore &openStore() {
    static auto *s = new OpenStore;
    return *s;
}

// Whether the kept writer's descriptor is still the file it opened: a
// process may close descriptors it did not open (a child before exec), and
// the number may name another file since.
bool keptDescriptorIsOurs(const OpenStore &s) { return s.writer && s.writer->identity() == s.identity; }

void dropKept(OpenStore &s) {
    if (!keptDescriptorIsOurs(s)) s.writer->forgetDescriptor();  // its number is no longer ours to close
    s.writer.reset();
    s.path.clear();
}

// Makes the full store the previous generation, once however many processes
// find it full at once: each takes the full file's lock and renames it only
// while the path still names it, so none puts the fresh store another has
// just begun over the full one.
void rotate(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat held {};
    int rc = ::fstat(fd, &held);
    if (rc == 0 && S_ISREG(held.st_mode) && static_cast<uint64_t>(held.st_size) > kSystemLogStoreLimit) {
        do rc = ::flock(fd, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        struct stat named {};
        if (rc == 0 && ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::rename(path.c_str(), (path + ".0").c_str());
    }
    ::close(fd);  // releases the lock
}

}  // namespace

void appendToSystemLogStore(int priority, const std::string &message) {
    auto folder = storeFolderPath();
    if (!folder) return;
    const std::string path = *folder + "/system.store";
    const int saved = errno;
    const char *sender = program_invocation_short_name;
    const std::string text =
        std::string(sender && *sender ? sender : "process") + "\t" + std::to_string(::getpid()) + "\t" + message;

    OpenStore &s = openStore();
    std::lock_guard lock(s.mutex);
    // Neither the path's nor the descriptor's times are asked: a file whose
    // times were read gets finer ones, and an inode update, at its next append.
    struct statx sx;
    const unsigned wanted = STATX_TYPE | STATX_SIZE | STATX_INO;
    const bool regular = ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, wanted, &sx) == 0 &&
                         (sx.stx_mask & wanted) == wanted && S_ISREG(sx.stx_mode);
    if (regular && sx.stx_size > kSystemLogStoreLimit) {
        rotate(path);
    } else if (regular && s.writer && s.path == path &&
               LogStoreWriter::Identity{::makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino} == s.identity &&
               keptDescriptorIsOurs(s)) {
        s.writer->append(priority, text);
        errno = saved;
        return;
    }
    // A new store file (another process's rotation, or this one's), another
    // root, or none yet: opened as every record once opened it.
    if (s.writer) dropKept(s);
    if (!regular && !storeFolder()) {
        errno = saved;
        return;
    }
    if (auto writer = LogStoreWriter::open(path)) {
        writer->append(priority, text);
        if (auto identity = writer->identity()) {
            s.writer = std::move(writer);
            s.path = path;
            s.identity = *identity;
        }
    }
    errno = saved;
}

std::vector<SystemLogEntry> querySystemLogStore() {
    std::vector<SystemLogEntry> out;
    auto path = systemLogStorePath();
    if (!path) return out;
    appendEntries(*path + ".0", out);
    appendEntries(*path, out);
    return out;
}

}  // namespace platform::log
