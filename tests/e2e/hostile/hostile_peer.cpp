// The attacker of the hostile-peer tests: a local process that speaks the
// IPC wire format badly on purpose, aimed at one service of the test's own
// data root. Each attack runs until a line "stop" (or the end) on standard
// input and then prints "done" and what it saw; "started" tells the test
// that the attack is under way. A request is given as key=value words
// (numbers become integers, {} an empty dictionary).
//
//   hostile_peer limit <nofile> <log> <program> [args...]
//       run program with RLIMIT_NOFILE lowered and standard error to log
//   hostile_peer idle                      wait until killed
//   hostile_peer flood <service> <count> <expect-open>
//       open count connections; report how many stay open once no more
//       than expect-open do (or the server stops closing them)
//   hostile_peer garbage <service> <count> <seed>
//       one malformed frame each on count connections, one after another
//   hostile_peer big <service> <conns> <declared> <body>
//       frames declaring declared bytes, sending body bytes of it, held
//   hostile_peer nulls <service> <conns>
//       whole frames of the largest size that decode to a huge array
//   hostile_peer never-read <service> <conns> <request...>
//       requests without end, never reading a reply
//   hostile_peer slow <service> <conns> <ms> <request...>
//       one byte of a request every ms
//   hostile_peer fds <service> <conns>
//       descriptors beyond what a message may carry, and many within it
//   hostile_peer refused <service> <conns> <count> <request...>
//       count requests the peer is not entitled to, replies read
//   hostile_peer race <service> <entitled-program> <request...>
//       connect, fork, and exec the entitled program before the server
//       accepts; the child (this program) sends the request
//   hostile_peer exec-after <service> <impostor> <request...>
//       send the request, then exec the impostor on the same connection
//   hostile_peer use-fd <fd> <request...>
//       send the request on an inherited connection

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/service_address.h"
#include "platform/ipc/wire.h"
#include "platform/value/value.h"

using platform::Bytes;
using platform::Value;
namespace wire = platform::ipc::wire;
using namespace std::chrono_literals;

