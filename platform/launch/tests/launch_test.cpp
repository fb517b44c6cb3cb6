#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/check_in.h"
#include "platform/launch/event_stream.h"
#include "platform/launch/job_control.h"
#include "platform/launch/launch_description.h"
#include "platform/launch/launcher.h"
#include "platform/launch/system_shutdown.h"
#include "platform/log/log.h"
#include "platform/notify/broker.h"
#include "platform/notify/distributed.h"
#include "platform/notify/named.h"
#include "platform/notify/tests/test_support.h"
#include "platform/proxy/connection.h"
#include "platform/value/plist.h"
#include "tests/support/one_cpu.h"
#include "tests/support/sanitized.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::SeenProcess;
using corvel::testing::TempRoot;
using corvel::testing::readFile;
using corvel::testing::waitUntil;

namespace {

constexpr const char *kService = "com.ovrin.test.launched";

// The launcher's throttles and start intervals at a fifth of what is asked,
// for the cases that wait them out: a second asked is 0.2 s.
constexpr auto kScaledSecond = 200ms;
const std::map<std::string, std::string> kScaledTime{{"CORVEL_LAUNCHD_TIME_SCALE", "0.2"}};

Value description(const std::string &label, std::vector<std::string> args, Value::Dictionary extra,
                  const char *program = LAUNCH_TEST_DAEMON_PATH) {
    Value::Array argv;
    for (auto &a : args) argv.emplace_back(a);
    Value::Dictionary d{{"Label", Value(label)}, {"Program", Value(program)},
                        {"ProgramArguments", Value(std::move(argv))}};
    for (auto &[k, v] : extra) d[k] = v;
    return Value(std::move(d));
}

// launch_test_daemon with these arguments, started at its service's first
// connection.
Value servingDaemon(const char *label, std::vector<std::string> args, const char *service) {
    args.insert(args.begin(), "launch_test_daemon");
    return description(label, std::move(args), {{"Services", Value(Value::Dictionary{{service, Value(true)}})}});
}
launch::LaunchDescription servingDescription(const char *label, std::vector<std::string> args, const char *service) {
    return *launch::launchDescriptionFromValue(servingDaemon(label, std::move(args), service));
}

// A mark file's lines.
std::vector<std::string> linesOf(const std::string &file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<pid_t> marks(const std::string &file) {
    std::vector<pid_t> out;
    std::ifstream in(file);
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
}

// When each line of a log that holds `what` was written, by its head's local
// time to the millisecond.
std::vector<std::chrono::system_clock::time_point> loggedAt(const std::string &text, const std::string &what) {
    std::vector<std::chrono::system_clock::time_point> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        struct tm t {};
        int ms = 0;
        if (line.find(what) == std::string::npos ||
            std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                        &t.tm_sec, &ms) != 7)
            continue;
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        t.tm_isdst = -1;
        out.push_back(std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(ms));
    }
    return out;
}

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The reply of one request on a new connection to the service.
Value ask(const std::string &service) {
    auto c = ipc::Connection::createForService(service, nullptr);
    c->setEventHandler([](const Value &) {});
    c->activate();
    Value request = Value::dictionary();
    request.set("op", "pid");
    Value reply = c->sendWithReplySync(request, 10s);
    c->cancel();
    return reply;
}

class LaunchTest : public ::testing::Test {
  protected:
    void writeDescription(const std::string &file, const Value &d) {
        std::string folder = root.resolve(launch::kLaunchDescriptionFolder);
        ::mkdir(root.resolve("/etc").c_str(), 0755);
        ::mkdir(root.resolve("/etc/corvel").c_str(), 0755);
        ::mkdir(folder.c_str(), 0755);
        ASSERT_TRUE(plist::writeFileAtomically(folder + "/" + file, d, plist::Format::Xml));
    }

    // SIGTERM: the launcher ends the programs it started, then itself.
    static void stop(ChildProcess &launcher) {
        launcher.signal(SIGTERM);
        auto status = launcher.wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }

    // What postWhileTheProgramRunsThenEndIt saw, up to the first step that
    // failed.
    struct PostedWhileRunning {
        ChildProcess launcher;
        pid_t first = -1;             // started by a post of the event
        bool posted = false;          // both posts taken while it ran
        bool otherStarted = false;    // the other job's event handled
        bool firstRanThen = false;    // and the first still running then
        std::vector<pid_t> started;   // the job's starts, once one more came after its end
    };

    // Starts the launcher with the job already written (its program marks
    // `mark`) and another one, started by its own event; posts `event` until
    // the job's program runs, then once more, then the other job's event:
    // handled after the first's, once the other program runs the job's post
    // came while its program still ran. That program is then ended.
    PostedWhileRunning postWhileTheProgramRunsThenEndIt(const std::string &event) {
        PostedWhileRunning seen;
        const std::string other = root.path() + "/other";
        writeDescription("other.plist", description("com.ovrin.test.other", {"launch_test_daemon", "-", "60000", other},
                                                    {{"LaunchEvents", Value(Value::Array{Value("com.ovrin.test.other")})}}));
        seen.launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH);
        if (!waitUntil([&] {
                notify::post(event);
                return !marks(mark).empty();
            }))
            return seen;
        seen.first = marks(mark).front();
        const SeenProcess firstInstance(seen.first);
        seen.posted = notify::post(event) == notify::kStatusOK && notify::post("com.ovrin.test.other") == notify::kStatusOK;
        if (!seen.posted) return seen;
        seen.otherStarted = waitUntil([&] { return !marks(other).empty(); });
        seen.firstRanThen = firstInstance.running();
        if (!seen.otherStarted || !seen.firstRanThen) return seen;
        ::kill(seen.first, SIGTERM);
        waitUntil([&] { return marks(mark).size() >= 2; }, 20s);
        seen.started = marks(mark);
        return seen;
    }

    TempRoot root;
    std::string mark = root.path() + "/started";
};

TEST_F(LaunchTest, StartsOnFirstConnectionExitsWhenIdleAndStartsAgain) {
    writeDescription("test.plist",
                     description("com.ovrin.test.launched", {"launch_test_daemon", kService, "60000", mark},
                                 {{"Services", Value(Value::Dictionary{{kService, Value(true)}})},
                                  {"IdleTimeOut", Value(0.2)}}));
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([&] { return exists(ipc::serviceSocketPath(kService)); }));
    EXPECT_TRUE(marks(mark).empty());  // nothing started before a client came

    // The socket is the launcher's: a server of the name is refused meanwhile.
    EXPECT_FALSE(ipc::Listener::create(kService, nullptr));

    Value first = ask(kService);
    ASSERT_FALSE(ipc::isErrorEvent(first)) << ipc::errorDescription(first);
    pid_t pid = static_cast<pid_t>(first.get("pid")->intValue());
    const SeenProcess firstInstance(pid);
    EXPECT_TRUE(first.get("adopted")->boolValue());
    EXPECT_EQ(marks(mark), std::vector<pid_t>{pid});

    // Idle (its client gone, no transaction open): it exits; the socket stays.
    ASSERT_TRUE(waitUntil([&] { return firstInstance.gone(); }));
    EXPECT_TRUE(exists(ipc::serviceSocketPath(kService)));

    Value second = ask(kService);
    ASSERT_FALSE(ipc::isErrorEvent(second)) << ipc::errorDescription(second);
    pid_t again = static_cast<pid_t>(second.get("pid")->intValue());
    EXPECT_NE(again, pid);
    EXPECT_EQ(marks(mark), (std::vector<pid_t>{pid, again}));

    stop(launcher);
    EXPECT_FALSE(exists(ipc::serviceSocketPath(kService)));
}

// A stop asked for as the launcher takes its services, once its own one
// accepts, ends it as any stop does: many services to bind keep it in that
// step long enough to be caught there.
TEST_F(LaunchTest, ALauncherStoppedAsItTakesItsServicesEndsCleanly) {
    for (int i = 0; i < 300; ++i) {
        const std::string name = "com.ovrin.test.many." + std::to_string(i);
        writeDescription(name + ".plist", servingDaemon(name.c_str(), {name, "60000"}, name.c_str()));
    }
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([] {
        return corvel::testing::socketAccepting(ipc::serviceSocketPath(launch::kLauncherServiceName));
    }));
    stop(launcher);
}

// A daemon that exits the moment it is idle, asked again and again: every
// request is answered, by the instance that took it or, when it was on its
// way out, by the next one the launcher starts for the waiting client.
TEST_F(LaunchTest, AClientArrivingAsTheDaemonExitsIsServedByTheNextInstance) {
    writeDescription("test.plist",
                     description("com.ovrin.test.launched", {"launch_test_daemon", kService, "60000", mark},
                                 {{"Services", Value(Value::Dictionary{{kService, Value(true)}})},
                                  {"IdleTimeOut", Value(0.001)}}));
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([&] { return exists(ipc::serviceSocketPath(kService)); }));
    // At least 300 requests, and more until it has exited between two: a
    // client quick enough to come back within the idle time never sees it go.
    int failed = 0;
    for (int i = 0; i < 300 || (marks(mark).size() < 2 && i < 5000); ++i)
        if (ipc::isErrorEvent(ask(kService))) ++failed;
    EXPECT_EQ(failed, 0);
    EXPECT_GT(marks(mark).size(), 1u);
    stop(launcher);
}

// A daemon that exits the moment it is clean, asked by several clients at
// once: a request taken as it leaves, waiting on its busy queue or just
// read, is answered before it exits, and one it did not take by the next
// instance. None is lost to the exit.
TEST_F(LaunchTest, RequestsTakenAsADaemonExitsWhenCleanAreAnsweredFirst) {
    writeDescription("clean.plist", description("com.ovrin.test.clean", {"launch_test_clean_daemon", kService, mark, "2"},
                                                {{"Services", Value(Value::Dictionary{{kService, Value(true)}})}},
                                                LAUNCH_TEST_CLEAN_DAEMON_PATH));
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([&] { return exists(ipc::serviceSocketPath(kService)); }));
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> askers;
    // Uneven pauses between requests leave the daemon clean now and then,
    // and so exiting just as the next requests come.
    for (int i = 0; i < 4; ++i)
        askers.emplace_back([&, i] {
            for (int k = 0; !done; ++k) {
                std::this_thread::sleep_for(std::chrono::milliseconds((k * 7 + i * 3) % 12));
                const Value reply = ask(kService);
                if (!ipc::isErrorEvent(reply)) {
                    ++answered;
                    continue;
                }
                std::lock_guard lock(mutex);
                failures.push_back(ipc::errorDescription(reply));
            }
        });
    // Until several instances have come and gone under the load.
    EXPECT_TRUE(waitUntil([&] { return marks(mark).size() >= 5 && answered >= 100; }, 60s))
        << marks(mark).size() << " instances, " << answered << " answered";
    done = true;
    for (std::thread &t : askers) t.join();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(failures.empty()) << failures.size() << " lost, the first: "
                                  << (failures.empty() ? "" : failures.front());
    stop(launcher);
}

// Clients that each come back the moment they are answered, while the
// others wait behind them, never leave the daemon clean: it takes no one new
// a moment after it was asked to end, serves those it took and goes, and the
// next instance serves the rest. None is lost.
TEST_F(LaunchTest, ADaemonEndingWhenCleanIsNotKeptUpByClientsWhoKeepComing) {
    writeDescription("clean.plist", description("com.ovrin.test.clean", {"launch_test_clean_daemon", kService, mark, "40"},
                                                {{"Services", Value(Value::Dictionary{{kService, Value(true)}})}},
                                                LAUNCH_TEST_CLEAN_DAEMON_PATH));
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([&] { return exists(ipc::serviceSocketPath(kService)); }));
    std::atomic<bool> done{false};
    std::atomic<int> lost{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < 4; ++i)
        askers.emplace_back([&] {
            while (!done)
                if (ipc::isErrorEvent(ask(kService))) ++lost;
        });
    EXPECT_TRUE(waitUntil([&] { return marks(mark).size() >= 3; }, 30s)) << marks(mark).size() << " instances";
    done = true;
    for (std::thread &t : askers) t.join();
    EXPECT_EQ(lost, 0);
    stop(launcher);
}

// A daemon asked to end once clean while work of its own keeps it up (an
// alert on screen, a long migration) goes on serving the clients who come
// meanwhile: they are not left on the socket until that work is done.
TEST_F(LaunchTest, ADaemonEndingWhenCleanServesNewClientsWhileItsOwnWorkKeepsItUp) {
    writeDescription("clean.plist",
                     description("com.ovrin.test.clean", {"launch_test_clean_daemon", kService, mark, "0", "600000"},
                                 {{"Services", Value(Value::Dictionary{{kService, Value(true)}})}},
                                 LAUNCH_TEST_CLEAN_DAEMON_PATH));
    // It takes no new peers for 0.2 s at a time, not a second.
    constexpr auto kRefusing = 200ms;
    ChildProcess launcher =
        ChildProcess::start(CORVEL_LAUNCHD_PATH, {}, {{launch::kEndingRefusalVariable, "0.2"}});
    ASSERT_TRUE(waitUntil([&] { return exists(ipc::serviceSocketPath(kService)); }));
    const Value first = ask(kService);
    ASSERT_FALSE(ipc::isErrorEvent(first)) << ipc::errorDescription(first);
    // Each a new client, well past the moment the daemon stops taking peers
    // for a while: until two of them have waited through such a while and
    // been served, past two turns of taking peers (200 ms) and refusing
    // them; or a while of refusing past those turns.
    const auto begun = std::chrono::steady_clock::now(), until = begun + 2 * (200ms + kRefusing) + kRefusing;
    int asked = 0, waitedThrough = 0;
    while (std::chrono::steady_clock::now() < until &&
           !(waitedThrough >= 2 && std::chrono::steady_clock::now() - begun >= 2 * (200ms + kRefusing))) {
        const auto sent = std::chrono::steady_clock::now();
        const Value reply = ask(kService);
        if (ipc::isErrorEvent(reply)) {
            ADD_FAILURE() << "request " << asked << ": " << ipc::errorDescription(reply);
            break;
        }
        EXPECT_EQ(reply.get("pid")->intValue(), first.get("pid")->intValue());
        if (std::chrono::steady_clock::now() - sent >= kRefusing / 2) ++waitedThrough;
        ++asked;
    }
    EXPECT_EQ(marks(mark).size(), 1u);
    stop(launcher);
}

