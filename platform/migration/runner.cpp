/*
 * Runs one plug-in attempt in a child process: spawns the runner on one end of a socket pair,
 * sends a framed request and turns the reply, or the lack of one, into a single completion on the
 * caller's queue. A reader thread does the exchange and reaps the child before it queues that
 * completion. The connection and the thread share State, whose mutex guards the started and reaped
 * marks; invalidate kills, joins and only then closes the descriptors. encodeFrame and FrameReader
 * are the two directions of the wire format, while isTrustedPluginBundle is a check of a path and
 * starts nothing.
 */
#include "platform/migration/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/migration/migration_environment.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

extern char **environ;

namespace platform::migration {

// ---- frames ----

Bytes encodeFrame(const Value &dictionary) {
    auto body = plist::serialize(dictionary, plist::Format::Binary);
    Bytes out;
    // An empty result stands for failure, since a real frame has at least its four length bytes.
    if (!body || body->size() > kMaxFrameLength) return out;
    const uint32_t n = static_cast<uint32_t>(body->size());
    out.resize(4 + body->size());
    // The high byte goes first: a body of 300 bytes (0x12C) is preceded by 00 00 01 2C.
    out[0] = static_cast<uint8_t>(n >> 24);
    out[1] = static_cast<uint8_t>(n >> 16);
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    std::copy(body->begin(), body->end(), out.begin() + 4);
    return out;
}

void FrameReader::append(const uint8_t *data, size_t length) {
    if (broken_ || length == 0) return;
    // The storage is dropped only when every byte in it has been handed out; while part of a frame
    // remains, start_ must keep pointing at its length.
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + length);
}

FrameReader::Status FrameReader::next(Value *frame) {
    if (broken_) return Status::Malformed;
    const size_t have = buffer_.size() - start_;
    if (have < 4) return Status::NeedMore;
    const uint8_t *p = buffer_.data() + start_;
    const uint32_t n = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    // The length is judged as soon as its four bytes are there, so an oversized frame is refused
    // without waiting for its body. 1048576 still passes, 1048577 does not.
    if (n == 0 || n > kMaxFrameLength) {
        broken_ = true;
        return Status::Malformed;
    }
    // Nothing is consumed until the whole body is there: with 10 bytes held and a length of 7, 6 <
    // 7 asks for more and the next call reads the same length again.
    if (have - 4 < n) return Status::NeedMore;
    auto value = plist::parse(std::span<const uint8_t>(p + 4, n));
    start_ += 4 + size_t(n);
    if (!value || !value->asDictionary()) {
        broken_ = true;
        return Status::Malformed;
    }
    if (frame) *frame = std::move(*value);
    return Status::Frame;
}

// ---- the plug-in folder ----

