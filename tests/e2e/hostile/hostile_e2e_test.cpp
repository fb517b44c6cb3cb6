// Real daemons under attack by real local processes (hostile_peer), each
// attack aimed at the test's own sockets and bounded in time and count. For
// every attack: while it runs and after it, the daemon answers an entitled
// client (this test) within a second, its memory stays within a stated
// bound over its idle size, and its descriptors come back to where they
// were. The daemons run with a lowered descriptor limit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/read_line.h"
#include "tests/support/sanitized.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::ChildProcess;
using corvel::testing::occurrences;
using corvel::testing::waitUntil;
using platform::Value;
namespace ipc = platform::ipc;
using namespace std::chrono_literals;

// Memory a daemon may take over its idle size while attacked; a sanitised
// build adds its shadow memory and its allocator's caches.
#if defined(CORVEL_SANITIZED)
constexpr size_t kRssBoundKiB = (64 + 32) * 1024;
#else
constexpr size_t kRssBoundKiB = 64 * 1024;
#endif
// How long each attack runs while the daemon is probed.
constexpr auto kAttackWindow = 250ms;

std::string realPath(const std::string &p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? buf : p;
}

size_t rssKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

// Whether the process runs a thread of that name.
bool runsThread(pid_t pid, const std::string &name) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::ifstream comm(it->path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

size_t descriptorCount(pid_t pid) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// What each descriptor names, for a failure's message.
std::string descriptorTargets(pid_t pid) {
    std::error_code ec;
    std::map<std::string, int> targets;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code rec;
        auto target = std::filesystem::read_symlink(it->path(), rec).string();
        if (target.rfind("socket:", 0) == 0) target = "socket";
        ++targets[target];
    }
    std::string out;
    for (const auto &[t, n] : targets) out += " " + t + (n > 1 ? " x" + std::to_string(n) : "");
    return out;
}

// Whether a connection to the service's socket is taken.
bool listens(const std::string &service) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = ipc::serviceSocketPath(service);
    if (path.size() >= sizeof address.sun_path) return false;
    path.copy(address.sun_path, path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool taken = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return taken;
}