TEST_F(LaunchTest, HeldTransactionKeepsTheDaemonUp) {
    writeDescription("test.plist",
                     description("com.ovrin.test.launched", {"launch_test_daemon", kService, "60000", mark},
                                 {{"Services", Value(Value::Dictionary{{kService, Value(true)}})},
                                  {"IdleTimeOut", Value(0.05)}}));
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([&] { return exists(ipc::serviceSocketPath(kService)); }));
    auto c = ipc::Connection::createForService(kService, nullptr);
    c->setEventHandler([](const Value &) {});
    c->activate();
    Value request = Value::dictionary();
    request.set("op", "pid");
    Value reply = c->sendWithReplySync(request, 10s);
    ASSERT_FALSE(ipc::isErrorEvent(reply));
    pid_t pid = static_cast<pid_t>(reply.get("pid")->intValue());
    const SeenProcess daemon(pid);
    // Several grace periods with the client (and so its transaction) held.
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(c->sendWithReplySync(request, 10s).get("pid")->intValue(), pid);
    c->cancel();
    EXPECT_TRUE(waitUntil([&] { return daemon.gone(); }));
    stop(launcher);
}

TEST_F(LaunchTest, LaunchEventStartsTheDaemon) {
    writeDescription("event.plist", description("com.ovrin.test.event", {"launch_test_daemon", "-", "100", mark},
                                                {{"LaunchEvents", Value(Value::Array{Value("com.ovrin.test.wake")})},
                                                 {"IdleTimeOut", Value(0.1)}}));
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH);
    // The launcher registers for its events before it serves; post until seen.
    ASSERT_TRUE(waitUntil([&] {
        notify::post("com.ovrin.test.wake");
        return !marks(mark).empty();
    }));
    stop(launcher);
}

// A launch event posted while its program runs, and left unread as the
// program ends (one on its way out, or one that reads no events), starts it
// again: otherwise the start it asked for is lost.
TEST_F(LaunchTest, ALaunchEventUnreadByAProgramThatEndsStartsItAgain) {
    // Killed soon after its start, it is started again after a short pause.
    writeDescription("event.plist", description("com.ovrin.test.event", {"launch_test_daemon", "-", "60000", mark},
                                                {{"LaunchEvents", Value(Value::Array{Value("com.ovrin.test.wake")})},
                                                 {"ThrottleInterval", Value(0.1)}}));
    PostedWhileRunning seen = postWhileTheProgramRunsThenEndIt("com.ovrin.test.wake");
    ASSERT_GT(seen.first, 0) << "not started by its event";
    ASSERT_TRUE(seen.posted);
    ASSERT_TRUE(seen.otherStarted);
    ASSERT_TRUE(seen.firstRanThen);
    ASSERT_GE(seen.started.size(), 2u) << "the post while it ran was lost";
    EXPECT_NE(seen.started.back(), seen.first);
    stop(seen.launcher);
}

// A launch event posted while the throttle holds back the start of a program
// that failed at once is kept for it: the program is started once the
// throttle is over, not only at some later post. A named event waits in its
// queue; a provider's, or a fire the event agent keeps, queues nothing, and
// is kept all the same. The rows' jobs share one launcher and one throttle;
// one more job, throttled for less and given no post, shows that no row was
// started by another row's post.
TEST_F(LaunchTest, ALaunchEventWhileTheThrottleHoldsTheProgramStartsItOnceTheThrottleIsOver) {
    struct Row {
        const char *name;
        const char *label;
        Value events;      // its description's LaunchEvents
        std::string post;  // the notification that posts one, none for the bystander
        double throttle;
    };
    const Row rows[] = {
        {"a named event", "com.ovrin.test.event", Value(Value::Array{Value("com.ovrin.test.wake")}),
         "com.ovrin.test.wake", 2.0},
        {"a provider's event", "com.ovrin.test.provided",
         Value(Value::Dictionary{{"com.ovrin.test.provider", Value(Value::Dictionary{{"queue", Value::dictionary()}})}}),
         launch::providerLaunchEventName("com.ovrin.test.provided"), 2.0},
        {"a kept fire", "com.ovrin.test.fired",
         Value(Value::Dictionary{{"com.ovrin.test.provider", Value(Value::Dictionary{{"watch", Value::dictionary()}})}}),
         launch::providerFireEventName("com.ovrin.test.fired"), 2.0},
        {"the bystander", "com.ovrin.test.bystander", Value(Value::Array{Value("com.ovrin.test.never")}), "", 1.0},
    };
    const std::string log = root.path() + "/launchd.log";
    auto seen = [&](const Row &r) { return mark + "." + r.label; };
    for (const Row &r : rows)
        // Started at load, so that no post is left in its queue from its start.
        writeDescription(std::string(r.label) + ".plist",
                         description(r.label, {"launch_test_daemon", "-", "60000", seen(r)},
                                     {{"RunAtLoad", Value(true)},
                                      {"LaunchEvents", r.events},
                                      {"ThrottleInterval", Value(r.throttle)}}));
    ChildProcess launcher = ChildProcess::startWithOutputIn(log, CORVEL_LAUNCHD_PATH);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(waitUntil([&] { return !marks(seen(r)).empty(); })) << readFile(log);
    }
    for (const Row &r : rows) ::kill(marks(seen(r)).front(), SIGKILL);
    // Seen ended, not running: the post is not one made while it ran.
    auto ended = [&](const Row &r) {
        std::istringstream lines(readFile(log));
        for (std::string line; std::getline(lines, line);)
            if (line.find(std::string("<launch ") + r.label + ":") != std::string::npos &&
                line.find("ended by signal 9") != std::string::npos)
                return true;
        return false;
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(waitUntil([&] { return ended(r); })) << readFile(log);
    }
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.post.empty()) continue;
        EXPECT_EQ(notify::post(r.post.c_str()), notify::kStatusOK);
    }
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.post.empty()) continue;
        EXPECT_TRUE(waitUntil([&] { return marks(seen(r)).size() >= 2; }, 20s)) << readFile(log);
    }
    // Its throttle was over a second before theirs: nothing started it.
    EXPECT_EQ(marks(seen(rows[3])).size(), 1u) << readFile(log);
    stop(launcher);
}

// The same for a provider's launch event, which the event agent posts when a
// token's state turns true (a queue directory still holding work): it
// queues nothing the program could read, so a post while the program runs
// starts it again once it ends.
TEST_F(LaunchTest, AProviderLaunchEventWhileTheProgramRunsStartsItAgainOnceItEnds) {
    const char *label = "com.ovrin.test.provided";
    writeDescription(
        "provided.plist",
        description(label, {"launch_test_daemon", "-", "60000", mark},
                    {{"LaunchEvents", Value(Value::Dictionary{{"com.ovrin.test.provider",
                                                               Value(Value::Dictionary{{"queue", Value::dictionary()}})}})},
                     {"ThrottleInterval", Value(0.1)}}));
    PostedWhileRunning seen = postWhileTheProgramRunsThenEndIt(launch::providerLaunchEventName(label));
    ASSERT_GT(seen.first, 0) << "not started by its event";
    ASSERT_TRUE(seen.posted);
    ASSERT_TRUE(seen.otherStarted);
    ASSERT_TRUE(seen.firstRanThen);
    ASSERT_GE(seen.started.size(), 2u) << "the post while it ran was lost";
    EXPECT_NE(seen.started.back(), seen.first);
    // That start was the one asked for: ended, the job waits for the next post.
    const pid_t second = seen.started.back();
    ::kill(second, SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return SeenProcess(second).gone(); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(marks(mark).size(), 2u);
    stop(seen.launcher);
}

// A fire the event agent keeps while the program runs is the agent's to
// hand over at the program's check-in: the program is not started again for
// it once it ends, but the agent is told of the end (and posts the fire
// again if that program never heard it).
TEST_F(LaunchTest, AKeptFireWhileTheProgramRunsLeavesItsEndToTheEventAgent) {
    const char *label = "com.ovrin.test.provided";
    const std::string log = root.path() + "/launchd.log";
    const std::string later = root.path() + "/later";
    writeDescription(
        "provided.plist",
        description(label, {"launch_test_daemon", "-", "60000", mark},
                    {{"RunAtLoad", Value(true)},
                     {"LaunchEvents", Value(Value::Dictionary{{"com.ovrin.test.provider",
                                                               Value(Value::Dictionary{{"watch", Value::dictionary()}})}})},
                     {"ThrottleInterval", Value(0.001)}}));
    // Started by its own event, after the posts before.
    writeDescription("later.plist", description("com.ovrin.test.later", {"launch_test_daemon", "-", "60000", later},
                                                {{"LaunchEvents", Value(Value::Array{Value("com.ovrin.test.later")})},
                                                 {"ThrottleInterval", Value(0.001)}}));
    int ended = -1;
    ASSERT_EQ(notify::registerCheck(launch::providerEndedEventName(label), &ended), notify::kStatusOK);
    auto endedSince = [&] {
        bool posted = false;
        return notify::check(ended, &posted) == notify::kStatusOK && posted;
    };
    auto starts = [&] {
        const std::string text = readFile(log);
        const std::string line = std::string("started <launch ") + label + ":";
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    ChildProcess launcher = ChildProcess::startWithOutputIn(log, CORVEL_LAUNCHD_PATH);
    const std::string watching = "watching the launch event " + launch::providerFireEventName(label);
    ASSERT_TRUE(waitUntil([&] { return !marks(mark).empty() && readFile(log).find(watching) != std::string::npos; }))
        << readFile(log);
    const SeenProcess first(marks(mark).front());
    // The other job's start answers a post made after the fire's: the fire
    // came while the program ran.
    ASSERT_EQ(notify::post(launch::providerFireEventName(label)), notify::kStatusOK);
    ASSERT_TRUE(waitUntil([&] {
        notify::post("com.ovrin.test.later");
        return waitUntil([&] { return !marks(later).empty(); }, 500ms);
    }, 30s)) << readFile(log);
    ASSERT_TRUE(first.running());
    ::kill(marks(mark).front(), SIGTERM);
    ASSERT_TRUE(waitUntil(endedSince, 20s)) << readFile(log);
    // A start the launcher makes after it has reaped the program.
    const SeenProcess other(marks(later).front());
    ::kill(marks(later).front(), SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return other.gone(); }));
    ASSERT_TRUE(waitUntil([&] {
        notify::post("com.ovrin.test.later");
        return waitUntil([&] { return marks(later).size() >= 2; }, 500ms);
    }, 30s)) << readFile(log);
    EXPECT_EQ(starts(), 1u) << readFile(log);
    // Posted again by the agent, the fire starts it.
    ASSERT_EQ(notify::post(launch::providerFireEventName(label)), notify::kStatusOK);
    EXPECT_TRUE(waitUntil([&] { return starts() == 2; }, 20s)) << readFile(log);
    stop(launcher);
}

// Each post of a launch event reaches the program once: the one that
// started it, those while it runs, and those kept while it was not running.
TEST_F(LaunchTest, LaunchEventsReachTheProgramOnItsStream) {
    writeDescription("events.plist",
                     description("com.ovrin.test.events", {"launch_test_daemon", "-events", "100", mark},
                                 {{"LaunchEvents", Value(Value::Array{Value("com.ovrin.test.wake"),
                                                                      Value("com.ovrin.test.other")})},
                                  {"IdleTimeOut", Value(0.2)}}));
    const std::string log = root.path() + "/launchd.log";
    ChildProcess launcher = ChildProcess::startWithOutputIn(log, CORVEL_LAUNCHD_PATH);
    // Posted once the launcher watches both, rather than into the time it
    // takes to start; posted again until it hears, but not at every look:
    // each post reaches the program, and a slow start would leave it so
    // many that it never got idle.
    ASSERT_TRUE(waitUntil([&] {
        const std::string text = readFile(log);
        return text.find("watching the launch event com.ovrin.test.wake ") != std::string::npos &&
               text.find("watching the launch event com.ovrin.test.other ") != std::string::npos;
    })) << readFile(log);
    ASSERT_TRUE(waitUntil(
        [&] {
            notify::post("com.ovrin.test.wake");
            return waitUntil([&] { return !marks(mark).empty(); }, 500ms);
        },
        30s));
    auto lines = [&](const std::string &name) {
        std::ifstream in(mark + ".events");
        size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line == name;
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return lines("com.ovrin.test.wake") >= 1; }));

    ASSERT_EQ(notify::post("com.ovrin.test.other"), notify::kStatusOK);
    ASSERT_TRUE(waitUntil([&] { return lines("com.ovrin.test.other") == 1; }));
    const SeenProcess hearing(marks(mark).back());
    // Idle, it exits; the next post starts it again and is heard by the new one.
    ASSERT_TRUE(waitUntil([&] { return hearing.gone(); }));
    const size_t starts = marks(mark).size();
    ASSERT_EQ(notify::post("com.ovrin.test.other"), notify::kStatusOK);
    ASSERT_TRUE(waitUntil([&] { return lines("com.ovrin.test.other") == 2; }));
    EXPECT_GT(marks(mark).size(), starts);
    stop(launcher);
    EXPECT_EQ(lines("com.ovrin.test.other"), 2u);
}

// Launch events still coming while the program stops find what routes them
// whole: each stop in a flood of posts is a clean exit.
TEST_F(LaunchTest, LaunchEventsWhileTheProgramStopsLeaveItsExitClean) {
    writeDescription("events.plist",
                     description("com.ovrin.test.events", {"launch_test_daemon", "-events", "60000", mark},
                                 {{"LaunchEvents", Value(Value::Array{Value("com.ovrin.test.flood")})}}));
    const std::string log = root.path() + "/launcher.log";
    ChildProcess launcher = ChildProcess::startWithOutputIn(log, CORVEL_LAUNCHD_PATH);
    // How each run of the program ended, in order, as the launcher saw it.
    auto ends = [&] {
        std::vector<std::string> out;
        for (const std::string &line : linesOf(log))
            for (const char *what : {"> exited with status ", "> ended by signal "})
                if (size_t at = line.find(what); at != std::string::npos) out.push_back(line.substr(at + 2));
        return out;
    };
    std::atomic<bool> flooding{true};
    std::thread poster([&] {
        while (flooding) notify::post("com.ovrin.test.flood");
    });
    for (size_t round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // A post after a stop starts the program again.
        ASSERT_TRUE(waitUntil([&] { return marks(mark).size() > round && SeenProcess(marks(mark).back()).running(); }, 30s));
        const size_t heard = linesOf(mark + ".events").size();
        ASSERT_TRUE(waitUntil([&] { return linesOf(mark + ".events").size() > heard + 50; }, 30s));
        const size_t before = ends().size();
        ASSERT_EQ(::kill(marks(mark).back(), SIGTERM), 0);
        ASSERT_TRUE(waitUntil([&] { return ends().size() > before; }, 30s)) << corvel::testing::readFile(log);
        EXPECT_EQ(ends()[before], "exited with status 0") << corvel::testing::readFile(log);
    }
    flooding = false;
    poster.join();
    stop(launcher);
}

