// A test program that dies with children running, by a crash or by a kill
// at a time-out: what the test support started ends with it (the launcher
// and its program too), and nothing keeps the program's output open, so
// the test runner sees the end at once instead of waiting out its time-out.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/launch/launch_description.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::readFile;
using corvel::testing::SeenProcess;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
using platform::Value;

namespace {

// Generous: CI runs every test program at once under the sanitizers.
constexpr auto kWait = 30s;

// Ended, or ended and not yet reaped by whoever it was left to; its pid
// another process's since counts as ended too.
bool gone(const SeenProcess &process) {
    if (process.gone()) return true;
    std::ifstream stat("/proc/" + std::to_string(process.pid()) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return close != std::string::npos && line.compare(close + 1, 3, " Z ") == 0;
}

// The program with its standard output and error in a pipe of ours; the
// reading end is returned.
pid_t startWithOutputInPipe(const std::vector<std::string> &args, int *reading) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Ended with this test should it fail before it ends the program.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(127);
        if (::dup2(fds[1], STDOUT_FILENO) < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    *reading = fds[0];
    return pid;
}

// Reads what comes until `until` holds of it or the writers have all closed
// (true then); false when time runs out first.
bool readUntil(int fd, std::string &text, const std::function<bool(const std::string &)> &until,
               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!until(text)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// The pid the launcher logged for its program, or -1.
pid_t startedProgram(const std::string &log) {
    const std::string text = readFile(log);
    const size_t at = text.find("started <launch ");
    const size_t as = at == std::string::npos ? at : text.find(" as ", at);
    return as == std::string::npos ? -1 : std::atoi(text.c_str() + as + 4);
}

TEST(TestChildrenE2ETest, ATestProgramsDeathEndsWhatItStartedAndLeavesItsOutputClosed) {
    struct End {
        const char *name, *how;
    };
    for (const End end : {End{"a crash", "abort"}, End{"a kill at a time-out", "wait"}}) {
        SCOPED_TRACE(end.name);
        TempRoot root;
        const std::string folder = root.resolve(platform::launch::kLaunchDescriptionFolder);
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            folder + "/sleeper.plist",
            Value(Value::Dictionary{{"Label", Value("com.ovrin.test.sleeper")},
                                    {"Program", Value("/bin/sleep")},
                                    {"ProgramArguments", Value(Value::Array{Value("sleep"), Value("1000")})},
                                    {"RunAtLoad", Value(true)}}),
            platform::plist::Format::Xml));
        const std::string log = root.path() + "/launcher.log";

        int output = -1;
        const pid_t dying = startWithOutputInPipe({DYING_TEST_PROGRAM_PATH, LAUNCHD_PATH, log, end.how}, &output);
        ASSERT_GT(dying, 0);
        std::string text;
        const auto ready = [](const std::string &t) { return t.find('\n', t.find("ready ")) != std::string::npos; };
        ASSERT_TRUE(readUntil(output, text, ready, kWait) && ready(text)) << text << readFile(log);
        int launcher = -1, child = -1;
        std::istringstream(text.substr(text.find("ready ") + 6)) >> launcher >> child;
        const pid_t program = startedProgram(log);
        ASSERT_GT(program, 0) << readFile(log);
        // Each as seen running, before its pid can be another's.
        const SeenProcess launcherSeen(launcher), programSeen(program), childSeen(child);

        if (std::string(end.how) == "wait") ::kill(dying, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(dying, &status, 0), dying);
        EXPECT_TRUE(WIFSIGNALED(status)) << text;

        // Every holder of the output has closed it.
        EXPECT_TRUE(readUntil(output, text, [](const std::string &) { return false; }, kWait)) << text;
        ::close(output);
        for (const auto &ended : {std::pair{"the launcher", &launcherSeen}, std::pair{"its program", &programSeen},
                                  std::pair{"the plain child", &childSeen}}) {
            const SeenProcess &process = *ended.second;
            EXPECT_TRUE(waitUntil([&process] { return gone(process); }, kWait)) << ended.first << " still runs\n"
                                                                                 << readFile(log);
            if (!gone(process)) ::kill(process.pid(), SIGKILL);
        }
    }
}

}  // namespace
