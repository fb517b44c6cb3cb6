/*
 * Appends length-prefixed records to a store file and reads such files back. A writer owns one
 * descriptor opened with O_APPEND, or holds -1, in which case append hands the text to syslogWrite
 * and size, bytes and identity return none. openAt puts the header in place before it returns a
 * writer for a file, so append only has to add records. Reading needs no writer: readLogStore
 * loads the whole file into memory and parseLogStore decodes it with getLE, the inverse of putLE.
 */
#include "platform/log/log_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/log/log.h"

namespace platform::log {

namespace {

// Low byte first whatever the host's byte order: 300 in 4 bytes becomes 2c 01 00 00.
void putLE(char *out, uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Each byte goes through unsigned char, since a plain char of 0x80 or above may be negative and
// its sign bits would spread over the higher bytes of v.
uint64_t getLE(const char *in, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= uint64_t(static_cast<unsigned char>(in[i])) << (8 * i);
    return v;
}

// Counts the record header too, so a text of up to 499 bytes (512 - 13) takes the single-buffer
// path in append.
constexpr size_t kShortRecord = 512;

bool writeAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::unique_ptr<LogStoreWriter> LogStoreWriter::open(const std::string &path) { return openAt(AT_FDCWD, path); }

std::unique_ptr<LogStoreWriter> LogStoreWriter::openAt(int directory, const std::string &path) {
    if (path.empty()) return std::make_unique<LogStoreWriter>(Private{}, -1);
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    // O_EXCL makes creation and opening of an existing file two distinct steps. The second has no
    // O_CREAT, so if the file is removed in between it fails with ENOENT and the caller gets null.
    // O_NONBLOCK keeps a pipe without a reader from holding up the open.
    int fd = ::openat(directory, path.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == EEXIST) fd = ::openat(directory, path.c_str(), flags);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    if (st.st_size == 0) {
        // Several appenders may find the same new store empty: the header
        // is written under the file's lock by the one that still finds it
        // so, or a second header would read as a record that ends the store.
        int rc;
        do rc = ::flock(fd, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        bool ok = rc == 0 && ::fstat(fd, &st) == 0;
        if (ok && st.st_size == 0) ok = writeAll(fd, kLogStoreMagic.data(), kLogStoreMagic.size());
        if (!ok) {
            // close may set errno itself, and the caller reads errno to learn why it got null.
            const int e = errno;
            ::close(fd);
            errno = e;
            return nullptr;
        }
        ::flock(fd, LOCK_UN);
    }
    return std::make_unique<LogStoreWriter>(Private{}, fd);
}

LogStoreWriter::~LogStoreWriter() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<LogStoreWriter::Size> LogStoreWriter::size() const {
    struct statx sx;
    if (fd_ < 0 || ::statx(fd_, "", AT_EMPTY_PATH, STATX_SIZE | STATX_NLINK, &sx) != 0 ||
        (sx.stx_mask & (STATX_SIZE | STATX_NLINK)) != (STATX_SIZE | STATX_NLINK))
        return std::nullopt;
    return Size{sx.stx_size, sx.stx_nlink};
}

std::optional<uint64_t> LogStoreWriter::bytes() const {
    if (fd_ < 0) return std::nullopt;
    const off_t end = ::lseek(fd_, 0, SEEK_END);  // the position does not matter to appends
    if (end < 0) return std::nullopt;
    return static_cast<uint64_t>(end);
}

std::optional<LogStoreWriter::Identity> LogStoreWriter::identity() const {
    struct statx sx;
    if (fd_ < 0 || ::statx(fd_, "", AT_EMPTY_PATH, STATX_INO, &sx) != 0 || !(sx.stx_mask & STATX_INO))
        return std::nullopt;
    // Joined with makedev so that it compares equal to a device number that a caller builds the
    // same way from a statx of the path.
    return Identity{::makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino};
}

// The level is clamped to 0..7 before either destination sees it: -3 is stored as 0 and 9 as 7.
bool LogStoreWriter::append(int level, std::string_view text) {
    if (level < 0) level = 0;
    if (level > 7) level = 7;
    if (fd_ < 0) {
        syslogWrite(level, std::string(text));
        return true;
    }
    // The length field has 32 bits; a longer text would be stored with a truncated length, and a
    // reader would take the rest of it for further records.
    if (text.size() > UINT32_MAX) return false;
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    char header[kLogStoreRecordHeader];
    putLE(header, text.size(), 4);
    header[4] = static_cast<char>(level);
    putLE(header + 5, static_cast<uint64_t>(now), 8);
    // One write, so that appenders in several processes never interleave;
    // a short record is put together here, as writev costs more than the copy.
    const size_t total = sizeof header + text.size();
    ssize_t n;
    if (total <= kShortRecord) {
        char record[kShortRecord];
        std::memcpy(record, header, sizeof header);
        std::memcpy(record + sizeof header, text.data(), text.size());
        do n = ::write(fd_, record, total);
        while (n < 0 && errno == EINTR);
    } else {
        struct iovec parts[2] = {{header, sizeof header}, {const_cast<char *>(text.data()), text.size()}};
        do n = ::writev(fd_, parts, 2);
        while (n < 0 && errno == EINTR);
    }
    return n == static_cast<ssize_t>(total);
}

std::optional<std::vector<LogStoreRecord>> parseLogStore(std::string_view bytes) {
    if (bytes.size() < kLogStoreMagic.size() || bytes.substr(0, kLogStoreMagic.size()) != kLogStoreMagic)
        return std::nullopt;
    std::vector<LogStoreRecord> records;
    size_t at = kLogStoreMagic.size();
    // at never passes the end, so the subtraction cannot wrap. A store of 26 bytes holding one
    // 5-byte text has 18 left at offset 8; the length 5 fits in 18 - 13, at becomes 26 and the
    // loop ends. A store with just the header gives an empty vector, not none.
    while (bytes.size() - at >= kLogStoreRecordHeader) {
        const char *p = bytes.data() + at;
        const uint64_t length = getLE(p, 4);
        if (length > bytes.size() - at - kLogStoreRecordHeader) break;
        LogStoreRecord r;
        r.level = static_cast<unsigned char>(p[4]);
        r.timeMicros = static_cast<int64_t>(getLE(p + 5, 8));
        r.text.assign(p + kLogStoreRecordHeader, length);
        records.push_back(std::move(r));
        at += kLogStoreRecordHeader + length;
    }
    return records;
}

std::optional<std::vector<LogStoreRecord>> readLogStore(const std::string &path) {
    // Without waiting: a pipe or device where the store should be is no store.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read error drops what was read so far, so that a partial read is not taken for a
        // shorter store.
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return parseLogStore(bytes);
}

}  // namespace platform::log