// Events by name on the streams of named and of distributed notifications:
// the post starts the program, which hears each event under its own name.
TEST_F(LaunchTest, StreamEventsStartTheProgramAndArriveByTheirNames) {
    auto matching = [](const char *notification) {
        return Value(Value::Dictionary{{"Notification", Value(notification)}});
    };
    Value::Dictionary streams{
        {launch::kDistributedNotificationEventStream,
         Value(Value::Dictionary{{"App Removed", matching("com.ovrin.test.removed")}})},
        {launch::kLightweightNotificationEventStream,
         Value(Value::Dictionary{{"com.ovrin.test.updated", matching("com.ovrin.test.updated")}})},
    };
    writeDescription("streams.plist",
                     description("com.ovrin.test.streams", {"launch_test_daemon", "-events", "100", mark, "-streams"},
                                 {{"LaunchEvents", Value(streams)}, {"IdleTimeOut", Value(0.5)}}));
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH);
    auto lines = [&](const std::string &text) {
        std::ifstream in(mark + ".events");
        size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line == text;
        return n;
    };
    Value info = Value::dictionary();
    info.set("bundleIDs", Value(Value::Array{Value("com.example.gone")}));
    ASSERT_TRUE(waitUntil([&] {
        notify::DistributedCenter::defaultCenter().post("com.ovrin.test.removed", info);
        return !marks(mark).empty();
    }));
    ASSERT_TRUE(waitUntil([&] {
        return lines(std::string(launch::kDistributedNotificationEventStream) + "|App Removed|com.ovrin.test.removed") >= 1;
    }));
    ASSERT_EQ(notify::post("com.ovrin.test.updated"), notify::kStatusOK);
    ASSERT_TRUE(waitUntil([&] {
        return lines(std::string(launch::kLightweightNotificationEventStream) +
                     "|com.ovrin.test.updated|com.ovrin.test.updated") == 1;
    }));
    stop(launcher);
}

// A launcher that has ended leaves its process no registration for its
// launch events. One left would have the process's notification clients
// start the broker and the relay again, detached, once those serving now
// end: after the launcher, and in a root that may be gone by then.
TEST_F(LaunchTest, AnEndedLauncherLeavesNothingToStartTheBrokerOrTheRelayAgain) {
    auto matching = [](const char *notification) {
        return Value(Value::Dictionary{{"Notification", Value(notification)}});
    };
    Value::Dictionary streams{
        {launch::kDistributedNotificationEventStream,
         Value(Value::Dictionary{{"Removed", matching("com.ovrin.test.removed")}})},
        {launch::kLightweightNotificationEventStream,
         Value(Value::Dictionary{{"Updated", matching("com.ovrin.test.updated")}})},
    };
    Error error;
    auto d = launch::launchDescriptionFromValue(
        description("com.ovrin.test.streams", {"launch_test_daemon", "-events", "100", mark, "-streams"},
                    {{"LaunchEvents", Value(streams)}, {"IdleTimeOut", Value(0.5)}}),
        &error);
    ASSERT_TRUE(d) << error.description();
    auto launcher = launch::Launcher::create({*d}, &error);
    ASSERT_TRUE(launcher) << error.description();
    std::thread serving([&] { launcher->run(); });
    auto heard = [&](const std::string &line) {
        std::ifstream in(mark + ".events");
        for (std::string l; std::getline(in, l);)
            if (l == line) return true;
        return false;
    };
    // Both watches are in once each post reaches the program.
    const bool watched =
        waitUntil([&] {
            notify::DistributedCenter::defaultCenter().post("com.ovrin.test.removed", Value());
            return heard(std::string(launch::kDistributedNotificationEventStream) + "|Removed|com.ovrin.test.removed");
        }) &&
        waitUntil([&] {
            notify::post("com.ovrin.test.updated");
            return heard(std::string(launch::kLightweightNotificationEventStream) + "|Updated|com.ovrin.test.updated");
        });
    launcher->stop();
    serving.join();
    launcher.reset();
    ASSERT_TRUE(watched);

    // The broker and the relay this process started end; nothing here
    // wants them, so nothing starts them again. Their starts held, a client
    // that would start one is seen as it waits, not only once its program
    // listens.
    ASSERT_TRUE(notify::testing::stopBroker());
    {
        const notify::testing::StartHold relayStarts(notify::kDistributedNotificationProgramName);
        const notify::testing::StartHold brokerStarts(notify::detail::kBrokerProgramName);
        ASSERT_TRUE(relayStarts.held() && brokerStarts.held());
        EXPECT_FALSE(waitUntil(
            [&] {
                return relayStarts.waitedOn() || brokerStarts.waitedOn() || notify::testing::brokerSocketExists() ||
                       exists(ipc::serviceSocketPath(notify::kDistributedNotificationServiceName));
            },
            500ms));
    }
    ASSERT_TRUE(notify::testing::stopBroker());
}

TEST(LaunchEventCodingTest, EventsRoundTripAndOtherBytesAreNoEvents) {
    for (const char *stream : {launch::kNotificationEventStream, launch::kDistributedNotificationEventStream}) {
        Value event = launch::detail::decodeEvent(launch::detail::encodeEvent(stream, "An Event", "com.ovrin.test.n"));
        ASSERT_TRUE(event.isDictionary()) << stream;
        EXPECT_EQ(event.get("stream")->stringValue(), stream);
        EXPECT_EQ(event.get("name")->stringValue(), "An Event");
        EXPECT_EQ(event.get("Notification")->stringValue(), "com.ovrin.test.n");
    }
    EXPECT_EQ(launch::detail::encodeEvent(launch::kNotificationEventStream, "n", "n"), "n");
    using namespace std::string_literals;
    for (const std::string &bad : {""s, "x\0y"s, "unknown.stream\0a\0b"s, "com.ovrin.globalnoticed.matching\0\0b"s,
                                   "com.ovrin.globalnoticed.matching\0a\0b\0c"s})
        EXPECT_TRUE(launch::detail::decodeEvent(bad).isNull()) << bad;
}

TEST_F(LaunchTest, RunAtLoadStartsTheProgramWithoutAClient) {
    writeDescription("at-load.plist",
                     description("com.ovrin.test.at-load", {"launch_test_daemon", kService, "60000", mark},
                                 {{"Services", Value(Value::Dictionary{{kService, Value(true)}})},
                                  {"RunAtLoad", Value(true)}}));
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([&] { return !marks(mark).empty(); }));
    // It serves over the launcher's socket like one started on demand.
    Value reply = ask(kService);
    ASSERT_FALSE(ipc::isErrorEvent(reply)) << ipc::errorDescription(reply);
    EXPECT_EQ(marks(mark), std::vector<pid_t>{static_cast<pid_t>(reply.get("pid")->intValue())});
    EXPECT_TRUE(reply.get("adopted")->boolValue());
    stop(launcher);
}

// Boot checks run one at a time before the rest of the system: meanwhile a
// service is started for its client, and what starts at load waits for the
// last check's end.
TEST_F(LaunchTest, BootChecksRunOneAfterAnotherAndOnlyAClientStartsAnotherJobMeanwhile) {
    const std::string first = root.path() + "/first", second = root.path() + "/second", atLoad = root.path() + "/at-load";
    Value::Dictionary check{{"RunAtLoad", Value(true)}, {"BootCheck", Value(true)}};
    writeDescription("a-check.plist", description("com.ovrin.test.check.a", {"launch_test_daemon", "-", "60000", first}, check));
    check["IdleTimeOut"] = Value(0.1);
    writeDescription("b-check.plist", description("com.ovrin.test.check.b", {"launch_test_daemon", "-", "100", second}, check));
    writeDescription("c-at-load.plist", description("com.ovrin.test.at-load", {"launch_test_daemon", "-", "60000", atLoad},
                                                    {{"RunAtLoad", Value(true)}}));
    writeDescription("d-served.plist", servingDaemon("com.ovrin.test.served", {kService, "60000", mark}, kService));
    auto launcher = corvel::testing::LoggedProcess::start(root, "launchd", CORVEL_LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([&] { return marks(first).size() == 1; }));
    Value reply = ask(kService);
    ASSERT_FALSE(ipc::isErrorEvent(reply)) << ipc::errorDescription(reply);
    EXPECT_TRUE(marks(second).empty());
    EXPECT_TRUE(marks(atLoad).empty());
    ASSERT_EQ(::kill(marks(first)[0], SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return marks(atLoad).size() == 1; })) << launcher.text();
    stop(launcher.process);

    const std::string log = launcher.text();
    auto at = [&](const std::string &what) {
        const size_t where = log.find(what);
        EXPECT_NE(where, std::string::npos) << what << "\n" << log;
        return where;
    };
    auto ended = [&](const std::string &label) { return at("<launch " + label + ": " LAUNCH_TEST_DAEMON_PATH "> e"); };
    auto started = [&](const std::string &label) { return at("started <launch " + label + ": "); };
    EXPECT_LT(started("com.ovrin.test.served"), ended("com.ovrin.test.check.a"));
    EXPECT_LT(ended("com.ovrin.test.check.a"), started("com.ovrin.test.check.b"));
    EXPECT_LT(ended("com.ovrin.test.check.b"), started("com.ovrin.test.at-load"));
}

// A check that does not end holds the boot only so long.
TEST_F(LaunchTest, ABootCheckThatOverrunsItsTimeIsLoggedAndTheBootGoesOn) {
    const std::string hung = root.path() + "/hung", atLoad = root.path() + "/at-load";
    std::vector<launch::LaunchDescription> descriptions;
    for (const Value &d :
         {description("com.ovrin.test.hung", {"launch_test_daemon", "-", "60000", hung},
                      {{"RunAtLoad", Value(true)}, {"BootCheck", Value(true)}}),
          description("com.ovrin.test.at-load", {"launch_test_daemon", "-", "60000", atLoad}, {{"RunAtLoad", Value(true)}})})
        descriptions.push_back(*launch::launchDescriptionFromValue(d));
    log::MemorySink sink;
    auto launcher = launch::Launcher::create(std::move(descriptions));
    ASSERT_TRUE(launcher);
    launcher->setBootCheckTimeout(100ms);
    std::thread serving([&] { launcher->run(); });
    const bool started = waitUntil([&] { return marks(atLoad).size() == 1; });
    const bool stillRunning = waitUntil([&] { return marks(hung).size() == 1; }) && SeenProcess(marks(hung)[0]).running();
    launcher->stop();
    serving.join();
    ASSERT_TRUE(started);
    EXPECT_TRUE(stillRunning);
    EXPECT_TRUE(sink.contains("boot check <launch com.ovrin.test.hung: " LAUNCH_TEST_DAEMON_PATH
                              "> has not ended in 0.1 s; the boot goes on without it"));
}

// A program that sets its start interval and exits is started again when it
// is due; a process the launcher did not start is answered and ignored.
TEST_F(LaunchTest, AProgramIsStartedAgainAtTheIntervalItSets) {
    writeDescription("interval.plist",
                     description("com.ovrin.test.interval", {"launch_test_daemon", "-interval=1", "100", mark},
                                 {{"RunAtLoad", Value(true)}}));
    auto logged = corvel::testing::LoggedProcess::start(root, "launchd", CORVEL_LAUNCHD_PATH, kScaledTime);
    ChildProcess &launcher = logged.process;
    const std::string started = "started <launch com.ovrin.test.interval:";
    ASSERT_TRUE(waitUntil([&] { return marks(mark).size() >= 2 && loggedAt(logged.text(), started).size() >= 2; }, 20s))
        << logged.text();
    // Counted by the launcher's own lines, from its taking the interval
    // (logged as it sets when the start is due) to the start.
    const auto asked = loggedAt(logged.text(), "start again in 1 s");
    ASSERT_FALSE(asked.empty()) << logged.text();
    EXPECT_GE(loggedAt(logged.text(), started)[1] - asked[0], kScaledSecond - 20ms) << logged.text();

    EXPECT_TRUE(launch::setStartInterval(uint64_t{1} << 40));
    EXPECT_EQ(launch::requestedStartInterval(), launch::kMaxStartInterval);
    stop(launcher);
}

// One that fails at once is started again after a pause, not in a spin.
TEST_F(LaunchTest, KeepAliveStartsAFailingProgramAgainAfterAPause) {
    // Beside it, one whose description asks for a longer pause.
    const std::string patient = root.path() + "/patient";
    writeDescription("failing.plist",
                     description("com.ovrin.test.failing", {"launch_test_daemon", "not a service name", "100", mark},
                                 {{"RunAtLoad", Value(true)}, {"KeepAlive", Value(true)}}));
    writeDescription("patient.plist",
                     description("com.ovrin.test.patient", {"launch_test_daemon", "not a service name", "100", patient},
                                 {{"RunAtLoad", Value(true)}, {"KeepAlive", Value(true)}, {"ThrottleInterval", Value(60)}}));
    // The default throttle of a second, and the patient one's minute, a fifth as long.
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH, {}, kScaledTime);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return marks(mark).size() >= 3; }));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 2 * kScaledSecond - 20ms);
    EXPECT_EQ(marks(patient).size(), 1u);
    stop(launcher);
}

