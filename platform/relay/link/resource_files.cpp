/*
 * Moves resource bodies between disk and memory, whole or not at all: a read that fails or passes
 * its limit returns nothing, and a write that falls short removes its file. Both loops retry calls
 * a signal interrupts.
 */
#include "platform/relay/link/resource_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths/paths.h"

namespace platform::relay::link {

std::optional<Bytes> readResourceFile(int fd, size_t limit, bool *tooLarge) {
    bool ignored = false;
    if (!tooLarge) tooLarge = &ignored;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // A file of exactly limit bytes passes; with limit 100, one that grows to 101 after this check
    // is refused in the loop.
    if (static_cast<uint64_t>(st.st_size) > limit) {
        *tooLarge = true;
        return std::nullopt;
    }
    Bytes out;
    uint8_t buf[64 * 1024];
    off_t offset = 0;
    for (;;) {
        // Reads at its own offset, so the descriptor's position neither matters nor moves.
        ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        offset += n;
        // The file may grow while it is read.
        if (out.size() + static_cast<size_t>(n) > limit) {
            *tooLarge = true;
            return std::nullopt;
        }
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

std::optional<Bytes> readResourceFile(const std::string &path, size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Without tooLarge, an oversized file looks the same as an unreadable one here.
    auto out = readResourceFile(fd, limit);
    ::close(fd);
    return out;
}

bool writeNewResourceFile(const std::string &folder, const Bytes &bytes, std::string *path) {
    paths::makeDirectories(folder, 0700);
    *path = folder + "/" + Value::Uuid::random().string();
    // O_EXCL refuses a name already present, so the unlink below can only remove a file made here.
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Empty bytes skip the loop and still leave a synced, empty file.
    const bool ok = done == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) ::unlink(path->c_str());
    return ok;
}

}  // namespace platform::relay::link