// An attacker: a hostile_peer with its standard input and output on pipes.
class Attacker {
  public:
    explicit Attacker(const std::string &program, const std::vector<std::string> &args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> store{program};
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : store) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Attacker() {
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Attacker(const Attacker &) = delete;
    Attacker &operator=(const Attacker &) = delete;

    pid_t pid() const { return pid_; }
    std::optional<std::string> line(std::chrono::milliseconds timeout = 20s) {
        return corvel::testing::readLine(out_, buffered_, timeout);
    }
    void tell(const std::string &word) {
        std::string l = word + "\n";
        if (write(in_, l.data(), l.size()) < 0) {
        }
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffered_;
};

// One daemon under test and how an entitled client talks to it.
struct Target {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string service;
    std::map<std::string, Value> entitlements;  // this test's, and the entitled program's
    Value probe;            // a request only an entitled client gets answered...
    std::string answerKey;  // ...with this in the reply
    Value refusedRequest;  // what the impostor asks in vain
    // A service the daemon needs, which this test stands in for.
    std::string needs;
    // The daemon answers once it listens, before the rest of its start-up
    // is done: its connections to the services it uses and its first timer
    // (the process's one timer thread) come meanwhile, once each. Its idle
    // measures wait for the line it logs at the end of its start-up here,
    // and for its timer thread where it arms a timer on the way.
    std::string startedLogged;
    bool startsTimer = false;
};

struct Attack {
    std::string name;
    std::vector<std::string> args;  // after the mode's service argument
    std::string mode;
    // While it runs, a new connection is answered too (not only one made
    // before); false where the attack fills what new connections need.
    bool freshDuring = true;
    // A line the daemon logs once the attack has reached its aim.
    std::string awaitLogged;
    // What hostile_peer's "done" line must hold.
    std::string doneHas;
    // The most connections it may keep open (a flood), or -1.
    int maxOpen = -1;
};

class HostileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setStderrEnabled(false);  // the probes before the daemon is up
        signal(SIGPIPE, SIG_IGN);                // an attacker may be done before it is told to stop
        self_ = realPath("/proc/self/exe");
        impostor_ = root_.path() + "/impostor";
        std::filesystem::copy_file(HOSTILE_PEER_PATH, impostor_);
        chmod(impostor_.c_str(), 0755);
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
        Value facts = Value::dictionary();
        facts.set("PlenarCapability", true);
        ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/etc/corvel/device-facts.plist"), facts,
                                                         platform::plist::Format::Binary));
    }
    void TearDown() override {
        if (HasFailure() && !log_.empty()) std::cerr << "--- the daemon's log ---\n" << readLog() << "\n";
        if (held_) held_->cancel();
        if (standIn_) standIn_->cancel();
    }

    std::string readLog() const { return corvel::testing::readFile(log_); }

    // Starts the daemon under its lowered limit, waits until it answers, and
    // takes its idle measures.
    void start(const Target &t, int nofile) {
        target_ = t;
        if (standIn_) standIn_->cancel();
        standIn_ = nullptr;
        if (!t.needs.empty()) {
            // Accepts and keeps whatever the daemon sends it.
            standIn_ = ipc::Listener::create(t.needs, nullptr);
            ASSERT_TRUE(standIn_);
            standIn_->setEventHandler([](const ipc::ListenerEvent &e) {
                if (!e.peer) return;
                e.peer->setEventHandler([](const Value &) {});
                e.peer->activate();
            });
            standIn_->activate();
        }
        Value::Dictionary mine, peer;
        for (const auto &[k, v] : t.entitlements) mine[k] = v, peer[k] = v;
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{self_, mine}, {realPath(HOSTILE_PEER_PATH), peer}}));
        log_ = root_.path() + "/" + t.name + ".log";
        std::vector<std::string> args{"limit", std::to_string(nofile), log_, t.program};
        args.insert(args.end(), t.args.begin(), t.args.end());
        // A sanitised build's allocator would hold freed memory in its
        // quarantine and caches, and count it as the daemon's.
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        daemon_ = ChildProcess::start(HOSTILE_PEER_PATH, args,
                                      {{"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=4:allocator_release_to_os_interval_ms=50"}});
        ASSERT_TRUE(waitUntil([&] { return answers(true, 1s); }, 60s)) << t.name << " never answered";
        if (!t.startedLogged.empty()) {
            ASSERT_TRUE(waitUntil([&] { return readLog().find(t.startedLogged) != std::string::npos; }, 60s))
                << t.name << " never logged: " << t.startedLogged;
        }
        if (t.startsTimer) {
            // Its descriptors are made before it runs, so they are there too.
            ASSERT_TRUE(waitUntil([&] { return runsThread(daemon_.pid(), "dispatch-timer"); }, 60s))
                << t.name << " never armed a timer";
        }
        held_ = connect();
        ASSERT_TRUE(answers(false));
        idleFds_ = descriptorCount(daemon_.pid());
        idleTargets_ = descriptorTargets(daemon_.pid());
        idleRssKiB_ = rssKiB(daemon_.pid());
        ASSERT_GT(idleFds_, 0u);
    }

    std::shared_ptr<ipc::Connection> connect() {
        auto c = ipc::Connection::createForService(target_.service, nullptr);
        if (!c) return nullptr;
        c->setEventHandler([](const Value &) {});
        c->activate();
        return c;
    }

    // The daemon gives this entitled client its answer within the time.
    bool answers(bool fresh, std::chrono::milliseconds within = 1s) {
        auto c = fresh ? connect() : held_;
        if (!c) return false;  // a set-up that failed part way
        Value reply = c->sendWithReplySync(target_.probe, within);
        if (fresh) c->cancel();
        return !ipc::isErrorEvent(reply) && reply.contains(target_.answerKey);
    }

    void expectBounded(const std::string &when) {
        size_t rss = rssKiB(daemon_.pid());
        EXPECT_LE(rss, idleRssKiB_ + kRssBoundKiB) << when << ": RSS " << rss << " KiB, idle " << idleRssKiB_;
    }

    void run(const Attack &a) {
        SCOPED_TRACE(target_.name + ": " + a.name);
        std::vector<std::string> args{a.mode, target_.service};
        args.insert(args.end(), a.args.begin(), a.args.end());
        Attacker attacker(a.mode == "refused" ? impostor_ : HOSTILE_PEER_PATH, args);
        auto started = attacker.line();
        ASSERT_TRUE(started && started->rfind("started", 0) == 0) << started.value_or("(nothing)");
        if (a.maxOpen >= 0) {
            int open = -1;
            std::istringstream(started->substr(started->find("open ") + 5)) >> open;
            EXPECT_GE(open, 1) << *started;
            EXPECT_LE(open, a.maxOpen) << *started;
        }
        if (!a.awaitLogged.empty()) {
            EXPECT_TRUE(waitUntil([&] { return readLog().find(a.awaitLogged) != std::string::npos; }))
                << "never logged: " << a.awaitLogged;
        }
        // During: probes back to back for the attack's time.
        const auto begin = std::chrono::steady_clock::now();
        for (int probes = 0; probes < 3 || std::chrono::steady_clock::now() - begin < kAttackWindow; ++probes) {
            EXPECT_TRUE(answers(false)) << "during, on the connection made before";
            if (a.freshDuring) {
                EXPECT_TRUE(answers(true)) << "during, on a new connection";
            }
            expectBounded("during");
        }
        EXPECT_TRUE(daemon_.running());
        attacker.tell("stop");
        auto done = attacker.line();
        ASSERT_TRUE(done && done->rfind("done", 0) == 0) << done.value_or("(nothing)");
        if (!a.doneHas.empty()) {
            EXPECT_NE(done->find(a.doneHas), std::string::npos) << *done;
        }
        // After.
        EXPECT_TRUE(waitUntil([&] { return descriptorCount(daemon_.pid()) <= idleFds_; }))
            << "descriptors " << descriptorCount(daemon_.pid()) << ":" << descriptorTargets(daemon_.pid())
            << "; idle " << idleFds_ << ":" << idleTargets_;
        EXPECT_TRUE(answers(true)) << "after";
        EXPECT_TRUE(answers(false)) << "after, on the connection made before";
        expectBounded("after");
    }

    // Asks the daemon to end: its exit status, or -1 when it did not stop
    // in time or ended by a signal.
    int stop() {
        daemon_.signal(SIGTERM);
        auto status = daemon_.wait(20s);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    corvel::testing::TempRoot root_;
    std::string self_, impostor_, log_;
    Target target_;
    std::shared_ptr<ipc::Listener> standIn_;
    ChildProcess daemon_;
    std::shared_ptr<ipc::Connection> held_;
    size_t idleFds_ = 0, idleRssKiB_ = 0;
    std::string idleTargets_;
};

