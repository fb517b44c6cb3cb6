/*
 * Lines that pass the level check are stamped and appended to the log file under one mutex, then
 * handed to the platform log once it is released. Rotation runs inside that write, before the line
 * that would overflow. An fd_ of -1 means no file is open; lines then still reach the platform
 * log.
 */
#include "platform/log/file_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "platform/log/log.h"

namespace platform::log {

namespace {

Level levelOf(int level) {
    if (level <= 3) return Level::Error;
    if (level >= 7) return Level::Debug;
    return Level::Default;
}

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    return buffer;
}

// The log file for appending, without waiting: a pipe or device put at its
// name is refused rather than opened once something reads it.
int openLogFile(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

FileLogger::FileLogger(Private, std::string name, std::string folder, int level)
    : name_(std::move(name)), folder_(std::move(folder)), handle_(name_, "main"), level_(level) {}

FileLogger::~FileLogger() {
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<FileLogger> FileLogger::open(std::string name, std::string folder, int level) {
    // A slash in the name would place the log outside the folder.
    if (name.empty() || name.find('/') != std::string::npos || folder.empty()) return nullptr;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // This check decides, not the result of create_directories, so a folder that already exists
    // will do.
    if (!std::filesystem::is_directory(folder, ec)) return nullptr;
    return std::make_shared<FileLogger>(Private{}, std::move(name), std::move(folder), level);
}

void FileLogger::setLevel(int level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}

std::string FileLogger::currentFilePath() const { return folder_ + "/" + name_ + ".log"; }

void FileLogger::enableDiskLogging(unsigned oldFiles, uint64_t maxBytes) {
    std::lock_guard lock(mutex_);
    disk_ = true;
    oldFiles_ = oldFiles;
    maxBytes_ = maxBytes;
    // A repeated call changes the limits but keeps the open file; if an earlier open failed, it
    // tries again.
    if (fd_ >= 0) return;
    fd_ = openLogFile(currentFilePath());
    struct stat st {};
    // Bytes already in the file count towards the limit.
    size_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The caller holds mutex_.
void FileLogger::rotateLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    const std::string base = currentFilePath();
    if (oldFiles_ == 0) {
        ::unlink(base.c_str());
    } else {
        ::unlink((base + "." + std::to_string(oldFiles_)).c_str());
        // Counts down so each target name is already free: with three old files, .3 is removed, .2
        // becomes .3, .1 becomes .2, then the current file becomes .1.
        for (unsigned i = oldFiles_; i > 1; --i)
            ::rename((base + "." + std::to_string(i - 1)).c_str(), (base + "." + std::to_string(i)).c_str());
        ::rename(base.c_str(), (base + ".1").c_str());
    }
    fd_ = openLogFile(base);
    size_ = 0;
}

void FileLogger::write(int level, std::string_view function, std::string message) {
    std::string text = std::string(function) + ": " + message;
    {
        std::lock_guard lock(mutex_);
        if (level > level_) return;
        if (disk_) {
            std::string line = timestamp() + " <" + std::to_string(level) + "> " + name_ + " " + text + "\n";
            // A maxBytes_ of 0 means no limit, and an empty file is not rotated for a line longer
            // than the limit. With a limit of 100 and 90 bytes written, a 10-byte line stays and
            // an 11-byte one rotates.
            if (maxBytes_ && size_ > 0 && size_ + line.size() > maxBytes_) rotateLocked();
            if (fd_ >= 0) {
                const ssize_t n = ::write(fd_, line.data(), line.size());
                if (n > 0) size_ += static_cast<uint64_t>(n);
            }
        }
    }
    handle_.write(levelOf(level), std::move(text));
}

}  // namespace platform::log
