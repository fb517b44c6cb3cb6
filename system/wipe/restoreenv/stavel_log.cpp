#include "system/wipe/restoreenv/stavel_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/log/system_log_records.h"

namespace sys {
namespace {

struct LogState {
    std::mutex logLock;         // the ring, the handler, one message's output
    std::mutex descriptorLock;  // the descriptor sets (taken after logLock)
    std::mutex syslogLock;
    std::unique_ptr<std::set<int>> regularFiles, streams;
    std::vector<char> ring;
    size_t start = 0, write = 0;
    bool wrapped = false;
    bool bufferMessages = true;
    bool syslogCopying = true;
    bool syslogDisabled = false;
    uint64_t lastSyslog = 0;
    bool toStdout = true;
    std::function<void(const char *)> handler;
    std::function<void(double)> sleepHook;
};

LogState &state() {
    static auto *s = new LogState;  // lives through exit: any thread may still log
    return *s;
}

// Content from the start to the end of the buffer, then from its beginning
// to the write position (call under the log lock).
std::string ringContentLocked(const LogState &s) {
    if (s.ring.empty()) return {};
    if (!s.wrapped) return std::string(s.ring.data(), s.write);
    std::string out(s.ring.data() + s.start, s.ring.size() - s.start);
    out.append(s.ring.data(), s.write);
    return out;
}

void appendToRingLocked(LogState &s, const std::string &message) {
    if (s.ring.empty()) {
        try {
            s.ring.assign(kStavelLogBufferSize, '\0');
        } catch (...) {
            std::fprintf(stderr, "unable to allocate %lu bytes for log buffer\n",
                         static_cast<unsigned long>(kStavelLogBufferSize));
            return;
        }
    }
    const size_t n = std::min(message.size(), kStavelMessageBufferSize - 1);
    for (size_t i = 0; i < n; ++i) {
        s.ring[s.write] = message[i];
        s.write = (s.write + 1) % s.ring.size();
        if (s.write == 0) s.wrapped = true;
        if (s.wrapped && s.write == s.start) s.start = (s.start + 1) % s.ring.size();
    }
}

void copySyslog(bool echo) {
    LogState &s = state();
    std::vector<platform::log::NumberedRecord> records;
    {
        std::lock_guard lock(s.syslogLock);
        if (!s.syslogCopying || s.syslogDisabled) return;
        for (;;) {
            auto batch = platform::log::copySystemLogRecords(s.lastSyslog, 256);
            if (batch.empty()) break;
            s.lastSyslog = batch.back().number;
            records.insert(records.end(), batch.begin(), batch.end());
        }
    }
    for (const auto &r : records) {
        const std::string line = "SYSLOG: " + r.text + "\n";
        LogState &st = state();
        std::lock_guard lock(st.logLock);
        if (echo) {
            if (st.toStdout) std::fwrite(line.data(), 1, line.size(), stdout);
            if (st.handler) st.handler(line.c_str());
        }
        stavel_log_msg_to_all_fds(line.data(), line.size());
        if (st.bufferMessages) appendToRingLocked(st, line);
    }
}

bool isRegularFile(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void stavel_log_emit(bool echo, const std::string &message) {
    copySyslog(echo);
    LogState &s = state();
    std::lock_guard lock(s.logLock);
    if (echo) {
        if (s.toStdout) {
            std::fwrite(message.data(), 1, message.size(), stdout);
            std::fflush(stdout);
        }
        if (s.handler) s.handler(message.c_str());
    }
    stavel_log_msg_to_all_fds(message.data(), message.size());
    if (s.bufferMessages) appendToRingLocked(s, message);
}

void stavel_log_set_handler(std::function<void(const char *)> handler) {
    std::lock_guard lock(state().logLock);
    state().handler = std::move(handler);
}

void stavel_set_syslog_flush_msgs(bool on) {
    std::lock_guard lock(state().syslogLock);
    state().syslogCopying = on;
}

void stavel_log_set_buffermsgs(bool on) {
    std::lock_guard lock(state().logLock);
    state().bufferMessages = on;
}

void stavel_log_set_stdout(bool on) {
    std::lock_guard lock(state().logLock);
    state().toStdout = on;
}

int stavel_log_msg_to_fd(const char *text, size_t length, int fd) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, text + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int stavel_log_msg_to_all_fds(const char *text, size_t length) {
    LogState &s = state();
    std::lock_guard lock(s.descriptorLock);
    if (!text) return 0;
    std::vector<int> failed;
    if (s.streams)
        for (int fd : *s.streams)
            if (stavel_log_msg_to_fd(text, length, fd) != 0) failed.push_back(fd);
    if (s.regularFiles)
        for (int fd : *s.regularFiles) {
            if (stavel_log_msg_to_fd(text, length, fd) != 0) failed.push_back(fd);
            else if (length > 0) ::fsync(fd);
        }
    for (int fd : failed) {
        std::fprintf(stderr, "Removing file descriptor %d since it failed to be written to.\n", fd);
        if (s.streams) s.streams->erase(fd);
        if (s.regularFiles) s.regularFiles->erase(fd);
        ::close(fd);
    }
    return 0;
}

int stavel_write_full_log_buffer_to_fd(int fd) {
    // Called with the log lock held (from stavel_add_log_fd).
    const std::string content = ringContentLocked(state());
    return stavel_log_msg_to_fd(content.data(), content.size(), fd);
}

std::string stavel_copy_log_buffer() {
    LogState &s = state();
    std::lock_guard lock(s.logLock);
    return ringContentLocked(s);
}

int stavel_add_log_fd(int fd) {
    LogState &s = state();
    std::lock_guard lock(s.logLock);
    const bool regular = isRegularFile(fd);
    std::lock_guard dlock(s.descriptorLock);
    auto &set = regular ? s.regularFiles : s.streams;
    if (!set) set = std::make_unique<std::set<int>>();
    stavel_write_full_log_buffer_to_fd(fd);
    set->insert(fd);
    return 0;
}

int stavel_remove_log_fd(int fd) {
    LogState &s = state();
    std::lock_guard lock(s.descriptorLock);
    auto &set = isRegularFile(fd) ? s.regularFiles : s.streams;
    if (!set) {
        std::fprintf(stderr, "can't remove logging fd since none were added");
        return -1;
    }
    set->erase(fd);
    if (::close(fd) != 0) {
        const int e = errno;
        std::fprintf(stderr, "failed to close file descriptor '%d', error:%s", fd, std::strerror(e));
        return e;
    }
    return 0;
}

void stavel_sleep(double seconds) {
    std::function<void(double)> hook;
    {
        std::lock_guard lock(state().logLock);
        hook = state().sleepHook;
    }
    if (hook) return hook(seconds);
    // None for a time that is not positive or not a number; ages are held to
    // what the clock can count instead of wrapping into no sleep at all.
    const std::chrono::nanoseconds wait = platform::dispatch::waitOfSeconds(seconds);
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
}

void stavel_set_sleep_hook(std::function<void(double)> hook) {
    std::lock_guard lock(state().logLock);
    state().sleepHook = std::move(hook);
}

}  // namespace sys