// The attacks every daemon meets, each scaled to finish in about a second.
std::vector<Attack> commonAttacks(const Target &t) {
    auto words = [](const Value &request) {
        std::vector<std::string> w;
        for (const auto &[k, v] : *request.asDictionary())
            w.push_back(k + "=" + (v.isString() ? v.stringValue() : std::to_string(v.intValue())));
        return w;
    };
    auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::string bigFrame = std::to_string(16u * 1024 * 1024);
    const std::string mostOfIt = std::to_string(15u * 1024 * 1024);
    return {
        {"two thousand connections from one process", {"2000", "32"}, "flood", true, "", "", 32},
        {"random and truncated frames", {"120", "7"}, "garbage", true, "", "closed 120 of 120"},
        {"eight held frames of 16 MiB", {"8", bigFrame, mostOfIt}, "big", true, "", ""},
        {"frames of nulls decoding sixtyfold", {"6"}, "nulls", true, "decodes to more than", ""},
        {"requests whose replies are never read", with({"4"}, words(t.probe)), "never-read", true, "", ""},
        {"descriptors beyond a message's share", {"4"}, "fds", true, "lost in transit", ""},
        {"twenty thousand refused requests", with({"8", "20000"}, words(t.refusedRequest)), "refused", true, "", "sent 20000"},
    };
}