namespace {

Value requestFrom(char **words, int count) {
    Value::Dictionary d;
    for (int i = 0; i < count; ++i) {
        std::string w = words[i];
        size_t eq = w.find('=');
        if (eq == std::string::npos) continue;
        std::string key = w.substr(0, eq), value = w.substr(eq + 1);
        char *end = nullptr;
        long long n = std::strtoll(value.c_str(), &end, 10);
        if (value == "{}")
            d[key] = Value::dictionary();
        else if (!value.empty() && end && *end == '\0')
            d[key] = Value(static_cast<int64_t>(n));
        else
            d[key] = Value(value);
    }
    return Value(std::move(d));
}

Bytes frameOf(const Value &body, uint8_t flags = 0, uint64_t id = 1, uint16_t fds = 0) {
    Bytes out(wire::kHeaderSize);
    wire::Descriptors none;
    wire::encodeValue(body, out, none);
    wire::Header h;
    h.length = static_cast<uint32_t>(out.size() - wire::kHeaderSize);
    h.flags = flags;
    h.messageId = id;
    h.descriptorCount = fds;
    wire::writeHeader(h, out.data());
    return out;
}

int connectTo(const std::string &service, bool blocking = true) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = platform::ipc::serviceSocketPath(service);
    if (path.size() >= sizeof addr.sun_path) {
        close(fd);
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The server closed it (or it is broken).
bool closedByServer(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Drains what the server sent; false once it has closed the connection.
bool drain(int fd) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return false;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

// Writes what the socket takes of b[from, upTo) without blocking.
size_t writeSome(int fd, const Bytes &b, size_t from, size_t upTo = SIZE_MAX) {
    upTo = std::min(upTo, b.size());
    if (from >= upTo) return 0;
    ssize_t n = send(fd, b.data() + from, upTo - from, MSG_DONTWAIT | MSG_NOSIGNAL);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// Waits for the test's word on standard input.
void awaitWord() {
    char buf[64];
    while (read(STDIN_FILENO, buf, sizeof buf) < 0 && errno == EINTR) {
    }
}

bool stopAsked(int waitMs) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return false;
    char buf[64];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    return n <= 0 || std::string(buf, static_cast<size_t>(n)).find("stop") != std::string::npos;
}

void say(const std::string &line) {
    printf("%s\n", line.c_str());
    fflush(stdout);
}

void raiseDescriptorLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// A reply or the end: "answered <keys>" or "closed".
std::string outcome(int fd, std::chrono::milliseconds timeout = 5s) {
    Bytes in;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (in.size() >= wire::kHeaderSize) {
            auto h = wire::readHeader({in.data(), wire::kHeaderSize});
            if (!h) return "garbled";
            if (in.size() >= wire::kHeaderSize + h->length) {
                auto v = wire::decodeValue({in.data() + wire::kHeaderSize, h->length}, {});
                if (!v || !v->isDictionary()) return "garbled";
                std::string keys = "answered";
                for (const auto &[k, e] : *v->asDictionary()) keys += " " + k;
                return keys;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "silent";
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "silent";
        uint8_t buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return "closed";
        in.insert(in.end(), buf, buf + n);
    }
}

int flood(const std::string &service, int count, int expectOpen) {
    raiseDescriptorLimit();
    std::vector<int> fds;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        int fd = connectTo(service);
        if (fd < 0) ++failed;
        else fds.push_back(fd);
    }
    // Those over a limit are closed by the server soon after.
    auto open = [&] {
        int n = 0;
        for (int fd : fds) n += !closedByServer(fd);
        return n;
    };
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (open() > expectOpen && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    say("started open " + std::to_string(open()) + " failed " + std::to_string(failed));
    while (!stopAsked(1000)) {
    }
    for (int fd : fds) close(fd);
    say("done");
    return 0;
}

int garbage(const std::string &service, int count, unsigned seed) {
    std::mt19937 rng(seed);
    const Bytes good = frameOf(requestFrom(nullptr, 0));
    int closed = 0;
    say("started");
    for (int i = 0; i < count; ++i) {
        int fd = connectTo(service);
        if (fd < 0) continue;
        Bytes b;
        switch (i % 6) {
            case 0:  // noise
                b.resize(1 + rng() % 4000);
                for (auto &x : b) x = static_cast<uint8_t>(rng());
                break;
            case 1:  // a good header over a noisy body
                b = frameOf(Value(Value::Dictionary{{"k", Value(Bytes(200, 0))}}));
                for (size_t k = wire::kHeaderSize; k < b.size(); ++k) b[k] = static_cast<uint8_t>(rng());
                break;
            case 2:  // a bad version
                b = good;
                b[4] = static_cast<uint8_t>(2 + rng() % 200);
                break;
            case 3:  // one flipped byte
                b = frameOf(Value(Value::Dictionary{{"requestType", Value("x")}, {"n", Value(int64_t(rng()))}}));
                b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
                break;
            case 4:  // a truncated frame, then the end
                b = frameOf(Value(Value::Dictionary{{"k", Value(Bytes(300, 1))}}));
                b.resize(b.size() / 2);
                break;
            case 5:  // a length beyond any limit
                b = good;
                b[0] = b[1] = b[2] = b[3] = 0xff;
                break;
        }
        if (send(fd, b.data(), b.size(), MSG_NOSIGNAL) > 0) shutdown(fd, SHUT_WR);
        if (outcome(fd, 2s) == "closed") ++closed;
        close(fd);
    }
    say("done closed " + std::to_string(closed) + " of " + std::to_string(count));
    return 0;
}

// Writes round the connections until told to stop; a connection the server
// closed is replaced by a new one while more are wanted (replace).
int writer(const std::string &service, int conns, const std::function<Bytes(int)> &make, bool replace,
           bool repeat, const std::function<bool(int, size_t &)> &pace = {}) {
    raiseDescriptorLimit();
    struct Conn {
        int fd = -1;
        Bytes bytes;
        size_t at = 0;
        int index = 0;
    };
    std::vector<Conn> all(static_cast<size_t>(conns));
    int made = 0, closed = 0;
    auto open = [&](Conn &c) {
        c.fd = connectTo(service);
        c.index = made++;
        c.bytes = make(c.index);
        c.at = 0;
    };
    for (auto &c : all) open(c);
    say("started");
    for (;;) {
        for (auto &c : all) {
            if (c.fd < 0) continue;
            if (!drain(c.fd) || closedByServer(c.fd)) {
                close(c.fd);
                c.fd = -1;
                ++closed;
                if (replace) open(c);
                continue;
            }
            size_t allowed = c.bytes.size();
            if (pace && !pace(c.index, allowed)) continue;
            c.at += writeSome(c.fd, c.bytes, c.at, allowed);
            if (c.at >= c.bytes.size() && repeat) c.at = 0;
        }
        if (stopAsked(5)) break;
    }
    for (auto &c : all)
        if (c.fd >= 0) close(c.fd);
    say("done made " + std::to_string(made) + " closed " + std::to_string(closed));
    return 0;
}

int fdsAttack(const std::string &service, int conns) {
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Twenty descriptors with a frame that claims none: more than a message
    // may carry. Then messages of four each, as many as a message may.
    const Bytes bare = frameOf(Value(Value::Dictionary{{"requestType", Value("fds")}}));
    Value::Array four;
    for (int i = 0; i < 4; ++i) four.push_back(Value(std::make_shared<platform::FileDescriptor>(dup(devnull))));
    Bytes carrying(wire::kHeaderSize);
    wire::Descriptors fds;
    wire::encodeValue(Value(Value::Dictionary{{"requestType", Value("fds")}, {"fds", Value(four)}}), carrying, fds);
    wire::Header h;
    h.length = static_cast<uint32_t>(carrying.size() - wire::kHeaderSize);
    h.messageId = 1;
    h.descriptorCount = 4;
    wire::writeHeader(h, carrying.data());
    auto sendWith = [&](int fd, const Bytes &frame, size_t n) {
        std::vector<int> raw(n);
        for (size_t i = 0; i < n; ++i) raw[i] = n == fds.size() ? fds[i]->get() : devnull;
        iovec iov{const_cast<uint8_t *>(frame.data()), frame.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        std::vector<char> control(CMSG_SPACE(sizeof(int) * n));
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * n);
        memcpy(CMSG_DATA(c), raw.data(), sizeof(int) * n);
        return sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
    };
    int sent = 0, closed = 0;
    say("started");
    while (!stopAsked(5)) {
        for (int i = 0; i < conns; ++i) {
            int fd = connectTo(service);
            if (fd < 0) continue;
            if (sendWith(fd, bare, 20)) ++sent;
            if (outcome(fd, 2s) == "closed") ++closed;
            close(fd);
            fd = connectTo(service);
            if (fd < 0) continue;
            for (int k = 0; k < 50 && sendWith(fd, carrying, 4); ++k) ++sent;
            close(fd);
        }
    }
    close(devnull);
    say("done sent " + std::to_string(sent) + " closed " + std::to_string(closed));
    return 0;
}

int refused(const std::string &service, int conns, int count, const Value &request) {
    std::vector<int> fds;
    for (int i = 0; i < conns; ++i) {
        int fd = connectTo(service);
        if (fd >= 0) fds.push_back(fd);
    }
    if (fds.empty()) return 1;
    say("started");
    int sent = 0;
    for (int i = 0; i < count; ++i) {
        int fd = fds[static_cast<size_t>(i) % fds.size()];
        Bytes f = frameOf(request, wire::kFlagWantsReply, static_cast<uint64_t>(i + 1));
        size_t at = 0;
        while (at < f.size()) {
            drain(fd);
            size_t n = writeSome(fd, f, at);
            if (n == 0) {
                // The server holds off reading while our requests wait on
                // it; a loaded machine may keep it busy for a while.
                pollfd p{fd, POLLOUT | POLLIN, 0};
                if (poll(&p, 1, 10000) <= 0 || closedByServer(fd)) break;
            }
            at += n;
        }
        if (at == f.size()) ++sent;
    }
    for (int fd : fds) {
        drain(fd);
        close(fd);
    }
    say("done sent " + std::to_string(sent));
    while (!stopAsked(1000)) {
    }
    return 0;
}

int race(const std::string &service, const std::string &entitled, const Value &request) {
    int fd = connectTo(service);
    if (fd < 0) return 1;
    // Kept by both sides of the fork; the exec'd parent never uses it.
    fcntl(fd, F_SETFD, 0);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) {
        char arg0[] = "hostile_peer", arg1[] = "idle";
        char *const argv[] = {arg0, arg1, nullptr};
        execv(entitled.c_str(), argv);
        _exit(3);
    }
    // The child: once the parent runs the entitled program, the connection
    // looks like that program's to a server that has not accepted it yet.
    std::string link = "/proc/" + std::to_string(parent) + "/exe";
    char buf[PATH_MAX], want[PATH_MAX];
    if (!realpath(entitled.c_str(), want)) return 1;
    for (int i = 0; i < 1000; ++i) {
        ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
        if (n > 0 && std::string(buf, static_cast<size_t>(n)) == want) break;
        std::this_thread::sleep_for(5ms);
    }
    say("ready " + std::to_string(parent) + " " + std::to_string(getpid()));
    awaitWord();
    Bytes f = frameOf(request, wire::kFlagWantsReply, 1);
    send(fd, f.data(), f.size(), MSG_NOSIGNAL);
    say(outcome(fd));
    return 0;
}

int execAfter(const std::string &service, const std::string &impostor, char **words, int count) {
    Value request = requestFrom(words, count);
    int fd = connectTo(service);
    if (fd < 0) return 1;
    Bytes f = frameOf(request, wire::kFlagWantsReply, 1);
    send(fd, f.data(), f.size(), MSG_NOSIGNAL);
    say("first " + outcome(fd));
    fcntl(fd, F_SETFD, 0);
    std::vector<std::string> args{"hostile_peer", "use-fd", std::to_string(fd)};
    for (int i = 0; i < count; ++i) args.push_back(words[i]);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(impostor.c_str(), argv.data());
    return 3;
}

int useFd(int fd, const Value &request) {
    Bytes f = frameOf(request, wire::kFlagWantsReply, 2);
    send(fd, f.data(), f.size(), MSG_NOSIGNAL);
    say("then " + outcome(fd));
    return 0;
}

int limit(int nofile, const std::string &log, char **argv) {
    rlimit rl{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return 2;
    execv(argv[0], argv);
    return 127;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string mode = argc > 1 ? argv[1] : "";
    auto arg = [&](int i) { return std::string(i < argc ? argv[i] : ""); };
    auto num = [&](int i) { return std::atoi(arg(i).c_str()); };
    if (mode == "limit" && argc > 4) return limit(num(2), arg(3), argv + 4);
    if (mode == "idle") {
        for (;;) pause();
    }
    if (mode == "flood" && argc == 5) return flood(arg(2), num(3), num(4));
    if (mode == "garbage" && argc == 5) return garbage(arg(2), num(3), static_cast<unsigned>(num(4)));
    if (mode == "big" && argc == 6) {
        const uint32_t declared = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
        const size_t body = std::strtoul(argv[5], nullptr, 10);
        return writer(arg(2), num(3), [&](int) {
            Bytes b(wire::kHeaderSize + body, 0x07);
            wire::Header h;
            h.length = declared;
            h.messageId = 1;
            wire::writeHeader(h, b.data());
            return b;
        }, false, false);
    }
    if (mode == "nulls" && argc == 4) {
        // An array as long as the body, every element a null: 16 MiB that
        // would decode to about sixty times as much.
        Bytes frame(wire::kHeaderSize);
        frame.push_back(0x0A);
        uint64_t n = wire::kMaxBodySize - 5;
        for (; n >= 0x80; n >>= 7) frame.push_back(static_cast<uint8_t>(n | 0x80));
        frame.push_back(static_cast<uint8_t>(n));
        frame.resize(wire::kHeaderSize + wire::kMaxBodySize, 0x00);
        wire::Header h;
        h.length = wire::kMaxBodySize;
        h.messageId = 1;
        wire::writeHeader(h, frame.data());
        return writer(arg(2), num(3), [&](int) { return frame; }, true, false);
    }
    if (mode == "never-read" && argc > 4) {
        Value request = requestFrom(argv + 4, argc - 4);
        Bytes burst;
        for (int i = 1; i <= 256; ++i) {
            Bytes f = frameOf(request, wire::kFlagWantsReply, static_cast<uint64_t>(i));
            burst.insert(burst.end(), f.begin(), f.end());
        }
        // The replies are never read: they pile up at the server.
        raiseDescriptorLimit();
        std::vector<int> fds;
        for (int i = 0; i < num(3); ++i) fds.push_back(connectTo(arg(2)));
        std::vector<size_t> at(fds.size(), 0);
        say("started");
        size_t sent = 0;
        while (!stopAsked(5)) {
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i] < 0) continue;
                size_t n = writeSome(fds[i], burst, at[i]);
                sent += n;
                at[i] += n;
                if (at[i] == burst.size()) at[i] = 0;
            }
        }
        int closed = 0;
        for (int fd : fds) {
            closed += fd >= 0 && closedByServer(fd);
            if (fd >= 0) close(fd);
        }
        say("done sent " + std::to_string(sent) + " closed " + std::to_string(closed));
        return 0;
    }
    if (mode == "slow" && argc > 5) {
        Bytes f = frameOf(requestFrom(argv + 5, argc - 5), wire::kFlagWantsReply, 1);
        const int ms = num(4);
        auto start = std::chrono::steady_clock::now();
        return writer(arg(2), num(3), [&](int) { return f; }, false, false, [&](int, size_t &allowed) {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            allowed = std::min(f.size(), static_cast<size_t>(elapsed.count() / ms) + 1);
            return true;
        });
    }
    if (mode == "fds" && argc == 4) return fdsAttack(arg(2), num(3));
    if (mode == "refused" && argc > 5) return refused(arg(2), num(3), num(4), requestFrom(argv + 5, argc - 5));
    if (mode == "race" && argc > 4) return race(arg(2), arg(3), requestFrom(argv + 4, argc - 4));
    if (mode == "exec-after" && argc > 4) return execAfter(arg(2), arg(3), argv + 4, argc - 4);
    if (mode == "use-fd" && argc > 3) return useFd(num(2), requestFrom(argv + 3, argc - 3));
    fprintf(stderr, "hostile_peer: unknown or incomplete mode \"%s\"\n", mode.c_str());
    return 64;
}
