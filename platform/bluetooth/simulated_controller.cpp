/*
 * Plays the controller's end of a serial line over two Unix sockets, one for the data bytes and
 * one for the host's line settings. One background thread polls both, the watched device nodes and
 * a wake pipe. Data bytes are framed into commands in receive(), handed to the model in answer(),
 * and the packets it returns collect in pending_, from where run() moves them to the host. Callers
 * on other threads adjust or inspect the model and the flags under mutex_, and anything they queue
 * for the host needs a byte on the wake pipe to be noticed.
 */
#include "platform/bluetooth/simulated_controller.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace platform::bluetooth {
namespace {

const log::Handle &simLog() {
    static const log::Handle handle("com.ovrin.corvel-btd", "controller");
    return handle;
}

// While synchronised_ is false, receive() frames no command until these 16 bytes have arrived in a
// row and in this order.
constexpr uint8_t kAutobaudPattern[16] = {0xAA, 0x55, 0xA5, 0x5A, 0xA0, 0x50, 0xAF, 0x5F,
                                          0xFA, 0xF5, 0x8A, 0x85, 0x11, 0x66, 0x77, 0x99};

int listenOn(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating NUL has to fit as well: with Linux's 108-byte sun_path, 107 characters is
    // the longest path accepted.
    if (path.size() >= sizeof address.sun_path) return -1;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // bind() fails with EADDRINUSE while any file is at the path, even a socket nobody listens on
    // any more. Removing it can also take the path from a controller still running, hence the
    // identity check in the destructor.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The file at the path (device, inode), if any.
std::optional<std::pair<uint64_t, uint64_t>> fileIdentity(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair<uint64_t, uint64_t>{st.st_dev, st.st_ino};
}

// A host this far behind in reading what it was sent has stopped reading
// (answers are a few bytes each): it is let go rather than kept for ever.
constexpr size_t kMaxUnread = size_t(1) << 20;

// Sends what the host's socket takes now, leaving the rest in bytes; false
// when the host is gone.
bool sendWhatFits(int fd, Bytes &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // The accepted socket is a blocking one, so MSG_DONTWAIT is what keeps a full socket from
        // stalling the thread. MSG_NOSIGNAL turns a vanished host into an EPIPE error instead of a
        // SIGPIPE that would end the process.
        const ssize_t wrote = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (wrote <= 0) return false;
        sent += static_cast<size_t>(wrote);
    }
    // Of 10 bytes with 4 taken, the last 6 stay at the front for the next call. On failure bytes
    // is left as it was, and dropHost() clears it.
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(sent));
    return true;
}

void writeAll(int fd, const uint8_t *bytes, size_t count) {
    while (count > 0) {
        const ssize_t wrote = send(fd, bytes, count, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        bytes += wrote;
        count -= static_cast<size_t>(wrote);
    }
}

}  // namespace