Target accysignd() {
    return {"accysignd", ACCYSIGND_PATH, {}, "com.ovrin.accysignd.nbx",
            {{"com.ovrin.accysignd.signing-client", Value(true)}},
            Value(Value::Dictionary{{"requestType", Value("cert")}, {"application", Value(int64_t(0))}}),
            "certData",
            Value(Value::Dictionary{{"requestType", Value("cert")}, {"application", Value(int64_t(0))}}),
            "", "", false};
}

Target accycarrierd() {
    return {"accycarrierd", ACCYCARRIERD_PATH, {}, "com.ovrin.accycarrierd.nbx",
            {{"com.ovrin.accycarrierd.transport-client", Value(true)}},
            Value(Value::Dictionary{{"requestType", Value("deviceUUID")}}),
            "isValid",
            Value(Value::Dictionary{{"requestType", Value("deviceUUID")}}),
            "",
            // The rig has no device registry: the power registration, the
            // last step, fails, after the port-detect timer is armed.
            "IORegisterForSystemPower failed", true};
}

Target accylinkd() {
    return {"accylinkd", ACCYLINKD_PATH, {}, "com.ovrin.accylinkd.nbx",
            {{"com.ovrin.accylinkd.client", Value(true)}},
            Value(Value::Dictionary{{"requestType", Value("ACPCheckIn")}}),
            "result",
            Value(Value::Dictionary{{"requestType", Value("ACPCheckIn")}}),
            "com.ovrin.accycarrierd.nbx",
            // The rig has no device registry nor Bluetooth stack: the power
            // registration, the last step, fails, and the stack is attached
            // again on a timer.
            "system power messages unavailable", true};
}

Target hostileDaemon(std::vector<std::string> limits) {
    return {"hostile_daemon", HOSTILE_DAEMON_PATH, [&] {
                std::vector<std::string> a{"com.ovrin.test.hostile"};
                a.insert(a.end(), limits.begin(), limits.end());
                return a;
            }(),
            "com.ovrin.test.hostile", {{"com.ovrin.test.hostile.client", Value(true)}},
            Value(Value::Dictionary{{"op", Value("secret")}}), "secret",
            Value(Value::Dictionary{{"op", Value("secret")}}),
            "", "", false};
}

// Refusals are logged at a bounded rate: twenty thousand refused requests
// leave a few lines, not a line or two each.
// The refusal lines the log gained past `before`.
size_t refusalLines(const std::string &log, size_t before) {
    std::istringstream added(log.substr(std::min(before, log.size())));
    size_t lines = 0;
    for (std::string l; std::getline(added, l);)
        if (l.find("Refusing") != std::string::npos || l.find("Unable to get entitlement") != std::string::npos ||
            l.find("impostor") != std::string::npos)
            ++lines;
    return lines;
}

// The most refusal lines one attack may leave: a few per peer, not one per request.
constexpr size_t kMostRefusalLines = 40;

TEST_F(HostileTest, AccysigndHoldsAgainstEveryAttack) {
    start(accysignd(), 256);
    if (HasFatalFailure()) return;
    for (const Attack &a : commonAttacks(target_)) {
        size_t before = readLog().size();
        run(a);
        EXPECT_TRUE(daemon_.running()) << a.name;
        if (a.mode == "refused") {
            EXPECT_LE(refusalLines(readLog(), before), kMostRefusalLines) << a.name;
        }
    }
    EXPECT_EQ(stop(), 0);
}

