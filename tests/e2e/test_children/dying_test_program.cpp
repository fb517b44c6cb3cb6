// Stands in for a test program that dies with its children running:
//
//   dying_test_program <launchd> <launcher log> abort|wait
//
// starts a plain child with this program's output from a thread that ends
// once the child runs, and the launcher as the end-to-end tests do. Once the
// launcher has started a program it prints "ready <launcher pid> <child
// pid>", then aborts, or waits to be killed.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

using namespace corvel::testing;

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    const std::string log = argv[2], end = argv[3];

    ChildProcess child;
    pid_t thread = -1;
    std::thread([&] {
        thread = gettid();
        child = ChildProcess::start("/bin/sleep", {"1000"});
        // Running the program, it has long been set up to end with its parent.
        const std::string command = "/proc/" + std::to_string(child.pid()) + "/cmdline";
        waitUntil([&] { return readFile(command).starts_with("/bin/sleep"); });
    }).join();
    // Gone from the process, the thread has signalled the children it forked.
    const std::string task = "/proc/self/task/" + std::to_string(thread);
    struct stat st;
    waitUntil([&] { return stat(task.c_str(), &st) != 0; });

    ChildProcess launcher = startLauncher(argv[1], log);
    if (!waitUntil([&] { return readFile(log).find("started <launch ") != std::string::npos; }, std::chrono::seconds(30))) {
        std::printf("the launcher started nothing\n");
        return 1;
    }
    if (!child.running()) {
        std::printf("the child ended with the thread that started it\n");
        stopLauncher(launcher);
        return 1;
    }
    std::printf("ready %d %d\n", static_cast<int>(launcher.pid()), static_cast<int>(child.pid()));
    std::fflush(stdout);
    if (end == "abort") {
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        std::abort();
    }
    while (true) pause();
}