bool isTrustedPluginBundle(const std::string &bundlePath, Error *error) {
    auto refuse = [&](const std::string &why) {
        setError(error, Error::make(kRunnerErrorDomain, kRunnerErrorRefused, why));
        return false;
    };
    namespace fs = std::filesystem;
    const std::string folder = paths::resolve(kPluginDirectory);
    char real[PATH_MAX];
    // Links in the folder's own path are resolved here, so that the comparison with the bundle's
    // parent below is between two resolved paths.
    if (!realpath(folder.c_str(), real)) return refuse("no plug-in folder");
    const std::string realFolder = real;
    struct stat st {};
    if (lstat(realFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse("no plug-in folder");
    // Mode 0755 has none of the bits 022 and passes; 0775 has 020 and is refused.
    if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return refuse("the plug-in folder is not the system's own");
    // The bundle is an entry of the folder itself, named as it is there.
    fs::path given(bundlePath);
    while (!given.empty() && !given.has_filename()) given = given.parent_path();
    // Trailing slashes are gone by now, so "Good.migrator/" gives "Good.migrator". The names "."
    // and ".." would mean the folder itself or its parent, not an entry.
    const std::string name = given.filename().string();
    if (name.empty() || name == "." || name == "..") return refuse("not a bundle of the plug-in folder");
    char parent[PATH_MAX];
    // Only the parent is resolved. The last component stays as given, so that a link there is
    // still seen as a link below.
    if (!realpath(given.parent_path().string().c_str(), parent) || realFolder != parent)
        return refuse("not a bundle of the plug-in folder");
    const std::string entry = realFolder + "/" + name;
    if (lstat(entry.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
        return refuse("not a bundle folder");
    if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return refuse("the bundle is not the system's own");
    return true;
}

// ---- the runner's process ----

std::string runnerPath() {
    if (const char *p = getenv(kRunnerPathVariable); p && *p) return p;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "corvel-pluginshiftrunner";
    // readlink writes no terminator; the size passed to it left room for this one.
    self[n] = 0;
    return (std::filesystem::path(self).parent_path() / "corvel-pluginshiftrunner").string();
}

// Held by shared pointer, so the reader thread can use it without holding the connection. The pid
// keeps its value after the child is reaped, so it means something only while reaped is false.
struct RunnerConnection::State {
    std::mutex mutex;
    pid_t pid = 0;
    int pidfd = -1;
    int socket = -1;
    bool reaped = false;
    bool started = false;
};

namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a runner that has
// gone an error here instead of a SIGPIPE that could end this process.
bool writeAll(int fd, const Bytes &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Waits for the runner to end, at most timeoutMs (−1: for ever).
bool waitForExit(int pidfd, int timeoutMs) {
    // A pidfd becomes readable when its process ends. An interrupted poll starts again with the
    // full timeout; a timeout or an error gives false.
    struct pollfd p {pidfd, POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

}  // namespace

RunnerConnection::RunnerConnection(std::shared_ptr<State> state) : s_(std::move(state)) {}

std::shared_ptr<RunnerConnection> RunnerConnection::create(Error *error) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        setError(error, Error::make(kRunnerErrorDomain, kRunnerErrorSpawn, std::strerror(errno)));
        return nullptr;
    }
    int childEnd = sv[1];
    if (childEnd == kRunnerSocketFd) {  // dup2 onto itself would keep close-on-exec
        // The copy takes the lowest free descriptor from 4 up, so the dup2 in the child has two
        // different numbers and leaves descriptor 3 open across the exec.
        childEnd = fcntl(sv[1], F_DUPFD_CLOEXEC, kRunnerSocketFd + 1);
        close(sv[1]);
    }
    const std::string program = runnerPath();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childEnd, kRunnerSocketFd);
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // This copy must be closed here, or the reader would never see the end of the stream when the
    // runner dies.
    close(childEnd);
    // posix_spawn returns its error number, so the message is made from rc and not from errno.
    if (rc != 0) {
        close(sv[0]);
        setError(error, Error::make(kRunnerErrorDomain, kRunnerErrorSpawn, program + ": " + std::strerror(rc)));
        return nullptr;
    }
    auto state = std::make_shared<State>();
    state->pid = pid;
    // The child is not reaped yet, so its number cannot have been reused.
    state->pidfd = pidfdOpen(pid);
    state->socket = sv[0];
    return std::make_shared<RunnerConnection>(state);
}

RunnerConnection::~RunnerConnection() { invalidate(); }

pid_t RunnerConnection::processIdentifier() const {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->reaped ? 0 : s_->pid;
}

bool RunnerConnection::sendSignal(int signal) {
    // invalidate closes the pidfd under the same lock, so it cannot be closed between the test and
    // the signal.
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (s_->reaped || s_->pidfd < 0) return false;
    return syscall(SYS_pidfd_send_signal, s_->pidfd, signal, nullptr, 0) == 0;
}

void RunnerConnection::runPluginAtPathWithContext(const std::string &bundlePath, const Value::Dictionary &context,
                                                   std::shared_ptr<dispatch::Queue> queue, Completion completion) {
    {
        // One connection serves one attempt: a second call, or a call after invalidate, returns
        // without running its completion.
        std::lock_guard<std::mutex> lock(s_->mutex);
        if (s_->started) return;
        s_->started = true;
    }
    if (!queue) queue = dispatch::Queue::global();
    Value request(Value::Dictionary{{"bundlePath", Value(bundlePath)}, {"context", Value(context)}});
    auto state = s_;
    reader_ = std::thread([state, request, queue, completion] {
        bool replied = false, success = false;
        std::optional<Error> failure;
        if (!writeAll(state->socket, encodeFrame(request))) {
            failure = Error::make(kRunnerErrorDomain, kRunnerErrorEnded, "the runner took no request");
        } else {
            FrameReader reader;
            uint8_t buffer[4096];
            while (!replied && !failure) {
                ssize_t n = ::read(state->socket, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                // End of stream or a read error leaves both replied and failure unset; the error
                // is then built from the exit status below.
                if (n <= 0) break;
                reader.append(buffer, size_t(n));
                Value frame;
                switch (reader.next(&frame)) {
                    case FrameReader::Status::NeedMore: break;
                    case FrameReader::Status::Malformed:
                        failure = Error::make(kRunnerErrorDomain, kRunnerErrorMalformed, "malformed reply");
                        break;
                    case FrameReader::Status::Frame: {
                        replied = true;
                        const Value *ok = frame.get("success");
                        const Value *why = frame.get("error");
                        // A reply without "success" counts as a failure. If it has no "error"
                        // string either, failure stays empty, which is the plug-in's plain NO.
                        success = ok && ok->boolValue();
                        if (!success && why && why->asString())
                            failure = Error::make(kRunnerErrorDomain, kRunnerErrorRefused, *why->asString());
                        break;
                    }
                }
            }
        }
        // A runner that answered ends at once; one that did not gets little time.
        if (state->pidfd >= 0 && !waitForExit(state->pidfd, replied || !failure ? 5000 : 0))
            syscall(SYS_pidfd_send_signal, state->pidfd, SIGKILL, nullptr, 0);
        // The wait above allows 5000 ms after a reply or a plain end of stream, and none after a
        // failed write or a malformed reply. The kill then lets this waitpid return.
        int status = 0;
        while (waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->reaped = true;
        }
        if (!replied && !failure) {
            // For a runner that exits with 3, the text says "exit status 3" while "status" in the
            // user info keeps the raw wait status, 768.
            std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                  : "exit status " + std::to_string(WEXITSTATUS(status));
            Error e = Error::make(kRunnerErrorDomain, kRunnerErrorEnded, "the runner ended without a reply (" + how + ")");
            e.userInfo()["status"] = Value(int64_t(status));
            failure = e;
        }
        queue->async([completion, success, failure] { completion(success, failure); });
    });
}

void RunnerConnection::invalidate() {
    bool started;
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        started = s_->started;
        // Marking the attempt as started keeps a later run from starting a thread on descriptors
        // that are about to be closed.
        s_->started = true;
        if (!s_->reaped && s_->pidfd >= 0) syscall(SYS_pidfd_send_signal, s_->pidfd, SIGKILL, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    // Without a started run there is no reader thread to reap the child, so it is done here.
    if (!started && s_->pid > 0 && !s_->reaped) {
        int status = 0;
        while (waitpid(s_->pid, &status, 0) < 0 && errno == EINTR) {
        }
        s_->reaped = true;
    }
    std::lock_guard<std::mutex> lock(s_->mutex);
    // The reader uses both descriptors without the lock, so they are closed only after the join.
    // Setting them to -1 makes a second call harmless.
    if (s_->socket >= 0) close(s_->socket);
    if (s_->pidfd >= 0) close(s_->pidfd);
    s_->socket = s_->pidfd = -1;
    s_->reaped = true;
}

}  // namespace platform::migration