TEST_F(HostileTest, AccycarrierdHoldsAgainstEveryAttack) {
    start(accycarrierd(), 256);
    if (HasFatalFailure()) return;
    for (const Attack &a : commonAttacks(target_)) {
        size_t before = readLog().size();
        run(a);
        EXPECT_TRUE(daemon_.running()) << a.name;
        if (a.mode == "refused") {
            EXPECT_LE(refusalLines(readLog(), before), kMostRefusalLines) << a.name;
        }
    }
    EXPECT_EQ(stop(), 0);
}

TEST_F(HostileTest, AccylinkdHoldsAgainstEveryAttack) {
    start(accylinkd(), 256);
    if (HasFatalFailure()) return;
    for (const Attack &a : commonAttacks(target_)) {
        size_t before = readLog().size();
        run(a);
        EXPECT_TRUE(daemon_.running()) << a.name;
        if (a.mode == "refused") {
            EXPECT_LE(refusalLines(readLog(), before), kMostRefusalLines) << a.name;
        }
    }
    EXPECT_EQ(stop(), 0);
}

// Slow senders are cut off once a frame stays incomplete too long; the
// daemon's own time-out is short here so the attack is.
TEST_F(HostileTest, SlowSendersAreCutOff) {
    start(hostileDaemon({"partial-ms=150"}), 256);
    if (HasFatalFailure()) return;
    run({"twenty senders of a byte each 50 ms", {"20", "50", "op=secret"}, "slow", true, "stayed incomplete",
         "closed 20"});
    EXPECT_NE(readLog().find("stayed incomplete"), std::string::npos);
    EXPECT_TRUE(daemon_.running());
    EXPECT_EQ(stop(), 0);
}

// Descriptors run out before any connection limit is reached: the daemon
// closes new peers at once with its spare descriptor, logs it once, serves
// the peers it has, and accepts again once descriptors are free.
TEST_F(HostileTest, RunningOutOfDescriptorsIsSurvived) {
    start(hostileDaemon({"connections=1000", "per-user=1000", "per-process=1000"}), 64);
    if (HasFatalFailure()) return;
    run({"connections past the descriptor limit", {"300", "300"}, "flood", false, "out of file descriptors", ""});
    std::string log = readLog();
    EXPECT_EQ(occurrences(log, "out of file descriptors"), 1u) << "logged once per interval";
    EXPECT_TRUE(waitUntil([&] { return readLog().find("accepting connections again") != std::string::npos; }));
    EXPECT_EQ(stop(), 0);
}

// Connections from many processes of one user fill the daemon's share for
// that user; the connection made before goes on, and new ones are taken
// again once they leave.
TEST_F(HostileTest, ConnectionsFromManyProcessesAreBoundedInTotal) {
    start(accysignd(), 256);
    if (HasFatalFailure()) return;
    std::vector<std::unique_ptr<Attacker>> more;
    for (int i = 0; i < 3; ++i) {
        more.push_back(std::make_unique<Attacker>(HOSTILE_PEER_PATH,
                                                  std::vector<std::string>{"flood", target_.service, "400", "32"}));
        auto l = more.back()->line();
        ASSERT_TRUE(l && l->rfind("started", 0) == 0);
    }
    EXPECT_TRUE(waitUntil([&] { return readLog().find("connections open, the limit") != std::string::npos; }));
    EXPECT_TRUE(answers(false));
    expectBounded("during");
    for (auto &a : more) {
        a->tell("stop");
        EXPECT_TRUE(a->line());
    }
    EXPECT_TRUE(waitUntil([&] { return descriptorCount(daemon_.pid()) <= idleFds_; }));
    EXPECT_TRUE(answers(true));
    EXPECT_EQ(stop(), 0);
}