// A job whose program is not there: a client that asks is refused at once
// and, gone, leaves nothing that starts it again and again. Once the
// program is there, the next client starts it.
TEST_F(LaunchTest, AJobWithoutItsProgramRefusesItsClientAndStartsOnceTheProgramIsThere) {
    const std::string program = root.path() + "/later/launch_test_daemon";
    writeDescription("later.plist", description("com.ovrin.test.later", {"launch_test_daemon", kService, "60000", mark},
                                                {{"Services", Value(Value::Dictionary{{kService, Value(true)}})},
                                                 {"ThrottleInterval", Value(0.1)}},
                                                program.c_str()));
    // Beside it, a job that fails at once and is started again a tenth of a
    // second after each start: its starts show the launcher's time going by.
    const std::string ticks = root.path() + "/ticks";
    writeDescription("ticking.plist",
                     description("com.ovrin.test.ticking", {"launch_test_daemon", "not a service name", "100", ticks},
                                 {{"RunAtLoad", Value(true)}, {"KeepAlive", Value(true)}, {"ThrottleInterval", Value(0.1)}}));
    auto launcher = corvel::testing::LoggedProcess::start(root, "launchd", CORVEL_LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([&] { return exists(ipc::serviceSocketPath(kService)); }));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(ipc::isErrorEvent(ask(kService)));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "left waiting for an answer";
    ASSERT_TRUE(waitUntil([&] { return launcher.logged("there is no program " + program); })) << launcher.text();
    // Tried again, it would be within a tenth of a second or two: before
    // the ticking job has been started four times more.
    const size_t ticked = marks(ticks).size();
    ASSERT_TRUE(waitUntil([&] { return marks(ticks).size() >= ticked + 4; }, 20s)) << launcher.text();
    EXPECT_LE(corvel::testing::occurrences(launcher.text(), "com.ovrin.test.later"), 1u) << launcher.text();

    ASSERT_EQ(::mkdir((root.path() + "/later").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(LAUNCH_TEST_DAEMON_PATH, program.c_str()), 0);
    ASSERT_TRUE(waitUntil([&] { return !ipc::isErrorEvent(ask(kService)); })) << launcher.text();
    EXPECT_EQ(marks(mark).size(), 1u);
    launcher.process.signal(SIGTERM);
    auto status = launcher.process.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// A stopped job starts again as its description says: at once when kept
// alive, else at its next client.
TEST_F(LaunchTest, AStopRequestEndsTheJobWhichStartsAgainPerItsDescription) {
    constexpr const char *kOnDemand = "com.ovrin.test.on-demand";
    const std::string onDemandMark = root.path() + "/on-demand";
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                {{launch::kStopJobEntitlement, Value(true)}}}}));
    writeDescription("kept.plist", description("com.ovrin.test.kept", {"launch_test_daemon", kService, "60000", mark},
                                               {{"Services", Value(Value::Dictionary{{kService, Value(true)}})},
                                                {"RunAtLoad", Value(true)},
                                                {"KeepAlive", Value(true)}}));
    writeDescription("on-demand.plist",
                     description(kOnDemand, {"launch_test_daemon", kOnDemand, "60000", onDemandMark},
                                 {{"Services", Value(Value::Dictionary{{kOnDemand, Value(true)}})}}));
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([&] { return exists(ipc::serviceSocketPath(launch::kLauncherServiceName)); }));
    ASSERT_TRUE(waitUntil([&] { return marks(mark).size() == 1; }));
    const pid_t kept = marks(mark)[0];
    const SeenProcess keptInstance(kept);

    bool wasRunning = false;
    Error error;
    ASSERT_TRUE(launch::stopJob("com.ovrin.test.kept", &wasRunning, &error)) << error.localizedDescription();
    EXPECT_TRUE(wasRunning);
    ASSERT_TRUE(waitUntil([&] { return keptInstance.gone() && marks(mark).size() == 2; }));
    EXPECT_NE(marks(mark)[1], kept);

    Value first = ask(kOnDemand);
    ASSERT_FALSE(ipc::isErrorEvent(first)) << ipc::errorDescription(first);
    const SeenProcess onDemand(static_cast<pid_t>(first.get("pid")->intValue()));
    ASSERT_TRUE(launch::stopJob(kOnDemand, &wasRunning, &error)) << error.localizedDescription();
    EXPECT_TRUE(wasRunning);
    ASSERT_TRUE(waitUntil([&] { return onDemand.gone(); }));
    // Not running now: nothing to end, and it is not started by the request.
    ASSERT_TRUE(launch::stopJob(kOnDemand, &wasRunning, &error));
    EXPECT_FALSE(wasRunning);
    EXPECT_EQ(marks(onDemandMark).size(), 1u);
    Value second = ask(kOnDemand);
    ASSERT_FALSE(ipc::isErrorEvent(second)) << ipc::errorDescription(second);
    EXPECT_NE(second.get("pid")->intValue(), onDemand.pid());

    EXPECT_FALSE(launch::stopJob("com.ovrin.test.nowhere", &wasRunning, &error));
    EXPECT_EQ(error.code(), launch::kErrorNoSuchJob);
    stop(launcher);
}

TEST_F(LaunchTest, AStopRequestWithoutTheEntitlementIsRefused) {
    writeDescription("kept.plist", description("com.ovrin.test.kept", {"launch_test_daemon", kService, "60000", mark},
                                               {{"Services", Value(Value::Dictionary{{kService, Value(true)}})},
                                                {"RunAtLoad", Value(true)}}));
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([&] { return exists(ipc::serviceSocketPath(launch::kLauncherServiceName)); }));
    ASSERT_TRUE(waitUntil([&] { return marks(mark).size() == 1; }));
    const SeenProcess kept(marks(mark)[0]);
    Error error;
    for (const char *label : {"com.ovrin.test.kept", "com.ovrin.test.nowhere"}) {
        EXPECT_FALSE(launch::stopJob(label, nullptr, &error)) << label;
        EXPECT_EQ(error.code(), launch::kErrorRefused) << label;
    }
    EXPECT_TRUE(kept.running());
    stop(launcher);
}

TEST_F(LaunchTest, AStopRequestWithoutALauncherFails) {
    Error error;
    EXPECT_FALSE(launch::stopJob("com.ovrin.test.kept", nullptr, &error));
    EXPECT_EQ(error.code(), launch::kErrorUnreachable);
}

// A second launcher on a root already served says so and ends, with or
// without jobs of its own to hold, and the first serves on.
TEST_F(LaunchTest, ASecondLauncherOnAServedRootSaysSoAndEnds) {
    for (const bool withJob : {false, true}) {
        SCOPED_TRACE(withJob ? "with a job" : "without jobs");
        if (withJob) writeDescription("served.plist", servingDaemon("com.ovrin.test.served", {kService, "60000", mark}, kService));
        ChildProcess first = ChildProcess::start(CORVEL_LAUNCHD_PATH);
        ASSERT_TRUE(waitUntil(
            [] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(launch::kLauncherServiceName)); }));
        auto second = corvel::testing::LoggedProcess::start(root, withJob ? "second-job" : "second", CORVEL_LAUNCHD_PATH);
        auto status = second.process.wait(20s);
        ASSERT_TRUE(status) << second.text();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
        EXPECT_NE(second.text().find("another launcher already serves " + root.path()), std::string::npos)
            << second.text();
        if (withJob) {
            Value reply = ask(kService);
            EXPECT_FALSE(ipc::isErrorEvent(reply)) << ipc::errorDescription(reply);
        }
        stop(first);
    }
}

// A job's service held by a program that is no launcher: the launcher names
// the job, the service and its socket, and ends without touching it.
TEST_F(LaunchTest, AJobsServiceHeldByAnotherProgramIsNamedWithItsSocket) {
    auto holder = ipc::Listener::create(kService, dispatch::Queue::createSerial("test.holder"));
    ASSERT_TRUE(holder);
    holder->setEventHandler([](const ipc::ListenerEvent &) {});
    holder->activate();
    const std::string socket = ipc::serviceSocketPath(kService);
    writeDescription("held.plist", servingDaemon("com.ovrin.test.held", {kService, "60000", mark}, kService));
    auto launcher = corvel::testing::LoggedProcess::start(root, "launchd", CORVEL_LAUNCHD_PATH);
    auto status = launcher.process.wait(20s);
    ASSERT_TRUE(status) << launcher.text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    EXPECT_TRUE(launcher.logged("com.ovrin.test.held: service " + std::string(kService) +
                                " already has a listener in another program (socket " + socket + ")"))
        << launcher.text();
    EXPECT_FALSE(launcher.logged("Resource temporarily unavailable")) << launcher.text();
    EXPECT_TRUE(corvel::testing::socketAccepting(socket));
    holder->cancel();
}

TEST_F(LaunchTest, LaunchEventsReachABrokerThatIsItselfLaunched) {
    writeDescription("broker.plist",
                     description("com.ovrin.corvel-notifyd", {"corvel-notifyd"},
                                 {{"Services", Value(Value::Dictionary{{notify::kBrokerServiceName, Value(true)}})}},
                                 CORVEL_NOTIFYD_PATH));
    writeDescription("event.plist", description("com.ovrin.test.event", {"launch_test_daemon", "-", "100", mark},
                                                {{"LaunchEvents", Value(Value::Array{Value("com.ovrin.test.wake")})},
                                                 {"IdleTimeOut", Value(0.1)}}));
    // The launcher cannot start a broker of its own: it must serve the one
    // it describes while it registers for its events.
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH, {}, {{"CORVEL_NOTIFYD", "/nonexistent"}});
    // Posted before, the test would start a broker of its own.
    ASSERT_TRUE(waitUntil([&] { return exists(ipc::serviceSocketPath(notify::kBrokerServiceName)); }));
    ASSERT_TRUE(waitUntil([&] {
        notify::post("com.ovrin.test.wake");
        return !marks(mark).empty();
    }));
    stop(launcher);
}

// What starts at load may post a launch event at once: it is watched by then.
TEST_F(LaunchTest, ALaunchEventPostedByAProgramStartedAtLoadIsHeard) {
    writeDescription("broker.plist",
                     description("com.ovrin.corvel-notifyd", {"corvel-notifyd"},
                                 {{"Services", Value(Value::Dictionary{{notify::kBrokerServiceName, Value(true)}})}},
                                 CORVEL_NOTIFYD_PATH));
    writeDescription("poster.plist", description("com.ovrin.test.poster", {"launch_test_daemon", "-post=com.ovrin.test.wake", "100"},
                                                 {{"RunAtLoad", Value(true)}}));
    writeDescription("event.plist", description("com.ovrin.test.event", {"launch_test_daemon", "-", "100", mark},
                                                {{"LaunchEvents", Value(Value::Array{Value("com.ovrin.test.wake")})},
                                                 {"IdleTimeOut", Value(0.1)}}));
    auto launcher = corvel::testing::LoggedProcess::start(root, "launchd", CORVEL_LAUNCHD_PATH,
                                                          {{"CORVEL_NOTIFYD", "/nonexistent"}});
    EXPECT_TRUE(waitUntil([&] { return !marks(mark).empty(); }));
    stop(launcher.process);
    const std::string log = launcher.text();
    const size_t watching = log.find("watching the launch event com.ovrin.test.wake");
    ASSERT_NE(watching, std::string::npos) << log;
    EXPECT_LT(watching, log.find("started <launch com.ovrin.test.poster")) << log;
}

// A stop starts nothing again, whether the launcher alone is told (SIGTERM)
// or a Ctrl-C or a terminal's hang-up reaches its whole group: a program on
// its way out still reaches a service that is stopping too, and one whose
// program is not running refuses it at once rather than being started for
// it. Every program is told by SIGTERM, so each stops as it means to.
TEST_F(LaunchTest, AStopStartsNothingAgainAndAServiceNotRunningRefusesAtOnce) {
    constexpr const char *kIdle = "com.ovrin.test.idle", *kSlow = "com.ovrin.test.slow", *kOther = "com.ovrin.test.other";
    struct Case {
        const char *tag;
        int signal;
        bool toGroup;
    };
    for (const Case &c : {Case{"term", SIGTERM, false}, Case{"ctrl-c", SIGINT, true}, Case{"hang-up", SIGHUP, true}}) {
        SCOPED_TRACE(c.tag);
        const std::string tag = std::string("-") + c.tag;
        const std::string toIdle = root.path() + "/to-idle" + tag, toSlow = root.path() + "/to-slow" + tag,
                          idle = root.path() + "/idle" + tag, slow = root.path() + "/slow" + tag,
                          log = root.path() + "/launchd" + tag;
        // A tenth of a second into their stops, one asks a service that is
        // not running, the other one whose own stop lasts until it has
        // answered that.
        writeDescription("to-idle.plist",
                         servingDaemon("com.ovrin.test.to-idle", {kService, "60000", toIdle, kIdle, "100"}, kService));
        writeDescription("to-slow.plist",
                         servingDaemon("com.ovrin.test.to-slow", {kOther, "60000", toSlow, kSlow, "100"}, kOther));
        writeDescription("idle.plist", servingDaemon("com.ovrin.test.idle", {kIdle, "60000", idle}, kIdle));
        writeDescription("slow.plist",
                         servingDaemon("com.ovrin.test.slow", {kSlow, "60000", slow, "com.ovrin.test.nowhere", "until-asked"}, kSlow));
        // A session of its own, so the Ctrl-C reaches its group alone.
        ChildProcess launcher = ChildProcess::startWithOutputIn(log, "/bin/sh", {"-c", "exec setsid \"$0\"", CORVEL_LAUNCHD_PATH});
        // Every socket is there, each launcher's anew.
        const char *const services[] = {kService, kOther, kIdle, kSlow};
        ASSERT_TRUE(waitUntil([&] {
            return std::all_of(std::begin(services), std::end(services),
                               [](const char *name) { return exists(ipc::serviceSocketPath(name)); });
        }));
        ASSERT_FALSE(ipc::isErrorEvent(ask(kService)));
        ASSERT_FALSE(ipc::isErrorEvent(ask(kOther)));
        ASSERT_FALSE(ipc::isErrorEvent(ask(kSlow)));
        std::vector<SeenProcess> started;
        for (const std::string &file : {toIdle, toSlow, slow}) started.emplace_back(marks(file).at(0));

        const auto begun = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(c.toGroup ? -launcher.pid() : launcher.pid(), c.signal), 0);
        auto status = launcher.wait(15s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        // Within the five seconds a stop has: nothing waited for an answer.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s);
        const std::string text = corvel::testing::readFile(log);
        EXPECT_EQ(text.find("did not stop in time"), std::string::npos) << text;
        EXPECT_TRUE(linesOf(idle).empty()) << "started in the stop\n" << text;
        const auto toIdleSaid = linesOf(toIdle), toSlowSaid = linesOf(toSlow), slowSaid = linesOf(slow);
        ASSERT_EQ(toIdleSaid.size(), 2u) << text;  // its pid, then what it was told on its way out
        EXPECT_EQ(toIdleSaid[1], "asked -1");
        ASSERT_EQ(slowSaid.size(), 2u) << text;
        EXPECT_EQ(slowSaid[1], "asked -1");
        ASSERT_EQ(toSlowSaid.size(), 2u) << text;
        EXPECT_EQ(toSlowSaid[1], "asked " + slowSaid[0]);
        for (const SeenProcess &process : started) EXPECT_TRUE(process.gone());
    }
}

