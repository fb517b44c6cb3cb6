/*
 * Keeps the session store as two append-only text files, one of bundle records and one of events,
 * and hands out the keys that tie them together. Saves go through a table of open descriptors
 * under one mutex; reads open the file separately and pass it on line by line. Emptying the store
 * closes the descriptor before unlinking, so the next save creates a new file.
 */
#include "diagnostics/usage/session_persistence_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace diagnostics {

namespace {

std::atomic<uint32_t> keyCounter{0};

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.osanalytics.dodo_event_listener", "default");
    return h;
}

// Open append descriptors by path; they stay open until the store is
// emptied.
struct OpenFiles {
    std::mutex mutex;
    // Keyed by resolved path, so lookups must resolve the device path first.
    std::map<std::string, int> fds;
};
OpenFiles &openFiles() {
    static auto *files = new OpenFiles;  // used until the process ends
    return *files;
}

// Takes the mutex itself, so it must not be called with it held.
void closeFile(const std::string &path) {
    auto &files = openFiles();
    std::lock_guard lock(files.mutex);
    if (auto it = files.fds.find(path); it != files.fds.end()) {
        ::close(it->second);
        files.fds.erase(it);
    }
}

// write may take only part of the data; the loop carries on with the rest and retries when a
// signal interrupts it.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void saveDataToFileAtLocation(std::string_view data, const std::string &devicePath) {
    const std::string path = platform::paths::resolve(devicePath);
    auto &files = openFiles();
    // Held through the write, so records from different threads do not mix and the descriptor is
    // not closed midway.
    std::lock_guard lock(files.mutex);
    auto it = files.fds.find(path);
    if (it == files.fds.end()) {
        const std::string folder = std::filesystem::path(path).parent_path().string();
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec) && !platform::paths::makeDirectories(folder)) {
            logger().error("Couldn't create directory at %@ for %@", folder, path);
            return;
        }
        // The folder is the mobile user's: a pipe put there is refused, not
        // waited on with the session queue held behind it.
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        struct stat st {};
        // O_NOFOLLOW refuses a link at the end of the path; this check refuses everything else
        // that is not a regular file.
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            fd = -1;
        }
        if (fd < 0) {
            logger().error("Couldn't create log file at %@", path);
            return;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        it = files.fds.emplace(path, fd).first;
    }
    if (!writeAll(it->second, data)) logger().error("Received exception while saving data: %@", std::strerror(errno));
}

void readFileApplyingBlock(const std::string &devicePath, const ADSessionPersistenceManager::LineBlock &block) {
    const std::string path = platform::paths::resolve(devicePath);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    // The whole file is read and closed before the first block runs, so a block may save to or
    // empty the store. A read error keeps the text gathered so far.
    std::string text;
    char buffer[8192];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    bool stop = false;
    for (size_t at = 0; at < text.size() && !stop;) {
        size_t end = text.find('\n', at);
        // Each line keeps its newline; "a\nb" gives "a\n" and then "b".
        end = end == std::string::npos ? text.size() : end + 1;
        block(std::string_view(text).substr(at, end - at), &stop);
        at = end;
    }
}

void removeFile(const std::string &devicePath, const char *format) {
    const std::string path = platform::paths::resolve(devicePath);
    // Without this, later saves would go on writing to the unlinked file through the old
    // descriptor and be lost.
    closeFile(path);
    // A file that was never created is not an error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) logger().error(format, path, std::strerror(errno));
}

}  // namespace

// The first key after a start or reset is 1. The atomic increment gives concurrent callers
// different keys.
uint32_t ADSessionPersistenceManager::uniqueKey() { return ++keyCounter; }

void ADSessionPersistenceManager::resetKeys() { keyCounter = 0; }

void ADSessionPersistenceManager::truncateEventLogWithBundleLog(bool bundles) {
    removeFile(kSessionEventsPath, "Couldn't remove %@. Error: %@");
    if (bundles) {
        removeFile(kSessionBundlesPath, "Couldn't remove %@. Error %@");
        // Keys restart only when the bundle records go as well; otherwise a new bundle could take
        // a key that a stored record still uses.
        resetKeys();
    }
}

void ADSessionPersistenceManager::readEventEntriesUsingBlock(const LineBlock &block) {
    readFileApplyingBlock(kSessionEventsPath, block);
}

void ADSessionPersistenceManager::readBundleEntriesUsingBlock(const LineBlock &block) {
    readFileApplyingBlock(kSessionBundlesPath, block);
}

// Written as given, so the caller supplies the newline; saveBundleRecord adds its own.
void ADSessionPersistenceManager::saveEventRecord(std::string_view data) {
    saveDataToFileAtLocation(data, kSessionEventsPath);
}

void ADSessionPersistenceManager::saveBundleRecord(std::string_view data) {
    saveDataToFileAtLocation(std::string(data) + "\n", kSessionBundlesPath);
}

}  // namespace diagnostics