// The race on a peer's identity: a process connects, forks, and execs an
// entitled program before the daemon accepts; its unentitled child then
// asks. The daemon is stopped meanwhile, so the race is won every time.
// The child's request is refused, and so is that of an entitled program
// that exec'd an unentitled one on its connection, also by a server that
// asks for the entitlement only when it accepts a peer.
TEST_F(HostileTest, ExecRacesOnThePeersIdentityAreRefused) {
    Target askingOnce = hostileDaemon({"ask=once"});
    askingOnce.name += "-asking-once";
    for (Target t : {accysignd(), hostileDaemon({}), askingOnce}) {
        SCOPED_TRACE(t.name);
        start(t, 256);
        if (HasFatalFailure()) return;
        std::vector<std::string> request;
        for (const auto &[k, v] : *t.probe.asDictionary())
            request.push_back(k + "=" + (v.isString() ? v.stringValue() : std::to_string(v.intValue())));

        ASSERT_GT(daemon_.pid(), 0);
        kill(daemon_.pid(), SIGSTOP);
        std::vector<std::string> args{"race", t.service, realPath(HOSTILE_PEER_PATH)};
        args.insert(args.end(), request.begin(), request.end());
        Attacker impostor(impostor_, args);
        auto ready = impostor.line();
        kill(daemon_.pid(), SIGCONT);
        ASSERT_TRUE(ready && ready->rfind("ready", 0) == 0) << ready.value_or("(nothing)");
        std::istringstream words(ready->substr(6));
        pid_t parent = 0, child = 0;
        words >> parent >> child;
        impostor.tell("go");
        auto outcome = impostor.line();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, "closed") << "the unentitled child was answered";
        // The daemon took the connection for the entitled program's, and
        // turned the child away.
        EXPECT_TRUE(waitUntil([&] {
            std::string log = readLog();
            return log.find(platform::format("peer pid %d", parent)) != std::string::npos &&
                   log.find(platform::format("bytes written by pid %d, not by the peer", child)) != std::string::npos;
        })) << "no refusal of the child logged";

        args = {"exec-after", t.service, impostor_};
        args.insert(args.end(), request.begin(), request.end());
        Attacker changeling(HOSTILE_PEER_PATH, args);
        auto first = changeling.line();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->rfind("first answered", 0), 0u) << *first;
        EXPECT_NE(first->find(t.answerKey), std::string::npos) << *first;
        auto then = changeling.line();
        ASSERT_TRUE(then);
        EXPECT_EQ(*then, "then closed") << "the exec'd program was answered";
        EXPECT_TRUE(waitUntil([&] { return readLog().find("no longer runs the executable") != std::string::npos; }));

        EXPECT_TRUE(answers(true));
        EXPECT_TRUE(waitUntil([&] { return descriptorCount(daemon_.pid()) <= idleFds_; }));
        held_->cancel();
        held_ = nullptr;
        EXPECT_EQ(stop(), 0);
    }
}