// Returns null when the control has no path or a socket or the wake pipe cannot be made. In the
// latter case the destructor runs on the half-built object, closing what was opened and unlinking
// the socket files that are still its own.
std::unique_ptr<SimulatedController> SimulatedController::create(const std::string &control) {
    const std::string path = uartControlPath(control);
    if (path.empty()) return nullptr;
    // The results are ignored because the directories may already exist; if one is really missing,
    // bind() in listenOn() fails.
    mkdir(paths::runtimeDir().c_str(), 0700);
    mkdir((paths::runtimeDir() + "/uart").c_str(), 0700);
    std::unique_ptr<SimulatedController> controller(new SimulatedController());
    controller->control_ = control;
    controller->dataListener_ = listenOn(path);
    if (controller->dataListener_ >= 0) controller->dataFile_ = fileIdentity(path);
    controller->lineListener_ = listenOn(path + ".line");
    if (controller->lineListener_ >= 0) controller->lineFile_ = fileIdentity(path + ".line");
    if (controller->dataListener_ < 0 || controller->lineListener_ < 0 ||
        pipe2(controller->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        simLog().error("cannot publish the serial control %s: %s", control.c_str(), strerror(errno));
        return nullptr;
    }
    // Must come before the thread starts, which reads inotify_ and the watch numbers without a
    // lock. If inotify is unavailable the descriptor stays negative and poll() passes over it.
    controller->watchLines();
    controller->thread_ = std::thread([raw = controller.get()] { raw->run(); });
    return controller;
}

SimulatedController::~SimulatedController() {
    // The flag is set before the wake byte. The other way round, the thread could drain the byte,
    // still see the flag unset and sleep in poll(), which has no timeout, so that join() never
    // returned.
    stopping_ = true;
    if (wake_[1] >= 0) {
        const uint8_t byte = 0;
        (void)!write(wake_[1], &byte, 1);
    }
    // Joined before the descriptors are closed, since the thread polls them until it ends and a
    // closed number can be given to another file.
    if (thread_.joinable()) thread_.join();
    for (int fd : {dataListener_, lineListener_, wake_[0], wake_[1], host_, inotify_})
        if (fd >= 0) ::close(fd);
    // A controller that took the control over since keeps it.
    const std::string path = uartControlPath(control_);
    if (!path.empty()) {
        if (dataFile_ && fileIdentity(path) == dataFile_) unlink(path.c_str());
        if (lineFile_ && fileIdentity(path + ".line") == lineFile_) unlink((path + ".line").c_str());
    }
}

// The thread uses model_ too, in answer() and handleLineNodes(), so the setters and getters take
// mutex_, and the getters return copies that stay valid after it is released.
void SimulatedController::setVersion(const Version &version) {
    std::lock_guard lock(mutex_);
    model_.setVersion(version);
}
bool SimulatedController::setChip(const std::string &chip) {
    std::lock_guard lock(mutex_);
    return model_.setChip(chip);
}
void SimulatedController::setZelStatus(const ControllerModel::ZelStatus &status) {
    std::lock_guard lock(mutex_);
    model_.setZelStatus(status);
}
void SimulatedController::setFailing(std::set<uint16_t> opcodes) {
    std::lock_guard lock(mutex_);
    model_.setFailing(std::move(opcodes));
}
void SimulatedController::setRssiShortfall(size_t missing) {
    std::lock_guard lock(mutex_);
    model_.setRssiShortfall(missing);
}
void SimulatedController::setLocalName(const std::string &name) {
    std::lock_guard lock(mutex_);
    model_.setLocalName(name);
}
void SimulatedController::setAddress(const std::array<uint8_t, 6> &address) {
    std::lock_guard lock(mutex_);
    model_.setAddress(address);
}
// Takes effect at once: turning it on drops a synchronisation already reached, turning it off
// counts as synchronised without any pattern. The flag is also kept for handleLineNodes(), which
// consults it when the controller is turned off.
void SimulatedController::setAutobaudRequired(bool required) {
    std::lock_guard lock(mutex_);
    autobaudRequired_ = required;
    synchronised_ = !required;
}
// When false, commands still reach the model and the pattern still synchronises; only the replies
// are withheld. Injected bytes are sent regardless.
void SimulatedController::setAnswering(bool answering) {
    std::lock_guard lock(mutex_);
    answering_ = answering;
}
void SimulatedController::setCommandStatusFirst(bool first) {
    std::lock_guard lock(mutex_);
    statusFirst_ = first;
}
void SimulatedController::inject(const Bytes &bytes) { sendToHost(bytes); }

std::vector<Bytes> SimulatedController::packets() const {
    std::lock_guard lock(mutex_);
    return model_.packets();
}
std::vector<uint32_t> SimulatedController::speeds() const {
    std::lock_guard lock(mutex_);
    return model_.speeds();
}
std::vector<std::string> SimulatedController::lineEvents() const {
    std::lock_guard lock(mutex_);
    return lineEvents_;
}
std::string SimulatedController::localName() const {
    std::lock_guard lock(mutex_);
    return model_.localName();
}
std::array<uint8_t, 6> SimulatedController::address() const {
    std::lock_guard lock(mutex_);
    return model_.address();
}
bool SimulatedController::firmwareLaunched() const {
    std::lock_guard lock(mutex_);
    return model_.firmwareLaunched();
}
std::vector<UartLineSettings> SimulatedController::lineSettings() const {
    std::lock_guard lock(mutex_);
    return lines_;
}
bool SimulatedController::synchronised() const {
    std::lock_guard lock(mutex_);
    return synchronised_;
}

void SimulatedController::sendToHost(const Bytes &bytes) {
    {
        std::lock_guard lock(mutex_);
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    }
    // Written after the bytes are queued and the lock released, so the woken thread finds them. If
    // the pipe is full the write may fail without harm: the bytes already in it wake poll().
    const uint8_t byte = 0;
    (void)!write(wake_[1], &byte, 1);
}

void SimulatedController::run() {
    // What the host's socket has not taken yet: written as it takes more, so
    // that a host that stops reading never holds this thread (nor its end).
    Bytes unsent;
    auto dropHost = [&] {
        ::close(host_);
        host_ = -1;
        // The remainder was meant for the host that left and must not reach the next one.
        unsent.clear();
    };
    while (!stopping_) {
        // POLLOUT is asked for only with something left to send; an idle socket is nearly always
        // writable and would make poll() return at once, over and over.
        const short hostEvents = static_cast<short>(POLLIN | (unsent.empty() ? 0 : POLLOUT));
        pollfd fds[5] = {{wake_[0], POLLIN, 0}, {dataListener_, POLLIN, 0}, {lineListener_, POLLIN, 0},
                         {inotify_, POLLIN, 0}, {host_, hostEvents, 0}};
        // The host is the last entry so that it can be left out by the count. Its revents are
        // looked at below only when the count is 5.
        const nfds_t count = host_ >= 0 ? 5 : 4;
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The lines first: a host changes them before it sends what follows.
        if (fds[3].revents & POLLIN) handleLineNodes();
        if (fds[0].revents & POLLIN) {
            uint8_t drain[64];
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[1].revents & POLLIN) {
            const int fd = accept4(dataListener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // One line, one host: a new open replaces the old one.
                if (host_ >= 0) dropHost();
                host_ = fd;
                std::lock_guard lock(mutex_);
                // Half a command from the previous host must not be joined to the first bytes of
                // the new one. The round then ends, because fds[4] was polled for the old
                // descriptor.
                input_.clear();
                continue;
            }
        }
        if (fds[2].revents & POLLIN) {
            const int fd = accept4(lineListener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                handleLine(fd);
                ::close(fd);
            }
        }
        if (count == 5 && (fds[4].revents & (POLLIN | POLLHUP | POLLERR))) {
            uint8_t buffer[4096];
            const ssize_t got = recv(host_, buffer, sizeof buffer, 0);
            // Zero means the host closed its end. Bytes it sent before closing are still read
            // first, and an interrupted call is simply tried in the next round.
            if (got <= 0 && !(got < 0 && errno == EINTR)) {
                dropHost();
            } else if (got > 0) {
                receive(buffer, static_cast<size_t>(got));
            }
        }
        Bytes out;
        {
            std::lock_guard lock(mutex_);
            // Swapping keeps the lock short: the socket is written without mutex_, so callers
            // never wait for the host.
            out.swap(pending_);
        }
        // Bytes taken in a round without a host are discarded, not kept for a later one.
        if (host_ < 0) continue;
        unsent.insert(unsent.end(), out.begin(), out.end());
        if (!sendWhatFits(host_, unsent)) {
            dropHost();
        } else if (unsent.size() > kMaxUnread) {
            simLog().error("the host of %s left %zu bytes unread; letting it go", control_.c_str(), unsent.size());
            dropHost();
        }
    }
}

// Serves one request per connection: 'M' alone, or 'S' followed by nine bytes of settings. Both
// are answered with a single byte 1; an unknown or incomplete request gets no answer, only the
// close.
void SimulatedController::handleLine(int fd) {
    uint8_t request[10];
    size_t got = 0;
    // The request is tiny and sent whole; wait briefly for the rest of it.
    while (got < sizeof request) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) break;
        const ssize_t n = recv(fd, request + got, sizeof request - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        // 'M' has nothing after it; without this the loop would wait a further second for bytes
        // that never come.
        if (request[0] == 'M') break;
    }
    if (got == 0) return;
    if (request[0] == 'S' && got == sizeof request) {
        UartLineSettings settings;
        // The speed is little-endian: 00 C2 01 00 gives 0x0001C200, which is 115200.
        settings.speed = static_cast<uint32_t>(request[1] | request[2] << 8 | request[3] << 16 | request[4] << 24);
        settings.dataBits = request[5];
        settings.raw = request[6];
        settings.ignoreParityErrors = request[7];
        settings.ctsOutputFlow = request[8];
        settings.rtsInputFlow = request[9];
        std::lock_guard lock(mutex_);
        lines_.push_back(settings);
        // receive() compares this with the model's speed and hears nothing while they differ. It
        // is set before the answer goes out, so a host that waits for the answer can send right
        // away.
        hostSpeed_ = settings.speed;
    } else if (request[0] != 'M') {
        return;
    }
    const uint8_t cts = 1;
    writeAll(fd, &cts, 1);
}

