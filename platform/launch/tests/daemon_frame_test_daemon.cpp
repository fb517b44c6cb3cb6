// A daemon on the daemon frame, for its tests.
//
//   daemon_frame_test_daemon write <file> [<word>]   writes the word to the file, exits 3
//   daemon_frame_test_daemon check <word>            exits 0, or 2 for the word "bad" (with
//                                                    the whole usage for "usage")
//   daemon_frame_test_daemon watch <mark file>       serves until stopped: appends "watching",
//                                                    then "unwatched" when stopped
//   daemon_frame_test_daemon --log FILE --mark FILE --service NAME [--fail] [--quiet-in-use]
//                            [--start-until-stopped]
//
// Serving, it appends "up" to the mark file once started and, when stopped,
// the lines of its two stop actions ("added last", then "added first").
// Standard error goes to the log file. --start-until-stopped makes a start
// that never ends by itself: it adds a stop action ("stopped"), appends
// "starting", and gives up ("gave up") once a stop signal has come.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/launch/daemon_frame.h"

namespace {

void append(const std::string &file, const std::string &line) {
    std::ofstream(file, std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("daemon_frame_test_daemon");
    frame.addVerb("write", "<file> [<word>]", 1, 2, [](const auto &a) {
        append(a[0], a.size() > 1 ? a[1] : "");
        return 3;
    });
    frame.addVerb("check", "<word>", 1, 1, [&frame](const auto &a) {
        if (a[0] == "usage") return frame.usage();
        return a[0] == "bad" ? 2 : 0;
    });
    std::string mark, service;
    bool fail = false, startUntilStopped = false;
    frame.addServingVerb(
        "watch", "<mark file>", 1, 1,
        [&](const auto &a) {
            mark = a[0];
            return !mark.empty();
        },
        [&](platform::launch::DaemonFrame &daemon, platform::Error *) {
            daemon.atStop([mark] { append(mark, "unwatched"); });
            append(mark, "watching");
            return true;
        });
    frame.setOptions("--log FILE --mark FILE --service NAME [--fail] [--quiet-in-use] [--start-until-stopped]",
                     [&](const auto &words) {
        for (size_t i = 0; i < words.size(); ++i) {
            const std::string &w = words[i];
            const bool valued = w == "--log" || w == "--mark" || w == "--service";
            if (valued && i + 1 >= words.size()) return false;
            if (w == "--log") {
                const int fd = ::open(words[++i].c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                if (fd < 0 || ::dup2(fd, 2) < 0) return false;
                ::close(fd);
            } else if (w == "--mark") {
                mark = words[++i];
            } else if (w == "--service") {
                service = words[++i];
            } else if (w == "--fail") {
                fail = true;
            } else if (w == "--start-until-stopped") {
                startUntilStopped = true;
            } else if (w == "--quiet-in-use") {
                frame.setExitQuietlyWhenServiceInUse("Another one is running");
            } else {
                return false;
            }
        }
        return !mark.empty() && !service.empty();
    });
    return frame.serve(argc, argv, [&](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        if (fail) {
            *error = platform::Error::make("com.ovrin.test", 7, "asked to fail");
            return false;
        }
        if (startUntilStopped) {
            daemon.atStop([mark] { append(mark, "stopped"); });
            append(mark, "starting");
            const auto stopping = daemon.stopCheck();
            while (!stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            append(mark, "gave up");
            return false;
        }
        auto listener = daemon.listen(service, "com.ovrin.test.frame", error);
        if (!listener) return false;
        listener->setEventHandler([](const platform::ipc::ListenerEvent &) {});
        listener->activate();
        daemon.atStop([mark] { append(mark, "added first"); });
        daemon.atStop([mark] { append(mark, "added last"); });
        append(mark, "up");
        return true;
    });
}