// The notification broker stops after the rest: a program's post on its way
// out is delivered, at once, and the broker is not started again for it.
TEST_F(LaunchTest, TheBrokerStopsLastSoAPostOnTheWayOutIsDelivered) {
    const std::string poster = root.path() + "/poster", log = root.path() + "/launchd.log";
    writeDescription("broker.plist",
                     description("com.ovrin.corvel-notifyd", {"corvel-notifyd"},
                                 {{"Services", Value(Value::Dictionary{{notify::kBrokerServiceName, Value(true)}})}},
                                 CORVEL_NOTIFYD_PATH));
    writeDescription("poster.plist",
                     servingDaemon("com.ovrin.test.poster", {kService, "60000", poster, "-post=com.ovrin.test.bye", "300"},
                                   kService));
    ChildProcess launcher =
        ChildProcess::startWithOutputIn(log, CORVEL_LAUNCHD_PATH, {}, {{"CORVEL_NOTIFYD", "/nonexistent"}});
    ASSERT_TRUE(waitUntil([&] { return exists(ipc::serviceSocketPath(notify::kBrokerServiceName)); }));
    ASSERT_EQ(notify::post("com.ovrin.test.hello"), notify::kStatusOK);
    ASSERT_FALSE(ipc::isErrorEvent(ask(kService)));

    const auto begun = std::chrono::steady_clock::now();
    stop(launcher);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
    const std::string text = corvel::testing::readFile(log);
    EXPECT_EQ(linesOf(poster), (std::vector<std::string>{linesOf(poster).at(0), "posted 0"})) << text;
    EXPECT_EQ(corvel::testing::occurrences(text, "started <launch com.ovrin.corvel-notifyd"), 1u) << text;
}

// A tool run while the system is down starts a broker of its own, which
// stays for its idle time; the system started meanwhile takes the broker's
// socket over from it. A copy of a program other than the job's is left
// alone, and the launcher does not start. A copy whose program file was
// replaced since it started (a rebuild) still runs the job's program.
TEST_F(LaunchTest, ALauncherStartingTakesTheBrokerOverFromACopyAToolStarted) {
    struct Case {
        const char *tag;
        const char *jobProgram;
        bool rebuilt;
        bool takenOver;
    };
    const std::string rebuiltProgram = root.path() + "/corvel-notifyd";
    const Case cases[] = {{"the job's program", CORVEL_NOTIFYD_PATH, false, true},
                          {"the job's program, rebuilt", rebuiltProgram.c_str(), true, true},
                          {"another program", LAUNCH_TEST_DAEMON_PATH, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        writeDescription("broker.plist",
                         description("com.ovrin.corvel-notifyd", {"corvel-notifyd"},
                                     {{"Services", Value(Value::Dictionary{{notify::kBrokerServiceName, Value(true)}})}},
                                     c.jobProgram));
        const std::string log = root.path() + "/launchd-" + std::to_string(&c - cases);
        if (c.rebuilt) std::filesystem::copy_file(CORVEL_NOTIFYD_PATH, c.jobProgram);
        ChildProcess holder = ChildProcess::start(c.rebuilt ? c.jobProgram : CORVEL_NOTIFYD_PATH, {},
                                                  {{"CORVEL_NOTIFYD_IDLE_SECONDS", "600"}});
        ASSERT_TRUE(waitUntil(
            [&] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(notify::kBrokerServiceName)); }));
        if (c.rebuilt) {
            // Put in place as a build does: a new file renamed over the old.
            const std::string fresh = std::string(c.jobProgram) + ".new";
            std::filesystem::copy_file(CORVEL_NOTIFYD_PATH, fresh);
            std::filesystem::rename(fresh, c.jobProgram);
        }
        ChildProcess launcher =
            ChildProcess::startWithOutputIn(log, CORVEL_LAUNCHD_PATH, {}, {{"CORVEL_NOTIFYD", "/nonexistent"}});
        if (c.takenOver) {
            ASSERT_TRUE(holder.wait(10s)) << corvel::testing::readFile(log);
            // Posts reach the broker the launcher starts.
            EXPECT_TRUE(waitUntil([&] {
                return notify::post("com.ovrin.test.hello") == notify::kStatusOK &&
                       corvel::testing::occurrences(corvel::testing::readFile(log),
                                                    "started <launch com.ovrin.corvel-notifyd") == 1;
            })) << corvel::testing::readFile(log);
            stop(launcher);
        } else {
            auto status = launcher.wait(10s);
            ASSERT_TRUE(status);
            EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
            EXPECT_NE(corvel::testing::readFile(log).find("already has a listener in another program"), std::string::npos);
            EXPECT_TRUE(corvel::testing::socketAccepting(ipc::serviceSocketPath(notify::kBrokerServiceName)));
            holder.signal(SIGTERM);
            ASSERT_TRUE(holder.wait(10s));
        }
    }
}

// What overruns its time is killed; the rest still stop as they mean to.
TEST_F(LaunchTest, AProgramThatOverrunsItsStopIsKilledAndTheRestStop) {
    constexpr const char *kStubborn = "com.ovrin.test.stubborn";
    const std::string asker = root.path() + "/asker", stubborn = root.path() + "/stubborn";
    std::vector<launch::LaunchDescription> descriptions{
        // Its own stop takes a tenth of the launcher's time for stops.
        servingDescription("com.ovrin.test.asker", {kService, "60000", asker, "com.ovrin.test.nowhere", "50"}, kService),
        servingDescription("com.ovrin.test.stubborn",
                           {kStubborn, "60000", stubborn, "com.ovrin.test.nowhere", "60000"}, kStubborn)};
    auto launcher = launch::Launcher::create(std::move(descriptions));
    ASSERT_TRUE(launcher);
    launcher->setStopTimeout(500ms);
    std::thread serving([&] { launcher->run(); });
    const bool asked = !ipc::isErrorEvent(ask(kService)) && !ipc::isErrorEvent(ask(kStubborn));
    const SeenProcess stubbornOne(asked ? marks(stubborn).at(0) : -1);
    const auto begun = std::chrono::steady_clock::now();
    launcher->stop();
    serving.join();
    ASSERT_TRUE(asked);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
    EXPECT_EQ(linesOf(stubborn).size(), 1u) << "it is killed in its stop";
    EXPECT_TRUE(stubbornOne.gone());
    EXPECT_EQ(linesOf(asker).at(1), "asked -1");
}

// A request the launcher no longer takes, once it stops, ends its
// connection at once, on a connection taken before the stop too: its
// client hears that the launcher is gone instead of waiting out its own
// time, and no connection is left held by the unanswered request.
TEST_F(LaunchTest, ARequestThatComesAsTheLauncherStopsEndsItsConnectionAtOnce) {
    constexpr const char *kStubborn = "com.ovrin.test.stubborn";
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                {{launch::kStopJobEntitlement, Value(true)},
                 {launch::kSubmitJobEntitlement, Value(true)},
                 {launch::kServiceInstanceEntitlement, Value(true)}}}}));
    // Its stop outlasts the requests: the wind-down waits on it meanwhile,
    // until the test ends it once every request was answered.
    auto launcher = launch::Launcher::create({servingDescription(
        kStubborn, {kStubborn, "60000", root.path() + "/stubborn", "com.ovrin.test.nowhere", "60000"}, kStubborn)});
    ASSERT_TRUE(launcher);
    launcher->setStopTimeout(30s);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread serving([&] {
        launcher->run();
        *ended = true;
    });
    const Value first = ask(kStubborn);
    const bool started = !ipc::isErrorEvent(first);
    const SeenProcess stubborn(started ? static_cast<pid_t>(first.get("pid")->intValue()) : -1);

    auto request = [](const char *type, Value::Dictionary fields) {
        fields["requestType"] = Value(type);
        return Value(std::move(fields));
    };
    Value::Array job{Value(LAUNCH_TEST_DAEMON_PATH)};
    const std::vector<std::pair<const char *, Value>> cases{
        {"stopJob", request("stopJob", {{"label", Value(kStubborn)}})},
        {"submitJob", request("submitJob", {{"job", Value(Value::Dictionary{{"Label", Value("com.ovrin.test.late")},
                                                                            {"ProgramArguments", Value(job)}})}})},
        {"serviceInstance", request("serviceInstance", {{"service", Value(kStubborn)},
                                                        {"instance", Value(Value::Uuid::random().string())}})},
        {"withdrawOneShotService", request("withdrawOneShotService", {{"service", Value(kStubborn)}})},
        {"startExternalService", request("startExternalService", {{"bundleIdentifier", Value("com.ovrin.test.ext")}})},
    };
    // Connected, and known to the launcher, before it stops.
    std::vector<std::shared_ptr<ipc::Connection>> connections;
    for (size_t i = 0; i < cases.size(); ++i) {
        auto c = ipc::Connection::createForService(launch::kLauncherServiceName, nullptr);
        c->setEventHandler([](const Value &) {});
        c->activate();
        const Value known = c->sendWithReplySync(request("unknown", {}), 10s);
        EXPECT_FALSE(ipc::isErrorEvent(known)) << ipc::errorDescription(known);
        connections.push_back(c);
    }
    launcher->stop();
    const bool windingDown = waitUntil([] { return launch::systemIsShuttingDown(); });

    struct Heard {
        std::promise<Value> reply;
        bool beforeTheEnd = false;
    };
    std::vector<std::shared_ptr<Heard>> heard;
    for (size_t i = 0; i < cases.size() && windingDown; ++i) {
        auto h = std::make_shared<Heard>();
        heard.push_back(h);
        connections[i]->sendWithReply(cases[i].second, nullptr, [h, ended](Value reply) {
            h->beforeTheEnd = !*ended;
            h->reply.set_value(std::move(reply));
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (size_t i = 0; i < heard.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        auto reply = heard[i]->reply.get_future();
        const bool answered = reply.wait_until(deadline) == std::future_status::ready;
        EXPECT_TRUE(answered) << "left unanswered";
        if (!answered) continue;
        const Value got = reply.get();
        EXPECT_TRUE(got == ipc::kErrorConnectionInterrupted || got == ipc::kErrorConnectionInvalid)
            << ipc::errorDescription(got);
        EXPECT_TRUE(heard[i]->beforeTheEnd) << "heard only once the launcher had ended";
    }
    // Every request had its answer while the launcher waited on the program.
    EXPECT_FALSE(*ended);
    if (stubborn.running()) ::kill(stubborn.pid(), SIGKILL);
    for (auto &c : connections) c->cancel();
    serving.join();
    launcher.reset();
    EXPECT_TRUE(started);
    EXPECT_TRUE(windingDown);
}

// corvel-launchd itself: a client connected before the stop asks it to stop
// a job while it winds down, and hears its connection end at once, while the
// launcher still waits on a program that outlasts its stop.
TEST_F(LaunchTest, ALauncherWindingDownEndsTheConnectionOfARequestAtOnce) {
    constexpr const char *kStubborn = "com.ovrin.test.stubborn";
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::read_symlink("/proc/self/exe").string(), {{launch::kStopJobEntitlement, Value(true)}}}}));
    writeDescription("stubborn.plist",
                     servingDaemon(kStubborn, {kStubborn, "60000", root.path() + "/stubborn", "com.ovrin.test.nowhere",
                                               "60000"},
                                   kStubborn));
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH);
    // Its own service is bound before the job's is.
    ASSERT_TRUE(waitUntil([&] {
        return exists(ipc::serviceSocketPath(kStubborn)) &&
               exists(ipc::serviceSocketPath(launch::kLauncherServiceName));
    }));
    const Value first = ask(kStubborn);
    ASSERT_FALSE(ipc::isErrorEvent(first)) << ipc::errorDescription(first);
    const SeenProcess stubborn(static_cast<pid_t>(first.get("pid")->intValue()));
    auto c = ipc::Connection::createForService(launch::kLauncherServiceName, nullptr);
    c->setEventHandler([](const Value &) {});
    c->activate();
    Value request = Value::dictionary();
    request.set("requestType", "stopJob");
    request.set("label", "com.ovrin.test.nowhere");
    const Value known = c->sendWithReplySync(request, 10s);
    ASSERT_FALSE(ipc::isErrorEvent(known)) << ipc::errorDescription(known);
    EXPECT_EQ(known.get("code")->intValue(), launch::kErrorNoSuchJob);

    launcher.signal(SIGTERM);
    ASSERT_TRUE(waitUntil([] { return launch::systemIsShuttingDown(); }));
    request.set("label", kStubborn);
    const Value late = c->sendWithReplySync(request, 20s);
    // The launcher kills it only at the end of its time for stops; heard
    // before that, the test ends it rather than wait that time out.
    const bool heardWhileStopping = stubborn.running();
    if (heardWhileStopping) ::kill(stubborn.pid(), SIGKILL);
    c->cancel();
    EXPECT_TRUE(late == ipc::kErrorConnectionInterrupted || late == ipc::kErrorConnectionInvalid)
        << ipc::errorDescription(late);
    EXPECT_TRUE(heardWhileStopping) << "heard only once the launcher had ended";
    auto status = launcher.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// corvel-launchd whose serving loop fails (it may hold no more open