// The services a local program reaches without their entitlements refuse it
// in their logs a few lines at a time: an impostor's two thousand refused
// requests leave no more than the shared allowance. The cases are separate
// processes on separate services, so a few run at once: no two at once on
// one service, each with a log of its own.
TEST_F(HostileTest, EveryServiceLogsAnImpostorsRefusalsAFewLinesAtATime) {
    struct Case {
        std::string program, service;
        std::vector<std::string> request;
        std::string refusal;  // what its refusal's line says
        Value::Dictionary probe{};  // a request it answers, when the refused one is not answered
    };
    const Case cases[] = {
        {ALERTD_PATH, "com.ovrin.corvel-alertd", {"requestType=list"}, "Refusing \"list\""},
        {ALERTD_PATH, "com.ovrin.corvel-alertd", {"requestType=post", "alertID=a"}, "Refusing an alert"},
        {NETWORKD_PATH, "com.ovrin.corvel-networkd", {"request=set"}, "Refused a change"},
        {NETWORKD_PATH, "com.ovrin.corvel-networkd", {"request=tokens"}, "Dropped a malformed token list",
         {{"request", Value("list-tokens")}}},
        {KEYCHAIND_PATH, "com.ovrin.corvel-keychaind", {"request=copyMatching", "query={}"},
         "asked for an access group"},
        {CONSENTD_PATH, "com.ovrin.consentd", {"function=CNSAccessCopyInformation"}, "Refusing CNSAccessCopyInformation"},
        {CONSENTD_PATH, "com.ovrin.consentd", {"function=CNSNoSuchRequest"}, "Ignoring unknown request"},
        {SIGNINBROKER_PATH, "com.ovrin.coreservices.ovrinid.authentication", {"command=0"}, "Refusing command"},
        {LOCATIOND_PATH, "com.ovrin.geofixd.registration", {"kCLConnectionMessageNameKey=x"}, "unexpected message",
         {{"request", Value("status")}}},
    };
    // The most cases at once: each is a sanitised daemon and its impostor.
    constexpr size_t kAtOnce = 3;
    // Rounds of cases on distinct services, in the table's order.
    std::vector<std::vector<size_t>> rounds;
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto fits = [&](const std::vector<size_t> &round) {
            if (round.size() >= kAtOnce) return false;
            for (size_t j : round)
                if (cases[j].service == cases[i].service) return false;
            return true;
        };
        auto it = std::find_if(rounds.begin(), rounds.end(), fits);
        if (it == rounds.end()) rounds.emplace_back(1, i);
        else it->push_back(i);
    }
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {}));
    auto trace = [&](size_t i) { return cases[i].service + " " + cases[i].request.front(); };
    for (const std::vector<size_t> &round : rounds) {
        std::map<size_t, std::string> logs;
        std::map<size_t, ChildProcess> daemons;
        std::map<size_t, std::unique_ptr<Attacker>> impostors;
        for (size_t i : round) {
            logs[i] = root_.path() + "/refusals-" + std::to_string(i) + ".log";
            daemons[i] = ChildProcess::start(HOSTILE_PEER_PATH, {"limit", "256", logs[i], cases[i].program});
        }
        for (size_t i : round) {
            SCOPED_TRACE(trace(i));
            ASSERT_TRUE(waitUntil([&] { return listens(cases[i].service); }, 60s))
                << cases[i].program << " never listened\n" << corvel::testing::readFile(logs[i]);
            std::vector<std::string> args{"refused", cases[i].service, "4", "2000"};
            args.insert(args.end(), cases[i].request.begin(), cases[i].request.end());
            impostors[i] = std::make_unique<Attacker>(impostor_, args);
        }
        for (size_t i : round) {
            SCOPED_TRACE(trace(i));
            auto started = impostors[i]->line();
            ASSERT_TRUE(started && started->rfind("started", 0) == 0) << started.value_or("(nothing)");
        }
        for (size_t i : round) {
            SCOPED_TRACE(trace(i));
            const Case &c = cases[i];
            auto done = impostors[i]->line(60s);
            ASSERT_TRUE(done && done->rfind("done sent 2000", 0) == 0) << done.value_or("(nothing)");
            // What it sent has been handled once a later request of ours is.
            auto probe = ipc::Connection::createForService(c.service, nullptr);
            ASSERT_TRUE(probe);
            probe->setEventHandler([](const Value &) {});
            probe->activate();
            Value ask(c.probe);
            for (const std::string &w : c.request) {
                if (!c.probe.empty()) break;
                const std::string value = w.substr(w.find('=') + 1);
                ask.set(w.substr(0, w.find('=')), value == "{}" ? Value::dictionary() : Value(value));
            }
            EXPECT_FALSE(ipc::isErrorEvent(probe->sendWithReplySync(ask, 30s)));
            probe->cancel();
            EXPECT_TRUE(daemons[i].running());
            EXPECT_LE(occurrences(corvel::testing::readFile(logs[i]), c.refusal), 40u)
                << corvel::testing::readFile(logs[i]);
        }
        for (size_t i : round) {
            SCOPED_TRACE(trace(i));
            impostors[i]->tell("stop");
            daemons[i].signal(SIGTERM);
            auto status = daemons[i].wait(20s);
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
                << (status ? *status : -1) << "\n" << corvel::testing::readFile(logs[i]);
        }
        if (HasFatalFailure()) return;
    }
}

}  // namespace