void SimulatedController::receive(const uint8_t *bytes, size_t count) {
    // Complete commands are gathered under the lock and answered after it is released, because
    // answer() takes mutex_ itself.
    std::vector<Bytes> commands;
    {
        std::lock_guard lock(mutex_);
        // Off, or at another speed than the host's line: nothing is heard.
        if (powerHeld_ > 0 || resetHeld_ > 0 || hostSpeed_ != model_.speed()) return;
        for (size_t i = 0; i < count; ++i) {
            const uint8_t byte = bytes[i];
            if (!synchronised_) {
                // Hunts for the pattern; everything before it is noise.
                input_.push_back(byte);
                // Keeps a sliding window of the last 16 bytes. After one byte of noise and the
                // pattern, the 17th byte pushes the noise out and the window matches.
                if (input_.size() > sizeof kAutobaudPattern) input_.erase(input_.begin());
                if (input_.size() == sizeof kAutobaudPattern &&
                    memcmp(input_.data(), kAutobaudPattern, sizeof kAutobaudPattern) == 0) {
                    synchronised_ = true;
                    input_.clear();
                    if (answering_) pending_.insert(pending_.end(), {0x04, 0xFF, 0x01, 0x00});
                }
                continue;
            }
            if (input_.empty() && byte != 0x01) continue;  // idle bytes on the line
            input_.push_back(byte);
            // An HCI command is the type byte, a two-byte opcode, a length and that many
            // parameters. 01 03 0C 00 is complete at 4 bytes; with a length of 2 it would take 6.
            // input_ outlives the call, so a command may arrive in several pieces.
            if (input_.size() >= 4 && input_.size() == 4u + input_[3]) {
                commands.push_back(input_);
                input_.clear();
            }
        }
    }
    for (const Bytes &command : commands) answer(command);
}

