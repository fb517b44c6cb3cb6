/*
 * Sends each log message to one of three places, chosen in KBLogWrite: the routine set by
 * KBSetLogRoutine, else the daemon's log and file log once KBOpenFileLog has run, else standard
 * output and the early-boot file. The descriptors, the file log's byte count and the routine are
 * shared state under gMutex. gFileLogOpen is atomic, so it can be read without that lock.
 */
#include "system/keybag/daemon/kb_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace sys {
namespace {

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.mobile.protclassd", "daemon");
    return h;
}

std::mutex gMutex;
int gInitLog = -1;
int gFileLog = -1;
size_t gFileLogSize = 0;
std::atomic<bool> gFileLogOpen{false};
KBLogRoutine *gRoutine = nullptr;  // under gMutex

// Continues after a short write; on an error or a zero write the rest of the text is dropped
// unreported.
void writeAll(int fd, const std::string &text) {
    size_t at = 0;
    while (at < text.size()) {
        ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

int openAppending(const std::string &devicePath, mode_t mode) {
    const std::string path = platform::paths::resolve(devicePath);
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) platform::paths::makeDirectories(path.substr(0, slash));
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, mode);
}

// The file log keeps one older file beside it once it reaches its limit.
void appendFileLogLocked(const std::string &line) {
    if (gFileLog < 0) return;
    // With 1048500 bytes written, a 100-byte line would pass 1048576, so the file is renamed to
    // ".0", replacing the previous one, and the line starts a new file.
    if (gFileLogSize + line.size() > kFileLogLimit) {
        const std::string path = platform::paths::resolve(kFileLogPath);
        ::close(gFileLog);
        ::rename(path.c_str(), (path + ".0").c_str());
        gFileLog = openAppending(kFileLogPath, 0600);
        gFileLogSize = 0;
        if (gFileLog < 0) return;
    }
    writeAll(gFileLog, line);
    gFileLogSize += line.size();
}

}  // namespace

void KBSetLogRoutine(KBLogRoutine routine) {
    std::lock_guard lock(gMutex);
    delete gRoutine;
    gRoutine = routine ? new KBLogRoutine(std::move(routine)) : nullptr;
}

void KBLogWrite(const char *function, std::string message) {
    {
        // The routine runs with gMutex held, so it must not log or replace itself: the mutex is
        // not recursive.
        std::lock_guard lock(gMutex);
        if (gRoutine) {
            (*gRoutine)(function ? function : "", message);
            return;
        }
    }
    if (gFileLogOpen) {
        logger().notice("%s: %s", function ? function : "", message);
        std::lock_guard lock(gMutex);
        appendFileLogLocked(std::string(function ? function : "") + ": " + message + "\n");
        return;
    }
    // The limit leaves 1023 bytes for text and newline together: 1022 bytes of text still get
    // their newline.
    if (message.size() > kEarlyBootLineLimit - 1) message.resize(kEarlyBootLineLimit - 1);
    if (message.size() < kEarlyBootLineLimit - 1) message += '\n';
    std::lock_guard lock(gMutex);
    std::fputs(("MKB_INIT: " + message).c_str(), stdout);
    std::fflush(stdout);
    if (gInitLog >= 0) writeAll(gInitLog, message);
}

bool KBOpenInitLog() {
    std::lock_guard lock(gMutex);
    if (gInitLog < 0) gInitLog = openAppending(kInitLogPath, 0700);
    return gInitLog >= 0;
}

void KBCloseInitLog() {
    std::lock_guard lock(gMutex);
    if (gInitLog >= 0) ::close(gInitLog);
    gInitLog = -1;
}

void KBOpenFileLog() {
    std::lock_guard lock(gMutex);
    if (gFileLog < 0) {
        gFileLog = openAppending(kFileLogPath, 0600);
        struct stat st;
        // Counting starts at the size already on disk, so earlier runs count towards the limit.
        gFileLogSize = gFileLog >= 0 && ::fstat(gFileLog, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    }
    // Set even if the open failed: messages then still reach the daemon's log, and
    // appendFileLogLocked returns early.
    gFileLogOpen = true;
}

bool KBFileLogOpen() { return gFileLogOpen; }

}  // namespace sys