// descriptors than it polls) still stops its programs as it does at a stop:
// one that outlasts its stop is killed, not left running after it.
TEST_F(LaunchTest, ALauncherWhoseServingFailsStillStopsItsPrograms) {
#ifdef CORVEL_SANITIZED
    // The sanitizers' own checks open a pipe, and take every object for a
    // bad one while no descriptor is left.
    GTEST_SKIP() << "needs a launcher with no descriptor left";
#endif
    constexpr const char *kStubborn = "com.ovrin.test.stubborn";
    constexpr const char *kBrief = "com.ovrin.test.brief";
    writeDescription("stubborn.plist",
                     servingDaemon(kStubborn, {kStubborn, "60000", root.path() + "/stubborn", "com.ovrin.test.nowhere",
                                               "60000"},
                                   kStubborn));
    writeDescription("brief.plist", servingDaemon(kBrief, {kBrief, "60000"}, kBrief));
    // A fifth of a second for stops, which the stubborn one outlasts all the same.
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH, {}, {{"CORVEL_LAUNCHD_STOP_SECONDS", "0.2"}});
    // Its own service is bound before the jobs' are.
    ASSERT_TRUE(waitUntil([&] {
        return exists(ipc::serviceSocketPath(kStubborn)) && exists(ipc::serviceSocketPath(kBrief)) &&
               exists(ipc::serviceSocketPath(launch::kLauncherServiceName));
    }));
    const Value stubbornPid = ask(kStubborn);
    ASSERT_FALSE(ipc::isErrorEvent(stubbornPid)) << ipc::errorDescription(stubbornPid);
    const SeenProcess stubborn(static_cast<pid_t>(stubbornPid.get("pid")->intValue()));
    const Value briefPid = ask(kBrief);
    ASSERT_FALSE(ipc::isErrorEvent(briefPid)) << ipc::errorDescription(briefPid);

    // Its next poll asks for more descriptors than it may hold; the brief
    // program's end brings it there.
    rlimit low{};
    ASSERT_EQ(::prlimit(launcher.pid(), RLIMIT_NOFILE, nullptr, &low), 0);
    low.rlim_cur = 1;
    ASSERT_EQ(::prlimit(launcher.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    ::kill(static_cast<pid_t>(briefPid.get("pid")->intValue()), SIGKILL);
    auto status = launcher.wait(30s);
    const bool stopped = stubborn.gone();
    if (!stopped) ::kill(stubborn.pid(), SIGKILL);
    ASSERT_TRUE(status);
    EXPECT_TRUE(stopped) << "left running after the launcher ended";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "a failed launcher ends as failed";
}

TEST_F(LaunchTest, DaemonRunsDirectlyWithoutTheLauncher) {
    ChildProcess daemon = ChildProcess::start(LAUNCH_TEST_DAEMON_PATH, {kService, "60000"});
    // Run directly, the daemon binds its socket before it listens.
    ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(kService)); }));
    Value reply = ask(kService);
    ASSERT_FALSE(ipc::isErrorEvent(reply));
    EXPECT_EQ(reply.get("pid")->intValue(), daemon.pid());
    EXPECT_FALSE(reply.get("adopted")->boolValue());
}

// Run directly, a daemon whose socket file is removed (its root going) can
// gain no client, but the one still connected goes on asking: it is served
// until it leaves, and the daemon then ends without waiting out its grace.
TEST_F(LaunchTest, ADaemonWhoseSocketIsGoneServesItsConnectedClientThenEnds) {
    // Looked at every eighth of the grace: the client stays connected for
    // three looks, well inside the grace, and its leaving is seen at the next.
    constexpr std::chrono::milliseconds kGrace = 1s, kLook = kGrace / 8;
    ChildProcess daemon = ChildProcess::start(LAUNCH_TEST_DAEMON_PATH, {kService, std::to_string(kGrace.count())},
                                              {{"LAUNCH_TEST_CLIENTS_HOLD_NOTHING", "1"}});
    ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(kService)); }));
    auto client = ipc::Connection::createForService(kService, nullptr);
    client->setEventHandler([](const Value &) {});
    client->activate();
    Value request = Value::dictionary();
    request.set("op", "pid");
    Value reply = client->sendWithReplySync(request, 10s);
    ASSERT_FALSE(ipc::isErrorEvent(reply));
    ASSERT_EQ(reply.get("pid")->intValue(), daemon.pid());

    ASSERT_EQ(::unlink(ipc::serviceSocketPath(kService).c_str()), 0);
    EXPECT_FALSE(daemon.wait(3 * kLook)) << "it ended under the client still connected";
    reply = client->sendWithReplySync(request, 10s);
    ASSERT_FALSE(ipc::isErrorEvent(reply)) << "the connected client's request went unanswered";
    EXPECT_EQ(reply.get("pid")->intValue(), daemon.pid());

    client->cancel();
    const auto left = std::chrono::steady_clock::now();
    const auto status = daemon.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_LT(std::chrono::steady_clock::now() - left, kGrace - 3 * kLook) << "it waited out its grace";
}

PLATFORM_RUNTIME_PROTOCOL("LaunchTestService") { p.instanceMethod("pidWithReply:"); }

TEST_F(LaunchTest, InterruptedServiceIsStartedAgainByTheNextCall) {
    // Killed soon after its start, it is started again after a short pause.
    writeDescription("proxy.plist", description("com.ovrin.test.proxy-launched", {"launch_test_proxy_daemon", kService},
                                                {{"Services", Value(Value::Dictionary{{kService, Value(true)}})},
                                                 {"ThrottleInterval", Value(0.1)}},
                                                LAUNCH_TEST_PROXY_DAEMON_PATH));
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([&] { return exists(ipc::serviceSocketPath(kService)); }));

    std::atomic<int> interruptions{0};
    auto c = proxy::Connection::createWithServiceName(kService);
    c->setRemoteObjectInterface(proxy::Interface::createWithProtocolName("LaunchTestService"));
    c->setInterruptionHandler([&] { ++interruptions; });
    c->resume();
    auto pid = [&] {
        auto promise = std::make_shared<std::promise<int64_t>>();
        auto future = promise->get_future();
        c->remoteObjectProxy()->callWithReply(
            runtime::selector("pidWithReply:"), {},
            [promise](const std::vector<runtime::Id> &results, const std::optional<Error> &error) {
                auto n = error || results.empty() ? nullptr : runtime::cast<runtime::QFNumber>(results[0]);
                promise->set_value(n ? n->integerValue() : -1);
            });
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    };
    int64_t first = pid();
    ASSERT_GT(first, 0);
    ::kill(static_cast<pid_t>(first), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return interruptions == 1; }));
    int64_t second = pid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    c->invalidate();
    stop(launcher);
}

TEST(LaunchDescriptionTest, RulesAreEnforced) {
    auto base = [] {
        return Value::Dictionary{{"Label", Value("x")}, {"Program", Value("/usr/libexec/x")}};
    };
    auto ok = launch::launchDescriptionFromValue(Value(base()));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->programArguments, std::vector<std::string>{"/usr/libexec/x"});
    EXPECT_FALSE(ok->keepAlive);
    EXPECT_FALSE(ok->runAtLoad);
    EXPECT_FALSE(ok->sandboxed);
    EXPECT_EQ(ok->throttleInterval, std::chrono::seconds(1));
    auto throttled = base();
    throttled["ThrottleInterval"] = Value(0.25);
    ok = launch::launchDescriptionFromValue(Value(throttled));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->throttleInterval, std::chrono::milliseconds(250));
    auto sandboxed = base();
    sandboxed["Sandboxed"] = Value(true);
    ok = launch::launchDescriptionFromValue(Value(sandboxed));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->sandboxed);
    auto provided = base();
    provided["LaunchEvents"] = Value(Value::Dictionary{
        {"com.ovrin.test.provider", Value(Value::Dictionary{{"E", Value(Value::Dictionary{{"k", Value(1)}})}})}});
    ok = launch::launchDescriptionFromValue(Value(provided));
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->providerEvents.size(), 1u);
    EXPECT_EQ(ok->providerEvents[0].stream, "com.ovrin.test.provider");
    EXPECT_EQ(ok->providerEvents[0].name, "E");
    EXPECT_EQ(*ok->providerEvents[0].descriptor.get("k"), Value(1));
    EXPECT_TRUE(ok->hasLaunchEvents());

    struct Case {
        const char *key;
        Value value;
    };
    const Case bad[] = {
        {"Label", Value("")},
        {"Program", Value("relative/x")},
        {"ProgramArguments", Value(Value::Array{Value(1)})},
        {"Services", Value(Value::Dictionary{{"../escape", Value(true)}})},
        {"LaunchEvents", Value("not-an-array")},
        // A provider's stream maps names to descriptor dictionaries.
        {"LaunchEvents", Value(Value::Dictionary{{"com.ovrin.test.provider", Value(Value::Dictionary{{"E", Value("x")}})}})},
        {"LaunchEvents", Value(Value::Dictionary{{"com.ovrin.test.provider", Value("E")}})},
        {"LaunchEvents", Value(Value::Dictionary{{launch::kDistributedNotificationEventStream,
                                                  Value(Value::Dictionary{{"E", Value(Value::Dictionary{})}})}})},
        {"LaunchEvents", Value(Value::Dictionary{{launch::kLightweightNotificationEventStream, Value("E")}})},
        {"KeepAlive", Value("yes")},
        {"RunAtLoad", Value(1)},
        {"Sandboxed", Value("yes")},
        {"BootCheck", Value(1)},
        {"BootCheck", Value(true)},  // a check runs at load
        {"IdleTimeOut", Value(-1.0)},
        {"ThrottleInterval", Value(0.0)},
        {"ThrottleInterval", Value("1")},
        {"Sockets", Value(Value::Dictionary{{"S", Value(Value::Dictionary{{"SockServiceName", Value("99999")}})}})},
        {"Sockets", Value(Value::Dictionary{{"S", Value(Value::Dictionary{{"SockPathName", Value("relative")}})}})},
        {"Sockets", Value(Value::Dictionary{
                        {"S", Value(Value::Dictionary{{"SockServiceName", Value("1")}, {"SockFamily", Value("X")}})}})},
        {"Sockets", Value(Value::Dictionary{{"S", Value(Value::Dictionary{{"SockPathName", Value("/var/run/s")},
                                                                         {"SockType", Value("dgram")}})}})},
    };
    for (const Case &c : bad) {
        auto d = base();
        d[c.key] = c.value;
        Error error;
        EXPECT_FALSE(launch::launchDescriptionFromValue(Value(d), &error)) << c.key;
        EXPECT_EQ(error.code(), launch::kErrorInvalidDescription) << c.key;
    }
}

// A description skipped for a service another one holds takes no label
// with it: a later one of that label is loaded.
TEST_F(LaunchTest, ADescriptionSkippedForATakenServiceLeavesItsLabelFree) {
    const auto serving = [](const char *label, const char *service) {
        return Value(Value::Dictionary{{"Label", Value(label)},
                                       {"Program", Value("/usr/libexec/x")},
                                       {"Services", Value(Value::Dictionary{{service, Value(true)}})}});
    };
    writeDescription("a.plist", serving("com.ovrin.test.a", "com.ovrin.test.shared"));
    writeDescription("b.plist", serving("com.ovrin.test.b", "com.ovrin.test.shared"));
    writeDescription("c.plist", serving("com.ovrin.test.b", "com.ovrin.test.own"));
    const auto loaded = launch::loadLaunchDescriptions(root.resolve(launch::kLaunchDescriptionFolder));
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].label, "com.ovrin.test.a");
    EXPECT_EQ(loaded[1].label, "com.ovrin.test.b");
    EXPECT_EQ(loaded[1].services, std::vector<std::string>{"com.ovrin.test.own"});
}

// Named sockets: a Unix path, or TCP held by the launcher and handed over
// by name, its bound port published.
TEST_F(LaunchTest, NamedSocketsAreHeldAndHandedOverByName) {
    setenv(launch::kEphemeralPortsVariable, "1", 1);
    Value::Dictionary sockets{
        {"Local", Value(Value::Dictionary{{"SockPathName", Value("/var/run/launch-test.socket")}})},
        {"Net", Value(Value::Dictionary{{"SockServiceName", Value("62078")}, {"SockFamily", Value("IPv4")}})},
        {"Packets", Value(Value::Dictionary{{"SockPathName", Value("/var/run/launch-test.packets")},
                                            {"SockType", Value("seqpacket")}})},
    };
    Error error;
    auto d = launch::launchDescriptionFromValue(
        Value(Value::Dictionary{{"Label", Value("named")}, {"Program", Value(LAUNCH_TEST_DAEMON_PATH)}, {"Sockets", Value(sockets)}}),
        &error);
    ASSERT_TRUE(d) << error.description();
    ASSERT_EQ(d->sockets.size(), 3u);
    auto launcher = launch::Launcher::create({*d}, &error);
    ASSERT_TRUE(launcher) << error.description();
    auto port = launch::publishedPort("Net");
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 62078);
    struct stat st {};
    EXPECT_EQ(::stat(root.resolve("/var/run/launch-test.socket").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // A packet socket takes packet connections.
    const int packets = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = root.resolve("/var/run/launch-test.packets");
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(packets, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
    ::close(packets);
    unsetenv(launch::kEphemeralPortsVariable);
}

// A named socket's file appears only once the socket listens: a client that
// connects the moment it sees the file is taken, stream and packet alike.
TEST_F(LaunchTest, ANamedSocketsFileAppearsOnlyOnceItListens) {
    struct Case {
        const char *type;
        int socketType;
    };
    const Case cases[] = {{"stream", SOCK_STREAM}, {"seqpacket", SOCK_SEQPACKET}};
    const std::string path = root.resolve("/var/run/launch-test.socket");
    std::filesystem::create_directories(root.resolve("/var/run"));
    for (const Case &c : cases) {
        Value::Dictionary sockets{{"Local", Value(Value::Dictionary{{"SockPathName", Value("/var/run/launch-test.socket")},
                                                                    {"SockType", Value(c.type)}})}};
        Error error;
        auto d = launch::launchDescriptionFromValue(
            Value(Value::Dictionary{
                {"Label", Value("named")}, {"Program", Value(LAUNCH_TEST_DAEMON_PATH)}, {"Sockets", Value(sockets)}}),
            &error);
        ASSERT_TRUE(d) << error.description();
        // A socket bound before it listens is refused in nearly every round,
        // loaded machine or not: a few rounds are plenty.
        for (int i = 0; i < 20; ++i) {
            // Told of the file as it is made, on the launcher's own CPU, the
            // client runs before the launcher's next step.
            const int watch = ::inotify_init1(IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(::inotify_add_watch(watch, root.resolve("/var/run").c_str(), IN_CREATE | IN_MOVED_TO), 0);
            corvel::testing::OnOneCpu oneCpu;
            ASSERT_TRUE(oneCpu.pinned());
            std::atomic<bool> failed{false};
            int result = -1;  // the connect's errno, 0 when taken
            std::thread client([&] {
                struct stat st;
                alignas(inotify_event) char events[4096];
                while (::stat(path.c_str(), &st) != 0)
                    if (::read(watch, events, sizeof events) <= 0 || failed) return;
                const int fd = ::socket(AF_UNIX, c.socketType | SOCK_CLOEXEC, 0);
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
                result = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : errno;
                ::close(fd);
            });
            std::unique_ptr<launch::Launcher> launcher;
            std::thread([&] {
                // Behind the client, so the client runs as soon as it is woken.
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
                launcher = launch::Launcher::create({*d}, &error);
                if (!launcher) {  // wakes the client
                    failed = true;
                    ::close(::open(root.resolve("/var/run/launch-test.failed").c_str(), O_CREAT | O_WRONLY, 0600));
                }
            }).join();
            client.join();
            ::close(watch);
            ASSERT_TRUE(oneCpu.restore());
            ASSERT_TRUE(launcher) << error.description();
            ASSERT_EQ(result, 0) << c.type << " connect " << i << ": " << std::strerror(result);
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0666u);
            launcher.reset();
            ASSERT_FALSE(exists(path));
        }
        // No passing name is left behind in the folder.
        for (const auto &entry : std::filesystem::directory_iterator(root.resolve("/var/run")))
            EXPECT_NE(entry.path().filename().string().rfind(".binding-", 0), 0u) << entry.path();
    }
}

// A service of the longest name there may be is held like any other.
TEST_F(LaunchTest, AServiceOfTheLongestNameIsHeld) {
    const std::string name(200, 'l');
    Error error;
    auto launcher = launch::Launcher::create({servingDescription("long", {}, name.c_str())}, &error);
    ASSERT_TRUE(launcher) << error.description();
    ipc::detail::ServiceAddress address;
    ASSERT_TRUE(address.prepare(name, false, nullptr));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, address.address(), address.length()), 0) << std::strerror(errno);
    ::close(fd);
}