void SimulatedController::answer(const Bytes &command) {
    std::lock_guard lock(mutex_);
    // Run before answering_ is checked, so the model sees the command even when the host gets no
    // reply.
    std::vector<Bytes> answer = model_.command(command);
    if (!answering_) return;
    // Bytes 4 and 5 of a Command Complete hold the opcode, which the inserted status repeats: 04
    // 0E 04 01 03 0C 00 is preceded by 04 0F 04 00 01 03 0C.
    for (const Bytes &packet : answer) {
        // A Command Status first, when asked, before each Command Complete.
        if (statusFirst_ && packet.size() > 6 && packet[0] == 0x04 && packet[1] == 0x0E)
            pending_.insert(pending_.end(), {0x04, 0x0F, 0x04, 0x00, 0x01, packet[4], packet[5]});
        pending_.insert(pending_.end(), packet.begin(), packet.end());
    }
}

// A line counts as held while some process has its node open. The nodes must exist by now, as a
// watch that fails is not tried again and its line is then never reported.
void SimulatedController::watchLines() {
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ < 0) return;
    const uint32_t mask = IN_OPEN | IN_CLOSE;
    powerWatch_ = inotify_add_watch(inotify_, paths::resolve("/dev/btpoweroff").c_str(), mask);
    resetWatch_ = inotify_add_watch(inotify_, paths::resolve("/dev/btreset").c_str(), mask);
    wakeWatch_ = inotify_add_watch(inotify_, paths::resolve("/dev/btwake").c_str(), mask);
}

void SimulatedController::handleLineNodes() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = read(inotify_, buffer, sizeof buffer);
        if (got <= 0) return;
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            // Events vary in size: a name of len bytes may follow the fixed part, so the step has
            // to include it.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            int *held = event->wd == powerWatch_   ? &powerHeld_
                        : event->wd == resetWatch_ ? &resetHeld_
                        : event->wd == wakeWatch_  ? &wakeHeld_
                                                   : nullptr;
            if (!held) continue;
            const char *line = held == &powerHeld_ ? "power" : held == &resetHeld_ ? "reset" : "wake";
            std::lock_guard lock(mutex_);
            // Taken before the counters change, so that only the step from on to off power-cycles
            // the model. Opening reset while power is already held does not do it again.
            const bool wasOff = powerHeld_ > 0 || resetHeld_ > 0;
            if (event->mask & IN_OPEN) {
                // Several openers count as one holder: two opens and two closes of the power node
                // log "power off" at the first open and "power on" at the last close.
                if ((*held)++ == 0)
                    lineEvents_.push_back(held == &powerHeld_ ? "power off" : std::string(line) + " on");
            } else if (event->mask & IN_CLOSE) {
                // A close can belong to an open made before the watch existed; the check keeps the
                // count from going below zero.
                if (*held > 0 && --*held == 0)
                    lineEvents_.push_back(held == &powerHeld_ ? "power on" : std::string(line) + " off");
            }
            // Turned off: it forgets its speed, its firmware and what it was hearing.
            if (!wasOff && (powerHeld_ > 0 || resetHeld_ > 0)) {
                model_.powerCycle();
                input_.clear();
                if (autobaudRequired_) synchronised_ = false;
            }
        }
    }
}

}  // namespace platform::bluetooth
