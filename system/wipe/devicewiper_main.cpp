#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/launch/daemon_frame.h"
#include "platform/prefs/duration.h"
#include "system/wipe/oblit.h"
#include "system/wipe/restoreenv/stavel_log.h"

namespace sys {

namespace {

using platform::Value;

class IpcConnection : public OblitConnection {
  public:
    explicit IpcConnection(std::shared_ptr<platform::ipc::Connection> c) : c_(std::move(c)) {}
    Value entitlement(const std::string &name) override { return c_->entitlement(name); }
    bool send(const Value &reply) override { return c_->send(reply); }
    // Messages on a connection go out in order: what was sent is ahead of the work.
    void barrier(std::function<void()> work) override { work(); }

  private:
    std::shared_ptr<platform::ipc::Connection> c_;
};

int initMode() {
    std::fprintf(stderr, "Obliterator: In INIT check\n");
    if (check_oblit_in_progress(0, nullptr) == 0) {
        std::fprintf(stderr, "Obliterator: No obliteration needed, continue booting, returning 0\n");
        return 0;
    }
    std::fprintf(stderr, "Obliterator: Obliteration terminated improperly, continuing obliteration...\n");
    ::close(STDIN_FILENO);
    if (::open("/dev/null", O_RDWR) == STDIN_FILENO) std::fprintf(stderr, "*** STDIN set with devnull ***\n");
    else std::fprintf(stderr, "failed to open stdin devnull\n");
    safeObliterate();
    std::fprintf(stderr, "Obliterator: Obliteration completed, returning %d\n", kInitWipedStatus);
    oblit_log("main", "SafeObliteration Complete");
    std::fprintf(stderr, "Obliterator: Obliteration completed status logged, %d\n", kInitWipedStatus);
    return kInitWipedStatus;
}

}  // namespace

int devicewiper_main(int argc, char **argv) {
    oblit_state().consoleFd = oblit_open_console();
    stavel_log_set_stdout(false);
    // Before the boot check's erase, which takes the preferences with the rest.
    oblit_state().pauseAfterProgress =
        std::chrono::duration<double>(platform::prefs::copySecondsValue(kObliterationPreferencesDomain,
                                                                        kPauseAfterProgressKey, kPauseAfterProgress,
                                                                        kMaxDelayAfterReply))
            .count();
    if (argc == 2 && std::strcmp(argv[1], "--init") == 0) return initMode();

    platform::launch::DaemonFrame frame("devicewiper");
    frame.setLogHandle("com.ovrin.mobile.obliteration", "main");
    // The early boot's --init is taken above; any other word is bad use.
    frame.setOptions("[--init]", [](const platform::launch::DaemonFrame::Arguments &) { return false; });
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        oblit_log("main", "devicewiper - NBX version started");
        auto queue = platform::dispatch::Queue::createSerial("com.ovrin.mobile.obliteration.requests");
        auto listener = daemon.listen(kObliterationServiceName, "com.ovrin.mobile.obliteration.listener", error);
        if (!listener) {
            oblit_log("main", "Unable to start server");
            return false;
        }
        oblit_state().internalBuild = platform::devicefacts::stringAnswer("ReleaseType").value_or("") == "Internal";
        oblit_state().pauseAfterRequest =
            std::chrono::duration<double>(platform::prefs::copySecondsValue(kObliterationPreferencesDomain,
                                                                            kPauseAfterRequestKey, kPauseAfterRequest,
                                                                            kMaxDelayAfterReply))
                .count();
        listener->listener()->setEventHandler([queue](const platform::ipc::ListenerEvent &event) {
            if (!event.peer) return;
            auto peer = event.peer;
            std::weak_ptr<platform::ipc::Connection> weak = peer;
            peer->setEventHandler([weak, queue](const Value &message) {
                if (platform::ipc::isErrorEvent(message)) return;
                // One request at a time, in order of arrival.
                queue->async([weak, message] {
                    if (auto c = weak.lock()) {
                        IpcConnection connection(c);
                        handle_message(connection, message);
                    }
                });
            });
            peer->activate();
        });
        listener->listener()->activate();
        return true;
    });
}

}  // namespace sys