// Removing a plug-in's external service instances answers a status: 3 when
// none run; only entitled callers are served.
TEST_F(LaunchTest, RemovingExternalServicesAnswersAStatusToEntitledCallersOnly) {
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([&] { return exists(ipc::serviceSocketPath(launch::kLauncherServiceName)); }));
    Error error;
    EXPECT_EQ(launch::removeExternalServices("com.ovrin.test.widget", "1", &error), -1);
    EXPECT_EQ(error.code(), launch::kErrorRefused);
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                {{launch::kExternalServicesEntitlement, Value(true)}}}}));
    EXPECT_EQ(launch::removeExternalServices("com.ovrin.test.widget", "1", &error), 3)
        << error.localizedDescription();
    stop(launcher);
}

// A submitted one-shot job: only entitled callers submit, bad jobs are
// refused, the job's service starts its program with the job's variables
// over the launcher's, and once that one run has ended the job and its
// service are gone (and its label free again).
TEST_F(LaunchTest, ASubmittedOneShotJobRunsOnceWithItsVariablesAndIsThenGone) {
    constexpr const char *kLabel = "com.ovrin.test.oneshot.1";
    constexpr const char *kJobService = "com.ovrin.test.oneshot.1";
    std::filesystem::create_directories(root.resolve("/usr/libexec"));
    std::filesystem::create_symlink(LAUNCH_TEST_DAEMON_PATH, root.resolve("/usr/libexec/test_agent"));
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH, {}, {{"ONESHOT_KEPT", "launcher"}});
    ASSERT_TRUE(waitUntil([&] { return exists(ipc::serviceSocketPath(launch::kLauncherServiceName)); }));
    auto job = [&](Value::Dictionary changes) {
        Value::Dictionary j{
            {"Label", Value(kLabel)},
            {"ProgramArguments",
             Value(Value::Array{Value("/usr/libexec/test_agent"), Value(kJobService), Value("60000"), Value(mark)})},
            {"MachServices", Value(Value::Dictionary{{kJobService, Value(true)}})},
            {"EnvironmentVariables", Value(Value::Dictionary{{"ONESHOT_SERVICE", Value(kJobService)}})},
            {"UserName", Value("mobile")},
            {"POSIXSpawnType", Value("Interactive")},
            {"RunAtLoad", Value(false)},
            {"KeepAlive", Value(false)},
            {"LaunchOnlyOnce", Value(true)}};
        for (auto &[k, v] : changes) {
            if (v.isNull()) j.erase(k);
            else j[k] = v;
        }
        return Value(std::move(j));
    };
    Error error;
    EXPECT_EQ(launch::submitJob(job({}), &error), -1);
    EXPECT_EQ(error.code(), launch::kErrorRefused);
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                {{launch::kSubmitJobEntitlement, Value(true)}, {launch::kStopJobEntitlement, Value(true)}}}}));

    const Value::Dictionary bad[] = {
        {{"ProgramArguments", Value()}},
        {{"ProgramArguments", Value(Value::Array{})}},
        {{"ProgramArguments", Value(Value::Array{Value("test_agent")})}},
        {{"ProgramArguments", Value(Value::Array{Value("/usr/libexec/test_agent"), Value(int64_t{1})})}},
        {{"Label", Value("")}},
        {{"EnvironmentVariables", Value(Value::Dictionary{{"A", Value(int64_t{1})}})}},
        {{"EnvironmentVariables", Value(Value::Dictionary{{"A=B", Value("c")}})}},
        {{"UserName", Value("no-such-account")}},
        {{"LaunchOnlyOnce", Value("yes")}},
        {{"MachServices", Value(Value::Dictionary{{"no/such service", Value(true)}})}},
        {{"MachServices", Value(Value::Dictionary{{"", Value(true)}})}},
    };
    for (const Value::Dictionary &changes : bad)
        EXPECT_EQ(launch::submitJob(job(changes), &error), EINVAL) << Value(changes).description();
    EXPECT_FALSE(exists(ipc::serviceSocketPath(kJobService)));

    ASSERT_EQ(launch::submitJob(job({}), &error), 0) << error.localizedDescription();
    EXPECT_EQ(launch::submitJob(job({}), &error), EEXIST);
    EXPECT_TRUE(exists(ipc::serviceSocketPath(kJobService)));
    EXPECT_TRUE(marks(mark).empty());  // started on demand only

    auto connection = ipc::Connection::createForService(kJobService, nullptr);
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    Value request = Value::dictionary();
    request.set("op", "pid");
    request.set("names", Value(Value::Array{Value("ONESHOT_SERVICE"), Value("ONESHOT_KEPT")}));
    Value reply = connection->sendWithReplySync(request, 10s);
    connection->cancel();
    ASSERT_TRUE(reply.get("environment")) << reply.description();
    EXPECT_EQ(*reply.get("environment"), Value(Value::Dictionary{{"ONESHOT_SERVICE", Value(kJobService)},
                                                                 {"ONESHOT_KEPT", Value("launcher")}}));
    const SeenProcess firstJob(static_cast<pid_t>(reply.get("pid")->intValue()));

    bool wasRunning = false;
    ASSERT_TRUE(launch::stopJob(kLabel, &wasRunning, &error)) << error.localizedDescription();
    EXPECT_TRUE(wasRunning);
    ASSERT_TRUE(waitUntil([&] { return firstJob.gone() && !exists(ipc::serviceSocketPath(kJobService)); }));
    EXPECT_TRUE(ipc::isErrorEvent(ask(kJobService)));
    EXPECT_EQ(marks(mark).size(), 1u);

    // Its label is free for another job; a job that runs is not withdrawn,
    // and a stop of the label ends it, not the one that has run.
    EXPECT_EQ(launch::submitJob(job({}), &error), 0);
    const Value second = ask(kJobService);
    ASSERT_TRUE(second.get("pid")) << second.description();
    const SeenProcess again(static_cast<pid_t>(second.get("pid")->intValue()));
    EXPECT_EQ(launch::withdrawOneShotService(kJobService, &error), EBUSY);
    ASSERT_TRUE(launch::stopJob(kLabel, &wasRunning, &error)) << error.localizedDescription();
    EXPECT_TRUE(wasRunning);
    ASSERT_TRUE(waitUntil([&] { return again.gone() && !exists(ipc::serviceSocketPath(kJobService)); }));

    // One withdrawn before it ran is gone with its service, and never runs.
    constexpr const char *kUnused = "com.ovrin.test.oneshot.2";
    ASSERT_EQ(launch::submitJob(job({{"Label", Value(kUnused)},
                                     {"MachServices", Value(Value::Dictionary{{kUnused, Value(true)}})}}),
                                &error),
              0);
    ASSERT_TRUE(exists(ipc::serviceSocketPath(kUnused)));
    EXPECT_EQ(launch::withdrawOneShotService(kUnused, &error), 0);
    EXPECT_FALSE(exists(ipc::serviceSocketPath(kUnused)));
    EXPECT_EQ(launch::withdrawOneShotService(kUnused, &error), ESRCH);
    EXPECT_TRUE(ipc::isErrorEvent(ask(kUnused)));
    EXPECT_EQ(marks(mark).size(), 2u);
    stop(launcher);
}

// CPU time the process has used (user and system).
std::chrono::milliseconds cpuTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state … cmajflt
    long long user = 0, system = 0;
    fields >> user >> system;
    return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A one-shot job whose program set a start interval and has run is never
// due again: the launcher goes on sleeping in its wait, not spinning.
TEST_F(LaunchTest, AOneShotJobThatRanLeavesNoStartIntervalBehind) {
    std::filesystem::create_directories(root.resolve("/usr/libexec"));
    std::filesystem::create_symlink(LAUNCH_TEST_DAEMON_PATH, root.resolve("/usr/libexec/test_agent"));
    auto logged = corvel::testing::LoggedProcess::start(root, "launchd", CORVEL_LAUNCHD_PATH, kScaledTime);
    ChildProcess &launcher = logged.process;
    ASSERT_TRUE(waitUntil([&] { return exists(ipc::serviceSocketPath(launch::kLauncherServiceName)); }));
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root,
        {{std::filesystem::read_symlink("/proc/self/exe").string(), {{launch::kSubmitJobEntitlement, Value(true)}}}}));
    Error error;
    ASSERT_EQ(launch::submitJob(Value(Value::Dictionary{
                                    {"Label", Value("com.ovrin.test.oneshot.interval")},
                                    {"ProgramArguments", Value(Value::Array{Value("/usr/libexec/test_agent"),
                                                                            Value("-interval=1"), Value("100"),
                                                                            Value(mark)})},
                                    {"RunAtLoad", Value(true)},
                                    {"LaunchOnlyOnce", Value(true)}}),
                                &error),
              0)
        << error.localizedDescription();
    ASSERT_TRUE(waitUntil([&] { return marks(mark).size() == 1; }));
    const SeenProcess oneShot(marks(mark)[0]);
    ASSERT_TRUE(waitUntil([&] { return oneShot.gone(); }));
    // Logged as the launcher takes the interval: it is due a scaled second after.
    ASSERT_TRUE(waitUntil([&] { return logged.logged("start again in 1 s"); })) << logged.text();
    const auto due = std::chrono::steady_clock::now() + kScaledSecond;
    std::this_thread::sleep_until(due);
    // Past the interval it asked for: a launcher that wakes for it over and
    // over has spun through all of the while.
    const auto before = cpuTime(launcher.pid());
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(cpuTime(launcher.pid()) - before, 150ms);
    EXPECT_EQ(corvel::testing::occurrences(logged.text(), "started <launch com.ovrin.test.oneshot.interval:"), 1u)
        << logged.text();
    EXPECT_EQ(marks(mark).size(), 1u);
    stop(launcher);
}

// Instances of a service by identifier: each a process of its own, the
// same identifier the same process while it runs and a fresh one after;
// a service the launcher does not hold has none, and only entitled callers
// ask.
TEST_F(LaunchTest, EachInstanceIdentifierOfAServiceHasAProcessOfItsOwn) {
    constexpr const char *kLabel = "com.ovrin.test.instances";
    writeDescription("instances.plist",
                     description(kLabel, {"launch_test_daemon", kService, "60000", mark},
                                 {{"Services", Value(Value::Dictionary{{kService, Value(true)}})}}));
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([&] { return exists(ipc::serviceSocketPath(launch::kLauncherServiceName)); }));
    const auto a = Value::Uuid::random(), b = Value::Uuid::random();
    Error error;
    EXPECT_FALSE(launch::serviceInstance(kService, a, &error));
    EXPECT_EQ(error.code(), launch::kErrorRefused);
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                {{launch::kServiceInstanceEntitlement, Value(true)}, {launch::kStopJobEntitlement, Value(true)}}}}));
    EXPECT_FALSE(launch::serviceInstance("com.ovrin.test.nowhere", a, &error));
    EXPECT_EQ(error.code(), launch::kErrorNoSuchJob);

    auto first = launch::serviceInstance(kService, a, &error);
    ASSERT_TRUE(first) << error.localizedDescription();
    EXPECT_EQ(*first, launch::instanceServiceName(kService, a.string()));
    EXPECT_EQ(launch::serviceInstance(kService, a), first);
    auto second = launch::serviceInstance(kService, b);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_TRUE(marks(mark).empty());  // started by their first connections

    auto pid = [](const std::string &service) { return ask(service).get("pid") ? ask(service).get("pid")->intValue() : -1; };
    const int64_t ofA = pid(*first), ofB = pid(*second), ofService = pid(kService);
    const SeenProcess instanceA(static_cast<pid_t>(ofA));
    EXPECT_GT(ofA, 0);
    EXPECT_GT(ofB, 0);
    EXPECT_NE(ofA, ofB);
    EXPECT_NE(ofA, ofService);
    EXPECT_NE(ofB, ofService);
    EXPECT_EQ(pid(*first), ofA);
    EXPECT_EQ(marks(mark).size(), 3u);

    // Once it has ended, the identifier makes a fresh instance.
    bool wasRunning = false;
    ASSERT_TRUE(launch::stopJob(std::string(kLabel) + "." + a.string(), &wasRunning, &error))
        << error.localizedDescription();
    EXPECT_TRUE(wasRunning);
    ASSERT_TRUE(waitUntil([&] { return instanceA.gone() && !exists(ipc::serviceSocketPath(*first)); }));
    EXPECT_EQ(launch::serviceInstance(kService, a), first);
    const int64_t again = pid(*first);
    EXPECT_GT(again, 0);
    EXPECT_NE(again, ofA);
    EXPECT_EQ(pid(*second), ofB);
    // An instance running at the stop takes its socket's file with it.
    stop(launcher);
    EXPECT_FALSE(exists(ipc::serviceSocketPath(*second)));
    EXPECT_FALSE(exists(ipc::serviceSocketPath(kService)));
}

}  // namespace

namespace {

// A plug-in bundle whose executable is the test daemon; its folder.
std::string externalBundle(const TempRoot &root, const std::string &identifier, const std::string &version) {
    const std::string folder = root.path() + "/" + identifier + ".appex";
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(LAUNCH_TEST_DAEMON_PATH, folder + "/Widget");
    Value::Dictionary info{{"CFBundleIdentifier", Value(identifier)}, {"CFBundleExecutable", Value("Widget")}};
    if (!version.empty()) info["CFBundleVersion"] = Value(version);
    EXPECT_TRUE(plist::writeFileAtomically(folder + "/Info.plist", Value(info), plist::Format::Xml));
    return folder;
}

Value overlay(Value::Dictionary environment, const std::string &profile, const std::string &type = "NBX!") {
    Value::Dictionary service{{"EnvironmentVariables", Value(std::move(environment))},
                              {"_SandboxProfile", Value(profile)},
                              {"_OmitSandboxParameters", Value(true)}};
    return Value(Value::Dictionary{{"NBXService", Value(service)}, {"CFBundlePackageType", Value(type)}});
}

}  // namespace

// An external service added for a host runs, once that host starts it,
// with its environment over the launcher's and is handed its profile;
// another process cannot start it; it ends with its host and on removal.
TEST_F(LaunchTest, AnExternalServiceIsStartedByItsHostAloneAndEndsWithItOrOnRemoval) {
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                {{launch::kExternalServicesEntitlement, Value(true)}}}}));
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH, {}, {{"EXTEST_SDK", "sdk"}});
    ASSERT_TRUE(waitUntil([&] { return exists(ipc::serviceSocketPath(launch::kLauncherServiceName)); }));
    const std::string mine = externalBundle(root, "com.ovrin.test.widget", "2") + "/Widget";
    const auto self = *codesign::AuditToken::ofProcess(::getpid());
    Error error;

    // What cannot be run, and a host that is gone.
    EXPECT_EQ(launch::addExternalService(self, mine, overlay({}, "plugin", "APPL"), &error), EINVAL);
    EXPECT_EQ(launch::addExternalService(self, root.path() + "/nowhere/Widget", overlay({}, "plugin"), &error), EINVAL);
    pid_t ended = -1;
    codesign::AuditToken dead;
    {
        ChildProcess brief = ChildProcess::start("/bin/true");
        dead = codesign::AuditToken::ofProcess(brief.pid()).value_or(codesign::AuditToken{});
        ended = brief.pid();
        ASSERT_TRUE(brief.wait(10s));
    }
    EXPECT_EQ(launch::addExternalService(dead, mine, overlay({}, "plugin"), &error), ESRCH) << ended;

    ASSERT_EQ(launch::addExternalService(self, mine, overlay({{"HOME", Value("/data")}, {"EXTEST_VALUE", Value("v")}}, "keyboard"),
                                         &error),
              0)
        << error.localizedDescription();
    auto connection = launch::connectToExternalService("com.ovrin.test.widget", nullptr, nullptr, &error);
    ASSERT_TRUE(connection) << error.localizedDescription();
    Value request = Value::dictionary();
    request.set("op", "pid");
    request.set("names", Value(Value::Array{Value("HOME"), Value("EXTEST_VALUE"), Value("EXTEST_SDK"),
                                            Value(launch::kSocketsVariable)}));
    Value reply = connection->sendWithReplySync(request, 10s);
    ASSERT_TRUE(reply.get("environment")) << reply.description();
    EXPECT_EQ(*reply.get("environment"), Value(Value::Dictionary{{"HOME", Value("/data")},
                                                                 {"EXTEST_VALUE", Value("v")},
                                                                 {"EXTEST_SDK", Value("sdk")}}));
    EXPECT_EQ(reply.get("profile")->stringValue(), "keyboard");
    EXPECT_TRUE(reply.get("adopted")->boolValue());
    const SeenProcess instance(static_cast<pid_t>(reply.get("pid")->intValue()));
    connection->cancel();

    // Added for another host: this process cannot start it; it goes with
    // its host.
    ChildProcess host = ChildProcess::start("/bin/sleep", {"30"});
    ASSERT_TRUE(waitUntil([&] { return codesign::AuditToken::ofProcess(host.pid()).has_value(); }));
    const std::string other = externalBundle(root, "com.ovrin.test.other", "") + "/Widget";
    ASSERT_EQ(launch::addExternalService(*codesign::AuditToken::ofProcess(host.pid()), other, overlay({}, "plugin"), &error), 0);
    const std::string otherSocket = ipc::serviceSocketPath(launch::externalServiceName("com.ovrin.test.other", host.pid()));
    EXPECT_TRUE(exists(otherSocket));
    EXPECT_FALSE(launch::connectToExternalService("com.ovrin.test.other", nullptr, nullptr, &error));
    host.signal(SIGKILL);
    ASSERT_TRUE(host.wait(10s));
    EXPECT_TRUE(waitUntil([&] { return !exists(otherSocket); }));
    // Removed under the version without CFBundleVersion, "1": nothing ran.
    EXPECT_EQ(launch::removeExternalServices("com.ovrin.test.other", "1", &error), ESRCH);

    // Removal of its version ends the running instance before it answers.
    EXPECT_EQ(launch::removeExternalServices("com.ovrin.test.widget", "1", &error), ESRCH);
    EXPECT_EQ(launch::removeExternalServices("com.ovrin.test.widget", "2", &error), 0);
    EXPECT_TRUE(instance.gone());
    EXPECT_EQ(launch::removeExternalServices("com.ovrin.test.widget", "2", &error), ESRCH);
    stop(launcher);
}

// An external service asked for once the launcher has stopped its
// external services could never be started: the request ends its
// connection, as any the launcher no longer takes, and leaves no socket.
TEST_F(LaunchTest, AnExternalServiceAskedForOnceTheLauncherStoppedIsNotTakenAsAdded) {
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                {{launch::kExternalServicesEntitlement, Value(true)}}}}));
    auto launcher = launch::Launcher::create({});
    ASSERT_TRUE(launcher);
    std::thread serving([&] { launcher->run(); });
    const std::string mine = externalBundle(root, "com.ovrin.test.widget", "2") + "/Widget";
    // Connected, and known to the launcher, before it stops.
    auto c = ipc::Connection::createForService(launch::kLauncherServiceName, nullptr);
    c->setEventHandler([](const Value &) {});
    c->activate();
    Value unknown = Value::dictionary();
    unknown.set("requestType", "unknown");
    const Value known = c->sendWithReplySync(unknown, 10s);
    launcher->stop();
    serving.join();

    Value request = Value::dictionary();
    request.set("requestType", "addExternalService");
    request.set("host", Value(codesign::AuditToken::ofProcess(::getpid())->data()));
    request.set("executable", mine);
    request.set("overlay", overlay({}, "plugin"));
    const Value late = c->sendWithReplySync(request, 10s);
    const std::string socket = ipc::serviceSocketPath(launch::externalServiceName("com.ovrin.test.widget", ::getpid()));
    const bool left = exists(socket);
    c->cancel();
    launcher.reset();
    EXPECT_FALSE(ipc::isErrorEvent(known)) << ipc::errorDescription(known);
    EXPECT_TRUE(late == ipc::kErrorConnectionInterrupted || late == ipc::kErrorConnectionInvalid)
        << (ipc::isErrorEvent(late) ? ipc::errorDescription(late) : late.description());
    EXPECT_FALSE(left) << "a socket nothing will start";
}

// A launcher killed (or crashed) takes the external services it started
// with it, as it does its jobs: no one would end them with their host.
TEST_F(LaunchTest, AnExternalServiceEndsWithALauncherThatIsKilled) {
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                {{launch::kExternalServicesEntitlement, Value(true)}}}}));
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([&] { return exists(ipc::serviceSocketPath(launch::kLauncherServiceName)); }));
    const std::string mine = externalBundle(root, "com.ovrin.test.widget", "2") + "/Widget";
    Error error;
    ASSERT_EQ(launch::addExternalService(*codesign::AuditToken::ofProcess(::getpid()), mine, overlay({}, "plugin"), &error), 0)
        << error.localizedDescription();
    auto connection = launch::connectToExternalService("com.ovrin.test.widget", nullptr, nullptr, &error);
    ASSERT_TRUE(connection) << error.localizedDescription();
    Value request = Value::dictionary();
    request.set("op", "pid");
    Value reply = connection->sendWithReplySync(request, 10s);
    connection->cancel();
    ASSERT_TRUE(reply.get("pid")) << reply.description();
    const pid_t instance = static_cast<pid_t>(reply.get("pid")->intValue());
    // Gone, or ended and left for whoever adopted it to reap.
    const auto running = [instance] {
        const std::string stat = corvel::testing::readFile("/proc/" + std::to_string(instance) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    };
    ASSERT_TRUE(running());

    launcher.signal(SIGKILL);
    ASSERT_TRUE(launcher.wait(10s));
    const bool ended = waitUntil([&] { return !running(); });
    if (!ended) ::kill(instance, SIGKILL);
    EXPECT_TRUE(ended) << "the external service outlived its launcher";
}

// A program that never takes the client that started it, ending at once
// each time: it is tried again no more than once a second and, after a few
// tries, the waiting client is refused rather than left waiting, so a
// client that gave up leaves nothing that starts it for ever. The next
// connection tries again.
TEST_F(LaunchTest, AProgramThatLeavesItsClientWaitingIsTriedAFewTimesThenTheClientIsRefused) {
    const struct {
        const char *name, *script;  // script: nullptr for a program that cannot be run
        const char *daemonService = nullptr;  // else launch_test_daemon serving this
    } cases[] = {
        {"exits cleanly at once", "exit 0"},
        {"crashes at its start", "kill -SEGV $$"},
        {"is not executable", nullptr},
        // The socket's state is shared with the launcher's copy.
        {"makes its socket blocking and exits", nullptr, "-blocking"},
    };
    constexpr size_t kCases = std::size(cases);
    // One launcher holds every case's job, each with a service of its own:
    // one job's failures are no other's business, and the cases' waits run
    // side by side.
    auto label = [](size_t i) { return "com.ovrin.test.untaken" + std::to_string(i); };
    auto service = [](size_t i) { return std::string(kService) + std::to_string(i); };
    const std::string unrunnable = root.path() + "/unrunnable";
    std::ofstream(unrunnable) << "#!/bin/sh\nexit 0\n";
    for (size_t i = 0; i < kCases; ++i) {
        const auto &c = cases[i];
        // Tries a tenth of a second apart rather than the default second.
        const Value::Dictionary services{{"Services", Value(Value::Dictionary{{service(i), Value(true)}})},
                                         {"ThrottleInterval", Value(0.1)}};
        writeDescription("untaken" + std::to_string(i) + ".plist",
                         c.daemonService ? description(label(i), {"launch_test_daemon", c.daemonService, "0"}, services)
                         : c.script      ? description(label(i), {"sh", "-c", c.script}, services, "/bin/sh")
                                         : description(label(i), {"unrunnable"}, services, unrunnable.c_str()));
    }
    // Beside them, a job that fails at once and is started again a tenth of
    // a second after each start: its starts show the launcher's time going by.
    const std::string ticks = root.path() + "/ticks";
    writeDescription("ticking.plist",
                     description("com.ovrin.test.ticking", {"launch_test_daemon", "not a service name", "100", ticks},
                                 {{"RunAtLoad", Value(true)}, {"KeepAlive", Value(true)}, {"ThrottleInterval", Value(0.1)}}));
    auto launcher = corvel::testing::LoggedProcess::start(root, "launchd", CORVEL_LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([&] {
        for (size_t i = 0; i < kCases; ++i)
            if (!exists(ipc::serviceSocketPath(service(i)))) return false;
        return true;
    }));
    auto starts = [&](size_t i) {
        return corvel::testing::occurrences(launcher.text(), "started <launch " + label(i) + ":");
    };
    auto refused = [&](size_t i) {
        std::istringstream lines(launcher.text());
        for (std::string line; std::getline(lines, line);)
            if (line.find("<launch " + label(i) + ":") != std::string::npos &&
                line.find("refusing the waiting clients") != std::string::npos)
                return true;
        return false;
    };
    // Every case's client at once; each answer and how long it took.
    auto askEach = [&] {
        std::vector<std::future<std::pair<Value, std::chrono::steady_clock::duration>>> asked;
        for (size_t i = 0; i < kCases; ++i)
            asked.push_back(std::async(std::launch::async, [&service, i] {
                const auto begun = std::chrono::steady_clock::now();
                Value reply = ask(service(i));
                return std::make_pair(std::move(reply), std::chrono::steady_clock::now() - begun);
            }));
        std::vector<std::pair<Value, std::chrono::steady_clock::duration>> out;
        for (auto &a : asked) out.push_back(a.get());
        return out;
    };

    const auto first = askEach();
    std::vector<size_t> tried(kCases);
    for (size_t i = 0; i < kCases; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(ipc::isErrorEvent(first[i].first));
        EXPECT_LT(first[i].second, 8s) << "left waiting for an answer";
        EXPECT_GE(first[i].second, 190ms) << "tried again in a spin";
        EXPECT_TRUE(waitUntil([&] { return refused(i); })) << launcher.text();
        tried[i] = starts(i);
        EXPECT_GE(tried[i], 2u);
        EXPECT_LE(tried[i], 4u) << launcher.text();
    }
    // Nothing waits any more: none is started again by itself. Started
    // again, it would be within a tenth of a second of its last start: before
    // the ticking job has been started three times more.
    const size_t ticked = marks(ticks).size();
    ASSERT_TRUE(waitUntil([&] { return marks(ticks).size() >= ticked + 3; }, 20s)) << launcher.text();
    for (size_t i = 0; i < kCases; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(starts(i), tried[i]) << launcher.text();
    }

    const auto again = askEach();
    for (size_t i = 0; i < kCases; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(ipc::isErrorEvent(again[i].first));
        EXPECT_GT(starts(i), tried[i]) << "the next client tries again";
    }
    launcher.process.signal(SIGTERM);
    auto status = launcher.process.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// A kept-alive program that ends at once, cleanly, is started again after a
// pause, not thousands of times a second.
TEST_F(LaunchTest, KeepAliveStartsAProgramThatEndsCleanlyAtOnceAgainAfterAPause) {
    writeDescription("quick.plist",
                     description("com.ovrin.test.quick", {"sh", "-c", "echo $$ >> \"$0\"", mark},
                                 {{"RunAtLoad", Value(true)}, {"KeepAlive", Value(true)}, {"ThrottleInterval", Value(0.2)}},
                                 "/bin/sh"));
    ChildProcess launcher = ChildProcess::start(CORVEL_LAUNCHD_PATH);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return marks(mark).size() >= 3; }));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 380ms);
    EXPECT_LE(marks(mark).size(), 4u);
    stop(launcher);
}
